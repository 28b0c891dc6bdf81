#include "StoreFixture.h"

#include "store/GroupUtil.h"
#include "store/JsonUtil.h"

class PermissionsTest : public StoreFixture {
protected:
    void SetUp() override {
        StoreFixture::SetUp();
        JsonUtil::ResetPermissions();
        GroupUtil::Reset();
        AppUtil::SetUserDir(appDir + "u/");
    }
    static json perm(const char* cid, const char* ccode, const char* mobile, const char* gid = "") {
        return {{"cid", cid}, {"ccode", ccode}, {"mobile", mobile}, {"gid", gid}, {"updated", "t"}};
    }
};

TEST_F(PermissionsTest, ParseFlattensValuesAsText) {
    auto m = JsonUtil::Parse(json::parse(R"({"a":"x","b":5,"c":true,"d":null,"e":[1],"q":"say \"hi\""})"));
    EXPECT_EQ(m, (std::map<std::string, std::string>{{"a", "x"}, {"b", "5"}, {"c", "true"}, {"d", "null"}, {"e", "[1]"},
                                                     {"q", "say \\\"hi\\\""}}));
    EXPECT_EQ(JsonUtil::RemoveQuotes("abc"), "abc");
    EXPECT_TRUE(JsonUtil::Parse(std::string("{not json")).empty());
    EXPECT_TRUE(JsonUtil::Parse(std::string("")).empty());
}

TEST_F(PermissionsTest, DirectPermissions) {
    EXPECT_FALSE(JsonUtil::IsWsCollectionPermission("c1", "+4477"));
    JsonUtil::AddPermission("c1", json::array({perm("x", "44", "77"), perm("x", "44", "88", "g1"), perm("x", "44", "99", "g1")}));
    JsonUtil::AddPermission("c2", json::array({perm("x", "44", "77")}));
    EXPECT_TRUE(JsonUtil::IsWsCollectionPermission("c1", "+4477"));
    EXPECT_FALSE(JsonUtil::IsWsCollectionPermission("c3", "+4477"));
    EXPECT_FALSE(JsonUtil::IsWsCollectionPermission("c1", "+4478"));
    EXPECT_EQ(JsonUtil::GetPermissions()[0]["updated_at"], "t");
    EXPECT_FALSE(JsonUtil::GetPermissions()[0].contains("updated"));

    JsonUtil::RemovePermission("c1", "g1", 1);  // only the first match
    EXPECT_EQ(JsonUtil::GetPermissions().size(), 3u);
    EXPECT_TRUE(JsonUtil::IsWsCollectionPermission("c1", "+4499"));
    JsonUtil::RemovePermission("c1", "+4477", 0);
    EXPECT_FALSE(JsonUtil::IsWsCollectionPermission("c1", "+4477"));
    EXPECT_TRUE(JsonUtil::IsWsCollectionPermission("c2", "+4477"));
    JsonUtil::AddPermission("c2", json::array({perm("x", "44", "55")}));
    JsonUtil::RemovePermissionByCollection("c2");  // adjacent items both go
    EXPECT_EQ(JsonUtil::GetPermissions().size(), 1u);

    EXPECT_EQ(JsonUtil::WsParse("groups", ""), 200);
    EXPECT_EQ(JsonUtil::GetPermissions().size(), 1u);
    write(AppUtil::GetUserDir() + "hs-collection_permissions.json",
          json({{"collection_permissions", json::array({perm("c5", "1", "2")})}}).dump());
    EXPECT_EQ(JsonUtil::WsParse("all", ""), 200);
    EXPECT_TRUE(JsonUtil::IsWsCollectionPermission("c5", "+12"));
    EXPECT_EQ(JsonUtil::WsParse("collection_permissions", "{broken"), 101);
    EXPECT_TRUE(JsonUtil::IsWsCollectionPermission("c5", "+12"));
}

TEST_F(PermissionsTest, GroupsAndMembers) {
    auto groupsAnswer = json{{"groups", json::array({{{"id", "g1"}, {"name", base64_encode("Family")}, {"ccode", "91"}, {"mobile", "1"}},
                                                     {{"id", "g2"}, {"name", base64_encode("Work")}}})}};
    GroupUtil::UpdateGroupInfo(groupsAnswer);
    GroupUtil::UpdateGroupInfo(groupsAnswer);
    ASSERT_EQ(GroupUtil::GetGroups().size(), 2u);  // a second answer replaces the list
    EXPECT_EQ(GroupUtil::GetGroups()[0]["gname"], "Family");

    GroupUtil::UpdateGroupContactsInfo({{"group_contacts", json::array({{{"gid", "g1"}, {"ccode", "44"}, {"mobile", "7"}},
                                                                        {{"gid", "g1"}, {"ccode", "44"}, {"mobile", "8"}},
                                                                        {{"gid", "g9"}, {"ccode", "44"}, {"mobile", "9"}}})}});
    EXPECT_TRUE(GroupUtil::HasPermission("g1", "+447"));
    EXPECT_FALSE(GroupUtil::HasPermission("g9", "+449"));  // not a group of the account
    EXPECT_FALSE(GroupUtil::HasPermission("g2", "+447"));

    GroupUtil::UpdateGroupContacts("removecontactsfromgroup", {{"groupid", "g1"}, {"removedcontacts", "+447,+448"}});
    EXPECT_FALSE(GroupUtil::HasPermission("g1", "+447"));
    EXPECT_FALSE(GroupUtil::HasPermission("g1", "+448"));

    GroupUtil::UpdateGroupContacts("addcontactstogroup", {{"groupid", "unknown"}, {"addedcontacts", "+441"}});
    EXPECT_EQ(GroupUtil::GetGroupContacts().count("unknown"), 0u);
    GroupUtil::AddContactsToGroup("g1", "+445", json::array({{{"ccode", "44"}, {"mobile", "5"}, {"joined", "t"}, {"role", "1"}},
                                                             {{"ccode", "44"}, {"mobile", "6"}}}));
    EXPECT_TRUE(GroupUtil::HasPermission("g1", "+445"));
    EXPECT_FALSE(GroupUtil::HasPermission("g1", "+446"));

    // A group created by an event accepts members at once.
    GroupUtil::UpdateGroups("creategroups", {{"status", "success"}, {"groupid", "g3"}, {"groupname", base64_encode("New")}});
    GroupUtil::UpdateGroupContacts("addcontactstogroup", {{"groupid", "g3"}, {"addedcontacts", "+441,+442"}});
    EXPECT_TRUE(GroupUtil::HasPermission("g3", "+442"));
    GroupUtil::UpdateGroups("deletegroups", {{"status", "success"}, {"groupid", "g3"}});
    EXPECT_FALSE(GroupUtil::HasPermission("g3", "+442"));
}

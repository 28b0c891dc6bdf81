#include "common/Sandbox.h"
#include "foundation/StringUtil.h"
#include "store/Groups.h"
#include "store/JsonUtil.h"

class PermissionsTest : public Sandbox {
protected:
    static json perm(const char* cid, const char* ccode, const char* mobile, const char* gid = "") {
        return {{"cid", cid}, {"ccode", ccode}, {"mobile", mobile}, {"gid", gid}, {"updated", "t"}};
    }
};

TEST_F(PermissionsTest, ParseFlattensValuesAsText) {
    auto m = JsonUtil::Parse(
        json::parse(R"({"a":"x","b":5,"c":true,"d":null,"e":[1],"q":"say \"hi\""})"));
    EXPECT_EQ(m, (std::map<std::string, std::string>{{"a", "x"},
                                                     {"b", "5"},
                                                     {"c", "true"},
                                                     {"d", "null"},
                                                     {"e", "[1]"},
                                                     {"q", "say \\\"hi\\\""}}));
    EXPECT_EQ(JsonUtil::RemoveQuotes("abc"), "abc");
    EXPECT_TRUE(JsonUtil::Parse(std::string("{not json")).empty());
    EXPECT_TRUE(JsonUtil::Parse(std::string("")).empty());
}

TEST(JsonDepthTest, NestingIsBoundedBeforeParsing) {
    const auto nest = [](int levels, const std::string& inner = "") {
        return std::string(levels, '[') + inner + std::string(levels, ']');
    };
    struct Case {
        std::string text;
        int limit;
        bool within;
    };
    const Case cases[] = {
        {nest(64), 64, true},
        {nest(65), 64, false},
        {"{\"a\":" + nest(63) + "}", 64, true},
        {"{\"a\":" + nest(64) + "}", 64, false},
        {"\"" + std::string(1000, '[') + "\"", 1, true},  // brackets in a string are text
        {"[\"\\\"[[[\"]", 1, true},                       // so are those after an escaped quote
        {"[\"\\\\\"," + nest(2) + "]", 2, false},         // an escaped backslash ends no string
        {nest(200000), 64, false},
        {"", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        EXPECT_EQ(JsonUtil::WithinDepth(c.text, c.limit), c.within);
    }
    json value = 7;
    EXPECT_FALSE(JsonUtil::ParseText(nest(200000), value, "test"));
    EXPECT_EQ(value, 7);  // untouched
    EXPECT_TRUE(JsonUtil::ParseText(nest(64), value, "test"));
    EXPECT_TRUE(JsonUtil::ParseText(nest(100), value, "test", JsonUtil::kMaxDocumentDepth));
}

TEST_F(PermissionsTest, DirectPermissions) {
    EXPECT_FALSE(permissions().IsWsCollectionPermission("c1", "+4477"));
    permissions().AddPermission("c1",
                                json::array({perm("x", "44", "77"), perm("x", "44", "88", "g1"),
                                             perm("x", "44", "99", "g1")}));
    permissions().AddPermission("c2", json::array({perm("x", "44", "77")}));
    EXPECT_TRUE(permissions().IsWsCollectionPermission("c1", "+4477"));
    EXPECT_FALSE(permissions().IsWsCollectionPermission("c3", "+4477"));
    EXPECT_FALSE(permissions().IsWsCollectionPermission("c1", "+4478"));
    EXPECT_EQ(permissions().GetPermissions()[0]["updated_at"], "t");
    EXPECT_FALSE(permissions().GetPermissions()[0].contains("updated"));

    permissions().RemovePermission("c1", "g1", 1);  // only the first match
    EXPECT_EQ(permissions().GetPermissions().size(), 3u);
    EXPECT_TRUE(permissions().IsWsCollectionPermission("c1", "+4499"));
    permissions().RemovePermission("c1", "+4477", 0);
    EXPECT_FALSE(permissions().IsWsCollectionPermission("c1", "+4477"));
    EXPECT_TRUE(permissions().IsWsCollectionPermission("c2", "+4477"));
    permissions().AddPermission("c2", json::array({perm("x", "44", "55")}));
    permissions().RemovePermissionByCollection("c2");  // adjacent items both go
    EXPECT_EQ(permissions().GetPermissions().size(), 1u);

    EXPECT_TRUE(permissions().WsParse("groups", ""));  // no permissions in it: nothing to do
    EXPECT_EQ(permissions().GetPermissions().size(), 1u);
    write(userDir + "hs-collection_permissions.json",
          json({{"collection_permissions", json::array({perm("c5", "1", "2")})}}).dump());
    EXPECT_TRUE(permissions().WsParse("all", ""));
    EXPECT_TRUE(permissions().IsWsCollectionPermission("c5", "+12"));
    for (const char* text : {"{broken", R"({"collection_permissions":null})"}) {
        Error error;
        EXPECT_FALSE(permissions().WsParse("collection_permissions", text, &error)) << text;
        EXPECT_EQ(error.what, "read permissions") << text;
        EXPECT_TRUE(permissions().IsWsCollectionPermission("c5", "+12"))
            << text;  // the list held stays
    }
}

TEST_F(PermissionsTest, GroupsAndMembers) {
    auto groupsAnswer = json{
        {"groups",
         json::array(
             {{{"id", "g1"}, {"name", base64_encode("Family")}, {"ccode", "91"}, {"mobile", "1"}},
              {{"id", "g2"}, {"name", base64_encode("Work")}}})}};
    groups().UpdateGroupInfo(groupsAnswer);
    groups().UpdateGroupInfo(groupsAnswer);
    ASSERT_EQ(groups().GetGroups().size(), 2u);  // a second answer replaces the list
    EXPECT_EQ(groups().GetGroups()[0]["gname"], "Family");

    groups().UpdateGroupContactsInfo(
        {{"group_contacts", json::array({{{"gid", "g1"}, {"ccode", "44"}, {"mobile", "7"}},
                                         {{"gid", "g1"}, {"ccode", "44"}, {"mobile", "8"}},
                                         {{"gid", "g9"}, {"ccode", "44"}, {"mobile", "9"}}})}});
    EXPECT_TRUE(groups().HasPermission("g1", "+447"));
    EXPECT_FALSE(groups().HasPermission("g9", "+449"));  // not a group of the account
    EXPECT_FALSE(groups().HasPermission("g2", "+447"));
    // g2 had no members when the lists came: still a group of the account, it takes its first
    // members at once, by either kind of event.
    groups().AddContactsToGroup("g2", "+446",
                                json::array({{{"ccode", "44"}, {"mobile", "6"}, {"joined", "t"}}}));
    groups().UpdateGroupContacts("addcontactstogroup",
                                 {{"groupid", "g2"}, {"addedcontacts", "+443"}});
    EXPECT_TRUE(groups().HasPermission("g2", "+446"));
    EXPECT_TRUE(groups().HasPermission("g2", "+443"));

    groups().UpdateGroupContacts("removecontactsfromgroup",
                                 {{"groupid", "g1"}, {"removedcontacts", "+447,+448"}});
    EXPECT_FALSE(groups().HasPermission("g1", "+447"));
    EXPECT_FALSE(groups().HasPermission("g1", "+448"));

    groups().UpdateGroupContacts("addcontactstogroup",
                                 {{"groupid", "unknown"}, {"addedcontacts", "+441"}});
    EXPECT_EQ(groups().GetGroupContacts().count("unknown"), 0u);
    groups().AddContactsToGroup(
        "g1", "+445",
        json::array({{{"ccode", "44"}, {"mobile", "5"}, {"joined", "t"}, {"role", "1"}},
                     {{"ccode", "44"}, {"mobile", "6"}}}));
    EXPECT_TRUE(groups().HasPermission("g1", "+445"));
    EXPECT_FALSE(groups().HasPermission("g1", "+446"));

    // A group created by an event accepts members at once.
    groups().UpdateGroups(
        "creategroups",
        {{"status", "success"}, {"groupid", "g3"}, {"groupname", base64_encode("New")}});
    groups().UpdateGroupContacts("addcontactstogroup",
                                 {{"groupid", "g3"}, {"addedcontacts", "+441,+442"}});
    EXPECT_TRUE(groups().HasPermission("g3", "+442"));
    groups().UpdateGroups("deletegroups", {{"status", "success"}, {"groupid", "g3"}});
    EXPECT_FALSE(groups().HasPermission("g3", "+442"));
}

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/Log.h"
#include "foundation/StringUtil.h"
#include "gateway/TernSdk.h"
#include "gateway/WSRequest.h"
#include "store/GroupUtil.h"
#include "store/JsonUtil.h"

// The action dispatcher fed payload documents directly, with no socket: what it reports and what
// it would send (the request documents are logged before they are enciphered).
class ActionsTest : public ::testing::Test, public TernSdkCB {
protected:
    void SetUp() override {
        Log::SetSink([this](std::string_view line) {
            if (line.find("Sending(Websock): [<") != std::string_view::npos)
                events.push_back("send " + StringUtil::ExtractBetween(std::string(line), "[<", ">"));
            lines.emplace_back(line);
        });
        JsonUtil::ResetPermissions();
        GroupUtil::Reset();
        sdk = TernSdk::GetInstance();
        sdk->SetCallback(this);
        sdk->SetSelfInfo("91", "98765", "", "Asha");
        sdk->Register();
        udid = TernSdk::GetSelf().udid;
        events.clear();
    }
    void TearDown() override {
        TernSdk::DelInstance();
        Log::SetSink({});
    }
    void feed(const std::string& xml) { sdk->ParseWebSocketData("t1", xml); }
    bool logged(const std::string& part) {
        for (const auto& l : lines)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }

    void OnWebSocketResponse(const _GW_RESPONSE_INFO_& info) override {
        events.push_back("report " + std::to_string(info.type) + " " + info.status + (info.message.empty() ? "" : " " + info.message));
    }
    void OnConnectionClosed() override {}
    void OnDndStatus(bool dnd) override { events.push_back(dnd ? "dnd on" : "dnd off"); }
    void OnNetworkError() override {}
    void OnNetworkAvailable(bool&) override {}
    void OnNotifyClient(const std::string&, const nlohmann::json&) override {}

    TernSdk* sdk = nullptr;
    std::string udid;
    std::vector<std::string> events;
    std::vector<std::string> lines;
};

TEST_F(ActionsTest, RegistrationFlowOrder) {
    using V = std::vector<std::string>;
    feed("<register><status>pending</status><message></message></register>");
    EXPECT_EQ(events, V{"report 2 pending"});
    EXPECT_EQ(sdk->GetUserStatus(), "pending");

    events.clear();
    feed("<authorize><status>success</status><hsudid>someone-else</hsudid></authorize>");
    EXPECT_TRUE(events.empty());
    feed("<authorize><status>success</status><hsudid>" + udid + "</hsudid></authorize>");
    EXPECT_EQ(events, (V{"report 4 success", "send login", "report 2 registered"}));

    events.clear();
    feed("<register><status>registered</status></register>");
    EXPECT_EQ(events, (V{"send login", "report 2 registered"}));
    EXPECT_EQ(sdk->GetUserStatus(), "registered");
}

TEST_F(ActionsTest, LookupWithoutAccountReportsFailure) {
    sdk->SetSelfInfo("", "", "", "");
    feed("<getgateway><status>success</status><sessionid>s-123456</sessionid><gwip>1.2.3.4</gwip></getgateway>");
    EXPECT_EQ(events, std::vector<std::string>{"report 2 failure " + base64_encode("Invalid mobile number")});
}

TEST_F(ActionsTest, PermissionAndGroupNotifications) {
    JsonUtil::AddPermission("c1", nlohmann::json::parse(R"([{"ccode":"44","mobile":"1"},{"ccode":"44","mobile":"2"},
        {"ccode":"44","mobile":"3","gid":"g"},{"ccode":"44","mobile":"4"}])"));
    feed("<notify><removepermission><status>success</status><collectionid>c1</collectionid>"
         "<removedcontacts>+441,+442</removedcontacts><removedgroups>g</removedgroups></removepermission></notify>");
    EXPECT_EQ(JsonUtil::GetPermissions().size(), 1u);
    EXPECT_TRUE(JsonUtil::IsWsCollectionPermission("c1", "+444"));

    feed("<notify><setpermission><status>success</status><collectionid>c1</collectionid><participants>"
         "<partys><ccode>44</ccode><mobile>7</mobile><updated>t</updated></partys>"
         "<partys><ccode>44</ccode><mobile>8</mobile></partys></participants></setpermission></notify>");
    EXPECT_FALSE(JsonUtil::IsWsCollectionPermission("c1", "+444"));  // replaced
    EXPECT_TRUE(JsonUtil::IsWsCollectionPermission("c1", "+447"));
    EXPECT_TRUE(JsonUtil::IsWsCollectionPermission("c1", "+448"));

    GroupUtil::UpdateGroupInfo({{"groups", nlohmann::json::array({{{"id", "g1"}}})}});
    GroupUtil::UpdateGroupContactsInfo({{"group_contacts", nlohmann::json::array({{{"gid", "g1"}, {"ccode", "44"}, {"mobile", "1"}}})}});
    feed("<notify><addcontactstogroup><groupid>g1</groupid><addedcontacts>+445</addedcontacts><participants>"
         "<partys><ccode>44</ccode><mobile>5</mobile><joined>t</joined></partys></participants></addcontactstogroup></notify>");
    EXPECT_TRUE(GroupUtil::HasPermission("g1", "+445"));
    feed("<notify><removecontactsfromgroup><groupid>g1</groupid><removedcontacts>+441</removedcontacts></removecontactsfromgroup></notify>");
    EXPECT_FALSE(GroupUtil::HasPermission("g1", "+441"));
    EXPECT_TRUE(GroupUtil::HasPermission("g1", "+445"));
}

TEST_F(ActionsTest, LimitsDndAndOddInput) {
    feed("<userprivilege><status>success</status><upload_limit>5</upload_limit><download_limit>abc</download_limit>"
         "<used_upload_limit>1</used_upload_limit></userprivilege>");
    EXPECT_EQ(TernSdk::GetPrivilege().upload_limit, 5);
    EXPECT_EQ(TernSdk::GetPrivilege().used_upload_limit, 0);  // conversions stop at the first bad one
    EXPECT_TRUE(logged("ParseUserPrivilege: Invalid argument: No conversion could be performed, [abc]"));

    feed("<dndhomeserver><status>success</status><hsudid>" + udid + "</hsudid><action>on</action></dndhomeserver>");
    feed("<dndhomeserver><status>success</status><hsudid>other</hsudid><action>off</action></dndhomeserver>");
    EXPECT_EQ(events, std::vector<std::string>{"dnd on"});
    EXPECT_TRUE(sdk->IsDnd());

    lines.clear();
    feed("<updatecollectioninfo><status>success</status></updatecollectioninfo>");
    EXPECT_TRUE(logged("Received(Websock-decr): tid: t1, action: [updatecollectioninfo]"));
    EXPECT_TRUE(logged("ParseWebSocketData: Exit[t1]"));
    feed("<whatever/>");
    EXPECT_TRUE(logged("TernImpl::ParseWebSocketData[t1]: Unhandled action [whatever]"));
    for (const char* bad : {"", "<a>", "<wsresponse><type>groups</type></wsresponse>",
                            "<notify><setpermission/></notify>", "<notify><addcontactstogroup><x>1</x></addcontactstogroup></notify>",
                            "<wsresponse><type>collections</type><collections><rows>\"</rows></collections></wsresponse>"})
        feed(bad);  // each is logged and dropped; none stops the dispatcher
    feed("<dndhomeserver><status>success</status><hsudid>" + udid + "</hsudid><action>off</action></dndhomeserver>");
    EXPECT_EQ(events.back(), "dnd off");
}

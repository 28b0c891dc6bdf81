#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../store/StoreFixture.h"
#include "foundation/Log.h"
#include "foundation/StringUtil.h"
#include "foundation/Timer.h"
#include "gateway/CryptUtil.h"
#include "gateway/GatewaySender.h"
#include "gateway/TernSdk.h"

// The action dispatcher fed payload documents directly, with no socket: what it reports to the
// service and which requests it sends, in order.
class ActionsTest : public StoreFixture, public TernSdkCB {
protected:
    // Records the action of every request document instead of sending it.
    struct Capture : GatewaySender {
        explicit Capture(ActionsTest& t) : test(t) {}
        bool SendDocument(const std::string& action, const std::string& document) override {
            test.events.push_back("send " + action);
            test.documents.push_back(document);
            return true;
        }
        ActionsTest& test;
    };

    void SetUp() override {
        StoreFixture::SetUp();
        Log::SetSink([this](std::string_view line) { lines.emplace_back(line); });
        account = std::make_unique<AccountSession>(appDir, std::make_shared<Account>("91", "98765", "Asha"));
        makeSession();
    }
    void makeSession() {
        sdk = std::make_unique<TernSdk>(*account, timers, nullptr, this, std::make_unique<Capture>(*this));
        sdk->Register();
        udid = account->Self().Udid();
        events.clear();
        documents.clear();
    }
    void TearDown() override {
        sdk.reset();
        Log::SetSink({});
        StoreFixture::TearDown();
    }
    void feed(const std::string& xml) { sdk->ParseWebSocketData("t1", xml); }
    bool logged(const std::string& part) {
        for (const auto& l : lines)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }

    void OnWebSocketResponse(const GwResponseInfo& info) override {
        events.push_back("report " + std::to_string(static_cast<int>(info.type)) + " " + info.status +
                         (info.message.empty() ? "" : " " + info.message));
    }
    void OnConnectionClosed() override {}
    void OnDndStatus(bool dnd) override { events.push_back(dnd ? "dnd on" : "dnd off"); }
    void OnNetworkError() override {}
    void OnNetworkAvailable(bool&) override {}

    TimerService timers;
    std::unique_ptr<TernSdk> sdk;
    std::string udid;
    std::vector<std::string> events;
    std::vector<std::string> documents;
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
    sdk.reset();
    account = std::make_unique<AccountSession>(appDir, std::make_shared<Account>("", ""));
    makeSession();
    feed("<getgateway><status>success</status><sessionid>s-123456</sessionid><gwip>1.2.3.4</gwip></getgateway>");
    EXPECT_EQ(events, std::vector<std::string>{"report 2 failure " + base64_encode("Invalid mobile number")});
}

TEST_F(ActionsTest, PermissionAndGroupNotifications) {
    account->Permissions().AddPermission("c1", nlohmann::json::parse(R"([{"ccode":"44","mobile":"1"},{"ccode":"44","mobile":"2"},
        {"ccode":"44","mobile":"3","gid":"g"},{"ccode":"44","mobile":"4"}])"));
    feed("<notify><removepermission><status>success</status><collectionid>c1</collectionid>"
         "<removedcontacts>+441,+442</removedcontacts><removedgroups>g</removedgroups></removepermission></notify>");
    EXPECT_EQ(account->Permissions().GetPermissions().size(), 1u);
    EXPECT_TRUE(account->Permissions().IsWsCollectionPermission("c1", "+444"));

    feed("<notify><setpermission><status>success</status><collectionid>c1</collectionid><participants>"
         "<partys><ccode>44</ccode><mobile>7</mobile><updated>t</updated></partys>"
         "<partys><ccode>44</ccode><mobile>8</mobile></partys></participants></setpermission></notify>");
    EXPECT_FALSE(account->Permissions().IsWsCollectionPermission("c1", "+444"));  // replaced
    EXPECT_TRUE(account->Permissions().IsWsCollectionPermission("c1", "+447"));
    EXPECT_TRUE(account->Permissions().IsWsCollectionPermission("c1", "+448"));

    account->Groups().UpdateGroupInfo({{"groups", nlohmann::json::array({{{"id", "g1"}}})}});
    account->Groups().UpdateGroupContactsInfo({{"group_contacts", nlohmann::json::array({{{"gid", "g1"}, {"ccode", "44"}, {"mobile", "1"}}})}});
    feed("<notify><addcontactstogroup><groupid>g1</groupid><addedcontacts>+445</addedcontacts><participants>"
         "<partys><ccode>44</ccode><mobile>5</mobile><joined>t</joined></partys></participants></addcontactstogroup></notify>");
    EXPECT_TRUE(account->Groups().HasPermission("g1", "+445"));
    feed("<notify><removecontactsfromgroup><groupid>g1</groupid><removedcontacts>+441</removedcontacts></removecontactsfromgroup></notify>");
    EXPECT_FALSE(account->Groups().HasPermission("g1", "+441"));
    EXPECT_TRUE(account->Groups().HasPermission("g1", "+445"));
}

TEST_F(ActionsTest, LimitsDndAndOddInput) {
    feed("<userprivilege><status>success</status><upload_limit>5</upload_limit><download_limit>abc</download_limit>"
         "<used_upload_limit>1</used_upload_limit></userprivilege>");
    EXPECT_EQ(account->Privilege().upload_limit, 5);
    EXPECT_EQ(account->Privilege().used_upload_limit, 0);  // conversions stop at the first bad one
    EXPECT_TRUE(logged("ParseUserPrivilege: Invalid argument: No conversion could be performed, [abc]"));

    // Usage figures that are no finite amount are refused where they are read.
    for (const char* bad : {"inf", "nan", "-5", "1e999", "-0.5"}) {
        feed("<updateuserusage><status>success</status><mobile>98765</mobile><hsudid>" + udid + "</hsudid><upload>" +
             bad + "</upload><download>2</download></updateuserusage>");
        EXPECT_EQ(account->Privilege().used_upload_limit, 0) << bad;
    }
    feed("<updateuserusage><status>success</status><mobile>98765</mobile><hsudid>" + udid +
         "</hsudid><upload>1e300</upload><download>2</download></updateuserusage>");
    EXPECT_EQ(account->Privilege().used_upload_limit, 1e300);  // large but finite: kept, and logs safely

    feed("<dndhomeserver><status>success</status><hsudid>" + udid + "</hsudid><action>on</action></dndhomeserver>");
    feed("<dndhomeserver><status>success</status><hsudid>other</hsudid><action>off</action></dndhomeserver>");
    EXPECT_EQ(events, std::vector<std::string>{"dnd on"});
    EXPECT_TRUE(sdk->IsDnd());

    lines.clear();
    feed("<updatecollectioninfo><status>success</status></updatecollectioninfo>");
    EXPECT_TRUE(logged("Received(Websock-decr): tid: t1, action: [updatecollectioninfo]"));
    EXPECT_TRUE(logged("ParseWebSocketData: Exit[t1]"));
    feed("<whatever/>");
    EXPECT_TRUE(logged("ParseWebSocketData[t1]: Unhandled action [whatever]"));
    for (const char* bad : {"", "<a>", "<wsresponse><type>groups</type></wsresponse>",
                            "<notify><setpermission/></notify>", "<notify><addcontactstogroup><x>1</x></addcontactstogroup></notify>",
                            "<wsresponse><type>collections</type><collections><rows>\"</rows></collections></wsresponse>"})
        feed(bad);  // each is logged and dropped; none stops the dispatcher
    feed("<dndhomeserver><status>success</status><hsudid>" + udid + "</hsudid><action>off</action></dndhomeserver>");
    EXPECT_EQ(events.back(), "dnd off");
}

TEST_F(ActionsTest, RequestsCarryTheAccountAndTheKeepAliveReArms) {
    sdk.reset();
    makeSession();
    sdk->Register();
    udid = account->Self().Udid();
    ASSERT_EQ(events, std::vector<std::string>{"send register"});
    EXPECT_NE(documents[0].find("<displayname>" + base64_encode("Asha") + "</displayname>"), std::string::npos);
    EXPECT_NE(documents[0].find("<udid>" + udid + "</udid><ccode>91</ccode><mobile>98765</mobile></register>"),
              std::string::npos);

    // Each keep-alive is answered at once and re-arms the watchdog.
    events.clear();
    feed("<serverka></serverka>");
    feed("<serverka></serverka>");
    EXPECT_EQ(events, (std::vector<std::string>{"send serverka", "send serverka"}));
}

TEST(GatewayFrames, OnlyTheLookupOfANewSocketIsClear) {
    const std::string key = CryptUtil::SessionValidator("session-1");
    const std::string lookup = "<getgateway><status>success</status><sessionid>s</sessionid></getgateway>";
    const std::string sneaky = "<payload>x</payload><!-- <getgateway> --><getgateway><status>success</status></getgateway>";
    std::string cipher;
    int n = 0;
    ASSERT_TRUE(CryptUtil::EncryptData("<serverka></serverka>", key, cipher, n));
    const std::string enciphered = "<tid>7</tid><payload>" + base64_encode(cipher) + "</payload>";
    struct Case {
        std::string text, key;
        bool kept;
        std::string payload;
    } cases[] = {
        {lookup, "", true, lookup},
        {enciphered, "", false, ""},  // nothing can be read before the key
        {lookup, key, false, ""},     // a clear lookup once the key exists
        {sneaky, key, false, ""},
        {enciphered, key, true, "<serverka></serverka>"},
        {"<payload>not base64 or cipher</payload>", key, true, ""},  // handed on empty, then dropped
    };
    for (const auto& c : cases) {
        std::string payload = "stale";
        EXPECT_EQ(TernSdk::DecodeFrame(c.text, c.key, payload), c.kept) << c.text;
        EXPECT_EQ(payload, c.payload) << c.text;
    }
}

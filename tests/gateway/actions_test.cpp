/*
 * Runs a gateway session without a network: a test feeds it XML documents and compares what comes
 * out, written as strings in one shared list. Reports arrive there through the event callbacks and
 * requests through a sender that records them, so one comparison covers both kinds and their
 * order. The base fixture builds the account and session, registers, and then empties the lists,
 * so that each test sees only what its own documents cause. The relay fixture adds hosted
 * collections, permissions, groups and recorded peer callbacks. The frame test needs no session
 * and calls the decoder directly.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "common/Sandbox.h"
#include "foundation/StringUtil.h"
#include "foundation/Timer.h"
#include "gateway/CryptUtil.h"
#include "gateway/GatewaySender.h"
#include "gateway/GatewaySession.h"
#include "gateway/PeerSignalling.h"
#include "store/JsonUtil.h"

// The action dispatcher fed payload documents directly, with no socket: what it reports to the
// service and which requests it sends, in order.
class ActionsTest : public Sandbox {
protected:
    // What the session reports that these tests look at.
    GatewayEvents Events() {
        GatewayEvents e;
        e.onResponse = [this](const GwResponseInfo& info) {
            // The message is added only when there is one: type 2 with status pending and no
            // message gives "report 2 pending", with no trailing space.
            events.push_back("report " + std::to_string(static_cast<int>(info.type)) + " " +
                             info.status + (info.message.empty() ? "" : " " + info.message));
        };
        e.onDndStatus = [this](bool dnd) { events.push_back(dnd ? "dnd on" : "dnd off"); };
        return e;
    }
    // Records the action of every request document instead of sending it.
    struct Capture : GatewaySender {
        // The session owns this sender while the lists belong to the fixture, hence a reference
        // back to it.
        explicit Capture(ActionsTest& t) : test(t) {}
        // The result is true for every request, so the session sees no failed send in these tests.
        bool SendDocument(const std::string& action, const std::string& document) override {
            test.events.push_back("send " + action);
            test.documents.push_back(document);
            return true;
        }
        ActionsTest& test;
    };

    void SetUp() override {
        // The base goes first, as the account below is built on its appDir.
        Sandbox::SetUp();
        account = std::make_unique<AccountSession>(
            appDir, std::make_shared<Account>("91", "98765", "Asha"));
        makeSession();
    }
    void makeSession() {
        // The session is built on *account, so a test that replaces the account must reset sdk
        // first and call this again afterwards.
        sdk = std::make_unique<GatewaySession>(*account, timers, nullptr, Events(),
                                               std::make_unique<Capture>(*this));
        // Registering sends a request of its own. The clears below drop it, so the lists start
        // empty for the test.
        sdk->Register();
        // Read again for each session: documents naming this udid are meant for the node, and a
        // test that rebuilds the account compares the new value with the old one.
        udid = account->Self().Udid();
        events.clear();
        documents.clear();
    }
    void TearDown() override {
        // The callbacks and the sender point into this fixture, so the session goes before
        // anything it uses is torn down.
        sdk.reset();
        Sandbox::TearDown();
    }
    // Hands over the payload in clear. Frames and their cipher are the matter of the DecodeFrame
    // test further down.
    void feed(const std::string& xml) { sdk->ParseWebSocketData("t1", xml); }

    // Declared before sdk because members are destroyed in reverse order, and the session was
    // given this service.
    TimerService timers;
    std::unique_ptr<GatewaySession> sdk;
    std::string udid;
    // Reports and requests share this list, which is what lets a test check their order against
    // each other.
    std::vector<std::string> events;
    // The text of each request in the order sent. Reports add nothing here, so an index in this
    // list need not match one in events.
    std::vector<std::string> documents;
};

TEST_F(ActionsTest, RegistrationFlowOrder) {
    using V = std::vector<std::string>;
    // The message element is present but empty, so the report ends after the status.
    feed("<register><status>pending</status><message></message></register>");
    EXPECT_EQ(events, V{"report 2 pending"});
    EXPECT_EQ(sdk->GetUserStatus(), "pending");

    events.clear();
    // An authorisation that names another device changes nothing here, even though its status is
    // success.
    feed("<authorize><status>success</status><hsudid>someone-else</hsudid></authorize>");
    EXPECT_TRUE(events.empty());
    // With the node's own udid, one document gives three entries: the authorisation report, the
    // login request, then the registered report. That last one does not wait for an answer to the
    // login, as none is fed.
    feed("<authorize><status>success</status><hsudid>" + udid + "</hsudid></authorize>");
    EXPECT_EQ(events, (V{"report 4 success", "send login", "report 2 registered"}));

    events.clear();
    // A plain registered answer takes the same last two steps, with the login request again ahead
    // of the report.
    feed("<register><status>registered</status></register>");
    EXPECT_EQ(events, (V{"send login", "report 2 registered"}));
    EXPECT_EQ(sdk->GetUserStatus(), "registered");
}

TEST_F(ActionsTest, WithoutAHostFileTheUdidIsKeptOnceRegisteredAndTheLoginHostsCollections) {
    using V = std::vector<std::string>;
    const std::string first = udid;
    ASSERT_FALSE(std::filesystem::exists(hostFile()));
    feed(
        "<register><status>refused</status></register>");  // not known to the gateway: nothing kept
    EXPECT_FALSE(std::filesystem::exists(hostFile()));
    // A pending answer is enough for the file to be written: the udid has to survive until the
    // phone authorises it.
    feed("<register><status>pending</status></register>");
    ASSERT_TRUE(std::filesystem::exists(hostFile()));

    // A restart before the phone authorised it: the same device registers again.
    sdk.reset();
    // A new account object on the same directory, made after the session was let go, so neither of
    // them carries the udid over in memory.
    account =
        std::make_unique<AccountSession>(appDir, std::make_shared<Account>("91", "98765", "Asha"));
    json out;
    // Done before makeSession, which registers and reads the udid, so both already work with the
    // registry set up here.
    EXPECT_TRUE(account->InitHostRegistry(out));
    makeSession();
    EXPECT_EQ(udid, first);

    // A login with the file gone again still asks for the account's data, and the file is back.
    std::filesystem::remove(hostFile());
    // The login itself is not reported. The list holds only the six requests, in the order they
    // must go out.
    feed("<login><status>success</status><ctoken>t</ctoken></login>");
    EXPECT_EQ(events,
              (V{"send gethosts", "send getcontacts", "send getgroups", "send getgroupcontacts",
                 "send getcollections", "send getcollectionpermissions"}));
    // The file is written anew with the udid the node had from the start, not a fresh one.
    EXPECT_EQ(json::parse(read(hostFile()))["clients"][0]["udid"], first);
}

// A failure answer may pass: the node registers again after 30 s, then twice as long each time up
// to 30 min, and only the first failure of a run is reported; any other answer ends the run.
TEST_F(ActionsTest, RegistrationFailuresAreRetriedWithAGrowingDelayAndReportedOnce) {
    using V = std::vector<std::string>;
    const std::string failure = "<register><status>failure</status><message>" +
                                base64_encode("Busy") + "</message></register>";
    std::vector<int> delays;
    // The delay doubles from 30 s: the sixth failure gives 960 s, the seventh would give 1920 s
    // and is held at 1800 s, and the eighth stays there.
    for (int i = 0; i < 8; ++i) {
        feed(failure);
        delays.push_back(sdk->RegisterRetryMs() / 1000);
    }
    EXPECT_EQ(delays, (std::vector<int>{30, 60, 120, 240, 480, 960, 1800, 1800}));
    // Eight failures leave one entry. The message is passed on still in base64, just as the
    // document carried it.
    EXPECT_EQ(events, V{"report 2 failure " + base64_encode("Busy")});
    EXPECT_EQ(sdk->GetUserStatus(), "failure");

    events.clear();
    feed("<register><status>pending</status><message></message></register>");
    EXPECT_EQ(events, V{"report 2 pending"});
    // Zero means that no retry is pending, so the next failure begins at 30 s again.
    EXPECT_EQ(sdk->RegisterRetryMs(), 0);
    // A failed login starts a new run: it is reported and registering starts again after 30 s.
    events.clear();
    // A login failure carries its text in reason rather than message, and in clear. Two in a row
    // count as one run: the first sets 30 s, the second 60 s, with a single report.
    feed("<login><status>failure</status><reason>Not authorized</reason></login>");
    feed("<login><status>failure</status><reason>Not authorized</reason></login>");
    EXPECT_EQ(events, V{"report 2 failure Not authorized"});
    EXPECT_EQ(sdk->RegisterRetryMs(), 60000);
    // The run outlives a restart of the session, so a gateway that drops the node keeps backing
    // off.
    sdk->Stop();
    // The third failure of the same run. Had Stop cleared the count, the delay would be 30000
    // again and not 120000.
    feed(failure);
    EXPECT_EQ(sdk->RegisterRetryMs(), 120000);
    // A new connection waits for the retry instead of registering at once.
    events.clear();
    feed(
        "<getgateway><status>success</status><sessionid>s-123456</sessionid><gwip>1.2.3.4</"
        "gwip><gwport>7444</gwport></getgateway>");
    // The lookup is reported, but no "send register" follows it while the retry is pending.
    EXPECT_EQ(events, V{"report 1 success"});
}

TEST_F(ActionsTest, LookupWithoutAccountReportsFailure) {
    // The session goes first, since it was built on the account that the next line replaces.
    sdk.reset();
    account = std::make_unique<AccountSession>(appDir, std::make_shared<Account>("", ""));
    makeSession();
    feed(
        "<getgateway><status>success</status><sessionid>s-123456</sessionid><gwip>1.2.3.4</gwip></"
        "getgateway>");
    // The good lookup is not reported as such: the missing number turns it into a type 2 failure,
    // with its text in base64, and no request is sent.
    EXPECT_EQ(events, std::vector<std::string>{"report 2 failure " +
                                               base64_encode("Invalid mobile number")});
}

TEST_F(ActionsTest, PermissionAndGroupNotifications) {
    // Three contacts are permitted directly and mobile 3 comes with group g. Users are named by
    // joining the fields, so ccode 44 and mobile 1 make +441.
    account->Permissions().AddPermission(
        "c1", nlohmann::json::parse(R"([{"ccode":"44","mobile":"1"},{"ccode":"44","mobile":"2"},
        {"ccode":"44","mobile":"3","gid":"g"},{"ccode":"44","mobile":"4"}])"));
    // Contacts and groups are removed by one document: +441 and +442 by number, and the entry with
    // gid g through its group. Only +444 is named by neither list.
    feed(
        "<notify><removepermission><status>success</status><collectionid>c1</collectionid>"
        "<removedcontacts>+441,+442</removedcontacts><removedgroups>g</removedgroups></"
        "removepermission></notify>");
    EXPECT_EQ(account->Permissions().GetPermissions().size(), 1u);
    EXPECT_TRUE(account->Permissions().IsWsCollectionPermission("c1", "+444"));

    // The participants are the complete new list of c1, not an addition to it, which is why +444
    // loses its access. Only the first party has an updated element, and both are admitted.
    feed(
        "<notify><setpermission><status>success</status><collectionid>c1</"
        "collectionid><participants>"
        "<partys><ccode>44</ccode><mobile>7</mobile><updated>t</updated></partys>"
        "<partys><ccode>44</ccode><mobile>8</mobile></partys></participants></setpermission></"
        "notify>");
    EXPECT_FALSE(account->Permissions().IsWsCollectionPermission("c1", "+444"));  // replaced
    EXPECT_TRUE(account->Permissions().IsWsCollectionPermission("c1", "+447"));
    EXPECT_TRUE(account->Permissions().IsWsCollectionPermission("c1", "+448"));

    account->Groups().UpdateGroupInfo({{"groups", nlohmann::json::array({{{"id", "g1"}}})}});
    account->Groups().UpdateGroupContactsInfo(
        {{"group_contacts",
          nlohmann::json::array({{{"gid", "g1"}, {"ccode", "44"}, {"mobile", "1"}}})}});
    feed(
        "<notify><addcontactstogroup><groupid>g1</groupid><addedcontacts>+445</"
        "addedcontacts><participants>"
        "<partys><ccode>44</ccode><mobile>5</mobile><joined>t</joined></partys></participants></"
        "addcontactstogroup></notify>");
    EXPECT_TRUE(account->Groups().HasPermission("g1", "+445"));
    // Removal takes out the named contact alone: +445, added just before, stays a member.
    feed(
        "<notify><removecontactsfromgroup><groupid>g1</groupid><removedcontacts>+441</"
        "removedcontacts></removecontactsfromgroup></notify>");
    EXPECT_FALSE(account->Groups().HasPermission("g1", "+441"));
    EXPECT_TRUE(account->Groups().HasPermission("g1", "+445"));
}

// Groups change while the node is online: each event takes effect at once, without a new sign-in.
TEST_F(ActionsTest, GroupEventsTakeEffectAtOnce) {
    // At sign-in: g1 with a member, g2 without any.
    account->Groups().UpdateGroupInfo(
        {{"groups", nlohmann::json::array({{{"id", "g1"}}, {{"id", "g2"}}})}});
    account->Groups().UpdateGroupContactsInfo(
        {{"group_contacts",
          nlohmann::json::array({{{"gid", "g1"}, {"ccode", "44"}, {"mobile", "1"}}})}});
    // Builds a successful event for one group. The elements that only some events need, such as
    // the name, come in through more.
    auto group = [&](const std::string& event, const std::string& gid,
                     const std::string& more = "") {
        feed("<notify><" + event + "><status>success</status><groupid>" + gid + "</groupid>" +
             more + "</" + event + "></notify>");
    };
    // The member is named twice, as the service does it: add("g3", "5") puts +445 in addedcontacts
    // and ccode 44 with mobile 5 in the party.
    auto add = [&](const std::string& gid, const std::string& mobile) {
        feed("<notify><addcontactstogroup><groupid>" + gid + "</groupid><addedcontacts>+44" +
             mobile + "</addedcontacts><participants><partys><ccode>44</ccode><mobile>" + mobile +
             "</mobile><joined>t</joined></partys></participants></addcontactstogroup></notify>");
    };
    // Gives the name of the first group with this id, so a duplicate would not show here; the
    // count near the end of the test catches that. "(none)" tells a missing group from one with an
    // empty name.
    auto name = [&](const std::string& gid) {
        for (const auto& g : account->Groups().GetGroups())
            if (g["gid"] == gid) return g["gname"].get<std::string>();
        return std::string("(none)");
    };

    group("creategroups", "g3",
          "<groupname>" + base64_encode("Trip") +
              "</groupname><mobile>+9198765</mobile><createdtime>t</createdtime>");
    group("creategroups", "g1",
          "<groupname>" + base64_encode("Family") + "</groupname>");  // listed already: kept once
    // The status decides: a failed creation must not add g4 to the list.
    feed(
        "<notify><creategroups><status>failure</status><groupid>g4</groupid></creategroups></"
        "notify>");
    EXPECT_EQ(name("g3"), "Trip");
    EXPECT_EQ(name("g4"), "(none)");
    add("g3", "5");  // created after sign-in
    add("g2", "6");  // empty at sign-in
    add("g9", "7");  // not a group of the account
    EXPECT_TRUE(account->Groups().HasPermission("g3", "+445"));
    EXPECT_TRUE(account->Groups().HasPermission("g2", "+446"));
    EXPECT_FALSE(account->Groups().HasPermission("g9", "+447"));
    // Refusing the member must also leave no empty entry behind for the unknown group.
    EXPECT_EQ(account->Groups().GetGroupContacts().count("g9"), 0u);

    group("renamegroups", "g3", "<groupname>" + base64_encode("Road trip") + "</groupname>");
    EXPECT_EQ(name("g3"), "Road trip");
    // Deleting takes the members along with the group, so +445 loses its access in the same step.
    group("deletegroups", "g3");
    EXPECT_EQ(name("g3"), "(none)");
    EXPECT_FALSE(account->Groups().HasPermission("g3", "+445"));
    add("g3", "5");  // a deleted group takes no members
    EXPECT_FALSE(account->Groups().HasPermission("g3", "+445"));
    // The repeated creation of g1 earlier did not cost it the member it had from sign-in.
    EXPECT_TRUE(account->Groups().HasPermission("g1", "+441"));
    // A second entry for g1 from that repeated creation would make this 3.
    EXPECT_EQ(account->Groups().GetGroups().size(), 2u);  // g1 and g2
    group("deletegroups", "g1");
    add("g1", "8");
    EXPECT_FALSE(account->Groups().HasPermission("g1", "+448"));
}

TEST_F(ActionsTest, LimitsDndAndOddInput) {
    feed(
        "<userprivilege><status>success</status><upload_limit>5</upload_limit><download_limit>abc</"
        "download_limit>"
        "<used_upload_limit>1</used_upload_limit></userprivilege>");
    // The fields are converted in turn and those before the bad one are kept: 5 is stored, "abc"
    // fails, and the 1 after it is never taken over. The outcome is 5, 0, 0.
    EXPECT_EQ(account->Privilege().upload_limit, 5);
    // Conversions stop at the first bad one.
    EXPECT_EQ(account->Privilege().download_limit, 0);
    EXPECT_EQ(account->Privilege().used_upload_limit, 0);

    // Usage figures that are no finite amount are refused where they are read.
    for (const char* bad : {"inf", "nan", "-5", "1e999", "-0.5"}) {
        feed("<updateuserusage><status>success</status><mobile>98765</mobile><hsudid>" + udid +
             "</hsudid><upload>" + bad + "</upload><download>2</download></updateuserusage>");
        EXPECT_EQ(account->Privilege().used_upload_limit, 0) << bad;
    }
    // A double reaches about 1.8e308, so 1e300 is still finite and must be stored exactly as
    // given.
    feed("<updateuserusage><status>success</status><mobile>98765</mobile><hsudid>" + udid +
         "</hsudid><upload>1e300</upload><download>2</download></updateuserusage>");
    EXPECT_EQ(account->Privilege().used_upload_limit,
              1e300);  // large but finite: kept, and logs safely

    feed("<dndhomeserver><status>success</status><hsudid>" + udid +
         "</hsudid><action>on</action></dndhomeserver>");
    // Names another device, so its off must not reach this node: there is no second event and the
    // mode stays on.
    feed(
        "<dndhomeserver><status>success</status><hsudid>other</hsudid><action>off</action></"
        "dndhomeserver>");
    // The list was not cleared in this test, so this also shows that limits and usage figures are
    // taken in without a report.
    EXPECT_EQ(events, std::vector<std::string>{"dnd on"});
    EXPECT_TRUE(sdk->IsDnd());

    // An acknowledgement, an unknown action and broken documents: nothing reported, nothing sent.
    events.clear();
    documents.clear();
    feed("<updatecollectioninfo><status>success</status></updatecollectioninfo>");
    feed("<whatever/>");
    for (const char* bad : {"", "<a>", "<wsresponse><type>groups</type></wsresponse>",
                            "<notify><setpermission/></notify>",
                            "<notify><addcontactstogroup><x>1</x></addcontactstogroup></notify>",
                            "<wsresponse><type>collections</type><collections><rows>\"</rows></"
                            "collections></wsresponse>"})
        feed(bad);  // each is dropped; none stops the dispatcher
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(documents.empty());
    // A good document after the broken ones shows that the dispatcher still works and still holds
    // the mode set earlier.
    feed("<dndhomeserver><status>success</status><hsudid>" + udid +
         "</hsudid><action>off</action></dndhomeserver>");
    EXPECT_EQ(events.back(), "dnd off");
}

TEST_F(ActionsTest, RequestsCarryTheAccountAndTheKeepAliveReArms) {
    // The fixture threw away the first registration, so a new session registers again with the
    // lists in view. makeSession clears them, which leaves only the request of the explicit call.
    sdk.reset();
    makeSession();
    sdk->Register();
    udid = account->Self().Udid();
    ASSERT_EQ(events, std::vector<std::string>{"send register"});
    // The name travels in base64, whose alphabet has no markup characters, so no name can break
    // the document.
    EXPECT_NE(documents[0].find("<displayname>" + base64_encode("Asha") + "</displayname>"),
              std::string::npos);
    // Checked as one string because the order matters as well: udid, ccode and mobile close the
    // document.
    EXPECT_NE(documents[0].find("<udid>" + udid +
                                "</udid><ccode>91</ccode><mobile>98765</mobile></register>"),
              std::string::npos);

    // Each keep-alive is answered at once and re-arms the watchdog.
    events.clear();
    // Two in a row give two answers, so neither is merged with the other or held back.
    feed("<serverka></serverka>");
    feed("<serverka></serverka>");
    EXPECT_EQ(events, (std::vector<std::string>{"send serverka", "send serverka"}));
}

TEST(GatewayFrames, OnlyTheLookupOfANewSocketIsClear) {
    const std::string key = CryptUtil::SessionValidator("session-1");
    const std::string lookup =
        "<getgateway><status>success</status><sessionid>s</sessionid></getgateway>";
    // Starts as a payload frame but holds the lookup tag twice, once inside a comment. A search
    // for the tag anywhere in the text would take it for a lookup.
    const std::string sneaky =
        "<payload>x</payload><!-- <getgateway> "
        "--><getgateway><status>success</status></getgateway>";
    std::string cipher;
    int n = 0;
    // n receives the cipher length. The cipher is binary, so it is put in base64 before it goes
    // into the frame.
    ASSERT_TRUE(CryptUtil::EncryptData("<serverka></serverka>", key, cipher, n));
    const std::string enciphered = "<tid>7</tid><payload>" + base64_encode(cipher) + "</payload>";
    // An empty key stands for a socket that has none yet. kept is the expected result of
    // DecodeFrame, and payload is what it must leave in its output.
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
        {"<payload>not base64 or cipher</payload>", key, true,
         ""},  // handed on empty, then dropped
    };
    for (const auto& c : cases) {
        // Starts with other text to show that the output is overwritten in every case. A dropped
        // frame must leave it empty, so that no earlier payload can be acted on again.
        std::string payload = "stale";
        EXPECT_EQ(GatewaySession::DecodeFrame(c.text, c.key, payload), c.kept) << c.text;
        EXPECT_EQ(payload, c.payload) << c.text;
    }
}

// Relay messages: who is admitted to which collection, what is answered, what reaches the peer
// manager.
class RelayTest : public ActionsTest {
protected:
    void SetUp() override {
        ActionsTest::SetUp();
        // The host file needs the udid, which exists only after the base set-up. It makes this
        // node the host of c1 and c2, and Init below then reads it.
        write(hostFile(),
              nlohmann::json({{"clients", nlohmann::json::array({{{"udid", udid},
                                                                  {"type", "homeserver"},
                                                                  {"collection_ids", "c1,c2"}}})}})
                  .dump());
        ASSERT_TRUE(account->Hosts().Init(udid));
        // c1 is open to +441 directly and to the members of g1. Nobody is given c2, so only the
        // owner can get in there.
        account->Permissions().AddPermission("c1",
                                             nlohmann::json::parse(R"([{"ccode":"44","mobile":"1"},
            {"gid":"g1"}])"));
        // +445 is in g1 and +446 in g2. Both groups exist, but only g1 has a permission, which
        // separates being a member from being admitted.
        account->Groups().UpdateGroupInfo(
            {{"groups", nlohmann::json::array({{{"id", "g1"}}, {{"id", "g2"}}})}});
        account->Groups().UpdateGroupContactsInfo(
            {{"group_contacts",
              nlohmann::json::array({{{"gid", "g1"}, {"ccode", "44"}, {"mobile", "5"}},
                                     {{"gid", "g2"}, {"ccode", "44"}, {"mobile", "6"}}})}});
        // Stands in for the peer manager: each call is recorded, and only the offer gives back a
        // result, which tells the session whether the connection was taken.
        sdk->SetPeerSignalling(
            {[this](const std::string& u, const std::string& d, const std::string& c,
                    const std::string& g, const std::string& s) { return OnOffer(u, d, c, g, s); },
             [this](const std::string& u, const std::string& d, const std::string& s) {
                 OnAnswer(u, d, s);
             },
             [this](const std::string& u, const std::string& d, const std::string& c) {
                 OnCandidate(u, d, c);
             }});
    }
    // Wraps a message as the service delivers it, JSON in base64. An empty toudid, the default, is
    // accepted by the node as meant for it.
    void relay(const nlohmann::json& msg, const std::string& toUdid = "") {
        feed("<relay><payload>" + base64_encode(msg.dump()) + "</payload><toudid>" + toUdid +
             "</toudid></relay>");
    }
    // The relay messages sent, decoded.
    std::vector<nlohmann::json> sent() {
        // Skips requests that are not relays. The pattern can stop at the next "<" because base64
        // never contains one.
        std::vector<nlohmann::json> out;
        static const std::regex payload("<payload>([^<]*)</payload>");
        std::smatch m;
        for (const auto& d : documents)
            if (d.rfind("<relay>", 0) == 0 && std::regex_search(d, m, payload))
                out.push_back(nlohmann::json::parse(base64_decode(m[1].str())));
        return out;
    }
    bool OnOffer(const std::string& user, const std::string& device, const std::string& cid,
                 const std::string& gid, const std::string& sdp) {
        // Recorded before the answer is given, so an offer refused for lack of room still shows up
        // here.
        calls.push_back("offer " + user + " " + device + " " + cid + " " + gid + " " + sdp);
        return room;
    }
    bool room = true;  // whether the peer manager takes another connection
    void OnAnswer(const std::string& user, const std::string& device, const std::string& sdp) {
        calls.push_back("answer " + user + " " + device + " " + sdp);
    }
    void OnCandidate(const std::string& user, const std::string& device,
                     const std::string& candidate) {
        calls.push_back("candidate " + user + " " + device + " " + candidate);
    }
    std::vector<std::string> calls;
};

TEST_F(RelayTest, OffersAreAdmittedByHostPermissionAndGroup) {
    // One offer per row, with the outcome expected for it.
    struct Case {
        const char* user;
        const char* cid;
        const char* gid;
        const char* reason;  // "" when admitted
    };
    // Hosting is checked before permission: +441 on c9 hears "Not a host". The id -2000 is an
    // exception, for it is not in the hosted list and still admits the owner. Naming a group makes
    // the group count alone: +441 may use c1 directly, but is refused on it with g2.
    const Case cases[] = {
        {"+441", "c1", "", ""},                     // direct permission
        {"+442", "c1", "", "Permission denied"},    // none
        {"+441", "c9", "", "Not a host"},           // not hosted here
        {"+445", "c1", "g1", ""},                   // member of a group permitted on c1
        {"+446", "c1", "g2", "Permission denied"},  // member of a group without permission on c1
        {"+445", "c2", "g1", "Permission denied"},  // g1 was given c1 only
        {"+441", "c1", "g2", "Permission denied"},  // naming a group one is not in
        {"+9198765", "c2", "", ""},                 // the owner, on any hosted collection
        {"+9198765", "c9", "", "Not a host"},
        {"+441", "-2000", "", "Permission denied"},  // the owner's devices only
        {"+9198765", "-2000", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.user) + " " + c.cid + " " + c.gid);
        documents.clear();
        calls.clear();
        nlohmann::json offer = {{"session", "peer_connection"}, {"type", "offer"},
                                {"from_user", c.user},          {"from_udid", "phone"},
                                {"collection_id", c.cid},       {"data", {{"sdp", "v=0"}}}};
        // Left out rather than sent empty, so that the last check of the loop can tell whether a
        // rejection gives back a gid only when the offer had one.
        if (*c.gid) offer["gid"] = c.gid;
        relay(offer);
        // An admitted offer goes to the peer manager and the session itself answers nothing.
        // Without a group the recorded line has two spaces, as in "offer +441 phone c1  v=0".
        if (!*c.reason) {
            EXPECT_EQ(calls, std::vector<std::string>{"offer " + std::string(c.user) + " phone " +
                                                      c.cid + " " + c.gid + " v=0"});
            EXPECT_TRUE(sent().empty());
            continue;
        }
        // A refused offer must not reach the peer manager at all; the sender gets one rejection
        // instead.
        EXPECT_TRUE(calls.empty());
        auto answers = sent();
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0]["response"], "reject");
        EXPECT_EQ(answers[0]["reason"], c.reason);
        EXPECT_EQ(answers[0]["to_udid"], "phone");
        // Sent in the name of the account: "+", ccode 91 and mobile 98765 joined.
        EXPECT_EQ(answers[0]["from_user"], "+9198765");
        EXPECT_EQ(answers[0].contains("gid"), *c.gid != 0);
    }
}

TEST_F(RelayTest, AnOfferThePeerManagerHasNoRoomForIsAnsweredBusy) {
    // +441 has direct permission on c1, so the refusal below can come only from the peer manager's
    // answer.
    room = false;
    relay({{"session", "peer_connection"},
           {"type", "offer"},
           {"from_user", "+441"},
           {"from_udid", "ghost-9"},
           {"collection_id", "c1"},
           {"data", {{"sdp", "v=0"}}}});
    auto answers = sent();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0]["response"], "reject");
    EXPECT_EQ(answers[0]["reason"], "Busy, try again later");
    EXPECT_EQ(answers[0]["to_udid"], "ghost-9");
}

TEST_F(RelayTest, InitAnswersSignallingAndDrops) {
    // The first step of a connection only asks for admission. The accept gives back sp_offer_key
    // unchanged, which lets the sender match it to its question.
    relay({{"session", "init_peer_connection"},
           {"type", "offer"},
           {"from_user", "+441"},
           {"from_udid", "phone"},
           {"collection_id", "c1"},
           {"sp_offer_key", "k7"}});
    auto answers = sent();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0]["response"], "accept");
    EXPECT_EQ(answers[0]["from_mobile"], "+9198765");
    EXPECT_EQ(answers[0]["from_udid"], udid);
    EXPECT_EQ(answers[0]["to_udid"], "phone");
    EXPECT_EQ(answers[0]["sp_offer_key"], "k7");
    EXPECT_TRUE(calls.empty());  // no connection until the offer with its SDP

    const nlohmann::json from = {{"from_user", "+441"}, {"from_udid", "phone"}};
    // Adds the common sender to a message. The message is taken by value, so the update works on a
    // copy.
    auto with = [&](nlohmann::json j) {
        j.update(from);
        return j;
    };
    // Two of these four messages get through. The answer to an init needs no action, and a
    // rejected answer has no SDP to hand on.
    relay(with({{"session", "init_peer_connection"}, {"type", "answer"}, {"response", "accept"}}));
    relay(with({{"session", "peer_connection"},
                {"type", "answer"},
                {"response", "accept"},
                {"data", {{"sdp", "v=1"}}}}));
    relay(with({{"session", "peer_connection"}, {"type", "answer"}, {"response", "reject"}}));
    relay(with({{"session", "peer_connection"},
                {"type", "candidate"},
                {"candidate", {{"candidate", "candidate:1"}}}}));
    EXPECT_EQ(calls, (std::vector<std::string>{"answer +441 phone v=1",
                                               "candidate +441 phone candidate:1"}));

    // Dropped: for another device, from this node itself, not JSON, fields of the wrong kind.
    calls.clear();
    documents.clear();
    relay(with({{"session", "peer_connection"},
                {"type", "candidate"},
                {"candidate", {{"candidate", "c"}}}}),
          "other");
    // A complete offer that +441 would be admitted with, so the node's own udid as the sender is
    // the only reason to drop it.
    relay({{"session", "peer_connection"},
           {"type", "offer"},
           {"from_user", "+441"},
           {"from_udid", udid},
           {"collection_id", "c1"},
           {"data", {{"sdp", "v=0"}}}});
    feed("<relay><payload>" + base64_encode("{not json") + "</payload></relay>");
    // The sdp is a number here and the candidate below is a string where an object is expected.
    // Reading either one without a check would throw inside the dispatcher.
    relay(with({{"session", "peer_connection"},
                {"type", "offer"},
                {"collection_id", "c1"},
                {"data", {{"sdp", 5}}}}));
    relay(with(
        {{"session", "peer_connection"}, {"type", "candidate"}, {"candidate", "candidate:1"}}));
    // Valid JSON, but an array has no named fields to look up.
    relay(nlohmann::json::array({1, 2}));
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(sent().empty());
}

TEST_F(RelayTest, HostListsGoToTheAccountsOwnDevices) {
    // Only a device that is online and is not this node gets a list unasked: tablet does, the
    // node's own udid does not, and neither does laptop with state 0.
    feed("<notify><selfdevicelist><udid>tablet</udid><state>1</state></selfdevicelist></notify>");
    feed("<notify><selfdevicelist><udid>" + udid +
         "</udid><state>1</state></selfdevicelist></notify>");
    feed("<notify><selfdevicelist><udid>laptop</udid><state>0</state></selfdevicelist></notify>");
    // An offer from another device of the account is answered with the same list, which makes two
    // messages in all.
    relay({{"session", "homeserver_info"},
           {"type", "offer"},
           {"from_user", "+9198765"},
           {"from_udid", "phone"}});
    auto msgs = sent();
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0]["type"], "offer");
    EXPECT_EQ(msgs[0]["to_udid"], "tablet");
    EXPECT_EQ(msgs[1]["type"], "answer");
    EXPECT_EQ(msgs[1]["to_udid"], "phone");
    for (const auto& m : msgs) {
        EXPECT_EQ(m["session"], "homeserver_info");
        EXPECT_EQ(m["rows"], account->Hosts().GetHostCollectionIds());
        EXPECT_EQ(m["from_udid"], udid);
    }
    // The first document is the one for tablet. It is addressed to the account's own number, as
    // the devices share it.
    EXPECT_NE(documents[0].find("<tomobile>+9198765</tomobile>"), std::string::npos);
}

TEST_F(RelayTest, ProfileSwitchEndsTheSessionOnlyWhenItMatchesTheLastLogin) {
    // The record says that the client moved from +9198765 to +44777. A switch message is measured
    // against both numbers.
    write(appDir + "recent_login.json",
          R"({"ccode":"+44","mobile":"777","prev_ccode":"+91","prev_mobile":"98765"})");
    nlohmann::json login;
    // Without a readable record the cases that expect nothing would pass for the wrong reason.
    ASSERT_TRUE(Account::ReadSignInRecord(appDir, login))
        << "the fixture writes the last-login record where it is read";
    struct Case {
        const char* from;
        const char* prev;
        const char* cur;
        bool ends;
    };
    // The sender may be the old or the new number, but both numbers in the message must equal the
    // record. In the last row +44778 differs in one digit, and that is enough to ignore it.
    const Case cases[] = {
        {"+9198765", "+9198765", "+44777", true},
        {"+44777", "+9198765", "+44777", true},
        {"+441", "+9198765", "+44777", false},  // a stranger naming the account's numbers
        {"+9198765", "+9198765", "+44778", false},
    };
    for (const auto& c : cases) {
        events.clear();
        // The session goes on dispatching after it reports its end, so all rows can share one.
        relay({{"session", "adhoc"},
               {"type", "profile_switch"},
               {"from_user", c.from},
               {"from_udid", "phone"},
               {"prev_user", c.prev},
               {"current_user", c.cur}});
        EXPECT_EQ(events, c.ends ? std::vector<std::string>{"report 7 success"}
                                 : std::vector<std::string>{})
            << c.from;
    }

    // The desktop client has not switched: the record names the running account, and a message that
    // matches its empty previous number (as anyone may write one) changes nothing.
    write(appDir + "recent_login.json", R"({"ccode":"+91","mobile":"98765"})");
    events.clear();
    relay({{"session", "adhoc"},
           {"type", "profile_switch"},
           {"from_user", "+9198765"},
           {"from_udid", "phone"},
           {"prev_user", ""},
           {"current_user", "+9198765"}});
    EXPECT_TRUE(events.empty());
}

TEST_F(RelayTest, DeeplyNestedPayloadsAreDropped) {
    // A relay nested far deeper than any message, and a message one level past the bound: dropped
    // before a value is built, so the host-list offer goes unanswered, and the session goes on.
    const auto offer = [](int levels) {  // a host-list offer, with levels in all
        nlohmann::json pad = nlohmann::json::array();
        // Counts the message as level 1 and the first array as level 2, then adds one per turn.
        // With levels 4 the loop runs twice, giving three arrays inside the object. Calling
        // json::array matters, since plain braces around one value may copy it instead of wrapping
        // it.
        for (int i = 2; i < levels; ++i) pad = nlohmann::json::array({pad});  // the message is one
        return nlohmann::json{{"session", "homeserver_info"},
                              {"type", "offer"},
                              {"from_user", "+9198765"},
                              {"from_udid", "phone"},
                              {"pad", pad}};
    };
    // The brackets balance, so depth is the only thing wrong with this text.
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    feed("<relay><payload>" + base64_encode(deep) + "</payload></relay>");
    // Both sides of the bound with the same message: one level more gets no answer, exactly
    // kMaxDepth gets one. This pins the limit as inclusive.
    relay(offer(JsonUtil::kMaxDepth + 1));
    EXPECT_TRUE(sent().empty());
    relay(offer(JsonUtil::kMaxDepth));
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0]["type"], "answer");
    // An ordinary message still gets its accept, so the dropped ones left the session in working
    // order.
    relay({{"session", "init_peer_connection"},
           {"type", "offer"},
           {"from_user", "+441"},
           {"from_udid", "phone"},
           {"collection_id", "c1"}});
    ASSERT_EQ(sent().size(), 2u);
    EXPECT_EQ(sent()[1]["response"], "accept");
}

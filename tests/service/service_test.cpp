#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/Sandbox.h"
#include "foundation/Log.h"
#include "foundation/StringUtil.h"
#include "service/LocalChannel.h"
#include "service/ServiceCore.h"
#include "store/NetworkStatus.h"

using nlohmann::json;

// The service with no gateway configured: what it tells the front end for each event, in the
// channel's JSON form. The event tests run it without an account, so that no gateway session
// reacts to the events; the client-message tests sign it in.
class ServiceTest : public ServiceSandbox {
protected:
    void SetUp() override {
        ServiceSandbox::SetUp();
        start(false);
    }
    void start(bool signedIn) {
        if (signedIn) write(appDir + "recent_login.json", R"({"ccode":"91","mobile":"98765"})");
        sent.clear();
        startService([this](const StatusEvent& event) { OnStatusEvent(event); });
        EXPECT_EQ(service->HasAccount(), signedIn);
        // Without a gateway no session starts, and none is said to have started.
        EXPECT_EQ(sent, std::vector<json>{});
    }
    void TearDown() override {
        Log::SetSink({});  // a test's sink may capture its own locals
        ServiceSandbox::TearDown();
    }
    void OnStatusEvent(const StatusEvent& event) { sent.push_back(event.ToMessage()); }
    std::vector<int> subtypes() {
        std::vector<int> out;
        for (const auto& m : sent) out.push_back(m["subtype"].get<int>());
        return out;
    }
    void respond(int kind, const std::string& status = "success") {
        GwResponseInfo info;
        info.type = static_cast<GwResponse>(kind);
        info.status = status;
        info.ip = "1.2.3.4";
        info.port = "7444";
        service->OnWebSocketResponse(info);
    }
    std::vector<json> sent;
};

TEST_F(ServiceTest, ResponsesAndConnectionEvents) {
    respond(1);
    EXPECT_EQ(sent.back(), json({{"type", 2},
                                 {"subtype", 1},
                                 {"status", "success"},
                                 {"message", ""},
                                 {"ip", "1.2.3.4"},
                                 {"port", "7444"}}));
    service->OnConnectionClosed();  // not yet registered: nothing to report
    EXPECT_EQ(subtypes(), std::vector<int>{1});
    respond(2, "registered");
    EXPECT_TRUE(service->IsOnline());
    service->OnConnectionClosed();
    service->OnConnectionClosed();
    EXPECT_EQ(subtypes(), (std::vector<int>{1, 2, 25}));  // one disconnected message
    EXPECT_FALSE(service->IsOnline());

    service->OnNetworkError();
    service->OnNetworkError();
    EXPECT_EQ(subtypes(), (std::vector<int>{1, 2, 25}));  // the same outage: no second notice
    bool reconnecting = false;
    service->OnNetworkAvailable(reconnecting);
    EXPECT_EQ(subtypes().back(), 23);
    EXPECT_FALSE(reconnecting);  // no gateway configured here: nothing to restart

    respond(2, "registered");
    sent.clear();
    service->OnNetworkAvailable(reconnecting);  // already online: nothing
    EXPECT_TRUE(sent.empty());
    service->OnDndStatus(true);
    EXPECT_EQ(sent.back(), json({{"type", 1}, {"subtype", 22}, {"status", "dnd-on"}}));
}

// The reconnect cycle of a long outage: every attempt fails again, yet the user hears of the loss
// once and of signing in once; once the gateway answers a registration, the next loss is news.
TEST_F(ServiceTest, OneNoticePerOutageHoweverManyCyclesFail) {
    using V = std::vector<int>;
    for (const bool certificate : {false, true}) {
        TearDown();
        SetUp();
        respond(2, "registered");
        for (int cycle = 0; cycle < 5; ++cycle) {
            if (certificate)
                service->OnCertificateError("certificate has expired");
            else
                service->OnNetworkError();
            service->OnConnectionClosed();
            bool reconnecting = false;
            service->OnNetworkAvailable(reconnecting);
        }
        const int loss = certificate ? 32 : 24;
        EXPECT_EQ(subtypes(), (V{2, loss, 23})) << "certificate " << certificate;
        if (certificate) {
            EXPECT_EQ(sent[1], json({{"type", 1},
                                     {"subtype", 32},
                                     {"status", ""},
                                     {"message", "certificate has expired"}}));
        }
        respond(2, "registered");
        service->OnConnectionClosed();
        service->OnNetworkError();
        EXPECT_EQ(subtypes(), (V{2, loss, 23, 2, 25})) << "certificate " << certificate;
    }
}

TEST_F(ServiceTest, RemovedNodeNeverReportsReconnection) {
    for (int kind : {5, 6}) {
        TearDown();
        SetUp();
        respond(2, "registered");
        respond(kind);
        EXPECT_EQ(subtypes().back(), kind);
        service->OnConnectionClosed();
        service->OnNetworkError();
        bool reconnecting = false;
        service->OnNetworkAvailable(reconnecting);
        EXPECT_FALSE(reconnecting);
        for (int s : subtypes())
            EXPECT_TRUE(s != 25 && s != 23) << "kind " << kind << " subtype " << s;
    }
}

TEST_F(ServiceTest, AnUnusableRegistryIsSaidOnce) {
    write(hostFile(), "{not json");
    write(appDir + "recent_login.json", R"({"ccode":"91","mobile":"98765"})");
    startService([this](const StatusEvent& event) { OnStatusEvent(event); });
    service->SetServicePort("49153");
    const json notice = {{"type", 1}, {"subtype", 31}, {"status", ""}, {"message", hostFile()}};
    EXPECT_EQ(sent, std::vector<json>{notice});
    EXPECT_EQ(read(hostFile()), "{not json");
    // Mended, then broken again: said again, also when the service's own write finds it.
    write(hostFile(), R"({"clients":[]})");
    service->SetServicePort("49153");
    write(hostFile(), "[]");
    service->SetServicePort("0");
    service->SetServicePort("0");
    EXPECT_EQ(sent, (std::vector<json>{notice, notice}));
    EXPECT_EQ(read(hostFile()), "[]");
}

TEST_F(ServiceTest, TheServicePortIsWrittenWithNoServiceObject) {
    write(appDir + "recent_login.json", R"({"ccode":"91","mobile":"98765"})");
    write(hostFile(), R"({"clients":[],"udp_port_svc":"49153"})");
    ServiceCore::WriteServicePort(ServiceCore::Settings{"", "", appDir}, "0");
    EXPECT_EQ(json::parse(read(hostFile()))["udp_port_svc"], "0");
}

TEST_F(ServiceTest, ClientMessages) {
    start(true);
    // The do-not-disturb requests the gateway session sends, read from its log: the service owns
    // its session and sender, and with no gateway the log is the only place they show.
    std::vector<std::string> lines;
    Log::SetSink([&](std::string_view l) { lines.emplace_back(l); });
    auto dndRequests = [&] {
        std::vector<std::string> out;
        for (const auto& l : lines)
            if (l.find("<dndhomeserver>") != std::string::npos)
                out.push_back(StringUtil::ExtractBetween(l, "<action>", "</action>"));
        return out;
    };
    for (json status : {json("dnd-on"), json("dnd-off"), json("DND-ON"), json(""), json(5)}) {
        json msg = {{"type", 4}, {"subtype", 22}, {"status", status}};
        service->Deliver(msg, false);
    }
    service->Deliver({{"type", 4}, {"subtype", 22}}, false);
    EXPECT_EQ(dndRequests(), (std::vector<std::string>{"on", "off", "off", "off", "off", "off"}));

    sent.clear();
    service->Deliver({{"type", 4}, {"subtype", 42}}, false);
    ASSERT_EQ(sent.size(), 1u);
    // The answer's wire form: keys sorted, status "" before the node registered.
    EXPECT_EQ(
        LocalChannel::Wrap(LocalChannel::Envelope::Service, sent[0]),
        "<servicemsg>" + base64_encode(R"({"status":"","subtype":42,"type":1})") + "</servicemsg>");

    // No end tag, text around the envelope, a payload that is not an object, bad Base64: all
    // survive. None of them, nor the client's port notice, is answered.
    lines.clear();
    sent.clear();
    const std::string body = base64_encode(R"({"type":4,"subtype":22,"status":"dnd-on"})");
    service->ReceiveText("junk<clientmsg>" + body, 0, "", -1);
    EXPECT_EQ(dndRequests(), std::vector<std::string>{"on"});
    service->ReceiveText("<clientmsg>" + base64_encode("[4,22]") + "</clientmsg>", 0, "", -1);
    service->ReceiveText("<clientmsg>%%%</clientmsg>", 0, "", -1);
    service->ReceiveText("no envelope", 0, "", -1);
    service->Deliver({{"type", 3}, {"subtype", 41}}, false);
    EXPECT_EQ(dndRequests(), std::vector<std::string>{"on"});
    EXPECT_EQ(sent, std::vector<json>{});
    // The service still answers.
    service->Deliver({{"type", 4}, {"subtype", 42}}, false);
    EXPECT_EQ(sent.size(), 1u);
}

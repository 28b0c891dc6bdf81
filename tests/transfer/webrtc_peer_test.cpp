#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "common/Sandbox.h"
#include "common/loopback.hpp"
#include "transfer/FileSender.h"
#include "transfer/SdpEdit.h"
#include "transfer/TransferContext.h"
#include "transfer/WebRtcManager.h"
#include "transfer/WebRtcPeer.h"

using nlohmann::json;

TEST(WebRtcPeerSdp, UfragAndMediaId) {
    struct Case {
        const char* sdp;
        const char* ufrag;
        const char* mediaId;
    };
    const Case cases[] = {
        {"v=0\r\na=group:BUNDLE 0\r\na=ice-ufrag:Ab12\r\n", "Ab12", "0"},
        {"a=group:BUNDLE data audio\r\na=ice-ufrag:x", "x", "data"},  // no line end: to the end
        {"a=group:BUNDLE\r\n", "", ""},
        {"v=0\r\n", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SdpEdit::FindUFrag(c.sdp), c.ufrag) << c.sdp;
        EXPECT_EQ(SdpEdit::FindMediaId(c.sdp), c.mediaId) << c.sdp;
    }
}

TEST(WebRtcPeerSdp, TheAnswerFitsTheOffer) {
    const std::string answer =
        "v=0\r\na=group:BUNDLE data\r\nm=application 9 UDP/DTLS/SCTP "
        "webrtc-datachannel\r\na=mid:data\r\n"
        "a=sendrecv\r\na=bundle-only\r\na=ice-ufrag:u1\r\na=setup:actpass\r\n";
    const std::string edited = SdpEdit::EditAnswer(answer, "0");
    EXPECT_NE(edited.find("a=group:BUNDLE 0\r\n"), std::string::npos);
    EXPECT_NE(edited.find("a=mid:0\r\n"), std::string::npos);
    EXPECT_NE(edited.find("a=setup:active\r\n"), std::string::npos);
    EXPECT_EQ(edited.find("a=sendrecv"), std::string::npos);
    EXPECT_EQ(edited.find("a=bundle-only"), std::string::npos);
    EXPECT_EQ(edited.find("BUNDLE data"), std::string::npos);
    EXPECT_EQ(edited.find("a=mid:data"), std::string::npos);
    EXPECT_EQ(SdpEdit::FindUFrag(edited), "u1");
    // Nothing to rename when the ids agree.
    EXPECT_EQ(SdpEdit::EditAnswer("a=group:BUNDLE 0\r\na=mid:0\r\n", "0"),
              "a=group:BUNDLE 0\r\na=mid:0\r\n");
}

TEST(WebRtcPeerIce, ServersFromTheRelayRecord) {
    TurnInfo turn{"198.51.100.7", "3478", "5349", "1700000000:alice", "p@ss:word", "relay.example"};
    const auto servers = WebRtcPeer::IceServers(turn);
    ASSERT_EQ(servers.size(), 3u);
    EXPECT_EQ(servers[0].type, rtc::IceServer::Type::Stun);
    EXPECT_EQ(servers[0].port, 3478);
    EXPECT_EQ(servers[1].type, rtc::IceServer::Type::Turn);
    EXPECT_EQ(servers[1].relayType, rtc::IceServer::RelayType::TurnUdp);
    EXPECT_EQ(servers[1].port, 3478);
    EXPECT_EQ(servers[2].relayType, rtc::IceServer::RelayType::TurnTls);
    EXPECT_EQ(servers[2].port, 5349);
    for (const auto& s : servers) EXPECT_EQ(s.hostname, "198.51.100.7");  // the domain is not used
    // Credentials with ":" and "@" reach the server whole.
    EXPECT_EQ(servers[1].username, "1700000000:alice");
    EXPECT_EQ(servers[1].password, "p@ss:word");

    EXPECT_TRUE(WebRtcPeer::IceServers(TurnInfo{}).empty());
    EXPECT_EQ(WebRtcPeer::IceServers(TurnInfo{"198.51.100.7", "3478", "", "u", "p", ""}).size(),
              2u);
    EXPECT_EQ(
        WebRtcPeer::IceServers(TurnInfo{"198.51.100.7", "70000", "5349", "u", "p", ""}).size(), 1u);
}

namespace {
class FakeGateway : public PeerGateway {
public:
    void Relay(const std::string& toUser, json msg) override {
        std::lock_guard lock(mLock);
        relayed.emplace_back(toUser, std::move(msg));
    }
    void SendUpdateUsage(const std::string&, const std::string&) override {}
    void SendUpdateCollectionInfo(const std::string&, const std::string&) override {}
    TurnInfo GetTurnInfo() override { return {}; }
    size_t Count() {
        std::lock_guard lock(mLock);
        return relayed.size();
    }
    std::mutex mLock;
    std::vector<std::pair<std::string, json>> relayed;
};
}  // namespace

class WebRtcPeerTest : public Sandbox {
protected:
    FakeGateway gateway;
};

TEST_F(WebRtcPeerTest, ChannelsTakeStreamIdsTwoFourSixAndKeepTheirLabel) {
    // The phone's side: its first negotiated channel makes its offer.
    rtc::PeerConnection phone;
    std::promise<std::string> offered;
    bool once = false;
    phone.onLocalDescription([&](rtc::Description d) {
        if (!std::exchange(once, true)) offered.set_value(d.generateSdp());
    });
    rtc::DataChannelInit init;
    init.negotiated = true;
    init.id = 2;
    auto phoneSignalling = phone.createDataChannel("signalling", init);
    auto offer = offered.get_future();
    ASSERT_EQ(offer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const std::string sdp = offer.get();

    WebRtcManager manager(*account, gateway, nullptr);
    manager.CreatePeer("+4477", "phone-1", "c1", "", false, "0");
    auto peer = manager.GetPeer("+4477", "phone-1");
    ASSERT_TRUE(peer);
    // An answering peer says nothing before it has the offer: had it opened its channel on a bare
    // connection, the library would have made an offer of its own, sent as the node's answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(gateway.Count(), 0u);
    ASSERT_TRUE(peer->OnOffer(sdp));
    // The answer's certificate is made on the network thread, which must be done with it before
    // the process ends.
    for (int i = 0; i < 2000 && gateway.Count() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GT(gateway.Count(), 0u);
    {
        // One description, the answer, ahead of the candidates.
        std::lock_guard lock(gateway.mLock);
        const json& answer = gateway.relayed[0].second;
        EXPECT_EQ(answer["type"], "answer");
        EXPECT_EQ(answer["data"]["type"], "answer");
        EXPECT_NE(answer["data"]["sdp"].get<std::string>().find("a=setup:active"),
                  std::string::npos);
        for (size_t i = 1; i < gateway.relayed.size(); ++i)
            EXPECT_EQ(gateway.relayed[i].second["type"], "candidate");
    }
    EXPECT_EQ(peer->PeerId(), "+4477#phone-1");
    EXPECT_EQ(peer->StreamIdOf("signalling"), 2);
    const auto send = [&](const char* label) { return peer->Send(label, SendRequest{}, false); };
    EXPECT_EQ(send("file-a"), PeerLink::Start::Started);
    EXPECT_EQ(send("file-b"), PeerLink::Start::Started);
    EXPECT_EQ(peer->StreamIdOf("file-a"), 4);
    EXPECT_EQ(peer->StreamIdOf("file-b"), 6);
    // A second offer of the same device: one more "signalling" channel on the next id.
    manager.CreatePeer("+4477", "phone-1", "c1", "", false, "0");
    EXPECT_EQ(manager.PeerCount(), 1);
    EXPECT_EQ(peer->GetChannelCount(), 4);
    // Media over the signalling channel take an id without a channel, as the phone counts them.
    peer->UseSignallingFor("media-x");
    EXPECT_EQ(peer->StreamIdOf("media-x"), 10);
    EXPECT_EQ(peer->GetChannelCount(), 4);
    EXPECT_EQ(peer->Receive("up-1", UploadTicket{}, json::object()), PeerLink::Start::Started);
    EXPECT_EQ(peer->StreamIdOf("up-1"), 12);
    // One job per channel: an upload's channel takes no send, a second upload of it waits.
    EXPECT_EQ(send("up-1"), PeerLink::Start::NoRoom);
    EXPECT_EQ(peer->Receive("up-1", UploadTicket{}, json::object()), PeerLink::Start::NoRoom);
    // Later ranges of a file go on its channel.
    EXPECT_EQ(send("file-a"), PeerLink::Start::Started);
    EXPECT_EQ(peer->GetChannelCount(), 5);
    // A channel that never drains holds at most so many requests.
    for (size_t i = 2; i < FileSender::kMaxQueued; ++i)
        EXPECT_EQ(send("file-a"), PeerLink::Start::Started);
    EXPECT_EQ(send("file-a"), PeerLink::Start::NoRoom);

    manager.RemovePeer("+4477#phone-1");
    EXPECT_EQ(manager.PeerCount(), 0);
    manager.RemovePeer("");  // an empty table: nothing to do
    phone.close();
}

// A peer that stops reading holds the senders of all its channels to the peer's budget of queued
// bytes (each channel alone would queue up to its high water), and every file still arrives whole
// once it reads again: a throttled sender resumes by itself.
TEST_F(WebRtcPeerTest, SendersOfAPeerThatStopsReadingKeepToItsBudgetAndAllResume) {
    using namespace std::chrono_literals;
    constexpr int kChannels = 6;
    constexpr uint64_t kFileSize = 24u << 20;
    static_assert(kChannels * FileSender::kHighWater > 2 * FileSender::kPeerBudget);
    const std::string path = userDir + "big.bin";
    {
        int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kFileSize)), 0);
        ::close(fd);
    }
    TransferContext ctx(*account, gateway, nullptr, nullptr, userDir + "webrtc/",
                        userDir + "ActivityLog/");
    rtc::Configuration config;
    config.sharedQueue = ctx.queuedBytes;
    rtctest::LoopbackPair pair(config);

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    rtctest::Waiter waiter;
    std::vector<uint64_t> received(kChannels);  // bytes of slices, under the waiter's mutex
    std::vector<std::shared_ptr<rtc::DataChannel>> out, in;
    auto signalling = pair.offerer->createDataChannel("signalling", rtctest::negotiated(2));
    in.push_back(pair.answerer->createDataChannel("signalling", rtctest::negotiated(2)));
    for (int c = 0; c < kChannels; ++c) {
        const auto id = static_cast<uint16_t>(4 + 2 * c);
        out.push_back(
            pair.offerer->createDataChannel("f" + std::to_string(c), rtctest::negotiated(id)));
        auto dc =
            pair.answerer->createDataChannel("f" + std::to_string(c), rtctest::negotiated(id));
        dc->onMessage([&, c, released](rtc::message_variant m) {
            released.wait();
            if (auto* b = std::get_if<rtc::binary>(&m))
                waiter.update([&] { received[size_t(c)] += b->size(); });
        });
        in.push_back(dc);
    }
    std::shared_ptr<void> releaseAtExit(nullptr, [&](void*) {
        if (released.wait_for(0s) != std::future_status::ready) release.set_value();
    });
    ASSERT_TRUE(pair.waitConnected());
    ASSERT_TRUE(pair.waiter.wait([&] { return out.back()->isOpen() && signalling->isOpen(); }));

    auto share = std::make_shared<FileSender::PeerShare>(pair.offerer->queuedBytes());
    std::vector<std::shared_ptr<FileSender>> senders;
    for (int c = 0; c < kChannels; ++c) {
        auto sender =
            std::make_shared<FileSender>(ctx, "f" + std::to_string(c), "+4477", share, nullptr);
        SendRequest request;
        request.session = "file";
        request.collectionId = "c1";
        request.fileId = "f" + std::to_string(c);
        request.fileName = "big.bin";
        request.path = path;
        ASSERT_TRUE(sender->Queue(request));
        sender->Attach(out[size_t(c)], signalling, false);
        senders.push_back(sender);
    }

    // Once nothing moves any more, the peer's queues hold its budget, give or take a slice.
    const auto queued = pair.offerer->queuedBytes();
    size_t last = SIZE_MAX;
    for (int steady = 0, polls = 0; steady < 10 && polls < 600; ++polls) {
        std::this_thread::sleep_for(20ms);
        const size_t now = queued->amount();
        steady = now == last ? steady + 1 : 0;
        last = now;
    }
    EXPECT_GE(queued->amount(), FileSender::kPeerBudget);
    EXPECT_LE(queued->amount(), FileSender::kPeerBudget + FileSender::kSliceSize + 4096);
    EXPECT_EQ(ctx.queuedBytes->amount(), queued->amount());
    EXPECT_EQ(share->files.Used(), unsigned(kChannels));

    releaseAtExit.reset();
    ASSERT_TRUE(waiter.wait(
        [&] {
            return std::all_of(received.begin(), received.end(),
                               [](uint64_t n) { return n == kFileSize; });
        },
        120s));
    for (auto& sender : senders) sender->Stop();
    for (int i = 0; i < 1000 && share->files.Used() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(share->files.Used(), 0u);  // each file closed once its send was done
}

// rtc against aiortc (Debian's python3-aiortc) in another process, signalling over a pipe.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <thread>

#include "common/CaseName.h"
#include "ndc_peer.hpp"

using namespace std::chrono_literals;
using json = nlohmann::json;
using rtctest::hasEvent;
using rtctest::NdcPeer;
using State = rtc::PeerConnection::State;

namespace {

// Debian's interpreter, where python3-aiortc is installed (another python3 may come first on PATH).
constexpr const char* kPython = "/usr/bin/python3";

bool aiortcInstalled() {
    return std::system("/usr/bin/python3 -c 'import aiortc' >/dev/null 2>&1") == 0;
}

const std::vector<uint16_t> kIds = {2, 4, 6, 8, 10};

// Messages per channel in order, as kind (text or not), size and sha-256.
using Received = std::map<uint16_t, std::vector<std::tuple<bool, size_t, std::string>>>;

// aiortc offers as a phone does, with the legacy "DTLS/SCTP 5000" section and every candidate in
// the offer; rtc answers and trickles its candidates.
struct AiortcSession {
    NdcPeer aiortc{{kPython, std::string(QM_SOURCE_DIR) + "/tests/interop/aiortc_peer.py"}};
    std::shared_ptr<rtc::PeerConnection> pc = std::make_shared<rtc::PeerConnection>();
    rtctest::Waiter waiter;
    State state = State::New;
    std::map<uint16_t, std::shared_ptr<rtc::DataChannel>> channels;
    std::map<uint16_t, std::vector<rtc::message_variant>> received;
    std::map<uint16_t, bool> opened;

    ~AiortcSession() {
        aiortc.command({{"cmd", "exit"}});
        aiortc.stop();
        pc->close();
        for (auto& [id, dc] : channels) dc->resetCallbacks();
    }

    void start(std::optional<size_t> announcedMax, int loseEvery = 0, int loseRun = 0) {
        pc->onStateChange([this](State s) { waiter.update([&] { state = s; }); });
        pc->onLocalDescription([this](rtc::Description d) {
            aiortc.command(
                {{"cmd", "remote"}, {"sdp", std::string(d)}, {"descType", d.typeString()}});
        });
        pc->onLocalCandidate([this](rtc::Candidate c) {
            aiortc.command({{"cmd", "candidate"}, {"candidate", c.candidate()}, {"mid", c.mid()}});
        });
        pc->onGatheringStateChange([this](rtc::PeerConnection::GatheringState g) {
            if (g == rtc::PeerConnection::GatheringState::Complete)
                aiortc.command({{"cmd", "candidate"}, {"candidate", nullptr}});
        });
        aiortc.onEvent([this](const json& e) {
            if (e.value("type", "") != "description") return;
            try {
                for (uint16_t id : kIds) wire(id);
                pc->setRemoteDescription(rtc::Description(std::string(e["sdp"]), "offer"));
            } catch (const std::exception& ex) {
                ADD_FAILURE() << "signalling failed: " << ex.what();
            }
        });
        json init = {{"cmd", "init"}, {"role", "offer"}, {"channels", kIds}};
        if (announcedMax) init["maxMessageSize"] = *announcedMax;
        if (loseEvery) {
            init["loseEvery"] = loseEvery;
            init["loseRun"] = loseRun;
        }
        aiortc.command(init);
    }

    void wire(uint16_t id) {
        auto dc = pc->createDataChannel("ch" + std::to_string(id), rtctest::negotiated(id));
        channels[id] = dc;
        dc->onOpen([this, id] { waiter.update([&] { opened[id] = true; }); });
        dc->onMessage([this, id](rtc::message_variant m) {
            waiter.update([&] { received[id].push_back(std::move(m)); });
        });
    }

    // What aiortc reported receiving, once it has reported at least the counts given per channel
    // (or the wait is over).
    Received waitAiortcReceived(const std::map<uint16_t, size_t>& counts) {
        Received got;
        bool all = aiortc.waitFor(
            [&](const std::vector<json>& events) {
                got.clear();
                for (const auto& e : events)
                    if (e["type"] == "message")
                        got[uint16_t(e["id"])].emplace_back(e["kind"] == "text", size_t(e["size"]),
                                                            std::string(e["hash"]));
                for (auto [id, n] : counts)
                    if (got[id].size() < n) return false;
                return true;
            },
            60s);
        // A message complete in aiortc's reassembly but never delivered is aiortc's fault.
        if (!all) {
            aiortc.command({{"cmd", "held"}});
            aiortc.waitFor([](const std::vector<json>& e) { return hasEvent(e, "held"); }, 10s);
            for (const auto& e : aiortc.events())
                if (e["type"] == "held") ADD_FAILURE() << "aiortc holds " << e["streams"].dump();
        }
        return got;
    }

    bool waitOpen() {
        bool ok = waiter.wait(
            [&] {
                for (auto id : kIds)
                    if (!opened[id]) return false;
                return state == State::Connected;
            },
            60s);
        return ok && aiortc.waitFor(
                         [&](const std::vector<json>& e) {
                             for (auto id : kIds)
                                 if (!hasEvent(e, "open", "id", id)) return false;
                             return true;
                         },
                         60s);
    }
};

// Every size around the edges that matter: empty, one chunk of rtc's and of aiortc's, 64 KiB
// (aiortc's own limit) and 256 KiB (rtc's), text and binary in turn, twice over.
struct Message {
    size_t size;
    bool text;
    unsigned seed;
};

std::vector<Message> burst(uint16_t id) {
    static const std::vector<size_t> sizes = {0,    1,     1171,  1172,  1173,  1200,
                                              1201, 65535, 65536, 65537, 262144};
    std::vector<Message> out;
    for (unsigned i = 0; i < 2 * sizes.size(); ++i)
        for (bool text : {false, true})
            out.push_back({sizes[i % sizes.size()], text, id * 1000u + unsigned(out.size())});
    return out;
}

rtc::message_variant build(const Message& m) {
    if (m.text) return std::string(m.size, char('a' + m.seed % 26));
    return rtctest::pattern(m.size, m.seed);
}

std::string hashOf(const Message& m) {
    auto v = build(m);
    return std::visit([](auto& d) { return rtctest::sha256Hex(d.data(), d.size()); }, v);
}

struct Case {
    const char* name;
    bool rtcSends;
    // What aiortc announces as its limit; unset: its own 65536, above which rtc refuses.
    std::optional<size_t> announcedMax;
    // aiortc drops a run of loseRun SCTP datagrams out of every loseEvery, each way.
    int loseEvery = 0, loseRun = 0;
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

class AiortcBurstTest : public ::testing::TestWithParam<Case> {};

// A burst of every size on five channels at once while busy processes load the machine; each
// channel's messages arrive whole and in order, and none is missing.
TEST_P(AiortcBurstTest, FiveChannelsUnderLoadDeliverEveryMessage) {
    if (!aiortcInstalled()) GTEST_SKIP() << "python3-aiortc is not installed (scripts/setup)";
    const Case c = GetParam();
    rtctest::BusyLoad load(3);
    AiortcSession s;
    s.start(c.announcedMax, c.loseEvery, c.loseRun);
    ASSERT_TRUE(s.waitOpen()) << "state " << s.state;
    // rtc sends up to what aiortc announces; aiortc keeps to no limit, and rtc takes up to its own.
    EXPECT_EQ(s.channels[2]->maxMessageSize(), c.announcedMax.value_or(65536));
    const size_t limit =
        c.rtcSends ? s.channels[2]->maxMessageSize() : rtc::DEFAULT_MAX_MESSAGE_SIZE;

    std::map<uint16_t, std::vector<Message>> expected;
    for (uint16_t id : kIds)
        for (const auto& m : burst(id))
            if (m.size <= limit) expected[id].push_back(m);
    if (c.rtcSends) {
        // One sender thread per channel, so that the channels' queues fill and drain together.
        std::map<uint16_t, int> wrong;
        std::vector<std::thread> senders;
        for (uint16_t id : kIds)
            senders.emplace_back([&, id, dc = s.channels[id]] {
                int bad = 0;
                for (const auto& m : burst(id))
                    if (dc->send(build(m)) != (m.size <= limit)) ++bad;
                std::lock_guard lock(s.waiter.mutex());
                wrong[id] = bad;
            });
        for (auto& t : senders) t.join();
        for (uint16_t id : kIds)
            EXPECT_EQ(wrong[id], 0) << "sends accepted or refused wrongly on " << id;
    } else {
        // aiortc's send() never blocks: the whole burst is queued in it at once.
        for (size_t i = 0; i < expected[2].size(); ++i)
            for (uint16_t id : kIds) {
                const auto& m = expected[id][i];
                s.aiortc.command({{"cmd", "send"},
                                  {"id", id},
                                  {"kind", m.text ? "text" : "binary"},
                                  {"size", m.size},
                                  {"seed", m.seed}});
            }
    }

    // What arrived, per channel in order, as kind, size and hash.
    Received got;
    if (c.rtcSends) {
        std::map<uint16_t, size_t> counts;
        for (uint16_t id : kIds) counts[id] = expected[id].size();
        got = s.waitAiortcReceived(counts);
    } else {
        s.waiter.wait(
            [&] {
                for (uint16_t id : kIds)
                    if (s.received[id].size() < expected[id].size()) return false;
                return true;
            },
            60s);
        std::lock_guard lock(s.waiter.mutex());
        for (uint16_t id : kIds)
            for (const auto& m : s.received[id])
                std::visit(
                    [&](auto& d) {
                        got[id].emplace_back(std::is_same_v<std::decay_t<decltype(d)>, std::string>,
                                             d.size(), rtctest::sha256Hex(d.data(), d.size()));
                    },
                    m);
    }
    EXPECT_FALSE(hasEvent(s.aiortc.events(), "failure"));
    for (uint16_t id : kIds) {
        EXPECT_EQ(got[id].size(), expected[id].size()) << "channel " << id;
        for (size_t i = 0; i < std::min(got[id].size(), expected[id].size()); ++i) {
            const auto& m = expected[id][i];
            ASSERT_EQ(got[id][i], std::make_tuple(m.text, m.size, hashOf(m)))
                << "channel " << id << " message " << i << " of " << expected[id].size();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Directions, AiortcBurstTest,
                         ::testing::Values(Case{"RtcSends", true, 262144},
                                           Case{"RtcSendsWithinAiortcLimit", true, std::nullopt},
                                           Case{"AiortcSends", false, std::nullopt},
                                           Case{"RtcSendsOverLoss", true, 262144, 500, 20}),
                         qmtest::CaseName());

// A packet lost among the last of a message, on a stream that then carries only one short
// message, after one on another stream: the retransmission comes after that short message is
// complete, and both must be delivered. aiortc 1.4.0 delivers the first and holds the short one
// for good (no later chunk of its stream comes to free it), the stall of a stream's last messages
// that a burst under load showed now and then; the peer mends that (AIORTC_PEER_STOCK=1 shows it).
TEST(AiortcLoss, GapFilledAfterTheStreamsLastMessageArrived) {
    if (!aiortcInstalled()) GTEST_SKIP() << "python3-aiortc is not installed (scripts/setup)";
    AiortcSession s;
    s.start(std::nullopt);
    ASSERT_TRUE(s.waitOpen()) << "state " << s.state;
    const std::vector<std::pair<uint16_t, Message>> sends = {
        {2, {65536, false, 1}}, {4, {100, false, 2}}, {2, {1, true, 3}}};
    // 65536 bytes go in 56 packets: the 55th is lost, so that only the last, the message on
    // stream 4 and the short one report the gap, too few for a fast retransmission.
    s.aiortc.command({{"cmd", "loseOne"}, {"skip", 54}});
    ASSERT_TRUE(s.aiortc.waitFor([](const std::vector<json>& e) { return hasEvent(e, "losing"); }));
    for (size_t i = 0; i < sends.size(); ++i) {
        auto& dc = s.channels[sends[i].first];
        ASSERT_TRUE(dc->send(build(sends[i].second)));
        // Each goes to SCTP before the next, so that the short message follows the other stream's.
        for (int wait = 0; dc->bufferedAmount() > 0 && wait < 1000; ++wait)
            std::this_thread::sleep_for(1ms);
        ASSERT_EQ(dc->bufferedAmount(), 0u);
    }
    auto got = s.waitAiortcReceived({{2, 2}, {4, 1}});
    const Received expected = {
        {2, {{false, 65536, hashOf(sends[0].second)}, {true, 1, hashOf(sends[2].second)}}},
        {4, {{false, 100, hashOf(sends[1].second)}}}};
    EXPECT_EQ(got, expected);
}

}  // namespace

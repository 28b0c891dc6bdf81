// rtc against node-datachannel (libdatachannel) in another process, signalling over a pipe.
#include <gtest/gtest.h>

#include <algorithm>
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

// The search goes on after the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty: find would match at every step and the
// loop would not end.
std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
    for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
        s.replace(pos, from.size(), to);
    return s;
}

// Gives an empty text when the start is missing, but everything up to the end of s when only the
// end is missing. Nested calls rely on this: "a=group:BUNDLE 0" first gives "BUNDLE 0", and from
// that the text after the space, "0", though no line end follows.
std::string between(const std::string& s, const std::string& start, const std::string& end) {
    size_t b = s.find(start);
    if (b == std::string::npos) return "";
    b += start.size();
    size_t e = s.find(end, b);
    return s.substr(b, e == std::string::npos ? std::string::npos : e - b);
}

// The other process is told just a size and a seed and must make the same bytes, so the formula
// has to match its own. With seed 7 the bytes begin 7, 38, 69. Seeds that differ by a multiple of
// 256 give equal messages.
rtc::binary pattern(size_t size, unsigned seed) {
    rtc::binary b(size);
    for (size_t i = 0; i < size; ++i) b[i] = std::byte((i * 31 + seed) & 0xff);
    return b;
}

// One letter repeated: seed 1 gives "bbb...", and seed 27 gives the same again.
std::string textOf(size_t size, unsigned seed) {
    return std::string(size, char('a' + seed % 26));
}

// Both sides make such a channel themselves under the same id, so no open request passes between
// them.
rtc::DataChannelInit negotiated(uint16_t id) {
    rtc::DataChannelInit init;
    init.negotiated = true;
    init.id = id;
    return init;
}

// One way of setting up the connection, used as a test parameter. The two flags for wrong
// fingerprints default to false, so the ordinary flows name just the first three members.
struct Flow {
    const char* name;
    bool rtcOffers;
    // The node's own signalling: channels before the offer, offer "setup:actpass" sent as
    // "setup:passive" and without a type, answer edited, candidates with " ufrag ..." appended.
    bool nodeFlow;
    bool tamperNdc = false;  // node-datachannel announces a wrong fingerprint
    bool tamperRtc = false;  // rtc's description reaches node-datachannel with a wrong fingerprint
};

// GoogleTest finds this by argument lookup and prints the name in place of the raw bytes of the
// struct.
void PrintTo(const Flow& f, std::ostream* os) {
    *os << f.name;
}

// One rtc peer connection wired to one node-datachannel peer.
struct Session {
    // The callbacks of rtc and of the peer process change the fields below inside waiter.update,
    // which wakes a test waiting on them. Tests read them in a waiter.wait condition or, where
    // events may still come in, under waiter.mutex().
    Flow flow;
    NdcPeer ndc;
    std::shared_ptr<rtc::PeerConnection> pc = std::make_shared<rtc::PeerConnection>();
    rtctest::Waiter waiter;
    State state = State::New;
    std::map<uint16_t, std::shared_ptr<rtc::DataChannel>> channels;
    std::map<uint16_t, std::vector<rtc::message_variant>> received;
    std::map<uint16_t, bool> opened, closed;
    // Number of messages received when the close was reported, which shows whether data sent
    // before a close also arrived before it.
    std::map<uint16_t, size_t> receivedAtClose;
    std::map<uint16_t, int> errors;
    // echo, greet and ndcMaxMessage go out with the init command, so a test has to set them before
    // start().
    bool echo = true;
    bool greet = false;  // node-datachannel sends "hello" on each channel as it opens
    std::map<uint16_t, bool> messageBeforeOpen;
    // Set: node-datachannel takes this as rtc's message size limit and as its own.
    std::optional<size_t> ndcMaxMessage;
    // Media id of node-datachannel's offer and the ICE ufrag of rtc's answer, both filled in
    // during signalling and used in the node's flow alone.
    std::string mediaId, localUfrag;
    // Sees every event of node-datachannel after the signalling, on the reader thread.
    std::function<void(const json&)> onNdcEvent;

    explicit Session(Flow f) : flow(f) {}
    // The peer process is stopped first because its event handler uses pc and makes channels;
    // after that the connection is closed and the channels are let go.
    ~Session() {
        ndc.stop();
        pc->close();
        channels.clear();
    }

    // Makes the channel and hooks its events to the maps under its id. The callbacks hold this, so
    // the session must outlive them.
    void wireChannel(uint16_t id) {
        auto dc = pc->createDataChannel("ch" + std::to_string(id), negotiated(id));
        channels[id] = dc;
        dc->onOpen([this, id] { waiter.update([&] { opened[id] = true; }); });
        dc->onClosed([this, id] {
            waiter.update([&] {
                // Flag and count change in one update, so a test that sees the channel closed also
                // sees the matching count.
                closed[id] = true;
                receivedAtClose[id] = received[id].size();
            });
        });
        dc->onError([this, id](std::string) { waiter.update([&] { ++errors[id]; }); });
        dc->onMessage([this, id](rtc::message_variant m) {
            waiter.update([&] {
                // Checked before the message is stored: a missing entry reads as false, so a
                // message that comes ahead of onOpen is recorded.
                if (!opened[id]) messageBeforeOpen[id] = true;
                received[id].push_back(std::move(m));
            });
        });
    }

    // Starts the signalling and returns without waiting for it. The handlers are set before a
    // channel is made or init is sent, since either can set events going. The ids must be those
    // later given to waitOpen.
    void start(const std::vector<uint16_t>& ids = {2, 4, 6}) {
        pc->onStateChange([this](State s) { waiter.update([&] { state = s; }); });
        pc->onLocalDescription([this](rtc::Description d) {
            std::string sdp = std::string(d);
            std::string type = d.typeString();
            // Rewrites rtc's description into the answer the node sends. Since rtc was shown an
            // offer with setup:passive, it takes the active role, and the answer has to say so.
            if (flow.nodeFlow && !flow.rtcOffers) {
                sdp = replaceAll(sdp, "setup:actpass", "setup:active");
                std::string m = between(between(sdp, "a=group:", "\r\n"), " ", "\r\n");
                // rtc's own media id is replaced by the one in the offer, so that the answer
                // refers to the offered section. Without both ids the text is left as it is. The
                // line end is part of the search, so that id 0 does not match the start of a
                // longer id.
                if (!m.empty() && !mediaId.empty()) {
                    sdp = replaceAll(sdp, "a=group:BUNDLE " + m + "\r\n",
                                     "a=group:BUNDLE " + mediaId + "\r\n");
                    sdp = replaceAll(sdp, "a=mid:" + m + "\r\n", "a=mid:" + mediaId + "\r\n");
                }
                sdp = replaceAll(sdp, "a=bundle-only\r\n", "");
                sdp = replaceAll(sdp, "a=sendrecv\r\n", "");
                // Candidates reported from here on get this ufrag appended; one reported earlier
                // would go without it.
                localUfrag = between(sdp, "a=ice-ufrag:", "\r\n");
                type = "answer";
            }
            // Raises or lowers the limit that node-datachannel reads in rtc's description, while
            // rtc itself keeps its default. The replacement takes effect only if rtc announces
            // exactly that default.
            if (ndcMaxMessage)
                sdp = replaceAll(
                    sdp, "a=max-message-size:" + std::to_string(rtc::DEFAULT_MAX_MESSAGE_SIZE),
                    "a=max-message-size:" + std::to_string(*ndcMaxMessage));
            if (flow.tamperRtc)
                for (size_t p = 0;
                     (p = sdp.find("a=fingerprint:sha-256 ", p)) != std::string::npos;) {
                    // The searched prefix is 22 characters long, so p now stands on the first hex
                    // digit. A 0 becomes 1 and anything else becomes 0, which is always a
                    // different digit and still valid hex, so the description parses and just the
                    // comparison with the certificate can fail.
                    p += 22;
                    sdp[p] = sdp[p] == '0' ? '1' : '0';
                }
            ndc.command({{"cmd", "remote"}, {"sdp", sdp}, {"descType", type}});
        });
        pc->onLocalCandidate([this](rtc::Candidate c) {
            // The candidate's text carries the SDP prefix "a=", which is removed before it goes to
            // the peer.
            std::string text = replaceAll(std::string(c), "a=", "");
            if (flow.nodeFlow && !localUfrag.empty()) text += " ufrag " + localUfrag;
            ndc.command({{"cmd", "candidate"}, {"candidate", text}, {"mid", c.mid()}});
        });
        // The ids are captured by copy, because the handler is still called after start() has
        // returned and the default argument is gone.
        ndc.onEvent([this, ids](const json& e) {
            std::string type = e.value("type", "");
            try {
                if (type == "description") {
                    std::string sdp = e["sdp"];
                    if (flow.nodeFlow) {
                        // As the node does: the peer and its channels are made when the offer
                        // arrives, and the offer is applied right after.
                        mediaId = between(between(sdp, "a=group:", "\r\n"), " ", "\r\n");
                        for (uint16_t id : ids) wireChannel(id);
                        // The offer is passed without a type. mediaId must be set by now, as the
                        // answer that follows from this call is rewritten with it.
                        pc->setRemoteDescription(rtc::Description(
                            replaceAll(sdp, "a=setup:actpass", "a=setup:passive")));
                    } else {
                        pc->setRemoteDescription(rtc::Description(sdp, std::string(e["descType"])));
                    }
                    // In the plain flow the channels are made after the offer has been applied,
                    // which is the opposite of the node's order above.
                    if (!flow.rtcOffers && !flow.nodeFlow)
                        for (uint16_t id : ids) wireChannel(id);
                } else if (type == "candidate") {
                    pc->addRemoteCandidate(rtc::Candidate(e["candidate"], e["mid"]));
                }
            } catch (const std::exception& ex) {
                // A malformed description or candidate is reported as a test failure here, so the
                // exception does not leave the handler.
                ADD_FAILURE() << "signalling failed: " << ex.what();
            }
            // Called after the signalling has dealt with the event. A test sets this function
            // before start(), because the reader thread uses it without a lock.
            if (onNdcEvent) onNdcEvent(e);
        });
        // When rtc offers, the channels have to exist first, so that there is something to offer.
        if (flow.rtcOffers)
            for (uint16_t id : ids) wireChannel(id);
        // The peer gets the opposite role to rtc and the same channel ids, as negotiated channels
        // have to be made on both sides.
        json init = {{"cmd", "init"},   {"role", flow.rtcOffers ? "answer" : "offer"},
                     {"channels", ids}, {"echo", echo},
                     {"greet", greet},  {"tamper", flow.tamperNdc}};
        if (ndcMaxMessage) init["maxMessageSize"] = *ndcMaxMessage;
        ndc.command(init);
    }

    // Waits for rtc first, with all its channels open and the connection up, then for an open
    // event from the peer on each id. Traffic in either direction can begin once this returns
    // true.
    bool waitOpen(const std::vector<uint16_t>& ids = {2, 4, 6}) {
        bool ok = waiter.wait(
            [&] {
                for (auto id : ids)
                    if (!opened[id]) return false;
                return state == State::Connected;
            },
            30s);
        return ok && ndc.waitFor([&](const std::vector<json>& e) {
            for (auto id : ids)
                if (!hasEvent(e, "open", "id", id)) return false;
            return true;
        });
    }
};

class InteropFlowTest : public ::testing::TestWithParam<Flow> {};

TEST_P(InteropFlowTest, RoundTripsEverySizeOnInterleavedChannels) {
    Session s(GetParam());
    s.start();
    ASSERT_TRUE(s.waitOpen()) << "state " << s.state;
    // The sizes run from an empty message to 262144 bytes (256 KiB), with values just below and
    // above 64 KiB. Sent as binary and as text, these ten make 20 messages per channel, 60 in all.
    const std::vector<size_t> sizes = {0, 1, 1171, 1172, 1173, 65535, 65536, 65537, 262143, 262144};
    std::map<uint16_t, std::vector<rtc::message_variant>> sent;
    unsigned seed = 0;
    for (size_t size : sizes)
        for (uint16_t id : {2, 4, 6}) {
            // Raised for every size and channel, so that a non-empty message delivered on the
            // wrong channel or out of order does not compare equal.
            ++seed;
            rtc::message_variant bin = pattern(size, seed), txt = textOf(size, seed);
            ASSERT_TRUE(s.channels[id]->send(bin));
            ASSERT_TRUE(s.channels[id]->send(txt));
            sent[id].push_back(bin);
            sent[id].push_back(txt);
        }
    // The peer echoes, so what comes back has travelled both ways. Comparing the variants checks
    // the kind as well as the bytes: a text returned as binary differs.
    ASSERT_TRUE(s.waiter.wait(
        [&] {
            for (uint16_t id : {2, 4, 6})
                if (s.received[id].size() < sent[id].size()) return false;
            return true;
        },
        60s));
    for (uint16_t id : {2, 4, 6}) {
        ASSERT_EQ(s.received[id].size(), sent[id].size());
        for (size_t i = 0; i < sent[id].size(); ++i)
            EXPECT_TRUE(s.received[id][i] == sent[id][i]) << "channel " << id << " message " << i;
    }
    // What node-datachannel saw, by hash, in order per channel.
    auto events = s.ndc.events();
    // The hashes cover the way out alone. If they match while the echoes above do not, the
    // difference arose on the way back.
    std::map<uint16_t, std::vector<std::string>> hashes;
    for (const auto& e : events)
        if (e["type"] == "message") hashes[uint16_t(e["id"])].push_back(e["hash"]);
    for (uint16_t id : {2, 4, 6}) {
        ASSERT_EQ(hashes[id].size(), sent[id].size());
        for (size_t i = 0; i < sent[id].size(); ++i) {
            std::string expected = std::visit(
                [](auto& d) { return rtctest::sha256Hex(d.data(), d.size()); }, sent[id][i]);
            EXPECT_EQ(hashes[id][i], expected) << "channel " << id << " message " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Flows, InteropFlowTest,
                         ::testing::Values(Flow{"NdcOffers", false, false},
                                           Flow{"NodeFlow", false, true},
                                           Flow{"RtcOffers", true, false}),
                         qmtest::CaseName());

// node-datachannel speaks the moment its channel opens, so its first message may come with the
// last packet of the association set-up: rtc must report the channel open before that message.
TEST(InteropGreeting, ChannelOpensBeforeTheFirstMessage) {
    // Whether the greeting shares a packet with the set-up depends on timing, so the connection is
    // made six times anew. With echo off, the greeting is the one message expected.
    for (int round = 0; round < 6; ++round) {
        Session s(Flow{"NodeFlow", false, true});
        s.echo = false;
        s.greet = true;
        s.start({2});
        ASSERT_TRUE(s.waiter.wait([&] { return s.received[2].size() == 1; }, 30s)) << round;
        EXPECT_FALSE(s.messageBeforeOpen[2]) << "round " << round;
    }
}

class InteropFingerprintTest : public ::testing::TestWithParam<Flow> {};

// The certificate seen in the DTLS handshake does not match the announced fingerprint, so neither
// side may open a channel. Failed and closed are both accepted as the end state, as the two sides
// may learn of the refusal differently.
TEST_P(InteropFingerprintTest, WrongFingerprintFailsBothSides) {
    Session s(GetParam());
    s.start({2});
    ASSERT_TRUE(
        s.waiter.wait([&] { return s.state == State::Failed || s.state == State::Closed; }, 30s))
        << "state " << s.state;
    // An id without an entry reads as false, so a channel that never reported open passes.
    EXPECT_FALSE(s.opened[2]);
    EXPECT_TRUE(s.ndc.waitFor([](const std::vector<json>& e) {
        return hasEvent(e, "state", "state", "failed") || hasEvent(e, "state", "state", "closed");
    }));
    EXPECT_FALSE(hasEvent(s.ndc.events(), "open"));
}

// The wrong fingerprint sits in the peer's offer, in rtc's answer and in the peer's answer, in
// that order.
INSTANTIATE_TEST_SUITE_P(Tampered, InteropFingerprintTest,
                         ::testing::Values(Flow{"NdcLies", false, false, true, false},
                                           Flow{"RtcMisquoted", false, false, false, true},
                                           Flow{"RtcOffersNdcLies", true, false, true, false}),
                         qmtest::CaseName());

}  // namespace

namespace {

struct CloseSide {
    const char* name;
    bool rtcCloses;
};

void PrintTo(const CloseSide& c, std::ostream* os) {
    *os << c.name;
}

class InteropCloseTest : public ::testing::TestWithParam<CloseSide> {};

// Queues 30 messages of 64 KiB, nearly 2 MiB, and closes at once without waiting for them to
// leave. The close must not overtake them, whichever side asks for it.
TEST_P(InteropCloseTest, DataSentBeforeCloseArrivesFirst) {
    // node-datachannel drops messages that reach its JavaScript after "closed": the order is read
    // where libdatachannel takes them in (see ndc_peer.js).
    if (GetParam().rtcCloses) setenv("NDC_SCTP_ORDER", "1", 1);
    // The variable is set only while the session, and with it the peer process, is made; removing
    // it afterwards keeps it from the peers of later tests.
    Session s(Flow{"NdcOffers", false, false});
    unsetenv("NDC_SCTP_ORDER");
    s.echo = false;
    s.start({2});
    ASSERT_TRUE(s.waitOpen({2}));
    constexpr int kCount = 30;
    if (GetParam().rtcCloses) {
        for (int i = 0; i < kCount; ++i) ASSERT_TRUE(s.channels[2]->send(pattern(65536, i)));
        s.channels[2]->close();
        // Both events are awaited, because the count is taken from the reset and not from the
        // close that JavaScript sees.
        ASSERT_TRUE(s.ndc.waitFor([](const std::vector<json>& e) {
            return hasEvent(e, "closed", "id", 2) && hasEvent(e, "sctpreset");
        }));
        // A before of -1 means that no reset was seen. Just the first reset counts, so a later one
        // cannot change the number.
        int messages = 0, before = -1;
        for (const auto& e : s.ndc.events()) {
            if (e["type"] == "message") ++messages;
            if (e["type"] == "sctpreset" && before < 0) before = e["dataBefore"].get<int>();
        }
        EXPECT_EQ(before, kCount)
            << "data messages libdatachannel had taken in when the reset came";
        // Fewer messages than were sent is allowed here, for the reason given at the top of the
        // test; more would mean that some came twice.
        EXPECT_LE(messages, kCount);
    } else {
        for (int i = 0; i < kCount; ++i)
            s.ndc.command(
                {{"cmd", "send"}, {"id", 2}, {"kind", "binary"}, {"size", 65536}, {"seed", i}});
        // Commands travel over one pipe in order, so the close reaches the peer after the 30
        // sends.
        s.ndc.command({{"cmd", "close"}, {"id", 2}});
        ASSERT_TRUE(s.waiter.wait([&] { return s.closed[2]; }, 30s));
        std::lock_guard lock(s.waiter.mutex());
        EXPECT_EQ(s.receivedAtClose[2], size_t(kCount));
        // The loop also stops at what was received, so a short delivery fails the check above
        // without an access past the end.
        for (int i = 0; i < kCount && i < int(s.received[2].size()); ++i)
            EXPECT_TRUE(s.received[2][i] == rtc::message_variant(pattern(65536, i))) << i;
    }
    // The connection outlives the channel.
    EXPECT_EQ(s.pc->state(), State::Connected);
}

INSTANTIATE_TEST_SUITE_P(Sides, InteropCloseTest,
                         ::testing::Values(CloseSide{"RtcCloses", true},
                                           CloseSide{"NdcCloses", false}),
                         qmtest::CaseName());

// A peer that ignores our limit: the oversized message is dropped whole with one error, and the
// stream carries the next message intact.
TEST(InteropOversized, MessageAboveTheLimitIsDroppedWholeWithOneError) {
    // The peer is told a limit of 1048576 bytes, while rtc keeps to 262144. A message of 600000
    // bytes lies between the two: the peer agrees to send it and rtc has to drop it.
    Session s(Flow{"NdcOffers", false, false});
    s.echo = false;
    s.ndcMaxMessage = 1 << 20;
    s.start({2});
    ASSERT_TRUE(s.waitOpen({2}));
    for (size_t size : {size_t(600000), size_t(1000)})
        s.ndc.command(
            {{"cmd", "send"}, {"id", 2}, {"kind", "binary"}, {"size", size}, {"seed", 3}});
    // node-datachannel throws (a "failure" event) for a message above the limit it knows.
    ASSERT_TRUE(s.ndc.waitFor([](const std::vector<json>& e) {
        // Each comparison adds 0 or 1, so this counts the sent events. A failure also ends the
        // wait, and the next check then reports it without running into the time limit.
        int sent = 0;
        for (const auto& x : e) sent += x["type"] == "sent";
        return sent == 2 || hasEvent(e, "failure");
    }));
    ASSERT_FALSE(hasEvent(s.ndc.events(), "failure"));
    ASSERT_TRUE(s.waiter.wait([&] { return !s.received[2].empty(); }, 30s));
    std::this_thread::sleep_for(200ms);  // anything delivered late would show now
    std::lock_guard lock(s.waiter.mutex());
    // The one message left must be the 1000-byte one, so neither a part of the large message nor
    // the whole of it was delivered.
    ASSERT_EQ(s.received[2].size(), 1u);
    EXPECT_TRUE(s.received[2][0] == rtc::message_variant(pattern(1000, 3)));
    EXPECT_EQ(s.errors[2], 1);
    EXPECT_EQ(s.pc->state(), State::Connected);
}

TEST(InteropKilledPeer, SenderSeesClosedReportsInsteadOfHanging) {
    Session s(Flow{"NdcOffers", false, false});
    s.echo = false;
    s.start({2});
    ASSERT_TRUE(s.waitOpen({2}));
    auto dc = s.channels[2];
    // Atomic because pump runs on the test's thread and also in the low-buffer callback, while the
    // test sets the flag at the end.
    std::atomic<bool> stop{false};
    // Fills the send buffer up to 2 MiB, which is eight messages of 262144 bytes. Each time the
    // buffer drains to 512 KiB the callback runs pump again, so there is always data under way
    // when the peer dies.
    auto pump = [dc, &stop] {
        while (!stop && dc->isOpen() && dc->bufferedAmount() < (2u << 20))
            dc->send(pattern(262144, 7));
    };
    dc->setBufferedAmountLowThreshold(512 * 1024);
    dc->onBufferedAmountLow(pump);
    pump();
    // More than 20 arrivals exceed the first filling of eight, so the refill through the callback
    // has been at work before the peer is killed.
    ASSERT_TRUE(s.ndc.waitFor([](const std::vector<json>& e) {
        int n = 0;
        for (const auto& x : e) n += x["type"] == "message";
        return n > 20;
    }));
    s.ndc.stop();
    s.ndc.kill();
    // Consent to send expires about 30 s after the last answer from the dead peer.
    EXPECT_TRUE(s.waiter.wait([&] { return s.closed[2]; }, 90s));
    EXPECT_TRUE(
        s.waiter.wait([&] { return s.state == State::Failed || s.state == State::Closed; }, 10s))
        << s.state;
    stop = true;
    EXPECT_FALSE(dc->isOpen());
    // Sending on a closed channel returns false and does not throw.
    EXPECT_FALSE(dc->send(std::string("after")));
}

}  // namespace

namespace {

// The node's numbering: the next even id after the one handed out last, from the largest even id
// usable back to 2, passing over ids still taken.
std::optional<uint16_t> nextChannelId(const rtc::PeerConnection& pc, uint16_t last) {
    // Clearing the lowest bit gives the largest even id: 1023 becomes 1022.
    const uint16_t top = pc.maxDataChannelId() & ~1u;
    uint16_t id = last;
    // One round of top / 2 steps, 511 for a top of 1022, tries every even id once, the one handed
    // out last coming at the end. If none is free the result is empty.
    for (unsigned n = 0; n < top / 2u; ++n) {
        // The sum is computed as int, so it cannot wrap before the comparison: 1022 + 2 is above
        // 1022 and leads back to 2.
        id = id + 2 > top ? 2 : uint16_t(id + 2);
        if (pc.isDataChannelIdFree(id)) return id;
    }
    return std::nullopt;
}

// One negotiated channel of the run below, as each side saw it.
struct Use {
    uint16_t id = 0;
    bool rtcOpen = false, rtcClosed = false, ndcOpen = false, ndcClosed = false;
    // Counters, where the flags above would hide a repeat. lateEvents counts an open or a message
    // reported after the channel's close, which on a reused id would belong to its successor.
    int rtcOpens = 0, rtcCloses = 0, lateEvents = 0;
    std::vector<rtc::message_variant> rtcReceived;
    std::vector<std::string> ndcHashes;
    std::optional<int> ndcId;  // the id node-datachannel's phone numbering gave it
};

// Far more channels than there are stream ids, one after another on one connection, numbered by
// rtc's view of which ids are free and by the phone's own rule on node-datachannel: both must give
// the same id every time, also once the ids wrap, and every channel on a reused id carries its own
// messages and reports only its own open and close. The signalling channel (2) and every 150th
// channel stay open throughout, so the wrapped numbering has ids to pass over.
TEST(InteropChannelIds, ThousandsOfChannelsReuseStreamIdsInStepWithThePhone) {
    // With 1022 as the top there are 511 even ids, and 2 is taken, so 2000 channels go round the
    // ids several times. Channels 0, 150, 300 and so on up to 1950 are the 14 that stay open.
    constexpr int kChannels = 2000, kKeptEvery = 150;
    Session s(Flow{"NdcOffers", false, false});
    s.echo = true;
    std::vector<Use> uses(kChannels);
    std::vector<std::shared_ptr<rtc::DataChannel>> dcs(kChannels);
    int ndcMaxId = -1;
    s.onNdcEvent = [&](const json& e) {
        std::string type = e.value("type", "");
        if (type == "next") {
            s.waiter.update([&] {
                // The answer to "next" does not say which channel it is for, so it goes to the
                // first use without an id. That is the right one because the loop below waits for
                // each answer before it sends another request.
                for (auto& u : uses)
                    if (!u.ndcId) {
                        u.ndcId = e["id"].is_null() ? -1 : int(e["id"]);
                        ndcMaxId = e["maxId"];
                        break;
                    }
            });
            return;
        }
        // Events that carry no serial, or one outside the table, belong to none of these channels
        // and are passed over.
        if (!e.contains("serial") || e["serial"].is_null()) return;
        int i = int(e["serial"]) - 1;  // node-datachannel counts its channels from 1
        if (i < 0 || i >= kChannels) return;
        s.waiter.update([&] {
            if (type == "open") uses[i].ndcOpen = true;
            if (type == "closed") uses[i].ndcClosed = true;
            if (type == "message") uses[i].ndcHashes.push_back(e["hash"]);
        });
    };
    s.start({2});
    ASSERT_TRUE(s.waitOpen({2}));
    EXPECT_EQ(s.pc->maxDataChannelId(), 1023);  // 1024 streams agreed each way
    // The first id lies just above the limit and the second belongs to the signalling channel,
    // which is still open; both are refused with an exception.
    EXPECT_THROW(s.pc->createDataChannel("x", negotiated(1024)), std::invalid_argument);
    EXPECT_THROW(s.pc->createDataChannel("x", negotiated(2)), std::invalid_argument);

    // Made from the index alone, so the final check can build it again. Sizes run from 1 to 3000:
    // channel 0 gets 1 byte and channel 57 gets 3021 % 3000 + 1 = 22. Odd channels send binary and
    // even ones text.
    auto message = [](int i) -> rtc::message_variant {
        size_t size = size_t(i * 53 % 3000) + 1;
        if (i % 2) return pattern(size, unsigned(i));
        return textOf(size, unsigned(i));
    };
    // Either side closes; the next channels do not wait for it.
    auto closeUse = [&](int i) {
        // rtc closes the even channels and the peer the odd ones. The channels kept open are
        // multiples of 150 and therefore even, so rtc closes them at the end.
        if (i % 2 == 0)
            dcs[i]->close();
        else
            s.ndc.command({{"cmd", "close"}, {"id", uses[i].id}});
    };
    // Numbering starts after the signalling channel's id, so the first channel gets 4.
    uint16_t last = 2;
    int wraps = 0;
    for (int i = 0; i < kChannels; ++i) {
        auto id = nextChannelId(*s.pc, last);
        ASSERT_TRUE(id) << "no free id for channel " << i;
        // Ids rise within a round, so a smaller one means the numbering has started again from the
        // bottom.
        if (*id < last) ++wraps;
        last = *id;
        auto dc = s.pc->createDataChannel("c" + std::to_string(i), negotiated(*id));
        dcs[i] = dc;
        {
            // The peer's reader thread may be working on the table at the same moment, so the id
            // is written under the waiter's lock.
            std::lock_guard lock(s.waiter.mutex());
            uses[i].id = *id;
        }
        // The index is captured by copy, as the loop variable moves on while this channel can
        // still report events.
        dc->onOpen([&, i] {
            s.waiter.update([&] {
                ++uses[i].rtcOpens;
                uses[i].rtcOpen = true;
                if (uses[i].rtcClosed) ++uses[i].lateEvents;
            });
        });
        dc->onClosed([&, i] {
            s.waiter.update([&] {
                ++uses[i].rtcCloses;
                uses[i].rtcClosed = true;
            });
        });
        dc->onMessage([&, i](rtc::message_variant m) {
            s.waiter.update([&] {
                if (uses[i].rtcClosed) ++uses[i].lateEvents;
                uses[i].rtcReceived.push_back(std::move(m));
            });
        });
        // Asks the peer to number and make its own end of the channel; rtc's choice is not sent
        // along, so agreement comes from the rule alone.
        s.ndc.command({{"cmd", "next"}, {"label", "c" + std::to_string(i)}});
        ASSERT_TRUE(s.waiter.wait([&] { return uses[i].ndcId.has_value(); }, 20s)) << i;
        // Compared before waiting for the open, so that a difference in numbering is reported as
        // such and not as a channel that fails to work.
        ASSERT_EQ(*uses[i].ndcId, int(*id)) << "channel " << i << ": the phone's numbering differs";
        ASSERT_TRUE(s.waiter.wait([&] { return uses[i].rtcOpen && uses[i].ndcOpen; }, 20s))
            << "channel " << i << " on stream " << *id << " did not open";
        ASSERT_TRUE(dc->send(message(i)));
        // node-datachannel echoes it, so the message goes each way.
        ASSERT_TRUE(s.waiter.wait(
            [&] { return !uses[i].rtcReceived.empty() && !uses[i].ndcHashes.empty(); }, 20s))
            << "channel " << i << " on stream " << *id;
        // The loop goes on while the close is still under way. Until rtc reports the id as free,
        // nextChannelId passes over it.
        if (i % kKeptEvery) closeUse(i);
    }
    EXPECT_EQ(ndcMaxId, 1023);
    // The first round gives 510 ids, 4 to 1022, and later rounds a few less because of the
    // channels kept open. Three rounds use at most 1530 of the 2000 channels, so a third wrap has
    // to come.
    EXPECT_GE(wraps, 3);
    for (int i = 0; i < kChannels; i += kKeptEvery) closeUse(i);
    EXPECT_TRUE(s.waiter.wait(
        [&] {
            return std::all_of(uses.begin(), uses.end(),
                               [](const Use& u) { return u.rtcClosed && u.ndcClosed; });
        },
        60s));
    std::this_thread::sleep_for(200ms);  // anything delivered late would show now
    std::lock_guard lock(s.waiter.mutex());
    for (int i = 0; i < kChannels; ++i) {
        const auto& u = uses[i];
        auto sent = message(i);
        // Exactly one echo: a second message would have come from another channel that used the
        // same id.
        ASSERT_EQ(u.rtcReceived.size(), 1u) << "channel " << i << " on stream " << u.id;
        EXPECT_TRUE(u.rtcReceived[0] == sent) << "channel " << i;
        ASSERT_EQ(u.ndcHashes.size(), 1u) << "channel " << i;
        EXPECT_EQ(u.ndcHashes[0],
                  std::visit([](auto& d) { return rtctest::sha256Hex(d.data(), d.size()); }, sent))
            << "channel " << i;
        // Exactly one open and one close per channel show that events of a later channel on the
        // same id did not reach the earlier one.
        EXPECT_EQ(u.rtcOpens, 1) << "channel " << i;
        EXPECT_EQ(u.rtcCloses, 1) << "channel " << i;
        EXPECT_EQ(u.lateEvents, 0) << "channel " << i;
    }
    // The callbacks refer to uses, a local that is destroyed before the session closes the
    // connection, so they are removed while it still exists.
    for (auto& dc : dcs) dc->resetCallbacks();
}

// Channels opened in band (DCEP) from either side: the open request and its ack cross, and a
// message follows.
TEST(InteropInBand, ChannelsOpenInBandFromEitherSide) {
    // The first connection uses a negotiated channel as before; the two channels under test are
    // then added to the running association.
    Session s(Flow{"NdcOffers", false, false});
    s.echo = true;
    s.start({2});
    ASSERT_TRUE(s.waitOpen({2}));
    std::shared_ptr<rtc::DataChannel> incoming;
    std::vector<rtc::message_variant> fromNdc, echoed;
    bool ourOpen = false;
    // The message handler is set before the channel is handed to the test, so a message that
    // follows the open closely finds it in place.
    s.pc->onDataChannel([&](std::shared_ptr<rtc::DataChannel> dc) {
        dc->onMessage([&](rtc::message_variant m) {
            s.waiter.update([&] { fromNdc.push_back(std::move(m)); });
        });
        s.waiter.update([&] { incoming = dc; });
    });
    // Made without the negotiated settings, so rtc has to announce it to the peer, which reports
    // it below as a "datachannel" event with its label.
    auto ours = s.pc->createDataChannel("from-rtc");
    ours->onOpen([&] { s.waiter.update([&] { ourOpen = true; }); });
    ours->onMessage(
        [&](rtc::message_variant m) { s.waiter.update([&] { echoed.push_back(std::move(m)); }); });
    ASSERT_TRUE(s.waiter.wait([&] { return ourOpen; }, 30s));
    ASSERT_TRUE(ours->send(std::string("ping")));
    ASSERT_TRUE(s.waiter.wait([&] { return echoed.size() == 1; }, 30s));
    EXPECT_TRUE(echoed[0] == rtc::message_variant(std::string("ping")));
    EXPECT_TRUE(hasEvent(s.ndc.events(), "datachannel", "label", "from-rtc"));

    s.ndc.command({{"cmd", "channel"}, {"label", "from-ndc"}});
    ASSERT_TRUE(s.waiter.wait([&] { return incoming != nullptr; }, 30s));
    EXPECT_EQ(incoming->label(), "from-ndc");
    // The id of the peer's channel is not known beforehand. It is taken from the open event with
    // the matching label, then compared with rtc's view and used to address the send command.
    int id = -1;
    ASSERT_TRUE(s.ndc.waitFor([&](const std::vector<json>& e) {
        for (const auto& x : e)
            if (x.value("type", "") == "open" && x.value("label", "") == "from-ndc") id = x["id"];
        return id >= 0;
    }));
    EXPECT_EQ(incoming->id(), id);
    s.ndc.command({{"cmd", "send"}, {"id", id}, {"kind", "text"}, {"size", 5}, {"seed", 1}});
    ASSERT_TRUE(s.waiter.wait([&] { return fromNdc.size() == 1; }, 30s));
    // Five characters with seed 1 are "bbbbb", made by the peer from the same rule as textOf.
    EXPECT_TRUE(fromNdc[0] == rtc::message_variant(textOf(5, 1)));
    std::lock_guard lock(s.waiter.mutex());
    // Both channels' callbacks refer to locals of this test, which are gone before the session's
    // destructor closes the connection.
    incoming->resetCallbacks();
    ours->resetCallbacks();
}

}  // namespace

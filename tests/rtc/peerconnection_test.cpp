// Two rtc peer connections in one process: connection, channels, messages, close.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/loopback.hpp"
#include "subprocess.hpp"

using namespace std::chrono_literals;
using rtctest::LoopbackPair;
using rtctest::negotiated;
using rtctest::pattern;
using State = rtc::PeerConnection::State;

namespace {

// Filled by the handlers that record() installs, and written inside Waiter::update(), so a test
// reads it in a wait() predicate, under the waiter's mutex, or once nothing more can arrive.
struct Received {
    std::vector<rtc::message_variant> messages;
    bool open = false, closed = false;
};

// The handlers hold r and w by reference, so both must outlive any callback of the channel. dc
// itself is not captured, so the channel's own handlers do not keep it alive. Messages are
// appended as they are reported, which lets callers check order by index.
void record(std::shared_ptr<rtc::DataChannel> dc, Received& r, rtctest::Waiter& w) {
    dc->onOpen([&] { w.update([&] { r.open = true; }); });
    dc->onClosed([&] { w.update([&] { r.closed = true; }); });
    dc->onMessage(
        [&](rtc::message_variant m) { w.update([&] { r.messages.push_back(std::move(m)); }); });
}

TEST(PeerConnectionLoopback, NegotiatedChannelsCarryMessagesOfEverySize) {
    std::map<uint16_t, Received> ra, rb;  // outlive the channels that report into them
    LoopbackPair pair;
    std::map<uint16_t, std::shared_ptr<rtc::DataChannel>> a, b;
    for (uint16_t id : {2, 4, 6}) {
        a[id] = pair.offerer->createDataChannel("ch" + std::to_string(id), negotiated(id));
        b[id] = pair.answerer->createDataChannel("ch" + std::to_string(id), negotiated(id));
        // References to std::map elements stay valid when later ids are inserted, so the handlers
        // may keep ra[id] and rb[id] while the loop goes on adding entries.
        record(a[id], ra[id], pair.waiter);
        record(b[id], rb[id], pair.waiter);
    }
    ASSERT_TRUE(pair.waitConnected());
    ASSERT_TRUE(pair.waiter.wait([&] { return ra[6].open && rb[6].open; }));
    EXPECT_EQ(a[4]->id(), 4);
    EXPECT_EQ(b[4]->label(), "ch4");

    // The empty message, values just below, at and above 1172 and 65536, and the largest size,
    // 262144, which is also the limit checked at the end of the test.
    const std::vector<size_t> sizes = {0, 1, 1171, 1172, 1173, 65535, 65536, 65537, 262143, 262144};
    // Interleave channels and kinds; each channel must keep its own order.
    for (size_t i = 0; i < sizes.size(); ++i)
        for (uint16_t id : {2, 4, 6}) {
            // Each size goes out as binary first and text second, and the check below relies on
            // that pairing. The binary content depends on the channel id, so a message delivered
            // on the wrong channel would not match, while the text letter changes with the size's
            // index.
            ASSERT_TRUE(a[id]->send(pattern(sizes[i], id)));
            ASSERT_TRUE(a[id]->send(std::string(sizes[i], char('a' + i))));
        }
    // Ten sizes in two kinds make 20 messages a channel. After this wait nothing more is on its
    // way to rb, so the loop below reads it without the lock.
    ASSERT_TRUE(pair.waiter.wait(
        [&] {
            return rb[2].messages.size() == 2 * sizes.size() &&
                   rb[4].messages.size() == 2 * sizes.size() &&
                   rb[6].messages.size() == 2 * sizes.size();
        },
        60s));
    for (uint16_t id : {2, 4, 6})
        for (size_t i = 0; i < sizes.size(); ++i) {
            // Size index i fills slots 2i and 2i + 1: for i = 3, slot 6 is 1172 bytes of binary
            // and slot 7 is 1172 times 'd'. Any reordering within a channel shows up as a wrong
            // kind, length or content.
            auto& bin = rb[id].messages[2 * i];
            auto& txt = rb[id].messages[2 * i + 1];
            ASSERT_TRUE(std::holds_alternative<rtc::binary>(bin))
                << "channel " << id << " index " << i;
            ASSERT_TRUE(std::holds_alternative<std::string>(txt))
                << "channel " << id << " index " << i;
            EXPECT_TRUE(std::get<rtc::binary>(bin) == pattern(sizes[i], id)) << sizes[i];
            EXPECT_EQ(std::get<std::string>(txt), std::string(sizes[i], char('a' + i)));
        }
    // The other way round too.
    ASSERT_TRUE(b[2]->send(pattern(262144, 9)));
    ASSERT_TRUE(pair.waiter.wait([&] { return ra[2].messages.size() == 1; }));
    EXPECT_TRUE(std::get<rtc::binary>(ra[2].messages[0]) == pattern(262144, 9));
    EXPECT_EQ(pair.offerer->remoteDescription()->maxMessageSize(), 262144u);
}

// One byte over the limit must fail in send() itself, for binary and for text, with one error
// report each. The short message sent next shows that the refusals left the channel usable and, by
// being the first and only one to arrive, that no part of the refused ones was sent.
TEST(PeerConnectionLoopback, OversizedMessageIsRefusedWithAnError) {
    LoopbackPair pair;
    Received rb;
    auto a = pair.offerer->createDataChannel("x", negotiated(2));
    auto b = pair.answerer->createDataChannel("x", negotiated(2));
    // Atomic because the error handler may run on a thread other than the test's.
    std::atomic<int> errors{0};
    a->onError([&](std::string) { ++errors; });
    record(b, rb, pair.waiter);
    bool aOpen = false;
    a->onOpen([&] { pair.waiter.update([&] { aOpen = true; }); });
    ASSERT_TRUE(pair.waitConnected());
    ASSERT_TRUE(pair.waiter.wait([&] { return rb.open && aOpen; }));
    EXPECT_EQ(a->maxMessageSize(), 262144u);
    EXPECT_FALSE(a->send(pattern(262145, 1)));
    EXPECT_FALSE(a->send(std::string(262145, 'x')));
    EXPECT_TRUE(a->send(std::string("after")));
    ASSERT_TRUE(pair.waiter.wait([&] { return rb.messages.size() == 1; }));
    EXPECT_EQ(std::get<std::string>(rb.messages[0]), "after");
    EXPECT_EQ(errors.load(), 2);
}

struct LimitCase {
    const char* answerLine;  // the answer's max-message-size line as the offerer receives it
    // What the offerer's channel must report as maxMessageSize(): the largest send that is
    // accepted, with one byte more refused.
    size_t sendLimit;
};

TEST(PeerConnectionLoopback, HonoursTheRemoteMessageSizeLimit) {
    // A missing line means 65536, and 0 means that the remote sets no limit, so our own 262144
    // holds. Otherwise the smaller of the two sides counts: 100000 stays 100000, while 1073741824
    // is cut to 262144.
    const std::vector<LimitCase> cases = {{"", 65536},
                                          {"a=max-message-size:0\r\n", 262144},
                                          {"a=max-message-size:100000\r\n", 100000},
                                          {"a=max-message-size:262144\r\n", 262144},
                                          {"a=max-message-size:1073741824\r\n", 262144}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answerLine);
        Received ra, rb;
        LoopbackPair pair;
        // Changes the answer on its way to the offerer, so only the offerer sees the other limit.
        // The 27 characters are the whole line with its CRLF, so the empty case removes it without
        // leaving a blank line. If the line were not in the answer, find() would give npos and
        // replace() would throw rather than let the case run unchanged.
        pair.mungeAnswer = [&](std::string s) {
            size_t p = s.find("a=max-message-size:262144\r\n");
            return s.replace(p, 27, c.answerLine);
        };
        auto a = pair.offerer->createDataChannel("x", negotiated(2));
        auto b = pair.answerer->createDataChannel("x", negotiated(2));
        record(a, ra, pair.waiter);
        record(b, rb, pair.waiter);
        ASSERT_TRUE(pair.waiter.wait([&] { return ra.open && rb.open; }));
        EXPECT_EQ(a->maxMessageSize(), c.sendLimit);
        // Probes both sides of the limit: for the third case 100001 bytes are refused and 100000
        // go through. The single message received must be the second one.
        EXPECT_FALSE(a->send(pattern(c.sendLimit + 1, 1)));
        ASSERT_TRUE(a->send(pattern(c.sendLimit, 1)));
        ASSERT_TRUE(pair.waiter.wait([&] { return rb.messages.size() == 1; }));
        EXPECT_EQ(std::get<rtc::binary>(rb.messages[0]).size(), c.sendLimit);
    }
}

TEST(PeerConnectionLoopback, ReportsStatesInOrderAndKeepsThePortRange) {
    rtc::Configuration config;
    // Both ends belong to the range, as the checks on the candidates' ports below allow 47100 and
    // 47199 themselves.
    config.portRangeBegin = 47100;
    config.portRangeEnd = 47199;
    LoopbackPair pair(config);
    using G = rtc::PeerConnection::GatheringState;
    using S = rtc::PeerConnection::SignalingState;
    std::vector<std::string> offerer, answerer;
    // Takes either enum and stores the text its stream operator gives, so gathering and signaling
    // states share one list per peer. How the two kinds interleave is not fixed, which is why
    // order() looks at one kind at a time.
    auto log = [&](std::vector<std::string>& to, auto value) {
        std::ostringstream text;
        text << value;
        pair.waiter.update([&] { to.push_back(text.str()); });
    };
    pair.offerer->onGatheringStateChange([&](G g) { log(offerer, g); });
    pair.offerer->onSignalingStateChange([&](S s) { log(offerer, s); });
    pair.answerer->onSignalingStateChange([&](S s) { log(answerer, s); });
    pair.answerer->onGatheringStateChange([&](G g) { log(answerer, g); });
    auto a = pair.offerer->createDataChannel("x", negotiated(2));
    auto b = pair.answerer->createDataChannel("x", negotiated(2));
    ASSERT_TRUE(pair.waitConnected());
    // Being connected does not mean that gathering has ended, so wait for both ends to report it
    // before judging the lists. A second "complete" would make the count 2 and the wait would not
    // accept it.
    ASSERT_TRUE(pair.waiter.wait([&] {
        return std::count(offerer.begin(), offerer.end(), "complete") == 1 &&
               std::count(answerer.begin(), answerer.end(), "complete") == 1;
    }));
    std::lock_guard lock(pair.waiter.mutex());
    // Drops the entries not named in expected and compares the rest exactly. A list of
    // have-local-offer, in-progress, stable, complete passes for {in-progress, complete}, but a
    // repeated or swapped state fails, since it stays in seen.
    auto order = [](const std::vector<std::string>& v, const std::vector<std::string>& expected) {
        std::vector<std::string> seen;
        for (const auto& e : v)
            if (std::find(expected.begin(), expected.end(), e) != expected.end()) seen.push_back(e);
        return seen == expected;
    };
    EXPECT_TRUE(order(offerer, {"have-local-offer", "stable"}))
        << ::testing::PrintToString(offerer);
    EXPECT_TRUE(order(offerer, {"in-progress", "complete"})) << ::testing::PrintToString(offerer);
    EXPECT_TRUE(order(answerer, {"have-remote-offer", "stable"}))
        << ::testing::PrintToString(answerer);
    EXPECT_EQ(pair.offererState, rtc::PeerConnection::State::Connected);
    std::ostringstream name;
    name << pair.offererState;
    EXPECT_EQ(name.str(), "connected");
    for (const auto& c : pair.candidates) {
        // candidate:<foundation> <component> <transport> <priority> <address> <port> typ ...
        std::istringstream in(c);
        std::string foundation, component, transport, priority, address;
        // The first token read is "candidate:" together with the foundation, as >> stops only at
        // white space. Starting from 0 makes a line that cannot be parsed this far fail the range
        // check below.
        int port = 0;
        in >> foundation >> component >> transport >> priority >> address >> port;
        EXPECT_GE(port, 47100) << c;
        EXPECT_LE(port, 47199) << c;
    }
}

// Only the offerer creates the channel here. The answerer learns of it through onDataChannel, so
// label, protocol and id must all have travelled over the connection.
TEST(PeerConnectionLoopback, InBandChannelReachesTheRemoteSide) {
    Received rin, rout;
    LoopbackPair pair;
    std::shared_ptr<rtc::DataChannel> incoming;
    pair.answerer->onDataChannel([&](std::shared_ptr<rtc::DataChannel> dc) {
        pair.waiter.update([&] { incoming = dc; });
        // The handlers are set inside the announcing callback rather than after the wait below, so
        // that a message following the open request finds them in place.
        record(dc, rin, pair.waiter);
    });
    rtc::DataChannelInit init;
    init.protocol = "proto";
    const std::string label(0xffff, 'l');  // the longest an open request can carry
    // 65536 characters, one too many, must be refused by the call itself. The next call uses the
    // same connection, so the failed attempt must leave nothing behind that hinders it.
    EXPECT_THROW(pair.offerer->createDataChannel(label + "l", init), std::invalid_argument);
    auto dc = pair.offerer->createDataChannel(label, init);
    record(dc, rout, pair.waiter);
    ASSERT_TRUE(pair.waiter.wait([&] { return rout.open && incoming != nullptr; }));
    EXPECT_EQ(incoming->label(), label);
    EXPECT_EQ(incoming->protocol(), "proto");
    EXPECT_EQ(incoming->id(), dc->id());
    ASSERT_TRUE(dc->send(std::string("hello")));
    ASSERT_TRUE(pair.waiter.wait([&] { return rin.messages.size() == 1; }));
    EXPECT_EQ(std::get<std::string>(rin.messages[0]), "hello");
}

TEST(PeerConnectionLoopback, ThrowingCallbacksAreContainedAndLaterOnesStillArrive) {
    Received rb;
    bool txOpen = false;
    LoopbackPair pair;
    // Every answerer callback throws, some with exceptions outside std::exception.
    auto& a = pair.offerer;
    // Weak, so that a handler stored in the answerer does not keep the offerer alive.
    std::weak_ptr<rtc::PeerConnection> wo = a;
    // The candidate is passed on before the throw, so the connection can still come up although
    // each call of this handler ends in an exception.
    pair.answerer->onLocalCandidate([wo](rtc::Candidate c) {
        if (auto o = wo.lock()) o->addRemoteCandidate(c);
        throw std::runtime_error("candidate");
    });
    pair.answerer->onGatheringStateChange([](rtc::PeerConnection::GatheringState) { throw 7; });
    auto tx = a->createDataChannel("t", negotiated(2));
    auto rx = pair.answerer->createDataChannel("t", negotiated(2));
    tx->onOpen([&] { pair.waiter.update([&] { txOpen = true; }); });
    // The handlers of rx note what happened before they throw; otherwise the waits below would
    // time out even with the exception contained.
    rx->onOpen([&] {
        pair.waiter.update([&] { rb.open = true; });
        throw std::logic_error("open");
    });
    rx->onMessage([&](rtc::message_variant m) {
        size_t count = 0;
        pair.waiter.update([&] {
            rb.messages.push_back(std::move(m));
            // The count is taken inside update(), where the list is guarded, and used outside it,
            // so that the exception is thrown by the handler itself and not from within the
            // waiter.
            count = rb.messages.size();
        });
        // Odd counts throw a std::exception and even ones a plain string literal, so ten messages
        // make five of each. A containment that caught only std::exception would fail at the
        // second message.
        if (count % 2) throw std::runtime_error("message");
        throw "message";
    });
    rx->onClosed([&] {
        pair.waiter.update([&] { rb.closed = true; });
        throw 1.5;
    });
    ASSERT_TRUE(pair.waitConnected());
    ASSERT_TRUE(pair.waiter.wait([&] { return txOpen && rb.open; }));
    constexpr int kCount = 10;
    for (int i = 0; i < kCount; ++i) ASSERT_TRUE(tx->send("m" + std::to_string(i)));
    ASSERT_TRUE(pair.waiter.wait([&] { return rb.messages.size() == kCount; }));
    tx->close();
    ASSERT_TRUE(pair.waiter.wait([&] { return rb.closed; }));
    std::lock_guard lock(pair.waiter.mutex());
    for (int i = 0; i < kCount; ++i)
        EXPECT_EQ(std::get<std::string>(rb.messages[i]), "m" + std::to_string(i));
    // After the throws from candidate, gathering, open, message and close handlers, the connection
    // must still be up.
    EXPECT_EQ(pair.answerer->state(), State::Connected);
}

}  // namespace

namespace {

// A stream id stays taken from the channel that takes it until its stream has been reset both
// ways, on each side: ours that closed first until the peer's reset arrives, the peer's until its
// own reset completes. Held here by a receiver that takes nothing, so that the closed channel's
// queue cannot drain. The channel made next on that id hears nothing of the old one.
TEST(PeerConnectionStreamIds, IdIsTakenUntilBothResetsThenServesANewChannel) {
    LoopbackPair pair;
    using Pc = std::shared_ptr<rtc::PeerConnection>;
    // Checked here before the connection is up and again after it, since the highest id must be
    // the same in both phases: ids run from 0 to 1023, so 1024 is already out of range.
    for (const Pc& pc : {pair.offerer, pair.answerer}) {
        EXPECT_EQ(pc->maxDataChannelId(), 1023);
        EXPECT_THROW(pc->createDataChannel("x", negotiated(1024)), std::invalid_argument);
    }
    Received ra, rb, rEdge, rEdgeA;
    // Read by b's handler on the callback thread and cleared by the test's thread, hence atomic.
    std::atomic<bool> held{true};
    std::atomic<int> oldMessages{0};
    auto a = pair.offerer->createDataChannel("old", negotiated(4));
    auto b = pair.answerer->createDataChannel("old", negotiated(4));
    // The largest id usable, made before the association is up.
    auto edgeA = pair.offerer->createDataChannel("edge", negotiated(1023));
    auto edgeB = pair.answerer->createDataChannel("edge", negotiated(1023));
    record(a, ra, pair.waiter);
    record(edgeB, rEdge, pair.waiter);
    record(edgeA, rEdgeA, pair.waiter);
    b->onOpen([&] { pair.waiter.update([&] { rb.open = true; }); });
    b->onClosed([&] { pair.waiter.update([&] { rb.closed = true; }); });
    // b does not use record() because its message handler has to block. A message is counted only
    // after the hold ends, so oldMessages stays 0 until the release. The time limit keeps a
    // failing test from holding the callback thread for good.
    b->onMessage([&](rtc::message_variant) {
        pair.waiter.wait([&] { return !held.load(); }, 60s);
        ++oldMessages;
    });
    ASSERT_TRUE(pair.waitConnected());
    ASSERT_TRUE(pair.waiter.wait([&] { return ra.open && rb.open && rEdge.open && rEdgeA.open; }));
    ASSERT_TRUE(edgeA->send(std::string("edge")));
    ASSERT_TRUE(pair.waiter.wait([&] { return rEdge.messages.size() == 1; }));
    // With the association up, 1023 is refused because the edge channels hold it, not because of
    // its size, while the unused id 6 is still free on both sides.
    for (const Pc& pc : {pair.offerer, pair.answerer}) {
        EXPECT_EQ(pc->maxDataChannelId(), 1023);  // both asked for 1024 streams
        EXPECT_THROW(pc->createDataChannel("x", negotiated(1024)), std::invalid_argument);
        EXPECT_THROW(pc->createDataChannel("x", negotiated(1023)), std::invalid_argument);
        EXPECT_FALSE(pc->isDataChannelIdFree(1023));
        EXPECT_TRUE(pc->isDataChannelIdFree(6));
    }

    constexpr int kOld = 64;  // 16 MiB: more than the receiver's budget and SCTP's buffers take
    for (int i = 0; i < kOld; ++i) ASSERT_TRUE(a->send(pattern(262144, unsigned(i))));
    a->close();
    // The closing side hears of its close before close() returns, even though its queue cannot
    // drain yet. The id is another matter, as the checks below show.
    EXPECT_TRUE(ra.closed);
    std::this_thread::sleep_for(300ms);  // whatever could go through has gone
    // The offerer's channel is closed and the answerer's has not yet heard of it, yet neither side
    // may give out id 4. A new channel there would share the stream with what is left of the old
    // data.
    for (const Pc& pc : {pair.offerer, pair.answerer}) {
        EXPECT_FALSE(pc->isDataChannelIdFree(4));
        EXPECT_THROW(pc->createDataChannel("x", negotiated(4)), std::invalid_argument);
    }
    held = false;
    // held was changed outside the waiter, so this empty update is what makes the blocked handler
    // look at its condition again.
    pair.waiter.update([] {});
    ASSERT_TRUE(pair.waiter.wait([&] { return rb.closed; }, 60s));
    // By the time b reports its close, all 64 messages accepted before a->close() must have been
    // delivered: closing sends the queue out and does not drop it.
    EXPECT_EQ(oldMessages.load(), kOld);
    // b's onClosed does not say that the resets are done in both directions, and no callback here
    // reports a free id, so poll both sides. The loop ends quietly after 30 seconds and the
    // assertions after it tell which side is still holding the id.
    for (auto end = std::chrono::steady_clock::now() + 30s;
         !(pair.offerer->isDataChannelIdFree(4) && pair.answerer->isDataChannelIdFree(4)) &&
         std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(pair.offerer->isDataChannelIdFree(4));
    ASSERT_TRUE(pair.answerer->isDataChannelIdFree(4));

    Received na, nb;
    auto newA = pair.offerer->createDataChannel("new", negotiated(4));
    auto newB = pair.answerer->createDataChannel("new", negotiated(4));
    record(newA, na, pair.waiter);
    record(newB, nb, pair.waiter);
    ASSERT_TRUE(pair.waiter.wait([&] { return na.open && nb.open; }));
    ASSERT_TRUE(newA->send(std::string("there")));
    ASSERT_TRUE(newB->send(std::string("back")));
    ASSERT_TRUE(
        pair.waiter.wait([&] { return na.messages.size() == 1 && nb.messages.size() == 1; }));
    std::this_thread::sleep_for(200ms);  // anything of the old channel's would show now
    std::lock_guard lock(pair.waiter.mutex());
    // The new channels carry one message each way, so a leftover of the old stream would appear
    // either as a wrong first message or as a third one in the sum below.
    EXPECT_EQ(std::get<std::string>(nb.messages[0]), "there");
    EXPECT_EQ(std::get<std::string>(na.messages[0]), "back");
    EXPECT_EQ(na.messages.size() + nb.messages.size(), 2u);
    EXPECT_FALSE(na.closed || nb.closed);
    // Still 64: the new channel's traffic must not reach the old channel's handler either.
    EXPECT_EQ(oldMessages.load(), kOld);
    // b's handlers refer to locals of this test, so they are taken off before those go out of
    // scope.
    b->resetCallbacks();
}

}  // namespace

// What the channels queue is counted per connection and, through a shared counter, across
// connections: a sender can keep to a budget for one peer and for all of them. The receiving
// side's callbacks are held, so the senders' queues stand still while they are read.
TEST(PeerConnectionLoopback, QueuedBytesAddUpPerConnectionAndAcrossConnections) {
    constexpr size_t kSlice = 262144;
    constexpr int kSlices = 64;  // 16 MiB a channel: more than both sides' SCTP buffers hold
    auto shared = std::make_shared<rtc::QueuedBytes>();
    rtc::Configuration config;
    // The same counter goes into both connections through the one config, which is what lets it
    // add up across them.
    config.sharedQueue = shared;
    std::promise<void> release;
    // Each message handler keeps a copy of this future, so a single set_value() lets all of them
    // go on, and any that start later pass straight through.
    std::shared_future<void> released = release.get_future().share();
    rtctest::Waiter waiter;
    size_t received = 0;  // under the waiter's mutex

    // Members are destroyed in reverse order, so the channels are released before the pair they
    // belong to.
    struct Side {
        std::unique_ptr<LoopbackPair> pair;
        std::vector<std::shared_ptr<rtc::DataChannel>> out, in;
    };
    std::vector<Side> sides(2);
    // Held callbacks go on before the connections close, even when an assertion ends the test.
    std::shared_ptr<void> releaseAtExit(nullptr, [&](void*) {
        // A shared_ptr made from nullptr with a deleter still runs the deleter when it is
        // released. It is declared after sides and so goes first, which frees the blocked handlers
        // before the connections are torn down. The check is needed because a second set_value()
        // would throw.
        if (released.wait_for(0s) != std::future_status::ready) release.set_value();
    });
    for (size_t s = 0; s < sides.size(); ++s) {
        Side& side = sides[s];
        side.pair = std::make_unique<LoopbackPair>(config);
        // Two channels on the first connection, one on the second.
        for (uint16_t id = 2; id <= (s == 0 ? 4 : 2); id += 2) {
            side.out.push_back(side.pair->offerer->createDataChannel("q", negotiated(id)));
            auto in = side.pair->answerer->createDataChannel("q", negotiated(id));
            in->onMessage([&, released](rtc::message_variant) {
                released.wait();
                waiter.update([&] { ++received; });
            });
            side.in.push_back(in);
        }
        ASSERT_TRUE(side.pair->waitConnected());
        ASSERT_TRUE(side.pair->waiter.wait([&] { return side.out.back()->isOpen(); }));
    }
    // Sending starts only when both connections are up. From the first delivery on, a message
    // handler blocks until the release, so nothing that relies on callbacks may be left to do by
    // then.
    for (auto& side : sides)
        for (auto& dc : side.out)
            for (int i = 0; i < kSlices; ++i) ASSERT_TRUE(dc->send(pattern(kSlice, unsigned(i))));

    // Still once nothing moves any more.
    size_t last = SIZE_MAX;
    // Asks for five repeats in a row, 50 ms apart: readings of 9, 7, 7, 7, 7, 7, 7 end the loop at
    // the seventh. SIZE_MAX keeps the first reading from counting as a repeat, and 400 polls cap
    // the wait at about 20 seconds. Reading earlier could catch the counters and the channels at
    // different moments.
    for (int steady = 0, polls = 0; steady < 5 && polls < 400; ++polls) {
        std::this_thread::sleep_for(50ms);
        size_t now = shared->amount();
        steady = now == last ? steady + 1 : 0;
        last = now;
    }
    size_t total = 0;
    for (auto& side : sides) {
        size_t channels = 0;
        for (auto& dc : side.out) channels += dc->bufferedAmount();
        // The connection's counter must equal the sum over its own channels, two for the first
        // connection and one for the second. The answerers send no messages, so theirs must stay
        // at 0.
        EXPECT_EQ(side.pair->offerer->queuedBytes()->amount(), channels);
        EXPECT_EQ(side.pair->answerer->queuedBytes()->amount(), 0u);
        total += channels;
    }
    // Guards the comparisons against passing as 0 == 0, which would prove nothing about the
    // counting.
    EXPECT_GT(sides[0].pair->offerer->queuedBytes()->amount(), 0u)
        << "the first connection's queues drained";
    EXPECT_EQ(shared->amount(), total);
    // Runs the deleter now, which lets all held handlers go on; the queues can then drain.
    releaseAtExit.reset();
    // Two channels on the first connection and one on the second, 64 slices each: 192 messages.
    const size_t expected = 3 * kSlices;
    ASSERT_TRUE(waiter.wait([&] { return received == expected; }, 60s));
    // Every byte added when queued must have been taken off again. A counter that missed some
    // would stay above 0 and slowly use up the budget of a sender that relies on it.
    for (auto& side : sides) EXPECT_EQ(side.pair->offerer->queuedBytes()->amount(), 0u);
    EXPECT_EQ(shared->amount(), 0u);
}

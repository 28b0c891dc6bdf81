// Flow control and close semantics between two rtc peers in one process.
#include <dirent.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/CaseName.h"
#include "common/loopback.hpp"
#include "subprocess.hpp"

using namespace std::chrono_literals;
using rtctest::LoopbackPair;
using rtctest::negotiated;
using rtctest::pattern;
using State = rtc::PeerConnection::State;

namespace {

struct Hasher {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    Hasher() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
    ~Hasher() { EVP_MD_CTX_free(ctx); }
    void add(const rtc::binary& b) { EVP_DigestUpdate(ctx, b.data(), b.size()); }
    std::string hex() {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx, md, &len);
        char out[2 * EVP_MAX_MD_SIZE + 1];
        for (unsigned i = 0; i < len; ++i) snprintf(out + 2 * i, 3, "%02x", md[i]);
        return std::string(out, 2 * len);
    }
};

TEST(FlowControl, PacedSenderToSlowReaderStaysBounded) {
    constexpr size_t kTotal = 64u << 20, kMessage = 262144, kThreshold = 1u << 20, kHigh = 4u << 20;
    LoopbackPair pair;
    auto tx = pair.offerer->createDataChannel("bulk", negotiated(2));
    auto rx = pair.answerer->createDataChannel("bulk", negotiated(2));
    Hasher sent, got;
    size_t sentBytes = 0, gotBytes = 0, maxBuffered = 0, lowEvents = 0, risesAbove = 0;
    bool overflow = false;
    std::mutex m;
    rx->onMessage(
        [&](rtc::binary b) {
            std::this_thread::sleep_for(2ms);  // a slow reader
            got.add(b);
            pair.waiter.update([&] { gotBytes += b.size(); });
        },
        nullptr);
    tx->setBufferedAmountLowThreshold(kThreshold);
    unsigned seed = 0;
    auto pump = [&] {
        std::lock_guard lock(m);
        while (sentBytes < kTotal && tx->bufferedAmount() < kHigh) {
            auto b = pattern(kMessage, seed++);
            sent.add(b);
            // The network thread drains between these reads, so the amount the send started
            // from is only known to lie in [after - kMessage, before]. Count the send as a rise
            // through the threshold whenever some value in that range would make it one: an
            // upper bound on the real rises that stays tight, since a fill starts from at or
            // below the threshold and every later send starts well above it.
            size_t before = tx->bufferedAmount();
            ASSERT_TRUE(tx->send(std::move(b)));
            size_t buffered = tx->bufferedAmount();
            size_t lowest = buffered > kMessage ? buffered - kMessage : 0;
            size_t couldRise = kThreshold + 1 > kMessage ? kThreshold + 1 - kMessage : 0;
            if (std::max(lowest, couldRise) <= std::min(before, kThreshold)) ++risesAbove;
            sentBytes += kMessage;
            overflow |= buffered > kTotal;  // a negative amount would wrap to a huge value
            maxBuffered = std::max(maxBuffered, buffered);
        }
    };
    tx->onBufferedAmountLow([&] {
        {
            std::lock_guard lock(m);
            ++lowEvents;
        }
        pump();
    });
    tx->onOpen(pump);
    ASSERT_TRUE(pair.waitConnected());
    ASSERT_TRUE(pair.waiter.wait([&] { return gotBytes == kTotal; }, 120s)) << gotBytes;
    std::lock_guard lock(m);
    EXPECT_EQ(sent.hex(), got.hex());
    EXPECT_FALSE(overflow);
    EXPECT_LE(maxBuffered, kHigh + kMessage);
    // One low report per fall through the threshold: never more than the sends that may have
    // lifted the amount above it, and the paced sender needed many to finish.
    EXPECT_GE(lowEvents, kTotal / kHigh - 1);
    EXPECT_LE(lowEvents, risesAbove);
    EXPECT_EQ(tx->bufferedAmount(), 0u);
    tx->resetCallbacks();  // they refer to locals that go before the channels
    rx->resetCallbacks();
}

// A transfer on one channel and short messages on another: a message sent while the transfer's
// queue is long passes that queue, while one sent once the transfer's queue has emptied (all of it
// with SCTP) comes after all of it, as a transfer's end reported on another channel must.
TEST(FlowControl, ChannelsTakeTurnsButDataWithSctpIsNotOvertaken) {
    LoopbackPair pair;
    auto txBulk = pair.offerer->createDataChannel("bulk", negotiated(2));
    auto txShort = pair.offerer->createDataChannel("short", negotiated(4));
    auto rxBulk = pair.answerer->createDataChannel("bulk", negotiated(2));
    auto rxShort = pair.answerer->createDataChannel("short", negotiated(4));
    std::vector<std::string> arrivals;  // one callback thread: the order they arrived in
    int opened = 0;
    bool held = false;  // the receiver takes no message while set
    struct Cleanup {
        std::function<void()> run;
        ~Cleanup() { run(); }
    } cleanup{[&] {
        pair.waiter.update([&] { held = false; });
        for (auto* dc : {&txBulk, &txShort, &rxBulk, &rxShort}) (*dc)->resetCallbacks();
    }};
    for (auto* dc : {&txBulk, &txShort, &rxBulk, &rxShort})
        (*dc)->onOpen([&] { pair.waiter.update([&] { ++opened; }); });
    rxBulk->onMessage(
        [&](rtc::binary) {
            pair.waiter.wait([&] { return !held; }, 30s);
            pair.waiter.update([&] { arrivals.push_back("bulk"); });
        },
        nullptr);
    rxShort->onMessage(nullptr, [&](std::string s) {
        pair.waiter.update([&] { arrivals.push_back(std::move(s)); });
    });
    ASSERT_TRUE(pair.waitConnected());
    ASSERT_TRUE(pair.waiter.wait([&] { return opened == 4; }));
    auto sendBulk = [&](int count) {
        std::vector<rtc::binary> slices;  // made first, so that the sends queue them at once
        for (int i = 0; i < count; ++i) slices.push_back(pattern(262144, unsigned(i)));
        for (auto& slice : slices) ASSERT_TRUE(txBulk->send(std::move(slice)));
    };

    constexpr int kLong = 64;  // 16 MiB: four times what SCTP's send buffer takes
    sendBulk(kLong);
    // What is still in the channel's own queue, not yet with SCTP: on a loaded machine the sender
    // may have been held while sending, and much of the transfer gone already.
    const long queued = long(txBulk->bufferedAmount() / 262144);
    ASSERT_TRUE(txShort->send(std::string("during")));
    ASSERT_TRUE(pair.waiter.wait([&] { return arrivals.size() == kLong + 1; }, 60s));
    {
        std::lock_guard lock(pair.waiter.mutex());
        const auto at = std::find(arrivals.begin(), arrivals.end(), "during") - arrivals.begin();
        // The channels take turns: at most a slice or two of that queue goes before it.
        EXPECT_GE(long(kLong) - at, queued - 2)
            << "a short message waited for another channel's queue (" << queued
            << " slices queued)";
    }

    // The receiver holds back, so that the transfer's queue empties into SCTP while SCTP still
    // has part of it to send: more messages than the receiver takes in meanwhile (about 30 with
    // its budget and SCTP's receive buffer), fewer than that and SCTP's send buffer (16) take.
    constexpr int kHeld = 38;
    pair.waiter.update([&] {
        arrivals.clear();
        held = true;
    });
    sendBulk(kHeld);
    for (auto end = std::chrono::steady_clock::now() + 30s;
         txBulk->bufferedAmount() > 0 && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(txBulk->bufferedAmount(), 0u) << "the queue did not empty into SCTP";
    ASSERT_TRUE(txShort->send(std::string("after")));
    pair.waiter.update([&] { held = false; });
    ASSERT_TRUE(pair.waiter.wait([&] { return arrivals.size() == kHeld + 1; }, 60s));
    std::lock_guard lock(pair.waiter.mutex());
    EXPECT_EQ(arrivals.back(), "after")
        << "a message overtook data handed to SCTP before it, at "
        << std::find(arrivals.begin(), arrivals.end(), "after") - arrivals.begin();
}

enum class Event { Message, Closed };

struct CloseCase {
    const char* name;
    bool offererCloses;
};

void PrintTo(const CloseCase& c, std::ostream* os) {
    *os << c.name;
}

class CloseOrderTest : public ::testing::TestWithParam<CloseCase> {};

TEST_P(CloseOrderTest, DataSentBeforeCloseArrivesBeforeOnClosed) {
    LoopbackPair pair;
    auto a = pair.offerer->createDataChannel("c", negotiated(2));
    auto b = pair.answerer->createDataChannel("c", negotiated(2));
    auto closer = GetParam().offererCloses ? a : b;
    auto other = GetParam().offererCloses ? b : a;
    std::vector<Event> events;
    bool closerClosed = false, opened = false;
    other->onMessage([&](rtc::message_variant) {
        pair.waiter.update([&] { events.push_back(Event::Message); });
    });
    other->onClosed([&] { pair.waiter.update([&] { events.push_back(Event::Closed); }); });
    other->onOpen([&] { pair.waiter.update([&] { opened = true; }); });
    bool closerOpened = false;
    closer->onOpen([&] { pair.waiter.update([&] { closerOpened = true; }); });
    closer->onClosed([&] { closerClosed = true; });
    ASSERT_TRUE(pair.waitConnected());
    ASSERT_TRUE(pair.waiter.wait([&] { return opened && closerOpened; }));
    constexpr int kCount = 40;
    for (int i = 0; i < kCount; ++i) ASSERT_TRUE(closer->send(pattern(100000, i)));
    closer->close();
    EXPECT_TRUE(closerClosed);  // reported before close() returns
    EXPECT_TRUE(closer->isClosed());
    EXPECT_FALSE(closer->send(std::string("late")));
    ASSERT_TRUE(
        pair.waiter.wait([&] { return !events.empty() && events.back() == Event::Closed; }, 30s));
    std::lock_guard lock(pair.waiter.mutex());
    ASSERT_EQ(events.size(), size_t(kCount + 1));
    EXPECT_TRUE(other->isClosed());
    // The connection itself stays up.
    EXPECT_EQ(pair.offerer->state(), State::Connected);
}

INSTANTIATE_TEST_SUITE_P(Sides, CloseOrderTest,
                         ::testing::Values(CloseCase{"OffererCloses", true},
                                           CloseCase{"AnswererCloses", false}),
                         qmtest::CaseName());

TEST(CloseSemantics, CallbackMayCloseAndReleaseItsOwnChannelAndConnection) {
    LoopbackPair pair;
    auto a = pair.offerer->createDataChannel("c", negotiated(2));
    auto b = pair.answerer->createDataChannel("c", negotiated(2));
    std::atomic<int> messagesAfterClose{0}, messages{0};
    std::atomic<bool> bClosedReported{false}, aClosed{false}, released{false};
    b->onMessage([&](rtc::message_variant) {
        if (released) ++messagesAfterClose;
        ++messages;
        b->close();  // inside its own callback
        b.reset();   // and released there
        released = true;
    });
    b->onClosed([&] { bClosedReported = true; });
    a->onClosed([&] { pair.waiter.update([&] { aClosed = true; }); });
    bool opened = false;
    a->onOpen([&] { pair.waiter.update([&] { opened = true; }); });
    ASSERT_TRUE(pair.waitConnected());
    ASSERT_TRUE(pair.waiter.wait([&] { return opened; }));
    for (int i = 0; i < 20; ++i) a->send(std::string("m") + std::to_string(i));
    ASSERT_TRUE(pair.waiter.wait([&] { return aClosed.load(); }));
    EXPECT_EQ(messages.load(), 1);
    EXPECT_EQ(messagesAfterClose.load(), 0);
    EXPECT_TRUE(bClosedReported.load());

    // A connection released from inside its own state callback.
    std::atomic<bool> stateAfterRelease{false}, gone{false};
    auto holder = std::make_shared<std::shared_ptr<rtc::PeerConnection>>(pair.answerer);
    pair.answerer.reset();
    (*holder)->onStateChange([&, holder](State) {
        if (gone) stateAfterRelease = true;
        holder->reset();
        pair.waiter.update([&] { gone = true; });
    });
    pair.offerer->close();
    ASSERT_TRUE(pair.waiter.wait([&] { return gone.load(); }, 60s));
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(stateAfterRelease.load());
}

int openFds() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

TEST(CloseSemantics, RepeatedConnectCloseCyclesLeaveNothingBehind) {
    constexpr int kCycles = 200;
    std::atomic<int> lateCallbacks{0};
    int fdsBefore = -1;
    for (int i = 0; i < kCycles; ++i) {
        auto pair = std::make_unique<LoopbackPair>();
        auto closedFlag = std::make_shared<std::atomic<bool>>(false);
        auto a = pair->offerer->createDataChannel("c", negotiated(2));
        auto b = pair->answerer->createDataChannel("c", negotiated(2));
        bool got = false;
        b->onMessage([&, closedFlag](rtc::message_variant) {
            if (*closedFlag) ++lateCallbacks;
            pair->waiter.update([&] { got = true; });
        });
        for (auto& dc : {a, b})
            dc->onClosed([&, closedFlag] {
                if (*closedFlag) ++lateCallbacks;
            });
        a->onOpen([&, closedFlag, a] {
            if (*closedFlag) ++lateCallbacks;
            a->send(std::string("ping"));
        });
        ASSERT_TRUE(pair->waitConnected()) << "cycle " << i;
        ASSERT_TRUE(pair->waiter.wait([&] { return got; })) << "cycle " << i;
        a->close();
        b->close();
        pair->offerer->close();
        pair->answerer->close();
        *closedFlag = true;
        a.reset();
        b.reset();
        pair.reset();
        if (i == 9) fdsBefore = openFds();  // after the process-wide threads and sockets exist
    }
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(lateCallbacks.load(), 0);
    EXPECT_LE(openFds(), fdsBefore + 4);
}

rtc::message_variant burstMessage(size_t index, unsigned seed) {
    static const std::vector<size_t> sizes = {1,     2,     100,    1171,   1172,   1173,  4096,
                                              65535, 65536, 100000, 200000, 262143, 262144};
    size_t size = sizes[index / 2 % sizes.size()];
    if (index % 2) return pattern(size, seed + unsigned(index));
    return std::string(size, char('a' + (seed + index) % 26));
}

// Five channels each send a burst of every size, text and binary, from a thread of their own and
// all at once, so that the channels' queues and SCTP's send buffer stay full, while busy processes
// load the machine and the receiver is slow. The first channel paces itself and is closed from
// another thread in the middle of its burst. Every message whose send() returned true arrives, in
// order, before its channel's onClosed (a message accepted as the close went ahead must not slip in
// behind the stream's reset, where it would be lost and would hold up every other channel); the
// others deliver everything.
TEST(FlowControl, BurstsOnFiveChannelsUnderLoadDeliverEveryAcceptedMessage) {
    constexpr int kRounds = 3;
    constexpr size_t kBurst = 3 * 26;  // every size three times, text and binary
    const std::vector<uint16_t> ids = {2, 4, 6, 8, 10};
    rtctest::BusyLoad load(std::max(2u, std::thread::hardware_concurrency()));
    std::mt19937 random(20);
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        LoopbackPair pair;
        std::map<uint16_t, std::shared_ptr<rtc::DataChannel>> tx, rx;
        std::map<uint16_t, std::vector<rtc::message_variant>> got;
        std::map<uint16_t, size_t> accepted, gotAtClose;
        std::map<uint16_t, bool> closed;
        int opened = 0;
        for (uint16_t id : ids) {
            tx[id] = pair.offerer->createDataChannel("burst", negotiated(id));
            rx[id] = pair.answerer->createDataChannel("burst", negotiated(id));
            tx[id]->onOpen([&] { pair.waiter.update([&] { ++opened; }); });
            rx[id]->onMessage([&, id](rtc::message_variant m) {
                std::this_thread::sleep_for(100us);  // a slow receiver
                pair.waiter.update([&] { got[id].push_back(std::move(m)); });
            });
            rx[id]->onClosed([&, id] {
                pair.waiter.update([&] {
                    closed[id] = true;
                    gotAtClose[id] = got[id].size();
                });
            });
        }
        ASSERT_TRUE(pair.waitConnected());
        ASSERT_TRUE(pair.waiter.wait([&] { return opened == int(ids.size()); }));
        const size_t closeAfter = 10 + random() % (kBurst - 20);
        std::atomic<size_t> firstSent{0};
        std::vector<std::thread> senders;
        for (uint16_t id : ids)
            senders.emplace_back([&, id] {
                size_t n = 0;
                while (n < kBurst && tx[id]->send(burstMessage(n, id))) {
                    ++n;
                    if (id != ids[0]) continue;
                    firstSent = n;
                    // This one paces itself, as a transfer does, so that its queue is often empty
                    // when the close comes.
                    while (tx[id]->bufferedAmount() > 0 && tx[id]->isOpen())
                        std::this_thread::yield();
                }
                std::lock_guard lock(pair.waiter.mutex());
                accepted[id] = n;
            });
        std::thread closer([&] {
            while (firstSent.load() < closeAfter) std::this_thread::yield();
            // Anywhere in the pause between two of its messages.
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
            tx[ids[0]]->close();
        });
        closer.join();
        for (auto& t : senders) t.join();
        bool done = pair.waiter.wait(
            [&] {
                for (uint16_t id : ids)
                    if (id == ids[0] ? !closed[id] : got[id].size() < accepted[id]) return false;
                return true;
            },
            90s);
        std::this_thread::sleep_for(100ms);  // a message after onClosed would show now
        std::lock_guard lock(pair.waiter.mutex());
        EXPECT_TRUE(done);
        for (uint16_t id : ids) {
            EXPECT_EQ(got[id].size(), accepted[id]) << "channel " << id;
            if (id != ids[0]) {
                EXPECT_EQ(accepted[id], kBurst) << "channel " << id;
            }
            for (size_t i = 0; i < std::min(got[id].size(), accepted[id]); ++i)
                ASSERT_TRUE(got[id][i] == burstMessage(i, id))
                    << "channel " << id << " message " << i;
        }
        EXPECT_EQ(gotAtClose[ids[0]], accepted[ids[0]]);
        for (uint16_t id : ids) {
            tx[id]->resetCallbacks();
            rx[id]->resetCallbacks();
        }
    }
}

// A sender thread paces itself on bufferedAmount() while another thread closes the channel. A
// send that passes the open check just as the close finds the queue empty must still be either
// refused or delivered before onClosed: queued behind the stream's reset, it used to go out on the
// reset stream and be lost. Many rounds on one connection, each on a stream id of its own until
// they come round again.
TEST(CloseSemantics, SendRacingACloseFromAnotherThreadIsDeliveredOrRefused) {
    constexpr int kRounds = 300;
    LoopbackPair pair;
    auto keep = pair.offerer->createDataChannel("keep", negotiated(2));
    ASSERT_TRUE(pair.waitConnected());
    std::mt19937 random(8);
    const std::string message(200000, 'x');  // long enough to copy that the race is often hit
    for (int round = 0; round < kRounds; ++round) {
        const uint16_t id = uint16_t(4 + 2 * (round % 500));
        ASSERT_TRUE(pair.waiter.wait([&] {
            return pair.offerer->isDataChannelIdFree(id) && pair.answerer->isDataChannelIdFree(id);
        })) << "round "
            << round;
        auto tx = pair.offerer->createDataChannel("c", negotiated(id));
        auto rx = pair.answerer->createDataChannel("c", negotiated(id));
        bool open = false, closed = false;
        int got = 0, gotAtClose = -1;
        tx->onOpen([&] { pair.waiter.update([&] { open = true; }); });
        rx->onMessage([&](rtc::message_variant) { pair.waiter.update([&] { ++got; }); });
        rx->onClosed([&] {
            pair.waiter.update([&] {
                closed = true;
                gotAtClose = got;
            });
        });
        ASSERT_TRUE(pair.waiter.wait([&] { return open; })) << "round " << round;
        std::atomic<int> accepted{0};
        std::thread sender([&] {
            while (tx->send(message)) {
                ++accepted;
                while (tx->bufferedAmount() > 0 && tx->isOpen()) std::this_thread::yield();
            }
        });
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
        tx->close();
        sender.join();
        ASSERT_TRUE(pair.waiter.wait([&] { return closed; })) << "round " << round;
        std::lock_guard lock(pair.waiter.mutex());
        ASSERT_EQ(gotAtClose, accepted.load()) << "round " << round << " on stream " << id;
        rx->resetCallbacks();
    }
}

}  // namespace

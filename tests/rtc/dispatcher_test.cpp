// The callback dispatcher: turns between lanes, order within a gate, sealing.
#include "impl/dispatcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "common/CaseName.h"

using namespace std::chrono_literals;
using rtc::impl::Dispatcher;

namespace {

// A dispatcher of the test's own, and a record of which gate's tasks ran, in order. Only the
// callback thread appends to the record; the test reads it after sync().
class DispatcherTest : public ::testing::Test {
protected:
    using GatePtr = std::shared_ptr<Dispatcher::Gate>;

    Dispatcher dispatcher{"rtc-test-cb"};
    std::vector<int> ran;
    std::atomic<size_t> count{0};  // ran.size(), readable from the test's thread

    void record(const GatePtr& gate, int id, std::chrono::microseconds work = 0us) {
        dispatcher.post(gate, [this, id, work] {
            if (work > 0us) std::this_thread::sleep_for(work);
            ran.push_back(id);
            ++count;
        });
    }
    // Holds the callback thread until the returned promise is set.
    std::promise<void> block() {
        std::promise<void> release;
        std::promise<void> started;
        auto go = release.get_future().share();
        dispatcher.post(std::make_shared<Dispatcher::Gate>(), [go, &started] {
            started.set_value();
            go.wait();
        });
        started.get_future().wait();
        return release;
    }
    // Returns once every task posted before for these gates has run.
    void sync(const std::vector<GatePtr>& gates) {
        std::atomic<size_t> left{gates.size()};
        std::promise<void> done;
        for (const auto& gate : gates)
            dispatcher.post(gate, [&] {
                if (--left == 0) done.set_value();
            });
        ASSERT_EQ(done.get_future().wait_for(60s), std::future_status::ready);
    }
    // How many tasks ran from `from` (an index into ran) up to the first task of id.
    long waitedTasks(size_t from, int id) {
        auto it = std::find(ran.begin() + long(from), ran.end(), id);
        EXPECT_NE(it, ran.end()) << "task " << id << " never ran";
        return it - (ran.begin() + long(from));
    }
};

struct FloodCase {
    const char* name;
    int floodingGates;
    bool shareLane;  // the flooding gates are one connection's channels
    long bound;      // tasks of others that may run before the late task
};

void PrintTo(const FloodCase& c, std::ostream* os) {
    *os << c.name;
}

class DispatcherFloodTest : public DispatcherTest,
                            public ::testing::WithParamInterface<FloodCase> {};

TEST_P(DispatcherFloodTest, LateTaskOfAnotherLaneWaitsOneTurnNotTheBacklog) {
    const FloodCase& c = GetParam();
    constexpr int kFlood = 3000;
    constexpr int kLate = -1;
    auto lane = std::make_shared<Dispatcher::Lane>();
    std::vector<std::shared_ptr<Dispatcher::Gate>> flooders;
    for (int g = 0; g < c.floodingGates; ++g)
        flooders.push_back(c.shareLane ? std::make_shared<Dispatcher::Gate>(lane)
                                       : std::make_shared<Dispatcher::Gate>());
    auto other = std::make_shared<Dispatcher::Gate>();

    auto all = flooders;
    all.push_back(other);
    auto flood = [&](int tasks, std::chrono::microseconds work) {
        for (int i = 0; i < tasks; ++i)
            record(flooders[size_t(i % c.floodingGates)], i % c.floodingGates, work);
    };

    // The backlog is complete before the late task comes, as with a peer's parked messages.
    auto release = block();
    flood(kFlood, 0us);
    record(other, kLate);
    release.set_value();
    sync(all);
    ASSERT_EQ(ran.size(), size_t(kFlood + 1));
    EXPECT_LE(waitedTasks(0, kLate), c.bound);

    // Posted in the middle of a flood of slow tasks: the same bound, plus the task that was
    // running when it came and one that may end between reading the count and posting.
    ran.clear();
    count = 0;
    constexpr int kSlow = 400;
    flood(kSlow, 200us);
    std::this_thread::sleep_for(10ms);
    size_t postedAt = count.load();
    record(other, kLate);
    sync(all);
    EXPECT_LT(postedAt, size_t(kSlow) - 50) << "the flood was nearly over before the late task";
    EXPECT_LE(waitedTasks(postedAt, kLate), c.bound + 2);
}

INSTANTIATE_TEST_SUITE_P(
    Lanes, DispatcherFloodTest,
    ::testing::Values(FloodCase{"OneGate", 1, false, 1},
                      // A connection's channels share a lane: together they get one turn.
                      FloodCase{"EightChannelsOneLane", 8, true, 1},
                      // Gates in lanes of their own: one turn each.
                      FloodCase{"EightLanes", 8, false, 8}),
    qmtest::CaseName());

TEST_F(DispatcherTest, EachGateKeepsItsPostingOrderAcrossThreadsAndLanes) {
    constexpr int kGates = 6, kTasks = 4000;
    auto shared = std::make_shared<Dispatcher::Lane>();
    std::vector<std::shared_ptr<Dispatcher::Gate>> gates;
    for (int g = 0; g < kGates; ++g)
        gates.push_back(g % 2 ? std::make_shared<Dispatcher::Gate>(shared)
                              : std::make_shared<Dispatcher::Gate>());
    std::vector<std::vector<int>> seen(kGates);
    std::vector<std::thread> posters;
    for (int g = 0; g < kGates; ++g)
        posters.emplace_back([&, g] {
            for (int i = 0; i < kTasks; ++i) {
                dispatcher.post(gates[size_t(g)], [&, g, i] {
                    seen[size_t(g)].push_back(i);
                    // A callback that posts for its own object queues behind what is there.
                    if (i % 1000 == 0)
                        dispatcher.post(gates[size_t(g)],
                                        [&, g] { seen[size_t(g)].push_back(-1); });
                });
            }
        });
    for (auto& t : posters) t.join();
    sync(gates);
    sync(gates);  // and what the tasks posted while they ran
    for (int g = 0; g < kGates; ++g) {
        int next = 0;
        for (int v : seen[size_t(g)]) {
            if (v < 0) continue;
            ASSERT_EQ(v, next++) << "gate " << g;
        }
        EXPECT_EQ(next, kTasks);
        EXPECT_EQ(std::count(seen[size_t(g)].begin(), seen[size_t(g)].end(), -1), kTasks / 1000);
    }
}

TEST_F(DispatcherTest, SealWaitsForTheRunningTaskAndDropsTheQueued) {
    auto gate = std::make_shared<Dispatcher::Gate>();
    auto other = std::make_shared<Dispatcher::Gate>();
    std::promise<void> started;
    std::atomic<bool> finished{false};
    dispatcher.post(gate, [&] {
        started.set_value();
        std::this_thread::sleep_for(100ms);
        finished = true;
    });
    // What the queued tasks hold (a transport's delivery tokens) goes with them.
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> held = token;
    std::atomic<int> late{0};
    for (int i = 0; i < 100; ++i) dispatcher.post(gate, [&, token] { ++late; });
    token.reset();
    record(other, 2);
    started.get_future().wait();
    dispatcher.seal(*gate);
    EXPECT_TRUE(finished) << "seal returned while the gate's task still ran";
    dispatcher.post(gate, [&] { ++late; });
    // The sealed gate, listed before it, has had its turn once a new lane's task has run.
    sync({std::make_shared<Dispatcher::Gate>()});
    EXPECT_EQ(late, 0);
    EXPECT_TRUE(held.expired());
    EXPECT_EQ(ran, std::vector<int>{2});
}

TEST_F(DispatcherTest, TaskSealingItsOwnGateReturnsAndOthersGoOn) {
    auto gate = std::make_shared<Dispatcher::Gate>();
    auto other = std::make_shared<Dispatcher::Gate>();
    dispatcher.post(gate, [&] {
        dispatcher.seal(*gate);  // a callback closing its own object: no wait for itself
        ran.push_back(1);
    });
    record(gate, 9);
    record(other, 2);
    sync({other});
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST(DispatcherThreads, WebSocketTasksDoNotWaitForDataChannelTasks) {
    // The data channels' thread is held by a callback that does not return yet, with a backlog
    // behind it; a WebSocket's task still runs.
    auto peer = std::make_shared<Dispatcher::Gate>();
    std::promise<void> release, started;
    auto go = release.get_future().share();
    Dispatcher::instance().post(peer, [&, go] {
        started.set_value();
        go.wait();
    });
    for (int i = 0; i < 1000; ++i) Dispatcher::instance().post(peer, [] {});
    started.get_future().wait();
    std::promise<bool> ranOnOwnThread;
    Dispatcher::webSockets().post(std::make_shared<Dispatcher::Gate>(), [&] {
        ranOnOwnThread.set_value(Dispatcher::webSockets().onCallbackThread() &&
                                 !Dispatcher::instance().onCallbackThread());
    });
    auto result = ranOnOwnThread.get_future();
    bool ranInTime = result.wait_for(10s) == std::future_status::ready;
    release.set_value();
    ASSERT_TRUE(ranInTime);
    EXPECT_TRUE(result.get());
    Dispatcher::instance().seal(*peer);
}

}  // namespace

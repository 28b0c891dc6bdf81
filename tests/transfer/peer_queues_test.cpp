// The peers' serial queues: what one peer may leave waiting, by count and by the bytes of its
// messages, and that the bound frees as its tasks run.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "transfer/PeerQueues.h"

TEST(PeerQueues, AQueueHoldsSoManyTasksAndSoManyBytesWaiting) {
    struct Case {
        const char* name;
        size_t maxTasks, maxBytes, bytesEach;
        size_t accepted;  // of 10 posted while the first task runs
    };
    const Case cases[] = {
        {"by count", 4, 1 << 20, 100, 4},
        {"by bytes, exactly", 100, 1000, 250, 4},
        {"by bytes, one short", 100, 999, 250, 3},
        {"one message over the whole bound", 100, 100, 101, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PeerQueues queues(1);
        auto queue = queues.Make(c.maxTasks, c.maxBytes);
        std::promise<void> started, release;
        auto go = release.get_future().share();
        ASSERT_TRUE(queue->Post([&started, go] {
            started.set_value();
            go.wait();
        }));
        started.get_future().wait();  // running: it no longer counts
        size_t accepted = 0;
        for (int i = 0; i < 10; ++i) accepted += queue->Post([] {}, c.bytesEach) ? 1 : 0;
        EXPECT_EQ(accepted, c.accepted);
        release.set_value();
        // Once the waiting tasks have run, the bound is free again.
        std::promise<void> drained;
        for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
             !queue->Post([&drained] { drained.set_value(); }) &&
             std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(drained.get_future().wait_for(std::chrono::seconds(10)),
                  std::future_status::ready);
    }
}

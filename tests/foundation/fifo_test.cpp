#include "foundation/Fifo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Atomic because messages are created on the test's thread and mostly destroyed on the consumer's.
std::atomic<int> gLive{0};

// What a job owns: counted, so a test sees that every job is destroyed, run or not.
struct Tagged {
    explicit Tagged(std::string t) : tag(std::move(t)) { ++gLive; }
    ~Tagged() { --gLive; }
    std::string tag;
};

struct Recorder {
    std::mutex m;
    std::vector<std::string> seen;
    Condition done;
    size_t expect = 0;
    Condition* gate = nullptr;  // when set, the first job waits for it
    Fifo::Job Job(std::string tag) {
        return [this, owned = std::make_shared<Tagged>(std::move(tag))] {
            if (gate) gate->Wait(Condition::kInfinite);
            std::lock_guard l(m);
            seen.push_back(owned->tag);
            if (seen.size() == expect) done.Signal();
        };
    }
};

}  // namespace

TEST(Fifo, DeliversInOrderAndUrgentFirst) {
    struct Case {
        std::vector<std::pair<std::string, bool>> posts;
        std::vector<std::string> expected;
    } cases[] = {
        {{{"A", false}, {"B", false}, {"C", false}}, {"A", "B", "C"}},
        {{{"A", false}, {"B", false}, {"C", true}}, {"C", "A", "B"}},
        {{{"A", false}, {"B", true}, {"C", true}}, {"C", "B", "A"}},
    };
    for (const auto& c : cases) {
        Recorder rec;
        rec.expect = c.posts.size();
        Fifo fifo;
        // Post before starting so the whole batch is queued when the consumer begins.
        for (const auto& [tag, urgent] : c.posts) ASSERT_TRUE(fifo.Post(rec.Job(tag), urgent));
        EXPECT_EQ(fifo.Count(), c.posts.size());
        ASSERT_EQ(fifo.Start(), 0);
        ASSERT_TRUE(rec.done.Wait(5000));
        EXPECT_EQ(rec.seen, c.expected);
    }
    EXPECT_EQ(gLive.load(), 0);
}

TEST(Fifo, PostAfterStopFreesAndDestructionFreesPending) {
    Recorder idle;
    {
        Fifo fifo;
        ASSERT_TRUE(fifo.Post(idle.Job("queued")));
        ASSERT_TRUE(fifo.Post(idle.Job("queued2")));
        fifo.Stop();
        EXPECT_FALSE(fifo.Post(idle.Job("late")));
        EXPECT_FALSE(fifo.Post(nullptr));
        EXPECT_EQ(gLive.load(), 2);
    }
    EXPECT_EQ(gLive.load(), 0);
    EXPECT_TRUE(idle.seen.empty());

    // A running queue with a busy job: destruction finishes the current job, frees the rest.
    Recorder rec;
    Condition gate;
    rec.gate = &gate;
    rec.expect = 1;
    {
        Fifo fifo;
        ASSERT_EQ(fifo.Start(), 0);
        for (int i = 0; i < 5; ++i) fifo.Post(rec.Job("m" + std::to_string(i)));
        std::thread release([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            gate.Signal();
        });
        release.join();
        ASSERT_TRUE(rec.done.Wait(5000));
    }
    EXPECT_EQ(gLive.load(), 0);
}

TEST(Fifo, JobsMayPostToTheirOwnQueueAndAThrowingJobCostsOnlyItself) {
    std::atomic<int> count{0};
    Condition done;
    std::function<void()> again;
    Fifo fifo;  // joined first, while what its jobs use is still there
    again = [&] {
        if (++count < 3)
            fifo.Post(again);
        else
            done.Signal();
    };
    ASSERT_EQ(fifo.Start(), 0);
    fifo.Post([] { throw std::runtime_error("bad input"); });
    fifo.Post([] { throw 42; });
    fifo.Post(again);
    EXPECT_TRUE(done.Wait(5000));
    EXPECT_EQ(count.load(), 3);
}

TEST(Condition, WaitSemantics) {
    Condition c;
    c.Signal();
    EXPECT_TRUE(c.Wait(0));  // already signalled: at once, and the flag stays set
    EXPECT_TRUE(c.Wait(0));
    c.Reset();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(c.Wait(50));
    // Accepts slightly less than the 50 ms asked for, to tolerate timer rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(45));

    std::thread s([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        c.Signal();
    });
    EXPECT_TRUE(c.Wait(Condition::kInfinite));
    s.join();
}

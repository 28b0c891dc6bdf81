/*
 * Exercises the message queue and the Condition used to wait for it. gLive counts messages from
 * construction to destruction, so zero at the end of a test shows that none leaked. Recorder is
 * the consumer: the queue calls it on another thread, it notes the tag and deletes the message,
 * and the test waits for its done condition before it reads the list. The queue holds a plain
 * pointer to its consumer, so consumers are declared before the Fifo and outlive it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Fifo.h"

namespace {

// Atomic because messages are created on the test's thread and mostly destroyed on the consumer's.
std::atomic<int> gLive{0};

struct Tagged : BaseMessage {
    explicit Tagged(std::string t) : BaseMessage(7), tag(std::move(t)) { ++gLive; }
    ~Tagged() override { --gLive; }
    std::string tag;
};

struct Recorder : FifoCallback {
    std::mutex m;
    std::vector<std::string> seen;
    Condition done;
    size_t expect = 0;
    Condition* gate = nullptr;  // when set, the first message waits for it
    void Callback(BaseMessage* msg) override {
        // Each callback waits here, but Signal leaves the condition set, so once it is released
        // the later messages pass at once.
        if (gate) gate->Wait(Condition::kInfinite);
        {
            std::lock_guard l(m);
            seen.push_back(static_cast<Tagged*>(msg)->tag);
            // Equality makes this fire once, at the expected count; messages beyond it are still
            // recorded but signal nothing.
            if (seen.size() == expect) done.Signal();
        }
        // The callback owns the message. This runs after done is signalled, so a woken test may
        // still find the last message alive; gLive is therefore read only after the Fifo is
        // destroyed.
        delete msg;
    }
};

}  // namespace

// An urgent message goes to the very front, ahead of earlier urgent ones. In the third row the
// queue grows from A to B A to C B A.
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
        Condition gate;
        rec.expect = c.posts.size();
        Fifo fifo;
        fifo.Callback(&rec);
        // Post before starting so the whole batch is queued when the consumer begins.
        for (const auto& [tag, urgent] : c.posts) ASSERT_TRUE(fifo.Post(new Tagged(tag), urgent));
        ASSERT_EQ(fifo.Start(), 0);
        ASSERT_TRUE(rec.done.Wait(5000));
        EXPECT_EQ(rec.seen, c.expected);
    }
    EXPECT_EQ(gLive.load(), 0);
}

TEST(Fifo, PostAfterStopFreesAndDestructionFreesPending) {
    {
        Fifo fifo;
        ASSERT_TRUE(fifo.Post(new Tagged("queued")));
        ASSERT_TRUE(fifo.Post(new Tagged("queued2")));
        // The queue was never started, so both messages are still waiting. Stop keeps them, the
        // refused Post frees its own message, and the destructor frees the two, which is why the
        // count goes from 2 to 0.
        fifo.Stop();
        EXPECT_FALSE(fifo.Post(new Tagged("late")));
        EXPECT_EQ(gLive.load(), 2);
    }
    EXPECT_EQ(gLive.load(), 0);

    // A running queue with a busy consumer: destruction finishes the current message, frees the rest.
    Recorder rec;
    Condition gate;
    rec.gate = &gate;
    rec.expect = 1;
    {
        Fifo fifo;
        fifo.Callback(&rec);
        ASSERT_EQ(fifo.Start(), 0);
        for (int i = 0; i < 5; ++i) fifo.Post(new Tagged("m" + std::to_string(i)));
        std::thread release([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            gate.Signal();
        });
        release.join();
        // Returns after the first message. How many of the other four are delivered before the
        // Fifo is destroyed depends on timing, so only the live count is checked afterwards.
        ASSERT_TRUE(rec.done.Wait(5000));
    }
    EXPECT_EQ(gLive.load(), 0);
}

TEST(Fifo, ConsumerMayPostToItsOwnQueue) {
    struct Echo : FifoCallback {
        Fifo* fifo = nullptr;
        std::atomic<int> count{0};
        Condition done;
        void Callback(BaseMessage* msg) override {
            delete msg;
            // Counts 1 and 2 post another message and count 3 signals. Post is called from inside
            // the callback, so a queue that held its lock during delivery would hang here.
            if (++count < 3)
                fifo->Post(new Tagged("again"));
            else
                done.Signal();
        }
    } echo;
    Fifo fifo;
    echo.fifo = &fifo;
    fifo.Callback(&echo);
    ASSERT_EQ(fifo.Start(), 0);
    fifo.Post(new Tagged("first"));
    EXPECT_TRUE(echo.done.Wait(5000));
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

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "transfer/SliceSender.h"

using Step = SliceSender::Step;

namespace {
// Waits up to a few seconds for pred; the worker runs on its own thread.
template <typename P>
bool Eventually(P pred) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
}  // namespace

TEST(SliceSender, TransfersProgressSideBySideAndWaitersResumeOnWake) {
    SliceSender sender;
    std::atomic<int> a{0}, b{0}, c{0};
    std::atomic<bool> room{false};
    // Two pumps that take turns, and one whose channel is full until there is room again.
    sender.Add([&] { return ++a < 50 ? Step::More : Step::Done; });
    sender.Add([&] { return ++b < 50 ? Step::More : Step::Done; });
    sender.Add([&] {
        if (!room) return Step::Wait;
        return ++c < 3 ? Step::More : Step::Done;
    });
    ASSERT_TRUE(Eventually([&] { return a == 50 && b == 50; }));
    EXPECT_EQ(c, 0);
    room = true;
    sender.Wake();
    EXPECT_TRUE(Eventually([&] { return c == 3; }));
}

TEST(SliceSender, TasksRunAndPumpsLeftAreDroppedAtTheEnd) {
    std::atomic<int> ran{0};
    {
        SliceSender sender;
        sender.Add([] { return Step::Wait; });  // never woken
        sender.Post([&] { ++ran; });
        sender.Post([&] { throw std::runtime_error("a task that fails does not stop the worker"); });
        sender.Post([&] { ++ran; });
        ASSERT_TRUE(Eventually([&] { return ran == 2; }));
    }  // joins although a pump still waits
    EXPECT_EQ(ran, 2);
}

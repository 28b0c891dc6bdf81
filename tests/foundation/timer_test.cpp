#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Timer.h"

namespace {

struct Owner : TimerCallback {
    std::mutex m;
    std::vector<std::pair<std::string, uint64_t>> fired;
    Condition any;
    void TimerCB(TimerMessage* msg) override {
        {
            std::lock_guard l(m);
            fired.emplace_back(msg->mName, ZTimer::GetTimeNow());
        }
        any.Signal();
        delete msg;
    }
    std::vector<std::string> names() {
        std::lock_guard l(m);
        std::vector<std::string> out;
        for (auto& f : fired) out.push_back(f.first);
        return out;
    }
    size_t count(const std::string& name) {
        std::lock_guard l(m);
        size_t n = 0;
        for (auto& f : fired) n += f.first == name;
        return n;
    }
};

class GlobalTimerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(GlobalTimer::Init()); }
    void TearDown() override { GlobalTimer::Done(); }
    static void waitFor(Owner& o, size_t n, int ms = 3000) {
        for (int i = 0; i < ms / 5 && o.names().size() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
};

}  // namespace

TEST_F(GlobalTimerTest, RejectsBadArgumentsAndSecondInit) {
    Owner o;
    EXPECT_FALSE(GlobalTimer::AddTimer(&o, "T", 0, ZTIMER_ONESHOT));
    EXPECT_FALSE(GlobalTimer::AddTimer(&o, "T", -5, ZTIMER_ONESHOT));
    EXPECT_FALSE(GlobalTimer::AddTimer(&o, "", 10, ZTIMER_ONESHOT));
    EXPECT_FALSE(GlobalTimer::AddTimer(nullptr, "T", 10, ZTIMER_ONESHOT));
    ASSERT_TRUE(GlobalTimer::AddTimer(&o, "kept", 60, ZTIMER_ONESHOT));
    EXPECT_FALSE(GlobalTimer::Init());  // the existing pair and its timers stay
    waitFor(o, 1);
    EXPECT_EQ(o.names(), std::vector<std::string>{"kept"});
}

TEST_F(GlobalTimerTest, OrderOneShotPeriodicAndDeletion) {
    Owner o;
    // Same period added in order fire in order; a short timer added later fires first.
    ASSERT_TRUE(GlobalTimer::AddTimer(&o, "first", 150, ZTIMER_ONESHOT));
    ASSERT_TRUE(GlobalTimer::AddTimer(&o, "second", 150, ZTIMER_ONESHOT));
    ASSERT_TRUE(GlobalTimer::AddTimer(&o, "far", 100000, ZTIMER_ONESHOT));
    ASSERT_TRUE(GlobalTimer::AddTimer(&o, "short", 20, ZTIMER_ONESHOT));
    ASSERT_TRUE(GlobalTimer::AddTimer(&o, "tick", 40, ZTIMER_PERIODIC));
    waitFor(o, 3);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    GlobalTimer::DelTimer("tick");
    size_t ticks = o.count("tick");
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_GE(ticks, 4u);
    EXPECT_LE(o.count("tick"), ticks + 1);  // one expiry may already be queued

    std::vector<std::string> oneShots;
    for (auto& n : o.names())
        if (n != "tick") oneShots.push_back(n);
    EXPECT_EQ(oneShots, (std::vector<std::string>{"short", "first", "second"}));
    EXPECT_EQ(o.count("far"), 0u);
}

TEST_F(GlobalTimerTest, EraseContainingRemovesOnlyTheFirstMatch) {
    Owner o;
    ASSERT_TRUE(GlobalTimer::AddTimer(&o, "KA_A", 80, ZTIMER_ONESHOT));
    ASSERT_TRUE(GlobalTimer::AddTimer(&o, "KA_B", 90, ZTIMER_ONESHOT));
    ASSERT_TRUE(GlobalTimer::AddTimer(&o, "OTHER", 100, ZTIMER_ONESHOT));
    GlobalTimer::EraseTimerContaining("KA");
    waitFor(o, 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(o.names(), (std::vector<std::string>{"KA_B", "OTHER"}));
}

TEST(ZTimerClock, CountsBootTime) {
    // The clock must be CLOCK_BOOTTIME-based: close to the kernel's boot-time reading, not the epoch.
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    uint64_t boot = static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
    uint64_t now = ZTimer::GetTimeNow();
    EXPECT_LE(now - boot, 1000u);
}

/*
 * Tests timers against real time, with periods far enough apart that ordinary scheduling delays
 * don't change the outcome. A TimerService makes each timer with its callback, Start arms it, and
 * Stop or destruction disarms it. Callbacks run on another thread than the test, so Recorder
 * guards its list with a mutex and the tests poll it. Recorders are declared before the timers
 * that write to them, so the timers are destroyed first.
 */
#include "foundation/Timer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Thread.h"

namespace {

// Records the names of the timers that fired, in order.
struct Recorder {
    std::mutex m;
    std::vector<std::string> fired;
    // The returned function keeps a pointer to this Recorder, which must therefore outlive the
    // timer that holds it.
    std::function<void()> note(const std::string& name) {
        return [this, name] {
            std::lock_guard l(m);
            fired.push_back(name);
        };
    }
    std::vector<std::string> names() {
        std::lock_guard l(m);
        return fired;
    }
    size_t count(const std::string& name) {
        std::lock_guard l(m);
        return static_cast<size_t>(std::count(fired.begin(), fired.end(), name));
    }
    // Checks every 5 ms and gives up silently after about ms milliseconds; the caller's own checks
    // then report what is missing.
    void waitFor(size_t n, int ms = 3000) {
        for (int i = 0; i < ms / 5 && names().size() < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
};

void sleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

TEST(Timers, RejectsNonPositivePeriods) {
    TimerService service;
    Recorder r;
    auto t = service.Make("T", r.note("T"));
    EXPECT_FALSE(t->Start(0, TimerMode::OneShot));
    EXPECT_FALSE(t->Start(-5, TimerMode::OneShot));
    EXPECT_FALSE(t->IsArmed());
    sleepMs(50);
    EXPECT_TRUE(r.names().empty());
}

TEST(Timers, OrderOneShotPeriodicAndStop) {
    TimerService service;
    Recorder r;
    auto first = service.Make("first", r.note("first"));
    auto second = service.Make("second", r.note("second"));
    auto far = service.Make("far", r.note("far"));
    auto shortOne = service.Make("short", r.note("short"));
    auto tick = service.Make("tick", r.note("tick"));
    // Equal periods armed in order fire in order; a short timer armed later fires first.
    ASSERT_TRUE(first->Start(150, TimerMode::OneShot));
    ASSERT_TRUE(second->Start(150, TimerMode::OneShot));
    // Due long after the test ends. It must neither hold up the shorter timers nor count as fired.
    ASSERT_TRUE(far->Start(100000, TimerMode::OneShot));
    ASSERT_TRUE(shortOne->Start(20, TimerMode::OneShot));
    ASSERT_TRUE(tick->Start(40, TimerMode::Periodic));
    // These three may be short and two ticks, at about 80 ms. The further 250 ms reach past the
    // 150 ms timers and leave room for about eight ticks, of which four are required.
    r.waitFor(3);
    sleepMs(250);
    tick->Stop();
    const size_t ticks = r.count("tick");
    sleepMs(150);
    EXPECT_GE(ticks, 4u);
    EXPECT_EQ(r.count("tick"), ticks);  // a stopped timer's queued expiry is dropped
    EXPECT_FALSE(first->IsArmed());     // a one-shot is done once it fired
    EXPECT_TRUE(far->IsArmed());

    std::vector<std::string> oneShots;
    for (auto& n : r.names())
        if (n != "tick") oneShots.push_back(n);
    // Ticks are left out because where they fall among the one-shots depends on timing.
    EXPECT_EQ(oneShots, (std::vector<std::string>{"short", "first", "second"}));
}

// Ten rounds of 20 ms last over three times the 60 ms period, so an arming that was not replaced
// would fire inside the loop. The final 100 ms show that only one expiry follows the last arming.
TEST(Timers, RearmingReplacesTheEarlierArming) {
    TimerService service;
    Recorder r;
    auto watchdog = service.Make("KA", r.note("KA"));
    // A watchdog re-armed before it expires never fires; the last arming alone counts.
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(watchdog->Start(60, TimerMode::OneShot));
        sleepMs(20);
    }
    EXPECT_EQ(r.count("KA"), 0u);
    r.waitFor(1);
    sleepMs(100);
    EXPECT_EQ(r.names(), std::vector<std::string>{"KA"});
}

TEST(Timers, DestructionWaitsForARunningCallbackAndDisarms) {
    TimerService service;
    std::atomic<bool> inside{false}, finished{false};
    auto slow = service.Make("slow", [&] {
        inside = true;
        sleepMs(150);
        finished = true;
    });
    ASSERT_TRUE(slow->Start(5, TimerMode::Periodic));
    while (!inside) sleepMs(1);
    slow.reset();  // must not return while the callback still runs
    // Set only at the end of the 150 ms callback, so it is true here only if reset waited.
    EXPECT_TRUE(finished);

    // A callback may destroy its own timer.
    std::unique_ptr<Timer> self;
    std::atomic<int> runs{0};
    self = service.Make("self", [&] {
        ++runs;
        // Destruction normally waits for a running callback; here that would mean waiting for
        // itself, so it has to return. Nothing follows in the callback, because its captures may
        // be gone together with the timer.
        self.reset();
    });
    ASSERT_TRUE(self->Start(5, TimerMode::Periodic));
    while (runs == 0) sleepMs(1);
    sleepMs(50);
    EXPECT_EQ(runs, 1);
}

TEST(Timers, OutlivingTheServiceIsInert) {
    Recorder r;
    std::unique_ptr<Timer> t;
    {
        TimerService service;
        t = service.Make("late", r.note("late"));
        ASSERT_TRUE(t->Start(10000, TimerMode::OneShot));
    }
    EXPECT_FALSE(t->IsArmed());
    // A timer without its service refuses to start instead of reaching for the destroyed object,
    // and destroying it below has to be harmless too.
    EXPECT_FALSE(t->Start(10, TimerMode::OneShot));
    t.reset();
    EXPECT_TRUE(r.names().empty());
}

TEST(Timers, ClockCountsBootTime) {
    // CLOCK_BOOTTIME-based: close to the kernel's boot-time reading, not the epoch.
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    uint64_t boot =
        static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
    // The subtraction is unsigned: a clock behind the boot time would wrap to a huge number and
    // fail, so this checks both directions.
    EXPECT_LE(TimerService::Now() - boot, 1000u);
}

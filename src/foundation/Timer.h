// Millisecond timers as owned handles. One timer thread keeps the armed timers sorted by expiry
// and posts each expiry to one queue thread, "GLOBAL_TIMER_FIFO", which runs the timer's
// callback. The gateway session's keep-alive, reconnect and metadata jobs run on this pair (the
// "GlobalTimer" of the timer design).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

enum class TimerMode { OneShot, Periodic };

class Timer;

// Owns the timer thread and the "GLOBAL_TIMER_FIFO" queue thread. Destruction disarms every
// timer, waits for a running callback and joins both threads; timers that outlive it stay inert.
class TimerService {
public:
    TimerService();
    ~TimerService();
    TimerService(const TimerService&) = delete;
    TimerService& operator=(const TimerService&) = delete;

    // A disarmed timer whose callback runs on the queue thread. name appears in log lines only.
    std::unique_ptr<Timer> Make(std::string name, std::function<void()> callback);

    // Expiries count on CLOCK_BOOTTIME: a wall-clock correction moves no timer, and a
    // keep-alive watchdog still fires after a suspend.
    static uint64_t Now();

    struct Core;

private:
    std::shared_ptr<Core> mCore;
};

// One timer. Destroying it disarms it and waits until a callback of it that is running on the
// queue thread has returned (a callback may destroy its own timer).
class Timer {
public:
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Arms the timer, replacing any earlier arming: the callback runs once after ms, or every ms
    // counted from each firing. False, and nothing armed, for ms <= 0 or a stopped service.
    bool Start(int ms, TimerMode mode);
    // Disarms the timer: an expiry that is queued but has not started running is dropped.
    void Stop();
    bool IsArmed() const;
    const std::string& Name() const;

    struct State;

private:
    friend class TimerService;
    Timer(std::shared_ptr<TimerService::Core> core, std::shared_ptr<State> state);

    std::shared_ptr<TimerService::Core> mCore;
    std::shared_ptr<State> mState;
};

// Process-wide named millisecond timers: one timer thread posts expiries to one queue thread
// ("GLOBAL_TIMER_FIFO"), which calls each timer's owner.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "foundation/Fifo.h"

class TimerMessage;

class TimerCallback {
public:
    virtual ~TimerCallback() = default;
    // Runs on the "GLOBAL_TIMER_FIFO" thread; the owner frees msg when done.
    virtual void TimerCB(TimerMessage* msg) = 0;
};

enum ZTimerMode { ZTIMER_ONESHOT = 0, ZTIMER_PERIODIC = 1 };

class TimerMessage : public BaseMessage {
public:
    static constexpr int kType = 100;
    TimerMessage(std::string name, TimerCallback* owner)
        : BaseMessage(kType), mName(std::move(name)), mOwner(owner) {}
    std::string mName;
    TimerCallback* mOwner;
};

class ZROCK {
public:
    virtual ~ZROCK() = default;
    std::string mName;
    ZTimerMode mMode = ZTIMER_ONESHOT;
    uint64_t mExpiry = 0;  // CLOCK_BOOTTIME milliseconds
    int mPeriod = 0;
    int mTop = 0;
    TimerCallback* mOwner = nullptr;
};

class ZTimer : public Thread {
public:
    ~ZTimer() override;

    bool Init();
    void Callback(Fifo* fifo);
    bool AddTimer(const std::string& name, int ms, ZTimerMode mode, TimerCallback* owner);
    bool AddTimerTop(const std::string& name, int ms, ZTimerMode mode, TimerCallback* owner);
    void DelTimer(const std::string& name);
    void EraseTimerContaining(const std::vector<std::string>& names);
    void Flush();
    void Done();
    size_t Pending();

    // Expiries count on CLOCK_BOOTTIME: a wall-clock correction moves no timer, and a
    // keep-alive watchdog still fires after a suspend.
    static uint64_t GetTimeNow();

protected:
    void Run() override;

private:
    bool Add(const std::string& name, int ms, ZTimerMode mode, TimerCallback* owner, int top);

    Lock mListLock;
    std::list<ZROCK> mList;  // ascending expiry; equal expiries keep insertion order
    Lock mFifoLock;
    Fifo* mFifo = nullptr;
    Condition mWake;
};

class GlobalTimer : public FifoCallback {
public:
    static bool Init();
    static void Done();
    static bool AddTimer(TimerCallback* owner, const std::string& name, int ms, ZTimerMode mode);
    static void DelTimer(const std::string& name);
    static void EraseTimerContaining(const std::string& name);
    static bool IsRunning();

    void Callback(BaseMessage* msg) override;

private:
    GlobalTimer() = default;
    ~GlobalTimer() override;

    Fifo* mFifo = nullptr;
    ZTimer* mTimer = nullptr;

    static GlobalTimer* mInstance;
    static Lock m_LockGlobalTimerLock;
};

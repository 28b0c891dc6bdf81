// Threads, locks and events every long-running component is built on.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

// A recursive mutex: a thread that holds it may re-enter operations that take it.
class Lock {
public:
    Lock() = default;
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    virtual ~Lock() = default;

    void Acquire() { mMutex.lock(); }
    void Release() { mMutex.unlock(); }

    // BasicLockable, so std::lock_guard / std::unique_lock work on a Lock.
    void lock() { Acquire(); }
    void unlock() { Release(); }

private:
    std::recursive_mutex mMutex;
};

// Manual-reset event: stays signalled until Reset.
class Condition {
public:
    static constexpr unsigned long kInfinite = 0xFFFFFFFFUL;

    Condition() = default;
    Condition(const Condition&) = delete;
    Condition& operator=(const Condition&) = delete;
    virtual ~Condition() = default;

    void Signal();
    void Reset();
    // True when signalled (at once if already), false after ms milliseconds. kInfinite waits
    // without limit. Waits on the monotonic clock, so setting the wall clock shortens or
    // stretches nothing.
    bool Wait(unsigned long ms);

private:
    std::mutex mMutex;
    std::condition_variable mCond;
    int mSignalled = 0;
};

class Stopable {
public:
    virtual ~Stopable() = default;
    virtual void Stop();
    virtual bool Stopped();

protected:
    // Clears the stop flag so a stopped object can be started again.
    void ResetStopped();

private:
    Lock mStopLock;
    bool mStopped = false;
};

// A POSIX thread whose body is the virtual Run. The owner joins it before destruction.
class Thread : public Stopable {
public:
    Thread() = default;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    ~Thread() override;

    // Creates the thread; returns the POSIX error code (0 on success).
    int Start();
    // Joins the thread if it runs. The time limit is not applied: a thread is always joined.
    virtual void JoinWait(unsigned long ms = Condition::kInfinite);
    bool IsAlive() const { return mRunning.load(); }

    std::string mName;

protected:
    virtual void Run() = 0;

private:
    static void* Entry(void* self);

    pthread_t mThread{};
    std::atomic<bool> mRunning{false};
};

// Sleeps ms milliseconds; returns true.
bool dWait(int ms);
// Wall-clock microseconds since 1970.
void GetTimeNow(uint64_t& microseconds);
// Milliseconds on CLOCK_BOOTTIME: does not jump with the wall clock and runs on across suspend.
uint64_t BootTimeMs();

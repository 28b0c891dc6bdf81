#include "foundation/Thread.h"

#include <sched.h>
#include <sys/select.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

void Condition::Signal() {
    std::lock_guard lock(mMutex);
    mSignalled = 1;
    mCond.notify_all();
}

void Condition::Reset() {
    std::lock_guard lock(mMutex);
    mSignalled = 0;
}

bool Condition::Wait(unsigned long ms) {
    std::unique_lock lock(mMutex);
    if (mSignalled) return true;
    if (ms == kInfinite) {
        mCond.wait(lock, [this] { return mSignalled != 0; });
        return true;
    }
    return mCond.wait_for(lock, std::chrono::milliseconds(ms), [this] { return mSignalled != 0; });
}

void Stopable::Stop() {
    std::lock_guard lock(mStopLock);
    mStopped = true;
}

bool Stopable::Stopped() {
    std::lock_guard lock(mStopLock);
    return mStopped;
}

void Stopable::ResetStopped() {
    std::lock_guard lock(mStopLock);
    mStopped = false;
}

Thread::~Thread() {
    // A subclass must stop and join its thread in its own destructor, while Run's object
    // still exists; this is the last resort for a thread that was never joined.
    if (mRunning.load()) {
        pthread_join(mThread, nullptr);
        mRunning.store(false);
    }
}

void* Thread::Entry(void* self) {
    // No exception may leave a thread entry: it would end the process.
    try {
        static_cast<Thread*>(self)->Run();
    } catch (...) {
    }
    return nullptr;
}

int Thread::Start() {
    if (mRunning.load()) return 0;
    ResetStopped();
    int rc = pthread_create(&mThread, nullptr, &Thread::Entry, this);
    if (rc == 0) mRunning.store(true);
    return rc;
}

void Thread::JoinWait(unsigned long) {
    if (!mRunning.load()) return;
    if (pthread_equal(mThread, pthread_self())) return;  // joining oneself would deadlock
    pthread_join(mThread, nullptr);
    mRunning.store(false);
}

void Thread::SetPriority(int value) {
    if (mRunning.load()) pthread_setschedprio(mThread, value, true);
}

void Thread::LowPriority() { SetPriority(0); }
void Thread::NormalPriority() { SetPriority(0); }
void Thread::HighPriority() { SetPriority(10); }
void Thread::HighestPriority() { SetPriority(20); }
void Thread::TimeCriticalPriority() { SetPriority(31); }

std::string Thread::GetCurrentThreadIdentifier() {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%lX", static_cast<unsigned long>(pthread_self()));
    return buf;
}

int pthread_setschedprio(pthread_t thread, int value, bool) {
    // SCHED_OTHER admits only priority 0; other values are refused by the kernel and reported.
    sched_param param{};
    param.sched_priority = value;
    return pthread_setschedparam(thread, SCHED_OTHER, &param) == 0 ? 0 : -1;
}

Trigger::~Trigger() {
    Stop();
    JoinWait();
}

void Trigger::Pulse(bool on) {
    if (on) {
        if (!IsAlive()) Start();
    } else {
        Stop();
        JoinWait();
    }
}

void Trigger::Pulsed() {
    bool keep = ActionOnPulse();
    if (!(keep && mPeriodic.load())) Stop();
}

void Trigger::Run() {
    uint64_t next = BootTimeMs() + static_cast<uint64_t>(mSpinMs.load());
    while (!Stopped()) {
        uint64_t now = BootTimeMs();
        if (now >= next) {
            if (!Stopped()) {
                bool keep = ActionOnPulse();
                if (!keep || !mPeriodic.load()) Stop();
            }
            if (!mPeriodic.load()) break;
            next += static_cast<uint64_t>(mSpinMs.load());
            continue;
        }
        // Sleep in slices of at most 100 ms so a stop is noticed quickly.
        uint64_t slice = std::min<uint64_t>(next - now, 100);
        timeval tv{static_cast<time_t>(slice / 1000), static_cast<suseconds_t>((slice % 1000) * 1000)};
        select(0, nullptr, nullptr, nullptr, &tv);
    }
}

bool dWait(int ms) {
    if (ms > 0) {
        timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
        while (nanosleep(&ts, &ts) != 0) {
        }
    }
    return true;
}

void GetTimeNow(uint64_t& microseconds) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    microseconds = static_cast<uint64_t>(ts.tv_sec) * 1000000ULL + static_cast<uint64_t>(ts.tv_nsec) / 1000ULL;
}

uint64_t BootTimeMs() {
    timespec ts{};
    if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return 0;
    return static_cast<uint64_t>(ts.tv_sec) * 1000ULL + static_cast<uint64_t>(ts.tv_nsec) / 1000000ULL;
}

#include "foundation/Thread.h"

#include <time.h>

#include <chrono>

#include "foundation/CallbackGate.h"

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
    auto* thread = static_cast<Thread*>(self);
    CallGuarded("Thread::", thread->mName.c_str(), [thread] { thread->Run(); });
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
    microseconds =
        static_cast<uint64_t>(ts.tv_sec) * 1000000ULL + static_cast<uint64_t>(ts.tv_nsec) / 1000ULL;
}

uint64_t BootTimeMs() {
    timespec ts{};
    if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return 0;
    return static_cast<uint64_t>(ts.tv_sec) * 1000ULL +
           static_cast<uint64_t>(ts.tv_nsec) / 1000000ULL;
}

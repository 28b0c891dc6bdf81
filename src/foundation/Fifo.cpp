#include "foundation/Fifo.h"

#include "foundation/CallbackGate.h"

namespace {
constexpr const char* kTag = "Fifo::";
}  // namespace

Fifo::~Fifo() {
    Stop();
    JoinWait();
    std::deque<Job> left;
    {
        std::lock_guard lock(mQueueLock);
        left.swap(mQueue);
    }
    // Destroyed outside the lock: what a job captured may post or take locks as it goes.
}

void Fifo::Stop() {
    Thread::Stop();
    // Wakes a Fetch waiting on an empty queue so that it sees the stop.
    mEvent.Signal();
}

bool Fifo::Post(Job job, bool urgent) {
    if (!job) return false;
    std::lock_guard lock(mQueueLock);
    // Tested under the lock: once the destructor has emptied the queue nothing more goes in.
    if (Stopped()) return false;
    if (urgent)
        mQueue.push_front(std::move(job));
    else
        mQueue.push_back(std::move(job));
    if (mQueue.size() == 1) mEvent.Signal();
    return true;
}

bool Fifo::Fetch(Job& job) {
    for (;;) {
        {
            std::lock_guard lock(mQueueLock);
            if (Stopped()) return false;
            if (!mQueue.empty()) {
                job = std::move(mQueue.front());
                mQueue.pop_front();
                // Reset under the queue lock: a Post cannot slip between the test and the reset.
                if (mQueue.empty()) mEvent.Reset();
                return true;
            }
        }
        mEvent.Wait(Condition::kInfinite);
    }
}

unsigned Fifo::Count() {
    std::lock_guard lock(mQueueLock);
    return static_cast<unsigned>(mQueue.size());
}

void Fifo::Run() {
    Job job;
    while (Fetch(job)) {
        // A job that throws has lost its work; the queue goes on with the rest.
        CallGuarded(kTag, mName.c_str(), job);
        job = nullptr;  // what it captured goes now, not when the next job replaces it
    }
}

#include "transfer/SliceSender.h"

#include <exception>

#include "foundation/CallbackGate.h"
#include "foundation/Log.h"

namespace {
constexpr const char* kTag = "SliceSender::";
}

SliceSender::SliceSender() : mWorker([this] { Run(); }) {}

// Stopping takes effect between passes: the current one still runs its tasks and calls its pumps,
// and tasks posted after it began are dropped.
SliceSender::~SliceSender() {
    {
        std::lock_guard lock(mLock);
        mStop = true;
    }
    mChanged.notify_all();
    mWorker.join();
}

void SliceSender::Add(Pump pump) {
    {
        std::lock_guard lock(mLock);
        mPumps.push_back(std::move(pump));
    }
    mChanged.notify_all();
}

void SliceSender::Post(std::function<void()> task) {
    {
        std::lock_guard lock(mLock);
        mTasks.push_back(std::move(task));
    }
    mChanged.notify_all();
}

void SliceSender::Wake() {
    {
        std::lock_guard lock(mLock);
        ++mWakes;
    }
    mChanged.notify_all();
}

void SliceSender::Run() {
    std::unique_lock lock(mLock);
    while (!mStop) {
        // A wake that comes while the pumps run is seen here: their "full" may be stale already.
        const uint64_t wakes = mWakes;
        std::deque<std::function<void()>> tasks;
        tasks.swap(mTasks);
        std::list<Pump> pumps;
        pumps.swap(mPumps);
        lock.unlock();

        for (auto& task : tasks) CallGuarded(kTag, "Run: task", task);
        // What the tasks hold (an upload's claim on its target) goes now, not after the next wait.
        tasks.clear();
        bool progressed = false, throttled = false;
        for (auto it = pumps.begin(); it != pumps.end();) {
            Step step = Step::Done;  // a pump that throws is done
            CallGuarded(kTag, "Run: transfer", [&] { step = (*it)(); });
            if (step == Step::Done) {
                it = pumps.erase(it);
                continue;
            }
            progressed |= step == Step::More;
            throttled |= step == Step::Throttled;
            ++it;
        }

        lock.lock();
        const bool added = !mPumps.empty();  // pumps that arrived during the pass
        mPumps.splice(mPumps.begin(), pumps);
        if (!progressed && !added && mTasks.empty() && !mStop) {
            const size_t count = mPumps.size();
            auto changed = [&] {
                return mStop || mWakes != wakes || !mTasks.empty() || mPumps.size() != count;
            };
            if (throttled)
                mChanged.wait_for(lock, kThrottlePoll, changed);
            else
                mChanged.wait(lock, changed);
        }
    }
}

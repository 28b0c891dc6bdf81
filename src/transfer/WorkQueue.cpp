/*
 * Hands tasks from Post through one locked deque to worker threads that loop in Run. Setting mStop
 * under the same lock ends both posting and the loops. With several workers, tasks are taken in
 * posting order but may finish in another.
 */
#include "transfer/WorkQueue.h"

#include <exception>
#include <system_error>

#include "foundation/CallbackGate.h"
#include "foundation/Log.h"

namespace {
constexpr const char* kTag = "WorkQueue::";
}

WorkQueue::WorkQueue(unsigned threads) {
    for (unsigned i = 0; i < (threads == 0 ? 1 : threads); ++i) {
        try {
            mWorkers.emplace_back([this] { Run(); });
        } catch (const std::system_error& e) {
            Log::Error(kTag, "WorkQueue: cannot start a worker: %s", e.what());
            // The queue goes on with the workers it has; with none, Post refuses.
            break;
        }
    }
}

WorkQueue::~WorkQueue() {
    std::deque<std::function<void()>> dropped;  // released outside the lock: tasks own things
    {
        std::lock_guard lock(mLock);
        mStop = true;
        dropped.swap(mTasks);
    }
    mChanged.notify_all();
    for (auto& worker : mWorkers) worker.join();
}

bool WorkQueue::Post(std::function<void()> task) {
    {
        std::lock_guard lock(mLock);
        if (mStop || mWorkers.empty()) return false;
        mTasks.push_back(std::move(task));
    }
    mChanged.notify_one();
    return true;
}

void WorkQueue::Run() {
    std::unique_lock lock(mLock);
    for (;;) {
        // Tested under the lock before sleeping, so a notification sent while this worker was busy
        // is not missed.
        mChanged.wait(lock, [this] { return mStop || !mTasks.empty(); });
        if (mStop) return;
        auto task = std::move(mTasks.front());
        mTasks.pop_front();
        lock.unlock();
        CallGuarded(kTag, "Run: task", task);
        task = nullptr;  // what it holds goes before the lock is taken again
        lock.lock();
    }
}

/*
 * Worker threads share one list of ready queues under a single mutex. Post appends a task and
 * lists its queue unless the queue is already listed or has a task running; Run takes the front
 * queue, runs one task with the lock released and lists the queue again while tasks remain. So a
 * queue is in the hands of one worker at most, which keeps its tasks in order. Close only empties
 * a queue, so Run must expect listed queues without tasks.
 */
#include "transfer/PeerQueues.h"

#include <exception>
#include <system_error>

#include "foundation/CallbackGate.h"
#include "foundation/Log.h"

namespace {
constexpr const char* kTag = "PeerQueues::";
}

PeerQueues::PeerQueues(unsigned threads) {
    for (unsigned i = 0; i < (threads == 0 ? 1 : threads); ++i) {
        try {
            mWorkers.emplace_back([this] { Run(); });
        } catch (const std::system_error& e) {
            // The workers started so far carry on. Letting the exception out would destroy their
            // joinable threads along with mWorkers, which ends the process.
            Log::Error(kTag, "PeerQueues: cannot start a worker: %s", e.what());
            break;
        }
    }
}

PeerQueues::~PeerQueues() {
    std::deque<std::shared_ptr<Queue>> ready;
    {
        std::lock_guard lock(mLock);
        mStop = true;
        ready.swap(mReady);
    }
    mChanged.notify_all();
    for (auto& worker : mWorkers) worker.join();
    for (auto& queue : ready) queue->Close();  // tasks own things: released outside the lock
}

std::shared_ptr<PeerQueues::Queue> PeerQueues::Make(size_t maxQueued, size_t maxBytes) {
    return std::make_shared<Queue>(*this, maxQueued, maxBytes);
}

bool PeerQueues::Post(const std::shared_ptr<Queue>& queue, std::function<void()> task,
                      size_t bytes) {
    {
        std::lock_guard lock(mLock);
        // mBytes never exceeds mMaxBytes, so the subtraction cannot wrap, as a sum with bytes
        // could: with a limit of 100 and 70 queued, 30 more fit and 31 are refused.
        if (mStop || queue->mClosed || queue->mTasks.size() >= queue->mMax ||
            bytes > queue->mMaxBytes - queue->mBytes)
            return false;
        queue->mTasks.emplace_back(std::move(task), bytes);
        queue->mBytes += bytes;
        if (queue->mScheduled || queue->mRunning) return true;
        queue->mScheduled = true;
        mReady.push_back(queue);
    }
    mChanged.notify_one();
    return true;
}

void PeerQueues::Close(Queue& queue) {
    std::deque<std::pair<std::function<void()>, size_t>>
        dropped;  // declared first: released after the unlock
    std::lock_guard lock(mLock);
    queue.mClosed = true;
    dropped.swap(queue.mTasks);
    // Exact even while a task runs: Run took that task's cost off before starting it.
    queue.mBytes = 0;
}

void PeerQueues::Run() {
    std::unique_lock lock(mLock);
    for (;;) {
        mChanged.wait(lock, [this] { return mStop || !mReady.empty(); });
        if (mStop) return;
        std::shared_ptr<Queue> queue = std::move(mReady.front());
        mReady.pop_front();
        queue->mScheduled = false;
        if (queue->mTasks.empty()) continue;  // closed meanwhile
        std::function<void()> task = std::move(queue->mTasks.front().first);
        queue->mBytes -= queue->mTasks.front().second;
        queue->mTasks.pop_front();
        queue->mRunning = true;
        // The task may post to its own queue or close it, and both take this lock.
        lock.unlock();
        CallGuarded(kTag, "Run: task", task);
        task = nullptr;  // what it holds goes before another worker may take the queue
        lock.lock();
        queue->mRunning = false;
        // To the back: every other peer with work gets a turn before this one's next task.
        if (!queue->mTasks.empty() && !queue->mScheduled) {
            queue->mScheduled = true;
            mReady.push_back(std::move(queue));
            mChanged.notify_one();
        }
    }
}

// The peers' serial queues. Everything the file-share protocol does for one peer runs on that
// peer's queue, one task at a time and in the order posted, so the protocol's state needs no lock
// and nothing of it runs on the network library's callback thread. The workers take the queues in
// turn, one task per turn: a peer that floods the node waits behind its own backlog, never in front
// of another peer's or the gateway session's work.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

class PeerQueues {
public:
    class Queue;

    // threads: how many peers' tasks run at once (at least one).
    explicit PeerQueues(unsigned threads);
    // Drops the tasks that have not started and joins the workers (running tasks finish).
    ~PeerQueues();
    PeerQueues(const PeerQueues&) = delete;
    PeerQueues& operator=(const PeerQueues&) = delete;

    // A queue that holds at most maxQueued tasks that have not started, costing at most maxBytes
    // together (what each one costs is the poster's to say: the message it carries).
    std::shared_ptr<Queue> Make(size_t maxQueued, size_t maxBytes);

private:
    friend class Queue;
    void Run();
    bool Post(const std::shared_ptr<Queue>& queue, std::function<void()> task, size_t bytes);
    void Close(Queue& queue);

    std::mutex
        mLock;  // guards the members below and every queue's state; never held while a task runs
    std::condition_variable mChanged;
    std::deque<std::shared_ptr<Queue>> mReady;  // queues with tasks, none of them running
    bool mStop = false;
    std::vector<std::thread> mWorkers;  // last: they start once the members above exist
};

class PeerQueues::Queue : public std::enable_shared_from_this<PeerQueues::Queue> {
public:
    Queue(PeerQueues& owner, size_t maxQueued, size_t maxBytes)
        : mOwner(owner), mMax(maxQueued), mMaxBytes(maxBytes) {}
    // False, and task dropped, when the queue is full or closed.
    bool Post(std::function<void()> task, size_t bytes = 0) {
        return mOwner.Post(shared_from_this(), std::move(task), bytes);
    }
    // Drops what has not started; later posts are refused.
    void Close() { mOwner.Close(*this); }

private:
    friend class PeerQueues;
    PeerQueues& mOwner;
    const size_t mMax, mMaxBytes;
    std::deque<std::pair<std::function<void()>, size_t>> mTasks;  // with what each costs
    size_t mBytes = 0;                                            // of mTasks
    bool mScheduled = false;                                      // in the ready list
    bool mRunning = false;                                        // a worker runs one of its tasks
    bool mClosed = false;
};

// Workers for the slow requests of peers: building a folder's thumbnail archive, scanning a
// collection for a metadata sync. They run here rather than on the network library's callback
// thread or the slice sender, so that while one peer waits for its archive every other peer's
// messages and transfers keep flowing.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class WorkQueue {
public:
    // threads: how many tasks run at once (at least one).
    explicit WorkQueue(unsigned threads);
    // Drops the tasks that have not started and joins the workers (a running task finishes).
    ~WorkQueue();
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;

    // Runs task on a worker, in the order posted. False once the queue is stopping.
    bool Post(std::function<void()> task);

private:
    void Run();

    std::mutex mLock;  // guards the members below; never held while a task runs
    std::condition_variable mChanged;
    std::deque<std::function<void()>> mTasks;
    bool mStop = false;
    std::vector<std::thread> mWorkers;  // last: they start once the members above exist
};

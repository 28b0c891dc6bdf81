// The single-consumer job queue: a thread that runs each posted job in turn. The queue owns
// what it holds: a job that never runs (posted after Stop, or still queued at destruction) is
// destroyed with whatever it captured.
#pragma once

#include <deque>
#include <functional>

#include "foundation/Thread.h"

class Fifo : public Thread {
public:
    using Job = std::function<void()>;

    Fifo() { mName = "FIFO"; }
    // Finishes the job that is running, stops and joins the thread, destroys what is queued.
    ~Fifo() override;

    // Urgent jobs go to the head. False (the job destroyed unrun) when stopped or empty.
    bool Post(Job job, bool urgent = false);
    unsigned Count();
    void Stop() override;

protected:
    void Run() override;

private:
    // Blocking take for the run loop; false once stopped.
    bool Fetch(Job& job);

    Lock mQueueLock;
    std::deque<Job> mQueue;
    Condition mEvent;
};

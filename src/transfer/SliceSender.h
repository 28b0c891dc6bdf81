// The worker that feeds file slices to data channels. Each transfer is a pump that queues slices
// while its channel's buffer has room and then says so; the worker runs every pump in turn and
// sleeps while all of them wait, until a channel's buffer runs low (Wake) or a pump arrives. So
// memory stays bounded by what the channels may buffer, whatever the file sizes, the network
// library's callback thread never reads a file, and transfers of one or many peers progress
// side by side.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

class SliceSender {
public:
    enum class Step {
        More,  // queued some slices and could queue more now
        Wait,  // the channel's buffer is full: run again after a Wake
        // Held back by a budget that other channels share (the peer's or the node's queued bytes,
        // open files): no event of its own tells when there is room again, so it runs again
        // after kThrottlePoll at the latest.
        Throttled,
        Done,  // finished (or its channel is gone): drop it
    };
    static constexpr std::chrono::milliseconds kThrottlePoll{5};
    using Pump = std::function<Step()>;

    SliceSender();
    // Drops the pumps that are left and joins the worker.
    ~SliceSender();
    SliceSender(const SliceSender&) = delete;
    SliceSender& operator=(const SliceSender&) = delete;

    void Add(Pump pump);
    // Work that must not run on the callback thread (moving a received file into place).
    void Post(std::function<void()> task);
    // A channel's buffer ran low: pumps that wait run again. Any thread, never blocks.
    void Wake();

private:
    void Run();

    std::mutex mLock;  // guards the members below; never held while a pump or task runs
    std::condition_variable mChanged;
    std::list<Pump> mPumps;
    std::deque<std::function<void()>> mTasks;
    uint64_t mWakes = 0;
    bool mStop = false;
    std::thread mWorker;  // last: starts once the members above exist
};

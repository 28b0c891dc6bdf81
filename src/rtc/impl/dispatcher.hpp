// The callback thread: every user callback runs here, in posting order, without internal locks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace rtc::impl {

class Dispatcher {
public:
    // One per public object. Once sealed, no task posted for it runs any more.
    struct Gate {
        std::atomic<bool> sealed{false};
    };

    static Dispatcher& instance();

    void post(std::shared_ptr<Gate> gate, std::function<void()> task);
    // Seals the gate and waits for a task of this gate that is running right now, unless the
    // caller is that task (a callback closing its own object).
    void seal(Gate& gate);
    bool onCallbackThread() const;

private:
    Dispatcher();
    void run();

    struct Item {
        std::shared_ptr<Gate> gate;
        std::function<void()> task;
    };

    std::mutex mMutex;
    std::condition_variable mWake;
    std::condition_variable mIdle;
    std::deque<Item> mQueue;
    Gate* mRunning = nullptr;
    std::thread::id mThreadId;
};

}  // namespace rtc::impl

// A callback thread: user callbacks run here, never under an internal lock.
//
// Every public object posts through a gate of its own; a gate's tasks run in posting order. Gates
// are grouped in lanes (a lane per gate unless the owner shares one, e.g. the channels of one
// connection), and the thread serves lanes in turn, one task per turn: an object with thousands
// of tasks queued delays another lane's task by at most one task per busy lane, never by its whole
// backlog. WebSockets have a dispatcher and thread of their own, so no data channel's backlog
// stands in front of the gateway session.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace rtc::impl {

class Dispatcher {
public:
    class Gate;

    // The gates whose tasks take turns together. A lane belongs to one dispatcher.
    class Lane {
    private:
        friend class Dispatcher;
        std::deque<std::shared_ptr<Gate>> mGates;  // with tasks, in turn; under the mutex
        bool mListed = false;                      // in the dispatcher's turn order
    };

    // One per public object. Once sealed, no task posted for it runs any more.
    class Gate {
    public:
        Gate() : Gate(std::make_shared<Lane>()) {}
        explicit Gate(std::shared_ptr<Lane> lane) : lane(std::move(lane)) {}
        Gate(const Gate&) = delete;
        Gate& operator=(const Gate&) = delete;

        std::atomic<bool> sealed{false};
        const std::shared_ptr<Lane> lane;

    private:
        friend class Dispatcher;
        std::deque<std::function<void()>> mTasks;  // under the dispatcher's mutex
        bool mListed = false;                      // in its lane's turn order
    };

    // Data channels and peer connections.
    static Dispatcher& instance();
    // WebSockets.
    static Dispatcher& webSockets();

    explicit Dispatcher(const std::string& threadName);
    // Stops the thread (not from the thread itself); tasks that have not run are dropped.
    ~Dispatcher();
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    void post(std::shared_ptr<Gate> gate, std::function<void()> task);
    // Seals the gate and waits for a task of this gate that is running right now, unless the
    // caller is that task (a callback closing its own object). Its queued tasks are dropped on
    // the callback thread, at the gate's next turn. The other dispatcher's thread waits here like
    // any thread: a WebSocket callback and a data channel callback must not each wait for the
    // other's object to be released.
    void seal(Gate& gate);
    bool onCallbackThread() const;

private:
    void run();

    std::mutex mMutex;
    std::condition_variable mWake;
    std::condition_variable mIdle;
    // Lanes with tasks, in turn; each lists its gates with tasks, in turn.
    std::deque<std::shared_ptr<Lane>> mLanes;
    Gate* mRunning = nullptr;
    bool mStopping = false;
    std::thread mThread;
    std::atomic<std::thread::id> mThreadId;
};

}  // namespace rtc::impl

// Lets an owner stop callbacks that other threads deliver into it: once Close returns, no
// callback is running (except one on the closing thread itself, which may close its own gate)
// and none will start.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

class CallbackGate {
public:
    // Runs f unless the gate is closed; true when it ran. No lock is held while f runs.
    template <typename F>
    bool Run(F&& f) {
        {
            std::lock_guard lock(mMutex);
            if (mClosed) return false;
            mRunning.push_back(std::this_thread::get_id());
        }
        struct Leave {
            CallbackGate& gate;
            ~Leave() { gate.Leave(); }
        } leave{*this};
        f();
        return true;
    }

    // Closes the gate and waits for callbacks running on other threads to return.
    void Close() {
        std::unique_lock lock(mMutex);
        mClosed = true;
        const auto self = std::this_thread::get_id();
        mIdle.wait(lock, [&] {
            for (const auto& id : mRunning)
                if (id != self) return false;
            return true;
        });
    }

    bool IsClosed() {
        std::lock_guard lock(mMutex);
        return mClosed;
    }

private:
    void Leave() {
        std::lock_guard lock(mMutex);
        const auto self = std::this_thread::get_id();
        for (auto it = mRunning.begin(); it != mRunning.end(); ++it)
            if (*it == self) {
                mRunning.erase(it);
                break;
            }
        mIdle.notify_all();
    }

    std::mutex mMutex;
    std::condition_variable mIdle;
    bool mClosed = false;
    std::vector<std::thread::id> mRunning;  // one entry per callback in progress
};

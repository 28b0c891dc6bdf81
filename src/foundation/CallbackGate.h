// How the node runs code that other threads and libraries call into. Three pieces, one header:
// - CallGuarded: runs a function and catches whatever it throws, with a log line, so that no
//   exception crosses a thread entry or a callback of a library (it would end the process, or
//   unwind through C frames). Every thread body and callback wrapper here goes through it.
// - CallbackGate: for an owner that stops callbacks into an object it owns outright (a raw
//   listener, a timer's state). Once Close returns no callback is running (except one on the
//   closing thread itself, which may close its own gate) and none will start.
// - Guarded: for an object held by shared_ptr that a library calls back. The callback runs only
//   while the object exists and holds it alive meanwhile, so the object may be released from
//   inside its own callback; nothing waits for anything.
// The two lifetimes differ on purpose: the gate's owner decides when callbacks end and waits for
// them; a Guarded object ends when its last holder lets go, and a late callback finds it gone.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

// Logs "<what> failed: <detail>" under tag; never throws.
void GuardFailed(const char* tag, const char* what, const char* detail) noexcept;

// Runs f(args...); true when it returned, false (with a log line) when it threw.
template <typename F, typename... Args>
bool CallGuarded(const char* tag, const char* what, F&& f, Args&&... args) noexcept {
    try {
        std::invoke(std::forward<F>(f), std::forward<Args>(args)...);
        return true;
    } catch (const std::exception& e) {
        GuardFailed(tag, what, e.what());
    } catch (...) {
        GuardFailed(tag, what, "an exception of unknown type");
    }
    return false;
}

class CallbackGate {
public:
    // Runs f unless the gate is closed; true when it ran. No lock is held while f runs.
    template <typename F>
    bool Run(F&& f) {
        {
            std::lock_guard held(mMutex);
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

    // Run with f guarded: what f throws is logged under tag, and Run still reports that it ran.
    template <typename F>
    bool RunGuarded(const char* tag, const char* what, F&& f) {
        return Run([&] { CallGuarded(tag, what, f); });
    }

    // Closes the gate and waits for callbacks running on other threads to return.
    void Close() {
        std::unique_lock held(mMutex);
        mClosed = true;
        const auto self = std::this_thread::get_id();
        mIdle.wait(held, [&] {
            for (const auto& id : mRunning)
                if (id != self) return false;
            return true;
        });
    }

    bool IsClosed() {
        std::lock_guard held(mMutex);
        return mClosed;
    }

private:
    void Leave() {
        std::lock_guard held(mMutex);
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

// A callback for the network library on an object held by shared_ptr: f(object, args...) while
// the object exists, guarded.
template <typename T, typename F>
auto Guarded(std::weak_ptr<T> weak, const char* tag, F f) {
    return [weak = std::move(weak), tag, f = std::move(f)](auto&&... args) {
        auto self = weak.lock();
        if (!self) return;
        CallGuarded(tag, "callback", f, *self, std::forward<decltype(args)>(args)...);
    };
}

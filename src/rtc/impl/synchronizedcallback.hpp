// One user callback. It is set and reset from any thread and runs outside its lock, so it may set
// or reset itself. Calls made while no callback is set can be kept and handed over, in order, once
// one is. What a callback throws is logged and goes no further.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <tuple>

#include "log.hpp"

namespace rtc::impl {

template <typename... Args>
class synchronized_callback {
public:
    using Function = std::function<void(Args...)>;

    synchronized_callback() = default;
    synchronized_callback(const synchronized_callback&) = delete;
    synchronized_callback& operator=(const synchronized_callback&) = delete;

    synchronized_callback& operator=(Function callback) {
        Function old;
        {
            std::lock_guard lock(mMutex);
            old = std::exchange(mCallback, std::move(callback));
        }
        // old is released here, outside the lock: it may hold the last reference to its owner.
        return *this;
    }

    void reset() { *this = nullptr; }

    explicit operator bool() const {
        std::lock_guard lock(mMutex);
        return bool(mCallback);
    }

    // Runs the callback if one is set; false when none is.
    bool operator()(Args... args) const {
        Function f;
        {
            std::lock_guard lock(mMutex);
            f = mCallback;
        }
        if (!f) return false;
        guarded("Exception in user callback", [&] { f(std::move(args)...); });
        return true;
    }

    // Keeps a call for deliver().
    void store(Args... args) {
        std::lock_guard lock(mMutex);
        mStored.emplace_back(std::move(args)...);
    }

    // Runs the callback on the oldest kept call; false when there is no callback or no call.
    bool deliver() {
        Function f;
        std::optional<std::tuple<Args...>> call;
        {
            std::lock_guard lock(mMutex);
            if (!mCallback || mStored.empty()) return false;
            f = mCallback;
            call.emplace(std::move(mStored.front()));
            mStored.pop_front();
        }
        guarded("Exception in user callback", [&] { std::apply(f, std::move(*call)); });
        return true;
    }

    bool hasStored() const {
        std::lock_guard lock(mMutex);
        return !mStored.empty();
    }

    // Drops the kept calls and hands them back.
    std::deque<std::tuple<Args...>> takeStored() {
        std::lock_guard lock(mMutex);
        return std::exchange(mStored, {});
    }

private:
    mutable std::mutex mMutex;
    Function mCallback;
    std::deque<std::tuple<Args...>> mStored;
};

}  // namespace rtc::impl

// Wraps a callback of the network library for an object held by shared_ptr: the callback runs
// only while the object exists and holds it alive meanwhile, so the object may be released from
// inside its own callback; nothing thrown leaves the library's thread.
#pragma once

#include <exception>
#include <memory>
#include <utility>


namespace transfer {

template <typename T, typename F>
auto Guarded(std::weak_ptr<T> weak, const char* tag, F f) {
    return [weak = std::move(weak), tag, f = std::move(f)](auto&&... args) {
        auto self = weak.lock();
        if (!self) return;
        try {
            f(*self, std::forward<decltype(args)>(args)...);
        } catch (const std::exception& e) {
            Log::Error(tag, "callback failed: %s", e.what());
        }
    };
}

}  // namespace transfer

// What data channels and WebSockets share: their user callbacks. Internal threads report events;
// the dispatcher's callback thread runs the callbacks. Open, message and closed reports that come
// before their callback is set are kept and delivered once it is set; closed comes after every
// message.
#pragma once

#include <atomic>

#include "dispatcher.hpp"
#include "synchronizedcallback.hpp"

namespace rtc::impl {

class Channel : public std::enable_shared_from_this<Channel> {
public:
    // Callbacks run on the dispatcher's thread, in the lane given (one of its own when none is).
    explicit Channel(Dispatcher& dispatcher = Dispatcher::instance(),
                     shared_ptr<Dispatcher::Lane> lane = nullptr);
    virtual ~Channel() = default;
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Any thread. Setting a callback hands it what was kept for it.
    template <typename... Args>
    void setCallback(synchronized_callback<Args...>& slot, std::function<void(Args...)> callback) {
        slot = std::move(callback);
        if (slot.hasStored() || mClosedPending) post([](Channel& c) { c.deliverStored(); });
    }
    void resetCallbacks();

    void triggerOpen();
    void triggerClosed();
    void triggerError(string error);
    // token is released once the message has been handed to the callback, or dropped (closed,
    // released): a transport that counts its tokens knows what its callbacks have yet to take.
    void triggerMessage(message_variant message, shared_ptr<void> token = nullptr);
    void triggerBufferedAmountLow();

    // For close(): no queued or later callback runs after this; the closed callback (if any and
    // not yet delivered) runs on the calling thread before it returns.
    void sealWithClosed(bool reportClosed);
    bool sealed() const { return mGate->sealed.load(); }

    synchronized_callback<> openCallback;
    synchronized_callback<> closedCallback;
    synchronized_callback<string> errorCallback;
    synchronized_callback<message_variant, shared_ptr<void>> messageCallback;
    synchronized_callback<> bufferedAmountLowCallback;

private:
    void post(std::function<void(Channel&)> task);
    void deliverStored();  // callback thread
    void dropAfterClose();

    Dispatcher& mDispatcher;
    const shared_ptr<Dispatcher::Gate> mGate;
    std::atomic<bool> mClosedPending{false};
    std::atomic<bool> mClosedDelivered{false};
};

}  // namespace rtc::impl

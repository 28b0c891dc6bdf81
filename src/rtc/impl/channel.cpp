#include "channel.hpp"

namespace rtc::impl {

Channel::Channel(Dispatcher& dispatcher, shared_ptr<Dispatcher::Lane> lane)
    : mDispatcher(dispatcher),
      mGate(lane ? std::make_shared<Dispatcher::Gate>(std::move(lane))
                 : std::make_shared<Dispatcher::Gate>()) {}

void Channel::post(std::function<void(Channel&)> task) {
    mDispatcher.post(mGate, [self = shared_from_this(), task = std::move(task)] { task(*self); });
}

void Channel::resetCallbacks() {
    openCallback.reset();
    closedCallback.reset();
    errorCallback.reset();
    messageCallback.reset();
    bufferedAmountLowCallback.reset();
}

void Channel::triggerOpen() {
    post([](Channel& c) {
        c.openCallback.store();
        c.deliverStored();
    });
}

void Channel::triggerClosed() {
    post([](Channel& c) {
        if (c.mClosedDelivered) return;
        c.mClosedPending = true;
        c.deliverStored();
    });
}

void Channel::triggerError(string error) {
    post([error = std::move(error)](Channel& c) { c.errorCallback(error); });
}

void Channel::triggerMessage(message_variant message, shared_ptr<void> token) {
    // Kept on the callback thread, so that order holds with messages kept while no callback was
    // set.
    post([message = std::move(message), token = std::move(token)](Channel& c) mutable {
        c.messageCallback.store(std::move(message), std::move(token));
        c.deliverStored();
    });
}

void Channel::triggerBufferedAmountLow() {
    post([](Channel& c) { c.bufferedAmountLowCallback(); });
}

void Channel::deliverStored() {
    while (!sealed() && (openCallback.deliver() || messageCallback.deliver())) {
    }
    // Closed waits for the messages that arrived before it.
    if (sealed() || !mClosedPending || mClosedDelivered ||
        (messageCallback && messageCallback.hasStored()))
        return;
    dropAfterClose();
    if (!closedCallback) return;  // kept until one is set
    mClosedPending = false;
    if (!mClosedDelivered.exchange(true)) closedCallback();
    closedCallback.reset();
}

void Channel::dropAfterClose() {
    // Nothing else can follow a close: drop the other callbacks and what was kept for them, and
    // with them any reference they hold to the channel itself.
    openCallback.reset();
    openCallback.takeStored();
    messageCallback.reset();
    messageCallback.takeStored();
    errorCallback.reset();
    bufferedAmountLowCallback.reset();
}

void Channel::sealWithClosed(bool reportClosed) {
    mDispatcher.seal(*mGate);
    bool delivered = mClosedDelivered.exchange(true);
    messageCallback.takeStored();
    if (reportClosed && !delivered) closedCallback();
    resetCallbacks();
}

}  // namespace rtc::impl

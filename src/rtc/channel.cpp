/*
 * Public channel handles share ownership of an implementation object, and registering a callback
 * stores it in one of that object's slots through setCallback. Messages take a longer path: the
 * two-handler onMessage folds its handlers into one variant callback, which the single-callback
 * form wraps again to drop the delivery token.
 */
#include "rtc/channel.hpp"

#include "impl/channel.hpp"

namespace rtc {

Channel::Channel(shared_ptr<impl::Channel> impl) : mChannel(std::move(impl)) {}
Channel::~Channel() = default;

void Channel::onOpen(std::function<void()> callback) {
    mChannel->setCallback(mChannel->openCallback, std::move(callback));
}

void Channel::onClosed(std::function<void()> callback) {
    mChannel->setCallback(mChannel->closedCallback, std::move(callback));
}

void Channel::onError(std::function<void(string)> callback) {
    mChannel->setCallback(mChannel->errorCallback, std::move(callback));
}

void Channel::onMessage(std::function<void(message_variant)> callback) {
    // The delivery token stays inside: it is released once the callback returns.
    std::function<void(message_variant, shared_ptr<void>)> f;
    // An empty callback leaves f empty as well; a wrapper around it would look set and throw
    // std::bad_function_call on the first message.
    if (callback)
        f = [callback = std::move(callback)](message_variant m, shared_ptr<void>) {
            callback(std::move(m));
        };
    mChannel->setCallback(mChannel->messageCallback, std::move(f));
}

void Channel::onMessage(std::function<void(binary)> binaryCallback,
                        std::function<void(string)> stringCallback) {
    if (!binaryCallback && !stringCallback) return onMessage(nullptr);
    onMessage([binaryCallback = std::move(binaryCallback),
               stringCallback = std::move(stringCallback)](message_variant m) {
        // A binary message without a binary handler is dropped inside this branch, as
        // std::get<string> would throw on it.
        if (auto* b = std::get_if<binary>(&m)) {
            if (binaryCallback) binaryCallback(std::move(*b));
        } else if (stringCallback) {
            stringCallback(std::move(std::get<string>(m)));
        }
    });
}

void Channel::onBufferedAmountLow(std::function<void()> callback) {
    mChannel->setCallback(mChannel->bufferedAmountLowCallback, std::move(callback));
}

void Channel::resetCallbacks() {
    mChannel->resetCallbacks();
}

}  // namespace rtc

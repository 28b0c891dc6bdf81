// User callbacks of one channel. Internal threads trigger them; the callback thread runs them.
// Events that arrive before their callback is set are kept and delivered once it is set.
#pragma once

#include <deque>
#include <mutex>

#include "dispatcher.hpp"
#include "rtc/common.hpp"

namespace rtc::impl {

class ChannelCallbacks : public std::enable_shared_from_this<ChannelCallbacks> {
public:
    ChannelCallbacks() : mGate(std::make_shared<Gate>()) {}

    void setOpen(std::function<void()> f);
    void setClosed(std::function<void()> f);
    void setError(std::function<void(string)> f);
    void setMessage(std::function<void(message_variant)> f);
    void setBufferedAmountLow(std::function<void()> f);
    void reset();

    void triggerOpen();
    void triggerClosed();
    void triggerError(string error);
    // token is released once the message has been handed to the callback (or dropped).
    void triggerMessage(message_variant message, shared_ptr<void> token = nullptr);
    void triggerBufferedAmountLow();

    // For close(): no queued or later callback runs after this; the closed callback (if any and
    // not yet delivered) runs on the calling thread before it returns.
    void sealWithClosed(bool reportClosed);
    bool sealed() const { return mGate->sealed.load(); }

private:
    void post(std::function<void(ChannelCallbacks&)> task);
    void deliverOpen();
    void deliverClosed();
    void deliverMessages();

    std::shared_ptr<Gate> mGate;
    mutable std::mutex mMutex;
    std::function<void()> mOpen, mClosed, mBufferedLow;
    std::function<void(string)> mError;
    std::function<void(message_variant)> mMessage;
    bool mOpenPending = false;
    bool mClosedPending = false;
    bool mClosedDelivered = false;
    std::deque<std::pair<message_variant, shared_ptr<void>>> mPendingMessages;
};

}  // namespace rtc::impl

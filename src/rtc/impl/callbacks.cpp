/*
 * Stores a channel's user callbacks and runs them through tasks posted to the dispatcher behind
 * the object's gate. Open, closed and message events are first recorded as pending, then handed
 * over by the matching deliver method, which the setters post again when a callback arrives late.
 * Errors and low-buffer events are not kept. mMutex guards the callbacks and the pending state;
 * user code is called with it released, so a callback may set or reset callbacks itself. The
 * public Channel methods at the end forward to this object.
 */
#include "callbacks.hpp"

#include "rtc/channel.hpp"

namespace rtc::impl {

// The task holds a shared_ptr to this object, which keeps it alive while work is queued. The
// object must therefore already be owned by a shared_ptr, or shared_from_this throws.
void ChannelCallbacks::post(std::function<void(ChannelCallbacks&)> task) {
    Dispatcher::instance().post(
        mGate, [self = shared_from_this(), task = std::move(task)] { task(*self); });
}

void ChannelCallbacks::setOpen(std::function<void()> f) {
    bool pending;
    {
        std::lock_guard lock(mMutex);
        mOpen = std::move(f);
        // An open that came first is delivered by a posted task, so the setter does not run user
        // code itself. Setting null leaves the event pending.
        pending = mOpenPending && mOpen;
    }
    if (pending) post([](ChannelCallbacks& c) { c.deliverOpen(); });
}

void ChannelCallbacks::setClosed(std::function<void()> f) {
    bool pending;
    {
        std::lock_guard lock(mMutex);
        mClosed = std::move(f);
        pending = mClosedPending && mClosed;
    }
    if (pending) post([](ChannelCallbacks& c) { c.deliverClosed(); });
}

void ChannelCallbacks::setError(std::function<void(string)> f) {
    std::lock_guard lock(mMutex);
    mError = std::move(f);
}

void ChannelCallbacks::setMessage(std::function<void(message_variant)> f) {
    bool pending;
    {
        std::lock_guard lock(mMutex);
        mMessage = std::move(f);
        pending = !mPendingMessages.empty() && mMessage;
    }
    if (pending) post([](ChannelCallbacks& c) { c.deliverMessages(); });
}

void ChannelCallbacks::setBufferedAmountLow(std::function<void()> f) {
    std::lock_guard lock(mMutex);
    mBufferedLow = std::move(f);
}

// Clears the callbacks but not the pending flags or queued messages, so a callback set afterwards
// can still receive them.
void ChannelCallbacks::reset() {
    std::lock_guard lock(mMutex);
    mOpen = nullptr;
    mClosed = nullptr;
    mBufferedLow = nullptr;
    mError = nullptr;
    mMessage = nullptr;
}

void ChannelCallbacks::triggerOpen() {
    post([](ChannelCallbacks& c) {
        {
            std::lock_guard lock(c.mMutex);
            c.mOpenPending = true;
        }
        c.deliverOpen();
    });
}

void ChannelCallbacks::deliverOpen() {
    std::function<void()> f;
    {
        std::lock_guard lock(mMutex);
        if (!mOpenPending || !mOpen) return;
        // Cleared before the call, so two queued deliverOpen tasks make one call for one event.
        mOpenPending = false;
        f = mOpen;
    }
    f();
}

void ChannelCallbacks::triggerClosed() {
    post([](ChannelCallbacks& c) {
        {
            std::lock_guard lock(c.mMutex);
            // A second close before delivery just sets the same flag again; after delivery it is
            // ignored.
            if (c.mClosedDelivered) return;
            c.mClosedPending = true;
        }
        c.deliverClosed();
    });
}

void ChannelCallbacks::deliverClosed() {
    // Messages that arrived before the close come first.
    deliverMessages();
    std::function<void()> f;
    {
        std::lock_guard lock(mMutex);
        if (!mClosedPending || mClosedDelivered || (mMessage && !mPendingMessages.empty())) return;
        // With no closed callback, mClosedPending stays set and a later setClosed posts this
        // method again.
        if (mClosed) {
            mClosedPending = false;
            mClosedDelivered = true;
            f = mClosed;
        }
        // Nothing else can follow a close: drop the other callbacks, and with them any
        // reference they hold to the channel itself.
        mOpen = nullptr;
        mBufferedLow = nullptr;
        mError = nullptr;
        mMessage = nullptr;
        mOpenPending = false;
    }
    if (f && !mGate->sealed.load()) f();
    if (f) {
        std::lock_guard lock(mMutex);
        mClosed = nullptr;
    }
}

void ChannelCallbacks::triggerError(string error) {
    post([error = std::move(error)](ChannelCallbacks& c) {
        std::function<void(string)> f;
        {
            std::lock_guard lock(c.mMutex);
            // An error that finds no callback is dropped, unlike a message.
            f = c.mError;
        }
        if (f) f(error);
    });
}

void ChannelCallbacks::triggerMessage(message_variant message, shared_ptr<void> token) {
    // The message is moved into the queue on the callback thread so that order holds with
    // messages kept while no callback was set.
    auto holder = std::make_shared<std::pair<message_variant, shared_ptr<void>>>(std::move(message),
                                                                                 std::move(token));
    // The lambda's captures are const when it runs, so a message captured directly could not be
    // moved out; the shared holder allows it.
    post([holder](ChannelCallbacks& c) {
        {
            std::lock_guard lock(c.mMutex);
            c.mPendingMessages.push_back(std::move(*holder));
        }
        c.deliverMessages();
    });
}

void ChannelCallbacks::deliverMessages() {
    // Takes one message per pass and reads mMessage again each time, so replacing or clearing the
    // callback takes effect from the next message. With three queued and a reset during the first,
    // two stay queued.
    while (!mGate->sealed.load()) {
        std::function<void(message_variant)> f;
        std::pair<message_variant, shared_ptr<void>> m;
        {
            std::lock_guard lock(mMutex);
            if (!mMessage || mPendingMessages.empty()) return;
            f = mMessage;
            m = std::move(mPendingMessages.front());
            mPendingMessages.pop_front();
        }
        // m lives until the end of the pass, so its token is held until the callback has returned.
        f(std::move(m.first));
    }
}

void ChannelCallbacks::triggerBufferedAmountLow() {
    post([](ChannelCallbacks& c) {
        std::function<void()> f;
        {
            std::lock_guard lock(c.mMutex);
            f = c.mBufferedLow;
        }
        if (f) f();
    });
}

void ChannelCallbacks::sealWithClosed(bool reportClosed) {
    Dispatcher::instance().seal(*mGate);
    std::function<void()> f;
    {
        std::lock_guard lock(mMutex);
        // The gate is sealed by now, so the closed callback is called directly instead of posted.
        // The delivered flag is set even without a report, so a later sealWithClosed(true) stays
        // silent.
        if (reportClosed && !mClosedDelivered) f = mClosed;
        mClosedDelivered = true;
        mPendingMessages.clear();
    }
    if (f) f();
    reset();
}

}  // namespace rtc::impl

namespace rtc {

Channel::Channel(shared_ptr<impl::ChannelCallbacks> callbacks) : mCallbacks(std::move(callbacks)) {}
Channel::~Channel() = default;

void Channel::onOpen(std::function<void()> callback) {
    mCallbacks->setOpen(std::move(callback));
}
void Channel::onClosed(std::function<void()> callback) {
    mCallbacks->setClosed(std::move(callback));
}
void Channel::onError(std::function<void(string)> callback) {
    mCallbacks->setError(std::move(callback));
}
void Channel::onMessage(std::function<void(message_variant)> callback) {
    mCallbacks->setMessage(std::move(callback));
}
void Channel::onMessage(std::function<void(binary)> binaryCallback,
                        std::function<void(string)> stringCallback) {
    // With neither callback the slot is cleared and messages stay queued; a wrapper around two
    // empty functions would take and discard them.
    if (!binaryCallback && !stringCallback) {
        mCallbacks->setMessage(nullptr);
        return;
    }
    mCallbacks->setMessage([binaryCallback = std::move(binaryCallback),
                            stringCallback = std::move(stringCallback)](message_variant m) {
        if (auto* b = std::get_if<binary>(&m)) {
            if (binaryCallback) binaryCallback(std::move(*b));
        } else if (stringCallback) {
            stringCallback(std::move(std::get<string>(m)));
        }
    });
}
void Channel::onBufferedAmountLow(std::function<void()> callback) {
    mCallbacks->setBufferedAmountLow(std::move(callback));
}
void Channel::resetCallbacks() {
    mCallbacks->reset();
}

}  // namespace rtc

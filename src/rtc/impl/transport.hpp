// One layer of a peer connection: ICE at the bottom, DTLS on it, SCTP on top. Each layer wraps the
// one below: it sends through it and takes what it receives. Network thread only.
#pragma once

#include <functional>
#include <memory>
#include <span>

#include "rtc/common.hpp"

namespace rtc::impl {

class Transport : public std::enable_shared_from_this<Transport> {
public:
    enum class State { Disconnected, Connecting, Connected, Failed };
    using Bytes = std::span<const byte>;
    using StateCallback = std::function<void(State state)>;

    Transport(shared_ptr<Transport> lower, StateCallback stateCallback);
    virtual ~Transport() = default;
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    // Starts taking what the layer below receives.
    virtual void start();
    // Nothing goes up from this layer afterwards, neither data nor state reports; its handles go
    // with the last reference.
    void stop();
    // Sends through the layer below; false when it could not take the data.
    virtual bool send(Bytes data);
    State state() const { return mState; }

protected:
    // What the layer below received.
    virtual void incoming(Bytes data);
    // Hands data to the layer above.
    void recv(Bytes data);
    void changeState(State state);
    bool stopped() const { return mStopped; }
    // Empty while this transport is being destroyed.
    template <typename T>
    weak_ptr<T> weakSelf() {
        return std::static_pointer_cast<T>(weak_from_this().lock());
    }

    const shared_ptr<Transport> mLower;

private:
    StateCallback mStateCallback;
    std::function<void(Bytes)> mRecvCallback;
    State mState = State::Disconnected;
    bool mStopped = false;
};

}  // namespace rtc::impl

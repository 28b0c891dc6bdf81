#include "transport.hpp"

namespace rtc::impl {

Transport::Transport(shared_ptr<Transport> lower, StateCallback stateCallback)
    : mLower(std::move(lower)), mStateCallback(std::move(stateCallback)) {}

void Transport::start() {
    if (!mLower) return;
    // The layer above holds the one below, not the other way round: a released upper layer
    // simply stops receiving.
    mLower->mRecvCallback = [weak = weak_from_this()](Bytes data) {
        if (auto self = weak.lock(); self && !self->mStopped) self->incoming(data);
    };
}

void Transport::stop() {
    mStopped = true;
}

bool Transport::send(Bytes data) {
    return mLower && mLower->send(data);
}

void Transport::incoming(Bytes data) {
    recv(data);
}

void Transport::recv(Bytes data) {
    if (mRecvCallback && !mStopped) mRecvCallback(data);
}

void Transport::changeState(State state) {
    if (mState == state) return;
    mState = state;
    if (mStateCallback && !mStopped) mStateCallback(state);
}

}  // namespace rtc::impl

#include "rtc/peerconnection.hpp"

#include <ostream>

#include "impl/peerconnection.hpp"

namespace rtc {

PeerConnection::PeerConnection() : PeerConnection(Configuration{}) {}

PeerConnection::PeerConnection(Configuration config)
    : mImpl(std::make_shared<impl::PeerConnection>(std::move(config))) {}

PeerConnection::~PeerConnection() {
    // The implementation is held by a shared_ptr, so dropping this handle need not destroy it.
    // Closing explicitly ends the connection even while another owner remains.
    close();
}

void PeerConnection::close() {
    mImpl->close();
}

const Configuration* PeerConnection::config() const {
    // Points into the implementation object, so the pointer must not be used after this
    // PeerConnection is gone.
    return &mImpl->config;
}

PeerConnection::State PeerConnection::state() const {
    // A snapshot: the state may have moved on by the time the caller acts on it.
    return mImpl->state.load();
}

PeerConnection::GatheringState PeerConnection::gatheringState() const {
    return mImpl->gatheringState.load();
}

PeerConnection::SignalingState PeerConnection::signalingState() const {
    return mImpl->signalingState();
}

optional<Description> PeerConnection::localDescription() const {
    return mImpl->localDescription();
}

optional<Description> PeerConnection::remoteDescription() const {
    return mImpl->remoteDescription();
}

void PeerConnection::setLocalDescription(Description::Type type) {
    mImpl->setLocalDescription(type);
}

void PeerConnection::setRemoteDescription(Description description) {
    mImpl->setRemoteDescription(std::move(description));
}

void PeerConnection::addRemoteCandidate(Candidate candidate) {
    mImpl->addRemoteCandidate(std::move(candidate));
}

shared_ptr<DataChannel> PeerConnection::createDataChannel(string label, DataChannelInit init) {
    // An exception thrown by the implementation, for instance for an id already in use, passes
    // straight to the caller before a public handle exists.
    return std::make_shared<DataChannel>(
        mImpl->createDataChannel(std::move(label), std::move(init)));
}

uint16_t PeerConnection::maxDataChannelId() const {
    return mImpl->maxDataChannelId();
}

bool PeerConnection::isDataChannelIdFree(uint16_t id) const {
    return mImpl->isDataChannelIdFree(id);
}

shared_ptr<const QueuedBytes> PeerConnection::queuedBytes() const {
    return mImpl->channelShare.connectionQueue;
}

void PeerConnection::onDataChannel(std::function<void(shared_ptr<DataChannel>)> callback) {
    std::function<void(shared_ptr<impl::DataChannel>)> f;
    // An empty callback must leave f empty too. Wrapped in the lambda it would look like a set
    // callback and throw std::bad_function_call when the first channel arrived.
    if (callback)
        f = [callback = std::move(callback)](shared_ptr<impl::DataChannel> channel) {
            // The handle is made for this one call, so unless the callback keeps the shared_ptr,
            // the handle is destroyed when the callback returns.
            callback(std::make_shared<DataChannel>(std::move(channel)));
        };
    // The slot is handed over together with the new function instead of being assigned here, which
    // leaves the way they are exchanged to the implementation.
    mImpl->setCallback(mImpl->dataChannelCallback, std::move(f));
}

void PeerConnection::onLocalDescription(std::function<void(Description)> callback) {
    mImpl->setCallback(mImpl->localDescriptionCallback, std::move(callback));
}

void PeerConnection::onLocalCandidate(std::function<void(Candidate)> callback) {
    mImpl->setCallback(mImpl->localCandidateCallback, std::move(callback));
}

void PeerConnection::onStateChange(std::function<void(State)> callback) {
    mImpl->setCallback(mImpl->stateChangeCallback, std::move(callback));
}

void PeerConnection::onGatheringStateChange(std::function<void(GatheringState)> callback) {
    mImpl->setCallback(mImpl->gatheringStateChangeCallback, std::move(callback));
}

void PeerConnection::onSignalingStateChange(std::function<void(SignalingState)> callback) {
    mImpl->setCallback(mImpl->signalingStateChangeCallback, std::move(callback));
}

void PeerConnection::resetCallbacks() {
    mImpl->resetCallbacks();
}

std::ostream& operator<<(std::ostream& out, PeerConnection::State state) {
    // There is no default case, so a compiler can warn when a new enumerator is not handled. A
    // number cast to the enum that matches no enumerator ends at "unknown".
    switch (state) {
        case PeerConnection::State::New:
            return out << "new";
        case PeerConnection::State::Connecting:
            return out << "connecting";
        case PeerConnection::State::Connected:
            return out << "connected";
        case PeerConnection::State::Disconnected:
            return out << "disconnected";
        case PeerConnection::State::Failed:
            return out << "failed";
        case PeerConnection::State::Closed:
            return out << "closed";
    }
    return out << "unknown";
}

std::ostream& operator<<(std::ostream& out, PeerConnection::GatheringState state) {
    switch (state) {
        case PeerConnection::GatheringState::New:
            return out << "new";
        case PeerConnection::GatheringState::InProgress:
            // This differs from the WebRTC browser API, which calls the same state "gathering";
            // code comparing the texts must expect "in-progress".
            return out << "in-progress";
        case PeerConnection::GatheringState::Complete:
            return out << "complete";
    }
    return out << "unknown";
}

std::ostream& operator<<(std::ostream& out, PeerConnection::SignalingState state) {
    // These texts equal the signaling state names of the WebRTC browser API.
    switch (state) {
        case PeerConnection::SignalingState::Stable:
            return out << "stable";
        case PeerConnection::SignalingState::HaveLocalOffer:
            return out << "have-local-offer";
        case PeerConnection::SignalingState::HaveRemoteOffer:
            return out << "have-remote-offer";
        case PeerConnection::SignalingState::HaveLocalPranswer:
            return out << "have-local-pranswer";
        case PeerConnection::SignalingState::HaveRemotePranswer:
            return out << "have-remote-pranswer";
    }
    return out << "unknown";
}

}  // namespace rtc

// A WebRTC peer connection carrying data channels (ICE, DTLS 1.2, SCTP).
#pragma once

#include <iosfwd>

#include "configuration.hpp"
#include "datachannel.hpp"
#include "description.hpp"

namespace rtc {

namespace impl {
class PeerConnection;
}

class PeerConnection final {
public:
    enum class State : int { New = 0, Connecting, Connected, Disconnected, Failed, Closed };
    enum class GatheringState : int { New = 0, InProgress = 1, Complete = 2 };
    enum class SignalingState : int {
        Stable = 0,
        HaveLocalOffer = 1,
        HaveRemoteOffer = 2,
        HaveLocalPranswer = 3,
        HaveRemotePranswer = 4
    };

    PeerConnection();
    // ICE server host names are resolved here, on the calling thread; "turns:" servers are
    // accepted and skipped with a log line (TURN over TLS is not available).
    explicit PeerConnection(Configuration config);
    ~PeerConnection();  // closes the connection
    PeerConnection(const PeerConnection&) = delete;
    PeerConnection& operator=(const PeerConnection&) = delete;

    // Tears the connection down. Its data channels report closed; no callback of the connection
    // itself runs after close() returns.
    void close();

    const Configuration* config() const;
    State state() const;
    GatheringState gatheringState() const;
    SignalingState signalingState() const;
    optional<Description> localDescription() const;
    optional<Description> remoteDescription() const;

    // Creates the local offer or answer (reported through onLocalDescription) and starts
    // gathering candidates.
    void setLocalDescription(Description::Type type = Description::Type::Unspec);
    // A remote offer makes the connection answer by itself unless auto-negotiation is off.
    // Throws std::invalid_argument for a description that does not fit the signalling state.
    void setRemoteDescription(Description description);
    // Throws std::invalid_argument for a malformed candidate or before a remote description.
    void addRemoteCandidate(Candidate candidate);

    shared_ptr<DataChannel> createDataChannel(string label, DataChannelInit init = {});

    void onDataChannel(std::function<void(shared_ptr<DataChannel> dataChannel)> callback);
    void onLocalDescription(std::function<void(Description description)> callback);
    void onLocalCandidate(std::function<void(Candidate candidate)> callback);
    void onStateChange(std::function<void(State state)> callback);
    void onGatheringStateChange(std::function<void(GatheringState state)> callback);
    void onSignalingStateChange(std::function<void(SignalingState state)> callback);
    void resetCallbacks();

private:
    shared_ptr<impl::PeerConnection> mImpl;
};

std::ostream& operator<<(std::ostream& out, PeerConnection::State state);
std::ostream& operator<<(std::ostream& out, PeerConnection::GatheringState state);
std::ostream& operator<<(std::ostream& out, PeerConnection::SignalingState state);

}  // namespace rtc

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

    // A negotiated channel (init.negotiated with init.id) opens at once on that stream id; any
    // other sends an open request on a free id of its own. Throws std::invalid_argument for an id
    // above maxDataChannelId(), or one still held by a channel: open, or closed but with its
    // stream not yet reset both ways (a channel the remote side closed holds it until our own
    // reset has completed; one we closed, until the remote's reset has arrived too). A channel
    // made before the association is up on an id beyond the streams the remote side then accepts
    // reports an error and closed instead.
    shared_ptr<DataChannel> createDataChannel(string label, DataChannelInit init = {});
    // The largest usable stream id: one below the streams both sides agreed on when the SCTP
    // association was set up (the fewer of ours and the remote's, each way), and below our own
    // limit before that.
    uint16_t maxDataChannelId() const;
    // Whether createDataChannel would take id now. An id only becomes free by itself (when a
    // closing channel's stream reset completes), unless the remote side opens a channel on it.
    bool isDataChannelIdFree(uint16_t id) const;

    // The bytes queued on all of this connection's data channels; it stays valid after the
    // connection is gone.
    shared_ptr<const QueuedBytes> queuedBytes() const;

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

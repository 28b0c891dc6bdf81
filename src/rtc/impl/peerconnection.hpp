// A peer connection: its signalling, its transports (ICE → DTLS → SCTP) and its data channels.
// Members marked "network thread" are only touched there; the rest is atomic or under
// mSignalMutex. Tearing down is releasing the transports.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "datachannel.hpp"
#include "dispatcher.hpp"
#include "dtlstransport.hpp"
#include "icetransport.hpp"
#include "rtc/peerconnection.hpp"
#include "sctpreceiver.hpp"
#include "sctptransport.hpp"
#include "synchronizedcallback.hpp"

namespace rtc::impl {

class PeerConnection final : public std::enable_shared_from_this<PeerConnection> {
public:
    using State = rtc::PeerConnection::State;
    using GatheringState = rtc::PeerConnection::GatheringState;
    using SignalingState = rtc::PeerConnection::SignalingState;

    explicit PeerConnection(Configuration config);

    // Any thread.
    void setLocalDescription(Description::Type type);
    void setRemoteDescription(Description description);
    void addRemoteCandidate(Candidate candidate);
    // Throws std::invalid_argument for an id above maxDataChannelId() or one in use.
    shared_ptr<DataChannel> createDataChannel(string label, DataChannelInit init);
    uint16_t maxDataChannelId() const { return mMaxStreamId.load(); }
    bool isDataChannelIdFree(uint16_t id) const;
    // Tears the connection down; no callback of the connection runs after this returns.
    void close();
    void scheduleFlush();
    void closeChannel(shared_ptr<DataChannel> channel);
    SignalingState signalingState() const;
    optional<Description> localDescription() const;
    optional<Description> remoteDescription() const;

    // Setting a callback hands it the reports kept for it.
    template <typename... Args>
    void setCallback(synchronized_callback<Args...>& slot, std::function<void(Args...)> callback) {
        slot = std::move(callback);
        if (slot.hasStored()) post([](PeerConnection& pc) { pc.deliverStored(); });
    }
    void resetCallbacks();

    const Configuration config;
    const size_t localMaxMessage;
    const ChannelShare channelShare;
    std::atomic<State> state{State::New};
    std::atomic<GatheringState> gatheringState{GatheringState::New};

    // Reports of these three are kept until their callback is set.
    synchronized_callback<shared_ptr<DataChannel>> dataChannelCallback;
    synchronized_callback<Description> localDescriptionCallback;
    synchronized_callback<Candidate> localCandidateCallback;
    synchronized_callback<State> stateChangeCallback;
    synchronized_callback<GatheringState> gatheringStateChangeCallback;
    synchronized_callback<SignalingState> signalingStateChangeCallback;

private:
    // Callback thread.
    void post(std::function<void(PeerConnection&)> task);
    template <typename... Args>
    void trigger(synchronized_callback<Args...>& slot, Args... args);
    template <typename... Args>
    void triggerStored(synchronized_callback<Args...>& slot, Args... args);
    void deliverStored();

    // Network thread.
    void changeState(State s);
    void changeSignalingState(SignalingState s);  // under mSignalMutex
    void ensureIce(bool controlling);
    void applyRemote(Description description);
    void createLocal(Description::Type type);
    void startGathering();
    void gatheringDone();
    void localCandidate(string sdp);
    void iceStateChanged(Transport::State s);
    void maybeStartDtls();
    void dtlsStateChanged(Transport::State s);
    void sctpStateChanged(Transport::State s);
    // A transport closed (Disconnected) or failed: the connection goes with it.
    void transportEnded(Transport::State s, const char* layer);
    void sctpMessage(uint16_t stream, uint32_t ppid, Transport::Bytes data, bool end);
    void streamReset(uint16_t stream, bool byRemote);
    void attachChannel(shared_ptr<DataChannel> channel);
    void assignStream(const shared_ptr<DataChannel>& channel);
    // The channel's id lies beyond the agreed streams: it fails with an error and closes.
    void refuseStream(const shared_ptr<DataChannel>& channel, uint16_t stream);
    // Any thread. An id is taken from the moment a channel claims it until its stream has been
    // reset both ways, so a new channel never meets the old one's data or resets.
    bool takeStreamId(uint16_t id);
    void releaseStreamId(uint16_t id);
    void received(uint16_t stream, SctpReceiver::Event event);
    void openRequested(uint16_t stream, dcep::OpenRequest request);
    void flush();
    void dropChannel(uint16_t stream);
    void fail(const string& reason);
    void teardown(State finalState);
    // Wraps a network-thread member for a transport callback, which may outlive this connection.
    template <typename... Args>
    std::function<void(Args...)> callback(void (PeerConnection::*method)(Args...));

    const std::vector<IceTransport::Server> mServers;
    const shared_ptr<Dispatcher::Gate> mGate =
        std::make_shared<Dispatcher::Gate>(channelShare.lane);
    std::atomic<bool> mClosed{false};
    std::atomic<bool> mFlushScheduled{false};
    // Our own limit until the association tells the agreed one.
    std::atomic<uint16_t> mMaxStreamId{SctpTransport::kMaxStreams - 1};

    mutable std::mutex mStreamIdsMutex;
    std::set<uint16_t> mTakenStreamIds;  // guarded by mStreamIdsMutex

    mutable std::mutex mSignalMutex;  // guards the three below
    SignalingState mSignalingState = SignalingState::Stable;
    optional<Description> mLocalDescription;
    optional<Description> mRemoteDescription;

    // network thread
    shared_ptr<IceTransport> mIce;
    shared_ptr<DtlsTransport> mDtls;
    shared_ptr<SctpTransport> mSctp;
    bool mGathering = false;
    bool mIceConnected = false;
    bool mRemoteApplied = false;
    bool mSctpConnected = false;
    bool mTornDown = false;
    std::vector<Candidate> mEarlyCandidates;
    string mLocalMid;
    string mRemoteFingerprint;
    bool mDtlsClient = false;
    uint16_t mRemoteSctpPort = SctpTransport::kDefaultPort;
    size_t mSendLimit;
    SctpReceiver mReceiver;
    std::map<uint16_t, shared_ptr<DataChannel>> mStreams;
    std::vector<shared_ptr<DataChannel>> mUnassigned;
    // Streams the peer reset without a channel of ours on them; ours follows, and the id stays
    // taken until it is done.
    std::set<uint16_t> mStrayResets;
};

}  // namespace rtc::impl

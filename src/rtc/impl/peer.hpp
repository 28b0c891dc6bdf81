// Internals of peer connections and data channels. Everything marked "network thread" is only
// touched there; the rest is atomic or guarded by the named mutex.
#pragma once

#include <glib.h>
#include <openssl/ssl.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "callbacks.hpp"
#include "rtc/peerconnection.hpp"

struct _NiceAgent;
struct socket;

namespace rtc::impl {

class PeerCore;

// Largest message sent or accepted, advertised as a=max-message-size.
constexpr size_t kLocalMaxMessage = DEFAULT_MAX_MESSAGE_SIZE;

struct Outgoing {
    uint32_t ppid;
    binary data;
    size_t userSize;
};

class DataChannelCore : public std::enable_shared_from_this<DataChannelCore> {
public:
    DataChannelCore(weak_ptr<PeerCore> peer, string label, DataChannelInit init);

    bool send(message_variant data);
    // report: deliver the closed callback (unless already delivered) before returning.
    void close(bool report);

    weak_ptr<PeerCore> peer;
    shared_ptr<ChannelCallbacks> callbacks;
    const string label;
    const string protocol;
    const Reliability reliability;
    const bool negotiated;
    std::atomic<int> stream{-1};
    std::atomic<bool> open{false};
    std::atomic<bool> closed{false};
    std::atomic<size_t> buffered{0};
    std::atomic<size_t> threshold{0};
    std::atomic<size_t> maxSend{kLocalMaxMessage};

    std::mutex queueMutex;  // guards queue
    std::deque<Outgoing> queue;

    // network thread
    bool attached = false;
    bool closing = false;      // local close: reset the stream once the queue is sent
    bool resetSent = false;    // our outgoing stream reset was requested
    bool resetDone = false;    // the remote confirmed it
    bool remoteReset = false;  // the remote reset its outgoing stream
    bool awaitingAck = false;  // in-band open sent, ack not yet seen
    binary partial;            // message being reassembled
};

class PeerCallbacks : public std::enable_shared_from_this<PeerCallbacks> {
public:
    using State = PeerConnection::State;
    using GatheringState = PeerConnection::GatheringState;
    using SignalingState = PeerConnection::SignalingState;

    shared_ptr<Gate> gate = std::make_shared<Gate>();

    std::mutex mutex;
    std::function<void(shared_ptr<DataChannel>)> dataChannel;
    std::function<void(Description)> localDescription;
    std::function<void(Candidate)> localCandidate;
    std::function<void(State)> state;
    std::function<void(GatheringState)> gathering;
    std::function<void(SignalingState)> signaling;
    // Kept until their callback is set, then delivered in order.
    std::deque<shared_ptr<DataChannelCore>> pendingChannels;
    std::deque<Description> pendingDescriptions;
    std::deque<Candidate> pendingCandidates;

    void post(std::function<void(PeerCallbacks&)> task);
    void triggerDataChannel(shared_ptr<DataChannelCore> core);
    void triggerLocalDescription(Description description);
    void triggerLocalCandidate(Candidate candidate);
    void triggerState(State s);
    void triggerGathering(GatheringState s);
    void triggerSignaling(SignalingState s);
    void drain();  // callback thread
    void reset();
};

struct ResolvedServer {
    IceServer server;
    string address;
};

class PeerCore : public std::enable_shared_from_this<PeerCore> {
public:
    using State = PeerConnection::State;
    using GatheringState = PeerConnection::GatheringState;
    using SignalingState = PeerConnection::SignalingState;

    explicit PeerCore(Configuration config);
    ~PeerCore();

    // Any thread.
    void setLocalDescription(Description::Type type);
    void setRemoteDescription(Description description);
    void addRemoteCandidate(Candidate candidate);
    shared_ptr<DataChannelCore> createDataChannel(string label, DataChannelInit init);
    void close();
    void scheduleFlush();
    void closeChannel(shared_ptr<DataChannelCore> channel);

    const Configuration config;
    const size_t localMaxMessage;
    shared_ptr<PeerCallbacks> callbacks;
    std::atomic<State> state{State::New};
    std::atomic<GatheringState> gatheringState{GatheringState::New};
    std::atomic<bool> closed{false};

    mutable std::mutex signalMutex;  // guards the three below
    SignalingState signalingState = SignalingState::Stable;
    optional<Description> localDescription;
    optional<Description> remoteDescription;

    // Network-thread entry points used by the C callbacks.
    void onIceData(const char* data, size_t size);
    void onIceState(unsigned state);
    void onLocalIceCandidate(void* candidate);
    void onGatheringDone();
    bool iceSend(const char* data, int size);
    int sctpOutput(const void* data, size_t size);
    void sctpReceive(void* data, size_t size, uint16_t stream, uint32_t ppid, int flags);
    void sctpNotification(const void* data, size_t size);
    void sctpWritable();
    void sctpReadable();
    void delivered(size_t size);  // any thread: the user took a received message

private:
    void changeState(State s);
    void ensureAgent(bool controlling);
    void applyRemote(Description description);
    void createLocal(Description::Type type);
    void startGathering();
    void addCandidateNow(const Candidate& candidate);
    void maybeStartDtls();
    void runHandshake();
    void scheduleDtlsTimer();
    void onDtlsConnected();
    void startSctp();
    void onSctpConnected();
    void attachChannel(shared_ptr<DataChannelCore> channel);
    void assignStream(const shared_ptr<DataChannelCore>& channel);
    void openChannel(const shared_ptr<DataChannelCore>& channel);
    void flush();
    bool sendControl(uint16_t stream, uint32_t ppid, const binary& data);
    void trySendResets();
    void handleDcep(uint16_t stream, const binary& message);
    void remoteChannelClosed(uint16_t stream);
    void channelResetDone(uint16_t stream);
    void dropChannel(uint16_t stream);
    void doRecv();
    void fail(const string& reason);
    void teardown(State finalState);

    // network thread
    _NiceAgent* mAgent = nullptr;
    void* mAgentLink = nullptr;  // the weak reference the agent's callbacks use; owned by the agent
    unsigned mStreamId = 0;
    std::vector<ResolvedServer> mServers;
    bool mControlling = false;
    bool mGathering = false;
    bool mIceConnected = false;
    bool mRemoteApplied = false;
    std::vector<Candidate> mEarlyCandidates;
    string mLocalMid;
    string mRemoteFingerprint;
    bool mDtlsClient = false;
    SSL* mSsl = nullptr;
    BIO* mReadBio = nullptr;
    bool mDtlsDone = false;
    guint mDtlsTimer = 0;
    uint16_t mRemoteSctpPort = 5000;
    size_t mSendLimit = kLocalMaxMessage;
    struct socket* mSock = nullptr;
    uintptr_t mSctpId = 0;
    bool mSctpConnected = false;
    bool mSendBlocked = false;
    bool mTornDown = false;
    bool mTearingDown = false;
    std::map<uint16_t, shared_ptr<DataChannelCore>> mStreams;
    std::vector<shared_ptr<DataChannelCore>> mUnassigned;
    std::set<uint16_t> mPendingResets;
    std::atomic<bool> mFlushScheduled{false};
    bool mRecvScheduled = false;
    std::atomic<bool> mRecvPaused{false};
    std::atomic<size_t> mUndelivered{0};

    friend struct PeerAccess;
};

}  // namespace rtc::impl

/*
 * Ties ICE, DTLS and SCTP into one peer connection and carries data channels over them. Public
 * calls check their arguments on the caller's thread, then post the work to the network thread,
 * where each layer reports Connected to a handler here that starts the next one up; once SCTP is
 * up, waiting channels get streams and flush() sends what they hold. Signaling state and both
 * descriptions are shared between threads under mSignalMutex, the set of used stream ids under
 * mStreamIdsMutex. User callbacks are posted through the Dispatcher behind mGate, which close()
 * seals. Failure, remote close and local close meet in teardown(), which acts once.
 */
#include "peerconnection.hpp"

#include <random>
#include <stdexcept>

#include "certificate.hpp"
#include "log.hpp"
#include "network.hpp"

namespace rtc::impl {
namespace {

// Returns n random decimal digits with no leading zero, so the text is also a plain number. The 16
// digits used for the session id stay below 10^16 and so fit a signed 64-bit integer.
string randomToken(size_t n) {
    static const char* alphabet = "0123456789";
    std::random_device rd;
    string out;
    for (size_t i = 0; i < n; ++i) out += alphabet[rd() % 10];
    if (out[0] == '0') out[0] = '1';
    return out;
}

}  // namespace

// The parameter has its own name so that config in the initialisers means the member, which
// therefore has to be declared before the members built from it. A configured message size above
// the default is cut down to the default. Server names are resolved here, on the constructing
// thread, which may have to wait for them.
PeerConnection::PeerConnection(Configuration config_)
    : config(std::move(config_)),
      localMaxMessage(std::min(config.maxMessageSize.value_or(DEFAULT_MAX_MESSAGE_SIZE),
                               DEFAULT_MAX_MESSAGE_SIZE)),
      channelShare{.sharedQueue = config.sharedQueue},
      mServers(IceTransport::resolveServers(config)),
      mSendLimit(localMaxMessage),
      mReceiver(localMaxMessage, SctpTransport::kMaxStreams) {}

// ---- any thread -------------------------------------------------------------------------------

void PeerConnection::setRemoteDescription(Description description) {
    // Either a port or a mid is enough. A description with a mid but no port passes, and
    // applyRemote() then uses the default SCTP port.
    if (!description.sctpPort() && description.mid().empty())
        throw std::invalid_argument("Remote description has no data channel section");
    if (description.iceUfrag().empty() || description.icePwd().empty())
        throw std::invalid_argument("Remote description has no ICE credentials");
    if (description.fingerprint().empty())
        throw std::invalid_argument("Remote description has no sha-256 fingerprint");
    {
        // State checks, the stored description and the new signaling state share one lock, since
        // createLocal() reads the same fields on the network thread and must not see half a
        // change.
        std::lock_guard lock(mSignalMutex);
        if (mClosed.load()) throw std::logic_error("Peer connection is closed");
        Description::Type type = description.type();
        // An untyped description is read from the state: after a local offer it is the answer,
        // otherwise an offer.
        if (type == Description::Type::Unspec)
            type = mSignalingState == SignalingState::HaveLocalOffer ? Description::Type::Answer
                                                                     : Description::Type::Offer;
        if (type != Description::Type::Offer && type != Description::Type::Answer)
            throw std::invalid_argument("Unsupported description type " +
                                        Description::typeToString(type));
        // The first answer moves the state to Stable, so a second one is refused here too.
        if (type == Description::Type::Answer && mSignalingState != SignalingState::HaveLocalOffer)
            throw std::logic_error("Got an answer without a local offer");
        if (type == Description::Type::Offer && mSignalingState == SignalingState::HaveLocalOffer) {
            // Offers crossed: ours is rolled back and the remote one answered.
            RTC_LOG(Info, "Rolling back the local offer for the remote one");
            // Just the description is dropped. The ICE transport made for the offer stays, and
            // createLocal() reads the answer's credentials from that same transport.
            mLocalDescription.reset();
        }
        // A later description with the same ufrag is let through; applyRemote() then takes just
        // its candidates.
        if (mRemoteDescription && mRemoteDescription->iceUfrag() != description.iceUfrag())
            throw std::invalid_argument("ICE restart is not supported");
        // applyRemote() picks its branch by description.type(), so the type settled above has to
        // be in the description before it is copied into the task.
        description.hintType(type);
        mRemoteDescription = description;
        changeSignalingState(type == Description::Type::Offer ? SignalingState::HaveRemoteOffer
                                                              : SignalingState::Stable);
    }
    Network::instance().post(
        [self = shared_from_this(), description] { self->applyRemote(description); });
}

// Returns before anything is created. A request that does not fit the signaling state by the time
// the task runs is dropped by createLocal() without an error to the caller.
void PeerConnection::setLocalDescription(Description::Type type) {
    Network::instance().post([self = shared_from_this(), type] { self->createLocal(type); });
}

void PeerConnection::addRemoteCandidate(Candidate candidate) {
    // Checked here so that the exception reaches the caller rather than the network thread.
    if (!IceTransport::wellFormed(candidate))
        throw std::invalid_argument("Invalid ICE candidate: " + candidate.candidate());
    Network::instance().post([self = shared_from_this(), candidate] {
        // A candidate may overtake the remote description. It waits in mEarlyCandidates until
        // applyRemote() has set the credentials. The list is touched on the network thread alone
        // and needs no lock.
        if (!self->mRemoteApplied || !self->mIce)
            self->mEarlyCandidates.push_back(candidate);
        else
            self->mIce->addRemoteCandidate(candidate);
    });
}

shared_ptr<DataChannel> PeerConnection::createDataChannel(string label, DataChannelInit init) {
    // Both travel with a 16-bit length in the open request.
    if (label.size() > 0xffff || init.protocol.size() > 0xffff)
        throw std::invalid_argument("Data channel label and protocol are limited to 65535 bytes");
    if (init.id && *init.id > maxDataChannelId())
        throw std::invalid_argument("DataChannel stream id " + std::to_string(*init.id) +
                                    " is above the largest usable, " +
                                    std::to_string(maxDataChannelId()));
    // On a closed connection the channel reports closed at once, as channels of a connection
    // that closes do.
    auto channel = std::make_shared<DataChannel>(weak_from_this(), channelShare, std::move(label),
                                                 std::move(init), localMaxMessage);
    // The first channel of a connection with no descriptions starts the offer by itself. The local
    // description is stored later, on the network thread, so two channels made in quick succession
    // may both ask for one; createLocal() drops the second request.
    bool offer = false, closed = false;
    {
        std::lock_guard lock(mSignalMutex);
        closed = mClosed.load();
        offer = !closed && !config.disableAutoNegotiation && !mLocalDescription &&
                !mRemoteDescription && mSignalingState == SignalingState::Stable;
    }
    // A preset id is claimed on the calling thread, so a duplicate throws to the caller. A channel
    // without an id gets one in assignStream().
    if (auto id = channel->stream(); id && !closed && !takeStreamId(*id))
        throw std::invalid_argument("DataChannel stream id " + std::to_string(*id) +
                                    " is in use by a channel that is open or still closing");
    Network::instance().post(
        [self = shared_from_this(), channel] { self->attachChannel(channel); });
    if (offer) setLocalDescription(Description::Type::Offer);
    return channel;
}

// The answer can be out of date as soon as it is returned, as another thread may take the id.
// takeStreamId() is what decides.
bool PeerConnection::isDataChannelIdFree(uint16_t id) const {
    if (id > maxDataChannelId()) return false;
    std::lock_guard lock(mStreamIdsMutex);
    return !mTakenStreamIds.count(id);
}

// Test and claim are one step under the lock, so two threads asking for the same id cannot both
// get true.
bool PeerConnection::takeStreamId(uint16_t id) {
    std::lock_guard lock(mStreamIdsMutex);
    return mTakenStreamIds.insert(id).second;
}

// Releasing an id that is not in the set does nothing, which attachChannel() may do after
// teardown() has emptied it.
void PeerConnection::releaseStreamId(uint16_t id) {
    std::lock_guard lock(mStreamIdsMutex);
    mTakenStreamIds.erase(id);
}

void PeerConnection::close() {
    // Seal first: after this no callback of the connection runs, even the final state report.
    Dispatcher::instance().seal(*mGate);
    // mClosed changes at once, so createDataChannel() and setRemoteDescription() see the close
    // before teardown() has run. The exchange lets the first close post the teardown; after a
    // failure, teardown() has set the flag itself and nothing is posted.
    if (!mClosed.exchange(true))
        Network::instance().post([self = shared_from_this()] { self->teardown(State::Closed); });
    resetCallbacks();
}

// Many requests collapse into one pending flush. The task holds a weak pointer, so a waiting flush
// does not keep the connection alive.
void PeerConnection::scheduleFlush() {
    if (!mFlushScheduled.exchange(true))
        Network::instance().post([weak = weak_from_this()] {
            if (auto self = weak.lock()) {
                // Cleared before flush(), not after: a request made while flushing then posts
                // another task instead of being lost.
                self->mFlushScheduled = false;
                self->flush();
            }
        });
}

void PeerConnection::closeChannel(shared_ptr<DataChannel> channel) {
    Network::instance().post([self = shared_from_this(), channel] {
        auto stream = channel->stream();
        if (self->mTornDown || !self->mSctpConnected || !stream || !channel->attached()) {
            // Never opened on the wire: nothing to reset, the id is free again.
            std::erase(self->mUnassigned, channel);
            if (stream) {
                auto it = self->mStreams.find(*stream);
                // The stream may belong to another channel by now, so the entry is removed and the
                // id released only if it still holds this one.
                if (it != self->mStreams.end() && it->second == channel) {
                    self->mStreams.erase(it);
                    self->releaseStreamId(*stream);
                }
            }
            return;
        }
        // The id stays taken while the close is under way. streamReset() drops the channel and
        // frees the id once both directions have been reset.
        channel->startClosing();
        self->flush();
    });
}

PeerConnection::SignalingState PeerConnection::signalingState() const {
    std::lock_guard lock(mSignalMutex);
    return mSignalingState;
}

// Returns a copy made under the lock, so the caller can keep it while another thread replaces the
// member.
optional<Description> PeerConnection::localDescription() const {
    std::lock_guard lock(mSignalMutex);
    return mLocalDescription;
}

optional<Description> PeerConnection::remoteDescription() const {
    std::lock_guard lock(mSignalMutex);
    return mRemoteDescription;
}

// Runs on the closing thread and again with the Closed report. Dropping the callbacks also frees
// what they captured; one that holds a shared pointer to the connection would otherwise keep it
// alive.
void PeerConnection::resetCallbacks() {
    dataChannelCallback.reset();
    localDescriptionCallback.reset();
    localCandidateCallback.reset();
    stateChangeCallback.reset();
    gatheringStateChangeCallback.reset();
    signalingStateChangeCallback.reset();
    // Channels the user never received are closed rather than left open.
    for (auto& [channel] : dataChannelCallback.takeStored()) channel->close(false);
}

// ---- callback thread --------------------------------------------------------------------------

void PeerConnection::post(std::function<void(PeerConnection&)> task) {
    // The shared pointer keeps the connection, and so the callback slots that tasks refer to,
    // alive until the task is gone.
    Dispatcher::instance().post(
        mGate, [self = shared_from_this(), task = std::move(task)] { task(*self); });
}

template <typename... Args>
void PeerConnection::trigger(synchronized_callback<Args...>& slot, Args... args) {
    // The slot is captured by reference, so it must be a member of this connection, which post()
    // keeps alive. The arguments are owned by the task because it outlives this call; they are
    // moved out when it runs, so it can run once.
    post([&slot, args = std::make_tuple(std::move(args)...)](PeerConnection&) mutable {
        std::apply(slot, std::move(args));
    });
}

template <typename... Args>
void PeerConnection::triggerStored(synchronized_callback<Args...>& slot, Args... args) {
    // Unlike trigger(), the value goes into the slot first and deliverStored() hands it out, so
    // values from different slots leave in the order set there and not in the order they were
    // triggered.
    post([&slot, args = std::make_tuple(std::move(args)...)](PeerConnection& pc) mutable {
        std::apply([&slot](auto&&... a) { slot.store(std::move(a)...); }, std::move(args));
        pc.deliverStored();
    });
}

// Each round tries the slots from the left and stops at the first that delivers, so later slots
// wait for earlier ones. With one description and two candidates stored, the rounds give the
// description, the first candidate, the second, then end when nothing is delivered. The gate is
// read again each round, so a close() made inside a callback stops the rest.
void PeerConnection::deliverStored() {
    // Descriptions go out before candidates, as a remote peer needs them in that order.
    while (!mGate->sealed.load() &&
           (localDescriptionCallback.deliver() || localCandidateCallback.deliver() ||
            dataChannelCallback.deliver())) {
    }
}

// ---- network thread ---------------------------------------------------------------------------

template <typename... Args>
std::function<void(Args...)> PeerConnection::callback(void (PeerConnection::*method)(Args...)) {
    // The transports belong to the connection, so their callbacks hold it weakly; a shared pointer
    // would form a cycle. The locked pointer keeps the connection alive during the call, and a
    // call after its end does nothing.
    return [weak = weak_from_this(), method](Args... args) {
        if (auto self = weak.lock()) ((*self).*method)(std::move(args)...);
    };
}

void PeerConnection::changeState(State s) {
    State current = state.load();
    // Closed is final and Failed can be followed by nothing but Closed, so a late Connecting or
    // Connected cannot bring back an ended connection.
    if (current == s || current == State::Closed) return;
    if (current == State::Failed && s != State::Closed) return;
    state = s;
    RTC_LOG(Debug, "Peer connection state: " << s);
    post([s](PeerConnection& pc) {
        pc.stateChangeCallback(s);
        // Closed is the last report: drop the callbacks and what they hold.
        if (s == State::Closed) pc.resetCallbacks();
    });
}

// The caller must hold mSignalMutex. Reports are posted under that lock, so they are queued in the
// order of the changes.
void PeerConnection::changeSignalingState(SignalingState s) {
    mSignalingState = s;
    trigger(signalingStateChangeCallback, s);
}

// The role counts only for the call that creates the transport. If a local offer made it first,
// applyRemote() corrects the role through setControlling().
void PeerConnection::ensureIce(bool controlling) {
    if (mIce || mTornDown) return;
    // The local copy stays usable if something during start() leads to teardown(), which empties
    // mIce. The DTLS and SCTP layers are started in the same way.
    auto ice = mIce = std::make_shared<IceTransport>(
        config, mServers, controlling, callback(&PeerConnection::localCandidate),
        callback(&PeerConnection::gatheringDone), callback(&PeerConnection::iceStateChanged));
    ice->start();
}

void PeerConnection::createLocal(Description::Type type) {
    if (mTornDown) return;
    optional<Description> remote;
    {
        std::lock_guard lock(mSignalMutex);
        remote = mRemoteDescription;
        if (type == Description::Type::Unspec)
            type = mSignalingState == SignalingState::HaveRemoteOffer ? Description::Type::Answer
                                                                      : Description::Type::Offer;
        // An answer needs a remote offer to reply to, and an offer is made only once, from Stable
        // with no local description. Other requests end here quietly, as there is no caller left
        // to throw to.
        if (type == Description::Type::Answer && mSignalingState != SignalingState::HaveRemoteOffer)
            return;
        if (type == Description::Type::Offer &&
            (mSignalingState != SignalingState::Stable || mLocalDescription))
            return;
    }
    bool answer = type == Description::Type::Answer;
    // The offering side takes the controlling ICE role, the answering side the controlled one.
    ensureIce(!answer);
    Description::Fields f;
    f.type = type;
    f.sessionId = randomToken(16);
    std::tie(f.iceUfrag, f.icePwd) = mIce->localCredentials();
    f.fingerprint = localCertificate().fingerprint;
    f.sctpPort = SctpTransport::kDefaultPort;
    f.maxMessageSize = localMaxMessage;
    if (answer) {
        // remote holds a value here, because HaveRemoteOffer is entered under the same lock that
        // stores the remote description.
        f.mid = remote->mid();
        f.legacySctp = remote->legacySctp();
        f.rejectedMedia = remote->rejectedMedia();
        f.rejectedBeforeData = remote->fields().rejectedBeforeData;
        // An offer that leaves the choice to us (actpass) gets the DTLS client.
        f.role = remote->role() == Description::Role::Active ? Description::Role::Passive
                                                             : Description::Role::Active;
        // The role also fixes which stream ids assignStream() hands out. An offer marked active
        // makes us the server with odd ids; any other role makes us the client with even ones.
        mDtlsClient = f.role == Description::Role::Active;
    } else {
        f.mid = "0";
        f.role = Description::Role::ActPass;
    }
    Description local(f);
    {
        std::lock_guard lock(mSignalMutex);
        // A remote description may have come in meanwhile from another thread.
        if (answer ? mSignalingState != SignalingState::HaveRemoteOffer
                   : mSignalingState != SignalingState::Stable || mLocalDescription ||
                         mRemoteDescription)
            return;
        // localCandidate() tags candidates with this mid, so it has to be set before gathering
        // starts.
        mLocalMid = f.mid;
        mLocalDescription = local;
        changeSignalingState(answer ? SignalingState::Stable : SignalingState::HaveLocalOffer);
    }
    triggerStored(localDescriptionCallback, local);
    startGathering();
    if (answer) {
        changeState(State::Connecting);
        maybeStartDtls();
    }
}

void PeerConnection::startGathering() {
    // mGathering is not cleared again, so an answer that follows a rolled-back offer goes on with
    // the gathering already begun.
    if (mGathering || !mIce) return;
    mGathering = true;
    gatheringState = GatheringState::InProgress;
    trigger(gatheringStateChangeCallback, GatheringState::InProgress);
    if (!mIce->gather()) {
        RTC_LOG(Error, "ICE: gathering candidates failed");
        // Reports completion even though nothing was gathered, so a user who waits for Complete
        // before sending the description is not left waiting.
        gatheringDone();
    }
}

void PeerConnection::gatheringDone() {
    // The exchange keeps the report to one, whether completion comes from the transport or from a
    // failed start.
    if (gatheringState.exchange(GatheringState::Complete) == GatheringState::Complete) return;
    trigger(gatheringStateChangeCallback, GatheringState::Complete);
}

void PeerConnection::localCandidate(string sdp) {
    if (mTornDown) return;
    try {
        triggerStored(localCandidateCallback, Candidate(sdp, mLocalMid));
    } catch (const std::invalid_argument&) {
        RTC_LOG(Warning, "ICE: unusable local candidate " << sdp);
    }
}

void PeerConnection::applyRemote(Description description) {
    if (mTornDown) return;
    bool offer = description.type() == Description::Type::Offer;
    ensureIce(!offer);
    auto ice = mIce;
    // A local offer was dropped for this remote one: we answer, so we are controlled.
    if (offer) ice->setControlling(false);
    // Credentials, fingerprint, port and size limit are taken from the first remote description
    // alone; a repeated one adds candidates.
    if (!mRemoteApplied) {
        ice->setRemoteCredentials(description.iceUfrag(), description.icePwd());
        mRemoteFingerprint = description.fingerprint();
        mRemoteSctpPort =
            description.sctpPort() ? description.sctpPort() : SctpTransport::kDefaultPort;
        auto remoteMax = description.maxMessageSize();
        // No value means the protocol's default, zero means the remote sets no limit, and our own
        // limit caps the result. With localMaxMessage at 100000, a remote value of 0 gives 100000,
        // 65000 gives 65000 and 500000 gives 100000.
        size_t limit = !remoteMax        ? DEFAULT_REMOTE_MAX_MESSAGE_SIZE
                       : *remoteMax == 0 ? localMaxMessage
                                         : *remoteMax;
        mSendLimit = std::min(limit, localMaxMessage);
        // Channels made before the description still have the old limit. Later ones get the new
        // one from attachChannel() or openRequested().
        for (auto& [id, ch] : mStreams) ch->setSendLimit(mSendLimit);
        for (auto& ch : mUnassigned) ch->setSendLimit(mSendLimit);
        if (!offer) {
            // We offered actpass; the answer decides. An answer that still says actpass is taken
            // as active, as answering peers behave that way.
            mDtlsClient = description.role() == Description::Role::Passive;
        }
        mRemoteApplied = true;
    }
    for (const auto& c : description.candidates()) ice->addRemoteCandidate(c);
    for (const auto& c : mEarlyCandidates) ice->addRemoteCandidate(c);
    mEarlyCandidates.clear();
    // Comes after both candidate lists, so the transport is not told the remote is finished while
    // early candidates are still to be added.
    if (description.endOfCandidates()) ice->remoteGatheringDone();
    // With automatic negotiation off, the offer waits until the user calls setLocalDescription().
    if (offer && !config.disableAutoNegotiation) {
        createLocal(Description::Type::Answer);
    } else if (!offer) {
        changeState(State::Connecting);
        maybeStartDtls();
    }
}

void PeerConnection::iceStateChanged(Transport::State s) {
    if (mTornDown) return;
    if (s == Transport::State::Connected) {
        mIceConnected = true;
        maybeStartDtls();
    } else if (s == Transport::State::Failed) {
        // The flag separates a connection that worked and was lost from one that never came up; it
        // changes just the logged reason.
        fail(mIceConnected ? "ICE connection lost" : "ICE failed");
    }
}

void PeerConnection::maybeStartDtls() {
    // Called when ICE connects, when an answer is created and when a description is applied, since
    // these come in varying order. Whichever completes the conditions starts DTLS, and mDtls stops
    // a second start.
    if (mDtls || mTornDown || !mRemoteApplied || !mIceConnected) return;
    {
        std::lock_guard lock(mSignalMutex);
        // The local description matters because an answering side settles mDtlsClient in
        // createLocal(), before it stores that description.
        if (!mLocalDescription || !mRemoteDescription) return;
    }
    auto dtls = mDtls = std::make_shared<DtlsTransport>(
        mIce, mDtlsClient, mRemoteFingerprint, callback(&PeerConnection::dtlsStateChanged));
    dtls->start();
}

void PeerConnection::dtlsStateChanged(Transport::State s) {
    if (s != Transport::State::Connected) return transportEnded(s, "DTLS");
    if (mTornDown) return;
    auto sctp = mSctp = std::make_shared<SctpTransport>(
        mDtls, mRemoteSctpPort, callback(&PeerConnection::sctpMessage),
        callback(&PeerConnection::streamReset), callback(&PeerConnection::scheduleFlush),
        callback(&PeerConnection::sctpStateChanged));
    sctp->start();
}

void PeerConnection::sctpStateChanged(Transport::State s) {
    if (s != Transport::State::Connected) return transportEnded(s, "SCTP");
    if (mTornDown || mSctpConnected) return;
    mSctpConnected = true;
    // Ids count from zero: 1024 agreed streams make 1023 the largest id.
    mMaxStreamId = uint16_t(mSctp->streams() - 1);
    changeState(State::Connected);
    // Channels made before the association told the agreed streams may lie beyond them.
    for (auto it = mStreams.begin(); it != mStreams.end();) {
        // Copied, not bound by reference, because the entry is erased below while the channel and
        // id are still needed.
        auto [id, ch] = *it;
        if (id <= mMaxStreamId.load()) {
            ++it;
            continue;
        }
        it = mStreams.erase(it);
        refuseStream(ch, id);
    }
    auto unassigned = std::move(mUnassigned);
    mUnassigned.clear();
    // Streams are assigned before the loop below, so channels that had an id and those that just
    // got one are opened together.
    for (auto& ch : unassigned) assignStream(ch);
    for (auto& [id, ch] : mStreams) ch->open();
    flush();
}

// An orderly end from the remote side closes the connection, while a failure is reported as Failed
// before Closed. Other states are ignored.
void PeerConnection::transportEnded(Transport::State s, const char* layer) {
    if (s == Transport::State::Disconnected)
        teardown(State::Closed);
    else if (s == Transport::State::Failed)
        fail(string(layer) + " failed");
}

void PeerConnection::sctpMessage(uint16_t stream, uint32_t ppid, Transport::Bytes data, bool end) {
    auto r = mReceiver.add(stream, ppid, data, end);
    // Handled here, in the order received: data that follows an open request on its stream finds
    // the channel in place.
    if (r) received(r->stream, std::move(r->event));
}

void PeerConnection::received(uint16_t stream, SctpReceiver::Event event) {
    // teardown() empties mSctp, which is used further down.
    if (mTornDown || !mSctp) return;
    // Handled before the lookup, as the stream of a new channel has no entry yet.
    if (auto* open = std::get_if<dcep::OpenRequest>(&event)) return openRequested(stream, *open);
    auto it = mStreams.find(stream);
    auto channel = it == mStreams.end() ? nullptr : it->second;
    if (auto* oversize = std::get_if<SctpReceiver::Oversize>(&event)) {
        // Only a data message is the channel's to hear of.
        if (channel && oversize->ppid != dcep::PPID_CONTROL)
            return channel->oversize(oversize->limit);
        RTC_LOG(Warning, "SCTP: dropped a message above " << oversize->limit << " bytes on stream "
                                                          << stream);
    } else if (!channel) {
        return;
    } else if (auto* message = std::get_if<SctpReceiver::Message>(&event)) {
        channel->incoming(*mSctp, message->ppid, std::move(message->data));
    } else {
        channel->acknowledged();
    }
}

void PeerConnection::streamReset(uint16_t stream, bool byRemote) {
    auto it = mStreams.find(stream);
    if (it == mStreams.end()) {
        if (byRemote) {
            // The peer closed a channel we never had (one it gave up before ours was made): its
            // close completes only when our side follows, and until then it keeps the stream.
            if (takeStreamId(stream)) {
                // Say the peer resets stream 7, unknown here: id 7 is taken so that no new channel
                // gets it, our reset goes out, and its confirmation comes back with byRemote
                // false, finds 7 in mStrayResets and frees it. If the id was already taken,
                // nothing is done.
                mStrayResets.insert(stream);
                mSctp->resetStream(stream);
            }
        } else if (mStrayResets.erase(stream)) {
            releaseStreamId(stream);
        }
        return;
    }
    auto channel = it->second;
    if (byRemote) {
        // Our own reset follows anything still queued on the stream.
        if (channel->remoteReset()) flush();
        channel->closedByConnection();
    } else {
        channel->resetDone();
    }
    // The two resets may finish in either order. The stream is given up after the second, since
    // until then it cannot carry a new channel.
    if (channel->resetBothWays()) dropChannel(stream);
}

void PeerConnection::attachChannel(shared_ptr<DataChannel> channel) {
    channel->attach(mSendLimit);
    if (mTornDown) {
        if (auto id = channel->stream()) releaseStreamId(*id);
        channel->closedByConnection();
        return;
    }
    // Without a preset id the channel has to wait: whether ids are even or odd depends on the DTLS
    // role, and the upper bound on the association. A preset id is entered now and checked again
    // by sctpStateChanged().
    if (!channel->stream() && !mSctpConnected) {
        mUnassigned.push_back(channel);
        return;
    }
    assignStream(channel);
    if (!mSctpConnected) return;
    channel->open();
    flush();
}

void PeerConnection::assignStream(const shared_ptr<DataChannel>& channel) {
    const uint16_t max = mMaxStreamId.load();
    // The counter is wider than the id on purpose: 16 bits would wrap from 65535 to 1 and might
    // not end. A client with 0 and 2 taken tries both, then gets 4.
    if (!channel->stream()) {
        // RFC 8832: the DTLS client takes even stream ids, the server odd ones.
        for (unsigned id = mDtlsClient ? 0 : 1; id <= max && !channel->stream(); id += 2)
            if (takeStreamId(uint16_t(id))) channel->setStream(uint16_t(id));
        if (!channel->stream()) {
            channel->triggerError("No free SCTP stream");
            channel->closedByConnection();
            return;
        }
    }
    uint16_t stream = *channel->stream();
    if (stream > max) return refuseStream(channel, stream);
    // Its id was taken when the channel was made.
    mStreams.emplace(stream, channel);
}

// The channel must not be in mStreams any more, or not yet, since the entry is not removed here.
// The error goes first so the user learns the reason before the close.
void PeerConnection::refuseStream(const shared_ptr<DataChannel>& channel, uint16_t stream) {
    RTC_LOG(Warning, "DataChannel " << channel->label << ": stream " << stream
                                    << " is beyond the streams the peer accepts");
    channel->triggerError("Stream id " + std::to_string(stream) + " is above the largest usable, " +
                          std::to_string(mMaxStreamId.load()));
    channel->closedByConnection();
    releaseStreamId(stream);
}

void PeerConnection::openRequested(uint16_t stream, dcep::OpenRequest request) {
    if (!takeStreamId(stream)) {
        RTC_LOG(Warning, "DataChannel open request on stream " << stream << " which is in use");
        return;
    }
    auto channel = DataChannel::accept(weak_from_this(), channelShare, stream, std::move(request),
                                       localMaxMessage, mSendLimit);
    // Entered before control returns to the receive path, so data that follows on this stream
    // finds the channel.
    mStreams[stream] = channel;
    triggerStored(dataChannelCallback, channel);
    channel->triggerOpen();
    flush();
}

// Channels take turns, so one long queue cannot hold back the others. If A has three messages and
// B one, they go out as A, B, A, A, and a round that sends nothing ends the loop. On Blocked the
// rest stays queued for a later flush. The calls made here must not add or remove entries of
// mStreams, which is being iterated.
void PeerConnection::flush() {
    if (!mSctp || !mSctpConnected || mSctp->blocked() || mTornDown) return;
    bool progress = true;
    while (progress) {
        progress = false;
        for (auto& [stream, channel] : mStreams) {
            switch (channel->flushOne(*mSctp)) {
                case DataChannel::Flush::Blocked:
                    return;
                case DataChannel::Flush::Sent:
                    progress = true;
                    break;
                case DataChannel::Flush::Idle:
                    break;
            }
        }
    }
}

void PeerConnection::dropChannel(uint16_t stream) {
    auto it = mStreams.find(stream);
    if (it == mStreams.end()) return;
    it->second->discardQueue();
    // The entry goes before the id is released: emplace() in assignStream() does not replace an
    // existing entry, so a new channel with this id would not get in.
    mStreams.erase(it);
    releaseStreamId(stream);
}

void PeerConnection::fail(const string& reason) {
    if (mTornDown) return;
    RTC_LOG(Warning, "Peer connection failed: " << reason);
    teardown(State::Failed);
}

void PeerConnection::teardown(State finalState) {
    if (mTornDown) return;
    // Set before anything else, so handlers called from the steps below return early instead of
    // starting this again.
    mTornDown = true;
    // Needed when the end did not come from close(): new channels and descriptions are then turned
    // away as on a closed connection.
    mClosed = true;
    // Channels first: they report closed after any message already delivered.
    std::vector<shared_ptr<DataChannel>> channels = std::move(mUnassigned);
    mUnassigned.clear();
    for (auto& [id, ch] : mStreams) channels.push_back(ch);
    mStreams.clear();
    mStrayResets.clear();
    {
        std::lock_guard lock(mStreamIdsMutex);
        mTakenStreamIds.clear();
    }
    for (auto& ch : channels) {
        ch->closedByConnection();
        ch->discardQueue();
    }
    for (Transport* t : {static_cast<Transport*>(mSctp.get()), static_cast<Transport*>(mDtls.get()),
                         static_cast<Transport*>(mIce.get())})
        if (t) t->stop();
    // Released on a later turn of the network loop, since this may run inside a transport's own
    // callback. Top down: the association's abort goes out through DTLS, then close_notify tells
    // the remote side at once.
    Network::instance().post([sctp = std::move(mSctp), dtls = std::move(mDtls),
                              ice = std::move(mIce),
                              notify = finalState == State::Closed]() mutable {
        // Each layer sends through the one below, so it is released while that one still exists.
        // After a failure no shutdown is sent.
        sctp.reset();
        if (dtls && notify) dtls->shutdown();
        dtls.reset();
        ice.reset();
    });
    // A failed connection passes through Failed and then Closed, whose report drops the callbacks.
    // After close() the gate is sealed, so the state still changes but is not reported.
    if (finalState == State::Failed) changeState(State::Failed);
    changeState(State::Closed);
}

}  // namespace rtc::impl

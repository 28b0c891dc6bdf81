/*
 * Relay signalling goes in through OnOffer, OnAnswer and OnRemoteCandidate to one peer connection,
 * whose own description and candidates go back out through the gateway. File jobs live in mFiles:
 * Send and Receive make an entry under mLock and open its channel afterwards, and OnChannelOpen,
 * back on the peer's queue, attaches the job to it. Init has to run first, on an object already
 * held by a shared_ptr, since it builds the protocol and connection the other methods use. Methods
 * copy shared pointers out under mLock and call through them once it is released. Close empties
 * the shared state once, so events that come late find nothing to act on.
 */
#include "transfer/WebRtcPeer.h"

#include <charconv>
#include <exception>
#include <sstream>

#include "foundation/CallbackGate.h"
#include "foundation/Log.h"
#include "foundation/StringUtil.h"
#include "gateway/RelayMessages.h"
#include "store/JsonUtil.h"
#include "transfer/FileSender.h"
#include "transfer/PeerMessages.h"
#include "transfer/SdpEdit.h"
#include "transfer/TransferContext.h"
#include "transfer/TransferUtil.h"
#include "transfer/UploadReceiver.h"

using nlohmann::json;

namespace {
constexpr const char* kTag = "WebRtcPeer::";
// The one label that is not a file id: CloseFile, OnChannelOpen and OnChannelClosed branch on it
// before they look in mFiles.
constexpr const char* kSignalling = "signalling";
// The largest stream id before the association has told what both sides agreed on.
constexpr int kLastStreamId = 1022;

// The whole text has to be a decimal number from 1 to 65535: "3478" gives 3478, while "", "0",
// "70000" and "3478x" return false and leave port as it was.
bool ParsePort(const std::string& text, uint16_t& port) {
    unsigned v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || v == 0 || v > 65535) return false;
    port = static_cast<uint16_t>(v);
    return true;
}

template <typename T>
std::string Name(T value) {
    std::ostringstream out;
    out << value;
    return out.str();
}
}  // namespace

// Makes the queue but no connection: weak_from_this gives an empty pointer until a shared_ptr owns
// the object, so whatever hands out weak pointers waits for Init.
WebRtcPeer::WebRtcPeer(TransferContext& ctx, std::string peerId, std::string mediaId,
                       std::function<void(const std::string&)> gone)
    : mCtx(ctx),
      mPeerId(std::move(peerId)),
      mGone(std::move(gone)),
      mQueue(ctx.queues.Make(kMaxQueued, kMaxQueuedBytes)),
      mMediaId(std::move(mediaId)) {
    Log::Info(kTag, "WebRtcPeer()");
}

// Does nothing more when Close ran before. By now the weak pointers to this peer have expired, so
// a task that Post still queues is dropped rather than run on a dying object.
WebRtcPeer::~WebRtcPeer() {
    Close();
}

std::string WebRtcPeer::CollectionId() const {
    std::lock_guard lock(mLock);
    return mCollectionId;
}

std::string WebRtcPeer::Gid() const {
    std::lock_guard lock(mLock);
    return mGid;
}

// Counts real channels only: a file whose media go over the signalling channel has a stream id but
// adds nothing here. Takes mLock, which is not recursive, so callers must not hold it.
int WebRtcPeer::GetChannelCount() {
    std::lock_guard lock(mLock);
    int count = (mSignalling ? 1 : 0) + static_cast<int>(mExtraSignalling.size());
    for (const auto& [label, file] : mFiles)
        if (file.channel) ++count;
    return count;
}

// Reads only a constant and two atomics, so it needs no lock. With a timeout of 30 s, a peer that
// never connected is abandoned from second 30 on; one that did connect is abandoned only once
// mFailed is set.
bool WebRtcPeer::Abandoned(std::chrono::steady_clock::time_point now,
                           std::chrono::seconds timeout) const {
    return mFailed || (!mConnected && now - mCreated >= timeout);
}

// The answer for "signalling" is fixed at 2: Init numbers that channel before any other, and the
// counter starts from 0.
int WebRtcPeer::StreamIdOf(const std::string& label) {
    std::lock_guard lock(mLock);
    if (label == kSignalling) return mSignalling ? 2 : -1;
    auto it = mFiles.find(label);
    return it == mFiles.end() ? -1 : it->second.streamId;
}

std::vector<rtc::IceServer> WebRtcPeer::IceServers(const TurnInfo& turn) {
    std::vector<rtc::IceServer> servers;
    // The two ports are judged apart: with udpport "3478" and an empty tcpport the list holds the
    // STUN and the TURN over UDP entries and no TLS one.
    uint16_t udp = 0, tcp = 0;
    if (turn.ip.empty()) return servers;
    // Built from their parts rather than from "turn:user:pass@host:port" texts, so that a user
    // name or password holding ":" or "@" reaches the server as it is.
    if (ParsePort(turn.udpport, udp)) {
        servers.emplace_back(turn.ip, udp);
        servers.emplace_back(turn.ip, udp, turn.username, turn.password,
                             rtc::IceServer::RelayType::TurnUdp);
    }
    if (ParsePort(turn.tcpport, tcp))
        servers.emplace_back(turn.ip, tcp, turn.username, turn.password,
                             rtc::IceServer::RelayType::TurnTls);
    return servers;
}

void WebRtcPeer::Init(bool isOfferer, const std::string& remoteUser, const std::string& remoteUdid,
                      const std::string& collectionId, const std::string& gid,
                      const TurnInfo& turn) {
    Log::Debug(kTag, "Init: remote: %s, collId: %s", remoteUser, collectionId);
    // The protocol goes with this peer, so it may call the peer's own functions.
    PeerLink link;
    // These lambdas hold a bare this. A shared_ptr here would make the peer own itself through
    // mProtocol and never be destroyed.
    link.sendSignal = [this](const nlohmann::json& msg) { SendSignal(msg); };
    link.sendSignalText = [this](const std::string& text) { SendSignalText(text); };
    link.maxSignalSize = [this] { return MaxSignalSize(); };
    link.sendOn = [this](const std::string& label, SendRequest request, bool overSignalling) {
        return Send(label, std::move(request), overSignalling);
    };
    link.receiveOn = [this](const std::string& label, UploadTicket ticket, nlohmann::json ack) {
        return Receive(label, std::move(ticket), std::move(ack));
    };
    link.useSignallingFor = [this](const std::string& label) { UseSignallingFor(label); };
    link.closeFile = [this](const std::string& label) { CloseFile(label); };
    // Made before any channel exists, because OnChannelText and the failure callback in Send use
    // mProtocol without a null check.
    mProtocol = std::make_unique<FileShareProtocol>(mCtx, std::move(link), weak_from_this(), mQueue,
                                                    remoteUser, remoteUdid);
    {
        std::lock_guard lock(mLock);
        mIsOfferer = isOfferer;
        mRemoteUser = remoteUser;
        mRemoteUdid = remoteUdid;
        mCollectionId = collectionId;
        mGid = gid;
    }
    rtc::Configuration config;
    config.iceServers = IceServers(turn);
    config.sharedQueue = mCtx.queuedBytes;
    auto pc = std::make_shared<rtc::PeerConnection>(config);
    auto sendShare = std::make_shared<FileSender::PeerShare>(pc->queuedBytes());
    // The connection belongs to the peer, so its callbacks get a weak pointer; a strong one would
    // close a cycle and keep both alive.
    std::weak_ptr<WebRtcPeer> weak = weak_from_this();
    // The callbacks are set before a channel is opened or a remote description applied, as either
    // can make the library produce a description that must reach the relay.
    pc->onLocalDescription(Guarded(
        weak, kTag, [](WebRtcPeer& self, rtc::Description d) { self.OnLocalDescription(d); }));
    pc->onLocalCandidate(
        Guarded(weak, kTag, [](WebRtcPeer& self, rtc::Candidate c) { self.OnLocalCandidate(c); }));
    pc->onStateChange(Guarded(weak, kTag, [](WebRtcPeer& self, rtc::PeerConnection::State state) {
        Log::Info(kTag, "StateChange[%s]: [State: %s]", self.mPeerId, Name(state));
        // Stays true after a later disconnect, so the connect timeout in Abandoned no longer
        // applies to a peer that was up once.
        if (state == rtc::PeerConnection::State::Connected) self.mConnected = true;
        if (state == rtc::PeerConnection::State::Failed) self.mFailed = true;
    }));
    pc->onGatheringStateChange(
        Guarded(weak, kTag, [](WebRtcPeer& self, rtc::PeerConnection::GatheringState state) {
            Log::Info(kTag, "GatherStateChange[%s]: [State: %s]", self.mPeerId, Name(state));
        }));
    // Channels the remote side opens in band are not used: both sides open negotiated ones.
    pc->onDataChannel([](std::shared_ptr<rtc::DataChannel> dc) { dc->close(); });
    pc->onSignalingStateChange(
        Guarded(weak, kTag, [](WebRtcPeer& self, rtc::PeerConnection::SignalingState state) {
            Log::Info(kTag, "SignalingStateChange[%s]: [State: %s]", self.mPeerId, Name(state));
        }));
    auto signalling = std::make_shared<WebRtcChannel>(mPeerId, kSignalling, weak_from_this());
    uint16_t id = 0;
    {
        // The members are in place before the channel opens, so that its first events find
        // mSignalling. The connection is stored before NextStreamId, which asks it for its largest
        // id.
        std::lock_guard lock(mLock);
        mPeerConnection = pc;
        mSendShare = sendShare;
        mSignalling = signalling;
        id = NextStreamId();
        // The first channel of a connection without descriptions makes the library offer. The
        // node offers only when it calls; an answering node opens the channel once the remote
        // offer is set (OnOffer), or it would race the offer and might send an offer of its own as
        // its answer.
        if (!isOfferer) mSignallingId = id;
    }
    Log::Info(kTag, "CreateChannel: peerId: %s, label: %s, id: %d", mPeerId, kSignalling,
              static_cast<int>(id));
    // Opened with the lock released, since opening the first channel can run OnLocalDescription,
    // which takes mLock itself.
    if (isOfferer) signalling->Open(*pc, id);
}

// The extra channel takes the next number in the shared sequence: with signalling on 2 and one
// file on 4, it opens on 6. SendSignal keeps using the first channel; this one is kept so that
// Close can reach it.
void WebRtcPeer::AddSignallingChannel() {
    auto channel = std::make_shared<WebRtcChannel>(mPeerId, kSignalling, weak_from_this());
    std::shared_ptr<rtc::PeerConnection> pc;
    uint16_t id = 0;
    {
        std::lock_guard lock(mLock);
        // After Close there is no connection to open on, and a channel added to the list then
        // would not be closed by anyone.
        if (mClosed || !mPeerConnection) return;
        id = NextStreamId();
        if (id == 0) return;
        pc = mPeerConnection;
        mExtraSignalling.push_back(channel);
    }
    Log::Info(kTag, "CreateChannel: peerId: %s, label: %s, id: %d", mPeerId, kSignalling,
              static_cast<int>(id));
    channel->Open(*pc, id);
}

// The phone numbers the node's channels by the same rule: the next even id after the last one,
// from 2 again past the largest the association allows, passing over ids still held (a channel
// open or closing, or a file whose media go over the signalling channel). Until the ids run out
// this is 2, 4, 6, ..., as every phone counts.
uint16_t WebRtcPeer::NextStreamId() {
    const int maxId = mPeerConnection ? mPeerConnection->maxDataChannelId() : kLastStreamId + 1;
    // Rounds down to an even id: 1023 gives 1022, and 1022 stays.
    const int top = maxId - maxId % 2;
    const auto held = [&](int id) {
        if (mPeerConnection && !mPeerConnection->isDataChannelIdFree(static_cast<uint16_t>(id)))
            return true;
        // The table is searched too, because the connection cannot know of an id whose channel is
        // not open yet or that has no channel at all.
        for (const auto& [label, file] : mFiles)
            if (file.streamId == id) return true;
        return false;
    };
    int id = mNextChannelId;
    // Visits each even id up to top at most once. With top 8, last id 8, and 2 and 4 held: 10 is
    // past the top, so 2 is tried, then 4, then 6, which is returned and remembered.
    for (int n = 0; n < top / 2; ++n) {
        id = id + 2 > top ? 2 : id + 2;
        if (!held(id)) {
            mNextChannelId = id;
            return static_cast<uint16_t>(id);
        }
    }
    // Stream id 0 is never handed out, so callers can read it as "none left". The counter is not
    // moved, and a later call searches again from the same place.
    return 0;
}

// An offer goes out as the library wrote it; an answer is edited first. The ufrag is read from the
// edited answer, so the candidates sent later name the same one the remote side was told.
void WebRtcPeer::OnLocalDescription(rtc::Description description) {
    std::string sdp = description.generateSdp();
    std::string user;
    json msg;
    {
        std::lock_guard lock(mLock);
        user = mRemoteUser;
        if (!mIsOfferer) {
            sdp = SdpEdit::EditAnswer(sdp, mMediaId);
            mLocalUfrag = SdpEdit::FindUFrag(sdp);
        }
        // Built under the lock because it reads several guarded members; the relay call below
        // needs only the local copies.
        msg = relay::Description(mIsOfferer, mCollectionId, sdp, mRemoteUdid);
    }
    Log::Debug(kTag, "Sending sdp: [%s]", sdp);
    mCtx.gateway.Relay(user, std::move(msg));
}

// The ufrag is the one OnLocalDescription stored, so it is empty on the offering side, where none
// is stored.
void WebRtcPeer::OnLocalCandidate(rtc::Candidate candidate) {
    std::string user;
    json msg;
    {
        std::lock_guard lock(mLock);
        user = mRemoteUser;
        msg = relay::Candidate(std::string(candidate), mLocalUfrag, !mIsOfferer, mMediaId,
                               mRemoteUdid);
    }
    Log::Debug(kTag, "Sending local candidate: payload: [%s]", JsonUtil::Compact(msg));
    mCtx.gateway.Relay(user, std::move(msg));
}

bool WebRtcPeer::OnOffer(const std::string& sdp) {
    std::shared_ptr<rtc::PeerConnection> pc;
    std::string mediaId;
    {
        std::lock_guard lock(mLock);
        // A media id given at construction wins; otherwise the first offer sets it and later
        // offers do not change it. It has to be known before setRemoteDescription, which can lead
        // to the answer that carries it.
        if (mMediaId.empty()) mMediaId = SdpEdit::FindMediaId(sdp);
        mediaId = mMediaId;
        pc = mPeerConnection;
    }
    Log::Debug(kTag, "OnOffer: setRemoteDescription[%p], mMediaId: %s",
               static_cast<const void*>(pc.get()), mediaId);
    if (!pc) return false;
    // The library throws on a description it cannot use. Returning here leaves mSignallingId set,
    // so a later offer that is accepted still opens the signalling channel.
    try {
        pc->setRemoteDescription(
            rtc::Description(SdpEdit::EditOffer(sdp), rtc::Description::Type::Offer));
    } catch (const std::exception& e) {
        Log::Error(kTag, "OnOffer: exception: %s", e.what());
        return false;
    }
    Log::Debug(kTag, "OnOffer: after setRemoteDescription, mMediaId: %s", mediaId);
    std::shared_ptr<WebRtcChannel> signalling;
    uint16_t id = 0;
    {
        std::lock_guard lock(mLock);
        // Only the first accepted offer on the answering side opens the channel: the swap below
        // leaves 0 behind, so a repeated offer finds nothing waiting.
        if (mSignallingId != 0 && !mClosed) signalling = mSignalling;
        std::swap(id, mSignallingId);
    }
    if (signalling) signalling->Open(*pc, id);
    return true;
}

void WebRtcPeer::OnAnswer(const std::string& sdp) {
    std::shared_ptr<rtc::PeerConnection> pc;
    {
        std::lock_guard lock(mLock);
        pc = mPeerConnection;
    }
    Log::Info(kTag, "OnAnswer: setRemoteDescription[%p]", static_cast<const void*>(pc.get()));
    if (!pc) return;
    // A refused answer is only logged. The connection then does not come up by it, and Abandoned
    // reports the peer once the timeout has passed.
    try {
        pc->setRemoteDescription(rtc::Description(sdp, rtc::Description::Type::Answer));
    } catch (const std::exception& e) {
        Log::Error(kTag, "OnAnswer: exception: %s", e.what());
    }
}

void WebRtcPeer::OnRemoteCandidate(const std::string& candidate) {
    std::shared_ptr<rtc::PeerConnection> pc;
    {
        std::lock_guard lock(mLock);
        pc = mPeerConnection;
    }
    Log::Debug(kTag, "OnRemoteCandidate[%p]: received remote candidate: [%s]",
               static_cast<const void*>(pc.get()), candidate);
    if (!pc) return;
    // A malformed candidate costs only itself: the exception stops here and the connection goes on
    // with the others.
    try {
        pc->addRemoteCandidate(rtc::Candidate(candidate));
    } catch (const std::exception& e) {
        Log::Error(kTag, "OnRemoteCandidate: exception: %s", e.what());
    }
}

// --- what the protocol asks of the peer
// --------------------------------------------------------------

void WebRtcPeer::SendSignal(const json& msg) {
    // The copied pointer keeps the channel object alive while sending, even if Close takes
    // mSignalling away meanwhile. After Close the pointer is null and the message is dropped.
    std::shared_ptr<WebRtcChannel> signalling;
    {
        std::lock_guard lock(mLock);
        signalling = mSignalling;
    }
    // The text of a large message (a piece of a listing) is made only when a log takes it.
    Log::With(Log::Level::Debug, kTag,
              [&] { return StringUtil::Format("SendSignal: msg: %s", JsonUtil::Compact(msg)); });
    if (signalling) signalling->Send(JsonUtil::Compact(peer::Signal(msg)));
}

// Sends the text as given, without the peer::Signal wrapping that SendSignal adds, so the caller
// has to pass a complete message.
void WebRtcPeer::SendSignalText(const std::string& text) {
    std::shared_ptr<WebRtcChannel> signalling;
    {
        std::lock_guard lock(mLock);
        signalling = mSignalling;
    }
    if (signalling) signalling->Send(text);
}

size_t WebRtcPeer::MaxSignalSize() {
    std::shared_ptr<WebRtcChannel> signalling;
    {
        std::lock_guard lock(mLock);
        signalling = mSignalling;
    }
    // 0 means there is no signalling data channel at the moment, not that messages may be of
    // unlimited size.
    auto dc = signalling ? signalling->DataChannel() : nullptr;
    return dc ? dc->maxMessageSize() : 0;
}

WebRtcPeer::FileChannel* WebRtcPeer::NewFileChannel(const std::string& label, bool overSignalling,
                                                    Start& result) {
    // result holds the reason for whichever return comes next: Closed without a connection, NoRoom
    // when a limit is met, Started at the end.
    result = Start::Closed;
    if (mClosed || !mPeerConnection) return nullptr;
    result = Start::NoRoom;
    // Only files with a channel of their own count towards the limit: with 64 of those open a 65th
    // is refused, while media over the signalling channel still get in and need just a stream id.
    size_t open = 0;
    for (const auto& [l, file] : mFiles)
        if (file.channel) ++open;
    if (!overSignalling && open >= kMaxFileChannels) {
        Log::Info(kTag, "CreateChannel[%s]: %s has %d file channels open already", label, mPeerId,
                  static_cast<int>(open));
        return nullptr;
    }
    const uint16_t id = NextStreamId();
    if (id == 0) {
        Log::Warning(kTag, "CreateChannel[%s]: %s has no stream id left", label, mPeerId);
        return nullptr;
    }
    Log::Info(kTag, "CreateChannel: peerId: %s, label: %s, id: %d", mPeerId, label,
              static_cast<int>(id));
    // The entry is made after the last check, so a refusal leaves nothing in the table. The
    // returned pointer stays good while other labels are added, as map nodes do not move, but only
    // until this entry is erased.
    FileChannel& file = mFiles[label];
    file.overSignalling = overSignalling;
    file.streamId = id;
    if (!overSignalling)
        file.channel = std::make_shared<WebRtcChannel>(mPeerId, label, weak_from_this());
    result = Start::Started;
    return &file;
}

// Adds a range to the label's sender, making the entry, the sender and the channel when they are
// missing. For a label already in the table the entry's own overSignalling decides, not the
// argument.
PeerLink::Start WebRtcPeer::Send(const std::string& label, SendRequest request,
                                 bool overSignalling) {
    std::shared_ptr<FileSender> sender;
    std::shared_ptr<WebRtcChannel> channel, signalling;
    std::shared_ptr<rtc::PeerConnection> pc;
    bool attachNow = false;
    uint16_t id = 0;
    Start result = Start::Started;
    {
        std::lock_guard lock(mLock);
        auto it = mFiles.find(label);
        FileChannel* file = nullptr;
        if (it != mFiles.end()) {
            file = &it->second;
            // Later ranges of a media file go on the channel of the first, after it; an upload's
            // channel carries nothing else.
            if (file->receiver) return Start::NoRoom;
        } else {
            file = NewFileChannel(label, overSignalling, result);
            if (!file) return result;
            // Set only for a new entry, so a later range finds channel null below and does not
            // open the same channel twice.
            channel = file->channel;
            id = file->streamId;
            pc = mPeerConnection;
        }
        // Empty for a new entry and for one that UseSignallingFor reserved, which has a stream id
        // but no job yet.
        if (!file->sender) {
            // The sender is held by this peer's table, so its failure callback must not own the
            // peer. Post moves the report to the peer's queue, the only place mProtocol may be
            // used.
            std::weak_ptr<WebRtcPeer> weak = weak_from_this();
            file->sender = std::make_shared<FileSender>(
                mCtx, label, mRemoteUser, mSendShare,
                [weak](const SendRequest& failed, const std::string& reason) {
                    if (auto self = weak.lock())
                        self->Post([self, failed, reason] {
                            self->mProtocol->SendFailed(failed, reason);
                        });
                });
            // Media over the signalling channel start at once: it is open.
            attachNow = file->overSignalling;
            signalling = mSignalling;
        }
        sender = file->sender;
    }
    // Queued before the sender is attached or the channel opened, so the request is already there
    // when sending can begin.
    if (!sender->Queue(std::move(request))) return Start::NoRoom;
    if (attachNow) {
        auto dc = signalling ? signalling->DataChannel() : nullptr;
        // One data channel fills both places, media and control. For a file with its own channel,
        // OnChannelOpen passes two different ones.
        if (dc) sender->Attach(dc, dc, true);
    } else if (channel && pc) {
        channel->Open(*pc, id);
    }
    return result;
}

PeerLink::Start WebRtcPeer::Receive(const std::string& label, UploadTicket ticket, json ack) {
    std::shared_ptr<WebRtcChannel> channel;
    std::shared_ptr<rtc::PeerConnection> pc;
    uint16_t id = 0;
    Start result = Start::Started;
    {
        std::lock_guard lock(mLock);
        // A file that has a channel already is in transfer: one job per channel.
        if (mFiles.count(label)) return Start::NoRoom;
        FileChannel* file = NewFileChannel(label, false, result);
        if (!file) return result;
        // The receiver and the ack are stored before the channel opens, since OnChannelOpen takes
        // both from the entry.
        file->receiver = std::make_shared<UploadReceiver>(mCtx, std::move(ticket), label);
        file->ack = std::move(ack);
        channel = file->channel;
        id = file->streamId;
        pc = mPeerConnection;
    }
    channel->Open(*pc, id);
    return result;
}

// Reserves the label and its stream id before any range is sent, which keeps the numbering in
// step: with signalling on 2 and this file on 4, the next file channel opens on 6. A label already
// in the table keeps its entry.
void WebRtcPeer::UseSignallingFor(const std::string& label) {
    Log::Debug(kTag, "SetSignallingChannelForMedia: entry fileId: %s", label);
    std::lock_guard lock(mLock);
    if (mFiles.count(label)) return;
    Start result;
    NewFileChannel(label, true, result);
}

// The jobs stop before their channel closes. Call it without mLock, on an entry already taken out
// of the table.
void WebRtcPeer::StopFile(FileChannel& file) {
    if (file.sender) file.sender->Stop();
    if (file.receiver) file.receiver->Stop();
    if (file.channel) file.channel->Close();
}

void WebRtcPeer::CloseFile(const std::string& label) {
    if (label == kSignalling) {
        // The peer's own control channel: closing it ends the connection.
        SignallingGone();
        return;
    }
    FileChannel file;
    {
        std::lock_guard lock(mLock);
        Log::Info(kTag, "CloseChannel: id: %s, size: %d", label, static_cast<int>(mFiles.size()));
        auto it = mFiles.find(label);
        if (it == mFiles.end()) return;
        // Moved out and erased under the lock, then stopped without it. The close event that
        // follows finds no entry with this channel, so the file is not stopped twice.
        file = std::move(it->second);
        mFiles.erase(it);
    }
    StopFile(file);
}

// The queued task does not keep the peer alive by itself. While it runs, self does, which is why
// the channel events may capture a bare this.
void WebRtcPeer::Post(std::function<void()> task) {
    std::weak_ptr<WebRtcPeer> weak = weak_from_this();
    mQueue->Post([weak, task = std::move(task)] {
        if (auto self = weak.lock()) task();
    });
}

// Once Close has begun the owner is not told again. The lock is released before mGone, because a
// callback that ends in Close would lock mLock a second time.
void WebRtcPeer::SignallingGone() {
    {
        std::lock_guard lock(mLock);
        if (mClosed) return;
    }
    if (mGone) mGone(mPeerId);
}

// --- channel events
// -------------------------------------------------------------------------------

void WebRtcPeer::OnChannelOpen(const std::shared_ptr<WebRtcChannel>& channel) {
    // Moves from the network thread to the peer's queue; the captured channel stays valid until
    // the task has run.
    Post([this, channel] {
        if (channel->Label() == kSignalling) {
            SendSignal(peer::Greeting(GetChannelCount(), channel->StreamId(), channel->Label()));
            return;
        }
        std::shared_ptr<FileSender> sender;
        std::shared_ptr<UploadReceiver> receiver;
        std::shared_ptr<WebRtcChannel> signalling;
        json ack;
        {
            std::lock_guard lock(mLock);
            auto it = mFiles.find(channel->Label());
            // The label alone is not enough: the file may have been closed and its label taken by
            // a newer channel while this task waited. A stale event must not touch the newer job.
            if (it == mFiles.end() || it->second.channel != channel) return;
            sender = it->second.sender;
            receiver = it->second.receiver;
            ack = it->second.ack;
            signalling = mSignalling;
        }
        // Sent outside the block above because GetChannelCount and SendSignal both take mLock.
        SendSignal(peer::Greeting(GetChannelCount(), channel->StreamId(), channel->Label()));
        auto sdc = signalling ? signalling->DataChannel() : nullptr;
        if (sender) sender->Attach(channel->DataChannel(), sdc, false);
        if (receiver) {
            // The receiver is attached before the ack goes out, so whatever the remote side sends
            // on reading the ack finds it ready.
            receiver->Attach(channel->DataChannel(), sdc);
            SendSignal(ack);
        }
    });
}

void WebRtcPeer::OnChannelClosed(const std::shared_ptr<WebRtcChannel>& channel) {
    Post([this, channel] {
        Log::Debug(kTag, "OnChannelClosed[%s], peer: %s", channel->Label(), mPeerId);
        // Compares the label only, so the close of a channel from AddSignallingChannel reports the
        // peer as gone as well.
        if (channel->Label() == kSignalling) {
            SignallingGone();
            return;
        }
        FileChannel file;
        {
            std::lock_guard lock(mLock);
            auto it = mFiles.find(channel->Label());
            // No entry, or one with another channel, means CloseFile or Close has already taken
            // this file and will stop it.
            if (it == mFiles.end() || it->second.channel != channel) return;
            file = std::move(it->second);
            mFiles.erase(it);
        }
        StopFile(file);
    });
}

void WebRtcPeer::OnChannelText(const std::shared_ptr<WebRtcChannel>& channel, std::string text) {
    Log::Debug(kTag, "onMessage[%s]: peer: %s, msg: %s", channel->Label(), mPeerId, text);
    json msg;
    if (!JsonUtil::ParseText(text, msg, "data-channel message") || !msg.is_object()) {
        Log::Warning(kTag, "onMessage[%s]: dropped: not a JSON object", channel->Label());
        return;
    }
    const std::string type = transfer::Member(msg, peer::key::kType);
    // Handled here rather than on the queue, so that the header keeps its place before the slices,
    // which OnChannelBinary takes on the same thread.
    if (type == "file") {
        std::shared_ptr<UploadReceiver> receiver;
        {
            std::lock_guard lock(mLock);
            auto it = mFiles.find(channel->Label());
            if (it != mFiles.end() && it->second.channel == channel) receiver = it->second.receiver;
        }
        if (receiver)
            receiver->OnHeader(msg);
        else
            Log::Warning(kTag, "FileReceive[%s]: dropped: no upload was accepted on this channel",
                         channel->Label());
        return;
    }
    if (type != "signal") return;
    // Indexing a missing key gives null, which the object check below drops together with texts,
    // numbers and arrays.
    json m = std::move(msg[peer::key::kMsg]);
    if (!m.is_object()) {
        Log::Warning(kTag, "onMessage[%s]: dropped: signal without a message object",
                     channel->Label());
        return;
    }
    // The length of the raw text goes along because the parsed message no longer tells it.
    mProtocol->Deliver(channel->Label(), std::move(m), text.size());
}

void WebRtcPeer::OnChannelBinary(const std::shared_ptr<WebRtcChannel>& channel, rtc::binary data) {
    // The receiver is looked up for each slice and held by a shared pointer, so a CloseFile on
    // another thread cannot destroy it in the middle of OnData.
    std::shared_ptr<UploadReceiver> receiver;
    {
        std::lock_guard lock(mLock);
        auto it = mFiles.find(channel->Label());
        if (it != mFiles.end() && it->second.channel == channel) receiver = it->second.receiver;
    }
    if (receiver)
        receiver->OnData(data);
    else
        Log::Warning(kTag, "ERROR: FP NULL, returning");
}

void WebRtcPeer::Close() {
    std::map<std::string, FileChannel> files;
    std::shared_ptr<WebRtcChannel> signalling;
    std::vector<std::shared_ptr<WebRtcChannel>> extra;
    std::shared_ptr<rtc::PeerConnection> pc;
    {
        std::lock_guard lock(mLock);
        // The first caller does the work and later ones return at once, the destructor included.
        if (mClosed) return;
        mClosed = true;
        // Everything is taken out under the lock and closed without it. From here on
        // NewFileChannel answers Closed and SendSignal finds no channel; a job still reaches the
        // signalling data channel it was given at Attach.
        files.swap(mFiles);
        signalling = std::move(mSignalling);
        extra.swap(mExtraSignalling);
        pc = std::move(mPeerConnection);
    }
    mQueue->Close();
    Log::Debug(kTag, "WebRtcPeer: Dest: entry: [%p], channel size: %d",
               static_cast<const void*>(this), static_cast<int>(files.size()));
    // File channels first: their activity entries complete while the signalling channel can still
    // carry a "close".
    for (auto& [label, file] : files) StopFile(file);
    for (auto& channel : extra) channel->Close();
    if (signalling) signalling->Close();
    Log::Debug(kTag, "WebRtcPeer: Dest: EXIT: [%p], channel size: %d",
               static_cast<const void*>(this), 0);
    // Last, because the channels closed above run over this connection.
    if (pc) pc->close();
}

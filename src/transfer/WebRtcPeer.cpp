#include "transfer/WebRtcPeer.h"

#include <charconv>
#include <exception>
#include <sstream>

#include "store/AppUtil.h"
#include "store/JsonUtil.h"
#include "transfer/Guarded.h"
#include "transfer/TransferContext.h"
#include "transfer/WebRtcChannel.h"

using nlohmann::json;
using transfer::Guarded;

namespace {
constexpr const char* kTag = "WebRtcPeer::";
// Offers remembered per peer for their accept-acks; an app that never confirms its offers
// cannot grow the set without end.
constexpr size_t kMaxOffers = 4096;

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
    if (from.empty() || from == to) return;
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// The text after the first start marker up to the next end marker (or the end of the text).
std::string Between(const std::string& text, const std::string& start, const std::string& end) {
    const size_t from = text.find(start);
    if (from == std::string::npos) return "";
    const size_t begin = from + start.size();
    const size_t stop = text.find(end, begin);
    return text.substr(begin, stop == std::string::npos ? std::string::npos : stop - begin);
}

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

WebRtcPeer::WebRtcPeer(TransferContext& ctx, std::string peerId, std::string mediaId)
    : mCtx(ctx), mPeerId(std::move(peerId)), mMediaId(std::move(mediaId)) {
    AppUtil::LogMe(kTag, "WebRtcPeer()");
}

WebRtcPeer::~WebRtcPeer() {
    Close();
}

std::string WebRtcPeer::RemoteUser() const {
    std::lock_guard lock(mLock);
    return mRemoteUser;
}

std::string WebRtcPeer::RemoteUdid() const {
    std::lock_guard lock(mLock);
    return mRemoteUdid;
}

std::string WebRtcPeer::CollectionId() const {
    std::lock_guard lock(mLock);
    return mCollectionId;
}

std::string WebRtcPeer::Gid() const {
    std::lock_guard lock(mLock);
    return mGid;
}

std::vector<rtc::IceServer> WebRtcPeer::IceServers(const TurnInfo& turn) {
    std::vector<rtc::IceServer> servers;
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

std::string WebRtcPeer::FindUFrag(const std::string& sdp) {
    return Between(sdp, "a=ice-ufrag:", "\r\n");
}

std::string WebRtcPeer::FindMediaId(const std::string& sdp) {
    const std::string group = Between(sdp, "a=group:", "\r\n");
    const size_t space = group.find(' ');
    if (space == std::string::npos) return "";
    const std::string ids = group.substr(space + 1);
    return ids.substr(0, ids.find(' '));
}

std::string WebRtcPeer::EditAnswer(const std::string& sdp, const std::string& mediaId) {
    std::string text = sdp;
    ReplaceAll(text, "setup:actpass", "setup:active");
    const std::string own = FindMediaId(text);
    if (!own.empty() && !mediaId.empty()) {
        ReplaceAll(text, "a=group:BUNDLE " + own + "\r\n", "a=group:BUNDLE " + mediaId + "\r\n");
        ReplaceAll(text, "a=mid:" + own + "\r\n", "a=mid:" + mediaId + "\r\n");
    }
    ReplaceAll(text, "a=bundle-only\r\n", "");
    ReplaceAll(text, "a=sendrecv\r\n", "");
    return text;
}

void WebRtcPeer::Init(bool isOfferer, const std::string& remoteUser, const std::string& remoteUdid,
                      const std::string& collectionId, const std::string& gid,
                      const TurnInfo& turn) {
    AppUtil::LogMe(kTag, "Init: remote: %s, collId: %s", remoteUser, collectionId);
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
    auto pc = std::make_shared<rtc::PeerConnection>(config);
    std::weak_ptr<WebRtcPeer> weak = weak_from_this();
    pc->onLocalDescription(Guarded(
        weak, kTag, [](WebRtcPeer& self, rtc::Description d) { self.OnLocalDescription(d); }));
    pc->onLocalCandidate(
        Guarded(weak, kTag, [](WebRtcPeer& self, rtc::Candidate c) { self.OnLocalCandidate(c); }));
    pc->onStateChange(Guarded(weak, kTag, [](WebRtcPeer& self, rtc::PeerConnection::State state) {
        AppUtil::LogMe(kTag, "StateChange[%s]: [State: %s]", self.mPeerId, Name(state));
    }));
    pc->onGatheringStateChange(
        Guarded(weak, kTag, [](WebRtcPeer& self, rtc::PeerConnection::GatheringState state) {
            AppUtil::LogMe(kTag, "GatherStateChange[%s]: [State: %s]", self.mPeerId, Name(state));
        }));
    // Channels the remote side opens in band are not used: both sides open negotiated ones.
    pc->onDataChannel([](std::shared_ptr<rtc::DataChannel> dc) { dc->close(); });
    pc->onSignalingStateChange(
        Guarded(weak, kTag, [](WebRtcPeer& self, rtc::PeerConnection::SignalingState state) {
            AppUtil::LogMe(kTag, "SignalingStateChange[%s]: [State: %s]", self.mPeerId,
                           Name(state));
        }));
    std::lock_guard lock(mLock);
    mPeerConnection = std::move(pc);
}

void WebRtcPeer::OnLocalDescription(rtc::Description description) {
    std::string sdp = description.generateSdp();
    json msg;
    {
        std::lock_guard lock(mLock);
        if (!mIsOfferer) {
            sdp = EditAnswer(sdp, mMediaId);
            mLocalUfrag = FindUFrag(sdp);
        }
        msg = {{"req_id", AppUtil::GUID()},
               {"session", "peer_connection"},
               {"collection_id", mCollectionId},
               {"data", {{"type", mIsOfferer ? "offer" : "answer"}, {"sdp", sdp}}},
               {"type", mIsOfferer ? "offer" : "answer"}};
        if (!mIsOfferer) {
            msg["response"] = "accept";
            msg["toudid"] = mRemoteUdid;
            // Routed to the asking device only: the user's other devices have no use for it.
            msg["to_udid"] = mRemoteUdid;
        }
    }
    AppUtil::LogMe(kTag, "Sending sdp: [%s]", sdp);
    mCtx.gateway.Relay(RemoteUser(), std::move(msg));
}

void WebRtcPeer::OnLocalCandidate(rtc::Candidate candidate) {
    std::string text = std::string(candidate);
    for (size_t at = text.find("a="); at != std::string::npos; at = text.find("a="))
        text.erase(at, 2);
    json msg;
    {
        std::lock_guard lock(mLock);
        if (!mLocalUfrag.empty()) text += " ufrag " + mLocalUfrag;
        json c = {{"candidate", text}};
        if (!mIsOfferer) {
            c["sdpMLineIndex"] = 0;
            c["sdpMid"] = mMediaId;
        }
        msg = {{"req_id", AppUtil::GUID()},
               {"session", "peer_connection"},
               {"type", "candidate"},
               {"candidate", c}};
        msg["to_udid"] = mRemoteUdid;
    }
    AppUtil::LogMe(kTag, "Sending local candidate: payload: [%s]", JsonUtil::Compact(msg));
    mCtx.gateway.Relay(RemoteUser(), std::move(msg));
}

bool WebRtcPeer::OnOffer(const std::string& sdp) {
    std::shared_ptr<rtc::PeerConnection> pc;
    std::string mediaId;
    {
        std::lock_guard lock(mLock);
        if (mMediaId.empty()) mMediaId = FindMediaId(sdp);
        mediaId = mMediaId;
        pc = mPeerConnection;
    }
    AppUtil::LogMe(kTag, "OnOffer: setRemoteDescription[%p], mMediaId: %s",
                   static_cast<const void*>(pc.get()), mediaId);
    if (!pc) return false;
    // The remote side is the DTLS server; the node answers as client.
    std::string offer = sdp;
    ReplaceAll(offer, "a=setup:actpass", "a=setup:passive");
    try {
        pc->setRemoteDescription(rtc::Description(offer, rtc::Description::Type::Offer));
    } catch (const std::exception& e) {
        AppUtil::LogMe(kTag, "OnOffer: exception: %s", e.what());
        return false;
    }
    AppUtil::LogMe(kTag, "OnOffer: after setRemoteDescription, mMediaId: %s", mediaId);
    return true;
}

void WebRtcPeer::OnAnswer(const std::string& sdp) {
    std::shared_ptr<rtc::PeerConnection> pc;
    {
        std::lock_guard lock(mLock);
        pc = mPeerConnection;
    }
    AppUtil::LogMe(kTag, "OnAnswer: setRemoteDescription[%p]", static_cast<const void*>(pc.get()));
    if (!pc) return;
    try {
        pc->setRemoteDescription(rtc::Description(sdp, rtc::Description::Type::Answer));
    } catch (const std::exception& e) {
        AppUtil::LogMe(kTag, "OnAnswer: exception: %s", e.what());
    }
}

void WebRtcPeer::OnRemoteCandidate(const std::string& candidate) {
    std::shared_ptr<rtc::PeerConnection> pc;
    {
        std::lock_guard lock(mLock);
        pc = mPeerConnection;
    }
    AppUtil::LogMe(kTag, "OnRemoteCandidate[%p]: received remote candidate: [%s]",
                   static_cast<const void*>(pc.get()), candidate);
    if (!pc) return;
    try {
        pc->addRemoteCandidate(rtc::Candidate(candidate));
    } catch (const std::exception& e) {
        AppUtil::LogMe(kTag, "OnRemoteCandidate: exception: %s", e.what());
    }
}

std::shared_ptr<WebRtcChannel> WebRtcPeer::CreateChannel(const std::string& label, json payload,
                                                         bool useSignallingChannelForMedia) {
    rtc::DataChannelInit init;
    init.negotiated = true;
    std::shared_ptr<WebRtcChannel> channel, signalling;
    std::shared_ptr<rtc::PeerConnection> pc;
    {
        std::lock_guard lock(mLock);
        mNextChannelId += 2;
        if (!mUseSignallingChannelForMedia)
            mUseSignallingChannelForMedia = useSignallingChannelForMedia;
        init.id = static_cast<uint16_t>(mNextChannelId);
        AppUtil::LogMe(kTag, "CreateChannel: peerId: %s, label: %s, id: %d", mPeerId, label,
                       mNextChannelId);
        channel = std::make_shared<WebRtcChannel>(mCtx, mPeerId, mRemoteUser, mRemoteUdid, label,
                                                  std::move(payload), useSignallingChannelForMedia);
        if (!mChannels.emplace(label, channel).second) mExtraChannels.push_back(channel);
        AppUtil::LogMe(kTag, "CreateChannel: channels count: %d",
                       static_cast<int>(mChannels.size()));
        if (label != "signalling") {
            auto it = mChannels.find("signalling");
            if (it != mChannels.end()) signalling = it->second;
        }
        pc = mPeerConnection;
    }
    if (signalling) channel->SetSignallingChannel(signalling->DataChannel());
    if (pc) channel->Open(*pc, init);
    return channel;
}

std::shared_ptr<WebRtcChannel> WebRtcPeer::GetChannel(const std::string& label) {
    std::lock_guard lock(mLock);
    auto it = mChannels.find(label);
    AppUtil::LogMe(kTag, "GetChannel: %s, count: %d", label, static_cast<int>(mChannels.size()));
    return it == mChannels.end() ? nullptr : it->second;
}

int WebRtcPeer::GetChannelCount() {
    std::lock_guard lock(mLock);
    return static_cast<int>(mChannels.size());
}

void WebRtcPeer::CloseChannel(const std::string& label, bool notify) {
    std::shared_ptr<WebRtcChannel> channel;
    {
        std::lock_guard lock(mLock);
        AppUtil::LogMe(kTag, "CloseChannel: id: %s, size: %d", label,
                       static_cast<int>(mChannels.size()));
        auto it = mChannels.find(label);
        if (it == mChannels.end() || it->second->ClosedLocally()) return;
        channel = it->second;
        mChannels.erase(it);
    }
    AppUtil::LogMe(kTag, "CloseChannel: ch: %p", static_cast<const void*>(channel.get()));
    if (channel->IsOpen() || channel->UsesSignallingChannelForMedia()) channel->Close(notify);
    AppUtil::LogMe(kTag, "CloseChannel: exit: id: %s, size: %d", label, GetChannelCount());
}

void WebRtcPeer::SetSignallingChannelForMedia(const std::string& fileId, const json& payload) {
    AppUtil::LogMe(kTag, "SetSignallingChannelForMedia: entry fileId: %s", fileId);
    if (auto channel = GetChannel(fileId))
        channel->SetSignallingChannelForMedia();
    else
        CreateChannel(fileId, payload, true);
}

void WebRtcPeer::SendSignal(const json& msg) {
    AppUtil::LogMe(kTag, "SendSignal: msg: %s", JsonUtil::Compact(msg));
    if (auto signalling = GetChannel("signalling")) signalling->SendSignal(msg);
}

size_t WebRtcPeer::MaxSignalSize() {
    auto signalling = GetChannel("signalling");
    auto dc = signalling ? signalling->DataChannel() : nullptr;
    return dc ? dc->maxMessageSize() : 0;
}

std::optional<WebRtcPeer::FileRequest> WebRtcPeer::ReadFileRequest(const json& request,
                                                                   const char* caller) {
    FileRequest r;
    r.flat = JsonUtil::Parse(request);
    r.fileId = Field(JsonUtil::Parse(Field(r.flat, "response_details")), "file_id");
    if (r.fileId.empty()) {
        AppUtil::LogMe(kTag, "%s: MISSING file_id", caller);
        return std::nullopt;
    }
    r.useSignallingChannel = Field(r.flat, "useSignallingChannelForMedia") == "true";
    AppUtil::LogMe(kTag, "%s: fileId: %s, _useSignallingChannelForMedia: %s", caller, r.fileId,
                   r.useSignallingChannel ? "true" : "false");
    {
        std::lock_guard lock(mLock);
        if (!mUseSignallingChannelForMedia) mUseSignallingChannelForMedia = r.useSignallingChannel;
    }
    return r;
}

int WebRtcPeer::FileSend(const json& request, bool doNotCreate) {
    const auto r = ReadFileRequest(request, "FileSend");
    if (!r) return kMissingFileId;
    if (auto channel = GetChannel(r->fileId)) return channel->FileSend(r->flat);
    AppUtil::LogMe(kTag, "FileSend: Create Channel for fileId: %s", r->fileId);
    if (!doNotCreate) CreateChannel(r->fileId, request, r->useSignallingChannel);
    return kChannelCreated;
}

int WebRtcPeer::FileReceive(const json& request) {
    const auto r = ReadFileRequest(request, "FileReceive");
    if (!r) return kMissingFileId;
    if (GetChannel(r->fileId)) return kChannelExists;
    AppUtil::LogMe(kTag, "FileReceive: Create Channel for fileId: %s", r->fileId);
    CreateChannel(r->fileId, request, r->useSignallingChannel);
    return kChannelCreated;
}

void WebRtcPeer::RememberOffer(const std::string& collectionId, const std::string& fileId) {
    std::lock_guard lock(mLock);
    if (mOffered.size() >= kMaxOffers) mOffered.clear();
    mOffered.emplace(collectionId, fileId);
}

bool WebRtcPeer::TakeOffer(const std::string& collectionId, const std::string& fileId) {
    std::lock_guard lock(mLock);
    return mOffered.erase({collectionId, fileId}) > 0;
}

bool WebRtcPeer::BeginWork() {
    std::lock_guard lock(mLock);
    if (mPendingWork >= kMaxPendingWork) return false;
    ++mPendingWork;
    return true;
}

void WebRtcPeer::EndWork() {
    std::lock_guard lock(mLock);
    --mPendingWork;
}

void WebRtcPeer::Close() {
    std::map<std::string, std::shared_ptr<WebRtcChannel>> channels;
    std::vector<std::shared_ptr<WebRtcChannel>> extra;
    std::shared_ptr<rtc::PeerConnection> pc;
    {
        std::lock_guard lock(mLock);
        channels.swap(mChannels);
        extra.swap(mExtraChannels);
        pc = std::move(mPeerConnection);
    }
    if (!pc && channels.empty() && extra.empty()) return;  // closed before
    AppUtil::LogMe(kTag, "WebRtcPeer: Dest: entry: [%p], channel size: %d",
                   static_cast<const void*>(this), static_cast<int>(channels.size()));
    // File channels first: their activity entries complete while the signalling channel can
    // still carry a "close".
    for (auto& [label, channel] : channels) {
        if (label == "signalling") continue;
        AppUtil::LogMe(kTag, "WebRtcPeer: Dest: ch: [%p]", static_cast<const void*>(channel.get()));
        if (channel->IsOpen() || channel->UsesSignallingChannelForMedia()) channel->Close(true);
    }
    for (auto& channel : extra)
        if (channel->IsOpen()) channel->Close(true);
    if (auto it = channels.find("signalling"); it != channels.end() && it->second->IsOpen())
        it->second->Close(true);
    channels.clear();
    extra.clear();
    AppUtil::LogMe(kTag, "WebRtcPeer: Dest: EXIT: [%p], channel size: %d",
                   static_cast<const void*>(this), 0);
    if (pc) pc->close();
}

#include "transfer/WebRtcManager.h"

#include <vector>

#include "store/AccountSession.h"
#include "store/AppUtil.h"
#include "store/JsonUtil.h"
#include "transfer/TransferUtil.h"
#include "transfer/WebRtcChannel.h"
#include "transfer/WebRtcPeer.h"

using nlohmann::json;

namespace {
constexpr const char* kTag = "WebRtcManager::";
}

WebRtcManager::WebRtcManager(AccountSession& account, PeerGateway& gateway,
                             TransferObserver* observer, ThumbnailGenerator* thumbnails)
    : mAccount(account),
      mCtx(account, gateway, *this, observer, thumbnails, account.UserDir() + kStagingFolder,
           account.UserDir() + kActivityFolder) {}

WebRtcManager::~WebRtcManager() {
    RemovePeer("");
}

std::string WebRtcManager::GetPeerId(const std::string& remoteUser, const std::string& remoteUdid) {
    return remoteUser + "#" + remoteUdid;
}

std::shared_ptr<WebRtcPeer> WebRtcManager::GetPeer(const std::string& peerId) {
    std::lock_guard lock(mLock);
    auto it = mPeers.find(peerId);
    return it == mPeers.end() ? nullptr : it->second;
}

std::shared_ptr<WebRtcPeer> WebRtcManager::GetPeer(const std::string& remoteUser,
                                                   const std::string& remoteUdid) {
    return GetPeer(GetPeerId(remoteUser, remoteUdid));
}

int WebRtcManager::PeerCount() {
    std::lock_guard lock(mLock);
    return static_cast<int>(mPeers.size());
}

void WebRtcManager::CreatePeer(const std::string& remoteUser, const std::string& remoteUdid,
                               const std::string& collectionId, const std::string& gid,
                               bool isOfferer, const std::string& mediaId) {
    AppUtil::LogMe(kTag, "CreatePeer: remote: %s, udid: %s, cid: %s", remoteUser, remoteUdid,
                   collectionId);
    const std::string peerId = GetPeerId(remoteUser, remoteUdid);
    std::shared_ptr<WebRtcPeer> peer = GetPeer(peerId);
    if (!peer) {
        peer = std::make_shared<WebRtcPeer>(mCtx, peerId, mediaId);
        peer->Init(isOfferer, remoteUser, remoteUdid, collectionId, gid,
                   mCtx.gateway.GetTurnInfo());
        std::lock_guard lock(mLock);
        // Offers of one device come one at a time (the gateway queue), so nobody made it meanwhile.
        mPeers[peerId] = peer;
    }
    peer->CreateChannel("signalling", json(""), false);
}

void WebRtcManager::RemovePeer(const std::string& peerId) {
    AppUtil::LogMe(kTag, "RemovePeer: id: %s", peerId);
    std::vector<std::shared_ptr<WebRtcPeer>> gone;
    size_t left = 0;
    {
        std::lock_guard lock(mLock);
        if (peerId.empty()) {
            for (auto& [id, peer] : mPeers) gone.push_back(std::move(peer));
            mPeers.clear();
        } else if (auto it = mPeers.find(peerId); it != mPeers.end()) {
            gone.push_back(std::move(it->second));
            mPeers.erase(it);
        }
        left = mPeers.size();
    }
    // Closed outside the lock: closing reports to this manager.
    for (auto& peer : gone) peer->Close();
    if (peerId.empty())
        AppUtil::LogMe(kTag, "RemovePeer: all cleared size: %d", static_cast<int>(left));
    else if (gone.empty())
        AppUtil::LogMe(kTag, "RemovePeer: NOT FOUND id: %s, size: %d", peerId,
                       static_cast<int>(left));
    else
        AppUtil::LogMe(kTag, "RemovePeer: REMOVED new.size: %d", static_cast<int>(left));
}

int WebRtcManager::FileSend(WebRtcPeer& peer, const json& request, bool doNotCreate) {
    AppUtil::LogMe(kTag, "FileSend: payload: %s", JsonUtil::Compact(request));
    return peer.FileSend(request, doNotCreate);
}

int WebRtcManager::FileReceive(WebRtcPeer& peer, const json& request) {
    return peer.FileReceive(request);
}

void WebRtcManager::OnOffer(const std::string& remoteUser, const std::string& remoteUdid,
                            const std::string& collectionId, const std::string& gid,
                            const std::string& sdp) {
    AppUtil::LogMe(kTag, "OnOffer: remote: [%s], udid: [%s], collectionId: %s", remoteUser,
                   remoteUdid, collectionId);
    const std::string mediaId = WebRtcPeer::FindMediaId(sdp);
    const bool existed = GetPeer(remoteUser, remoteUdid) != nullptr;
    CreatePeer(remoteUser, remoteUdid, collectionId, gid, false, mediaId);
    auto peer = GetPeer(remoteUser, remoteUdid);
    if (!peer || peer->OnOffer(sdp) || !existed) return;
    // The device started over (a restarted app): its new connection cannot be set on the old
    // one, so the old peer goes and a fresh one takes the offer.
    AppUtil::LogMe(kTag, "OnOffer: a new connection from %s replaces the old one",
                   GetPeerId(remoteUser, remoteUdid));
    RemovePeer(peer->PeerId());
    CreatePeer(remoteUser, remoteUdid, collectionId, gid, false, mediaId);
    if (auto fresh = GetPeer(remoteUser, remoteUdid)) fresh->OnOffer(sdp);
}

void WebRtcManager::OnAnswer(const std::string& remoteUser, const std::string& remoteUdid,
                             const std::string& sdp) {
    if (auto peer = GetPeer(remoteUser, remoteUdid)) peer->OnAnswer(sdp);
}

void WebRtcManager::OnCandidate(const std::string& remoteUser, const std::string& remoteUdid,
                                const std::string& candidate) {
    if (auto peer = GetPeer(remoteUser, remoteUdid)) peer->OnRemoteCandidate(candidate);
}

void WebRtcManager::OnChannelOpen(const std::string& peerId, const std::string& label,
                                  int channelId, json payload, bool useSignallingChannel) {
    AppUtil::LogMe("FileShareCB::", "OnChannelOpen[%s] peer: %s, useSignallingChannel: %d", label,
                   peerId, useSignallingChannel ? 1 : 0);
    auto peer = GetPeer(peerId);
    if (!peer) {
        AppUtil::LogMe("FileShareCB::", "OnChannelOpen: peer %s NOT found", peerId);
        return;
    }
    if (!useSignallingChannel) {
        peer->SendSignal(
            {{"session", "notify"},
             {"client", "homeserver"},
             {"webrtc_version", "1.0.02260922-1205"},
             {"msg", StringUtil::Format(
                         "Data channel opened. size: %d, data_channel_id: %d, channel_id: %s",
                         peer->GetChannelCount(), channelId, label)}});
    }
    if (payload.is_string() && payload.get<std::string>().empty()) return;
    AppUtil::LogMe("FileShareCB::", "OnChannelOpen: payload %s", JsonUtil::Compact(payload));
    const json& details = JsonUtil::Get(payload, "response_details");
    if (!details.is_object()) return;
    if (details.contains("uploading")) {
        json ack = payload;
        ack["req_id"] = AppUtil::GUID();
        ack["response"] = "accept-ack";
        ack["response_details"]["reason"] = "Data channel opened. Send the the file.";
        peer->SendSignal(ack);
    } else if (details.contains("file_id") && details.contains("file_name")) {
        const int ret = FileSend(*peer, payload, true);
        AppUtil::LogMe("FileShareCB::", "FileSend 1 ret: %d", ret);
        if (ret < 0) {
            // Answered in the session that asked: a fetch, a thumbnail archive or a media range.
            const std::string session = transfer::Member(payload, "session");
            json resp = {{"session", session.empty() ? "file" : session},
                         {"type", "answer"},
                         {"collection_id", transfer::Member(payload, "collection_id")},
                         {"fileId", transfer::Member(details, "file_id")}};
            Reject(*peer, resp, "Unable to locate file");
        }
    }
}

void WebRtcManager::OnChannelClosed(const std::string& peerId, const std::string& label) {
    AppUtil::LogMe("FileShareCB::", "OnChannelClosed[%s], peer: %s", label, peerId);
    auto peer = GetPeer(peerId);
    if (!peer) return;
    if (label == "signalling")
        RemovePeer(peerId);
    else
        peer->CloseChannel(label, true);
}

void WebRtcManager::OnChannelMessage(const std::string& peerId, const std::string& label,
                                     json msg) {
    auto peer = GetPeer(peerId);
    if (!peer) {
        AppUtil::LogMe("FileShareCB::", "OnChannelMessage[%s]: peer NOT found", label);
        return;
    }
    if (transfer::Member(msg, "session") == "notify") {
        AppUtil::LogMe("FileShareCB::", "notify: payload: %s, from: %s",
                       JsonUtil::AsText(JsonUtil::Get(msg, "msg")), peer->RemoteUser());
        return;
    }
    HandleSignallingMessage(msg, *peer);
}

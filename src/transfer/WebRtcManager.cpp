#include "transfer/WebRtcManager.h"

#include <vector>

#include "foundation/Log.h"
#include "store/AccountSession.h"
#include "transfer/WebRtcPeer.h"

namespace {
constexpr const char* kTag = "WebRtcManager::";
}

WebRtcManager::WebRtcManager(AccountSession& account, PeerGateway& gateway,
                             TransferObserver observer, ThumbnailGenerator* thumbnails)
    : mCtx(account, gateway, std::move(observer), thumbnails, account.UserDir() + kStagingFolder,
           account.UserDir() + kActivityFolder),
      mReaper([this] { Reap(); }) {}

// The flag is set under the lock so that the reaper cannot miss it between testing it and going to
// sleep. The join happens without the lock, which the reaper needs to wake up, and before the
// peers go, so no removal by the reaper runs beside the last one.
WebRtcManager::~WebRtcManager() {
    {
        std::lock_guard lock(mLock);
        mStop = true;
    }
    mStopped.notify_all();
    mReaper.join();
    RemovePeer("");
}

void WebRtcManager::Reap() {
    // Checked a few times within the timeout: a ghost goes within a sixth of it after its time.
    const auto every = std::chrono::duration_cast<std::chrono::milliseconds>(kConnectTimeout) / 6;
    std::unique_lock lock(mLock);
    while (!mStop) {
        mStopped.wait_for(lock, every, [this] { return mStop; });
        if (mStop) return;
        const auto now = std::chrono::steady_clock::now();
        std::vector<std::string> late;
        for (const auto& [id, peer] : mPeers)
            if (peer->Abandoned(now, kConnectTimeout)) late.push_back(id);
        lock.unlock();
        for (const auto& id : late) {
            Log::Warning(kTag, "RemovePeer: %s did not connect in time or its connection failed",
                         id);
            RemovePeer(id);
        }
        lock.lock();
    }
}

// The "#" also ends the user part for the count in CreatePeer, which searches the table by the
// prefix "user#".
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

std::shared_ptr<WebRtcPeer> WebRtcManager::CreatePeer(const std::string& remoteUser,
                                                      const std::string& remoteUdid,
                                                      const std::string& collectionId,
                                                      const std::string& gid, bool isOfferer,
                                                      const std::string& mediaId) {
    Log::Debug(kTag, "CreatePeer: remote: %s, udid: %s, cid: %s", remoteUser, remoteUdid,
               collectionId);
    const std::string peerId = GetPeerId(remoteUser, remoteUdid);
    if (auto peer = GetPeer(peerId)) {
        // A second offer of the device: one more signalling channel, as it counts them.
        peer->AddSignallingChannel();
        return peer;
    }
    {
        std::lock_guard lock(mLock);
        size_t ofUser = 0;
        const std::string prefix = remoteUser + "#";
        for (auto it = mPeers.lower_bound(prefix);
             it != mPeers.end() && it->first.rfind(prefix, 0) == 0; ++it)
            ++ofUser;
        if (ofUser >= kMaxPeersPerUser || mPeers.size() >= kMaxPeers) {
            Log::Warning(kTag, "CreatePeer: refused: %d connections of %s, %d in all",
                         static_cast<int>(ofUser), remoteUser, static_cast<int>(mPeers.size()));
            return nullptr;
        }
    }
    auto peer = std::make_shared<WebRtcPeer>(mCtx, peerId, mediaId,
                                             [this](const std::string& id) { RemovePeer(id); });
    peer->Init(isOfferer, remoteUser, remoteUdid, collectionId, gid, mCtx.gateway.GetTurnInfo());
    std::lock_guard lock(mLock);
    // Offers of one device come one at a time (the gateway queue), so nobody made it meanwhile.
    mPeers[peerId] = peer;
    return peer;
}

void WebRtcManager::RemovePeer(const std::string& peerId) {
    Log::Debug(kTag, "RemovePeer: id: %s", peerId);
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
    // Closed outside the lock: closing calls out to the network library.
    for (auto& peer : gone) peer->Close();
    if (peerId.empty())
        Log::Info(kTag, "RemovePeer: all cleared size: %d", static_cast<int>(left));
    else if (gone.empty())
        Log::Warning(kTag, "RemovePeer: NOT FOUND id: %s, size: %d", peerId,
                     static_cast<int>(left));
    else
        Log::Info(kTag, "RemovePeer: REMOVED new.size: %d", static_cast<int>(left));
}

bool WebRtcManager::OnOffer(const std::string& remoteUser, const std::string& remoteUdid,
                            const std::string& collectionId, const std::string& gid,
                            const std::string& sdp) {
    Log::Debug(kTag, "OnOffer: remote: [%s], udid: [%s], collectionId: %s", remoteUser, remoteUdid,
               collectionId);
    const bool existed = GetPeer(remoteUser, remoteUdid) != nullptr;
    // No media id yet: the peer reads it from the offer it takes.
    auto peer = CreatePeer(remoteUser, remoteUdid, collectionId, gid, false, "");
    if (!peer) return false;
    if (peer->OnOffer(sdp)) return true;
    // An offer the library cannot use leaves nothing behind.
    RemovePeer(peer->PeerId());
    if (!existed) return true;
    // The device started over (a restarted app): its new connection cannot be set on the old
    // one, so the old peer goes and a fresh one takes the offer.
    Log::Info(kTag, "OnOffer: a new connection from %s replaces the old one",
              GetPeerId(remoteUser, remoteUdid));
    auto fresh = CreatePeer(remoteUser, remoteUdid, collectionId, gid, false, "");
    if (!fresh) return false;
    if (!fresh->OnOffer(sdp)) RemovePeer(fresh->PeerId());
    return true;
}

void WebRtcManager::OnAnswer(const std::string& remoteUser, const std::string& remoteUdid,
                             const std::string& sdp) {
    if (auto peer = GetPeer(remoteUser, remoteUdid)) peer->OnAnswer(sdp);
}

void WebRtcManager::OnCandidate(const std::string& remoteUser, const std::string& remoteUdid,
                                const std::string& candidate) {
    if (auto peer = GetPeer(remoteUser, remoteUdid)) peer->OnRemoteCandidate(candidate);
}

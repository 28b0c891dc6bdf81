// The owner of every peer connection of the signed-in account: turns admitted relay signalling
// into peers and keeps them by remote user and device until their signalling channel closes.
// What a peer says on its channels is its own protocol's (FileShareProtocol), on its own queue.
//
// Threads: the relay entry points run on the gateway queue; a peer removes itself from its own
// queue. The peer table is guarded; a peer handed out by GetPeer stays valid while it is held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "gateway/PeerSignalling.h"
#include "transfer/TransferContext.h"

class AccountSession;
class ThumbnailGenerator;
class WebRtcPeer;

class WebRtcManager {
public:
    // A peer whose connection is not up this long after its offer (candidates that never come,
    // an SDP nobody answers) is removed with everything it holds.
    static constexpr std::chrono::seconds kConnectTimeout{30};
    // Devices of one remote user that may have a connection at once, and connections in all: a
    // contact who makes up device ids cannot hold the node's sockets.
    static constexpr size_t kMaxPeersPerUser = 8;
    static constexpr size_t kMaxPeers = 256;

    // The folder under the account folder where uploads wait until they are complete.
    static constexpr const char* kStagingFolder = "webrtc/";
    static constexpr const char* kActivityFolder = "ActivityLog/";

    // thumbnails: the platform's preview maker; null: thumbnail offers are refused.
    WebRtcManager(AccountSession& account, PeerGateway& gateway, TransferObserver observer,
                  ThumbnailGenerator* thumbnails = nullptr);
    // Removes every peer: their transfers complete (activity entries and usage reports go out),
    // then their connections close.
    ~WebRtcManager();
    WebRtcManager(const WebRtcManager&) = delete;
    WebRtcManager& operator=(const WebRtcManager&) = delete;

    static std::string GetPeerId(const std::string& remoteUser, const std::string& remoteUdid);
    std::shared_ptr<WebRtcPeer> GetPeer(const std::string& peerId);
    std::shared_ptr<WebRtcPeer> GetPeer(const std::string& remoteUser,
                                        const std::string& remoteUdid);
    int PeerCount();
    // The peer of that user and device, made with its connection and signalling channel when it
    // does not exist yet.
    std::shared_ptr<WebRtcPeer> CreatePeer(const std::string& remoteUser,
                                           const std::string& remoteUdid,
                                           const std::string& collectionId, const std::string& gid,
                                           bool isOfferer, const std::string& mediaId);
    // "" removes every peer.
    void RemovePeer(const std::string& peerId);

    // The gateway session's PeerSignalling.
    bool OnOffer(const std::string& remoteUser, const std::string& remoteUdid,
                 const std::string& collectionId, const std::string& gid, const std::string& sdp);
    void OnAnswer(const std::string& remoteUser, const std::string& remoteUdid,
                  const std::string& sdp);
    void OnCandidate(const std::string& remoteUser, const std::string& remoteUdid,
                     const std::string& candidate);

    const std::string& StagingDir() const { return mCtx.stagingDir; }
    TransferContext& Context() { return mCtx; }

private:
    // Removes the peers that did not connect in time, until the manager goes.
    void Reap();

    std::mutex mLock;  // guards the members below; never held while a peer is called
    std::map<std::string, std::shared_ptr<WebRtcPeer>> mPeers;
    bool mStop = false;
    std::condition_variable mStopped;
    TransferContext mCtx;  // its workers stop before the peers' shared state goes
    std::thread mReaper;   // last: starts once everything above exists
};

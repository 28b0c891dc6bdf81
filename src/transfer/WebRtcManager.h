// The owner of every peer connection of the signed-in account: turns admitted relay signalling
// into peers, keeps them by remote user and device, receives every channel event, and runs the
// file-share protocol on the peers' signalling channels: fetches, owner uploads, thumbnail
// archives, media streams, metadata sync, and the checks each request passes (host, permission,
// collection, file, limits).
//
// Threads: the relay entry points run on the gateway queue, the channel events on the network
// library's callback thread, a received file is put in place on the slice sender's worker,
// thumbnail archives and metadata scans run on the work queue. The peer table is guarded; a peer
// handed out by GetPeer stays valid while it is held.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "gateway/PeerSignalling.h"
#include "transfer/TransferContext.h"
#include "transfer/WebRtcCB.h"

class AccountSession;
class ThumbnailGenerator;
class WebRtcPeer;

class WebRtcManager : public WebRtcCB, public PeerSignalling {
public:
    // The folder under the account folder where uploads wait until they are complete.
    static constexpr const char* kStagingFolder = "webrtc/";
    static constexpr const char* kActivityFolder = "ActivityLog/";

    // thumbnails: the platform's preview maker; null: thumbnail offers are refused.
    WebRtcManager(AccountSession& account, PeerGateway& gateway, TransferObserver* observer,
                  ThumbnailGenerator* thumbnails = nullptr);
    // Removes every peer: their channels close (activity entries and usage reports go out), then
    // their connections.
    ~WebRtcManager() override;
    WebRtcManager(const WebRtcManager&) = delete;
    WebRtcManager& operator=(const WebRtcManager&) = delete;

    static std::string GetPeerId(const std::string& remoteUser, const std::string& remoteUdid);
    std::shared_ptr<WebRtcPeer> GetPeer(const std::string& peerId);
    std::shared_ptr<WebRtcPeer> GetPeer(const std::string& remoteUser,
                                        const std::string& remoteUdid);
    int PeerCount();
    void CreatePeer(const std::string& remoteUser, const std::string& remoteUdid,
                    const std::string& collectionId, const std::string& gid, bool isOfferer,
                    const std::string& mediaId);
    // "" removes every peer.
    void RemovePeer(const std::string& peerId);
    int FileSend(WebRtcPeer& peer, const nlohmann::json& request, bool doNotCreate);
    int FileReceive(WebRtcPeer& peer, const nlohmann::json& request);

    // PeerSignalling
    void OnOffer(const std::string& remoteUser, const std::string& remoteUdid,
                 const std::string& collectionId, const std::string& gid,
                 const std::string& sdp) override;
    void OnAnswer(const std::string& remoteUser, const std::string& remoteUdid,
                  const std::string& sdp) override;
    void OnCandidate(const std::string& remoteUser, const std::string& remoteUdid,
                     const std::string& candidate) override;

    // WebRtcCB
    void OnChannelOpen(const std::string& peerId, const std::string& label, int channelId,
                       nlohmann::json payload, bool useSignallingChannel) override;
    void OnChannelClosed(const std::string& peerId, const std::string& label) override;
    void OnChannelMessage(const std::string& peerId, const std::string& label,
                          nlohmann::json msg) override;
    bool OnFileShareHeader(const std::string& peerId, const std::string& label,
                           const FileInfo& info, std::string& reason) override;
    bool OnFileShareReceived(const std::string& peerId, const std::string& label,
                             const std::string& remoteUdid, const std::string& remoteUser,
                             FileInfo info) override;

    // The file-share protocol on a peer's signalling channel.
    void HandleSignallingMessage(const nlohmann::json& msg, WebRtcPeer& peer);
    // The checks: each sends its reject (resp with "response": "reject" and the reason) and
    // returns false when the request fails it.
    bool CheckHost(const std::string& collectionId, nlohmann::json resp, WebRtcPeer& peer);
    bool CheckPermission(const std::string& collectionId, nlohmann::json resp, WebRtcPeer& peer);
    bool GetCollection(const std::string& collectionId, nlohmann::json resp, WebRtcPeer& peer,
                       nlohmann::json& collection);
    bool CheckFileInCollection(const nlohmann::json& collection, const std::string& fileId,
                               nlohmann::json resp, WebRtcPeer& peer, nlohmann::json& fileInfo);
    bool CheckUploadDownloadLimit(nlohmann::json resp, WebRtcPeer& peer, uint64_t sizeInBytes,
                                  bool isUpload);

    const std::string& StagingDir() const { return mCtx.stagingDir; }

private:
    void HandleFileSession(const nlohmann::json& msg, WebRtcPeer& peer);
    void HandleUploadRequest(const nlohmann::json& msg, WebRtcPeer& peer, nlohmann::json resp,
                             nlohmann::json details);
    void HandleFileOffer(WebRtcPeer& peer, const std::string& collectionId,
                         const std::map<std::string, std::string>& query, nlohmann::json resp,
                         nlohmann::json details);
    void HandleAcceptAck(const nlohmann::json& msg, WebRtcPeer& peer,
                         const std::string& collectionId, const std::string& response,
                         nlohmann::json resp);
    void HandleThumbnailsSession(const nlohmann::json& msg, WebRtcPeer& peer);
    void HandleThumbnailsOffer(WebRtcPeer& peer, const std::string& collectionId,
                               const std::string& folderId, nlohmann::json resp);
    void HandleThumbnailsAck(const nlohmann::json& msg, WebRtcPeer& peer,
                             const std::string& collectionId, nlohmann::json resp);
    void HandleMediaStreamSession(const nlohmann::json& msg, WebRtcPeer& peer);
    void HandleStreamRequest(const std::map<std::string, std::string>& msg, WebRtcPeer& peer,
                             nlohmann::json resp);
    void HandleSyncMetadataSession(const nlohmann::json& msg, WebRtcPeer& peer);
    // The metadata sync proper, on the work queue: the scan of a large collection takes a while.
    void SyncMetadata(WebRtcPeer& peer, const std::string& collectionId, std::string queryMd5,
                      nlohmann::json resp);
    void Reject(WebRtcPeer& peer, nlohmann::json resp, const std::string& reason);
    // Whether an upload of size bytes into collectionId fits the upload balance and the free
    // space of the staging and target file systems; reason says why not.
    bool UploadFits(const std::string& collectionId, uint64_t size, std::string& reason);

    AccountSession& mAccount;
    std::mutex mLock;  // guards mPeers; never held while a peer is called
    std::map<std::string, std::shared_ptr<WebRtcPeer>> mPeers;
    TransferContext mCtx;  // last: its worker stops before the peers' shared state goes
};

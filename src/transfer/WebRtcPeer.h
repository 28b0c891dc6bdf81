// One WebRTC connection between the node and one device of one remote user, and the data
// channels on it. The first channel is "signalling" (control messages); each file gets a channel
// labelled with its file id. Every channel is negotiated: both sides open it with the same stream
// id, 2, 4, 6 ... in the order the node creates them.
//
// Threads: the remote signalling arrives on the gateway queue; channel operations come from the
// network library's callback thread and the gateway queue. The channel table is guarded; no
// callback of the connection runs after the peer is gone.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "rtc/rtc.hpp"
#include "transfer/WebRtcCB.h"

class WebRtcChannel;
struct TransferContext;

class WebRtcPeer : public std::enable_shared_from_this<WebRtcPeer> {
public:
    // FileSend / FileReceive results besides a channel's own.
    static constexpr int kChannelExists = 200;
    static constexpr int kChannelCreated = 183;
    static constexpr int kMissingFileId = -201;

    WebRtcPeer(TransferContext& ctx, std::string peerId, std::string mediaId);
    ~WebRtcPeer();
    WebRtcPeer(const WebRtcPeer&) = delete;
    WebRtcPeer& operator=(const WebRtcPeer&) = delete;

    // Makes the connection. gid: the group the peer was admitted through ("" for none).
    void Init(bool isOfferer, const std::string& remoteUser, const std::string& remoteUdid,
              const std::string& collectionId, const std::string& gid, const TurnInfo& turn);
    // False when the library refused the offer (the connection stays as it was).
    bool OnOffer(const std::string& sdp);
    void OnAnswer(const std::string& sdp);
    void OnRemoteCandidate(const std::string& candidate);

    std::shared_ptr<WebRtcChannel> CreateChannel(const std::string& label, nlohmann::json payload,
                                                 bool useSignallingChannelForMedia);
    std::shared_ptr<WebRtcChannel> GetChannel(const std::string& label);
    int GetChannelCount();
    void CloseChannel(const std::string& label, bool notify);
    void SetSignallingChannelForMedia(const std::string& fileId, const nlohmann::json& payload);
    void SendSignal(const nlohmann::json& msg);
    // The largest message the signalling channel carries (the remote side's limit, with the
    // "signal" wrapping); 0 while there is no signalling channel.
    size_t MaxSignalSize();
    int FileSend(const nlohmann::json& request, bool doNotCreate);
    int FileReceive(const nlohmann::json& request);
    // Closes every channel, then the connection.
    void Close();

    // A fetch this peer was offered ("accept" sent), so that its accept-ack may start the send.
    void RememberOffer(const std::string& collectionId, const std::string& fileId);
    // True, once, for a fetch offered before: each accept-ack uses up its offer.
    bool TakeOffer(const std::string& collectionId, const std::string& fileId);

    // A slow request of this peer (a thumbnail archive, a metadata scan) goes to the work queue:
    // false when it has kMaxPendingWork there already, so that one peer cannot fill the queue.
    bool BeginWork();
    void EndWork();
    static constexpr int kMaxPendingWork = 4;

    const std::string& PeerId() const { return mPeerId; }
    std::string RemoteUser() const;
    std::string RemoteUdid() const;
    std::string CollectionId() const;
    std::string Gid() const;

    // The ICE servers of a relay record, in this order: STUN on the UDP port, TURN over UDP on
    // the UDP port, TURN over TLS on the TCP port. Servers whose address or port is missing are
    // left out.
    static std::vector<rtc::IceServer> IceServers(const TurnInfo& turn);
    // SDP text between "a=ice-ufrag:" and the line end.
    static std::string FindUFrag(const std::string& sdp);
    // The first media id of the BUNDLE group ("0" for "a=group:BUNDLE 0").
    static std::string FindMediaId(const std::string& sdp);
    // The node's answer as the remote side expects it: "setup:active", the group and mid lines
    // naming mediaId, no "a=bundle-only" or "a=sendrecv" lines.
    static std::string EditAnswer(const std::string& sdp, const std::string& mediaId);

private:
    // What FileSend and FileReceive read from a request: the request flattened, the file id in its
    // "response_details", and whether its media go over the signalling channel.
    struct FileRequest {
        std::map<std::string, std::string> flat;
        std::string fileId;
        bool useSignallingChannel = false;
    };
    // Reads a request (logged under caller's name); nothing when it names no file. A request
    // whose media go over the signalling channel marks this peer's media so from then on.
    std::optional<FileRequest> ReadFileRequest(const nlohmann::json& request, const char* caller);

    void OnLocalDescription(rtc::Description description);
    void OnLocalCandidate(rtc::Candidate candidate);

    TransferContext& mCtx;
    const std::string mPeerId;

    mutable std::mutex mLock;  // guards the members below; never held while calling out
    bool mIsOfferer = false;
    bool mUseSignallingChannelForMedia = false;
    int mNextChannelId = 0;
    std::string mRemoteUser, mRemoteUdid, mCollectionId, mGid, mMediaId, mLocalUfrag;
    std::map<std::string, std::shared_ptr<WebRtcChannel>> mChannels;
    // Channels whose label was taken already (a second "signalling" after a second offer): they
    // live as long as the peer and close with it.
    std::vector<std::shared_ptr<WebRtcChannel>> mExtraChannels;
    std::set<std::pair<std::string, std::string>> mOffered;  // (collection, file) offered
    int mPendingWork = 0;
    std::shared_ptr<rtc::PeerConnection> mPeerConnection;
};

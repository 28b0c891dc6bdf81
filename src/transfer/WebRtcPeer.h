// One WebRTC connection between the node and one device of one remote user, and the data
// channels on it. The first channel is "signalling" (control messages); each file gets a channel
// labelled with its file id, which carries its FileSender or UploadReceiver. Every channel is
// negotiated: both sides open it with the same stream id, 2, 4, 6 ... in the order the node makes
// them.
//
// Threads: the remote signalling arrives on the gateway queue; channel events arrive on the
// network library's callback thread. Control messages go to the file-share protocol, which runs
// them on this peer's queue; channel opens and closes go on the same queue. An upload's header and
// slices are taken in on the callback thread itself: writes are quick and keep the transport's
// flow control. The channel table is guarded; no callback of the connection runs after the peer
// is gone.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "gateway/PeerSignalling.h"
#include "rtc/rtc.hpp"
#include "transfer/FileSender.h"
#include "transfer/FileShareProtocol.h"
#include "transfer/PeerQueues.h"
#include "transfer/WebRtcChannel.h"

class UploadReceiver;
struct TransferContext;

class WebRtcPeer : public ChannelEvents, public std::enable_shared_from_this<WebRtcPeer> {
public:
    using Start = PeerLink::Start;
    // Control messages of one peer that may wait for its queue; past them the peer is told to
    // come back later.
    static constexpr size_t kMaxQueued = 256;
    // And as text: the control messages of the protocol are a few hundred bytes, while one
    // message may be 256 KiB, and a parsed one takes several times its text.
    static constexpr size_t kMaxQueuedBytes = 1024 * 1024;
    // File channels one peer may have open at once.
    static constexpr size_t kMaxFileChannels = 64;

    // gone: called on this peer's queue when its signalling channel has closed.
    WebRtcPeer(TransferContext& ctx, std::string peerId, std::string mediaId,
               std::function<void(const std::string& peerId)> gone);
    ~WebRtcPeer() override;
    WebRtcPeer(const WebRtcPeer&) = delete;
    WebRtcPeer& operator=(const WebRtcPeer&) = delete;

    // Makes the connection and its signalling channel. gid: the group the peer was admitted
    // through ("" for none).
    void Init(bool isOfferer, const std::string& remoteUser, const std::string& remoteUdid,
              const std::string& collectionId, const std::string& gid, const TurnInfo& turn);
    // A second offer on this connection opens one more signalling channel, as the remote side
    // expects, on the next stream id.
    void AddSignallingChannel();
    // False when the library refused the offer (the connection stays as it was).
    bool OnOffer(const std::string& sdp);
    void OnAnswer(const std::string& sdp);
    void OnRemoteCandidate(const std::string& candidate);
    // Closes every channel (their transfers complete), then the connection.
    void Close();
    // Whether the connection failed, or is not up `timeout` after the peer was made.
    bool Abandoned(std::chrono::steady_clock::time_point now, std::chrono::seconds timeout) const;

    const std::string& PeerId() const { return mPeerId; }
    std::string CollectionId() const;
    std::string Gid() const;
    int GetChannelCount();
    // The stream id of the channel labelled label (its first one for "signalling"); -1 for none.
    int StreamIdOf(const std::string& label);

    // The ICE servers of a relay record, in this order: STUN on the UDP port, TURN over UDP on
    // the UDP port, TURN over TLS on the TCP port. Servers whose address or port is missing are
    // left out.
    static std::vector<rtc::IceServer> IceServers(const TurnInfo& turn);

    // What the protocol does with this peer's channels (its PeerLink).
    void SendSignal(const nlohmann::json& msg);
    void SendSignalText(const std::string& text);
    size_t MaxSignalSize();
    PeerLink::Start Send(const std::string& label, SendRequest request, bool overSignalling);
    PeerLink::Start Receive(const std::string& label, UploadTicket ticket, nlohmann::json ack);
    void UseSignallingFor(const std::string& label);
    void CloseFile(const std::string& label);

    // ChannelEvents
    void OnChannelOpen(const std::shared_ptr<WebRtcChannel>& channel) override;
    void OnChannelClosed(const std::shared_ptr<WebRtcChannel>& channel) override;
    void OnChannelText(const std::shared_ptr<WebRtcChannel>& channel, std::string text) override;
    void OnChannelBinary(const std::shared_ptr<WebRtcChannel>& channel, rtc::binary data) override;

private:
    // A file's channel and its job. Media over the signalling channel have no channel of their
    // own, yet take a stream id as the remote side counts them.
    struct FileChannel {
        std::shared_ptr<WebRtcChannel> channel;
        std::shared_ptr<FileSender> sender;
        std::shared_ptr<UploadReceiver> receiver;
        nlohmann::json ack;  // sent once an upload's channel is open
        uint16_t streamId = 0;
        bool overSignalling = false;
    };

    void OnLocalDescription(rtc::Description description);
    void OnLocalCandidate(rtc::Candidate candidate);
    // The next stream id, or 0 when none is left. mLock held.
    uint16_t NextStreamId();
    // Makes a file channel's entry; null when the peer has no room or no connection. mLock held.
    FileChannel* NewFileChannel(const std::string& label, bool overSignalling, Start& result);
    void StopFile(FileChannel& file);
    void SignallingGone();
    // Runs task on this peer's queue; dropped when the peer is gone. Any thread.
    void Post(std::function<void()> task);

    TransferContext& mCtx;
    const std::string mPeerId;
    const std::function<void(const std::string&)> mGone;
    const std::shared_ptr<PeerQueues::Queue> mQueue;
    std::unique_ptr<FileShareProtocol> mProtocol;  // used on mQueue only

    const std::chrono::steady_clock::time_point mCreated = std::chrono::steady_clock::now();
    std::atomic<bool> mConnected{false};  // once up
    std::atomic<bool> mFailed{false};

    mutable std::mutex mLock;  // guards the members below; never held while calling out
    bool mIsOfferer = false;
    bool mClosed = false;
    int mNextChannelId = 0;
    std::string mRemoteUser, mRemoteUdid, mCollectionId, mGid, mMediaId, mLocalUfrag;
    std::shared_ptr<WebRtcChannel> mSignalling;
    uint16_t mSignallingId = 0;  // of mSignalling while it waits for the remote offer to be set
    // Signalling channels of later offers: they live as long as the peer and close with it.
    std::vector<std::shared_ptr<WebRtcChannel>> mExtraSignalling;
    std::map<std::string, FileChannel> mFiles;  // by label
    std::shared_ptr<rtc::PeerConnection> mPeerConnection;
    std::shared_ptr<FileSender::PeerShare> mSendShare;  // what this peer's senders share
};

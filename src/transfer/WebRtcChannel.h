// One data channel of a peer: JSON text messages ("file" headers and wrapped "signal" control
// messages), a file sent as one header and 256 KiB binary slices, an upload received into the
// staging folder, the activity-log entry of each transfer and the usage report when it closes.
//
// Threads: the network library's callback thread runs the open, message and closed callbacks;
// the slice sender's worker queues the slices of a send; the peer manager creates, closes and
// releases channels from either. A callback holds the channel alive while it runs, so the
// manager may release it from inside one; none runs after its data channel is closed.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "rtc/rtc.hpp"
#include "transfer/SliceSender.h"
#include "transfer/WebRtcCB.h"

struct TransferContext;

class WebRtcChannel : public std::enable_shared_from_this<WebRtcChannel> {
public:
    using Request = std::map<std::string, std::string>;

    static constexpr uint64_t kSliceSize = 262144;
    // A sender queues slices while its channel buffers less than this, and goes on when the
    // buffer has drained to kLowWater: enough in flight to keep a fast link busy, while memory
    // stays a few slices per transfer.
    static constexpr size_t kHighWater = 4 * 1024 * 1024;
    static constexpr size_t kLowWater = 1024 * 1024;

    // FileSend results.
    static constexpr int kQueued = 200;
    static constexpr int kOpenFailed = -401;
    static constexpr int kSizeFailed = -402;

    WebRtcChannel(TransferContext& ctx, std::string peerId, std::string remoteUser,
                  std::string remoteUdid, std::string label, nlohmann::json payload,
                  bool useSignallingChannelForMedia);
    ~WebRtcChannel();
    WebRtcChannel(const WebRtcChannel&) = delete;
    WebRtcChannel& operator=(const WebRtcChannel&) = delete;

    // Creates the negotiated data channel on pc (or, for media over signalling, starts at once).
    void Open(rtc::PeerConnection& pc, const rtc::DataChannelInit& init);
    // Closes the own data channel without reporting to the manager; a channel whose media goes
    // over the signalling channel only sends "close" for its file (when notify).
    void Close(bool notify);
    void SetSignallingChannel(std::shared_ptr<rtc::DataChannel> signalling);
    void SetSignallingChannelForMedia();

    bool Send(const nlohmann::json& msg);
    // A control message on the peer's signalling channel, wrapped as {"type": "signal", "msg"}.
    bool SendSignal(const nlohmann::json& msg);

    // Starts sending the file a request names (flattened request; "response_details" holds
    // file_path, file_name, file_id, file_mime and the range of a stream). Returns kQueued, or
    // kOpenFailed / kSizeFailed. The slices go from the sender's worker; a request that arrives
    // while a send runs follows it.
    int FileSend(const Request& request);
    // A "file" header arrived: opens the staging file of an upload. 1 when accepted (or not a
    // first header), -1 when refused or the staging file cannot be opened.
    int FileReceive(const nlohmann::json& header);

    const std::string& Label() const { return mLabel; }
    bool IsOpen() const { return mIsOpen; }
    bool ClosedLocally() const { return mClosedLocally; }
    bool UsesSignallingChannelForMedia() const { return mUseSignallingChannelForMedia; }
    std::shared_ptr<rtc::DataChannel> DataChannel() const;
    int StreamId() const;

    // The plan of a transfer of fileSize bytes from startByte: 262144-byte slices when the size
    // reaches one slice, else one slice of the whole. Sets sliceSize and chunks.
    static void PlanSlices(FileInfo& info);
    // The header sent before the first slice.
    static nlohmann::json FileHeader(const FileInfo& info);

private:
    struct SendJob;
    struct ReceiveJob;

    void OnOpen();
    void OnClosed();
    void OnText(const std::string& text);
    void OnBinary(const rtc::binary& data);
    SliceSender::Step Pump();
    // Whether the send's last slices have left dc's queue, so that "complete" may follow them.
    bool Drained(rtc::DataChannel& dc);
    bool SendSlice(rtc::DataChannel& dc);
    bool StartNext();
    void FinishSend();
    void AbortReceive(const char* why);
    void FinishReceive();
    void StartActivity(const std::string& title, const std::string& icon, uint64_t size,
                       const std::string& cid, const std::string& fid);
    void CompleteActivity(bool reportUsage);

    TransferContext& mCtx;
    const std::string mPeerId, mRemoteUser, mRemoteUdid, mLabel;
    const nlohmann::json mPayload;
    const bool mUseSignallingChannelForMedia;
    std::atomic<bool> mIsOpen{false};
    std::atomic<bool> mClosedLocally{false};

    mutable std::mutex mLock;  // guards the members below; never held while calling out
    std::shared_ptr<rtc::DataChannel> mDataChannel;
    std::shared_ptr<rtc::DataChannel> mSignallingDataChannel;
    uint64_t mFileSize = 0;
    uint64_t mSentBytes = 0;
    uint64_t mReceivedBytes = 0;
    uint64_t mSentEnd = 0;  // end of the last slice sent
    std::map<std::string, std::string> mActivity;
    std::deque<std::unique_ptr<SendJob>> mSendQueue;
    bool mPumping = false;  // a pump of this channel is with the sender

    // The send in progress: only the sender's worker touches it.
    std::unique_ptr<SendJob> mSend;
    std::vector<rtc::byte> mSliceBuffer;

    // The upload being received, and whether one has been: only the callback thread touches them.
    std::unique_ptr<ReceiveJob> mReceive;
    bool mUploadReceived = false;
};

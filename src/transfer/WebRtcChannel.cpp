#include "transfer/WebRtcChannel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include "store/AccountSession.h"
#include "store/AppUtil.h"
#include "store/FileUtil.h"
#include "store/JsonUtil.h"
#include "transfer/Guarded.h"
#include "transfer/TransferContext.h"
#include "transfer/TransferUtil.h"

using nlohmann::json;
using transfer::Guarded;
using transfer::Member;

namespace {
constexpr const char* kTag = "WebRtcChannel::";
// Slices one pump queues before the worker turns to the next transfer.
constexpr int kBurst = 16;

class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : mFd(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return mFd; }
    void reset(int fd = -1) {
        if (mFd >= 0) ::close(mFd);
        mFd = fd;
    }

private:
    int mFd;
};

std::string Mb(uint64_t bytes) {
    return StringUtil::Format("%2f", static_cast<double>(bytes) / 1048576.0);
}

}  // namespace

struct WebRtcChannel::SendJob {
    FileInfo info;
    UniqueFd fd;
    bool thumbnails = false;  // a thumbnail archive: its activity completes with its last slice
    bool draining = false;    // every slice queued; the channel's low threshold is down to zero
};

struct WebRtcChannel::ReceiveJob {
    FileInfo info;
    UniqueFd fd;
};

WebRtcChannel::WebRtcChannel(TransferContext& ctx, std::string peerId, std::string remoteUser,
                             std::string remoteUdid, std::string label, json payload,
                             bool useSignallingChannelForMedia)
    : mCtx(ctx),
      mPeerId(std::move(peerId)),
      mRemoteUser(std::move(remoteUser)),
      mRemoteUdid(std::move(remoteUdid)),
      mLabel(std::move(label)),
      mPayload(std::move(payload)),
      mUseSignallingChannelForMedia(useSignallingChannelForMedia) {
    AppUtil::LogMe(kTag, "tov: CONST, %p", static_cast<const void*>(this));
}

WebRtcChannel::~WebRtcChannel() {
    if (mReceive) AbortReceive("channel released");
    AppUtil::LogMe(kTag, "tov: DESTR: dc: %p, sdc: %p",
                   static_cast<const void*>(mDataChannel.get()),
                   static_cast<const void*>(mSignallingDataChannel.get()));
}

std::shared_ptr<rtc::DataChannel> WebRtcChannel::DataChannel() const {
    std::lock_guard lock(mLock);
    return mDataChannel;
}

int WebRtcChannel::StreamId() const {
    auto dc = DataChannel();
    return dc && dc->stream() ? *dc->stream() : -1;
}

void WebRtcChannel::Open(rtc::PeerConnection& pc, const rtc::DataChannelInit& init) {
    if (mUseSignallingChannelForMedia) {
        SetSignallingChannelForMedia();
        return;
    }
    if (DataChannel()) return;
    AppUtil::LogMe(kTag, "Open[%s]: id: %d, peer: %s", mLabel,
                   init.id ? static_cast<int>(*init.id) : -1, mPeerId);
    std::shared_ptr<rtc::DataChannel> dc = pc.createDataChannel(mLabel, init);
    std::weak_ptr<WebRtcChannel> weak = weak_from_this();
    dc->setBufferedAmountLowThreshold(kLowWater);
    dc->onOpen(Guarded(weak, kTag, [](WebRtcChannel& self) { self.OnOpen(); }));
    dc->onError(Guarded(weak, kTag, [](WebRtcChannel& self, std::string error) {
        AppUtil::LogMe(kTag, "tov: onError[%s]: id: %d, err: %s, peer: %s", self.mLabel,
                       self.StreamId(), error, self.mPeerId);
    }));
    dc->onClosed(Guarded(weak, kTag, [](WebRtcChannel& self) { self.OnClosed(); }));
    dc->onMessage(
        Guarded(weak, kTag, [](WebRtcChannel& self, rtc::binary data) { self.OnBinary(data); }),
        Guarded(weak, kTag, [](WebRtcChannel& self, std::string text) { self.OnText(text); }));
    SliceSender* sender = &mCtx.sender;
    dc->onBufferedAmountLow([sender] { sender->Wake(); });
    std::lock_guard lock(mLock);
    mDataChannel = std::move(dc);
    if (mLabel == "signalling") mSignallingDataChannel = mDataChannel;
}

void WebRtcChannel::SetSignallingChannel(std::shared_ptr<rtc::DataChannel> signalling) {
    std::lock_guard lock(mLock);
    mSignallingDataChannel = std::move(signalling);
}

void WebRtcChannel::SetSignallingChannelForMedia() {
    if (!mUseSignallingChannelForMedia) return;
    std::shared_ptr<rtc::DataChannel> dc;
    {
        std::lock_guard lock(mLock);
        mDataChannel = mSignallingDataChannel;
        dc = mDataChannel;
    }
    const int id = dc && dc->stream() ? *dc->stream() : -1;
    AppUtil::LogMe(kTag,
                   "SetSignallingChannelForMedia[%s]: calling OnChannelOpen: id: %d, peer: %s",
                   mLabel, id, mPeerId);
    mCtx.callbacks.OnChannelOpen(mPeerId, mLabel, id, mPayload, true);
}

void WebRtcChannel::Close(bool notify) {
    AppUtil::LogMe(kTag, "tov: Close[%s]: id: %d, peer: %s, mUseSignallingChannelForMedia: %d",
                   mLabel, StreamId(), mPeerId, mUseSignallingChannelForMedia ? 1 : 0);
    if (mUseSignallingChannelForMedia) {
        // The data channel is the signalling channel's: only the file ends.
        if (notify)
            SendSignal({{"req_id", AppUtil::GUID()},
                        {"session", "file"},
                        {"type", "close"},
                        {"file_id", mLabel}});
        return;
    }
    mClosedLocally = true;
    if (auto dc = DataChannel()) dc->close();
    AppUtil::LogMe(kTag, "Close[%s]: EXIT: id: %d, peer: %s, exit", mLabel, StreamId(), mPeerId);
}

bool WebRtcChannel::Send(const json& msg) {
    auto dc = DataChannel();
    const std::string text = JsonUtil::Compact(msg);
    AppUtil::LogMe(kTag, "Send[%s]: id: %d, peer: %s, msg: %s", mLabel, StreamId(), mPeerId, text);
    if (!dc || !dc->isOpen()) {
        AppUtil::LogMe(kTag, "Send1[%s]: id: %d, peer: %s, channel NOT open", mLabel, StreamId(),
                       mPeerId);
        return false;
    }
    return dc->send(text);
}

bool WebRtcChannel::SendSignal(const json& msg) {
    std::shared_ptr<rtc::DataChannel> dc;
    {
        std::lock_guard lock(mLock);
        dc = mSignallingDataChannel;
    }
    if (!dc || !dc->isOpen()) {
        AppUtil::LogMe(kTag, "SendSignal[%s]: peer: %s, signalling channel NOT open", mLabel,
                       mPeerId);
        return false;
    }
    return dc->send(JsonUtil::Compact(json{{"type", "signal"}, {"msg", msg}}));
}

// --- callbacks ----------------------------------------------------------------------------------

void WebRtcChannel::OnOpen() {
    AppUtil::LogMe(kTag, "tov: onOpen[%s]: id: %d, mPayload: %s, peer: %s, this: %p", mLabel,
                   StreamId(), JsonUtil::Compact(mPayload), mPeerId,
                   static_cast<const void*>(this));
    const json& size = JsonUtil::Get(JsonUtil::Get(mPayload, "response_details"), "file_size");
    if (size.is_number_unsigned()) {
        std::lock_guard lock(mLock);
        mFileSize = size.get<uint64_t>();
    }
    mIsOpen = true;
    mCtx.callbacks.OnChannelOpen(mPeerId, mLabel, StreamId(), mPayload, false);
}

void WebRtcChannel::OnClosed() {
    AppUtil::LogMe(kTag, "tov: onClosed[%s]: id: [%d], peer: %s", mLabel, StreamId(), mPeerId);
    mIsOpen = false;
    if (mReceive) AbortReceive("channel closed before the last slice");
    CompleteActivity(true);
    mCtx.sender.Wake();  // a send of this channel stops
    if (!mClosedLocally) mCtx.callbacks.OnChannelClosed(mPeerId, mLabel);
}

void WebRtcChannel::OnText(const std::string& text) {
    AppUtil::LogMe(kTag, "onMessage[%s]: id: %d, peer: %s, msg: %s", mLabel, StreamId(), mPeerId,
                   text);
    json msg;
    if (!JsonUtil::ParseText(text, msg, "data-channel message") || !msg.is_object()) {
        AppUtil::LogMe(kTag, "onMessage[%s]: dropped: not a JSON object", mLabel);
        return;
    }
    const std::string type = Member(msg, "type");
    AppUtil::LogMe(kTag, "onMessage[%s]: type: %s", mLabel, type);
    if (type == "file") {
        FileReceive(msg);
    } else if (type == "signal") {
        const json& m = JsonUtil::Get(msg, "msg");
        if (!m.is_object()) {
            AppUtil::LogMe(kTag, "onMessage[%s]: dropped: signal without a message object", mLabel);
            return;
        }
        mCtx.callbacks.OnChannelMessage(mPeerId, mLabel, m);
        // A "close" ends the channel it came on, unless the handler closed this very one already.
        if (Member(m, "session") == "file" && Member(m, "type") == "close" && !mClosedLocally) {
            if (auto dc = DataChannel(); dc && !dc->isClosed()) dc->close();
        }
    }
}

void WebRtcChannel::OnBinary(const rtc::binary& data) {
    if (!mReceive || mReceive->fd.get() < 0) {
        AppUtil::LogMe(kTag, "ERROR: FP NULL, returning");
        return;
    }
    FileInfo& info = mReceive->info;
    uint64_t received;
    {
        std::lock_guard lock(mLock);
        received = mReceivedBytes;
    }
    if (data.size() > info.fileSize - received) {
        AbortReceive("more bytes than the header announced");
        if (auto dc = DataChannel()) dc->close();
        return;
    }
    const auto* p = reinterpret_cast<const char*>(data.data());
    size_t left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(mReceive->fd.get(), p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            AppUtil::LogMe(kTag, "OnMessage[%s]: write failed: %s", mLabel, std::strerror(errno));
            AbortReceive("the staging file cannot be written");
            if (auto dc = DataChannel()) dc->close();
            return;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    ++info.chunkCount;
    {
        std::lock_guard lock(mLock);
        mReceivedBytes += data.size();
        received = mReceivedBytes;
    }
    AppUtil::LogMe(kTag,
                   "tov: OnMessage[%s]: received chunks: %d, total chunks: %d, wrote: [%d/%d]",
                   mLabel, info.chunkCount, info.chunks, static_cast<long long>(data.size()),
                   static_cast<long long>(received));
    if (received == info.fileSize) FinishReceive();
}

// --- sending -----------------------------------------------------------------------------------

void WebRtcChannel::PlanSlices(FileInfo& info) {
    if (info.fileSize >= kSliceSize) {
        info.sliceSize = kSliceSize;
        info.chunks =
            static_cast<int>((info.fileSize - info.startByte + kSliceSize - 1) / kSliceSize);
    } else {
        info.sliceSize = info.fileSize;
        info.chunks = 1;
    }
}

json WebRtcChannel::FileHeader(const FileInfo& info) {
    json h = {{"id", AppUtil::GUID()},
              {"fileId", info.fileId},
              {"mimetype", info.mimeType},
              {"isStreaming", info.isStreaming},
              {"first", true},
              {"startByte", info.startByte},
              {"seqno", info.seqno},
              {"filename", info.fileName},
              {"filesize", info.fileSize},
              {"streamFileSize", info.streamFileSize},
              {"collectionId", info.collectionId},
              {"chunks", info.chunks},
              {"type", "file"},
              {"last", info.chunks <= 1}};
    if (!info.internalFile.empty()) h["internal_file"] = info.internalFile;
    return h;
}

int WebRtcChannel::FileSend(const Request& request) {
    const auto details = JsonUtil::Parse(Field(request, "response_details"));
    const std::string name = Field(details, "file_name");
    // The path is the file's folder, except for a thumbnail archive, whose request names the
    // archive's full path as both. (Looking for the name inside the path instead would open the
    // folder itself for a file whose name is part of its folder's path, "a" in "/data".)
    std::string source = Field(details, "file_path");
    if (source != name) source += "/" + name;
    AppUtil::LogMe(kTag, "tov: FileSend: filename: %s, this: %p", source,
                   static_cast<const void*>(this));

    auto job = std::make_unique<SendJob>();
    job->fd.reset(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (job->fd.get() < 0) {
        AppUtil::LogMe(kTag, "FileSend[%s]: fopen (read) FAILED, err: %d", source, 0);
        return kOpenFailed;
    }
    struct stat st {};
    if (::fstat(job->fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        AppUtil::LogMe(kTag, "FileSend: FileSize: %s err: %s", source, std::strerror(errno));
        return kSizeFailed;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    FileInfo& info = job->info;
    info.isFirst = true;
    info.fileSize = size;
    info.transferId = AppUtil::GUID();
    info.collectionId = Field(request, "collection_id");
    info.fileId = Field(details, "file_id");
    info.fileName = source.substr(source.find_last_of("/\\") + 1);
    info.mimeType = Field(details, "file_mime");
    info.path = Field(details, "file_path");
    std::string icon = "upload";
    if (Field(details, "is_streaming") == "true") {
        uint64_t seqno = 0, start = 0, end = 0;
        if (!transfer::ParseCount(Field(details, "seqno"), seqno) ||
            !transfer::ParseCount(Field(details, "start_byte"), start) ||
            !transfer::ParseCount(Field(details, "end_byte"), end) || start > end || end >= size) {
            AppUtil::LogMe(kTag, "FileSend[%s]: range %s-%s outside the file (%d bytes)",
                           info.fileId, Field(details, "start_byte"), Field(details, "end_byte"),
                           static_cast<long long>(size));
            return kSizeFailed;
        }
        info.isStreaming = true;
        info.seqno = static_cast<int>(seqno);
        info.startByte = start;
        info.endByte = end;
        info.isFirstReq =
            Field(details, "is_first_req") != "" && Field(details, "is_first_req") != "0";
        info.fileSize = end + 1;
        info.streamFileSize = size;
        icon = "upload-stream";
    } else {
        info.internalFile = Field(request, "internal_file");
    }
    PlanSlices(info);
    info.startTime = transfer::NowMicros();

    const bool thumbArchive = info.fileName.size() >= 10 && info.fileName.ends_with("_thumb.zip");
    job->thumbnails = info.fileName.find("_thumbs.zip") != std::string::npos;
    bool idle;
    {
        std::lock_guard lock(mLock);
        idle = mSentBytes == 0 && mSendQueue.empty() && !mPumping;
    }
    if (idle) {
        const std::string title =
            thumbArchive && !info.internalFile.empty() ? "Sync thumbnail" : info.fileName;
        {
            std::lock_guard lock(mLock);
            mFileSize = info.fileSize;
        }
        StartActivity(title, icon, size, info.collectionId, info.fileId);
    }
    if (mCtx.observer) {
        TransferNotice notice;
        notice.kind = job->thumbnails || thumbArchive ? TransferNotice::Kind::Thumbnails
                      : info.isStreaming              ? TransferNotice::Kind::Streaming
                                                      : TransferNotice::Kind::SendingFile;
        notice.remote = mRemoteUser;
        notice.name = info.fileName;
        notice.size = ConvertFileSize(info.isStreaming ? info.fileSize - info.startByte : size);
        mCtx.observer->OnTransfer(notice);
    }

    bool addPump = false;
    {
        std::lock_guard lock(mLock);
        mSendQueue.push_back(std::move(job));
        if (!mPumping) addPump = mPumping = true;
    }
    if (addPump) {
        std::weak_ptr<WebRtcChannel> weak = weak_from_this();
        mCtx.sender.Add([weak] {
            auto self = weak.lock();
            return self ? self->Pump() : SliceSender::Step::Done;
        });
    }
    return kQueued;
}

bool WebRtcChannel::StartNext() {
    std::lock_guard lock(mLock);
    if (mSendQueue.empty()) {
        mPumping = false;
        return false;
    }
    mSend = std::move(mSendQueue.front());
    mSendQueue.pop_front();
    return true;
}

SliceSender::Step WebRtcChannel::Pump() {
    if (!mSend && !StartNext()) return SliceSender::Step::Done;
    auto dc = DataChannel();
    if (!dc || !dc->isOpen()) {
        AppUtil::LogMe(kTag, "SendFileBySlice[%s]: channel closed, the send stops at %d/%d", mLabel,
                       mSend->info.chunkCount, mSend->info.chunks);
        std::lock_guard lock(mLock);
        mSend.reset();
        mSendQueue.clear();
        mPumping = false;
        return SliceSender::Step::Done;
    }
    FileInfo& info = mSend->info;
    for (int burst = 0; burst < kBurst; ++burst) {
        if (info.chunkCount >= info.chunks) {
            if (!Drained(*dc)) return SliceSender::Step::Wait;
            FinishSend();
            return SliceSender::Step::More;  // the next request of this channel, if any
        }
        if (dc->bufferedAmount() >= kHighWater) return SliceSender::Step::Wait;
        if (!SendSlice(*dc)) {
            // The receiver sees the slices stop and gives up; this channel's other requests go too.
            AppUtil::LogMe(kTag, "SendFileBySlice[%s]: send failed at %d/%d", mLabel,
                           info.chunkCount, info.chunks);
            std::lock_guard lock(mLock);
            mSend.reset();
            mSendQueue.clear();
            mPumping = false;
            return SliceSender::Step::Done;
        }
    }
    return SliceSender::Step::More;
}

// "complete" goes on the signalling channel, another SCTP stream than the slices: sent while
// slices still wait in this channel's queue, it would reach the phone megabytes before them, and a
// phone that took it for the end would be short. So it waits until the queue has handed every
// slice to SCTP, which sends messages in the order it got them, whatever their stream (rtc's
// SctpTransport). Meanwhile the low threshold is zero, so that the empty queue wakes the sender.
// A range of a stream ends without "complete", and slices that travel on the signalling channel
// itself cannot be overtaken. A packet of a last slice that is lost and sent again can still
// reach the phone after "complete": the receiving SCTP delivers each stream on its own.
bool WebRtcChannel::Drained(rtc::DataChannel& dc) {
    SendJob& send = *mSend;
    if (send.info.isStreaming || mUseSignallingChannelForMedia) return true;
    if (!send.draining) {
        if (dc.bufferedAmount() == 0) return true;
        send.draining = true;
        dc.setBufferedAmountLowThreshold(0);
    }
    // Read after lowering the threshold: a queue that empties from now on crosses it and wakes us.
    if (dc.bufferedAmount() > 0) return false;
    send.draining = false;
    dc.setBufferedAmountLowThreshold(kLowWater);  // for the next request of this channel
    return true;
}

bool WebRtcChannel::SendSlice(rtc::DataChannel& dc) {
    FileInfo& info = mSend->info;
    const uint64_t end = info.startByte + info.sliceSize;
    info.endByte = std::min(end, info.fileSize);
    ++info.chunkCount;
    if (end >= info.fileSize) info.isLast = true;
    const size_t length = static_cast<size_t>(info.endByte - info.startByte);
    mSliceBuffer.resize(length);
    if (info.isFirst) {
        if (!dc.send(JsonUtil::Compact(FileHeader(info)))) return false;
        info.isFirst = false;
    }
    size_t got = 0;
    while (got < length) {
        const ssize_t n = ::pread(mSend->fd.get(), mSliceBuffer.data() + got, length - got,
                                  static_cast<off_t>(info.startByte + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            AppUtil::LogMe(kTag, "SendFileBySlice[%s]: the file shrank or cannot be read at %d",
                           mLabel, static_cast<long long>(info.startByte + got));
            return false;
        }
        got += static_cast<size_t>(n);
    }
    info.startByte += got;
    if (!dc.send(mSliceBuffer.data(), got)) return false;
    std::lock_guard lock(mLock);
    mSentBytes += got;
    mSentEnd = info.endByte;
    return true;
}

void WebRtcChannel::FinishSend() {
    FileInfo& info = mSend->info;
    mSend->fd.reset();
    info.isLast = true;
    AppUtil::LogMe(kTag, "SendFileBySlice: while OUT: chunks: %d/%d", info.chunkCount, info.chunks);
    if (!info.isStreaming) {
        SendSignal({{"req_id", AppUtil::GUID()},
                    {"session", "file"},
                    {"type", "complete"},
                    {"collection_id", info.collectionId},
                    {"file_id", info.fileId},
                    {"chunk_count", "1/1"},
                    {"time_taken", transfer::NowMicros() - info.startTime}});
    }
    // A thumbnail archive's entry completes here rather than when its channel closes.
    if (mSend->thumbnails) CompleteActivity(false);
    mSend.reset();
}

// --- receiving ---------------------------------------------------------------------------------

int WebRtcChannel::FileReceive(const json& header) {
    const auto h = JsonUtil::Parse(header);
    if (Field(h, "first") != "true") {
        if (Field(h, "last") == "true" && mReceive) mReceive->info.isLast = true;
        return 1;
    }
    const json& details = JsonUtil::Get(mPayload, "response_details");
    if (Member(details, "uploading") != "true") {
        AppUtil::LogMe(kTag, "FileReceive[%s]: dropped: no upload was accepted on this channel",
                       mLabel);
        return -1;
    }
    if (mReceive || mUploadReceived) {
        // One upload per channel: a second one would reuse the staging file of the first.
        AppUtil::LogMe(kTag, "FileReceive[%s]: dropped: a second upload header on this channel",
                       mLabel);
        return -1;
    }
    FileInfo info;
    info.isFirst = true;
    info.isLast = Field(h, "last") == "true";
    info.transferId = AppUtil::GUID();
    info.fileId = Field(h, "fileId");
    info.collectionId = Field(h, "collectionId");
    info.fileName = Field(h, "filename");
    info.mimeType = Field(h, "mimetype");
    uint64_t size = 0, start = 0, chunks = 0;
    std::string reason;
    if (!transfer::ParseCount(Field(h, "filesize"), size) ||
        (!Field(h, "startByte").empty() && !transfer::ParseCount(Field(h, "startByte"), start)) ||
        !transfer::ParseCount(Field(h, "chunks"), chunks) || start != 0) {
        reason = "Invalid file header";
    } else if (info.fileId != mLabel || info.collectionId != Member(mPayload, "collection_id")) {
        // Bound to the upload accepted for this channel: its file id and collection.
        reason = "Invalid file header";
    }
    info.fileSize = size;
    info.chunks = static_cast<int>(std::min<uint64_t>(chunks, 1u << 30));
    if (reason.empty()) mCtx.callbacks.OnFileShareHeader(mPeerId, mLabel, info, reason);
    if (!reason.empty()) {
        AppUtil::LogMe(kTag, "FileReceive[%s]: refused: %s, header: %s", mLabel, reason,
                       JsonUtil::Compact(header));
        SendSignal({{"session", "file"},
                    {"type", "answer"},
                    {"collection_id", Member(mPayload, "collection_id")},
                    {"response", "reject"},
                    {"response_details", {{"file_id", mLabel}, {"reason", reason}}}});
        if (auto dc = DataChannel()) dc->close();
        return -1;
    }
    FileUtil::CreateFolder(mCtx.stagingDir);
    info.path =
        mCtx.stagingDir + info.fileId + "." + transfer::ExtensionAfterFirstDot(info.fileName);
    auto receive = std::make_unique<ReceiveJob>();
    receive->fd.reset(
        ::open(info.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (receive->fd.get() < 0) {
        AppUtil::LogMe(kTag, "FileReceive: File open (write) FAILED: %s", std::strerror(errno));
        return -1;
    }
    AppUtil::LogMe(kTag, "FileReceive: File opened (write), path: %s", info.path);
    info.startTime = transfer::NowMicros();
    receive->info = info;
    mReceive = std::move(receive);
    {
        std::lock_guard lock(mLock);
        mFileSize = info.fileSize;
        mReceivedBytes = 0;
    }
    StartActivity(info.fileName, "download", info.fileSize, info.collectionId, info.fileId);
    SendSignal({{"session", "notify"},
                {"fileId", info.fileId},
                {"msg", StringUtil::Format("File downloading started (HS) id: %s, fs: %ld, fn: %s",
                                           info.transferId, static_cast<long long>(info.fileSize),
                                           info.fileName)}});
    // An empty file is complete with its header.
    if (info.fileSize == 0) FinishReceive();
    return 1;
}

void WebRtcChannel::AbortReceive(const char* why) {
    AppUtil::LogMe(kTag, "FileReceive[%s]: upload dropped: %s", mLabel, why);
    mReceive->fd.reset();
    if (!mReceive->info.path.empty()) ::unlink(mReceive->info.path.c_str());
    mReceive.reset();
}

void WebRtcChannel::FinishReceive() {
    std::shared_ptr<ReceiveJob> done = std::move(mReceive);
    mUploadReceived = true;
    FileInfo info = done->info;
    info.chunkCount = std::max(info.chunkCount, info.chunks);
    const int64_t duration = transfer::NowMicros() - info.startTime;
    std::shared_ptr<rtc::DataChannel> signalling;
    {
        std::lock_guard lock(mLock);
        signalling = mSignallingDataChannel;
    }
    // Flushing the file to disk and putting it in place (maybe a copy to another file system)
    // take long: not on the callback thread, which every channel's messages wait for.
    TransferContext* ctx = &mCtx;
    mCtx.sender.Post([ctx, done, info, duration, signalling, peerId = mPeerId, label = mLabel,
                      udid = mRemoteUdid, user = mRemoteUser] {
        if (::fsync(done->fd.get()) != 0) {
            AppUtil::LogMe(kTag, "FileReceive[%s]: fsync failed: %s", label, std::strerror(errno));
            ::unlink(info.path.c_str());
            return;
        }
        done->fd.reset();
        const bool placed = ctx->callbacks.OnFileShareReceived(peerId, label, udid, user, info);
        if (!placed) ::unlink(info.path.c_str());
        if (info.isStreaming || !signalling || !signalling->isOpen()) return;
        json msg;
        if (placed) {
            const long long speed =
                duration > 0 ? static_cast<long long>(info.fileSize / duration * 8) : 0;
            msg = {{"session", "notify"},
                   {"fileId", info.fileId},
                   {"data",
                    {{"type", "stats"},
                     {"what", "file"},
                     {"action", "completed"},
                     {"more",
                      StringUtil::Format(
                          "%s :: File receive completed id: %s, fs: %ld, fn: %s, duration: %d, "
                          "speed: %d Mbps",
                          peerId, info.transferId, static_cast<long long>(info.fileSize),
                          info.fileName, static_cast<int>(duration), speed)}}}};
        } else {
            msg = {{"session", "file"},
                   {"type", "answer"},
                   {"collection_id", info.collectionId},
                   {"response", "reject"},
                   {"response_details",
                    {{"file_id", info.fileId}, {"reason", "Unable to save file"}}}};
        }
        signalling->send(JsonUtil::Compact(json{{"type", "signal"}, {"msg", msg}}));
        if (placed && ctx->observer) {
            TransferNotice notice;
            notice.kind = TransferNotice::Kind::Received;
            notice.remote = user;
            notice.name = info.fileName;
            notice.size = ConvertFileSize(info.fileSize);
            ctx->observer->OnTransfer(notice);
        }
    });
}

// --- activity ----------------------------------------------------------------------------------

void WebRtcChannel::StartActivity(const std::string& title, const std::string& icon, uint64_t size,
                                  const std::string& cid, const std::string& fid) {
    const std::string now = AppUtil::GetTimeNow();
    const std::string sizeText = ConvertFileSize(size);
    ActivityLog::Entry entry = {
        {"cid", cid},
        {"fid", fid},
        {"title", title},
        {"description", StringUtil::Format("Starting (%s) at %s", sizeText, now)},
        {"user", mRemoteUser},
        {"icon", icon},
        {"size", sizeText},
        {"updatedAt", now},
        {"createdAt", now},
        {"updatedBy", "node"}};
    {
        std::lock_guard lock(mLock);
        mActivity = entry;
    }
    AppUtil::LogMe(kTag, "WriteActivityLog[%s]: activityJson: [%s]", mLabel,
                   JsonUtil::Compact(json(entry)));
    mCtx.activity.Append(entry, 0);
}

void WebRtcChannel::CompleteActivity(bool reportUsage) {
    ActivityLog::Entry entry;
    uint64_t bytes = 0;
    int progress = 0;
    {
        std::lock_guard lock(mLock);
        if (Field(mActivity, "title").empty() || Field(mActivity, "size").empty()) return;
        const bool download = Field(mActivity, "icon") == "download";
        bytes = download ? mReceivedBytes : mSentBytes;
        const uint64_t end = download ? bytes : mSentEnd;
        // An empty file is whole as soon as it started.
        progress =
            mFileSize == 0
                ? 100
                : static_cast<int>(static_cast<double>(end) / static_cast<double>(mFileSize) * 100);
        const std::string now = AppUtil::GetTimeNow();
        mActivity["description"] =
            StringUtil::Format("Completed (%s) at %s", ConvertFileSize(bytes), now);
        mActivity["updatedAt"] = now;
        mActivity["createdAt"] = now;
        mActivity["updatedBy"] = "node";
        entry = mActivity;
        if (!reportUsage) {
            mActivity["title"].clear();
            mActivity["size"].clear();
        }
        mSentBytes = 0;
        mReceivedBytes = 0;
        mSentEnd = 0;
    }
    AppUtil::LogMe(kTag, "tov: onClosed[%s]: bytesTransferred: %d, progress :%d", mLabel,
                   static_cast<long long>(bytes), progress);
    mCtx.activity.Append(entry, progress);
    const std::string title = Field(entry, "title"), icon = Field(entry, "icon");
    if (!reportUsage || title.find("_thumbs.zip") != std::string::npos) return;
    const std::string mb = Mb(bytes);
    mCtx.gateway.SendUpdateUsage(icon.find("upload") != std::string::npos ? mb : "0",
                                 icon.find("download") != std::string::npos ? mb : "0");
}

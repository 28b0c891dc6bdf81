#include "transfer/FileSender.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "foundation/Log.h"
#include "store/JsonUtil.h"
#include "transfer/PeerMessages.h"
#include "transfer/TransferContext.h"
#include "transfer/TransferUtil.h"

namespace {
constexpr const char* kTag = "FileSender::";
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
}  // namespace

// Holds one of the peer's and one of the node's open files while it lives.
struct FileSender::Job {
    Job(std::shared_ptr<PeerShare> peer, SharedSlots& node) : peer(std::move(peer)), node(node) {}
    ~Job() {
        fd.reset();
        peer->files.Give();
        node.Give();
    }
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    const std::shared_ptr<PeerShare> peer;
    SharedSlots& node;
    SendRequest request;
    UniqueFd fd;
    uint64_t next = 0;  // next byte to read
    uint64_t end = 0;   // one past the last byte to send
    uint64_t fileSize = 0;
    Plan plan;
    uint64_t sent = 0;  // slices sent
    int64_t startTime = 0;
    bool headerSent = false;
    bool draining = false;  // every slice queued; the channel's low threshold is down to zero
};

FileSender::FileSender(TransferContext& ctx, std::string label, std::string remoteUser,
                       std::shared_ptr<PeerShare> peer, Failed failed)
    : mCtx(ctx),
      mLabel(std::move(label)),
      mRemoteUser(std::move(remoteUser)),
      mPeer(std::move(peer)),
      mFailed(std::move(failed)),
      mRecord(ctx.activity, ctx.gateway, mRemoteUser) {}

FileSender::~FileSender() = default;

FileSender::Plan FileSender::PlanSlices(uint64_t start, uint64_t endExclusive) {
    Plan plan;
    if (endExclusive >= kSliceSize) {
        plan.sliceSize = kSliceSize;
        plan.chunks = (endExclusive - start + kSliceSize - 1) / kSliceSize;
    } else {
        plan.sliceSize = endExclusive;
        plan.chunks = 1;
    }
    return plan;
}

void FileSender::Attach(std::shared_ptr<rtc::DataChannel> dc,
                        std::shared_ptr<rtc::DataChannel> signalling, bool overSignalling) {
    if (!overSignalling) {
        dc->setBufferedAmountLowThreshold(kLowWater);
        SliceSender* sender = &mCtx.sender;
        dc->onBufferedAmountLow([sender] { sender->Wake(); });
    }
    bool addPump = false;
    {
        std::lock_guard lock(mLock);
        mDataChannel = std::move(dc);
        mSignalling = std::move(signalling);
        mOverSignalling = overSignalling;
        if (!mQueue.empty() && !mPumping && !mStopped) addPump = mPumping = true;
    }
    if (addPump) {
        std::weak_ptr<FileSender> weak = weak_from_this();
        mCtx.sender.Add([weak] {
            auto self = weak.lock();
            return self ? self->Pump() : SliceSender::Step::Done;
        });
    }
}

bool FileSender::Queue(SendRequest request) {
    bool addPump = false;
    {
        std::lock_guard lock(mLock);
        if (mStopped || mQueue.size() >= kMaxQueued) return false;
        mQueue.push_back(std::move(request));
        if (mDataChannel && !mPumping) addPump = mPumping = true;
    }
    if (addPump) {
        std::weak_ptr<FileSender> weak = weak_from_this();
        mCtx.sender.Add([weak] {
            auto self = weak.lock();
            return self ? self->Pump() : SliceSender::Step::Done;
        });
    }
    return true;
}

void FileSender::Stop() {
    {
        std::lock_guard lock(mLock);
        mStopped = true;
        mQueue.clear();
    }
    mCtx.sender.Wake();  // a pump of this channel ends
    mRecord.Complete();
}

// Takes the next request and opens its file; a request whose file cannot be read is answered
// and the next one taken.
FileSender::Next FileSender::StartNext() {
    for (;;) {
        SendRequest request;
        {
            std::lock_guard lock(mLock);
            if (mQueue.empty() || mStopped) {
                mPumping = false;
                return Next::Idle;
            }
            if (!mPeer->files.TryTake()) return Next::NoFile;
            if (!mCtx.sendFiles.TryTake()) {
                mPeer->files.Give();
                return Next::NoFile;
            }
            request = std::move(mQueue.front());
            mQueue.pop_front();
        }
        Log::Debug(kTag, "tov: FileSend: filename: %s, this: %p", request.path,
                   static_cast<const void*>(this));
        auto job = std::make_unique<Job>(mPeer, mCtx.sendFiles);
        job->fd.reset(::open(request.path.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat st {};
        std::string reason;
        if (job->fd.get() < 0) {
            Log::Error(kTag, "FileSend[%s]: fopen (read) FAILED, err: %d", request.path, errno);
            reason = peer::reason::kUnableToLocate;
        } else if (::fstat(job->fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
            Log::Debug(kTag, "FileSend: FileSize: %s err: %s", request.path, std::strerror(errno));
            reason = peer::reason::kUnableToLocate;
        } else if (request.streaming && request.end >= static_cast<uint64_t>(st.st_size)) {
            // The file shrank since the range was checked against the listing.
            reason = "Invalid range: end_byte is past the end of the file (" +
                     std::to_string(st.st_size) + " bytes)";
        }
        if (!reason.empty()) {
            if (mFailed) mFailed(request, reason);
            continue;
        }
        const uint64_t size = static_cast<uint64_t>(st.st_size);
        job->fileSize = size;
        job->next = request.streaming ? request.start : 0;
        job->end = request.streaming ? request.end + 1 : size;
        job->plan = PlanSlices(job->next, job->end);
        job->startTime = transfer::NowMicros();
        const uint64_t bytes = job->end - job->next;
        mRecord.Begin(request.streaming ? TransferRecord::Kind::Range : TransferRecord::Kind::Send,
                      request.thumbnail ? "Sync thumbnail" : request.fileName, size,
                      request.collectionId, request.fileId, bytes, !request.thumbnail);
        if (mCtx.observer) {
            TransferNotice notice;
            notice.kind = request.thumbnail   ? TransferNotice::Kind::Thumbnails
                          : request.streaming ? TransferNotice::Kind::Streaming
                                              : TransferNotice::Kind::SendingFile;
            notice.remote = mRemoteUser;
            notice.name = request.fileName;
            notice.size = ConvertFileSize(bytes);
            mCtx.observer(notice);
        }
        job->request = std::move(request);
        mJob = std::move(job);
        return Next::Started;
    }
}

bool FileSender::WithinBudget() const {
    return (!mPeer->queued || mPeer->queued->amount() < kPeerBudget) &&
           mCtx.queuedBytes->amount() < kNodeBudget;
}

SliceSender::Step FileSender::Pump() {
    std::shared_ptr<rtc::DataChannel> dc;
    {
        std::lock_guard lock(mLock);
        dc = mDataChannel;
        if (mStopped) {
            mPumping = false;
            mJob.reset();
            return SliceSender::Step::Done;
        }
    }
    if (!mJob) {
        const Next next = StartNext();
        if (next == Next::Idle) return SliceSender::Step::Done;
        if (next == Next::NoFile) return SliceSender::Step::Throttled;
    }
    if (!dc || !dc->isOpen()) return Abandon("channel closed, the send stops");
    for (int burst = 0; burst < kBurst; ++burst) {
        if (mJob->sent >= mJob->plan.chunks) {
            if (!Drained(*dc)) return SliceSender::Step::Wait;
            FinishJob();
            return SliceSender::Step::More;  // the next request of this channel, if any
        }
        if (dc->bufferedAmount() >= kHighWater) return SliceSender::Step::Wait;
        if (!WithinBudget()) return SliceSender::Step::Throttled;
        // The receiver sees the slices stop and gives up; this channel's other requests go too.
        if (!SendSlice(*dc)) return Abandon("send failed");
    }
    return SliceSender::Step::More;
}

SliceSender::Step FileSender::Abandon(const char* why) {
    Log::Info(kTag, "SendFileBySlice[%s]: %s at %d/%d", mLabel, why,
              static_cast<long long>(mJob->sent), static_cast<long long>(mJob->plan.chunks));
    std::lock_guard lock(mLock);
    mJob.reset();
    mQueue.clear();
    mPumping = false;
    return SliceSender::Step::Done;
}

// "complete" goes on the signalling channel, another SCTP stream than the slices: sent while
// slices still wait in this channel's queue, it would reach the phone megabytes before them, and a
// phone that took it for the end would be short. So it waits until the queue has handed every
// slice to SCTP, which sends messages in the order it got them, whatever their stream. Meanwhile
// the low threshold is zero, so that the empty queue wakes the sender. A range of a stream ends
// without "complete", and slices that travel on the signalling channel itself cannot be overtaken.
bool FileSender::Drained(rtc::DataChannel& dc) {
    Job& job = *mJob;
    if (job.request.streaming || mOverSignalling) return true;
    if (!job.draining) {
        if (dc.bufferedAmount() == 0) return true;
        job.draining = true;
        dc.setBufferedAmountLowThreshold(0);
    }
    // Read after lowering the threshold: a queue that empties from now on crosses it and wakes us.
    if (dc.bufferedAmount() > 0) return false;
    job.draining = false;
    dc.setBufferedAmountLowThreshold(kLowWater);  // for the next request of this channel
    return true;
}

bool FileSender::SendSlice(rtc::DataChannel& dc) {
    Job& job = *mJob;
    const uint64_t sliceEnd = std::min(job.next + job.plan.sliceSize, job.end);
    const size_t length = static_cast<size_t>(sliceEnd - job.next);
    ++job.sent;
    if (!job.headerSent) {
        const SendRequest& r = job.request;
        peer::HeaderFields h;
        h.fileId = r.fileId;
        h.mimeType = r.mimeType;
        h.fileName = r.fileName;
        h.collectionId = r.collectionId;
        h.internalFile = r.thumbnail ? "thumbnail" : "";
        h.isStreaming = r.streaming;
        h.startByte = job.next;
        h.fileSize = job.end;
        h.streamFileSize = r.streaming ? job.fileSize : 0;
        h.seqno = r.seqno;
        h.chunks = job.plan.chunks;
        h.last = job.plan.chunks <= 1;
        if (!dc.send(JsonUtil::Compact(peer::Header(h)))) return false;
        job.headerSent = true;
    }
    mSliceBuffer.resize(length);
    size_t got = 0;
    while (got < length) {
        const ssize_t n = ::pread(job.fd.get(), mSliceBuffer.data() + got, length - got,
                                  static_cast<off_t>(job.next + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            Log::Warning(kTag, "SendFileBySlice[%s]: the file shrank or cannot be read at %d",
                         mLabel, static_cast<long long>(job.next + got));
            return false;
        }
        got += static_cast<size_t>(n);
    }
    job.next += got;
    if (!dc.send(mSliceBuffer.data(), got)) return false;
    mRecord.Moved(got);
    return true;
}

void FileSender::FinishJob() {
    const SendRequest& r = mJob->request;
    Log::Info(kTag, "SendFileBySlice: while OUT: chunks: %d/%d", static_cast<long long>(mJob->sent),
              static_cast<long long>(mJob->plan.chunks));
    if (!r.streaming) {
        std::shared_ptr<rtc::DataChannel> signalling;
        {
            std::lock_guard lock(mLock);
            signalling = mSignalling;
        }
        if (signalling && signalling->isOpen())
            signalling->send(JsonUtil::Compact(peer::Signal(peer::Complete(
                r.collectionId, r.fileId, transfer::NowMicros() - mJob->startTime))));
    }
    // A preview archive's entry completes here rather than when its channel closes.
    if (r.thumbnail) mRecord.Complete();
    mJob.reset();
}

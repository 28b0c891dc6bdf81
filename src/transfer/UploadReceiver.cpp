#include "transfer/UploadReceiver.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/Log.h"
#include "foundation/StringUtil.h"
#include "store/FileUtil.h"
#include "store/JsonUtil.h"
#include "transfer/PeerMessages.h"
#include "transfer/TransferContext.h"
#include "transfer/TransferUtil.h"

using nlohmann::json;

namespace {
constexpr const char* kTag = "UploadReceiver::";

// Free bytes for an unprivileged writer on the file system of path.
bool FreeBytes(const std::string& path, uint64_t& out) {
    struct statvfs vfs {};
    if (::statvfs(path.c_str(), &vfs) != 0) return false;
    // Widened before multiplying, so the product is formed in 64 bits: 1000 blocks of 4096 bytes
    // are 4096000.
    out = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    return true;
}
}  // namespace

struct UploadReceiver::Staging {
    TransferContext& ctx;
    std::string path;    // the staging file
    std::string target;  // where it goes: the collection's folder + "/" + name
    int fd = -1;
    peer::FileHeader header;
    std::string transferId;
    uint64_t received = 0;
    uint64_t slices = 0;
    int64_t startTime = 0;
    bool placed = false;

    explicit Staging(TransferContext& c) : ctx(c) {}
    // Whatever happened, the claims go and a file that was not put in place is removed.
    ~Staging() {
        // The file goes before its claim. Released first, the path could be claimed by another
        // upload whose new file the unlink would then remove.
        if (fd >= 0) ::close(fd);
        if (!placed && !path.empty()) ::unlink(path.c_str());
        if (!path.empty()) ctx.uploads.Release(path);
        if (!target.empty()) ctx.uploads.Release(target);
    }
};

// mRecord reads the user from mTicket, since ticket has been moved from by then; mTicket must
// therefore stay declared before mRecord.
UploadReceiver::UploadReceiver(TransferContext& ctx, UploadTicket ticket, std::string label)
    : mCtx(ctx),
      mTicket(std::move(ticket)),
      mLabel(std::move(label)),
      mRecord(ctx.activity, ctx.gateway, mTicket.remoteUser) {}

UploadReceiver::~UploadReceiver() = default;

void UploadReceiver::Attach(std::shared_ptr<rtc::DataChannel> dc,
                            std::shared_ptr<rtc::DataChannel> signalling) {
    std::lock_guard lock(mLock);
    mDataChannel = std::move(dc);
    mSignalling = std::move(signalling);
}

void UploadReceiver::SendSignal(const json& msg) {
    std::shared_ptr<rtc::DataChannel> signalling;
    {
        std::lock_guard lock(mLock);
        signalling = mSignalling;
    }
    // Without an open signalling channel the message is dropped, and no caller learns of it.
    if (signalling && signalling->isOpen()) signalling->send(JsonUtil::Compact(peer::Signal(msg)));
}

bool UploadReceiver::Fits(TransferContext& ctx, const std::string& folder, uint64_t size,
                          std::string& reason) {
    const UserPrivilege p = ctx.account.Privilege();
    if (p.download_limit - p.used_download_limit < static_cast<double>(size) / 1048576.0) {
        Log::Warning(kTag, "UploadFits: %s bytes exceed the download balance",
                     std::to_string(size));
        reason = peer::reason::kDownloadLimit;
        return false;
    }
    // Without its staging folder there is no room to report: the refusal below says "no space".
    if (Error error; !FileUtil::CreateFolder(ctx.stagingDir, &error))
        Log::Debug(kTag, "UploadFits: %s", error.message());
    uint64_t freeTarget = 0, freeStaging = 0;
    if (!FreeBytes(folder, freeTarget) || !FreeBytes(ctx.stagingDir, freeStaging) ||
        freeTarget < size + kSpareBytes || freeStaging < size + kSpareBytes) {
        Log::Warning(
            kTag,
            "UploadFits: no room for %s bytes and %s to spare (target %s, staging %s bytes free)",
            std::to_string(size), std::to_string(kSpareBytes), std::to_string(freeTarget),
            std::to_string(freeStaging));
        reason = peer::reason::kNoSpace;
        return false;
    }
    return true;
}

void UploadReceiver::Refuse(const std::string& reason, const json& header) {
    Log::Warning(kTag, "FileReceive[%s]: refused: %s, header: %s", mLabel, reason,
                 JsonUtil::Compact(header));
    json answer = peer::Answer(peer::session::kFile, mTicket.collectionId, "");
    answer[peer::key::kType] = "answer";
    answer = peer::Reject(std::move(answer), reason);
    answer[peer::key::kResponseDetails][peer::key::kFileId] = mLabel;
    SendSignal(answer);
    std::shared_ptr<rtc::DataChannel> dc;
    {
        std::lock_guard lock(mLock);
        dc = mDataChannel;
    }
    if (dc) dc->close();
}

void UploadReceiver::OnHeader(const json& header) {
    peer::FileHeader h;
    std::string error;
    if (!peer::ParseFileHeader(header, h, error)) {
        Refuse(peer::reason::kInvalidHeader, header);
        return;
    }
    if (!h.first) return;  // only the first header says what comes
    {
        std::lock_guard lock(mLock);
        if (mStaging || mDone) {
            Log::Warning(kTag, "FileReceive[%s]: dropped: a second upload header on this channel",
                         mLabel);
            return;
        }
    }
    // Bound to the upload accepted for this channel: its file id and collection.
    std::string reason;
    if (h.startByte != 0 || h.fileId != mLabel || h.collectionId != mTicket.collectionId) {
        reason = peer::reason::kInvalidHeader;
    } else if (!transfer::IsPlainName(h.fileName) ||
               !transfer::IsPlainName(h.fileId + "." +
                                      transfer::ExtensionAfterFirstDot(h.fileName))) {
        reason = peer::reason::kInvalidName;
    } else {
        Fits(mCtx, mTicket.folder, h.fileSize, reason);
    }
    if (!reason.empty()) {
        Refuse(reason, header);
        return;
    }
    auto staging = std::make_shared<Staging>(mCtx);
    const std::string target = mTicket.folder + "/" + h.fileName;
    const std::string path =
        mCtx.stagingDir + h.fileId + "." + transfer::ExtensionAfterFirstDot(h.fileName);
    if (!mCtx.uploads.Claim(target)) {
        Log::Warning(kTag, "FileReceive[%s]: another upload writes %s", mLabel, target);
        Refuse(peer::reason::kBusy, header);
        return;
    }
    staging->target = target;
    if (!mCtx.uploads.Claim(path)) {
        Log::Warning(kTag, "FileReceive[%s]: another upload stages in %s", mLabel, path);
        Refuse(peer::reason::kBusy, header);
        return;
    }
    staging->path = path;
    // Claimed: a file left there is one of a node that stopped mid-upload.
    ::unlink(path.c_str());
    staging->fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (staging->fd < 0) {
        Log::Error(kTag, "FileReceive: File open (write) FAILED: %s", std::strerror(errno));
        staging->path.clear();  // not ours to remove
        mCtx.uploads.Release(path);
        Refuse(peer::reason::kUnableToSave, header);
        return;
    }
    Log::Debug(kTag, "FileReceive: File opened (write), path: %s", path);
    staging->header = h;
    staging->transferId = StringUtil::Guid();
    staging->startTime = transfer::NowMicros();
    {
        std::lock_guard lock(mLock);
        mStaging = staging;
    }
    mRecord.Begin(TransferRecord::Kind::Receive, h.fileName, h.fileSize, h.collectionId, h.fileId,
                  h.fileSize, true);
    SendSignal(peer::Notify(
        h.fileId,
        StringUtil::Format("File downloading started (HS) id: %s, fs: %ld, fn: %s",
                           staging->transferId, static_cast<long long>(h.fileSize), h.fileName)));
    // An empty file is complete with its header.
    if (h.fileSize == 0) Finish();
}

void UploadReceiver::OnData(const rtc::binary& data) {
    std::shared_ptr<Staging> staging;
    {
        std::lock_guard lock(mLock);
        staging = mStaging;
    }
    if (!staging) {
        Log::Warning(kTag, "ERROR: FP NULL, returning");
        return;
    }
    if (data.size() > staging->header.fileSize - staging->received) {
        Abort("more bytes than the header announced");
        return;
    }
    const auto* p = reinterpret_cast<const char*>(data.data());
    size_t left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(staging->fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            Log::Error(kTag, "OnMessage[%s]: write failed: %s", mLabel, std::strerror(errno));
            Abort("the staging file cannot be written");
            return;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    staging->received += data.size();
    ++staging->slices;
    mRecord.Moved(data.size());
    Log::Debug(kTag, "tov: OnMessage[%s]: received chunks: %d, total chunks: %d, wrote: [%d/%d]",
               mLabel, static_cast<long long>(staging->slices),
               static_cast<long long>(staging->header.chunks), static_cast<long long>(data.size()),
               static_cast<long long>(staging->received));
    if (staging->received == staging->header.fileSize) Finish();
}

void UploadReceiver::Abort(const char* why) {
    Log::Warning(kTag, "FileReceive[%s]: upload dropped: %s", mLabel, why);
    std::shared_ptr<rtc::DataChannel> dc;
    {
        std::lock_guard lock(mLock);
        mStaging.reset();
        mDone = true;
        dc = mDataChannel;
    }
    if (dc && !dc->isClosed()) dc->close();
}

void UploadReceiver::Stop() {
    {
        std::lock_guard lock(mLock);
        if (mStaging)
            Log::Warning(kTag, "FileReceive[%s]: upload dropped: %s", mLabel,
                         "channel closed before the last slice");
        mStaging.reset();
        mDone = true;
    }
    mRecord.Complete();
}

void UploadReceiver::Finish() {
    std::shared_ptr<Staging> done;
    std::shared_ptr<rtc::DataChannel> signalling;
    {
        std::lock_guard lock(mLock);
        done = std::move(mStaging);
        mDone = true;
        signalling = mSignalling;
    }
    if (!done) return;
    // Flushing the file to disk and putting it in place (maybe a copy to another file system)
    // take long: not on the callback thread, which every channel's messages wait for.
    TransferContext* ctx = &mCtx;
    const UploadTicket ticket = mTicket;
    const std::string peerId = ticket.remoteUser + "#" + ticket.remoteUdid;
    mCtx.sender.Post([ctx, done, ticket, signalling, peerId] {
        const peer::FileHeader& h = done->header;
        const int64_t duration = transfer::NowMicros() - done->startTime;
        Log::Info(
            kTag,
            "OnFileShareReceived cid:%s, fileId:%s, fromUser:%s, mime:%s, fn:%s, savedpath:%s",
            h.collectionId, h.fileId, ticket.remoteUser, h.mimeType, h.fileName, done->path);
        Error error;
        bool placed = ::fsync(done->fd) == 0 || SetErrno(&error, "sync", done->path);
        // close reports a late write error of the file system
        if (::close(done->fd) != 0 && placed) placed = SetErrno(&error, "close", done->path);
        done->fd = -1;
        json collection;
        if (placed && !ctx->account.Collections().GetFields(h.collectionId, collection))
            placed = SetError(&error, "place upload", h.collectionId, 0, "the collection is gone");
        const std::string folder = transfer::Member(collection, "path");
        if (placed && folder != ticket.folder)
            placed = SetError(&error, "place upload", h.collectionId, 0, "the collection moved");
        if (placed) placed = transfer::PlaceFile(done->path, folder, h.fileName, &error);
        if (!placed) {
            Log::Error(kTag, "OnFileShareReceived: file move failed from: %s, to: %s, err: %s",
                       done->path, done->target, error.message());
        } else {
            done->placed = true;
            Log::Debug(kTag, "OnFileShareReceived: file moved from: [%s], to: [%s]", done->path,
                       done->target);
            if (Error error; !ctx->account.Collections().Regenerate(h.collectionId, &error))
                Log::Debug(kTag, "OnFileShareReceived: listing of %s kept in memory only: %s",
                           h.collectionId, error.message());
            ctx->account.Collections().UpdateHostInfo();
            ctx->gateway.SendUpdateCollectionInfo(
                h.collectionId, JsonUtil::Compact(json{{"updator_udid", ticket.remoteUdid}}));
        }
        if (signalling && signalling->isOpen()) {
            json msg;
            if (placed) {
                const long long speed =
                    duration > 0 ? static_cast<long long>(h.fileSize / duration * 8) : 0;
                msg = peer::ReceiveStats(
                    h.fileId,
                    StringUtil::Format(
                        "%s :: File receive completed id: %s, fs: %ld, fn: %s, duration: %d, "
                        "speed: %d Mbps",
                        peerId, done->transferId, static_cast<long long>(h.fileSize), h.fileName,
                        static_cast<int>(duration), speed));
            } else {
                msg = peer::Answer(peer::session::kFile, h.collectionId, "");
                msg[peer::key::kType] = "answer";
                msg = peer::Reject(std::move(msg), peer::reason::kUnableToSave);
                msg[peer::key::kResponseDetails][peer::key::kFileId] = h.fileId;
            }
            signalling->send(JsonUtil::Compact(peer::Signal(msg)));
        }
        if (placed && ctx->observer) {
            TransferNotice notice;
            notice.kind = TransferNotice::Kind::Received;
            notice.remote = ticket.remoteUser;
            notice.name = h.fileName;
            notice.size = ConvertFileSize(h.fileSize);
            ctx->observer(notice);
        }
    });
}

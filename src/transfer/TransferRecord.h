// The activity-log entry of the transfers on one file channel and the usage report they make.
// An entry opens with the first transfer on an idle channel ("Starting ..."), collects the later
// ones (ranges of one media file reuse their channel) and completes once ("Completed ...") when
// the channel closes, or when a preview archive has gone.
//
// Usage, one rule: what the node sends counts against the upload balance and is reported as
// upload, what it receives against the download balance and is reported as download; a preview
// archive is charged to neither; each entry reports the bytes that really left or arrived, once.
//
// Threads: the slice sender's worker counts bytes, the peer's queue opens and completes entries;
// a lock keeps them apart.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "transfer/ActivityLog.h"

class PeerGateway;

class TransferRecord {
public:
    enum class Kind {
        Send,     // "upload"
        Range,    // "upload-stream"
        Receive,  // "download"
    };

    TransferRecord(ActivityLog& log, PeerGateway& gateway, std::string remoteUser);

    // A transfer of `bytes` bytes begins: opens an entry titled title for a file of fileSize
    // bytes unless one is open. charged: whether the entry's bytes are reported as usage.
    void Begin(Kind kind, const std::string& title, uint64_t fileSize,
               const std::string& collectionId, const std::string& fileId, uint64_t bytes,
               bool charged);
    void Moved(uint64_t bytes);
    // Completes the open entry, if any: its progress is the share of the announced bytes that
    // moved.
    void Complete();

    // Progress in percent of moved against announced bytes, 64-bit throughout; an empty transfer
    // is whole as soon as it began.
    static int Progress(uint64_t moved, uint64_t announced);

private:
    ActivityLog& mLog;
    PeerGateway& mGateway;
    const std::string mRemoteUser;

    std::mutex mLock;  // guards the members below; never held while calling out
    bool mOpen = false;
    bool mCharged = false;
    Kind mKind = Kind::Send;
    ActivityLog::Entry mEntry;
    uint64_t mAnnounced = 0, mMoved = 0;
};

/*
 * Turns the byte counts of one or more transfers into a starting and a finishing activity-log
 * entry and, for charged ones, a usage report in megabytes. Begin adds to the announced total and
 * fills the entry, Moved adds what went through, and Complete compares the two totals and resets
 * the state for the next Begin. Begin and Complete change the shared state under the lock and work
 * on local copies once it is released, so a slow log or gateway does not hold up a thread that is
 * counting bytes.
 */
#include "transfer/TransferRecord.h"

#include "foundation/Log.h"
#include "foundation/StringUtil.h"
#include "gateway/PeerSignalling.h"
#include "store/JsonUtil.h"

namespace {
constexpr const char* kTag = "TransferRecord::";

const char* Icon(TransferRecord::Kind kind) {
    switch (kind) {
        case TransferRecord::Kind::Send:
            return "upload";
        case TransferRecord::Kind::Range:
            return "upload-stream";
        case TransferRecord::Kind::Receive:
            return "download";
    }
    return "upload";
}

std::string Mb(uint64_t bytes) {
    return StringUtil::Format("%2f", static_cast<double>(bytes) / 1048576.0);
}
}  // namespace

TransferRecord::TransferRecord(ActivityLog& log, PeerGateway& gateway, std::string remoteUser)
    : mLog(log), mGateway(gateway), mRemoteUser(std::move(remoteUser)) {}

// The cast cuts the fraction off, so 999 of 1000 bytes give 99, and 100 appears only once
// everything announced has moved.
int TransferRecord::Progress(uint64_t moved, uint64_t announced) {
    if (announced == 0 || moved >= announced) return 100;
    // long double holds every 64-bit count exactly; the share stays below 100.
    return static_cast<int>(static_cast<long double>(moved) * 100 /
                            static_cast<long double>(announced));
}

void TransferRecord::Begin(Kind kind, const std::string& title, uint64_t fileSize,
                           const std::string& collectionId, const std::string& fileId,
                           uint64_t bytes, bool charged) {
    ActivityLog::Entry entry;
    {
        std::lock_guard lock(mLock);
        // Added before the check for an open entry, so a later transfer still counts: two ranges
        // of 500 bytes announce 1000, and 500 moved bytes then give 50 percent.
        mAnnounced += bytes;
        // The open entry keeps the title, kind and charging of the transfer that opened it.
        if (mOpen) return;
        const std::string now = StringUtil::TimeNow();
        const std::string sizeText = ConvertFileSize(fileSize);
        mEntry = {{"cid", collectionId},
                  {"fid", fileId},
                  {"title", title},
                  {"description", StringUtil::Format("Starting (%s) at %s", sizeText, now)},
                  {"user", mRemoteUser},
                  {"icon", Icon(kind)},
                  {"size", sizeText},
                  {"updatedAt", now},
                  {"createdAt", now},
                  {"updatedBy", "node"}};
        mOpen = true;
        mCharged = charged;
        mKind = kind;
        mMoved = 0;
        entry = mEntry;
    }
    Log::Debug(kTag, "WriteActivityLog[%s]: activityJson: [%s]", fileId,
               JsonUtil::Compact(nlohmann::json(entry)));
    mLog.Append(entry, 0);
}

void TransferRecord::Moved(uint64_t bytes) {
    std::lock_guard lock(mLock);
    mMoved += bytes;
}

void TransferRecord::Complete() {
    ActivityLog::Entry entry;
    uint64_t moved = 0;
    int progress = 0;
    bool charged = false;
    Kind kind;
    {
        std::lock_guard lock(mLock);
        // A repeated call ends here, so an entry is neither logged as completed nor charged twice.
        if (!mOpen) return;
        moved = mMoved;
        progress = Progress(mMoved, mAnnounced);
        const std::string now = StringUtil::TimeNow();
        mEntry["description"] =
            StringUtil::Format("Completed (%s) at %s", ConvertFileSize(moved), now);
        mEntry["updatedAt"] = now;
        mEntry["createdAt"] = now;
        mEntry["updatedBy"] = "node";
        // A moved-from entry has no defined content; the clear() below makes it empty again.
        entry = std::move(mEntry);
        charged = mCharged;
        kind = mKind;
        mOpen = false;
        mAnnounced = mMoved = 0;
        mEntry.clear();
    }
    Log::Debug(kTag, "tov: onClosed[%s]: bytesTransferred: %d, progress :%d", entry["fid"],
               static_cast<long long>(moved), progress);
    mLog.Append(entry, progress);
    if (!charged) return;
    const std::string mb = Mb(moved);
    if (kind == Kind::Receive)
        mGateway.SendUpdateUsage("0", mb);
    else
        mGateway.SendUpdateUsage(mb, "0");
}

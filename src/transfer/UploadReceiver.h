// Takes in one upload of the account's owner on its own channel: checks the header against what
// was accepted, stages the file in a file of its own, writes the slices, and hands the finished
// file over to its collection (on the slice sender's worker: flushing and moving take long). One
// upload per target file at a time, across every peer: a second one is refused before a byte of
// it is written. Every refusal is answered on the signalling channel.
//
// Threads: the header and the slices come on the network library's callback thread, in the order
// they arrived (writes are quick and keep the transport's flow control); Stop comes from the
// peer's queue. A lock keeps them apart.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "rtc/rtc.hpp"
#include "transfer/TransferJobs.h"
#include "transfer/TransferRecord.h"

struct TransferContext;

class UploadReceiver : public std::enable_shared_from_this<UploadReceiver> {
public:
    // Room left on the file system beside an upload, so that taking it in does not fill the disk.
    static constexpr uint64_t kSpareBytes = 64ull * 1024 * 1024;

    UploadReceiver(TransferContext& ctx, UploadTicket ticket, std::string label);
    // An upload that did not finish leaves nothing behind.
    ~UploadReceiver();
    UploadReceiver(const UploadReceiver&) = delete;
    UploadReceiver& operator=(const UploadReceiver&) = delete;

    void Attach(std::shared_ptr<rtc::DataChannel> dc, std::shared_ptr<rtc::DataChannel> signalling);
    void OnHeader(const nlohmann::json& header);
    void OnData(const rtc::binary& data);
    // The channel closed: an unfinished upload is dropped, the activity entry completes.
    void Stop();

    // Whether size more bytes fit the download balance (what the node receives) and the free space
    // of the staging folder and of folder; reason says why not.
    static bool Fits(TransferContext& ctx, const std::string& folder, uint64_t size,
                     std::string& reason);

private:
    struct Staging;

    void Refuse(const std::string& reason, const nlohmann::json& header);
    void Abort(const char* why);
    void Finish();
    void SendSignal(const nlohmann::json& msg);

    TransferContext& mCtx;
    const UploadTicket mTicket;
    const std::string mLabel;
    TransferRecord mRecord;

    std::mutex mLock;  // guards the members below; never held while calling out
    std::shared_ptr<rtc::DataChannel> mDataChannel, mSignalling;
    std::shared_ptr<Staging> mStaging;  // the upload being written
    bool mDone = false;                 // one upload per channel: a second header is refused
};

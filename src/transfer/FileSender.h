// Sends files on one channel: for each request a JSON header and the file in 256 KiB binary
// slices, then (for a whole file) "complete" on the signalling channel once the last slice has
// left the channel's queue. Requests of one channel go one after another in the order they came
// (the ranges a player asks for, first one first); a file is opened when its turn comes, so a
// channel holds one open file however many requests wait.
//
// Threads: Queue, Attach and Stop come from the peer's queue; the slices go from the slice
// sender's worker, which paces on the channel's buffered amount, so memory stays a few slices per
// channel whatever the file sizes.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rtc/rtc.hpp"
#include "transfer/SharedSlots.h"
#include "transfer/SliceSender.h"
#include "transfer/TransferJobs.h"
#include "transfer/TransferRecord.h"

struct TransferContext;

class FileSender : public std::enable_shared_from_this<FileSender> {
public:
    static constexpr uint64_t kSliceSize = 262144;
    // Slices are queued while the channel buffers less than this and go on when it drains to
    // kLowWater: enough in flight to keep a fast link busy, a few slices of memory per channel.
    static constexpr size_t kHighWater = 4 * 1024 * 1024;
    static constexpr size_t kLowWater = 1024 * 1024;
    // Bytes queued across all channels of one peer: two channels at their high water (a phone
    // fetching one file while it plays another at full speed). A peer that never reads holds no
    // more than this, beside SCTP's send buffer, however many channels and requests it has.
    static constexpr size_t kPeerBudget = 8 * 1024 * 1024;
    // Bytes queued across every peer: sixteen channels at their high water, more than a home
    // link drains in the time it takes to refill them.
    static constexpr size_t kNodeBudget = 64 * 1024 * 1024;

    // Called on the slice sender's worker when a request cannot be served (its file is gone).
    using Failed = std::function<void(const SendRequest& request, const std::string& reason)>;

    // Files one peer may have open for sending at once; its other channels wait their turn.
    static constexpr unsigned kMaxPeerFiles = 16;
    // What the senders of one peer's channels share: the bytes queued on its connection (null:
    // not counted) and its open files.
    struct PeerShare {
        explicit PeerShare(std::shared_ptr<const rtc::QueuedBytes> queued)
            : queued(std::move(queued)) {}
        const std::shared_ptr<const rtc::QueuedBytes> queued;
        SharedSlots files{kMaxPeerFiles};
    };

    FileSender(TransferContext& ctx, std::string label, std::string remoteUser,
               std::shared_ptr<PeerShare> peer, Failed failed);
    ~FileSender();
    FileSender(const FileSender&) = delete;
    FileSender& operator=(const FileSender&) = delete;

    // The channel is open: slices go on dc, "complete" on signalling (the same channel when the
    // media travel over the signalling channel).
    void Attach(std::shared_ptr<rtc::DataChannel> dc, std::shared_ptr<rtc::DataChannel> signalling,
                bool overSignalling);
    // False when the channel has kMaxQueued requests waiting already (a player that never reads
    // cannot make the node hold more).
    bool Queue(SendRequest request);
    static constexpr size_t kMaxQueued = 64;
    // The channel closed: what is left is dropped and the activity entry completes.
    void Stop();

    // The slicing of a transfer of bytes from start: 262144-byte slices when the transfer's end
    // reaches one slice, else one slice of the whole.
    struct Plan {
        uint64_t sliceSize = 0;
        uint64_t chunks = 0;
    };
    static Plan PlanSlices(uint64_t start, uint64_t endExclusive);

private:
    struct Job;

    SliceSender::Step Pump();
    // Drops the send in progress and the requests after it; the pump ends.
    SliceSender::Step Abandon(const char* why);
    // NoFile: the peer or the node has as many files open as it may.
    enum class Next { Started, Idle, NoFile };
    Next StartNext();
    // Whether the peer's or the node's queued bytes leave room for another slice.
    bool WithinBudget() const;
    bool Drained(rtc::DataChannel& dc);
    bool SendSlice(rtc::DataChannel& dc);
    void FinishJob();

    TransferContext& mCtx;
    const std::string mLabel, mRemoteUser;
    const std::shared_ptr<PeerShare> mPeer;
    const Failed mFailed;
    TransferRecord mRecord;

    std::mutex mLock;  // guards the members below; never held while calling out
    std::shared_ptr<rtc::DataChannel> mDataChannel, mSignalling;
    bool mOverSignalling = false;
    std::deque<SendRequest> mQueue;
    bool mPumping = false;  // a pump of this channel is with the slice sender
    bool mStopped = false;

    // The send in progress: only the slice sender's worker touches these.
    std::unique_ptr<Job> mJob;
    std::vector<rtc::byte> mSliceBuffer;
};

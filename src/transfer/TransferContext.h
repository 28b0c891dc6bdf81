// What every peer and channel of the peer manager shares. The manager owns it and outlives them
// all: it removes its peers before any member here goes.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "gateway/PeerSignalling.h"
#include "rtc/configuration.hpp"
#include "store/AccountSession.h"
#include "transfer/ActivityLog.h"
#include "transfer/PeerQueues.h"
#include "transfer/SharedSlots.h"
#include "transfer/SliceSender.h"
#include "transfer/ThumbnailArchives.h"
#include "transfer/TransferObserver.h"
#include "transfer/WorkQueue.h"

class ThumbnailGenerator;

// The uploads being taken in, by target file: one upload per target at a time, across peers.
class UploadTargets {
public:
    // False when target is being written already.
    bool Claim(const std::string& target) {
        std::lock_guard lock(mLock);
        return mTargets.insert(target).second;
    }
    void Release(const std::string& target) {
        std::lock_guard lock(mLock);
        mTargets.erase(target);
    }

private:
    std::mutex mLock;
    std::set<std::string> mTargets;
};

struct TransferContext {
    // Slow requests of different peers (a thumbnail archive, a metadata scan) run side by side on
    // this many workers; each archive build spreads over the cores by itself.
    static constexpr unsigned kWorkers = 2;
    // The peers' protocol work: checks and answers are quick, so two workers keep every peer
    // served while one of them waits on the disk.
    static constexpr unsigned kProtocolWorkers = 2;
    // Files open for sending across every peer (a peer has at most one per file channel). With
    // the service's 8192 descriptors this leaves ample room for the sockets of every peer.
    static constexpr unsigned kMaxSendFiles = 1024;

    TransferContext(AccountSession& account, PeerGateway& gateway, TransferObserver observer,
                    ThumbnailGenerator* thumbnails, std::string stagingDir, std::string activityDir)
        : account(account),
          gateway(gateway),
          observer(std::move(observer)),
          stagingDir(std::move(stagingDir)),
          activity(std::move(activityDir)),
          archives(account.UserDir(), account.Collections(), account.Hosts(), thumbnails, work),
          work(kWorkers),
          queues(kProtocolWorkers) {}

    AccountSession& account;
    PeerGateway& gateway;
    const TransferObserver observer;  // the service's; may be empty
    const std::string stagingDir;     // received files before they are put in place; ends in "/"
    ActivityLog activity;
    UploadTargets uploads;
    // Bytes queued on the data channels of every peer: each connection counts into it.
    const std::shared_ptr<rtc::QueuedBytes> queuedBytes = std::make_shared<rtc::QueuedBytes>();
    SharedSlots sendFiles{kMaxSendFiles};
    ThumbnailArchives archives;  // posts to work, which is made after it but stops first
    SliceSender sender;          // its worker stops after the queues' (their tasks send)
    WorkQueue work;
    PeerQueues queues;  // last: its workers stop first
};

// What every peer and channel of the peer manager shares. The manager owns it and outlives them
// all: it removes its peers before any member here goes.
#pragma once

#include <string>

#include "store/AccountSession.h"
#include "transfer/ActivityLog.h"
#include "transfer/SliceSender.h"
#include "transfer/ThumbnailArchives.h"
#include "transfer/WebRtcCB.h"
#include "transfer/WorkQueue.h"

class ThumbnailGenerator;

struct TransferContext {
    // Slow requests of different peers (a thumbnail archive, a metadata scan) run side by side on
    // this many workers; each archive build spreads over the cores by itself.
    static constexpr unsigned kWorkers = 2;

    TransferContext(AccountSession& account, PeerGateway& gateway, WebRtcCB& callbacks,
                    TransferObserver* observer, ThumbnailGenerator* thumbnails,
                    std::string stagingDir, std::string activityDir)
        : account(account),
          gateway(gateway),
          callbacks(callbacks),
          observer(observer),
          stagingDir(std::move(stagingDir)),
          activity(std::move(activityDir)),
          archives(account.UserDir(), account.Collections(), thumbnails, work),
          work(kWorkers) {}

    AccountSession& account;
    PeerGateway& gateway;
    WebRtcCB& callbacks;           // the peer manager
    TransferObserver* observer;    // the service; may be null
    const std::string stagingDir;  // received files before they are put in place; ends in "/"
    ActivityLog activity;
    ThumbnailArchives archives;  // posts to work, which is made after it but stops first
    SliceSender sender;          // its worker stops after the work queue's (their tasks send)
    WorkQueue work;              // last: its workers stop first
};

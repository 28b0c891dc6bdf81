// What every peer and channel of the peer manager shares. The manager owns it and outlives them
// all: it removes its peers before any member here goes.
#pragma once

#include <string>

#include "transfer/ActivityLog.h"
#include "transfer/SliceSender.h"
#include "transfer/WebRtcCB.h"

class AccountSession;

struct TransferContext {
    TransferContext(AccountSession& account, PeerGateway& gateway, WebRtcCB& callbacks,
                    TransferObserver* observer, std::string stagingDir, std::string activityDir)
        : account(account),
          gateway(gateway),
          callbacks(callbacks),
          observer(observer),
          stagingDir(std::move(stagingDir)),
          activity(std::move(activityDir)) {}

    AccountSession& account;
    PeerGateway& gateway;
    WebRtcCB& callbacks;           // the peer manager
    TransferObserver* observer;    // the service; may be null
    const std::string stagingDir;  // received files before they are put in place; ends in "/"
    ActivityLog activity;
    SliceSender sender;  // last: its worker stops before the rest goes
};

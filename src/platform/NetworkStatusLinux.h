// Network availability from GIO's GNetworkMonitor (NetworkManager when present, netlink
// otherwise), asked on a private GLib main context of its own.
#pragma once

#include <memory>
#include <string>

#include "store/NetworkStatus.h"

class NetworkStatusLinux : public NetworkStatus {
public:
    // statusFile: when not empty, the status comes from that file instead ("up", "down", or
    // anything else for unknown): a test seam that needs no network namespace.
    explicit NetworkStatusLinux(std::string statusFile = "");
    ~NetworkStatusLinux() override;

    int getInternetStatus() override;
    std::string LocalAddress() override;

    // What the monitor said, in its own terms.
    enum class Connectivity { Local, Limited, Portal, Full };
    struct Answer {
        bool answered = false;  // false: no monitor, or no answer within 5 seconds
        bool networkAvailable = false;
        Connectivity connectivity = Connectivity::Full;
    };
    // The status code of an answer: a usable path only with full connectivity; no usable path
    // when there is no network or only a local one; unknown otherwise (limited, behind a portal,
    // no answer), which the session does not take for "no network".
    static int StatusOf(const Answer& answer);

private:
    struct Impl;
    std::unique_ptr<Impl> mImpl;
    std::string mStatusFile;
};

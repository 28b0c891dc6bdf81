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

private:
    struct Impl;
    std::unique_ptr<Impl> mImpl;
    std::string mStatusFile;
};

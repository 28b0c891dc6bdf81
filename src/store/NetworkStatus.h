// The platform's answer to "is there a usable Internet path now?". The platform layer installs
// its implementation; the core only asks.
#pragma once

class NetworkStatus {
public:
    enum Status { Unknown = 0, Unsatisfied = 1, Satisfied = 3 };

    virtual ~NetworkStatus() = default;
    // Blocks for at most about 5 seconds.
    virtual int getInternetStatus() = 0;

    // The installed instance, or null. Installed once at start-up, before the session runs.
    static NetworkStatus* sharedInstance();
    static void SetSharedInstance(NetworkStatus* instance);
};

// The platform's answer to "is there a usable Internet path now?". The platform layer implements
// it; the service hands its instance to the gateway session, which only asks.
#pragma once

class NetworkStatus {
public:
    enum Status { Unknown = 0, Unsatisfied = 1, Satisfied = 3 };

    virtual ~NetworkStatus() = default;
    // Blocks for at most about 5 seconds.
    virtual int getInternetStatus() = 0;
};

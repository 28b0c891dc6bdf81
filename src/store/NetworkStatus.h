// The platform's answer to "is there a usable Internet path now?" and "which address is ours?".
// The platform layer implements it; the service hands its instance to the gateway session,
// which only asks.
#pragma once

#include <string>

class NetworkStatus {
public:
    // The platform's answer.
    enum Status { Unknown = 0, Unsatisfied = 1, Satisfied = 3 };
    // What the core makes of it.
    enum class Internet { Reachable, Unreachable, Unknown };

    virtual ~NetworkStatus() = default;
    // Blocks for at most about 5 seconds.
    virtual int getInternetStatus() = 0;
    // The address of the interface the default route leaves by; "" when there is none.
    virtual std::string LocalAddress() = 0;

    // Asks `status` (nullptr: no platform answer, Unknown) and logs the answer.
    static Internet Ask(NetworkStatus* status);
};

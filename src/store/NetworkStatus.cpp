/*
 * Turns the platform's number into one of three outcomes and logs it; a null status or a number
 * outside the enum, such as 2, counts as Unknown, not as Unreachable.
 */
#include "store/NetworkStatus.h"

#include "foundation/Log.h"

NetworkStatus::Internet NetworkStatus::Ask(NetworkStatus* status) {
    const int code = status ? status->getInternetStatus() : Unknown;
    if (code == Satisfied) {
        Log::Info("NetworkStatus::", "Connected to the internet");
        return Internet::Reachable;
    }
    if (code == Unsatisfied) {
        Log::Warning("NetworkStatus::", "Internet is not available");
        return Internet::Unreachable;
    }
    Log::Warning("NetworkStatus::", "the platform cannot tell whether the Internet is reachable");
    return Internet::Unknown;
}

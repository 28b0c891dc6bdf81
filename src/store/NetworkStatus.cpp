/*
 * Holds one process-wide instance pointer in an atomic; it is null until set.
 */
#include "store/NetworkStatus.h"

#include <atomic>

namespace {
std::atomic<NetworkStatus*> gShared{nullptr};
}

NetworkStatus* NetworkStatus::sharedInstance() { return gShared.load(); }
void NetworkStatus::SetSharedInstance(NetworkStatus* instance) { gShared.store(instance); }

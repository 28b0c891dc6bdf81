#include "foundation/CallbackGate.h"

#include <string>

#include "foundation/Log.h"

void GuardFailed(const char* tag, const char* what, const char* detail) noexcept {
    try {
        Log::Error(tag ? tag : "", "%s failed: %s", what ? what : "call", detail ? detail : "");
    } catch (...) {
        // Out of memory for the line itself: nothing more can be said.
    }
}

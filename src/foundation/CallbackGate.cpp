#include "foundation/CallbackGate.h"

#include <string>

#include "foundation/Log.h"

void GuardFailed(const char* tag, const char* what, const char* detail) noexcept {
    try {
        Log::Write(tag ? tag : "", std::string(what ? what : "call") + " failed: " + (detail ? detail : ""));
    } catch (...) {
        // Out of memory for the line itself: nothing more can be said.
    }
}

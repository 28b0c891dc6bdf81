// Process-wide settings: the logger.
#pragma once

#include "common.hpp"

namespace rtc {

enum class LogLevel {
    None = 0,
    Fatal = 1,
    Error = 2,
    Warning = 3,
    Info = 4,
    Debug = 5,
    Verbose = 6
};

using LogCallback = std::function<void(LogLevel level, string message)>;

// Sets the level of the library's log. Without a callback lines go to stderr; with one, every
// line at or above the level is handed to it (from any internal thread, never under a lock).
void InitLogger(LogLevel level, LogCallback callback = nullptr);

}  // namespace rtc

/*
 * Filters log lines by an atomic level and hands each to the user's callback, or to stderr when
 * none is set.
 */
#include "log.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace rtc::impl {
namespace {

std::atomic<int> gLevel{static_cast<int>(LogLevel::Warning)};

struct Sink {
    std::mutex mutex;
    LogCallback callback;
};

Sink& sink() {
    static Sink* s = new Sink;  // lives for the process: log lines may come from any thread at exit
    return *s;
}

const char* levelName(LogLevel level) {
    switch (level) {
        case LogLevel::Fatal:
            return "FATAL";
        case LogLevel::Error:
            return "ERROR";
        case LogLevel::Warning:
            return "WARN";
        case LogLevel::Info:
            return "INFO";
        case LogLevel::Debug:
            return "DEBUG";
        case LogLevel::Verbose:
            return "VERBOSE";
        default:
            return "";
    }
}

}  // namespace

bool logEnabled(LogLevel level) {
    // None is a threshold, not the level of a line, so it is refused under every setting.
    return level != LogLevel::None && static_cast<int>(level) <= gLevel.load();
}

void logLine(LogLevel level, const string& text) {
    // Copied under the lock but called after its release, so a callback that itself logs does not
    // deadlock on the mutex.
    LogCallback callback;
    {
        std::lock_guard lock(sink().mutex);
        callback = sink().callback;
    }
    if (callback) {
        // An exception from the user's callback is swallowed, so that logging cannot fail the code
        // that logs.
        try {
            callback(level, text);
        } catch (...) {
        }
        return;
    }
    std::fprintf(stderr, "rtc %s %s\n", levelName(level), text.c_str());
}

void logCaught(const char* where) noexcept {
    try {
        try {
            // Rethrowing the current exception recovers its type; with none being handled, this
            // would end the process.
            throw;
        } catch (const std::exception& e) {
            RTC_LOG(Error, where << ": " << e.what());
        } catch (...) {
            RTC_LOG(Error, where << ": unknown exception");
        }
    } catch (...) {
        // Composing the line failed too (out of memory): nothing more can be said.
    }
}

}  // namespace rtc::impl

namespace rtc {

void InitLogger(LogLevel level, LogCallback callback) {
    impl::gLevel.store(static_cast<int>(level));
    std::lock_guard lock(impl::sink().mutex);
    impl::sink().callback = std::move(callback);
}

}  // namespace rtc

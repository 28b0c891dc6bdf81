// Internal logging: lines are composed only when their level is enabled.
#pragma once

#include <exception>
#include <sstream>
#include <type_traits>
#include <utility>

#include "rtc/global.hpp"

namespace rtc::impl {

bool logEnabled(LogLevel level);
void logLine(LogLevel level, const string& text);
// Logs the exception being handled; only inside a catch block.
void logCaught(const char* where) noexcept;

// Runs f and returns its result, or failed when it throws: every thread entry and every callback
// that a C library (GLib, libnice, usrsctp, OpenSSL) or a user makes runs inside one, since an
// exception leaving them would end the process. What was thrown is logged.
template <typename F, typename R = std::invoke_result_t<F>>
R guarded(const char* where, F&& f, R failed = R()) noexcept requires(!std::is_void_v<R>) {
    try {
        return std::forward<F>(f)();
    } catch (...) {
        logCaught(where);
        return failed;
    }
}

template <typename F>
void guarded(const char* where, F&& f) noexcept requires std::is_void_v<std::invoke_result_t<F>> {
    try {
        std::forward<F>(f)();
    } catch (...) {
        logCaught(where);
    }
}

}  // namespace rtc::impl

#define RTC_LOG(level, expr)                                                     \
    do {                                                                         \
        if (::rtc::impl::logEnabled(::rtc::LogLevel::level)) {                   \
            std::ostringstream rtc_log_stream_;                                  \
            rtc_log_stream_ << expr;                                             \
            ::rtc::impl::logLine(::rtc::LogLevel::level, rtc_log_stream_.str()); \
        }                                                                        \
    } while (0)

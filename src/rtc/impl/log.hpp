// Internal logging: lines are composed only when their level is enabled.
#pragma once

#include <sstream>

#include "rtc/global.hpp"

namespace rtc::impl {

bool logEnabled(LogLevel level);
void logLine(LogLevel level, const string& text);

}  // namespace rtc::impl

#define RTC_LOG(level, expr)                                                     \
    do {                                                                         \
        if (::rtc::impl::logEnabled(::rtc::LogLevel::level)) {                   \
            std::ostringstream rtc_log_stream_;                                  \
            rtc_log_stream_ << expr;                                             \
            ::rtc::impl::logLine(::rtc::LogLevel::level, rtc_log_stream_.str()); \
        }                                                                        \
    } while (0)

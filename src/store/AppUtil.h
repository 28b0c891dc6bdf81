// The diagnostic entry point, time stamps, the desktop client's sign-in record and small
// helpers on the account's files. Stateless: folders come from the caller.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "foundation/Log.h"
#include "foundation/StringUtil.h"
#include "store/JsonUtil.h"

class NetworkStatus;

class AppUtil {
public:
    // The one diagnostic entry point: the line is tag + message. Nothing is composed unless a
    // log sink is installed.
    static void LogMe(const std::string& tag, const std::string& message);
    template <typename... Args>
    static void LogMe(const char* tag, const char* format, const Args&... args) {
        if (Log::Enabled()) Log::Write(tag, StringUtil::Format(format, args...));
    }
    // For a line whose arguments cost something to make (a listing printed whole): compose()
    // returns the message and runs only when a sink is installed.
    template <typename Compose>
    static void LogWith(const char* tag, Compose&& compose) {
        if (Log::Enabled()) Log::Write(tag, compose());
    }

    // "%Y-%m-%d %H:%M:%S.mmm" in local time.
    static std::string GetTimeNow();
    static std::string FormatTime(uint64_t microseconds);
    static size_t GetTimeInStringFormat(const std::tm& tm, char* buffer);

    // The desktop client's sign-in record in appDir ("recent_login.json"): false when it is
    // missing or not JSON; otherwise its five texts, "" where a key is missing.
    static bool GetLastLoginInfo(const std::string& appDir, json& out);
    // Whether the sign-in record is there: a file that can be read, whatever it holds (an empty
    // one counts; what it says is the service's business).
    static bool HasLoginRecord(const std::string& appDir);
    static std::string GetValueFromFile(const std::string& path, const std::string& key);
    static std::string GetLocalIP();
    static std::string GUID();

    // Strict UTF-8 to code points; "" (and a log line) for input that does not convert.
    static std::wstring StrToWStr(const std::string& s);

    enum class Reachability { Available, Unavailable, Unknown };
    // Whether the Internet is reachable now; Unknown when the platform cannot tell (no platform
    // answer included).
    static Reachability IsNetworkAvailable(NetworkStatus* status);
    // "available", "unavailable", "unknown": for log lines.
    static const char* Name(Reachability r);
};

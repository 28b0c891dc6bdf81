#include "store/AppUtil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/Adaptor.h"
#include "foundation/Thread.h"
#include "store/FileUtil.h"
#include "store/NetworkStatus.h"

void AppUtil::LogMe(const std::string& tag, const std::string& message) {
    if (Log::Enabled()) Log::Write(tag, message);
}

std::string AppUtil::FormatTime(uint64_t us) {
    std::time_t secs = static_cast<std::time_t>(us / 1000000ULL);
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[32];
    size_t n = GetTimeInStringFormat(tm, buf);
    // The milliseconds are cut off, not rounded: 1234567 us is second 1 and ".234".
    return StringUtil::Format("%s.%03d", std::string(buf, n), static_cast<int>((us / 1000ULL) % 1000ULL));
}

std::string AppUtil::GetTimeNow() {
    uint64_t us;
    ::GetTimeNow(us);
    return FormatTime(us);
}

size_t AppUtil::GetTimeInStringFormat(const std::tm& tm, char* buffer) {
    // The buffer must hold at least 32 bytes. The return value is the length without the
    // terminating zero, which FormatTime relies on.
    return std::strftime(buffer, 32, "%Y-%m-%d %H:%M:%S", &tm);
}

// On false, out is untouched. JSON that is not an object still returns true, with all five values
// empty, so callers must check the number itself. The keys change on the way: "auto_login" becomes
// "autologin" and "prev_ccode" becomes "prevccode".
bool AppUtil::GetLastLoginInfo(const std::string& appDir, json& out) {
    std::string text;
    const std::string path = appDir + "recent_login.json";
    if (!FileUtil::FileRead(path, text) || text.empty()) return false;
    json parsed;
    if (!JsonUtil::ParseText(text, parsed, "recent_login.json")) {
        LogMe("AppUtil::", "GetLastLoginInfo: recent_login.json is not JSON: [%s]", path);
        return false;
    }
    std::string ccode, mobile, autoLogin, prevCcode, prevMobile;
    if (parsed.is_object()) {
        auto take = [&](const char* key, std::string& into) {
            if (parsed.contains(key)) into = JsonUtil::AsText(parsed[key]);
        };
        take("ccode", ccode);
        take("mobile", mobile);
        take("auto_login", autoLogin);
        take("prev_ccode", prevCcode);
        take("prev_mobile", prevMobile);
    } else {
        LogMe("AppUtil::", "GetLastLoginInfo: recent_login.json is not an object");
    }
    out["ccode"] = ccode;
    out["mobile"] = mobile;
    out["autologin"] = autoLogin;
    out["prevccode"] = prevCcode;
    out["prevmobile"] = prevMobile;
    return true;
}

bool AppUtil::HasLoginRecord(const std::string& appDir) {
    const int fd = ::open((appDir + "recent_login.json").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    const bool file = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    return file;
}

// An empty result covers an unusable file, a missing key and an empty value alike.
std::string AppUtil::GetValueFromFile(const std::string& path, const std::string& key) {
    std::string text;
    if (!FileUtil::FileRead(path, text) || text.empty()) return "";
    json parsed;
    if (!JsonUtil::ParseText(text, parsed, path.c_str())) return "";
    LogMe("AppUtil::", "GetValueFromFile: fInfo: [%s]\n", JsonUtil::Compact(parsed));
    if (!parsed.is_object() || !parsed.contains(key)) return "";
    return JsonUtil::AsText(parsed[key]);
}

std::string AppUtil::GetLocalIP() {
    std::string address, hardware;
    Adaptor adaptor(true);
    return adaptor.Get(address, hardware, "") ? address : "";
}

std::string AppUtil::GUID() { return StringUtil::Guid(); }

std::wstring AppUtil::StrToWStr(const std::string& s) {
    std::wstring out;
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        int extra;
        char32_t cp;
        if (c < 0x80) { cp = c; extra = 0; }
        else if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; extra = 1; }
        else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; extra = 2; }
        else if ((c & 0xF8) == 0xF0) { cp = c & 0x07; extra = 3; }
        else { LogMe("AppUtil::", "StrToWStr: invalid UTF-8"); return L""; }
        // Ensures that the continuation bytes exist before they are read: a three-byte lead at
        // index 0 of a two-byte text gives 0 + 2 >= 2 and is refused.
        if (i + static_cast<size_t>(extra) >= s.size()) {
            LogMe("AppUtil::", "StrToWStr: truncated UTF-8");
            return L"";
        }
        for (int k = 1; k <= extra; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
            if ((cc & 0xC0) != 0x80) { LogMe("AppUtil::", "StrToWStr: invalid UTF-8"); return L""; }
            // Each continuation byte adds six bits: C3 A9 starts as 0x03 and becomes 0xE9.
            cp = (cp << 6) | (cc & 0x3F);
        }
        static const char32_t minimum[] = {0, 0x80, 0x800, 0x10000};
        // Refuses code points written in more bytes than they need, such as C0 80 for 0, as well
        // as surrogates and values beyond Unicode's range.
        if (cp < minimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            LogMe("AppUtil::", "StrToWStr: invalid UTF-8");
            return L"";
        }
        out.push_back(static_cast<wchar_t>(cp));
        i += static_cast<size_t>(extra) + 1;
    }
    return out;
}

AppUtil::Reachability AppUtil::IsNetworkAvailable(NetworkStatus* status) {
    const int code = status ? status->getInternetStatus() : NetworkStatus::Unknown;
    if (code == NetworkStatus::Satisfied) {
        LogMe("AppUtil::", "Connected to the internet");
        return Reachability::Available;
    }
    if (code == NetworkStatus::Unsatisfied) {
        LogMe("AppUtil::", "Internet is not available");
        return Reachability::Unavailable;
    }
    LogMe("AppUtil::", "Unknown error has occurred");
    return Reachability::Unknown;
}

const char* AppUtil::Name(Reachability r) {
    switch (r) {
        case Reachability::Available: return "available";
        case Reachability::Unavailable: return "unavailable";
        case Reachability::Unknown: break;
    }
    return "unknown";
}

#include "store/AppUtil.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <cwchar>

#include "foundation/Adaptor.h"
#include "foundation/Thread.h"
#include "store/AppHost.h"
#include "store/FileUtil.h"
#include "store/NetworkStatus.h"

std::mutex AppUtil::sLock;
std::string AppUtil::mAppDir;
std::string AppUtil::mUserDir;
std::string AppUtil::mMetadataFile;
std::string AppUtil::mHostFile;
std::string AppUtil::mLocalIP;
std::string AppUtil::mCollSavePath;
TernSdkCB* AppUtil::mUICB = nullptr;

void AppUtil::LogMe(const std::string& tag, const std::string& message) {
    if (Log::Enabled()) Log::Write(tag, message);
}

std::string AppUtil::FormatTime(uint64_t us) {
    std::time_t secs = static_cast<std::time_t>(us / 1000000ULL);
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[32];
    size_t n = GetTimeInStringFormat(tm, buf);
    return StringUtil::Format("%s.%03d", std::string(buf, n), static_cast<int>((us / 1000ULL) % 1000ULL));
}

std::string AppUtil::GetTimeNow(bool) {
    uint64_t us;
    ::GetTimeNow(us);
    return FormatTime(us);
}

size_t AppUtil::GetTimeInStringFormat(const std::tm& tm, char* buffer) {
    return std::strftime(buffer, 32, "%Y-%m-%d %H:%M:%S", &tm);
}

void AppUtil::SetAppDir(const std::string& dir) {
    LogMe("AppUtil::", "SetAppDir dir: %s", dir);
    std::lock_guard lock(sLock);
    mAppDir = dir;
}

void AppUtil::SetUserDir(const std::string& dir) {
    LogMe("AppUtil::", "SetUserDir dir: %s", dir);
    std::lock_guard lock(sLock);
    mUserDir = dir;
    mMetadataFile = dir + "metadata.json";
    mHostFile = dir + "host.json";
}

void AppUtil::SetHostFile(const std::string& path) {
    std::lock_guard lock(sLock);
    mHostFile = path;
}

std::string AppUtil::GetAppDir() {
    std::lock_guard lock(sLock);
    return mAppDir;
}

std::string AppUtil::GetUserDir() {
    std::lock_guard lock(sLock);
    return mUserDir;
}

std::string AppUtil::GetMetadataFile() {
    std::lock_guard lock(sLock);
    return mMetadataFile;
}

std::string AppUtil::GetHostFile() {
    std::lock_guard lock(sLock);
    return mHostFile;
}

std::string AppUtil::GetCollSavePath() {
    std::lock_guard lock(sLock);
    return mCollSavePath;
}

std::string AppUtil::GetMyCollectionDir(const std::string& id) {
    return GetUserDir() + "MyCollection" + "/" + id + "/";
}

std::string AppUtil::GetSharedWithMeDir(const std::string& id) {
    return GetUserDir() + "SharedWithMe" + "/" + id + "/";
}

std::string AppUtil::GetThumbnailPath(const std::string& relDir, const std::string& name) {
    return GetUserDir() + relDir + "/" + name + "_thumb.zip";
}

std::string AppUtil::HostFile(const std::string& ccode, const std::string& mobile) {
    if (ccode.empty() || mobile.empty()) return "";
    return GetAppDir() + StringUtil::Md5("+" + ccode + mobile) + "/" + "host.json";
}

bool AppUtil::GetLastLoginInfo(json& out) {
    std::string text;
    const std::string path = GetAppDir() + "recent_login.json";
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

void AppUtil::GetHostInfo(std::string& displayName, std::string& udpPortUi) {
    std::string text;
    if (!FileUtil::FileRead(GetHostFile(), text) || text.empty()) return;
    json parsed;
    if (!JsonUtil::ParseText(text, parsed, "host.json")) return;
    if (!parsed.is_object()) {
        LogMe("AppUtil::", "GetHostInfo: host file is not an object");
        return;
    }
    if (parsed.contains("display_name")) displayName = JsonUtil::AsText(parsed["display_name"]);
    if (parsed.contains("udp_port_ui")) udpPortUi = JsonUtil::AsText(parsed["udp_port_ui"]);
    if (parsed.contains("default_collection_save_path")) {
        std::string save = JsonUtil::AsText(parsed["default_collection_save_path"]);
        std::lock_guard lock(sLock);
        mCollSavePath = std::move(save);
    }
}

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
    {
        std::lock_guard lock(sLock);
        if (!mLocalIP.empty()) return mLocalIP;
    }
    std::string address, hardware;
    Adaptor adaptor(true);
    if (!adaptor.Get(address, hardware, "")) return "";
    std::lock_guard lock(sLock);
    if (mLocalIP.empty()) mLocalIP = address;  // the first answer is kept for the process
    return mLocalIP;
}

std::string AppUtil::GUID(const std::string&) { return StringUtil::Guid(); }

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
        if (i + static_cast<size_t>(extra) >= s.size()) {
            LogMe("AppUtil::", "StrToWStr: truncated UTF-8");
            return L"";
        }
        for (int k = 1; k <= extra; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
            if ((cc & 0xC0) != 0x80) { LogMe("AppUtil::", "StrToWStr: invalid UTF-8"); return L""; }
            cp = (cp << 6) | (cc & 0x3F);
        }
        static const char32_t minimum[] = {0, 0x80, 0x800, 0x10000};
        if (cp < minimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            LogMe("AppUtil::", "StrToWStr: invalid UTF-8");
            return L"";
        }
        out.push_back(static_cast<wchar_t>(cp));
        i += static_cast<size_t>(extra) + 1;
    }
    return out;
}

std::string AppUtil::WStrToStr(const std::wstring& w) {
    std::string out;
    for (wchar_t wc : w) {
        auto cp = static_cast<char32_t>(wc);
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            LogMe("AppUtil::", "WStrToStr: invalid code point");
            return "";
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

std::wstring AppUtil::SToW(const std::string& s) {
    std::mbstate_t state{};
    const char* src = s.c_str();
    size_t n = std::mbsrtowcs(nullptr, &src, 0, &state);
    if (n == static_cast<size_t>(-1)) {
        LogMe("AppUtil::", "SToW: text does not convert in this locale");
        return L"";
    }
    std::wstring out(n, L'\0');
    src = s.c_str();
    state = std::mbstate_t{};
    std::mbsrtowcs(out.data(), &src, n, &state);
    return out;
}

bool AppUtil::CreateFolder(const std::string& path) {
    if (mkdir(path.c_str(), 0755) == 0) {
        LogMe("AppUtil::", "Directory created successfully: %s", path);
        return true;
    }
    if (errno == EEXIST) {
        LogMe("AppUtil::", "Directory already exists or could not be created: %s", path);
        return true;
    }
    LogMe("AppUtil::", "Error creating directory: err: %s", std::strerror(errno));
    return false;
}

void AppUtil::SetUICB(TernSdkCB* cb) {
    std::lock_guard lock(sLock);
    mUICB = cb;
}

TernSdkCB* AppUtil::GetUICB() {
    std::lock_guard lock(sLock);
    return mUICB;
}

bool AppUtil::InitAppHost(const std::string& ccode, const std::string& mobile, json& out) {
    SetHostFile(HostFile(ccode, mobile));
    const bool result = AppHost::Init("");
    json client = AppHost::GetRecentClient();
    if (client.is_object()) {
        if (client.contains("udp_port_ui")) out["udp_port_ui"] = client["udp_port_ui"];
        if (client.contains("display_name")) out["display_name"] = client["display_name"];
    }
    std::string displayName, udpPortUi;
    GetHostInfo(displayName, udpPortUi);
    out["udp_port_ui"] = udpPortUi;
    return result;
}

int AppUtil::IsNetworkAvailable() {
    NetworkStatus* status = NetworkStatus::sharedInstance();
    const int code = status ? status->getInternetStatus() : NetworkStatus::Unknown;
    if (code == NetworkStatus::Satisfied) {
        LogMe("AppUtil::", "Connected to the internet");
        return 0;
    }
    if (code == NetworkStatus::Unsatisfied) {
        LogMe("AppUtil::", "Internet is not available");
        return 1;
    }
    LogMe("AppUtil::", "Unknown error has occurred");
    return 3;
}

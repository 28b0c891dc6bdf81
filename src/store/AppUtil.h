// Folder layout, the diagnostic entry point, time stamps, the desktop client's sign-in record
// and the host file's top-level settings.
#pragma once

#include <ctime>
#include <mutex>
#include <string>

#include "foundation/Log.h"
#include "foundation/StringUtil.h"
#include "store/JsonUtil.h"

class TernSdkCB;

class AppUtil {
public:
    // The one diagnostic entry point: the line is tag + message. Nothing is composed unless a
    // log sink is installed.
    static void LogMe(const std::string& tag, const std::string& message);
    template <typename... Args>
    static void LogMe(const char* tag, const char* format, const Args&... args) {
        if (Log::Enabled()) Log::Write(tag, StringUtil::Format(format, args...));
    }
    static void SetDebugLogFile(const std::string& path) {}

    // "%Y-%m-%d %H:%M:%S.mmm" in local time.
    static std::string GetTimeNow(bool flag = false);
    static std::string FormatTime(uint64_t microseconds);
    static size_t GetTimeInStringFormat(const std::tm& tm, char* buffer);

    static void SetAppDir(const std::string& dir);
    static void SetUserDir(const std::string& dir);
    static void SetHostFile(const std::string& path);
    static std::string GetAppDir();
    static std::string GetUserDir();
    static std::string GetMetadataFile();
    static std::string GetHostFile();
    static std::string GetCollSavePath();

    static std::string GetMyCollectionDir(const std::string& id);
    static std::string GetSharedWithMeDir(const std::string& id);
    static std::string GetThumbnailPath(const std::string& relDir, const std::string& name);
    static std::string HostFile(const std::string& ccode, const std::string& mobile);

    static bool GetLastLoginInfo(json& out);
    static void GetHostInfo(std::string& displayName, std::string& udpPortUi);
    static std::string GetValueFromFile(const std::string& path, const std::string& key);
    static std::string GetLocalIP();
    static std::string GUID(const std::string& ignored = "");

    // Strict UTF-8 <-> code points; "" (and a log line) for input that does not convert.
    static std::wstring StrToWStr(const std::string& s);
    static std::string WStrToStr(const std::wstring& w);
    static std::string WToS(const std::wstring& w) { return WStrToStr(w); }
    static std::wstring SToW(const std::string& s);
    static bool CreateFolder(const std::string& path);

    // Loads the host registry for the account and reports its UI port and display name.
    static bool InitAppHost(const std::string& ccode, const std::string& mobile, json& out);
    // 0 when the Internet is reachable, 1 when it is not, 3 when the platform cannot tell.
    static int IsNetworkAvailable();

    static void SetUICB(TernSdkCB* cb);
    static TernSdkCB* GetUICB();

private:
    // Written during start-up and registration, read from every thread.
    static std::mutex sLock;
    static std::string mAppDir;
    static std::string mUserDir;
    static std::string mMetadataFile;
    static std::string mHostFile;
    static std::string mLocalIP;
    static std::string mCollSavePath;
    static TernSdkCB* mUICB;
};

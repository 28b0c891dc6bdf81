#include "store/Account.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/Log.h"
#include "foundation/StringUtil.h"
#include "store/FileUtil.h"
#include "store/JsonUtil.h"

// Members initialise in declaration order, so the identity is built from mCcode and mMobile; the
// parameters are already moved from. "1" and "5550100" give "+15550100".
Account::Account(std::string ccode, std::string mobile, std::string displayName)
    : mCcode(std::move(ccode)),
      mMobile(std::move(mobile)),
      mIdentity("+" + mCcode + mMobile),
      mIdentityMd5(StringUtil::Md5(mIdentity)),
      mDisplayName(std::move(displayName)) {}

std::string Account::Udid() const {
    std::lock_guard lock(mLock);
    return mUdid;
}

void Account::SetUdid(const std::string& udid) {
    std::lock_guard lock(mLock);
    mUdid = udid;
}

std::string Account::DisplayName() const {
    std::lock_guard lock(mLock);
    return mDisplayName;
}

void Account::SetDisplayName(const std::string& name) {
    std::lock_guard lock(mLock);
    mDisplayName = name;
}

ContactInfo Account::Contact() const {
    std::lock_guard lock(mLock);
    // Reads the fields directly: mLock is not recursive, so calling Udid() here would lock it
    // twice.
    return {mUdid, mCcode, mMobile, mDisplayName};
}

bool Account::ReadSignInRecord(const std::string& appDir, nlohmann::json& out) {
    std::string text;
    const std::string path = appDir + "recent_login.json";
    if (!FileUtil::FileRead(path, text) || text.empty()) return false;
    nlohmann::json parsed;
    if (!JsonUtil::ParseText(text, parsed, "recent_login.json")) {
        Log::Warning("Account::", "ReadSignInRecord: recent_login.json is not JSON: [%s]", path);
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
        Log::Warning("Account::", "ReadSignInRecord: recent_login.json is not an object");
    }
    out["ccode"] = ccode;
    out["mobile"] = mobile;
    out["autologin"] = autoLogin;
    out["prevccode"] = prevCcode;
    out["prevmobile"] = prevMobile;
    return true;
}

std::string Account::AppDir(const std::string& appDataDir, const std::string& given) {
    std::string dir = given.empty() ? appDataDir + "/Quillmere/" : given;
    if (dir.back() != '/') dir += '/';
    return dir;
}

bool Account::HasSignInRecord(const std::string& appDir) {
    const int fd = ::open((appDir + "recent_login.json").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    const bool file = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    return file;
}

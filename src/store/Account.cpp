/*
 * Keeps an account's fixed number and the identity and MD5 derived from it, next to a device id
 * and display name that may change under a lock.
 */
#include "store/Account.h"

#include "foundation/StringUtil.h"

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

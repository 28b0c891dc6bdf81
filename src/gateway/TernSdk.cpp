#include "gateway/TernSdk.h"

#include "foundation/StringUtil.h"

std::mutex TernSdk::sIdentityLock;
_CONTACT_INFO_ TernSdk::sSelf;
std::string TernSdk::sSelfMobile;
std::string TernSdk::sSelfMobileMD5;

_CONTACT_INFO_ TernSdk::GetSelf() {
    std::lock_guard lock(sIdentityLock);
    return sSelf;
}

std::string TernSdk::GetSelfMobile() {
    std::lock_guard lock(sIdentityLock);
    return sSelfMobile;
}

std::string TernSdk::GetSelfMobileMd5() {
    std::lock_guard lock(sIdentityLock);
    return sSelfMobileMD5;
}

bool TernSdk::IsSelfMobile(const std::string& text) {
    std::lock_guard lock(sIdentityLock);
    return text == sSelfMobile;
}

void TernSdk::SetSelf(const _CONTACT_INFO_& self) {
    std::string mobileText = "+" + self.ccode + self.mobile;
    std::string md5 = StringUtil::Md5(mobileText);
    std::lock_guard lock(sIdentityLock);
    sSelf = self;
    sSelfMobile = std::move(mobileText);
    sSelfMobileMD5 = std::move(md5);
}

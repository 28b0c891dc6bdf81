// The gateway session. For now: the node's identity, which file ids and folder ids are
// derived from.
#pragma once

#include <mutex>
#include <string>

struct _CONTACT_INFO_ {
    std::string udid;
    std::string ccode;
    std::string mobile;
    std::string displayName;
};

class TernSdk {
public:
    // The identity statics are written when the session registers and read from every thread
    // (listings, peers); they are reached only through these guarded accessors.
    static _CONTACT_INFO_ GetSelf();
    static std::string GetSelfMobile();
    static std::string GetSelfMobileMd5();
    static bool IsSelfMobile(const std::string& text);
    // Sets sSelf, sSelfMobile ("+" + ccode + mobile) and sSelfMobileMD5 in one step.
    static void SetSelf(const _CONTACT_INFO_& self);

private:
    static std::mutex sIdentityLock;
    static _CONTACT_INFO_ sSelf;
    static std::string sSelfMobile;
    static std::string sSelfMobileMD5;
};

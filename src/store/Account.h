// Who this node serves: the account's number from the sign-in record, the node's own device id
// once it is known, and the display name. Made once per sign-in by the service and shared by
// the store, the gateway session and the peer handlers; readable from any thread.
#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

// One person or device of the account's address book (the "_CONTACT_INFO_" record).
struct ContactInfo {
    std::string udid;
    std::string ccode;
    std::string mobile;
    std::string displayName;
};

class Account {
public:
    // The application folder, with a "/" at its end: the one given, else the desktop client's
    // folder "Quillmere" in appDataDir.
    static std::string AppDir(const std::string& appDataDir, const std::string& given);
    // The desktop client's sign-in record in appDir ("recent_login.json"): false when it is
    // missing or not JSON; otherwise its five texts, "" where a key is missing.
    static bool ReadSignInRecord(const std::string& appDir, nlohmann::json& out);
    // Whether the sign-in record is there: a file that can be read, whatever it holds (an empty
    // one counts; what it says is the service's business).
    static bool HasSignInRecord(const std::string& appDir);

    Account(std::string ccode, std::string mobile, std::string displayName = "");

    const std::string& Ccode() const { return mCcode; }
    const std::string& Mobile() const { return mMobile; }
    // "+" + country code + mobile number: how a person is named everywhere.
    const std::string& Identity() const { return mIdentity; }
    // MD5 of the identity text: the name of the account folder.
    const std::string& IdentityMd5() const { return mIdentityMd5; }
    bool HasNumber() const { return !mCcode.empty() && !mMobile.empty(); }
    bool IsSelf(const std::string& identity) const { return identity == mIdentity; }

    // The node's own device id; empty until the node registers.
    std::string Udid() const;
    void SetUdid(const std::string& udid);
    std::string DisplayName() const;
    void SetDisplayName(const std::string& name);
    ContactInfo Contact() const;

private:
    const std::string mCcode;
    const std::string mMobile;
    const std::string mIdentity;
    const std::string mIdentityMd5;
    mutable std::mutex mLock;  // guards the two below
    std::string mUdid;
    std::string mDisplayName;
};

// The signed-in account's local state: its identity, its folder under the application folder and
// the store objects kept there (host registry, collections metadata, groups, direct permissions),
// plus the account's limits. The service makes one per sign-in and hands it to the gateway
// session and the peer handlers; every member is safe to use from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "store/Account.h"
#include "store/CollectionPermissions.h"
#include "store/Collections.h"
#include "store/Groups.h"
#include "store/HostRegistry.h"

// The account's upload and download limits and use ("userprivilege"; the "_USER_PRIVILEGE_"
// record).
struct UserPrivilege {
    double upload_limit = 0;
    double download_limit = 0;
    double used_download_limit = 0;
    double used_upload_limit = 0;
    std::string alpha_user;
    std::string access_history_days;
};

// What a peer may do with a collection of this node.
enum class PeerAccess {
    Granted,
    NotHost,  // the node does not host the collection ("Not a host")
    Denied,   // hosted, but this user may not use it ("Permission denied")
};

class AccountSession {
public:
    // The collection id that stands for the account's own devices rather than a collection.
    static constexpr const char* kOwnDevices = "-2000";

    // appDir: the application folder, ending in "/". The account folder is appDir + the MD5 of
    // the account's identity text + "/".
    AccountSession(std::string appDir, std::shared_ptr<Account> account);
    AccountSession(const AccountSession&) = delete;
    AccountSession& operator=(const AccountSession&) = delete;

    Account& Self() { return *mAccount; }
    const Account& Self() const { return *mAccount; }
    const std::string& AppDir() const { return mAppDir; }
    const std::string& UserDir() const { return mUserDir; }

    HostRegistry& Hosts() { return mHosts; }
    // The types are named from the global scope: inside the class these names are the accessors.
    ::Collections& Collections() { return mCollections; }
    ::Groups& Groups() { return mGroups; }
    CollectionPermissions& Permissions() { return mPermissions; }

    // Reads the host registry at start-up: true when host.json lists clients. out receives the
    // desktop client's port ("udp_port_ui") and the display name the file holds.
    bool InitHostRegistry(json& out);

    // Whether user (an identity "+" ccode mobile) may use collectionId, asking through group gid
    // when gid is not empty. The owner may use every hosted collection; a group grants access
    // only to collections it was given a permission on, and only to its members; otherwise the
    // user needs a direct permission. kOwnDevices admits the owner's devices and nobody else.
    PeerAccess CheckAccess(const std::string& collectionId, const std::string& gid,
                           const std::string& user);

    UserPrivilege Privilege() const;
    void SetPrivilege(const UserPrivilege& privilege);

private:
    const std::shared_ptr<Account> mAccount;
    const std::string mAppDir;
    const std::string mUserDir;
    HostRegistry mHosts;
    ::Collections mCollections;
    ::Groups mGroups;
    CollectionPermissions mPermissions;
    mutable std::mutex mLock;  // guards the limits
    UserPrivilege mPrivilege;
};

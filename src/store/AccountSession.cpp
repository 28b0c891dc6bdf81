#include "store/AccountSession.h"

AccountSession::AccountSession(std::string appDir, std::shared_ptr<Account> account)
    : mAccount(std::move(account)),
      mAppDir(std::move(appDir)),
      mUserDir(mAppDir + mAccount->IdentityMd5() + "/"),
      mHosts(mUserDir + "host.json", *mAccount),
      mCollections(mUserDir + "metadata.json", *mAccount, mHosts),
      mPermissions(mUserDir + "hs-" + "collection_permissions" + ".json") {}

bool AccountSession::InitHostRegistry(json& out) {
    const bool result = mHosts.Init("");
    const json client = mHosts.GetRecentClient();
    if (client.is_object()) {
        if (client.contains("udp_port_ui")) out["udp_port_ui"] = client["udp_port_ui"];
        if (client.contains("display_name")) out["display_name"] = client["display_name"];
    }
    std::string displayName, udpPortUi;
    mHosts.GetHostInfo(displayName, udpPortUi);
    out["udp_port_ui"] = udpPortUi;
    return result;
}

UserPrivilege AccountSession::Privilege() const {
    std::lock_guard lock(mLock);
    return mPrivilege;
}

void AccountSession::SetPrivilege(const UserPrivilege& privilege) {
    std::lock_guard lock(mLock);
    mPrivilege = privilege;
}

PeerAccess AccountSession::CheckAccess(const std::string& collectionId, const std::string& gid,
                                       const std::string& user) {
    const bool owner = !user.empty() && mAccount->IsSelf(user);
    // Tested before hosting, since this id stands for devices and need not appear in the registry.
    if (collectionId == kOwnDevices) return owner ? PeerAccess::Granted : PeerAccess::Denied;
    // Comes before the owner test, so even the owner gets NotHost for a collection that is not
    // here.
    if (collectionId.empty() || !mHosts.IsHost(collectionId)) return PeerAccess::NotHost;
    if (owner) return PeerAccess::Granted;
    // A gid replaces the direct check rather than adding to it: if the group fails either test, a
    // direct permission does not help.
    const bool permitted = gid.empty() ? mPermissions.IsWsCollectionPermission(collectionId, user)
                                       : mPermissions.IsGroupPermission(collectionId, gid) &&
                                             mGroups.HasPermission(gid, user);
    return permitted ? PeerAccess::Granted : PeerAccess::Denied;
}

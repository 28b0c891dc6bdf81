// The host registry: host.json in the account folder, shared with the desktop client, and its
// in-memory copy. The node updates the file; it never creates it.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "store/JsonUtil.h"

class Account;

class AppHost {
public:
    // hostFile: the account's host.json; account: whose entry "this node" is (by its udid).
    AppHost(std::string hostFile, const Account& account);

    const std::string& HostFile() const { return mHostFile; }

    bool Init(const std::string& udid);
    void Update(const std::string& action, const std::string& data, const json& obj);
    void UpdateCollection(const std::string& udid, bool& found, bool& changed);
    json GetRecentClient();
    std::string GetRecentClientUdid();
    json GetHostCollectionIds();
    std::string GetHostSystemId(const std::string& udid);
    bool IsHost(const std::string& collectionId);

    // The file's top-level settings: display name and the desktop client's port; also
    // remembers "default_collection_save_path".
    void GetHostInfo(std::string& displayName, std::string& udpPortUi);
    std::string GetCollSavePath();

    // A copy of the registry as last read (null before the first read).
    json GetHost();

private:
    // True when a client's "udid" names this device: the same id, or the id with "hs-" before it.
    static bool IsClient(const json& client, const std::string& udid);
    void UpdateCollectionLocked(const std::string& udid, bool& found, bool& changed);
    bool ReadLocked(const char* caller);

    const std::string mHostFile;
    const Account& mAccount;
    // One lock across every read-modify-write of host.json and every use of the memory copy.
    std::recursive_mutex mLock;
    json mHost;
    std::map<std::string, std::string> mCollections;
    std::string mCollSavePath;
};

// The host registry: host.json in the account folder, shared with the desktop client, and its
// in-memory copy. The node updates the file; where there is none (a server without the desktop
// client) the node's own entry starts it.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "foundation/Error.h"
#include "store/JsonUtil.h"

class Account;

class HostRegistry {
public:
    // The text of `key` in the JSON object of the file at path; "" when the file, the object or
    // the key is missing.
    static std::string ValueInFile(const std::string& path, const std::string& key);
    // hostFile: the account's host.json; account: whose entry "this node" is (by its udid).
    HostRegistry(std::string hostFile, const Account& account);

    const std::string& HostFile() const { return mHostFile; }

    // Called with the file's path, outside every lock, when host.json is there but cannot be used
    // (empty, not JSON, not an object): once, until a read finds it usable again.
    void SetUnusableNotice(std::function<void(const std::string&)> notice);

    // Loads the registry and, with a udid, makes sure it lists this node: a missing host.json is
    // created with the node's entry, a registry without "clients" gains it. A file that cannot be
    // used is left as it is (false).
    bool Init(const std::string& udid);
    // Applies action to the registry and writes it. False, with error, when the file cannot be
    // read or written or there is no device to update; memory then keeps what the file holds.
    // An action that finds nothing to change ("removeudid" of a missing entry) succeeds.
    bool Update(const std::string& action, const std::string& data, const json& obj,
                Error* error = nullptr);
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
    enum class Read { Ok, Missing, Unusable };

    // True when a client's "udid" names this device: the same id, or the id with "hs-" before it.
    static bool IsClient(const json& client, const std::string& udid);
    bool InitLocked(const std::string& udid);
    bool UpdateLocked(const std::string& action, const std::string& data, const json& obj,
                      Error* error);
    // Writes mHost (making its folder first when asked); on failure memory goes back to before
    // (the file's content, read by the caller).
    bool WriteLocked(const json& before,
                     const std::map<std::string, std::string>& collectionsBefore, bool makeFolder,
                     Error* error);
    void UpdateCollectionLocked(const std::string& udid, bool& found, bool& changed);
    Read ReadLocked(const char* caller);
    void ReportUnusable();

    const std::string mHostFile;
    const Account& mAccount;
    // One lock across every read-modify-write of host.json and every use of the memory copy.
    std::recursive_mutex mLock;
    json mHost;
    std::map<std::string, std::string> mCollections;
    std::string mCollSavePath;
    std::function<void(const std::string&)> mUnusableNotice;
    bool mUnusableReported = false;  // the notice went out for the file as it is now
    bool mUnusablePending = false;   // a read found it unusable; the notice is still to go out
};

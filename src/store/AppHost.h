// The host registry: host.json in the account folder, shared with the desktop client, and its
// in-memory copy. The node updates the file; it never creates it.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "store/JsonUtil.h"

class AppHost {
public:
    static bool Init(const std::string& udid);
    static void Update(const std::string& action, const std::string& data, const json& obj);
    static void UpdateCollection(const std::string& udid, bool& found, bool& changed);
    static json GetRecentClient();
    static std::string GetRecentClientUdid();
    static json GetHostCollectionIds();
    static std::string GetHostSystemId(const std::string& udid);
    static bool IsHost(const std::string& collectionId);

    // A copy of the registry as last read (null before the first read).
    static json GetHost();
    // Forgets the in-memory copy (tests; a new account).
    static void Reset();

private:
    // True when a client's "udid" names this device: the same id, or the id with "hs-" before it.
    static bool IsClient(const json& client, const std::string& udid);
    static void UpdateCollectionLocked(const std::string& udid, bool& found, bool& changed);
    static bool ReadLocked(const std::string& path, const char* caller);

    // One lock across every read-modify-write of host.json and every use of the memory copy.
    static std::recursive_mutex sLock;
    static json mHost;
    static std::map<std::string, std::string> mCollections;
};

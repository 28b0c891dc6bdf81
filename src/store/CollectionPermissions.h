// The account's direct collection permissions ("hs-collection_permissions.json" and the gateway's
// answers and events; the permission operations of JsonUtil). Checked on peer threads while the
// gateway session updates them.
#pragma once

#include <mutex>
#include <string>

#include "foundation/Error.h"
#include "store/JsonUtil.h"

class CollectionPermissions {
public:
    // file: the account's "hs-" + "collection_permissions" + ".json", read when no text is given.
    explicit CollectionPermissions(std::string file);

    // Loads the list from text, or from the file when text is empty, for the types "all" and
    // "collection_permissions"; any other type loads nothing and succeeds. False, with error, when
    // there is no list to take (no file, not JSON, no "collection_permissions" array): the list
    // held until now stays.
    bool WsParse(const std::string& type, const std::string& text, Error* error = nullptr);
    bool IsWsCollectionPermission(const std::string& cid, const std::string& identity);
    // Whether group gid holds a permission on collection cid.
    bool IsGroupPermission(const std::string& cid, const std::string& gid);
    void AddPermission(const std::string& cid, const json& items);
    void RemovePermission(const std::string& cid, const std::string& id, int byGroup);
    void RemovePermissionByCollection(const std::string& cid);
    json GetPermissions();

private:
    const std::string mFile;
    std::mutex mLock;
    json mWsCollectionPermissions;
};

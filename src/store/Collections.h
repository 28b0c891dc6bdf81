// The collections this account shares, with a snapshot of each hosted folder tree and a digest
// that tells peers whether it changed: metadata.json and its in-memory copy.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "foundation/Error.h"
#include "store/JsonUtil.h"

class Account;
class HostRegistry;

class Collections {
public:
    using Fields = std::map<std::string, std::string>;

    // metadataFile: the account's metadata.json; hosts: the registry that says which
    // collections this node hosts.
    Collections(std::string metadataFile, const Account& account, HostRegistry& hosts);

    // Applies a gateway event on a collection to metadata.json and the host registry. False, with
    // error, when a write failed; memory keeps the change either way: peers are served from it,
    // and the gateway's list rebuilds it at every sign-in. An event without "success" changes
    // nothing and succeeds.
    bool UpdateCollection(const std::string& action, const Fields& fields, bool withHost,
                          Error* error = nullptr);
    void UpdateCollectionInfo(const json& message);
    void UpdateHostInfo();
    bool LoadMetaData();
    void GenerateFullMetaData();
    bool Generate(const json& collection, json& out);
    // The digest of a folder tree; newestTime receives the newest modification time as text.
    static std::string GenerateMd5(const std::string& cid, const std::string& dirPath,
                                   std::string& newestTime);
    // Stores a collection's entry (memory, then metadata.json); false, with error, when the write
    // failed (memory has the entry all the same).
    bool Update(const std::string& cid, const json& collection, Error* error = nullptr);
    bool Get(const std::string& cid, json& out);
    static bool GetFileInfo(const json& collection, const std::string& fileId, json& out);
    // The file on disk that the listing names fileId in folder (the file's "path") as name. A name
    // that is not UTF-8 is listed with U+FFFD in place of its stray bytes, so when path/name is not
    // there the folders are searched for the entries listed so, and the one whose id is fileId
    // is taken. "" when there is none.
    std::string FilePath(const std::string& folder, const std::string& name,
                         const std::string& fileId) const;
    static void GetSourceChild(const json& node, const std::string& fileId, bool foldersOnly,
                               json& found);
    static void Size(const json& node, int& count);
    static bool IsFileMetadataMatched(const json& a, const json& b);

    json GetCollections();

private:
    void Bookkeep(const std::string& action);
    bool WriteLocked(Error* error);

    const std::string mMetadataFile;
    const Account& mAccount;
    HostRegistry& mHosts;
    // One lock across each read-modify-write of metadata.json; never held while the host
    // registry is called.
    std::recursive_mutex mLock;
    json mCollections;
};

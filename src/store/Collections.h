// The collections this account shares, with a snapshot of each hosted folder tree and a digest
// that tells peers whether it changed: metadata.json and its in-memory copy.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "foundation/Error.h"
#include "store/CollectionIndex.h"
#include "store/JsonUtil.h"

class Account;
class HostRegistry;

class Collections {
public:
    using Fields = std::map<std::string, std::string>;

    // metadataFile: the account's metadata.json; hosts: the registry that says which
    // collections this node hosts.
    Collections(std::string metadataFile, const Account& account, HostRegistry& hosts);
    ~Collections();
    Collections(const Collections&) = delete;
    Collections& operator=(const Collections&) = delete;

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

    // The live index of the hosted collections (CollectionIndex). Its settings apply to the index
    // made next: set them before the first scan. Tests shorten the settling delay and lower the
    // watch limit.
    void SetIndexSettings(const CollectionIndex::Settings& settings);
    // True while cid's listing and digest follow its folder from change events: a listing sync
    // answers from memory then.
    bool IsLive(const std::string& cid) const;
    // Waits (on the caller's thread) until cid's waiting changes are applied; false when cid is
    // not live or is not current within two settling delays and a second (a long burst).
    bool WaitCurrent(const std::string& cid);
    // The stored digest and root file id of cid, without copying its listing; false when cid
    // is not there.
    bool Digest(const std::string& cid, std::string& md5, std::string& fileId);

    // True once after the index changed cid's listing (then false until it changes again): the
    // listing sync that sees it drops the collection's previews made from older listings.
    bool TakeIndexChange(const std::string& cid);

    // What the index asks of the collections, on its own thread.
    const std::string& Identity() const;
    // The listed folders of cid (its root first) when its folder is root; false otherwise.
    bool IndexFolders(const std::string& cid, const std::string& root,
                      std::vector<std::string>& folders);
    // Lists cid's folder again whole and stores it; false when cid is not there with root.
    bool IndexRescan(const std::string& cid, const std::string& root);
    // Puts the folders listed again (path, its "children") into cid's listing, with the digest
    // and newest time of the tree as it now is, and stores it. Returns the folders that are not
    // in the listing (their parent must be listed again); all of them when cid is not there with
    // root.
    std::vector<std::string> IndexSplice(const std::string& cid, const std::string& root,
                                         std::vector<std::pair<std::string, json>>& relisted,
                                         const std::string& md5, const std::string& newest);

private:
    // The index's way to the listings: the functions below, on its thread.
    CollectionIndex::Listings IndexListings();
    void Bookkeep(const std::string& action);
    bool WriteLocked(Error* error);

    const std::string mMetadataFile;
    const Account& mAccount;
    HostRegistry& mHosts;
    // One lock across each read-modify-write of metadata.json; never held while the host
    // registry is called.
    mutable std::recursive_mutex mLock;
    json mCollections;
    std::set<std::string> mIndexChanged;  // collections the index changed since a sync looked
    // Made with the collections (its thread starts with the first watch); replaced only by
    // SetIndexSettings, before any use. Last, so that it stops first.
    std::unique_ptr<CollectionIndex> mIndex;
};

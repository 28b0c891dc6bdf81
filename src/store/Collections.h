// The collections this account shares, with a snapshot of each hosted folder tree and a digest
// that tells peers whether it changed: metadata.json and its in-memory copy.
//
// The listing of a collection this node lists itself is held as a compact tree (ListingTree.h)
// beside the collection's own fields, not as JSON values: its JSON (Get), its text (the
// metadata file, a peer's document) and its digest are made from the tree, which is shared,
// never copied, by every reader of one version.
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
#include "store/ListingTree.h"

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
    // The collection as a fresh full scan makes it (its listing and the digest of a walk of the
    // disk), without storing it.
    bool Generate(const json& collection, json& out);
    // Lists cid's folder again whole and stores the listing with its digest and times, writing
    // metadata.json; false, with error, when cid is not there or the write failed.
    bool Regenerate(const std::string& cid, Error* error = nullptr);
    // The digest of a folder tree; newestTime receives the newest modification time as text.
    static std::string GenerateMd5(const std::string& cid, const std::string& dirPath,
                                   std::string& newestTime);
    // Stores a collection's entry (memory, then metadata.json); false, with error, when the write
    // failed (memory has the entry all the same). An entry without "children" keeps the listing
    // memory holds; one with them is held as that JSON.
    bool Update(const std::string& cid, const json& collection, Error* error = nullptr);
    bool Get(const std::string& cid, json& out);
    // cid's own fields without its listing ("children"); false when cid is not there.
    bool GetFields(const std::string& cid, json& out);
    // GetFileInfo on cid's stored collection, without copying its listing: the collection's
    // own id gives the whole collection, a folder's id its node with its tree, a file's its node
    // (folders only, when foldersOnly). False when cid or the id is not there.
    bool FindNode(const std::string& cid, const std::string& fileId, bool foldersOnly, json& out);
    // The ids of cid's folders, its own among them; false when cid is not there.
    bool FolderIds(const std::string& cid, std::set<std::string>& ids);
    // The compact JSON text of cid's whole collection as a peer gets it, with its digest and
    // root file id; made once per version and shared by the asks that want it at the same
    // time. Null when cid is not there.
    std::shared_ptr<const std::string> Document(const std::string& cid, std::string& md5,
                                                std::string& fileId);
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
    // Puts the folders listed again (path, its listing) into cid's listing, with the digest and
    // newest time of the tree that makes, and keeps it for metadata.json (FlushMetadata).
    // Returns the folders that are not in the listing (their parent must be listed again); all
    // of them when cid is not there with root.
    std::vector<std::string> IndexSplice(const std::string& cid, const std::string& root,
                                         std::vector<std::pair<std::string, ListingPtr>>& relisted);
    // Writes metadata.json when the index changed memory since it was last written: the text is
    // made and written outside the lock, and put in place only when nothing was stored
    // meanwhile (a later write has then written it or will).
    void FlushMetadata();

private:
    // The index's way to the listings: the functions below, on its thread.
    CollectionIndex::Listings IndexListings();
    void Bookkeep(const std::string& action);
    bool WriteLocked(Error* error);
    // The compact text of all (the collections as mCollections holds them) with trees' listings
    // in place of "children": the bytes JsonUtil::Compact gives for the whole JSON.
    static void AppendDocument(std::string& out, const json& all,
                               const std::map<std::string, ListingPtr>& trees);
    static void AppendCollection(std::string& out, const json& fields, const ListingFolder& tree);
    // mCollections without the collections' listings.
    json FieldsLocked() const;
    // cid's whole collection as JSON values (its tree's JSON in "children").
    json WholeLocked(const std::string& cid) const;
    // Stores a listing made from cid's folder at path, with its digest and the scan's times.
    bool StoreListing(const std::string& cid, const std::string& path, ListingPtr tree,
                      const std::string& md5, const std::string& newest, bool writeNow,
                      Error* error);

    const std::string mMetadataFile;
    const Account& mAccount;
    HostRegistry& mHosts;
    // One lock across each read-modify-write of metadata.json; never held while the host
    // registry is called.
    mutable std::recursive_mutex mLock;
    json mCollections;
    // The listings of the collections this node listed, by collection: such a collection has no
    // "children" in mCollections.
    std::map<std::string, ListingPtr> mTrees;
    uint64_t mVersion = 0;  // stores of memory that metadata.json should follow
    uint64_t mWritten = 0;  // the version metadata.json holds
    uint64_t mChanges = 0;  // every change of memory: a document made before one is not reused
    struct Made {
        uint64_t changes;
        std::weak_ptr<const std::string> text;
    };
    std::map<std::string, Made> mDocuments;
    std::set<std::string> mIndexChanged;  // collections the index changed since a sync looked
    // Made with the collections (its thread starts with the first watch); replaced only by
    // SetIndexSettings, before any use. Last, so that it stops first.
    std::unique_ptr<CollectionIndex> mIndex;
};

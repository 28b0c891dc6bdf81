// The thumbnail archives of the hosted collections: one zip of previews per folder, in the
// collection's work folder ("MyCollection/<collection id>/<folder id>_thumb.zip" under the account
// folder). An archive is a cache: built when it is missing, reused while the collection's listing
// is the one it was made from (its digest is kept beside it, so an upload or a scan at sign-in that
// changed the listing is seen too), and dropped with the whole work folder when a metadata sync
// finds the content changed.
//
// An archive is put together from each file's preview in the preview cache beside the work
// folders ("ThumbnailCache/" in the account folder, see ThumbnailCache), which outlives the
// archives: a build renders only the files that are new or changed since their folder was last
// built. The cache holds no more than the hosted collections' listings: a build drops the
// entries of its folder that no listed file matches, and once per new listing of its collection
// the entries of folders that listing no longer has and of collections no longer hosted here.
//
// Threads: Get and Invalidate come from any thread; a build runs on the work queue. However many
// peers ask for one folder at once, it is built once and they all get that archive; a build that
// the collection changed under is made again. One build per folder at a time is also what keeps
// two builds from writing one cache entry: an entry belongs to one folder, and dropping another
// folder's entries claims that folder the same way. libzip writes an archive under a temporary
// name and renames it, so a reader never sees half of one.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "transfer/ThumbnailCache.h"

class Collections;
class HostRegistry;
class ThumbnailGenerator;
class WorkQueue;

class ThumbnailArchives {
public:
    // ok: the archive exists now. Called once, on the caller's thread when the archive was there
    // already, else on a worker.
    using Done = std::function<void(bool ok)>;

    // userDir: the account folder, ending in "/". generator may be null: nothing is built then.
    // hosts tells which collections' previews are kept.
    ThumbnailArchives(std::string userDir, Collections& collections, HostRegistry& hosts,
                      ThumbnailGenerator* generator, WorkQueue& work);

    // "<userDir>MyCollection/<collectionId>/".
    std::string WorkDir(const std::string& collectionId) const;
    // "<userDir>ThumbnailCache/".
    const std::string& CacheDir() const { return mCache.Root(); }
    // WorkDir + folderId + "_thumb.zip".
    std::string ArchivePath(const std::string& collectionId, const std::string& folderId) const;

    // Makes sure the archive of the folder folderId of collectionId exists and was made from the
    // listing whose digest is listingMd5. Both ids must be plain names and folderId a folder of the
    // collection's metadata (the caller checked); the folder's node is looked up again for every
    // build, so a build never works from an old listing.
    void Get(const std::string& collectionId, const std::string& folderId,
             const std::string& listingMd5, Done done);
    // The collection's content changed: its work folder goes, archives included; builds running
    // for it are made again when they finish.
    void Invalidate(const std::string& collectionId);

private:
    void Build(const std::string& collectionId, const std::string& folderId);
    // collection: the fields (digest) of the listing the build was made from.
    bool BuildOnce(const std::string& collectionId, const std::string& folderId,
                   nlohmann::json& collection);
    // Answers every ask waiting for archive with false.
    void FailWaiters(const std::string& archive);
    // The archive exists and was made from the listing with that digest.
    static bool Current(const std::string& archive, const std::string& listingMd5);
    uint64_t Generation(const std::string& collectionId);
    // Drops the cached previews of folders that collection's listing no longer has, and of
    // collections this node no longer hosts; once per listing of the collection.
    void Sweep(const std::string& collectionId, const nlohmann::json& collection);
    // Drops one folder's cached previews unless a build of it is running. Asks for its archive that
    // come meanwhile wait, and get their build afterwards.
    void DropFolder(const std::string& collectionId, const std::string& folderId);

    const std::string mUserDir;
    Collections& mCollections;
    HostRegistry& mHosts;
    ThumbnailGenerator* const mGenerator;
    WorkQueue& mWork;
    ThumbnailCache mCache;

    std::mutex mLock;  // guards the members below; never held while calling out
    std::map<std::string, uint64_t> mGenerations;        // by collection id
    std::map<std::string, std::vector<Done>> mBuilding;  // waiters, by archive path
    std::map<std::string, std::string> mSwept;  // listing digest last swept, by collection id
};

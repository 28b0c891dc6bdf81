#include "transfer/ThumbnailArchives.h"

#include <unistd.h>

#include <set>

#include "foundation/Log.h"
#include "store/Collections.h"
#include "store/FileUtil.h"
#include "store/HostRegistry.h"
#include "store/ZipArchive.h"
#include "transfer/ThumbnailUtil.h"
#include "transfer/TransferUtil.h"
#include "transfer/WorkQueue.h"

using nlohmann::json;

namespace {
constexpr const char* kTag = "ThumbnailArchives::";
// Builds that the collection changed under are made again this many times at most; a folder
// that changes faster than its previews can be made gets no archive.
constexpr int kAttempts = 3;

bool Readable(const std::string& path) {
    return ::access(path.c_str(), R_OK) == 0;
}

// Beside each archive: the digest of the listing it was made from.
std::string DigestFile(const std::string& archive) {
    return archive + ".md5";
}

void CallAll(std::vector<ThumbnailArchives::Done>& waiters, bool ok) {
    for (auto& done : waiters) done(ok);
}

}  // namespace

ThumbnailArchives::ThumbnailArchives(std::string userDir, Collections& collections,
                                     HostRegistry& hosts, ThumbnailGenerator* generator,
                                     WorkQueue& work)
    : mUserDir(std::move(userDir)),
      mCollections(collections),
      mHosts(hosts),
      mGenerator(generator),
      mWork(work),
      mCache(mUserDir + "ThumbnailCache/") {}

std::string ThumbnailArchives::WorkDir(const std::string& collectionId) const {
    return mUserDir + "MyCollection/" + collectionId + "/";
}

// mUserDir has to end in "/": with "/u/", collection "c1" and folder "f2" the archive is
// "/u/MyCollection/c1/f2_thumb.zip".
std::string ThumbnailArchives::ArchivePath(const std::string& collectionId,
                                           const std::string& folderId) const {
    return WorkDir(collectionId) + folderId + "_thumb.zip";
}

uint64_t ThumbnailArchives::Generation(const std::string& collectionId) {
    std::lock_guard lock(mLock);
    return mGenerations[collectionId];
}

bool ThumbnailArchives::Current(const std::string& archive, const std::string& listingMd5) {
    std::string made;
    // The digest is synced and the archive is not: after a crash of the machine the digest may
    // be there with the archive cut short.
    return FileUtil::FileRead(DigestFile(archive), made) && made == listingMd5 + "\n" &&
           ZipArchive::IsWhole(archive);
}

void ThumbnailArchives::Get(const std::string& collectionId, const std::string& folderId,
                            const std::string& listingMd5, Done done) {
    const std::string archive = ArchivePath(collectionId, folderId);
    bool ready = false;
    {
        std::lock_guard lock(mLock);
        if (auto it = mBuilding.find(archive); it != mBuilding.end()) {
            Log::Info(kTag, "Get: [%s] is being built, waiting for it", archive);
            it->second.push_back(std::move(done));
            return;
        }
        ready = Current(archive, listingMd5);
        if (!ready && mGenerator) mBuilding[archive].push_back(std::move(done));
    }
    if (ready || !mGenerator) {
        if (!mGenerator) Log::Info(kTag, "Get: no thumbnail generator");
        done(ready);
        return;
    }
    if (!mWork.Post([this, collectionId, folderId] { Build(collectionId, folderId); }))
        FailWaiters(archive);
}

void ThumbnailArchives::FailWaiters(const std::string& archive) {
    std::vector<Done> waiters;
    {
        std::lock_guard lock(mLock);
        waiters.swap(mBuilding[archive]);
        mBuilding.erase(archive);
    }
    CallAll(waiters, false);
}

void ThumbnailArchives::Invalidate(const std::string& collectionId) {
    {
        std::lock_guard lock(mLock);
        ++mGenerations[collectionId];
    }
    const std::string dir = WorkDir(collectionId);
    Log::Warning(kTag, "Invalidate: deleting %s", dir);
    // Without the trailing "/": a link in the folder's place is removed, not what it leads to.
    FileUtil::Delete(dir.substr(0, dir.size() - 1));
}

void ThumbnailArchives::Build(const std::string& collectionId, const std::string& folderId) {
    const std::string archive = ArchivePath(collectionId, folderId);
    std::vector<Done> waiters;
    bool ok = false;
    json collection;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const uint64_t generation = Generation(collectionId);
        ok = BuildOnce(collectionId, folderId, collection);
        {
            std::lock_guard lock(mLock);
            if (mGenerations[collectionId] == generation) {
                waiters.swap(mBuilding[archive]);
                mBuilding.erase(archive);
                break;
            }
        }
        Log::Info(kTag, "Build: [%s] changed during the build, again", collectionId);
        FileUtil::Delete(archive);
        ok = false;
    }
    if (!ok) {
        std::lock_guard lock(mLock);
        if (auto it = mBuilding.find(archive); it != mBuilding.end()) {
            waiters.insert(waiters.end(), std::make_move_iterator(it->second.begin()),
                           std::make_move_iterator(it->second.end()));
            mBuilding.erase(it);
        }
    }
    Log::Info(kTag, "Build: [%s] %s", archive, ok ? "ready" : "FAILED");
    // Before the answers, so that an answer finds the cache as this listing wants it; it reads
    // a few folders and runs once per listing.
    if (ok) Sweep(collectionId, collection);
    CallAll(waiters, ok);
}

void ThumbnailArchives::Sweep(const std::string& collectionId, const json& collection) {
    const std::string md5 = transfer::Member(collection, "md5");
    {
        std::lock_guard lock(mLock);
        if (auto it = mSwept.find(collectionId); it != mSwept.end() && it->second == md5) return;
        mSwept[collectionId] = md5;
    }
    // A registry that does not list the collection just built is not one to go by.
    if (!mHosts.IsHost(collectionId)) return;
    std::set<std::string> folders;
    if (!mCollections.FolderIds(collectionId, folders)) return;
    for (const auto& folder : mCache.Folders(collectionId))
        if (!folders.count(folder)) DropFolder(collectionId, folder);
    for (const auto& other : mCache.CollectionIds()) {
        if (other == collectionId || mHosts.IsHost(other)) continue;
        for (const auto& folder : mCache.Folders(other)) DropFolder(other, folder);
    }
}

void ThumbnailArchives::DropFolder(const std::string& collectionId, const std::string& folderId) {
    const std::string archive = ArchivePath(collectionId, folderId);
    {
        std::lock_guard lock(mLock);
        if (!mBuilding.try_emplace(archive).second) return;  // a build has it, and its listing
    }
    mCache.DropFolder(collectionId, folderId);
    bool asked = false;
    {
        std::lock_guard lock(mLock);
        auto it = mBuilding.find(archive);
        asked = !it->second.empty();
        if (!asked) mBuilding.erase(it);
    }
    // The asks that came meanwhile wait in the slot, which their build takes over.
    if (asked && !mWork.Post([this, collectionId, folderId] { Build(collectionId, folderId); }))
        FailWaiters(archive);
}

bool ThumbnailArchives::BuildOnce(const std::string& collectionId, const std::string& folderId,
                                  json& collection) {
    json node;
    // The digest before the folder: a folder newer than its digest makes the archive be made
    // again at the next ask, never an older folder served under a newer digest.
    if (!mCollections.GetFields(collectionId, collection)) return false;
    if (!mCollections.FindNode(collectionId, folderId, true, node) || !node.is_object()) {
        Log::Info(kTag, "Build: no folder %s in %s", folderId, collectionId);
        return false;
    }
    Error error;
    if (!FileUtil::CreateFolder(mUserDir + "MyCollection", &error) ||
        !FileUtil::CreateFolder(WorkDir(collectionId), &error)) {
        Log::Debug(kTag, "Build: %s", error.message());
        return false;
    }
    const std::string archive = ArchivePath(collectionId, folderId);
    // The digest first: an archive without its digest is never reused.
    FileUtil::Delete(DigestFile(archive));
    FileUtil::Delete(archive);
    std::vector<ThumbnailCache::Preview> previews;
    // A folder without a path has no previews, and nothing is compressed.
    if (!mCache.Previews(*mGenerator, collectionId, folderId, node, previews)) return false;
    // In the listing's order. A folder without previews gets no archive: libzip writes none
    // without entries.
    ZipArchive zip;
    bool made = zip.Create(archive, &error);
    for (size_t i = 0; made && i < previews.size(); ++i)
        made = zip.AddFile(previews[i].path, previews[i].name, &error);
    if (!made || !zip.Commit(&error)) {
        Log::Warning(kTag, "Build: archive of %s not made: %s", folderId, error.message());
        return false;
    }
    if (!Readable(archive)) return false;
    if (!FileUtil::FileWrite(DigestFile(archive), transfer::Member(collection, "md5") + "\n",
                             &error)) {
        Log::Debug(kTag, "Build: archive of %s not kept: %s", folderId, error.message());
        return false;
    }
    return true;
}

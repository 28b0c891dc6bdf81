#include "transfer/ThumbnailArchives.h"

#include <unistd.h>

#include "foundation/Log.h"
#include "store/Collections.h"
#include "store/FileUtil.h"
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
                                     ThumbnailGenerator* generator, WorkQueue& work)
    : mUserDir(std::move(userDir)), mCollections(collections), mGenerator(generator), mWork(work) {}

std::string ThumbnailArchives::WorkDir(const std::string& collectionId) const {
    return mUserDir + "MyCollection/" + collectionId + "/";
}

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
    return Readable(archive) && FileUtil::FileRead(DigestFile(archive), made) &&
           made == listingMd5 + "\n";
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
    if (!mWork.Post([this, collectionId, folderId] { Build(collectionId, folderId); })) {
        std::vector<Done> waiters;
        {
            std::lock_guard lock(mLock);
            waiters.swap(mBuilding[archive]);
            mBuilding.erase(archive);
        }
        CallAll(waiters, false);
    }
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
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const uint64_t generation = Generation(collectionId);
        ok = BuildOnce(collectionId, folderId);
        {
            std::lock_guard lock(mLock);
            if (mGenerations[collectionId] == generation) {
                waiters.swap(mBuilding[archive]);
                mBuilding.erase(archive);
                break;
            }
        }
        Log::Info(kTag, "Build: [%s] changed during the build, again", collectionId);
        const std::string folder = WorkDir(collectionId) + folderId + "_thumb";
        FileUtil::Delete(folder);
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
    CallAll(waiters, ok);
}

bool ThumbnailArchives::BuildOnce(const std::string& collectionId, const std::string& folderId) {
    json collection, node;
    if (!mCollections.Get(collectionId, collection)) return false;
    Collections::GetSourceChild(collection, folderId, true, node);
    if (!node.is_object()) {
        Log::Info(kTag, "Build: no folder %s in %s", folderId, collectionId);
        return false;
    }
    Error error;
    if (!FileUtil::CreateFolder(mUserDir + "MyCollection", &error) ||
        !FileUtil::CreateFolder(WorkDir(collectionId), &error)) {
        Log::Debug(kTag, "Build: %s", error.message());
        return false;
    }
    std::string result = ThumbnailUtil::GenerateByCollection(
        *mGenerator, node, folderId, WorkDir(collectionId) + folderId + "_thumb");
    while (!result.empty() && result.back() == '\\') result.pop_back();
    // A folder without a path made no previews, and nothing is compressed: an archive named after
    // an empty folder would land outside the work folder.
    if (result.empty()) return false;
    const std::string archive = ArchivePath(collectionId, folderId);
    // The digest is written after the archive: an archive without its digest is never reused.
    if (!ZipArchive::FromFolder(result, archive, &error)) {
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

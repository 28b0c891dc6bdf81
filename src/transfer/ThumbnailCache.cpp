/*
 * Keeps rendered previews as PNG files, one cache folder per listed folder, each named after its
 * source's id, size and modification time, so that a changed source no longer matches its old
 * entry. Previews works out the names the listing wants, deletes what else lies in the folder,
 * renders what is missing or not whole and returns the usable entries. Nothing is locked here: two
 * calls for one folder must not overlap, or one could delete the other's temporaries.
 * ThumbnailArchives sees to that by claiming the folder in mBuilding, for DropFolder too.
 */
#include "transfer/ThumbnailCache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <utility>

#include "foundation/Log.h"
#include "store/FileUtil.h"
#include "transfer/TransferUtil.h"

using nlohmann::json;

namespace {
constexpr const char* kTag = "ThumbnailCache::";

// unique_ptr calls this for a non-null pointer only, so a failed opendir never reaches closedir.
struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};

// The names in folder, "." and ".." left out; none when it cannot be read.
std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    std::unique_ptr<DIR, DirCloser> d(opendir(folder.c_str()));
    if (!d) return names;
    while (const dirent* e = readdir(d.get())) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    }
    return names;
}

// The entry's name for the file as stat found it; "" when the id cannot make one. Names that
// start with "." are the generator's temporaries, never an entry.
std::string EntryName(const std::string& fileId, const struct stat& st) {
    if (fileId.empty() || fileId[0] == '.') return "";
    char key[64];
    // A file "abc" of 2048 bytes modified at 1000.5 seconds becomes "abc-2048-1000.500000000.png".
    // The longest key has 56 characters (two numbers of up to 20, nine digits of nanoseconds,
    // seven fixed characters), so it is never cut short.
    std::snprintf(key, sizeof key, "-%lld-%lld.%09ld.png", static_cast<long long>(st.st_size),
                  static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec);
    std::string name = fileId + key;
    return transfer::IsPlainName(name) ? name : "";
}

class Fd {
public:
    explicit Fd(int fd) : mFd(fd) {}
    ~Fd() {
        if (mFd >= 0) ::close(mFd);
    }
    // A copy would close the same descriptor a second time, by then perhaps another file's.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return mFd; }

private:
    int mFd;
};
}  // namespace

ThumbnailCache::ThumbnailCache(std::string root) : mRoot(std::move(root)) {}

bool ThumbnailCache::IsWholePng(const std::string& path, int size) {
    // A link in the entry's place is refused, and O_NONBLOCK keeps a FIFO there from blocking the
    // open until a writer comes; the check for a regular file then rejects it.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    return fd.get() >= 0 && IsWholePng(fd.get(), size);
}

bool ThumbnailCache::IsWholePng(int fd, int size) {
    struct stat st {};
    // Signature and header chunk (8 + 25 bytes) and the end chunk (12).
    constexpr off_t kLeast = 8 + 25 + 12;
    // The least size also keeps the offset of the tail read below from going negative.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < kLeast) return false;
    unsigned char head[24], tail[12];
    if (::pread(fd, head, sizeof head, 0) != ssize_t(sizeof head) ||
        ::pread(fd, tail, sizeof tail, st.st_size - off_t(sizeof tail)) != ssize_t(sizeof tail))
        return false;
    // Checks both ends only: a file cut short lacks the end chunk, while damage in between goes
    // unnoticed. The lengths are given as numbers because the literals contain zero bytes.
    if (std::memcmp(head, "\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16) != 0 ||
        std::memcmp(tail, "\0\0\0\0IEND\xae\x42\x60\x82", 12) != 0)
        return false;
    const auto be32 = [&](int at) {
        // Widened before the shift: a byte of 0x80 or more would otherwise be shifted into the
        // sign bit of an int. The bytes 0, 0, 1, 0 give 256.
        return uint32_t(head[at]) << 24 | uint32_t(head[at + 1]) << 16 |
               uint32_t(head[at + 2]) << 8 | head[at + 3];
    };
    const uint32_t width = be32(16), height = be32(20);
    return width > 0 && height > 0 && width <= uint32_t(size) && height <= uint32_t(size);
}

bool ThumbnailCache::Previews(ThumbnailGenerator& generator, const std::string& collectionId,
                              const std::string& folderId, const json& node,
                              std::vector<Preview>& out) {
    // Cleared first, so that a caller that gets false finds no previews of an earlier call.
    out.clear();
    if (!transfer::IsPlainName(collectionId) || !transfer::IsPlainName(folderId)) {
        Log::Warning(kTag, "Previews: ids that are not plain names");
        return false;
    }
    std::vector<ThumbnailUtil::Item> items;
    if (ThumbnailUtil::FolderItems(node, folderId, items).empty()) return false;
    const std::string folder = mRoot + collectionId + "/" + folderId;
    Error error;
    // Parents before children, and the root without its trailing "/".
    if (!FileUtil::CreateFolder(mRoot.substr(0, mRoot.size() - 1), &error) ||
        !FileUtil::CreateFolder(mRoot + collectionId, &error) ||
        !FileUtil::CreateFolder(folder, &error)) {
        Log::Warning(kTag, "Previews: %s", error.message());
        return false;
    }

    // Each file's entry name, "" for a file that is not there (it has no preview).
    std::vector<std::string> entries(items.size());
    std::set<std::string> wanted;
    for (size_t i = 0; i < items.size(); ++i) {
        struct stat st {};
        // Before rendering: a file that changes meanwhile gets a newer key than its preview's,
        // and is rendered again next time.
        if (::stat(items[i].source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            Log::Debug(kTag, "Previews: [%s] is not there", items[i].source);
            continue;
        }
        entries[i] = EntryName(items[i].fileId, st);
        if (entries[i].empty())
            Log::Warning(kTag, "Previews: no entry name for the id of [%s]", items[i].source);
        else
            wanted.insert(entries[i]);
    }
    std::set<std::string> present;
    for (auto& name : Names(folder)) {
        if (wanted.count(name))
            present.insert(std::move(name));
        else
            FileUtil::Delete(folder + "/" + name);  // a changed or deleted file's, or a temporary
    }

    std::vector<ThumbnailUtil::Job> jobs;
    std::set<std::string> queued;
    for (size_t i = 0; i < items.size(); ++i) {
        const std::string& entry = entries[i];
        // Two items with the same id, size and time share one entry. It is rendered once, and both
        // items still get their own line in out.
        if (entry.empty() || queued.count(entry)) continue;
        const std::string path = folder + "/" + entry;
        if (present.count(entry) && IsWholePng(path, ThumbnailUtil::mSize)) continue;
        if (present.count(entry)) {
            Log::Warning(kTag, "Previews: [%s] is not a whole preview, made again", path);
            // Deleted before rendering, so that a failed render does not leave the broken file
            // under a valid name.
            FileUtil::Delete(path);
        }
        queued.insert(entry);
        jobs.push_back({items[i].source, path});
    }
    // made runs parallel to jobs; with no jobs the generator is left alone and the loop below does
    // nothing.
    std::vector<bool> made =
        jobs.empty() ? std::vector<bool>{} : ThumbnailUtil::Render(generator, jobs);
    // Kept by path rather than by item, so that items sharing a failed entry are all left out.
    std::set<std::string> failed;
    for (size_t j = 0; j < jobs.size(); ++j)
        if (!made[j]) failed.insert(jobs[j].dest);
    Log::Info(kTag, "Previews: %s/%s: %d files, %d rendered, %d without a preview", collectionId,
              folderId, int(items.size()), int(jobs.size()), int(failed.size()));

    for (size_t i = 0; i < items.size(); ++i) {
        if (entries[i].empty()) continue;
        std::string path = folder + "/" + entries[i];
        // The lookup comes before the move, which empties path.
        if (!failed.count(path)) out.push_back({std::move(path), items[i].thumbName});
    }
    // True even when some or all files have no preview; out then holds fewer entries than the
    // listing has files, or none.
    return true;
}

std::vector<std::string> ThumbnailCache::CollectionIds() const {
    return Names(mRoot);
}

std::vector<std::string> ThumbnailCache::Folders(const std::string& collectionId) const {
    // The id becomes part of a path, so one that is not a plain name could lead out of the cache;
    // it counts as having no folders.
    if (!transfer::IsPlainName(collectionId)) return {};
    return Names(mRoot + collectionId);
}

void ThumbnailCache::DropFolder(const std::string& collectionId, const std::string& folderId) {
    if (!transfer::IsPlainName(collectionId) || !transfer::IsPlainName(folderId)) return;
    Log::Info(kTag, "DropFolder: %s/%s", collectionId, folderId);
    FileUtil::Delete(mRoot + collectionId + "/" + folderId);
    // Only when empty: a build of another of its folders may be filling its own.
    ::rmdir((mRoot + collectionId).c_str());
}

#include "store/FolderListing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "foundation/Log.h"
#include "foundation/StringUtil.h"
#include "store/FileTypes.h"
#include "store/FileUtil.h"

namespace {

constexpr const char* kTag = "FolderListing::";

// ctime(3)'s text of a modification time ("Thu Jan  1 00:00:00 1970\n", or "" where ctime gives
// none), for many entries in a row: the last answer is kept, since files copied together share
// their second, and the common four-digit years are formatted here instead of by snprintf.
class CtimeCache {
public:
    std::string_view Of(time_t t) {
        if (mValid && t == mTime) return {mText, mLength};
        mTime = t;
        mValid = true;
        mLength = Format(t, mText);
        return {mText, mLength};
    }

private:
    static size_t Format(time_t t, char* out) {
        std::tm tm{};
        if (localtime_r(&t, &tm) == nullptr) return 0;
        const int year = 1900 + tm.tm_year;
        const bool plain = tm.tm_year >= 1000 - 1900 && tm.tm_year <= 9999 - 1900 &&
                           tm.tm_wday >= 0 && tm.tm_wday < 7 && tm.tm_mon >= 0 && tm.tm_mon < 12 &&
                           tm.tm_mday >= 1 && tm.tm_mday <= 31 && tm.tm_hour >= 0 &&
                           tm.tm_hour < 24 && tm.tm_min >= 0 && tm.tm_min < 60 && tm.tm_sec >= 0 &&
                           tm.tm_sec <= 60;
        if (!plain) {  // other years and odd fields: the C library's own text (or none)
            char buf[32];
            if (asctime_r(&tm, buf) == nullptr) return 0;
            const size_t n = std::strlen(buf);
            std::memcpy(out, buf, n);
            return n;
        }
        // "%.3s %.3s%3d %.2d:%.2d:%.2d %d\n" with the C locale's abbreviated names, as asctime.
        static constexpr char kDays[] = "SunMonTueWedThuFriSat";
        static constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
        auto two = [](char* p, int v) {
            p[0] = static_cast<char>('0' + v / 10);
            p[1] = static_cast<char>('0' + v % 10);
        };
        std::memcpy(out, kDays + 3 * tm.tm_wday, 3);
        out[3] = ' ';
        std::memcpy(out + 4, kMonths + 3 * tm.tm_mon, 3);
        out[7] = ' ';
        out[8] = tm.tm_mday < 10 ? ' ' : static_cast<char>('0' + tm.tm_mday / 10);
        out[9] = static_cast<char>('0' + tm.tm_mday % 10);
        out[10] = ' ';
        two(out + 11, tm.tm_hour);
        out[13] = ':';
        two(out + 14, tm.tm_min);
        out[16] = ':';
        two(out + 17, tm.tm_sec);
        out[19] = ' ';
        two(out + 20, year / 100);
        two(out + 22, year % 100);
        out[24] = '\n';
        return 25;
    }

    time_t mTime = 0;
    bool mValid = false;
    char mText[32] = {};
    size_t mLength = 0;
};

// A descriptor closed when it goes.
class Fd {
public:
    explicit Fd(int fd = -1) : mFd(fd) {}
    ~Fd() {
        if (mFd >= 0) close(mFd);
    }
    Fd(Fd&& other) noexcept : mFd(std::exchange(other.mFd, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            if (mFd >= 0) close(mFd);
            mFd = std::exchange(other.mFd, -1);
        }
        return *this;
    }
    int get() const { return mFd; }

private:
    int mFd;
};

// Flags of opendir(3): a folder is opened as it would be, following a link in its place.
constexpr int kFolderFlags = O_RDONLY | O_NONBLOCK | O_DIRECTORY | O_CLOEXEC;

// A sub-folder handed from one thread of a listing to another: open, with the walk that has it
// on its path, and the place its entries go (its node, already in the tree).
struct ListJob {
    Fd fd;
    std::string path;
    std::optional<FolderWalk> walk;
    ListingFolder* folder = nullptr;
};

// The threads of one listing share its folders: a thread that meets a sub-folder while another
// waits for work hands it over instead of listing it itself. Every folder's entries still go to
// its own node, in the order they were read, so the tree is the one a single thread builds.
class ListShare {
public:
    // True when a thread waits for more work than is queued: a hint, read without the lock.
    bool Wanted() const {
        return mWaiting.load(std::memory_order_relaxed) > mQueued.load(std::memory_order_relaxed);
    }

    void Give(ListJob job) {
        {
            std::lock_guard lock(mMutex);
            mJobs.push_back(std::move(job));
            mQueued.store(mJobs.size(), std::memory_order_relaxed);
        }
        mWake.notify_one();
    }

    // The next folder for a thread whose own work is done (busy: it was listing until now);
    // false once every thread is done, or the listing failed.
    bool Next(ListJob& job, bool busy) {
        std::unique_lock lock(mMutex);
        if (busy) --mBusy;
        for (;;) {
            if (mFailure || mStopped) return false;
            if (!mJobs.empty()) {
                job = std::move(mJobs.front());
                mJobs.pop_front();
                mQueued.store(mJobs.size(), std::memory_order_relaxed);
                ++mBusy;
                return true;
            }
            if (mBusy == 0) {
                mWake.notify_all();  // nothing is left for anyone
                return false;
            }
            mWaiting.fetch_add(1, std::memory_order_relaxed);
            mWake.wait(lock);
            mWaiting.fetch_sub(1, std::memory_order_relaxed);
        }
    }

    // A thread's listing threw: the others stop taking folders, and the caller rethrows it.
    void Fail(std::exception_ptr e) {
        {
            std::lock_guard lock(mMutex);
            if (!mFailure) mFailure = e;
        }
        mWake.notify_all();
    }
    std::exception_ptr Failure() {
        std::lock_guard lock(mMutex);
        return mFailure;
    }
    // The calling thread leaves (done, or unwinding): no thread waits for more.
    void Stop() {
        {
            std::lock_guard lock(mMutex);
            mStopped = true;
        }
        mWake.notify_all();
    }

private:
    std::mutex mMutex;
    std::condition_variable mWake;
    std::deque<ListJob> mJobs;
    size_t mBusy = 1;  // the calling thread, which lists the root
    std::exception_ptr mFailure;
    bool mStopped = false;
    std::atomic<size_t> mWaiting{0};
    std::atomic<size_t> mQueued{0};
};

// What one thread of a listing keeps.
struct ListContext {
    const std::string& identity;
    FolderWalk walk;
    const FileTypes::MimeMap& mimes;
    ListShare* share;
    CtimeCache times;
    std::string text;  // the digests' input, reused from entry to entry
    // One buffer of folder entries per level of the walk, kept for the whole listing: a buffer
    // per folder opened (as readdir's) costs an allocation each time.
    std::vector<std::unique_ptr<char[]>> entries;
};

constexpr size_t kEntriesBuffer = 32768;

void listInto(int fd, const std::string& dir, size_t depth, ListingFolder& folder,
              ListContext& ctx);

// One entry of the open folder fd (whose path is dir): appended to folder unless left out; a
// folder is listed with its contents.
void listEntry(int fd, const std::string& dir, size_t depth, const char* name,
               ListingFolder& folder, ListContext& ctx) {
    struct stat st {};
    bool link = false;
    // Links inside the collection are followed, as a folder browser would.
    if (!ctx.walk.Admit(fd, dir, name, st, &link)) return;
    const bool isFolder = S_ISDIR(st.st_mode);
    const std::string_view nameView(name);
    std::string_view ext;
    if (!isFolder) {
        const size_t dot = nameView.rfind('.');
        if (dot != std::string_view::npos && dot != 0) ext = nameView.substr(dot);
    }
    std::string fullPath;
    if (isFolder) {
        fullPath.reserve(dir.size() + 1 + nameView.size());
        fullPath.append(dir).append("/").append(nameView);
    }
    if (FileTypes::IsExcluded(isFolder, ext, nameView)) {
        // Not listed, but counted where the digest counts every entry of real folders.
        if (isFolder && !link) folder.own += FileUtil::Count(fullPath);
        return;
    }

    ListingEntry entry;
    // The id digests identity + full path, taken before a folder's "path" becomes its own.
    ctx.text.assign(ctx.identity).append(dir).append("/").append(nameView);
    ListingTree::FromHex(StringUtil::Md5(ctx.text), entry.id);
    entry.SetMtimeText(ctx.times.Of(st.st_mtime));
    entry.mtime = st.st_mtime;
    entry.link = link;
    const auto size = static_cast<uint64_t>(st.st_size);
    if (isFolder) {
        ctx.text.assign("null");
    } else {
        char digits[24];
        ctx.text.assign(digits, std::to_chars(digits, digits + sizeof digits, size).ptr);
    }
    ctx.text.append(entry.MtimeText());
    ListingTree::FromHex(StringUtil::Md5(ctx.text), entry.md5);
    entry.name.assign(nameView);

    if (isFolder) {
        if (!ctx.walk.Enter(fullPath, st)) {
            if (!link) folder.own += FileUtil::Count(fullPath);
            return;
        }
        auto sub = std::make_shared<ListingFolder>();
        sub->path = fullPath;
        // Opened through the link, as the path would be, when the entry is one.
        Fd subFd(openat(fd, name, kFolderFlags));
        if (subFd.get() < 0) {
            Log::Error(kTag, "List: cannot open folder: [%s], err: %s", fullPath,
                       std::strerror(errno));
            sub->own = FileUtil::Count(fullPath);
        }
        const bool handOver = subFd.get() >= 0 && ctx.share != nullptr && ctx.share->Wanted();
        if (subFd.get() >= 0 && !handOver) listInto(subFd.get(), fullPath, depth + 1, *sub, ctx);
        std::optional<FolderWalk> inside;
        if (handOver) inside.emplace(ctx.walk);  // the walk as it is inside the folder
        ctx.walk.Leave(st);
        ListingFolder* node = sub.get();
        entry.folder = std::move(sub);
        folder.children.push_back(std::move(entry));
        // The node is in place; another thread fills its entries. It stays where it is while
        // this folder's entries grow: the entry holds it by pointer.
        if (handOver)
            ctx.share->Give({std::move(subFd), std::move(fullPath), std::move(inside), node});
        return;
    }
    entry.mime = FileTypes::MimeIn(ctx.mimes, ext);
    entry.size = size;
    folder.children.push_back(std::move(entry));
}

// Lists the open folder fd, whose path is dir and which lies `depth` levels below the root, into
// folder. Entries are read straight into this level's buffer and sub-folders are opened
// relative to fd, so no entry costs a lookup of its whole path.
void listInto(int fd, const std::string& dir, size_t depth, ListingFolder& folder,
              ListContext& ctx) {
    if (ctx.entries.size() <= depth) ctx.entries.resize(depth + 1);
    if (!ctx.entries[depth]) ctx.entries[depth] = std::make_unique<char[]>(kEntriesBuffer);
    char* const buffer = ctx.entries[depth].get();  // stays put while deeper levels are added
    for (;;) {
        const ssize_t filled = getdents64(fd, buffer, kEntriesBuffer);
        if (filled < 0)
            Log::Debug(kTag, "FileList: listing of [%s] ended early, err: %s", dir,
                       std::strerror(errno));
        if (filled <= 0) return;
        for (ssize_t at = 0; at < filled;) {
            const auto* e = reinterpret_cast<const dirent64*>(buffer + at);
            at += e->d_reclen;
            const char* name = e->d_name;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
            ++folder.own;  // every entry counts for the digest, listed or not
            listEntry(fd, dir, depth, name, folder, ctx);
        }
    }
}

// Lists the folders handed over until none is left, with its own context.
void listJobs(ListShare& share, ListJob& job, bool busy, std::optional<ListContext>& ctx,
              const std::string& identity, const FileTypes::MimeMap& table) {
    while (share.Next(job, busy)) {
        busy = true;
        if (!ctx)
            ctx.emplace(ListContext{identity, std::move(*job.walk), table, &share, {}, {}, {}});
        else
            ctx->walk = std::move(*job.walk);
        listInto(job.fd.get(), job.path, 0, *job.folder, *ctx);
        job.fd = Fd();
    }
}

// A helper thread of a listing. Nothing it throws leaves it: the listing's caller gets it.
void helpList(ListShare& share, const std::string& identity,
              const FileTypes::MimeMap& table) noexcept {
    try {
        ListJob job;
        std::optional<ListContext> ctx;
        listJobs(share, job, false, ctx, identity, table);
    } catch (...) {
        share.Fail(std::current_exception());
    }
}

}  // namespace

FolderWalk::FolderWalk(const std::string& root) {
    char* real = realpath(root.c_str(), nullptr);
    if (real != nullptr) {
        mRoot = real;
        std::free(real);
    }
}

bool FolderWalk::Admit(int dirFd, const std::string& dir, const char* name, struct stat& st,
                       bool* link) {
    if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        Log::Warning(kTag, "Walk: skipping [%s/%s], err: %s", dir, std::string(name),
                     std::strerror(errno));
        return false;
    }
    if (link != nullptr) *link = S_ISLNK(st.st_mode);
    if (!S_ISLNK(st.st_mode)) return true;
    const std::string path = dir + "/" + name;
    char* real = realpath(path.c_str(), nullptr);
    if (real == nullptr) {
        Log::Warning(kTag, "Walk: skipping dangling link [%s]", path);
        return false;
    }
    const std::string target = real;
    std::free(real);
    const bool inside =
        !mRoot.empty() && (target == mRoot || (target.compare(0, mRoot.size(), mRoot) == 0 &&
                                               (mRoot == "/" || target[mRoot.size()] == '/')));
    if (!inside) {
        Log::Warning(kTag, "Walk: skipping link out of the shared folder [%s]", path);
        return false;
    }
    if (stat(target.c_str(), &st) != 0) {
        Log::Warning(kTag, "Walk: skipping [%s], err: %s", path, std::strerror(errno));
        return false;
    }
    return true;
}

bool FolderWalk::Enter(const std::string& path, const struct stat& folder) {
    if (!mPath.insert({folder.st_dev, folder.st_ino}).second) {
        Log::Warning(kTag, "Walk: skipping folder link loop [%s]", path);
        return false;
    }
    return true;
}

void FolderWalk::Leave(const struct stat& folder) {
    mPath.erase({folder.st_dev, folder.st_ino});
}

std::string FolderListing::FileId(const json& node, const std::string& identity) {
    std::string text = identity;
    if (node.is_object() && node.contains("path")) text += JsonUtil::AsText(node["path"]);
    if (node.is_object() && node.contains("name")) text += "/" + JsonUtil::AsText(node["name"]);
    return StringUtil::Md5(text);
}

std::string FolderListing::Digest(const json& node) {
    const json* size = (node.is_object() && node.contains("size")) ? &node["size"] : nullptr;
    std::string text = size ? size->dump() : "null";
    if (node.is_object() && node.contains("mtimems") && node["mtimems"].is_string())
        text += node["mtimems"].get<std::string>();
    return StringUtil::Md5(text);
}

namespace {
json asChildren(const std::shared_ptr<ListingFolder>& tree) {
    json result;  // null when the folder could not be read
    if (tree) result["children"] = ListingTree::Children(*tree);
    return result;
}
}  // namespace

json FolderListing::List(const std::string& dir, bool create, const std::string& identity) {
    auto tree = ListTree(dir, identity);
    if (!create && tree && tree->children.empty()) tree.reset();
    return asChildren(tree);
}

std::shared_ptr<ListingFolder> FolderListing::ListTree(const std::string& dir,
                                                       const std::string& identity) {
    Log::Debug(kTag, "List: entry dirPath: [%s]", dir);
    FolderWalk walk(dir);
    struct stat root {};
    if (stat(dir.c_str(), &root) == 0) walk.Enter(dir, root);
    return ListWith(dir, identity, std::move(walk));
}

std::shared_ptr<ListingFolder> FolderListing::ListTreeBelow(const std::string& root,
                                                            const std::string& dir,
                                                            const std::string& identity) {
    FolderWalk walk(root);
    // The folders from the root down to dir are on the walk's path, as they are when a listing
    // of the root reaches dir: a link back up to any of them is a loop here too.
    for (size_t at = root.size();;) {
        const std::string prefix = dir.substr(0, at);
        struct stat st {};
        if (stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !walk.Enter(prefix, st))
            return nullptr;
        if (at >= dir.size()) break;
        at = std::min(dir.find('/', at + 1), dir.size());
    }
    return ListWith(dir, identity, std::move(walk));
}

std::string FolderListing::TimeText(time_t t) {
    CtimeCache cache;
    return std::string(cache.Of(t));
}

std::shared_ptr<ListingFolder> FolderListing::ListWith(const std::string& dir,
                                                       const std::string& identity,
                                                       FolderWalk walk) {
    const FileTypes::MimeMap& table = FileTypes::Mimes();
    ListShare share;
    std::optional<ListContext> ctx;
    ctx.emplace(ListContext{identity, std::move(walk), table, &share, {}, {}, {}});
    auto result = std::make_shared<ListingFolder>();  // outlives the helpers, which write into it
    result->path = dir;
    const Fd d(open(dir.c_str(), kFolderFlags));
    if (d.get() < 0) {
        Log::Error(kTag, "List: cannot open folder: [%s], err: %s", dir, std::strerror(errno));
        result->own = FileUtil::Count(dir);
        result->Sum();
        return result;
    }
    {
        // A large tree's time goes to the file system's metadata calls and to building nodes,
        // and both run side by side on other cores. A few threads share it, not every core of
        // a large machine: the node's transfers run beside it.
        const unsigned threads = std::min(4u, std::max(1u, std::thread::hardware_concurrency()));
        std::vector<std::thread> helpers;
        // Whatever way this block is left, no helper waits for more and all have ended.
        struct Join {
            ListShare& share;
            std::vector<std::thread>& helpers;
            ~Join() {
                share.Stop();
                for (auto& h : helpers) h.join();
            }
        } join{share, helpers};
        for (unsigned t = 1; t < threads; ++t) {
            try {
                helpers.emplace_back(helpList, std::ref(share), std::cref(identity),
                                     std::cref(table));
            } catch (const std::system_error& e) {
                Log::Error(kTag, "List: cannot start a thread: %s", e.what());
                break;
            }
        }
        listInto(d.get(), dir, 0, *result, *ctx);
        ListJob job;
        listJobs(share, job, true, ctx, identity, table);
    }
    if (const std::exception_ptr failure = share.Failure()) std::rethrow_exception(failure);
    ListingTree::SumAll(*result);
    return result;
}

#include "store/FileUtil.h"
#include "foundation/Log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "foundation/StringUtil.h"
#include "store/MimeTable.h"

namespace fs = std::filesystem;

const std::vector<std::string> FileUtil::EXCLUDE_FILE_EXTS = {
    ".ds_store", ".tmp", ".exe", ".dll", ".com", ".lnk", ".dex", ".msi", ".sh",
    ".bin",      ".bat", ".ps",  ".ps1", ".jar", ".pl",  ".vbs", ".ini"};
const std::vector<std::string> FileUtil::EXCLUDE_FILE_EXTS2 = {"._"};
const std::vector<std::string> FileUtil::EXCLUDE_FILES = {"thumbs.db"};
const std::vector<std::string> FileUtil::EXCLUDE_DIRS = {".xcodeproj", ".xcworkspace"};
const std::vector<std::string> FileUtil::IMAGE_FILE_EXTS = {".jpg", ".png", ".jpeg", ".gif"};
const std::vector<std::string> FileUtil::AUDIO_FILE_EXTS = {".mp3"};
const std::vector<std::string> FileUtil::VIDEO_FILE_EXTS = {".mp4", ".mpeg", ".webm", ".mkv",
                                                           ".mov", ".ogg",  ".f4v",  ".3gp"};
const std::vector<std::string> FileUtil::SUPPORTED_FILE_EXTS = {".doc", ".docx", ".xls", ".xlsx", ".ppt",
                                                               ".pptx", ".txt", ".log", ".htm", ".html"};

namespace {

constexpr const char* kTag = "FileUtil::";
// Whole-file reads are for the node's own JSON files and small records.
constexpr size_t kReadChunk = 65536;

struct FileCloser {
    void operator()(FILE* f) const {
        if (f) std::fclose(f);
    }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

struct DirCloser {
    void operator()(DIR* d) const {
        if (d) closedir(d);
    }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// The MIME map: filled once, then only read. Looked up by views, so a listing builds no key text.
using MimeMap = std::map<std::string, std::string, std::less<>>;
std::mutex gMimeLock;
MimeMap gMimes;
bool gMimesLoaded = false;

const MimeMap& mimes() {
    FileUtil::LoadMimes();
    return gMimes;
}

// The MIME type of an extension (leading dots ignored, case kept), or null.
const std::string* mimeOf(const MimeMap& table, std::string_view ext) {
    const size_t start = ext.find_first_not_of('.');
    if (start == std::string_view::npos) return nullptr;
    auto it = table.find(ext.substr(start));
    return it == table.end() ? nullptr : &it->second;
}

// ASCII-only lower case, as StringUtil::Lower: names are compared byte for byte otherwise.
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// text, lower-cased, equals / starts with / ends with the given lower-case table entry.
bool equalsLower(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (size_t i = 0; i < text.size(); ++i)
        if (lowerAscii(text[i]) != lower[i]) return false;
    return true;
}
bool startsWithLower(std::string_view text, std::string_view lower) {
    return text.size() >= lower.size() && equalsLower(text.substr(0, lower.size()), lower);
}
bool endsWithLower(std::string_view text, std::string_view lower) {
    return text.size() >= lower.size() && equalsLower(text.substr(text.size() - lower.size()), lower);
}

// The exclusion rules on views of the entry's extension and name, without copies: a listing asks
// once per entry.
bool excluded(bool isFolder, std::string_view ext, std::string_view name) {
    if (isFolder) {
        for (const auto& d : FileUtil::EXCLUDE_DIRS)
            if (endsWithLower(name, d)) return true;
        return false;
    }
    for (const auto& e : FileUtil::EXCLUDE_FILE_EXTS)
        if (equalsLower(ext, e) || (ext.empty() && equalsLower(name, e))) return true;
    for (const auto& p : FileUtil::EXCLUDE_FILE_EXTS2)
        if (startsWithLower(name, p)) return true;
    for (const auto& f : FileUtil::EXCLUDE_FILES)
        if (equalsLower(name, f)) return true;
    return false;
}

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
        const bool plain = tm.tm_year >= 1000 - 1900 && tm.tm_year <= 9999 - 1900 && tm.tm_wday >= 0 &&
                           tm.tm_wday < 7 && tm.tm_mon >= 0 && tm.tm_mon < 12 && tm.tm_mday >= 1 &&
                           tm.tm_mday <= 31 && tm.tm_hour >= 0 && tm.tm_hour < 24 && tm.tm_min >= 0 &&
                           tm.tm_min < 60 && tm.tm_sec >= 0 && tm.tm_sec <= 60;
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

// The change digest: size as compact JSON (null for a folder) followed by the ctime text.
std::string md5Of(const json* size, const std::string& mtime) {
    std::string text = size ? size->dump() : "null";
    text += mtime;
    return StringUtil::Md5(text);
}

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
// on its path, and the place its entries go (the "children" of its node, already in the tree).
struct ListJob {
    Fd folder;
    std::string path;
    std::optional<FolderWalk> walk;
    json* children = nullptr;
};

// The threads of one listing share its folders: a thread that meets a sub-folder while another
// waits for work hands it over instead of listing it itself. Every folder's entries still go to
// its own node, in the order they were read, so the tree is the one a single thread builds.
class ListShare {
public:
    // True when a thread waits for more work than is queued: a hint, read without the lock.
    bool Wanted() const { return mWaiting.load(std::memory_order_relaxed) > mQueued.load(std::memory_order_relaxed); }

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
    const MimeMap& mimes;
    ListShare* share;
    CtimeCache times;
    std::string text;  // the digests' input, reused from entry to entry
    // One buffer of folder entries per level of the walk, kept for the whole listing: a buffer
    // per folder opened (as readdir's) costs an allocation each time.
    std::vector<std::unique_ptr<char[]>> entries;
};

constexpr size_t kEntriesBuffer = 32768;

void listInto(int fd, const std::string& dir, size_t depth, json::array_t& children, ListContext& ctx);

// One entry of the open folder fd (whose path is dir): appended to children unless left out; a
// folder is listed with its contents.
void listEntry(int fd, const std::string& dir, size_t depth, const char* name, json::array_t& children,
               ListContext& ctx) {
    struct stat st {};
    // Links inside the collection are followed, as a folder browser would.
    if (!ctx.walk.Admit(fd, dir, name, st)) return;
    const bool isFolder = S_ISDIR(st.st_mode);
    const std::string_view nameView(name);
    std::string_view ext;
    if (!isFolder) {
        const size_t dot = nameView.rfind('.');
        if (dot != std::string_view::npos && dot != 0) ext = nameView.substr(dot);
    }
    if (excluded(isFolder, ext, nameView)) return;

    // The id digests identity + full path, taken before a folder's "path" becomes its own.
    ctx.text.assign(ctx.identity).append(dir).append("/").append(nameView);
    std::string fileId = StringUtil::Md5(ctx.text);
    std::string mtime(ctx.times.Of(st.st_mtime));  // a copy: a folder's contents reuse the cache
    const auto size = static_cast<uint64_t>(st.st_size);
    if (isFolder) {
        ctx.text.assign("null");
    } else {
        char digits[24];
        ctx.text.assign(digits, std::to_chars(digits, digits + sizeof digits, size).ptr);
    }
    ctx.text.append(mtime);
    std::string digest = StringUtil::Md5(ctx.text);

    // Keys go in already sorted, each appended at the end of the object's map.
    json::object_t fields;
    auto put = [&fields](const char* key, json value) { fields.emplace_hint(fields.end(), key, std::move(value)); };
    if (isFolder) {
        std::string fullPath;
        fullPath.reserve(dir.size() + 1 + nameView.size());
        fullPath.append(dir).append("/").append(nameView);
        if (!ctx.walk.Enter(fullPath, st)) return;
        // Opened through the link, as the path would be, when the entry is one.
        Fd subFd(openat(fd, name, kFolderFlags));
        if (subFd.get() < 0)
            Log::Error(kTag, "FileList: cannot open folder: [%s], err: %s", fullPath, std::strerror(errno));
        const bool handOver = subFd.get() >= 0 && ctx.share != nullptr && ctx.share->Wanted();
        json::array_t sub;
        if (subFd.get() >= 0 && !handOver) listInto(subFd.get(), fullPath, depth + 1, sub, ctx);
        std::optional<FolderWalk> inside;
        if (handOver) inside.emplace(ctx.walk);  // the walk as it is inside the folder
        ctx.walk.Leave(st);
        put("children", std::move(sub));
        put("fileId", std::move(fileId));
        put("md5", std::move(digest));
        put("mtimems", std::move(mtime));
        put("name", std::string(nameView));
        put("path", fullPath);
        put("type", "folder");
        json& node = children.emplace_back(std::move(fields));
        // The node is in place; another thread fills its entries. Its "children" stays where it
        // is while this folder's array grows: the array holds the node's object by pointer.
        if (handOver) ctx.share->Give({std::move(subFd), std::move(fullPath), std::move(inside), &node["children"]});
        return;
    }
    const std::string* mime = mimeOf(ctx.mimes, ext);
    put("fileId", std::move(fileId));
    put("md5", std::move(digest));
    put("mime", mime ? *mime : std::string());
    put("mtimems", std::move(mtime));
    put("name", std::string(nameView));
    put("path", dir);
    put("size", size);
    put("type", "file");
    children.emplace_back(std::move(fields));
}

// Lists the open folder fd, whose path is dir and which lies `depth` levels below the root, into
// children. Entries are read straight into this level's buffer and sub-folders are opened
// relative to fd, so no entry costs a lookup of its whole path.
void listInto(int fd, const std::string& dir, size_t depth, json::array_t& children, ListContext& ctx) {
    if (ctx.entries.size() <= depth) ctx.entries.resize(depth + 1);
    if (!ctx.entries[depth]) ctx.entries[depth] = std::make_unique<char[]>(kEntriesBuffer);
    char* const buffer = ctx.entries[depth].get();  // stays put while deeper levels are added
    for (;;) {
        const ssize_t filled = getdents64(fd, buffer, kEntriesBuffer);
        if (filled < 0)
            Log::Debug(kTag, "FileList: listing of [%s] ended early, err: %s", dir, std::strerror(errno));
        if (filled <= 0) return;
        for (ssize_t at = 0; at < filled;) {
            const auto* e = reinterpret_cast<const dirent64*>(buffer + at);
            at += e->d_reclen;
            const char* name = e->d_name;
            if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0)
                listEntry(fd, dir, depth, name, children, ctx);
        }
    }
}

// Lists the folders handed over until none is left, with its own context.
void listJobs(ListShare& share, ListJob& job, bool busy, std::optional<ListContext>& ctx, const std::string& identity,
              const MimeMap& table) {
    while (share.Next(job, busy)) {
        busy = true;
        if (!ctx)
            ctx.emplace(ListContext{identity, std::move(*job.walk), table, &share, {}, {}, {}});
        else
            ctx->walk = std::move(*job.walk);
        listInto(job.folder.get(), job.path, 0, job.children->get_ref<json::array_t&>(), *ctx);
        job.folder = Fd();
    }
}

// A helper thread of a listing. Nothing it throws leaves it: the listing's caller gets it.
void helpList(ListShare& share, const std::string& identity, const MimeMap& table) noexcept {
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

bool FolderWalk::Admit(int dirFd, const std::string& dir, const char* name, struct stat& st) {
    if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        Log::Warning(kTag, "Walk: skipping [%s/%s], err: %s", dir, std::string(name), std::strerror(errno));
        return false;
    }
    if (!S_ISLNK(st.st_mode)) return true;
    const std::string path = dir + "/" + name;
    char* real = realpath(path.c_str(), nullptr);
    if (real == nullptr) {
        Log::Warning(kTag, "Walk: skipping dangling link [%s]", path);
        return false;
    }
    const std::string target = real;
    std::free(real);
    const bool inside = !mRoot.empty() && (target == mRoot || (target.compare(0, mRoot.size(), mRoot) == 0 &&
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

void FolderWalk::Leave(const struct stat& folder) { mPath.erase({folder.st_dev, folder.st_ino}); }

bool FileUtil::FileOpen(const std::string& path, const char* mode, FILE*& out, Error* error) {
    out = std::fopen(path.c_str(), mode);
    if (out == nullptr) {
        SetErrno(error, "open", path);
        Log::Error(kTag, "Fileopen: FAILED: [%s]", path);
        return false;
    }
    return true;
}

bool FileUtil::FileExists(const std::string& path) {
    FilePtr f(std::fopen(path.c_str(), "rb"));
    return f != nullptr;
}

bool FileUtil::DirExists(const std::string& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

bool FileUtil::CreateFolder(const std::string& path, Error* error) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) return true;
    if (fs::create_directory(path, ec)) return true;
    std::error_code again;
    if (fs::is_directory(path, again)) return true;  // made meanwhile by another writer
    // create_directory reports no error for a path that is there but is no folder.
    return SetError(error, "create folder", path, ec ? ec.value() : EEXIST);
}

bool FileUtil::Delete(const std::string& path) {
    std::error_code ec;
    auto removed = fs::remove_all(path, ec);
    if (ec || removed == 0 || removed == static_cast<std::uintmax_t>(-1)) {
        int err = ec ? ec.value() : ENOENT;
        Log::Debug(kTag, "FileUtil::Delete exit: [%s], err: %d, %s", path, err, std::strerror(err));
        return removed != 0 && removed != static_cast<std::uintmax_t>(-1);
    }
    return true;
}

bool FileUtil::Copy(const std::string& src, const std::string& dst) {
    Log::Debug(kTag, "Copy: entry: source: %s, dest: %s", src, dst);
    std::error_code ec;
    fs::copy_file(src, dst, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        Log::Debug(kTag, "Copy: exit: source: %s, dest: %s, err: %d, %s", src, dst, ec.value(), ec.message());
        return false;
    }
    return true;
}

uint64_t FileUtil::Size(const std::string& path) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    if (ec) {
        Log::Debug(kTag, "Size: File size: %s, err: %s", path, ec.message());
        return 0;
    }
    return size;
}

unsigned FileUtil::Count(const std::string& dir) {
    unsigned count = 0;
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) ++count;
    if (ec) Log::Warning(kTag, "Count: walk of [%s] stopped: %s", dir, ec.message());
    Log::Info(kTag, "Count: Directory: [%s] contains %d files/folders", dir, count);
    return count;
}

bool FileUtil::FileGetInfo(const std::string& path, json& info) {
    Log::Debug(kTag, "FileGetInfo: filename: %s", path);
    FilePtr f(std::fopen(path.c_str(), "rb"));
    if (!f) {
        Log::Info(kTag, "FileGetInfo: filename: %s, err: %d", path, errno);
        return false;
    }
    struct stat st {};
    if (fstat(fileno(f.get()), &st) == 0) {
        info["size"] = static_cast<uint64_t>(st.st_size);
        info["name"] = path;
    } else {
        Log::Debug(kTag, "FileGetInfo: size: %s, err: %s", path, std::strerror(errno));
    }
    Log::Debug(kTag, "FileGetInfo: fileInfo: [%s]", JsonUtil::Compact(info));
    return true;
}

bool FileUtil::FileRead(const std::string& path, std::string& out, Error* error) {
    out.clear();
    FILE* raw = nullptr;
    if (!FileOpen(path, "rb", raw, error)) {
        Log::Warning(kTag, "FileRead: File open FAILED: fn: [%s], err: [%d]", path, -1);
        return false;
    }
    FilePtr f(raw);
    struct stat st {};
    if (fstat(fileno(f.get()), &st) != 0) return SetErrno(error, "read", path);
    if (st.st_size == 0) return SetError(error, "read", path, 0, "empty");
    std::vector<char> buf(std::min<size_t>(static_cast<size_t>(st.st_size), kReadChunk));
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), f.get())) > 0) out.append(buf.data(), n);
    if (std::ferror(f.get())) {
        const int err = errno;
        Log::Error(kTag, "FileRead: read FAILED: fn: [%s], err: [%d]", path, err);
        out.clear();
        return SetError(error, "read", path, err);
    }
    return true;
}

bool FileUtil::FileWrite(const std::string& path, const std::string& data, Error* error) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    std::string tmp = path + ".tmp-XXXXXX";
    int fd = mkstemp(tmp.data());
    if (fd < 0) {
        const int err = errno;
        Log::Error(kTag, "FileWrite: File open FAILED: fn: [%s], err: [%d]", path, err);
        return SetError(error, "create temporary file", tmp, err);
    }
    // Keep the permissions of the file being replaced (host.json is shared with the desktop client).
    struct stat old {};
    if (stat(path.c_str(), &old) == 0 && fchmod(fd, old.st_mode & 07777) != 0)
        Log::Debug(kTag, "FileWrite: [%s] keeps its permissions only in part, err: %s", path,
                       std::strerror(errno));
    Error failed;
    size_t done = 0;
    while (failed.what.empty() && done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) SetErrno(&failed, "write", tmp);
        else if (n == 0) SetError(&failed, "write", tmp, ENOSPC);  // nothing taken: no room
        else done += static_cast<size_t>(n);
    }
    if (failed.what.empty() && fsync(fd) != 0) SetErrno(&failed, "sync", tmp);
    if (close(fd) != 0 && failed.what.empty()) SetErrno(&failed, "close", tmp);
    if (failed.what.empty() && rename(tmp.c_str(), path.c_str()) != 0) SetErrno(&failed, "rename", path);
    if (!failed.what.empty()) {
        unlink(tmp.c_str());
        Log::Error(kTag, "FileWrite: write FAILED: fn: [%s], err: [%d]", path, failed.code);
        if (error != nullptr) *error = std::move(failed);
        return false;
    }
    // Make the rename itself durable. The new content is in place either way, so a failure here
    // is only logged: the caller's memory matches the file.
    int dfd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0 || fsync(dfd) != 0)
        Log::Debug(kTag, "FileWrite: the rename of [%s] may not survive a crash, err: %s", path,
                       std::strerror(errno));
    if (dfd >= 0) close(dfd);
    return true;
}

std::string FileUtil::GenFileId(const json& node, const std::string& identity) {
    std::string text = identity;
    if (node.is_object() && node.contains("path")) text += JsonUtil::AsText(node["path"]);
    if (node.is_object() && node.contains("name")) text += "/" + JsonUtil::AsText(node["name"]);
    return StringUtil::Md5(text);
}

std::string FileUtil::GenFileMd5(const json& node) {
    const json* size = (node.is_object() && node.contains("size")) ? &node["size"] : nullptr;
    std::string mtime;
    if (node.is_object() && node.contains("mtimems") && node["mtimems"].is_string())
        mtime = node["mtimems"].get<std::string>();
    return md5Of(size, mtime);
}

json FileUtil::FileList(const std::string& dir, bool create, const std::string& identity) {
    Log::Debug(kTag, "FileList entry dirPath: [%s], create: %d", dir, create ? 1 : 0);
    if (create) Log::Info(kTag, "FileList: create: dirPath:%s", dir);
    const MimeMap& table = mimes();
    ListShare share;
    std::optional<ListContext> ctx;
    ctx.emplace(ListContext{identity, FolderWalk(dir), table, &share, {}, {}, {}});
    struct stat root {};
    if (stat(dir.c_str(), &root) == 0) ctx->walk.Enter(dir, root);
    json result;  // null until an entry or `create` makes it an object
    if (create) result["children"] = json::array();
    const Fd d(open(dir.c_str(), kFolderFlags));
    if (d.get() < 0) {
        Log::Error(kTag, "FileList: cannot open folder: [%s], err: %s", dir, std::strerror(errno));
        return result;
    }
    json::array_t children;  // outlives the helpers, which write into it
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
                helpers.emplace_back(helpList, std::ref(share), std::cref(identity), std::cref(table));
            } catch (const std::system_error& e) {
                Log::Error(kTag, "FileList: cannot start a thread: %s", e.what());
                break;
            }
        }
        listInto(d.get(), dir, 0, children, *ctx);
        ListJob job;
        listJobs(share, job, true, ctx, identity, table);
    }
    if (const std::exception_ptr failure = share.Failure()) std::rethrow_exception(failure);
    if (create || !children.empty()) result["children"] = std::move(children);
    return result;
}

bool FileUtil::IsFileExcluded(bool isFolder, std::string ext, std::string name, std::string) {
    return excluded(isFolder, ext, name);
}

bool FileUtil::IsExcluded(bool isFolder, std::string_view ext, std::string_view name) {
    return excluded(isFolder, ext, name);
}

std::string FileUtil::GetFileMime(const std::string& ext) {
    const std::string* mime = mimeOf(mimes(), ext);
    return mime ? *mime : "";
}

std::string FileUtil::GetFileExt(const std::string& name) {
    size_t dot = name.rfind('.');
    return dot == std::string::npos ? "" : name.substr(dot + 1);
}

int FileUtil::GetMimeType(const std::string& name) {
    Log::Debug(kTag, "GetMimeType: filename: %s", name);
    const std::string lower = StringUtil::ToLower(name);
    const std::vector<std::string>* lists[] = {&IMAGE_FILE_EXTS, &AUDIO_FILE_EXTS, &VIDEO_FILE_EXTS,
                                               &SUPPORTED_FILE_EXTS};
    for (int i = 0; i < 4; ++i)
        for (const auto& e : *lists[i])
            if (StringUtil::EndsWith(lower, e)) return i + 1;
    return 0;
}

void FileUtil::LoadMimes() {
    std::lock_guard lock(gMimeLock);
    if (gMimesLoaded) return;
    for (const auto& [ext, mime] : MimeTablePairs()) gMimes.emplace(ext, mime);  // first one wins
    gMimesLoaded = true;
}

bool FileUtil::CompressFolder(const std::string& src, const std::string& outZip) {
    Log::Debug(kTag, "CompressFolder: src: [%s], outzip: [%s]", src, outZip);
    int err = 0;
    zip_t* archive = zip_open(outZip.c_str(), ZIP_CREATE, &err);
    if (archive == nullptr) {
        Log::Error(kTag, "CompressFolder: cannot open [%s], err: %d", outZip, err);
        return false;
    }
    DirPtr d(opendir(src.c_str()));
    if (d) {
        while (dirent* e = readdir(d.get())) {
            const std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            const std::string full = src + "/" + name;
            struct stat st {};
            if (stat(full.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
            zip_source_t* source = zip_source_file(archive, full.c_str(), 0, -1);
            if (source == nullptr || zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8) < 0) {
                if (source != nullptr) zip_source_free(source);
                Log::Error(kTag, "Addfile [%s] to zip failed", name);
            }
        }
    }
    if (zip_close(archive) != 0) {
        Log::Error(kTag, "CompressFolder: writing [%s] failed: %s", outZip, zip_strerror(archive));
        zip_discard(archive);
        return false;
    }
    return true;
}

/*
 * Opens, reads, measures, counts, creates, deletes and replaces files by path, turning system
 * failures into return values, with details in an optional Error for some calls. FileRead opens
 * through FileOpen and then hands the stream to a FilePtr, which closes it on every return.
 * FileWrite never writes into the target itself: it fills a temporary file, syncs it and renames
 * it over the target, so a reader finds either the old content or the new.
 */
#include "store/FileUtil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

#include "foundation/Log.h"
#include "foundation/StringUtil.h"

namespace fs = std::filesystem;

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

}  // namespace

// On success the caller owns the stream in out and must close it; on failure out is null.
bool FileUtil::FileOpen(const std::string& path, const char* mode, FILE*& out, Error* error) {
    out = std::fopen(path.c_str(), mode);
    if (out == nullptr) {
        // Recorded before logging, since the log call may change errno.
        SetErrno(error, "open", path);
        Log::Error(kTag, "Fileopen: FAILED: [%s]", path);
        return false;
    }
    return true;
}

bool FileUtil::FileExists(const std::string& path) {
    // Tests by opening for reading, so a file that is there but may not be read counts as missing.
    FilePtr f(std::fopen(path.c_str(), "rb"));
    return f != nullptr;
}

bool FileUtil::DirExists(const std::string& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// Succeeds when the folder is already there, but makes only the last level: the parent must exist.
bool FileUtil::CreateFolder(const std::string& path, Error* error) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) return true;
    if (fs::create_directory(path, ec)) return true;
    // A second error code keeps the reason of the failed creation in ec for the report below.
    std::error_code again;
    if (fs::is_directory(path, again)) return true;  // made meanwhile by another writer
    // create_directory reports no error for a path that is there but is no folder.
    return SetError(error, "create folder", path, ec ? ec.value() : EEXIST);
}

bool FileUtil::Delete(const std::string& path) {
    std::error_code ec;
    // Removes a folder with all it holds. A path that is not there yields 0 without an error,
    // which is logged as ENOENT and returns false.
    auto removed = fs::remove_all(path, ec);
    if (ec || removed == 0 || removed == static_cast<std::uintmax_t>(-1)) {
        int err = ec ? ec.value() : ENOENT;
        Log::Debug(kTag, "FileUtil::Delete exit: [%s], err: %d, %s", path, err, std::strerror(err));
        return removed != 0 && removed != static_cast<std::uintmax_t>(-1);
    }
    return true;
}

uint64_t FileUtil::Size(const std::string& path) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    if (ec) {
        Log::Debug(kTag, "Size: File size: %s, err: %s", path, ec.message());
        // Zero stands for a failure as well as an empty file; the caller cannot tell them apart.
        return 0;
    }
    return size;
}

unsigned FileUtil::Count(const std::string& dir) {
    unsigned count = 0;
    std::error_code ec;
    // Counts entries at every depth but not dir itself: one file beside a subfolder of two files
    // gives 4. Linked folders count as entries and are not entered. If dir cannot be opened, ec is
    // set at once and the count is 0.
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
    // Asks the open stream, not the path, so the size belongs to the opened file even if the path
    // is replaced meanwhile.
    if (fstat(fileno(f.get()), &st) == 0) {
        info["size"] = static_cast<uint64_t>(st.st_size);
        info["name"] = path;
    } else {
        Log::Debug(kTag, "FileGetInfo: size: %s, err: %s", path, std::strerror(errno));
    }
    Log::Debug(kTag, "FileGetInfo: fileInfo: [%s]", JsonUtil::Compact(info));
    // True says that the file could be opened; size and name are filled in only when fstat
    // succeeded.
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
    // An empty file is a failure here, with code 0 and the text "empty", so success means the file
    // had a size.
    if (st.st_size == 0) return SetError(error, "read", path, 0, "empty");
    // A 10-byte file gets a 10-byte buffer, a large one 65536 bytes. The loop reads to the end of
    // the file, not to this size, so bytes appended meanwhile are taken too.
    std::vector<char> buf(std::min<size_t>(static_cast<size_t>(st.st_size), kReadChunk));
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), f.get())) > 0) out.append(buf.data(), n);
    // fread returns 0 at the end and on an error alike; only ferror tells them apart. A partial
    // text is cleared, not returned.
    if (std::ferror(f.get())) {
        const int err = errno;
        Log::Error(kTag, "FileRead: read FAILED: fn: [%s], err: [%d]", path, err);
        out.clear();
        return SetError(error, "read", path, err);
    }
    return true;
}

bool FileUtil::FileWrite(const std::string& path, const std::string& data, Error* error,
                         const std::function<bool()>& replace) {
    const size_t slash = path.rfind('/');
    // The folder is needed for the last sync: "a.json" gives ".", "/a.json" gives "/", and
    // "/x/a.json" gives "/x".
    const std::string folder =
        slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    // Placed beside the target because rename cannot cross file systems. mkstemp fills in the X's,
    // so concurrent writers get different files.
    std::string tmp = path + ".tmp-XXXXXX";
    int fd = mkstemp(tmp.data());
    if (fd < 0) {
        const int err = errno;
        Log::Error(kTag, "FileWrite: File open FAILED: fn: [%s], err: [%d]", path, err);
        return SetError(error, "create temporary file", tmp, err);
    }
    // Keep the permissions of the file being replaced (host.json is shared with the desktop
    // client).
    struct stat old {};
    // Without an old file stat fails, and the new one keeps the owner-only mode mkstemp gives it.
    if (stat(path.c_str(), &old) == 0 && fchmod(fd, old.st_mode & 07777) != 0)
        Log::Debug(kTag, "FileWrite: [%s] keeps its permissions only in part, err: %s", path,
                   std::strerror(errno));
    // Holds the first failure; a non-empty what makes the later steps skip themselves, down to the
    // shared cleanup.
    Error failed;
    size_t done = 0;
    while (failed.what.empty() && done < data.size()) {
        // write may take only part: if 4096 of 10000 bytes go, the next round starts at offset
        // 4096.
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            SetErrno(&failed, "write", tmp);
        else if (n == 0)
            SetError(&failed, "write", tmp, ENOSPC);  // nothing taken: no room
        else
            done += static_cast<size_t>(n);
    }
    // Must precede the rename, or a crash could leave the target's name on content that never
    // reached the disk.
    if (failed.what.empty() && fsync(fd) != 0) SetErrno(&failed, "sync", tmp);
    // Closes after a failure too, so the descriptor is not leaked, but reports its own error only
    // when it is the first.
    if (close(fd) != 0 && failed.what.empty()) SetErrno(&failed, "close", tmp);
    // Asked last, once the data is synced, so the caller decides on its newest state. False drops
    // the temporary file and leaves the target as it was.
    if (failed.what.empty() && replace && !replace())
        SetError(&failed, "replace", path, 0, "superseded");
    if (failed.what.empty() && rename(tmp.c_str(), path.c_str()) != 0)
        SetErrno(&failed, "rename", path);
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

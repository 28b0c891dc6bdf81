#include "store/FileUtil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "foundation/StringUtil.h"
#include "store/AppUtil.h"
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

// The MIME map: filled once, then only read.
std::mutex gMimeLock;
std::map<std::string, std::string> gMimes;
bool gMimesLoaded = false;

const std::map<std::string, std::string>& mimes() {
    FileUtil::LoadMimes();
    return gMimes;
}

std::string ctimeText(time_t t) {
    char buf[32];
    if (ctime_r(&t, buf) == nullptr) return "";
    return buf;
}

// The change digest: size as compact JSON (null for a folder) followed by the ctime text.
std::string md5Of(const json* size, const std::string& mtime) {
    std::string text = size ? size->dump() : "null";
    text += mtime;
    return StringUtil::Md5(text);
}

struct ListContext {
    std::string identity;
    FolderWalk walk;
};

json listFolder(const std::string& dir, bool create, ListContext& ctx) {
    json result;  // null until an entry or `create` makes it an object
    if (create) result["children"] = json::array();
    DirPtr d(opendir(dir.c_str()));
    if (!d) {
        AppUtil::LogMe(kTag, "FileList: cannot open folder: [%s], err: %s", dir, std::strerror(errno));
        return result;
    }
    const std::string prefix = ctx.identity + dir;

    errno = 0;
    while (dirent* e = readdir(d.get())) {
        const char* name = e->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        struct stat st {};
        // Links inside the collection are followed, as a folder browser would.
        if (!ctx.walk.Admit(dirfd(d.get()), dir, name, st)) continue;
        const bool isFolder = S_ISDIR(st.st_mode);
        const std::string nameText = name;
        std::string fullPath = dir + "/" + nameText;
        std::string mime;
        if (isFolder) {
            if (FileUtil::IsFileExcluded(true, "", nameText, dir)) continue;
        } else {
            const size_t dot = nameText.rfind('.');
            std::string ext = (dot == std::string::npos || dot == 0) ? "" : nameText.substr(dot);
            if (FileUtil::IsFileExcluded(false, ext, nameText, dir)) continue;
            mime = FileUtil::GetFileMime(ext);
        }
        // The id digests identity + full path, taken before a folder's "path" becomes its own.
        std::string fileId = StringUtil::Md5(prefix + "/" + nameText);
        std::string mtime = ctimeText(st.st_mtime);
        const json size = static_cast<uint64_t>(st.st_size);
        std::string digest = md5Of(isFolder ? nullptr : &size, mtime);

        // Keys go in already sorted, each appended at the end of the object's map.
        json::object_t fields;
        auto put = [&fields](const char* key, json value) { fields.emplace_hint(fields.end(), key, std::move(value)); };
        if (isFolder) {
            if (!ctx.walk.Enter(fullPath, st)) continue;
            put("children", std::move(listFolder(fullPath, true, ctx)["children"]));
            ctx.walk.Leave(st);
        }
        put("fileId", std::move(fileId));
        put("md5", std::move(digest));
        if (!isFolder) put("mime", std::move(mime));
        put("mtimems", std::move(mtime));
        put("name", nameText);
        put("path", isFolder ? fullPath : dir);
        if (!isFolder) put("size", size);
        put("type", isFolder ? "folder" : "file");
        json node(std::move(fields));
        result["children"].push_back(std::move(node));
        errno = 0;
    }
    if (errno != 0) AppUtil::LogMe(kTag, "FileList: listing of [%s] ended early, err: %s", dir, std::strerror(errno));
    return result;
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
        AppUtil::LogMe(kTag, "Walk: skipping [%s/%s], err: %s", dir, std::string(name), std::strerror(errno));
        return false;
    }
    if (!S_ISLNK(st.st_mode)) return true;
    const std::string path = dir + "/" + name;
    char* real = realpath(path.c_str(), nullptr);
    if (real == nullptr) {
        AppUtil::LogMe(kTag, "Walk: skipping dangling link [%s]", path);
        return false;
    }
    const std::string target = real;
    std::free(real);
    const bool inside = !mRoot.empty() && (target == mRoot || (target.compare(0, mRoot.size(), mRoot) == 0 &&
                                                                (mRoot == "/" || target[mRoot.size()] == '/')));
    if (!inside) {
        AppUtil::LogMe(kTag, "Walk: skipping link out of the shared folder [%s]", path);
        return false;
    }
    if (stat(target.c_str(), &st) != 0) {
        AppUtil::LogMe(kTag, "Walk: skipping [%s], err: %s", path, std::strerror(errno));
        return false;
    }
    return true;
}

bool FolderWalk::Enter(const std::string& path, const struct stat& folder) {
    if (!mPath.insert({folder.st_dev, folder.st_ino}).second) {
        AppUtil::LogMe(kTag, "Walk: skipping folder link loop [%s]", path);
        return false;
    }
    return true;
}

void FolderWalk::Leave(const struct stat& folder) { mPath.erase({folder.st_dev, folder.st_ino}); }

int FileUtil::FileOpen(const std::string& path, const char* mode, FILE*& out) {
    out = std::fopen(path.c_str(), mode);
    if (out == nullptr) {
        AppUtil::LogMe(kTag, "Fileopen: FAILED: [%s]", path);
        return -1;
    }
    return 0;
}

bool FileUtil::FileExists(const std::string& path) {
    FilePtr f(std::fopen(path.c_str(), "rb"));
    return f != nullptr;
}

bool FileUtil::DirExists(const std::string& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

bool FileUtil::CreateFolder(const std::string& path) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) return true;
    return fs::create_directory(path, ec);
}

bool FileUtil::Delete(const std::string& path) {
    std::error_code ec;
    auto removed = fs::remove_all(path, ec);
    if (ec || removed == 0 || removed == static_cast<std::uintmax_t>(-1)) {
        int err = ec ? ec.value() : ENOENT;
        AppUtil::LogMe(kTag, "FileUtil::Delete exit: [%s], err: %d, %s", path, err, std::strerror(err));
        return removed != 0 && removed != static_cast<std::uintmax_t>(-1);
    }
    return true;
}

bool FileUtil::Copy(const std::string& src, const std::string& dst) {
    AppUtil::LogMe(kTag, "Copy: entry: source: %s, dest: %s", src, dst);
    std::error_code ec;
    fs::copy_file(src, dst, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        AppUtil::LogMe(kTag, "Copy: exit: source: %s, dest: %s, err: %d, %s", src, dst, ec.value(), ec.message());
        return false;
    }
    return true;
}

uint64_t FileUtil::Size(const std::string& path) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    if (ec) {
        AppUtil::LogMe(kTag, "Size: File size: %s, err: %s", path, ec.message());
        return 0;
    }
    return size;
}

unsigned FileUtil::Count(const std::string& dir) {
    unsigned count = 0;
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) ++count;
    if (ec) AppUtil::LogMe(kTag, "Count: walk of [%s] stopped: %s", dir, ec.message());
    AppUtil::LogMe(kTag, "Count: Directory: [%s] contains %d files/folders", dir, count);
    return count;
}

bool FileUtil::FileGetInfo(const std::string& path, json& info) {
    AppUtil::LogMe(kTag, "FileGetInfo: filename: %s", path);
    FilePtr f(std::fopen(path.c_str(), "rb"));
    if (!f) {
        AppUtil::LogMe(kTag, "FileGetInfo: filename: %s, err: %d", path, errno);
        return false;
    }
    struct stat st {};
    if (fstat(fileno(f.get()), &st) == 0) {
        info["size"] = static_cast<uint64_t>(st.st_size);
        info["name"] = path;
    } else {
        AppUtil::LogMe(kTag, "FileGetInfo: size: %s, err: %s", path, std::strerror(errno));
    }
    AppUtil::LogMe(kTag, "FileGetInfo: fileInfo: [%s]", JsonUtil::Compact(info));
    return true;
}

bool FileUtil::FileRead(const std::string& path, std::string& out) {
    out.clear();
    FILE* raw = nullptr;
    if (FileOpen(path, "rb", raw) != 0) {
        AppUtil::LogMe(kTag, "FileRead: File open FAILED: fn: [%s], err: [%d]", path, -1);
        return false;
    }
    FilePtr f(raw);
    struct stat st {};
    if (fstat(fileno(f.get()), &st) != 0 || st.st_size == 0) return false;
    std::vector<char> buf(std::min<size_t>(static_cast<size_t>(st.st_size), kReadChunk));
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), f.get())) > 0) out.append(buf.data(), n);
    if (std::ferror(f.get())) {
        AppUtil::LogMe(kTag, "FileRead: read FAILED: fn: [%s], err: [%d]", path, errno);
        out.clear();
        return false;
    }
    return true;
}

bool FileUtil::FileWrite(const std::string& path, const std::string& data) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    std::string tmp = path + ".tmp-XXXXXX";
    int fd = mkstemp(tmp.data());
    if (fd < 0) {
        AppUtil::LogMe(kTag, "FileWrite: File open FAILED: fn: [%s], err: [%d]", path, errno);
        return false;
    }
    // Keep the permissions of the file being replaced (host.json is shared with the desktop client).
    struct stat old {};
    if (stat(path.c_str(), &old) == 0) fchmod(fd, old.st_mode & 07777);
    bool ok = true;
    size_t done = 0;
    while (ok && done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += static_cast<size_t>(n);
    }
    if (ok && fsync(fd) != 0) ok = false;
    int err = errno;
    if (close(fd) != 0) ok = false;
    if (ok && rename(tmp.c_str(), path.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        unlink(tmp.c_str());
        AppUtil::LogMe(kTag, "FileWrite: write FAILED: fn: [%s], err: [%d]", path, err);
        return false;
    }
    // Make the rename itself durable.
    int dfd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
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
    AppUtil::LogMe(kTag, "FileList entry dirPath: [%s], create: %d", dir, create ? 1 : 0);
    if (create) AppUtil::LogMe(kTag, "FileList: create: dirPath:%s", dir);
    ListContext ctx{identity, FolderWalk(dir)};
    struct stat root {};
    if (stat(dir.c_str(), &root) == 0) ctx.walk.Enter(dir, root);
    return listFolder(dir, create, ctx);
}

bool FileUtil::IsFileExcluded(bool isFolder, std::string ext, std::string name, std::string) {
    StringUtil::Lower(ext);
    StringUtil::Lower(name);
    if (isFolder) {
        for (const auto& d : EXCLUDE_DIRS)
            if (StringUtil::EndsWith(name, d)) return true;
        return false;
    }
    for (const auto& e : EXCLUDE_FILE_EXTS)
        if (ext == e || (ext.empty() && name == e)) return true;
    for (const auto& p : EXCLUDE_FILE_EXTS2)
        if (name.compare(0, p.size(), p) == 0) return true;
    for (const auto& f : EXCLUDE_FILES)
        if (name == f) return true;
    return false;
}

std::string FileUtil::GetFileMime(const std::string& ext) {
    size_t start = ext.find_first_not_of('.');
    if (start == std::string::npos) return "";
    const auto& table = mimes();
    auto it = table.find(ext.substr(start));
    return it == table.end() ? "" : it->second;
}

std::string FileUtil::GetFileExt(const std::string& name) {
    size_t dot = name.rfind('.');
    return dot == std::string::npos ? "" : name.substr(dot + 1);
}

int FileUtil::GetMimeType(const std::string& name) {
    AppUtil::LogMe(kTag, "GetMimeType: filename: %s", name);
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
    AppUtil::LogMe(kTag, "CompressFolder: src: [%s], outzip: [%s]", src, outZip);
    int err = 0;
    zip_t* archive = zip_open(outZip.c_str(), ZIP_CREATE, &err);
    if (archive == nullptr) {
        AppUtil::LogMe(kTag, "CompressFolder: cannot open [%s], err: %d", outZip, err);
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
                AppUtil::LogMe(kTag, "Addfile [%s] to zip failed", name);
            }
        }
    }
    if (zip_close(archive) != 0) {
        AppUtil::LogMe(kTag, "CompressFolder: writing [%s] failed: %s", outZip, zip_strerror(archive));
        zip_discard(archive);
        return false;
    }
    return true;
}

// Whole-file access, folder listings with stable ids and change digests, the exclusion rules,
// the MIME table and folder archives. Paths are UTF-8.
#pragma once

#include <cstdio>
#include <map>
#include <set>
#include <sys/types.h>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Error.h"
#include "store/JsonUtil.h"

struct stat;

// Keeps a walk of a shared folder inside it: a link is followed only when what it leads to lies
// under the walk's root folder, so no file outside a shared folder reaches a peer; and a folder
// already on the current path (a link back up the tree) is not entered again, so the walk ends.
class FolderWalk {
public:
    explicit FolderWalk(const std::string& root);

    // What `name` in the open folder dirFd (whose path is dir) leads to, in st. False, with a log
    // line, for an entry the walk leaves out: gone since it was read, a dangling link, or a link
    // that leads out of the root.
    bool Admit(int dirFd, const std::string& dir, const char* name, struct stat& st);
    // False, with a log line, for a folder already on the path; otherwise the walk is inside it
    // until Leave.
    bool Enter(const std::string& path, const struct stat& folder);
    void Leave(const struct stat& folder);

private:
    std::string mRoot;  // the root's real path; "" when it cannot be resolved (nothing is admitted)
    std::set<std::pair<dev_t, ino_t>> mPath;
};

class FileUtil {
public:
    // fopen(3); false, with error, when the file cannot be opened (out is null then).
    static bool FileOpen(const std::string& path, const char* mode, FILE*& out, Error* error = nullptr);
    static bool FileExists(const std::string& path);
    static bool DirExists(const std::string& path);
    // True when path is a folder afterwards (made now or there already); error says why not.
    static bool CreateFolder(const std::string& path, Error* error = nullptr);
    static bool Delete(const std::string& path);
    static bool Copy(const std::string& src, const std::string& dst);
    static uint64_t Size(const std::string& path);
    static unsigned Count(const std::string& dir);
    static bool FileGetInfo(const std::string& path, json& info);
    // The whole file; false, with error, when it cannot be read or is empty (out is empty then).
    static bool FileRead(const std::string& path, std::string& out, Error* error = nullptr);
    // Replaces the file atomically: a crash leaves either the old or the new content. False (the
    // old file as it was, no temporary file left) when the new content is not in place.
    static bool FileWrite(const std::string& path, const std::string& data, Error* error = nullptr);

    // The stable id of a listed node: MD5 of the owner's identity text + its path (+ "/" + name).
    static std::string GenFileId(const json& node, const std::string& identity);
    static std::string GenFileMd5(const json& node);
    static json FileList(const std::string& dir, bool create, const std::string& identity);

    static bool IsFileExcluded(bool isFolder, std::string ext, std::string name, std::string path);
    // The same rules on views, for walks that ask once per entry.
    static bool IsExcluded(bool isFolder, std::string_view ext, std::string_view name);
    static std::string GetFileMime(const std::string& ext);
    static std::string GetFileExt(const std::string& name);
    static int GetMimeType(const std::string& name);
    static void LoadMimes();
    static bool CompressFolder(const std::string& src, const std::string& outZip);

    static const std::vector<std::string> EXCLUDE_FILE_EXTS;
    static const std::vector<std::string> EXCLUDE_FILE_EXTS2;
    static const std::vector<std::string> EXCLUDE_FILES;
    static const std::vector<std::string> EXCLUDE_DIRS;
    static const std::vector<std::string> IMAGE_FILE_EXTS;
    static const std::vector<std::string> AUDIO_FILE_EXTS;
    static const std::vector<std::string> VIDEO_FILE_EXTS;
    static const std::vector<std::string> SUPPORTED_FILE_EXTS;
};

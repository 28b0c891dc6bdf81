// Whole-file access: open, read, replace atomically, make folders, remove, sizes and counts.
// Paths are UTF-8. The listing of shared folders is FolderListing's, the kinds of files
// FileTypes', archives ZipArchive's.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

#include "foundation/Error.h"
#include "store/JsonUtil.h"

class FileUtil {
public:
    // fopen(3); false, with error, when the file cannot be opened (out is null then).
    static bool FileOpen(const std::string& path, const char* mode, FILE*& out,
                         Error* error = nullptr);
    static bool FileExists(const std::string& path);
    static bool DirExists(const std::string& path);
    // True when path is a folder afterwards (made now or there already); error says why not.
    static bool CreateFolder(const std::string& path, Error* error = nullptr);
    static bool Delete(const std::string& path);
    static uint64_t Size(const std::string& path);
    static unsigned Count(const std::string& dir);
    static bool FileGetInfo(const std::string& path, json& info);
    // The whole file; false, with error, when it cannot be read or is empty (out is empty then).
    static bool FileRead(const std::string& path, std::string& out, Error* error = nullptr);
    // Replaces the file atomically: a crash leaves either the old or the new content. False (the
    // old file as it was, no temporary file left) when the new content is not in place.
    // replace, when given, is asked once the new text is written and synced beside the file:
    // false leaves the file as it is (the write fails with "replace", "superseded").
    static bool FileWrite(const std::string& path, const std::string& data, Error* error = nullptr,
                          const std::function<bool()>& replace = {});
};

// A zip archive being written: made with Create, filled with AddFile, put in place by Commit.
// One that goes without Commit is discarded, so a failed build leaves no half archive behind.
#pragma once

#include <string>

#include "foundation/Error.h"

struct zip;

class ZipArchive {
public:
    ZipArchive() = default;
    ~ZipArchive();
    ZipArchive(const ZipArchive&) = delete;
    ZipArchive& operator=(const ZipArchive&) = delete;

    // Starts an archive at path, replacing what is there once committed.
    bool Create(const std::string& path, Error* error = nullptr);
    // Adds the file at `file` under `name` (UTF-8); the file is read at Commit.
    bool AddFile(const std::string& file, const std::string& name, Error* error = nullptr);
    // Writes the archive; false (and no archive) when any file of it cannot be read.
    bool Commit(Error* error = nullptr);

    // True when path holds an archive whose directory can be read, with at least one entry: an
    // archive that a crash of the machine cut short is not.
    static bool IsWhole(const std::string& path);

    // Every regular file directly in folder, by its name; sub-folders are left out. False, and no
    // archive, when any of them cannot be added: a preview archive with files missing would be
    // taken by the phone for the whole folder.
    static bool FromFolder(const std::string& folder, const std::string& path,
                           Error* error = nullptr);

private:
    zip* mArchive = nullptr;
    std::string mPath;
};

/*
 * Builds a zip archive through libzip in three steps: Create opens it, AddFile queues files,
 * Commit writes them out. The object owns the open handle, and whatever has not been committed is
 * discarded by the destructor or by another Create. FromFolder runs the whole sequence on a local
 * object, so an early return drops the unfinished archive.
 */
#include "store/ZipArchive.h"

#include <dirent.h>
#include <sys/stat.h>
#include <zip.h>

#include <memory>

#include "foundation/Log.h"

namespace {

constexpr const char* kTag = "ZipArchive::";

struct DirCloser {
    void operator()(DIR* d) const {
        if (d) closedir(d);
    }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

}  // namespace

ZipArchive::~ZipArchive() {
    if (mArchive) zip_discard(mArchive);
}

bool ZipArchive::Create(const std::string& path, Error* error) {
    if (mArchive) zip_discard(mArchive);
    mPath = path;
    int code = 0;
    mArchive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (mArchive) return true;
    zip_error_t why;
    zip_error_init_with_code(&why, code);
    const std::string detail = zip_error_strerror(&why);
    zip_error_fini(&why);
    return SetError(error, "create archive", path, 0, detail);
}

bool ZipArchive::AddFile(const std::string& file, const std::string& name, Error* error) {
    if (!mArchive) return SetError(error, "add to archive", file, 0, "no archive");
    // Length -1 means to the end of the file. libzip reads the file when the archive is closed, so
    // it must stay in place until Commit.
    zip_source_t* source = zip_source_file(mArchive, file.c_str(), 0, -1);
    if (source &&
        zip_file_add(mArchive, name.c_str(), source, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8) >= 0)
        return true;
    const std::string detail = zip_strerror(mArchive);
    // The archive takes over the source only when zip_file_add succeeds; after a failure it is
    // still ours to free.
    if (source) zip_source_free(source);
    return SetError(error, "add to archive", file, 0, detail);
}

bool ZipArchive::Commit(Error* error) {
    if (!mArchive) return SetError(error, "write archive", mPath, 0, "no archive");
    if (zip_close(mArchive) == 0) {
        mArchive = nullptr;
        return true;
    }
    // A failed zip_close leaves the handle open. The message is copied first because its text
    // belongs to the archive being discarded.
    const std::string detail = zip_strerror(mArchive);
    zip_discard(mArchive);
    mArchive = nullptr;
    return SetError(error, "write archive", mPath, 0, detail);
}

// True when libzip can open the file and it lists at least one entry; the entries' data is not
// read.
bool ZipArchive::IsWhole(const std::string& path) {
    int code = 0;
    zip* archive = zip_open(path.c_str(), ZIP_RDONLY, &code);
    if (!archive) return false;
    const bool entries = zip_get_num_entries(archive, 0) > 0;
    zip_discard(archive);
    return entries;
}

bool ZipArchive::FromFolder(const std::string& folder, const std::string& path, Error* error) {
    Log::Debug(kTag, "FromFolder: src: [%s], outzip: [%s]", folder, path);
    DirPtr d(opendir(folder.c_str()));
    if (!d) return SetErrno(error, "read folder", folder);
    ZipArchive archive;
    if (!archive.Create(path, error)) return false;
    while (dirent* e = readdir(d.get())) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string full = folder + "/" + name;
        struct stat st {};
        // stat follows links, so a link to a regular file is packed under the link's name.
        // Sub-folders are skipped, not descended into.
        if (stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;  // a pipe would block the write
        if (!archive.AddFile(full, name, error)) return false;
    }
    return archive.Commit(error);
}

// Each file's preview, made once and kept in the account folder beside the collections' work
// folders: "<root><collection id>/<folder id>/<file id>-<size>-<mtime>.png", one folder of
// entries per listed folder. The key is the file's id, size and modification time (seconds and
// nanoseconds, as stat gives them, taken before the file is rendered): a file that changes or
// goes no longer matches its entry, and the next call for its folder drops that entry.
//
// An entry is written by the generator under a temporary name and renamed into place; since
// nothing is synced, an entry cut short by a crash of the machine can be there under its name, so
// an entry is used only when it is a whole PNG within the size (signature, header, end chunk),
// and made again otherwise.
//
// Calls for the same folder must not overlap; the caller serialises them (ThumbnailArchives builds
// one archive per folder at a time). Calls for different folders may run at once.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "transfer/ThumbnailUtil.h"

class ThumbnailCache {
public:
    // One preview of a folder: the entry's file and its name in the folder's archive.
    struct Preview {
        std::string path;
        std::string name;
    };

    // root: the cache's folder, ending in "/".
    explicit ThumbnailCache(std::string root);

    const std::string& Root() const { return mRoot; }

    // The previews of the folder folderId of collectionId, in the listing's order: node is the
    // folder's node or its parent's (as ThumbnailUtil::FolderItems takes it). Files without a
    // usable entry are rendered; entries of the folder that no listed file matches (changed or
    // deleted files, left-over temporaries) are dropped. A file the generator cannot render has no
    // preview and is tried again at the next call. False when the ids are not plain names, the
    // folder has no path or its cache folder cannot be made.
    bool Previews(ThumbnailGenerator& generator, const std::string& collectionId,
                  const std::string& folderId, const nlohmann::json& node,
                  std::vector<Preview>& out);

    // The ids of the collections that have entries, and of the folders of one collection that have.
    std::vector<std::string> CollectionIds() const;
    std::vector<std::string> Folders(const std::string& collectionId) const;
    // Drops the entries of one folder; the collection's folder goes too once it is empty.
    void DropFolder(const std::string& collectionId, const std::string& folderId);

    // True when the file at path, or open at fd, is a whole PNG (signature, a header declaring at
    // most size x size pixels, the end chunk last): a cache entry before it is used, and what the
    // helper wrote before it is put in place.
    static bool IsWholePng(const std::string& path, int size);
    static bool IsWholePng(int fd, int size);

private:
    std::string mRoot;
};

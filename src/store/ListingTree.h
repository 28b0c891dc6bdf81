// A collection's listing held compactly: one small record per entry instead of a JSON object
// per entry, folders shared between versions of the listing, and the JSON text, the JSON
// values and the collection digest all made straight from it.
//
// A listing that is published is never changed again (ListingPtr points to const): a new
// version shares every folder it did not change with the one before, so readers on other
// threads keep the version they took for as long as they hold it, without a lock and without a
// copy.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "store/JsonUtil.h"

struct ListingFolder;

// One listed file or folder. Its "path" is its folder's path (a file) or its own (a folder:
// folder->path).
struct ListingEntry {
    std::string name;
    std::shared_ptr<const ListingFolder> folder;  // a folder's contents; null for a file
    const std::string* mime = nullptr;            // the MIME table's text; null for none
    uint64_t size = 0;                            // a file's; a folder has none
    time_t mtime = 0;
    std::array<unsigned char, 16> id{};   // "fileId"
    std::array<unsigned char, 16> md5{};  // "md5", the change digest of size and time
    // "mtimems", ctime(3)'s text of mtime: kept as made, so the text never depends on the time
    // zone of a later moment.
    std::array<char, 31> mtimeText{};
    unsigned char mtimeLength = 0;
    bool link = false;  // reached through a symbolic link

    bool IsFolder() const { return folder != nullptr; }
    std::string_view MtimeText() const { return {mtimeText.data(), mtimeLength}; }
    void SetMtimeText(std::string_view text);
};

// The entries of one folder, in the order the folder gave them.
struct ListingFolder {
    std::string path;
    std::vector<ListingEntry> children;
    // What FileUtil::Count counts in this folder that no listed real sub-folder counts: every
    // entry read (excluded, left out or not) and whatever lies in real sub-folders that are not
    // listed (excluded ones, unreadable ones).
    uint64_t own = 0;
    // FileUtil::Count of path: own and the counts of the real (not linked) sub-folders.
    uint64_t count = 0;
    // The newest time of any entry listed below; INT64_MIN when none is.
    int64_t newest = INT64_MIN;

    // Sets count and newest from own, the entries and their folders' (already summed) figures.
    void Sum();
};

using ListingPtr = std::shared_ptr<const ListingFolder>;

namespace ListingTree {
// Sums count and newest through a tree just listed, deepest folders first.
void SumAll(ListingFolder& folder);
// The "children" array of folder as JSON values.
json Children(const ListingFolder& folder);
// One entry as its JSON node (a folder with its whole tree); parentPath is a file's "path".
json Node(const ListingEntry& entry, const std::string& parentPath);
// Appends the compact JSON text of folder's "children" array to out: the bytes
// JsonUtil::Compact gives for Children(folder).
void AppendChildren(std::string& out, const ListingFolder& folder);
// Appends the compact JSON text of a string.
void AppendString(std::string& out, std::string_view text);
// The collection digest of the tree at root, as Collections::GenerateMd5 makes it from the
// disk: newestTime receives the newest time as text (unchanged for an empty folder, whose
// digest is "").
std::string Digest(const std::string& cid, const ListingFolder& root, std::string& newestTime);
// The listed folders below folder, depth first.
void Folders(const ListingFolder& folder, std::vector<std::string>& out);
// The folder listed at path below root (root itself when path is root's); null when none is.
const ListingFolder* FindFolder(const ListingFolder& root, const std::string& path);
// The entry whose id is fileId (32 hexadecimal digits), with the path of the folder holding it;
// null when none is.
const ListingEntry* FindById(const ListingFolder& root, const std::string& fileId, bool foldersOnly,
                             const std::string** parentPath);
// A copy of root in which the folder at path holds sub's entries (its own entry taking mtime
// and the change digest that goes with it); the folders on the way are copied, every other one
// is shared. Null when no folder is listed at path; sub itself when path is root's.
ListingPtr Replace(const ListingPtr& root, const std::string& path, ListingPtr sub, time_t mtime,
                   std::string_view mtimeText);
// The hexadecimal text of a 16-byte digest, and back (false when text is not 32 hex digits).
std::string Hex(const std::array<unsigned char, 16>& bytes);
bool FromHex(std::string_view text, std::array<unsigned char, 16>& bytes);
}  // namespace ListingTree

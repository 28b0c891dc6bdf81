// The listing of a shared folder as the collections metadata holds it: a tree of nodes with
// stable ids and change digests, made by a walk that stays inside the folder and shares its work
// between a few threads.
#pragma once

#include <sys/types.h>

#include <memory>
#include <set>
#include <string>

#include "store/JsonUtil.h"
#include "store/ListingTree.h"

struct stat;

// Keeps a walk of a shared folder inside it: a link is followed only when what it leads to lies
// under the walk's root folder, so no file outside a shared folder reaches a peer; and a folder
// already on the current path (a link back up the tree) is not entered again, so the walk ends.
class FolderWalk {
public:
    explicit FolderWalk(const std::string& root);

    // What `name` in the open folder dirFd (whose path is dir) leads to, in st, and whether it is
    // a link (in link, when given). False, with a log line, for an entry the walk leaves out:
    // gone since it was read, a dangling link, or a link that leads out of the root.
    bool Admit(int dirFd, const std::string& dir, const char* name, struct stat& st,
               bool* link = nullptr);
    // False, with a log line, for a folder already on the path; otherwise the walk is inside it
    // until Leave.
    bool Enter(const std::string& path, const struct stat& folder);
    void Leave(const struct stat& folder);

private:
    std::string mRoot;  // the root's real path; "" when it cannot be resolved (nothing is admitted)
    std::set<std::pair<dev_t, ino_t>> mPath;
};

class FolderListing {
public:
    // The tree under dir ({"children": [...]}); null when dir cannot be read and create is false,
    // {"children": []} when create is true. Ids are made with the owner's identity.
    static json List(const std::string& dir, bool create, const std::string& identity);
    // The same listing as a compact tree (ListingTree.h), which List gives as JSON; empty when
    // dir cannot be read.
    static std::shared_ptr<ListingFolder> ListTree(const std::string& dir,
                                                   const std::string& identity);
    // The tree under dir, a folder inside root, as a listing of root has it there: the same ids,
    // links admitted only within root, and a link back to any folder from root down to dir left
    // out. Null when a folder on the way is gone (or is a loop).
    static std::shared_ptr<ListingFolder> ListTreeBelow(const std::string& root,
                                                        const std::string& dir,
                                                        const std::string& identity);
    // The "mtimems" text of a modification time (ctime(3)'s).
    static std::string TimeText(time_t t);
    // The stable id of a listed node: MD5 of the owner's identity text + its path (+ "/" + name).
    static std::string FileId(const json& node, const std::string& identity);
    // The node's change digest: MD5 of its size and modification time.
    static std::string Digest(const json& node);

private:
    static std::shared_ptr<ListingFolder> ListWith(const std::string& dir,
                                                   const std::string& identity, FolderWalk walk);
};

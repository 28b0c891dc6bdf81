/*
 * Holds the collections' own fields as one JSON object and their folder listings as shared trees
 * beside it, and joins the two when a document is written or handed out. GenerateFullMetaData
 * scans the hosted folders and passes them to the index, whose thread then calls back into the
 * Index methods and FlushMetadata. mLock guards fields, trees and counters. Slow walks and writes
 * started by the index run outside it and check on return that nothing moved. mChanges dates the
 * cached documents, while mVersion and mWritten tell whether metadata.json is behind memory.
 */
#include "store/Collections.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <memory>
#include <string_view>
#include <vector>

#include "foundation/Log.h"
#include "foundation/Memory.h"
#include "foundation/StringUtil.h"
#include "store/Account.h"
#include "store/CollectionIndex.h"
#include "store/FileTypes.h"
#include "store/FileUtil.h"
#include "store/FolderListing.h"
#include "store/HostRegistry.h"

namespace {
constexpr const char* kTag = "Collections::";
std::string compact(const json& v) {
    return JsonUtil::Compact(v);
}

// The current time with dashes for slashes, the form used for last_sync and last_update; Bookkeep
// stores update-time without this change.
std::string stamp() {
    std::string t = StringUtil::TimeNow();
    StringUtil::FindAndReplace(t, "/", "-");
    return t;
}

// Anything that is not an object reads as "", which lets callers probe the plain strings Bookkeep
// keeps among the collections.
std::string str(const json& obj, const char* key) {
    return obj.is_object() && obj.contains(key) ? JsonUtil::AsText(obj[key]) : "";
}

// stat follows links, so a link to a folder counts as a folder; an empty path does not.
bool isDir(const std::string& path) {
    struct stat st {};
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The time value of an all-zero broken-down local time as mktime normalises it: the digest's
// starting point, shared with every other node of the account.
int64_t baseTime() {
    // Day 0 of January 1900 becomes 31 December 1899 in the local time zone, so the value is
    // negative and depends on that zone. The -1 lets mktime work out daylight saving itself.
    std::tm tm{};
    tm.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&tm));
}

// closedir also closes the descriptor that fdopendir took over, so a folder held in a DirPtr needs
// no close of its own.
struct DirCloser {
    void operator()(DIR* d) const {
        if (d) closedir(d);
    }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// What the digest walk gathers, in walk order.
struct DigestWalk {
    FolderWalk walk;
    int64_t newest;         // the newest time of the whole tree
    int64_t lastSeen;       // the last time read; an entry whose own cannot be read counts with it
    std::string sizes;      // "size:time;" of every file
    std::string filenames;  // the code points of every file's path, JSON arrays after "[", or ""
};

void appendNumber(std::string& out, int64_t value) {
    // The longest int64_t text, "-9223372036854775808", has 20 characters, so to_chars fits and
    // its error code needs no check.
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

// One level of the digest walk over the open folder d, whose path is dirPath. Sub-folders are
// opened relative to it.
void md5Walk(DIR* d, const std::string& dirPath, DigestWalk& w) {
    // Entries are taken in the order readdir returns them and the digest text grows in that order.
    // Sorting them here would change the digest of a folder whose files come in another order.
    const int fd = dirfd(d);
    for (;;) {
        errno = 0;
        const dirent* e = readdir(d);
        if (e == nullptr) return;
        const std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        struct stat st {};
        const bool statOk = w.walk.Admit(fd, dirPath, e->d_name, st);
        // An entry that cannot be looked at even by itself does not stop here. It goes on as a
        // file of size -1, dated with the last time that could be read.
        if (!statOk && fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            // Left out of the walk (a link out of the folder), so it is left out of the digest too.
            continue;
        }
        const bool folder = statOk && S_ISDIR(st.st_mode);
        // "a.tar.gz" gives ".gz", while "README", ".profile" and any folder give an empty
        // extension.
        const size_t dot = name.rfind('.');
        const std::string_view ext =
            folder || dot == std::string_view::npos || dot == 0 ? "" : name.substr(dot);
        if (FileTypes::IsExcluded(folder, ext, name)) continue;
        std::string full;
        full.reserve(dirPath.size() + 1 + name.size());
        full.append(dirPath).append("/").append(name);
        // Asked before the times are touched, so a folder that is refused leaves no trace in
        // newest or lastSeen.
        if (folder && !w.walk.Enter(full, st)) continue;
        if (statOk) w.lastSeen = static_cast<int64_t>(st.st_mtime);
        const int64_t t = w.lastSeen;
        if (t >= w.newest) w.newest = t;
        if (folder) {
            // The newest time of the whole tree counts, so a change deep inside shows at the top.
            const int subFd =
                openat(fd, e->d_name, O_RDONLY | O_NONBLOCK | O_DIRECTORY | O_CLOEXEC);
            DirPtr sub(subFd >= 0 ? fdopendir(subFd) : nullptr);
            // fdopendir takes the descriptor over only when it succeeds; after a failure it is
            // still open and has to be closed here.
            if (!sub && subFd >= 0) close(subFd);
            if (sub) md5Walk(sub.get(), full, w);
            // Pairs with the Enter above, and runs even when the folder could not be opened.
            w.walk.Leave(st);
        } else {
            // Size and time of every file: a rewrite in place changes the digest too.
            appendNumber(w.sizes, statOk ? static_cast<int64_t>(st.st_size) : -1);
            w.sizes += ':';
            appendNumber(w.sizes, t);
            w.sizes += ';';
            // The path's code points, or its bytes where it is not UTF-8.
            w.filenames += w.filenames.empty() ? "[[" : ",[";
            // Files /d/a and /d/b leave "[[47,100,47,97],[47,100,47,98]" in filenames. The bracket
            // that closes the outer array is added by GenerateMd5 after the walk.
            const std::wstring wide = StringUtil::ToWide(full);
            bool first = true;
            auto add = [&](int64_t code) {
                if (!first) w.filenames += ',';
                first = false;
                appendNumber(w.filenames, code);
            };
            // Bytes are read as unsigned char, so those above 127 are written as 128 to 255 and
            // not as negative numbers.
            if (wide.empty()) {
                for (unsigned char c : full) add(c);
            } else {
                for (wchar_t c : wide) add(static_cast<int64_t>(c));
            }
            w.filenames += ']';
        }
    }
}
}  // namespace

// IndexListings puts this object's address into the functions the index calls, so the object has
// to stay where it was built.
Collections::Collections(std::string metadataFile, const Account& account, HostRegistry& hosts)
    : mMetadataFile(std::move(metadataFile)),
      mAccount(account),
      mHosts(hosts),
      mIndex(std::make_unique<CollectionIndex>(IndexListings(), CollectionIndex::Settings{})) {}

Collections::~Collections() {
    mIndex.reset();  // its thread calls into this object
}

// The old index is ended first, so two index threads do not call into this object at once. The new
// one starts without watches, which the next GenerateFullMetaData sets up. mIndex is replaced
// without a lock, so no other thread may be using it meanwhile.
void Collections::SetIndexSettings(const CollectionIndex::Settings& settings) {
    mIndex.reset();
    mIndex = std::make_unique<CollectionIndex>(IndexListings(), settings);
}

CollectionIndex::Listings Collections::IndexListings() {
    // The index ends before this object (the destructor resets it first).
    return {
        [this] { return Identity(); },
        [this](const std::string& cid, const std::string& root, std::vector<std::string>& folders) {
            return IndexFolders(cid, root, folders);
        },
        [this](const std::string& cid, const std::string& root) { return IndexRescan(cid, root); },
        [this](const std::string& cid, const std::string& root,
               std::vector<std::pair<std::string, ListingPtr>>& relisted) {
            return IndexSplice(cid, root, relisted);
        },
        [this] { FlushMetadata(); }};
}

bool Collections::IsLive(const std::string& cid) const {
    return mIndex->IsLive(cid);
}

bool Collections::WaitCurrent(const std::string& cid) {
    return mIndex->WaitCurrent(cid);
}

const std::string& Collections::Identity() const {
    return mAccount.Identity();
}

// Both values are read under one lock and so belong to the same state. md5 is empty for a
// collection not listed yet, and on false neither argument is written.
bool Collections::Digest(const std::string& cid, std::string& md5, std::string& fileId) {
    std::lock_guard lock(mLock);
    if (!mCollections.is_object() || !mCollections.contains(cid) || !mCollections[cid].is_object())
        return false;
    md5 = str(mCollections[cid], "md5");
    fileId = str(mCollections[cid], "fileId");
    return true;
}

namespace {
// Appends each folder before the folders inside it. The node itself is left out, as IndexFolders
// has pushed the root already.
void folderPaths(const json& node, std::vector<std::string>& out) {
    if (!node.is_object() || !node.contains("children") || !node["children"].is_array()) return;
    for (const auto& child : node["children"]) {
        if (str(child, "type") != "folder") continue;
        out.push_back(str(child, "path"));
        folderPaths(child, out);
    }
}

}  // namespace

// Erasing the mark while testing it makes each one count once; several changes between two calls
// are reported as one.
bool Collections::TakeIndexChange(const std::string& cid) {
    std::lock_guard lock(mLock);
    return mIndexChanged.erase(cid) > 0;
}

bool Collections::IndexFolders(const std::string& cid, const std::string& root,
                               std::vector<std::string>& folders) {
    std::lock_guard lock(mLock);
    // The index works from the cid and root it was given earlier. A collection deleted since, or
    // now in another folder, no longer matches and is refused.
    if (!mCollections.is_object() || !mCollections.contains(cid) ||
        str(mCollections[cid], "path") != root)
        return false;
    folders.push_back(root);
    // A collection loaded from metadata.json and not listed since has no tree; its folders are
    // then read from the children held as JSON.
    if (auto tree = mTrees.find(cid); tree != mTrees.end())
        ListingTree::Folders(*tree->second, folders);
    else
        folderPaths(mCollections[cid], folders);
    return true;
}

// Lists the folder without holding mLock, so asks can be answered during a long walk. StoreListing
// compares the path again under the lock, in case the collection changed meanwhile.
bool Collections::IndexRescan(const std::string& cid, const std::string& root) {
    json fields;
    // A root that is gone is reported as false, so that no listing made without the folder
    // replaces the stored one.
    if (!GetFields(cid, fields) || str(fields, "path") != root || !isDir(root)) return false;
    auto tree = FolderListing::ListTree(root, mAccount.Identity());
    std::string newest;
    const std::string md5 = ListingTree::Digest(cid, *tree, newest);
    {
        std::lock_guard lock(mLock);
        mIndexChanged.insert(cid);
    }
    // metadata.json follows once the waiting asks have their answer (FlushMetadata).
    return StoreListing(cid, root, std::move(tree), md5, newest, false, nullptr);
}

std::vector<std::string> Collections::IndexSplice(
    const std::string& cid, const std::string& root,
    std::vector<std::pair<std::string, ListingPtr>>& relisted) {
    std::vector<std::string> missing;
    std::lock_guard lock(mLock);
    // Without a tree to splice into, or with the collection gone or moved, each path is handed
    // back as not found and nothing is changed.
    auto stored = mTrees.find(cid);
    if (!mCollections.is_object() || !mCollections.contains(cid) ||
        str(mCollections[cid], "path") != root || stored == mTrees.end()) {
        for (const auto& [path, tree] : relisted) missing.push_back(path);
        return missing;
    }
    ListingPtr tree = stored->second;
    // Each round builds on the tree the round before produced. stored->second is set once, after
    // the loop, so a reader under the lock does not meet a listing with half the folders replaced.
    for (auto& [path, sub] : relisted) {
        struct stat st {};
        ListingPtr changed;
        // The folder's own time is read here because its entry carries one. If it has been removed
        // by now, it counts as missing, like a folder the listing does not hold.
        if (stat(path.c_str(), &st) == 0)
            changed = ListingTree::Replace(tree, path, sub, st.st_mtime,
                                           FolderListing::TimeText(st.st_mtime));
        if (!changed) {
            missing.push_back(path);
            continue;
        }
        tree = std::move(changed);
    }
    // The folders found are in place either way; the caller lists the parents of the others
    // and comes again.
    std::string newest;
    const std::string md5 = ListingTree::Digest(cid, *tree, newest);
    stored->second = std::move(tree);
    json& collection = mCollections[cid];
    const std::string t = stamp();
    mIndexChanged.insert(cid);
    collection["md5"] = md5;
    collection["mtimems"] = newest;
    collection["last_sync"] = t;
    collection["last_update"] = t;
    // The fields above were set directly; this raises mChanges, so that Document stops handing out
    // the text made before the splice.
    Bookkeep("update");
    ++mVersion;  // written by FlushMetadata, off the way of the asks waiting for this change
    return missing;
}

// Writes metadata.json from a snapshot, for the changes that IndexSplice and StoreListing only
// counted in mVersion. Nothing is done when the file has the current version already.
void Collections::FlushMetadata() {
    std::unique_lock lock(mLock);
    if (mWritten == mVersion) return;
    // Taken under the same lock as the snapshot. If it is 7 and a change makes mVersion 8 while
    // the text is being built, the callback below answers false, so that this older text does not
    // take the place of what WriteLocked may have written.
    const uint64_t version = mVersion;
    // The collections' own fields are small; the listings are shared, not copied.
    const json fields = mCollections;
    const std::map<std::string, ListingPtr> trees = mTrees;
    // Building the text and writing it take long for a large listing, so others may use the
    // collections in the meantime.
    lock.unlock();
    std::string text;
    AppendDocument(text, fields, trees);
    Error error;
    const bool written = FileUtil::FileWrite(mMetadataFile, text, &error, [&] {
        lock.lock();  // held until the new file is in place
        return mVersion == version;
    });
    // The lock is held here only if FileWrite got as far as calling the function above, so
    // ownership is asked for and not assumed.
    if (lock.owns_lock()) {
        if (written) mWritten = version;
        lock.unlock();
    }
    if (!written)
        Log::Debug(kTag, "FlushMetadata: metadata.json not written now: %s", error.message());
}

// Turns each tree into JSON inside a copy of the fields, which is costly for large listings;
// GetFields and FindNode return less.
json Collections::GetCollections() {
    std::lock_guard lock(mLock);
    json all = mCollections;
    if (all.is_object())
        for (const auto& [cid, tree] : mTrees)
            if (all.contains(cid) && all[cid].is_object())
                all[cid]["children"] = ListingTree::Children(*tree);
    return all;
}

// Copies the collections without their listings, leaving children out key by key so that a large
// JSON listing is not copied first. Strings kept by Bookkeep are carried over. The caller holds
// mLock.
json Collections::FieldsLocked() const {
    if (!mCollections.is_object()) return mCollections;
    json fields = json::object();
    for (auto it = mCollections.begin(); it != mCollections.end(); ++it) {
        if (!it.value().is_object()) {
            fields[it.key()] = it.value();
            continue;
        }
        json& one = fields[it.key()] = json::object();
        for (auto field = it.value().begin(); field != it.value().end(); ++field)
            if (field.key() != "children") one[field.key()] = field.value();
    }
    return fields;
}

// The caller holds mLock and has checked that cid exists, since operator[] on a const JSON object
// must not be given a missing key.
json Collections::WholeLocked(const std::string& cid) const {
    json whole = mCollections[cid];
    if (auto tree = mTrees.find(cid); tree != mTrees.end() && whole.is_object())
        whole["children"] = ListingTree::Children(*tree->second);
    return whole;
}

// Its three strings sit in the same object as the collections, so loops over mCollections have to
// expect values that are not objects. The caller holds mLock.
void Collections::Bookkeep(const std::string& action) {
    ++mChanges;
    if (!mCollections.is_object()) mCollections = json::object();
    mCollections["updated-by"] = "homeserver";
    mCollections["update-time"] = StringUtil::TimeNow();
    mCollections["update-action"] = action;
}

bool Collections::WriteLocked(Error* error) {
    // Raised before the write, so that a FlushMetadata working on an older snapshot finds another
    // version and gives up. If the write fails, mWritten stays behind and the next flush tries
    // again.
    const uint64_t version = ++mVersion;
    std::string text;
    AppendDocument(text, mCollections, mTrees);
    if (!FileUtil::FileWrite(mMetadataFile, text, error)) return false;
    mWritten = version;
    return true;
}

bool Collections::UpdateCollection(const std::string& action, const Fields& fields, bool withHost,
                                   Error* error) {
    // An action that did not succeed leaves everything as it was, and the call itself still counts
    // as successful.
    if (Field(fields, "status") != "success") return true;
    const std::string cid = Field(fields, "collectionid");
    const std::string name64 = Field(fields, "collectionname");
    bool addHost = false, removeHost = false;
    bool ok;
    {
        std::lock_guard lock(mLock);
        if (!mCollections.is_object()) mCollections = json::object();
        if (action == "createcollection") {
            json c = {{"cid", cid},
                      {"cname", base64_decode(name64)},
                      {"path", base64_decode(Field(fields, "path"))},
                      {"fileId", Field(fields, "fileid")},
                      {"mobile", Field(fields, "frommobile")},
                      {"created_at", Field(fields, "createdtime")},
                      {"type", "collection"},
                      {"last_sync", ""},
                      {"last_update", ""},
                      {"md5", ""}};
            if (withHost) c["host_udid"] = Field(fields, "udid");
            mCollections[cid] = std::move(c);
            // Creating a cid that exists replaces its entry, so the old folder's tree must not
            // remain beside the new path.
            mTrees.erase(cid);
            addHost = true;
        } else if (action == "deletecollection" || action == "exitcollection") {
            // removeHost is set only for a cid that was held, so deleting an unknown one touches
            // neither the index nor the host registry.
            if (mCollections.contains(cid)) {
                mCollections.erase(cid);
                mTrees.erase(cid);
                removeHost = true;
            }
        } else if (action == "renamecollection") {
            if (mCollections.contains(cid) && mCollections[cid].is_object())
                mCollections[cid]["cname"] = base64_decode(name64);
        }
        // Reached for an unknown action too: the file is then written with the new update-action
        // and no change to a collection.
        Bookkeep(action);
        Log::With(Log::Level::Debug, kTag, [&] {
            return StringUtil::Format("UpdateCollection: writing to metadata.json, data: [%s]",
                                      compact(mCollections));
        });
        ok = WriteLocked(error);
    }
    // The host registry has its own lock; it is updated after this one is released. It follows
    // memory even when metadata.json could not be written. The first failure is the one reported.
    Error hostError;
    bool hostOk = true;
    if (addHost) hostOk = mHosts.Update("addcollection", cid, nullptr, &hostError);
    if (removeHost) {
        mIndex->Unwatch(cid);
        hostOk = mHosts.Update("removecollection", cid, nullptr, &hostError);
    }
    if (ok && !hostOk && error != nullptr) *error = std::move(hostError);
    return ok && hostOk;
}

void Collections::UpdateCollectionInfo(const json& message) {
    const json items =
        message.is_object() && message.contains("collections") && message["collections"].is_array()
            ? message["collections"]
            : json::array();
    Log::Debug(kTag, "UpdateCollectionInfo: entry, size: %d", static_cast<int>(items.size()));
    // Built before the lock is taken, as decoding the items needs nothing shared. Items without an
    // id are left out, and the last of two with the same id wins.
    json fresh = json::object();
    for (const auto& item : items) {
        auto f = JsonUtil::Parse(item);
        const std::string id = Field(f, "id");
        if (id.empty()) continue;
        Log::Debug(kTag, "UpdateCollectionInfo: inserting id: %s", id);
        fresh[id] = {{"cid", id},
                     {"cname", base64_decode(Field(f, "name"))},
                     {"fileId", Field(f, "file_id")},
                     {"host_udid", Field(f, "host_udid")},
                     {"path", base64_decode(Field(f, "path"))},
                     {"mobile", "+" + Field(f, "owner_ccode") + Field(f, "owner_mobile")},
                     {"created_at", Field(f, "created_at")},
                     {"type", "collection"},
                     {"last_sync", ""},
                     {"last_update", ""},
                     {"md5", ""}};
        Log::Debug(kTag, "UpdateCollectionInfo: inserted id: %s", id);
    }
    std::lock_guard lock(mLock);
    if (!mCollections.is_object()) mCollections = json::object();
    Log::Debug(kTag, "UpdateCollectionInfo: for loop 2");
    // Erasing returns the next position, so the loop advances by hand only past entries it keeps.
    // The strings written by Bookkeep are dropped here as well and come back with its next call.
    for (auto it = mCollections.begin(); it != mCollections.end();) {
        if (!fresh.contains(it.key())) {
            mIndex->Unwatch(it.key());  // only queues a request: nothing is called under the lock
            mTrees.erase(it.key());
            it = mCollections.erase(it);
        } else {
            ++it;
        }
    }
    Log::Debug(kTag, "UpdateCollectionInfo: for loop 3");
    // A collection already held keeps its entry, with its digest and times; the fields sent for it
    // are not merged in.
    for (auto it = fresh.begin(); it != fresh.end(); ++it)
        if (!mCollections.contains(it.key())) mCollections[it.key()] = it.value();
    // Bookkeep is not called here, so the counter is raised directly to retire the documents
    // cached before this change.
    ++mChanges;
    Log::Debug(kTag, "UpdateCollectionInfo: exit");
}

// Registers as hosted here the collections that pass three tests: the owner is this account, the
// folder exists, and the stored fileId is the one this path and identity give. It works on a copy,
// so mLock is free while the registry is updated.
void Collections::UpdateHostInfo() {
    json copy;
    {
        std::lock_guard lock(mLock);
        copy = FieldsLocked();
    }
    Log::Debug(kTag, "UpdateHostInfo: entry, col size: %d",
               copy.is_object() ? static_cast<int>(copy.size()) : 0);
    if (!copy.is_object()) return;
    for (auto it = copy.begin(); it != copy.end(); ++it) {
        const json& c = it.value();
        Log::Debug(kTag, "UpdateHostInfo: 1, col: %s", compact(c));
        if (!c.is_object()) continue;
        const std::string cid = c.contains("cid") ? str(c, "cid") : str(c, "id");
        const std::string path = str(c, "path"), fileId = str(c, "fileId"),
                          mobile = str(c, "mobile");
        if (mobile.empty()) {
            Log::Info(kTag, "UpdateHostInfo: mobile: [%s] UNEXPECTED, continue", mobile);
            continue;
        }
        if (!mAccount.IsSelf(mobile)) {
            Log::Info(kTag, "UpdateHostInfo: ignore not owner, cid:%s", cid);
            continue;
        }
        if (!isDir(path)) {
            Log::Info(kTag, "UpdateHostInfo: ignore dir not exists, cid:%s, path:%s", cid, path);
            continue;
        }
        // A folder with the same path can exist on another node too. The id computed from path and
        // identity has to equal the stored one, otherwise the collection is taken as hosted
        // elsewhere.
        const std::string id = FolderListing::FileId({{"path", path}}, mAccount.Identity());
        Log::Debug(kTag, "UpdateHostInfo: 6, fileid: %s, new: %s", fileId, id);
        if (fileId != id) {
            Log::Debug(kTag, "UpdateHostInfo: ignore self not host, cid: %s, path: %s", cid, path);
            continue;
        }
        Error error;
        // A failure is logged for this collection and the loop goes on with the others.
        if (!mHosts.Update("addcollection", cid, nullptr, &error))
            Log::Warning(kTag, "UpdateHostInfo: collection %s is not hosted: %s", cid,
                         error.message());
    }
    Log::Debug(kTag, "UpdateHostInfo: exit");
}

bool Collections::LoadMetaData() {
    Log::Debug(kTag, "LoadMetaData: entry");
    std::lock_guard lock(mLock);
    const std::string& path = mMetadataFile;
    std::string text;
    // An empty file is treated like a missing one: memory stays as it was and the caller gets
    // false.
    if (!FileUtil::FileRead(path, text) || text.empty()) {
        Log::Debug(kTag, "LoadMetaData: exit false");
        return false;
    }
    json parsed;
    if (!JsonUtil::ParseText(text, parsed, "metadata.json", JsonUtil::kMaxDocumentDepth) ||
        !parsed.is_object()) {
        // Kept as it is on disk; memory starts empty and the next scan rebuilds it.
        Log::Warning(kTag, "LoadMetaData: metadata.json is not a JSON object, left untouched");
        Log::Debug(kTag, "LoadMetaData: exit false");
        return false;
    }
    // The quote in front of id keeps keys such as fileId, cid and host_udid out of the match. The
    // replacement runs over the whole text, nested objects included.
    if (text.find("\"id\":") != std::string::npos) {
        // Older files named the collection id "id".
        StringUtil::FindAndReplace(text, "\"id\":", "\"cid\":");
        json migrated;
        // If the renamed text does not parse, the values parsed from the original text stay in use
        // and the file is not rewritten.
        if (JsonUtil::ParseText(text, migrated, "metadata.json", JsonUtil::kMaxDocumentDepth)) {
            parsed = std::move(migrated);
            // The file keeps the older names until the next write; memory has the new ones.
            Error error;
            if (!FileUtil::FileWrite(path, text, &error))
                Log::Warning(kTag, "LoadMetaData: cannot store the renamed keys: %s",
                             error.message());
        }
    }
    // A listing memory holds for the same folder is at least as new as the file's, which was
    // written from it: it is kept, and the file's copy is dropped.
    for (auto it = mTrees.begin(); it != mTrees.end();) {
        json* loaded = parsed.contains(it->first) ? &parsed[it->first] : nullptr;
        if (loaded != nullptr && loaded->is_object() && str(*loaded, "path") == it->second->path &&
            mCollections.is_object() && mCollections.contains(it->first)) {
            loaded->erase("children");
            // These four describe the listing that is kept, so they are taken from memory along
            // with it. The other fields, such as cname, come from the file.
            for (const char* key : {"last_sync", "last_update", "mtimems", "md5"})
                (*loaded)[key] = JsonUtil::Get(mCollections[it->first], key);
            ++it;
        } else {
            // The file does not name this collection, or names another folder for it. A listing
            // the file has for it then stays as JSON until the folder is listed again.
            it = mTrees.erase(it);
        }
    }
    const bool kept = !mTrees.empty();
    mCollections = std::move(parsed);
    ++mChanges;
    if (kept) Memory::Release();  // the file's copies of the listings kept were let go
    Log::With(Log::Level::Debug, kTag, [&] {
        return StringUtil::Format("LoadMetaData metadata:%s", compact(mCollections));
    });
    Log::Debug(kTag, "LoadMetaData: exit true");
    return true;
}

// One periodic pass over the collections: those no longer hosted lose their watch, live ones are
// skipped, and the others are listed or checked by digest and then offered to the index. mLock is
// held throughout and taken again by Regenerate and Update, which works only with a recursive
// mutex.
void Collections::GenerateFullMetaData() {
    Log::Debug(kTag, "GenerateFullMetaData: entry");
    std::lock_guard lock(mLock);
    // The loop goes over a copy because Update and Regenerate change mCollections on the way.
    const json copy = FieldsLocked();
    if (!copy.is_object()) return;
    for (auto it = copy.begin(); it != copy.end(); ++it) {
        const json& stored = it.value();
        if (stored.is_string()) {
            Log::Debug(kTag, "GenerateFullMetaData: ignoring string: %s",
                       stored.get<std::string>());
            continue;
        }
        if (!stored.is_object()) continue;
        const std::string cid = str(stored, "cid");
        Log::Debug(kTag, "GenerateFullMetaData: id: %s", cid);
        // Changes from now on are the index's to see, once it watches.
        timespec scanned{};
        // The wall clock is needed, not a steady one, because Watch compares this with the change
        // times of folders. It is read before the scan so that a change made during the scan
        // counts as later.
        clock_gettime(CLOCK_REALTIME, &scanned);
        json out;  // a copy of stored, or its regenerated tree
        const std::string path = str(stored, "path");
        const bool hosted = isDir(path) && mHosts.IsHost(cid);
        // A folder that went away or is no longer hosted here must not go on feeding its events
        // into this listing.
        if (!hosted) mIndex->Unwatch(cid);
        if (hosted && mIndex->IsLive(cid)) {
            // Its listing follows the folder already: nothing to scan.
            continue;
        }
        if (hosted && !mTrees.count(cid)) {
            // Listed here for the first time (or loaded from the file): listed whole, so that
            // memory holds it as a tree from now on.
            Error error;
            if (!Regenerate(cid, &error))
                Log::Debug(kTag, "GenerateFullMetaData: collection %s kept in memory only: %s", cid,
                           error.message());
            mIndex->Watch(cid, path, scanned);
            continue;
        }
        if (!hosted) {
            out = stored;
        } else {
            Log::Debug(kTag, "GenerateFullMetaData: calling GenerateMd5");
            std::string newest;
            // Regenerate stores the digest made by ListingTree::Digest, while this one comes from
            // walking the disk. The two have to give the same text for the same tree, or each pass
            // would list an unchanged folder again.
            const std::string digest = GenerateMd5(cid, path, newest);
            Log::Debug(kTag, "GenerateFullMetaData: after GenerateMd5");
            if (digest != str(stored, "md5")) {
                Log::Debug(kTag, "GenerateFullMetaData: before Generate");
                Log::Debug(kTag, "GenerateFullMetaData: md5 updated, cid: %s", cid);
                Error error;
                if (!Regenerate(cid, &error))
                    Log::Debug(kTag, "GenerateFullMetaData: collection %s kept in memory only: %s",
                               cid, error.message());
                mIndex->Watch(cid, path, scanned);
                continue;
            } else {
                out = stored;
                // An unchanged folder moves last_sync only; last_update keeps the time its listing
                // last changed.
                out["last_sync"] = stamp();
            }
        }
        Error error;
        // out has no children, since FieldsLocked leaves them out, and so Update keeps the listing
        // held in memory.
        if (!Update(it.key(), out, &error))
            Log::Debug(kTag, "GenerateFullMetaData: collection %s kept in memory only: %s",
                       it.key(), error.message());
        if (hosted) mIndex->Watch(cid, path, scanned);
    }
    Log::Debug(kTag, "GenerateFullMetaData: exit");
}

// Gives back the collection with a fresh listing as JSON, and stores nothing. cid and path are
// copied into strings first, because writing to out may overwrite collection.
bool Collections::Generate(const json& collection, json& out) {
    std::lock_guard lock(mLock);
    int before = 0;
    Size(collection, before);
    Log::Info(kTag, "Generate: newCollection child size: %d", before);
    const std::string path = str(collection, "path");
    const std::string cid = str(collection, "cid");
    // The collection's own fields; its old tree is replaced below, so it is not copied. Read
    // before out is written: they may be the same value.
    if (collection.is_object()) {
        json fields = json::object();
        for (auto it = collection.begin(); it != collection.end(); ++it)
            if (it.key() != "children") fields[it.key()] = it.value();
        out = std::move(fields);
    } else if (&out != &collection) {
        out = collection;
    }
    out["children"] = ListingTree::Children(*FolderListing::ListTree(path, mAccount.Identity()));
    int after = 0;
    Size(out, after);
    Log::Info(kTag, "Generate: prevChildren: %d, newChildren: %d", before, after);
    const std::string t = stamp();
    std::string newest;
    // Walks the folder a second time, so the digest describes the disk just after the listing was
    // made.
    out["md5"] = GenerateMd5(cid, path, newest);
    out["last_sync"] = t;
    out["last_update"] = t;
    out["mtimems"] = newest;
    Log::Debug(kTag, "11 mtimems: %s", newest);
    return true;
}

// Lists the folder again and writes the result to metadata.json at once, where IndexRescan leaves
// the writing to FlushMetadata. An error after the listing is stored means the file is behind, not
// memory.
bool Collections::Regenerate(const std::string& cid, Error* error) {
    json fields;
    if (!GetFields(cid, fields)) {
        if (error != nullptr) *error = Error{"regenerate", cid, 0, "no such collection"};
        return false;
    }
    const std::string path = str(fields, "path");
    auto tree = FolderListing::ListTree(path, mAccount.Identity());
    Log::Info(kTag, "Regenerate: collection %s: %d entries at the top", cid,
              static_cast<int>(tree->children.size()));
    std::string newest;
    const std::string md5 = ListingTree::Digest(cid, *tree, newest);
    return StoreListing(cid, path, std::move(tree), md5, newest, true, error);
}

bool Collections::StoreListing(const std::string& cid, const std::string& path, ListingPtr tree,
                               const std::string& md5, const std::string& newest, bool writeNow,
                               Error* error) {
    std::lock_guard lock(mLock);
    // The listing may have been made without the lock. If the collection was deleted or given
    // another path since, storing it would attach one folder's files to another.
    if (!mCollections.is_object() || !mCollections.contains(cid) ||
        !mCollections[cid].is_object() || str(mCollections[cid], "path") != path) {
        if (error != nullptr) *error = Error{"regenerate", cid, 0, "the collection moved or went"};
        return false;
    }
    json& stored = mCollections[cid];
    const std::string t = stamp();
    // The listing held until now (as JSON values, loaded from the file, or a tree) is many small
    // blocks: their pages go back to the system rather than staying with the process.
    const bool wasJson =
        stored.contains("children") && stored["children"].is_array() && !stored["children"].empty();
    // A listing is held either as a tree in mTrees or as children in the fields. Leaving both
    // would keep a stale second copy in memory.
    stored.erase("children");
    stored["md5"] = md5;
    stored["last_sync"] = t;
    stored["last_update"] = t;
    stored["mtimems"] = newest;
    // Creates an empty slot for a collection listed for the first time, which is how replaced
    // comes out false below.
    ListingPtr& held = mTrees[cid];
    const bool replaced = held != nullptr;
    held = std::move(tree);  // the listing before goes now unless a reader still holds it
    if (wasJson || replaced) Memory::Release();
    Bookkeep("update");
    if (writeNow) return WriteLocked(error);
    // Without this, FlushMetadata would find mWritten equal to mVersion and leave the new listing
    // unwritten.
    ++mVersion;
    return true;
}

// Takes fields and trees as arguments and no lock, so WriteLocked can pass the members while it
// holds mLock and FlushMetadata a snapshot after releasing it.
void Collections::AppendDocument(std::string& out, const json& all,
                                 const std::map<std::string, ListingPtr>& trees) {
    if (!all.is_object()) {
        out += compact(all);
        return;
    }
    // The bytes JsonUtil::Compact writes for the collections with their listings' JSON in
    // place: keys in order, the listing where "children" sorts.
    out += '{';
    bool first = true;
    for (auto it = all.begin(); it != all.end(); ++it) {
        if (!first) out += ',';
        first = false;
        ListingTree::AppendString(out, it.key());
        out += ':';
        auto tree = trees.find(it.key());
        // The strings from Bookkeep and collections without a tree are written as they stand, with
        // any JSON listing they hold.
        if (tree == trees.end() || !it.value().is_object()) {
            out += compact(it.value());
            continue;
        }
        AppendCollection(out, it.value(), *tree->second);
    }
    out += '}';
}

void Collections::AppendCollection(std::string& out, const json& fields,
                                   const ListingFolder& tree) {
    out += '{';
    bool first = true, listed = false;
    // Writes the listing straight from the tree, with no JSON values built in between. It sets
    // both flags, so the comma logic below goes on correctly and the listing is written once.
    auto listing = [&] {
        if (!first) out += ',';
        first = false;
        listed = true;
        out += "\"children\":";
        ListingTree::AppendChildren(out, tree);
    };
    for (auto it = fields.begin(); it != fields.end(); ++it) {
        if (it.key() == "children") continue;
        // Keys come in sorted order and "cid" is greater than "children", so fields cid, cname and
        // md5 give {"children":[...],"cid":...}. This is where the same data held as plain JSON
        // would have it.
        if (!listed && it.key() > "children") listing();
        if (!first) out += ',';
        first = false;
        ListingTree::AppendString(out, it.key());
        out += ':';
        out += compact(it.value());
    }
    // Reached without a listing when no key sorts after "children", as with an empty set of
    // fields.
    if (!listed) listing();
    out += '}';
}

// Digests the folder as it is on disk from five parts: cid, count, newest time, file paths and a
// digest of sizes and times. It reads no shared state and takes no lock.
std::string Collections::GenerateMd5(const std::string& cid, const std::string& dirPath,
                                     std::string& newestTime) {
    Log::Debug(kTag, "GenerateMd5: entry: cid: [%s], dirPath: [%s]", cid, dirPath);
    const unsigned total = FileUtil::Count(dirPath);
    // The digest of a folder that counts nothing is the empty text, and newestTime is left as the
    // caller had it.
    if (total == 0) {
        Log::Debug(kTag, "GenerateMd5: exit: cid: [%s], dirPath: [%s], numFiles: %d", cid, dirPath,
                   0);
        return "";
    }
    const int64_t base = baseTime();
    Log::Debug(kTag, "GenerateMd5: entry: cid: %s, dirPath:%s", cid, dirPath);
    Log::Info(kTag, "GenerateMd5: count: %d", 0);
    DigestWalk w{FolderWalk(dirPath), base, base, {}, {}};
    struct stat root {};
    if (stat(dirPath.c_str(), &root) == 0) w.walk.Enter(dirPath, root);
    if (DirPtr d(opendir(dirPath.c_str())); d) md5Walk(d.get(), dirPath, w);
    const int64_t newest = w.newest;
    // Counted again after the walk, and this number enters the digest; the first count only
    // settled whether there was anything to walk.
    const unsigned total2 = FileUtil::Count(dirPath);
    // The paths' text is the bulk of a large tree's digest input: it is copied once.
    const std::string head =
        cid + "-" + std::to_string(total2) + "-" + std::to_string(newest) + "-";
    const std::string tail = "-" + StringUtil::Md5(w.sizes);
    // For cid c1, count 2 and newest time 1700000000 the text is "c1-2-1700000000-[[...],[...]]-"
    // followed by the digest of sizes. The word null stands for the paths when the walk met no
    // file.
    std::string s;
    s.reserve(head.size() + w.filenames.size() + 1 + tail.size());
    s.append(head);
    if (w.filenames.empty())
        s.append("null");
    else
        s.append(w.filenames).append("]");
    s.append(tail);
    std::tm tm{};
    // The newest time is given back as local time text, while the digest uses its number of
    // seconds.
    const time_t nt = static_cast<time_t>(newest);
    localtime_r(&nt, &tm);
    char buf[32];
    size_t n = StringUtil::TimeText(tm, buf);
    newestTime.assign(buf, n);
    return StringUtil::Md5(s);
}

// Stores what a scan found and writes the file. A failed write returns false, but the change stays
// in memory.
bool Collections::Update(const std::string& cid, const json& collection, Error* error) {
    Log::Info(kTag, "Update: cid:%s", cid);
    std::lock_guard lock(mLock);
    if (!mCollections.is_object() || mCollections.empty()) {
        Log::Debug(kTag, "Update: mCollections empty, cid:%s", cid);
        mCollections = json::object();
    }
    std::string action = "insert";
    const bool listing = collection.is_object() && collection.contains("children");
    // A collection given with its listing as JSON is held so; one given without keeps the
    // listing memory holds.
    if (listing) mTrees.erase(cid);
    if (mCollections.contains(cid) && mCollections[cid].is_object()) {
        json& stored = mCollections[cid];
        // Only what a scan produces is taken over; name, path and owner stay as stored. A key that
        // collection lacks becomes null, except children, which are then left alone.
        for (const char* key : {"children", "last_sync", "last_update", "mtimems", "md5"}) {
            if (std::string_view(key) == "children" && !listing) continue;
            stored[key] =
                collection.is_object() && collection.contains(key) ? collection[key] : json();
        }
        Log::Debug(kTag, "Update FOUND key: %s", cid);
        action = "update";
    } else {
        // A cid not held yet, or held as something other than an object, takes the value given as
        // a whole.
        mCollections[cid] = collection;
    }
    Bookkeep(action);
    return WriteLocked(error);
}

namespace {
// Candidates for a listed path: every real path whose components, made valid UTF-8, read as the
// listed ones. At most a few: names that differ only in stray bytes are rare.
void RealPaths(const std::string& dir, const std::vector<std::string>& parts, size_t at,
               std::vector<std::string>& out) {
    // Bounds the search, since several matching names at each level multiply into many paths.
    constexpr size_t kMaxCandidates = 64;
    if (out.size() >= kMaxCandidates) return;
    if (at == parts.size()) {
        out.push_back(dir);
        return;
    }
    // An absolute path starts with dir empty, so the first component "a" becomes "/a"; a relative
    // one starts from ".".
    const std::string direct = dir + "/" + parts[at];
    struct stat st {};
    if (::stat(direct.c_str(), &st) == 0) {
        RealPaths(direct, parts, at + 1, out);
        if (parts[at] == StringUtil::ToValidUtf8(parts[at]) &&
            parts[at].find("\xEF\xBF\xBD") == std::string::npos)
            return;  // a valid name without U+FFFD names only itself
    }
    DirPtr folder(opendir(dir.c_str()));
    if (!folder) return;
    while (dirent* e = readdir(folder.get())) {
        const std::string name = e->d_name;
        // The exact name was tried above, so it is passed over here and its paths are not added
        // twice.
        if (name == "." || name == ".." || name == parts[at]) continue;
        // A file named "a" plus the stray byte FF is listed as "a" plus U+FFFD. The name on disk
        // is converted the same way before comparing, and the path goes on with its real bytes.
        if (StringUtil::ToValidUtf8(name) == parts[at])
            RealPaths(dir + "/" + name, parts, at + 1, out);
    }
}
}  // namespace

// Finds the path on disk for a listed file whose real name may hold bytes that the listing had to
// replace. A path that exists as listed is returned at once; otherwise fileId decides between the
// candidates, and "" means none fits.
std::string Collections::FilePath(const std::string& folder, const std::string& name,
                                  const std::string& fileId) const {
    const std::string direct = folder + "/" + name;
    struct stat st {};
    if (::stat(direct.c_str(), &st) == 0) return direct;
    // From the root down, one component at a time.
    std::vector<std::string> parts;
    // Splits at slashes and drops empty parts, so "/a//b" gives a and b. Where no slash is left,
    // min yields the length, which takes the last part and ends the loop.
    for (size_t at = 0; at <= direct.size();) {
        const size_t slash = std::min(direct.find('/', at), direct.size());
        if (slash > at) parts.push_back(direct.substr(at, slash - at));
        at = slash + 1;
    }
    if (parts.empty()) return "";
    std::vector<std::string> found;
    const bool absolute = direct[0] == '/';
    RealPaths(absolute ? "" : ".", parts, 0, found);
    for (const auto& path : found) {
        // The listing digested identity + the folder as it walked it + "/" + name.
        std::string listed = path;
        // The "./" comes from starting a relative search at "."; the listing's path did not have
        // it, and with it the digest would not match.
        if (!absolute && listed.rfind("./", 0) == 0) listed = listed.substr(2);
        if (StringUtil::Md5(mAccount.Identity() + listed) == fileId) return listed;
    }
    return "";
}

bool Collections::Get(const std::string& cid, json& out) {
    Log::Info(kTag, "Get: cid:%s", cid);
    std::lock_guard lock(mLock);
    // With nothing in memory the file is read first. Text that is missing or is not a JSON object
    // leaves memory as it was, and the search below finds nothing.
    if (!mCollections.is_object() || mCollections.empty()) {
        std::string text;
        FileUtil::FileRead(mMetadataFile, text);
        Log::Debug(kTag, "Get metadata:%s", text);
        json parsed;
        if (!text.empty() &&
            JsonUtil::ParseText(text, parsed, "metadata.json", JsonUtil::kMaxDocumentDepth) &&
            parsed.is_object())
            mCollections = std::move(parsed);
        Log::With(Log::Level::Debug, kTag, [&] {
            return StringUtil::Format("Get: mCollections: %s", compact(mCollections));
        });
    }
    if (mCollections.is_object()) {
        for (auto it = mCollections.begin(); it != mCollections.end(); ++it) {
            Log::With(Log::Level::Debug, kTag, [&] {
                return StringUtil::Format("key: %s, value: %s", it.key(), compact(it.value()));
            });
            if (it.key() == cid) {
                out = WholeLocked(cid);
                return true;
            }
        }
    }
    Log::Warning(kTag, "Get: NOT FOUND cid:%s", cid);
    return false;
}

// Leaves the listing out, so it stays cheap for a large collection. A stored value that is not an
// object is returned as it is.
bool Collections::GetFields(const std::string& cid, json& out) {
    std::lock_guard lock(mLock);
    if (!mCollections.is_object() || !mCollections.contains(cid)) return false;
    const json& stored = mCollections[cid];
    if (!stored.is_object()) {
        out = stored;
        return true;
    }
    out = json::object();
    for (auto it = stored.begin(); it != stored.end(); ++it)
        if (it.key() != "children") out[it.key()] = it.value();
    return true;
}

// Looks up one node by id, in the shared tree where there is one and otherwise in the JSON form.
// The tree search runs without mLock, so a long one does not hold up other callers.
bool Collections::FindNode(const std::string& cid, const std::string& fileId, bool foldersOnly,
                           json& out) {
    ListingPtr tree;
    {
        std::lock_guard lock(mLock);
        if (!mCollections.is_object() || !mCollections.contains(cid)) return false;
        const json& stored = mCollections[cid];
        auto found = mTrees.find(cid);
        // The collection's own id is kept in its fields and not among the tree's entries, so
        // asking for it needs the joined JSON. An empty or "null" id goes the same way, and
        // GetFileInfo refuses it.
        if (found == mTrees.end() || fileId.empty() || fileId == "null" ||
            str(stored, "fileId") == fileId) {
            // The collection itself, or one held as JSON: searched as it is.
            json whole = WholeLocked(cid);
            if (foldersOnly) {
                json node;
                GetSourceChild(whole, fileId, true, node);
                if (node.is_null() || node.empty()) return false;
                out = std::move(node);
                return true;
            }
            return GetFileInfo(whole, fileId, out);
        }
        tree = found->second;  // the version of now, read without the lock
    }
    // parentPath and entry point into the tree, which the local ListingPtr keeps alive even if the
    // index stores a newer one meanwhile.
    const std::string* parentPath = nullptr;
    const ListingEntry* entry = ListingTree::FindById(*tree, fileId, foldersOnly, &parentPath);
    if (entry == nullptr) {
        Log::Warning(kTag, "FindNode NOT FOUND fileId:%s", fileId);
        return false;
    }
    out = ListingTree::Node(*entry, *parentPath);
    return true;
}

namespace {
// Adds the node's own id before those of its sub-folders, so the collection's id is included as it
// is for a tree.
void jsonFolderIds(const json& node, std::set<std::string>& ids) {
    if (!node.is_object()) return;
    ids.insert(str(node, "fileId"));
    if (!node.contains("children") || !node["children"].is_array()) return;
    for (const auto& child : node["children"])
        if (str(child, "type") == "folder") jsonFolderIds(child, ids);
}
}  // namespace

// Adds to ids without clearing it first, and gives the same kind of set for either form of
// listing.
bool Collections::FolderIds(const std::string& cid, std::set<std::string>& ids) {
    ListingPtr tree;
    {
        std::lock_guard lock(mLock);
        if (!mCollections.is_object() || !mCollections.contains(cid)) return false;
        auto found = mTrees.find(cid);
        if (found == mTrees.end()) {
            jsonFolderIds(mCollections[cid], ids);
            return true;
        }
        ids.insert(str(mCollections[cid], "fileId"));
        tree = found->second;
    }
    // Folders still to visit wait on this stack, so deep nesting uses no call stack. The plain
    // pointers stay valid because tree holds the whole listing.
    std::vector<const ListingFolder*> folders{tree.get()};
    while (!folders.empty()) {
        const ListingFolder* folder = folders.back();
        folders.pop_back();
        for (const ListingEntry& e : folder->children)
            if (e.IsFolder()) {
                ids.insert(ListingTree::Hex(e.id));
                folders.push_back(e.folder.get());
            }
    }
    return true;
}

// Returns the collection's JSON text, shared between callers that ask while one still holds it.
// md5 and fileId are read in the same locked step as the data, so they belong to the text
// returned.
std::shared_ptr<const std::string> Collections::Document(const std::string& cid, std::string& md5,
                                                         std::string& fileId) {
    json fields;
    ListingPtr tree;
    uint64_t changes = 0;
    {
        std::lock_guard lock(mLock);
        if (!mCollections.is_object() || !mCollections.contains(cid) ||
            !mCollections[cid].is_object())
            return nullptr;
        const json& stored = mCollections[cid];
        md5 = str(stored, "md5");
        fileId = str(stored, "fileId");
        changes = mChanges;
        // The cache holds a weak reference: once the last caller lets the text go, lock gives null
        // and the text is made again. mChanges counts for the collections together, so a change to
        // one retires the text of the others too.
        if (auto made = mDocuments.find(cid); made != mDocuments.end()) {
            if (auto text = made->second.text.lock(); text && made->second.changes == changes)
                return text;
        }
        auto found = mTrees.find(cid);
        if (found == mTrees.end()) {
            // A listing held as JSON (loaded from the file) is written out here, not copied.
            json whole = stored.contains("cid") || !stored.contains("id")
                             ? json()
                             : json{{"cid", stored["id"]}};
            if (whole.is_null()) return std::make_shared<const std::string>(compact(stored));
            // Starts from a cid taken from the older id and adds the stored fields, so the text
            // carries both keys.
            whole.update(stored);
            return std::make_shared<const std::string>(compact(whole));
        }
        tree = found->second;
        for (auto it = stored.begin(); it != stored.end(); ++it)
            if (it.key() != "children") fields[it.key()] = it.value();
    }
    // Older files named the collection id "id".
    if (!fields.contains("cid") && fields.contains("id")) fields["cid"] = fields["id"];
    // Written from the copied fields and the shared tree, with the lock released, as the text can
    // be large.
    auto text = std::make_shared<std::string>();
    AppendCollection(*text, fields, *tree);
    std::shared_ptr<const std::string> made = std::move(text);
    std::lock_guard lock(mLock);
    // If mChanges went from 12 to 13 while the text was made, it is still right for this caller,
    // who has the md5 of 12, but it is not cached.
    if (mChanges == changes) mDocuments[cid] = {changes, made};
    return made;
}

// Searches the JSON form for a file or folder by id. On false out is left untouched, so the caller
// must look at the result first.
bool Collections::GetFileInfo(const json& collection, const std::string& fileId, json& out) {
    Log::Info(kTag, "GetFileInfo fileId:%s", fileId);
    if (fileId.empty() || fileId == "null") {
        Log::Warning(kTag, "GetFileInfo MISSING fileId");
        return false;
    }
    if (!collection.is_object() || !collection.contains("children")) {
        Log::With(Log::Level::Debug, kTag, [&] {
            return StringUtil::Format(
                "GetFileInfo CHILD NOT FOUND in collection fileId:%s, collection:%s", fileId,
                compact(collection));
        });
        return false;
    }
    json found;
    GetSourceChild(collection, fileId, false, found);
    Log::With(Log::Level::Debug, kTag,
              [&] { return StringUtil::Format("GetFileInfo children files:%s", compact(found)); });
    if (found.is_null() || found.empty()) {
        Log::Warning(kTag, "GetFileInfo NOT FOUND fileId:%s", fileId);
        return false;
    }
    out = found;
    return true;
}

// Searches depth first and takes the first match. found has to be null on entry, because a value
// in it is the sign that the search is over.
void Collections::GetSourceChild(const json& node, const std::string& fileId, bool foldersOnly,
                                 json& found) {
    Log::Debug(kTag, "GetSourceChild entry, fileid: %s", fileId);
    if (!node.is_object()) return;
    // Tested before the type is looked at, so the starting node matches even with foldersOnly; a
    // folder further down is matched here by its own recursive call.
    if (str(node, "fileId") == fileId) {
        Log::Info(kTag, "GetSourceChild: fileid: MATCHED");
        found = node;
        return;
    }
    if (!node.contains("children") || !node["children"].is_array()) return;
    int i = 0;
    for (const auto& child : node["children"]) {
        // Stops the loops of the outer levels once a deeper one has found the node.
        if (!found.is_null()) break;
        Log::With(Log::Level::Debug, kTag, [&] {
            return StringUtil::Format(
                "GetSourceChild[%d]: type: %s, path: %s, name: %s, fileId: %s", i,
                str(child, "type"), str(child, "path"), str(child, "name"), str(child, "fileId"));
        });
        ++i;
        const std::string type = str(child, "type");
        if (type == "folder") {
            GetSourceChild(child, fileId, foldersOnly, found);
            Log::With(Log::Level::Debug, kTag, [&] {
                return StringUtil::Format("GetSourceChild: child size: %d, data: %s",
                                          static_cast<int>(found.size()), compact(found));
            });
        } else if (type == "file" && !foldersOnly && str(child, "fileId") == fileId) {
            Log::With(Log::Level::Debug, kTag, [&] {
                return StringUtil::Format("GetSourceChild FOUND file, path: %s, name: %s",
                                          compact(JsonUtil::Get(child, "path")),
                                          compact(JsonUtil::Get(child, "name")));
            });
            found = child;
        }
    }
}

// Adds to count, which the caller has to set to zero first. A node holding a file and a folder
// with two files gives 4, as the folder itself counts.
void Collections::Size(const json& node, int& count) {
    if (!node.is_object() || !node.contains("children") || !node["children"].is_array()) {
        Log::Info(kTag, "Size: NO elements");
        return;
    }
    for (const auto& child : node["children"]) {
        ++count;
        if (str(child, "type") == "folder") Size(child, count);
    }
}

// A key missing on both sides compares as null with null and so matches; one missing on a single
// side does not match a real value.
bool Collections::IsFileMetadataMatched(const json& a, const json& b) {
    return a.is_object() && b.is_object() && a.value("size", json()) == b.value("size", json()) &&
           a.value("mtimems", json()) == b.value("mtimems", json());
}

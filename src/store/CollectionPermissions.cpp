/*
 * Keeps one JSON array of permission items in memory and answers questions about it by scanning
 * from the front. WsParse replaces the array whole, AddPermission appends to it and the two remove
 * methods erase from it, with mLock held around each access. The array starts as JSON null until a
 * load or an add fills it, so readers test is_array first and take anything else as no permission.
 */
#include "store/CollectionPermissions.h"

#include "foundation/Log.h"
#include "store/FileUtil.h"

namespace {
constexpr const char* kTag = "CollectionPermissions::";
std::string compact(const json& v) {
    return JsonUtil::Compact(v);
}
// A missing key and an item that is not an object both read as empty text, so a caller matching on
// a field has to rule out an empty search value first.
std::string textOf(const json& item, const char* key) {
    return item.is_object() && item.contains(key) ? JsonUtil::AsText(item[key]) : "";
}
}  // namespace

CollectionPermissions::CollectionPermissions(std::string file) : mFile(std::move(file)) {}

bool CollectionPermissions::WsParse(const std::string& type, const std::string& text,
                                    Error* error) {
    Log::Debug(kTag, "WsParse type: %s", type);
    if (type != "all" && type != "collection_permissions") return true;
    std::string body = text;
    const std::string source = text.empty() ? mFile : "the gateway's answer";
    if (body.empty() && !FileUtil::FileRead(mFile, body, error)) return false;
    json parsed;
    if (!JsonUtil::ParseText(body, parsed, "collection_permissions"))
        return SetError(error, "read permissions", source, 0, "not JSON");
    const json& list = JsonUtil::Get(parsed, "collection_permissions");
    if (!list.is_array()) {
        Log::Warning(kTag, "WsParse: collection_permissions is not a list, ignored");
        return SetError(error, "read permissions", source, 0, "no \"collection_permissions\" list");
    }
    const size_t n = list.size();
    {
        // Reading, parsing and checking are done by now, so permission checks on other threads
        // wait only for the copy of the list.
        std::lock_guard lock(mLock);
        mWsCollectionPermissions = list;
    }
    Log::Info(kTag, "WsParse type: %s, size: %d", "collection_permissions", static_cast<int>(n));
    return true;
}

bool CollectionPermissions::IsWsCollectionPermission(const std::string& cid,
                                                     const std::string& identity) {
    Log::Debug(kTag, "IsWsCollectionPermission cid: %s, mobile: %s", cid, identity);
    std::lock_guard lock(mLock);
    if (!mWsCollectionPermissions.is_array()) {
        Log::Debug(kTag, "IsWsCollectionPermission NULL items: %s",
                   compact(mWsCollectionPermissions));
        return false;
    }
    for (const auto& item : mWsCollectionPermissions) {
        if (!item.is_object() || !item.contains("cid") || JsonUtil::AsText(item["cid"]) != cid)
            continue;
        // Country code "49" and mobile "170123" are compared as "+49170123", so identity has to
        // come with its plus sign.
        if ("+" + textOf(item, "ccode") + textOf(item, "mobile") == identity) return true;
    }
    Log::Warning(kTag, "IsWsCollectionPermission NOT FOUND in size: %d, cid: %s, mobile: %s",
                 static_cast<int>(mWsCollectionPermissions.size()), cid, identity);
    return false;
}

bool CollectionPermissions::IsGroupPermission(const std::string& cid, const std::string& gid) {
    // An item without a gid reads as "", which an empty gid would match.
    if (cid.empty() || gid.empty()) return false;
    std::lock_guard lock(mLock);
    if (!mWsCollectionPermissions.is_array()) return false;
    for (const auto& item : mWsCollectionPermissions)
        if (item.is_object() && textOf(item, "cid") == cid && textOf(item, "gid") == gid)
            return true;
    Log::Warning(kTag, "IsGroupPermission NOT FOUND cid: %s, gid: %s", cid, gid);
    return false;
}

void CollectionPermissions::AddPermission(const std::string& cid, const json& items) {
    if (!items.is_array()) {
        Log::Warning(kTag, "AddPermission: not a list, ignored: %s", compact(items));
        return;
    }
    std::lock_guard lock(mLock);
    // Turns the null of a list not loaded yet into an array that push_back can extend.
    if (!mWsCollectionPermissions.is_array()) mWsCollectionPermissions = json::array();
    for (const auto& item : items) {
        if (!item.is_object()) continue;
        // The copy leaves the caller's items alone; its cid is set from the argument, whatever the
        // item carried.
        json copy = item;
        copy["cid"] = cid;
        // The value moves to the key updated_at, over any value already there.
        if (copy.contains("updated")) {
            copy["updated_at"] = copy["updated"];
            copy.erase("updated");
        }
        mWsCollectionPermissions.push_back(std::move(copy));
    }
}

// byGroup selects what id means: nonzero compares it with the item's gid, zero with "+", country
// code and mobile joined.
void CollectionPermissions::RemovePermission(const std::string& cid, const std::string& id,
                                             int byGroup) {
    if (id.empty()) {
        Log::Debug(kTag, "RemovePermission: to remove id: %s", id);
        return;
    }
    std::lock_guard lock(mLock);
    if (!mWsCollectionPermissions.is_array()) {
        Log::Debug(kTag, "RemovePermission NULL items: %s", compact(mWsCollectionPermissions));
        return;
    }
    auto& list = mWsCollectionPermissions;
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (textOf(*it, "cid") != cid) continue;
        const std::string grantee =
            byGroup ? textOf(*it, "gid") : "+" + textOf(*it, "ccode") + textOf(*it, "mobile");
        if (grantee != id) continue;
        Log::Debug(kTag, "RemovePermission: erasing item: %s", compact(*it));
        // Erasing invalidates the iterator, so the method returns at once and removes one item a
        // call, the first that matches.
        list.erase(it);
        return;
    }
}

void CollectionPermissions::RemovePermissionByCollection(const std::string& cid) {
    if (cid.empty()) {
        Log::Debug(kTag, "RemovePermissionByCollection: to remove id: %s", cid);
        return;
    }
    std::lock_guard lock(mLock);
    if (!mWsCollectionPermissions.is_array()) {
        Log::Debug(kTag, "RemovePermissionByCollection NULL items: %s",
                   compact(mWsCollectionPermissions));
        return;
    }
    auto& list = mWsCollectionPermissions;
    // The index moves on only when nothing was erased: with matches at 0 and 1, erasing 0 brings
    // the second one to 0, where the next round tests it.
    for (size_t i = 0; i < list.size();) {
        if (textOf(list[i], "cid") == cid) {
            Log::Info(kTag, "RemovePermissionByCollection: erasing item: %s at pos: %d, size: %d",
                      compact(list[i]), static_cast<int>(i), static_cast<int>(list.size()));
            list.erase(list.begin() + static_cast<long>(i));
        } else {
            ++i;
        }
    }
}

// The result is a copy taken under the lock, so the caller may read it freely; it is null before
// the first load or add.
json CollectionPermissions::GetPermissions() {
    std::lock_guard lock(mLock);
    return mWsCollectionPermissions;
}

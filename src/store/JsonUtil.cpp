#include "store/JsonUtil.h"

#include "store/AppUtil.h"
#include "store/FileUtil.h"

namespace {
constexpr const char* kTag = "JsonUtil::";
std::string compact(const json& v) { return JsonUtil::Compact(v); }
std::string textOf(const json& item, const char* key) {
    return item.is_object() && item.contains(key) ? JsonUtil::AsText(item[key]) : "";
}
}  // namespace

std::mutex JsonUtil::sPermLock;
json JsonUtil::mWsCollectionPermissions;

std::string JsonUtil::RemoveQuotes(const std::string& text) {
    if (!text.empty() && text.front() == '"') return text.size() >= 2 ? text.substr(1, text.size() - 2) : "";
    return text;
}

std::string JsonUtil::RemoveSpChars(std::string text, const std::string& what) {
    StringUtil::FindAndReplace(text, what, "");
    return text;
}

std::string JsonUtil::Compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string JsonUtil::AsText(const json& value) { return RemoveQuotes(Compact(value)); }

std::map<std::string, std::string> JsonUtil::Parse(const json& value) {
    std::map<std::string, std::string> flat;
    if (!value.is_object()) return flat;
    for (auto it = value.begin(); it != value.end(); ++it) flat[it.key()] = AsText(it.value());
    return flat;
}

std::map<std::string, std::string> JsonUtil::Parse(const std::string& text) {
    AppUtil::LogMe(kTag, "Parse 2: payload: [%s]", text);
    if (text.empty()) return {};
    json parsed;
    if (!ParseText(text, parsed, "Parse")) return {};
    return Parse(parsed);
}

bool JsonUtil::ParseText(const std::string& text, json& value, const char* what) {
    json parsed = json::parse(text, nullptr, false);
    if (parsed.is_discarded()) {
        AppUtil::LogMe(kTag, "ParseText: not JSON: %s", what);
        return false;
    }
    value = std::move(parsed);
    return true;
}

int JsonUtil::WsParse(const std::string& type, const std::string& text) {
    AppUtil::LogMe(kTag, "WsParse type: %s", type);
    if (type != "all" && type != "collection_permissions") return 200;
    std::string body = text;
    if (body.empty()) FileUtil::FileRead(AppUtil::GetUserDir() + "hs-" + "collection_permissions" + ".json", body);
    if (!body.empty()) {
        json parsed;
        if (ParseText(body, parsed, "collection_permissions") && parsed.is_object() &&
            parsed.contains("collection_permissions") && !parsed["collection_permissions"].is_null()) {
            json list = parsed["collection_permissions"];
            if (list.is_array()) {
                size_t n = list.size();
                {
                    std::lock_guard lock(sPermLock);
                    mWsCollectionPermissions = std::move(list);
                }
                AppUtil::LogMe(kTag, "WsParse type: %s, size: %d", "collection_permissions", static_cast<int>(n));
            } else {
                AppUtil::LogMe(kTag, "WsParse: collection_permissions is not a list, ignored");
            }
        }
    }
    return type == "all" ? 200 : 101;
}

bool JsonUtil::IsWsCollectionPermission(const std::string& cid, const std::string& identity) {
    AppUtil::LogMe(kTag, "IsWsCollectionPermission cid: %s, mobile: %s", cid, identity);
    std::lock_guard lock(sPermLock);
    if (!mWsCollectionPermissions.is_array()) {
        AppUtil::LogMe(kTag, "IsWsCollectionPermission NULL items: %s", compact(mWsCollectionPermissions));
        return false;
    }
    for (const auto& item : mWsCollectionPermissions) {
        if (!item.is_object() || !item.contains("cid") || AsText(item["cid"]) != cid) continue;
        if ("+" + textOf(item, "ccode") + textOf(item, "mobile") == identity) return true;
    }
    AppUtil::LogMe(kTag, "IsWsCollectionPermission NOT FOUND in size: %d, cid: %s, mobile: %s",
                   static_cast<int>(mWsCollectionPermissions.size()), cid, identity);
    return false;
}

void JsonUtil::AddPermission(const std::string& cid, const json& items) {
    if (!items.is_array()) {
        AppUtil::LogMe(kTag, "AddPermission: not a list, ignored: %s", compact(items));
        return;
    }
    std::lock_guard lock(sPermLock);
    if (!mWsCollectionPermissions.is_array()) mWsCollectionPermissions = json::array();
    for (const auto& item : items) {
        if (!item.is_object()) continue;
        json copy = item;
        copy["cid"] = cid;
        if (copy.contains("updated")) {
            copy["updated_at"] = copy["updated"];
            copy.erase("updated");
        }
        mWsCollectionPermissions.push_back(std::move(copy));
    }
}

void JsonUtil::RemovePermission(const std::string& cid, const std::string& id, int byGroup) {
    if (id.empty()) {
        AppUtil::LogMe(kTag, "RemovePermission: to remove id: %s", id);
        return;
    }
    std::lock_guard lock(sPermLock);
    if (!mWsCollectionPermissions.is_array()) {
        AppUtil::LogMe(kTag, "RemovePermission NULL items: %s", compact(mWsCollectionPermissions));
        return;
    }
    auto& list = mWsCollectionPermissions;
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (textOf(*it, "cid") != cid) continue;
        const std::string grantee = byGroup ? textOf(*it, "gid") : "+" + textOf(*it, "ccode") + textOf(*it, "mobile");
        if (grantee != id) continue;
        AppUtil::LogMe(kTag, "RemovePermission: erasing item: %s", compact(*it));
        list.erase(it);
        return;
    }
}

void JsonUtil::RemovePermissionByCollection(const std::string& cid) {
    if (cid.empty()) {
        AppUtil::LogMe(kTag, "RemovePermissionByCollection: to remove id: %s", cid);
        return;
    }
    std::lock_guard lock(sPermLock);
    if (!mWsCollectionPermissions.is_array()) {
        AppUtil::LogMe(kTag, "RemovePermissionByCollection NULL items: %s", compact(mWsCollectionPermissions));
        return;
    }
    auto& list = mWsCollectionPermissions;
    for (size_t i = 0; i < list.size();) {
        if (textOf(list[i], "cid") == cid) {
            AppUtil::LogMe(kTag, "RemovePermissionByCollection: erasing item: %s at pos: %d, size: %d",
                           compact(list[i]), static_cast<int>(i), static_cast<int>(list.size()));
            list.erase(list.begin() + static_cast<long>(i));
        } else {
            ++i;
        }
    }
}

json JsonUtil::GetPermissions() {
    std::lock_guard lock(sPermLock);
    return mWsCollectionPermissions;
}

void JsonUtil::ResetPermissions() {
    std::lock_guard lock(sPermLock);
    mWsCollectionPermissions = nullptr;
}

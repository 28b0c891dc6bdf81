#include "store/HostRegistry.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "foundation/Log.h"
#include "foundation/StringUtil.h"
#include "store/Account.h"
#include "store/FileUtil.h"

namespace {
constexpr const char* kTag = "HostRegistry::";

std::string compact(const json& v) {
    return JsonUtil::Compact(v);
}

// The ids a "collection_ids" value names: an array's elements, or a comma-separated string
// (how the desktop client may store them), trimmed, without empties and repeats.
std::vector<std::string> idList(const json& value) {
    std::vector<std::string> pieces;
    if (value.is_array()) {
        for (const auto& v : value) pieces.push_back(JsonUtil::AsText(v));
    } else if (value.is_string() || value.is_number()) {
        StringUtil::Split(pieces, JsonUtil::AsText(value).c_str(), ',');
    }
    std::vector<std::string> out;
    for (auto& p : pieces) {
        StringUtil::Trim(p, " ");
        if (!p.empty() && std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
    }
    return out;
}
}  // namespace

HostRegistry::HostRegistry(std::string hostFile, const Account& account)
    : mHostFile(std::move(hostFile)), mAccount(account) {}

json HostRegistry::GetHost() {
    std::lock_guard lock(mLock);
    return mHost;
}

bool HostRegistry::IsClient(const json& client, const std::string& udid) {
    if (udid.empty() || !client.is_object() || !client.contains("udid")) return false;
    const std::string id = JsonUtil::AsText(client["udid"]);
    return id == udid || id == "hs-" + udid;
}

void HostRegistry::SetUnusableNotice(std::function<void(const std::string&)> notice) {
    std::lock_guard lock(mLock);
    mUnusableNotice = std::move(notice);
}

HostRegistry::Read HostRegistry::ReadLocked(const char* caller) {
    const std::string& path = mHostFile;
    // Missing only when nothing at all is there: a file that cannot be opened is not replaced.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return Read::Missing;
    std::string text;
    json parsed;
    if (!FileUtil::FileRead(path, text) || text.empty() ||
        !JsonUtil::ParseText(text, parsed, "host.json") || !parsed.is_object()) {
        // Never rewritten: the desktop client's file stays as it is until it is valid again. An
        // empty one too: it may be the desktop client's write in progress.
        Log::Warning(kTag,
                     "%s: host file is empty, not JSON or not an object, left untouched: [%s]",
                     caller, path);
        if (!mUnusableReported) mUnusablePending = true;
        mUnusableReported = true;
        return Read::Unusable;
    }
    mUnusableReported = false;
    mHost = std::move(parsed);
    return Read::Ok;
}

void HostRegistry::ReportUnusable() {
    std::function<void(const std::string&)> notice;
    {
        std::lock_guard lock(mLock);
        if (!mUnusablePending) return;
        mUnusablePending = false;
        notice = mUnusableNotice;
    }
    if (notice) notice(mHostFile);
}

bool HostRegistry::Init(const std::string& udid) {
    bool result;
    {
        std::lock_guard lock(mLock);
        result = InitLocked(udid);
    }
    ReportUnusable();
    return result;
}

bool HostRegistry::InitLocked(const std::string& udid) {
    Log::Debug(kTag, "Init: entry: udid: %s", udid);
    const std::string& path = mHostFile;
    const Read read = ReadLocked("Init");
    if (read == Read::Unusable) return false;
    const auto hasClients = [this] {
        return mHost.contains("clients") && mHost["clients"].is_array();
    };
    if (read == Read::Missing || !hasClients()) {
        if (read == Read::Ok) Log::Warning(kTag, "Init: clients not found");
        if (udid.empty()) return false;
        // A server without the desktop client: the node's own entry starts the registry.
        Error error;
        if (!UpdateLocked("addudid", "", nullptr, &error))
            Log::Warning(kTag, "Init: cannot add this node's entry: %s", error.message());
        if (ReadLocked("Init") != Read::Ok || !hasClients()) return false;
    }
    Log::Debug(kTag, "Init: hostInfo: %s", compact(mHost));
    bool found = false, changed = false;
    UpdateCollectionLocked(udid, found, changed);
    Error error;
    // A registry that cannot be written is still read: the node serves what it lists.
    if (!found && !udid.empty()) {
        if (!UpdateLocked("addudid", "", nullptr, &error))
            Log::Warning(kTag, "Init: cannot add this node's entry: %s", error.message());
    } else if (changed && !FileUtil::FileWrite(path, compact(mHost), &error)) {
        // The ids in memory are the file's, only written in their clean form.
        Log::Warning(kTag, "Init: cannot store the cleaned collection ids: %s", error.message());
    }
    for (const auto& [key, value] : mCollections)
        Log::Debug(kTag, "Init: mCollections: key: %s, value: %s", key, value);
    Log::Debug(kTag, "Init: exit: udid: %s", udid);
    return true;
}

bool HostRegistry::Update(const std::string& action, const std::string& data, const json& obj,
                          Error* error) {
    bool ok;
    {
        std::lock_guard lock(mLock);
        ok = UpdateLocked(action, data, obj, error);
    }
    ReportUnusable();
    return ok;
}

bool HostRegistry::WriteLocked(const json& before,
                               const std::map<std::string, std::string>& collectionsBefore,
                               bool makeFolder, Error* error) {
    if ((!makeFolder || FileUtil::CreateFolder(mHostFile.substr(0, mHostFile.rfind('/')), error)) &&
        FileUtil::FileWrite(mHostFile, compact(mHost), error))
        return true;
    // What the node hosts is what the file lists, as the desktop client reads it.
    mHost = before;
    mCollections = collectionsBefore;
    return false;
}

bool HostRegistry::UpdateLocked(const std::string& action, const std::string& data, const json& obj,
                                Error* error) {
    Log::Debug(kTag, "Update: Entry: action: %s, data: %s", action, data);
    const ContactInfo self = mAccount.Contact();
    const std::string& path = mHostFile;
    const Read read = ReadLocked("Update");
    if (read == Read::Missing && action == "addudid") {
        // Only the node's own entry starts a registry; every other action needs the file.
        mHost = json::object();
    } else if (read != Read::Ok) {
        Log::Warning(kTag, "Update: unable to read hostfile: [%s], hostInfo: [%s]", path,
                     compact(mHost));
        return read == Read::Missing
                   ? SetError(error, "read", path, ENOENT)
                   : SetError(error, "read", path, 0, "empty, not JSON or not an object");
    }
    const json before = mHost;  // the file's content (or, without a file, what memory held)
    const auto collectionsBefore = mCollections;
    if (action == "update-udpport-ui" || action == "update-udpport-service" ||
        action == "update-collection-save-path") {
        mHost[action == "update-udpport-ui"        ? "udp_port_ui"
              : action == "update-udpport-service" ? "udp_port_svc"
                                                   : "default_collection_save_path"] = data;
        bool ok = WriteLocked(before, collectionsBefore, false, error);
        Log::Debug(kTag, "Update: Exit 1: action: %s, hostInfo: [%s], ret: %d", action,
                   compact(mHost), ok ? 1 : 0);
        return ok;
    }
    std::string udid = self.udid;
    if (udid.empty() && obj.is_object() && obj.contains("udid") && obj["udid"].is_string())
        udid = obj["udid"].get<std::string>();
    Log::Debug(kTag, "Update: action: %s, data: %s, udid: %s", action, data, udid);
    if (udid.empty()) {
        Log::Debug(kTag, "Update: no device id, nothing to update: action: %s", action);
        return SetError(error, action, path, 0, "no device id");
    }

    bool found = false;
    bool hasClients = mHost.contains("clients") && mHost["clients"].is_array();
    if (hasClients) {
        json& clients = mHost["clients"];
        Log::Info(kTag, "Update 111 action: %s, cid: %s, udid: %s, totalClients: %d", action, data,
                  udid, static_cast<int>(clients.size()));
        for (size_t i = 0; i < clients.size(); ++i) {
            json& client = clients[i];
            if (!IsClient(client, udid)) continue;
            found = true;
            Log::Debug(kTag, "Update FOUND client%d: %s", static_cast<int>(i), compact(client));
            if (action == "removeudid") {
                clients.erase(clients.begin() + static_cast<long>(i));
            } else if (action == "update-hsname") {
                client["hs_name"] = data;
            } else if (action == "dnd-on" || action == "dnd-off") {
                client["dnd"] = action == "dnd-on" ? "on" : "off";
            } else if (action == "login-at") {
                std::string now = StringUtil::TimeNow();
                StringUtil::FindAndReplace(now, "/", "-");
                client["login_at"] = now;
            } else if (action == "addcollection" || action == "removecollection") {
                std::vector<std::string> ids =
                    idList(client.contains("collection_ids") ? client["collection_ids"] : json());
                auto at = std::find(ids.begin(), ids.end(), data);
                if (action == "addcollection") {
                    if (at != ids.end()) {
                        Log::Info(kTag, "Update ALREADY EXIST CID:%s, collectionIds:%s", data,
                                  StringUtil::ListToStr(ids));
                    } else {
                        ids.push_back(data);
                        Log::Info(kTag, "Update ADDED CID:%s, collectionIds:%s", data,
                                  StringUtil::ListToStr(ids));
                    }
                } else if (at != ids.end()) {
                    ids.erase(at);
                    Log::Info(kTag, "Update REMOVED CID:%s, collectionIds:%s", data,
                              StringUtil::ListToStr(ids));
                }
                client["collection_ids"] = ids;
                bool f = false, c = false;
                UpdateCollectionLocked(udid, f, c);
            }
            break;
        }
    }
    Log::Debug(kTag, "Update 33 found: %d, action: %s", found ? 1 : 0, action);
    if (!found) {
        if (action == "removeudid") {
            // Removing an entry that is not there changes nothing.
            Log::Debug(kTag, "Update: Exit 2: action: %s, no entry for udid: %s", action, udid);
            return true;
        }
        if (!hasClients || mHost["clients"].empty()) {
            mHost["ccode"] = self.ccode;
            mHost["mobile"] = self.mobile;
            mHost["display_name"] = self.displayName;
            mHost["system_id"] = StringUtil::Md5(StringUtil::Guid());
            if (!hasClients) mHost["clients"] = json::array();
            Log::Debug(kTag, "Update 44 mHost: %s", compact(mHost));
        }
        json entry = {{"udid", udid}, {"type", "homeserver"}, {"collection_ids", json::array()}};
        if (obj.is_object() && obj.contains("hs_name"))
            entry["hs_name"] = obj["hs_name"];
        else
            entry["hs_name"] = mHost.contains("display_name") ? mHost["display_name"] : json("");
        mHost["clients"].push_back(std::move(entry));
        Log::Debug(kTag, "Update 55 mHost: %s", compact(mHost));
    }
    const bool ok = WriteLocked(before, collectionsBefore, read == Read::Missing, error);
    Log::Debug(kTag, "Update: Exit 3: action: %s, ret: %d", action, ok ? 1 : 0);
    return ok;
}

void HostRegistry::UpdateCollection(const std::string& udid, bool& found, bool& changed) {
    std::lock_guard lock(mLock);
    UpdateCollectionLocked(udid, found, changed);
}

void HostRegistry::UpdateCollectionLocked(const std::string& udid, bool& found, bool& changed) {
    if (!mHost.is_object() || !mHost.contains("clients") || !mHost["clients"].is_array()) return;
    json& clients = mHost["clients"];
    for (size_t i = 0; i < clients.size(); ++i) {
        json& client = clients[i];
        if (!client.is_object()) continue;
        const std::string key = client.contains("udid") ? JsonUtil::AsText(client["udid"]) : "";
        const json ids = client.contains("collection_ids") ? client["collection_ids"] : json();
        Log::Debug(kTag, "Init: key: %s, col: %s", key, compact(ids));
        std::vector<std::string> list = idList(ids);
        // Anything but a clean array of distinct ids is rewritten as one; a missing value
        // becomes an empty array.
        json normal = list;
        if (!client.contains("collection_ids") || ids != normal) {
            client["collection_ids"] = normal;
            changed = true;
            Log::Info(kTag, "Init: client%d, newset cids: %s, collAry:%s", static_cast<int>(i),
                      StringUtil::ListToStr(list), compact(normal));
        }
        std::string text = StringUtil::ListToStr(list);
        if (!StringUtil::EndsWith(text, ",")) text += ",";
        if (!key.empty()) mCollections[key] = text;
        if (!found && IsClient(client, udid)) found = true;
    }
}

json HostRegistry::GetRecentClient() {
    std::lock_guard lock(mLock);
    Log::Debug(kTag, "GetRecentClient: host: [%s]", compact(mHost));
    json result;
    if (!mHost.is_object() || !mHost.contains("clients") || !mHost["clients"].is_array())
        return result;
    const json& clients = mHost["clients"];
    int64_t max = -1;
    long pos = -1;
    std::string reactUdid;
    for (size_t i = 0; i < clients.size(); ++i) {
        const json& c = clients[i];
        if (!c.is_object()) continue;
        const std::string type =
            c.contains("type") && c["type"].is_string() ? c["type"].get<std::string>() : "";
        if (type == "react-electron" && c.contains("udid")) {
            reactUdid = JsonUtil::AsText(c["udid"]);
        } else if (type == "homeserver") {
            if (!c.contains("login_at")) {
                pos = static_cast<long>(i);
                break;
            }
            DateTime dt;
            const int64_t t = dt.Mk(JsonUtil::AsText(c["login_at"]));
            if (t > max) {
                max = t;
                pos = static_cast<long>(i);
            }
        }
    }
    if (pos >= 0) result = clients[static_cast<size_t>(pos)];
    for (const char* key : {"udp_port_ui", "udp_port_svc", "display_name"})
        if (mHost.contains(key)) result[key] = mHost[key];
    if (!reactUdid.empty()) result["react_udid"] = reactUdid;
    Log::Debug(kTag, "GetRecentClient: pos: %d, client: %s", static_cast<int>(pos),
               compact(result));
    return result;
}

std::string HostRegistry::GetRecentClientUdid() {
    std::lock_guard lock(mLock);
    if (!mHost.is_object() || !mHost.contains("clients") || !mHost["clients"].is_array()) return "";
    // Entries without "login_at" count as older than any stamped one; the first of equals wins.
    int64_t max = -2;
    std::string udid;
    for (const auto& c : mHost["clients"]) {
        if (!c.is_object() || c.value("type", json()) != "homeserver") continue;
        const int64_t t =
            c.contains("login_at") ? DateTime().Mk(JsonUtil::AsText(c["login_at"])) : -1;
        if (t > max) {
            max = t;
            udid = c.contains("udid") ? JsonUtil::AsText(c["udid"]) : "";
        }
    }
    return udid;
}

json HostRegistry::GetHostCollectionIds() {
    std::lock_guard lock(mLock);
    if (!mHost.is_object() || !mHost.contains("clients") || !mHost["clients"].is_array())
        return json();
    const json& clients = mHost["clients"];
    Log::Debug(kTag, "GetHostCollectionIds entry clients:%d", static_cast<int>(clients.size()));
    json rows = json::array();
    for (const auto& c : clients) {
        if (!c.is_object()) continue;
        rows.push_back(
            {{"udid", c.contains("udid") ? c["udid"] : json()},
             {"is_hs", c.value("type", json()) == "homeserver"},
             {"collection_ids", c.contains("collection_ids") ? c["collection_ids"] : json()}});
    }
    Log::Info(kTag, "GetHostCollectionIds exist rows:%s", compact(rows));
    return rows;
}

std::string HostRegistry::GetHostSystemId(const std::string& udid) {
    Log::Debug(kTag, "GetHostSystemId entry udid:%s", udid);
    std::lock_guard lock(mLock);
    if (!mHost.is_object() || !mHost.contains("clients") || !mHost.contains("system_id")) return "";
    bool listed = udid.empty();
    if (!listed && mHost["clients"].is_array())
        for (const auto& c : mHost["clients"])
            if (c.is_object() && c.contains("udid") && c["udid"] == udid) listed = true;
    if (!listed) return "";
    const std::string text = compact(mHost["system_id"]);
    return text == "{}" ? "" : text;
}

bool HostRegistry::IsHost(const std::string& collectionId) {
    if (collectionId.empty()) return false;
    std::lock_guard lock(mLock);
    for (const auto& [key, value] : mCollections) {
        Log::Debug(kTag, "IsHost key: %s, value: %s", key, value);
        // Whole ids only: "c1" is not hosted because "xc1" or "c10" is.
        std::vector<std::string> ids;
        StringUtil::Split(ids, value.c_str(), ",");
        if (std::find(ids.begin(), ids.end(), collectionId) != ids.end()) return true;
    }
    Log::Warning(kTag, "IsHost NOT FOUND size: %d, key: %s", static_cast<int>(mCollections.size()),
                 collectionId);
    return false;
}

void HostRegistry::GetHostInfo(std::string& displayName, std::string& udpPortUi) {
    std::string text;
    if (!FileUtil::FileRead(mHostFile, text) || text.empty()) return;
    json parsed;
    if (!JsonUtil::ParseText(text, parsed, "host.json")) return;
    if (!parsed.is_object()) {
        Log::Warning(kTag, "GetHostInfo: host file is not an object");
        return;
    }
    if (parsed.contains("display_name")) displayName = JsonUtil::AsText(parsed["display_name"]);
    if (parsed.contains("udp_port_ui")) udpPortUi = JsonUtil::AsText(parsed["udp_port_ui"]);
    if (parsed.contains("default_collection_save_path")) {
        std::string save = JsonUtil::AsText(parsed["default_collection_save_path"]);
        std::lock_guard lock(mLock);
        mCollSavePath = std::move(save);
    }
}

std::string HostRegistry::GetCollSavePath() {
    std::lock_guard lock(mLock);
    return mCollSavePath;
}

std::string HostRegistry::ValueInFile(const std::string& path, const std::string& key) {
    std::string text;
    if (!FileUtil::FileRead(path, text) || text.empty()) return "";
    nlohmann::json parsed;
    if (!JsonUtil::ParseText(text, parsed, path.c_str())) return "";
    Log::Debug(kTag, "ValueInFile: fInfo: [%s]\n", JsonUtil::Compact(parsed));
    if (!parsed.is_object() || !parsed.contains(key)) return "";
    return JsonUtil::AsText(parsed[key]);
}

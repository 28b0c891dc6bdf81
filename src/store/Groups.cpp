#include "store/Groups.h"

#include <algorithm>

#include "foundation/Log.h"
#include "foundation/StringUtil.h"

namespace {
constexpr const char* kTag = "Groups::";
std::string compact(const json& v) {
    return JsonUtil::Compact(v);
}
}  // namespace

void Groups::UpdateGroups(const std::string& action, const Fields& fields) {
    if (Field(fields, "status") != "success") return;
    const std::string gid = Field(fields, "groupid");
    std::lock_guard lock(mLock);
    auto it = std::find_if(mGroupsList.begin(), mGroupsList.end(),
                           [&](const json& g) { return JsonUtil::Get(g, "gid") == gid; });
    if (action == "creategroups") {
        json record = {{"gid", gid},
                       {"gname", base64_decode(Field(fields, "groupname"))},
                       {"mobile", Field(fields, "mobile")},
                       {"created_at", Field(fields, "createdtime")},
                       {"type", "group"}};
        // A creation seen twice, or a group created while the list was on its way, stays one
        // record: a later deletion must leave nothing of it behind.
        if (it != mGroupsList.end())
            *it = std::move(record);
        else
            mGroupsList.push_back(std::move(record));
    } else if (action == "deletegroups") {
        if (it != mGroupsList.end()) mGroupsList.erase(it);
        mGroupContactsList.erase(gid);
    } else if (action == "renamegroups") {
        if (it != mGroupsList.end()) (*it)["gname"] = base64_decode(Field(fields, "groupname"));
    }
    Log::Debug(kTag, "UpdateGroup: exit");
}

void Groups::UpdateGroupContacts(const std::string& action, const Fields& fields) {
    std::lock_guard lock(mLock);
    Log::Info(kTag, "UpdateGroupContacts: [%s], size: %d", action,
              static_cast<int>(mGroupContactsList.size()));
    const std::string gid = Field(fields, "groupid");
    if (action == "addcontactstogroup") {
        std::vector<json>* members = MembersOf(gid);
        if (!members) return;
        std::vector<std::string> pieces;
        StringUtil::Split(pieces, Field(fields, "addedcontacts").c_str(), ",");
        for (const auto& p : pieces)
            members->push_back({{"gid", gid},
                                {"mobile", p},
                                {"joined_at", Field(fields, "joined")},
                                {"role", Field(fields, "role")}});
    } else if (action == "removecontactsfromgroup") {
        auto group = mGroupContactsList.find(gid);
        if (group == mGroupContactsList.end()) return;
        // The event may list several members, separated by commas.
        std::vector<std::string> removed;
        StringUtil::Split(removed, Field(fields, "removedcontacts").c_str(), ",");
        auto& list = group->second;
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [&](const json& c) {
                                      return c.contains("mobile") &&
                                             StringUtil::ListContains(
                                                 removed, JsonUtil::AsText(c["mobile"]));
                                  }),
                   list.end());
    } else {
        Log::Warning(kTag, "UpdateGroupContacts: UNHANDLED action [%s]", action);
    }
}

void Groups::AddContactsToGroup(const std::string& gid, const std::string& identities,
                                const json& parties) {
    if (!parties.is_array()) {
        Log::Warning(kTag, "AddContactsToGroup: parties is not a list: %s", compact(parties));
        return;
    }
    std::vector<std::string> pieces;
    StringUtil::Split(pieces, identities.c_str(), ",");
    std::lock_guard lock(mLock);
    for (const auto& identity : pieces) {
        for (json party : parties) {
            if (!party.is_object()) continue;
            Log::Debug(kTag, "party: [%s]", compact(party));
            const std::string who =
                "+" + (party.contains("ccode") ? JsonUtil::AsText(party["ccode"]) : "") +
                (party.contains("mobile") ? JsonUtil::AsText(party["mobile"]) : "");
            if (who != identity) continue;
            party["groupid"] = gid;
            party["mobile"] = identity;
            AddGroupContactsLocked(JsonUtil::Parse(party));
            Log::Debug(kTag, "party: [%s]", compact(party));
        }
    }
}

void Groups::AddGroupContacts(const Fields& fields) {
    std::lock_guard lock(mLock);
    AddGroupContactsLocked(fields);
}

void Groups::AddGroupContactsLocked(const Fields& fields) {
    const std::string gid = Field(fields, "groupid");
    std::vector<json>* members = MembersOf(gid);
    if (!members) return;
    members->push_back({{"gid", gid},
                        {"mobile", Field(fields, "mobile")},
                        {"joined_at", Field(fields, "joined")},
                        {"updated_at", Field(fields, "joined")},
                        {"role", Field(fields, "role")},
                        {"mute", "0"}});
}

std::vector<json>* Groups::MembersOf(const std::string& gid) {
    if (auto group = mGroupContactsList.find(gid); group != mGroupContactsList.end())
        return &group->second;
    // A listed group that had no members when the lists were loaded has no entry yet: its first
    // member is accepted as any other.
    const bool listed = std::any_of(mGroupsList.begin(), mGroupsList.end(),
                                    [&](const json& g) { return JsonUtil::Get(g, "gid") == gid; });
    return listed ? &mGroupContactsList[gid] : nullptr;
}

void Groups::UpdateGroupInfo(const json& message) {
    const json groups =
        message.is_object() && message.contains("groups") && message["groups"].is_array()
            ? message["groups"]
            : json::array();
    Log::Debug(kTag, "UpdateGroupInfo: entry, size: %d", static_cast<int>(groups.size()));
    std::vector<json> fresh;
    for (const auto& g : groups) {
        auto f = JsonUtil::Parse(g);
        json record = {{"gid", Field(f, "id")},
                       {"gname", base64_decode(Field(f, "name"))},
                       {"mobile", "+" + Field(f, "ccode") + Field(f, "mobile")},
                       {"created_at", Field(f, "created_at")},
                       {"disabled", Field(f, "disabled")},
                       {"type", "group"}};
        Log::Debug(kTag, "UpdateGroupInfo: inserted id: [%s] [%s]", Field(f, "id"),
                   compact(record));
        fresh.push_back(std::move(record));
    }
    std::lock_guard lock(mLock);
    // A full answer replaces the list: a second answer must not list every group twice.
    mGroupsList = std::move(fresh);
    Log::Debug(kTag, "UpdateGroupInfo: exit");
}

void Groups::UpdateGroupContactsInfo(const json& message) {
    const json contacts = message.is_object() && message.contains("group_contacts") &&
                                  message["group_contacts"].is_array()
                              ? message["group_contacts"]
                              : json::array();
    Log::Debug(kTag, "UpdateGroupContactsInfo: entry, size: %d", static_cast<int>(contacts.size()));
    std::vector<json> temp;
    for (const auto& c : contacts) {
        auto f = JsonUtil::Parse(c);
        temp.push_back({{"gid", Field(f, "gid")},
                        {"mobile", "+" + Field(f, "ccode") + Field(f, "mobile")},
                        {"joined_at", Field(f, "joined_at")},
                        {"updated_at", Field(f, "updated_at")},
                        {"mute", Field(f, "mute")},
                        {"role", Field(f, "role")}});
    }
    std::lock_guard lock(mLock);
    for (const auto& g : mGroupsList) {
        std::vector<json> members;
        for (const auto& c : temp)
            if (JsonUtil::Get(c, "gid") == JsonUtil::Get(g, "gid")) members.push_back(c);
        if (!members.empty())
            mGroupContactsList[JsonUtil::AsText(JsonUtil::Get(g, "gid"))] = std::move(members);
    }
    Log::Debug(kTag, "UpdateGroupContactsInfo: exit");
}

bool Groups::HasPermission(const std::string& gid, const std::string& identity) {
    std::lock_guard lock(mLock);
    Log::Debug(kTag, "HasPermission: entry, size: %d", static_cast<int>(mGroupsList.size()));
    auto group = mGroupContactsList.find(gid);
    if (group == mGroupContactsList.end()) return false;
    for (const auto& c : group->second) {
        const std::string mobile = c.contains("mobile") ? JsonUtil::AsText(c["mobile"]) : "";
        Log::Debug(kTag, "HasPermission: num[%s]", mobile);
        if (mobile == identity) return true;
    }
    return false;
}

void Groups::PrintContacts() {
    std::lock_guard lock(mLock);
    Log::Debug(kTag, "**********");
    for (const auto& [gid, list] : mGroupContactsList)
        for (const auto& c : list) Log::Debug(kTag, "PrintContacts[%s]: [%s]", gid, compact(c));
    Log::Debug(kTag, "**********");
}

std::vector<json> Groups::GetGroups() {
    std::lock_guard lock(mLock);
    return mGroupsList;
}

std::map<std::string, std::vector<json>> Groups::GetGroupContacts() {
    std::lock_guard lock(mLock);
    return mGroupContactsList;
}

// The account's groups and their members, fed by the gateway and asked by the peer handlers.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "store/JsonUtil.h"

class Groups {
public:
    using Fields = std::map<std::string, std::string>;

    void UpdateGroups(const std::string& action, const Fields& fields);
    void UpdateGroupContacts(const std::string& action, const Fields& fields);
    void AddContactsToGroup(const std::string& gid, const std::string& identities,
                            const json& parties);
    void AddGroupContacts(const Fields& fields);
    void UpdateGroupInfo(const json& message);
    void UpdateGroupContactsInfo(const json& message);
    bool HasPermission(const std::string& gid, const std::string& identity);
    void PrintContacts();

    std::vector<json> GetGroups();
    std::map<std::string, std::vector<json>> GetGroupContacts();

private:
    void AddGroupContactsLocked(const Fields& fields);
    // The members of a known group (one with members, or one the group list names); null for an
    // unknown group. Called with the lock held.
    std::vector<json>* MembersOf(const std::string& gid);

    // Checks run on peer threads while the session applies updates: one lock for both tables.
    std::recursive_mutex mLock;
    std::vector<json> mGroupsList;
    std::map<std::string, std::vector<json>> mGroupContactsList;
};

// The account's groups and their members, fed by the gateway and asked by the peer handlers.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "store/JsonUtil.h"

class GroupUtil {
public:
    using Fields = std::map<std::string, std::string>;

    void UpdateGroups(const std::string& action, const Fields& fields);
    void UpdateGroupContacts(const std::string& action, const Fields& fields);
    void AddContactsToGroup(const std::string& gid, const std::string& identities, const json& parties);
    void AddGroupContacts(const Fields& fields);
    void UpdateGroupInfo(const json& message);
    void UpdateGroupContactsInfo(const json& message);
    bool HasPermission(const std::string& gid, const std::string& identity);
    void PrintContacts();

    std::vector<json> GetGroups();
    std::map<std::string, std::vector<json>> GetGroupContacts();

private:
    void AddGroupContactsLocked(const Fields& fields);

    // Checks run on peer threads while the session applies updates: one lock for both tables.
    std::recursive_mutex mLock;
    std::vector<json> mGroupsList;
    std::map<std::string, std::vector<json>> mGroupContactsList;
};

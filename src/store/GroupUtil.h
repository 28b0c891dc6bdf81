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

    static void UpdateGroups(const std::string& action, const Fields& fields);
    static void UpdateGroupContacts(const std::string& action, const Fields& fields);
    static void AddContactsToGroup(const std::string& gid, const std::string& identities, const json& parties);
    static void AddGroupContacts(const Fields& fields);
    static void UpdateGroupInfo(const json& message);
    static void UpdateGroupContactsInfo(const json& message);
    static bool HasPermission(const std::string& gid, const std::string& identity);
    static void PrintContacts();

    static std::vector<json> GetGroups();
    static std::map<std::string, std::vector<json>> GetGroupContacts();
    static void Reset();

private:
    static void AddGroupContactsLocked(const Fields& fields);

    // Checks run on peer threads while the session applies updates: one lock for both tables.
    static std::recursive_mutex sLock;
    static std::vector<json> mGroupsList;
    static std::map<std::string, std::vector<json>> mGroupContactsList;
};

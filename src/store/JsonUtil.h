// JSON helpers shared by the store and the session, and the account's direct collection
// permissions.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

using json = nlohmann::json;

class JsonUtil {
public:
    // Removes the first and last character when the text starts with a double quote.
    static std::string RemoveQuotes(const std::string& text);
    // Compact JSON text, keys sorted; invalid UTF-8 replaced rather than thrown on.
    static std::string Compact(const json& value);
    static std::string RemoveSpChars(std::string text, const std::string& what);
    // A value "as text": compact JSON with one pair of surrounding quotes removed, so strings
    // keep their JSON escapes and numbers, booleans, null, arrays and objects are their JSON text.
    static std::string AsText(const json& value);
    // Every top-level value of an object as text; a non-object gives an empty map.
    static std::map<std::string, std::string> Parse(const json& value);
    // The same for JSON text; text that is not JSON gives an empty map and a log line.
    static std::map<std::string, std::string> Parse(const std::string& text);
    // Parses text; false (value untouched) with a log line when it is not JSON.
    static bool ParseText(const std::string& text, json& value, const char* what);

    // Direct collection permissions.
    static int WsParse(const std::string& type, const std::string& text);
    static bool IsWsCollectionPermission(const std::string& cid, const std::string& identity);
    static void AddPermission(const std::string& cid, const json& items);
    static void RemovePermission(const std::string& cid, const std::string& id, int byGroup);
    static void RemovePermissionByCollection(const std::string& cid);
    static json GetPermissions();
    static void ResetPermissions();

private:
    static std::mutex sPermLock;  // checks run on peer threads while the session updates
    static json mWsCollectionPermissions;
};

// Reads key of a flattened map; a missing key reads as "".
inline std::string Field(const std::map<std::string, std::string>& m, const std::string& key) {
    auto it = m.find(key);
    return it == m.end() ? std::string() : it->second;
}

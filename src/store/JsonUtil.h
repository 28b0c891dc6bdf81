// JSON helpers shared by the store, the gateway session and the peer handlers.
#pragma once

#include <map>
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
    // Member key of an object, or null when value is no object or lacks it. Unlike operator[] on
    // a const value, it never reads past the map.
    static const json& Get(const json& value, const char* key);
    // Parses text; false (value untouched) with a log line when it is not JSON.
    static bool ParseText(const std::string& text, json& value, const char* what);
};

// Reads key of a flattened map; a missing key reads as "".
inline std::string Field(const std::map<std::string, std::string>& m, const std::string& key) {
    auto it = m.find(key);
    return it == m.end() ? std::string() : it->second;
}

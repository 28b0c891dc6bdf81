// JSON helpers shared by the store, the gateway session and the peer handlers.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>

using json = nlohmann::json;

class JsonUtil {
public:
    // Removes the first and last character when the text starts with a double quote.
    static std::string RemoveQuotes(const std::string& text);
    // Compact JSON text, keys sorted; invalid UTF-8 replaced rather than thrown on.
    static std::string Compact(const json& value);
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
    // Nesting of arrays and objects that outside input may have. The parser itself loops, but
    // copying, comparing, printing and freeing a value recurse once per level, so a message nested
    // a hundred thousand deep would end the process on its stack. No message of the protocols
    // nests beyond a handful of levels.
    static constexpr int kMaxDepth = 64;
    // The collections metadata nests two levels per folder of a collection's tree.
    static constexpr int kMaxDocumentDepth = 1024;
    // Whether text nests arrays and objects at most maxDepth deep (brackets inside strings do not
    // count). Linear, allocates nothing: it runs before the parser builds anything.
    static bool WithinDepth(const std::string& text, int maxDepth);
    // Parses text; false (value untouched) with a log line when it is not JSON or nests deeper
    // than maxDepth.
    static bool ParseText(const std::string& text, json& value, const char* what,
                          int maxDepth = kMaxDepth);
};

// Reads key of a flattened map; a missing key reads as "".
inline std::string Field(const std::map<std::string, std::string>& m, const std::string& key) {
    auto it = m.find(key);
    return it == m.end() ? std::string() : it->second;
}

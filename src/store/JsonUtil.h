// JSON helpers shared by the store and the session.
#pragma once

#include <map>
#include <string>

#include <nlohmann/json.hpp>

using json = nlohmann::json;

class JsonUtil {
public:
    // Removes one pair of surrounding double quotes, if the text starts with one.
    static std::string RemoveQuotes(const std::string& text);
    // A value "as text": compact JSON with one pair of surrounding quotes removed.
    static std::string AsText(const json& value);
    // Every top-level value of an object as text; a non-object gives an empty map.
    static std::map<std::string, std::string> Parse(const json& value);
    // Parses text; false (value untouched) with a log line when it is not JSON.
    static bool ParseText(const std::string& text, json& value, const char* what);
};

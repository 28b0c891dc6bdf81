#include "store/JsonUtil.h"

#include "foundation/Log.h"
#include "foundation/StringUtil.h"

namespace {
constexpr const char* kTag = "JsonUtil::";
}  // namespace

std::string JsonUtil::RemoveQuotes(const std::string& text) {
    if (!text.empty() && text.front() == '"')
        return text.size() >= 2 ? text.substr(1, text.size() - 2) : "";
    return text;
}

std::string JsonUtil::Compact(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string JsonUtil::AsText(const json& value) {
    return RemoveQuotes(Compact(value));
}

std::map<std::string, std::string> JsonUtil::Parse(const json& value) {
    std::map<std::string, std::string> flat;
    if (!value.is_object()) return flat;
    for (auto it = value.begin(); it != value.end(); ++it) flat[it.key()] = AsText(it.value());
    return flat;
}

std::map<std::string, std::string> JsonUtil::Parse(const std::string& text) {
    Log::Debug(kTag, "Parse 2: payload: [%s]", text);
    if (text.empty()) return {};
    json parsed;
    if (!ParseText(text, parsed, "Parse")) return {};
    return Parse(parsed);
}

const json& JsonUtil::Get(const json& value, const char* key) {
    // Static, so the reference returned for a missing key stays valid after the call.
    static const json none;
    if (!value.is_object()) return none;
    const auto it = value.find(key);
    return it == value.end() ? none : *it;
}

bool JsonUtil::WithinDepth(const std::string& text, int maxDepth) {
    int depth = 0;
    bool inString = false, escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > maxDepth) return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

bool JsonUtil::ParseText(const std::string& text, json& value, const char* what, int maxDepth) {
    if (!WithinDepth(text, maxDepth)) {
        Log::Warning(kTag, "ParseText: nested deeper than %d levels, dropped: %s", maxDepth, what);
        return false;
    }
    json parsed = json::parse(text, nullptr, false);
    if (parsed.is_discarded()) {
        Log::Warning(kTag, "ParseText: not JSON: %s", what);
        return false;
    }
    value = std::move(parsed);
    return true;
}

#include "store/JsonUtil.h"

#include "store/AppUtil.h"

std::string JsonUtil::RemoveQuotes(const std::string& text) {
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') return text.substr(1, text.size() - 2);
    if (!text.empty() && text.front() == '"') return text.substr(1);
    return text;
}

std::string JsonUtil::AsText(const json& value) {
    // A string's own characters, not its escaped JSON form: "a\"b" reads as a"b.
    if (value.is_string()) return value.get<std::string>();
    return RemoveQuotes(value.dump(-1, ' ', false, json::error_handler_t::replace));
}

std::map<std::string, std::string> JsonUtil::Parse(const json& value) {
    std::map<std::string, std::string> flat;
    if (!value.is_object()) return flat;
    for (auto it = value.begin(); it != value.end(); ++it) flat[it.key()] = AsText(it.value());
    return flat;
}

bool JsonUtil::ParseText(const std::string& text, json& value, const char* what) {
    json parsed = json::parse(text, nullptr, false);
    if (parsed.is_discarded()) {
        AppUtil::LogMe("JsonUtil::", "ParseText: not JSON: %s", what);
        return false;
    }
    value = std::move(parsed);
    return true;
}

/*
 * Builds status events and converts them to and from the channel's JSON. Client and Debug fill a
 * typed event, and ToMessage writes its present fields as keys. FromMessage takes the same keys
 * back, giving up without a numeric type and subtype but tolerating missing text fields.
 */
#include "service/StatusEvent.h"

#include "store/JsonUtil.h"

using nlohmann::json;

namespace {

bool number(const json& m, const char* key, uint32_t& out) {
    // contains must come first, because operator[] on a const json requires the key to exist. The
    // text "2" and the float 2.0 are both refused.
    if (!m.contains(key) || !m[key].is_number_integer()) return false;
    out = static_cast<uint32_t>(m[key].get<int64_t>());
    return true;
}

}  // namespace

StatusEvent StatusEvent::Client(ClientInfo kind, std::optional<std::string> status,
                                std::optional<std::string> message) {
    StatusEvent e;
    e.family = MessageFamily::ClientInfo;
    e.subtype = static_cast<uint32_t>(kind);
    e.status = std::move(status);
    e.message = std::move(message);
    return e;
}

StatusEvent StatusEvent::Debug(DebugInfo kind, std::string status, std::string message,
                               std::string ip, std::string port) {
    StatusEvent e;
    e.family = MessageFamily::DebugInfo;
    e.subtype = static_cast<uint32_t>(kind);
    e.status = std::move(status);
    e.message = std::move(message);
    e.ip = std::move(ip);
    e.port = std::move(port);
    return e;
}

json StatusEvent::ToMessage() const {
    json m = {{"type", static_cast<uint32_t>(family)}, {"subtype", subtype}};
    const std::pair<const char*, const std::optional<std::string>*> fields[] = {
        {"status", &status},   {"message", &message}, {"ip", &ip},     {"port", &port},
        {"version", &version}, {"remote", &remote},   {"size", &size}, {"fname", &fname}};
    // Presence decides, not content: a status holding an empty string is still written as
    // "status":"".
    for (const auto& [key, value] : fields)
        if (*value) m[key] = **value;
    return m;
}

std::optional<StatusEvent> StatusEvent::FromMessage(const json& m) {
    uint32_t type = 0;
    StatusEvent e;
    if (!m.is_object() || !number(m, "type", type) || !number(m, "subtype", e.subtype))
        return std::nullopt;
    // The value is not checked against the enumerators, so an unknown family is kept as its
    // number.
    e.family = static_cast<MessageFamily>(type);
    auto text = [&](const char* key) -> std::optional<std::string> {
        if (m.contains(key) && m[key].is_string()) return m[key].get<std::string>();
        return std::nullopt;
    };
    // Accepts a value of another JSON type too: a port sent as the number 5000 becomes the text
    // 5000, where text() would report it absent.
    auto anyText = [&](const char* key) -> std::optional<std::string> {
        if (m.contains(key)) return JsonUtil::RemoveQuotes(JsonUtil::Compact(m[key]));
        return std::nullopt;
    };
    e.status = text("status");
    e.message = text("message");
    e.ip = anyText("ip");
    e.port = anyText("port");
    e.version = text("version");
    e.remote = text("remote");
    e.size = text("size");
    e.fname = text("fname");
    return e;
}

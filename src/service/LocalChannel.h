// The local message channel's wire form: a JSON message, compact with sorted keys, Base64-encoded
// between the tags of its direction. The service and the front ends of this process exchange
// typed events directly; this codec is for text that crosses the channel as text.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace LocalChannel {

enum class Envelope {
    Service,  // "<servicemsg>": service -> user interface
    Client,   // "<clientmsg>": user interface or desktop client -> service
};

std::string Wrap(Envelope envelope, const nlohmann::json& message);

// The message of data's first envelope of that kind: the Base64 text after the first start tag
// up to the next end tag (or to the end of data), decoded and parsed; the decoded payload is
// logged. nullopt when data has no start tag or the payload is not JSON.
std::optional<nlohmann::json> Unwrap(Envelope envelope, const std::string& data);

}  // namespace LocalChannel

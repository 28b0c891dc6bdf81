#include "service/LocalChannel.h"

#include "foundation/Log.h"
#include "foundation/StringUtil.h"
#include "store/JsonUtil.h"

namespace LocalChannel {
namespace {

constexpr const char* kTag = "LocalChannel::";

const char* startTag(Envelope e) {
    return e == Envelope::Service ? "<servicemsg>" : "<clientmsg>";
}
const char* endTag(Envelope e) {
    return e == Envelope::Service ? "</servicemsg>" : "</clientmsg>";
}

}  // namespace

std::string Wrap(Envelope envelope, const nlohmann::json& message) {
    const char* format =
        envelope == Envelope::Service ? "<servicemsg>%s</servicemsg>" : "<clientmsg>%s</clientmsg>";
    // Base64 has no "<", so the payload can never contain the end tag that Unwrap looks for.
    return StringUtil::Format(format, base64_encode(JsonUtil::Compact(message)));
}

std::optional<nlohmann::json> Unwrap(Envelope envelope, const std::string& data) {
    if (!StringUtil::Contains(data, startTag(envelope))) return std::nullopt;
    const std::string payload =
        base64_decode(StringUtil::ExtractBetween(data, startTag(envelope), endTag(envelope)));
    Log::Debug(kTag, "Unwrap: decoded _payload: [%s]\n", payload);
    nlohmann::json message;
    if (!JsonUtil::ParseText(payload, message, "local channel")) {
        Log::Warning(kTag, "Unwrap: payload is not JSON, dropped");
        return std::nullopt;
    }
    return message;
}

}  // namespace LocalChannel

/*
 * Splits a gateway URL into scheme, authority and path, then the authority into host and port, and
 * gives back the reason for the first rule that fails. An authority opening with [ is read as an
 * IPv6 address, anything else as a name or IPv4 address. Both branches leave the optional port in
 * one variable, which is range-checked at the end.
 */
#include "gateway/GatewayUrl.h"

#include <algorithm>
#include <cctype>

namespace GatewayUrl {
namespace {

// An empty string passes, so host and port are tested for emptiness separately. The cast matters
// because passing a negative char to the ctype functions is undefined.
bool allOf(const std::string& s, bool (*ok)(unsigned char)) {
    return std::all_of(s.begin(), s.end(),
                       [ok](char c) { return ok(static_cast<unsigned char>(c)); });
}

bool nameChar(unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.';
}
bool ipv6Char(unsigned char c) {
    return std::isxdigit(c) || c == ':' || c == '.';
}
bool digit(unsigned char c) {
    return std::isdigit(c) != 0;
}
bool pathChar(unsigned char c) {
    return c > 0x20 && c < 0x7f;
}

}  // namespace

std::string Problem(const std::string& url) {
    const std::string scheme = "wss://";
    if (url.compare(0, scheme.size(), scheme) != 0) return "the URL must start with wss://";
    const std::string rest = url.substr(scheme.size());
    const size_t slash = rest.find('/');
    if (slash == std::string::npos)
        return "the URL needs a path after the host, as in wss://host:7444/tfgw";
    const std::string authority = rest.substr(0, slash), path = rest.substr(slash);
    if (!allOf(path, pathChar)) return "the path holds a space or a control character";

    std::string host, port;
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos) return "the IPv6 address lacks its closing ]";
        host = authority.substr(1, close - 1);
        // A colon is required, so [1234] is refused although its characters are all legal ones.
        if (host.empty() || !allOf(host, ipv6Char) || host.find(':') == std::string::npos)
            return "the IPv6 address is not valid";
        const std::string after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return "only a :port may follow the IPv6 address";
            port = after.substr(1);
            if (port.empty()) return "the port is empty";
        }
    } else {
        const size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string::npos) {
            port = authority.substr(colon + 1);
            if (port.empty()) return "the port is empty";
        }
        if (host.empty()) return "the host is missing";
        if (!allOf(host, nameChar) || host.front() == '-' || host.front() == '.' ||
            host.back() == '-')
            return "the host is not a valid name or address";
    }
    if (!port.empty()) {
        // The limit of five digits keeps std::stol from overflowing: 99999 converts and fails the
        // range test, 123456 is refused here.
        if (!allOf(port, digit) || port.size() > 5)
            return "the port must be a number from 1 to 65535";
        const long n = std::stol(port);
        if (n < 1 || n > 65535) return "the port must be a number from 1 to 65535";
    }
    return "";
}

}  // namespace GatewayUrl

// The gateway URL the node accepts: "wss://" host [":" port] "/" path, the host a name, an IPv4
// address or a bracketed IPv6 address, the port 1 to 65535. Checked where the URL is read, so a
// bad one is refused with a clear message instead of failing inside the socket library.
#pragma once

#include <string>

namespace GatewayUrl {

// "" when url is acceptable; otherwise why it is not.
std::string Problem(const std::string& url);

}  // namespace GatewayUrl

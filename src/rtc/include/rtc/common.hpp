// Types shared by the public rtc API.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace rtc {

using std::byte;
using std::nullopt;
using std::optional;
using std::shared_ptr;
using std::string;
using std::weak_ptr;

using binary = std::vector<byte>;
using message_variant = std::variant<binary, string>;

// Largest message this library sends or accepts on a data channel, advertised in the SDP.
inline constexpr size_t DEFAULT_MAX_MESSAGE_SIZE = 262144;
// Data channel limit assumed when the remote description announces none (RFC 8841).
inline constexpr size_t DEFAULT_REMOTE_MAX_MESSAGE_SIZE = 65536;

}  // namespace rtc

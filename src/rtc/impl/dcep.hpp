// The wire format of data channels on SCTP: payload protocol identifiers (RFC 8831) and the data
// channel establishment protocol, DCEP (RFC 8832), which travels on its own PPID.
#pragma once

#include "rtc/reliability.hpp"

namespace rtc::impl::dcep {

enum : uint32_t {
    PPID_CONTROL = 50,
    PPID_STRING = 51,
    PPID_BINARY_PARTIAL = 52,
    PPID_BINARY = 53,
    PPID_STRING_PARTIAL = 54,
    PPID_STRING_EMPTY = 56,
    PPID_BINARY_EMPTY = 57,
};

// DATA_CHANNEL_OPEN: type, channel type, priority, reliability parameter, label and protocol
// lengths, then the two strings.
constexpr size_t kOpenHeader = 12;
// The largest well-formed control message: an open request with the longest label and protocol.
constexpr size_t kMaxControlMessage = kOpenHeader + 2 * 0xffff;

struct OpenRequest {
    Reliability reliability;
    uint16_t priority = 0;
    string label;
    string protocol;
};

struct Ack {};

// A control message that is not one of the above, or is malformed: ignored.
struct Unknown {
    string reason;
};

using Control = std::variant<OpenRequest, Ack, Unknown>;

Control decode(const binary& message);
// Label and protocol longer than 65535 bytes cannot be sent and are refused by the caller.
binary encodeOpen(const OpenRequest& request);
binary encodeAck();

}  // namespace rtc::impl::dcep

/*
 * Translates data channel control messages between their bytes and the structs of the Control
 * variant, without keeping any state. decode() reports bad input as an Unknown with a reason, and
 * checks the size before each group of reads, since the read helpers index unchecked. The encoders
 * build messages in the layout decode() reads, with integers big-endian.
 */
#include "dcep.hpp"

namespace rtc::impl::dcep {
namespace {

enum : uint8_t { DCEP_ACK = 0x02, DCEP_OPEN = 0x03 };
enum : uint8_t {
    CHANNEL_RELIABLE = 0x00,
    CHANNEL_PARTIAL_RELIABLE_REXMIT = 0x01,
    CHANNEL_PARTIAL_RELIABLE_TIMED = 0x02,
    CHANNEL_UNORDERED = 0x80,
};

// Needs at + 4 <= m.size(). Each byte is widened before its shift, so a top byte of 0x80 or more
// does not land in a sign bit.
uint32_t readU32(const binary& m, size_t at) {
    return uint32_t(m[at]) << 24 | uint32_t(m[at + 1]) << 16 | uint32_t(m[at + 2]) << 8 |
           uint32_t(m[at + 3]);
}

uint16_t readU16(const binary& m, size_t at) {
    return uint16_t(uint16_t(m[at]) << 8 | uint16_t(m[at + 1]));
}

void writeU32(binary& m, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) m[at + size_t(i)] = byte(v >> (24 - 8 * i));
}

void writeU16(binary& m, size_t at, uint16_t v) {
    m[at] = byte(v >> 8);
    m[at + 1] = byte(v);
}

}  // namespace

Control decode(const binary& m) {
    if (m.empty()) return Unknown{"empty control message"};
    switch (uint8_t(m[0])) {
        case DCEP_ACK:
            return Ack{};
        case DCEP_OPEN:
            break;
        default:
            return Unknown{"unknown control message type " + std::to_string(unsigned(m[0]))};
    }
    if (m.size() < kOpenHeader) return Unknown{"truncated open request"};
    size_t labelLength = readU16(m, 8);
    size_t protocolLength = readU16(m, 10);
    // The sum cannot overflow: the largest is 12 + 65535 + 65535 = 131082. Bytes beyond it are
    // ignored.
    if (m.size() < kOpenHeader + labelLength + protocolLength)
        return Unknown{"open request shorter than its label and protocol"};
    OpenRequest r;
    uint8_t type = uint8_t(m[1]);
    uint32_t param = readU32(m, 4);
    r.priority = readU16(m, 2);
    // The top bit and the low seven are independent: type 0x81 with parameter 3 gives an unordered
    // channel with maxRetransmits = 3.
    r.reliability.unordered = (type & CHANNEL_UNORDERED) != 0;
    // Channel types this side does not know are taken as reliable, as the fully reliable type
    // asks the least of either side.
    if ((type & 0x7f) == CHANNEL_PARTIAL_RELIABLE_REXMIT)
        r.reliability.maxRetransmits = param;
    else if ((type & 0x7f) == CHANNEL_PARTIAL_RELIABLE_TIMED)
        r.reliability.maxPacketLifeTime = std::chrono::milliseconds(param);
    const char* text = reinterpret_cast<const char*>(m.data()) + kOpenHeader;
    r.label.assign(text, labelLength);
    r.protocol.assign(text + labelLength, protocolLength);
    return r;
}

binary encodeOpen(const OpenRequest& request) {
    const Reliability& rel = request.reliability;
    uint8_t type = CHANNEL_RELIABLE;
    uint32_t param = 0;
    // The message has room for one limit, so maxRetransmits wins when both are set; with neither,
    // the type stays reliable and the parameter 0.
    if (rel.maxRetransmits) {
        type = CHANNEL_PARTIAL_RELIABLE_REXMIT;
        param = *rel.maxRetransmits;
    } else if (rel.maxPacketLifeTime) {
        type = CHANNEL_PARTIAL_RELIABLE_TIMED;
        param = uint32_t(rel.maxPacketLifeTime->count());
    }
    if (rel.unordered) type |= CHANNEL_UNORDERED;
    binary m(kOpenHeader);
    m[0] = byte(DCEP_OPEN);
    m[1] = byte(type);
    writeU16(m, 2, request.priority);
    writeU32(m, 4, param);
    writeU16(m, 8, uint16_t(request.label.size()));
    writeU16(m, 10, uint16_t(request.protocol.size()));
    for (char c : request.label) m.push_back(byte(c));
    for (char c : request.protocol) m.push_back(byte(c));
    return m;
}

binary encodeAck() {
    return binary{byte(DCEP_ACK)};
}

}  // namespace rtc::impl::dcep

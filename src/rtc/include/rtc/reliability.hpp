// Delivery guarantees and options of a data channel.
#pragma once

#include <chrono>

#include "common.hpp"

namespace rtc {

struct Reliability {
    bool unordered = false;
    optional<std::chrono::milliseconds> maxPacketLifeTime;
    optional<unsigned int> maxRetransmits;
};

struct DataChannelInit {
    Reliability reliability = {};
    bool negotiated = false;
    optional<uint16_t> id = nullopt;
    string protocol = "";
};

}  // namespace rtc

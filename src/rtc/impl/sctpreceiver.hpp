// What arrives on the association, as the connection sees it: the pieces that SCTP hands up are
// put together into messages per stream within the size limit, and control messages are read as
// DCEP. Network thread only; no I/O, so it can be driven piece by piece from outside.
#pragma once

#include <span>
#include <unordered_map>

#include "dcep.hpp"

namespace rtc::impl {

class SctpReceiver {
public:
    struct Message {
        uint32_t ppid;
        binary data;
    };
    // A message above the limit was dropped; reported once for it, when the limit is crossed.
    struct Oversize {
        uint32_t ppid;
        size_t limit;
    };
    using Event = std::variant<Message, dcep::OpenRequest, dcep::Ack, Oversize>;
    struct Received {
        uint16_t stream;
        Event event;
    };

    // Data messages above maxMessage are dropped; streams at or above maxStreams are ignored.
    SctpReceiver(size_t maxMessage, uint16_t maxStreams);

    // One piece of a message on a stream, in the order received; end marks its last piece (end of
    // record). The ppid of a message is that of its first piece. Returns what the piece completes,
    // if anything.
    optional<Received> add(uint16_t stream, uint32_t ppid, std::span<const byte> data, bool end);

    // Bytes held for messages not yet complete.
    size_t pending() const { return mPending; }

private:
    struct Partial {
        uint32_t ppid = 0;
        binary data;
        bool discarding = false;  // the rest of an oversized message, up to its end
    };

    const size_t mMaxMessage;
    const uint16_t mMaxStreams;
    // Only streams with a message under way have an entry.
    std::unordered_map<uint16_t, Partial> mPartials;
    size_t mPending = 0;
};

}  // namespace rtc::impl

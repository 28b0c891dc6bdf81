/*
 * Joins the pieces of each stream's message, checking the size before any byte is copied. An entry
 * in mPartials is either collecting bytes or discarding the rest of an oversized message, and
 * mPending equals the bytes held by the collecting entries. One-piece and joined messages meet at
 * the end of add(), where control messages are decoded and others pass on unread.
 */
#include "sctpreceiver.hpp"

#include "log.hpp"

namespace rtc::impl {

SctpReceiver::SctpReceiver(size_t maxMessage, uint16_t maxStreams)
    : mMaxMessage(maxMessage), mMaxStreams(maxStreams) {}

optional<SctpReceiver::Received> SctpReceiver::add(uint16_t stream, uint32_t ppid,
                                                   std::span<const byte> data, bool end) {
    if (stream >= mMaxStreams) {
        RTC_LOG(Debug, "SCTP: ignoring data on stream " << stream << " beyond the negotiated ones");
        return nullopt;
    }
    binary message;
    auto it = mPartials.find(stream);
    if (it == mPartials.end()) {
        // The usual case, a message in one piece, takes no entry.
        size_t limit = ppid == dcep::PPID_CONTROL ? dcep::kMaxControlMessage : mMaxMessage;
        if (data.size() > limit) {
            // Without this entry the next piece would be taken for the start of a new message.
            // Nothing was stored, so mPending stays as it is.
            if (!end) mPartials.emplace(stream, Partial{ppid, {}, true});
            return Received{stream, Oversize{ppid, limit}};
        }
        if (!end) {
            mPartials.emplace(stream, Partial{ppid, binary(data.begin(), data.end()), false});
            mPending += data.size();
            return nullopt;
        }
        message.assign(data.begin(), data.end());
    } else {
        Partial& partial = it->second;
        ppid = partial.ppid;
        if (partial.discarding) {
            if (end) mPartials.erase(it);
            return nullopt;
        }
        size_t limit = ppid == dcep::PPID_CONTROL ? dcep::kMaxControlMessage : mMaxMessage;
        // A message of exactly the limit passes. With a limit of 10 and 6 bytes held, a piece of 5
        // makes 11: the message is dropped and mPending falls by 6.
        if (partial.data.size() + data.size() > limit) {
            mPending -= partial.data.size();
            if (end) {
                mPartials.erase(it);
            } else {
                partial.discarding = true;
                // The swap frees the memory now; clear() would keep the capacity until the entry
                // goes.
                binary().swap(partial.data);
            }
            return Received{stream, Oversize{ppid, limit}};
        }
        partial.data.insert(partial.data.end(), data.begin(), data.end());
        mPending += data.size();
        if (!end) return nullopt;
        message = std::move(partial.data);
        // Counted from message, since partial.data has been moved from.
        mPending -= message.size();
        mPartials.erase(it);
    }
    if (ppid != dcep::PPID_CONTROL) return Received{stream, Message{ppid, std::move(message)}};
    auto control = dcep::decode(message);
    if (auto* open = std::get_if<dcep::OpenRequest>(&control))
        return Received{stream, std::move(*open)};
    if (std::holds_alternative<dcep::Ack>(control)) return Received{stream, dcep::Ack{}};
    RTC_LOG(Debug, "DCEP: ignoring a control message on stream "
                       << stream << ": " << std::get<dcep::Unknown>(control).reason);
    return nullopt;
}

}  // namespace rtc::impl

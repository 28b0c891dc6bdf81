// Data channel messages as SCTP hands them up: pieces with their stream, PPID and end of record,
// put together by the receiver of the real receive path, and DCEP control messages (open requests
// with hostile lengths, acks, unknown types) among them. The harness keeps what each stream was
// sent since its last end of record and checks every outcome against it: a message is delivered
// whole and unchanged only when within the limit, an oversized one is reported exactly once and
// never delivered, and nothing stays pending once every message has ended.
#include <cstdio>
#include <cstdlib>
#include <map>

#include "FuzzInput.h"
#include "impl/sctpreceiver.hpp"

using rtc::binary;
using rtc::impl::SctpReceiver;
namespace dcep = rtc::impl::dcep;

namespace {

constexpr uint16_t kStreams = 1024;

#define CHECK(ok)                                                                    \
    do {                                                                             \
        if (!(ok)) {                                                                 \
            fprintf(stderr, "rtc_sctp: line %d: %s does not hold\n", __LINE__, #ok); \
            abort();                                                                 \
        }                                                                            \
    } while (0)

uint32_t pickPpid(FuzzInput& in) {
    static constexpr uint32_t kPpids[] = {dcep::PPID_CONTROL,        dcep::PPID_STRING,
                                          dcep::PPID_BINARY_PARTIAL, dcep::PPID_BINARY,
                                          dcep::PPID_STRING_PARTIAL, dcep::PPID_STRING_EMPTY,
                                          dcep::PPID_BINARY_EMPTY,   0};
    uint8_t b = in.Byte();
    if (b == 0xff) return in.Value<uint32_t>();
    return kPpids[b % std::size(kPpids)];
}

uint16_t pickStream(FuzzInput& in) {
    uint8_t b = in.Byte();
    // Mostly a few streams, so that messages interleave; now and then any stream id.
    return b < 0xf0 ? uint16_t(b % 8) : in.Value<uint16_t>();
}

// A DATA_CHANNEL_OPEN whose declared lengths need not match what follows them.
binary openRequest(FuzzInput& in) {
    binary m(dcep::kOpenHeader);
    m[0] = std::byte{3};
    for (size_t i = 1; i < dcep::kOpenHeader; ++i) m[i] = std::byte(in.Byte());
    if (in.Byte() & 1) {
        // Lengths that fit the strings that follow, so that the request is accepted.
        std::string label = in.Piece(), protocol = in.Piece();
        m[8] = std::byte(label.size() >> 8);
        m[9] = std::byte(label.size());
        m[10] = std::byte(protocol.size() >> 8);
        m[11] = std::byte(protocol.size());
        for (char c : label + protocol) m.push_back(std::byte(c));
    } else {
        for (char c : in.Piece()) m.push_back(std::byte(c));
    }
    return m;
}

struct Stream {
    binary sent;              // since the last end of record
    uint32_t ppid = 0;        // of the message under way
    int oversizeReports = 0;  // for the message under way
};

class Harness {
public:
    explicit Harness(size_t limit) : mLimit(limit), mReceiver(limit, kStreams) {}

    void piece(uint16_t stream, uint32_t ppid, const binary& data, bool end) {
        // A stream's entry lasts from the first piece of a message to its end of record.
        auto [it, first] = mStreams.try_emplace(stream);
        Stream& s = it->second;
        if (first) s.ppid = ppid;
        s.sent.insert(s.sent.end(), data.begin(), data.end());
        auto r = mReceiver.add(stream, ppid, data, end);
        size_t limit = s.ppid == dcep::PPID_CONTROL ? dcep::kMaxControlMessage : mLimit;
        bool beyond = stream >= kStreams;
        if (r) {
            CHECK(!beyond && r->stream == stream);
            if (auto* o = std::get_if<SctpReceiver::Oversize>(&r->event)) {
                CHECK(o->limit == limit && o->ppid == s.ppid && s.sent.size() > limit);
                ++s.oversizeReports;
            } else {
                CHECK(end && s.oversizeReports == 0 && s.sent.size() <= limit);
                if (auto* m = std::get_if<SctpReceiver::Message>(&r->event)) {
                    CHECK(s.ppid != dcep::PPID_CONTROL && m->ppid == s.ppid && m->data == s.sent);
                } else {
                    CHECK(s.ppid == dcep::PPID_CONTROL);
                    if (auto* open = std::get_if<dcep::OpenRequest>(&r->event)) {
                        // What was read writes back with the same priority, lengths and
                        // strings (trailing bytes aside), and reads again as the same request.
                        binary again = dcep::encodeOpen(*open);
                        CHECK(again.size() <= s.sent.size());
                        CHECK(std::equal(again.begin() + 8, again.end(), s.sent.begin() + 8));
                        CHECK(again[2] == s.sent[2] && again[3] == s.sent[3]);
                        auto reread = dcep::decode(again);
                        auto* r2 = std::get_if<dcep::OpenRequest>(&reread);
                        CHECK(r2 && r2->label == open->label && r2->protocol == open->protocol &&
                              r2->priority == open->priority &&
                              r2->reliability.unordered == open->reliability.unordered &&
                              r2->reliability.maxRetransmits == open->reliability.maxRetransmits &&
                              r2->reliability.maxPacketLifeTime ==
                                  open->reliability.maxPacketLifeTime);
                    }
                }
            }
        } else if (end && !beyond && s.oversizeReports == 0) {
            // Only a control message that is not open or ack goes without a word.
            CHECK(s.ppid == dcep::PPID_CONTROL && s.sent.size() <= limit);
            CHECK(std::holds_alternative<dcep::Unknown>(dcep::decode(s.sent)));
        }
        CHECK(s.oversizeReports <= 1);
        CHECK(beyond || s.oversizeReports == (s.sent.size() > limit ? 1 : 0));
        if (end) mStreams.erase(stream);
        size_t open = 0;
        for (const auto& [id, st] : mStreams)
            if (id < kStreams && st.oversizeReports == 0) open += st.sent.size();
        CHECK(mReceiver.pending() == open);
    }

private:
    const size_t mLimit;
    SctpReceiver mReceiver;
    std::map<uint16_t, Stream> mStreams;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    // A small limit, so that short inputs reach the oversized paths.
    Harness harness(1 + size_t(in.Byte()) * 16);
    for (int op = 0; op < 256 && !in.Done(); ++op) {
        uint8_t kind = in.Byte();
        uint16_t stream = pickStream(in);
        binary message;
        uint32_t ppid = dcep::PPID_CONTROL;
        switch (kind % 4) {
            case 0: {
                ppid = pickPpid(in);
                size_t length = in.Value<uint16_t>() % 512;
                for (size_t i = 0; i < length && !in.Done(); ++i)
                    message.push_back(std::byte(in.Byte()));
                // A long run now and then: enough to pass the control message limit in two pieces.
                if (uint8_t fill = in.Byte(); fill & 0x80)
                    message.resize(message.size() + size_t(fill & 0x7f) * 1100, std::byte(fill));
                harness.piece(stream, ppid, message, (kind & 0x10) != 0);
                continue;
            }
            case 1:
                message = openRequest(in);
                break;
            case 2:
                message = dcep::encodeAck();
                break;
            default:
                for (char c : in.Piece()) message.push_back(std::byte(c));
                break;
        }
        // The control message in up to three pieces; the last may leave the message open.
        size_t cut1 = message.empty() ? 0 : in.Byte() % (message.size() + 1);
        size_t cut2 =
            cut1 + (message.size() - cut1 == 0 ? 0 : in.Byte() % (message.size() - cut1 + 1));
        binary a(message.begin(), message.begin() + long(cut1));
        binary b(message.begin() + long(cut1), message.begin() + long(cut2));
        binary c(message.begin() + long(cut2), message.end());
        if (!a.empty()) harness.piece(stream, ppid, a, false);
        if (!b.empty()) harness.piece(stream, ppid, b, false);
        harness.piece(stream, ppid, c, (kind & 0x10) == 0);
    }
    return 0;
}

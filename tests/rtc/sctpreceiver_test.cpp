// Reassembly of received pieces into messages, the size limit, and DCEP as read off the wire.
#include "impl/sctpreceiver.hpp"

#include <gtest/gtest.h>

#include "common/CaseName.h"
#include "common/loopback.hpp"

using rtc::binary;
using rtc::impl::SctpReceiver;
namespace dcep = rtc::impl::dcep;

namespace {

// The largest message that still gets through: the cases expect 262144 bytes to be delivered and
// 262145 to be reported as oversized.
constexpr size_t kLimit = 262144;
// Stream ids count from 0, so 1023 is the last one accepted and a piece on 1024 yields nothing.
constexpr uint16_t kStreams = 1024;

struct Piece {
    uint16_t stream;
    uint32_t ppid;
    size_t size;
    // Set on the last piece of a message. Until it comes, later pieces on the same stream belong
    // to the same message.
    bool end;
};

// One line per event: "M <stream> <ppid> <size>", "O <stream> <limit>", "Open <stream> <label>
// <protocol>", "Ack <stream>".
std::string describe(const SctpReceiver::Received& r) {
    std::string s = std::to_string(r.stream);
    if (auto* m = std::get_if<SctpReceiver::Message>(&r.event))
        return "M " + s + " " + std::to_string(m->ppid) + " " + std::to_string(m->data.size());
    if (auto* o = std::get_if<SctpReceiver::Oversize>(&r.event))
        return "O " + s + " " + std::to_string(o->limit);
    if (auto* open = std::get_if<dcep::OpenRequest>(&r.event))
        return "Open " + s + " " + open->label + " " + open->protocol;
    // Whatever is none of the three types above is printed as an Ack, so a new event type needs
    // its own branch before this line.
    return "Ack " + s;
}

// Feeds the pieces (each a run of one byte pattern per message) and collects what comes out; the
// content of every whole message is checked against what its pieces carried.
std::vector<std::string> feed(SctpReceiver& receiver, const std::vector<Piece>& pieces) {
    std::vector<std::string> out;
    std::map<uint16_t, binary> sent;  // the message under way on each stream
    unsigned seed = 0;
    for (const auto& p : pieces) {
        // The seed moves on with each piece, even within one message, while whole keeps the bytes
        // in the order they were fed.
        binary data = rtctest::pattern(p.size, ++seed);
        auto& whole = sent[p.stream];
        whole.insert(whole.end(), data.begin(), data.end());
        auto r = receiver.add(p.stream, p.ppid, data, p.end);
        // Nothing comes back for an unfinished message, for the rest of one already reported as
        // oversized, or for a stream out of range.
        if (r) {
            out.push_back(describe(*r));
            if (auto* m = std::get_if<SctpReceiver::Message>(&r->event)) {
                // This works only because the current piece was appended to whole before add was
                // called.
                EXPECT_TRUE(m->data == whole) << out.back();
            }
        }
        // Cleared at the end of dropped messages too. Otherwise their bytes would be counted into
        // the next message on the stream and the comparison would fail.
        if (p.end) whole.clear();
    }
    return out;
}

struct AssemblyCase {
    const char* name;
    std::vector<Piece> pieces;
    std::vector<std::string> expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// AssemblyCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const AssemblyCase& c, std::ostream* os) {
    *os << c.name;
}

class AssemblyTest : public ::testing::TestWithParam<AssemblyCase> {};

TEST_P(AssemblyTest, DeliversWholeMessagesAndDropsOversizedOnesUpToTheirEnd) {
    SctpReceiver receiver(kLimit, kStreams);
    EXPECT_EQ(feed(receiver, GetParam().pieces), GetParam().expected);
    // Also holds for the piece on stream 65535, whose message never ends: data for a refused
    // stream must not be kept.
    EXPECT_EQ(receiver.pending(), 0u);
}

// The sizes sit around the limit: 100000 + 100000 + 62144 is exactly 262144 and passes, while
// 262144 + 1 does not. An oversized message gives one "O" line, at the piece that crosses the
// limit, and the rest is swallowed up to its end. In StreamsKeptApart the two open messages hold
// 400000 bytes together, yet stream 2 still completes at 262144; only stream 3, with 270000, is
// dropped.
INSTANTIATE_TEST_SUITE_P(
    Cases, AssemblyTest,
    ::testing::Values(
        AssemblyCase{"OnePiece", {{2, 53, 1000, true}}, {"M 2 53 1000"}},
        // The first piece's PPID names the message.
        AssemblyCase{"ThreePieces",
                     {{2, 51, 100000, false}, {2, 51, 100000, false}, {2, 53, 62144, true}},
                     {"M 2 51 262144"}},
        // A peer that ignores our limit: 600000 bytes read in buffer-sized pieces, then a
        // normal message on the same stream.
        AssemblyCase{"OversizedInPiecesThenNormal",
                     {{2, 53, 262144, false},
                      {2, 53, 262144, false},
                      {2, 53, 75712, true},
                      {2, 53, 5000, true}},
                     {"O 2 262144", "M 2 53 5000"}},
        AssemblyCase{"OversizedInOnePiece",
                     {{2, 53, 262145, true}, {2, 51, 10, true}},
                     {"O 2 262144", "M 2 51 10"}},
        AssemblyCase{"OversizedFirstPieceThenTail",
                     {{2, 53, 300000, false}, {2, 53, 10, true}, {2, 53, 10, true}},
                     {"O 2 262144", "M 2 53 10"}},
        AssemblyCase{"LimitCrossedByTheLastPiece",
                     {{2, 53, 262144, false}, {2, 53, 1, true}, {2, 53, 7, true}},
                     {"O 2 262144", "M 2 53 7"}},
        AssemblyCase{"ExactlyTheLimitInPieces",
                     {{2, 53, 131072, false}, {2, 53, 131072, true}},
                     {"M 2 53 262144"}},
        AssemblyCase{"StreamsKeptApart",
                     {{2, 53, 200000, false},
                      {3, 51, 200000, false},
                      {2, 53, 62144, true},
                      {3, 51, 70000, true},
                      {3, 51, 4, true}},
                     {"M 2 53 262144", "O 3 262144", "M 3 51 4"}},
        AssemblyCase{"StreamsBeyondTheNegotiatedOnes",
                     {{1024, 53, 10, true}, {65535, 53, 10, false}, {1023, 53, 10, true}},
                     {"M 1023 53 10"}}),
    qmtest::CaseName());

// Takes ints because std::byte has no implicit conversion from numbers. The tail is appended
// without a terminating zero.
binary bytes(std::initializer_list<int> values, const std::string& tail = "") {
    binary b;
    for (int v : values) b.push_back(std::byte(v));
    for (char c : tail) b.push_back(std::byte(c));
    return b;
}

struct ControlCase {
    const char* name;
    binary message;
    std::string expected;  // empty: ignored
};

void PrintTo(const ControlCase& c, std::ostream* os) {
    *os << c.name;
}

class ControlTest : public ::testing::TestWithParam<ControlCase> {};

TEST_P(ControlTest, ReadsOpenAndAckAndIgnoresTheRest) {
    SctpReceiver receiver(kLimit, kStreams);
    auto r = receiver.add(4, dcep::PPID_CONTROL, GetParam().message, true);
    // describe never returns an empty string, so "" can only mean that no event came back.
    EXPECT_EQ(r ? describe(*r) : "", GetParam().expected);
    // The stream carries data as before.
    auto next = receiver.add(4, dcep::PPID_STRING, bytes({'x'}), true);
    // Has to be an ASSERT, since the next line dereferences the result.
    ASSERT_TRUE(next);
    EXPECT_EQ(describe(*next), "M 4 51 1");
}

// The last four bytes of the 12-byte open header are two big-endian lengths: 0, 4, 0, 3 splits
// "chatxyz" into the label "chat" and the protocol "xyz". With 1 and 1, "abc" gives "a" and "b",
// and the "c" is left over without harm. A length of 0xffff reaches far past the text, and the
// truncated header has only 11 bytes, so these give no event.
INSTANTIATE_TEST_SUITE_P(
    Cases, ControlTest,
    ::testing::Values(ControlCase{"Open", bytes({3, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 3}, "chatxyz"),
                                  "Open 4 chat xyz"},
                      ControlCase{"OpenWithTrailingBytes",
                                  bytes({3, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1}, "abc"), "Open 4 a b"},
                      ControlCase{"OpenLabelLongerThanTheMessage",
                                  bytes({3, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0}, "short"), ""},
                      ControlCase{"OpenProtocolLongerThanTheMessage",
                                  bytes({3, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0xff, 0xff}, "ab"), ""},
                      ControlCase{"OpenTruncatedHeader", bytes({3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
                                  ""},
                      ControlCase{"Ack", bytes({2}), "Ack 4"},
                      ControlCase{"UnknownType", bytes({9, 1, 2, 3}), ""},
                      ControlCase{"Empty", bytes({}), ""}),
    qmtest::CaseName());

TEST(Control, OversizedControlMessageIsDroppedWhole) {
    SctpReceiver receiver(1000, kStreams);  // a small data limit leaves control messages alone
    // Both strings have the greatest length a 16-bit field can express, 65535, so the text alone
    // is 131070 bytes, far above the data limit of 1000.
    binary open = dcep::encodeOpen({{}, 0, std::string(0xffff, 'l'), std::string(0xffff, 'p')});
    std::span<const std::byte> all(open);
    EXPECT_FALSE(receiver.add(6, dcep::PPID_CONTROL, all.first(70000), false));
    auto r = receiver.add(6, dcep::PPID_CONTROL, all.subspan(70000), true);
    ASSERT_TRUE(r);
    EXPECT_EQ(std::get<dcep::OpenRequest>(r->event).label.size(), 0xffffu);

    // One byte over the limit for control messages. The report comes at once, although the message
    // has not ended, and names that limit instead of 1000.
    binary huge(dcep::kMaxControlMessage + 1, std::byte{3});
    r = receiver.add(6, dcep::PPID_CONTROL, huge, false);
    ASSERT_TRUE(r);
    EXPECT_EQ(describe(*r), "O 6 " + std::to_string(dcep::kMaxControlMessage));
    // The same bytes make an Ack on the next call. Here they still belong to the dropped message,
    // and their end flag frees the stream.
    EXPECT_FALSE(receiver.add(6, dcep::PPID_CONTROL, bytes({2}), true));  // its tail
    r = receiver.add(6, dcep::PPID_CONTROL, bytes({2}), true);
    ASSERT_TRUE(r);
    EXPECT_EQ(describe(*r), "Ack 6");
}

TEST(Control, OpenRequestRoundTripsEveryReliability) {
    using namespace std::chrono_literals;
    // The first entry keeps its defaults, and no entry sets both a retransmit count and a
    // lifetime.
    std::vector<rtc::Reliability> cases(6);
    cases[1].unordered = true;
    cases[2].maxRetransmits = 0;
    cases[3].maxRetransmits = 7;
    cases[3].unordered = true;
    cases[4].maxPacketLifeTime = 1500ms;
    // The largest value 32 bits can hold; a narrower or signed field on the way would change it.
    cases[5].maxPacketLifeTime = std::chrono::milliseconds(0xffffffffu);
    cases[5].unordered = true;
    for (size_t i = 0; i < cases.size(); ++i) {
        // Kept in a variable because open points into it for the rest of the loop body.
        auto decoded = dcep::decode(dcep::encodeOpen({cases[i], 256, "label", "proto"}));
        auto* open = std::get_if<dcep::OpenRequest>(&decoded);
        ASSERT_TRUE(open) << i;
        EXPECT_EQ(open->reliability.unordered, cases[i].unordered) << i;
        EXPECT_EQ(open->reliability.maxRetransmits, cases[i].maxRetransmits) << i;
        EXPECT_EQ(open->reliability.maxPacketLifeTime, cases[i].maxPacketLifeTime) << i;
        // 256 is 0x0100, so losing the high byte would turn it into 0.
        EXPECT_EQ(open->priority, 256) << i;
        EXPECT_EQ(open->label, "label");
        EXPECT_EQ(open->protocol, "proto");
    }
}

}  // namespace

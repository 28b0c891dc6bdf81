// The SCTP association's wire behaviour between two rtc peers, and the checksum it writes.
#include <gtest/gtest.h>
#include <usrsctp.h>

#include <random>
#include <thread>

#include "impl/crc32c.hpp"
#include "loopback.hpp"

using namespace std::chrono_literals;
using rtctest::LoopbackPair;
using rtctest::negotiated;
using rtctest::pattern;

namespace {

TEST(SctpChecksum, MatchesUsrsctpForEveryLengthAndAlignment) {
    std::mt19937 random(7);
    std::vector<uint8_t> buffer(1300);
    for (auto& b : buffer) b = uint8_t(random());
    for (size_t offset : {0, 1, 3, 7})
        for (size_t size = 0; size + offset <= buffer.size(); size += size < 40 ? 1 : 97)
            ASSERT_EQ(rtc::impl::sctpChecksum(buffer.data() + offset, size),
                      usrsctp_crc32c(buffer.data() + offset, size))
                << "size " << size << " offset " << offset;
    // The CRC-32C check value (RFC 3720, "123456789").
    EXPECT_EQ(rtc::impl::sctpChecksum("123456789", 9), 0xe3069283u);
}

sctpstat stats() {
    sctpstat s{};
    usrsctp_get_stat(&s);
    return s;
}

// A sender that sends only a few packets for each acknowledgement stalls on a receiver that
// waits for more packets than that before acknowledging.
TEST(SctpAcknowledgement, ReceiverAcknowledgesAtLeastEverySecondPacket) {
    LoopbackPair pair;
    auto tx = pair.offerer->createDataChannel("bulk", negotiated(2));
    auto rx = pair.answerer->createDataChannel("bulk", negotiated(2));
    constexpr size_t kMessages = 16, kSize = 65536;
    size_t received = 0;
    bool open = false;
    rx->onMessage([&](rtc::binary) { pair.waiter.update([&] { ++received; }); }, nullptr);
    tx->onOpen([&] { pair.waiter.update([&] { open = true; }); });
    ASSERT_TRUE(pair.waiter.wait([&] { return open; }));
    // Both peers share this process's counters; only the receiver acknowledges data here.
    sctpstat before = stats();
    for (size_t i = 0; i < kMessages; ++i) ASSERT_TRUE(tx->send(pattern(kSize, unsigned(i))));
    ASSERT_TRUE(pair.waiter.wait([&] { return received == kMessages; }, 60s));
    // The last acknowledgements may still be on their way.
    std::this_thread::sleep_for(300ms);
    sctpstat after = stats();
    uint32_t packets = after.sctps_recvpktwithdata - before.sctps_recvpktwithdata;
    uint32_t sacks = after.sctps_sendsacks - before.sctps_sendsacks;
    EXPECT_GE(packets, kMessages * kSize / 1200);
    EXPECT_GE(double(sacks) / packets, 0.45)
        << sacks << " acknowledgements for " << packets << " packets";
    rx->resetCallbacks();
    tx->resetCallbacks();
}

}  // namespace

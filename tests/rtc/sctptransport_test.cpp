// The SCTP association's wire behaviour between two rtc peers.
#include <gtest/gtest.h>
#include <usrsctp.h>

#include <thread>

#include "loopback.hpp"

using namespace std::chrono_literals;
using rtctest::LoopbackPair;
using rtctest::negotiated;
using rtctest::pattern;

namespace {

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
    EXPECT_GE(double(sacks) / packets, 0.45) << sacks << " acknowledgements for " << packets
                                             << " packets";
    rx->resetCallbacks();
    tx->resetCallbacks();
}

}  // namespace

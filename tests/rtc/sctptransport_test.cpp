// The SCTP association's wire behaviour between two rtc peers, and the checksum it writes.
#include <gtest/gtest.h>
#include <usrsctp.h>

#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "common/loopback.hpp"
#include "impl/crc32c.hpp"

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

// Reading pauses once the callbacks have 256 messages to take, however small they are (each one
// is a task waiting on the callback thread), and every message arrives once they are taken.
TEST(SctpReadingBudget, PausesAtTheMessageCountAndResumesOnceTaken) {
    std::mutex lock;
    std::vector<std::string> paused;
    rtc::InitLogger(rtc::LogLevel::Verbose, [&](rtc::LogLevel, std::string line) {
        if (line.find("reading paused") == std::string::npos) return;
        std::lock_guard l(lock);
        paused.push_back(std::move(line));
    });
    std::shared_ptr<void> quietAtExit(nullptr, [](void*) { rtc::InitLogger(rtc::LogLevel::None); });

    LoopbackPair pair;
    auto tx = pair.offerer->createDataChannel("tiny", negotiated(2));
    auto rx = pair.answerer->createDataChannel("tiny", negotiated(2));
    constexpr size_t kMessages = 2000;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    size_t received = 0;
    bool open = false;
    rx->onMessage(
        [&, released](rtc::binary) {
            released.wait();
            pair.waiter.update([&] { ++received; });
        },
        nullptr);
    std::shared_ptr<void> releaseAtExit(nullptr, [&](void*) {
        if (released.wait_for(0s) != std::future_status::ready) release.set_value();
    });
    tx->onOpen([&] { pair.waiter.update([&] { open = true; }); });
    ASSERT_TRUE(pair.waiter.wait([&] { return open; }));
    for (size_t i = 0; i < kMessages; ++i) ASSERT_TRUE(tx->send(pattern(10, unsigned(i))));

    std::string first;
    for (int i = 0; i < 1000 && first.empty(); ++i) {
        std::this_thread::sleep_for(10ms);
        std::lock_guard l(lock);
        if (!paused.empty()) first = paused.front();
    }
    EXPECT_NE(first.find("in 256 messages"), std::string::npos) << first;
    releaseAtExit.reset();
    ASSERT_TRUE(pair.waiter.wait([&] { return received == kMessages; }, 60s));
    rx->resetCallbacks();
    tx->resetCallbacks();
}

}  // namespace

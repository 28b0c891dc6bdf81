// The WAN relay: its path model on a virtual clock, and the program forwarding real datagrams
// between two sockets, with its commands and counters.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pipe.hpp"
#include "subprocess.hpp"

using namespace qm::relay;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

constexpr int64_t kMs = 1000000;

std::vector<uint8_t> stunMessage(uint8_t type0 = 0x00, uint8_t type1 = 0x01) {
    std::vector<uint8_t> m = {type0, type1, 0x00, 0x04, 0x21, 0x12, 0xa4, 0x42};
    m.resize(24, 0x07);  // 12-byte transaction id, then a 4-byte attribute body
    return m;
}

TEST(UdpRelayPipe, ClassifiesStun) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        bool stun;
    };
    auto badCookie = stunMessage();
    badCookie[7] = 0x43;
    auto longerThanDatagram = stunMessage();
    longerThanDatagram[3] = 0x08;
    auto dtls = stunMessage(0x16, 0xfe);
    auto truncated = stunMessage();
    truncated.resize(19);  // a DTLS handshake record's first bytes
    const std::vector<Case> cases = {
        {"binding request", stunMessage(0x00, 0x01), true},
        {"binding success answer", stunMessage(0x01, 0x01), true},
        {"DTLS record", dtls, false},
        {"wrong magic cookie", badCookie, false},
        {"length past the datagram", longerThanDatagram, false},
        {"shorter than a header", truncated, false},
    };
    for (const auto& c : cases) EXPECT_EQ(isStun(c.bytes.data(), c.bytes.size()), c.stun) << c.what;
}

TEST(UdpRelayPipe, DelaysSerialisesAndDropsAtTheQueueTail) {
    PipeConfig config;
    config.delayNs = 25 * kMs;
    config.rateBitsPerSec = 8e6;  // 1 byte a microsecond
    config.queueBytes = 3000;
    Pipe pipe(config, 1);
    int64_t due = 0;
    // Three 1000-byte packets at once fill the queue and leave 1, 2 and 3 ms later, plus the delay.
    for (int i = 1; i <= 3; ++i) {
        ASSERT_EQ(pipe.admit(0, 1000, false, due), Verdict::Pass);
        EXPECT_EQ(due, i * kMs + 25 * kMs);
    }
    EXPECT_EQ(pipe.admit(0, 1000, false, due), Verdict::DropQueue);
    // Half a millisecond later 2,500 bytes still wait: 500 fit, 1000 do not.
    EXPECT_EQ(pipe.admit(kMs / 2, 1000, false, due), Verdict::DropQueue);
    ASSERT_EQ(pipe.admit(kMs / 2, 500, false, due), Verdict::Pass);
    EXPECT_EQ(due, 3 * kMs + kMs / 2 + 25 * kMs);
    // Once the bottleneck is idle a packet only pays its own time and the delay.
    ASSERT_EQ(pipe.admit(10 * kMs, 1000, false, due), Verdict::Pass);
    EXPECT_EQ(due, 11 * kMs + 25 * kMs);
    const auto& c = pipe.counters();
    EXPECT_EQ(c.in, 7u);
    EXPECT_EQ(c.droppedQueue, 2u);
    EXPECT_EQ(c.maxQueueBytes, 3000u);
}

TEST(UdpRelayPipe, LossFollowsTheRatioAndTheSeed) {
    PipeConfig config;
    config.rateBitsPerSec = 0;
    config.lossRatio = 0.01;
    auto verdicts = [&](uint64_t seed) {
        Pipe pipe(config, seed);
        std::vector<bool> lost;
        int64_t due;
        for (int i = 0; i < 100000; ++i)
            lost.push_back(pipe.admit(i, 100, false, due) == Verdict::DropLoss);
        return lost;
    };
    auto first = verdicts(7);
    auto count = std::count(first.begin(), first.end(), true);
    EXPECT_GT(count, 800);
    EXPECT_LT(count, 1200);
    EXPECT_EQ(first, verdicts(7));
    EXPECT_NE(first, verdicts(8));
}

TEST(UdpRelayPipe, DropsTheNextStunMessagesWithinTheirWindow) {
    PipeConfig config;
    config.rateBitsPerSec = 0;
    Pipe pipe(config, 1);
    auto m = stunMessage();
    int64_t due;
    pipe.dropStun(2, 0);
    EXPECT_EQ(pipe.admit(0, 500, false, due), Verdict::Pass);  // data is not STUN
    EXPECT_EQ(pipe.admit(1, m.size(), true, due), Verdict::DropStun);
    EXPECT_EQ(pipe.admit(2, m.size(), true, due), Verdict::DropStun);
    EXPECT_EQ(pipe.admit(3, m.size(), true, due), Verdict::Pass);
    // A window ends the drop before its count is reached.
    pipe.dropStun(100, 10 * kMs);
    EXPECT_EQ(pipe.admit(9 * kMs, m.size(), true, due), Verdict::DropStun);
    EXPECT_EQ(pipe.admit(10 * kMs, m.size(), true, due), Verdict::Pass);
    EXPECT_EQ(pipe.counters().droppedStun, 3u);
    EXPECT_EQ(pipe.counters().stun, 5u);
}

TEST(UdpRelayPipe, LatenessQuantiles) {
    Lateness l;
    for (int i = 0; i < 99; ++i) l.add(5000);  // 5 µs
    l.add(3 * kMs);
    EXPECT_EQ(l.maxNs(), 3 * kMs);
    EXPECT_EQ(l.quantileNs(0.99), 10000);  // the upper edge of the first 10 µs bucket
    EXPECT_EQ(l.quantileNs(1.0), 3 * kMs);
    EXPECT_EQ(l.countAtLeast(kMs), 1u);
    EXPECT_EQ(l.countAtLeast(0), 100u);
}

// Two peers' sockets on loopback with the relay program between them.
class UdpRelayProgram : public ::testing::Test {
protected:
    struct Socket {
        int fd = -1;
        uint16_t port = 0;
    };

    Socket open() {
        Socket s;
        s.fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(s.fd, reinterpret_cast<sockaddr*>(&a), &len);
        s.port = ntohs(a.sin_port);
        mFds.push_back(s.fd);
        return s;
    }

    void start(const std::vector<std::string>& flags) {
        std::vector<std::string> argv = {QM_UDP_RELAY, "--no-rt", "--target-a",
                                         "127.0.0.1:" + std::to_string(a.port)};
        argv.insert(argv.end(), flags.begin(), flags.end());
        relay.emplace(argv);
        auto ready = relay->waitFor("{", 10s);
        ASSERT_TRUE(ready);
        auto j = json::parse(*ready);
        faceA = j["a"];
        faceB = j["b"];
    }

    void send(const Socket& from, uint16_t port, const std::vector<uint8_t>& bytes) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        sendto(from.fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }

    // The next datagram on s and the port it came from (a generous time-out, never a measure).
    std::optional<std::pair<std::vector<uint8_t>, uint16_t>> receive(const Socket& s) {
        pollfd p{s.fd, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1) return std::nullopt;
        std::vector<uint8_t> buffer(2048);
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(s.fd, buffer.data(), buffer.size(), 0,
                             reinterpret_cast<sockaddr*>(&from), &len);
        buffer.resize(size_t(std::max<ssize_t>(n, 0)));
        return std::make_pair(buffer, ntohs(from.sin_port));
    }

    json command(const std::string& line) {
        relay->writeLine(line);
        auto answer = relay->waitFor("{", 10s);
        return answer ? json::parse(*answer) : json();
    }

    void TearDown() override {
        for (int fd : mFds) close(fd);
    }

    std::vector<int> mFds;  // before the sockets, which it records
    Socket a = open(), b = open();
    std::optional<rtctest::Subprocess> relay;
    uint16_t faceA = 0, faceB = 0;
};

TEST_F(UdpRelayProgram, ForwardsBothWaysFromTheOtherFaceAndRefusesStrangers) {
    start({"--delay-ms", "5"});
    std::vector<uint8_t> hello = {'d', 'a', 't', 'a'};
    send(b, faceA, hello);  // B learns nothing: the relay learns B's address from this
    auto got = receive(a);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, hello);
    EXPECT_EQ(got->second, faceB);  // A sees it coming from the address B has for A
    send(a, faceB, {'r', 'e'});
    got = receive(b);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->second, faceA);
    Socket stranger = open();
    send(stranger, faceA, {'x'});
    send(b, faceA, {'y'});
    got = receive(a);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, std::vector<uint8_t>{'y'});

    auto s = command("stats");
    EXPECT_EQ(s["foreign"], 1);
    EXPECT_EQ(s["b_to_a"]["in"], 2);
    EXPECT_EQ(s["b_to_a"]["out"], 2);
    EXPECT_EQ(s["a_to_b"]["out"], 1);
    EXPECT_EQ(s["a_to_b"]["bytes_out"], 2);
}

TEST_F(UdpRelayProgram, CommandsDropStunAndCutThePath) {
    start({"--drop-stun", "1"});
    auto stun = stunMessage();
    // STUN before the first other packet is the connection being set up: it passes.
    send(b, faceA, stun);
    ASSERT_TRUE(receive(a));
    send(b, faceA, {0x17, 0xfe});  // DTLS application data: the connection is up
    ASSERT_TRUE(receive(a));
    // The first STUN message after it is dropped; order shows it, as the second one comes first.
    auto second = stunMessage(0x01, 0x01);
    send(b, faceA, stun);
    send(b, faceA, second);
    auto got = receive(a);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, second);

    EXPECT_EQ(command("drop-stun 2 0 a2b")["ok"], true);
    send(a, faceB, stun);
    send(a, faceB, stun);
    send(a, faceB, {0x17, 0xfe, 0x01});
    got = receive(b);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first.size(), 3u);

    EXPECT_EQ(command("blackhole on")["ok"], true);
    send(b, faceA, {'c', 'u', 't'});
    // The relay reads its commands and its sockets in one loop, in either order: the cut packet
    // must have been taken in before the path comes back.
    for (int i = 0; i < 200 && command("stats")["b_to_a"]["dropped_loss"] != 1; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(command("blackhole off")["ok"], true);
    send(b, faceA, {'o', 'k'});
    got = receive(a);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, (std::vector<uint8_t>{'o', 'k'}));

    EXPECT_EQ(command("drop-stun many")["ok"], false);
    EXPECT_EQ(command("target c 1.2.3.4:5")["ok"], false);
    EXPECT_EQ(command("loss 101")["ok"], false);
    relay->writeLine("quit");
    auto final = relay->waitFor("{", 10s);
    ASSERT_TRUE(final);
    auto f = json::parse(*final);
    EXPECT_EQ(f["event"], "final");
    EXPECT_EQ(f["b_to_a"]["dropped_stun"], 1);
    EXPECT_EQ(f["a_to_b"]["dropped_stun"], 2);
    EXPECT_EQ(f["b_to_a"]["dropped_loss"], 1);
    for (const char* dir : {"a_to_b", "b_to_a"}) {
        auto& d = f[dir];
        EXPECT_EQ(d["in"].get<int>(), d["out"].get<int>() + d["dropped_stun"].get<int>() +
                                          d["dropped_loss"].get<int>() + d["in_flight"].get<int>())
            << dir;
    }
}

}  // namespace

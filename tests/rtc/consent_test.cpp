// A connection outlives lost checks of its selected pair, and still ends when the peer stops
// answering them altogether. The two peers reach each other only through a relay in this process
// that can hold back ICE's STUN messages while DTLS goes on through.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <thread>
#include <vector>

#include "common/loopback.hpp"
#include "pipe.hpp"

using namespace std::chrono_literals;

namespace {

// Each peer knows the other by one of the relay's two ports. A datagram that comes in on the
// offerer's side goes out of the answerer's side to the answerer's real address, and back.
class Relay {
public:
    explicit Relay(const std::string& host) {
        for (auto& side : mSides) {
            side.fd = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            inet_pton(AF_INET, host.c_str(), &a.sin_addr);
            bind(side.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
            socklen_t len = sizeof a;
            getsockname(side.fd, reinterpret_cast<sockaddr*>(&a), &len);
            side.port = ntohs(a.sin_port);
        }
        mThread = std::thread([this] { run(); });
    }
    ~Relay() {
        uint64_t one = 1;
        (void)!write(mStop, &one, sizeof one);
        mThread.join();
        for (auto& side : mSides) close(side.fd);
        close(mStop);
    }

    // The candidate as the other peer must see it: the first UDP host candidate of a side
    // becomes the relay's port for that side; every other candidate is dropped.
    std::string rewrite(bool fromOfferer, const std::string& text) {
        std::istringstream in(text.substr(text.find("candidate:")));
        std::vector<std::string> w{std::istream_iterator<std::string>(in), {}};
        Side& own = mSides[fromOfferer ? 0 : 1];
        if (w.size() < 8 || w[2] != "UDP" || w[7] != "host" || w[4].find(':') != std::string::npos)
            return {};
        std::lock_guard lock(mMutex);
        if (own.real.sin_port != 0) return {};
        own.real.sin_family = AF_INET;
        inet_pton(AF_INET, w[4].c_str(), &own.real.sin_addr);
        own.real.sin_port = htons(uint16_t(std::stoi(w[5])));
        // The offerer's candidate is reached at the port the answerer's datagrams come out of.
        w[5] = std::to_string(mSides[fromOfferer ? 1 : 0].port);
        std::string out;
        for (auto& x : w) out += (out.empty() ? "" : " ") + x;
        return out;
    }

    std::atomic<bool> holdStun{false};
    std::atomic<unsigned> stunHeld{0}, forwarded{0};

private:
    struct Side {
        int fd = -1;
        uint16_t port = 0;
        sockaddr_in real{};  // the peer's own address, learnt from its candidate
    };

    void run() {
        pollfd fds[3] = {{mSides[0].fd, POLLIN, 0}, {mSides[1].fd, POLLIN, 0}, {mStop, POLLIN, 0}};
        unsigned char buf[65536];
        while (poll(fds, 3, -1) >= 0 && !(fds[2].revents & POLLIN)) {
            for (int i = 0; i < 2; ++i) {
                if (!(fds[i].revents & POLLIN)) continue;
                ssize_t n = recv(mSides[i].fd, buf, sizeof buf, 0);
                if (n <= 0) continue;
                if (holdStun && qm::relay::isStun(buf, size_t(n))) {
                    ++stunHeld;
                    continue;
                }
                // Side 0 stands for the answerer to the offerer: what comes in there goes out of
                // side 1 to the answerer, and the other way round.
                sockaddr_in to;
                {
                    std::lock_guard lock(mMutex);
                    to = mSides[1 - i].real;
                }
                if (to.sin_port == 0) continue;
                sendto(mSides[1 - i].fd, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&to),
                       sizeof to);
                ++forwarded;
            }
        }
    }

    Side mSides[2];
    std::mutex mMutex;
    int mStop = eventfd(0, 0);
    std::thread mThread;
};

std::string withoutCandidates(std::string sdp) {
    std::string out;
    std::istringstream in(sdp);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("a=candidate:", 0) != 0) out += line + "\n";
    return out;
}

TEST(Consent, ConnectionOutlivesLostChecksAndEndsWhenTheyStayUnanswered) {
    const std::string host = rtctest::hostAddress();
    if (host.empty()) GTEST_SKIP() << "no non-loopback IPv4 address to run a relay on";
    Relay relay(host);
    rtctest::LoopbackPair pair;
    pair.mungeOffer = withoutCandidates;
    pair.mungeAnswer = withoutCandidates;
    pair.mungeCandidate = [&](bool fromOfferer, std::string c) {
        return relay.rewrite(fromOfferer, c);
    };
    std::atomic<size_t> received{0};
    auto a = pair.offerer->createDataChannel("c", rtctest::negotiated(1));
    auto b = pair.answerer->createDataChannel("c", rtctest::negotiated(1));
    b->onMessage([&](rtc::message_variant) { ++received; });
    pair.offerer->setLocalDescription();
    ASSERT_TRUE(pair.waitConnected());
    ASSERT_TRUE(pair.waiter.wait([&] { return a->isOpen(); }));

    using State = rtc::PeerConnection::State;
    auto connected = [&] {
        std::lock_guard lock(pair.waiter.mutex());
        return pair.offererState == State::Connected && pair.answererState == State::Connected;
    };
    // 25 s of unanswered checks: several in each direction, and past the 10 s after which the
    // connection used to be given up.
    relay.holdStun = true;
    const auto held = std::chrono::steady_clock::now();
    for (int i = 0; i < 25; ++i) {
        std::this_thread::sleep_for(1s);
        a->send(rtctest::pattern(1000, i));
        ASSERT_TRUE(connected()) << "given up after " << i + 1 << " s of lost checks";
    }
    EXPECT_GE(relay.stunHeld.load(), 6u);
    EXPECT_TRUE(pair.waiter.wait([&] { return received.load() == 25; }, 10s)) << received;

    // The checks go unanswered for good: the connection ends, but not before the 30 s a peer's
    // consent lasts.
    EXPECT_TRUE(pair.waiter.wait(
        [&] {
            return pair.offererState != State::Connected || pair.answererState != State::Connected;
        },
        60s));
    EXPECT_GE(std::chrono::steady_clock::now() - held, 30s);
    EXPECT_GT(relay.forwarded.load(), 0u);
}

}  // namespace

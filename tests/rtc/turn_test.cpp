// Relay-only connections through a local TURN server (coturn), over UDP and TCP to the server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "common/Sandbox.h"
#include "common/loopback.hpp"
#include "subprocess.hpp"

using namespace std::chrono_literals;

namespace {

// Binds to port 0, which makes the kernel pick an unused loopback TCP port, and reads the choice
// back with getsockname. The socket is closed before returning, because the server has to bind
// that port itself.
int freePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

// Each test gets a TURN server process of its own. Members are destroyed in reverse order, so the
// server goes before the directory that holds its files.
class TurnTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (access("/usr/bin/turnserver", X_OK) != 0)
            GTEST_SKIP() << "coturn is not installed (scripts/setup installs it)";
        host = rtctest::hostAddress();
        if (host.empty()) GTEST_SKIP() << "no non-loopback IPv4 address to run a relay on";
        port = freePort();
        // Gives test processes that run side by side separate relay ranges of 100 ports. With pid
        // 12345 the remainder is 145, so the range is 55500 to 55599; the highest possible port is
        // 60999.
        int relayBase = 41000 + (getpid() % 200) * 100;
        ASSERT_FALSE(dir.path().empty());
        const std::string scratch = dir / "turn";
        // The user and password here must match those in the URLs of the test cases.
        server = std::make_unique<rtctest::Subprocess>(std::vector<std::string>{
            "/usr/bin/turnserver", "-n", "--listening-ip=" + host, "--relay-ip=" + host,
            "--listening-port=" + std::to_string(port), "--lt-cred-mech", "--user=alice:s3cret",
            "--realm=quillmere.test", "--no-tls", "--no-dtls", "--no-cli", "--allow-loopback-peers",
            "--min-port=" + std::to_string(relayBase),
            "--max-port=" + std::to_string(relayBase + 99), "--log-file=" + scratch + ".log",
            "--simple-log", "--db=" + scratch + ".db", "--pidfile=" + scratch + ".pid"});
        // The log goes to a file: a pipe nobody reads would stall the server once full.
        bool ready = false;
        // Polls the log for up to 30 seconds, reopening it each time. A log that does not exist
        // yet reads as empty text and just means another turn.
        for (int i = 0; i < 300 && !ready; ++i) {
            std::this_thread::sleep_for(100ms);
            std::ifstream in(scratch + ".log");
            std::stringstream text;
            text << in.rdbuf();
            ready = text.str().find("Relay ports initialization done") != std::string::npos;
        }
        ASSERT_TRUE(ready) << "the TURN server did not start";
        std::this_thread::sleep_for(200ms);  // listeners start right after the relay ports
    }

    // Also runs after a skip in SetUp, when server is still null and the reset does nothing.
    void TearDown() override { server.reset(); }

    const qmtest::TempDir dir;  // the server's log, database and pid file
    std::string host;
    int port = 0;
    std::unique_ptr<rtctest::Subprocess> server;
};

struct RelayCase {
    const char* name;
    std::vector<std::string> urls;  // "PORT" is replaced by the server's port
};

TEST_F(TurnTest, RelayOnlyConnectionsCarryData) {
    const std::vector<RelayCase> cases = {
        {"turn over UDP", {"turn:alice:s3cret@HOST:PORT"}},
        {"turn over TCP", {"turn:alice:s3cret@HOST:PORT?transport=tcp"}},
        // The node's list: STUN, TURN and a TLS relay that is skipped.
        {"node's three servers",
         {"stun:HOST:PORT", "turn:alice:s3cret@HOST:PORT", "turns:alice:s3cret@HOST:5349"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rtc::Configuration config;
        config.iceTransportPolicy = rtc::TransportPolicy::Relay;
        // Takes each URL by value because the placeholders are replaced in place.
        for (std::string url : c.urls) {
            size_t p = url.find("PORT");
            if (p != std::string::npos) url.replace(p, 4, std::to_string(port));
            // Unlike PORT, which the turns URL lacks, HOST has to be in every URL: replace throws
            // out_of_range when given npos.
            p = url.find("HOST");
            url.replace(p, 4, host);
            config.iceServers.emplace_back(url);
        }
        rtctest::LoopbackPair pair(config);
        rtc::DataChannelInit init;
        // Both sides create the channel themselves with the same id, so neither waits for the
        // other to announce it.
        init.negotiated = true;
        init.id = 2;
        auto a = pair.offerer->createDataChannel("relay", init);
        auto b = pair.answerer->createDataChannel("relay", init);
        std::string got;
        bool aOpen = false;
        b->onMessage([&](rtc::message_variant m) {
            pair.waiter.update([&] { got = std::get<std::string>(m); });
        });
        a->onOpen([&] { pair.waiter.update([&] { aOpen = true; }); });
        if (!pair.waitConnected()) {
            FAIL() << "not connected; candidates " << ::testing::PrintToString(pair.candidates);
        }
        // The connection being up does not mean the channel is open, so sending waits for onOpen.
        ASSERT_TRUE(pair.waiter.wait([&] { return aOpen; }));
        ASSERT_TRUE(a->send(std::string("through the relay")));
        ASSERT_TRUE(pair.waiter.wait([&] { return !got.empty(); }));
        EXPECT_EQ(got, "through the relay");
        std::lock_guard lock(pair.waiter.mutex());
        // Without this check an empty list would let the loop below pass without testing anything.
        ASSERT_FALSE(pair.candidates.empty());
        // A host or server-reflexive candidate here would mean that the relay-only policy was not
        // kept.
        for (const auto& cand : pair.candidates)
            EXPECT_NE(cand.find(" typ relay"), std::string::npos) << cand;
    }
}

}  // namespace

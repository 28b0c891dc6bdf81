// rtc::WebSocket against a local TLS WebSocket server (Node.js + ws) with its own CA.
#include "rtc/websocket.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "common/CaseName.h"
#include "common/Sandbox.h"
#include "subprocess.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Owns a key and its certificate and frees both; the OpenSSL free functions accept null, so an
// unfilled one is fine. Pass it by pointer or reference, since a copy would free the same objects
// again.
struct Pki {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    ~Pki() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

// Returns a new P-256 key that the caller must free; makeCert hands it to the Pki.
EVP_PKEY* makeKey() {
    return EVP_EC_gen("P-256");
}

// Certificate for cn with subjectAltName san, signed by issuer (self-signed CA when null), valid
// from now+from to now+to seconds.
void makeCert(Pki& out, const std::string& cn, const std::string& san, const Pki* issuer, long from,
              long to) {
    // Expects an empty Pki, as the pointers are overwritten without freeing what they held.
    out.key = makeKey();
    out.cert = X509_new();
    // The field counts from zero, so 2 means X.509 version 3, the version that allows the
    // extensions added below.
    X509_set_version(out.cert, 2);
    // Shared by all calls, so that no two certificates from the same issuer carry the same serial
    // number.
    static long serial = 1;
    ASN1_INTEGER_set(X509_get_serialNumber(out.cert), serial++);
    X509_gmtime_adj(X509_getm_notBefore(out.cert), from);
    X509_gmtime_adj(X509_getm_notAfter(out.cert), to);
    X509_set_pubkey(out.cert, out.key);
    X509_NAME* name = X509_get_subject_name(out.cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, (const unsigned char*)cn.c_str(), -1, -1,
                               0);
    // The issuer name must equal the subject of the signing certificate for the chain to be built;
    // a CA names itself.
    X509_set_issuer_name(out.cert, issuer ? X509_get_subject_name(issuer->cert) : name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer->cert : out.cert, out.cert, nullptr, nullptr, 0);
    // Builds an extension from its text form and appends it. X509_add_ext stores a copy, so the
    // local one is freed here.
    auto add = [&](int nid, const std::string& value) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
        X509_add_ext(out.cert, ext, -1);
        X509_EXTENSION_free(ext);
    };
    // Leaf certificates carry the names and addresses that clients compare with the host they
    // asked for. The CA branch ignores san and instead grants the right to sign certificates.
    if (issuer) {
        add(NID_subject_alt_name, san);
        add(NID_basic_constraints, "CA:FALSE");
    } else {
        add(NID_basic_constraints, "critical,CA:TRUE");
        add(NID_key_usage, "critical,keyCertSign,cRLSign");
    }
    // Signing comes last because the signature covers every field and extension set above.
    X509_sign(out.cert, issuer ? issuer->key : out.key, EVP_sha256());
}

void writePem(const fs::path& file, X509* cert) {
    FILE* f = fopen(file.c_str(), "w");
    PEM_write_X509(f, cert);
    fclose(f);
}

// Written without a cipher, so the server can load the key without a passphrase.
void writeKey(const fs::path& file, EVP_PKEY* key) {
    FILE* f = fopen(file.c_str(), "w");
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    fclose(f);
}

// Events of one socket, recorded from the callback thread.
struct Recorder {
    // Guards all the fields below, which callbacks change while the test thread waits on them.
    std::mutex mutex;
    std::condition_variable cv;
    int opened = 0, closed = 0, errors = 0;
    std::vector<std::string> texts;
    std::vector<rtc::binary> binaries;
    std::string lastError;

    // The callbacks keep a plain pointer to this recorder, so it has to outlive the socket. The
    // tests declare the recorder first, which destroys the socket before it.
    void attach(rtc::WebSocket& ws) {
        ws.onOpen([this] { bump(opened); });
        ws.onClosed([this] { bump(closed); });
        ws.onError([this](std::string e) {
            std::lock_guard lock(mutex);
            lastError = e;
            ++errors;
            cv.notify_all();
        });
        ws.onMessage(
            [this](rtc::binary b) {
                std::lock_guard lock(mutex);
                binaries.push_back(std::move(b));
                cv.notify_all();
            },
            [this](std::string s) {
                std::lock_guard lock(mutex);
                texts.push_back(std::move(s));
                cv.notify_all();
            });
    }
    // The counter must be a field of this recorder, as only this mutex protects the increment.
    void bump(int& counter) {
        std::lock_guard lock(mutex);
        ++counter;
        cv.notify_all();
    }
    // Runs pred with the mutex held, so pred may read the fields but must not lock the mutex
    // itself. Returns false if pred is still false when the time is up.
    template <typename Pred>
    bool wait(Pred pred, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, timeout, pred);
    }
};

class WebSocketTest : public ::testing::Test {
protected:
    // GoogleTest runs this once for each test suite, so the two parameterized suites derived from
    // this class make their own certificates and replace dir and the environment variables.
    static void SetUpTestSuite() {
        scratch = new qmtest::TempDir;
        ASSERT_FALSE(scratch->path().empty());
        dir = scratch->path();
        Pki ca, otherCa, good, wrongName, untrusted, expired;
        makeCert(ca, "Test CA", "", nullptr, -3600, 86400);
        makeCert(otherCa, "Other CA", "", nullptr, -3600, 86400);
        makeCert(good, "localhost", "DNS:localhost,IP:127.0.0.1", &ca, -3600, 86400);
        // Signed by the trusted CA and within its dates, so the name is the only reason to refuse
        // it.
        makeCert(wrongName, "elsewhere.test", "DNS:elsewhere.test,IP:127.0.0.9", &ca, -3600, 86400);
        // Same names and dates as the good one, but its CA is not written to any file, so a client
        // cannot trace it to a trusted root.
        makeCert(untrusted, "localhost", "DNS:localhost,IP:127.0.0.1", &otherCa, -3600, 86400);
        // Valid from seven days ago until one day ago, with everything else as in the good
        // certificate.
        makeCert(expired, "localhost", "DNS:localhost,IP:127.0.0.1", &ca, -7 * 86400, -86400);
        writePem(dir / "ca.pem", ca.cert);
        for (auto& [name, pki] : std::map<std::string, Pki*>{{"good", &good},
                                                             {"wrongname", &wrongName},
                                                             {"untrusted", &untrusted},
                                                             {"expired", &expired}}) {
            writePem(dir / (name + ".pem"), pki->cert);
            writeKey(dir / (name + ".key"), pki->key);
        }
        // OpenSSL takes its default trusted roots from this file, so the test CA is accepted
        // without installing it. Child processes inherit the variable, which the exhaustion helper
        // relies on for its own connections.
        setenv("SSL_CERT_FILE", (dir / "ca.pem").c_str(), 1);
        setenv("QM_NODE_MODULES", rtctest::nodeModulesDir().c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete scratch;
        scratch = nullptr;
    }

    // Starts a server presenting the named certificate; returns its port.
    int startServer(const std::string& cert) {
        // Assigning the new process destroys the previous Subprocess, which kills its child if
        // that still runs.
        server = std::make_unique<rtctest::Subprocess>(std::vector<std::string>{
            "node", std::string(QM_SOURCE_DIR) + "/tests/rtc/wss_server.js",
            (dir / (cert + ".pem")).string(), (dir / (cert + ".key")).string()});
        // The server prints its port once it has one: "PORT 40123" gives 40123 after the five
        // leading characters are dropped. On a timeout the failure is recorded and 0 returned,
        // since a fatal assertion cannot be used in a function that returns a value.
        auto line = server->waitFor("PORT ", 20s);
        EXPECT_TRUE(line.has_value());
        return line ? std::stoi(line->substr(5)) : 0;
    }

    // A pointer rather than an object, so that the directory's lifetime ends with the suite and
    // not at program exit.
    static inline qmtest::TempDir* scratch = nullptr;  // the certificates, made once for the suite
    static inline fs::path dir;
    std::unique_ptr<rtctest::Subprocess> server;
};

// One certificate, the host the client connects to, and whether the connection should open.
struct TlsCase {
    const char* cert;
    const char* host;
    bool opens;
};

// The certificate presented and the host asked for: "good_127_0_0_1".
std::string NameOf(const TlsCase& c) {
    return qmtest::TestName(std::string(c.cert) + "_" + c.host);
}

// GoogleTest finds this by argument-dependent lookup and prints the case by name instead of as raw
// bytes.
void PrintTo(const TlsCase& c, std::ostream* os) {
    *os << NameOf(c);
}

class WebSocketTlsTest : public WebSocketTest, public ::testing::WithParamInterface<TlsCase> {};

TEST_P(WebSocketTlsTest, VerifiesServerCertificate) {
    const TlsCase& c = GetParam();
    int port = startServer(c.cert);
    Recorder rec;
    rtc::WebSocketConfiguration config;
    config.protocols = {"TLSv1.2"};
    rtc::WebSocket ws(config);
    rec.attach(ws);
    ws.open("wss://" + std::string(c.host) + ":" + std::to_string(port) + "/tfgw");
    // Waits for either outcome, so a wrong one fails at the checks below instead of running into
    // the timeout.
    ASSERT_TRUE(rec.wait([&] { return rec.opened + rec.closed > 0; }));
    if (!c.opens) {
        EXPECT_EQ(rec.opened, 0);
        EXPECT_EQ(rec.closed, 1);
        EXPECT_GE(rec.errors, 1);
        EXPECT_TRUE(ws.isClosed());
        // Each refusal is the certificate's, so the node can tell it from a network failure.
        EXPECT_EQ(rec.lastError.rfind(std::string(rtc::kCertificateError) + ": ", 0), 0u)
            << rec.lastError;
        return;
    }
    ASSERT_EQ(rec.opened, 1) << rec.lastError;
    EXPECT_TRUE(ws.isOpen());
    // The server answers this text with a description of the connection as it saw it, which shows
    // what the client really sent.
    ASSERT_TRUE(ws.send(std::string("?info")));
    ASSERT_TRUE(rec.wait([&] { return !rec.texts.empty(); }));
    const std::string& info = rec.texts[0];
    EXPECT_NE(info.find("\"protocol\":\"TLSv1.2\""), std::string::npos) << info;
    EXPECT_NE(info.find("\"host\":\"" + std::string(c.host) + ":" + std::to_string(port) + "\""),
              std::string::npos)
        << info;
    // SNI carries host names only, never an IP literal.
    bool isIp = std::string(c.host).find_first_not_of("0123456789.") == std::string::npos;
    EXPECT_NE(info.find(std::string("\"sni\":\"") + (isIp ? "" : c.host) + "\""), std::string::npos)
        << info;
    ws.close();
    ASSERT_TRUE(rec.wait([&] { return rec.closed > 0; }));
    // A close that the client asked for must not be reported as an error.
    EXPECT_EQ(rec.errors, 0) << rec.lastError;
}

// The good certificate lists one loopback address, so it opens for that one and is refused for the
// other. The remaining refusals each have a single cause: name, issuer or date.
INSTANTIATE_TEST_SUITE_P(Certificates, WebSocketTlsTest,
                         ::testing::Values(TlsCase{"good", "localhost", true},
                                           TlsCase{"good", "127.0.0.1", true},
                                           TlsCase{"wrongname", "localhost", false},
                                           TlsCase{"good", "127.0.0.2", false},
                                           TlsCase{"untrusted", "localhost", false},
                                           TlsCase{"expired", "localhost", false}),
                         [](const auto& info) { return NameOf(info.param); });

TEST_F(WebSocketTest, SendBeforeOpenAndAfterCloseIsRefused) {
    rtc::WebSocket ws;
    EXPECT_TRUE(ws.isClosed());
    EXPECT_FALSE(ws.send(std::string("early")));
    // A URL without TLS or without a host is refused at once by an exception, not later through
    // onError.
    EXPECT_THROW(ws.open("ws://localhost:1/"), std::invalid_argument);
    EXPECT_THROW(ws.open("wss://:12/"), std::invalid_argument);
}

TEST_F(WebSocketTest, ConnectionRefusedReportsErrorAndOneClose) {
    Recorder rec;
    rtc::WebSocket ws;
    rec.attach(ws);
    ws.open("wss://127.0.0.1:1/");
    ASSERT_TRUE(rec.wait([&] { return rec.closed > 0; }));
    // Leaves time for a second closed report, which would break the count below.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(rec.closed, 1);
    EXPECT_EQ(rec.opened, 0);
    EXPECT_GE(rec.errors, 1);
    // A refused connection must not look like a certificate problem, the opposite of the check in
    // the TLS test.
    EXPECT_EQ(rec.lastError.find(rtc::kCertificateError), std::string::npos) << rec.lastError;
}

// Eight threads send 1000 numbered texts each over one socket, and the server echoes them. Threads
// may interleave freely, but each one's numbers must come back in order.
TEST_F(WebSocketTest, ConcurrentSendsKeepEachThreadsOrder) {
    int port = startServer("good");
    Recorder rec;
    rtc::WebSocket ws;
    rec.attach(ws);
    ws.open("wss://localhost:" + std::to_string(port) + "/");
    ASSERT_TRUE(rec.wait([&] { return rec.opened > 0; })) << rec.lastError;
    constexpr int kThreads = 8, kSends = 1000;
    std::vector<std::thread> threads;
    // Atomic because all the sending threads may count into it at once.
    std::atomic<int> refused{0};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kSends; ++i)
                if (!ws.send(std::to_string(t) + ":" + std::to_string(i))) ++refused;
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(refused.load(), 0);
    // Exactly 8000 echoes are expected; a lost or doubled message shows here or in the order
    // check.
    ASSERT_TRUE(rec.wait([&] { return rec.texts.size() == size_t(kThreads * kSends); }, 60s))
        << rec.texts.size();
    std::vector<int> next(kThreads, 0);
    for (const auto& s : rec.texts) {
        int t = std::stoi(s.substr(0, s.find(':')));
        int i = std::stoi(s.substr(s.find(':') + 1));
        // For "3:17" the thread is 3 and the number 17, which must equal the count of its messages
        // seen so far.
        ASSERT_EQ(i, next[t]) << "thread " << t;
        ++next[t];
    }
    ws.close();
    ASSERT_TRUE(rec.wait([&] { return rec.closed > 0; }));
}

TEST_F(WebSocketTest, BinaryAndLargeMessagesRoundTrip) {
    int port = startServer("good");
    Recorder rec;
    rtc::WebSocket ws;
    rec.attach(ws);
    ws.open("wss://localhost:" + std::to_string(port) + "/");
    ASSERT_TRUE(rec.wait([&] { return rec.opened > 0; })) << rec.lastError;
    // Above 65535 bytes a WebSocket frame needs its 64-bit length form, and the data spans many
    // TLS records, so this covers splitting and joining.
    rtc::binary blob(300000);
    // The conversion keeps the low eight bits: index 37 gives 259, stored as 3. Neighbouring bytes
    // differ, so lost or shifted data shows in the comparison.
    for (size_t i = 0; i < blob.size(); ++i) blob[i] = std::byte(i * 7);
    ASSERT_TRUE(ws.send(blob));
    ASSERT_TRUE(ws.send(std::string(200000, 'q')));
    // One of each kind also shows that text and binary messages keep their type on the way back.
    ASSERT_TRUE(rec.wait([&] { return rec.binaries.size() == 1 && rec.texts.size() == 1; }));
    EXPECT_TRUE(rec.binaries[0] == blob);
    EXPECT_EQ(rec.texts[0], std::string(200000, 'q'));
    ws.close();
    ASSERT_TRUE(rec.wait([&] { return rec.closed > 0; }));
    EXPECT_EQ(rec.errors, 0);
}

TEST_F(WebSocketTest, AbruptServerCloseGivesExactlyOneClosedReport) {
    int port = startServer("good");
    Recorder rec;
    rtc::WebSocket ws;
    rec.attach(ws);
    ws.open("wss://localhost:" + std::to_string(port) + "/");
    ASSERT_TRUE(rec.wait([&] { return rec.opened > 0; })) << rec.lastError;
    // Makes the server cut the connection, so the client sees an end it did not ask for.
    ASSERT_TRUE(ws.send(std::string("!kill")));
    ASSERT_TRUE(rec.wait([&] { return rec.closed > 0; }));
    EXPECT_TRUE(ws.isClosed());
    // Closing again and sending afterwards add no further report.
    ws.close();
    EXPECT_FALSE(ws.send(std::string("late")));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(rec.closed, 1);
}

TEST_F(WebSocketTest, ReleasedSocketDeliversNoCallback) {
    int port = startServer("good");
    // Declared outside the block so that it outlives the socket and would still record a late
    // callback.
    auto rec = std::make_shared<Recorder>();
    {
        auto ws = std::make_unique<rtc::WebSocket>();
        rec->attach(*ws);
        ws->open("wss://localhost:" + std::to_string(port) + "/");
        ASSERT_TRUE(rec->wait([&] { return rec->opened > 0; }));
        // The echoes of these are probably still arriving when the block ends and the socket is
        // destroyed, which is the moment under test.
        for (int i = 0; i < 100; ++i) ws->send(std::string("x"));
    }
    // Some echoes may have arrived already, so the test fixes no number and only requires that it
    // stops growing.
    int seen = int(rec->texts.size());
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(int(rec->texts.size()), seen);
    // Destroying an open socket is silent: it does not even report closed.
    EXPECT_EQ(rec->closed, 0);
}

TEST_F(WebSocketTest, CloseIsCutOffWhenTheServerStopsReading) {
    int port = startServer("good");
    rtc::WebSocketConfiguration config;
    config.connectionTimeout = 300ms;  // the closing handshake's limit too
    // The first pass has only the close frame left unanswered; the second also has data that
    // cannot leave the client.
    for (bool writesPending : {false, true}) {
        SCOPED_TRACE(writesPending ? "with writes pending" : "close frame unanswered");
        Recorder rec;
        rtc::WebSocket ws(config);
        rec.attach(ws);
        ws.open("wss://localhost:" + std::to_string(port) + "/");
        ASSERT_TRUE(rec.wait([&] { return rec.opened > 0; })) << rec.lastError;
        ASSERT_TRUE(ws.send(std::string("!mute")));
        // Gives the server time to act on the message and stop reading.
        std::this_thread::sleep_for(100ms);
        if (writesPending) {
            // More than the socket buffers of both ends hold.
            const rtc::binary chunk(1 << 20, std::byte{1});
            for (int i = 0; i < 32; ++i) ASSERT_TRUE(ws.send(chunk));
            std::this_thread::sleep_for(200ms);
            // Confirms that the 32 MiB really are stuck; otherwise this pass would repeat the
            // first one.
            ASSERT_GT(ws.bufferedAmount(), 0u);
        }
        ws.close();
        // Far above the 300 ms limit, so a slow machine passes but a close that waits for the
        // server forever does not.
        ASSERT_TRUE(rec.wait([&] { return rec.closed > 0; }, 10s));
        EXPECT_TRUE(ws.isClosed());
        EXPECT_EQ(rec.errors, 0) << rec.lastError;  // the close was asked for
        // What was never sent is not counted as buffered any more.
        for (int i = 0; i < 100 && ws.bufferedAmount() > 0; ++i) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(ws.bufferedAmount(), 0u);
    }
}

TEST_F(WebSocketTest, CloseFromOtherThreadsAtAnyStageReportsClosedOnce) {
    int port = startServer("good");
    const std::string url = "wss://localhost:" + std::to_string(port) + "/";
    for (int i = 0; i < 24; ++i) {
        SCOPED_TRACE("round " + std::to_string(i));
        Recorder rec;
        rtc::WebSocket ws;
        rec.attach(ws);
        ws.open(url);
        // Even rounds close while the connection may still be opening, odd ones after asking the
        // server to cut it. The delay grows by 3 ms a round, so round 7 closes 21 ms after the
        // request and the last round after 69 ms.
        bool serverCut = i % 2 == 1;
        if (serverCut) {
            // Racing the server's own abrupt close: whichever comes first, the socket ends Closed.
            ASSERT_TRUE(rec.wait([&] { return rec.opened > 0; })) << rec.lastError;
            ws.send(std::string("!kill"));
        }
        // Both closes come from other threads, at a point of the opening or of the server's cut
        // that moves from round to round.
        std::this_thread::sleep_for(std::chrono::milliseconds(i * 3));
        std::thread a([&] { ws.close(); });
        std::thread b([&] { ws.close(); });
        a.join();
        b.join();
        ASSERT_TRUE(rec.wait([&] { return rec.closed > 0; }, 15s));
        EXPECT_TRUE(ws.isClosed());
        EXPECT_FALSE(ws.send(std::string("late")));
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(rec.closed, 1);
        // Only checked when the client alone ended the connection; a cut by the server may rightly
        // report an error first.
        if (!serverCut) {
            EXPECT_EQ(rec.errors, 0) << rec.lastError;
        }
    }
}

struct ExhaustionCase {
    const char* name;
    const char* lateHost;  // localhost: resolving fails; 127.0.0.1: connecting fails
    bool exhaust;
};

void PrintTo(const ExhaustionCase& c, std::ostream* os) {
    *os << c.name;
}

class WebSocketExhaustionTest : public WebSocketTest,
                                public ::testing::WithParamInterface<ExhaustionCase> {};

// Runs the helper (websocket_exhaustion.cpp) and returns its exit status, or -1 when it did not
// end in time.
int runHelper(const std::vector<std::string>& args, std::chrono::seconds timeout) {
    // The pointers refer to the strings in args, which stay alive for the whole call. posix_spawn
    // needs the null entry to find the end.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // Takes argv[0] as a path without searching PATH, and passes on the environment with the CA
    // file set by the suite.
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    // With WNOHANG the call returns 0 while the child runs, so the loop ends once it has exited or
    // the wait itself fails.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // Collects the killed child, which would otherwise stay behind as a zombie.
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(20ms);
    }
    // A death by signal becomes 128 plus its number, as in a shell: signal 11 gives 139. That
    // cannot be taken for success or for the skip code 77.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_P(WebSocketExhaustionTest, EverySocketClosesOnceWithPendingReadsAndWrites) {
    const ExhaustionCase& c = GetParam();
    // One server handles all the rounds, so it must also survive the helpers' abandoned
    // connections.
    int port = startServer("good");
    // A process per round: descriptors once taken away do not come back.
    for (int round = 0; round < 4; ++round) {
        int status = runHelper(
            {QM_WS_EXHAUSTION_HELPER, c.lateHost, std::to_string(port), c.exhaust ? "1" : "0"},
            120s);
        if (status == 77) GTEST_SKIP() << "descriptor creation cannot be made to fail here";
        ASSERT_EQ(status, 0) << "round " << round;
    }
}

// The last case runs the same steps with descriptors available, so a failure there points to the
// closing itself and not to the shortage.
INSTANTIATE_TEST_SUITE_P(Descriptors, WebSocketExhaustionTest,
                         ::testing::Values(ExhaustionCase{"ResolveFails", "localhost", true},
                                           ExhaustionCase{"ConnectFails", "127.0.0.1", true},
                                           ExhaustionCase{"Plenty", "localhost", false}),
                         qmtest::CaseName());

}  // namespace

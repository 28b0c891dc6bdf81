// Peer connections: ICE (libnice) → DTLS 1.2 (OpenSSL) → SCTP (usrsctp, AF_CONN) → channels.
#include "peer.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <nice/agent.h>
#include <openssl/err.h>
#include <usrsctp.h>

#include <chrono>
#include <cstring>
#include <random>
#include <stdexcept>

#include "certificate.hpp"
#include "log.hpp"
#include "network.hpp"

namespace rtc::impl {
namespace {

// SCTP packet size: fits the IPv6 minimum MTU of 1280 after IP, UDP and DTLS headers.
constexpr int kSctpMtu = 1200;
// DTLS handshake datagrams are fragmented to this size.
constexpr int kDtlsMtu = 1232;
// Our SCTP port, put into local descriptions and bound in startSctp(). It also stands in for the
// remote port when a description gives none.
constexpr uint16_t kSctpPort = 5000;
// Streams negotiated per direction: enough for hundreds of concurrent transfers, and usrsctp
// allocates per-stream state for each.
constexpr uint16_t kMaxStreams = 1024;
// usrsctp socket buffers. The send buffer holds several maximum-size messages so the sender's
// own queue drains while earlier data is in flight; both bound the memory of a connection.
constexpr int kSendBuffer = 4 * 1024 * 1024;
constexpr int kReceiveBuffer = 4 * 1024 * 1024;
// Received data not yet taken by the user's callbacks: reading from SCTP pauses above the first
// value (so the receive window closes and the sender slows down) and resumes below the second.
constexpr size_t kMaxUndelivered = 4 * 1024 * 1024;
constexpr size_t kResumeUndelivered = 1024 * 1024;
// Period of the timer that drives usrsctp, which runs without threads here and has no clock of its
// own.
constexpr unsigned kSctpTickMs = 10;

// Payload protocol identifiers of WebRTC data channels (RFC 8831), sent in network byte order. The
// empty kinds exist because SCTP cannot carry a message of zero bytes. The partial kinds are
// accepted on receipt but not sent from here.
enum : uint32_t {
    PPID_CONTROL = 50,
    PPID_STRING = 51,
    PPID_BINARY_PARTIAL = 52,
    PPID_BINARY = 53,
    PPID_STRING_PARTIAL = 54,
    PPID_STRING_EMPTY = 56,
    PPID_BINARY_EMPTY = 57,
};

// First byte of a control message, which tells an open request from its acknowledgement (RFC
// 8832).
enum : uint8_t { DCEP_ACK = 0x02, DCEP_OPEN = 0x03 };
// Channel type byte of an open request. The low seven bits select the reliability and the top bit
// marks unordered delivery, so 0x81 is unordered with limited retransmissions.
enum : uint8_t {
    CHANNEL_RELIABLE = 0x00,
    CHANNEL_PARTIAL_RELIABLE_REXMIT = 0x01,
    CHANNEL_PARTIAL_RELIABLE_TIMED = 0x02,
    CHANNEL_UNORDERED = 0x80,
};

// ---- usrsctp glue (network thread only) --------------------------------------------------------

struct SctpRegistry {
    bool initialised = false;
    // Starts at 1 because PeerCore uses 0 for "not registered". Ids are not reused, so a late
    // callback for a peer that is gone finds nothing.
    uintptr_t nextId = 1;
    // Weak, so that being registered does not keep a connection alive.
    std::map<uintptr_t, weak_ptr<PeerCore>> peers;
    // GLib source id of the tick, 0 while it is not running.
    guint timer = 0;
    // Monotonic time, in microseconds, up to which usrsctp has been told about.
    gint64 lastTick = 0;
};

// Never freed, so no static destructor runs on it while the network thread may still be using it.
SctpRegistry& registry() {
    static SctpRegistry* r = new SctpRegistry;
    return *r;
}

// Null for an unknown id and for a peer that is already being destroyed. The returned reference
// keeps the peer alive while the caller uses it.
shared_ptr<PeerCore> peerById(uintptr_t id) {
    auto it = registry().peers.find(id);
    return it == registry().peers.end() ? nullptr : it->second.lock();
}

// Takes each packet that usrsctp sends. The AF_CONN address is the registry id cast to a pointer,
// not a real one, so a stale address fails the lookup instead of reaching freed memory. Zero tells
// usrsctp that the packet went out.
int sctpConnOutput(void* addr, void* buffer, size_t length, uint8_t, uint8_t) {
    auto peer = peerById(reinterpret_cast<uintptr_t>(addr));
    return peer ? peer->sctpOutput(buffer, length) : -1;
}

gboolean sctpTick(gpointer) {
    gint64 now = g_get_monotonic_time();
    auto& r = registry();
    // Whole milliseconds are passed on and the rest stays in lastTick: after 10.7 ms, 10 are
    // reported and 0.7 count towards the next tick, so rounding does not slow the clock down.
    uint32_t elapsed = uint32_t((now - r.lastTick) / 1000);
    if (elapsed > 0) {
        r.lastTick += gint64(elapsed) * 1000;
        usrsctp_handle_timers(elapsed);
    }
    // The timer ends with the last peer, and sctpRegister() starts it again for the next one.
    if (r.peers.empty()) {
        r.timer = 0;
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

// Applies the process-wide usrsctp settings once, on the first registration. They are defaults,
// which sockets created afterwards pick up.
void sctpInit() {
    auto& r = registry();
    if (r.initialised) return;
    r.initialised = true;
    // Port 0 leaves out UDP encapsulation, so packets leave through sctpConnOutput() alone. In
    // this mode retransmissions and heartbeats advance only when sctpTick() calls
    // usrsctp_handle_timers().
    usrsctp_init_nothreads(0, &sctpConnOutput, nullptr);
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    usrsctp_sysctl_set_sctp_auth_enable(1);
    usrsctp_sysctl_set_sctp_asconf_enable(0);
    // Fail a dead association in tens of seconds, not minutes.
    usrsctp_sysctl_set_sctp_init_rtx_max_default(5);
    usrsctp_sysctl_set_sctp_path_rtx_max_default(5);
    usrsctp_sysctl_set_sctp_assoc_rtx_max_default(5);
    // In milliseconds, like the two bounds and the heartbeat interval that follow.
    usrsctp_sysctl_set_sctp_rto_initial_default(1000);
    usrsctp_sysctl_set_sctp_rto_min_default(200);
    usrsctp_sysctl_set_sctp_rto_max_default(10000);
    usrsctp_sysctl_set_sctp_heartbeat_interval_default(10000);
    // Acknowledge every 8th packet, or after 20 ms: each SACK costs a DTLS record and a datagram
    // each way, and at one per 2 packets (the default) they take a quarter of the packet budget.
    // Gaps are still acknowledged at once, so loss recovery does not wait.
    usrsctp_sysctl_set_sctp_delayed_sack_time_default(20);
    usrsctp_sysctl_set_sctp_sack_freq_default(8);
    usrsctp_sysctl_set_sctp_max_chunks_on_queue(16 * 1024);
    usrsctp_sysctl_set_sctp_default_cc_module(SCTP_CC_HTCP);
    usrsctp_sysctl_set_sctp_initial_cwnd(10);
    // Zero turns burst mitigation off and leaves the congestion window to bound what goes out at
    // once.
    usrsctp_sysctl_set_sctp_max_burst_default(0);
    usrsctp_sysctl_set_sctp_sendspace(kSendBuffer);
    usrsctp_sysctl_set_sctp_recvspace(kReceiveBuffer);
}

// Gives the peer an id that serves as its AF_CONN address, and starts the shared tick if it is
// idle. This has to come before the socket is bound, as usrsctp binds only to an address it has
// been told about.
uintptr_t sctpRegister(weak_ptr<PeerCore> peer) {
    sctpInit();
    auto& r = registry();
    uintptr_t id = r.nextId++;
    r.peers[id] = std::move(peer);
    usrsctp_register_address(reinterpret_cast<void*>(id));
    if (r.timer == 0) {
        // Set at each start, or the idle time since the last tick would reach usrsctp as one big
        // jump.
        r.lastTick = g_get_monotonic_time();
        GSource* source = g_timeout_source_new(kSctpTickMs);
        g_source_set_callback(source, &sctpTick, nullptr, nullptr);
        r.timer = g_source_attach(source, Network::instance().context());
        // The context holds its own reference, so the timer keeps running after this one is
        // dropped.
        g_source_unref(source);
    }
    return id;
}

// Leaves the tick alone: sctpTick() removes itself when it next finds no peers.
void sctpUnregister(uintptr_t id) {
    usrsctp_deregister_address(reinterpret_cast<void*>(id));
    registry().peers.erase(id);
}

// usrsctp calls this when the socket becomes readable or writable, and one call may report both.
// The two handlers only set flags and post tasks, so no other usrsctp call is nested in here.
void sctpUpcall(struct socket* sock, void* arg, int) {
    auto peer = peerById(reinterpret_cast<uintptr_t>(arg));
    if (!peer) return;
    int events = usrsctp_get_events(sock);
    if (events & SCTP_EVENT_READ) peer->sctpReadable();
    if (events & SCTP_EVENT_WRITE) peer->sctpWritable();
}

// Held with every message on its way to the user; frees its share of the peer's reading budget.
struct DeliveryToken {
    DeliveryToken(weak_ptr<PeerCore> p, size_t s) : peer(std::move(p)), size(s) {}
    // A copy would give the same bytes back twice, so the token is shared by pointer instead.
    DeliveryToken(const DeliveryToken&) = delete;
    DeliveryToken& operator=(const DeliveryToken&) = delete;
    weak_ptr<PeerCore> peer;
    size_t size;
    // Runs on whichever thread drops the last reference, which is why delivered() uses atomics and
    // posts the reading itself.
    ~DeliveryToken() {
        if (auto p = peer.lock()) p->delivered(size);
    }
};

// ---- DTLS glue --------------------------------------------------------------------------------

int sslExIndex() {
    static int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// Replaces OpenSSL's chain check, whose verdict is the ignored first argument and would be
// negative for a self-signed certificate. Returning 0 aborts the handshake. The fingerprints are
// compared as text, so both need the same letter case and separators, and a missing or empty
// expected value counts as a mismatch.
int verifyCallback(int, X509_STORE_CTX* store) {
    // The remote certificate is self-signed; it is trusted only if it matches the SDP fingerprint.
    if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
    // The store context leads back to its SSL object, and that to the string attached in
    // maybeStartDtls().
    auto* ssl =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* expected = static_cast<string*>(SSL_get_ex_data(ssl, sslExIndex()));
    X509* cert = X509_STORE_CTX_get_current_cert(store);
    string fingerprint = cert ? certificateFingerprint(cert) : "";
    if (expected && !expected->empty() && fingerprint == *expected) return 1;
    RTC_LOG(Error, "DTLS: remote certificate fingerprint "
                       << fingerprint << " does not match the remote description");
    return 0;
}

// All connections share one context, built on first use, since they present the same local
// certificate. If building it throws, the static stays uninitialised and the next call tries
// again.
SSL_CTX* dtlsContext() {
    static SSL_CTX* ctx = [] {
        SSL_CTX* c = SSL_CTX_new(DTLS_method());
        if (!c) throw std::runtime_error("Unable to create the DTLS context");
        SSL_CTX_set_min_proto_version(c, DTLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(c, DTLS1_2_VERSION);
        const Certificate& cert = localCertificate();
        SSL_CTX_use_certificate(c, cert.x509);
        SSL_CTX_use_PrivateKey(c, cert.key);
        // A DTLS server asks for a certificate only with SSL_VERIFY_PEER, and the second flag
        // makes it refuse a client that sends none. Without them verifyCallback() would not run on
        // the server side.
        SSL_CTX_set_verify(c, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verifyCallback);
        SSL_CTX_set_verify_depth(c, 1);
        SSL_CTX_set_cipher_list(c,
                                "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
                                "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:"
                                "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384");
        SSL_CTX_set1_groups_list(c, "P-256:X25519:P-384");
        // There is no socket beneath OpenSSL to ask for an MTU, so maybeStartDtls() sets it by
        // hand.
        SSL_CTX_set_options(c, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET);
        SSL_CTX_set_read_ahead(c, 1);
        return c;
    }();
    return ctx;
}

// OpenSSL's way out: each write is one datagram and goes straight to ICE. The result is the full
// size or -1, as a datagram cannot be sent in part.
int bioWrite(BIO* bio, const char* data, int size) {
    auto* peer = static_cast<PeerCore*>(BIO_get_data(bio));
    return peer && peer->iceSend(data, size) ? size : -1;
}

// OpenSSL flushes after a handshake flight and takes 0 as failure, so flush answers 1 although
// nothing is held back here. For the same reason no bytes are ever pending.
long bioCtrl(BIO*, int cmd, long, void*) {
    switch (cmd) {
        case BIO_CTRL_FLUSH:
            return 1;
        case BIO_CTRL_DGRAM_QUERY_MTU:
            return kDtlsMtu;
        case BIO_CTRL_WPENDING:
        case BIO_CTRL_PENDING:
            return 0;
        default:
            return 0;
    }
}

// This BIO only writes; incoming datagrams reach OpenSSL through the memory BIO of
// maybeStartDtls().
BIO_METHOD* iceBioMethod() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "rtc-ice");
        BIO_meth_set_write(m, bioWrite);
        BIO_meth_set_ctrl(m, bioCtrl);
        // OpenSSL refuses I/O on a BIO that is not marked as initialised.
        BIO_meth_set_create(m, [](BIO* b) {
            BIO_set_init(b, 1);
            return 1;
        });
        BIO_meth_set_destroy(m, [](BIO*) { return 1; });
        return m;
    }();
    return method;
}

// Empties the thread's OpenSSL error queue into one line, oldest entry first. Because the entries
// are consumed, a second call for the same failure yields "unknown error".
string sslErrors() {
    string text;
    while (unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!text.empty()) text += "; ";
        text += buf;
    }
    return text.empty() ? "unknown error" : text;
}

// ---- libnice glue -----------------------------------------------------------------------------

// The agent's callbacks reach the core through a weak reference that the agent owns. They run on
// the network thread and hold the core alive while they run, so a core whose last public
// reference is released on another thread meanwhile is never used after it is freed.
using CoreLink = std::weak_ptr<PeerCore>;

template <typename F>
void withCore(gpointer user, F&& f) {
    if (auto self = static_cast<CoreLink*>(user)->lock()) f(*self);
}

void niceRecv(NiceAgent*, guint, guint, guint size, gchar* data, gpointer user) {
    withCore(user, [&](PeerCore& core) { core.onIceData(data, size); });
}

void niceComponentState(NiceAgent*, guint, guint component, guint state, gpointer user) {
    if (component == 1) withCore(user, [&](PeerCore& core) { core.onIceState(state); });
}

void niceNewCandidate(NiceAgent*, NiceCandidate* candidate, gpointer user) {
    withCore(user, [&](PeerCore& core) { core.onLocalIceCandidate(candidate); });
}

void niceGatheringDone(NiceAgent*, guint, gpointer user) {
    withCore(user, [&](PeerCore& core) { core.onGatheringDone(); });
}

// Looks a host up and returns its address in numeric form, or an empty string when that fails. It
// blocks until the resolver answers; a numeric address is simply converted and needs no query.
string resolve(const string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // One socket type is named because each address would otherwise be listed once per type.
    hints.ai_socktype = SOCK_DGRAM;
    // Leaves out address families for which this host has no address configured.
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* result = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || !result) return "";
    char text[INET6_ADDRSTRLEN] = {};
    // Stands when the list holds no IPv4 address.
    addrinfo* chosen = result;
    for (addrinfo* a = result; a; a = a->ai_next)
        if (a->ai_family == AF_INET) {  // IPv4 first: relay servers are usually reached that way
            chosen = a;
            break;
        }
    if (chosen->ai_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(chosen->ai_addr)->sin_addr, text,
                  sizeof text);
    else
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(chosen->ai_addr)->sin6_addr, text,
                  sizeof text);
    freeaddrinfo(result);
    return text;
}

// Splits at spaces and drops empty words, so a run of spaces counts as one and a trailing space
// adds nothing.
std::vector<string> words(const string& s) {
    std::vector<string> out;
    size_t i = 0;
    while (i < s.size()) {
        size_t j = s.find(' ', i);
        if (j == string::npos) j = s.size();
        if (j > i) out.push_back(s.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

// Random decimal digits for the session id, which is a number in SDP. A leading zero becomes 1,
// which keeps the length: 0427 turns into 1427.
string randomToken(size_t n) {
    static const char* alphabet = "0123456789";
    std::random_device rd;
    string out;
    for (size_t i = 0; i < n; ++i) out += alphabet[rd() % 10];
    if (out[0] == '0') out[0] = '1';
    return out;
}

const char* stateName(PeerConnection::State s) {
    switch (s) {
        case PeerConnection::State::New:
            return "new";
        case PeerConnection::State::Connecting:
            return "connecting";
        case PeerConnection::State::Connected:
            return "connected";
        case PeerConnection::State::Disconnected:
            return "disconnected";
        case PeerConnection::State::Failed:
            return "failed";
        case PeerConnection::State::Closed:
            return "closed";
    }
    // Reached only by a value outside the enumeration. With no default case, a compiler can warn
    // when a new state is left out.
    return "unknown";
}

}  // namespace

// ---- DataChannelCore --------------------------------------------------------------------------

DataChannelCore::DataChannelCore(weak_ptr<PeerCore> peer_, string label_, DataChannelInit init)
    : peer(std::move(peer_)),
      callbacks(std::make_shared<ChannelCallbacks>()),
      label(std::move(label_)),
      protocol(std::move(init.protocol)),
      reliability(init.reliability),
      negotiated(init.negotiated) {
    // An id given by the user or by the remote open request fixes the stream now. Otherwise
    // assignStream() picks one, once the DTLS role is known.
    if (init.id) stream = *init.id;
}

// Runs on the caller's thread: it checks and queues the message, then asks the network thread to
// flush. True means queued, not sent; a later failure comes through the error callback.
bool DataChannelCore::send(message_variant data) {
    size_t size = std::visit([](auto& d) { return d.size(); }, data);
    if (closed.load() || !open.load()) {
        callbacks->triggerError("DataChannel is not open");
        return false;
    }
    if (size > maxSend.load()) {
        RTC_LOG(Warning, "DataChannel " << label << ": message of " << size
                                        << " bytes exceeds the limit of " << maxSend.load());
        callbacks->triggerError("Message size exceeds limit");
        return false;
    }
    Outgoing out;
    // The size the user knows, kept apart from the stored bytes because an empty message is stored
    // as one byte but counts as 0 in the buffered amount.
    out.userSize = size;
    if (auto* s = std::get_if<string>(&data)) {
        out.ppid = s->empty() ? PPID_STRING_EMPTY : PPID_STRING;
        auto* p = reinterpret_cast<const byte*>(s->data());
        out.data.assign(p, p + s->size());
    } else {
        auto& b = std::get<binary>(data);
        out.ppid = b.empty() ? PPID_BINARY_EMPTY : PPID_BINARY;
        out.data = std::move(b);
    }
    if (out.data.empty())
        out.data.push_back(byte{0});  // an empty message travels as one zero byte (RFC 8831)
    {
        std::lock_guard lock(queueMutex);
        queue.push_back(std::move(out));
        // Added under the lock that publishes the message, so flush() cannot subtract the size
        // before it has been counted.
        buffered += size;
    }
    if (auto p = peer.lock()) p->scheduleFlush();
    return true;
}

// May be called repeatedly: the first call alone posts the closing work. On a connected channel,
// messages already queued still go out, since the network thread resets the stream only when the
// queue is empty.
void DataChannelCore::close(bool report) {
    bool first = !closed.exchange(true);
    open = false;
    if (first)
        if (auto p = peer.lock()) p->closeChannel(shared_from_this());
    callbacks->sealWithClosed(report);
}

// ---- PeerCallbacks ----------------------------------------------------------------------------

void PeerCallbacks::post(std::function<void(PeerCallbacks&)> task) {
    Dispatcher::instance().post(
        gate, [self = shared_from_this(), task = std::move(task)] { task(*self); });
}

// The channel is queued and then drained, so one that arrives before onDataChannel() is set waits
// for the callback. Descriptions and candidates are treated the same way.
void PeerCallbacks::triggerDataChannel(shared_ptr<DataChannelCore> core) {
    post([core](PeerCallbacks& c) {
        {
            std::lock_guard lock(c.mutex);
            c.pendingChannels.push_back(core);
        }
        c.drain();
    });
}

void PeerCallbacks::triggerLocalDescription(Description description) {
    post([description](PeerCallbacks& c) {
        {
            std::lock_guard lock(c.mutex);
            c.pendingDescriptions.push_back(description);
        }
        c.drain();
    });
}

void PeerCallbacks::triggerLocalCandidate(Candidate candidate) {
    post([candidate](PeerCallbacks& c) {
        {
            std::lock_guard lock(c.mutex);
            c.pendingCandidates.push_back(candidate);
        }
        c.drain();
    });
}

void PeerCallbacks::drain() {
    // Descriptions go out before candidates, as a remote peer needs them in that order.
    while (!gate->sealed.load()) {
        // Callback and argument are copied out under the lock and called without it, so user code
        // may replace callbacks or call into the connection. Each round looks at the queues
        // afresh.
        std::function<void()> call;
        {
            std::lock_guard lock(mutex);
            if (localDescription && !pendingDescriptions.empty()) {
                call = [f = localDescription, d = pendingDescriptions.front()] { f(d); };
                pendingDescriptions.pop_front();
            } else if (localCandidate && !pendingCandidates.empty() &&
                       (pendingDescriptions.empty() || !localDescription)) {
                // A description can still be pending here only when no callback takes
                // descriptions; holding candidates back then would hold them for ever.
                call = [f = localCandidate, d = pendingCandidates.front()] { f(d); };
                pendingCandidates.pop_front();
            } else if (dataChannel && !pendingChannels.empty()) {
                // The public object is made only at delivery, and from then on its destructor
                // closes the channel.
                call = [f = dataChannel, core = pendingChannels.front()] {
                    f(std::make_shared<DataChannel>(core));
                };
                pendingChannels.pop_front();
            }
        }
        // Whatever is left has no callback yet. Setting one posts another drain.
        if (!call) return;
        call();
    }
}

// States are not queued: one that is reported while no callback is set is dropped. Gathering and
// signaling reports behave alike.
void PeerCallbacks::triggerState(State s) {
    post([s](PeerCallbacks& c) {
        std::function<void(State)> f;
        {
            std::lock_guard lock(c.mutex);
            f = c.state;
        }
        if (f) f(s);
        // Closed is the last report: drop the callbacks and what they hold.
        if (s == State::Closed) c.reset();
    });
}

void PeerCallbacks::triggerGathering(GatheringState s) {
    post([s](PeerCallbacks& c) {
        std::function<void(GatheringState)> f;
        {
            std::lock_guard lock(c.mutex);
            f = c.gathering;
        }
        if (f) f(s);
    });
}

void PeerCallbacks::triggerSignaling(SignalingState s) {
    post([s](PeerCallbacks& c) {
        std::function<void(SignalingState)> f;
        {
            std::lock_guard lock(c.mutex);
            f = c.signaling;
        }
        if (f) f(s);
    });
}

void PeerCallbacks::reset() {
    // Taken out under the lock and closed after it, because closing calls on into the channel and
    // its peer.
    std::deque<shared_ptr<DataChannelCore>> channels;
    {
        std::lock_guard lock(mutex);
        dataChannel = nullptr;
        localDescription = nullptr;
        localCandidate = nullptr;
        state = nullptr;
        gathering = nullptr;
        signaling = nullptr;
        channels.swap(pendingChannels);
    }
    // Channels the user never received are closed rather than left open.
    for (auto& c : channels) c->close(false);
}

// ---- PeerCore: user-thread side ---------------------------------------------------------------

PeerCore::PeerCore(Configuration config_)
    : config(std::move(config_)),
      localMaxMessage(std::min(config.maxMessageSize.value_or(kLocalMaxMessage), kLocalMaxMessage)),
      callbacks(std::make_shared<PeerCallbacks>()) {
    // Names are resolved here, on the constructing thread, so that ensureAgent() has plain
    // addresses to work with. A server that cannot be used is left out and does not fail the
    // connection.
    for (const auto& server : config.iceServers) {
        if (server.type == IceServer::Type::Turn &&
            server.relayType == IceServer::RelayType::TurnTls) {
            RTC_LOG(Info, "TURN over TLS is not supported, skipping server " << server.hostname
                                                                             << ":" << server.port);
            continue;
        }
        string address = resolve(server.hostname);
        if (address.empty()) {
            RTC_LOG(Warning, "Unable to resolve ICE server " << server.hostname);
            continue;
        }
        mServers.push_back({server, address});
    }
}

PeerCore::~PeerCore() = default;

// Checks and records the description on the caller's thread, so that mistakes surface there as
// exceptions. ICE and DTLS take it up later, in applyRemote() on the network thread.
void PeerCore::setRemoteDescription(Description description) {
    if (!description.sctpPort() && description.mid().empty())
        throw std::invalid_argument("Remote description has no data channel section");
    if (description.iceUfrag().empty() || description.icePwd().empty())
        throw std::invalid_argument("Remote description has no ICE credentials");
    if (description.fingerprint().empty())
        throw std::invalid_argument("Remote description has no sha-256 fingerprint");
    Description::Type type;
    {
        // Held from the first check to the state change, since createLocal() may be changing the
        // same state on the network thread.
        std::lock_guard lock(signalMutex);
        if (closed.load()) throw std::logic_error("Peer connection is closed");
        type = description.type();
        // A description without a type is read from the state: an answer if our offer is out, else
        // an offer.
        if (type == Description::Type::Unspec)
            type = signalingState == SignalingState::HaveLocalOffer ? Description::Type::Answer
                                                                    : Description::Type::Offer;
        if (type != Description::Type::Offer && type != Description::Type::Answer)
            throw std::invalid_argument("Unsupported description type " +
                                        Description::typeToString(type));
        if (type == Description::Type::Answer && signalingState != SignalingState::HaveLocalOffer)
            throw std::logic_error("Got an answer without a local offer");
        if (type == Description::Type::Offer && signalingState == SignalingState::HaveLocalOffer) {
            // Offers crossed: ours is rolled back and the remote one answered.
            RTC_LOG(Info, "Rolling back the local offer for the remote one");
            localDescription.reset();
        }
        // A different ufrag would mean an ICE restart. The same one is let through, so a
        // description may be repeated with more candidates.
        if (remoteDescription && remoteDescription->iceUfrag() != description.iceUfrag())
            throw std::invalid_argument("ICE restart is not supported");
        // Keeps the type worked out above, from which applyRemote() tells an offer from an answer.
        description.hintType(type);
        remoteDescription = description;
        signalingState = type == Description::Type::Offer ? SignalingState::HaveRemoteOffer
                                                          : SignalingState::Stable;
        // Posted with the lock held, so reports are queued in the order in which the state
        // changed.
        callbacks->triggerSignaling(signalingState);
    }
    Network::instance().post(
        [self = shared_from_this(), description] { self->applyRemote(description); });
}

// Returns at once. The finished description arrives through the local description callback, and a
// request that does not fit the state is dropped in createLocal().
void PeerCore::setLocalDescription(Description::Type type) {
    Network::instance().post([self = shared_from_this(), type] { self->createLocal(type); });
}

void PeerCore::addRemoteCandidate(Candidate candidate) {
    // Foundation, component, transport, priority, address, port, the word typ and the type make
    // eight words at least, with typ at index 6. A malformed line throws on the caller's thread.
    auto w = words(candidate.candidate());
    if (w.size() < 8 || w[6] != "typ")
        throw std::invalid_argument("Invalid ICE candidate: " + candidate.candidate());
    Network::instance().post([self = shared_from_this(), candidate] {
        // Candidates may overtake the remote description. They wait here until applyRemote() has
        // given the agent the remote credentials.
        if (!self->mRemoteApplied || !self->mAgent)
            self->mEarlyCandidates.push_back(candidate);
        else
            self->addCandidateNow(candidate);
    });
}

shared_ptr<DataChannelCore> PeerCore::createDataChannel(string label, DataChannelInit init) {
    // On a closed connection the channel reports closed at once, as channels of a connection
    // that closes do.
    auto channel =
        std::make_shared<DataChannelCore>(weak_from_this(), std::move(label), std::move(init));
    bool offer = false;
    {
        std::lock_guard lock(signalMutex);
        // A channel on an untouched connection starts the negotiation, and later ones need none,
        // as all share one SCTP association. Two channels made in quick succession may both see
        // true; createLocal() then ignores the second request.
        offer = !closed.load() && !config.disableAutoNegotiation && !localDescription &&
                !remoteDescription && signalingState == SignalingState::Stable;
    }
    // Tasks run in the order they are posted, so the channel is attached before the offer it sets
    // off is made.
    Network::instance().post(
        [self = shared_from_this(), channel] { self->attachChannel(channel); });
    if (offer) setLocalDescription(Description::Type::Offer);
    return channel;
}

// The first call alone posts the teardown. The flag is set at once, so setRemoteDescription()
// refuses from here on although the network thread has yet to act.
void PeerCore::close() {
    if (closed.exchange(true)) return;
    Network::instance().post([self = shared_from_this()] { self->teardown(State::Closed); });
}

void PeerCore::scheduleFlush() {
    // Many sends before the task runs share one post.
    if (!mFlushScheduled.exchange(true))
        Network::instance().post([w = weak_from_this()] {
            if (auto self = w.lock()) {
                // Cleared before flushing, so a message queued meanwhile schedules another pass
                // and is not overlooked.
                self->mFlushScheduled = false;
                self->flush();
            }
        });
}

void PeerCore::closeChannel(shared_ptr<DataChannelCore> channel) {
    Network::instance().post([self = shared_from_this(), channel] {
        channel->open = false;
        int stream = channel->stream.load();
        // With no stream in use yet, or none any more, there is nothing to reset and the channel
        // is simply forgotten.
        if (self->mTornDown || !self->mSctpConnected || stream < 0 || !channel->attached) {
            std::erase(self->mUnassigned, channel);
            if (stream >= 0) {
                auto it = self->mStreams.find(uint16_t(stream));
                // Compared by identity, because a channel refused for a duplicate id carries the
                // stream number of the one that owns it.
                if (it != self->mStreams.end() && it->second == channel) self->mStreams.erase(it);
            }
            return;
        }
        // flush() sends what is still queued and resets the stream once the queue is empty.
        channel->closing = true;
        self->flush();
    });
}

// ---- PeerCore: network thread -----------------------------------------------------------------

void PeerCore::changeState(State s) {
    State current = state.load();
    if (current == s || current == State::Closed) return;
    if (current == State::Failed && s != State::Closed) return;
    state = s;
    RTC_LOG(Debug, "Peer connection state: " << stateName(s));
    callbacks->triggerState(s);
}

// Creates the agent with its single stream when the first description is made or applied; later
// calls do nothing. The side that offers controls ICE.
void PeerCore::ensureAgent(bool controlling) {
    if (mAgent || mTornDown) return;
    mControlling = controlling;
    // Trickle allows candidates to follow the descriptions, and consent freshness turns a path
    // that falls silent into a failed component, which onIceState() acts on.
    auto flags =
        NiceAgentOption(NICE_AGENT_OPTION_ICE_TRICKLE | NICE_AGENT_OPTION_CONSENT_FRESHNESS |
                        NICE_AGENT_OPTION_REGULAR_NOMINATION);
    mAgent = nice_agent_new_full(Network::instance().context(), NICE_COMPATIBILITY_RFC5245, flags);
    // TCP candidates are off on our side too, matching addCandidateNow(), which takes UDP alone.
    g_object_set(mAgent, "controlling-mode", controlling ? TRUE : FALSE, "ice-tcp", FALSE, NULL);
    // Looked up first, because g_object_set() warns about a property that the library build does
    // not have.
    GObjectClass* klass = G_OBJECT_GET_CLASS(mAgent);
    if (g_object_class_find_property(klass, "upnp")) g_object_set(mAgent, "upnp", FALSE, NULL);
    if (config.iceTransportPolicy == TransportPolicy::Relay)
        g_object_set(mAgent, "force-relay", TRUE, NULL);
    for (const auto& s : mServers)
        if (s.server.type == IceServer::Type::Stun) {
            // The agent has a single STUN server setting, so the first one in the list is used.
            g_object_set(mAgent, "stun-server", s.address.c_str(), "stun-server-port",
                         guint(s.server.port), NULL);
            break;
        }
    // Freed with the agent, which is released on this thread.
    mAgentLink = new CoreLink(weak_from_this());
    g_object_set_data_full(G_OBJECT(mAgent), "rtc-core", mAgentLink,
                           [](gpointer p) { delete static_cast<CoreLink*>(p); });
    g_signal_connect(mAgent, "component-state-changed", G_CALLBACK(niceComponentState), mAgentLink);
    g_signal_connect(mAgent, "new-candidate-full", G_CALLBACK(niceNewCandidate), mAgentLink);
    g_signal_connect(mAgent, "candidate-gathering-done", G_CALLBACK(niceGatheringDone), mAgentLink);
    mStreamId = nice_agent_add_stream(mAgent, 1);
    nice_agent_set_stream_name(mAgent, mStreamId, "application");
    nice_agent_set_port_range(mAgent, mStreamId, 1, config.portRangeBegin, config.portRangeEnd);
    for (const auto& s : mServers) {
        if (s.server.type != IceServer::Type::Turn) continue;
        auto type = s.server.relayType == IceServer::RelayType::TurnTcp ? NICE_RELAY_TYPE_TURN_TCP
                                                                        : NICE_RELAY_TYPE_TURN_UDP;
        // Each call adds a relay server instead of replacing the one before.
        nice_agent_set_relay_info(mAgent, mStreamId, 1, s.address.c_str(), s.server.port,
                                  s.server.username.c_str(), s.server.password.c_str(), type);
    }
    // libnice reads the component's sockets, connectivity checks included, only with a receiver
    // attached, so ICE could not connect without this.
    nice_agent_attach_recv(mAgent, mStreamId, 1, Network::instance().context(), niceRecv, mAgentLink);
}

// Builds our description and publishes it. The signaling state is read under the lock, the agent
// is queried without it, and the state is checked again before the result is stored.
void PeerCore::createLocal(Description::Type type) {
    if (mTornDown) return;
    optional<Description> remote;
    SignalingState signaling;
    {
        std::lock_guard lock(signalMutex);
        remote = remoteDescription;
        signaling = signalingState;
        if (type == Description::Type::Unspec)
            type = signaling == SignalingState::HaveRemoteOffer ? Description::Type::Answer
                                                                : Description::Type::Offer;
        if (type == Description::Type::Answer && signaling != SignalingState::HaveRemoteOffer)
            return;
        // Ignores an offer while another negotiation is under way, and a second one after the
        // first has been made.
        if (type == Description::Type::Offer &&
            (signaling != SignalingState::Stable || localDescription))
            return;
    }
    bool answer = type == Description::Type::Answer;
    ensureAgent(!answer);
    gchar *ufrag = nullptr, *pwd = nullptr;
    // The credentials belong to the stream, so the agent has to exist by now. The strings are ours
    // to free.
    nice_agent_get_local_credentials(mAgent, mStreamId, &ufrag, &pwd);
    Description::Fields f;
    f.type = type;
    f.sessionId = randomToken(16);
    f.iceUfrag = ufrag ? ufrag : "";
    f.icePwd = pwd ? pwd : "";
    g_free(ufrag);
    g_free(pwd);
    f.fingerprint = localCertificate().fingerprint;
    f.sctpPort = kSctpPort;
    f.maxMessageSize = localMaxMessage;
    if (answer) {
        // The answer repeats the section id and form of the offer, since the offerer matches the
        // two by them.
        f.mid = remote->mid();
        f.legacySctp = remote->legacySctp();
        f.rejectedMedia = remote->rejectedMedia();
        // An offer that leaves the choice to us (actpass) gets the DTLS client.
        f.role = remote->role() == Description::Role::Active ? Description::Role::Passive
                                                             : Description::Role::Active;
        // An answer settles our DTLS role here. When we offer, the role stays open until
        // applyRemote() reads the answer.
        mDtlsClient = f.role == Description::Role::Active;
    } else {
        f.mid = "0";
        f.role = Description::Role::ActPass;
    }
    Description local(f);
    {
        std::lock_guard lock(signalMutex);
        // A remote description may have come in meanwhile from another thread.
        if (answer
                ? signalingState != SignalingState::HaveRemoteOffer
                : signalingState != SignalingState::Stable || localDescription || remoteDescription)
            return;
        // Needed before gathering starts, as each local candidate is labelled with it.
        mLocalMid = f.mid;
        localDescription = local;
        signalingState = answer ? SignalingState::Stable : SignalingState::HaveLocalOffer;
        callbacks->triggerSignaling(signalingState);
    }
    callbacks->triggerLocalDescription(local);
    startGathering();
    if (answer) {
        changeState(State::Connecting);
        maybeStartDtls();
    }
}

// Runs once per connection, since a later description reuses the candidates already gathered.
void PeerCore::startGathering() {
    if (mGathering || !mAgent) return;
    mGathering = true;
    gatheringState = GatheringState::InProgress;
    callbacks->triggerGathering(GatheringState::InProgress);
    if (!nice_agent_gather_candidates(mAgent, mStreamId)) {
        RTC_LOG(Error, "ICE: gathering candidates failed");
        // Completion is reported on failure too, so a user who waits for the end of gathering is
        // not left hanging.
        onGatheringDone();
    }
}

// The network side of setRemoteDescription(). Credentials, fingerprint, port and size limit are
// taken from the first description alone, candidates from each one.
void PeerCore::applyRemote(Description description) {
    if (mTornDown) return;
    bool offer = description.type() == Description::Type::Offer;
    ensureAgent(!offer);
    if (offer && mControlling) {
        // A local offer was dropped for this remote one: we answer, so we are controlled.
        mControlling = false;
        g_object_set(mAgent, "controlling-mode", FALSE, NULL);
    }
    if (!mRemoteApplied) {
        nice_agent_set_remote_credentials(mAgent, mStreamId, description.iceUfrag().c_str(),
                                          description.icePwd().c_str());
        mRemoteFingerprint = description.fingerprint();
        mRemoteSctpPort = description.sctpPort() ? description.sctpPort() : kSctpPort;
        auto remoteMax = description.maxMessageSize();
        // No value means the default for a silent peer, 0 means no limit, and anything else is the
        // peer's own figure. If our maximum were 256 KiB, a peer that says 0 would get 256 KiB and
        // one that says 64 KiB would get 64 KiB.
        size_t limit = !remoteMax        ? DEFAULT_REMOTE_MAX_MESSAGE_SIZE
                       : *remoteMax == 0 ? localMaxMessage
                                         : *remoteMax;
        mSendLimit = std::min(limit, localMaxMessage);
        // Channels made before the negotiation get the limit here; attachChannel() and
        // handleDcep() hand it to later ones.
        for (auto& [id, ch] : mStreams) ch->maxSend = mSendLimit;
        for (auto& ch : mUnassigned) ch->maxSend = mSendLimit;
        if (!offer) {
            // We offered actpass; the answer decides. An answer that still says actpass is taken
            // as active, as answering peers behave that way.
            mDtlsClient = description.role() == Description::Role::Passive;
        }
        // From now on addRemoteCandidate() passes candidates straight to the agent.
        mRemoteApplied = true;
    }
    for (const auto& c : description.candidates()) addCandidateNow(c);
    for (const auto& c : mEarlyCandidates) addCandidateNow(c);
    mEarlyCandidates.clear();
    // With trickle the agent expects more candidates to come. This allows it to declare failure
    // once the known pairs are used up.
    if (description.endOfCandidates()) nice_agent_peer_candidate_gathering_done(mAgent, mStreamId);
    // With automatic negotiation disabled, the offer stays pending until the user calls
    // setLocalDescription().
    if (offer && !config.disableAutoNegotiation) {
        createLocal(Description::Type::Answer);
    } else if (!offer) {
        changeState(State::Connecting);
        maybeStartDtls();
    }
}

// Turns one SDP candidate line into a NiceCandidate. One that cannot be used is skipped rather
// than failing the connection, as another may still work.
void PeerCore::addCandidateNow(const Candidate& candidate) {
    // candidate:<foundation> <component> <transport> <priority> <address> <port> typ <type> ...
    auto w = words(candidate.candidate().substr(10));
    // The ten characters of "candidate:" are cut off, so w[0] is the foundation alone. The shape
    // is checked again because candidates inside a description have not been through
    // addRemoteCandidate().
    if (w.size() < 8 || w[6] != "typ") {
        RTC_LOG(Warning, "ICE: ignoring malformed candidate " << candidate.candidate());
        return;
    }
    // The agent's stream has one component, so candidates for others have no counterpart.
    if (w[1] != "1") return;
    string transport = w[2];
    for (auto& ch : transport) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    if (transport != "udp") {
        RTC_LOG(Debug, "ICE: ignoring non-UDP candidate " << candidate.candidate());
        return;
    }
    const string& address = w[4];
    // The length test comes first because the subtraction would wrap round for a shorter address.
    if (address.size() > 6 && address.compare(address.size() - 6, 6, ".local") == 0) {
        RTC_LOG(Debug, "ICE: ignoring mDNS candidate " << candidate.candidate());
        return;
    }
    NiceCandidateType type;
    if (w[7] == "host")
        type = NICE_CANDIDATE_TYPE_HOST;
    else if (w[7] == "srflx")
        type = NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE;
    else if (w[7] == "prflx")
        type = NICE_CANDIDATE_TYPE_PEER_REFLEXIVE;
    else if (w[7] == "relay")
        type = NICE_CANDIDATE_TYPE_RELAYED;
    else {
        RTC_LOG(Warning, "ICE: unknown candidate type in " << candidate.candidate());
        return;
    }
    NiceCandidate* c = nice_candidate_new(type);
    c->component_id = 1;
    c->stream_id = mStreamId;
    c->transport = NICE_CANDIDATE_TRANSPORT_UDP;
    g_strlcpy(c->foundation, w[0].c_str(), NICE_CANDIDATE_MAX_FOUNDATION);
    // Kept as the peer sent it: both ends rank a pair from the same two priorities and so need the
    // same numbers.
    c->priority = guint32(std::strtoul(w[3].c_str(), nullptr, 10));
    // Only what does not parse as a numeric address goes through the resolver.
    if (!nice_address_set_from_string(&c->addr, address.c_str())) {
        string resolved = resolve(address);
        if (resolved.empty() || !nice_address_set_from_string(&c->addr, resolved.c_str())) {
            RTC_LOG(Warning, "ICE: unable to resolve candidate address " << address);
            nice_candidate_free(c);
            return;
        }
    }
    nice_address_set_port(&c->addr, guint(std::strtoul(w[5].c_str(), nullptr, 10)));
    GSList* list = g_slist_append(nullptr, c);
    // The result is the number of candidates added, or negative on error.
    if (nice_agent_set_remote_candidates(mAgent, mStreamId, 1, list) < 1)
        RTC_LOG(Warning, "ICE: candidate refused: " << candidate.candidate());
    // The agent makes its own copies, so the list and its element are freed here.
    g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
}

void PeerCore::onLocalIceCandidate(void* p) {
    auto* candidate = static_cast<NiceCandidate*>(p);
    if (mTornDown || candidate->component_id != 1) return;
    gchar* sdp = nice_agent_generate_local_candidate_sdp(mAgent, candidate);
    if (!sdp) return;
    // Caught here so that sdp is freed on this path too, and because an exception must not travel
    // through the C code that called us.
    try {
        callbacks->triggerLocalCandidate(Candidate(sdp, mLocalMid));
    } catch (const std::exception& e) {
        RTC_LOG(Warning, "ICE: unusable local candidate " << sdp);
    }
    g_free(sdp);
}

void PeerCore::onGatheringDone() {
    // The exchange makes this a single report, whether completion comes from the agent or from a
    // failed start.
    if (gatheringState.exchange(GatheringState::Complete) == GatheringState::Complete) return;
    callbacks->triggerGathering(GatheringState::Complete);
}

void PeerCore::onIceState(unsigned s) {
    if (mTornDown) return;
    RTC_LOG(Debug, "ICE component state " << nice_component_state_to_string(NiceComponentState(s)));
    // Connected already has a working pair and ready means the selection is finished. Either is
    // enough for DTLS.
    if (s == NICE_COMPONENT_STATE_CONNECTED || s == NICE_COMPONENT_STATE_READY) {
        mIceConnected = true;
        maybeStartDtls();
    } else if (s == NICE_COMPONENT_STATE_FAILED) {
        fail(mIceConnected ? "ICE connection lost" : "ICE failed");
    }
}

bool PeerCore::iceSend(const char* data, int size) {
    if (!mAgent) return false;
    nice_agent_send(mAgent, mStreamId, 1, guint(size), data);
    return true;  // datagrams lost here are recovered by DTLS or SCTP retransmission
}

// Called wherever the last missing condition may be met: ICE connected, remote description applied
// or local description stored. They can come in different orders, and the test of mSsl lets the
// start happen once.
void PeerCore::maybeStartDtls() {
    if (mSsl || mTornDown || !mRemoteApplied || !mIceConnected) return;
    {
        // Our DTLS role is settled only when both descriptions exist; starting sooner could take
        // the wrong side.
        std::lock_guard lock(signalMutex);
        if (!localDescription || !remoteDescription) return;
    }
    mSsl = SSL_new(dtlsContext());
    if (!mSsl) return fail("DTLS: " + sslErrors());
    // A pointer to our own member, which applyRemote() has filled in, for verifyCallback() to read
    // during the handshake.
    SSL_set_ex_data(mSsl, sslExIndex(), &mRemoteFingerprint);
    mReadBio = BIO_new(BIO_s_mem());
    // An empty memory BIO reports end of file by default. With -1 OpenSSL reports that it wants to
    // read, and the handshake waits for the next datagram.
    BIO_set_mem_eof_return(mReadBio, -1);
    BIO* writeBio = BIO_new(iceBioMethod());
    BIO_set_data(writeBio, this);
    // The SSL object takes over both BIOs and frees them with itself. mReadBio is kept only to
    // feed datagrams in.
    SSL_set_bio(mSsl, mReadBio, writeBio);
    SSL_set_mtu(mSsl, kDtlsMtu);
    DTLS_set_link_mtu(mSsl, kDtlsMtu);
    if (mDtlsClient)
        SSL_set_connect_state(mSsl);
    else
        SSL_set_accept_state(mSsl);
    RTC_LOG(Debug, "DTLS: starting as " << (mDtlsClient ? "client" : "server"));
    // As client this sends the first flight; as server it finds no data yet and waits.
    runHandshake();
}

// Takes the handshake as far as the received data allows. It is driven by the start, by each
// incoming datagram and by the retransmission timer.
void PeerCore::runHandshake() {
    if (!mSsl || mDtlsDone) return;
    // SSL_get_error() also looks at the thread's error queue, so an entry left by an earlier call
    // could turn mere waiting into a failure.
    ERR_clear_error();
    int r = SSL_do_handshake(mSsl);
    if (r == 1) {
        mDtlsDone = true;
        Network::instance().cancel(mDtlsTimer);
        mDtlsTimer = 0;
        onDtlsConnected();
        return;
    }
    int err = SSL_get_error(mSsl, r);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)
        return fail("DTLS handshake failed: " + sslErrors());
    scheduleDtlsTimer();
}

// Flights can be lost, so OpenSSL has to be told when to resend. The old timer is replaced each
// time because the deadline moves as the handshake advances.
void PeerCore::scheduleDtlsTimer() {
    Network::instance().cancel(mDtlsTimer);
    mDtlsTimer = 0;
    timeval tv{};
    // Zero means that no flight is waiting for a reply, so there is nothing to resend.
    if (!DTLSv1_get_timeout(mSsl, &tv)) return;
    // For 1 s and 500000 us this gives 1500. A rest below one millisecond truncates to 0, which is
    // raised to 1 below so that the timer does not fire in a tight loop.
    unsigned ms = unsigned(tv.tv_sec * 1000 + tv.tv_usec / 1000);
    mDtlsTimer = Network::instance().addTimer(std::max(ms, 1u), [w = weak_from_this()] {
        auto self = w.lock();
        if (!self || !self->mSsl || self->mDtlsDone) return;
        self->mDtlsTimer = 0;
        // Resends the last flight. A negative result means an error or that OpenSSL has given up
        // after too many attempts.
        if (DTLSv1_handle_timeout(self->mSsl) < 0) return self->fail("DTLS handshake timed out");
        self->runHandshake();
    });
}

// The way in: a datagram from ICE is put into mReadBio, OpenSSL advances the handshake or decrypts
// it, and the SCTP packets that come out go to usrsctp.
void PeerCore::onIceData(const char* data, size_t size) {
    if (mTornDown || size == 0) return;
    auto first = static_cast<unsigned char>(data[0]);
    if (first < 20 || first > 63) return;  // not DTLS (RFC 7983)
    if (!mSsl) {
        // The remote side may finish ICE first and send its ClientHello before we see the state.
        mIceConnected = true;
        maybeStartDtls();
        // Still null while a description is missing. The datagram is dropped, and the peer's DTLS
        // sends it again.
        if (!mSsl) return;
    }
    // The bytes are copied into the BIO, so the agent's buffer is not needed after this call.
    BIO_write(mReadBio, data, int(size));
    if (!mDtlsDone) {
        runHandshake();
        // When this datagram completes the handshake, reading goes on, as application data may
        // follow in it.
        if (!mDtlsDone) return;
    }
    static thread_local std::vector<char> buffer(64 * 1024);
    while (mSsl && !mTornDown) {
        ERR_clear_error();
        int n = SSL_read(mSsl, buffer.data(), int(buffer.size()));
        if (n > 0) {
            if (mSock)
                usrsctp_conninput(reinterpret_cast<void*>(mSctpId), buffer.data(), size_t(n), 0);
            continue;
        }
        int err = SSL_get_error(mSsl, n);
        // The peer sent close_notify, an orderly end, so the connection finishes as Closed without
        // passing through Failed.
        if (err == SSL_ERROR_ZERO_RETURN) {
            RTC_LOG(Debug, "DTLS: remote closed the connection");
            teardown(State::Closed);
        } else if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
            fail("DTLS: " + sslErrors());
        }
        break;
    }
}

void PeerCore::onDtlsConnected() {
    RTC_LOG(Debug, "DTLS: connected");
    startSctp();
}

// Both sides connect and neither listens: SCTP merges two crossing connection attempts into one
// association. The options come first because the association takes them over when connect creates
// it.
void PeerCore::startSctp() {
    mSctpId = sctpRegister(weak_from_this());
    mSock = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
    if (!mSock) return fail("SCTP: unable to create the socket");
    // The upcall gets the id and not this pointer, so a late call finds no peer instead of a
    // dangling one.
    usrsctp_set_upcall(mSock, sctpUpcall, reinterpret_cast<void*>(mSctpId));
    // These calls run on the network thread, which must not wait for one connection's buffer.
    usrsctp_set_non_blocking(mSock, 1);
    linger lin{1, 0};  // closing aborts the association at once
    usrsctp_setsockopt(mSock, SOL_SOCKET, SO_LINGER, &lin, sizeof lin);
    int sndbuf = kSendBuffer, rcvbuf = kReceiveBuffer;
    usrsctp_setsockopt(mSock, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    usrsctp_setsockopt(mSock, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    // A data channel is closed by resetting its stream, which usrsctp refuses unless it is
    // enabled.
    sctp_assoc_value reset{};
    reset.assoc_id = SCTP_ALL_ASSOC;
    reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
    usrsctp_setsockopt(mSock, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &reset, sizeof reset);
    int on = 1;
    // Adds the stream id and PPID to each received message; doRecv() passes no data on without
    // them.
    usrsctp_setsockopt(mSock, IPPROTO_SCTP, SCTP_RECVRCVINFO, &on, sizeof on);
    // Small messages go out at once instead of waiting to be bundled.
    usrsctp_setsockopt(mSock, IPPROTO_SCTP, SCTP_NODELAY, &on, sizeof on);
    for (uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SENDER_DRY_EVENT}) {
        sctp_event event{};
        event.se_assoc_id = SCTP_ALL_ASSOC;
        event.se_type = type;
        event.se_on = 1;
        usrsctp_setsockopt(mSock, IPPROTO_SCTP, SCTP_EVENT, &event, sizeof event);
    }
    sctp_initmsg init{};
    init.sinit_num_ostreams = kMaxStreams;
    init.sinit_max_instreams = kMaxStreams;
    usrsctp_setsockopt(mSock, IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof init);
    sctp_paddrparams params{};
    // The path below is DTLS over ICE, where usrsctp cannot discover an MTU, so the packet size is
    // fixed.
    params.spp_flags = SPP_PMTUD_DISABLE;
    params.spp_pathmtu = kSctpMtu;
    usrsctp_setsockopt(mSock, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &params, sizeof params);

    sockaddr_conn local{};
    local.sconn_family = AF_CONN;
    local.sconn_port = htons(kSctpPort);
    local.sconn_addr = reinterpret_cast<void*>(mSctpId);
    if (usrsctp_bind(mSock, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0)
        return fail("SCTP: bind failed: " + string(strerror(errno)));
    // Both ends use the same address, since it only names this peer in the registry. The port is
    // what may differ.
    sockaddr_conn remote = local;
    remote.sconn_port = htons(mRemoteSctpPort);
    // The socket does not block, so EINPROGRESS is the normal result and the outcome comes as an
    // association change.
    if (usrsctp_connect(mSock, reinterpret_cast<sockaddr*>(&remote), sizeof remote) < 0 &&
        errno != EINPROGRESS)
        return fail("SCTP: connect failed: " + string(strerror(errno)));
}

// Encrypts one SCTP packet into one DTLS record, which leaves through bioWrite(). It refuses
// packets once mTornDown is set, which teardown() therefore does only after closing the socket.
int PeerCore::sctpOutput(const void* data, size_t size) {
    if (!mSsl || !mDtlsDone || mTornDown) return -1;
    ERR_clear_error();
    int n = SSL_write(mSsl, data, int(size));
    return n == int(size) ? 0 : -1;
}

// Runs inside the read loop of doRecv(), so reactions are posted and take effect after the loop
// instead of closing the socket under it.
void PeerCore::sctpNotification(const void* data, size_t size) {
    auto* n = static_cast<const sctp_notification*>(data);
    if (size < sizeof(n->sn_header)) return;
    switch (n->sn_header.sn_type) {
        case SCTP_ASSOC_CHANGE: {
            uint16_t s = n->sn_assoc_change.sac_state;
            if (s == SCTP_COMM_UP) {
                Network::instance().post([self = shared_from_this()] { self->onSctpConnected(); });
            } else if (s == SCTP_COMM_LOST || s == SCTP_SHUTDOWN_COMP || s == SCTP_CANT_STR_ASSOC) {
                Network::instance().post([self = shared_from_this(), s] {
                    // Only an association that could not be set up counts as a failure. Loss or
                    // shutdown ends as Closed.
                    if (!self->mSctpConnected && s == SCTP_CANT_STR_ASSOC)
                        self->fail("SCTP: unable to establish the association");
                    else
                        self->teardown(State::Closed);
                });
            }
            break;
        }
        case SCTP_STREAM_RESET_EVENT: {
            const auto& e = n->sn_strreset_event;
            // The stream ids follow the fixed part at two bytes each, so four extra bytes mean two
            // ids.
            size_t count = (e.strreset_length - sizeof(sctp_stream_reset_event)) / sizeof(uint16_t);
            // Copied, because the notification lies in the receive buffer of doRecv(), which is
            // reused before the task runs.
            std::vector<uint16_t> streams(e.strreset_stream_list, e.strreset_stream_list + count);
            uint16_t flags = e.strreset_flags;
            Network::instance().post([self = shared_from_this(), streams, flags] {
                if (flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) {
                    self->trySendResets();
                    return;
                }
                for (uint16_t s : streams) {
                    // Incoming means that the peer has reset its direction, outgoing that our own
                    // reset is finished. One event can report both.
                    if (flags & SCTP_STREAM_RESET_INCOMING_SSN) self->remoteChannelClosed(s);
                    if (flags & SCTP_STREAM_RESET_OUTGOING_SSN) self->channelResetDone(s);
                }
                self->trySendResets();
            });
            break;
        }
        default:
            break;
    }
}

void PeerCore::sctpReceive(void* data, size_t size, uint16_t stream, uint32_t ppid, int flags) {
    if (!data) {
        Network::instance().post([self = shared_from_this()] { self->teardown(State::Closed); });
        return;
    }
    auto it = mStreams.find(stream);
    shared_ptr<DataChannelCore> channel = it == mStreams.end() ? nullptr : it->second;
    auto* bytes = static_cast<const byte*>(data);
    if (ppid == PPID_CONTROL) {
        binary message(bytes, bytes + size);
        Network::instance().post(
            [self = shared_from_this(), stream, message] { self->handleDcep(stream, message); });
        return;
    }
    if (!channel || channel->closed.load()) return;
    channel->partial.insert(channel->partial.end(), bytes, bytes + size);
    if (channel->partial.size() > localMaxMessage) {
        RTC_LOG(Warning, "DataChannel " << channel->label << ": dropping a message above "
                                        << localMaxMessage << " bytes");
        channel->partial.clear();
        channel->partial.shrink_to_fit();
        channel->callbacks->triggerError("Received message exceeds the size limit");
        return;
    }
    if (!(flags & MSG_EOR)) return;
    binary message = std::move(channel->partial);
    channel->partial.clear();
    // Counted before the message is handed on. The token gives the same amount back when its last
    // holder lets go, also when an unknown PPID means that nobody takes the message.
    mUndelivered += message.size();
    auto token = std::make_shared<DeliveryToken>(weak_from_this(), message.size());
    switch (ppid) {
        case PPID_STRING:
        case PPID_STRING_PARTIAL:
            channel->callbacks->triggerMessage(
                string(reinterpret_cast<const char*>(message.data()), message.size()), token);
            break;
        case PPID_STRING_EMPTY:
            // The one byte that stood in for the empty message is left out.
            channel->callbacks->triggerMessage(string(), token);
            break;
        case PPID_BINARY:
        case PPID_BINARY_PARTIAL:
            channel->callbacks->triggerMessage(std::move(message), token);
            break;
        case PPID_BINARY_EMPTY:
            channel->callbacks->triggerMessage(binary(), token);
            break;
        default:
            RTC_LOG(Debug, "SCTP: ignoring message with PPID " << ppid);
            break;
    }
}

// flush() stopped with its message still at the head of the queue, so the next pass tries that one
// again.
void PeerCore::sctpWritable() {
    mSendBlocked = false;
    scheduleFlush();
}

void PeerCore::sctpReadable() {
    // Upcalls that come before the read has run share one task.
    if (mRecvScheduled) return;
    mRecvScheduled = true;
    // Read outside the upcall: handling may send (acks, resets), which usrsctp must not see nested.
    Network::instance().post([w = weak_from_this()] {
        if (auto self = w.lock()) self->doRecv();
    });
}

void PeerCore::delivered(size_t size) {
    // fetch_sub returns the old value, so each caller computes its own result even when several
    // tokens are dropped at once.
    size_t after = mUndelivered.fetch_sub(size) - size;
    // The exchange lets one caller alone restart the reading after a pause. The gap between the 4
    // MiB and 1 MiB marks keeps it from stopping and starting with each message.
    if (after <= kResumeUndelivered && mRecvPaused.exchange(false))
        Network::instance().post([w = weak_from_this()] {
            if (auto self = w.lock()) self->doRecv();
        });
}

void PeerCore::doRecv() {
    // Cleared before reading, so data that arrives after the loop has ended posts a new read.
    mRecvScheduled = false;
    // A message larger than this buffer arrives in several pieces, the last of them marked with
    // MSG_EOR.
    static thread_local std::vector<char> buffer(256 * 1024);
    while (mSock && !mTornDown) {
        if (mUndelivered.load() >= kMaxUndelivered) {
            // Set before the second look at the count. If the count has dropped, taking the flag
            // back lets this loop go on; finding it already cleared means that delivered() has
            // posted a read, so this one stops.
            mRecvPaused = true;
            // The callback thread may have caught up meanwhile.
            if (mUndelivered.load() >= kMaxUndelivered || !mRecvPaused.exchange(false)) {
                RTC_LOG(Verbose,
                        "SCTP: reading paused, " << mUndelivered.load() << " bytes undelivered");
                return;
            }
        }
        sockaddr_conn from{};
        socklen_t fromLength = sizeof from;
        sctp_rcvinfo info{};
        socklen_t infoLength = sizeof info;
        unsigned int infoType = 0;
        int flags = 0;
        ssize_t n =
            usrsctp_recvv(mSock, buffer.data(), buffer.size(), reinterpret_cast<sockaddr*>(&from),
                          &fromLength, &info, &infoLength, &infoType, &flags);
        if (n < 0) {
            // Running out of data is the normal end of the loop, and the next upcall starts it
            // again.
            if (errno != EWOULDBLOCK && errno != EAGAIN)
                RTC_LOG(Debug, "SCTP: receive failed: " << strerror(errno));
            return;
        }
        if (n == 0) {
            teardown(State::Closed);  // the association has shut down
            return;
        }
        // Notifications come through the same call as data and are told apart by this flag.
        if (flags & MSG_NOTIFICATION)
            sctpNotification(buffer.data(), size_t(n));
        else if (infoType == SCTP_RECVV_RCVINFO)
            sctpReceive(buffer.data(), size_t(n), info.rcv_sid, ntohl(info.rcv_ppid), flags);
    }
}

void PeerCore::onSctpConnected() {
    if (mTornDown || mSctpConnected) return;
    mSctpConnected = true;
    RTC_LOG(Debug, "SCTP: connected");
    changeState(State::Connected);
    auto unassigned = std::move(mUnassigned);
    mUnassigned.clear();
    // The DTLS role is certain now, so channels without an id can get one. Those with an explicit
    // id were put into mStreams when they were attached.
    for (auto& ch : unassigned) assignStream(ch);
    for (auto& [id, ch] : mStreams) openChannel(ch);
    flush();
}

void PeerCore::attachChannel(shared_ptr<DataChannelCore> channel) {
    channel->attached = true;
    channel->maxSend = mSendLimit;
    // The connection ended before this task ran, so the channel reports closed instead of waiting
    // for a stream.
    if (mTornDown) {
        if (!channel->closed.exchange(true)) channel->callbacks->triggerClosed();
        return;
    }
    // Only a channel without an id has to wait for the DTLS role. An explicit id is reserved at
    // once, so that automatic ones are chosen around it.
    if (channel->stream.load() < 0 && !mSctpConnected) {
        mUnassigned.push_back(channel);
        return;
    }
    assignStream(channel);
    if (mSctpConnected) openChannel(channel);
}

// Enters the channel into mStreams, choosing an id if it has none. When that is impossible, the
// channel reports an error and closes.
void PeerCore::assignStream(const shared_ptr<DataChannelCore>& channel) {
    int stream = channel->stream.load();
    if (stream < 0) {
        // RFC 8832: the DTLS client takes even stream ids, the server odd ones.
        stream = mDtlsClient ? 0 : 1;
        while (stream < kMaxStreams && mStreams.count(uint16_t(stream))) stream += 2;
        // As DTLS client with streams 0 and 2 taken, the channel gets 4. Even and odd ids keep the
        // two sides from choosing the same stream when both open channels at once.
        channel->stream = stream;
    }
    // Catches both a full table and an explicit id above the 1024 negotiated streams.
    if (stream >= kMaxStreams) {
        channel->callbacks->triggerError("No free SCTP stream");
        if (!channel->closed.exchange(true)) channel->callbacks->triggerClosed();
        return;
    }
    // emplace leaves an existing entry as it is, so the channel that came first keeps the stream.
    auto [it, inserted] = mStreams.emplace(uint16_t(stream), channel);
    if (!inserted && it->second != channel) {
        RTC_LOG(Warning,
                "DataChannel " << channel->label << ": stream " << stream << " is already in use");
        channel->callbacks->triggerError("Stream id already in use");
        if (!channel->closed.exchange(true)) channel->callbacks->triggerClosed();
    }
}

// A negotiated channel opens at once, since both users have agreed on its id beforehand. Any other
// sends an open request and accepts no messages until handleDcep() sees the acknowledgement.
void PeerCore::openChannel(const shared_ptr<DataChannelCore>& channel) {
    if (channel->closed.load() || channel->open.load()) return;
    if (channel->negotiated) {
        channel->open = true;
        channel->callbacks->triggerOpen();
        return;
    }
    if (channel->awaitingAck) return;
    // DATA_CHANNEL_OPEN (RFC 8832)
    uint8_t type = CHANNEL_RELIABLE;
    // A retransmission count or a lifetime in milliseconds, depending on the type, and 0 for a
    // reliable channel. The count wins if both are set.
    uint32_t param = 0;
    if (channel->reliability.maxRetransmits) {
        type = CHANNEL_PARTIAL_RELIABLE_REXMIT;
        param = *channel->reliability.maxRetransmits;
    } else if (channel->reliability.maxPacketLifeTime) {
        type = CHANNEL_PARTIAL_RELIABLE_TIMED;
        param = uint32_t(channel->reliability.maxPacketLifeTime->count());
    }
    if (channel->reliability.unordered) type |= CHANNEL_UNORDERED;
    // Twelve fixed bytes, then label and protocol. Bytes 2 and 3, the priority, stay 0. Numbers
    // are big-endian, so a lifetime of 3000 ms (0x0BB8) is written as 00 00 0B B8.
    binary m(12);
    m[0] = byte(DCEP_OPEN);
    m[1] = byte(type);
    m[4] = byte(param >> 24);
    m[5] = byte(param >> 16);
    m[6] = byte(param >> 8);
    m[7] = byte(param);
    m[8] = byte(channel->label.size() >> 8);
    m[9] = byte(channel->label.size());
    m[10] = byte(channel->protocol.size() >> 8);
    m[11] = byte(channel->protocol.size());
    for (char c : channel->label) m.push_back(byte(c));
    for (char c : channel->protocol) m.push_back(byte(c));
    // Keeps a later call from repeating the request, and lets handleDcep() accept the
    // acknowledgement.
    channel->awaitingAck = true;
    if (!sendControl(uint16_t(channel->stream.load()), PPID_CONTROL, m))
        channel->callbacks->triggerError("Unable to send the channel open request");
}

// Handles the two messages that set up a channel (RFC 8832). Anything of another kind, and an open
// request that is too short, is ignored.
void PeerCore::handleDcep(uint16_t stream, const binary& m) {
    if (mTornDown || m.empty()) return;
    auto it = mStreams.find(stream);
    if (uint8_t(m[0]) == DCEP_ACK) {
        // An acknowledgement counts only for a channel that waits for one and has not been closed
        // meanwhile.
        if (it != mStreams.end() && it->second->awaitingAck && !it->second->closed.load()) {
            it->second->awaitingAck = false;
            it->second->open = true;
            it->second->callbacks->triggerOpen();
        }
        return;
    }
    if (uint8_t(m[0]) != DCEP_OPEN || m.size() < 12) return;
    if (it != mStreams.end()) {
        RTC_LOG(Warning, "DataChannel open request on stream " << stream << " which is in use");
        return;
    }
    uint8_t type = uint8_t(m[1]);
    uint32_t param =
        uint32_t(m[4]) << 24 | uint32_t(m[5]) << 16 | uint32_t(m[6]) << 8 | uint32_t(m[7]);
    // Bytes 8 and 9 hold the length of the label and 10 and 11 that of the protocol, high byte
    // first: 0x01 0x04 means 260.
    size_t labelLength = size_t(m[8]) << 8 | size_t(m[9]);
    size_t protocolLength = size_t(m[10]) << 8 | size_t(m[11]);
    // The lengths are the peer's claim. Without this test the strings below could be read from
    // beyond the end of the message.
    if (m.size() < 12 + labelLength + protocolLength) return;
    DataChannelInit init;
    init.negotiated = false;
    init.id = stream;
    init.reliability.unordered = (type & CHANNEL_UNORDERED) != 0;
    // The mask removes the unordered bit: 0x82 leaves 0x02, a limited lifetime.
    if ((type & 0x7f) == CHANNEL_PARTIAL_RELIABLE_REXMIT)
        init.reliability.maxRetransmits = param;
    else if ((type & 0x7f) == CHANNEL_PARTIAL_RELIABLE_TIMED)
        init.reliability.maxPacketLifeTime = std::chrono::milliseconds(param);
    init.protocol.assign(reinterpret_cast<const char*>(m.data()) + 12 + labelLength,
                         protocolLength);
    string label(reinterpret_cast<const char*>(m.data()) + 12, labelLength);
    auto channel = std::make_shared<DataChannelCore>(weak_from_this(), label, init);
    channel->attached = true;
    channel->maxSend = mSendLimit;
    mStreams[stream] = channel;
    // Sent while the channel is not open yet, so no user message can go ahead of the
    // acknowledgement.
    sendControl(stream, PPID_CONTROL, binary{byte(DCEP_ACK)});
    channel->open = true;
    callbacks->triggerDataChannel(channel);
    channel->callbacks->triggerOpen();
}

// Goes round the channel's queue and its reliability settings, because control messages have to
// arrive, and in order. False means no socket or a send that usrsctp refused.
bool PeerCore::sendControl(uint16_t stream, uint32_t ppid, const binary& data) {
    if (!mSock) return false;
    sctp_sendv_spa spa{};
    spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
    spa.sendv_sndinfo.snd_sid = stream;
    spa.sendv_sndinfo.snd_ppid = htonl(ppid);
    spa.sendv_sndinfo.snd_flags = SCTP_EOR;
    return usrsctp_sendv(mSock, data.data(), data.size(), nullptr, 0, &spa, sizeof spa,
                         SCTP_SENDV_SPA, 0) >= 0;
}

// Moves queued messages into usrsctp, one per channel in each round, so a channel with a long
// queue does not hold up the others. It ends when the queues are empty or the send buffer is full.
void PeerCore::flush() {
    if (!mSock || !mSctpConnected || mSendBlocked || mTornDown) return;
    bool progress = true;
    while (progress) {
        progress = false;
        for (auto& [stream, channel] : mStreams) {
            // Used after the lock is released. That works because push_back() on a deque leaves
            // references to its elements valid, and elements are removed only on the network
            // thread.
            Outgoing* out = nullptr;
            {
                std::lock_guard lock(channel->queueMutex);
                if (!channel->queue.empty()) out = &channel->queue.front();
            }
            if (!out) {
                // The stream is reset only after its last message has been handed over, or closing
                // would cut that message off.
                if (channel->closing && !channel->resetSent) {
                    channel->resetSent = true;
                    mPendingResets.insert(stream);
                    trySendResets();
                }
                continue;
            }
            sctp_sendv_spa spa{};
            spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
            spa.sendv_sndinfo.snd_sid = stream;
            spa.sendv_sndinfo.snd_ppid = htonl(out->ppid);
            spa.sendv_sndinfo.snd_flags = SCTP_EOR;
            const Reliability& rel = channel->reliability;
            if (rel.unordered) spa.sendv_sndinfo.snd_flags |= SCTP_UNORDERED;
            // The same precedence as in openChannel(), so what is sent matches what the peer was
            // told.
            if (rel.maxRetransmits) {
                spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
                spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_RTX;
                spa.sendv_prinfo.pr_value = *rel.maxRetransmits;
            } else if (rel.maxPacketLifeTime) {
                spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
                spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_TTL;
                spa.sendv_prinfo.pr_value = uint32_t(rel.maxPacketLifeTime->count());
            }
            ssize_t r = usrsctp_sendv(mSock, out->data.data(), out->data.size(), nullptr, 0, &spa,
                                      sizeof spa, SCTP_SENDV_SPA, 0);
            // The message stays at the head of its queue until sctpWritable() starts another pass.
            // The pass ends for all channels, since they share one send buffer.
            if (r < 0 && (errno == EWOULDBLOCK || errno == EAGAIN)) {
                RTC_LOG(Verbose, "SCTP: send buffer full");
                mSendBlocked = true;
                return;
            }
            // With any other error the message is dropped, as it would otherwise block its queue
            // for good. The channel's error callback is told below.
            if (r < 0)
                RTC_LOG(Warning,
                        "SCTP: send failed on stream " << stream << ": " << strerror(errno));
            size_t userSize = out->userSize;
            {
                std::lock_guard lock(channel->queueMutex);
                channel->queue.pop_front();
            }
            size_t before = channel->buffered.fetch_sub(userSize);
            size_t after = before - userSize;
            size_t threshold = channel->threshold.load();
            // Reported only by the message that crosses the threshold: with 1000 set, going from
            // 1500 to 800 reports, and from 800 to 100 does not.
            if (before > threshold && after <= threshold)
                channel->callbacks->triggerBufferedAmountLow();
            if (r < 0) channel->callbacks->triggerError("Send failed");
            progress = true;
        }
    }
}

// One request covers our side of all waiting streams. The set is cleared only when usrsctp accepts
// it, so a refused request can be repeated in full.
void PeerCore::trySendResets() {
    if (!mSock || mPendingResets.empty() || mTornDown) return;
    size_t count = mPendingResets.size();
    // The ids follow the struct, so three streams add six bytes.
    size_t length = sizeof(sctp_reset_streams) + count * sizeof(uint16_t);
    std::vector<uint8_t> buffer(length);
    auto* srs = reinterpret_cast<sctp_reset_streams*>(buffer.data());
    srs->srs_assoc_id = SCTP_ALL_ASSOC;
    srs->srs_flags = SCTP_STREAM_RESET_OUTGOING;
    srs->srs_number_streams = uint16_t(count);
    size_t i = 0;
    for (uint16_t s : mPendingResets) srs->srs_stream_list[i++] = s;
    if (usrsctp_setsockopt(mSock, IPPROTO_SCTP, SCTP_RESET_STREAMS, srs, socklen_t(length)) == 0) {
        mPendingResets.clear();
        return;
    }
    // Another reset is in flight: retry when it completes, or shortly.
    Network::instance().addTimer(50, [w = weak_from_this()] {
        if (auto self = w.lock()) self->trySendResets();
    });
}

// A stream is free again only when both directions have been reset. This records the peer's half
// and answers with ours; the half that finishes last drops the channel, here or in
// channelResetDone().
void PeerCore::remoteChannelClosed(uint16_t stream) {
    auto it = mStreams.find(stream);
    if (it == mStreams.end()) return;
    auto channel = it->second;
    channel->remoteReset = true;
    channel->open = false;
    if (!channel->resetSent) {
        // Answer with our own reset after anything still queued on the stream.
        channel->closing = true;
        flush();
    }
    // The user hears of it now, without waiting for our own reset to finish.
    if (!channel->closed.exchange(true)) channel->callbacks->triggerClosed();
    if (channel->resetDone) dropChannel(stream);
}

void PeerCore::channelResetDone(uint16_t stream) {
    auto it = mStreams.find(stream);
    if (it == mStreams.end()) return;
    it->second->resetDone = true;
    if (it->second->remoteReset) dropChannel(stream);
}

// Makes the stream id available to a new channel. Messages that can no longer be sent go with it,
// so the buffered amount returns to 0.
void PeerCore::dropChannel(uint16_t stream) {
    auto it = mStreams.find(stream);
    if (it == mStreams.end()) return;
    auto channel = it->second;
    mStreams.erase(it);
    std::lock_guard lock(channel->queueMutex);
    channel->queue.clear();
    channel->buffered = 0;
}

// Does nothing once the connection is down, so errors that follow from the teardown itself are not
// reported as new failures.
void PeerCore::fail(const string& reason) {
    if (mTornDown) return;
    RTC_LOG(Warning, "Peer connection failed: " << reason);
    teardown(State::Failed);
}

// Ends the connection once, from whatever state it is in. The layers are closed from the top down,
// channels, SCTP, DTLS and then ICE, because the farewell of each travels through those below it.
void PeerCore::teardown(State finalState) {
    // Two flags are needed: mTearingDown keeps a second teardown out at once, while mTornDown has
    // to stay false until the SCTP abort has passed sctpOutput().
    if (mTornDown || mTearingDown) return;
    mTearingDown = true;
    // A failure or a close by the peer does not come through close(), so the flag is set here as
    // well.
    closed = true;
    // Channels first: they report closed after any message already delivered.
    std::vector<shared_ptr<DataChannelCore>> channels = std::move(mUnassigned);
    for (auto& [id, ch] : mStreams) channels.push_back(ch);
    mStreams.clear();
    mUnassigned.clear();
    for (auto& ch : channels) {
        ch->open = false;
        if (!ch->closed.exchange(true)) ch->callbacks->triggerClosed();
        std::lock_guard lock(ch->queueMutex);
        ch->queue.clear();
        ch->buffered = 0;
    }
    if (mSock) {
        usrsctp_shutdown(mSock, SHUT_RDWR);
        usrsctp_close(mSock);  // the abort goes out through DTLS before it closes
        mSock = nullptr;
    }
    if (mSctpId) {
        // After the close, since sctpConnOutput() finds this peer by its id when the abort is
        // sent.
        sctpUnregister(mSctpId);
        mSctpId = 0;
    }
    mTornDown = true;
    Network::instance().cancel(mDtlsTimer);
    mDtlsTimer = 0;
    if (mSsl) {
        if (mDtlsDone && finalState == State::Closed)
            SSL_shutdown(mSsl);  // close_notify tells the remote side at once
        // Frees the two BIOs as well, so mReadBio needs only to be cleared.
        SSL_free(mSsl);
        mSsl = nullptr;
        mReadBio = nullptr;
    }
    if (mAgent) {
        // The receiver and the signal handlers are detached before the reference is dropped, as
        // the link they were given is deleted together with the agent.
        nice_agent_attach_recv(mAgent, mStreamId, 1, Network::instance().context(), nullptr,
                               nullptr);
        g_signal_handlers_disconnect_by_data(mAgent, mAgentLink);
        nice_agent_remove_stream(mAgent, mStreamId);
        g_object_unref(mAgent);
        mAgent = nullptr;
        mAgentLink = nullptr;
    }
    // A failure is reported as Failed and then as Closed, and the Closed report is what releases
    // the user's callbacks.
    if (finalState == State::Failed) changeState(State::Failed);
    changeState(State::Closed);
}

}  // namespace rtc::impl

// ---- public classes ---------------------------------------------------------------------------

namespace rtc {

using impl::DataChannelCore;
using impl::PeerCore;

// The base class is initialised first, so core->callbacks is read before core is moved away.
DataChannel::DataChannel(shared_ptr<DataChannelCore> core)
    : Channel(core->callbacks), mCore(std::move(core)) {}
// Dropping the object closes the channel, so the user has to keep it for as long as the channel is
// wanted.
DataChannel::~DataChannel() {
    mCore->close(false);
}
void DataChannel::close() {
    mCore->close(true);
}
bool DataChannel::send(message_variant data) {
    return mCore->send(std::move(data));
}
// The bytes are copied, so the caller may reuse its buffer as soon as this returns.
bool DataChannel::send(const byte* data, size_t size) {
    return mCore->send(binary(data, data + size));
}
bool DataChannel::isOpen() const {
    // Both are tested because closing changes the two flags in separate steps.
    return mCore->open.load() && !mCore->closed.load();
}
bool DataChannel::isClosed() const {
    return mCore->closed.load();
}
size_t DataChannel::maxMessageSize() const {
    return mCore->maxSend.load();
}
size_t DataChannel::bufferedAmount() const {
    return mCore->buffered.load();
}
void DataChannel::setBufferedAmountLowThreshold(size_t amount) {
    mCore->threshold = amount;
}
optional<uint16_t> DataChannel::stream() const {
    // Negative stands for "none yet", which for an automatic id lasts until SCTP has connected.
    int s = mCore->stream.load();
    return s < 0 ? nullopt : optional<uint16_t>(uint16_t(s));
}
optional<uint16_t> DataChannel::id() const {
    return stream();
}
string DataChannel::label() const {
    return mCore->label;
}
string DataChannel::protocol() const {
    return mCore->protocol;
}
Reliability DataChannel::reliability() const {
    return mCore->reliability;
}

PeerConnection::PeerConnection() : PeerConnection(Configuration{}) {}
PeerConnection::PeerConnection(Configuration config)
    : mCore(std::make_shared<PeerCore>(std::move(config))) {}
// The core may outlive this object: the posted teardown holds a reference until it has run.
PeerConnection::~PeerConnection() {
    close();
}

void PeerConnection::close() {
    // Seal first: after this no callback of the connection runs, even the final state report.
    impl::Dispatcher::instance().seal(*mCore->callbacks->gate);
    mCore->close();
    // The sealed gate keeps the final Closed report from running, which would otherwise have
    // cleared the callbacks, so it is done here.
    mCore->callbacks->reset();
}

const Configuration* PeerConnection::config() const {
    // Points into the core, so it must not be used after the connection object is gone.
    return &mCore->config;
}
PeerConnection::State PeerConnection::state() const {
    return mCore->state.load();
}
PeerConnection::GatheringState PeerConnection::gatheringState() const {
    return mCore->gatheringState.load();
}
PeerConnection::SignalingState PeerConnection::signalingState() const {
    // The signaling state and the descriptions are not atomic. They are read under the lock and
    // returned as copies, so the network thread may replace them meanwhile.
    std::lock_guard lock(mCore->signalMutex);
    return mCore->signalingState;
}
optional<Description> PeerConnection::localDescription() const {
    std::lock_guard lock(mCore->signalMutex);
    return mCore->localDescription;
}
optional<Description> PeerConnection::remoteDescription() const {
    std::lock_guard lock(mCore->signalMutex);
    return mCore->remoteDescription;
}
void PeerConnection::setLocalDescription(Description::Type type) {
    mCore->setLocalDescription(type);
}
void PeerConnection::setRemoteDescription(Description description) {
    mCore->setRemoteDescription(std::move(description));
}
void PeerConnection::addRemoteCandidate(Candidate candidate) {
    mCore->addRemoteCandidate(std::move(candidate));
}

shared_ptr<DataChannel> PeerConnection::createDataChannel(string label, DataChannelInit init) {
    return std::make_shared<DataChannel>(
        mCore->createDataChannel(std::move(label), std::move(init)));
}

namespace {
// Installs a callback under the lock that the reports take to read it. With drain set, items that
// waited for this callback are then delivered through the dispatcher, not from within the caller's
// own call.
template <typename F>
void setSlot(impl::PeerCallbacks& c, F& slot, F f, bool drain) {
    {
        std::lock_guard lock(c.mutex);
        slot = std::move(f);
    }
    if (drain) c.post([](impl::PeerCallbacks& cb) { cb.drain(); });
}
}  // namespace

void PeerConnection::onDataChannel(std::function<void(shared_ptr<DataChannel>)> callback) {
    setSlot(*mCore->callbacks, mCore->callbacks->dataChannel, std::move(callback), true);
}
void PeerConnection::onLocalDescription(std::function<void(Description)> callback) {
    setSlot(*mCore->callbacks, mCore->callbacks->localDescription, std::move(callback), true);
}
void PeerConnection::onLocalCandidate(std::function<void(Candidate)> callback) {
    setSlot(*mCore->callbacks, mCore->callbacks->localCandidate, std::move(callback), true);
}
void PeerConnection::onStateChange(std::function<void(State)> callback) {
    // State reports are not queued, so there is nothing to drain. A user who subscribes late can
    // read the current value with state().
    setSlot(*mCore->callbacks, mCore->callbacks->state, std::move(callback), false);
}
void PeerConnection::onGatheringStateChange(std::function<void(GatheringState)> callback) {
    setSlot(*mCore->callbacks, mCore->callbacks->gathering, std::move(callback), false);
}
void PeerConnection::onSignalingStateChange(std::function<void(SignalingState)> callback) {
    setSlot(*mCore->callbacks, mCore->callbacks->signaling, std::move(callback), false);
}
void PeerConnection::resetCallbacks() {
    // Besides dropping the callbacks, this closes incoming channels that no callback has taken.
    mCore->callbacks->reset();
}

std::ostream& operator<<(std::ostream& out, PeerConnection::State state) {
    return out << impl::stateName(state);
}

std::ostream& operator<<(std::ostream& out, PeerConnection::GatheringState state) {
    switch (state) {
        case PeerConnection::GatheringState::New:
            return out << "new";
        case PeerConnection::GatheringState::InProgress:
            return out << "in-progress";
        case PeerConnection::GatheringState::Complete:
            return out << "complete";
    }
    // Reached only by a value outside the enumeration.
    return out << "unknown";
}

std::ostream& operator<<(std::ostream& out, PeerConnection::SignalingState state) {
    switch (state) {
        case PeerConnection::SignalingState::Stable:
            return out << "stable";
        case PeerConnection::SignalingState::HaveLocalOffer:
            return out << "have-local-offer";
        case PeerConnection::SignalingState::HaveRemoteOffer:
            return out << "have-remote-offer";
        case PeerConnection::SignalingState::HaveLocalPranswer:
            return out << "have-local-pranswer";
        case PeerConnection::SignalingState::HaveRemotePranswer:
            return out << "have-remote-pranswer";
    }
    return out << "unknown";
}

}  // namespace rtc

#include "sctptransport.hpp"

#include <usrsctp.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "crc32c.hpp"
#include "log.hpp"
#include "network.hpp"

namespace rtc::impl {
namespace {

// SCTP packet size: fits the IPv6 minimum MTU of 1280 after IP, UDP and DTLS headers.
constexpr int kSctpMtu = 1200;
// usrsctp socket buffers; both bound the memory of a connection. The send buffer also bounds what
// is in flight, so it is what slow start, which doubles the window every round trip, can throw at
// a bottleneck's queue at once: at 4 MiB a 200 Mbit/s path with a 1.25 MB queue and 20 ms of
// round trip dropped thousands of packets in one round and often never regained its rate. 2 MiB
// still fills 200 Mbit/s up to 80 ms of round trip. The receive buffer is the window we offer
// a far phone that uploads: 4 MiB is 200 Mbit/s at 160 ms.
constexpr int kSendBuffer = 2 * 1024 * 1024;
constexpr int kReceiveBuffer = 4 * 1024 * 1024;
// Received data not yet taken by the user's callbacks: reading pauses above the first value (so
// the receive window closes and the sender slows down) and resumes below the second.
constexpr size_t kMaxUndelivered = 4 * 1024 * 1024;
constexpr size_t kResumeUndelivered = 1024 * 1024;
// The same by count: each undelivered message is a task waiting on the callback thread, so 4 MiB
// of one-byte messages would be four million of them. Reading resumes only once both the bytes
// and the count are down to their second value.
constexpr size_t kMaxUndeliveredMessages = 256;
constexpr size_t kResumeUndeliveredMessages = 64;
constexpr unsigned kTickMs = 10;
// Where the checksum sits in SCTP's common header: after the two ports and the verification tag.
constexpr size_t kChecksumOffset = 8;

// Every association of the process, by the address usrsctp knows it under. Network thread only;
// lives for the process, like the network thread.
struct Registry {
    uintptr_t nextId = 1;
    std::map<uintptr_t, SctpTransport*> transports;
    GSourcePtr ticker;  // drives usrsctp's timers while an association exists
    gint64 lastTick = 0;
};

Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

SctpTransport* transportById(void* id) {
    auto& transports = registry().transports;
    auto it = transports.find(reinterpret_cast<uintptr_t>(id));
    return it == transports.end() ? nullptr : it->second;
}

void tick() {
    auto& r = registry();
    gint64 now = g_get_monotonic_time();
    uint32_t elapsed = uint32_t((now - r.lastTick) / 1000);
    if (elapsed > 0) {
        r.lastTick += gint64(elapsed) * 1000;
        usrsctp_handle_timers(elapsed);
    }
}

void configure() {
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    usrsctp_sysctl_set_sctp_auth_enable(1);
    usrsctp_sysctl_set_sctp_asconf_enable(0);
    // Fail a dead association in tens of seconds, not minutes.
    usrsctp_sysctl_set_sctp_init_rtx_max_default(5);
    usrsctp_sysctl_set_sctp_path_rtx_max_default(5);
    usrsctp_sysctl_set_sctp_assoc_rtx_max_default(5);
    usrsctp_sysctl_set_sctp_rto_initial_default(1000);
    // RFC 4960's floor of 1 s. A receiver may hold its acknowledgement back for 200 ms (Chromium
    // does, after a lone packet): with a 200 ms floor the timer fired on data that was on its way,
    // and each time cut the window to one packet (rtc to Chromium at 50 ms: 10 Mbit/s on a
    // 200 Mbit/s path with nothing lost). See also send() on the timer's restart.
    usrsctp_sysctl_set_sctp_rto_min_default(1000);
    usrsctp_sysctl_set_sctp_rto_max_default(10000);
    usrsctp_sysctl_set_sctp_heartbeat_interval_default(10000);
    // Acknowledge at least every second packet, and a lone packet within 20 ms (RFC 4960 6.2:
    // at most 200 ms). A sender that sends only a few packets per acknowledgement, as some stacks
    // do, would otherwise wait for our timer after every few packets.
    usrsctp_sysctl_set_sctp_delayed_sack_time_default(20);
    usrsctp_sysctl_set_sctp_sack_freq_default(2);
    usrsctp_sysctl_set_sctp_max_chunks_on_queue(16 * 1024);
    // RFC 4960 congestion control (usrsctp's own default). H-TCP regrows its window so slowly on a
    // sub-millisecond path that after one loss it stays at a dozen packets for minutes: below
    // two SACKs' worth, so every round waits for the delayed-SACK timer (about 0.5 MB/s).
    usrsctp_sysctl_set_sctp_default_cc_module(SCTP_CC_RFC2581);
    usrsctp_sysctl_set_sctp_initial_cwnd(10);
    usrsctp_sysctl_set_sctp_max_burst_default(0);
    usrsctp_sysctl_set_sctp_sendspace(kSendBuffer);
    usrsctp_sysctl_set_sctp_recvspace(kReceiveBuffer);
    // output() fills in the checksum with the processor's CRC instruction, and received packets
    // are not checked again: each arrives in a DTLS record whose authentication covers every
    // byte. usrsctp's own table-driven CRC took a twentieth of the CPU time at full rate.
    usrsctp_enable_crc32c_offload();
}

}  // namespace

void closeSctpSocket(struct socket* socket) {
    usrsctp_shutdown(socket, SHUT_RDWR);
    usrsctp_close(socket);
}

struct SctpTransport::ReadingBudget {
    std::atomic<size_t> undelivered{0};
    std::atomic<size_t> messages{0};
    std::atomic<bool> paused{false};

    bool spent() const {
        return undelivered.load() >= kMaxUndelivered || messages.load() >= kMaxUndeliveredMessages;
    }
};

SctpTransport::SctpTransport(shared_ptr<DtlsTransport> lower, uint16_t remotePort,
                             MessageCallback messageCallback,
                             StreamResetCallback streamResetCallback,
                             WritableCallback writableCallback, StateCallback stateCallback)
    : Transport(std::move(lower), std::move(stateCallback)),
      mRemotePort(remotePort),
      mMessageCallback(std::move(messageCallback)),
      mStreamResetCallback(std::move(streamResetCallback)),
      mWritableCallback(std::move(writableCallback)),
      mBudget(std::make_shared<ReadingBudget>()) {}

SctpTransport::~SctpTransport() {
    // The socket goes before the registration: closing it sends the abort through DTLS, and
    // usrsctp finds the way there by this transport's address.
    mSocket.reset();
    auto& r = registry();
    r.transports.erase(mId);
    if (mId) usrsctp_deregister_address(reinterpret_cast<void*>(mId));
    if (r.transports.empty()) r.ticker.reset();
}

int SctpTransport::output(void* id, void* data, size_t length, uint8_t, uint8_t) {
    return guarded(
        "SCTP output",
        [&] {
            SctpTransport* self = transportById(id);
            auto* packet = static_cast<byte*>(data);
            if (length >= kChecksumOffset + 4) {
                std::memset(packet + kChecksumOffset, 0, 4);
                uint32_t checksum = sctpChecksum(packet, length);
                std::memcpy(packet + kChecksumOffset, &checksum, 4);
            }
            Bytes bytes(packet, length);
            return self && self->mLower->send(bytes) ? 0 : -1;
        },
        -1);
}

void SctpTransport::onUpcall(struct socket*, void* id, int) {
    guarded("SCTP upcall", [&] {
        SctpTransport* self = transportById(id);
        if (self && self->mSocket) self->upcall(usrsctp_get_events(self->mSocket.get()));
    });
}

void SctpTransport::start() {
    Transport::start();
    changeState(State::Connecting);
    static bool initialised = [] {
        usrsctp_init_nothreads(0, &SctpTransport::output, nullptr);
        configure();
        return true;
    }();
    (void)initialised;

    auto& r = registry();
    mId = r.nextId++;
    r.transports[mId] = this;
    usrsctp_register_address(reinterpret_cast<void*>(mId));
    if (!r.ticker) {
        r.lastTick = g_get_monotonic_time();
        r.ticker = Network::instance().addTimer(kTickMs, tick, true);
    }

    mSocket.reset(usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr));
    if (!mSocket) {
        RTC_LOG(Warning, "SCTP: unable to create the socket");
        return changeState(State::Failed);
    }
    struct socket* sock = mSocket.get();
    usrsctp_set_upcall(sock, onUpcall, reinterpret_cast<void*>(mId));
    usrsctp_set_non_blocking(sock, 1);
    linger lin{1, 0};  // closing aborts the association at once
    usrsctp_setsockopt(sock, SOL_SOCKET, SO_LINGER, &lin, sizeof lin);
    int sndbuf = kSendBuffer, rcvbuf = kReceiveBuffer;
    usrsctp_setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    usrsctp_setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sctp_assoc_value reset{};
    reset.assoc_id = SCTP_ALL_ASSOC;
    reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
    usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &reset, sizeof reset);
    // Messages leave in the order they were handed over, whatever their stream: one sent after a
    // channel's last data (a transfer's end reported on another channel) must not overtake it.
    // usrsctp's default scheduler takes the streams in turn, so a short message would pass
    // megabytes queued on another stream. The channels' own queues still take turns at the send
    // buffer (PeerConnection::flush), so a small message waits at most for what that holds.
    sctp_assoc_value scheduler{};
    scheduler.assoc_id = SCTP_FUTURE_ASSOC;
    scheduler.assoc_value = SCTP_SS_FIRST_COME;
    if (usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_PLUGGABLE_SS, &scheduler, sizeof scheduler))
        RTC_LOG(Warning, "SCTP: first-come-first-served stream scheduling refused: "
                             << strerror(errno)
                             << "; messages of channels may overtake each other");
    int on = 1;
    usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_RECVRCVINFO, &on, sizeof on);
    usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_NODELAY, &on, sizeof on);
    for (uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SENDER_DRY_EVENT}) {
        sctp_event event{};
        event.se_assoc_id = SCTP_ALL_ASSOC;
        event.se_type = type;
        event.se_on = 1;
        usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_EVENT, &event, sizeof event);
    }
    sctp_initmsg init{};
    init.sinit_num_ostreams = kMaxStreams;
    init.sinit_max_instreams = kMaxStreams;
    usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof init);
    sctp_paddrparams params{};
    params.spp_flags = SPP_PMTUD_DISABLE;
    params.spp_pathmtu = kSctpMtu;
    usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &params, sizeof params);

    sockaddr_conn local{};
    local.sconn_family = AF_CONN;
    local.sconn_port = htons(kDefaultPort);
    local.sconn_addr = reinterpret_cast<void*>(mId);
    if (usrsctp_bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
        RTC_LOG(Warning, "SCTP: bind failed: " << strerror(errno));
        return changeState(State::Failed);
    }
    sockaddr_conn remote = local;
    remote.sconn_port = htons(mRemotePort);
    if (usrsctp_connect(sock, reinterpret_cast<sockaddr*>(&remote), sizeof remote) < 0 &&
        errno != EINPROGRESS) {
        RTC_LOG(Warning, "SCTP: connect failed: " << strerror(errno));
        return changeState(State::Failed);
    }
}

void SctpTransport::incoming(Bytes data) {
    if (!mSocket) return;
    mInInput = true;
    usrsctp_conninput(reinterpret_cast<void*>(mId), data.data(), data.size(), 0);
    mInInput = false;
    // Read as soon as the packet has been taken in, rather than on a later turn of the loop:
    // what waits unread shrinks the window we offer, and a sender that finds it closed stalls.
    if (std::exchange(mReadAfterInput, false)) readAll();
}

void SctpTransport::upcall(int events) {
    if (events & SCTP_EVENT_READ) {
        // Never read inside the upcall: handling may send (acks, resets), which usrsctp must not
        // see nested.
        if (mInInput) {
            mReadAfterInput = true;
        } else if (!mReadScheduled) {
            mReadScheduled = true;
            Network::instance().post([weak = weakSelf<SctpTransport>()] {
                if (auto self = weak.lock()) self->readAll();
            });
        }
    }
    if (events & SCTP_EVENT_WRITE) {
        mBlocked = false;
        if (!stopped()) mWritableCallback();
    }
}

shared_ptr<void> SctpTransport::reserve(size_t size) {
    mBudget->undelivered += size;
    ++mBudget->messages;
    // Gives its share of the budget back when the message it went with has been handled.
    struct Token {
        Token(shared_ptr<ReadingBudget> b, weak_ptr<SctpTransport> t, size_t s)
            : budget(std::move(b)), transport(std::move(t)), size(s) {}
        Token(const Token&) = delete;
        Token& operator=(const Token&) = delete;
        ~Token() {
            size_t after = budget->undelivered.fetch_sub(size) - size;
            size_t messagesAfter = budget->messages.fetch_sub(1) - 1;
            // Reading resumes on the network thread, which the transport belongs to.
            if (after <= kResumeUndelivered && messagesAfter <= kResumeUndeliveredMessages &&
                budget->paused.exchange(false))
                Network::instance().post([transport = transport] {
                    if (auto self = transport.lock()) self->readAll();
                });
        }
        const shared_ptr<ReadingBudget> budget;
        const weak_ptr<SctpTransport> transport;
        const size_t size;
    };
    return std::make_shared<Token>(mBudget, weakSelf<SctpTransport>(), size);
}

void SctpTransport::readAll() {
    mReadScheduled = false;
    static thread_local std::vector<char> buffer(256 * 1024);
    while (mSocket && !stopped()) {
        if (mBudget->spent()) {
            mBudget->paused = true;
            // The callback thread may have caught up meanwhile.
            if (mBudget->spent() || !mBudget->paused.exchange(false)) {
                RTC_LOG(Verbose, "SCTP: reading paused, "
                                     << mBudget->undelivered.load() << " bytes in "
                                     << mBudget->messages.load() << " messages undelivered");
                return;
            }
        }
        sockaddr_conn from{};
        socklen_t fromLength = sizeof from;
        sctp_rcvinfo info{};
        socklen_t infoLength = sizeof info;
        unsigned int infoType = 0;
        int flags = 0;
        ssize_t n = usrsctp_recvv(mSocket.get(), buffer.data(), buffer.size(),
                                  reinterpret_cast<sockaddr*>(&from), &fromLength, &info,
                                  &infoLength, &infoType, &flags);
        if (n < 0) {
            if (errno != EWOULDBLOCK && errno != EAGAIN)
                RTC_LOG(Debug, "SCTP: receive failed: " << strerror(errno));
            return;
        }
        if (n == 0) {
            changeState(State::Disconnected);  // the association has shut down
            return;
        }
        if (flags & MSG_NOTIFICATION)
            notification(buffer.data(), size_t(n));
        else if (infoType == SCTP_RECVV_RCVINFO)
            mMessageCallback(info.rcv_sid, ntohl(info.rcv_ppid),
                             {reinterpret_cast<const byte*>(buffer.data()), size_t(n)},
                             (flags & MSG_EOR) != 0);
    }
}

void SctpTransport::notification(const void* data, size_t size) {
    auto* n = static_cast<const sctp_notification*>(data);
    if (size < sizeof(n->sn_header)) return;
    auto weak = weakSelf<SctpTransport>();
    switch (n->sn_header.sn_type) {
        case SCTP_ASSOC_CHANGE: {
            uint16_t s = n->sn_assoc_change.sac_state;
            if (s != SCTP_COMM_UP && s != SCTP_COMM_LOST && s != SCTP_SHUTDOWN_COMP &&
                s != SCTP_CANT_STR_ASSOC)
                break;
            if (s == SCTP_COMM_UP) {
                // A stream id must be below the count of both directions: ours to send on it,
                // the peer's to hear it.
                mStreams = std::min({n->sn_assoc_change.sac_outbound_streams,
                                     n->sn_assoc_change.sac_inbound_streams, kMaxStreams});
                // Reported before the rest of this read is delivered: the peer's first messages
                // often come in the same read, and its channels must be open when they arrive.
                RTC_LOG(Debug, "SCTP: connected, " << mStreams << " streams");
                changeState(State::Connected);
                break;
            }
            // An ended association may tear the transport down: not in the middle of its read.
            Network::instance().post([weak, s] {
                auto self = weak.lock();
                if (!self || self->stopped()) return;
                if (s == SCTP_CANT_STR_ASSOC && self->state() != State::Connected) {
                    RTC_LOG(Warning, "SCTP: unable to establish the association");
                    self->changeState(State::Failed);
                } else {
                    self->changeState(State::Disconnected);
                }
            });
            break;
        }
        case SCTP_STREAM_RESET_EVENT: {
            // Handled here rather than on a later turn: what follows in this read may already be
            // the stream's next channel.
            const auto& e = n->sn_strreset_event;
            size_t count = (e.strreset_length - sizeof(sctp_stream_reset_event)) / sizeof(uint16_t);
            std::vector<uint16_t> streams(e.strreset_stream_list, e.strreset_stream_list + count);
            uint16_t flags = e.strreset_flags;
            if (flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED))
                // The stream stays in use: its channel never reports the reset done.
                RTC_LOG(Warning, "SCTP: the peer did not reset " << count << " stream(s)");
            else
                for (uint16_t stream : streams) {
                    if (stopped()) return;
                    if (flags & SCTP_STREAM_RESET_INCOMING_SSN) mStreamResetCallback(stream, true);
                    if (flags & SCTP_STREAM_RESET_OUTGOING_SSN) mStreamResetCallback(stream, false);
                }
            sendResets();
            break;
        }
        default:
            break;
    }
}

SctpTransport::SendResult SctpTransport::send(uint16_t stream, uint32_t ppid, Bytes data,
                                              const Reliability& reliability) {
    if (!mSocket || stopped()) return SendResult::Failed;
    sctp_sendv_spa spa{};
    spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
    spa.sendv_sndinfo.snd_sid = stream;
    spa.sendv_sndinfo.snd_ppid = htonl(ppid);
    spa.sendv_sndinfo.snd_flags = SCTP_EOR;
    if (reliability.unordered) spa.sendv_sndinfo.snd_flags |= SCTP_UNORDERED;
    if (reliability.maxRetransmits) {
        spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
        spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_RTX;
        spa.sendv_prinfo.pr_value = *reliability.maxRetransmits;
    } else if (reliability.maxPacketLifeTime) {
        spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
        spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_TTL;
        spa.sendv_prinfo.pr_value = uint32_t(reliability.maxPacketLifeTime->count());
    } else {
        // A reliable message gets a limit of retransmissions it never reaches, so nothing is
        // ever abandoned and the peer sees plain reliable data. usrsctp takes acknowledgements
        // on a fast path while no chunk in flight has such a policy, and that path does not
        // restart the retransmission timer when the cumulative ack moves (RFC 4960 6.3.2 R3):
        // during a long transfer the timer fires one timeout after it started, marks the oldest
        // chunks in flight for resending and cuts the window to one packet, with nothing lost
        // (rtc to Chromium at 100 ms: 80 Mbit/s and runs of 5 to 26, against 103 to 123).
        spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
        spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_RTX;
        spa.sendv_prinfo.pr_value = UINT32_MAX;
    }
    if (usrsctp_sendv(mSocket.get(), data.data(), data.size(), nullptr, 0, &spa, sizeof spa,
                      SCTP_SENDV_SPA, 0) >= 0)
        return SendResult::Sent;
    if (errno == EWOULDBLOCK || errno == EAGAIN) {
        RTC_LOG(Verbose, "SCTP: send buffer full");
        mBlocked = true;
        return SendResult::Blocked;
    }
    RTC_LOG(Warning, "SCTP: send failed on stream " << stream << ": " << strerror(errno));
    return SendResult::Failed;
}

void SctpTransport::resetStream(uint16_t stream) {
    // usrsctp refuses a list naming a stream beyond the agreed ones, which would be retried
    // forever.
    if (stream >= mStreams) return;
    mPendingResets.insert(stream);
    sendResets();
}

void SctpTransport::sendResets() {
    if (!mSocket || mPendingResets.empty() || stopped()) return;
    size_t count = mPendingResets.size();
    size_t length = sizeof(sctp_reset_streams) + count * sizeof(uint16_t);
    std::vector<uint8_t> buffer(length);
    auto* srs = reinterpret_cast<sctp_reset_streams*>(buffer.data());
    srs->srs_assoc_id = SCTP_ALL_ASSOC;
    srs->srs_flags = SCTP_STREAM_RESET_OUTGOING;
    srs->srs_number_streams = uint16_t(count);
    size_t i = 0;
    for (uint16_t s : mPendingResets) srs->srs_stream_list[i++] = s;
    if (usrsctp_setsockopt(mSocket.get(), IPPROTO_SCTP, SCTP_RESET_STREAMS, srs,
                           socklen_t(length)) == 0) {
        mPendingResets.clear();
        return;
    }
    // Another reset is in flight: retry when it completes, or shortly.
    mResetRetry = Network::instance().addTimer(50, [weak = weakSelf<SctpTransport>()] {
        if (auto self = weak.lock()) self->sendResets();
    });
}

}  // namespace rtc::impl

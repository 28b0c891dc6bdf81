/*
 * Runs a DTLS session on top of the ICE transport by giving OpenSSL a custom BIO in place of a
 * socket. A datagram from below is parked in mIncoming, where bioRead() finds it while OpenSSL
 * runs; records OpenSSL produces leave through bioWrite() into the lower transport. start() builds
 * the session and begins the handshake, which then advances on incoming datagrams and on the
 * retransmission timer while the state is Connecting. Once Connected, readIncoming() decrypts and
 * passes plaintext up, and send() encrypts.
 */
#include "dtlstransport.hpp"

#include <openssl/err.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "certificate.hpp"
#include "log.hpp"
#include "network.hpp"

namespace rtc::impl {
namespace {

// Handshake datagrams are fragmented to this size: the IPv6 minimum MTU of 1280 less the IP and
// UDP headers.
constexpr int kDtlsMtu = 1232;

// One slot number for the whole process, reserved at first use: start() stores the transport under
// it and verify() fetches it back from the SSL object.
int transportIndex() {
    static int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// A flush has to report success, because OpenSSL takes 0 for a failure to send its handshake
// messages. For the remaining controls 0 means unsupported.
long bioCtrl(BIO*, int cmd, long, void*) {
    switch (cmd) {
        case BIO_CTRL_FLUSH:
            return 1;
        case BIO_CTRL_DGRAM_QUERY_MTU:
            return kDtlsMtu;
        default:
            return 0;
    }
}

// Empties this thread's OpenSSL error queue into one line, so a second call in a row yields
// "unknown error". Call it after SSL_get_error(), which looks at the same queue.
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

}  // namespace

DtlsTransport::DtlsTransport(shared_ptr<IceTransport> lower, bool client, string remoteFingerprint,
                             StateCallback stateCallback)
    : Transport(std::move(lower), std::move(stateCallback)),
      mClient(client),
      mRemoteFingerprint(std::move(remoteFingerprint)) {}

// OpenSSL calls this for the certificates of the peer's chain; 1 accepts and 0 aborts the
// handshake. The chain verdict in the first parameter is ignored, as no authority vouches for a
// self-signed certificate. Certificates above depth 0 are passed on, because the decision falls at
// the leaf. An empty expected fingerprint refuses the peer.
int DtlsTransport::verify(int, X509_STORE_CTX* store) {
    return guarded(
        "DTLS verify",
        [&] {
            // The remote certificate is self-signed; it is trusted only if it matches the SDP.
            if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
            auto* ssl = static_cast<SSL*>(
                X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
            auto* self = static_cast<DtlsTransport*>(SSL_get_ex_data(ssl, transportIndex()));
            X509* cert = X509_STORE_CTX_get_current_cert(store);
            string fingerprint = cert ? certificateFingerprint(cert) : "";
            if (self && !self->mRemoteFingerprint.empty() &&
                fingerprint == self->mRemoteFingerprint)
                return 1;
            RTC_LOG(Error, "DTLS: remote certificate fingerprint "
                               << fingerprint << " does not match the remote description");
            return 0;
        },
        0);
}

int DtlsTransport::bioWrite(BIO* bio, const char* data, int size) {
    return guarded(
        "DTLS write",
        [&] {
            auto* self = static_cast<DtlsTransport*>(BIO_get_data(bio));
            Bytes bytes(reinterpret_cast<const byte*>(data), size_t(size));
            return self && self->mLower->send(bytes) ? size : -1;
        },
        -1);
}

int DtlsTransport::bioRead(BIO* bio, char* out, int size) {
    BIO_clear_retry_flags(bio);
    auto* self = static_cast<DtlsTransport*>(BIO_get_data(bio));
    // Having nothing to read is signalled as a retry, which SSL_get_error() turns into
    // SSL_ERROR_WANT_READ; without the flag it would look like a broken connection.
    if (!self || self->mIncoming.empty() || size <= 0) {
        BIO_set_retry_read(bio);
        return -1;
    }
    // A read takes the whole datagram, as from a UDP socket: what does not fit is dropped.
    size_t n = std::min(self->mIncoming.size(), size_t(size));
    std::memcpy(out, self->mIncoming.data(), n);
    self->mIncoming = {};
    return int(n);
}

void DtlsTransport::start() {
    Transport::start();
    changeState(State::Connecting);
    // Lives for the process: every session's BIO uses it. Records go straight between OpenSSL
    // and the datagrams, with no memory BIO in between.
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "rtc-ice");
        BIO_meth_set_write(m, bioWrite);
        BIO_meth_set_read(m, bioRead);
        BIO_meth_set_ctrl(m, bioCtrl);
        BIO_meth_set_create(m, [](BIO* b) {
            BIO_set_init(b, 1);
            return 1;
        });
        BIO_meth_set_destroy(m, [](BIO*) { return 1; });
        return m;
    }();

    mContext.reset(SSL_CTX_new(DTLS_method()));
    if (!mContext) return fail("DTLS: " + sslErrors());
    SSL_CTX* ctx = mContext.get();
    SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION);
    const Certificate& cert = localCertificate();
    SSL_CTX_use_certificate(ctx, cert.x509.get());
    SSL_CTX_use_PrivateKey(ctx, cert.key.get());
    // The second flag matters in the server role: a client that sent no certificate would
    // otherwise be accepted without verify() having compared anything.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verify);
    SSL_CTX_set_verify_depth(ctx, 1);
    SSL_CTX_set_cipher_list(ctx,
                            "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
                            "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:"
                            "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384");
    SSL_CTX_set1_groups_list(ctx, "P-256:X25519:P-384");
    SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET);
    SSL_CTX_set_read_ahead(ctx, 1);

    mSsl.reset(SSL_new(ctx));
    BioPtr bio(BIO_new(method));
    if (!mSsl || !bio) return fail("DTLS: " + sslErrors());
    // Both back pointers have to be in place before the handshake() call below, since verify() and
    // the BIO functions find the transport through them.
    SSL_set_ex_data(mSsl.get(), transportIndex(), this);
    BIO_set_data(bio.get(), this);
    BIO* b = bio.release();
    SSL_set_bio(mSsl.get(), b, b);  // one reference, for reading and writing
    SSL_set_mtu(mSsl.get(), kDtlsMtu);
    DTLS_set_link_mtu(mSsl.get(), kDtlsMtu);
    if (mClient)
        SSL_set_connect_state(mSsl.get());
    else
        SSL_set_accept_state(mSsl.get());
    RTC_LOG(Debug, "DTLS: starting as " << (mClient ? "client" : "server"));
    handshake();
}

void DtlsTransport::handshake() {
    if (!mSsl || state() != State::Connecting) return;
    ERR_clear_error();
    int r = SSL_do_handshake(mSsl.get());
    if (r == 1) {
        mTimer.reset();
        RTC_LOG(Debug, "DTLS: connected");
        changeState(State::Connected);
        return;
    }
    int err = SSL_get_error(mSsl.get(), r);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)
        return fail("DTLS handshake failed: " + sslErrors());
    scheduleTimeout();
}

void DtlsTransport::scheduleTimeout() {
    mTimer.reset();
    timeval tv{};
    // No timeout is pending, for example on a server still waiting for the first ClientHello, so
    // no timer is needed.
    if (!DTLSv1_get_timeout(mSsl.get(), &tv)) return;
    // Rounds down to whole milliseconds but not to 0: 400 microseconds left give max(0, 1) = 1 ms.
    // If the timer fires slightly early, DTLSv1_handle_timeout() does nothing and handshake()
    // schedules the remainder.
    unsigned ms = unsigned(tv.tv_sec * 1000 + tv.tv_usec / 1000);
    mTimer = Network::instance().addTimer(std::max(ms, 1u), [weak = weakSelf<DtlsTransport>()] {
        auto self = weak.lock();
        if (!self || self->stopped() || self->state() != State::Connecting) return;
        if (DTLSv1_handle_timeout(self->mSsl.get()) < 0)
            return self->fail("DTLS handshake timed out");
        self->handshake();
    });
}

void DtlsTransport::incoming(Bytes data) {
    if (!mSsl) return;
    mIncoming = data;
    readIncoming();
    mIncoming = {};  // never read after this datagram's turn
}

void DtlsTransport::readIncoming() {
    // The datagram that completes the handshake does not end the turn: with the state now
    // Connected, the loop below reads on for application data.
    if (state() == State::Connecting) handshake();
    if (state() != State::Connected) return;
    static thread_local std::vector<byte> buffer(64 * 1024);
    while (!stopped()) {
        ERR_clear_error();
        int n = SSL_read(mSsl.get(), buffer.data(), int(buffer.size()));
        if (n > 0) {
            // With two records in one datagram, bioRead() has emptied mIncoming by the first, yet
            // SSL_has_pending() still reports the second and the loop goes on.
            recv({buffer.data(), size_t(n)});
            // A datagram usually carries one record: skip the read that would only say so.
            if (mIncoming.empty() && !SSL_has_pending(mSsl.get())) break;
            continue;
        }
        int err = SSL_get_error(mSsl.get(), n);
        if (err == SSL_ERROR_ZERO_RETURN) {
            RTC_LOG(Debug, "DTLS: remote closed the connection");
            changeState(State::Disconnected);
        } else if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
            fail("DTLS: " + sslErrors());
        }
        break;
    }
}

bool DtlsTransport::send(Bytes data) {
    if (state() != State::Connected) return false;
    // No ERR_clear_error() on this path, taken for every packet: what a failed write leaves in
    // the error queue is cleared before the next call whose errors are read.
    return SSL_write(mSsl.get(), data.data(), int(data.size())) == int(data.size());
}

void DtlsTransport::shutdown() {
    // Sent without waiting for the peer's own close_notify. Before the handshake has completed
    // there is no session to close.
    if (state() == State::Connected) SSL_shutdown(mSsl.get());
}

void DtlsTransport::fail(const string& reason) {
    RTC_LOG(Warning, reason);
    mTimer.reset();
    changeState(State::Failed);
}

}  // namespace rtc::impl

// DTLS 1.2 (OpenSSL) over ICE. The remote certificate is self-signed and trusted only when it
// matches the fingerprint of the remote description. Network thread only.
#pragma once

#include "handles.hpp"
#include "icetransport.hpp"

namespace rtc::impl {

class DtlsTransport final : public Transport {
public:
    DtlsTransport(shared_ptr<IceTransport> lower, bool client, string remoteFingerprint,
                  StateCallback stateCallback);

    // Begins the handshake.
    void start() override;
    // false before the handshake has completed.
    bool send(Bytes data) override;
    // Tells the remote side that the connection is closing (close_notify).
    void shutdown();

private:
    void incoming(Bytes data) override;
    void readIncoming();
    void handshake();
    void scheduleTimeout();
    void fail(const string& reason);

    static int verify(int ok, X509_STORE_CTX* store);
    static int bioWrite(BIO* bio, const char* data, int size);
    static int bioRead(BIO* bio, char* out, int size);

    const bool mClient;
    const string mRemoteFingerprint;
    SslCtxPtr mContext;
    SslPtr mSsl;
    Bytes mIncoming;    // the datagram being read, for bioRead
    GSourcePtr mTimer;  // handshake retransmission
};

}  // namespace rtc::impl

// Owners of the C library handles rtc uses, each released with its library's own function.
#pragma once

#include <glib-object.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

struct socket;  // usrsctp

namespace rtc::impl {

template <auto Release>
struct ReleaseWith {
    template <typename T>
    void operator()(T* handle) const {
        Release(handle);
    }
};

void destroySource(GSource* source);          // network.cpp
void closeSctpSocket(struct socket* socket);  // sctptransport.cpp

using SslCtxPtr = std::unique_ptr<SSL_CTX, ReleaseWith<SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, ReleaseWith<SSL_free>>;
using BioPtr = std::unique_ptr<BIO, ReleaseWith<BIO_free>>;
using X509Ptr = std::unique_ptr<X509, ReleaseWith<X509_free>>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, ReleaseWith<EVP_PKEY_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, ReleaseWith<BN_free>>;
using GCharPtr = std::unique_ptr<gchar, ReleaseWith<g_free>>;
template <typename T>
using GObjectPtr = std::unique_ptr<T, ReleaseWith<g_object_unref>>;
// A reference to a source that its context runs and releases by itself (idle tasks).
using GSourceRef = std::unique_ptr<GSource, ReleaseWith<g_source_unref>>;
// A source that runs only while it is owned: releasing it removes it from its context, so its
// callback never runs afterwards (timers).
using GSourcePtr = std::unique_ptr<GSource, ReleaseWith<destroySource>>;
// Closing aborts the association; the abort goes out through the transport below.
using SctpSocketPtr = std::unique_ptr<struct socket, ReleaseWith<closeSctpSocket>>;

}  // namespace rtc::impl

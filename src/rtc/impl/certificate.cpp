/*
 * Builds the self-signed certificate on the first call to localCertificate() and hands out the
 * same object afterwards, together with its key and the fingerprint text that
 * certificateFingerprint() derives from it.
 */
#include "certificate.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace rtc::impl {

// Returns an empty string if hashing fails. Bytes 0x0A 0xFF become "0A:FF"; a full SHA-256 digest
// gives 95 characters.
std::string certificateFingerprint(X509* cert) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!X509_digest(cert, EVP_sha256(), md, &len)) return "";
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        if (i) out += ':';
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

const Certificate& localCertificate() {
    // Made once and kept for the process: every connection presents the same certificate, and the
    // network thread may still use it while the process exits.
    static const Certificate* cert = [] {
        EvpPkeyPtr key(EVP_EC_gen("P-256"));
        X509Ptr x509(X509_new());
        if (!key || !x509) throw std::runtime_error("Unable to create the DTLS certificate");
        // The version field counts from zero, so 2 means X.509 v3.
        X509_set_version(x509.get(), 2);
        unsigned char serial[8];
        RAND_bytes(serial, sizeof serial);
        BignumPtr bn(BN_bin2bn(serial, sizeof serial, nullptr));
        BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x509.get()));
        // Valid from yesterday (clock skew) for a year.
        X509_gmtime_adj(X509_getm_notBefore(x509.get()), -86400);
        X509_gmtime_adj(X509_getm_notAfter(x509.get()), 365L * 86400);
        X509_set_pubkey(x509.get(), key.get());
        X509_NAME* name = X509_get_subject_name(x509.get());
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("rtc"), -1, -1, 0);
        // Issuer equals subject because the certificate is self-signed. The name is copied, so its
        // entry must be added first.
        X509_set_issuer_name(x509.get(), name);
        // Signing comes after every field is set, and the fingerprint after signing, because it
        // covers the signature too.
        if (!X509_sign(x509.get(), key.get(), EVP_sha256()))
            throw std::runtime_error("Unable to sign the DTLS certificate");
        std::string fingerprint = certificateFingerprint(x509.get());
        return new Certificate{std::move(x509), std::move(key), std::move(fingerprint)};
    }();
    return *cert;
}

}  // namespace rtc::impl

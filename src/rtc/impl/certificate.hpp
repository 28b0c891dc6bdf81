// The process's DTLS certificate: self-signed ECDSA P-256, made once on first use.
#pragma once

#include <string>

#include "handles.hpp"

namespace rtc::impl {

struct Certificate {
    X509Ptr x509;
    EvpPkeyPtr key;
    std::string fingerprint;  // sha-256, upper-case hex pairs separated by ':'
};

const Certificate& localCertificate();
std::string certificateFingerprint(X509* cert);

}  // namespace rtc::impl

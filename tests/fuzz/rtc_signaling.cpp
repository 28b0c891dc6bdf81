// Signalling text that reaches rtc from a peer or from the gateway, one kind per input as the
// first byte chooses: a session description (read, answered as a connection answers it, written
// out with either line end and read back), one candidate line (read as the ICE agent takes it,
// then carried in a description) or an ICE server URL. std::invalid_argument is the documented
// refusal of all of them; any other exception leaves the harness and is a finding, as is a
// description or candidate that does not read back as it was written.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "FuzzInput.h"
#include "impl/remotecandidate.hpp"
#include "rtc/rtc.hpp"

namespace {

#define CHECK(condition)                                                    \
    do {                                                                    \
        if (!(condition)) {                                                 \
            std::fprintf(stderr, "rtc_signaling: failed %s\n", #condition); \
            std::abort();                                                   \
        }                                                                   \
    } while (0)

bool sameCandidates(const std::vector<rtc::Candidate>& a, const std::vector<rtc::Candidate>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].candidate() != b[i].candidate() || a[i].mid() != b[i].mid()) return false;
    return true;
}

// What a description says about the data channel and the media it rejects.
void checkSame(const rtc::Description& a, const rtc::Description& b) {
    CHECK(a.mid() == b.mid());
    CHECK(a.iceUfrag() == b.iceUfrag());
    CHECK(a.icePwd() == b.icePwd());
    CHECK(a.fingerprint() == b.fingerprint());
    CHECK(a.role() == b.role());
    CHECK(a.sctpPort() == b.sctpPort());
    CHECK(a.maxMessageSize() == b.maxMessageSize());
    CHECK(a.legacySctp() == b.legacySctp());
    CHECK(a.endOfCandidates() == b.endOfCandidates());
    CHECK(sameCandidates(a.candidates(), b.candidates()));
    CHECK(a.rejectedMedia() == b.rejectedMedia());
    CHECK(a.fields().rejectedBeforeData == b.fields().rejectedBeforeData);
}

void description(uint8_t variant, const std::string& text) {
    static const char* const types[] = {"", "offer", "answer", "pranswer"};
    std::optional<rtc::Description> remote;
    try {
        remote.emplace(text, types[variant % 4]);
    } catch (const std::invalid_argument&) {
        return;
    }
    // Without a data channel section there is nothing to answer or to write out.
    if (!remote->sctpPort()) return;
    for (const char* eol : {"\r\n", "\n"}) {
        rtc::Description back(remote->generateSdp(eol), remote->type());
        checkSame(*remote, back);
    }
    // The answer, as the connection makes it for a remote offer.
    rtc::Description::Fields f;
    f.type = rtc::Description::Type::Answer;
    f.sessionId = "4611731400430051336";
    f.iceUfrag = "Fz9q";
    f.icePwd = "3Q6iG9NTLgYpYn6Nhl14xJM0";
    f.fingerprint = "18:69:7D:27:49:5D:93:53:E5:D3:0F:C1:84:CC:A1:A3";
    f.maxMessageSize = rtc::DEFAULT_MAX_MESSAGE_SIZE;
    f.mid = remote->mid();
    f.legacySctp = remote->legacySctp();
    f.rejectedMedia = remote->rejectedMedia();
    f.rejectedBeforeData = remote->fields().rejectedBeforeData;
    f.role = remote->role() == rtc::Description::Role::Active ? rtc::Description::Role::Passive
                                                              : rtc::Description::Role::Active;
    rtc::Description answer(f);
    for (const char* eol : {"\r\n", "\n"}) {
        rtc::Description back(answer.generateSdp(eol), "answer");
        checkSame(answer, back);
    }
}

void candidate(const std::string& text) {
    std::optional<rtc::Candidate> c;
    try {
        c.emplace(text, "0");
    } catch (const std::invalid_argument&) {
        return;
    }
    std::string reason;
    if (auto parsed = rtc::impl::RemoteCandidate::parse(*c, reason)) {
        in6_addr buffer;
        CHECK(inet_pton(AF_INET, parsed->address.c_str(), &buffer) == 1 ||
              inet_pton(AF_INET6, parsed->address.c_str(), &buffer) == 1);
        CHECK(parsed->port != 0);
        CHECK(parsed->component >= 1);
    } else {
        CHECK(!reason.empty());
    }
    // Carried in a description, as the connection hands its own candidates out.
    rtc::Description::Fields f;
    f.mid = "0";
    f.iceUfrag = "Fz9q";
    f.icePwd = "3Q6iG9NTLgYpYn6Nhl14xJM0";
    f.candidates = {*c};
    rtc::Description back(rtc::Description(f).generateSdp("\r\n"));
    CHECK(back.candidates().size() == 1);
    CHECK(back.candidates()[0].candidate() == c->candidate());
}

void iceServer(const std::string& url) {
    try {
        rtc::IceServer server(url);
        CHECK(!server.hostname.empty());
        CHECK(server.port != 0);
    } catch (const std::invalid_argument&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    const uint8_t choice = in.Byte();
    const std::string text = in.Rest();
    switch (choice % 3) {
        case 0:
            description(uint8_t(choice / 3), text);
            break;
        case 1:
            candidate(text);
            break;
        default:
            iceServer(text);
            break;
    }
    return 0;
}

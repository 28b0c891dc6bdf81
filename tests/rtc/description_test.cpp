// SDP: offers of other implementations parsed, and the answers rtc makes for them.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <climits>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "common/CaseName.h"
#include "common/loopback.hpp"
#include "impl/remotecandidate.hpp"

using namespace std::chrono_literals;

namespace {

// Every name lookup of this test binary, with the flags it was made with.
struct Lookup {
    std::string name;
    int flags;
};
// Written from whichever thread calls the resolver and read by a test body, so both sides take the
// mutex. Entries are appended and not cleared between tests: a check over `seen` covers the
// lookups of the whole run so far, not just those of the current test.
struct Lookups {
    std::mutex mutex;
    std::vector<Lookup> seen;
};
// Built on the first call, so a lookup made while other static objects are still being constructed
// finds it ready. The language makes that first call thread-safe.
Lookups& lookups() {
    static auto* l = new Lookups;  // the resolver may run on library threads until exit
    return *l;
}

}  // namespace

// Stands in front of the C library's resolver to record what is looked up. Names under ".invalid"
// (reserved, never resolvable) fail at once, so a lookup made by mistake does not wait on DNS.
extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** result) {
    using Real = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
    // RTLD_NEXT asks for the next definition after this one in the search order. Calling
    // getaddrinfo by name here would only come back to this function. The static keeps the
    // address, so dlsym runs once.
    static auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getaddrinfo"));
    // A caller may pass a null node when it wants only a service or a wildcard address. Building a
    // std::string from null is undefined, so such a call is recorded under an empty name.
    std::string name = node ? node : "";
    {
        // The lock covers the append alone. Held across the real call below, one slow lookup would
        // stall every other thread that resolves a name, and the test that reads the list.
        std::lock_guard lock(lookups().mutex);
        // Recorded before the reserved-name check, so a lookup that is refused below still shows
        // up in the list. Null hints are valid and count as flags 0.
        lookups().seen.push_back({name, hints ? hints->ai_flags : 0});
    }
    const std::string reserved = ".invalid";
    // The length test must come first: for a shorter name the subtraction would wrap around and
    // compare would throw out_of_range. For "peer-chosen.invalid", 19 characters less 8 makes the
    // comparison start at 11, which is the dot.
    if (name.size() >= reserved.size() &&
        name.compare(name.size() - reserved.size(), reserved.size(), reserved) == 0)
        return EAI_NONAME;
    return real(node, service, hints, result);
}

namespace {

// Binary mode keeps the line ends as stored, which the CRLF and LF cases depend on. A file that
// cannot be opened yields an empty string and no error, so a wrong name shows up only in what the
// caller checks next.
std::string readFile(const std::string& name) {
    std::ifstream in(std::string(QM_SOURCE_DIR) + "/tests/rtc/data/" + name, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Drops every carriage return, not just those before a line feed. Text that already has LF line
// ends comes back unchanged.
std::string toLf(std::string s) {
    std::string out;
    for (char c : s)
        if (c != '\r') out += c;
    return out;
}

// The search resumes after the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty: an empty string matches at every position and the loop
// would not end.
std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
    for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
        s.replace(pos, from.size(), to);
    return s;
}

// The description's text, or nullopt when producing it does not finish within a few seconds (an
// answer to an offer with media besides the data channel once made the generator loop forever).
std::optional<std::string> sdpText(const rtc::Description& d, const std::string& eol = "\r\n") {
    // Shared with the thread because that thread can outlive this call. After a timeout it still
    // needs a promise to write to, when nobody waits for the result any more.
    auto promise = std::make_shared<std::promise<std::string>>();
    auto result = promise->get_future();
    // Everything is captured by value for the same reason. std::async would not do here: its
    // future waits in the destructor until the work is done, which defeats the timeout. An
    // exception out of generateSdp would leave the thread function and end the whole test program.
    std::thread([d, eol, promise] { promise->set_value(d.generateSdp(eol)); }).detach();
    // On a timeout the thread is left running, and the caller gets nullopt to report as a failure
    // instead of hanging.
    if (result.wait_for(10s) != std::future_status::ready) return std::nullopt;
    return result.get();
}

// The answer a connection makes for the offer, or nullopt when none comes.
std::optional<rtc::Description> answerFor(const std::string& offer) {
    rtctest::Waiter w;
    rtc::PeerConnection peer;
    std::optional<rtc::Description> got;
    // Set before the offer is applied, since applying it is what sets off the answer that arrives
    // here.
    peer.onLocalDescription([&](rtc::Description d) { w.update([&] { got = d; }); });
    peer.setRemoteDescription(rtc::Description(offer, "offer"));
    // The result of the wait is not looked at: after a timeout `got` is still empty, and that is
    // what the caller tests.
    w.wait([&] { return got.has_value(); }, 10s);
    peer.close();
    // `got` is filled in by the callback through the Waiter, so it is read under the Waiter's
    // mutex.
    std::lock_guard lock(w.mutex());
    return got;
}

// One offer file and what parsing it must give. The same row also steers the check of the answer,
// through `mid` and `legacy`.
struct OfferCase {
    const char* name;
    const char* file;
    // Convert the file to LF line ends before parsing.
    bool lf;
    const char* mid;
    const char* ufrag;
    // Only the first bytes of the fingerprint. The parsing test compares them as a prefix and
    // checks the full length separately.
    const char* fingerprintStart;
    // The offer uses the older DTLS/SCTP form with the port in the m= line and an sctpmap
    // attribute; the answer must then use that form too.
    bool legacy;
    // Empty when the offer states no limit, which is different from a stated limit of 0.
    std::optional<size_t> maxMessageSize;
    size_t candidates;  // usable inline candidates
    bool endOfCandidates;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in the namespace of OfferCase. Without it a failure would show the struct as raw bytes.
void PrintTo(const OfferCase& c, std::ostream* os) {
    *os << c.name;
}

class OfferTest : public ::testing::TestWithParam<OfferCase> {
protected:
    // The check for empty text names the file, so missing test data is reported as such next to
    // the parse errors that follow from it. It does not stop the test.
    std::string offerText() const {
        std::string text = readFile(GetParam().file);
        EXPECT_FALSE(text.empty()) << GetParam().file;
        return GetParam().lf ? toLf(text) : text;
    }
};

TEST_P(OfferTest, ParsesTheDataChannelSection) {
    const OfferCase& c = GetParam();
    rtc::Description d(offerText(), "offer");
    EXPECT_EQ(d.type(), rtc::Description::Type::Offer);
    EXPECT_EQ(d.mid(), c.mid);
    EXPECT_EQ(d.iceUfrag(), c.ufrag);
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(d.fingerprint().rfind(c.fingerprintStart, 0), 0u) << d.fingerprint();
    // A SHA-256 digest is 32 bytes: 64 hex digits and 31 colons between the pairs make 95
    // characters.
    EXPECT_EQ(d.fingerprint().size(), 95u);
    EXPECT_EQ(d.role(), rtc::Description::Role::ActPass);
    EXPECT_EQ(d.sctpPort(), 5000);
    EXPECT_EQ(d.legacySctp(), c.legacy);
    EXPECT_EQ(d.maxMessageSize(), c.maxMessageSize);
    // A lower bound, not an exact count. Rows with 0 therefore accept any number of candidates,
    // while the legacy row needs at least 2.
    EXPECT_EQ(d.candidates().size() >= c.candidates, true) << d.candidates().size();
    EXPECT_EQ(d.endOfCandidates(), c.endOfCandidates);
    for (const auto& cand : d.candidates()) EXPECT_EQ(cand.mid(), c.mid);
}

TEST_P(OfferTest, AnswerMatchesTheOffer) {
    // Declared outside the loop so that it outlives each peer, whose callback refers to it. `peer`
    // and `got` are new in each round, so an answer from the first round cannot satisfy the wait
    // in the second.
    const OfferCase& c = GetParam();
    rtctest::Waiter w;
    // As the node applies offers: "setup:actpass" turned into "setup:passive", no explicit type.
    for (bool nodeMunging : {false, true}) {
        SCOPED_TRACE(nodeMunging ? "node munging" : "as offered");
        std::string text = offerText();
        if (nodeMunging) text = replaceAll(text, "a=setup:actpass", "a=setup:passive");
        rtc::PeerConnection peer;
        std::optional<rtc::Description> got;
        peer.onLocalDescription([&](rtc::Description d) { w.update([&] { got = d; }); });
        peer.setRemoteDescription(nodeMunging ? rtc::Description(text)
                                              : rtc::Description(text, "offer"));
        // This has to be an ASSERT: `got` is dereferenced right after it.
        ASSERT_TRUE(w.wait([&] { return got.has_value(); }, 10s));
        auto produced = sdpText(*got);
        ASSERT_TRUE(produced) << "the answer's text was not produced";
        std::string sdp = *produced;
        EXPECT_EQ(got->type(), rtc::Description::Type::Answer);
        // Active in both rounds. An offer of actpass leaves the choice to the answerer, and an
        // offer of passive leaves it only this role.
        EXPECT_NE(sdp.find("a=setup:active\r\n"), std::string::npos) << sdp;
        // actpass is valid only in an offer; an answer has to settle on one role.
        EXPECT_EQ(sdp.find("actpass"), std::string::npos);
        EXPECT_NE(sdp.find(std::string("a=mid:") + c.mid + "\r\n"), std::string::npos) << sdp;
        EXPECT_NE(sdp.find(std::string("a=group:BUNDLE ") + c.mid + "\r\n"), std::string::npos)
            << sdp;
        // The limit stated is the answerer's own, 256 * 1024 = 262144 bytes. It does not echo the
        // offer, so it is also expected for the legacy offer, which states none.
        EXPECT_NE(sdp.find("a=max-message-size:262144\r\n"), std::string::npos);
        EXPECT_NE(sdp.find("a=fingerprint:sha-256 "), std::string::npos);
        // The answer has to speak the form of the offer. The old one carries the port in the m=
        // line and an sctpmap attribute; the new one names webrtc-datachannel in the m= line and
        // gives the port in sctp-port.
        if (c.legacy) {
            EXPECT_NE(sdp.find("m=application 9 DTLS/SCTP 5000\r\n"), std::string::npos) << sdp;
            EXPECT_NE(sdp.find("a=sctpmap:5000 webrtc-datachannel"), std::string::npos);
        } else {
            EXPECT_NE(sdp.find("m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"),
                      std::string::npos)
                << sdp;
            EXPECT_NE(sdp.find("a=sctp-port:5000\r\n"), std::string::npos);
        }
        // Our own answer parses back to the same values.
        rtc::Description back(sdp, "answer");
        // The roles seen from the other end: the text must parse to the same mid, and setup:active
        // must come back as Role::Active.
        EXPECT_EQ(back.mid(), c.mid);
        EXPECT_EQ(back.role(), rtc::Description::Role::Active);
        EXPECT_EQ(back.maxMessageSize(), 262144u);
        // Applying the offer and producing the answer completes the exchange, so no negotiation is
        // left pending.
        EXPECT_EQ(peer.signalingState(), rtc::PeerConnection::SignalingState::Stable);
    }
}

// One row per offer file. `suffix` must be a string literal, as it is joined to the name by the
// preprocessor's literal concatenation: "Chromium" "Lf" becomes "ChromiumLf". There is no comma
// after the last row, so that two expansions can stand side by side as arguments. Fields follow
// the order of OfferCase.
#define OFFERS(lf, suffix)                                                                   \
    OfferCase{"NodeDatachannel" suffix,                                                      \
              "offer-node-datachannel.sdp",                                                  \
              lf,                                                                            \
              "0",                                                                           \
              "dt6j",                                                                        \
              "EF:B1:3B",                                                                    \
              false,                                                                         \
              262144,                                                                        \
              0,                                                                             \
              false},                                                                        \
        OfferCase{"Chromium" suffix,                                                         \
                  "offer-chromium.sdp",                                                      \
                  lf,                                                                        \
                  "0",                                                                       \
                  "Wxmv",                                                                    \
                  "18:69:7D",                                                                \
                  false,                                                                     \
                  262144,                                                                    \
                  0,                                                                         \
                  false},                                                                    \
        OfferCase{"ChromiumAudioVideo" suffix,                                               \
                  "offer-chromium-av.sdp",                                                   \
                  lf,                                                                        \
                  "2",                                                                       \
                  "q8Zt",                                                                    \
                  "D1:65:3F",                                                                \
                  false,                                                                     \
                  262144,                                                                    \
                  0,                                                                         \
                  false},                                                                    \
        OfferCase {                                                                          \
        "AiortcLegacy" suffix, "offer-aiortc-legacy.sdp", lf, "0", "Ht4M", "3C:4A:AC", true, \
            std::nullopt, 2, true                                                            \
    }

// Four files in two line-end forms give eight parameters, and each TEST_P of the fixture runs once
// for each of them.
INSTANTIATE_TEST_SUITE_P(Offers, OfferTest,
                         ::testing::Values(OFFERS(false, "Crlf"), OFFERS(true, "Lf")),
                         qmtest::CaseName());

TEST(DescriptionTest, FingerprintAtSessionOrMediaLevelAndMediaWins) {
    const std::string base = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
    std::string session =
        base +
        "a=fingerprint:sha-256 aa:bb\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
        "a=mid:data\r\na=ice-ufrag:u\r\na=ice-pwd:p\r\n";
    // At this point the fingerprint stands before the m= line and so belongs to the session. It is
    // written in lower case and must come back in upper case, so that fingerprints can be compared
    // as text.
    EXPECT_EQ(rtc::Description(session).fingerprint(), "AA:BB");
    EXPECT_EQ(rtc::Description(session).mid(), "data");
    // Text appended at the end falls into the media section, which makes this second fingerprint a
    // media-level one.
    std::string both = session + "a=fingerprint:sha-256 CC:DD\r\n";
    EXPECT_EQ(rtc::Description(both).fingerprint(), "CC:DD");
    std::string sha1Only =
        base + "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=fingerprint:sha-1 AA\r\n";
    // Other hash algorithms are passed over without an error; the fingerprint simply stays empty.
    EXPECT_EQ(rtc::Description(sha1Only).fingerprint(), "");
}

TEST(DescriptionTest, MaxMessageSizeValues) {
    const std::string base =
        "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:0\r\n";
    // No attribute and a value of 0 must stay distinguishable: the first gives nullopt, the second
    // a limit of 0.
    EXPECT_EQ(rtc::Description(base).maxMessageSize(), std::nullopt);
    EXPECT_EQ(rtc::Description(base + "a=max-message-size:0\r\n").maxMessageSize(), 0u);
    EXPECT_EQ(rtc::Description(base + "a=max-message-size:262144\r\n").maxMessageSize(), 262144u);
}

// An offer with audio and video before its data channel, as a browser makes one: the answer
// rejects the media sections in the offer's order, each keeping its mid, whatever the line end.
TEST(DescriptionTest, AnswerRejectsOtherMediaInTheOfferOrder) {
    const std::string offer = readFile("offer-chromium-av.sdp");
    auto answer = answerFor(offer);
    ASSERT_TRUE(answer);
    // What is collected from one m= section. `mids` is a list so that a mid written twice in a
    // section fails the comparison instead of overwriting the first.
    struct Section {
        std::string mline;
        std::vector<std::string> mids;
        bool connection = false;
    };
    for (std::string eol : {"\r\n", "\n"}) {
        SCOPED_TRACE(eol == "\n" ? "LF" : "CRLF");
        auto text = sdpText(*answer, eol);
        ASSERT_TRUE(text) << "the answer's text was not produced";
        // Guards the subtraction below, which would wrap around for a text shorter than one line
        // end.
        ASSERT_GE(text->size(), eol.size());
        EXPECT_EQ(text->substr(text->size() - eol.size()), eol);
        std::vector<Section> sections;
        std::string bundle;
        // Steps through the text line by line. `next` is set in the body before the loop's
        // increment uses it, and the ASSERT on npos leaves the test before a missing line end
        // could make that sum meaningless.
        for (size_t pos = 0, next; pos < text->size(); pos = next + eol.size()) {
            next = text->find(eol, pos);
            ASSERT_NE(next, std::string::npos);
            std::string line = text->substr(pos, next - pos);
            // Catches a mixture of line ends: a carriage return left over in the LF round, or a
            // lone CR or LF in the CRLF round.
            ASSERT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
            // An m= line opens a section, and the lines after it belong to that section. A c= or
            // mid line before the first m= line is ignored, so a connection line at session level
            // does not count for any section.
            if (line.rfind("m=", 0) == 0)
                sections.push_back({line, {}, false});
            else if (line.rfind("a=group:BUNDLE ", 0) == 0)
                bundle = line.substr(15);
            else if (!sections.empty() && line.rfind("a=mid:", 0) == 0)
                sections.back().mids.push_back(line.substr(6));
            else if (!sections.empty() && line.rfind("c=", 0) == 0)
                sections.back().connection = true;
        }
        // The sections are indexed below, so a wrong count has to end the test here.
        ASSERT_EQ(sections.size(), 3u) << *text;
        // Port 0 in an m= line is how SDP rejects a section. The payload types are still listed,
        // since the line keeps the rest of its form.
        EXPECT_EQ(sections[0].mline, "m=audio 0 UDP/TLS/RTP/SAVPF 111 63 9 0 8 13 110 126");
        EXPECT_EQ(sections[1].mline, "m=video 0 UDP/TLS/RTP/SAVPF 96 97 102 103");
        EXPECT_EQ(sections[2].mline, "m=application 9 UDP/DTLS/SCTP webrtc-datachannel");
        for (size_t i = 0; i < sections.size(); ++i) {
            // Exactly one mid per section, equal to its position: "0", "1", "2".
            EXPECT_EQ(sections[i].mids, std::vector<std::string>{std::to_string(i)}) << i;
            EXPECT_TRUE(sections[i].connection) << "no c= line in section " << i;
        }
        EXPECT_EQ(bundle, "2");  // rejected sections are not bundled
        rtc::Description back(*text, "answer");
        EXPECT_EQ(back.mid(), "2");
        // The rejected sections survive the way through text and back, not only the data channel
        // section.
        EXPECT_EQ(back.rejectedMedia(), answer->rejectedMedia());
    }
}

// Numbers in the data channel section: anything but plain decimal digits in range is refused with
// std::invalid_argument, never cut down to fit or reported with another exception type.
TEST(DescriptionTest, SctpNumbersAreCheckedAndNeverTruncated) {
    const std::string head =
        "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:0\r\n";
    // Ends where the legacy m= line holds its port, so each case supplies the rest of that line
    // itself.
    const std::string legacyHead = "v=0\r\nm=application 9 DTLS/SCTP ";
    // 2^64 times 10000. It does not fit in 64 bits, and arithmetic that wrapped around would
    // arrive at 0.
    const std::string huge = "184467440737095516160000";
    // Values that would look valid or harmless if cut down are the point here: 70000 kept in 16
    // bits is 4464, and 65536 is 0. 18446744073709551616 is 2^64, one more than a 64-bit size can
    // hold. The others test signs, hex, trailing letters, empty values and a name where the legacy
    // form needs a number.
    const std::vector<std::string> bad = {
        head + "a=sctp-port:70000",
        head + "a=sctp-port:65536",
        head + "a=sctp-port:0",
        head + "a=sctp-port:-1",
        head + "a=sctp-port:+5000",
        head + "a=sctp-port: 5000x",
        head + "a=sctp-port:0x1388",
        head + "a=sctp-port:five",
        head + "a=sctp-port:",
        head + "a=sctp-port:" + huge,
        head + "a=sctpmap:70000 webrtc-datachannel 1024",
        head + "a=sctpmap:-5000 webrtc-datachannel 1024",
        head + "a=sctpmap:" + huge + " webrtc-datachannel 1024",
        head + "a=max-message-size:-1",
        head + "a=max-message-size:+65536",
        head + "a=max-message-size:64k",
        head + "a=max-message-size:",
        head + "a=max-message-size:18446744073709551616",
        head + "a=max-message-size:" + huge,
        legacyHead + "70000\r\na=mid:0\r\n",
        legacyHead + "-1\r\na=mid:0\r\n",
        legacyHead + huge + "\r\na=mid:0\r\n",
        legacyHead + "webrtc-datachannel\r\na=mid:0\r\n",
    };
    for (const auto& sdp : bad) EXPECT_THROW(rtc::Description{sdp}, std::invalid_argument) << sdp;

    struct Good {
        std::string sdp;
        uint16_t port;
        std::optional<size_t> maxMessageSize;
    };
    // The accepted edges of each range, 1 and 65535 for the port and SIZE_MAX on a 64-bit platform
    // for the size. The rows that give only a message size also show the default port, 5000.
    const std::vector<Good> good = {
        {head + "a=sctp-port:65535", 65535, std::nullopt},
        {head + "a=sctp-port:1", 1, std::nullopt},
        {head + "a=sctpmap:5001 webrtc-datachannel 1024", 5001, std::nullopt},
        {legacyHead + "5002\r\na=mid:0\r\n", 5002, std::nullopt},
        {head + "a=max-message-size:0", 5000, 0},  // 0: the peer sets no limit
        {head + "a=max-message-size:18446744073709551615", 5000, SIZE_MAX},
    };
    for (const auto& g : good) {
        rtc::Description d(g.sdp);
        EXPECT_EQ(d.sctpPort(), g.port) << g.sdp;
        EXPECT_EQ(d.maxMessageSize(), g.maxMessageSize) << g.sdp;
    }
}

TEST(DescriptionTest, UnusableRemoteDescriptionsAreRefused) {
    std::string offer = readFile("offer-node-datachannel.sdp");
    struct Bad {
        const char* what;
        std::string sdp;
    };
    // Renaming an attribute hides it from the parser and leaves everything else intact, so each
    // row lacks just one thing. The last row turns the only data channel section into an audio
    // one.
    const std::vector<Bad> bad = {
        {"no fingerprint", replaceAll(offer, "a=fingerprint:", "a=x-fingerprint:")},
        {"no credentials", replaceAll(offer, "a=ice-pwd:", "a=x-ice-pwd:")},
        {"no data channel section",
         replaceAll(offer, "m=application 9 UDP/DTLS/SCTP", "m=audio 9 UDP/TLS/RTP/SAVPF")},
    };
    // A new connection for each row, so that one refused description cannot influence the next.
    for (const auto& b : bad) {
        rtc::PeerConnection pc;
        EXPECT_THROW(pc.setRemoteDescription(rtc::Description(b.sdp, "offer")),
                     std::invalid_argument)
            << b.what;
    }
    rtc::PeerConnection pc;
    // An answer with no offer of ours outstanding is an error of state, not of content.
    // std::invalid_argument derives from std::logic_error, so this line would accept that type as
    // well.
    EXPECT_THROW(pc.setRemoteDescription(rtc::Description(offer, "answer")), std::logic_error);
    EXPECT_THROW(rtc::Description(offer, "sideways"), std::invalid_argument);
    EXPECT_THROW(rtc::Candidate("typ host"), std::invalid_argument);
    EXPECT_THROW(pc.addRemoteCandidate(rtc::Candidate("candidate:1 1 udp")), std::invalid_argument);
}

TEST(DescriptionTest, CrossedOffersRollBackTheLocalOne) {
    rtc::PeerConnection pc;
    rtctest::Waiter w;
    std::vector<rtc::Description> local;
    pc.onLocalDescription([&](rtc::Description d) { w.update([&] { local.push_back(d); }); });
    // A negotiated channel has its id fixed by both sides beforehand, here 2, and is not announced
    // in-band.
    rtc::DataChannelInit init;
    init.negotiated = true;
    init.id = 2;
    auto dc = pc.createDataChannel("signalling", init);  // offers by itself
    // The local offer must be out before the remote one is applied; otherwise the two would not
    // cross and nothing would need rolling back.
    ASSERT_TRUE(w.wait([&] { return local.size() == 1; }, 10s));
    EXPECT_EQ(local[0].type(), rtc::Description::Type::Offer);
    // Arrives while the local offer is still unanswered. It must be accepted without an exception:
    // the local offer is given up, and the second description to come out is an answer.
    pc.setRemoteDescription(rtc::Description(readFile("offer-chromium.sdp"), "offer"));
    ASSERT_TRUE(w.wait([&] { return local.size() == 2; }, 10s));
    EXPECT_EQ(local[1].type(), rtc::Description::Type::Answer);
    EXPECT_EQ(local[1].role(), rtc::Description::Role::Active);
    EXPECT_EQ(pc.signalingState(), rtc::PeerConnection::SignalingState::Stable);
}

TEST(DescriptionTest, ChannelOfAClosedConnectionReportsClosed) {
    rtc::PeerConnection pc;
    pc.close();
    rtctest::Waiter w;
    bool closed = false;
    std::shared_ptr<rtc::DataChannel> dc;
    ASSERT_NO_THROW(dc = pc.createDataChannel("late"));
    // The handler is attached after the connection has closed, so the event must still reach a
    // handler that comes late.
    dc->onClosed([&] { w.update([&] { closed = true; }); });
    EXPECT_TRUE(w.wait([&] { return closed; }, 10s));
    EXPECT_FALSE(dc->send(std::string("x")));
    EXPECT_THROW(pc.setRemoteDescription(rtc::Description(readFile("offer-chromium.sdp"), "offer")),
                 std::logic_error);
}

TEST(DescriptionTest, CandidateWithOrWithoutPrefix) {
    rtc::Candidate a("a=candidate:1 1 UDP 2015363327 192.0.2.2 16905 typ host", "0");
    rtc::Candidate b("candidate:1 1 UDP 2015363327 192.0.2.2 16905 typ host");
    // Both forms are stored without the leading "a=", and converting to a string puts it back.
    EXPECT_EQ(a.candidate(), b.candidate());
    EXPECT_EQ(std::string(a), "a=candidate:1 1 UDP 2015363327 192.0.2.2 16905 typ host");
    EXPECT_EQ(a.mid(), "0");
    EXPECT_EQ(b.mid(), "");
    // A candidate is one attribute line: it cannot bring further lines into a description.
    const std::string line = "candidate:1 1 UDP 2015363327 192.0.2.2 16905 typ host";
    // A line end at the very end is trimmed, as it adds no further line.
    EXPECT_EQ(rtc::Candidate(line + "\r\n").candidate(), line);
    // Line breaks and NUL inside the text are refused. The last string needs its explicit length
    // of 3, because a plain literal would end at the NUL and be empty.
    for (const std::string& inside : {std::string("\r\na=ice-pwd:x"), std::string("\na=x"),
                                      std::string("\r x"), std::string("\0 x", 3)})
        EXPECT_THROW(rtc::Candidate(line + inside), std::invalid_argument) << inside;
}

// Remote candidates reach the one network thread that serves every connection, so nothing in
// them may make it wait: a host name (an mDNS name from a browser, or any name a peer picks) is
// dropped rather than looked up, and so is a number out of range.
TEST(DescriptionTest, RemoteCandidatesWithHostNamesAreDroppedUnresolved) {
    struct Row {
        const char* candidate;
        const char* reason;        // why it is dropped; "" when it is taken
        const char* address = "";  // what is taken
        uint16_t port = 0;
    };
    // 70000 is above the highest port, 65535, and 99999999999 does not fit in 32 bits, whose
    // maximum is 4294967295. Both rows have a numeric address, so only the number can be the
    // reason for dropping them.
    const Row rows[] = {
        {"candidate:f1 1 udp 2122260223 peer-chosen.invalid 50000 typ host",
         "host name peer-chosen.invalid"},
        {"candidate:f2 1 udp 2122260223 3f0c1e4a-1b2c-4d3e-8f90-a1b2c3d4e5f6.local 50001 typ host",
         "mDNS host name 3f0c1e4a-1b2c-4d3e-8f90-a1b2c3d4e5f6.local"},
        {"candidate:f3 1 udp 2122260223 192.0.2.9 70000 typ host", "port 70000"},
        {"candidate:f4 1 udp 99999999999 192.0.2.9 50003 typ host", "priority 99999999999"},
        // A numeric address of either family goes through.
        {"candidate:f5 1 udp 2122260223 192.0.2.9 50005 typ host", "", "192.0.2.9", 50005},
        {"candidate:f6 1 udp 2122260223 2001:db8::9 50006 typ host", "", "2001:db8::9", 50006},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.candidate);
        std::string reason;
        const auto parsed =
            rtc::impl::RemoteCandidate::parse(rtc::Candidate(r.candidate, "0"), reason);
        // `!*r.reason` is true for an empty reason, so a candidate must parse exactly when its row
        // names no reason. This is an ASSERT because `parsed` is dereferenced below.
        ASSERT_EQ(parsed.has_value(), !*r.reason) << reason;
        if (parsed) {
            EXPECT_EQ(parsed->address, r.address);
            EXPECT_EQ(parsed->port, r.port);
        } else {
            EXPECT_NE(reason.find(r.reason), std::string::npos) << reason;
        }
    }
    // Through a connection: none of the names is looked up.
    {
        rtc::Configuration config;
        config.disableAutoNegotiation = true;  // no answer, so nothing is gathered or sent
        rtc::PeerConnection pc(config);
        pc.setRemoteDescription(rtc::Description(readFile("offer-chromium.sdp"), "offer"));
        // The unusable candidates go in as well, and adding them must not throw: to the caller a
        // dropped candidate is not an error.
        for (const auto& r : rows) pc.addRemoteCandidate(rtc::Candidate(r.candidate, "0"));
        // The network thread takes its work in order: once it has answered another offer, it has
        // taken these candidates.
        EXPECT_TRUE(answerFor(readFile("offer-chromium.sdp")).has_value());
        pc.close();
    }
    // Library threads may still be resolving names, so the list is read under the lock that
    // getaddrinfo takes to append to it.
    std::lock_guard lock(lookups().mutex);
    // Looks through the lookups of all tests run so far in this process. A test elsewhere in this
    // binary that resolves a name containing ".local" or "peer-chosen" would therefore fail this
    // one.
    for (const auto& l : lookups().seen)
        EXPECT_TRUE(l.name.find("peer-chosen") == std::string::npos &&
                    l.name.find(".local") == std::string::npos)
            << "looked up " << l.name;
}

// A server URL and the parts it must be split into. `relay` is compared only for TURN servers.
struct ServerCase {
    const char* url;
    rtc::IceServer::Type type;
    const char* host;
    uint16_t port;
    const char* user;
    const char* pass;
    rtc::IceServer::RelayType relay;
};

TEST(IceServerTest, ParsesTheUrlsTheNodeBuilds) {
    using T = rtc::IceServer::Type;
    using R = rtc::IceServer::RelayType;
    // What the rows pin down: a URL without a port gets 3478; the first colon ends the user name
    // and later ones stay in the password, so "alice:s3cr:et" gives "alice" and "s3cr:et";
    // brackets around an IPv6 address are removed; turns: is not a type of its own but Turn with a
    // TLS relay.
    const std::vector<ServerCase> cases = {
        {"stun:198.51.100.1:3478", T::Stun, "198.51.100.1", 3478, "", "", R::TurnUdp},
        {"stun:stun.example.org", T::Stun, "stun.example.org", 3478, "", "", R::TurnUdp},
        {"turn:alice:s3cr:et@198.51.100.1:3478", T::Turn, "198.51.100.1", 3478, "alice", "s3cr:et",
         R::TurnUdp},
        {"turn:bob:pw@relay.example.org:3478?transport=tcp", T::Turn, "relay.example.org", 3478,
         "bob", "pw", R::TurnTcp},
        {"turns:carol:pw@198.51.100.1:5349", T::Turn, "198.51.100.1", 5349, "carol", "pw",
         R::TurnTls},
        {"turn:u:p@[2001:db8::1]:3479", T::Turn, "2001:db8::1", 3479, "u", "p", R::TurnUdp},
    };
    for (const auto& c : cases) {
        rtc::IceServer s(c.url);
        EXPECT_EQ(s.type, c.type) << c.url;
        EXPECT_EQ(s.hostname, c.host) << c.url;
        EXPECT_EQ(s.port, c.port) << c.url;
        EXPECT_EQ(s.username, c.user) << c.url;
        EXPECT_EQ(s.password, c.pass) << c.url;
        if (c.type == T::Turn) {
            EXPECT_EQ(s.relayType, c.relay) << c.url;
        }
    }
    // An unknown scheme, a missing host, and ports that are too large, zero, signed, not numeric
    // or too long for any integer type. As with the SCTP numbers, none may be cut down to
    // something that fits.
    for (const char* bad :
         {"http://x", "turn:u:p@", "stun:host:99999", "stun:host:port", "stun:host:0",
          "stun:host:-1", "stun:host:+3478", "turn:u:p@[2001:db8::1]:184467440737095516160000"})
        EXPECT_THROW(rtc::IceServer{bad}, std::invalid_argument) << bad;
    // A TLS relay is accepted in the configuration and skipped when the connection is made.
    rtc::Configuration config;
    config.iceServers = {rtc::IceServer("stun:127.0.0.1:3478"),
                         rtc::IceServer("turn:u:p@127.0.0.1:3478"),
                         rtc::IceServer("turns:u:p@127.0.0.1:5349")};
    // Covers making the connection and destroying it again, as the temporary ends with the
    // statement.
    EXPECT_NO_THROW(rtc::PeerConnection{config});
}

}  // namespace

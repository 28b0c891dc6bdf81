// SDP parsing and generation for data-channel-only sessions, and ICE server URLs.
#include "rtc/description.hpp"

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "impl/numbers.hpp"
#include "rtc/configuration.hpp"

namespace rtc {
namespace {

// compare clamps the length to what s has, so a string shorter than the prefix compares unequal
// instead of throwing.
bool startsWith(const string& s, const string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

string trim(const string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// getline splits at "\n" and trim removes the "\r" left before it, so CRLF and bare LF input give
// the same lines. Blank lines are dropped.
std::vector<string> splitLines(const string& sdp) {
    std::vector<string> lines;
    std::istringstream in(sdp);
    string line;
    while (std::getline(in, line)) {
        line = trim(line);
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

std::vector<string> splitWords(const string& s) {
    std::vector<string> words;
    std::istringstream in(s);
    string w;
    while (in >> w) words.push_back(w);
    return words;
}

// Brings the hex digits to one case, so "ab:cd" and "AB:CD" end up as the same text. The lambda
// takes unsigned char because toupper is undefined for negative char values.
string upperFingerprint(const string& value) {
    string out = trim(value);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return char(std::toupper(c)); });
    return out;
}

// Takes the words of an m-line after "m=": media, port, protocol, formats. Searching the protocol
// for "SCTP" accepts both the current "UDP/DTLS/SCTP" and the older "DTLS/SCTP".
bool isDataSection(const std::vector<string>& m) {
    return m.size() >= 3 && m[0] == "application" && m[2].find("SCTP") != string::npos;
}

// A bad port throws, which makes the construction of the whole Description fail instead of leaving
// a default port in place.
uint16_t parseSctpPort(const string& text) {
    auto port = impl::parsePort(trim(text));
    if (!port) throw std::invalid_argument("Invalid SCTP port in SDP: " + text);
    return *port;
}

// Any size_t; 0 keeps its meaning of "no limit" (RFC 8841).
size_t parseMessageSize(const string& text) {
    auto size = impl::parseDecimal(trim(text), SIZE_MAX);
    if (!size) throw std::invalid_argument("Invalid max-message-size in SDP: " + text);
    return size_t(*size);
}

// A rejected media section: its m-line, then a connection line, which a section needs when the
// session has none, then its a=mid lines. The entry holds the lines apart from the connection
// line, joined by "\n".
void writeRejected(std::ostream& out, const string& section, const string& eol) {
    std::istringstream lines(section);
    string line;
    bool first = true;
    while (std::getline(lines, line)) {
        out << line << eol;
        // exchange yields true for the first line alone, which puts the connection line straight
        // after the m-line and ahead of any a=mid line.
        if (std::exchange(first, false)) out << "c=IN IP4 0.0.0.0" << eol;
    }
}

}  // namespace

// ---- Candidate --------------------------------------------------------------------------------

Candidate::Candidate(string candidate, string mid) : mMid(std::move(mid)) {
    candidate = trim(candidate);
    // Both "a=candidate:..." and "candidate:..." are accepted and stored without the prefix, so
    // that the string conversion can add "a=" exactly once. Trimming came first, so a trailing
    // line break is tolerated while one in the middle is refused below.
    if (startsWith(candidate, "a=")) candidate = candidate.substr(2);
    // One attribute line: a line break or NUL inside would let it add lines to a description.
    if (!startsWith(candidate, "candidate:") ||
        candidate.find_first_of(string("\r\n\0", 3)) != string::npos)
        throw std::invalid_argument("Invalid ICE candidate: " + candidate);
    mCandidate = std::move(candidate);
}

string Candidate::candidate() const {
    return mCandidate;
}
string Candidate::mid() const {
    return mMid;
}
Candidate::operator string() const {
    return "a=" + mCandidate;
}

// ---- Description ------------------------------------------------------------------------------

Description::Description(Fields fields) : mFields(std::move(fields)) {}

Description::Description(const string& sdp, string typeString)
    : Description(sdp, stringToType(typeString)) {}

// Reads the SDP in one pass, with the flags telling which section the current line belongs to: the
// session part, the data section or another media section. Session and data section values are
// collected apart and merged after the loop. Bad ports, message sizes and candidates throw, so no
// half-read object results; attributes not handled here are skipped.
Description::Description(const string& sdp, Type type) {
    mFields.type = type;
    bool inSession = true;
    bool inData = false;
    bool haveData = false;
    bool inRejected = false;  // in a media section recorded in rejectedMedia
    string sessionUfrag, sessionPwd, sessionFingerprint, sessionSetup;
    string ufrag, pwd, fingerprint, setup;
    for (const string& line : splitLines(sdp)) {
        if (startsWith(line, "m=")) {
            inSession = false;
            auto m = splitWords(line.substr(2));
            // Only the first data section is used; a second one is recorded as rejected like audio
            // or video.
            inData = !haveData && isDataSection(m);
            inRejected = false;
            if (inData) {
                haveData = true;
                // The match is exact, so "UDP/DTLS/SCTP" does not count as legacy. In the legacy
                // form the SCTP port is the first format: "application 9 DTLS/SCTP 5000" gives
                // 5000.
                mFields.legacySctp = m[2] == "DTLS/SCTP";
                if (mFields.legacySctp && m.size() >= 4) mFields.sctpPort = parseSctpPort(m[3]);
                // Remembers the place of the data section among the others. With audio, data,
                // video this is 1 while rejectedMedia ends with two entries, and generateSdp
                // writes the data section second again.
                mFields.rejectedBeforeData = mFields.rejectedMedia.size();
            } else if (m.size() >= 3) {
                // Port 0 marks a media section as rejected. Protocol and formats are kept: "audio
                // 9 RTP/AVP 0 8" becomes "m=audio 0 RTP/AVP 0 8".
                string rejected = "m=" + m[0] + " 0 " + m[2];
                for (size_t i = 3; i < m.size(); ++i) rejected += " " + m[i];
                mFields.rejectedMedia.push_back(rejected);
                inRejected = true;
            }
            continue;
        }
        if (startsWith(line, "o=") && inSession) {
            auto o = splitWords(line.substr(2));
            if (o.size() >= 2) mFields.sessionId = o[1];
            continue;
        }
        if (!startsWith(line, "a=")) continue;
        string attr = line.substr(2);
        // Without a colon, find returns npos and the key is the whole attribute, as with
        // "end-of-candidates"; the value is then empty.
        string key = attr.substr(0, attr.find(':'));
        string value = attr.find(':') == string::npos ? "" : attr.substr(attr.find(':') + 1);
        // Attributes of other media sections must not reach the data channel's fields, or the ICE
        // credentials of an audio section could replace the right ones. Only their mid is kept. An
        // m-line of fewer than three words adds no entry, and inRejected then keeps its mid from
        // being appended to the entry before it.
        if (!inSession && !inData) {
            if (key == "mid" && inRejected) mFields.rejectedMedia.back() += "\na=mid:" + value;
            continue;
        }
        if (key == "ice-ufrag")
            (inSession ? sessionUfrag : ufrag) = trim(value);
        else if (key == "ice-pwd")
            (inSession ? sessionPwd : pwd) = trim(value);
        else if (key == "fingerprint") {
            auto words = splitWords(value);
            // A fingerprint with another hash is passed over without an error, so a SHA-256 one on
            // a different line is still found.
            if (words.size() == 2 && (words[0] == "sha-256" || words[0] == "SHA-256"))
                (inSession ? sessionFingerprint : fingerprint) = upperFingerprint(words[1]);
        } else if (key == "setup")
            (inSession ? sessionSetup : setup) = trim(value);
        else if (key == "mid" && inData)
            mFields.mid = trim(value);
        else if (key == "sctp-port")
            mFields.sctpPort = parseSctpPort(value);
        else if (key == "sctpmap") {
            // The port is the first word: "5000 webrtc-datachannel 1024" gives 5000.
            auto words = splitWords(value);
            mFields.sctpPort = parseSctpPort(words.empty() ? "" : words[0]);
        } else if (key == "max-message-size")
            mFields.maxMessageSize = parseMessageSize(value);
        else if (key == "candidate")
            mFields.candidates.emplace_back(attr, mFields.mid);
        else if (key == "end-of-candidates")
            mFields.endOfCandidates = true;
    }
    // A value in the data section wins over the session's, wherever either stood in the text; the
    // session value fills in when the section has none or an empty one.
    mFields.iceUfrag = ufrag.empty() ? sessionUfrag : ufrag;
    mFields.icePwd = pwd.empty() ? sessionPwd : pwd;
    mFields.fingerprint = fingerprint.empty() ? sessionFingerprint : fingerprint;
    string s = setup.empty() ? sessionSetup : setup;
    // A missing or unknown setup value ends as ActPass.
    mFields.role = s == "active" ? Role::Active : s == "passive" ? Role::Passive : Role::ActPass;
    // An empty mid means there is no data section. A data section without an a=mid line gets "0",
    // so the BUNDLE group and the candidates still have a name to refer to.
    if (!haveData)
        mFields.mid.clear();
    else if (mFields.mid.empty())
        mFields.mid = "0";
    // Candidates seen before the mid line carry the final mid.
    for (auto& c : mFields.candidates) c = Candidate(c.candidate(), mFields.mid);
    // Also discards a port set by a session-level a=sctp-port line.
    if (!haveData) mFields.sctpPort = 0;
}

Description::Type Description::type() const {
    return mFields.type;
}
string Description::typeString() const {
    return typeToString(mFields.type);
}
// Fills in a type only where none was given; a known type is never replaced.
void Description::hintType(Type type) {
    if (mFields.type == Type::Unspec) mFields.type = type;
}
Description::Role Description::role() const {
    return mFields.role;
}
string Description::mid() const {
    return mFields.mid;
}
string Description::iceUfrag() const {
    return mFields.iceUfrag;
}
string Description::icePwd() const {
    return mFields.icePwd;
}
string Description::fingerprint() const {
    return mFields.fingerprint;
}
uint16_t Description::sctpPort() const {
    return mFields.sctpPort;
}
optional<size_t> Description::maxMessageSize() const {
    return mFields.maxMessageSize;
}
bool Description::legacySctp() const {
    return mFields.legacySctp;
}
bool Description::endOfCandidates() const {
    return mFields.endOfCandidates;
}
std::vector<Candidate> Description::candidates() const {
    return mFields.candidates;
}
std::vector<string> Description::rejectedMedia() const {
    return mFields.rejectedMedia;
}

// Builds the text from the stored fields alone, so attributes the parser skipped do not reappear.
// Every line, the last included, ends with eol. The layout matches what the parsing constructor
// reads, including the order of the media sections.
string Description::generateSdp(string eol) const {
    const Fields& f = mFields;
    std::ostringstream out;
    out << "v=0" << eol;
    out << "o=rtc " << (f.sessionId.empty() ? "0" : f.sessionId) << " 0 IN IP4 127.0.0.1" << eol;
    out << "s=-" << eol;
    out << "t=0 0" << eol;
    // The group names just the data section, since rejected sections take no part in the bundle.
    out << "a=group:BUNDLE " << f.mid << eol;
    out << "a=ice-options:trickle" << eol;
    out << "a=fingerprint:sha-256 " << f.fingerprint << eol;
    // Media sections follow the offer's order, the data section among them.
    const size_t before = std::min(f.rejectedBeforeData, f.rejectedMedia.size());
    // The clamp above keeps this loop within the list even if the given Fields carry a larger
    // rejectedBeforeData. The sections from index before onward are written after the data
    // section.
    for (size_t i = 0; i < before; ++i) writeRejected(out, f.rejectedMedia[i], eol);
    if (f.legacySctp)
        out << "m=application 9 DTLS/SCTP " << f.sctpPort << eol;
    else
        out << "m=application 9 UDP/DTLS/SCTP webrtc-datachannel" << eol;
    out << "c=IN IP4 0.0.0.0" << eol;
    out << "a=mid:" << f.mid << eol;
    out << "a=ice-ufrag:" << f.iceUfrag << eol;
    out << "a=ice-pwd:" << f.icePwd << eol;
    out << "a=ice-options:trickle" << eol;
    out << "a=fingerprint:sha-256 " << f.fingerprint << eol;
    out << "a=setup:"
        << (f.role == Role::Active    ? "active"
            : f.role == Role::Passive ? "passive"
                                      : "actpass")
        << eol;
    // Must follow the same choice as the m-line above: the legacy form names the port there and
    // repeats it in a=sctpmap, while the current form has it only in a=sctp-port.
    if (f.legacySctp)
        out << "a=sctpmap:" << f.sctpPort << " webrtc-datachannel 1024" << eol;
    else
        out << "a=sctp-port:" << f.sctpPort << eol;
    // Tests whether a size is present, not its value, so a stated 0 ("no limit") is still written.
    if (f.maxMessageSize) out << "a=max-message-size:" << *f.maxMessageSize << eol;
    for (const auto& c : f.candidates) out << string(c) << eol;
    if (f.endOfCandidates) out << "a=end-of-candidates" << eol;
    for (size_t i = before; i < f.rejectedMedia.size(); ++i)
        writeRejected(out, f.rejectedMedia[i], eol);
    return out.str();
}

// SDP lines end in CRLF, so this is the form for handing to a peer.
Description::operator string() const {
    return generateSdp("\r\n");
}

string Description::typeToString(Type type) {
    switch (type) {
        case Type::Offer:
            return "offer";
        case Type::Answer:
            return "answer";
        case Type::Pranswer:
            return "pranswer";
        case Type::Rollback:
            return "rollback";
        default:
            return "unspec";
    }
}

// The inverse of typeToString for its six words, with an empty string also read as Unspec. The
// comparison is case-sensitive, and anything else throws.
Description::Type Description::stringToType(const string& typeString) {
    if (typeString == "offer") return Type::Offer;
    if (typeString == "answer") return Type::Answer;
    if (typeString == "pranswer") return Type::Pranswer;
    if (typeString == "rollback") return Type::Rollback;
    if (typeString.empty() || typeString == "unspec") return Type::Unspec;
    throw std::invalid_argument("Invalid description type: " + typeString);
}

std::ostream& operator<<(std::ostream& out, const Description& description) {
    return out << string(description);
}
std::ostream& operator<<(std::ostream& out, const Candidate& candidate) {
    return out << string(candidate);
}
std::ostream& operator<<(std::ostream& out, Description::Type type) {
    return out << Description::typeToString(type);
}

// ---- IceServer --------------------------------------------------------------------------------

IceServer::IceServer(const string& url) {
    // The URL is taken apart from the outside in: scheme, then query, then credentials, and last
    // host and port. Each step shortens rest, so the order matters; with the query still attached,
    // "turn:host:3478?transport=tcp" would give a port text that is no number.
    size_t colon = url.find(':');
    if (colon == string::npos) throw std::invalid_argument("Invalid ICE server URL: " + url);
    string scheme = url.substr(0, colon);
    string rest = url.substr(colon + 1);
    if (startsWith(rest, "//")) rest = rest.substr(2);
    string query;
    if (size_t q = rest.find('?'); q != string::npos) {
        query = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }
    if (scheme == "stun" || scheme == "stuns") {
        type = Type::Stun;
        port = 3478;
    } else if (scheme == "turn" || scheme == "turns") {
        type = Type::Turn;
        relayType = scheme == "turns" ? RelayType::TurnTls : RelayType::TurnUdp;
        // These are defaults for the scheme; a port in the URL replaces them further down.
        port = scheme == "turns" ? 5349 : 3478;
        // Only plain "turn" is switched to TCP; "turns" keeps TurnTls whatever the query says.
        if (query == "transport=tcp" && relayType == RelayType::TurnUdp)
            relayType = RelayType::TurnTcp;
    } else {
        throw std::invalid_argument("Unknown ICE server scheme: " + url);
    }
    // Splitting at the last "@" lets a password contain one: "user:p@ss@host" leaves "host" as
    // rest and "user:p@ss" as the credentials.
    if (size_t at = rest.rfind('@'); at != string::npos) {
        string credentials = rest.substr(0, at);
        rest = rest.substr(at + 1);
        // The first colon ends the user name, so later ones belong to the password. Without a
        // colon, substr up to npos takes everything as the user name and the password is left as
        // it was.
        size_t sep = credentials.find(':');
        username = credentials.substr(0, sep);
        if (sep != string::npos) password = credentials.substr(sep + 1);
    }
    string portText;
    // Brackets keep the colons of an IPv6 address apart from the port: "[::1]:3479" gives host
    // "::1" and port text "3479".
    if (startsWith(rest, "[")) {
        size_t close = rest.find(']');
        if (close == string::npos) throw std::invalid_argument("Invalid ICE server URL: " + url);
        hostname = rest.substr(1, close - 1);
        if (close + 1 < rest.size() && rest[close + 1] == ':') portText = rest.substr(close + 2);
    } else {
        // Without brackets the last colon starts the port, so an IPv6 address has to be bracketed
        // or its last group would be taken for one. With no colon the whole rest is the host.
        size_t sep = rest.rfind(':');
        hostname = rest.substr(0, sep);
        if (sep != string::npos) portText = rest.substr(sep + 1);
    }
    // An empty port text, as in "stun:host" or "stun:host:", keeps the scheme's default.
    if (!portText.empty()) {
        auto parsed = impl::parsePort(portText);
        if (!parsed) throw std::invalid_argument("Invalid ICE server port: " + url);
        port = *parsed;
    }
    if (hostname.empty()) throw std::invalid_argument("ICE server URL without host: " + url);
}

IceServer::IceServer(string hostname_, uint16_t port_)
    : hostname(std::move(hostname_)), port(port_), type(Type::Stun) {}

IceServer::IceServer(string hostname_, uint16_t port_, string username_, string password_,
                     RelayType relayType_)
    : hostname(std::move(hostname_)),
      port(port_),
      type(Type::Turn),
      username(std::move(username_)),
      password(std::move(password_)),
      relayType(relayType_) {}

}  // namespace rtc

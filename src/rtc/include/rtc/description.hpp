// Session descriptions (SDP) and ICE candidates.
#pragma once

#include <iosfwd>

#include "common.hpp"

namespace rtc {

class Candidate {
public:
    // Accepts "candidate:..." with or without the "a=" prefix; mid may be empty. Throws
    // std::invalid_argument for anything else, and for a line break or NUL inside the text.
    Candidate(string candidate, string mid = "");

    string candidate() const;  // "candidate:..."
    string mid() const;
    operator string() const;  // "a=candidate:..."

private:
    string mCandidate;
    string mMid;
};

class Description {
public:
    enum class Type { Unspec, Offer, Answer, Pranswer, Rollback };
    enum class Role { ActPass, Passive, Active };

    // Parses SDP with CRLF or LF line ends. Throws std::invalid_argument for an unknown type and
    // for an SCTP port (1 to 65535) or max-message-size (any size_t) that is not a plain decimal
    // number in range. A description without a data channel section, ICE credentials or a sha-256
    // fingerprint parses; PeerConnection::setRemoteDescription refuses it.
    Description(const string& sdp, Type type = Type::Unspec);
    Description(const string& sdp, string typeString);

    Type type() const;
    string typeString() const;
    void hintType(Type type);  // sets the type when it is still Unspec
    Role role() const;
    string mid() const;
    string iceUfrag() const;
    string icePwd() const;
    string fingerprint() const;  // upper-case hex pairs separated by ':'
    uint16_t sctpPort() const;
    optional<size_t> maxMessageSize() const;  // nullopt: not given; 0: no limit
    bool legacySctp() const;                  // "DTLS/SCTP <port>" with a=sctpmap
    bool endOfCandidates() const;
    std::vector<Candidate> candidates() const;
    std::vector<string> rejectedMedia()
        const;  // m-lines other than the data channel, answered rejected

    string generateSdp(string eol = "\r\n") const;
    operator string() const;

    static string typeToString(Type type);
    static Type stringToType(const string& typeString);

    struct Fields {
        Type type = Type::Unspec;
        Role role = Role::ActPass;
        string sessionId;
        string mid;
        string iceUfrag;
        string icePwd;
        string fingerprint;
        uint16_t sctpPort = 5000;
        optional<size_t> maxMessageSize;
        bool legacySctp = false;
        bool endOfCandidates = false;
        std::vector<Candidate> candidates;
        std::vector<string> rejectedMedia;
        size_t rejectedBeforeData = 0;  // how many of rejectedMedia precede the data section
    };
    explicit Description(Fields fields);
    const Fields& fields() const { return mFields; }

private:
    Fields mFields;
};

std::ostream& operator<<(std::ostream& out, const Description& description);
std::ostream& operator<<(std::ostream& out, const Candidate& candidate);
std::ostream& operator<<(std::ostream& out, Description::Type type);

}  // namespace rtc

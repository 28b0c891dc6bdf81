// A remote ICE candidate read into the values the agent takes.
#pragma once

#include "rtc/description.hpp"

namespace rtc::impl {

struct RemoteCandidate {
    enum class Type { Host, ServerReflexive, PeerReflexive, Relayed };

    string foundation;
    unsigned component = 1;
    string transport;  // lower case
    uint32_t priority = 0;
    string address;  // numeric IPv4 or IPv6
    uint16_t port = 0;
    Type type = Type::Host;

    // Reads "candidate:<foundation> <component> <transport> <priority> <address> <port> typ
    // <type> ...". Gives nullopt, and why in reason, when a field is missing or out of range or the
    // address is a host name. Names are never looked up: candidates are taken on the network
    // thread, which a lookup would hold up for every connection, and the peer would choose what
    // the node looks up. Browsers hide their addresses behind mDNS names, which are not supported.
    static optional<RemoteCandidate> parse(const Candidate& candidate, string& reason);
};

}  // namespace rtc::impl

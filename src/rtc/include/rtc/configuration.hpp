// Peer connection settings and ICE server URLs.
#pragma once

#include <atomic>

#include "common.hpp"

namespace rtc {

struct IceServer {
    enum class Type { Stun, Turn };
    enum class RelayType { TurnUdp, TurnTcp, TurnTls };

    // Parses "stun:host[:port]", "turn:user:pass@host[:port][?transport=udp|tcp]" and
    // "turns:user:pass@host[:port]". Throws std::invalid_argument on anything else.
    IceServer(const string& url);
    IceServer(string hostname, uint16_t port);
    IceServer(string hostname, uint16_t port, string username, string password,
              RelayType relayType = RelayType::TurnUdp);

    string hostname;
    uint16_t port = 3478;
    Type type = Type::Stun;
    string username;
    string password;
    RelayType relayType = RelayType::TurnUdp;
};

// Bytes that data channels hold in their send queues (handed to send(), not yet to SCTP), counted
// together for every channel it is given to. Any thread; reading it takes no lock, so a sender may
// check it before each message.
class QueuedBytes {
public:
    size_t amount() const { return mAmount.load(std::memory_order_relaxed); }
    void add(size_t bytes) { mAmount.fetch_add(bytes, std::memory_order_relaxed); }
    void remove(size_t bytes) { mAmount.fetch_sub(bytes, std::memory_order_relaxed); }

private:
    std::atomic<size_t> mAmount{0};
};

enum class TransportPolicy { All = 0, Relay = 1 };

enum class CertificateType { Default = 0, Ecdsa = 1 };

struct Configuration {
    std::vector<IceServer> iceServers;
    CertificateType certificateType = CertificateType::Default;
    TransportPolicy iceTransportPolicy = TransportPolicy::All;
    bool disableAutoNegotiation = false;
    uint16_t portRangeBegin = 1024;
    uint16_t portRangeEnd = 65535;
    // Local limit on message size; at most DEFAULT_MAX_MESSAGE_SIZE.
    optional<size_t> maxMessageSize;
    // Also counts what this connection's channels queue, e.g. one counter for every connection
    // of a process, so that their senders can keep to a budget across connections (none: null).
    shared_ptr<QueuedBytes> sharedQueue;
};

}  // namespace rtc

#include "icetransport.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <nice/agent.h>
#include <sys/socket.h>

#include <cstring>

#include "log.hpp"
#include "network.hpp"
#include "numbers.hpp"
#include "remotecandidate.hpp"

namespace rtc::impl {
namespace {

// The agent's callbacks reach the transport through a weak reference that the agent owns. They run
// on the network thread and hold the transport alive while they run, so a transport released
// meanwhile (its connection torn down from inside a callback) is never used after it is freed.
using Link = weak_ptr<IceTransport>;

// Turns the raw link back into a transport for one call. The shared_ptr from lock() lasts until f
// returns; if the transport is gone it is null and the event is dropped.
template <typename F>
void withTransport(void* link, const char* where, F&& f) {
    guarded(where, [&] {
        if (auto self = static_cast<Link*>(link)->lock()) f(*self);
    });
}

// Returns the numeric form of one address of the host, or an empty string when the lookup fails.
// getaddrinfo() may block on the network, so the calling thread has to be able to wait.
string resolve(const string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* result = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || !result) return "";
    std::unique_ptr<addrinfo, ReleaseWith<freeaddrinfo>> owner(result);
    char text[INET6_ADDRSTRLEN] = {};
    addrinfo* chosen = result;
    for (addrinfo* a = result; a; a = a->ai_next)
        if (a->ai_family == AF_INET) {  // IPv4 first: relay servers are usually reached that way
            chosen = a;
            break;
        }
    if (chosen->ai_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(chosen->ai_addr)->sin_addr, text,
                  sizeof text);
    else
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(chosen->ai_addr)->sin6_addr, text,
                  sizeof text);
    return text;
}

// Only what inet_pton reads as an IPv4 or IPv6 address; no name, and none of the short forms
// ("127.1") that getaddrinfo also takes.
bool numericAddress(const string& address) {
    // inet_pton reads c_str() up to the first NUL, so a valid address followed by a NUL and more
    // text would otherwise pass.
    if (address.find('\0') != string::npos) return false;
    in6_addr buffer;
    return inet_pton(AF_INET, address.c_str(), &buffer) == 1 ||
           inet_pton(AF_INET6, address.c_str(), &buffer) == 1;
}

// Text a peer sent, as it goes into a log line: control characters masked, length bounded.
string shown(const string& text) {
    constexpr size_t kMax = 255;  // the longest DNS name
    string out = text.substr(0, kMax);
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative, hence
    // below 0x20, and would be masked.
    for (auto& ch : out)
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = '?';
    return text.size() > kMax ? out + "..." : out;
}

void freeCandidates(GSList* list) {
    g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
}

// Splits at spaces only and yields no empty words: for "a  b" the round at the second space finds
// j == i and adds nothing.
std::vector<string> words(const string& s) {
    std::vector<string> out;
    size_t i = 0;
    while (i < s.size()) {
        size_t j = s.find(' ', i);
        if (j == string::npos) j = s.size();
        if (j > i) out.push_back(s.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

}  // namespace

// Skipped servers are logged and left out, so the result can be shorter than the configured list,
// or empty. The constructor relies on two things here: the order is kept, which decides the STUN
// server it uses, and TurnTls entries are gone, since it treats each relay type other than TurnTcp
// as UDP.
std::vector<IceTransport::Server> IceTransport::resolveServers(const Configuration& config) {
    std::vector<Server> servers;
    for (const auto& server : config.iceServers) {
        if (server.type == IceServer::Type::Turn &&
            server.relayType == IceServer::RelayType::TurnTls) {
            RTC_LOG(Info, "TURN over TLS is not supported, skipping server " << server.hostname
                                                                             << ":" << server.port);
            continue;
        }
        string address = resolve(server.hostname);
        if (address.empty()) {
            RTC_LOG(Warning, "Unable to resolve ICE server " << server.hostname);
            continue;
        }
        servers.push_back({server, address});
    }
    return servers;
}

// Reads the candidate by word position; words after the type, such as raddr and rport, are
// ignored. When the result is nullopt, reason holds the cause. The text needs at least 10
// characters, or substr() throws std::out_of_range; addRemoteCandidate() ensures this by calling
// wellFormed() first. A text starting "candidate:7 1 UDP" gives w[0] = "7", w[1] = "1" and w[2] =
// "UDP".
optional<RemoteCandidate> RemoteCandidate::parse(const Candidate& candidate, string& reason) {
    auto w = words(candidate.candidate().substr(10));  // after "candidate:"
    if (w.size() < 8 || w[6] != "typ") {
        reason =
            "not of the form <foundation> <component> <transport> <priority> <address> "
            "<port> typ <type>";
        return nullopt;
    }
    RemoteCandidate c;
    c.foundation = w[0];
    auto component = parseDecimal(w[1], 256);  // RFC 8445: 1 to 256
    if (!component || *component == 0) {
        reason = "invalid component " + shown(w[1]);
        return nullopt;
    }
    c.component = unsigned(*component);
    c.transport = w[2];
    for (auto& ch : c.transport) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    auto priority = parseDecimal(w[3], UINT32_MAX);
    if (!priority) {
        reason = "invalid priority " + shown(w[3]);
        return nullopt;
    }
    c.priority = uint32_t(*priority);
    c.address = w[4];
    if (!numericAddress(c.address)) {
        const string mdns = ".local";
        bool local = c.address.size() > mdns.size() &&
                     c.address.compare(c.address.size() - mdns.size(), mdns.size(), mdns) == 0;
        reason = local ? "mDNS host name " + shown(c.address) + ", mDNS is not supported"
                       : "host name " + shown(c.address) + ", only numeric addresses are taken";
        return nullopt;
    }
    auto port = parsePort(w[5]);
    if (!port) {
        reason = "invalid port " + shown(w[5]);
        return nullopt;
    }
    c.port = *port;
    const string& type = w[7];
    if (type == "host")
        c.type = Type::Host;
    else if (type == "srflx")
        c.type = Type::ServerReflexive;
    else if (type == "prflx")
        c.type = Type::PeerReflexive;
    else if (type == "relay")
        c.type = Type::Relayed;
    else {
        reason = "unknown type " + shown(type);
        return nullopt;
    }
    return c;
}

// The prefix "candidate:" is joined to the foundation without a space, so "typ" has index 6 here
// just as in parse(), which cuts the prefix off. Eight words with this "typ" take at least 17
// characters, which covers the 10 that parse() removes.
bool IceTransport::wellFormed(const Candidate& candidate) {
    auto w = words(candidate.candidate());
    return w.size() >= 8 && w[6] == "typ";
}

IceTransport::IceTransport(const Configuration& config, const std::vector<Server>& servers,
                           bool controlling, CandidateCallback candidateCallback,
                           GatheringDoneCallback gatheringDoneCallback, StateCallback stateCallback)
    : Transport(nullptr, std::move(stateCallback)),
      mCandidateCallback(std::move(candidateCallback)),
      mGatheringDoneCallback(std::move(gatheringDoneCallback)),
      mControlling(controlling) {
    auto flags =
        NiceAgentOption(NICE_AGENT_OPTION_ICE_TRICKLE | NICE_AGENT_OPTION_REGULAR_NOMINATION);
    mAgent.reset(
        nice_agent_new_full(Network::instance().context(), NICE_COMPATIBILITY_RFC5245, flags));
    NiceAgent* agent = mAgent.get();
    // The selected pair is checked by binding requests that need an answer, one every 4 to 6 s,
    // and given up 50 s after the last answer. The agent's consent-freshness mode sends the same
    // checks but gives up 10 s after the last answer, without resending: two lost datagrams in a
    // row, which 3 % loss brings every few minutes, ended the connection. Without answers our
    // SCTP stops sending data within a few retransmission timeouts, so a peer that withdrew its
    // consent gets no more than those timeouts' packets in the meantime.
    g_object_set(agent, "keepalive-conncheck", TRUE, NULL);
    g_object_set(agent, "controlling-mode", controlling ? TRUE : FALSE, "ice-tcp", FALSE, NULL);
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "upnp"))
        g_object_set(agent, "upnp", FALSE, NULL);
    if (config.iceTransportPolicy == TransportPolicy::Relay)
        g_object_set(agent, "force-relay", TRUE, NULL);
    for (const auto& s : servers)
        if (s.server.type == IceServer::Type::Stun) {
            g_object_set(agent, "stun-server", s.address.c_str(), "stun-server-port",
                         guint(s.server.port), NULL);
            break;
        }
    mStreamId = nice_agent_add_stream(agent, 1);
    nice_agent_set_stream_name(agent, mStreamId, "application");
    nice_agent_set_port_range(agent, mStreamId, 1, config.portRangeBegin, config.portRangeEnd);
    for (const auto& s : servers) {
        if (s.server.type != IceServer::Type::Turn) continue;
        auto type = s.server.relayType == IceServer::RelayType::TurnTcp ? NICE_RELAY_TYPE_TURN_TCP
                                                                        : NICE_RELAY_TYPE_TURN_UDP;
        nice_agent_set_relay_info(agent, mStreamId, 1, s.address.c_str(), s.server.port,
                                  s.server.username.c_str(), s.server.password.c_str(), type);
    }
}

// By now no shared_ptr owns the transport, so a callback raised while the stream is being removed
// finds its link expired and does nothing.
IceTransport::~IceTransport() {
    // Closes the stream's sockets now rather than whenever the agent's last reference goes.
    nice_agent_remove_stream(mAgent.get(), mStreamId);
}

// This cannot be part of the constructor, because a weak reference needs a shared_ptr that already
// owns the object. The agent deletes the link when it is finalized, so the pointer given to the
// handlers stays valid for as long as the agent can call them. Call it once: storing a second link
// under the same key would delete the first, which the connected handlers still use.
void IceTransport::start() {
    NiceAgent* agent = mAgent.get();
    auto* link = new Link(weakSelf<IceTransport>());
    g_object_set_data_full(G_OBJECT(agent), "rtc-transport", link,
                           [](gpointer p) { delete static_cast<Link*>(p); });
    g_signal_connect(agent, "component-state-changed", G_CALLBACK(onComponentState), link);
    g_signal_connect(agent, "new-candidate-full", G_CALLBACK(onNewCandidate), link);
    g_signal_connect(agent, "candidate-gathering-done", G_CALLBACK(onGatheringDone), link);
    g_signal_connect(agent, "new-selected-pair-full", G_CALLBACK(onSelectedPair), link);
    nice_agent_attach_recv(agent, mStreamId, 1, Network::instance().context(), onRecv, link);
}

void IceTransport::onRecv(NiceAgent*, guint, guint, guint size, gchar* data, gpointer link) {
    withTransport(link, "ICE receive", [&](IceTransport& self) {
        self.received({reinterpret_cast<const byte*>(data), size});
    });
}

void IceTransport::onComponentState(NiceAgent*, guint, guint component, guint state,
                                    gpointer link) {
    if (component != 1) return;
    withTransport(link, "ICE state",
                  [&](IceTransport& self) { self.componentStateChanged(state); });
}

void IceTransport::onNewCandidate(NiceAgent*, gpointer candidate, gpointer link) {
    withTransport(link, "ICE candidate", [&](IceTransport& self) { self.newCandidate(candidate); });
}

void IceTransport::onGatheringDone(NiceAgent*, guint, gpointer link) {
    withTransport(link, "ICE gathering", [&](IceTransport& self) {
        if (!self.stopped()) self.mGatheringDoneCallback();
    });
}

// The selected pair can change while the component state stays the same, so the route is renewed
// here as well.
void IceTransport::onSelectedPair(NiceAgent*, guint, guint component, gpointer, gpointer,
                                  gpointer link) {
    if (component != 1) return;
    withTransport(link, "ICE pair", [](IceTransport& self) { self.updateRoute(); });
}

void IceTransport::received(Bytes data) {
    if (data.empty()) return;
    auto first = static_cast<unsigned char>(data[0]);
    // DTLS content types such as 22 (handshake) and 23 (application data) pass; a first byte of 0
    // to 3, as in STUN, does not.
    if (first < 20 || first > 63) return;  // only DTLS travels over this stream (RFC 7983)
    // The remote side may finish ICE first and send its ClientHello before we see the state.
    changeState(State::Connected);
    recv(data);
}

void IceTransport::componentStateChanged(unsigned s) {
    RTC_LOG(Debug, "ICE component state " << nice_component_state_to_string(NiceComponentState(s)));
    // The route is set before changeState(), because the layer above may begin DTLS from that
    // state change and its first datagrams go through send(). States other than these three are
    // only logged.
    if (s == NICE_COMPONENT_STATE_CONNECTED || s == NICE_COMPONENT_STATE_READY) {
        enlargeSocketBuffers();
        updateRoute();
        changeState(State::Connected);
    } else if (s == NICE_COMPONENT_STATE_FAILED) {
        mRoute.reset();  // consent lost: nothing more is sent to the peer
        changeState(State::Failed);
    }
}

// Chooses the path send() takes. The old route is dropped first, so each early return leaves
// mRoute null and the traffic with the agent: without a selected pair, with a relayed local
// candidate, whose datagrams need the agent's TURN handling, or with a pair that is not UDP. A
// null from make() has the same effect. Datagrams already queued keep the old Route, and its
// descriptor, alive through their own shared_ptr.
void IceTransport::updateRoute() {
    mRoute.reset();
    NiceCandidate* local = nullptr;
    NiceCandidate* remote = nullptr;
    if (!nice_agent_get_selected_pair(mAgent.get(), mStreamId, 1, &local, &remote) || !local ||
        !remote || local->type == NICE_CANDIDATE_TYPE_RELAYED ||
        local->transport != NICE_CANDIDATE_TRANSPORT_UDP)
        return;
    std::unique_ptr<GSocket, ReleaseWith<g_object_unref>> socket(
        nice_agent_get_selected_socket(mAgent.get(), mStreamId, 1));
    if (!socket) return;
    sockaddr_storage address{};
    nice_address_copy_to_sockaddr(&remote->addr, reinterpret_cast<sockaddr*>(&address));
    socklen_t length = address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    mRoute = DatagramSender::Route::make(g_socket_get_fd(socket.get()),
                                         reinterpret_cast<const sockaddr*>(&address), length);
}

void IceTransport::enlargeSocketBuffers() {
    // The kernel's default UDP receive buffer holds about 170 full-size datagrams: a few
    // milliseconds of a fast peer. When the machine is busy and the network thread waits for the
    // processor, the rest is dropped, and the peer's SCTP backs off for seconds per lost round
    // while our consent checks go unanswered. A larger buffer rides out such pauses; the kernel
    // caps it at net.core.rmem_max / wmem_max.
    constexpr int kSocketBuffer = 4 * 1024 * 1024;
    std::unique_ptr<GSocket, ReleaseWith<g_object_unref>> socket(
        nice_agent_get_selected_socket(mAgent.get(), mStreamId, 1));
    if (!socket) return;  // relayed over TCP, or no pair selected yet
    int fd = g_socket_get_fd(socket.get());
    if (fd == mBufferedSocket) return;
    mBufferedSocket = fd;
    for (int option : {SO_RCVBUF, SO_SNDBUF})
        if (setsockopt(fd, SOL_SOCKET, option, &kSocketBuffer, sizeof kSocketBuffer) != 0)
            RTC_LOG(Debug, "ICE: socket buffer not enlarged: " << strerror(errno));
}

void IceTransport::newCandidate(void* p) {
    auto* candidate = static_cast<NiceCandidate*>(p);
    if (stopped() || candidate->component_id != 1) return;
    GCharPtr sdp(nice_agent_generate_local_candidate_sdp(mAgent.get(), candidate));
    if (sdp) mCandidateCallback(sdp.get());
}

// True means handed over, not delivered: the output queue may drop the datagram, and the result of
// nice_agent_send() is not looked at. bioWrite() therefore reports success to OpenSSL, and a loss
// shows only as a missing answer.
bool IceTransport::send(Bytes data) {
    if (mRoute) {
        DatagramSender::instance().send(mRoute, data);
        return true;
    }
    nice_agent_send(mAgent.get(), mStreamId, 1, guint(data.size()),
                    reinterpret_cast<const gchar*>(data.data()));
    return true;  // datagrams lost here are recovered by DTLS or SCTP retransmission
}

void IceTransport::setControlling(bool controlling) {
    if (controlling == mControlling) return;
    mControlling = controlling;
    g_object_set(mAgent.get(), "controlling-mode", controlling ? TRUE : FALSE, NULL);
}

// Gives empty strings for credentials the agent does not have. The agent returns allocated copies,
// which GCharPtr frees after the returned strings have been built.
std::pair<string, string> IceTransport::localCredentials() const {
    gchar *ufrag = nullptr, *pwd = nullptr;
    nice_agent_get_local_credentials(mAgent.get(), mStreamId, &ufrag, &pwd);
    GCharPtr ufragOwner(ufrag), pwdOwner(pwd);
    return {ufrag ? ufrag : "", pwd ? pwd : ""};
}

void IceTransport::setRemoteCredentials(const string& ufrag, const string& pwd) {
    nice_agent_set_remote_credentials(mAgent.get(), mStreamId, ufrag.c_str(), pwd.c_str());
}

// The result tells only whether gathering began; the candidates arrive through newCandidate(), and
// their end through onGatheringDone().
bool IceTransport::gather() {
    return nice_agent_gather_candidates(mAgent.get(), mStreamId);
}

// With trickled candidates the agent cannot tell by itself that no more will come, and it needs to
// know before it can give up on a component without a working pair.
void IceTransport::remoteGatheringDone() {
    nice_agent_peer_candidate_gathering_done(mAgent.get(), mStreamId);
}

void IceTransport::addRemoteCandidate(const Candidate& candidate) {
    if (!wellFormed(candidate)) {
        RTC_LOG(Warning, "ICE: ignoring malformed candidate " << candidate.candidate());
        return;
    }
    string reason;
    auto parsed = RemoteCandidate::parse(candidate, reason);
    if (!parsed) {
        // Index 0 exists: wellFormed() found eight words, and cutting 10 characters removes at
        // most the first five.
        RTC_LOG(Info, "ICE: remote candidate " << shown(words(candidate.candidate().substr(10))[0])
                                               << " dropped: " << reason);
        return;
    }
    const RemoteCandidate& r = *parsed;
    if (r.component != 1) return;
    if (r.transport != "udp") {
        RTC_LOG(Debug, "ICE: ignoring non-UDP candidate " << candidate.candidate());
        return;
    }
    NiceCandidateType type = NICE_CANDIDATE_TYPE_HOST;
    switch (r.type) {
        case RemoteCandidate::Type::Host:
            type = NICE_CANDIDATE_TYPE_HOST;
            break;
        case RemoteCandidate::Type::ServerReflexive:
            type = NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE;
            break;
        case RemoteCandidate::Type::PeerReflexive:
            type = NICE_CANDIDATE_TYPE_PEER_REFLEXIVE;
            break;
        case RemoteCandidate::Type::Relayed:
            type = NICE_CANDIDATE_TYPE_RELAYED;
            break;
    }
    // The list owns the candidate from here on, so the early return below frees it as well.
    std::unique_ptr<GSList, ReleaseWith<freeCandidates>> list(
        g_slist_append(nullptr, nice_candidate_new(type)));
    auto* c = static_cast<NiceCandidate*>(list->data);
    c->component_id = 1;
    c->stream_id = mStreamId;
    c->transport = NICE_CANDIDATE_TRANSPORT_UDP;
    g_strlcpy(c->foundation, r.foundation.c_str(), NICE_CANDIDATE_MAX_FOUNDATION);
    c->priority = r.priority;
    // Numeric already, so this reads the address and looks nothing up.
    if (!nice_address_set_from_string(&c->addr, r.address.c_str())) {
        RTC_LOG(Warning, "ICE: unusable candidate address " << r.address);
        return;
    }
    nice_address_set_port(&c->addr, r.port);
    // The call returns the number of candidates added, or a negative value on error, so both 0 and
    // an error count as refused.
    if (nice_agent_set_remote_candidates(mAgent.get(), mStreamId, 1, list.get()) < 1)
        RTC_LOG(Warning, "ICE: candidate refused: " << candidate.candidate());
}

}  // namespace rtc::impl

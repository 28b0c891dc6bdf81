// What the gateway session reports to the service core, and the records it passes.
#pragma once

#include <functional>
#include <string>
#include <utility>

// The kinds of gateway response the session reports (the "_GW_RESPONSE_INFO_" kinds 1 to 8).
enum class GwResponse {
    Lookup = 1,           // the lookup answered: gateway address and port
    Registration = 2,     // a registration, login or authorisation answer: "status", "message"
    TurnDetails = 3,      // relay server details arrived: address and port
    Authorized = 4,       // the account's phone authorised this node
    Rejected = 5,         // the phone rejected this node
    Deleted = 6,          // the phone deleted this node
    ProfileSwitched = 7,  // the account switched to another number
    AccountDeleted = 8,   // the account was deleted, or this node unregistered
};

struct GwResponseInfo {
    GwResponse type = GwResponse::Registration;
    std::string ip;
    std::string port;
    std::string status;
    std::string message;
};

// Relay server details from "turndetails" (the "_TURN_INFO_" record). The password exists only
// in memory.
struct TurnInfo {
    std::string ip;
    std::string udpport;
    std::string tcpport;
    std::string username;
    std::string password;
    std::string domain;
};

// What the session reports, as functions its owner sets (an empty one is not called). They run
// on the session's threads ("BC FIFO", the timers, the socket's), never under its lock.
struct GatewayEvents {
    std::function<void(const GwResponseInfo& info)> onResponse;
    std::function<void()> onConnectionClosed;
    std::function<void(bool dnd)> onDndStatus;
    std::function<void()> onNetworkError;
    // Sets reconnecting when the owner wants the session to connect again.
    std::function<void(bool& reconnecting)> onNetworkAvailable;
    // The gateway's certificate failed verification (reason: why, as the TLS library says it).
    // Not a network problem, though the session retries on the same cycle as after one.
    std::function<void(const std::string& reason)> onCertificateError;
};

// Calls one event if it is set. The call runs on a copy: the owner may end the session, and with
// it these functions, from inside it.
template <typename Event, typename... Args>
void Tell(const Event& event, Args&&... args) {
    if (!event) return;
    Event copy = event;
    copy(std::forward<Args>(args)...);
}

// What the gateway session reports to the service core, and the records it passes.
#pragma once

#include <string>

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

class GatewayEvents {
public:
    virtual ~GatewayEvents() = default;
    virtual void OnWebSocketResponse(const GwResponseInfo& info) = 0;
    virtual void OnConnectionClosed() = 0;
    virtual void OnDndStatus(bool dnd) = 0;
    virtual void OnNetworkError() = 0;
    virtual void OnNetworkAvailable(bool& reconnecting) = 0;
    // The gateway's certificate failed verification (reason: why, as the TLS library says it).
    // Not a network problem, though the session retries on the same cycle as after one.
    virtual void OnCertificateError(const std::string& reason) = 0;
};

// The vocabulary of the local message channel between the service and its front ends: message
// families ("type"), their kinds ("subtype") and one status message as a typed event.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

enum class MessageFamily : uint32_t {
    ClientInfo = 1,     // service -> user interface: state and notices
    DebugInfo = 2,      // service -> user interface: progress lines
    ClientNotice = 3,   // desktop client -> service
    ClientRequest = 4,  // user interface -> service
};

// Kinds of client info. 2 to 8 follow the gateway responses of the same number.
enum class ClientInfo : uint32_t {
    Registration = 2,
    Authorized = 4,
    Rejected = 5,
    Deleted = 6,
    ProfileSwitched = 7,
    AccountDeleted = 8,
    SessionStarted = 21,
    Dnd = 22,
    SigningIn = 23,
    NetworkOff = 24,
    Disconnected = 25,
    Exit = 26,
    HostFileUnusable = 31,  // host.json is there but cannot be used; "message": its path
    CertificateError = 32,  // the gateway's certificate was not accepted; "message": why
    UserStatus = 42,
};

enum class DebugInfo : uint32_t {
    GatewayLookup = 1,
    TurnDetails = 3,
    SyncThumbnails = 27,
    SendingFile = 28,
    Streaming = 29,
    ReceivedFile = 30,  // an upload from a peer is in its collection
};

// Kinds of client request (family 4) and client notice (family 3, port only).
enum class ClientRequest : uint32_t {
    Dnd = 22,
    ClientPort = 41,
    UserStatus = 42,
};

// One status message from the service to a front end. A field that is absent is left out of
// the channel's JSON form, so each kind keeps exactly the keys the channel gives it.
struct StatusEvent {
    MessageFamily family = MessageFamily::ClientInfo;
    uint32_t subtype = 0;  // a ClientInfo or DebugInfo value; other values pass through unchanged
    std::optional<std::string> status, message, ip, port, version, remote, size, fname;

    static StatusEvent Client(ClientInfo kind, std::optional<std::string> status = std::string(),
                              std::optional<std::string> message = std::nullopt);
    static StatusEvent Debug(DebugInfo kind, std::string status, std::string message,
                             std::string ip, std::string port);

    bool Is(ClientInfo kind) const {
        return family == MessageFamily::ClientInfo && subtype == static_cast<uint32_t>(kind);
    }
    bool Is(DebugInfo kind) const {
        return family == MessageFamily::DebugInfo && subtype == static_cast<uint32_t>(kind);
    }
    // "" for an absent status.
    std::string Status() const { return status.value_or(""); }

    // The channel's JSON object.
    nlohmann::json ToMessage() const;
    // From the channel's JSON object: nullopt when it is not an object or "type" or "subtype" is
    // not an integer. Text fields of another JSON type are read as absent, except "ip" and
    // "port", which are read as their JSON text.
    static std::optional<StatusEvent> FromMessage(const nlohmann::json& message);
};

// What a front end receives from the service. Called on the thread that produced the event; the
// front end moves to its own thread before touching its user interface.
using StatusListener = std::function<void(const StatusEvent& event)>;

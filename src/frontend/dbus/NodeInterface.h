// The node's D-Bus face on the session bus: its well-known name, object, interface and error
// names, and the interface's description. The daemon exports it (NodeBus); the command line and
// other front ends are its clients.
#pragma once

#include <gio/gio.h>

#include <string>

#include "service/StatusEvent.h"

namespace NodeInterface {

inline constexpr const char* kBusName = "com.bramblecove.QuillmereNode";
inline constexpr const char* kObjectPath = "/com/bramblecove/QuillmereNode";
// Versioned: an incompatible change gets a new interface beside this one.
inline constexpr const char* kInterface = "com.bramblecove.QuillmereNode1";

// Errors a method answers with, kInterface + ".Error." + the name.
inline constexpr const char* kErrorNotRunning = "com.bramblecove.QuillmereNode1.Error.NotRunning";
inline constexpr const char* kErrorAlreadyRunning =
    "com.bramblecove.QuillmereNode1.Error.AlreadyRunning";
inline constexpr const char* kErrorNotOnline = "com.bramblecove.QuillmereNode1.Error.NotOnline";
inline constexpr const char* kErrorFailed = "com.bramblecove.QuillmereNode1.Error.Failed";

// The values of the State property.
inline constexpr const char* kStateStopped = "stopped";        // no service runs (after Stop)
inline constexpr const char* kStateConnecting = "connecting";  // started, not yet online
inline constexpr const char* kStateOnline = "online";          // registered with the gateway
inline constexpr const char* kStateOffline = "offline";        // connection lost; reconnecting

// The value of the ManagedBy property for a node that a systemd unit runs; "" for any other.
inline constexpr const char* kManagedBySystemd = "systemd";

// The session bus: DBUS_SESSION_BUS_ADDRESS, else the user's bus in $XDG_RUNTIME_DIR/bus when
// that socket is there (systemd's user bus); nothing is launched. A new connection of the
// caller's, or nullptr with the reason in error.
GDBusConnection* ConnectSessionBus(std::string& error);

// One progress line as the front ends file it (ProgressEntries): the user it concerns ("" for
// none), the line, and the kind of its event (a DebugInfo value).
struct ProgressEntry {
    std::string user;
    std::string line;
    uint32_t type = 0;
};

// Introspection data of kInterface.
extern const char* const kXml;

// The name of an event's kind, as the StatusEvent signal carries it beside its numbers
// ("registration", "dnd", "gateway-lookup", ...); "" for a kind this build does not know.
std::string KindName(const StatusEvent& event);

}  // namespace NodeInterface

#include "frontend/dbus/NodeInterface.h"

#include <sys/stat.h>

#include <cstdlib>

namespace NodeInterface {

const char* const kXml = R"xml(<node>
  <interface name="com.bramblecove.QuillmereNode1">
    <property name="State" type="s" access="read"/>
    <property name="RegistrationStatus" type="s" access="read"/>
    <property name="Dnd" type="b" access="read"/>
    <property name="UserName" type="s" access="read"/>
    <property name="Version" type="s" access="read"/>
    <property name="ManagedBy" type="s" access="read">
      <annotation name="org.freedesktop.DBus.Property.EmitsChangedSignal" value="const"/>
    </property>
    <method name="Start"/>
    <method name="Stop"/>
    <method name="SetDnd">
      <arg name="on" type="b" direction="in"/>
    </method>
    <method name="Quit"/>
    <method name="Progress">
      <arg name="lines" type="as" direction="out"/>
    </method>
    <method name="ProgressEntries">
      <arg name="entries" type="a(ssu)" direction="out"/>
    </method>
    <signal name="StatusEvent">
      <arg name="type" type="u"/>
      <arg name="subtype" type="u"/>
      <arg name="kind" type="s"/>
      <arg name="status" type="s"/>
      <arg name="message" type="s"/>
      <arg name="details" type="a{ss}"/>
    </signal>
  </interface>
</node>
)xml";

GDBusConnection* ConnectSessionBus(std::string& error) {
    std::string address;
    if (const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS"); env && *env) {
        address = env;
    } else if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        const std::string socket = std::string(runtime) + "/bus";
        struct stat st;
        if (stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
            // The path goes into a D-Bus address: its special characters are escaped.
            gchar* escaped = g_dbus_address_escape_value(socket.c_str());
            address = std::string("unix:path=") + escaped;
            g_free(escaped);
        }
    }
    if (address.empty()) {
        error =
            "no session bus (DBUS_SESSION_BUS_ADDRESS is unset and $XDG_RUNTIME_DIR/bus is not "
            "there)";
        return nullptr;
    }
    GError* gerror = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &gerror);
    if (!connection) {
        error = "cannot connect to the session bus " + address + ": " + gerror->message;
        g_error_free(gerror);
    }
    return connection;
}

std::string KindName(const StatusEvent& event) {
    if (event.family == MessageFamily::ClientInfo) {
        switch (static_cast<ClientInfo>(event.subtype)) {
            case ClientInfo::Registration:
                return "registration";
            case ClientInfo::Authorized:
                return "authorized";
            case ClientInfo::Rejected:
                return "rejected";
            case ClientInfo::Deleted:
                return "deleted";
            case ClientInfo::ProfileSwitched:
                return "profile-switched";
            case ClientInfo::AccountDeleted:
                return "account-deleted";
            case ClientInfo::SessionStarted:
                return "session-started";
            case ClientInfo::Dnd:
                return "dnd";
            case ClientInfo::SigningIn:
                return "signing-in";
            case ClientInfo::NetworkOff:
                return "network-off";
            case ClientInfo::Disconnected:
                return "disconnected";
            case ClientInfo::Exit:
                return "exit";
            case ClientInfo::HostFileUnusable:
                return "host-file-unusable";
            case ClientInfo::CertificateError:
                return "certificate-error";
            case ClientInfo::UserStatus:
                return "user-status";
        }
    } else if (event.family == MessageFamily::DebugInfo) {
        switch (static_cast<DebugInfo>(event.subtype)) {
            case DebugInfo::GatewayLookup:
                return "gateway-lookup";
            case DebugInfo::TurnDetails:
                return "turn-details";
            case DebugInfo::SyncThumbnails:
                return "sync-thumbnails";
            case DebugInfo::SendingFile:
                return "sending-file";
            case DebugInfo::Streaming:
                return "streaming";
            case DebugInfo::ReceivedFile:
                return "received-file";
        }
    }
    return "";
}

}  // namespace NodeInterface

#include "frontend/dbus/NodeBus.h"

#include <utility>

#include "foundation/Log.h"
#include "foundation/Version.h"
#include "frontend/dbus/NodeInterface.h"

namespace {

constexpr const char* kTag = "NodeBus::";
// RequestName: fail rather than wait in the queue behind another owner.
constexpr guint32 kDoNotQueue = 4;
constexpr guint32 kPrimaryOwner = 1;
constexpr guint32 kAlreadyOwner = 4;

// Frees a GError on every way out.
struct ErrorHolder {
    GError* error = nullptr;
    ~ErrorHolder() {
        if (error) g_error_free(error);
    }
    std::string text() const { return error ? error->message : "unknown error"; }
};

// Progress: each line with the user it concerns in parentheses, as the command line prints it.
GVariant* ProgressLines(const std::vector<NodeInterface::ProgressEntry>& entries) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
    for (const auto& e : entries) {
        const std::string line = e.user.empty() ? e.line : e.line + " (" + e.user + ")";
        g_variant_builder_add(&builder, "s", line.c_str());
    }
    return g_variant_builder_end(&builder);
}

// ProgressEntries: what a front end files under its users.
GVariant* ProgressEntries(const std::vector<NodeInterface::ProgressEntry>& entries) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(ssu)"));
    for (const auto& e : entries)
        g_variant_builder_add(&builder, "(ssu)", e.user.c_str(), e.line.c_str(), e.type);
    return g_variant_builder_end(&builder);
}

}  // namespace

NodeBus::~NodeBus() {
    Close();
}

NodeBus::Opened NodeBus::Open(Methods methods, MainQueue queue, const Properties& initial,
                              std::string& detail) {
    mMethods = std::move(methods);
    mQueue = std::move(queue);
    mProperties = initial;
    mContext = g_main_context_new();
    // The connection's own signals and the object's calls are dispatched in mContext, which the
    // bus thread runs.
    g_main_context_push_thread_default(mContext);
    mConnection = NodeInterface::ConnectSessionBus(detail);
    Opened result = mConnection ? Opened::Ok : Opened::NoBus;
    if (mConnection) {
        mClosedHandler = g_signal_connect(mConnection, "closed", G_CALLBACK(OnClosed), this);
        ErrorHolder e;
        mInfo = g_dbus_node_info_new_for_xml(NodeInterface::kXml, &e.error);
        static const GDBusInterfaceVTable vtable = {OnMethodCall, OnGetProperty, nullptr, {}};
        if (mInfo)
            mRegistration = g_dbus_connection_register_object(
                mConnection, NodeInterface::kObjectPath, mInfo->interfaces[0], &vtable, this,
                nullptr, &e.error);
        if (mRegistration == 0) {
            detail = "cannot export " + std::string(NodeInterface::kInterface) + ": " + e.text();
            result = Opened::Failed;
        }
    }
    if (result == Opened::Ok) {
        ErrorHolder e;
        GVariant* reply = g_dbus_connection_call_sync(
            mConnection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", NodeInterface::kBusName, kDoNotQueue),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &e.error);
        guint32 answer = 0;
        if (reply) {
            g_variant_get(reply, "(u)", &answer);
            g_variant_unref(reply);
        }
        if (!reply) {
            detail =
                "cannot take the name " + std::string(NodeInterface::kBusName) + ": " + e.text();
            result = Opened::Failed;
        } else if (answer != kPrimaryOwner && answer != kAlreadyOwner) {
            detail = std::string(NodeInterface::kBusName) + " is owned by another process";
            result = Opened::NameTaken;
        }
    }
    g_main_context_pop_thread_default(mContext);
    if (result != Opened::Ok) {
        Close();
        return result;
    }
    mLoop = g_main_loop_new(mContext, FALSE);
    mThread = std::thread([this] {
        g_main_context_push_thread_default(mContext);
        g_main_loop_run(mLoop);
        g_main_context_pop_thread_default(mContext);
    });
    Log::Info(kTag, "Open: %s exported on the session bus", std::string(NodeInterface::kBusName));
    return Opened::Ok;
}

void NodeBus::Close() {
    if (mThread.joinable()) {
        g_main_loop_quit(mLoop);
        mThread.join();
    }
    // No call is dispatched any more: the object can go.
    if (mConnection) {
        if (mRegistration) g_dbus_connection_unregister_object(mConnection, mRegistration);
        if (mClosedHandler) g_signal_handler_disconnect(mConnection, mClosedHandler);
        // The answers already given (Quit's among them) leave before the connection closes.
        g_dbus_connection_flush_sync(mConnection, nullptr, nullptr);
        g_dbus_connection_close_sync(mConnection, nullptr, nullptr);
        g_object_unref(mConnection);
    }
    mConnection = nullptr;
    mRegistration = 0;
    mClosedHandler = 0;
    if (mInfo) g_dbus_node_info_unref(mInfo);
    mInfo = nullptr;
    if (mLoop) g_main_loop_unref(mLoop);
    mLoop = nullptr;
    if (mContext) g_main_context_unref(mContext);
    mContext = nullptr;
    // The queue may hold its owner.
    mQueue = nullptr;
    mMethods = {};
}

void NodeBus::OnClosed(GDBusConnection*, gboolean, GError* error, gpointer) {
    Log::Warning(kTag,
                 "the session bus went away (%s): the D-Bus interface is gone, the node runs on",
                 std::string(error ? error->message : "closed"));
}

void NodeBus::OnMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                           const gchar* method, GVariant* parameters,
                           GDBusMethodInvocation* invocation, gpointer self) {
    static_cast<NodeBus*>(self)->MethodCall(method, parameters, invocation);
}

void NodeBus::MethodCall(const std::string& method, GVariant* parameters,
                         GDBusMethodInvocation* invocation) {
    // The bus has checked the arguments against the interface before the call gets here.
    gboolean on = FALSE;
    if (method == "SetDnd") g_variant_get(parameters, "(b)", &on);
    const Methods m = mMethods;
    // The invocation is ours: the task answers it, on the main thread, exactly once.
    mQueue([m, method, on, invocation] {
        if (method == "Progress" || method == "ProgressEntries") {
            const auto entries = m.progress();
            g_dbus_method_invocation_return_value(
                invocation, method == "Progress"
                                ? g_variant_new("(@as)", ProgressLines(entries))
                                : g_variant_new("(@a(ssu))", ProgressEntries(entries)));
            return;
        }
        Answer answer;
        if (method == "Start")
            answer = m.start();
        else if (method == "Stop")
            answer = m.stop();
        else if (method == "SetDnd")
            answer = m.setDnd(on);
        else if (method == "Quit")
            answer = m.quit();
        else
            answer = {NodeInterface::kErrorFailed, "no such method: " + method};
        if (answer.error)
            g_dbus_method_invocation_return_dbus_error(invocation, answer.error,
                                                       answer.text.c_str());
        else
            g_dbus_method_invocation_return_value(invocation, nullptr);
    });
}

GVariant* NodeBus::OnGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar* name, GError**, gpointer self) {
    return static_cast<NodeBus*>(self)->Property(name);
}

GVariant* NodeBus::Property(const std::string& name) {
    if (name == "Version") return g_variant_new_string(Version::kPackage);
    std::lock_guard lock(mLock);
    if (name == "State") return g_variant_new_string(mProperties.state.c_str());
    if (name == "RegistrationStatus") return g_variant_new_string(mProperties.registration.c_str());
    if (name == "Dnd") return g_variant_new_boolean(mProperties.dnd);
    if (name == "UserName") return g_variant_new_string(mProperties.userName.c_str());
    if (name == "ManagedBy") return g_variant_new_string(mProperties.managedBy.c_str());
    return nullptr;  // the bus only asks for the names of the interface
}

void NodeBus::SetProperties(const Properties& properties) {
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    bool any = false;
    {
        std::lock_guard lock(mLock);
        auto text = [&](const char* name, const std::string& now, std::string& was) {
            if (now == was) return;
            was = now;
            g_variant_builder_add(&changed, "{sv}", name, g_variant_new_string(now.c_str()));
            any = true;
        };
        text("State", properties.state, mProperties.state);
        text("RegistrationStatus", properties.registration, mProperties.registration);
        if (properties.dnd != mProperties.dnd) {
            mProperties.dnd = properties.dnd;
            g_variant_builder_add(&changed, "{sv}", "Dnd", g_variant_new_boolean(properties.dnd));
            any = true;
        }
        text("UserName", properties.userName, mProperties.userName);
    }
    GVariant* values = g_variant_builder_end(&changed);
    if (!any || !mConnection) {
        g_variant_unref(g_variant_ref_sink(values));
        return;
    }
    ErrorHolder e;
    if (!g_dbus_connection_emit_signal(mConnection, nullptr, NodeInterface::kObjectPath,
                                       "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                       g_variant_new("(s@a{sv}@as)", NodeInterface::kInterface,
                                                     values, g_variant_new_strv(nullptr, 0)),
                                       &e.error))
        Log::Debug(kTag, "SetProperties: PropertiesChanged not sent: %s", e.text());
}

void NodeBus::EmitStatusEvent(const StatusEvent& event) {
    if (!mConnection) return;
    GVariantBuilder details;
    g_variant_builder_init(&details, G_VARIANT_TYPE("a{ss}"));
    const std::pair<const char*, const std::optional<std::string>*> fields[] = {
        {"ip", &event.ip},         {"port", &event.port}, {"version", &event.version},
        {"remote", &event.remote}, {"size", &event.size}, {"fname", &event.fname}};
    for (const auto& [key, value] : fields)
        if (*value) g_variant_builder_add(&details, "{ss}", key, (*value)->c_str());
    ErrorHolder e;
    if (!g_dbus_connection_emit_signal(
            mConnection, nullptr, NodeInterface::kObjectPath, NodeInterface::kInterface,
            "StatusEvent",
            g_variant_new("(uusssa{ss})", static_cast<guint32>(event.family), event.subtype,
                          NodeInterface::KindName(event).c_str(), event.Status().c_str(),
                          event.message.value_or("").c_str(), &details),
            &e.error))
        Log::Debug(kTag, "EmitStatusEvent: not sent: %s", e.text());
}

#include "frontend/dbus/NodeClient.h"

#include <utility>

#include "foundation/CallbackGate.h"
#include "frontend/dbus/NodeInterface.h"

namespace {

constexpr const char* kTag = "NodeClient::";

struct PendingCall {
    NodeClient::Done done;
};

struct PendingRead {
    NodeClient* client;  // valid unless the read was cancelled
    std::function<void()> done;
};

// The text of a failed call, without the remote error's name in front; frees the error.
std::string ErrorText(GError* error) {
    g_dbus_error_strip_remote_error(error);
    std::string text = error->message;
    g_error_free(error);
    return text;
}

}  // namespace

NodeClient::~NodeClient() {
    if (mCancel) g_cancellable_cancel(mCancel.get());
    if (mWatch) g_bus_unwatch_name(mWatch);
    if (mBus) {
        if (mStatusSignal) g_dbus_connection_signal_unsubscribe(mBus.get(), mStatusSignal);
        if (mChangedSignal) g_dbus_connection_signal_unsubscribe(mBus.get(), mChangedSignal);
    }
}

bool NodeClient::Open(Events events, std::string& error) {
    mEvents = std::move(events);
    mBus.reset(NodeInterface::ConnectSessionBus(error));
    if (!mBus) return false;
    mCancel.reset(g_cancellable_new());
    // Signals are taken from the owner of the daemon's name only: another process of the session
    // cannot pass for the node.
    mStatusSignal = g_dbus_connection_signal_subscribe(
        mBus.get(), NodeInterface::kBusName, NodeInterface::kInterface, "StatusEvent",
        NodeInterface::kObjectPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, OnSignal, this, nullptr);
    mChangedSignal = g_dbus_connection_signal_subscribe(
        mBus.get(), NodeInterface::kBusName, "org.freedesktop.DBus.Properties", "PropertiesChanged",
        NodeInterface::kObjectPath, NodeInterface::kInterface, G_DBUS_SIGNAL_FLAGS_NONE, OnSignal,
        this, nullptr);
    mWatch = g_bus_watch_name_on_connection(
        mBus.get(), NodeInterface::kBusName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
            auto* client = static_cast<NodeClient*>(self);
            if (client->mEvents.onOwner) client->mEvents.onOwner(true);
        },
        +[](GDBusConnection*, const gchar*, gpointer self) {
            auto* client = static_cast<NodeClient*>(self);
            if (client->mEvents.onOwner) client->mEvents.onOwner(false);
        },
        this, nullptr);
    return true;
}

bool NodeClient::NameHasOwner() {
    if (!mBus) return false;
    GVariant* reply = g_dbus_connection_call_sync(
        mBus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", NodeInterface::kBusName), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    gboolean owned = FALSE;
    if (reply) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    }
    return owned;
}

void NodeClient::Call(const char* method, GVariant* parameters, int timeoutMs, Done done) {
    if (!mBus) {
        if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
        if (done) done("no session bus");
        return;
    }
    g_dbus_connection_call(
        mBus.get(), NodeInterface::kBusName, NodeInterface::kObjectPath, NodeInterface::kInterface,
        method, parameters, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, timeoutMs, mCancel.get(),
        +[](GObject* bus, GAsyncResult* result, gpointer data) {
            std::unique_ptr<PendingCall> pending(static_cast<PendingCall*>(data));
            GError* error = nullptr;
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
            if (reply) g_variant_unref(reply);
            // Cancelled: the client is gone, and whoever waited with it.
            if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
                g_error_free(error);
                return;
            }
            const std::string text = error ? ErrorText(error) : std::string();
            if (pending->done) CallGuarded(kTag, "Call: done", [&] { pending->done(text); });
        },
        new PendingCall{std::move(done)});
}

void NodeClient::ReadProperties(std::function<void()> done) {
    if (!mBus) return;
    g_dbus_connection_call(
        mBus.get(), NodeInterface::kBusName, NodeInterface::kObjectPath,
        "org.freedesktop.DBus.Properties", "GetAll",
        g_variant_new("(s)", NodeInterface::kInterface), G_VARIANT_TYPE("(a{sv})"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, mCancel.get(),
        +[](GObject* bus, GAsyncResult* result, gpointer data) {
            std::unique_ptr<PendingRead> pending(static_cast<PendingRead*>(data));
            GError* error = nullptr;
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
            if (!reply) {
                // Cancelled: the client is gone. Otherwise the daemon went away meanwhile, which
                // the name watch reports.
                g_error_free(error);
                return;
            }
            GVariant* values = g_variant_get_child_value(reply, 0);
            pending->client->Apply(values);
            g_variant_unref(values);
            g_variant_unref(reply);
            if (pending->done) CallGuarded(kTag, "ReadProperties: done", pending->done);
        },
        new PendingRead{this, std::move(done)});
}

void NodeClient::ReadProgress(std::function<void(std::vector<NodeInterface::ProgressEntry>)> done) {
    if (!mBus) return;
    using Done = std::function<void(std::vector<NodeInterface::ProgressEntry>)>;
    g_dbus_connection_call(
        mBus.get(), NodeInterface::kBusName, NodeInterface::kObjectPath, NodeInterface::kInterface,
        "ProgressEntries", nullptr, G_VARIANT_TYPE("(a(ssu))"), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1,
        mCancel.get(),
        +[](GObject* bus, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Done> pending(static_cast<Done*>(data));
            GVariant* reply =
                g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
            if (!reply) return;  // cancelled (the client is gone), or the daemon went away
            std::vector<NodeInterface::ProgressEntry> entries;
            GVariantIter* iter = nullptr;
            g_variant_get(reply, "(a(ssu))", &iter);
            const gchar *user = nullptr, *line = nullptr;
            guint32 type = 0;
            while (g_variant_iter_next(iter, "(&s&su)", &user, &line, &type))
                entries.push_back({user, line, type});
            g_variant_iter_free(iter);
            g_variant_unref(reply);
            CallGuarded(kTag, "ReadProgress: done", *pending, std::move(entries));
        },
        new Done(std::move(done)));
}

void NodeClient::Apply(GVariant* values) {
    auto text = [values](const char* name, std::string& into) {
        const gchar* value = nullptr;
        if (g_variant_lookup(values, name, "&s", &value)) into = value;
    };
    text("State", mProperties.state);
    text("RegistrationStatus", mProperties.registration);
    text("UserName", mProperties.userName);
    text("ManagedBy", mProperties.managedBy);
    text("Version", mProperties.version);
    gboolean dnd = FALSE;
    if (g_variant_lookup(values, "Dnd", "b", &dnd)) mProperties.dnd = dnd;
    if (mEvents.onProperties) CallGuarded(kTag, "onProperties", mEvents.onProperties);
}

void NodeClient::OnSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* signal, GVariant* parameters, gpointer data) {
    auto* self = static_cast<NodeClient*>(data);
    if (std::string(signal) == "PropertiesChanged") {
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) return;
        GVariant* values = g_variant_get_child_value(parameters, 1);
        self->Apply(values);
        g_variant_unref(values);
        return;
    }
    const auto event = EventOf(parameters);
    if (event && self->mEvents.onStatusEvent)
        CallGuarded(kTag, "onStatusEvent", [&] { self->mEvents.onStatusEvent(*event); });
}

std::optional<StatusEvent> NodeClient::EventOf(GVariant* parameters) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uusssa{ss})"))) return std::nullopt;
    guint32 family = 0, subtype = 0;
    const gchar *kind = nullptr, *status = nullptr, *message = nullptr;
    GVariantIter* details = nullptr;
    g_variant_get(parameters, "(uu&s&s&sa{ss})", &family, &subtype, &kind, &status, &message,
                  &details);
    StatusEvent event;
    event.family = static_cast<MessageFamily>(family);
    event.subtype = subtype;
    // The signal carries an absent status or message as "", which the front ends read alike.
    event.status = status;
    if (*message) event.message = message;
    const std::pair<const char*, std::optional<std::string>*> fields[] = {
        {"ip", &event.ip},         {"port", &event.port}, {"version", &event.version},
        {"remote", &event.remote}, {"size", &event.size}, {"fname", &event.fname}};
    const gchar *key = nullptr, *value = nullptr;
    while (g_variant_iter_next(details, "{&s&s}", &key, &value)) {
        for (const auto& [name, field] : fields)
            if (std::string(name) == key) *field = value;
    }
    g_variant_iter_free(details);
    return event;
}

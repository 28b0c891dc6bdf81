/*
 * Runs one command-line word against a node already running in the session, over D-Bus. Run checks
 * the arguments, connects to the session bus and hands over to one function per command, which
 * sends its request through Call. Failed calls pass through Failure, which turns the D-Bus error
 * into a readable line and an exit code. Most commands end with the reply, but do-not-disturb also
 * waits for a signal that confirms the change. Nothing is printed here: text is appended to out
 * and err, and the result is the exit code.
 */
#include "cli/NodeCommand.h"

#include <gio/gio.h>

#include <memory>

#include "frontend/dbus/NodeInterface.h"

namespace NodeCommand {
namespace {

// How long the gateway may take to confirm do-not-disturb, and the node to sign off.
constexpr guint kDndConfirmMs = 15000;
constexpr int kQuitTimeoutMs = 60000;
// For dnd this covers only the request; the wait for the confirmation comes on top, so that
// command can take up to 10 + 15 = 25 s.
constexpr int kCallTimeoutMs = 10000;

// unique_ptr skips the deleter for null, so a failed connection needs no check here.
struct Unref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
using Connection = std::unique_ptr<GDBusConnection, Unref>;

// A GVariant is not a GObject and has its own reference counting, so it needs its own deleter.
struct VariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// A failed call, as the user reads it, and the exit code it gives.
int Failure(GError* error, std::string& err) {
    // Takes ownership of error and frees it. The code stays kFailed unless a known error name
    // below gives a more precise one.
    int code = kFailed;
    std::string text;
    // The name has to be read before the strip below, which removes it from the message. It is
    // null for a local error such as a timeout, which then leaves name empty.
    gchar* remote = g_dbus_error_get_remote_error(error);
    const std::string name = remote ? remote : "";
    g_free(remote);
    g_dbus_error_strip_remote_error(error);
    if (name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
        name == "org.freedesktop.DBus.Error.NameHasNoOwner") {
        code = kNoNode;
        text =
            "no Quillmere Node runs in this session (start it with `systemctl --user start "
            "quillmere-node` or `quillmere-node --headless`)";
    } else if (name == "org.freedesktop.DBus.Error.UnknownMethod" ||
               name == "org.freedesktop.DBus.Error.UnknownObject" ||
               name == "org.freedesktop.DBus.Error.UnknownInterface") {
        // The bus name has an owner here, but the object, interface or method is missing. To the
        // caller that is the same exit code as no node.
        code = kNoNode;
        text = std::string("the Quillmere Node of this session does not offer ") +
               NodeInterface::kInterface + " (an older node takes no commands)";
    } else if (name == NodeInterface::kErrorNotOnline || name == NodeInterface::kErrorNotRunning) {
        // The node is there but refuses in its present state, and its own message is shown as it
        // came.
        code = kNotNow;
        text = error->message;
    } else if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
               name == "org.freedesktop.DBus.Error.NoReply") {
        // Covers both the local time limit running out and the bus reporting that no reply came.
        code = kNotNow;
        text = "the node did not answer in time";
    } else {
        text = error->message;
    }
    g_error_free(error);
    err += "quillmere-node: " + text + "\n";
    return code;
}

// Calls a method of the node's interface (or of another interface of its object); null after a
// failure, whose text and code are in err and code.
Variant Call(GDBusConnection* bus, const char* iface, const char* method, GVariant* parameters,
             const char* replyType, int timeoutMs, std::string& err, int& code) {
    GError* error = nullptr;
    // No activation: a command reaches a running node, it never starts one.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, NodeInterface::kBusName, NodeInterface::kObjectPath, iface, method, parameters,
        replyType ? G_VARIANT_TYPE(replyType) : nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, timeoutMs,
        nullptr, &error);
    // code is written only on failure, so callers start it at kOk. A reply whose type differs from
    // replyType also counts as a failed call.
    if (!reply) code = Failure(error, err);
    return Variant(reply);
}

// Reads the properties with a single GetAll rather than one call each, then prints them with a
// fallback text for an empty registration or user name.
int Status(GDBusConnection* bus, std::string& out, std::string& err) {
    int code = kOk;
    Variant reply =
        Call(bus, "org.freedesktop.DBus.Properties", "GetAll",
             g_variant_new("(s)", NodeInterface::kInterface), "(a{sv})", kCallTimeoutMs, err, code);
    if (!reply) return code;
    GVariant* all = g_variant_get_child_value(reply.get(), 0);
    // "&s" only borrows the text from all, so it is copied into a std::string. A property that is
    // missing or not a string gives "".
    auto text = [&](const char* name) {
        const gchar* value = nullptr;
        return g_variant_lookup(all, name, "&s", &value) ? std::string(value) : std::string();
    };
    // A gboolean rather than a bool, because "b" writes through a gboolean pointer. It stays FALSE
    // when the property is absent.
    gboolean dnd = FALSE;
    g_variant_lookup(all, "Dnd", "b", &dnd);
    const std::string registration = text("RegistrationStatus"), user = text("UserName");
    out += "State: " + text("State") + "\n";
    out +=
        "Registration: " + (registration.empty() ? std::string("(none yet)") : registration) + "\n";
    out += std::string("Do not disturb: ") + (dnd ? "on" : "off") + "\n";
    out += "User: " + (user.empty() ? std::string("(no name in host.json)") : user) + "\n";
    out += "Version: " + text("Version") + "\n";
    // Only when set: a node started by hand, or one older than the property, has none.
    if (const std::string managedBy = text("ManagedBy"); !managedBy.empty())
        out += "Managed by: " + managedBy + "\n";
    g_variant_unref(all);
    return kOk;
}

// What the dnd command waits for: the node's do-not-disturb event.
struct DndWait {
    GMainLoop* loop;
    // Still empty after the loop means that the time ran out.
    std::string status;  // "dnd-on" or "dnd-off" once it came
};

// Of the signal's arguments only the third, the kind, and the fourth, the status, are used. Events
// of another kind leave the loop running.
void OnStatusEvent(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                   GVariant* parameters, gpointer data) {
    auto* wait = static_cast<DndWait*>(data);
    const gchar* kind = nullptr;
    const gchar* status = nullptr;
    g_variant_get_child(parameters, 2, "&s", &kind);
    g_variant_get_child(parameters, 3, "&s", &status);
    if (std::string(kind) != "dnd") return;
    // Copied, because the borrowed text belongs to parameters, which need not outlive this
    // callback.
    wait->status = status;
    g_main_loop_quit(wait->loop);
}

// Ends the wait without touching status, which is how Dnd tells a timeout from an answer.
gboolean OnDndTimeout(gpointer data) {
    g_main_loop_quit(static_cast<DndWait*>(data)->loop);
    return G_SOURCE_REMOVE;
}

int Dnd(GDBusConnection* bus, bool on, std::string& out, std::string& err) {
    // The confirmation is a signal: listen before asking, so that it cannot pass unseen.
    GMainContext* context = g_main_context_new();
    // A subscription delivers its signals to the context that is the thread's default when it is
    // made, so this has to come first. With a context of its own, the loop below runs only this
    // command's sources.
    g_main_context_push_thread_default(context);
    DndWait wait{g_main_loop_new(context, FALSE), ""};
    const guint subscription =
        g_dbus_connection_signal_subscribe(bus, NodeInterface::kBusName, NodeInterface::kInterface,
                                           "StatusEvent", NodeInterface::kObjectPath, nullptr,
                                           G_DBUS_SIGNAL_FLAGS_NONE, OnStatusEvent, &wait, nullptr);
    int code = kOk;
    // A confirmation that arrives during this blocking call stays queued in the context and is
    // handled once the loop runs.
    Variant reply = Call(bus, NodeInterface::kInterface, "SetDnd", g_variant_new("(b)", on),
                         nullptr, kCallTimeoutMs, err, code);
    if (reply) {
        GSource* timeout = g_timeout_source_new(kDndConfirmMs);
        g_source_set_callback(timeout, OnDndTimeout, &wait, nullptr);
        // Attached to the private context, the only one the loop runs; on the global default
        // context the timer would not fire.
        g_source_attach(timeout, context);
        g_main_loop_run(wait.loop);
        // After a confirmation the timer is still attached and points to wait, so it is removed
        // before wait goes out of scope. If it has already fired, this does nothing.
        g_source_destroy(timeout);
        g_source_unref(timeout);
        const std::string wanted = on ? "dnd-on" : "dnd-off";
        if (wait.status.empty()) {
            err += "quillmere-node: asked; the gateway has not confirmed do-not-disturb within " +
                   std::to_string(kDndConfirmMs / 1000) + " s\n";
            // The node accepted the request, so a missing confirmation counts as not now rather
            // than as a failure.
            code = kNotNow;
        } else if (wait.status != wanted) {
            // A dnd event came, but with another state, such as "dnd-off" after asking for on.
            err += "quillmere-node: the gateway answered " + wait.status + "\n";
            code = kFailed;
        } else {
            out += std::string("Do not disturb: ") + (on ? "on" : "off") + "\n";
        }
    }
    // Undone in reverse: no new signals first, then the loop, then the thread's default context,
    // which has to be popped by the thread that pushed it.
    g_dbus_connection_signal_unsubscribe(bus, subscription);
    g_main_loop_unref(wait.loop);
    g_main_context_pop_thread_default(context);
    // Drops what the subscription may still have queued in the context.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_unref(context);
    return code;
}

int Stop(GDBusConnection* bus, std::string& out, std::string& err) {
    int code = kOk;
    // The reply carries nothing of use, so its arrival alone counts as success. The longer limit
    // leaves the node time to sign off before it answers.
    if (!Call(bus, NodeInterface::kInterface, "Quit", nullptr, nullptr, kQuitTimeoutMs, err, code))
        return code;
    out += "Quillmere Node stopped (signed off)\n";
    return kOk;
}

// Prints the node's progress lines in the order the reply holds them; an empty list prints nothing
// and is still kOk.
int Log(GDBusConnection* bus, std::string& out, std::string& err) {
    int code = kOk;
    Variant reply = Call(bus, NodeInterface::kInterface, "Progress", nullptr, "(as)",
                         kCallTimeoutMs, err, code);
    if (!reply) return code;
    GVariantIter* lines = nullptr;
    // Allocates an iterator that is freed below. The lines it yields are borrowed from reply,
    // which therefore has to live until the loop ends.
    g_variant_get(reply.get(), "(as)", &lines);
    const gchar* line = nullptr;
    while (g_variant_iter_next(lines, "&s", &line)) out += std::string(line) + "\n";
    g_variant_iter_free(lines);
    return kOk;
}

}  // namespace

// Matches the exact lower-case word only. Run uses it too, so a new command needs both an entry
// here and a branch there.
bool IsCommand(const std::string& word) {
    return word == "status" || word == "dnd" || word == "stop" || word == "log";
}

// Usage errors are settled before the bus is touched. No arguments at all become "", which is not
// a command, and args[1] is read only once the size is known to be 2.
int Run(const std::vector<std::string>& args, std::string& out, std::string& err) {
    const std::string command = args.empty() ? "" : args[0];
    const bool dnd = command == "dnd";
    if (!IsCommand(command) ||
        (dnd && (args.size() != 2 || (args[1] != "on" && args[1] != "off"))) ||
        (!dnd && args.size() != 1)) {
        err += "quillmere-node: usage: quillmere-node status | dnd on|off | stop | log\n";
        return kUsage;
    }
    std::string problem;
    Connection bus(NodeInterface::ConnectSessionBus(problem));
    if (!bus) {
        err += "quillmere-node: cannot reach a running node: " + problem + "\n";
        return kNoNode;
    }
    if (command == "status") return Status(bus.get(), out, err);
    if (dnd) return Dnd(bus.get(), args[1] == "on", out, err);
    if (command == "stop") return Stop(bus.get(), out, err);
    // Only "log" can be left here, since IsCommand has already turned away other words.
    return Log(bus.get(), out, err);
}

}  // namespace NodeCommand

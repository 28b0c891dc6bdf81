// A front end's side of the node's D-Bus interface (NodeInterface): watches the daemon's name,
// receives its StatusEvent signals and property changes, and calls its methods without blocking.
// The tray is its user; the command line, which blocks by design, calls the bus directly.
//
// Threads: the thread that opens it, which runs the default main context (the tray's GTK main
// thread); every callback comes there.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "frontend/dbus/NodeInterface.h"
#include "service/StatusEvent.h"

class NodeClient {
public:
    // The interface's properties as last read or changed.
    struct Properties {
        std::string state;         // a NodeInterface::kState* value; "" before the first read
        std::string registration;  // the status word of the last registration event
        bool dnd = false;
        std::string userName;   // "" while the daemon's host registry has none
        std::string managedBy;  // "systemd" for a daemon that a unit runs, else ""
        std::string version;
    };

    struct Events {
        std::function<void(bool owned)> onOwner;  // the daemon took the name, or let it go
        std::function<void(const StatusEvent&)> onStatusEvent;
        std::function<void()> onProperties;  // properties() changed
    };

    // What a method call came to: "" for success, else the error as the user reads it.
    using Done = std::function<void(const std::string& error)>;

    NodeClient() = default;
    NodeClient(const NodeClient&) = delete;
    NodeClient& operator=(const NodeClient&) = delete;
    // Answers still due are dropped: their Done is never called.
    ~NodeClient();

    // Connects to the session bus and listens; false with the reason when there is no bus.
    bool Open(Events events, std::string& error);
    // Whether a process owns the daemon's name now (a short blocking call, for the start).
    bool NameHasOwner();
    const Properties& properties() const { return mProperties; }

    // A method of the interface with its arguments (nullptr for none); done on the main thread.
    // No activation: a missing daemon is an error, never started by a call.
    void Call(const char* method, GVariant* parameters, int timeoutMs, Done done);
    // Reads every property into properties(), then onProperties, then done (if the daemon
    // answered).
    void ReadProperties(std::function<void()> done = {});

    // The daemon's recent progress lines, oldest first, each with its user and kind; done is not
    // called when the daemon does not answer.
    void ReadProgress(std::function<void(std::vector<NodeInterface::ProgressEntry>)> done);

    // An event from the StatusEvent signal's arguments (uusssa{ss}); nullopt for other types.
    static std::optional<StatusEvent> EventOf(GVariant* parameters);

private:
    static void OnSignal(GDBusConnection*, const gchar* sender, const gchar* path,
                         const gchar* iface, const gchar* signal, GVariant* parameters,
                         gpointer self);
    void Apply(GVariant* values);  // a{sv} of property values

    struct Unref {
        void operator()(gpointer object) const { g_object_unref(object); }
    };
    std::unique_ptr<GDBusConnection, Unref> mBus;
    std::unique_ptr<GCancellable, Unref> mCancel;
    Events mEvents;
    Properties mProperties;
    guint mStatusSignal = 0;
    guint mChangedSignal = 0;
    guint mWatch = 0;
};

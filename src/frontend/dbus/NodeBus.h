// The daemon's side of the node's D-Bus interface (NodeInterface): owns the well-known name on
// the session bus, answers property reads, hands method calls to the owner's functions on its main
// thread, and broadcasts every status event as a signal. Its connection is dispatched by a
// thread of its own, so the owner's main loop needs to know nothing of GLib.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frontend/dbus/NodeInterface.h"
#include "service/StatusEvent.h"

class NodeBus {
public:
    // The properties of the interface but Version, which is the build's.
    struct Properties {
        std::string state;         // a NodeInterface::kState* value
        std::string registration;  // the status word of the last registration event, or ""
        bool dnd = false;
        std::string userName;  // "" while the host registry has none
        // NodeInterface::kManagedBySystemd or ""; fixed for the process, so never announced.
        std::string managedBy;
        bool operator==(const Properties&) const = default;
    };

    // A method's outcome: error null for success, else one of NodeInterface's error names and the
    // text that goes with it.
    struct Answer {
        const char* error = nullptr;
        std::string text;
    };

    // What the methods do, set by the owner; called on the owner's main thread. Every function
    // must be set.
    struct Methods {
        std::function<Answer()> start;
        std::function<Answer()> stop;
        std::function<Answer(bool on)> setDnd;
        // Answered before the owner ends: the owner stops the service in it and ends its loop.
        std::function<Answer()> quit;
        // The recent progress lines, oldest first; Progress gives them as flat lines,
        // ProgressEntries as they are.
        std::function<std::vector<NodeInterface::ProgressEntry>()> progress;
    };

    // Runs a task on the owner's main thread, in the order tasks were handed over.
    using MainQueue = std::function<void(std::function<void()>)>;

    enum class Opened {
        Ok,
        NoBus,      // no session bus to connect to; detail says why
        NameTaken,  // another process owns the name: another node runs
        Failed,     // connected, but the interface could not be exported; detail says why
    };

    NodeBus() = default;
    NodeBus(const NodeBus&) = delete;
    NodeBus& operator=(const NodeBus&) = delete;
    ~NodeBus();

    // Connects, exports the interface with the given properties and takes the name. What the
    // methods and the queue hold must outlive Close.
    Opened Open(Methods methods, MainQueue queue, const Properties& initial, std::string& detail);
    // Gives the name up and disconnects, after what was answered has been sent. Method calls that
    // were handed to the main queue and have not run yet still answer, to a closed connection.
    void Close();
    bool IsOpen() const { return mConnection != nullptr; }

    // New values; PropertiesChanged names those that differ from the last ones. Any thread.
    void SetProperties(const Properties& properties);
    // The StatusEvent signal for one event. Any thread.
    void EmitStatusEvent(const StatusEvent& event);

private:
    static void OnMethodCall(GDBusConnection*, const gchar* sender, const gchar* path,
                             const gchar* iface, const gchar* method, GVariant* parameters,
                             GDBusMethodInvocation* invocation, gpointer self);
    static GVariant* OnGetProperty(GDBusConnection*, const gchar* sender, const gchar* path,
                                   const gchar* iface, const gchar* name, GError** error,
                                   gpointer self);
    static void OnClosed(GDBusConnection*, gboolean remotePeerVanished, GError* error,
                         gpointer self);
    void MethodCall(const std::string& method, GVariant* parameters,
                    GDBusMethodInvocation* invocation);
    GVariant* Property(const std::string& name);

    Methods mMethods;
    MainQueue mQueue;
    GMainContext* mContext = nullptr;
    GMainLoop* mLoop = nullptr;
    GDBusConnection* mConnection = nullptr;
    GDBusNodeInfo* mInfo = nullptr;
    guint mRegistration = 0;
    gulong mClosedHandler = 0;
    std::thread mThread;
    std::mutex mLock;  // guards mProperties
    Properties mProperties;
};

// The tray's controller: the status item and its menu (drawn from StatusMenuModel), the node's
// daemon (started by the tray, or one that runs already, which the tray attaches to), the
// do-not-disturb request, notifications, the About box and the log window. It is the message
// handler's delegate: the daemon's status events come over D-Bus (NodeClient) and go through the
// handler as the daemon's own front end takes them.
//
// Threads: the GTK main thread only; the daemon is called without blocking, and the menu's
// actions are insensitive while a call is out.
#pragma once

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "frontend/MessageHandler.h"
#include "frontend/StatusMenuModel.h"
#include "frontend/dbus/NodeClient.h"
#include "frontend/gtk/DaemonProcess.h"
#include "frontend/gtk/LogWindowController.h"

class TrayController : public MessageHandlerDelegate,
                       public std::enable_shared_from_this<TrayController> {
public:
    // How to start a daemon: the program and its arguments; and whether the systemd user unit
    // may start it instead, when the user enabled it (a run with no gateway or folder of its own:
    // the unit's daemon has neither).
    struct Daemon {
        std::string program;
        std::vector<std::string> args;
        bool unitAllowed = false;
    };

    // app: where the menu's actions are also registered ("app.start", "app.stop", "app.dnd",
    // "app.show-log", "app.about", "app.quit"), for the log window and for a desktop without a tray
    // host. onExit: ends the application (the delegate unregisters it first).
    TrayController(GtkApplication* app, Daemon daemon, std::function<void()> onExit);
    ~TrayController() override;

    // Connects to the session bus; false with the reason when there is none.
    bool Connect(std::string& error);
    // Whether a daemon runs in this session already (Setup then attaches to it).
    bool NodeRuns();
    // Makes the status item and its menu, then attaches to the running daemon or starts one.
    void Setup();
    void StartService();
    void StopService();
    void DoNotDisturb();
    void Quit();
    void ShowLogWindow();
    void ShowAbout();
    void OpenMainApp();

    void onUpdateStatus(const std::string& message, int type, const std::string& status) override;
    void onUpdateProgress(const std::string& user, const std::string& message, int type) override;
    void onTerminateAplication(ExitReason reason) override;
    void onDNDStatus(const std::string& status) override;

    // Runs task on the GTK main thread (any thread may call it).
    static void RunOnMain(std::function<void()> task);

    // The About box's text: the versions, and whose the daemon is (what Quit does to it).
    std::string AboutText() const;

private:
    void OnItem(int tag);
    void AddActions();
    void WatchTrayHost();
    void Refresh();
    void ShowNotification(const std::string& body);
    // Starts a daemon: the systemd user unit's when that is enabled and allowed, else the tray's
    // own (SpawnDaemon).
    void StartDaemon();
    void SpawnDaemon();
    // The unit's state is enabled: starts it, or SpawnDaemon when that fails.
    void StartUnit(GDBusConnection* bus);
    // Makes the status item (once), with the menu.
    void ShowItem();
    // Shows the running daemon of someone else, as it is now.
    void Attach();
    void OnOwner(bool owned);
    void OnDaemonExit(int status);
    // Ends the tray: at once, or once its own daemon has ended.
    void Exit();
    // Calls a method of the daemon, the menu insensitive until it answers; then done, if any.
    void CallDaemon(const char* method, GVariant* parameters, int timeoutMs,
                    std::function<void()> done = {});
    bool OwnDaemon() const { return mDaemonProcess.Running(); }

    GtkApplication* mApp;
    Daemon mDaemon;
    std::function<void()> mOnExit;
    MessageHandler mHandler;
    StatusMenuModel mModel;
    NodeClient mClient;
    DaemonProcess mDaemonProcess;
    bool mStarted = false;  // this tray started the daemon that runs (or ran) last
    bool mOwned = false;    // the daemon's name has an owner
    bool mExiting = false;  // the tray is ending
    guint mExitTimer = 0;   // how long it waits for its daemon to end
    std::unique_ptr<LogWindowController> mLogWindow;
    GtkWidget* mAbout = nullptr;  // the About box while it is open
    AppIndicator* mIndicator = nullptr;
    GtkWidget* mMenu = nullptr;
    std::array<GtkWidget*, StatusMenuModel::kItems> mItems{};
    bool mRefreshing = false;  // the DND check mark is being set, not clicked
    bool mBusy = false;        // a call to the daemon is out
    guint mHostWatch = 0;      // the session bus's StatusNotifierWatcher name
    bool mNoHostLogged = false;
};

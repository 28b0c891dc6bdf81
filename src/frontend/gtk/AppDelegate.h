// The tray application: one instance per user session (GtkApplication
// "com.bramblecove.QuillmereNode.Tray"; a second launch activates the first, which opens the log
// window). It shows a daemon that runs in the session already at once; otherwise it starts its
// own only once the desktop client has signed in (recent_login.json in the application folder),
// watching the folder until then. It registers itself to start at login and removes that on
// every way out.
//
// Threads: the GTK main thread.
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "frontend/gtk/TrayController.h"

class AppDelegate {
public:
    // appDir: the application folder, ending in "/"; daemon: how the tray starts its own.
    AppDelegate(std::string appDir, TrayController::Daemon daemon);
    ~AppDelegate();
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    // Runs until Quit or an exit event; the process exit code.
    int Run(int argc, char** argv);

    // The autostart entry ($XDG_CONFIG_HOME/autostart/com.bramblecove.QuillmereNode.desktop).
    static std::string AutostartFile();
    // The desktop client's sign-in record is in the application folder and readable.
    bool isDesktopClientExist() const;
    void registerService();
    void unRegisterService();
    void requestNotificationPermission();

private:
    static void OnActivate(GApplication* app, gpointer self);
    static void OnFolderChanged(GFileMonitor*, GFile*, GFile*, GFileMonitorEvent, gpointer self);
    void Launch();
    void OnSignal();
    void Exit();

    std::string mAppDir;
    TrayController::Daemon mDaemon;
    bool mLaunched = false;  // the status item is up
    GtkApplication* mApp = nullptr;
    GFileMonitor* mMonitor = nullptr;
    bool mRegistered = false;  // this instance wrote the autostart entry
    std::shared_ptr<TrayController> mService;
};

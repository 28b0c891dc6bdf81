// The tray's controller: the status item and its menu (drawn from StatusMenuModel), starting and
// stopping the service core, the do-not-disturb request, notifications, the About box and the
// log window. It is the message handler's delegate: status events arrive on the GTK main thread.
//
// Threads: everything here runs on the GTK main thread, except the service's Start and Stop,
// which block (Stop about a second) and so run on a worker thread; their results come back to
// the main thread, and the menu's actions are insensitive meanwhile.
#pragma once

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "frontend/MessageHandler.h"
#include "frontend/StatusMenuModel.h"
#include "frontend/gtk/LogWindowController.h"
#include "service/ServiceCore.h"

class TrayController : public MessageHandlerDelegate,
                       public std::enable_shared_from_this<TrayController> {
public:
    // app: where the menu's actions are also registered ("app.start", "app.stop", "app.dnd",
    // "app.show-log", "app.about", "app.quit"), for the log window and for a desktop without a tray
    // host. onExit: ends the application (the delegate unregisters it first).
    TrayController(GtkApplication* app, ServiceCore::Settings settings,
                   std::function<void()> onExit);
    ~TrayController() override;

    // Makes the status item and its menu and starts the service.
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

private:
    void OnItem(int tag);
    void AddActions();
    void WatchTrayHost();
    void Refresh();
    void ShowNotification(const std::string& body);
    // Runs work on the worker thread, then done on the main thread; one at a time.
    void InBackground(std::function<void()> work, std::function<void()> done);

    GtkApplication* mApp;
    ServiceCore::Settings mSettings;
    std::function<void()> mOnExit;
    MessageHandler mHandler;
    StatusMenuModel mModel;
    std::unique_ptr<ServiceCore> mService;
    std::unique_ptr<LogWindowController> mLogWindow;
    GtkWidget* mAbout = nullptr;  // the About box while it is open
    AppIndicator* mIndicator = nullptr;
    GtkWidget* mMenu = nullptr;
    std::array<GtkWidget*, StatusMenuModel::kItems> mItems{};
    bool mRefreshing = false;  // the DND check mark is being set, not clicked
    bool mBusy = false;        // a start or stop is running
    guint mHostWatch = 0;      // the session bus's StatusNotifierWatcher name
    bool mNoHostLogged = false;
    std::thread mWorker;
};

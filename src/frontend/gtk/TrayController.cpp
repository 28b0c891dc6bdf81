#include "frontend/gtk/TrayController.h"

#include <gio/gdesktopappinfo.h>
#include <libnotify/notify.h>

#include <exception>

#include "foundation/CallbackGate.h"
#include "foundation/Log.h"
#include "platform/PlatformDirs.h"

namespace {
constexpr const char* kTag = "TrayController::";
constexpr const char* kAppId = "com.bramblecove.QuillmereNode";
constexpr const char* kTitle = "Quillmere Node";
// One colour, drawn in the panel's own foreground colour.
constexpr const char* kTrayIcon = "com.bramblecove.QuillmereNode-symbolic";

// Pictures of the user item: amber online, grey offline, and the do-not-disturb sign (the
// application's own status icons, installed beside its tray icon).
const char* UserIconName(StatusMenuModel::UserIcon icon) {
    switch (icon) {
        case StatusMenuModel::UserIcon::Online:
            return "com.bramblecove.QuillmereNode-user-online";
        case StatusMenuModel::UserIcon::DoNotDisturb:
            return "com.bramblecove.QuillmereNode-user-dnd";
        case StatusMenuModel::UserIcon::Offline:
            break;
    }
    return "com.bramblecove.QuillmereNode-user-offline";
}

// The menu items the application also exports as actions (AddActions), for the log window and
// for a desktop without a tray host.
struct ActionItem {
    const char* name;
    int item;
};
constexpr ActionItem kActions[] = {
    {"start", StatusMenuModel::Start}, {"stop", StatusMenuModel::Stop},
    {"dnd", StatusMenuModel::Dnd},     {"show-log", StatusMenuModel::ShowLog},
    {"about", StatusMenuModel::About}, {"quit", StatusMenuModel::Quit},
};

// How long the daemon may take to answer: SetDnd answers at once, Start, Stop and Quit once the
// service has started or signed off (a round trip to the gateway at most).
constexpr int kCallMs = 10000;
constexpr int kLongCallMs = 60000;

// The systemd user manager, on the session bus, and the node's unit there.
constexpr const char* kSystemd = "org.freedesktop.systemd1";
constexpr const char* kSystemdPath = "/org/freedesktop/systemd1";
constexpr const char* kSystemdManager = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnit = "quillmere-node.service";

// The About box's buttons.
constexpr gint kAboutOk = 1;
constexpr gint kAboutCopy = 2;

struct Task {
    std::function<void()> run;
};
}  // namespace

TrayController::TrayController(GtkApplication* app, Daemon daemon, std::function<void()> onExit)
    : mApp(app),
      mDaemon(std::move(daemon)),
      mOnExit(std::move(onExit)),
      mModel([this] { return mClient.properties().userName; }) {}

TrayController::~TrayController() {
    mHandler.setDelegate({});
    if (mExitTimer) g_source_remove(mExitTimer);
    if (mHostWatch) g_bus_unwatch_name(mHostWatch);
    for (const ActionItem& a : kActions) g_action_map_remove_action(G_ACTION_MAP(mApp), a.name);
    mLogWindow.reset();
    if (mAbout) gtk_widget_destroy(mAbout);
    if (mMenu) gtk_widget_destroy(mMenu);
    if (mIndicator) g_object_unref(mIndicator);
}

bool TrayController::Connect(std::string& error) {
    mHandler.setMainQueue([](std::function<void()> task) { RunOnMain(std::move(task)); });
    mHandler.setDelegate(weak_from_this());
    // The daemon waits before it acts on an exit event, so that its notice comes first; here the
    // notice and the exit take the main queue in order already.
    mHandler.SetExitDelayMs(0);
    // The client is a member: its signals end with this object.
    return mClient.Open({[this](bool owned) { OnOwner(owned); },
                         [this](const StatusEvent& event) { mHandler.OnStatusEvent(event); },
                         [this] { Refresh(); }},
                        error);
}

bool TrayController::NodeRuns() {
    return mClient.NameHasOwner();
}

void TrayController::RunOnMain(std::function<void()> task) {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            CallGuarded(kTag, "RunOnMain: task", static_cast<Task*>(p)->run);
            return G_SOURCE_REMOVE;
        },
        new Task{std::move(task)}, [](gpointer p) { delete static_cast<Task*>(p); });
}

void TrayController::Setup() {
    mMenu = gtk_menu_new();
    g_object_ref_sink(mMenu);
    auto add = [this](GtkWidget* item, int tag) {
        gtk_menu_shell_append(GTK_MENU_SHELL(mMenu), item);
        gtk_widget_show(item);
        if (tag < 0) return;
        mItems[static_cast<size_t>(tag)] = item;
        g_object_set_data(G_OBJECT(item), "qm-tag", GINT_TO_POINTER(tag));
        g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* it, gpointer self) {
                             static_cast<TrayController*>(self)->OnItem(
                                 GPOINTER_TO_INT(g_object_get_data(G_OBJECT(it), "qm-tag")));
                         }),
                         this);
    };
    add(gtk_menu_item_new_with_label("Open Quillmere"), StatusMenuModel::OpenApp);
    add(gtk_separator_menu_item_new(), -1);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    // A picture beside a label still needs the image item on an exported menu.
    add(gtk_image_menu_item_new_with_label(""), StatusMenuModel::User);
    G_GNUC_END_IGNORE_DEPRECATIONS
    add(gtk_menu_item_new_with_label("Start"), StatusMenuModel::Start);
    add(gtk_menu_item_new_with_label("Stop"), StatusMenuModel::Stop);
    add(gtk_check_menu_item_new_with_label("DND"), StatusMenuModel::Dnd);
    add(gtk_menu_item_new_with_label("ShowLog"), StatusMenuModel::ShowLog);
    add(gtk_separator_menu_item_new(), -1);
    add(gtk_menu_item_new_with_label("About"), StatusMenuModel::About);
    add(gtk_menu_item_new_with_label("Quit"), StatusMenuModel::Quit);
    AddActions();
    WatchTrayHost();
    Refresh();
    if (mClient.NameHasOwner()) {
        Attach();
        ShowItem();
    } else {
        StartDaemon();  // the item shows once the daemon is on the bus, or has ended
    }
}

void TrayController::ShowItem() {
    if (mIndicator) return;
    mIndicator = app_indicator_new(kAppId, kTrayIcon, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
#ifdef QM_ICON_DIR
    // Run from the build tree: the icon is found beside the sources when it is not installed.
    if (!gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), kTrayIcon))
        app_indicator_set_icon_theme_path(mIndicator, QM_ICON_DIR);
#endif
    app_indicator_set_title(mIndicator, "QuillmereNode");
    app_indicator_set_status(mIndicator, APP_INDICATOR_STATUS_ACTIVE);
    app_indicator_set_menu(mIndicator, GTK_MENU(mMenu));
}

void TrayController::Attach() {
    Log::Notice(kTag, "Attach: a node runs in this session already; the tray shows it");
    std::weak_ptr<TrayController> weak = weak_from_this();
    mClient.ReadProperties([weak] {
        auto self = weak.lock();
        if (!self) return;
        const NodeClient::Properties& p = self->mClient.properties();
        self->mModel.OnAttached(p.state, p.registration, p.dnd);
        self->Refresh();
    });
    // The log window shows what the daemon did before the tray came, as it would have.
    mClient.ReadProgress([weak](std::vector<NodeInterface::ProgressEntry> entries) {
        auto self = weak.lock();
        if (!self) return;
        for (const auto& e : entries)
            self->onUpdateProgress(e.user, e.line, static_cast<int>(e.type));
    });
}

void TrayController::StartDaemon() {
    GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(mApp));
    if (!mDaemon.unitAllowed || !bus) return SpawnDaemon();
    // Enabled is the user's word that systemd runs the node; a unit that is only installed (the
    // package's) or missing leaves it to the tray.
    g_dbus_connection_call(
        bus, kSystemd, kSystemdPath, kSystemdManager, "GetUnitFileState",
        g_variant_new("(s)", kUnit), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
        kCallMs, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::weak_ptr<TrayController>> weak(
                static_cast<std::weak_ptr<TrayController>*>(data));
            GVariant* reply =
                g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
            const gchar* state = "";
            if (reply) g_variant_get(reply, "(&s)", &state);
            const bool enabled = std::string(state) == "enabled";
            if (reply) g_variant_unref(reply);
            auto self = weak->lock();
            if (!self) return;
            if (enabled)
                self->StartUnit(G_DBUS_CONNECTION(source));
            else
                self->SpawnDaemon();
        },
        new std::weak_ptr<TrayController>(weak_from_this()));
}

void TrayController::StartUnit(GDBusConnection* bus) {
    Log::Notice(kTag, "StartDaemon: %s is enabled: systemd starts the node", std::string(kUnit));
    mStarted = false;  // the daemon is systemd's
    g_dbus_connection_call(
        bus, kSystemd, kSystemdPath, kSystemdManager, "StartUnit",
        g_variant_new("(ss)", kUnit, "replace"), G_VARIANT_TYPE("(o)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kLongCallMs, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::weak_ptr<TrayController>> weak(
                static_cast<std::weak_ptr<TrayController>*>(data));
            GError* error = nullptr;
            GVariant* reply =
                g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            if (reply) g_variant_unref(reply);
            const std::string why = error ? error->message : "";
            g_clear_error(&error);
            auto self = weak->lock();
            if (!self) return;
            if (!reply) {
                Log::Warning(kTag, "StartDaemon: systemd did not start %s (%s): the tray does",
                             std::string(kUnit), why);
                return self->SpawnDaemon();
            }
            // The unit's daemon is shown once it is on the bus; until then, or if it never comes,
            // the tray is up and offline.
            self->ShowItem();
        },
        new std::weak_ptr<TrayController>(weak_from_this()));
}

void TrayController::SpawnDaemon() {
    std::string error;
    mStarted = true;
    if (mDaemon.program.empty()) error = "quillmere-node is not found beside the tray";
    if (error.empty() &&
        mDaemonProcess.Start(
            mDaemon.program, mDaemon.args, [this](int status) { OnDaemonExit(status); }, error))
        return;
    Log::Error(kTag, "StartDaemon: cannot start the node: %s", error);
    mModel.OnNodeGone();
    Refresh();
    ShowItem();
}

void TrayController::OnOwner(bool owned) {
    const bool was = mOwned;
    mOwned = owned;
    if (owned == was) return;
    if (owned) {
        Log::Info(kTag, "OnOwner: the node is on the session bus");
        ShowItem();
        // Someone else's daemon came back (systemd restarted it): its state as it is now.
        if (!OwnDaemon()) Attach();
        return;
    }
    // The tray's own daemon's end is its exit status's business (OnDaemonExit).
    if (OwnDaemon() || mExiting) return;
    Log::Warning(kTag, "OnOwner: the node left the session bus");
    mModel.OnNodeGone();
    Refresh();
}

void TrayController::OnDaemonExit(int status) {
    if (mExiting || mModel.Quitting()) {
        Log::Info(kTag, "OnDaemonExit: the node %s", DaemonProcess::Describe(status));
        if (mExitTimer) g_source_remove(mExitTimer);
        mExitTimer = 0;
        mExiting = true;
        mOnExit();
        return;
    }
    Log::Warning(kTag, "OnDaemonExit: the node %s; Start starts it again",
                 DaemonProcess::Describe(status));
    mModel.OnNodeGone();
    Refresh();
    ShowItem();
}

void TrayController::Exit() {
    if (mExiting) return;
    mExiting = true;
    if (!OwnDaemon()) {
        mOnExit();
        return;
    }
    // The tray's own daemon is ending (asked to quit, or after an exit event): the tray goes once
    // it has signed off and ended, or after the time it has for that (then it is stopped).
    mExitTimer = g_timeout_add_seconds(
        DaemonProcess::kStopSeconds,
        +[](gpointer self) -> gboolean {
            auto* tray = static_cast<TrayController*>(self);
            tray->mExitTimer = 0;
            Log::Warning(kTag, "Exit: the node has not ended within %d s",
                         DaemonProcess::kStopSeconds);
            tray->mOnExit();
            return G_SOURCE_REMOVE;
        },
        this);
}

void TrayController::AddActions() {
    auto run = +[](GSimpleAction* action, GVariant*, gpointer self) {
        const std::string name = g_action_get_name(G_ACTION(action));
        for (const ActionItem& a : kActions)
            if (name == a.name) static_cast<TrayController*>(self)->OnItem(a.item);
    };
    // DND's check mark follows the service's answer, not the toggle: Refresh sets the state.
    auto keep = +[](GSimpleAction*, GVariant*, gpointer) {};
    for (const ActionItem& a : kActions) {
        const bool dnd = a.item == StatusMenuModel::Dnd;
        const GActionEntry entry{
            a.name, run, nullptr, dnd ? "false" : nullptr, dnd ? keep : nullptr, {}};
        g_action_map_add_action_entries(G_ACTION_MAP(mApp), &entry, 1, this);
    }
}

void TrayController::WatchTrayHost() {
    // Without a host the status item shows nowhere; the node runs on, and another launch of
    // quillmere-node opens the log window, which has the menu's actions.
    mHostWatch = g_bus_watch_name(
        G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
        +[](GDBusConnection*, const gchar*, gpointer self) {
            auto* s = static_cast<TrayController*>(self);
            if (s->mNoHostLogged) return;
            s->mNoHostLogged = true;
            Log::Info(kTag,
                      "no tray host on the session bus (StatusNotifierWatcher): the menu is "
                      "not shown; launch quillmere-node again to open the log window");
        },
        this, nullptr);
}

void TrayController::OnItem(int tag) {
    switch (tag) {
        case StatusMenuModel::OpenApp:
            OpenMainApp();
            break;
        case StatusMenuModel::Start:
            StartService();
            break;
        case StatusMenuModel::Stop:
            StopService();
            break;
        case StatusMenuModel::Dnd:
            if (!mRefreshing) DoNotDisturb();
            break;
        case StatusMenuModel::ShowLog:
            ShowLogWindow();
            break;
        case StatusMenuModel::About:
            ShowAbout();
            break;
        case StatusMenuModel::Quit:
            Quit();
            break;
        default:
            break;
    }
}

void TrayController::Refresh() {
    if (!mMenu) return;
    const StatusMenuModel::View v = mModel.Compute();
    mRefreshing = true;
    for (int i = 0; i < StatusMenuModel::kItems; ++i)
        gtk_widget_set_visible(mItems[static_cast<size_t>(i)], v.visible[static_cast<size_t>(i)]);
    GtkWidget* user = mItems[StatusMenuModel::User];
    gtk_menu_item_set_label(GTK_MENU_ITEM(user), v.userName.c_str());
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_image_menu_item_set_image(
        GTK_IMAGE_MENU_ITEM(user),
        gtk_image_new_from_icon_name(UserIconName(v.userIcon), GTK_ICON_SIZE_MENU));
    gtk_image_menu_item_set_always_show_image(GTK_IMAGE_MENU_ITEM(user), TRUE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(mItems[StatusMenuModel::Dnd]), v.dndChecked);
    for (int item : {StatusMenuModel::Start, StatusMenuModel::Stop, StatusMenuModel::Dnd})
        gtk_widget_set_sensitive(mItems[static_cast<size_t>(item)], !mBusy);
    mRefreshing = false;

    auto action = [this](const char* name) {
        return G_SIMPLE_ACTION(g_action_map_lookup_action(G_ACTION_MAP(mApp), name));
    };
    g_simple_action_set_enabled(action("start"), v.visible[StatusMenuModel::Start] && !mBusy);
    g_simple_action_set_enabled(action("stop"), v.visible[StatusMenuModel::Stop] && !mBusy);
    g_simple_action_set_enabled(action("dnd"), v.visible[StatusMenuModel::Dnd] && !mBusy);
    g_simple_action_set_state(action("dnd"), g_variant_new_boolean(v.dndChecked));
}

void TrayController::CallDaemon(const char* method, GVariant* parameters, int timeoutMs,
                                std::function<void()> done) {
    mBusy = true;
    Refresh();
    std::weak_ptr<TrayController> weak = weak_from_this();
    const std::string name = method;
    mClient.Call(method, parameters, timeoutMs, [weak, name, done](const std::string& error) {
        auto self = weak.lock();
        if (!self) return;
        self->mBusy = false;
        if (!error.empty()) Log::Warning(kTag, "%s: the node answered: %s", name, error);
        if (done) done();
        self->Refresh();
    });
}

void TrayController::StartService() {
    if (mBusy) return;
    // No daemon runs (the tray's own ended, or the one it attached to went): the tray starts one.
    if (!mOwned && !OwnDaemon()) return StartDaemon();
    CallDaemon("Start", nullptr, kLongCallMs);
}

void TrayController::StopService() {
    if (mBusy) return;
    CallDaemon("Stop", nullptr, kLongCallMs);
}

void TrayController::DoNotDisturb() {
    if (mBusy) return;
    CallDaemon("SetDnd", g_variant_new("(b)", mModel.DndRequest() == "dnd-on"), kCallMs);
}

void TrayController::Quit() {
    if (mModel.Quitting() || mExiting) return;  // a second Quit while the first one runs
    if (!OwnDaemon()) {
        // Someone else's daemon (systemd's, or one started by hand) runs on without the tray.
        Log::Notice(kTag, "Quit: the node runs on (%s); the tray closes",
                    mClient.properties().managedBy.empty() ? std::string("not started by the tray")
                                                           : mClient.properties().managedBy);
        Exit();
        return;
    }
    // The tray's own daemon signs off and ends: the tray goes on its disconnect event, or once
    // the daemon has ended.
    mModel.OnQuit();
    CallDaemon("Quit", nullptr, kLongCallMs, [this] { Exit(); });
}

void TrayController::ShowLogWindow() {
    if (!mLogWindow)
        mLogWindow = std::make_unique<LogWindowController>(mApp, PlatformDirs::getDocumentsDir());
    if (auto text = mModel.RenderProgress()) mLogWindow->ShowText(*text);
    mLogWindow->Present();
}

void TrayController::ShowAbout() {
    // One box at a time, and no nested main loop: the menu and the service's events go on while
    // it is open.
    if (mAbout) {
        gtk_window_present(GTK_WINDOW(mAbout));
        return;
    }
    const std::string text = AboutText();
    mAbout = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_NONE,
                                    "%s", kTitle);
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(mAbout), "%s", text.c_str());
    gtk_dialog_add_buttons(GTK_DIALOG(mAbout), "Ok", kAboutOk, "Copy", kAboutCopy, nullptr);
    gtk_window_set_title(GTK_WINDOW(mAbout), "About");
    g_signal_connect(
        mAbout, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer self) {
            if (response == kAboutCopy)
                gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
                                       static_cast<TrayController*>(self)->AboutText().c_str(), -1);
            gtk_widget_destroy(GTK_WIDGET(dialog));
            static_cast<TrayController*>(self)->mAbout = nullptr;
        }),
        this);
    gtk_widget_show(mAbout);
}

std::string TrayController::AboutText() const {
    std::string whose;
    if (mStarted)
        whose = "started by this tray; Quit stops it";
    else if (mClient.properties().managedBy == "systemd")
        whose = "run by systemd (quillmere-node.service); Quit closes the tray only";
    else
        whose = "started outside this tray; Quit closes the tray only";
    return StatusMenuModel::AboutText() + "\n Node: " + whose;
}

void TrayController::OpenMainApp() {
    GDesktopAppInfo* app = g_desktop_app_info_new("quillmere.desktop");
    if (app == nullptr) {
        Log::Warning(kTag, "Quillmere app is not installed.");
        return;
    }
    GError* error = nullptr;
    if (g_app_info_launch(G_APP_INFO(app), nullptr, nullptr, &error)) {
        Log::Debug(kTag, "Quillmere launched successfully: %s", g_app_info_get_id(G_APP_INFO(app)));
    } else {
        Log::Error(kTag, "Failed to launch Quillmere: %s", error ? error->message : "");
        g_clear_error(&error);
    }
    g_object_unref(app);
}

void TrayController::ShowNotification(const std::string& body) {
    NotifyNotification* n = notify_notification_new(kTitle, body.c_str(), kAppId);
    GError* error = nullptr;
    if (!notify_notification_show(n, &error)) {
        Log::Warning(kTag, "showNotification error: %s", error ? error->message : "");
        g_clear_error(&error);
    }
    g_object_unref(n);
}

void TrayController::onUpdateStatus(const std::string& message, int type,
                                    const std::string& status) {
    Log::Info(kTag, "onUpdateStatus msg: %s, status: %s, type: %d \n", message, status, type);
    const StatusMenuModel::Reaction r = mModel.OnStatus(message, type, status);
    Refresh();
    if (r.exit) {
        Exit();
        return;
    }
    if (r.notification) ShowNotification(*r.notification);
}

void TrayController::onUpdateProgress(const std::string& user, const std::string& message,
                                      int type) {
    Log::Info(kTag, "onUpdateProgress user: %s, msg: %s \n", user, message);
    mModel.OnProgress(user, message, type);
    if (mLogWindow) {
        if (auto text = mModel.RenderProgress()) mLogWindow->ShowText(*text);
    }
}

void TrayController::onTerminateAplication(ExitReason reason) {
    Log::Info(kTag, "onTerminateAplication exitService: %d \n", static_cast<int>(reason));
    Exit();
}

void TrayController::onDNDStatus(const std::string& status) {
    Log::Info(kTag, "onDNDStatus status: %s \n", status);
    mModel.OnDndStatus(status);
    Refresh();
}

#include "frontend/gtk/AppDelegate.h"

#include <glib-unix.h>
#include <libnotify/notify.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "foundation/Log.h"
#include "foundation/StringUtil.h"
#include "store/Account.h"

namespace {
constexpr const char* kTag = "AppDelegate::";
// The daemon owns "com.bramblecove.QuillmereNode"; the tray's application is beside it.
constexpr const char* kAppId = "com.bramblecove.QuillmereNode.Tray";
// The icons and the menu entry keep the node's own name.
constexpr const char* kIconName = "com.bramblecove.QuillmereNode";
constexpr const char* kAutostartName = "com.bramblecove.QuillmereNode.desktop";
constexpr const char* kLoginRecord = "recent_login.json";

// The shell's lines: the course of its start, at the level the system log shows by default.
template <typename... Args>
void ShellLog(const char* format, const Args&... args) {
    Log::Notice(kTag, format, args...);
}

// A value of a desktop entry's Exec key: the path in double quotes, with the characters that
// are special inside them escaped.
std::string ExecQuoted(const std::string& path) {
    std::string out = "\"";
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += "\\\\";
        out += c;
    }
    return out + "\"";
}
}  // namespace

AppDelegate::AppDelegate(std::string appDir, TrayController::Daemon daemon)
    : mAppDir(std::move(appDir)), mDaemon(std::move(daemon)) {}

AppDelegate::~AppDelegate() {
    mService.reset();
    unRegisterService();
    if (mMonitor) g_object_unref(mMonitor);
    if (mApp) g_object_unref(mApp);
    if (notify_is_initted()) notify_uninit();
}

std::string AppDelegate::AutostartFile() {
    return std::string(g_get_user_config_dir()) + "/autostart/" + kAutostartName;
}

bool AppDelegate::isDesktopClientExist() const {
    return Account::HasSignInRecord(mAppDir);
}

void AppDelegate::registerService() {
    // The entry starts quillmere-node, which becomes the tray again.
    const std::string& exe = mDaemon.program;
    const std::string dir = std::string(g_get_user_config_dir()) + "/autostart";
    if (!exe.empty() && g_mkdir_with_parents(dir.c_str(), 0700) == 0) {
        const std::string entry =
            std::string("[Desktop Entry]\nType=Application\nName=Quillmere Node\n") +
            "Exec=" + ExecQuoted(exe) + "\nIcon=" + kIconName +
            "\nX-GNOME-Autostart-enabled=true\n";
        mRegistered = g_file_set_contents(AutostartFile().c_str(), entry.c_str(), -1, nullptr);
    }
    ShellLog(mRegistered ? "registerService service registered successfully"
                         : "registerService service registration failed");
}

void AppDelegate::unRegisterService() {
    // Only the instance that wrote the entry removes it: a second launch, which only asks the
    // first to show its log window, leaves it alone.
    if (!mRegistered) return;
    ShellLog("unRegisterService");
    const bool gone = ::unlink(AutostartFile().c_str()) == 0 || errno == ENOENT;
    ShellLog(gone ? "unRegisterService service unregistered successfully"
                  : "unRegisterService service unregistration failed");
    mRegistered = false;
}

int AppDelegate::Run(int argc, char** argv) {
    (void)argc;
    mApp = gtk_application_new(kAppId, G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(mApp, "activate", G_CALLBACK(OnActivate), this);
    // SIGTERM (a session ending, systemd) and SIGINT take the Quit path: the node signs off, and
    // the autostart entry goes as on every way out. main blocks both in every thread, so they are
    // read from a signalfd on the main loop.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    const int signals = signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);
    guint watch = 0;
    if (signals >= 0) {
        watch = g_unix_fd_add(
            signals, G_IO_IN,
            [](gint fd, GIOCondition, gpointer self) -> gboolean {
                signalfd_siginfo info;
                while (::read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
                    static_cast<AppDelegate*>(self)->OnSignal();
                return G_SOURCE_CONTINUE;
            },
            this);
    }
    // The node's own options were read already; GApplication sees none of them.
    char* args[] = {argv[0], nullptr};
    const int status = g_application_run(G_APPLICATION(mApp), 1, args);
    if (watch) g_source_remove(watch);
    if (signals >= 0) ::close(signals);
    mService.reset();
    unRegisterService();
    return status;
}

void AppDelegate::OnActivate(GApplication* app, gpointer data) {
    auto* self = static_cast<AppDelegate*>(data);
    if (self->mLaunched) {
        // A second launch: the log window, with the actions, is reachable without a tray host.
        self->mService->ShowLogWindow();
        return;
    }
    if (self->mService) return;  // waiting for the sign-in already
    g_application_hold(app);     // no window is open, yet the application runs
    self->mService =
        std::make_shared<TrayController>(self->mApp, self->mDaemon, [self] { self->Exit(); });
    std::string error;
    if (!self->mService->Connect(error)) {
        Log::Error(kTag, "no session bus to reach the node on: %s", error);
        self->Exit();
        return;
    }
    // A daemon that runs already (systemd's) needs no sign-in gate: the tray shows it.
    if (self->mService->NodeRuns() || self->isDesktopClientExist()) {
        self->Launch();
        return;
    }
    // Not signed in yet: the launch goes on as soon as the desktop client writes the record.
    ShellLog("applicationDidFinishLaunchingdesktop client is not exist");
    ShellLog("applicationDidFinishLaunching: waiting for %s in %s", kLoginRecord, self->mAppDir);
    g_mkdir_with_parents(self->mAppDir.c_str(), 0700);
    GFile* folder = g_file_new_for_path(self->mAppDir.c_str());
    self->mMonitor = g_file_monitor_directory(folder, G_FILE_MONITOR_WATCH_MOVES, nullptr, nullptr);
    g_object_unref(folder);
    if (self->mMonitor)
        g_signal_connect(self->mMonitor, "changed", G_CALLBACK(OnFolderChanged), self);
}

void AppDelegate::OnFolderChanged(GFileMonitor*, GFile*, GFile*, GFileMonitorEvent, gpointer data) {
    auto* self = static_cast<AppDelegate*>(data);
    if (self->mLaunched || !self->isDesktopClientExist()) return;
    g_file_monitor_cancel(self->mMonitor);
    self->Launch();
}

void AppDelegate::Launch() {
    Log::Debug(kTag, "Launch: %s", mAppDir);
#ifdef QM_ICON_DIR
    // Run from the build tree: the icons are found beside the sources when not installed.
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    if (!gtk_icon_theme_has_icon(theme, kIconName))
        gtk_icon_theme_append_search_path(theme, QM_ICON_DIR);
#endif
    gtk_window_set_default_icon_name(kIconName);
    registerService();
    mLaunched = true;
    mService->Setup();
    requestNotificationPermission();
}

void AppDelegate::requestNotificationPermission() {
    // The desktop's notification service needs no permission; what can fail is reaching it. A
    // failure changes nothing else: each notification that cannot be posted is logged.
    if (notify_is_initted()) return;
    ShellLog("requestNotificationPermission granted status:%d",
             notify_init("Quillmere Node") ? 1 : 0);
}

void AppDelegate::OnSignal() {
    Log::Info(kTag, "OnSignal: quitting");
    if (mLaunched)
        mService->Quit();
    else
        Exit();
}

void AppDelegate::Exit() {
    unRegisterService();
    g_application_quit(G_APPLICATION(mApp));
}

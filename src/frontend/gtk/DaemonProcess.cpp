#include "frontend/gtk/DaemonProcess.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "foundation/CallbackGate.h"
#include "foundation/Log.h"

namespace {
constexpr const char* kTag = "DaemonProcess::";

// In the child, between fork and exec: only async-signal-safe calls.
void InChild(gpointer parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The tray ended before the line above: nobody would stop this daemon.
    if (::getppid() != static_cast<pid_t>(GPOINTER_TO_INT(parent))) ::_exit(1);
}
}  // namespace

DaemonProcess::~DaemonProcess() {
    if (mWatch) g_source_remove(mWatch);
    if (mPid <= 0) return;
    // The watch is gone, so nothing else reaps the child.
    ::kill(mPid, SIGTERM);
    int status = 0;
    for (int waited = 0; waited < kStopSeconds * 10; ++waited) {
        if (::waitpid(mPid, &status, WNOHANG) == mPid) {
            g_spawn_close_pid(mPid);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    Log::Warning(kTag, "the daemon %d did not end within %d s: killed", int(mPid), kStopSeconds);
    ::kill(mPid, SIGKILL);
    ::waitpid(mPid, &status, 0);
    g_spawn_close_pid(mPid);
}

bool DaemonProcess::Start(const std::string& program, const std::vector<std::string>& args,
                          Exited onExit, std::string& error) {
    std::vector<gchar*> argv;
    argv.push_back(const_cast<gchar*>(program.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<gchar*>(arg.c_str()));
    argv.push_back(nullptr);
    // systemd gives a unit's processes its invocation id; a tray that a unit started (a desktop's
    // autostart, under systemd) must not pass it on, or its daemon would read as the unit's.
    gchar** env = g_environ_unsetenv(g_get_environ(), "INVOCATION_ID");
    GError* spawnError = nullptr;
    GPid pid = 0;
    const gboolean started = g_spawn_async(
        nullptr, argv.data(), env,
        static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDIN_FROM_DEV_NULL), InChild,
        GINT_TO_POINTER(::getpid()), &pid, &spawnError);
    g_strfreev(env);
    if (!started) {
        error = spawnError ? spawnError->message : "cannot start it";
        g_clear_error(&spawnError);
        return false;
    }
    mPid = pid;
    mOnExit = std::move(onExit);
    mWatch = g_child_watch_add(
        pid,
        +[](GPid child, gint status, gpointer data) {
            auto* self = static_cast<DaemonProcess*>(data);
            g_spawn_close_pid(child);
            self->mPid = 0;
            self->mWatch = 0;  // the watch removes itself after this call
            Exited onExit = self->mOnExit;
            if (onExit) CallGuarded(kTag, "onExit", onExit, status);
        },
        this);
    Log::Info(kTag, "Start: daemon %d: %s", int(pid), program);
    return true;
}

std::string DaemonProcess::Describe(int status) {
    if (WIFEXITED(status)) return "ended with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return std::string("was ended by signal ") + ::strsignal(WTERMSIG(status));
    return "ended";
}

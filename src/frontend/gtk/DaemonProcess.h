// The daemon a tray started: `quillmere-node --headless` with the tray's own options, a child of
// the tray that ends with it. Its standard input is /dev/null (it takes no commands there); its
// standard error is the tray's, so its lines go where the tray's go.
//
// Threads: the tray's main thread, which runs the default main context; onExit comes there.
#pragma once

#include <glib.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

class DaemonProcess {
public:
    // The child's wait status once it has ended.
    using Exited = std::function<void(int status)>;

    DaemonProcess() = default;
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;
    // A daemon still running is asked to end (SIGTERM: it signs off) and waited for, at most
    // kStopSeconds; then it is killed.
    ~DaemonProcess();

    // Starts program with args. The child gets SIGTERM when the tray ends in any way (a crash
    // too), and not the tray's systemd identity: the daemon a tray starts is the tray's, not a
    // unit's. False with the reason when it cannot be started.
    bool Start(const std::string& program, const std::vector<std::string>& args, Exited onExit,
               std::string& error);
    bool Running() const { return mPid > 0; }

    // "ended with status 3", "was ended by signal 11".
    static std::string Describe(int status);

    // How long a daemon has to sign off and end after SIGTERM: the unit's TimeoutStopSec.
    static constexpr int kStopSeconds = 30;

private:
    pid_t mPid = 0;
    guint mWatch = 0;
    Exited mOnExit;
};

// The front end for a home server without a desktop: status messages become time-stamped lines
// on stderr (or journal entries with a priority, when stderr is the journal), SIGINT/SIGTERM stop
// the node cleanly, and an exit request ends the process. It offers the node's D-Bus interface on
// the session bus when there is one.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/Log.h"
#include "frontend/MessageHandler.h"
#include "frontend/dbus/NodeBus.h"
#include "service/ServiceCore.h"

class HeadlessApp : public MessageHandlerDelegate,
                    public std::enable_shared_from_this<HeadlessApp> {
public:
    // Exit codes of the process.
    enum ExitCode {
        kCleanStop = 0,
        kNoGateway = 2,
        kNotSignedIn = 3,
        // 4 was a failed registration; the node now registers again instead of ending.
        kRejected = 5,
        kDeleted = 6,
        kProfileSwitched = 7,
        kAccountDeleted = 8,
        kGatewayExit = 9,
        kAnotherNode = 10,  // another node owns the bus name in this session
    };

    // The progress lines kept for the bus's Progress: the most recent ones, a bounded number.
    static constexpr size_t kProgressLines = 1000;

    explicit HeadlessApp(ServiceCore::Settings settings);

    // The ManagedBy property from the environment: NodeInterface::kManagedBySystemd when a
    // systemd unit runs this process, else "". systemd gives a unit's processes $INVOCATION_ID,
    // and (since systemd 248) $SYSTEMD_EXEC_PID, the process it started; a process that merely
    // inherited both, as a shell in a terminal that runs as a user service does, is no unit's.
    static std::string ManagedBy(const char* invocationId, const char* execPid, pid_t self);

    // Runs the node on the calling (main) thread until a signal or an exit request; returns the
    // process exit code.
    int Run();

    void onUpdateStatus(const std::string& message, int type, const std::string& status) override;
    void onUpdateProgress(const std::string& user, const std::string& message, int type) override;
    void onTerminateAplication(ExitReason reason) override;
    void onDNDStatus(const std::string& status) override;

    // The D-Bus methods, on the main thread.
    NodeBus::Answer BusStart();
    NodeBus::Answer BusStop();
    NodeBus::Answer BusSetDnd(bool on);
    NodeBus::Answer BusQuit();
    std::vector<NodeInterface::ProgressEntry> BusProgress();

    // Any thread: the main thread runs it.
    void Post(std::function<void()> task);

private:
    // A status line at a level: to the journal when stderr is the journal, else to
    // stderr, behind a time stamp unless the line carries its own.
    void Print(Log::Level level, const std::string& line, bool stamp = true);
    void Command(const std::string& line);
    // Makes, initialises and starts the service; false (and no service) without an account.
    bool StartService();
    // Stops the service and records it stopped (service port "0"); the process runs on.
    void StopSession();
    // StopSession, then the end of the run.
    void StopService();
    bool Quitting();
    // The properties as they are now, to the bus.
    void Publish();
    // Runs the tasks handed to the main thread until the run ends.
    void RunTasks();
    // Lets the bus and the handler go; returns code.
    int Finish(int code);

    ServiceCore::Settings mSettings;
    const bool mJournal;
    MessageHandler mHandler;
    // Declared before the service: it is closed after the service has stopped, so no status event
    // reaches a closed bus.
    NodeBus mBus;
    NodeBus::Properties mProperties;
    std::deque<NodeInterface::ProgressEntry> mProgress;
    std::unique_ptr<ServiceCore> mService;
    std::mutex mLock;
    std::condition_variable mWake;
    std::deque<std::function<void()>> mTasks;
    bool mQuit = false;
    int mExitCode = kCleanStop;
};

// The front end for a home server without a desktop: status messages become time-stamped lines
// on stderr (or journal entries with a priority, when stderr is the journal), SIGINT/SIGTERM stop
// the node cleanly, and an exit request ends the process.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/Log.h"
#include "frontend/MessageHandler.h"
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
    };

    explicit HeadlessApp(ServiceCore::Settings settings);

    // Runs the node on the calling (main) thread until a signal or an exit request; returns the
    // process exit code.
    int Run();

    void onUpdateStatus(const std::string& message, int type, const std::string& status) override;
    void onUpdateProgress(const std::string& user, const std::string& message, int type) override;
    void onTerminateAplication(ExitReason reason) override;
    void onDNDStatus(const std::string& status) override;

    // Any thread: the main thread runs it.
    void Post(std::function<void()> task);

private:
    // A status line at a level: to the journal when stderr is the journal, else to
    // stderr, behind a time stamp unless the line carries its own.
    void Print(Log::Level level, const std::string& line, bool stamp = true);
    void Command(const std::string& line);
    void StopService();

    ServiceCore::Settings mSettings;
    const bool mJournal;
    MessageHandler mHandler;
    std::unique_ptr<ServiceCore> mService;
    std::mutex mLock;
    std::condition_variable mWake;
    std::deque<std::function<void()>> mTasks;
    bool mQuit = false;
    int mExitCode = kCleanStop;
};

#include "frontend/headless/HeadlessApp.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "foundation/LogOutput.h"
#include "foundation/StringUtil.h"
#include "foundation/Version.h"
#include "frontend/headless/Journal.h"

namespace {

// How much a status event matters: the ones that end the node and a refused gateway certificate
// are errors, a lost connection or a failed registration (both retried) a warning, the rest
// information.
Log::Level LevelOf(int type, const std::string& status) {
    switch (static_cast<ClientInfo>(type)) {
        case ClientInfo::Registration:
            return status == "failure" ? Log::Level::Warning : Log::Level::Info;  // retried
        case ClientInfo::Rejected:
        case ClientInfo::Deleted:
        case ClientInfo::ProfileSwitched:
        case ClientInfo::AccountDeleted:
        case ClientInfo::HostFileUnusable:
        case ClientInfo::CertificateError:
            return Log::Level::Error;
        case ClientInfo::NetworkOff:
            return Log::Level::Warning;
        case ClientInfo::Disconnected:
            return Log::Level::Notice;  // also the last line of a clean stop
        default:
            return Log::Level::Info;
    }
}

}  // namespace

HeadlessApp::HeadlessApp(ServiceCore::Settings settings)
    : mSettings(std::move(settings)), mJournal(Journal::StderrIsJournal()) {}

void HeadlessApp::Print(Log::Level level, const std::string& line, bool stamp) {
    Log::PrintConsole(level, line, mJournal, stamp);
}

void HeadlessApp::Post(std::function<void()> task) {
    {
        std::lock_guard lock(mLock);
        mTasks.push_back(std::move(task));
    }
    mWake.notify_one();
}

void HeadlessApp::onUpdateStatus(const std::string& message, int type, const std::string& status) {
    if (!message.empty()) Print(LevelOf(type, status), message);
}

void HeadlessApp::onUpdateProgress(const std::string&, const std::string& message, int) {
    // The line already starts with its own time stamp.
    Print(Log::Level::Info, message, false);
}

void HeadlessApp::onDNDStatus(const std::string& status) {
    Print(Log::Level::Info, status == "dnd-on" ? "Do not disturb: on" : "Do not disturb: off");
}

void HeadlessApp::onTerminateAplication(ExitReason reason) {
    switch (reason) {
        case ExitReason::Rejected:
            mExitCode = kRejected;
            break;
        case ExitReason::Deleted:
            mExitCode = kDeleted;
            break;
        case ExitReason::ProfileSwitched:
            mExitCode = kProfileSwitched;
            break;
        case ExitReason::AccountDeleted:
            mExitCode = kAccountDeleted;
            break;
        case ExitReason::GatewayExit:
            mExitCode = kGatewayExit;
            break;
    }
    StopService();
}

void HeadlessApp::StopService() {
    if (mService) {
        Print(Log::Level::Info, "Stopping...");
        mService->Stop();
        // What the tray front end does on Stop: the service port reads "0" while stopped, and the
        // user sees the disconnected state.
        mService->SetServicePort("0");
        mService->Notify(StatusEvent::Client(ClientInfo::Disconnected));
        mService.reset();
    } else {
        ServiceCore::WriteServicePort(mSettings, "0");
    }
    std::lock_guard lock(mLock);
    mQuit = true;
}

void HeadlessApp::Command(const std::string& line) {
    if (line.empty()) return;
    if (!mService) return;
    if (line == "dnd on" || line == "dnd off") {
        mService->HandleClientRequest(ClientRequest::Dnd, line == "dnd on" ? "dnd-on" : "dnd-off");
    } else if (line == "status") {
        mService->HandleClientRequest(ClientRequest::UserStatus);
    } else if (line == "stop") {
        StopService();
    } else {
        Print(Log::Level::Warning,
              "Unknown command: " + line + " (commands: dnd on, dnd off, status, stop)");
    }
}

int HeadlessApp::Run() {
    if (mSettings.gatewayUrl.empty()) {
        Print(Log::Level::Error,
              "No gateway is configured: build with QM_GATEWAY_HOST or run with --gateway-url");
        return kNoGateway;
    }
    // Signals go to one waiting thread only; every other thread of the process blocks them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    auto self = shared_from_this();
    mHandler.setMainQueue([self](std::function<void()> task) { self->Post(std::move(task)); });
    mHandler.setDelegate(self);

    mService = std::make_unique<ServiceCore>(mSettings);
    mService->SetStatusListener(
        [this](const StatusEvent& event) { mHandler.OnStatusEvent(event); });
    mService->Init();
    Print(Log::Level::Info, std::string("Quillmere Node ") + Version::kPackage +
                                " starting (application folder " + mService->AppDir() + ")");
    mService->Start();

    if (!mService->HasAccount()) {
        Print(Log::Level::Error,
              "Not signed in: no usable recent_login.json in " + mService->AppDir());
        mService.reset();
        mHandler.setDelegate({});
        return kNotSignedIn;
    }

    // One thread waits, without polling, for a stop signal, a command line on standard input, or
    // the end of the run.
    const int sigfd = signalfd(-1, &signals, SFD_CLOEXEC);
    const int quitfd = eventfd(0, EFD_CLOEXEC);
    std::thread input([self, sigfd, quitfd] {
        std::string pending;
        bool stdinOpen = true;
        for (;;) {
            pollfd fds[3] = {
                {quitfd, POLLIN, 0}, {sigfd, POLLIN, 0}, {stdinOpen ? 0 : -1, POLLIN, 0}};
            if (poll(fds, 3, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[0].revents) return;
            if (fds[1].revents) {
                signalfd_siginfo info;
                if (read(sigfd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
                    self->Post([self] { self->StopService(); });
            }
            if (fds[2].revents) {
                char buf[256];
                const ssize_t n = read(0, buf, sizeof buf);
                if (n <= 0) {
                    stdinOpen = false;  // no terminal or a closed pipe: no more commands
                    continue;
                }
                pending.append(buf, static_cast<size_t>(n));
                size_t eol;
                while ((eol = pending.find('\n')) != std::string::npos) {
                    std::string line = pending.substr(0, eol);
                    pending.erase(0, eol + 1);
                    StringUtil::Trim(line, " \t\r");
                    self->Post([self, line] { self->Command(line); });
                }
            }
        }
    });

    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mLock);
            mWake.wait(lock, [this] { return mQuit || !mTasks.empty(); });
            if (mTasks.empty()) break;
            task = std::move(mTasks.front());
            mTasks.pop_front();
        }
        task();
    }
    const uint64_t one = 1;
    if (write(quitfd, &one, sizeof one) < 0) {
        // The eventfd cannot be full; nothing else to do.
    }
    input.join();
    close(quitfd);
    close(sigfd);
    Print(Log::Level::Info, "Stopped");
    mHandler.setDelegate({});
    mHandler.setMainQueue({});
    return mExitCode;
}

#include "frontend/headless/HeadlessApp.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "foundation/LogOutput.h"
#include "foundation/StringUtil.h"
#include "foundation/Version.h"
#include "frontend/StatusMenuModel.h"
#include "frontend/dbus/NodeInterface.h"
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
    : mSettings(std::move(settings)), mJournal(Journal::StderrIsJournal()) {
    // Read once: the environment does not change while the node runs.
    mProperties.managedBy =
        ManagedBy(std::getenv("INVOCATION_ID"), std::getenv("SYSTEMD_EXEC_PID"), getpid());
}

std::string HeadlessApp::ManagedBy(const char* invocationId, const char* execPid, pid_t self) {
    if (!invocationId || !*invocationId) return "";
    // An older systemd sets no SYSTEMD_EXEC_PID: INVOCATION_ID alone then tells.
    if (execPid) {
        const char* end = execPid + std::strlen(execPid);
        long long pid = 0;
        const auto parsed = std::from_chars(execPid, end, pid);
        if (parsed.ec != std::errc() || parsed.ptr != end || pid != self) return "";
    }
    return NodeInterface::kManagedBySystemd;
}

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
    // A stopped service stays stopped, whatever its last events say.
    if (mService) {
        switch (static_cast<ClientInfo>(type)) {
            case ClientInfo::Registration:
            case ClientInfo::UserStatus:
                mProperties.registration = status;
                if (status == "registered") mProperties.state = NodeInterface::kStateOnline;
                break;
            // A reconnect after a loss ("Signing in...") leaves the node offline until it is
            // registered again: the failed attempts of an outage say nothing more, so
            // "connecting" would stand for the whole outage, and Start would be refused.
            case ClientInfo::NetworkOff:
            case ClientInfo::Disconnected:
            case ClientInfo::CertificateError:
                mProperties.state = NodeInterface::kStateOffline;
                break;
            default:
                break;
        }
    }
    Publish();
}

void HeadlessApp::onUpdateProgress(const std::string& user, const std::string& message, int type) {
    // The line already starts with its own time stamp.
    Print(Log::Level::Info, message, false);
    mProgress.push_back({user, message, static_cast<uint32_t>(type)});
    if (mProgress.size() > kProgressLines) mProgress.pop_front();
}

void HeadlessApp::onDNDStatus(const std::string& status) {
    Print(Log::Level::Info, status == "dnd-on" ? "Do not disturb: on" : "Do not disturb: off");
    if (status == "dnd-on" || status == "dnd-off") mProperties.dnd = status == "dnd-on";
    Publish();
}

void HeadlessApp::Publish() {
    if (mService) {
        // The name as the desktop client wrote it, percent-encoded; kept once known.
        std::string name;
        if (StatusMenuModel::PercentDecode(mService->HostDisplayName(), name) && !name.empty())
            mProperties.userName = name;
    }
    mBus.SetProperties(mProperties);
}

NodeBus::Answer HeadlessApp::BusStart() {
    if (Quitting()) return {NodeInterface::kErrorFailed, "the node is stopping"};
    if (mService && mProperties.state != NodeInterface::kStateOffline)
        return {NodeInterface::kErrorAlreadyRunning,
                "the node runs already (" + mProperties.state + ")"};
    // Offline, the service waits for its next reconnect; Start tries now, with a fresh one. The
    // old one stops first, and quietly: two service objects never run, and its stop is no
    // sign-off the user should hear of.
    std::unique_ptr<ServiceCore> old = std::move(mService);
    if (old) {
        Print(Log::Level::Info, "Starting again: the connection to the gateway was lost");
        old->SetStatusListener({});
        old->Stop();
        mProperties.state = NodeInterface::kStateStopped;
    }
    if (!StartService()) {
        // Nothing runs: the registry says so, as after a Stop. The old service knows where it
        // is, now that the sign-in record is gone.
        if (old) old->SetServicePort("0");
        Publish();
        return {NodeInterface::kErrorFailed, "not signed in: no usable recent_login.json in " +
                                                 ServiceCore::AppDirOf(mSettings)};
    }
    return {};
}

NodeBus::Answer HeadlessApp::BusStop() {
    if (!mService) return {NodeInterface::kErrorNotRunning, "the node is stopped already"};
    StopSession();
    return {};
}

NodeBus::Answer HeadlessApp::BusSetDnd(bool on) {
    if (!mService) return {NodeInterface::kErrorNotRunning, "the node is stopped"};
    // Only an online node has a gateway to ask; the request is not kept for later.
    if (mProperties.state != NodeInterface::kStateOnline)
        return {NodeInterface::kErrorNotOnline,
                "the node is not online (" + mProperties.state + "): try again once it is"};
    mService->HandleClientRequest(ClientRequest::Dnd, on ? "dnd-on" : "dnd-off");
    return {};
}

NodeBus::Answer HeadlessApp::BusQuit() {
    StopService();
    return {};
}

std::vector<NodeInterface::ProgressEntry> HeadlessApp::BusProgress() {
    return {mProgress.begin(), mProgress.end()};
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

bool HeadlessApp::StartService() {
    mService = std::make_unique<ServiceCore>(mSettings);
    mService->SetStatusListener([this](const StatusEvent& event) {
        // The signal goes first: the handler may wait before it returns (an exit event).
        mBus.EmitStatusEvent(event);
        mHandler.OnStatusEvent(event);
    });
    mService->Init();
    Print(Log::Level::Info, std::string("Quillmere Node ") + Version::kPackage +
                                " starting (application folder " + mService->AppDir() + ")");
    mService->Start();
    if (!mService->HasAccount()) {
        Print(Log::Level::Error,
              "Not signed in: no usable recent_login.json in " + mService->AppDir());
        mService.reset();
        return false;
    }
    mProperties.state = NodeInterface::kStateConnecting;
    mProperties.registration.clear();
    Publish();
    return true;
}

void HeadlessApp::StopSession() {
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
    mProperties.state = NodeInterface::kStateStopped;
    Publish();
}

void HeadlessApp::StopService() {
    StopSession();
    std::lock_guard lock(mLock);
    mQuit = true;
}

bool HeadlessApp::Quitting() {
    std::lock_guard lock(mLock);
    return mQuit;
}

void HeadlessApp::Command(const std::string& line) {
    if (line.empty()) return;
    if (line == "stop") {
        StopService();
    } else if (!mService && (line == "dnd on" || line == "dnd off" || line == "status")) {
        Print(Log::Level::Warning, "The node is stopped: " + line + " needs it running");
    } else if (line == "dnd on" || line == "dnd off") {
        mService->HandleClientRequest(ClientRequest::Dnd, line == "dnd on" ? "dnd-on" : "dnd-off");
    } else if (line == "status") {
        mService->HandleClientRequest(ClientRequest::UserStatus);
    } else {
        Print(Log::Level::Warning,
              "Unknown command: " + line + " (commands: dnd on, dnd off, status, stop)");
    }
}

int HeadlessApp::Finish(int code) {
    mBus.Close();
    // The handler's queue holds this object: let it go.
    mHandler.setDelegate({});
    mHandler.setMainQueue({});
    // What came in after the run ended (a late signal or line) holds this object too.
    std::lock_guard lock(mLock);
    mTasks.clear();
    return code;
}

void HeadlessApp::RunTasks() {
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

    // The bus first: a second node of this session ends before it starts a gateway session.
    std::string busDetail;
    // The service starts right after: a client that reads the state in between (the one that
    // activated the node by its call, say) must not take the node for stopped and call Start.
    mProperties.state = NodeInterface::kStateConnecting;
    // The methods run on this thread, which outlives the bus (Finish closes it).
    const NodeBus::Methods methods{[this] { return BusStart(); }, [this] { return BusStop(); },
                                   [this](bool on) { return BusSetDnd(on); },
                                   [this] { return BusQuit(); }, [this] { return BusProgress(); }};
    switch (mBus.Open(
        methods, [self](std::function<void()> task) { self->Post(std::move(task)); }, mProperties,
        busDetail)) {
        case NodeBus::Opened::Ok:
            break;
        case NodeBus::Opened::NameTaken:
            Print(Log::Level::Error, "Another Quillmere Node runs in this session (" + busDetail +
                                         " on the session bus); exiting");
            return Finish(kAnotherNode);
        case NodeBus::Opened::NoBus:
        case NodeBus::Opened::Failed:
            Print(Log::Level::Warning, "No D-Bus interface: " + busDetail +
                                           "; the node runs without it (quillmere-node status, "
                                           "dnd, stop and log cannot reach it)");
            break;
    }

    if (!StartService()) {
        return Finish(kNotSignedIn);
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

    RunTasks();
    // No call comes in any more; those that came in meanwhile are answered, to a bus that may be
    // gone (the run has ended, so they change nothing).
    mBus.Close();
    RunTasks();
    const uint64_t one = 1;
    if (write(quitfd, &one, sizeof one) < 0) {
        // The eventfd cannot be full; nothing else to do.
    }
    input.join();
    close(quitfd);
    close(sigfd);
    Print(Log::Level::Info, "Stopped");
    return Finish(mExitCode);
}

#include "frontend/headless/HeadlessApp.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "store/AppHost.h"
#include "store/AppUtil.h"

HeadlessApp::HeadlessApp(BramblecoveService::Settings settings) : mSettings(std::move(settings)) {}

void HeadlessApp::Print(const std::string& line) {
    const std::string stamped = AppUtil::GetTimeNow() + "  " + line + "\n";
    std::fputs(stamped.c_str(), stderr);
    std::fflush(stderr);
}

void HeadlessApp::Post(std::function<void()> task) {
    {
        std::lock_guard lock(mLock);
        mTasks.push_back(std::move(task));
    }
    mWake.notify_one();
}

void HeadlessApp::onUpdateStatus(const std::string& message, int type, const std::string& status) {
    mLastSubtype = type;
    if (!message.empty()) Print(message);
}

void HeadlessApp::onUpdateProgress(const std::string&, const std::string& message, int) {
    // The line already starts with its own time stamp.
    std::fputs((message + "\n").c_str(), stderr);
    std::fflush(stderr);
}

void HeadlessApp::onDNDStatus(const std::string& status) {
    Print(status == "dnd-on" ? "Do not disturb: on" : "Do not disturb: off");
}

void HeadlessApp::onTerminateAplication(bool) {
    switch (mLastSubtype) {
        case 2: mExitCode = kRegisterFailed; break;
        case 5: mExitCode = kRejected; break;
        case 6: mExitCode = kDeleted; break;
        case 7: mExitCode = kProfileSwitched; break;
        case 8: mExitCode = kAccountDeleted; break;
        default: mExitCode = kGatewayExit; break;
    }
    StopService();
}

void HeadlessApp::StopService() {
    if (mService) {
        Print("Stopping...");
        mService->Stop();
        // What the tray front end does on Stop: the service port reads "0" while stopped, and the
        // user sees the disconnected state.
        AppHost::Update("update-udpport-service", "0", nullptr);
        mService->SendUdp({{"type", 1}, {"subtype", 25}, {"status", ""}}, true);
        mService.reset();
        Print("Stopped");
    }
    std::lock_guard lock(mLock);
    mQuit = true;
}

int HeadlessApp::Run() {
    if (mSettings.gatewayUrl.empty()) {
        Print("No gateway is configured: build with QM_GATEWAY_HOST or run with --gateway-url");
        return kNoGateway;
    }
    // Signals go to one waiting thread only; every other thread of the process blocks them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    auto self = shared_from_this();
    MessageHandler& handler = MessageHandler::sharedInstance();
    handler.setMainQueue([self](std::function<void()> task) { self->Post(std::move(task)); });
    handler.setDelegate(self);

    mService = std::make_unique<BramblecoveService>(mSettings);
    mService->SetHandlerSink([](const std::string& envelope) { MessageHandler::sharedInstance().msgReceived(envelope); });
    mService->Init("127.0.0.1", 49150, true);
    Print("Quillmere Node " QM_VERSION " starting (application folder " + AppUtil::GetAppDir() + ")");
    mService->Start();

    json login;
    if (!AppUtil::GetLastLoginInfo(login) || JsonUtil::AsText(login["ccode"]).empty() ||
        JsonUtil::AsText(login["mobile"]).empty()) {
        Print("Not signed in: no usable recent_login.json in " + AppUtil::GetAppDir());
        mService.reset();
        handler.setDelegate({});
        return kNotSignedIn;
    }

    std::atomic<bool> ending{false};
    std::thread waiter([self, signals, &ending] {
        // Polls so that it also ends when the node stops by itself.
        const timespec slice{0, 200 * 1000 * 1000};
        while (!ending.load()) {
            if (sigtimedwait(&signals, nullptr, &slice) > 0) {
                self->Post([self] { self->StopService(); });
                return;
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
    ending = true;
    waiter.join();
    handler.setDelegate({});
    handler.setMainQueue({});
    return mExitCode;
}

// The front end's receiving end of the service channel: turns the service's status events into
// the texts the user sees, keeps a small registration state, turns exit events into exit
// requests, and hands the results to its delegate on the front end's main thread. No toolkit
// here: every front end owns one handler and is its delegate.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "service/StatusEvent.h"

// Why the node must end: the event that asked for it.
enum class ExitReason {
    Rejected,         // the phone rejected this node
    Deleted,          // the phone deleted this node
    ProfileSwitched,  // the account switched to another number
    AccountDeleted,   // the account was deleted
    GatewayExit,      // the service was told to exit
};

class MessageHandlerDelegate {
public:
    virtual ~MessageHandlerDelegate() = default;
    virtual void onUpdateStatus(const std::string& message, int type,
                                const std::string& status) = 0;
    virtual void onUpdateProgress(const std::string& user, const std::string& message,
                                  int type) = 0;
    virtual void onTerminateAplication(ExitReason reason) = 0;
    virtual void onDNDStatus(const std::string& status) = 0;
};

class MessageHandler {
public:
    // Runs a task on the front end's main thread, in the order tasks were handed over.
    using MainQueue = std::function<void(std::function<void()>)>;

    void setDelegate(std::weak_ptr<MessageHandlerDelegate> delegate);
    void setMainQueue(MainQueue queue);

    // The service's status events (its StatusListener): any thread.
    void OnStatusEvent(const StatusEvent& event);
    // A "<servicemsg>" envelope that arrives as text.
    void msgReceived(const std::string& text);

    void HandleClientInfo(const StatusEvent& event);
    void HandleDebugInfo(const StatusEvent& event);
    std::string HandleRegister(const std::string& status, const std::string& message);
    std::string HandleUserStatus(const std::string& status);

    void notifyClientInfo(const std::string& text, int type, const std::string& status);
    void notifyDebugInfo(const std::string& user, const std::string& message, int type);
    void notifyExitApp(ExitReason reason);
    void notifyDNDStatus(const std::string& status);

    bool LoggedIn() const { return mLoggedIn.load(); }
    int Status() const { return mStatus.load(); }

    // The pause before an exit request, so that the notice before it is posted first.
    void SetExitDelayMs(int ms) { mExitDelayMs = ms; }

private:
    void post(std::function<void(MessageHandlerDelegate&)> call);

    std::atomic<bool> mLoggedIn{false};
    std::atomic<int> mStatus{0};
    std::mutex mLock;  // guards the delegate and the queue; and the state rules of 2 and 42
    std::weak_ptr<MessageHandlerDelegate> mDelegate;
    MainQueue mQueue;
    std::atomic<int> mExitDelayMs{1000};
};

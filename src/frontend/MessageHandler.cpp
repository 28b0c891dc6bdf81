#include "frontend/MessageHandler.h"

#include <optional>

#include "foundation/Log.h"
#include "foundation/StringUtil.h"
#include "foundation/Thread.h"
#include "service/LocalChannel.h"
#include "store/JsonUtil.h"

namespace {
constexpr const char* kTag = "MessageHandler::";
// The gateway's certificate was not accepted: the network is not to blame.
const std::string kCertificateText = "Cannot verify the gateway's certificate";
}  // namespace

// Held weakly, so the handler does not keep its delegate alive. Tasks already queued reach the
// delegate that is set when they run.
void MessageHandler::setDelegate(std::weak_ptr<MessageHandlerDelegate> delegate) {
    std::lock_guard lock(mLock);
    mDelegate = std::move(delegate);
}

// An empty queue makes later notifications run directly on the calling thread.
void MessageHandler::setMainQueue(MainQueue queue) {
    std::lock_guard lock(mLock);
    mQueue = std::move(queue);
}

// Events of any other family are ignored.
void MessageHandler::OnStatusEvent(const StatusEvent& event) {
    if (event.family == MessageFamily::ClientInfo)
        HandleClientInfo(event);
    else if (event.family == MessageFamily::DebugInfo)
        HandleDebugInfo(event);
}

void MessageHandler::msgReceived(const std::string& text) {
    Log::Debug(kTag, "MsgReceived: data: %s\n", text);
    const auto message = LocalChannel::Unwrap(LocalChannel::Envelope::Service, text);
    if (!message) return;
    const auto event = StatusEvent::FromMessage(*message);
    if (!event) {
        Log::Warning(kTag, "MsgReceived: not a status message, dropped");
        return;
    }
    OnStatusEvent(*event);
}

std::string MessageHandler::HandleRegister(const std::string& status, const std::string& message) {
    if (status == "pending" || status == "success")
        return "Please authorize from registered mobile";
    if (status == "registered") {
        std::lock_guard lock(mLock);
        mLoggedIn = true;
        mStatus = 1;
        return "You are Online!!";
    }
    if (status == "failure") return base64_decode(message);
    return "";
}

std::string MessageHandler::HandleUserStatus(const std::string& status) {
    if (status == "pending" || status == "success")
        return "Please authorize from registered mobile";
    if (status == "registered") {
        std::lock_guard lock(mLock);
        if (mLoggedIn && mStatus == 1) return "";
        mLoggedIn = true;
        mStatus = 1;
        return "You are Online!!";
    }
    return "";
}

void MessageHandler::HandleClientInfo(const StatusEvent& event) {
    Log::Debug(kTag, "HandleClientInfo payload:%s", JsonUtil::Compact(event.ToMessage()));
    const std::string status = event.Status();
    std::string text;
    std::optional<ExitReason> exitAfter;
    const int delay = mExitDelayMs.load();
    switch (static_cast<ClientInfo>(event.subtype)) {
        case ClientInfo::Registration:
            // A failure is not the end: the session registers again after a while.
            text = HandleRegister(status, event.message.value_or(""));
            break;
        case ClientInfo::Authorized:
            text = "Node authorized successfully!";
            break;
        case ClientInfo::Rejected:
            text = "Node rejected from client! Exiting Node";
            exitAfter = ExitReason::Rejected;
            break;
        case ClientInfo::Deleted:
            text = "Node deleted from client!! Exiting Node";
            exitAfter = ExitReason::Deleted;
            break;
        case ClientInfo::ProfileSwitched:
            text = "Quillmere switched to another number! Exiting Node";
            exitAfter = ExitReason::ProfileSwitched;
            break;
        case ClientInfo::AccountDeleted:
            dWait(delay);
            text = "Delete account raised by client!, Exiting Node";
            exitAfter = ExitReason::AccountDeleted;
            break;
        case ClientInfo::Dnd:
            notifyDNDStatus(status);
            break;
        case ClientInfo::SigningIn:
            text = "Signing in...";
            break;
        case ClientInfo::NetworkOff:
        case ClientInfo::Disconnected:
        case ClientInfo::CertificateError: {
            if (event.Is(ClientInfo::CertificateError)) {
                const std::string reason = event.message.value_or("");
                text = kCertificateText + (reason.empty() ? "" : " (" + reason + ")");
            } else {
                text = event.Is(ClientInfo::NetworkOff) ? "Please check your network connection!!"
                                                        : "GW disconnected!";
            }
            std::lock_guard lock(mLock);
            mLoggedIn = false;
            mStatus = 2;
            break;
        }
        case ClientInfo::Exit:
            dWait(delay);
            notifyExitApp(ExitReason::GatewayExit);
            break;
        case ClientInfo::UserStatus:
            text = HandleUserStatus(status);
            break;
        case ClientInfo::HostFileUnusable:
            text = StringUtil::Format(
                "The host registry %s is empty or not valid JSON: it is left as it is, and "
                "this node hosts no collection until it is mended",
                event.message.value_or(""));
            break;
        case ClientInfo::SessionStarted:
            break;
    }
    notifyClientInfo(text, static_cast<int>(event.subtype), status);
    if (exitAfter) {
        dWait(delay);
        notifyExitApp(*exitAfter);
    }
}

void MessageHandler::HandleDebugInfo(const StatusEvent& event) {
    Log::Debug(kTag, "HandleDebugInfo payload:%s", JsonUtil::Compact(event.ToMessage()));
    const std::string now = StringUtil::TimeNow();
    std::string user, line;
    switch (static_cast<DebugInfo>(event.subtype)) {
        case DebugInfo::GatewayLookup:
            line = event.Status() == "success"
                       ? StringUtil::Format("Connected to Gateway: %s:%s", event.ip.value_or(""),
                                            event.port.value_or(""))
                       : "Failed to connect to Gateway";
            break;
        case DebugInfo::TurnDetails:
            line = StringUtil::Format("Received TurnDetails: %s:%s", event.ip.value_or(""),
                                      event.port.value_or(""));
            break;
        case DebugInfo::SyncThumbnails:
            user = event.remote.value_or("");
            line = StringUtil::Format("Sync Thumbnails to user: [%s], size: [%s]", user,
                                      event.size.value_or(""));
            break;
        case DebugInfo::SendingFile:
        case DebugInfo::Streaming:
        case DebugInfo::ReceivedFile:
            user = event.remote.value_or("");
            line = StringUtil::Format(
                event.Is(DebugInfo::SendingFile) ? "Sending File [%s], size: [%s]"
                : event.Is(DebugInfo::Streaming) ? "Streaming [%s], size: [%s]"
                                                 : "Received File [%s], size: [%s]",
                event.fname.value_or(""), event.size.value_or(""));
            break;
    }
    notifyDebugInfo(user, StringUtil::Format("%s: %s", now, line), static_cast<int>(event.subtype));
}

// Drops the call at once if no delegate is alive. The task captures this, so the handler must
// outlive every task it has queued.
void MessageHandler::post(std::function<void(MessageHandlerDelegate&)> call) {
    MainQueue queue;
    {
        std::lock_guard lock(mLock);
        if (mDelegate.expired()) return;
        // Copied so that the queue is invoked without the lock; a queue that runs its task
        // immediately would otherwise re-enter mLock.
        queue = mQueue;
    }
    // The delegate is looked up again when the task runs: it may be gone by then.
    auto task = [this, call = std::move(call)] {
        std::shared_ptr<MessageHandlerDelegate> delegate;
        {
            std::lock_guard lock(mLock);
            delegate = mDelegate.lock();
        }
        // The shared pointer keeps the delegate alive for the length of the call, which runs
        // unlocked so that the delegate may call back into the handler.
        if (delegate) call(*delegate);
    };
    if (queue)
        queue(std::move(task));
    else
        task();
}

void MessageHandler::notifyClientInfo(const std::string& text, int type,
                                      const std::string& status) {
    post([=](MessageHandlerDelegate& d) { d.onUpdateStatus(text, type, status); });
}

void MessageHandler::notifyDebugInfo(const std::string& user, const std::string& message,
                                     int type) {
    post([=](MessageHandlerDelegate& d) { d.onUpdateProgress(user, message, type); });
}

void MessageHandler::notifyExitApp(ExitReason reason) {
    post([reason](MessageHandlerDelegate& d) { d.onTerminateAplication(reason); });
}

void MessageHandler::notifyDNDStatus(const std::string& status) {
    post([=](MessageHandlerDelegate& d) { d.onDNDStatus(status); });
}

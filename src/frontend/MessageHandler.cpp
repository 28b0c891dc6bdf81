#include "frontend/MessageHandler.h"

#include <syslog.h>

#include "foundation/StringUtil.h"
#include "foundation/Thread.h"
#include "store/AppUtil.h"
#include "store/JsonUtil.h"

using nlohmann::json;

namespace {
constexpr const char* kTag = "MsgHandler::";

std::string compact(const json& v) { return JsonUtil::Compact(v); }

// "subtype" and "type" as unsigned 32-bit numbers; anything else reads as "no value".
bool number(const json& m, const char* key, uint32_t& out) {
    if (!m.is_object() || !m.contains(key) || !m[key].is_number_integer()) return false;
    out = static_cast<uint32_t>(m[key].get<int64_t>());
    return true;
}

std::string stringOr(const json& m, const char* key) {
    return m.is_object() && m.contains(key) && m[key].is_string() ? m[key].get<std::string>() : "";
}
}  // namespace

MessageHandler& MessageHandler::sharedInstance() {
    static MessageHandler instance;  // one-time initialisation is thread-safe
    return instance;
}

void MessageHandler::setDelegate(std::weak_ptr<MessageHandlerDelegate> delegate) {
    std::lock_guard lock(mLock);
    mDelegate = std::move(delegate);
}

void MessageHandler::setMainQueue(MainQueue queue) {
    std::lock_guard lock(mLock);
    mQueue = std::move(queue);
}

void MessageHandler::Reset() {
    std::lock_guard lock(mLock);
    mLoggedIn = false;
    mStatus = 0;
}

void MessageHandler::msgReceived(const std::string& text) {
    AppUtil::LogMe(kTag, "MsgReceived: data: %s\n", text);
    if (!StringUtil::Contains(text, "<servicemsg>")) return;
    const std::string payload = base64_decode(StringUtil::ExtractBetween(text, "<servicemsg>", "</servicemsg>"));
    AppUtil::LogMe(kTag, "MsgReceived: _payload: %s\n", payload);
    const json message = json::parse(payload, nullptr, false);
    uint32_t t = 0;
    if (message.is_discarded() || !number(message, "type", t)) {
        AppUtil::LogMe(kTag, "MsgReceived: not a status message, dropped");
        return;
    }
    if (t == 1)
        HandleClientInfo(message);
    else if (t == 2)
        HandleDebugInfo(message);
}

std::string MessageHandler::HandleRegister(const std::string& status, const std::string& message) {
    if (status == "pending" || status == "success") return "Please authorize from registered mobile";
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
    if (status == "pending" || status == "success") return "Please authorize from registered mobile";
    if (status == "registered") {
        std::lock_guard lock(mLock);
        if (mLoggedIn && mStatus == 1) return "";
        mLoggedIn = true;
        mStatus = 1;
        return "You are Online!!";
    }
    return "";
}

void MessageHandler::HandleClientInfo(const json& message) {
    syslog(LOG_INFO, "MsgHandler::HandleClientInfo payload:%s\n", compact(message).c_str());
    uint32_t s = 0;
    if (!number(message, "subtype", s)) {
        AppUtil::LogMe(kTag, "HandleClientInfo: no subtype, dropped");
        return;
    }
    const std::string status = stringOr(message, "status");
    std::string text;
    bool exitAfter = false;
    const int delay = mExitDelayMs.load();
    switch (s) {
        case 2:
            text = HandleRegister(status, stringOr(message, "message"));
            exitAfter = status == "failure";
            break;
        case 4:
            text = "Node authorized successfully!";
            break;
        case 5:
            text = "Node rejected from client! Exiting Node";
            exitAfter = true;
            break;
        case 6:
            text = "Node deleted from client!! Exiting Node";
            exitAfter = true;
            break;
        case 7:
            text = "Quillmere switched to another number! Exiting Node";
            exitAfter = true;
            break;
        case 8:
            dWait(delay);
            text = "Delete account raised by client!, Exiting Node";
            exitAfter = true;
            break;
        case 22:
            notifyDNDStatus(status);
            break;
        case 23:
            text = "Signing in...";
            break;
        case 24:
        case 25: {
            text = s == 24 ? "Please check your network connection!!" : "GW disconnected!";
            std::lock_guard lock(mLock);
            mLoggedIn = false;
            mStatus = 2;
            break;
        }
        case 26:
            dWait(delay);
            notifyExitApp();
            break;
        case 42:
            text = HandleUserStatus(status);
            break;
        default:
            break;
    }
    notifyClientInfo(text, static_cast<int>(s), status);
    if (exitAfter) {
        dWait(delay);
        notifyExitApp();
    }
}

void MessageHandler::HandleDebugInfo(const json& message) {
    syslog(LOG_INFO, "MsgHandler::HandleDebugInfo payload:%s\n", compact(message).c_str());
    uint32_t s = 0;
    if (!number(message, "subtype", s)) {
        AppUtil::LogMe(kTag, "HandleDebugInfo: no subtype, dropped");
        return;
    }
    const std::string status = stringOr(message, "status");
    const std::string now = AppUtil::GetTimeNow();
    auto textOf = [&](const char* key) {
        return message.contains(key) ? JsonUtil::RemoveQuotes(compact(message[key])) : std::string();
    };
    std::string user, line;
    switch (s) {
        case 1:
            line = status == "success" ? StringUtil::Format("Connected to Gateway: %s:%s", textOf("ip"), textOf("port"))
                                       : "Failed to connect to Gateway";
            break;
        case 3:
            line = StringUtil::Format("Received TurnDetails: %s:%s", textOf("ip"), textOf("port"));
            break;
        case 27:
            user = stringOr(message, "remote");
            line = StringUtil::Format("Sync Thumbnails to user: [%s], size: [%s]", user, stringOr(message, "size"));
            break;
        case 28:
        case 29:
            user = stringOr(message, "remote");
            line = StringUtil::Format(s == 28 ? "Sending File [%s], size: [%s]" : "Streaming [%s], size: [%s]",
                                      stringOr(message, "fname"), stringOr(message, "size"));
            break;
        default:
            break;
    }
    notifyDebugInfo(user, StringUtil::Format("%s: %s", now, line), static_cast<int>(s));
}

void MessageHandler::post(std::function<void(MessageHandlerDelegate&)> call) {
    MainQueue queue;
    {
        std::lock_guard lock(mLock);
        if (mDelegate.expired()) return;
        queue = mQueue;
    }
    // The delegate is looked up again when the task runs: it may be gone by then.
    auto task = [this, call = std::move(call)] {
        std::shared_ptr<MessageHandlerDelegate> delegate;
        {
            std::lock_guard lock(mLock);
            delegate = mDelegate.lock();
        }
        if (delegate) call(*delegate);
    };
    if (queue)
        queue(std::move(task));
    else
        task();
}

void MessageHandler::notifyClientInfo(const std::string& text, int type, const std::string& status) {
    post([=](MessageHandlerDelegate& d) { d.onUpdateStatus(text, type, status); });
}

void MessageHandler::notifyDebugInfo(const std::string& user, const std::string& message, int type) {
    post([=](MessageHandlerDelegate& d) { d.onUpdateProgress(user, message, type); });
}

void MessageHandler::notifyExitApp() {
    post([](MessageHandlerDelegate& d) { d.onTerminateAplication(false); });
}

void MessageHandler::notifyDNDStatus(const std::string& status) {
    post([=](MessageHandlerDelegate& d) { d.onDNDStatus(status); });
}

#include "gateway/GatewaySession.h"

#include <algorithm>

#include "foundation/CallbackGate.h"
#include "foundation/Log.h"
#include "foundation/StringUtil.h"
#include "foundation/Version.h"
#include "gateway/CryptUtil.h"
#include "store/AccountSession.h"
#include "store/FileTypes.h"
#include "store/FileUtil.h"
#include "store/NetworkStatus.h"

namespace {
constexpr const char* kTag = "GatewaySession::";
constexpr const char* kLookupFrame =
    "<getgateway><hs>true</hs><device>mac</device></getgateway>\r\n\r\n";
}  // namespace

// The node's sender: enciphers with the payload key and writes to the session's socket.
class GatewaySession::SocketSender : public GatewaySender {
public:
    explicit SocketSender(GatewaySession& sdk) : mSdk(sdk) {}
    bool SendDocument(const std::string& action, const std::string& document) override {
        const std::string frame = GatewayRequests::Frame(document, mSdk.Key());
        if (frame.empty()) {
            // Without a payload key nothing may leave the node: the gateway could not read it.
            Log::Warning(kTag, "Send: not sent, no payload key: [%s]", action);
            return false;
        }
        auto socket = mSdk.Socket();
        if (!socket) {
            Log::Warning(kTag, "Send: not sent, no socket: [%s]", action);
            return false;
        }
        socket->Send(frame);
        return true;
    }

private:
    GatewaySession& mSdk;
};

GatewaySession::GatewaySession(AccountSession& account, TimerService& timers,
                               NetworkStatus* network, GatewayEvents events,
                               std::unique_ptr<GatewaySender> sender)
    : mAccount(account),
      mNetwork(network),
      mEvents(std::move(events)),
      mSender(sender ? std::move(sender) : std::make_unique<SocketSender>(*this)),
      mRequests(*mSender, account.Self()) {
    Log::Notice(kTag, "Constructor: BUILD_VERSION: %s", std::string(Version::kBuild));
    mNetworkCheckTimer = timers.Make("CheckNetworkTimer", [this] { CheckNetwork(); });
    mReconnectTimer = timers.Make("GWReconnectTimer", [this] { CheckNetwork(); });
    mMetadataTimer =
        timers.Make("GenMetadataTimer", [this] { mAccount.Collections().GenerateFullMetaData(); });
    mServerKATimer = timers.Make("ServerKATimer", [this] {
        Log::Warning(kTag, "TimerCB: ServerKA NOT received, closing connection with GW");
        if (auto socket = Socket()) socket->Close();
    });
    mRegisterRetryTimer = timers.Make("RegisterRetryTimer", [this] {
        Log::Debug(kTag, "TimerCB: registering again after a failure");
        SendRegisterRequest();
    });
}

GatewaySession::~GatewaySession() {
    Log::Debug(kTag, "Destructor: entry");
    {
        std::lock_guard lock(mLock);
        mEnded = true;  // a timer callback that is restarting the session now starts nothing
    }
    Stop();
    {
        // A stop that a socket callback began on another thread finishes first.
        std::unique_lock lock(mLock);
        mStopDone.wait(lock, [this] { return mStopping == 0; });
    }
    mNetworkCheckTimer.reset();
    mReconnectTimer.reset();
    mMetadataTimer.reset();
    mServerKATimer.reset();
    mRegisterRetryTimer.reset();
    Log::Debug(kTag, "Destructor: exit");
}

std::shared_ptr<WebSocket> GatewaySession::Socket() {
    std::lock_guard lock(mLock);
    return mWebSocket;
}

std::string GatewaySession::Key() {
    std::lock_guard lock(mLock);
    return mKey;
}

// --- lifecycle --------------------------------------------------------------------------------

void GatewaySession::Start(const std::string& url) {
    Log::Debug(kTag, "Start: entry, url: [%s]", url);
    // A start while the previous session still holds its queue and socket releases them first.
    Stop();
    auto fifo = std::make_unique<Fifo>();
    fifo->mName = "BC FIFO";
    fifo->Start();
    FileTypes::LoadMimes();
    auto socket = std::make_shared<WebSocket>();
    {
        std::lock_guard lock(mLock);
        if (mEnded || !mStopped) {
            // Ending, or another thread started the session meanwhile: this start is void.
            Log::Debug(kTag, "Start: exit, session %s", mEnded ? "ended" : "already started");
            return;
        }
        mStopped = false;
        mFifo = std::move(fifo);
        mWebSocket = socket;
    }
    std::string error;
    SocketEvents events;
    events.onStatus = [this](sock_status status, const std::string& detail) {
        OnSocketStatus(status, detail);
    };
    events.onText = [this](const std::string& text) { MsgReceived(text, true); };
    events.onBinary = [this](const unsigned char* bytes, int length) {
        MsgReceived(bytes, length);
    };
    if (!socket->Open(url, std::move(events), error)) {
        OnSocketStatus(SOCK_ERROR, error);
        return;
    }
    std::string ip = mNetwork ? mNetwork->LocalAddress() : "";
    {
        std::lock_guard lock(mLock);
        mLocalIP = ip;
    }
    Log::Debug(kTag, "Start: exit");
}

void GatewaySession::Stop() {
    std::unique_ptr<Fifo> fifo;
    std::shared_ptr<WebSocket> socket;
    {
        std::lock_guard lock(mLock);
        if (mStopped) return;
        mStopped = true;
        ++mStopping;
        mKey.clear();  // the next socket looks its gateway up again and gets a new key
        fifo = std::move(mFifo);
        socket = std::move(mWebSocket);
    }
    Log::Debug(kTag, "Stop: entry");
    mMetadataTimer->Stop();
    mServerKATimer->Stop();
    // The socket first, so that no frame is posted any more; then "BC FIFO" is joined: a handler
    // that is running finishes first, pending frames are freed.
    socket.reset();
    fifo.reset();
    // After the queue: a failure answer handled until now may have armed it. The next session's
    // lookup arms it again for the time left (DeferRegistration).
    mRegisterRetryTimer->Stop();
    Log::Debug(kTag, "Stop: exit");
    {
        std::lock_guard lock(mLock);
        --mStopping;
    }
    mStopDone.notify_all();
}

void GatewaySession::Register() {
    const nlohmann::json client = mAccount.Hosts().GetRecentClient();
    Log::Debug(kTag, "Register: client: %s", JsonUtil::Compact(client));
    std::string udid;
    if (client.is_object() && client.contains("udid") && !JsonUtil::AsText(client["udid"]).empty())
        udid = JsonUtil::AsText(client["udid"]);
    else
        udid = StringUtil::Guid();
    Account& self = mAccount.Self();
    self.SetUdid(udid);
    const std::string display = self.DisplayName();
    {
        std::lock_guard lock(mLock);
        mAuthInfo = {{"ccode", self.Ccode()},
                     {"mobile", self.Mobile()},
                     {"display_name", display},
                     {"mailid", ""},
                     {"udid", udid},
                     {"status", "idle"}};
    }
    SendRegisterRequest();
}

void GatewaySession::SendRegisterRequest() {
    // The node registers without an e-mail address.
    mRequests.SendRegister("", mAccount.Self().DisplayName(), "web", "win", Version::kClient, "01");
}

bool GatewaySession::DeferRegistration() {
    uint64_t due;
    {
        std::lock_guard lock(mLock);
        if (mRegisterRetryMs == 0) return false;
        due = mRegisterDueAt;
    }
    // A gateway that drops the node after each failure is asked no more often than one that
    // keeps it connected.
    const uint64_t now = TimerService::Now();
    if (now >= due) return false;
    const int left = static_cast<int>(due - now);
    Log::Debug(kTag, "Register: after a failure, registering again in %d s", left / 1000);
    mRegisterRetryTimer->Start(left, TimerMode::OneShot);
    return true;
}

int GatewaySession::RegisterRetryMs() {
    std::lock_guard lock(mLock);
    return mRegisterRetryMs;
}

void GatewaySession::ReportRegistration(const std::string& status, const std::string& message) {
    if (status != "failure") {
        {
            std::lock_guard lock(mLock);
            mRegisterRetryMs = 0;
        }
        mRegisterRetryTimer->Stop();
        Report(GwResponse::Registration, status, message);
        return;
    }
    // A failure may pass (the gateway or the account not ready): the node tries again, less and
    // less often, and tells the user once per run of failures. Definitive refusals come as
    // actions of their own (rejected, deleted, unregistered).
    bool first;
    int delay;
    {
        std::lock_guard lock(mLock);
        first = mRegisterRetryMs == 0;
        mRegisterRetryMs =
            first ? kRegisterRetryFirstMs : std::min(mRegisterRetryMs * 2, kRegisterRetryMaxMs);
        delay = mRegisterRetryMs;
        mRegisterDueAt = TimerService::Now() + static_cast<uint64_t>(delay);
    }
    Log::Warning(kTag, "Registration failed, registering again in %d s", delay / 1000);
    mRegisterRetryTimer->Start(delay, TimerMode::OneShot);
    if (first) Report(GwResponse::Registration, status, message);
}

void GatewaySession::Login() {
    mRequests.SendLogin("hs", "win");
}

void GatewaySession::Unregister() {
    mRequests.SendUnregister();
}

void GatewaySession::Authorize(const std::string& emailid, const std::string& dispname,
                               const std::string& givendevice, const std::string& authcode) {
    mRequests.SendAuthorize(emailid, dispname, givendevice, authcode);
}

void GatewaySession::SendWebServerRequestViaGW(const std::string& req) {
    Log::Debug(kTag, "SendWebServerRequestViaGW: req: %s", req);
    mRequests.SendWebServerRequestViaGW(req);
    Log::Info(kTag, "SendWebServerRequestViaGW: req: %s SENT", req);
}

void GatewaySession::SendDndHomeServer(bool on) {
    mRequests.SendDndHomeServer(on);
}

std::string GatewaySession::GetUserStatus() {
    nlohmann::json auth;
    {
        std::lock_guard lock(mLock);
        auth = mAuthInfo;
    }
    Log::Info(kTag, "GetUserStatus: mAuthInfo: [%s]\n", JsonUtil::Compact(auth));
    // The registration state ("idle", "pending", "registered", ...); empty before registering.
    return auth.is_object() && auth.contains("status") ? JsonUtil::AsText(auth["status"]) : "";
}

bool GatewaySession::IsDnd() {
    std::lock_guard lock(mLock);
    return mDnd;
}

TurnInfo GatewaySession::GetTurnInfo() {
    std::lock_guard lock(mLock);
    return mTurnInfo;
}

void GatewaySession::CheckNetwork() {
    const bool pending = mNetworkCheckTimer->IsArmed();
    Log::Debug(kTag, "CheckNetwork: entry, check pending: %d", pending ? 1 : 0);
    if (pending) return;
    const NetworkStatus::Internet internet = NetworkStatus::Ask(mNetwork);
    if (HoldsReconnect(internet)) {
        Log::Debug(kTag, "CheckNetwork: addtimer");
        mNetworkCheckTimer->Start(kNetworkCheckMs, TimerMode::OneShot);
        Tell(mEvents.onNetworkError);
    } else {
        // A server whose connectivity check is blocked would otherwise never come back.
        if (internet != NetworkStatus::Internet::Reachable)
            Log::Info(kTag, "CheckNetwork: network state unclear, trying the gateway");
        const bool reconnectPending = mReconnectTimer->IsArmed();
        Log::Notice(kTag,
                    "CheckNetwork: connected, notify OnNetworkAvailable, reconnect pending: %d",
                    reconnectPending ? 1 : 0);
        if (!reconnectPending) {
            bool reconnecting = false;
            Tell(mEvents.onNetworkAvailable, reconnecting);
            if (reconnecting) mReconnectTimer->Start(kReconnectMs, TimerMode::OneShot);
        }
    }
    Log::Debug(kTag, "CheckNetwork: exit");
}

bool GatewaySession::HoldsReconnect(NetworkStatus::Internet internet) {
    return internet == NetworkStatus::Internet::Unreachable;
}

// --- socket -----------------------------------------------------------------------------------

void GatewaySession::OnSocketStatus(sock_status status, const std::string& detail) {
    if (status == SOCK_OPEN) {
        Log::Notice(kTag, "onOpen: Websocket connection opened successfully");
        mReconnectTimer->Stop();
        Log::Debug(kTag, "Sending(websock): %s", std::string(kLookupFrame));
        // The lookup is the one frame sent in clear: the payload key comes from its answer.
        if (auto socket = Socket()) socket->Send(kLookupFrame);
    } else if (status == SOCK_CLOSED) {
        Log::Info(kTag, "onClosed: connection closed");
        mServerKATimer->Stop();
        // Last: the service may end this session from here, and nothing of it is touched after.
        Tell(mEvents.onConnectionClosed);
    } else {
        Log::Warning(kTag, "onError: Connection failed error: %s", detail);
        std::string reason;
        if (WebSocket::IsCertificateError(detail, &reason))
            Tell(mEvents.onCertificateError, reason);
        else
            Tell(mEvents.onNetworkError);
    }
}

void GatewaySession::MsgReceived(const std::string& text, bool isText) {
    if (isText) HandleWebSocketData(text);
}

void GatewaySession::MsgReceived(const unsigned char*, int) {
    Log::Info(kTag, "Received binary data\n");
}

bool GatewaySession::DecodeFrame(const std::string& text, const std::string& key,
                                 std::string& payload) {
    payload.clear();
    const bool lookup = StringUtil::Contains(text, "<getgateway>");
    if (key.empty()) {
        // Before the payload key exists only the lookup answer can be read: it comes in clear.
        if (lookup) {
            payload = text;
            return true;
        }
        Log::Warning(kTag, "HandleWebSocketData: no payload key yet, frame dropped");
        return false;
    }
    if (lookup) {
        // Once the key exists nothing is accepted in clear, whatever it says.
        Log::Warning(kTag, "HandleWebSocketData: clear lookup frame after the key exists, dropped");
        return false;
    }
    const std::string cipher =
        base64_decode(StringUtil::ExtractBetween(text, "<payload>", "</payload>"));
    int length = 0;
    if (!CryptUtil::DecryptData(cipher, key, payload, length)) payload.clear();
    Log::Debug(kTag, "HandleWebSocketData: inLen [%d], outLen: %d", static_cast<int>(cipher.size()),
               static_cast<int>(payload.size()));
    return true;
}

void GatewaySession::HandleWebSocketData(const std::string& text) {
    const std::string tid = StringUtil::ExtractBetween(text, "<tid>", "</tid>");
    std::string payload;
    if (!DecodeFrame(text, Key(), payload)) return;
    std::lock_guard lock(mLock);
    // Frames that arrive between Stop and the next Start have no queue and are dropped.
    // The queue is joined in Stop, which the destructor calls: a job never outlives this object.
    if (mFifo)
        mFifo->Post([this, payload = std::move(payload), tid] { HandleFrame(tid, payload); });
}

// --- queue ------------------------------------------------------------------------------------

void GatewaySession::HandleFrame(const std::string& tid, const std::string& payload) {
    Log::Debug(kTag, "Callback: entry, tid: %s", tid);
    // A handler that meets input it cannot use abandons that one message.
    if (!CallGuarded(kTag, "ParseWebSocketData", [&] { ParseWebSocketData(tid, payload); }))
        Log::Warning(kTag, "ParseWebSocketData[%s]: dropped", tid);
    Log::Debug(kTag, "Callback: exit[%s]", tid);
}

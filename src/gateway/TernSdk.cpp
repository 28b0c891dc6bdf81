#include "gateway/TernSdk.h"

#include "foundation/StringUtil.h"
#include "gateway/CryptUtil.h"
#include "gateway/WSRequest.h"
#include "store/AppHost.h"
#include "store/AppUtil.h"
#include "store/CollectionUtil.h"
#include "store/FileUtil.h"

namespace {
constexpr const char* kTag = "TernSdk::";
constexpr const char* kLookupFrame = "<getgateway><hs>true</hs><device>mac</device></getgateway>\r\n\r\n";
}  // namespace

std::mutex TernSdk::sInstanceLock;
TernSdk* TernSdk::sInstance = nullptr;
std::mutex TernSdk::sStaticLock;
bool TernSdk::sRunAsService = false;
_CONTACT_INFO_ TernSdk::sSelf;
std::string TernSdk::sSelfMobile;
std::string TernSdk::sSelfMobileMD5;
_USER_PRIVILEGE_ TernSdk::sPrivilege;

TernSdk* TernSdk::GetInstance() {
    std::lock_guard lock(sInstanceLock);
    if (sInstance == nullptr) sInstance = new TernSdk();
    return sInstance;
}

TernSdk* TernSdk::Instance() {
    std::lock_guard lock(sInstanceLock);
    return sInstance;
}

void TernSdk::DelInstance() {
    AppUtil::LogMe(kTag, "DelInstance: entry");
    TernSdk* inst;
    {
        std::lock_guard lock(sInstanceLock);
        inst = sInstance;
        sInstance = nullptr;
    }
    delete inst;
    AppUtil::LogMe(kTag, "DelInstance: exit");
}

TernSdk::TernSdk() {
    AppUtil::LogMe(kTag, "Constructor: entry: BUILD_VERSION[mfc]: %s\n", kBuildVersion);
    AppUtil::LogMe(kTag, "Constructor: exit");
}

TernSdk::~TernSdk() {
    AppUtil::LogMe(kTag, "Destructor: entry");
    Stop();
    std::string check, reconnect;
    {
        std::lock_guard lock(mLock);
        check = std::move(mNetworkCheckTimer);
        reconnect = std::move(mReconnectTimer);
        mNetworkCheckTimer.clear();
        mReconnectTimer.clear();
    }
    GlobalTimer::DelTimer(check);
    GlobalTimer::DelTimer(reconnect);
    // Waits for a timer callback that is still running on this object, then ends the timers.
    GlobalTimer::Done();
    AppUtil::LogMe(kTag, "Destructor: exit");
}

// --- identity and limits, shared by every thread ----------------------------------------------

_CONTACT_INFO_ TernSdk::GetSelf() {
    std::lock_guard lock(sStaticLock);
    return sSelf;
}

std::string TernSdk::GetSelfMobile() {
    std::lock_guard lock(sStaticLock);
    return sSelfMobile;
}

std::string TernSdk::GetSelfMobileMd5() {
    std::lock_guard lock(sStaticLock);
    return sSelfMobileMD5;
}

bool TernSdk::IsSelfMobile(const std::string& text) {
    std::lock_guard lock(sStaticLock);
    return text == sSelfMobile;
}

void TernSdk::SetSelf(const _CONTACT_INFO_& self) {
    std::string mobileText = "+" + self.ccode + self.mobile;
    std::string md5 = StringUtil::Md5(mobileText);
    std::lock_guard lock(sStaticLock);
    sSelf = self;
    sSelfMobile = std::move(mobileText);
    sSelfMobileMD5 = std::move(md5);
}

_USER_PRIVILEGE_ TernSdk::GetPrivilege() {
    std::lock_guard lock(sStaticLock);
    return sPrivilege;
}

bool TernSdk::RunAsService() {
    std::lock_guard lock(sStaticLock);
    return sRunAsService;
}

// --- lifecycle --------------------------------------------------------------------------------

void TernSdk::Init(const std::string& name, bool runAsService, const std::string& appDataDir) {
    {
        std::lock_guard lock(sStaticLock);
        sRunAsService = runAsService;
    }
    std::string dataDir = runAsService ? appDataDir : "";
    if (!runAsService) AppUtil::LogMe(kTag, "Check how to find sandbox folder\n");
    const std::string appDir = dataDir + "/" + name + "/";
    {
        std::lock_guard lock(mLock);
        mAppDir = appDir;
    }
    AppUtil::SetAppDir(appDir);
}

void TernSdk::SetAppDir(const std::string& dir) {
    {
        std::lock_guard lock(mLock);
        mAppDir = dir;
    }
    AppUtil::SetAppDir(dir);
}

void TernSdk::Start(const std::string& url, TernSdkCB* cb) {
    AppUtil::LogMe(kTag, "Start: entry, url: [%s], cb: [%p]", url, static_cast<void*>(cb));
    // A start while the previous session still holds its queue and socket releases them first.
    Stop();
    auto fifo = std::make_unique<Fifo>();
    fifo->mName = "BC FIFO";
    fifo->Callback(this);
    fifo->Start();
    GlobalTimer::Init();
    FileUtil::LoadMimes();
    AppUtil::SetUICB(cb);
    WebSocket* socket = WebSocket::GetInstance();
    {
        std::lock_guard lock(mLock);
        mStopped = false;
        mFifo = std::move(fifo);
        mCallback = cb;
        mWebSocket = socket;
    }
    socket->Open(url, this);
    std::string ip = AppUtil::GetLocalIP();
    {
        std::lock_guard lock(mLock);
        mLocalIP = ip;
    }
    AppUtil::LogMe(kTag, "Start: exit");
}

void TernSdk::Stop() {
    std::unique_ptr<Fifo> fifo;
    WebSocket* socket = nullptr;
    std::string metadataTimer, kaTimer;
    {
        std::lock_guard lock(mLock);
        if (mStopped) return;
        mStopped = true;
        metadataTimer = mMetadataTimer;
        kaTimer = mServerKATimer;
        fifo = std::move(mFifo);
        socket = mWebSocket;
        mWebSocket = nullptr;
    }
    AppUtil::LogMe(kTag, "Stop: entry");
    GlobalTimer::DelTimer(metadataTimer);
    GlobalTimer::DelTimer(kaTimer);
    // Joins "BC FIFO": a handler that is running finishes first; pending frames are freed.
    fifo.reset();
    if (socket != nullptr) WebSocket::DelInstance();
    AppUtil::LogMe(kTag, "Stop: exit");
}

void TernSdk::SetSelfInfo(const std::string& ccode, const std::string& mobile, const std::string& mailid,
                          const std::string& displayname) {
    {
        std::lock_guard lock(mLock);
        mCcode = ccode;
        mMobile = mobile;
        mDisplayName = displayname;
        mMailId = mailid;
    }
    std::lock_guard lock(sStaticLock);
    sSelf.ccode = ccode;
    sSelf.mobile = mobile;
    sSelf.displayName = displayname;
}

void TernSdk::Register() {
    const nlohmann::json client = AppHost::GetRecentClient();
    AppUtil::LogMe(kTag, "Register: client: %s", JsonUtil::Compact(client));
    std::string udid;
    if (client.is_object() && client.contains("udid") && !JsonUtil::AsText(client["udid"]).empty())
        udid = JsonUtil::AsText(client["udid"]);
    else
        udid = AppUtil::GUID();
    std::string ccode, mobile, display, mail, appDir;
    {
        std::lock_guard lock(mLock);
        mUdid = udid;
        ccode = mCcode;
        mobile = mMobile;
        display = mDisplayName;
        mail = mMailId;
        appDir = mAppDir;
        mAuthInfo = {{"ccode", ccode}, {"mobile", mobile}, {"display_name", display},
                     {"mailid", mail}, {"udid", udid}, {"status", "idle"}};
    }
    SetSelf({udid, ccode, mobile, display});
    WSRequest::SetSelfInfo(udid, ccode, mobile);
    const std::string userDir = appDir + GetSelfMobileMd5() + "/";
    {
        std::lock_guard lock(mLock);
        mUserDir = userDir;
    }
    AppUtil::SetUserDir(userDir);
    WSRequest::SendRegister(mail, display, "web", "win", kClientVersion, "01");
}

void TernSdk::Login() { WSRequest::SendLogin("hs", "win"); }

void TernSdk::Unregister() { WSRequest::SendUnregister(); }

void TernSdk::Authorize(const std::string& emailid, const std::string& dispname, const std::string& givendevice,
                        const std::string& authcode) {
    WSRequest::SendAuthorize(emailid, dispname, givendevice, authcode);
}

void TernSdk::SendWebServerRequestViaGW(const std::string& req) {
    AppUtil::LogMe(kTag, "SendWebServerRequestViaGW: req: %s", req);
    WSRequest::SendWebServerRequestViaGW(req);
    AppUtil::LogMe(kTag, "SendWebServerRequestViaGW: req: %s SENT", req);
}

std::string TernSdk::GetUserStatus() {
    nlohmann::json auth;
    {
        std::lock_guard lock(mLock);
        auth = mAuthInfo;
    }
    AppUtil::LogMe(kTag, "GetUserStatus: mAuthInfo: [%s]\n", JsonUtil::Compact(auth));
    // The registration state ("idle", "pending", "registered", ...); empty before registering.
    return auth.is_object() && auth.contains("status") ? JsonUtil::AsText(auth["status"]) : "";
}

bool TernSdk::IsDnd() {
    std::lock_guard lock(mLock);
    return mDnd;
}

_TURN_INFO_ TernSdk::GetTurnInfo() {
    std::lock_guard lock(mLock);
    return mTurnInfo;
}

void TernSdk::SetCallback(TernSdkCB* cb) {
    std::lock_guard lock(mLock);
    mCallback = cb;
}

TernSdkCB* TernSdk::Cb() {
    std::lock_guard lock(mLock);
    return mCallback;
}

void TernSdk::CheckNetwork() {
    std::string pending;
    {
        std::lock_guard lock(mLock);
        pending = mNetworkCheckTimer;
    }
    AppUtil::LogMe(kTag, "CheckNetwork: entry, timer: %s", pending);
    if (pending.empty()) {
        const int ret = AppUtil::IsNetworkAvailable();
        AppUtil::LogMe(kTag, "CheckNetworkAvailable: ret: %d", ret);
        TernSdkCB* cb = Cb();
        if (ret != 0) {
            AppUtil::LogMe(kTag, "CheckNetwork: addtimer");
            {
                std::lock_guard lock(mLock);
                mNetworkCheckTimer = "CheckNetworkTimer";
            }
            GlobalTimer::AddTimer(this, "CheckNetworkTimer", kNetworkCheckMs, ZTIMER_ONESHOT);
            if (cb) cb->OnNetworkError();
        } else {
            std::string check, reconnect;
            {
                std::lock_guard lock(mLock);
                check = mNetworkCheckTimer;
                reconnect = mReconnectTimer;
            }
            AppUtil::LogMe(kTag,
                           "CheckNetwork: connected, notify OnNetworkAvailable, mNetworkCheckTimer: [%s], "
                           "mReconnectTimer: [%s]",
                           check, reconnect);
            if (reconnect.empty()) {
                bool reconnecting = false;
                if (cb) cb->OnNetworkAvailable(reconnecting);
                if (reconnecting) {
                    {
                        std::lock_guard lock(mLock);
                        mReconnectTimer = "GWReconnectTimer";
                    }
                    GlobalTimer::AddTimer(this, "GWReconnectTimer", kReconnectMs, ZTIMER_ONESHOT);
                }
            }
        }
    }
    AppUtil::LogMe(kTag, "CheckNetwork: exit");
}

// --- socket -----------------------------------------------------------------------------------

void TernSdk::OnSocketStatus(sock_status status, const std::string& detail) {
    if (status == SOCK_OPEN) {
        AppUtil::LogMe(kTag, "onOpen: Websocket connection opened successfully");
        std::string reconnect;
        WebSocket* socket;
        {
            std::lock_guard lock(mLock);
            reconnect = std::move(mReconnectTimer);
            mReconnectTimer.clear();
            socket = mWebSocket;
        }
        GlobalTimer::DelTimer(reconnect);
        AppUtil::LogMe(kTag, "Sending(websock): %s", std::string(kLookupFrame));
        if (socket) WebSocket::SendToCurrent(kLookupFrame);
    } else if (status == SOCK_CLOSED) {
        AppUtil::LogMe(kTag, "onClosed: connection closed");
        if (TernSdkCB* cb = Cb()) cb->OnConnectionClosed();
        std::string ka;
        {
            std::lock_guard lock(mLock);
            ka = std::move(mServerKATimer);
            mServerKATimer.clear();
        }
        GlobalTimer::DelTimer(ka);
    } else {
        AppUtil::LogMe(kTag, "onError: Connection failed error: %s", detail);
        if (TernSdkCB* cb = Cb()) cb->OnNetworkError();
    }
}

void TernSdk::MsgReceived(const std::string& text, bool isText) {
    if (isText) HandleWebSocketData(text);
}

void TernSdk::MsgReceived(const unsigned char*, int) { AppUtil::LogMe(kTag, "Received binary data\n"); }

void TernSdk::MsgSent(bool ok, const std::string& text) {
    AppUtil::LogMe(kTag, "%s%s", ok ? "Send success: " : "Send failure: ", text);
}

void TernSdk::HandleWebSocketData(const std::string& text) {
    const std::string tid = StringUtil::ExtractBetween(text, "<tid>", "</tid>");
    std::string payload;
    if (StringUtil::Contains(text, "<getgateway>")) {
        payload = text;
    } else {
        std::string key;
        {
            std::lock_guard lock(mLock);
            key = mKey;
        }
        const std::string cipher = base64_decode(StringUtil::ExtractBetween(text, "<payload>", "</payload>"));
        int length = 0;
        if (!CryptUtil::DecryptData(cipher, key, payload, length)) payload.clear();
        AppUtil::LogMe(kTag, "HandleWebSocketData: inLen [%d], outLen: %d", static_cast<int>(cipher.size()),
                       static_cast<int>(payload.size()));
    }
    std::lock_guard lock(mLock);
    // Frames that arrive between Stop and the next Start have no queue and are dropped.
    if (mFifo) mFifo->Post(new WSResponseMsg(std::move(payload), tid));
}

// --- queue and timers -------------------------------------------------------------------------

void TernSdk::Callback(BaseMessage* msg) {
    AppUtil::LogMe(kTag, "KelpImpl::Callback: entry");
    if (msg == nullptr) {
        AppUtil::LogMe(kTag, "KelpImpl::Callback: exit, message NULL");
        return;
    }
    std::unique_ptr<BaseMessage> owned(msg);
    std::string tid;
    if (msg->Type() == WSResponseMsg::kType) {
        auto* response = static_cast<WSResponseMsg*>(msg);
        tid = response->mTid;
        AppUtil::LogMe(kTag, "KelpImpl::Callback type: %d, tid: %s\n", msg->Type(), tid);
        // A handler that meets input it cannot use abandons that one message.
        try {
            ParseWebSocketData(tid, response->mPayload);
        } catch (const std::exception& e) {
            AppUtil::LogMe(kTag, "ParseWebSocketData[%s]: dropped: %s", tid, std::string(e.what()));
        }
    } else {
        AppUtil::LogMe(kTag, "KelpImpl::Callback: UNHANDLED - type: %d\n", msg->Type());
    }
    AppUtil::LogMe(kTag, "KelpImpl::Callback: exit[%s]", tid);
}

void TernSdk::TimerCB(TimerMessage* msg) {
    std::unique_ptr<TimerMessage> owned(msg);
    const std::string name = msg->mName;
    AppUtil::LogMe(kTag, "TimerCB: Timer fired key: [%s]", name);
    enum { None, Check, Reconnect, Metadata, KeepAlive } what = None;
    WebSocket* socket = nullptr;
    {
        std::lock_guard lock(mLock);
        if (!mNetworkCheckTimer.empty() && name == mNetworkCheckTimer) {
            mNetworkCheckTimer.clear();
            what = Check;
        } else if (!mReconnectTimer.empty() && name == mReconnectTimer) {
            mReconnectTimer.clear();
            what = Reconnect;
        } else if (!mMetadataTimer.empty() && StringUtil::Contains(name, mMetadataTimer)) {
            what = Metadata;
        } else if (!mServerKATimer.empty() && StringUtil::Contains(name, mServerKATimer)) {
            what = KeepAlive;
            socket = mWebSocket;
        }
    }
    switch (what) {
        case Check:
        case Reconnect:
            CheckNetwork();
            break;
        case Metadata:
            CollectionUtil::GenerateFullMetaData();
            break;
        case KeepAlive:
            AppUtil::LogMe(kTag, "TimerCB: ServerKA NOT received, closing connection with GW");
            if (socket) WebSocket::CloseCurrent();
            break;
        case None:
            break;
    }
}

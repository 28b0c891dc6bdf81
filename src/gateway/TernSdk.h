// The gateway session: one secure WebSocket to the gateway, the "BC FIFO" queue that runs every
// action handler, the session timers, the node's identity and the payload key.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/Fifo.h"
#include "foundation/Timer.h"
#include "gateway/TernSdkCB.h"
#include "gateway/WebSocket.h"

struct _CONTACT_INFO_ {
    std::string udid;
    std::string ccode;
    std::string mobile;
    std::string displayName;
};

// One received gateway frame, deciphered: the XML document and its transaction id.
class WSResponseMsg : public BaseMessage {
public:
    static constexpr int kType = 1001;
    WSResponseMsg(std::string payload, std::string tid)
        : BaseMessage(kType), mPayload(std::move(payload)), mTid(std::move(tid)) {}
    std::string mPayload;
    std::string mTid;
};

class TernSdk : public SocketCB, public TimerCallback, public FifoCallback {
public:
    using Fields = std::map<std::string, std::string>;

    // Session periods.
    static constexpr int kServerKAMs = 65000;
    static constexpr int kNetworkCheckMs = 10000;
    static constexpr int kReconnectMs = 20000;
    static constexpr int kMetadataMs = 300000;
    static constexpr const char* kBuildVersion = "1.0.02260922-1205";
    static constexpr const char* kClientVersion = "1.0.01";

    static TernSdk* GetInstance();
    // The singleton if it exists; never creates one (for callbacks that may outlive it).
    static TernSdk* Instance();
    static void DelInstance();

    // appDataDir: the per-user application-data folder; the application folder is that + "/" + name + "/".
    void Init(const std::string& name, bool runAsService, const std::string& appDataDir);
    // Replaces the application folder (packaging and tests); dir ends in "/".
    void SetAppDir(const std::string& dir);
    void Start(const std::string& url, TernSdkCB* cb);
    void Stop();
    // The service core to report to; Start sets it too.
    void SetCallback(TernSdkCB* cb);
    void SetSelfInfo(const std::string& ccode, const std::string& mobile, const std::string& mailid,
                     const std::string& displayname);
    void Register();
    void Login();
    void Unregister();
    void Authorize(const std::string& emailid, const std::string& dispname, const std::string& givendevice,
                   const std::string& authcode);
    void SendWebServerRequestViaGW(const std::string& req);
    std::string GetUserStatus();
    void CheckNetwork();
    bool IsDnd();
    _TURN_INFO_ GetTurnInfo();

    static _CONTACT_INFO_ GetSelf();
    static std::string GetSelfMobile();
    static std::string GetSelfMobileMd5();
    static bool IsSelfMobile(const std::string& text);
    // Sets sSelf, sSelfMobile ("+" + ccode + mobile) and sSelfMobileMD5 in one step.
    static void SetSelf(const _CONTACT_INFO_& self);
    static _USER_PRIVILEGE_ GetPrivilege();
    static bool RunAsService();

    // SocketCB
    void OnSocketStatus(sock_status status, const std::string& detail) override;
    void MsgReceived(const std::string& text, bool isText) override;
    void MsgReceived(const unsigned char* bytes, int length) override;
    void MsgSent(bool ok, const std::string& text) override;
    // TimerCallback
    void TimerCB(TimerMessage* msg) override;
    // FifoCallback
    void Callback(BaseMessage* msg) override;

    // The action dispatcher and its handlers (run on "BC FIFO").
    void ParseWebSocketData(const std::string& tid, const std::string& payload);
    void ParseGetGW(const Fields& m);
    void ParseRegister(const Fields& m);
    void ParseUnregister(const Fields& m);
    void ParseLogin(const Fields& m);
    void ParseAuthorize(const Fields& m);
    void ParseRejectHomeServer(const Fields& m);
    void ParseDeleteHomeServer(const Fields& m);
    void ParseTurnDetails(const Fields& m);
    void ParseUserPrivilege(const Fields& m);
    void ParseUserUsageLimit(const Fields& m);
    void UpdateUserDataUsage(const std::string& upload, const std::string& download);
    void ParseDND(const Fields& m);
    void ParseMOCreateCollection(const Fields& m);
    void ParseNotify(const Fields& m, const std::string& subAction);
    void HandleWSResponse(const nlohmann::json& j, const std::string& type);

private:
    TernSdk();
    ~TernSdk() override;

    void HandleWebSocketData(const std::string& text);
    void Report(int kind, const std::string& status, const std::string& message, const std::string& ip = "",
                const std::string& port = "");
    void ParseRemoved(const Fields& m, int kind, const char* name);
    void ServerKeepAlive();
    bool ConvertLimit(const char* prefix, const std::string& text, double& into);
    TernSdkCB* Cb();

    // Guards every member below; never held while calling the service core, the socket or a timer.
    std::recursive_mutex mLock;
    bool mStopped = true;
    bool mDnd = false;
    std::string mAppDir, mUserDir, mUdid, mCcode, mMobile, mMailId, mDisplayName;
    std::string mCToken, mBaseUrl, mBaseRestUrl, mKey, mLocalIP;
    std::string mMetadataTimer, mServerKATimer, mNetworkCheckTimer, mReconnectTimer;
    _TURN_INFO_ mTurnInfo;
    nlohmann::json mAuthInfo;
    nlohmann::json mHomeServers;
    std::unique_ptr<Fifo> mFifo;
    WebSocket* mWebSocket = nullptr;
    TernSdkCB* mCallback = nullptr;

    static std::mutex sInstanceLock;
    static TernSdk* sInstance;

    static std::mutex sStaticLock;  // the identity and the account limits, read from every thread
    static bool sRunAsService;
    static _CONTACT_INFO_ sSelf;
    static std::string sSelfMobile;
    static std::string sSelfMobileMD5;
    static _USER_PRIVILEGE_ sPrivilege;
};

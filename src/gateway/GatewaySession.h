// The gateway session: one secure WebSocket to the gateway, the "BC FIFO" queue that runs every
// action handler, the session timers and the payload key. The service makes one per signed-in
// account and hands it the account's store.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "foundation/Fifo.h"
#include "foundation/Timer.h"
#include "gateway/GatewayEvents.h"
#include "gateway/GatewayRequests.h"
#include "gateway/GatewaySender.h"
#include "gateway/PeerSignalling.h"
#include "gateway/RelayMessages.h"
#include "gateway/WebSocket.h"
#include "store/NetworkStatus.h"

class AccountSession;

class GatewaySession : public PeerGateway {
public:
    using Fields = std::map<std::string, std::string>;

    // Session periods.
    static constexpr int kServerKAMs = 65000;
    static constexpr int kNetworkCheckMs = 10000;
    static constexpr int kReconnectMs = 20000;
    static constexpr int kMetadataMs = 300000;
    // A registration that failed is tried again after 30 s, then after twice the last delay, up
    // to 30 min.
    static constexpr int kRegisterRetryFirstMs = 30000;
    static constexpr int kRegisterRetryMaxMs = 1800000;

    // account: the signed-in account's store; timers: where the session's timers run; network:
    // the platform's answer to "is the Internet reachable" (null: unknown); cb: the service core.
    // sender: where requests go; by default the session's own socket, enciphered.
    GatewaySession(AccountSession& account, TimerService& timers, NetworkStatus* network,
                   GatewayEvents events, std::unique_ptr<GatewaySender> sender = nullptr);
    // Ends the session for good: no timer, socket or queue callback runs after it returns.
    ~GatewaySession() override;

    void Start(const std::string& url);
    void Stop();
    void Register();
    void Login();
    void Unregister();
    void Authorize(const std::string& emailid, const std::string& dispname,
                   const std::string& givendevice, const std::string& authcode);
    void SendWebServerRequestViaGW(const std::string& req);
    void SendDndHomeServer(bool on);
    std::string GetUserStatus();
    void CheckNetwork();
    // Whether a network check's result (NetworkStatus::Ask) holds the reconnect back:
    // only a definite "no network" does; an unclear state (limited, behind a portal, no answer)
    // tries the gateway.
    static bool HoldsReconnect(NetworkStatus::Internet internet);
    // The delay before registering again after the last failure answer; 0 when the last
    // registration answer was not a failure.
    int RegisterRetryMs();
    bool IsDnd();
    // PeerGateway
    TurnInfo GetTurnInfo() override;
    void SendUpdateUsage(const std::string& upload, const std::string& download) override;
    void SendUpdateCollectionInfo(const std::string& collectionId,
                                  const std::string& payload) override;

    // What the socket reports (its SocketEvents).
    void OnSocketStatus(sock_status status, const std::string& detail);
    void MsgReceived(const std::string& text, bool isText);
    void MsgReceived(const unsigned char* bytes, int length);
    // "BC FIFO": one received gateway frame, deciphered, with its transaction id.
    void HandleFrame(const std::string& tid, const std::string& payload);

    // One received frame: the lookup answer in clear while there is no payload key, afterwards
    // the deciphered payload ("" when it does not decipher). False, with a log line, for a frame
    // to drop.
    static bool DecodeFrame(const std::string& text, const std::string& key, std::string& payload);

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

    // The relay layer. peers receives admitted signalling (null: none is served); it must stay
    // valid until it is replaced or the session ends.
    // Sets (or, with none, clears) where admitted peers' signalling goes.
    void SetPeerSignalling(PeerSignalling peers);
    void ParseRelay(const Fields& m);
    // Sends msg to toUser's devices (to msg "to_udid" only, when it has one), as this device.
    void Relay(const std::string& toUser, nlohmann::json msg) override;
    // This node's host list, to the account's own devices (to toUdid only, when not empty).
    void RequestHomeServerInfo(const std::string& type, const std::string& toUdid);

private:
    class SocketSender;

    void HandleWebSocketData(const std::string& text);
    void SendRegisterRequest();
    // Reports a registration or login answer; a failure is retried (see kRegisterRetryFirstMs).
    void ReportRegistration(const std::string& status, const std::string& message);
    // True, with the retry armed for the time left, while a failed registration's retry is not
    // yet due: a new connection then waits for it instead of registering at once.
    bool DeferRegistration();
    void Report(GwResponse kind, const std::string& status, const std::string& message,
                const std::string& ip = "", const std::string& port = "");
    void ParseRemoved(const Fields& m, GwResponse kind, const char* name);
    void ServerKeepAlive();
    void RelayPeerSession(const relay::Message& msg);
    void RelayHomeServerInfo(const relay::Message& msg);
    void RelayProfileSwitch(const relay::Message& msg);
    bool ConvertLimit(const char* prefix, const std::string& text, double& into);
    std::shared_ptr<WebSocket> Socket();
    std::string Key();

    AccountSession& mAccount;
    NetworkStatus* const mNetwork;
    const GatewayEvents mEvents;
    std::unique_ptr<GatewaySender> mSender;
    GatewayRequests mRequests;
    // One timer each; re-arming one replaces its earlier arming.
    std::unique_ptr<Timer> mNetworkCheckTimer, mReconnectTimer, mMetadataTimer, mServerKATimer,
        mRegisterRetryTimer;

    // Guards every member below; never held while calling the service core, the socket or a timer.
    std::mutex mLock;
    bool mStopped = true;
    bool mEnded = false;  // set by the destructor: no further Start
    int mStopping = 0;    // stops in progress
    std::condition_variable mStopDone;
    bool mDnd = false;
    int mRegisterRetryMs = 0;  // kept across restarts of the session, so failures keep backing off
    uint64_t mRegisterDueAt = 0;  // when the retry is due (TimerService::Now)
    std::string mCToken, mBaseUrl, mBaseRestUrl, mKey, mLocalIP;
    TurnInfo mTurnInfo;
    nlohmann::json mAuthInfo;
    nlohmann::json mHomeServers;
    std::unique_ptr<Fifo> mFifo;
    std::shared_ptr<const PeerSignalling> mPeers;  // copied under mLock, called outside it
    std::shared_ptr<WebSocket> mWebSocket;
};

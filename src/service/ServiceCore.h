// The service core: owns the signed-in account's session (identity and store), the gateway
// session and the timers they run on; keeps the node's coarse connection state, reacts to session
// events and tells the front end through typed status events.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "foundation/Timer.h"
#include "gateway/GatewayEvents.h"
#include "service/StatusEvent.h"
#include "store/CollectionIndex.h"
#include "transfer/TransferObserver.h"

class AccountSession;
class NetworkStatus;
class GatewaySession;
class ThumbnailGenerator;
class WebRtcManager;

class ServiceCore {
public:
    struct Settings {
        std::string gatewayUrl;            // "" when the build names no gateway and none was given
        std::string appDataDir;            // the per-user application-data folder
        std::string appDir;                // replaces appDataDir + "/Quillmere/" when set
        NetworkStatus* network = nullptr;  // the platform's network answer; null: always unknown
        ThumbnailGenerator* thumbnails = nullptr;  // the platform's previews; null: none offered
        // Quiet time after a change in a collection before its listing follows; tests shorten it.
        int indexSettleMs = 2000;
        // Folders watched at most, across the collections; 0 watches none (every collection is
        // scanned as before).
        size_t indexMaxWatches = CollectionIndex::Settings{}.maxWatches;
    };

    // The gateway URL of this build: "wss://" + host + ":7444/tfgw", or "" without a host.
    static std::string BuildGatewayUrl();
    // The application folder the settings name, ending in "/".
    static std::string AppDirOf(const Settings& settings);
    // Writes the service port into the host registry of the account the sign-in record names,
    // with no service object (a front end that stops a service already gone).
    static void WriteServicePort(const Settings& settings, const std::string& port);

    explicit ServiceCore(Settings settings);
    ~ServiceCore();

    // Where status events go: the front end's message handler. Set before Start.
    void SetStatusListener(StatusListener listener);

    // Resets the connection flags and fixes the application folder; before Start.
    void Init();
    // Reads the sign-in record and starts the gateway session; true when the host registry was
    // read, false otherwise (also when no account is signed in: see HasAccount).
    bool Start();
    // Ends the gateway session; the account's store stays until the service is destroyed.
    void Stop();

    // The application folder, ending in "/" (known after Init).
    std::string AppDir() const;
    // True once Start found a signed-in account.
    bool HasAccount() const;
    // The display name in the account's host registry as the desktop client wrote it
    // (percent-encoded); "" without an account or a name.
    std::string HostDisplayName() const;
    // Writes the service port ("udp_port_svc") into the host registry (of the signed-in account,
    // also before Start or after a Start that found none).
    void SetServicePort(const std::string& port);

    // The local channel: a message to the user interface (toUI) or a client message.
    void Deliver(const nlohmann::json& message, bool toUI);
    // A client envelope ("<clientmsg>") from fromAddress:fromPort.
    void ReceiveText(const std::string& data, int length, const std::string& fromAddress,
                     int fromPort);
    // A request from a front end of this process.
    void HandleClientRequest(ClientRequest kind, const std::string& status = "");
    // Hands one status event to the front end.
    void Notify(const StatusEvent& event);

    // What the gateway session reports (its GatewayEvents).
    void OnWebSocketResponse(const GwResponseInfo& info);
    void OnConnectionClosed();
    void OnDndStatus(bool dnd);
    void OnNetworkError();
    void OnNetworkAvailable(bool& reconnecting);
    void OnCertificateError(const std::string& reason);

    // A transfer starts (or an upload arrived), as the peers' TransferObserver: a progress line
    // for its user.
    void OnTransfer(const TransferNotice& notice);

    bool IsOnline() const { return mOnline.load(); }

    // The pause before reporting or reconnecting; shortened only by tests of the core itself.
    void SetSettleDelayMs(int ms) { mSettleMs = ms; }

private:
    void Settle();
    bool StartSession();
    // A connection that failed (network or certificate): notice is the outage's loss notice.
    void ConnectionFailed(const StatusEvent& notice);
    void HandleClientMessage(const nlohmann::json& message, int fromPort);
    GatewaySession* Session();

    const Settings mSettings;
    // Declared first so that it is destroyed last: the gateway session's timers run on it.
    TimerService mTimers;
    std::atomic<bool> mOnline{false};
    std::atomic<bool> mNetworkUp{false};
    std::atomic<bool> mNetworkLost{false};
    std::atomic<bool> mProfileSwitched{false};
    std::atomic<bool> mSignedOff{false};
    std::atomic<bool> mHostRemoved{false};
    // A lock of its own, held only to copy it: a store object may report while the service holds
    // mLock (SetServicePort), and the listener runs with no lock held.
    std::mutex mListenerLock;
    std::shared_ptr<const StatusListener> mListener;
    // One outage, from the first lost or failed connection until the gateway answers a
    // registration again: its loss notice and its "Signing in..." are posted once each, however
    // many reconnect cycles fail in between.
    std::atomic<bool> mLossNoticed{false};
    std::atomic<bool> mSigningInNoticed{false};
    mutable std::mutex mLock;  // guards the members below; never held while calling out
    std::string mAppDir;

    std::unique_ptr<AccountSession> mAccount;
    std::unique_ptr<GatewaySession> mSdk;
    // The session's peers; they relay through mSdk, so they go before it.
    std::unique_ptr<WebRtcManager> mPeers;
    int mSettleMs = 1000;
};

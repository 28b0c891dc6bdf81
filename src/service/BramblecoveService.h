// The service core: starts the gateway session, owns the node's coarse connection state, reacts
// to session events and talks to the front end through the local message channel.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/Thread.h"
#include "gateway/TernSdkCB.h"

class BramblecoveService : public Thread, public TernSdkCB {
public:
    static constexpr const char* kAppName = "Quillmere";

    struct Settings {
        std::string gatewayUrl;   // "" when the build names no gateway and none was given
        std::string appDataDir;   // the per-user application-data folder
        std::string appDir;       // replaces appDataDir + "/Quillmere/" when set
    };
    using HandlerSink = std::function<void(const std::string& envelope)>;

    // The gateway URL of this build: "wss://" + host + ":7444/tfgw", or "" without a host.
    static std::string BuildGatewayUrl();

    explicit BramblecoveService(Settings settings);
    ~BramblecoveService() override;

    // Where "<servicemsg>" envelopes go: the front end's message handler. Set before Start.
    void SetHandlerSink(HandlerSink sink);

    void Init(const std::string& address, int port, bool runAsService);
    int Start();
    void Stop() override;
    void Done();

    void SendUdp(const nlohmann::json& message, bool toUI);
    void SendMessageToHandler(const std::string& text);
    void HandleUdpMessage(const std::string& data, int length, const std::string& fromAddress, int fromPort);

    // TernSdkCB
    void OnWebSocketResponse(const _GW_RESPONSE_INFO_& info) override;
    void OnConnectionClosed() override;
    void OnDndStatus(bool dnd) override;
    void OnNetworkError() override;
    void OnNetworkAvailable(bool& reconnecting) override;
    void OnNotifyClient(const std::string& text, const nlohmann::json& value) override;

    bool IsOnline() const { return gWS.load(); }
    bool IsNetworkUp() const { return gNW.load(); }

    // The pause before reporting or reconnecting; shortened only by tests of the core itself.
    void SetSettleDelayMs(int ms) { mSettleMs = ms; }

protected:
    void Run() override;

private:
    void Settle();
    bool StartSession();

    Settings mSettings;
    std::atomic<bool> gWS{false};
    std::atomic<bool> gNW{false};
    std::atomic<bool> gNetLost{false};
    std::atomic<bool> gProfileSwitched{false};
    std::atomic<bool> gLogout{false};
    std::atomic<bool> gHostRemoved{false};
    std::mutex mLock;  // guards the strings and the sink below
    std::string mCcode;
    std::string mMobile;
    HandlerSink mSink;
    int mSettleMs = 1000;
};

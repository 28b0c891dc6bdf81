#include "service/BramblecoveService.h"

#include <cstdlib>

#include "foundation/StringUtil.h"
#include "gateway/TernSdk.h"
#include "gateway/WSRequest.h"
#include "store/AppUtil.h"
#include "store/JsonUtil.h"

namespace {
constexpr const char* kSvc = "BCSvc::";
constexpr const char* kCb = "BCSvcCb::";
}  // namespace

std::string BramblecoveService::BuildGatewayUrl() {
    const std::string host = QM_GATEWAY_HOST;
    return host.empty() ? "" : "wss://" + host + ":7444/tfgw";
}

BramblecoveService::BramblecoveService(Settings settings) : mSettings(std::move(settings)) {}

BramblecoveService::~BramblecoveService() { Done(); }

void BramblecoveService::SetHandlerSink(HandlerSink sink) {
    std::lock_guard lock(mLock);
    mSink = std::move(sink);
}

void BramblecoveService::Init(const std::string&, int, bool runAsService) {
    AppUtil::SetUICB(this);
    AppUtil::LogMe(kSvc, "Init: BUILD_VERSION[mfc]: %s, docDir: [%s]", TernSdk::kBuildVersion, "");
    AppUtil::LogMe(kSvc, "Init: sandbox: [%s]", "");
    gWS = false;
    gNW = true;
    gLogout = false;
    TernSdk* sdk = TernSdk::GetInstance();
    sdk->Init(kAppName, runAsService, mSettings.appDataDir);
    if (!mSettings.appDir.empty()) {
        std::string dir = mSettings.appDir;
        if (!StringUtil::EndsWith(dir, "/")) dir += "/";
        sdk->SetAppDir(dir);
    }
    AppUtil::LogMe(kSvc, "Init: exit\n");
}

int BramblecoveService::Start() {
    AppUtil::LogMe(kSvc, "Start: entry\n");
    json login;
    std::string ccode, mobile, displayName, uiPort;
    int result = 0;
    if (AppUtil::GetLastLoginInfo(login)) {
        ccode = JsonUtil::AsText(login["ccode"]);
        mobile = JsonUtil::AsText(login["mobile"]);
        AppUtil::LogMe(kSvc, "Start: calling InitAppHost");
        json hostInfo;
        result = AppUtil::InitAppHost(ccode, mobile, hostInfo) ? 1 : 0;
        if (hostInfo.is_object()) {
            if (displayName.empty() && hostInfo.contains("display_name")) displayName = JsonUtil::AsText(hostInfo["display_name"]);
            if (uiPort.empty() && hostInfo.contains("udp_port_ui")) uiPort = JsonUtil::AsText(hostInfo["udp_port_ui"]);
        }
    }
    AppUtil::LogMe(kSvc, "Start: logininfo new: [%s], [%s], [%s], [%s]\n\n", ccode, mobile, displayName, uiPort);
    if (ccode.empty() || mobile.empty()) {
        AppUtil::LogMe(kSvc, "Start: Invalid ccode/mobile, Exit\n");
        return 0;
    }
    {
        std::lock_guard lock(mLock);
        mCcode = ccode;
        mMobile = mobile;
    }
    TernSdk::GetInstance()->SetSelfInfo(ccode, mobile, "", displayName);
    StartSession();
    SendUdp({{"type", 1}, {"subtype", 21}, {"version", TernSdk::kBuildVersion}}, true);
    AppUtil::LogMe(kSvc, "Start: exit\n");
    return result;
}

bool BramblecoveService::StartSession() {
    if (mSettings.gatewayUrl.empty()) {
        AppUtil::LogMe(kSvc, "Start: no gateway configured");
        return false;
    }
    TernSdk::GetInstance()->Start(mSettings.gatewayUrl, this);
    return true;
}

void BramblecoveService::Stop() {
    AppUtil::LogMe(kSvc, "Stop: entry\n");
    gWS = false;
    gNW = true;
    gLogout = true;
    Settle();
    TernSdk::DelInstance();
    AppUtil::LogMe(kSvc, "Stop: exit\n");
}

void BramblecoveService::Done() {
    Thread::Stop();
    JoinWait();
    if (AppUtil::GetUICB() == this) AppUtil::SetUICB(nullptr);
}

void BramblecoveService::Run() {
    while (!Stopped()) dWait(500);
}

void BramblecoveService::Settle() {
    if (mSettleMs > 0) dWait(mSettleMs);
}

// --- local message channel ---------------------------------------------------------------------

void BramblecoveService::SendUdp(const json& message, bool toUI) {
    const std::string text = JsonUtil::Compact(message);
    const std::string b = base64_encode(text);
    if (toUI) {
        SendMessageToHandler(StringUtil::Format("<servicemsg>%s</servicemsg>", b));
    } else {
        const std::string envelope = StringUtil::Format("<clientmsg>%s</clientmsg>", b);
        HandleUdpMessage(envelope, static_cast<int>(envelope.size()), "", -1);
    }
}

void BramblecoveService::SendMessageToHandler(const std::string& text) {
    AppUtil::LogMe(kCb, "HSServiceConnection::SendMessageToHandler: msg: %s", text);
    HandlerSink sink;
    {
        std::lock_guard lock(mLock);
        sink = mSink;
    }
    if (sink) sink(text);
}

void BramblecoveService::HandleUdpMessage(const std::string& data, int length, const std::string& fromAddress,
                                          int fromPort) {
    AppUtil::LogMe(kCb, "HandleUdpMessage: received, data: [%s] of len: %d, from: [%s:%d]", data, length, fromAddress,
                   fromPort);
    if (!StringUtil::Contains(data, "<clientmsg>")) return;
    const std::string payload = base64_decode(StringUtil::ExtractBetween(data, "<clientmsg>", "</clientmsg>"));
    AppUtil::LogMe(kCb, "HandleUdpMessage: decoded _payload: [%s]\n", payload);
    const json msg = json::parse(payload, nullptr, false);
    if (msg.is_object()) {
        auto number = [&](const char* key) -> uint32_t {
            if (!msg.contains(key) || !msg[key].is_number_integer()) return 0;  // wrong kinds match nothing
            return static_cast<uint32_t>(msg[key].get<int64_t>());
        };
        const uint32_t t = number("type"), s = number("subtype");
        if (t == 4) {
            AppUtil::LogMe(kCb, "HandleUdpMessage: 1\n");
            if (s == 22) {
                const std::string status = msg.contains("status") && msg["status"].is_string() ? msg["status"].get<std::string>() : "";
                WSRequest::SendDndHomeServer(status == "dnd-on");
            } else if (s == 42) {
                AppUtil::LogMe(kCb, "HandleUdpMessage: 3\n");
                TernSdk* sdk = TernSdk::Instance();
                const std::string status = sdk ? sdk->GetUserStatus() : "";
                AppUtil::LogMe(kCb, "HandleUdpMessage: 4\n");
                const json answer = {{"type", 1}, {"subtype", 42}, {"status", status}};
                AppUtil::LogMe(kCb, "HandleUdpMessage: 5\n");
                SendUdp(answer, true);
                AppUtil::LogMe(kCb, "HandleUdpMessage: 6\n");
            } else if (s == 41) {
                AppUtil::LogMe(kCb, "HandleUdpMessage: 2\n");
                std::string ccode, mobile;
                {
                    std::lock_guard lock(mLock);
                    ccode = mCcode;
                    mobile = mMobile;
                }
                const int port = std::atoi(AppUtil::GetValueFromFile(AppUtil::HostFile(ccode, mobile), "udp_port_ui").c_str());
                if (port != 0) AppUtil::LogMe(kCb, "HandleUdpMessage: uiport: [%d]\n", port);
            }
        } else if (t == 3 && s == 41) {
            AppUtil::LogMe(kCb, "HandleUdpMessage: clientport: [%d]\n", fromPort);
        }
    }
    AppUtil::LogMe(kCb, "HandleUdpMessage: 7\n");
}

// --- session events ------------------------------------------------------------------------------

void BramblecoveService::OnWebSocketResponse(const _GW_RESPONSE_INFO_& info) {
    json msg = {{"type", 1}, {"subtype", info.type}, {"status", info.status}, {"message", info.message}};
    switch (info.type) {
        case 1:
        case 3:
            msg["type"] = 2;
            msg["ip"] = info.ip;
            msg["port"] = info.port;
            break;
        case 2:
            gWS = true;
            break;
        case 5:
        case 6:
            gHostRemoved = true;
            break;
        case 7:
            gProfileSwitched = true;
            break;
        case 8:
            gWS = false;
            break;
        default:
            break;
    }
    SendUdp(msg, true);
}

void BramblecoveService::OnConnectionClosed() {
    AppUtil::LogMe(kCb, "OnConnectionClosed: entry, sending Offline, gNW: %d, gWS: %d, gLogout: %d", gNW ? 1 : 0,
                   gWS ? 1 : 0, gLogout ? 1 : 0);
    if (!gHostRemoved && !gProfileSwitched && gNW && gWS) {
        Settle();
        SendUdp({{"type", 1}, {"subtype", 25}, {"status", ""}}, true);
    }
    gWS = false;
    if (TernSdk* sdk = TernSdk::Instance()) {
        sdk->Stop();
        if (!gLogout) sdk->CheckNetwork();
    }
    AppUtil::LogMe(kCb, "OnConnectionClosed: exit");
}

void BramblecoveService::OnNetworkError() {
    AppUtil::LogMe(kCb, "OnNetworkError: entry, sending network-off, gNW: %d, gWS: %d, gLogout: %d", gNW ? 1 : 0,
                   gWS ? 1 : 0, gLogout ? 1 : 0);
    // Only the first error of a run reports and schedules a check; later ones clear the flags.
    const bool wasUp = gNW.exchange(false);
    if (wasUp && !gLogout) {
        Settle();
        SendUdp({{"type", 1}, {"subtype", 24}, {"status", ""}}, true);
        if (TernSdk* sdk = TernSdk::Instance()) sdk->CheckNetwork();
    }
    gWS = false;
    gNetLost = true;
    AppUtil::LogMe(kCb, "OnNetworkError: exit");
}

void BramblecoveService::OnNetworkAvailable(bool& reconnecting) {
    AppUtil::LogMe(kCb, "OnNetworkAvailable: entry, gNW: %d, gWS: %d, gLogOut: %d, reconnecting:%d", gNW ? 1 : 0,
                   gWS ? 1 : 0, gLogout ? 1 : 0, reconnecting ? 1 : 0);
    gNW = true;
    if (gNetLost) {
        if (gWS) {
            AppUtil::LogMe(kCb, "OnNetworkAvailable: exit");
            return;
        }
        if (!gHostRemoved) SendUdp({{"type", 1}, {"subtype", 23}, {"status", ""}}, true);
    }
    // A stopping service never reconnects.
    if (!gWS && !gHostRemoved && !gProfileSwitched && !gLogout) {
        Settle();
        if (!gLogout && StartSession()) reconnecting = true;
    }
    AppUtil::LogMe(kCb, "OnNetworkAvailable: exit");
}

void BramblecoveService::OnDndStatus(bool dnd) {
    AppUtil::LogMe(kCb, "OnDndStatus: dnd: %d", dnd ? 1 : 0);
    SendUdp({{"type", 1}, {"subtype", 22}, {"status", dnd ? "dnd-on" : "dnd-off"}}, true);
}

void BramblecoveService::OnNotifyClient(const std::string&, const json&) {}

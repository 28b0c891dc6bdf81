#include "service/BramblecoveService.h"
#include "foundation/Log.h"

#include <cstdlib>

#include "foundation/Error.h"
#include "foundation/StringUtil.h"
#include "foundation/Thread.h"
#include "foundation/Version.h"
#include "gateway/TernSdk.h"
#include "service/LocalChannel.h"
#include "store/AccountSession.h"
#include "transfer/WebRtcManager.h"

using nlohmann::json;

namespace {
constexpr const char* kTag = "BramblecoveService::";
}  // namespace

std::string BramblecoveService::BuildGatewayUrl() {
    const std::string host = QM_GATEWAY_HOST;
    return host.empty() ? "" : "wss://" + host + ":7444/tfgw";
}

std::string BramblecoveService::AppDirOf(const Settings& settings) {
    std::string dir = settings.appDir.empty() ? settings.appDataDir + "/" + kAppName + "/" : settings.appDir;
    if (!StringUtil::EndsWith(dir, "/")) dir += "/";
    return dir;
}

bool BramblecoveService::HasSignInRecord(const Settings& settings) {
    return Account::HasSignInRecord(AppDirOf(settings));
}

void BramblecoveService::WriteServicePort(const Settings& settings, const std::string& port) {
    const std::string appDir = AppDirOf(settings);
    json login;
    if (!Account::ReadSignInRecord(appDir, login)) return;
    const std::string ccode = JsonUtil::AsText(login["ccode"]), mobile = JsonUtil::AsText(login["mobile"]);
    if (ccode.empty() || mobile.empty()) return;
    Error error;
    AccountSession session(appDir, std::make_shared<Account>(ccode, mobile));
    if (!session.Hosts().Update("update-udpport-service", port, nullptr, &error))
        Log::Debug(kTag, "WriteServicePort: port %s not stored: %s", port, error.message());
}

BramblecoveService::BramblecoveService(Settings settings) : mSettings(std::move(settings)) {}

BramblecoveService::~BramblecoveService() {
    Stop();
    // The account's store goes last: nothing that could still use it runs any more.
    std::lock_guard lock(mLock);
    mAccount.reset();
}

void BramblecoveService::SetStatusListener(StatusListener* listener) { mListener = listener; }

// The pointer is borrowed, as mSdk keeps ownership. It is null until Start has created a session
// and again once Stop has taken it, so callers test it.
TernSdk* BramblecoveService::Session() {
    std::lock_guard lock(mLock);
    return mSdk.get();
}

void BramblecoveService::Init(const std::string&, int, bool) {
    Log::Notice(kTag, "Init: BUILD_VERSION: %s", std::string(Version::kBuild));
    gWS = false;
    gNW = true;
    gLogout = false;
    const std::string dir = AppDirOf(mSettings);
    {
        std::lock_guard lock(mLock);
        mAppDir = dir;
    }
    Log::Debug(kTag, "Init: exit, application folder: [%s]", dir);
}

std::string BramblecoveService::AppDir() const {
    std::lock_guard lock(mLock);
    return mAppDir;
}

bool BramblecoveService::HasAccount() const {
    std::lock_guard lock(mLock);
    return mAccount != nullptr;
}

std::string BramblecoveService::HostDisplayName() const {
    std::lock_guard lock(mLock);
    std::string name, port;
    // GetHostInfo fills both arguments; without an account the name simply stays empty.
    if (mAccount) mAccount->Hosts().GetHostInfo(name, port);
    return name;
}

bool BramblecoveService::Start() {
    Log::Debug(kTag, "Start: entry\n");
    const std::string appDir = AppDir();
    json login;
    std::string ccode, mobile;
    if (Account::ReadSignInRecord(appDir, login)) {
        ccode = JsonUtil::AsText(login["ccode"]);
        mobile = JsonUtil::AsText(login["mobile"]);
    }
    if (ccode.empty() || mobile.empty()) {
        Log::Warning(kTag, "Start: Invalid ccode/mobile, Exit\n");
        return false;
    }
    auto account =
        std::make_unique<AccountSession>(appDir, std::make_shared<Account>(ccode, mobile));
    // Said once where the user looks, not only in the log: a registry the node may not rewrite.
    account->Hosts().SetUnusableNotice([this](const std::string& path) {
        Notify(StatusEvent::Client(ClientInfo::HostFileUnusable, std::string(), path));
    });
    Log::Info(kTag, "Start: calling InitAppHost");
    json hostInfo;
    const bool result = account->InitAppHost(hostInfo);
    std::string displayName, uiPort;
    if (hostInfo.contains("display_name")) displayName = JsonUtil::AsText(hostInfo["display_name"]);
    if (hostInfo.contains("udp_port_ui")) uiPort = JsonUtil::AsText(hostInfo["udp_port_ui"]);
    account->Self().SetDisplayName(displayName);
    Log::Info(kTag, "Start: logininfo new: [%s], [%s], [%s], [%s]\n\n", ccode, mobile,
                   displayName, uiPort);

    // A second start replaces the first session and its account.
    Stop();
    gLogout = false;
    mLossNoticed = false;
    mSigningInNoticed = false;
    auto sdk = std::make_unique<TernSdk>(*account, mTimers, mSettings.network, this);
    auto peers = std::make_unique<WebRtcManager>(*account, *sdk, this, mSettings.thumbnails);
    sdk->SetPeerSignalling(peers.get());
    {
        std::lock_guard lock(mLock);
        mAccount = std::move(account);
        mSdk = std::move(sdk);
        mPeers = std::move(peers);
    }
    // "Started" only for a session that really started: without a gateway nothing runs.
    if (StartSession()) {
        StatusEvent started = StatusEvent::Client(ClientInfo::SessionStarted, std::nullopt);
        started.version = Version::kBuild;
        Notify(started);
    }
    Log::Debug(kTag, "Start: exit\n");
    return result;
}

bool BramblecoveService::StartSession() {
    if (mSettings.gatewayUrl.empty()) {
        Log::Info(kTag, "Start: no gateway configured");
        return false;
    }
    TernSdk* sdk = Session();
    if (sdk == nullptr) return false;
    sdk->Start(mSettings.gatewayUrl);
    return true;
}

void BramblecoveService::Stop() {
    Log::Debug(kTag, "Stop: entry\n");
    gWS = false;
    gNW = true;
    gLogout = true;
    std::unique_ptr<TernSdk> sdk;
    std::unique_ptr<WebRtcManager> peers;
    {
        std::lock_guard lock(mLock);
        sdk = std::move(mSdk);
        peers = std::move(mPeers);
    }
    // The peers go first: no new one is admitted, and their last usage reports still have a
    // session to go through.
    if (sdk) sdk->SetPeerSignalling(nullptr);
    peers.reset();
    if (sdk) {
        Settle();
        // Waits until no socket, timer or queue callback of the session runs.
        sdk.reset();
    }
    Log::Debug(kTag, "Stop: exit\n");
}

// The subtype is a plain number read according to the family, so each kind is mapped to its
// DebugInfo value by name and not by casting.
void BramblecoveService::OnTransfer(const TransferNotice& notice) {
    StatusEvent event;
    event.family = MessageFamily::DebugInfo;
    switch (notice.kind) {
        case TransferNotice::Kind::Thumbnails:
            event.subtype = static_cast<uint32_t>(DebugInfo::SyncThumbnails);
            break;
        case TransferNotice::Kind::SendingFile:
            event.subtype = static_cast<uint32_t>(DebugInfo::SendingFile);
            break;
        case TransferNotice::Kind::Streaming:
            event.subtype = static_cast<uint32_t>(DebugInfo::Streaming);
            break;
        case TransferNotice::Kind::Received:
            event.subtype = static_cast<uint32_t>(DebugInfo::ReceivedFile);
            break;
    }
    event.remote = notice.remote;
    event.fname = notice.name;
    event.size = notice.size;
    Notify(event);
}

void BramblecoveService::SetServicePort(const std::string& port) {
    {
        std::lock_guard lock(mLock);
        if (mAccount) {
            if (Error error; !mAccount->Hosts().Update("update-udpport-service", port, nullptr, &error))
                Log::Debug(kTag, "SetServicePort: port %s not stored: %s", port, error.message());
            return;
        }
    }
    WriteServicePort(mSettings, port);
}

void BramblecoveService::Settle() {
    // Zero or a negative value switches the pause off; the default is 1000 ms.
    if (mSettleMs > 0) dWait(mSettleMs);
}

// --- local message channel ---------------------------------------------------------------------

void BramblecoveService::Notify(const StatusEvent& event) {
    Log::Debug(kTag, "Notify: msg: %s", JsonUtil::Compact(event.ToMessage()));
    if (StatusListener* listener = mListener.load()) listener->OnStatusEvent(event);
}

void BramblecoveService::SendUdp(const json& message, bool toUI) {
    if (!toUI) {
        HandleClientMessage(message, -1);
        return;
    }
    if (auto event = StatusEvent::FromMessage(message))
        Notify(*event);
    else
        Log::Warning(kTag, "SendUdp: not a status message, dropped: %s",
                       JsonUtil::Compact(message));
}

void BramblecoveService::HandleUdpMessage(const std::string& data, int length,
                                          const std::string& fromAddress, int fromPort) {
    Log::Debug(kTag, "HandleUdpMessage: received, data: [%s] of len: %d, from: [%s:%d]", data,
                   length, fromAddress, fromPort);
    if (auto message = LocalChannel::Unwrap(LocalChannel::Envelope::Client, data))
        HandleClientMessage(*message, fromPort);
}

void BramblecoveService::HandleClientRequest(ClientRequest kind, const std::string& status) {
    // Builds the same JSON a datagram would carry, so requests from this process take the same
    // path as received ones.
    json message = {{"type", static_cast<uint32_t>(MessageFamily::ClientRequest)},
                    {"subtype", static_cast<uint32_t>(kind)}};
    if (kind == ClientRequest::Dnd) message["status"] = status;
    HandleClientMessage(message, -1);
}

void BramblecoveService::HandleClientMessage(const json& msg, int fromPort) {
    if (!msg.is_object()) {
        Log::Warning(kTag, "HandleUdpMessage: not an object, ignored");
        return;
    }
    auto number = [&](const char* key) -> uint32_t {
        if (!msg.contains(key) || !msg[key].is_number_integer())
            return 0;  // wrong kinds match nothing
        return static_cast<uint32_t>(msg[key].get<int64_t>());
    };
    const auto family = static_cast<MessageFamily>(number("type"));
    const auto kind = static_cast<ClientRequest>(number("subtype"));
    if (family == MessageFamily::ClientRequest) {
        if (kind == ClientRequest::Dnd) {
            const std::string status = msg.contains("status") && msg["status"].is_string()
                                           ? msg["status"].get<std::string>()
                                           : "";
            // Only the exact word asks for do-not-disturb; anything else turns it off.
            if (TernSdk* sdk = Session()) sdk->SendDndHomeServer(status == "dnd-on");
        } else if (kind == ClientRequest::UserStatus) {
            TernSdk* sdk = Session();
            Notify(StatusEvent::Client(ClientInfo::UserStatus, sdk ? sdk->GetUserStatus() : ""));
        } else if (kind == ClientRequest::ClientPort) {
            std::string hostFile;
            {
                std::lock_guard lock(mLock);
                if (mAccount) hostFile = mAccount->Hosts().HostFile();
            }
            const int port =
                hostFile.empty()
                    ? 0
                    : std::atoi(AppHost::ValueInFile(hostFile, "udp_port_ui").c_str());
            if (port != 0) Log::Info(kTag, "HandleUdpMessage: uiport: [%d]\n", port);
        }
    } else if (family == MessageFamily::ClientNotice && kind == ClientRequest::ClientPort) {
        Log::Info(kTag, "HandleUdpMessage: clientport: [%d]\n", fromPort);
    }
}

// --- session events ------------------------------------------------------------------------------

void BramblecoveService::OnWebSocketResponse(const GwResponseInfo& info) {
    switch (info.type) {
        case GwResponse::Lookup:
            Notify(StatusEvent::Debug(DebugInfo::GatewayLookup, info.status, info.message, info.ip,
                                      info.port));
            return;
        case GwResponse::TurnDetails:
            Notify(StatusEvent::Debug(DebugInfo::TurnDetails, info.status, info.message, info.ip,
                                      info.port));
            return;
        case GwResponse::Registration:
            gWS = true;
            // The gateway answers again: the outage, if any, is over.
            mLossNoticed = false;
            mSigningInNoticed = false;
            break;
        case GwResponse::Rejected:
        case GwResponse::Deleted:
            gHostRemoved = true;
            break;
        case GwResponse::ProfileSwitched:
            gProfileSwitched = true;
            break;
        case GwResponse::AccountDeleted:
            gWS = false;
            break;
        case GwResponse::Authorized:
            break;
    }
    // Client info N answers gateway response N.
    Notify(StatusEvent::Client(static_cast<ClientInfo>(info.type), info.status, info.message));
}

void BramblecoveService::OnConnectionClosed() {
    Log::Notice(kTag,
                   "OnConnectionClosed: entry, sending Offline, gNW: %d, gWS: %d, gLogout: %d",
                   gNW ? 1 : 0, gWS ? 1 : 0, gLogout ? 1 : 0);
    if (!gHostRemoved && !gProfileSwitched && gNW && gWS) {
        Settle();
        if (!mLossNoticed.exchange(true)) Notify(StatusEvent::Client(ClientInfo::Disconnected));
    }
    gWS = false;
    if (TernSdk* sdk = Session()) {
        sdk->Stop();
        if (!gLogout) sdk->CheckNetwork();
    }
    Log::Debug(kTag, "OnConnectionClosed: exit");
}

void BramblecoveService::OnNetworkError() {
    Log::Warning(kTag,
                   "OnNetworkError: entry, sending network-off, gNW: %d, gWS: %d, gLogout: %d",
                   gNW ? 1 : 0, gWS ? 1 : 0, gLogout ? 1 : 0);
    ConnectionFailed(StatusEvent::Client(ClientInfo::NetworkOff));
    Log::Warning(kTag, "OnNetworkError: exit");
}

void BramblecoveService::OnCertificateError(const std::string& reason) {
    Log::Warning(kTag, "OnCertificateError: entry, reason: %s, gNW: %d, gWS: %d, gLogout: %d", reason,
                   gNW ? 1 : 0, gWS ? 1 : 0, gLogout ? 1 : 0);
    ConnectionFailed(StatusEvent::Client(ClientInfo::CertificateError, std::string(), reason));
    Log::Warning(kTag, "OnCertificateError: exit");
}

void BramblecoveService::ConnectionFailed(const StatusEvent& notice) {
    // Only the first error of a run schedules a check; later ones clear the flags.
    const bool wasUp = gNW.exchange(false);
    if (wasUp && !gLogout) {
        Settle();
        // Every reconnect cycle of an outage meets the failure again; the user hears of it once.
        if (!mLossNoticed.exchange(true)) Notify(notice);
        if (TernSdk* sdk = Session()) sdk->CheckNetwork();
    }
    gWS = false;
    gNetLost = true;
}

void BramblecoveService::OnNetworkAvailable(bool& reconnecting) {
    Log::Notice(kTag,
                   "OnNetworkAvailable: entry, gNW: %d, gWS: %d, gLogOut: %d, reconnecting:%d",
                   gNW ? 1 : 0, gWS ? 1 : 0, gLogout ? 1 : 0, reconnecting ? 1 : 0);
    gNW = true;
    if (gNetLost) {
        if (gWS) {
            Log::Debug(kTag, "OnNetworkAvailable: exit");
            return;
        }
        if (!gHostRemoved && !mSigningInNoticed.exchange(true)) Notify(StatusEvent::Client(ClientInfo::SigningIn));
    }
    // A stopping service never reconnects.
    if (!gWS && !gHostRemoved && !gProfileSwitched && !gLogout) {
        Settle();
        if (!gLogout && StartSession()) reconnecting = true;
    }
    Log::Debug(kTag, "OnNetworkAvailable: exit");
}

void BramblecoveService::OnDndStatus(bool dnd) {
    Log::Info(kTag, "OnDndStatus: dnd: %d", dnd ? 1 : 0);
    Notify(StatusEvent::Client(ClientInfo::Dnd, dnd ? "dnd-on" : "dnd-off"));
}

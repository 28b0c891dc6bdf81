#include "service/ServiceCore.h"

#include <cstdlib>

#include "foundation/Error.h"
#include "foundation/Log.h"
#include "foundation/Thread.h"
#include "foundation/Version.h"
#include "gateway/GatewaySession.h"
#include "service/LocalChannel.h"
#include "store/AccountSession.h"
#include "transfer/WebRtcManager.h"

using nlohmann::json;

namespace {
constexpr const char* kTag = "ServiceCore::";
}  // namespace

std::string ServiceCore::BuildGatewayUrl() {
    const std::string host = QM_GATEWAY_HOST;
    return host.empty() ? "" : "wss://" + host + ":7444/tfgw";
}

std::string ServiceCore::AppDirOf(const Settings& settings) {
    return Account::AppDir(settings.appDataDir, settings.appDir);
}

void ServiceCore::WriteServicePort(const Settings& settings, const std::string& port) {
    const std::string appDir = AppDirOf(settings);
    json login;
    if (!Account::ReadSignInRecord(appDir, login)) return;
    const std::string ccode = JsonUtil::AsText(login["ccode"]),
                      mobile = JsonUtil::AsText(login["mobile"]);
    if (ccode.empty() || mobile.empty()) return;
    Error error;
    AccountSession session(appDir, std::make_shared<Account>(ccode, mobile));
    if (!session.Hosts().Update("update-udpport-service", port, nullptr, &error))
        Log::Debug(kTag, "WriteServicePort: port %s not stored: %s", port, error.message());
}

ServiceCore::ServiceCore(Settings settings) : mSettings(std::move(settings)) {}

ServiceCore::~ServiceCore() {
    Stop();
    // The account's store goes last: nothing that could still use it runs any more.
    std::lock_guard lock(mLock);
    mAccount.reset();
}

void ServiceCore::SetStatusListener(StatusListener listener) {
    auto shared = listener ? std::make_shared<const StatusListener>(std::move(listener)) : nullptr;
    std::lock_guard lock(mListenerLock);
    mListener = std::move(shared);
}

GatewaySession* ServiceCore::Session() {
    std::lock_guard lock(mLock);
    return mSdk.get();
}

void ServiceCore::Init() {
    Log::Notice(kTag, "Init: BUILD_VERSION: %s", std::string(Version::kBuild));
    mOnline = false;
    mNetworkUp = true;
    mSignedOff = false;
    const std::string dir = AppDirOf(mSettings);
    {
        std::lock_guard lock(mLock);
        mAppDir = dir;
    }
    Log::Debug(kTag, "Init: exit, application folder: [%s]", dir);
}

std::string ServiceCore::AppDir() const {
    std::lock_guard lock(mLock);
    return mAppDir;
}

bool ServiceCore::HasAccount() const {
    std::lock_guard lock(mLock);
    return mAccount != nullptr;
}

std::string ServiceCore::HostDisplayName() const {
    std::lock_guard lock(mLock);
    std::string name, port;
    if (mAccount) mAccount->Hosts().GetHostInfo(name, port);
    return name;
}

bool ServiceCore::Start() {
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
    CollectionIndex::Settings index;
    index.settleMs = mSettings.indexSettleMs;
    index.maxWatches = mSettings.indexMaxWatches;
    account->Collections().SetIndexSettings(index);
    // Said once where the user looks, not only in the log: a registry the node may not rewrite.
    account->Hosts().SetUnusableNotice([this](const std::string& path) {
        Notify(StatusEvent::Client(ClientInfo::HostFileUnusable, std::string(), path));
    });
    Log::Info(kTag, "Start: calling InitHostRegistry");
    json hostInfo;
    const bool result = account->InitHostRegistry(hostInfo);
    std::string displayName, uiPort;
    if (hostInfo.contains("display_name")) displayName = JsonUtil::AsText(hostInfo["display_name"]);
    if (hostInfo.contains("udp_port_ui")) uiPort = JsonUtil::AsText(hostInfo["udp_port_ui"]);
    account->Self().SetDisplayName(displayName);
    Log::Info(kTag, "Start: logininfo new: [%s], [%s], [%s], [%s]\n\n", ccode, mobile, displayName,
              uiPort);

    // A second start replaces the first session and its account.
    Stop();
    mSignedOff = false;
    mLossNoticed = false;
    mSigningInNoticed = false;
    GatewayEvents events;
    events.onResponse = [this](const GwResponseInfo& info) { OnWebSocketResponse(info); };
    events.onConnectionClosed = [this] { OnConnectionClosed(); };
    events.onDndStatus = [this](bool dnd) { OnDndStatus(dnd); };
    events.onNetworkError = [this] { OnNetworkError(); };
    events.onNetworkAvailable = [this](bool& reconnecting) { OnNetworkAvailable(reconnecting); };
    events.onCertificateError = [this](const std::string& reason) { OnCertificateError(reason); };
    auto sdk =
        std::make_unique<GatewaySession>(*account, mTimers, mSettings.network, std::move(events));
    auto peers = std::make_unique<WebRtcManager>(
        *account, *sdk, [this](const TransferNotice& notice) { OnTransfer(notice); },
        mSettings.thumbnails);
    WebRtcManager* manager = peers.get();
    sdk->SetPeerSignalling(
        {[manager](const std::string& user, const std::string& udid,
                   const std::string& collectionId, const std::string& gid,
                   const std::string& sdp) {
             return manager->OnOffer(user, udid, collectionId, gid, sdp);
         },
         [manager](const std::string& user, const std::string& udid, const std::string& sdp) {
             manager->OnAnswer(user, udid, sdp);
         },
         [manager](const std::string& user, const std::string& udid, const std::string& candidate) {
             manager->OnCandidate(user, udid, candidate);
         }});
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

bool ServiceCore::StartSession() {
    if (mSettings.gatewayUrl.empty()) {
        Log::Info(kTag, "Start: no gateway configured");
        return false;
    }
    GatewaySession* sdk = Session();
    if (sdk == nullptr) return false;
    sdk->Start(mSettings.gatewayUrl);
    return true;
}

void ServiceCore::Stop() {
    Log::Debug(kTag, "Stop: entry\n");
    mOnline = false;
    mNetworkUp = true;
    mSignedOff = true;
    std::unique_ptr<GatewaySession> sdk;
    std::unique_ptr<WebRtcManager> peers;
    {
        std::lock_guard lock(mLock);
        sdk = std::move(mSdk);
        peers = std::move(mPeers);
    }
    // The peers go first: no new one is admitted, and their last usage reports still have a
    // session to go through.
    if (sdk) sdk->SetPeerSignalling({});
    peers.reset();
    if (sdk) {
        Settle();
        // Waits until no socket, timer or queue callback of the session runs.
        sdk.reset();
    }
    Log::Debug(kTag, "Stop: exit\n");
}

void ServiceCore::OnTransfer(const TransferNotice& notice) {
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

void ServiceCore::SetServicePort(const std::string& port) {
    {
        std::lock_guard lock(mLock);
        if (mAccount) {
            if (Error error;
                !mAccount->Hosts().Update("update-udpport-service", port, nullptr, &error))
                Log::Debug(kTag, "SetServicePort: port %s not stored: %s", port, error.message());
            return;
        }
    }
    WriteServicePort(mSettings, port);
}

void ServiceCore::Settle() {
    if (mSettleMs > 0) dWait(mSettleMs);
}

// --- local message channel ---------------------------------------------------------------------

void ServiceCore::Notify(const StatusEvent& event) {
    Log::Debug(kTag, "Notify: msg: %s", JsonUtil::Compact(event.ToMessage()));
    std::shared_ptr<const StatusListener> listener;
    {
        std::lock_guard lock(mListenerLock);
        listener = mListener;
    }
    if (listener) (*listener)(event);
}

void ServiceCore::Deliver(const json& message, bool toUI) {
    if (!toUI) {
        HandleClientMessage(message, -1);
        return;
    }
    if (auto event = StatusEvent::FromMessage(message))
        Notify(*event);
    else
        Log::Warning(kTag, "Deliver: not a status message, dropped: %s",
                     JsonUtil::Compact(message));
}

void ServiceCore::ReceiveText(const std::string& data, int length, const std::string& fromAddress,
                              int fromPort) {
    Log::Debug(kTag, "ReceiveText: received, data: [%s] of len: %d, from: [%s:%d]", data, length,
               fromAddress, fromPort);
    if (auto message = LocalChannel::Unwrap(LocalChannel::Envelope::Client, data))
        HandleClientMessage(*message, fromPort);
}

void ServiceCore::HandleClientRequest(ClientRequest kind, const std::string& status) {
    json message = {{"type", static_cast<uint32_t>(MessageFamily::ClientRequest)},
                    {"subtype", static_cast<uint32_t>(kind)}};
    if (kind == ClientRequest::Dnd) message["status"] = status;
    HandleClientMessage(message, -1);
}

void ServiceCore::HandleClientMessage(const json& msg, int fromPort) {
    if (!msg.is_object()) {
        Log::Warning(kTag, "ReceiveText: not an object, ignored");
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
            if (GatewaySession* sdk = Session()) sdk->SendDndHomeServer(status == "dnd-on");
        } else if (kind == ClientRequest::UserStatus) {
            GatewaySession* sdk = Session();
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
                    : std::atoi(HostRegistry::ValueInFile(hostFile, "udp_port_ui").c_str());
            if (port != 0) Log::Info(kTag, "ReceiveText: uiport: [%d]\n", port);
        }
    } else if (family == MessageFamily::ClientNotice && kind == ClientRequest::ClientPort) {
        Log::Info(kTag, "ReceiveText: clientport: [%d]\n", fromPort);
    }
}

// --- session events ------------------------------------------------------------------------------

void ServiceCore::OnWebSocketResponse(const GwResponseInfo& info) {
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
            mOnline = true;
            // The gateway answers again: the outage, if any, is over.
            mLossNoticed = false;
            mSigningInNoticed = false;
            break;
        case GwResponse::Rejected:
        case GwResponse::Deleted:
            mHostRemoved = true;
            break;
        case GwResponse::ProfileSwitched:
            mProfileSwitched = true;
            break;
        case GwResponse::AccountDeleted:
            mOnline = false;
            break;
        case GwResponse::Authorized:
            break;
    }
    // Client info N answers gateway response N.
    Notify(StatusEvent::Client(static_cast<ClientInfo>(info.type), info.status, info.message));
}

void ServiceCore::OnConnectionClosed() {
    Log::Notice(
        kTag,
        "OnConnectionClosed: entry, sending Offline, mNetworkUp: %d, mOnline: %d, mSignedOff: %d",
        mNetworkUp ? 1 : 0, mOnline ? 1 : 0, mSignedOff ? 1 : 0);
    if (!mHostRemoved && !mProfileSwitched && mNetworkUp && mOnline) {
        Settle();
        if (!mLossNoticed.exchange(true)) Notify(StatusEvent::Client(ClientInfo::Disconnected));
    }
    mOnline = false;
    if (GatewaySession* sdk = Session()) {
        sdk->Stop();
        if (!mSignedOff) sdk->CheckNetwork();
    }
    Log::Debug(kTag, "OnConnectionClosed: exit");
}

void ServiceCore::OnNetworkError() {
    Log::Warning(
        kTag,
        "OnNetworkError: entry, sending network-off, mNetworkUp: %d, mOnline: %d, mSignedOff: %d",
        mNetworkUp ? 1 : 0, mOnline ? 1 : 0, mSignedOff ? 1 : 0);
    ConnectionFailed(StatusEvent::Client(ClientInfo::NetworkOff));
    Log::Warning(kTag, "OnNetworkError: exit");
}

void ServiceCore::OnCertificateError(const std::string& reason) {
    Log::Warning(
        kTag, "OnCertificateError: entry, reason: %s, mNetworkUp: %d, mOnline: %d, mSignedOff: %d",
        reason, mNetworkUp ? 1 : 0, mOnline ? 1 : 0, mSignedOff ? 1 : 0);
    ConnectionFailed(StatusEvent::Client(ClientInfo::CertificateError, std::string(), reason));
    Log::Warning(kTag, "OnCertificateError: exit");
}

void ServiceCore::ConnectionFailed(const StatusEvent& notice) {
    // Only the first error of a run schedules a check; later ones clear the flags.
    const bool wasUp = mNetworkUp.exchange(false);
    if (wasUp && !mSignedOff) {
        Settle();
        // Every reconnect cycle of an outage meets the failure again; the user hears of it once.
        if (!mLossNoticed.exchange(true)) Notify(notice);
        if (GatewaySession* sdk = Session()) sdk->CheckNetwork();
    }
    mOnline = false;
    mNetworkLost = true;
}

void ServiceCore::OnNetworkAvailable(bool& reconnecting) {
    Log::Notice(
        kTag,
        "OnNetworkAvailable: entry, mNetworkUp: %d, mOnline: %d, gLogOut: %d, reconnecting:%d",
        mNetworkUp ? 1 : 0, mOnline ? 1 : 0, mSignedOff ? 1 : 0, reconnecting ? 1 : 0);
    mNetworkUp = true;
    if (mNetworkLost) {
        if (mOnline) {
            Log::Debug(kTag, "OnNetworkAvailable: exit");
            return;
        }
        if (!mHostRemoved && !mSigningInNoticed.exchange(true))
            Notify(StatusEvent::Client(ClientInfo::SigningIn));
    }
    // A stopping service never reconnects.
    if (!mOnline && !mHostRemoved && !mProfileSwitched && !mSignedOff) {
        Settle();
        if (!mSignedOff && StartSession()) reconnecting = true;
    }
    Log::Debug(kTag, "OnNetworkAvailable: exit");
}

void ServiceCore::OnDndStatus(bool dnd) {
    Log::Info(kTag, "OnDndStatus: dnd: %d", dnd ? 1 : 0);
    Notify(StatusEvent::Client(ClientInfo::Dnd, dnd ? "dnd-on" : "dnd-off"));
}

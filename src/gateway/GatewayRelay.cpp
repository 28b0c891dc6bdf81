// The relay layer of the gateway session: admission of peer connections and their signalling,
// the host lists exchanged between the account's devices, and the profile switch. Inbound
// messages run on "BC FIFO"; Relay is also called from the peer connections' threads.
#include "foundation/Log.h"
#include "foundation/StringUtil.h"
#include "gateway/GatewaySession.h"
#include "gateway/PeerSignalling.h"
#include "gateway/RelayMessages.h"
#include "store/AccountSession.h"

using nlohmann::json;

namespace {
constexpr const char* kTag = "GatewaySession::";

// A string member (of a message the node relays, or of the sign-in record); "" when it is missing
// or of another kind.
std::string member(const json& j, const char* key) {
    const json& v = JsonUtil::Get(j, key);
    return v.is_string() ? v.get<std::string>() : "";
}

// Identities compared without their leading "+": the last-login record keeps the country code
// with or without it, depending on the client that wrote it.
std::string bare(const std::string& identity) {
    return !identity.empty() && identity[0] == '+' ? identity.substr(1) : identity;
}
}  // namespace

void GatewaySession::SetPeerSignalling(PeerSignalling peers) {
    auto shared =
        peers.onOffer ? std::make_shared<const PeerSignalling>(std::move(peers)) : nullptr;
    std::lock_guard lock(mLock);
    mPeers = std::move(shared);
}

void GatewaySession::Relay(const std::string& toUser, json msg) {
    if (!msg.is_object()) return;
    msg[relay::key::kFromUser] = mAccount.Self().Identity();
    msg[relay::key::kFromUdid] = mAccount.Self().Udid();
    const std::string toUdid = member(msg, relay::key::kToUdid);
    mRequests.SendRelay(toUdid, toUser, JsonUtil::Compact(msg));
}

void GatewaySession::SendUpdateUsage(const std::string& upload, const std::string& download) {
    mRequests.SendUpdateUsage(upload, download);
}

void GatewaySession::SendUpdateCollectionInfo(const std::string& collectionId,
                                              const std::string& payload) {
    mRequests.SendUpdateCollectionInfo(collectionId, payload);
}

void GatewaySession::RequestHomeServerInfo(const std::string& type, const std::string& toUdid) {
    Relay(mAccount.Self().Identity(), relay::HomeServerInfo(type, mAccount.Self().Udid(), toUdid,
                                                            mAccount.Hosts().GetHostCollectionIds(),
                                                            mAccount.Hosts().GetHostSystemId("")));
}

void GatewaySession::ParseRelay(const Fields& m) {
    const std::string payload = Field(m, "payload"), toUdid = Field(m, "toudid");
    const std::string ownUdid = mAccount.Self().Udid();
    if (!toUdid.empty() && toUdid != ownUdid) {
        Log::Info(kTag, "ParseRelay: ignore relay msg not meant for homeserver (toudid mismatch)");
        return;
    }
    if (payload.empty()) return;
    Log::Debug(kTag, "ParseRelay: data: [%s]", payload);
    const std::string decoded = base64_decode(payload);
    Log::Debug(kTag, "ParseRelay: decoded data: [%s]", decoded);
    json doc;
    relay::Message msg;
    if (!JsonUtil::ParseText(decoded, doc, "relay payload") || !relay::Parse(doc, msg)) {
        Log::Warning(kTag, "ParseRelay: payload is not a JSON object, dropped");
        return;
    }
    if (!msg.fromUdid.empty() && msg.fromUdid == ownUdid) {
        Log::Info(kTag, "ParseRelay: ignore self relay msg");
        return;
    }
    Log::Debug(kTag, "ParseRelay: session: %s", msg.session);
    if (msg.session == relay::session::kInitPeerConnection ||
        msg.session == relay::session::kPeerConnection)
        RelayPeerSession(msg);
    else if (msg.session == relay::session::kHomeServerInfo)
        RelayHomeServerInfo(msg);
    else if (msg.session == relay::session::kAdhoc)
        RelayProfileSwitch(msg);
    else
        Log::Warning(kTag, "Unhandled session: %s", msg.session);
}

void GatewaySession::RelayPeerSession(const relay::Message& msg) {
    Log::Debug(kTag, "Relay session: [%s], type: [%s], remoteUser: [%s], remoteUdid: [%s]",
               msg.session, msg.type, msg.fromUser, msg.fromUdid);
    if (msg.fromUser.empty() || msg.fromUdid.empty()) {
        Log::Warning(kTag, "ParseRelay: no sender user or device, dropped");
        return;
    }
    std::shared_ptr<const PeerSignalling> peers;
    {
        std::lock_guard lock(mLock);
        peers = mPeers;
    }
    const bool connection = msg.session == relay::session::kPeerConnection;
    if (msg.type == relay::type::kOffer) {
        Log::Info(kTag, "parserelay: offer 1");
        const PeerAccess access = mAccount.CheckAccess(msg.collectionId, msg.gid, msg.fromUser);
        const std::string ownUdid = mAccount.Self().Udid();
        if (access != PeerAccess::Granted) {
            Relay(msg.fromUser,
                  relay::Refused(msg, ownUdid,
                                 access == PeerAccess::NotHost ? relay::reason::kNotHost
                                                               : relay::reason::kPermissionDenied));
        } else if (!connection) {
            Relay(msg.fromUser, relay::Admitted(msg, ownUdid, mAccount.Self().Identity()));
        } else if (msg.sdp.empty()) {
            Log::Warning(kTag, "ParseRelay: offer without an SDP text, dropped");
        } else if (!peers) {
            Log::Warning(kTag, "ParseRelay: no peer manager, offer dropped");
        } else if (!peers->onOffer(msg.fromUser, msg.fromUdid, msg.collectionId, msg.gid,
                                   msg.sdp)) {
            Relay(msg.fromUser, relay::Refused(msg, ownUdid, relay::reason::kBusy));
        }
    } else if (msg.type == relay::type::kAnswer) {
        if (!connection) {
            Log::Info(kTag, "Ignoring init_peer_connection %s, (required by MO)", msg.response);
        } else if (msg.response == "accept") {
            if (peers && !msg.sdp.empty())
                Tell(peers->onAnswer, msg.fromUser, msg.fromUdid, msg.sdp);
        } else {
            Log::Warning(kTag, "Unhandled answer response: %s", msg.response);
        }
    } else if (msg.type == relay::type::kCandidate) {
        if (peers && !msg.candidate.empty())
            Tell(peers->onCandidate, msg.fromUser, msg.fromUdid, msg.candidate);
    }
}

void GatewaySession::RelayHomeServerInfo(const relay::Message& msg) {
    Log::Debug(kTag, "Relay homeserver_info: type: %s, remoteUdid: %s", msg.type, msg.fromUdid);
    if (msg.type == relay::type::kOffer) {
        if (!msg.fromUdid.empty()) RequestHomeServerInfo(relay::type::kAnswer, msg.fromUdid);
    } else if (msg.type == relay::type::kAnswer) {
        if (msg.toUdid == mAccount.Self().Udid() && !msg.rows.is_null())
            Log::Debug(kTag, "Relay homeserver_info: rows: %s", JsonUtil::Compact(msg.rows));
    }
}

void GatewaySession::RelayProfileSwitch(const relay::Message& msg) {
    if (msg.type != relay::type::kProfileSwitch) return;
    const std::string& prevUser = msg.prevUser;
    const std::string& curUser = msg.currentUser;
    const std::string& fromUser = msg.fromUser;
    Log::Notice(kTag, "profile_switch: prevUser: [%s], curUser: [%s]", prevUser, curUser);
    // Only the account's own phone switches its profile: the sender must be one of the two.
    if (fromUser.empty() || (bare(fromUser) != bare(prevUser) && bare(fromUser) != bare(curUser))) {
        Log::Warning(kTag, "profile_switch: sender [%s] is neither user, ignored", fromUser);
        return;
    }
    json login;
    if (!Account::ReadSignInRecord(mAccount.AppDir(), login) || !login.is_object()) return;
    const std::string newUser = member(login, "ccode") + member(login, "mobile");
    const std::string oldUser = member(login, "prevccode") + member(login, "prevmobile");
    Log::Debug(kTag, "From recent_login: oldUser: [%s], newUser: [%s]", oldUser, newUser);
    if (oldUser != prevUser || newUser != curUser) return;
    // The message's fields are the sender's word; the sign-in record is the desktop client's. Only
    // a record that names another account than the one this session runs for ends the session.
    if (bare(newUser) == bare(mAccount.Self().Identity())) {
        Log::Warning(kTag, "profile_switch: the sign-in record still names this account, ignored");
        return;
    }
    Report(GwResponse::ProfileSwitched, "success", "");
    if (auto socket = Socket()) socket->Close();
}

// The relay layer of the gateway session: admission of peer connections and their signalling,
// the host lists exchanged between the account's devices, and the profile switch. Inbound
// messages run on "BC FIFO"; Relay is also called from the peer connections' threads.
#include "foundation/StringUtil.h"
#include "gateway/PeerSignalling.h"
#include "gateway/TernSdk.h"
#include "store/AccountSession.h"
#include "store/AppUtil.h"

using nlohmann::json;

namespace {
constexpr const char* kTag = "TernSdk::";

// A string member of a relay message; "" when it is missing or of another kind.
std::string member(const json& j, const char* key) {
    const json& v = JsonUtil::Get(j, key);
    return v.is_string() ? v.get<std::string>() : "";
}

// Reads one level down: for {"data": {"sdp": "v=0"}}, member(msg, "data", "sdp") gives "v=0".
std::string member(const json& j, const char* outer, const char* key) {
    return member(JsonUtil::Get(j, outer), key);
}

// Identities compared without their leading "+": the last-login record keeps the country code
// with or without it, depending on the client that wrote it.
std::string bare(const std::string& identity) {
    // Strips a single leading "+": "+15550" and "15550" both give "15550". The empty check comes
    // first because there is no first character to look at in "".
    return !identity.empty() && identity[0] == '+' ? identity.substr(1) : identity;
}
}  // namespace

// mLock guards the pointer because relay messages read it on another thread. Null is a valid
// value: while it is set, offers that need the peer manager are dropped and answers and candidates
// are ignored.
void TernSdk::SetPeerSignalling(PeerSignalling* peers) {
    std::lock_guard lock(mLock);
    mPeers = peers;
}

// Takes msg by value because it stamps the sender into it before serialising. A message without
// "to_udid" goes out addressed to the user alone, since SendRelay leaves out an empty device.
void TernSdk::Relay(const std::string& toUser, json msg) {
    if (!msg.is_object()) return;
    // Both fields overwrite whatever the caller put there. The receiving side depends on them:
    // ParseRelay drops a node's own messages by "from_udid", and RelayPeerSession sends its
    // answers back to this pair.
    msg["from_user"] = mAccount.Self().Identity();
    msg["from_udid"] = mAccount.Self().Udid();
    const std::string toUdid = member(msg, "to_udid");
    mRequests.SendRelay(toUdid, toUser, JsonUtil::Compact(msg));
}

void TernSdk::SendUpdateUsage(const std::string& upload, const std::string& download) {
    mRequests.SendUpdateUsage(upload, download);
}

void TernSdk::SendUpdateCollectionInfo(const std::string& collectionId, const std::string& payload) {
    mRequests.SendUpdateCollectionInfo(collectionId, payload);
}

// Serves both halves of the host list exchange: type is "offer" to ask or "answer" to reply. The
// message goes to the account's own identity, so it reaches sibling devices; toUdid narrows it to
// one of them.
void TernSdk::RequestHomeServerInfo(const std::string& type, const std::string& toUdid) {
    json msg = {{"session", "homeserver_info"}, {"type", type}, {"from_udid", mAccount.Self().Udid()}};
    if (!toUdid.empty()) msg["to_udid"] = toUdid;
    msg["rows"] = mAccount.Hosts().GetHostCollectionIds();
    msg["system_id"] = mAccount.Hosts().GetHostSystemId("");
    Relay(mAccount.Self().Identity(), std::move(msg));
}

// Filters from cheap to costly: the outer device field first, then the Base64 and JSON decoding,
// then the sender inside the payload. Only a message that passes all of these is dispatched by its
// "session".
void TernSdk::ParseRelay(const Fields& m) {
    const std::string payload = Field(m, "payload"), toUdid = Field(m, "toudid");
    const std::string ownUdid = mAccount.Self().Udid();
    // An empty device means the message is for the whole account, so it passes; only a different,
    // named device is refused.
    if (!toUdid.empty() && toUdid != ownUdid) {
        AppUtil::LogMe(kTag, "ParseRelay: ignore relay msg not meant for homeserver (toudid mismatch)");
        return;
    }
    if (payload.empty()) return;
    AppUtil::LogMe(kTag, "ParseRelay: data: [%s]", payload);
    const std::string decoded = base64_decode(payload);
    AppUtil::LogMe(kTag, "ParseRelay: decoded data: [%s]", decoded);
    json msg;
    // The handlers below look up members by name, so an array or a bare string that parses
    // correctly is still dropped here.
    if (!JsonUtil::ParseText(decoded, msg, "relay payload") || !msg.is_object()) {
        AppUtil::LogMe(kTag, "ParseRelay: payload is not a JSON object, dropped");
        return;
    }
    const std::string fromUser = member(msg, "from_user"), fromUdid = member(msg, "from_udid");
    // A message sent to the own account without a device may come back to this node. Without this
    // check, a homeserver_info offer from here would make the node answer itself.
    if (!fromUdid.empty() && fromUdid == ownUdid) {
        AppUtil::LogMe(kTag, "ParseRelay: ignore self relay msg");
        return;
    }
    const std::string session = member(msg, "session");
    AppUtil::LogMe(kTag, "ParseRelay: session: %s", session);
    if (session == "init_peer_connection" || session == "peer_connection")
        RelayPeerSession(msg, session, fromUser, fromUdid);
    else if (session == "homeserver_info")
        RelayHomeServerInfo(msg, fromUdid);
    else if (session == "adhoc")
        RelayProfileSwitch(msg, fromUser);
    else
        AppUtil::LogMe(kTag, "Unhandled session: %s", session);
}

void TernSdk::RelayPeerSession(const json& msg, const std::string& session, const std::string& fromUser,
                               const std::string& fromUdid) {
    const std::string type = member(msg, "type");
    AppUtil::LogMe(kTag, "Relay session: [%s], type: [%s], remoteUser: [%s], remoteUdid: [%s]", session, type,
                   fromUser, fromUdid);
    // The pair is the return address of every answer and identifies the remote side in each peer
    // manager call, so nothing below can work with half of it.
    if (fromUser.empty() || fromUdid.empty()) {
        AppUtil::LogMe(kTag, "ParseRelay: no sender user or device, dropped");
        return;
    }
    PeerSignalling* peers = nullptr;
    {
        // Only the pointer is copied under the lock; the peer manager's calls run after it is
        // released, so mLock is not held while they work.
        std::lock_guard lock(mLock);
        peers = mPeers;
    }
    if (type == "offer") {
        AppUtil::LogMe(kTag, "parserelay: offer 1");
        const std::string cid = member(msg, "collection_id"), gid = member(msg, "gid");
        const std::string offerKey = member(msg, "sp_offer_key");
        // Access is decided before the SDP is looked at, so a sender without permission gets a
        // "reject" with its reason even when the offer is malformed.
        const PeerAccess access = mAccount.CheckAccess(cid, gid, fromUser);
        const std::string sdp = member(msg, "data", "sdp");
        // Only peer_connection needs an SDP. An init_peer_connection offer merely asks whether a
        // connection would be allowed, and is answered without one.
        if (access == PeerAccess::Granted && session == "peer_connection" && sdp.empty()) {
            AppUtil::LogMe(kTag, "ParseRelay: offer without an SDP text, dropped");
            return;
        }
        json answer = {{"req_id", AppUtil::GUID()}, {"session", session}, {"type", "answer"}, {"collection_id", cid}};
        if (access == PeerAccess::Granted) {
            if (session == "peer_connection") {
                // Without a peer manager the sender hears nothing, unlike the busy case below,
                // which is answered with a "reject".
                if (!peers) {
                    AppUtil::LogMe(kTag, "ParseRelay: no peer manager, offer dropped");
                    return;
                }
                // True means the peer manager took the offer, and no answer is sent from here.
                // False becomes a "reject" that the sender can retry later.
                if (peers->OnOffer(fromUser, fromUdid, cid, gid, sdp)) return;
                answer["response"] = "reject";
                answer["from_udid"] = mAccount.Self().Udid();
                answer["to_udid"] = fromUdid;
                answer["reason"] = "Busy, try again later";
                if (!gid.empty()) answer["gid"] = gid;
                Relay(fromUser, std::move(answer));
                return;
            }
            // Reached only for init_peer_connection, as the granted peer_connection branch has
            // returned by now. The offer key is echoed back unchanged when the sender supplied
            // one.
            answer["response"] = "accept";
            answer["from_udid"] = mAccount.Self().Udid();
            answer["from_mobile"] = mAccount.Self().Identity();
            answer["to_udid"] = fromUdid;
            if (!offerKey.empty()) answer["sp_offer_key"] = offerKey;
        } else {
            answer["response"] = "reject";
            answer["from_udid"] = mAccount.Self().Udid();
            answer["to_udid"] = fromUdid;
            answer["reason"] = access == PeerAccess::NotHost ? "Not a host" : "Permission denied";
        }
        if (!gid.empty()) answer["gid"] = gid;
        Relay(fromUser, std::move(answer));
    } else if (type == "answer") {
        const std::string response = member(msg, "response");
        // This node takes no step on an answer to the preliminary request; only an accepted
        // peer_connection answer carries an SDP on to the peer manager.
        if (session == "init_peer_connection") {
            AppUtil::LogMe(kTag, "Ignoring init_peer_connection %s, (required by MO)", response);
        } else if (response == "accept") {
            const std::string sdp = member(msg, "data", "sdp");
            if (peers && !sdp.empty()) peers->OnAnswer(fromUser, fromUdid, sdp);
        } else {
            AppUtil::LogMe(kTag, "Unhandled answer response: %s", response);
        }
    } else if (type == "candidate") {
        // The text sits two levels deep, as in {"candidate": {"candidate": "..."}}; an empty one
        // is skipped.
        const std::string candidate = member(msg, "candidate", "candidate");
        if (peers && !candidate.empty()) peers->OnCandidate(fromUser, fromUdid, candidate);
    }
}

void TernSdk::RelayHomeServerInfo(const json& msg, const std::string& fromUdid) {
    const std::string type = member(msg, "type"), toUdid = member(msg, "to_udid");
    AppUtil::LogMe(kTag, "Relay homeserver_info: type: %s, remoteUdid: %s", type, fromUdid);
    if (type == "offer") {
        // The reply is directed at the asking device and has type "answer", which triggers no
        // further message, so the exchange ends after one round.
        if (!fromUdid.empty()) RequestHomeServerInfo("answer", fromUdid);
    } else if (type == "answer") {
        const json& rows = JsonUtil::Get(msg, "rows");
        if (toUdid == mAccount.Self().Udid() && !rows.is_null())
            AppUtil::LogMe(kTag, "Relay homeserver_info: rows: %s", JsonUtil::Compact(rows));
    }
}

// Ends the session only when three things agree: the sender is one of the two users, the
// last-login record shows the same switch, and that record no longer names this session's account.
// Any mismatch leaves the session running.
void TernSdk::RelayProfileSwitch(const json& msg, const std::string& fromUser) {
    if (member(msg, "type") != "profile_switch") return;
    const std::string prevUser = member(msg, "prev_user"), curUser = member(msg, "current_user");
    AppUtil::LogMe(kTag, "profile_switch: prevUser: [%s], curUser: [%s]", prevUser, curUser);
    // Only the account's own phone switches its profile: the sender must be one of the two.
    if (fromUser.empty() || (bare(fromUser) != bare(prevUser) && bare(fromUser) != bare(curUser))) {
        AppUtil::LogMe(kTag, "profile_switch: sender [%s] is neither user, ignored", fromUser);
        return;
    }
    json login;
    if (!AppUtil::GetLastLoginInfo(mAccount.AppDir(), login) || !login.is_object()) return;
    // The record stores country code and number apart; joined, "+1" and "5550" give "+15550", the
    // form compared with the message's users.
    const std::string newUser = member(login, "ccode") + member(login, "mobile");
    const std::string oldUser = member(login, "prevccode") + member(login, "prevmobile");
    AppUtil::LogMe(kTag, "From recent_login: oldUser: [%s], newUser: [%s]", oldUser, newUser);
    if (oldUser != prevUser || newUser != curUser) return;
    // The message's fields are the sender's word; the sign-in record is the desktop client's. Only
    // a record that names another account than the one this session runs for ends the session.
    if (bare(newUser) == bare(mAccount.Self().Identity())) {
        AppUtil::LogMe(kTag, "profile_switch: the sign-in record still names this account, ignored");
        return;
    }
    // Reported before the close, so the switch is announced ahead of any closing event the socket
    // raises. There may be no socket, hence the test.
    Report(GwResponse::ProfileSwitched, "success", "");
    if (auto socket = Socket()) socket->Close();
}

// The messages the node exchanges with other devices through the gateway's relay: every key by
// name, the parser of a relayed payload, and the builders of everything the node relays (the
// admission answers of "init_peer_connection" and "peer_connection" offers, its own SDP answer or
// offer and ICE candidates, the host lists). They live at the gateway level because the session
// answers admissions itself, and the peer manager above it builds its SDP and candidates with the
// same vocabulary; the messages on a connection's data channels are PeerMessages'.
//
// Reading rule, as the relay has always been read: a text member of any other kind (a number, an
// object) reads as empty, so a message missing what it needs is dropped or refused, never
// misread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace relay {

using nlohmann::json;

namespace key {
inline constexpr const char kSession[] = "session";
inline constexpr const char kType[] = "type";
inline constexpr const char kReqId[] = "req_id";
inline constexpr const char kFromUser[] = "from_user";
inline constexpr const char kFromUdid[] = "from_udid";
inline constexpr const char kFromMobile[] = "from_mobile";
inline constexpr const char kToUdid[] = "to_udid";
inline constexpr const char kToUdidAlso[] = "toudid";  // a second copy in the node's SDP answer
inline constexpr const char kCollectionId[] = "collection_id";
inline constexpr const char kGid[] = "gid";
inline constexpr const char kOfferKey[] = "sp_offer_key";
inline constexpr const char kResponse[] = "response";
inline constexpr const char kReason[] = "reason";
inline constexpr const char kData[] = "data";
inline constexpr const char kSdp[] = "sdp";
inline constexpr const char kCandidate[] = "candidate";
inline constexpr const char kSdpMLineIndex[] = "sdpMLineIndex";
inline constexpr const char kSdpMid[] = "sdpMid";
inline constexpr const char kRows[] = "rows";
inline constexpr const char kSystemId[] = "system_id";
inline constexpr const char kPrevUser[] = "prev_user";
inline constexpr const char kCurrentUser[] = "current_user";
}  // namespace key

namespace session {
inline constexpr const char kInitPeerConnection[] = "init_peer_connection";
inline constexpr const char kPeerConnection[] = "peer_connection";
inline constexpr const char kHomeServerInfo[] = "homeserver_info";
inline constexpr const char kAdhoc[] = "adhoc";
}  // namespace session

namespace type {
inline constexpr const char kOffer[] = "offer";
inline constexpr const char kAnswer[] = "answer";
inline constexpr const char kCandidate[] = "candidate";
inline constexpr const char kProfileSwitch[] = "profile_switch";
}  // namespace type

// Refusals of an admission, as apps know them; the data-channel protocol answers with the same.
namespace reason {
inline constexpr const char kNotHost[] = "Not a host";
inline constexpr const char kPermissionDenied[] = "Permission denied";
inline constexpr const char kBusy[] = "Busy, try again later";
}  // namespace reason

// A relayed payload: what any of its sessions may carry.
struct Message {
    std::string session, type, fromUser, fromUdid, toUdid;
    std::string collectionId, gid, offerKey, response;
    std::string sdp;        // "data" "sdp" of an offer or answer
    std::string candidate;  // "candidate" "candidate"
    std::string prevUser, currentUser;
    json rows;  // "homeserver_info" "rows", as sent; null when missing
};
// False for a payload that is not a JSON object.
bool Parse(const json& payload, Message& out);

// --- what the node relays
// --------------------------------------------------------------------------- "from_user" and
// "from_udid" are stamped on every message by the session as it relays it.

// The answer to an admitted offer ("init_peer_connection": the SDP follows in a "peer_connection"
// offer). offerKey and gid only when not empty.
json Admitted(const Message& offer, const std::string& ownUdid, const std::string& ownIdentity);
// The refusal of an offer, with its reason.
json Refused(const Message& offer, const std::string& ownUdid, const char* why);
// The node's SDP: an answer to toUdid's offer, or an offer of its own (toUdid unused).
json Description(bool isOffer, const std::string& collectionId, const std::string& sdp,
                 const std::string& toUdid);
// A local ICE candidate as the library writes it: relayed without its "a=", with " ufrag <ufrag>"
// when the node knows its ufrag; an answering node names the offer's media (line 0, mediaId).
json Candidate(std::string line, const std::string& ufrag, bool answering,
               const std::string& mediaId, const std::string& toUdid);
// The host list of this node; toUdid only when not empty.
json HomeServerInfo(const std::string& kind, const std::string& ownUdid, const std::string& toUdid,
                    json rows, const std::string& systemId);

}  // namespace relay

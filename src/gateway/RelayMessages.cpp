#include "gateway/RelayMessages.h"

#include "foundation/StringUtil.h"
#include "store/JsonUtil.h"

namespace relay {

namespace {

std::string Text(const json& j, const char* k) {
    const json& v = JsonUtil::Get(j, k);
    return v.is_string() ? v.get<std::string>() : "";
}

json Answer(const Message& offer, const char* response, const std::string& ownUdid) {
    json answer = {{key::kReqId, StringUtil::Guid()}, {key::kSession, offer.session},
                   {key::kType, type::kAnswer},       {key::kCollectionId, offer.collectionId},
                   {key::kResponse, response},        {key::kFromUdid, ownUdid},
                   {key::kToUdid, offer.fromUdid}};
    if (!offer.gid.empty()) answer[key::kGid] = offer.gid;
    return answer;
}

}  // namespace

bool Parse(const json& payload, Message& out) {
    out = Message{};
    if (!payload.is_object()) return false;
    out.session = Text(payload, key::kSession);
    out.type = Text(payload, key::kType);
    out.fromUser = Text(payload, key::kFromUser);
    out.fromUdid = Text(payload, key::kFromUdid);
    out.toUdid = Text(payload, key::kToUdid);
    out.collectionId = Text(payload, key::kCollectionId);
    out.gid = Text(payload, key::kGid);
    out.offerKey = Text(payload, key::kOfferKey);
    out.response = Text(payload, key::kResponse);
    out.sdp = Text(JsonUtil::Get(payload, key::kData), key::kSdp);
    out.candidate = Text(JsonUtil::Get(payload, key::kCandidate), key::kCandidate);
    out.prevUser = Text(payload, key::kPrevUser);
    out.currentUser = Text(payload, key::kCurrentUser);
    out.rows = JsonUtil::Get(payload, key::kRows);
    return true;
}

json Admitted(const Message& offer, const std::string& ownUdid, const std::string& ownIdentity) {
    json answer = Answer(offer, "accept", ownUdid);
    answer[key::kFromMobile] = ownIdentity;
    if (!offer.offerKey.empty()) answer[key::kOfferKey] = offer.offerKey;
    return answer;
}

json Refused(const Message& offer, const std::string& ownUdid, const char* why) {
    json answer = Answer(offer, "reject", ownUdid);
    answer[key::kReason] = why;
    return answer;
}

json Description(bool isOffer, const std::string& collectionId, const std::string& sdp,
                 const std::string& toUdid) {
    const char* kind = isOffer ? type::kOffer : type::kAnswer;
    json msg = {{key::kReqId, StringUtil::Guid()},
                {key::kSession, session::kPeerConnection},
                {key::kCollectionId, collectionId},
                {key::kData, {{key::kType, kind}, {key::kSdp, sdp}}},
                {key::kType, kind}};
    if (!isOffer) {
        msg[key::kResponse] = "accept";
        msg[key::kToUdidAlso] = toUdid;
        // Routed to the asking device only: the user's other devices have no use for it.
        msg[key::kToUdid] = toUdid;
    }
    return msg;
}

json Candidate(std::string line, const std::string& ufrag, bool answering,
               const std::string& mediaId, const std::string& toUdid) {
    for (size_t at = line.find("a="); at != std::string::npos; at = line.find("a="))
        line.erase(at, 2);
    if (!ufrag.empty()) line += " ufrag " + ufrag;
    json c = {{key::kCandidate, line}};
    if (answering) {
        c[key::kSdpMLineIndex] = 0;
        c[key::kSdpMid] = mediaId;
    }
    return {{key::kReqId, StringUtil::Guid()},
            {key::kSession, session::kPeerConnection},
            {key::kType, type::kCandidate},
            {key::kCandidate, std::move(c)},
            {key::kToUdid, toUdid}};
}

json HomeServerInfo(const std::string& kind, const std::string& ownUdid, const std::string& toUdid,
                    json rows, const std::string& systemId) {
    json msg = {
        {key::kSession, session::kHomeServerInfo}, {key::kType, kind}, {key::kFromUdid, ownUdid}};
    if (!toUdid.empty()) msg[key::kToUdid] = toUdid;
    msg[key::kRows] = std::move(rows);
    msg[key::kSystemId] = systemId;
    return msg;
}

}  // namespace relay

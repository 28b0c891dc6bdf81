// The two directions between the gateway session and the peer manager of the transfer layer.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "gateway/GatewayEvents.h"

// Where the session hands the signalling of admitted peer connections, as functions the owner
// sets. Called on "BC FIFO", one relay message at a time, with no lock held.
struct PeerSignalling {
    // An admitted offer: remoteUser may use collectionId (through group gid when not empty). False
    // when the node has no room for another connection of this user now.
    std::function<bool(const std::string& remoteUser, const std::string& remoteUdid,
                       const std::string& collectionId, const std::string& gid,
                       const std::string& sdp)>
        onOffer;
    std::function<void(const std::string& remoteUser, const std::string& remoteUdid,
                       const std::string& sdp)>
        onAnswer;
    std::function<void(const std::string& remoteUser, const std::string& remoteUdid,
                       const std::string& candidate)>
        onCandidate;
};

// What the peer manager sends through the gateway session. Any thread.
class PeerGateway {
public:
    virtual ~PeerGateway() = default;
    // msg to remoteUser's devices (to msg "to_udid" only, when it has one), as this device.
    virtual void Relay(const std::string& toUser, nlohmann::json msg) = 0;
    // Megabytes sent and received ("%2f" texts).
    virtual void SendUpdateUsage(const std::string& upload, const std::string& download) = 0;
    virtual void SendUpdateCollectionInfo(const std::string& collectionId,
                                          const std::string& payload) = 0;
    virtual TurnInfo GetTurnInfo() = 0;
};

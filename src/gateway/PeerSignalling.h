// Where the gateway session hands the signalling of admitted peer connections: the peer manager
// of the transfer layer. Called on "BC FIFO", one relay message at a time.
#pragma once

#include <string>

class PeerSignalling {
public:
    virtual ~PeerSignalling() = default;
    // An admitted offer: remoteUser may use collectionId (through group gid when not empty).
    virtual void OnOffer(const std::string& remoteUser, const std::string& remoteUdid,
                         const std::string& collectionId, const std::string& gid,
                         const std::string& sdp) = 0;
    virtual void OnAnswer(const std::string& remoteUser, const std::string& remoteUdid,
                          const std::string& sdp) = 0;
    virtual void OnCandidate(const std::string& remoteUser, const std::string& remoteUdid,
                             const std::string& candidate) = 0;
};

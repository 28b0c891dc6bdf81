// The SDP text edits of the node's answer and what it reads from offers and answers, on the raw
// text as peers write it.
#pragma once

#include <string>

namespace SdpEdit {

// Text between "a=ice-ufrag:" and the line end.
std::string FindUFrag(const std::string& sdp);
// The first media id of the BUNDLE group ("0" for "a=group:BUNDLE 0").
std::string FindMediaId(const std::string& sdp);
// The node's answer as the remote side expects it: "setup:active", the group and mid lines naming
// mediaId, no "a=bundle-only" or "a=sendrecv" lines.
std::string EditAnswer(const std::string& sdp, const std::string& mediaId);
// The remote offer with the remote side as DTLS server, so that the node answers as client.
std::string EditOffer(const std::string& sdp);

}  // namespace SdpEdit

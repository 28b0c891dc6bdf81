/*
 * Reads and edits SDP by plain text search, without splitting it into lines. The finders return an
 * empty string when their marker is missing, and EditAnswer runs FindMediaId on its own text to
 * learn which id to rename.
 */
#include "transfer/SdpEdit.h"

namespace SdpEdit {

namespace {

// The search resumes behind the inserted text, so a replacement that contains from is not matched
// again; an empty from would match without end.
void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
    if (from.empty() || from == to) return;
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// The text after the first start marker up to the next end marker (or the end of the text).
std::string Between(const std::string& text, const std::string& start, const std::string& end) {
    const size_t from = text.find(start);
    if (from == std::string::npos) return "";
    const size_t begin = from + start.size();
    const size_t stop = text.find(end, begin);
    return text.substr(begin, stop == std::string::npos ? std::string::npos : stop - begin);
}

}  // namespace

std::string FindUFrag(const std::string& sdp) {
    return Between(sdp, "a=ice-ufrag:", "\r\n");
}

// "a=group:BUNDLE 0 1" gives group "BUNDLE 0 1", ids "0 1" and the result "0". With a single id
// the last find is npos and substr keeps it whole.
std::string FindMediaId(const std::string& sdp) {
    const std::string group = Between(sdp, "a=group:", "\r\n");
    const size_t space = group.find(' ');
    if (space == std::string::npos) return "";
    const std::string ids = group.substr(space + 1);
    return ids.substr(0, ids.find(' '));
}

std::string EditAnswer(const std::string& sdp, const std::string& mediaId) {
    std::string text = sdp;
    ReplaceAll(text, "setup:actpass", "setup:active");
    const std::string own = FindMediaId(text);
    if (!own.empty() && !mediaId.empty()) {
        // The line end in both patterns keeps id "1" from matching the start of "a=mid:10".
        ReplaceAll(text, "a=group:BUNDLE " + own + "\r\n", "a=group:BUNDLE " + mediaId + "\r\n");
        ReplaceAll(text, "a=mid:" + own + "\r\n", "a=mid:" + mediaId + "\r\n");
    }
    ReplaceAll(text, "a=bundle-only\r\n", "");
    ReplaceAll(text, "a=sendrecv\r\n", "");
    return text;
}

std::string EditOffer(const std::string& sdp) {
    std::string offer = sdp;
    ReplaceAll(offer, "a=setup:actpass", "a=setup:passive");
    return offer;
}

}  // namespace SdpEdit

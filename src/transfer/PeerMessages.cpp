#include "transfer/PeerMessages.h"

#include "foundation/StringUtil.h"
#include "foundation/Version.h"
#include "store/JsonUtil.h"
#include "transfer/TransferUtil.h"

namespace peer {

namespace {

// Counts beyond 2^53 are not exact in every peer's JSON.
constexpr uint64_t kMaxCount = uint64_t{1} << 53;

bool TextOf(const json& v, std::string& out) {
    if (v.is_null())
        out.clear();
    else if (v.is_string())
        out = v.get<std::string>();
    else if (v.is_boolean())
        out = v.get<bool>() ? "true" : "false";
    else if (v.is_number_unsigned())
        out = std::to_string(v.get<uint64_t>());
    else if (v.is_number_integer())
        out = std::to_string(v.get<int64_t>());
    else if (v.is_number_float())
        out = JsonUtil::Compact(v);
    else
        return false;
    return true;
}

}  // namespace

// A null value passes as empty text, so a caller that needs the field must test for empty itself.
bool Text(const json& message, const char* key, std::string& out, std::string& error) {
    if (!TextOf(JsonUtil::Get(message, key), out)) {
        error = std::string(key) + " must be a text";
        return false;
    }
    return true;
}

// Cannot fail: whatever is not the boolean true or exactly the text "true" counts as false,
// including 1, "1" and "TRUE".
bool Flag(const json& message, const char* key) {
    const json& v = JsonUtil::Get(message, key);
    return (v.is_boolean() && v.get<bool>()) || (v.is_string() && v.get<std::string>() == "true");
}

bool Count(const json& message, const char* key, std::optional<uint64_t>& out, std::string& error) {
    const json& v = JsonUtil::Get(message, key);
    out.reset();
    if (v.is_null()) return true;
    uint64_t n = 0;
    if (v.is_number_unsigned() && v.get<uint64_t>() <= kMaxCount)
        n = v.get<uint64_t>();
    else if (v.is_number_integer() && v.get<int64_t>() >= 0 &&
             static_cast<uint64_t>(v.get<int64_t>()) <= kMaxCount)
        n = static_cast<uint64_t>(v.get<int64_t>());
    else if (!(v.is_string() && transfer::ParseCount(v.get<std::string>(), n))) {
        error = std::string(key) + " must be a count";
        return false;
    }
    out = n;
    return true;
}

bool ParseControl(const json& message, Control& out, std::string& error) {
    if (!message.is_object()) {
        error = "not an object";
        return false;
    }
    out = Control{};
    if (!Text(message, key::kSession, out.session, error) ||
        !Text(message, key::kType, out.type, error) ||
        !Text(message, key::kCollectionId, out.collectionId, error) ||
        !Text(message, key::kGid, out.gid, error) ||
        !Text(message, key::kResponse, out.response, error) ||
        !Text(message, key::kFileId, out.fileId, error))
        return false;
    out.useSignallingChannel = Flag(message, key::kUseSignalling);
    const json& query = JsonUtil::Get(message, key::kQuery);
    const json& details = JsonUtil::Get(message, key::kResponseDetails);
    if (!query.is_null() && !query.is_object()) {
        error = "query must be an object";
        return false;
    }
    if (!details.is_null() && !details.is_object()) {
        error = "response_details must be an object";
        return false;
    }
    out.query = query;
    out.details = details;
    return true;
}

bool ParseFileQuery(const json& query, FileQuery& out, std::string& error) {
    out = FileQuery{};
    std::string attachment;
    if (!Text(query, key::kFileId, out.fileId, error) ||
        !Text(query, key::kFileName, out.fileName, error) ||
        !Text(query, key::kMd5, out.md5, error) ||
        !Text(query, key::kIsStreaming, out.streamingText, error) ||
        !Text(query, key::kAttachment, attachment, error) ||
        !Count(query, key::kFileSize, out.fileSize, error))
        return false;
    out.download = Flag(query, key::kDownload);
    out.streaming = out.streamingText == "true";
    out.uploading = Flag(query, key::kUploading);
    out.attachment = !attachment.empty();
    return true;
}

bool ParseDetailsFileId(const json& details, std::string& out, std::string& error) {
    return Text(details, key::kFileId, out, error);
}

bool ParseRangeRequest(const json& message, uint64_t size, RangeRequest& out, std::string& error) {
    out = RangeRequest{};
    if (!Text(message, key::kFileId, out.fileId, error) ||
        !Text(message, key::kSeqno, out.seqnoText, error) ||
        !Text(message, key::kStartByte, out.startText, error) ||
        !Text(message, key::kEndByte, out.endText, error) ||
        !Text(message, key::kIsFirstReq, out.isFirstReqText, error))
        return false;
    if (!transfer::ParseCount(out.startText, out.start) ||
        !transfer::ParseCount(out.endText, out.end)) {
        error = "Invalid range: start_byte and end_byte must be byte offsets";
        return false;
    }
    if (out.start > out.end) {
        error = "Invalid range: start_byte is after end_byte";
        return false;
    }
    if (out.end >= size) {
        error = "Invalid range: end_byte is past the end of the file (" + std::to_string(size) +
                " bytes)";
        return false;
    }
    if (!transfer::ParseCount(out.seqnoText, out.seqno) || out.seqno > INT32_MAX) {
        error = "Invalid range: seqno must be a count";
        return false;
    }
    out.isFirstReq =
        !out.isFirstReqText.empty() && out.isFirstReqText != "0" && out.isFirstReqText != "false";
    return true;
}

bool ParseFileHeader(const json& message, FileHeader& out, std::string& error) {
    out = FileHeader{};
    out.first = Flag(message, key::kFirst);
    out.last = Flag(message, key::kLast);
    if (!out.first) return true;  // only the first header says what comes
    std::optional<uint64_t> size, start, chunks;
    if (!Text(message, key::kFileIdCamel, out.fileId, error) ||
        !Text(message, key::kHeaderCollectionId, out.collectionId, error) ||
        !Text(message, key::kHeaderFileName, out.fileName, error) ||
        !Text(message, key::kHeaderMime, out.mimeType, error) ||
        !Count(message, key::kHeaderFileSize, size, error) ||
        !Count(message, key::kHeaderStartByte, start, error) ||
        !Count(message, key::kChunks, chunks, error))
        return false;
    if (!size || !chunks) {
        error = "filesize and chunks are required";
        return false;
    }
    out.fileSize = *size;
    out.startByte = start.value_or(0);
    out.chunks = *chunks;
    return true;
}

json Signal(json msg) {
    return {{key::kType, "signal"}, {key::kMsg, std::move(msg)}};
}

json Answer(const char* sessionName, const std::string& collectionId, const std::string& gid,
            bool gidAlways) {
    json resp = {{key::kSession, sessionName}, {key::kCollectionId, collectionId}};
    if (gidAlways || !gid.empty()) resp[key::kGid] = gid;
    return resp;
}

// Works on its own copy of resp and replaces any response details already in it, keeping the other
// fields such as session and collection.
json Reject(json resp, const std::string& why) {
    resp[key::kResponseDetails] = {{key::kReason, why}};
    resp[key::kResponse] = "reject";
    return resp;
}

json Greeting(int channelCount, int streamId, const std::string& label) {
    return {{key::kSession, session::kNotify},
            {"client", "homeserver"},
            {"webrtc_version", Version::kBuild},
            {key::kMsg, StringUtil::Format(
                            "Data channel opened. size: %d, data_channel_id: %d, channel_id: %s",
                            channelCount, streamId, label)}};
}

json Complete(const std::string& collectionId, const std::string& fileId, int64_t microseconds) {
    return {{key::kReqId, StringUtil::Guid()},
            {key::kSession, session::kFile},
            {key::kType, "complete"},
            {key::kCollectionId, collectionId},
            {key::kFileId, fileId},
            {key::kChunkCount, "1/1"},
            {"time_taken", microseconds}};
}

json Close(const std::string& fileId) {
    return {{key::kReqId, StringUtil::Guid()},
            {key::kSession, session::kFile},
            {key::kType, "close"},
            {key::kFileId, fileId}};
}

json Notify(const std::string& fileId, const std::string& text) {
    return {{key::kSession, session::kNotify}, {key::kFileIdCamel, fileId}, {key::kMsg, text}};
}

json ReceiveStats(const std::string& fileId, const std::string& text) {
    return {{key::kSession, session::kNotify},
            {key::kFileIdCamel, fileId},
            {key::kData,
             {{key::kType, "stats"}, {"what", "file"}, {"action", "completed"}, {"more", text}}}};
}

json Header(const HeaderFields& h) {
    json out = {{"id", StringUtil::Guid()},
                {key::kFileIdCamel, h.fileId},
                {key::kHeaderMime, h.mimeType},
                {"isStreaming", h.isStreaming},
                {key::kFirst, true},
                {key::kHeaderStartByte, h.startByte},
                {key::kSeqno, h.seqno},
                {key::kHeaderFileName, h.fileName},
                {key::kHeaderFileSize, h.fileSize},
                {"streamFileSize", h.streamFileSize},
                {key::kHeaderCollectionId, h.collectionId},
                {key::kChunks, h.chunks},
                {key::kType, "file"},
                {key::kLast, h.last}};
    if (!h.internalFile.empty()) out[key::kInternalFile] = h.internalFile;
    return out;
}

}  // namespace peer

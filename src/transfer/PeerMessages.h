// The messages of the peer protocol on a connection's data channels: every key by name, parsers
// that read a control message or a file header into a struct and say what is wrong with it, and
// builders for every message the node sends on them (what goes through the gateway's relay, the
// connection's SDP and candidates included, is RelayMessages'). Values keep their JSON types from
// the wire to the handlers: nothing is flattened into text and read back, so a name holding a
// quote, a backslash or a control character is the name.
//
// Reading rule, as peers have always been read: a missing key reads as empty; "true" and true are
// alike; a count may come as a JSON number or as its decimal text; an id given as a number is its
// decimal text. An object or array where a text or count belongs is an error.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "gateway/RelayMessages.h"

namespace peer {

using nlohmann::json;

namespace key {
inline constexpr const char kType[] = "type";
inline constexpr const char kMsg[] = "msg";
inline constexpr const char kSession[] = "session";
inline constexpr const char kCollectionId[] = "collection_id";
inline constexpr const char kGid[] = "gid";
inline constexpr const char kQuery[] = "query";
inline constexpr const char kResponse[] = "response";
inline constexpr const char kResponseDetails[] = "response_details";
inline constexpr const char kFileId[] = "file_id";
inline constexpr const char kFileIdCamel[] = "fileId";
inline constexpr const char kFileName[] = "file_name";
inline constexpr const char kFileSize[] = "file_size";
inline constexpr const char kFileMime[] = "file_mime";
inline constexpr const char kFilePath[] = "file_path";
inline constexpr const char kMd5[] = "md5";
inline constexpr const char kDownload[] = "download";
inline constexpr const char kIsStreaming[] = "is_streaming";
inline constexpr const char kUploading[] = "uploading";
inline constexpr const char kAttachment[] = "attachment";
inline constexpr const char kReason[] = "reason";
inline constexpr const char kReqId[] = "req_id";
inline constexpr const char kUseSignalling[] = "useSignallingChannelForMedia";
inline constexpr const char kSeqno[] = "seqno";
inline constexpr const char kStartByte[] = "start_byte";
inline constexpr const char kEndByte[] = "end_byte";
inline constexpr const char kIsFirstReq[] = "is_first_req";
inline constexpr const char kInternalFile[] = "internal_file";
inline constexpr const char kChunkCount[] = "chunk_count";
inline constexpr const char kData[] = "data";
inline constexpr const char kFromUdid[] = "from_udid";
// File header keys.
inline constexpr const char kFirst[] = "first";
inline constexpr const char kLast[] = "last";
inline constexpr const char kHeaderFileName[] = "filename";
inline constexpr const char kHeaderFileSize[] = "filesize";
inline constexpr const char kHeaderMime[] = "mimetype";
inline constexpr const char kHeaderCollectionId[] = "collectionId";
inline constexpr const char kHeaderStartByte[] = "startByte";
inline constexpr const char kChunks[] = "chunks";
}  // namespace key

// Sessions and types of control messages.
namespace session {
inline constexpr const char kFile[] = "file";
inline constexpr const char kThumbnails[] = "thumbnails";
inline constexpr const char kMediaStream[] = "mediastream";
inline constexpr const char kSyncMetadata[] = "syncmetadata";
inline constexpr const char kNotify[] = "notify";
}  // namespace session

// Refusal reasons, as apps know them (the misspelling included). The three that the relay's
// admission answers give too are the relay's own texts.
namespace reason {
inline constexpr const auto& kNotHost = relay::reason::kNotHost;
inline constexpr const auto& kPermissionDenied = relay::reason::kPermissionDenied;
inline constexpr const char kCollectionNotFound[] = "Collection not found";
inline constexpr const char kFileNotFound[] = "File not found";
inline constexpr const char kUploadLimit[] = "Host's upload limit reached";
inline constexpr const char kDownloadLimit[] = "Remote download limit reached";
inline constexpr const char kUnableToLocate[] = "Unable to locate file";
inline constexpr const char kZeroByte[] = "zerobyte";
inline constexpr const char kAttachment[] = "Homeserver - Not supported to receive your file";
inline constexpr const char kNoChange[] = "No change. File md5 synced";
inline constexpr const char kNoArchive[] = "Currenlty not supported";
inline constexpr const char kUpToDate[] = "Metadata uptodate";
inline constexpr const auto& kBusy = relay::reason::kBusy;
inline constexpr const char kInvalidName[] = "Invalid file name";
inline constexpr const char kInvalidHeader[] = "Invalid file header";
inline constexpr const char kNoSpace[] = "Not enough free space on the host";
inline constexpr const char kUnableToSave[] = "Unable to save file";
inline constexpr const char kUploadInProgress[] = "Upload of this file in progress";
}  // namespace reason

// A text member by the reading rule; false (with what is wrong in error) for an object or array.
bool Text(const json& message, const char* key, std::string& out, std::string& error);
// A flag: "true" or true.
bool Flag(const json& message, const char* key);
// A count: a non-negative integer up to 2^53, as a number or decimal text. Absent reads as
// nullopt; false for anything else.
bool Count(const json& message, const char* key, std::optional<uint64_t>& out, std::string& error);

// A control message (the "msg" of {"type": "signal", "msg": ...}), its common part.
struct Control {
    std::string session, type, collectionId, gid, response;
    std::string fileId;  // top level: "close", "complete" and the mediastream messages
    bool useSignallingChannel = false;
    json query;    // an object, or null
    json details;  // "response_details": an object, or null
    bool AcceptAck() const { return response.find("accept-ack") != std::string::npos; }
};
bool ParseControl(const json& message, Control& out, std::string& error);

// The "query" of a "file" session message.
struct FileQuery {
    std::string fileId, fileName, md5;
    bool download = false, streaming = false, uploading = false;
    bool attachment = false;           // any non-empty "attachment"
    std::string streamingText;         // "is_streaming" as sent, echoed in the answer
    std::optional<uint64_t> fileSize;  // what an upload announces
};
bool ParseFileQuery(const json& query, FileQuery& out, std::string& error);

// The file id of an answer's "response_details".
bool ParseDetailsFileId(const json& details, std::string& out, std::string& error);

// A "mediastream" "request": a byte range, start and end inclusive.
struct RangeRequest {
    std::string fileId;
    uint64_t seqno = 0, start = 0, end = 0;
    bool isFirstReq = false;
    // The texts as sent, echoed in the answer's details.
    std::string seqnoText, startText, endText, isFirstReqText;
};
// size: the file's size. A range outside the file is an error a peer can read.
bool ParseRangeRequest(const json& message, uint64_t size, RangeRequest& out, std::string& error);

// A "file" header on an upload's channel.
struct FileHeader {
    bool first = false, last = false;
    std::string fileId, collectionId, fileName, mimeType;
    uint64_t fileSize = 0, startByte = 0, chunks = 0;
};
bool ParseFileHeader(const json& message, FileHeader& out, std::string& error);

// --- what the node sends
// --------------------------------------------------------------------------

// {"type": "signal", "msg": msg}: how every control message travels.
json Signal(json msg);
// The start of an answer: {"session", "collection_id", "gid"}; gid only when not empty, unless
// always (the browsing sessions carry it even when empty).
json Answer(const char* session, const std::string& collectionId, const std::string& gid,
            bool gidAlways = false);
// resp as a refusal: "response" "reject", "response_details" {"reason"}.
json Reject(json resp, const std::string& reason);
// The greeting sent on the signalling channel when a channel opens.
json Greeting(int channelCount, int streamId, const std::string& label);
json Complete(const std::string& collectionId, const std::string& fileId, int64_t microseconds);
json Close(const std::string& fileId);
json Notify(const std::string& fileId, const std::string& text);
json ReceiveStats(const std::string& fileId, const std::string& text);

// A file's header before its first slice.
struct HeaderFields {
    std::string fileId, mimeType, fileName, collectionId, internalFile;
    bool isStreaming = false, last = false;
    uint64_t startByte = 0, fileSize = 0, streamFileSize = 0;
    int seqno = 0;
    uint64_t chunks = 0;
};
json Header(const HeaderFields& h);

}  // namespace peer

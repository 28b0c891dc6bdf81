// The sessions that let a peer browse a collection without fetching its files: "thumbnails" (a
// zip of previews of one folder), "mediastream" (byte ranges of a media file for playback) and
// "syncmetadata" (the collection's listing when it changed).
#include "store/AccountSession.h"
#include "store/AppUtil.h"
#include "store/FileUtil.h"
#include "store/JsonUtil.h"
#include "transfer/TransferUtil.h"
#include "transfer/WebRtcManager.h"
#include "transfer/WebRtcPeer.h"

using nlohmann::json;
using transfer::Member;
using Flat = std::map<std::string, std::string>;

namespace {
constexpr const char* kTag = "FileShareCB::";
// The answer when a folder's archive cannot be made or read, as apps know it.
constexpr const char* kNoArchive = "Currenlty not supported";
// Offers of thumbnail archives are remembered apart from file offers: a folder id is no file id.
constexpr const char* kThumbnailOffer = "thumbnails:";
// The answer to a peer with too many slow requests waiting already.
constexpr const char* kBusy = "Busy, try again later";
// Room for the "signal" wrapping and the session fields around a metadata piece.
constexpr size_t kEnvelope = 1024;

json SessionResponse(const char* session, const std::string& cid, const std::string& gid) {
    // "gid" even when empty: apps read it from every answer of these sessions.
    return {{"session", session}, {"collection_id", cid}, {"gid", gid}};
}

}  // namespace

// --- thumbnails ---------------------------------------------------------------------------------

void WebRtcManager::HandleThumbnailsSession(const json& msg, WebRtcPeer& peer) {
    const Flat flat = JsonUtil::Parse(msg);
    const std::string type = Field(flat, "type"), cid = Field(flat, "collection_id");
    json resp = SessionResponse("thumbnails", cid, Field(flat, "gid"));
    if (type == "offer") {
        const Flat query = JsonUtil::Parse(JsonUtil::Get(msg, "query"));
        HandleThumbnailsOffer(peer, cid, Field(query, "file_id"), std::move(resp));
    } else if (type == "answer") {
        HandleThumbnailsAck(msg, peer, cid, std::move(resp));
    } else if (type != "complete") {
        AppUtil::LogMe(kTag, "HandleSignallingMessage: UNHANDLED [%s][%s], fileid: %s",
                       "thumbnails", type, Field(flat, "file_id"));
    }
}

void WebRtcManager::HandleThumbnailsOffer(WebRtcPeer& peer, const std::string& cid,
                                          const std::string& folderId, json resp) {
    resp["type"] = "answer";
    // A collection another node hosts is that node's to answer.
    if (!mAccount.Hosts().IsHost(cid)) {
        AppUtil::LogMe(kTag, "HandleSignallingMessage[%s][thumbnails]: not hosted here", cid);
        return;
    }
    json collection, folder;
    if (!CheckPermission(cid, resp, peer) || !GetCollection(cid, resp, peer, collection)) return;
    // The folder id names the archive's file: it must be a folder of this collection's listing,
    // and nothing the peer sends becomes part of a path otherwise.
    if (transfer::IsPlainName(cid) && transfer::IsPlainName(folderId))
        CollectionUtil::GetSourceChild(collection, folderId, true, folder);
    const std::string archive = mCtx.archives.ArchivePath(cid, folderId);
    std::weak_ptr<WebRtcPeer> weak = peer.weak_from_this();
    auto answer = [weak, cid, folderId, archive, resp](bool ok) mutable {
        auto self = weak.lock();
        if (!self) return;
        json details = {{"file_id", folderId}}, info;
        if (ok && FileUtil::FileGetInfo(archive, info)) {
            resp["response"] = "accept";
            details["filesize"] = info["size"];
            details["filename"] = info["name"];
            details["fileCount"] = 1;
            self->RememberOffer(cid, kThumbnailOffer + folderId);
        } else {
            resp["response"] = "reject";
            details["reason"] = kNoArchive;
        }
        resp["response_details"] = details;
        self->SendSignal(resp);
    };
    if (!folder.is_object()) {
        AppUtil::LogMe(kTag, "HandleSignallingMessage[%s][thumbnails]: %s is no folder of it", cid,
                       folderId);
        answer(false);
        return;
    }
    if (!peer.BeginWork()) {
        Reject(peer, resp, kBusy);
        return;
    }
    mCtx.archives.Get(cid, folderId, Member(collection, "md5"),
                      [weak, answer = std::move(answer)](bool ok) mutable {
        if (auto self = weak.lock()) self->EndWork();
        answer(ok);
    });
}

void WebRtcManager::HandleThumbnailsAck(const json& msg, WebRtcPeer& peer, const std::string& cid,
                                        json resp) {
    const std::string folderId = Member(JsonUtil::Get(msg, "response_details"), "file_id");
    const std::string response = Member(msg, "response");
    AppUtil::LogMe(kTag, "HandleSignallingMessage[%s][%s]: response: [%s], fileid: [%s]", cid,
                   "answer", response, folderId);
    if (response.find("accept-ack") == std::string::npos) return;
    // Checked again, as the offer was, and only an archive this peer was offered starts a send.
    json refusal = resp;
    refusal["type"] = "answer";
    if (!mAccount.Hosts().IsHost(cid) || !CheckPermission(cid, refusal, peer)) return;
    if (!peer.TakeOffer(cid, kThumbnailOffer + folderId)) {
        AppUtil::LogMe(kTag, "HandleSignallingMessage[%s][thumbnails]: %s was not offered", cid,
                       folderId);
        Reject(peer, refusal, "Permission denied");
        return;
    }
    const std::string useSig = Member(msg, "useSignallingChannelForMedia");
    AppUtil::LogMe(kTag, "HandleSignallingMessage: useSignallingChannelForMedia: %s", useSig);
    json info;
    if (!FileUtil::FileGetInfo(mCtx.archives.ArchivePath(cid, folderId), info)) {
        // Gone since the offer (the collection changed): say so rather than open a channel that
        // would never carry anything.
        Reject(peer, refusal, kNoArchive);
        return;
    }
    // Name and path are both the archive's full path: the sender opens exactly that file.
    resp["response"] = "accept";
    resp["response_details"] = {{"file_id", folderId},   {"file_size", info["size"]},
                                {"file_name", info["name"]}, {"file_path", info["name"]},
                                {"fileCount", 1}};
    resp["internal_file"] = "thumbnail";
    AppUtil::LogMe(kTag, "HandleSignallingMessage[%s][%s]: payload: [%s]", cid, "answer",
                   JsonUtil::Compact(resp));
    if (useSig == "true") {
        resp["useSignallingChannelForMedia"] = "true";
        peer.SetSignallingChannelForMedia(folderId, resp);
    } else {
        const int ret = FileSend(peer, resp, false);
        AppUtil::LogMe(kTag, "FileSend 2 ret: %d", ret);
    }
}

// --- mediastream --------------------------------------------------------------------------------

void WebRtcManager::HandleMediaStreamSession(const json& msg, WebRtcPeer& peer) {
    const Flat flat = JsonUtil::Parse(msg);
    const std::string type = Field(flat, "type"), cid = Field(flat, "collection_id");
    AppUtil::LogMe(kTag, "HandleSignallingMessage[%s][%s]: fileid: [%s]", cid, type,
                   Field(flat, "file_id"));
    if (type == "request") {
        HandleStreamRequest(flat, peer, SessionResponse("mediastream", cid, Field(flat, "gid")));
    } else if (type == "answer") {
        const std::string fileId = Member(JsonUtil::Get(msg, "response_details"), "file_id");
        AppUtil::LogMe(kTag, "HandleSignallingMessage[%s][%s]: response: [%s], fileid: [%s]", cid,
                       type, Field(flat, "response"), fileId);
        if (Field(flat, "response").find("accept-ack") != std::string::npos &&
            Field(flat, "useSignallingChannelForMedia") == "true")
            peer.SetSignallingChannelForMedia(fileId, nullptr);
    } else if (type == "close") {
        peer.CloseChannel(Field(flat, "file_id"), false);
    } else {
        AppUtil::LogMe(kTag, "HandleSignallingMessage: UNHANDLED [%s][%s]: fileid: %s",
                       "mediastream", type, Field(flat, "file_id"));
    }
}

void WebRtcManager::HandleStreamRequest(const Flat& msg, WebRtcPeer& peer, json resp) {
    const std::string cid = Field(msg, "collection_id"), fileId = Field(msg, "file_id");
    // A range is a read of the file like a fetch: the same checks, and it counts against the
    // download balance.
    json refusal = resp;
    refusal["type"] = "answer";
    refusal["fileId"] = fileId;
    json collection, fileInfo;
    if (!CheckHost(cid, refusal, peer) || !CheckPermission(cid, refusal, peer) ||
        !GetCollection(cid, refusal, peer, collection) ||
        !CheckFileInCollection(collection, fileId, refusal, peer, fileInfo))
        return;
    uint64_t start = 0, end = 0, seqno = 0;
    std::string reason;
    if (!transfer::ParseRange(Field(msg, "start_byte"), Field(msg, "end_byte"),
                              fileInfo["size"].get<uint64_t>(), start, end, reason) ||
        !transfer::ParseCount(Field(msg, "seqno"), seqno)) {
        if (reason.empty()) reason = "Invalid range: seqno must be a count";
        AppUtil::LogMe(kTag, "HandleSignallingMessage[%s][request]: %s: %s-%s", cid, reason,
                       Field(msg, "start_byte"), Field(msg, "end_byte"));
        Reject(peer, refusal, reason);
        return;
    }
    if (!CheckUploadDownloadLimit(refusal, peer, end - start + 1, false)) return;
    resp["response_details"] = {
        {"file_size", fileInfo["size"]},        {"file_mime", Member(fileInfo, "mime")},
        {"file_name", Member(fileInfo, "name")}, {"file_path", Member(fileInfo, "path")},
        {"file_id", fileId},                     {"seqno", Field(msg, "seqno")},
        {"start_byte", Field(msg, "start_byte")}, {"end_byte", Field(msg, "end_byte")},
        {"is_first_req", Field(msg, "is_first_req")}, {"is_streaming", true}};
    const int ret = FileSend(peer, resp, false);
    AppUtil::LogMe(kTag, "FileSend 4 ret: %d", ret);
    if (ret < 0) Reject(peer, refusal, "Unable to locate file");
}

// --- syncmetadata -------------------------------------------------------------------------------

void WebRtcManager::HandleSyncMetadataSession(const json& msg, WebRtcPeer& peer) {
    const Flat flat = JsonUtil::Parse(msg);
    const std::string type = Field(flat, "type"), cid = Field(flat, "collection_id");
    if (type == "answer" || type == "data" || type == "complete") return;
    if (type != "offer") {
        AppUtil::LogMe(kTag, "HandleSignallingMessage: UNHANDLED [%s][%s], fileid: [%s]",
                       "syncmetadata", type, Field(flat, "file_id"));
        return;
    }
    json resp = SessionResponse("syncmetadata", cid, Field(flat, "gid"));
    resp["type"] = "answer";
    if (!mAccount.Hosts().IsHost(cid)) {
        AppUtil::LogMe(kTag, "HandleSignallingMessage[%s][syncmetadata]: not hosted here", cid);
        return;
    }
    if (!CheckPermission(cid, resp, peer)) return;
    const std::string queryMd5 = Field(JsonUtil::Parse(JsonUtil::Get(msg, "query")), "md5");
    if (!peer.BeginWork()) {
        Reject(peer, resp, kBusy);
        return;
    }
    std::weak_ptr<WebRtcPeer> weak = peer.weak_from_this();
    const bool posted = mCtx.work.Post([this, weak, cid, queryMd5, resp] {
        auto self = weak.lock();
        if (!self) return;
        SyncMetadata(*self, cid, queryMd5, resp);
        self->EndWork();
    });
    if (!posted) peer.EndWork();
}

void WebRtcManager::SyncMetadata(WebRtcPeer& peer, const std::string& cid, std::string queryMd5,
                                 json resp) {
    json collection;
    if (!GetCollection(cid, resp, peer, collection)) return;
    const std::string md5 = Member(collection, "md5");
    json details = {{"file_id", Member(collection, "fileId")}};
    std::string newest;
    const std::string newMd5 =
        CollectionUtil::GenerateMd5(cid, Member(collection, "path"), newest);
    AppUtil::LogMe(kTag, "[%s][%s]: qrymd5: %s, md5: %s, newMd5: %s", cid, "offer", queryMd5, md5,
                   newMd5);
    if (newMd5 != md5) {
        AppUtil::LogMe(kTag, "syncmetadata: md5 updated, delete collection folder: %s",
                       mCtx.archives.WorkDir(cid));
        mCtx.archives.Invalidate(cid);
        queryMd5 = "updated";
        json regenerated;
        if (mAccount.Collections().Generate(collection, regenerated) &&
            mAccount.Collections().Update(cid, regenerated))
            collection = std::move(regenerated);
    }
    if (queryMd5 == md5) {
        resp["response"] = "reject";
        details["reason"] = "Metadata uptodate";
    } else {
        resp["response"] = "accept";
    }
    resp["response_details"] = details;
    AppUtil::LogMe(kTag, "[%s][%s]: txPayload: %s", cid, "offer", JsonUtil::Compact(resp));
    peer.SendSignal(resp);
    if (resp["response"] != "accept") return;

    resp.erase("response");
    if (!collection.contains("cid") && collection.contains("id")) collection["cid"] = collection["id"];
    // The document goes in one "data" message when the peer's message limit allows, as apps
    // expect. A larger one (a collection of some thousand files) goes as its JSON text in pieces,
    // "chunk_count" numbering them, for the peer to join and parse.
    std::vector<std::string> pieces;
    resp["type"] = "data";
    resp["chunk_count"] = "1/1";
    resp["data"] = collection;
    const size_t limit = peer.MaxSignalSize();
    if (limit > kEnvelope && JsonUtil::Compact(resp).size() + kEnvelope > limit)
        pieces = transfer::SplitForJson(JsonUtil::Compact(collection), limit - kEnvelope);
    const std::string count = std::to_string(pieces.empty() ? 1 : pieces.size());
    if (pieces.empty()) {
        peer.SendSignal(resp);
    } else {
        AppUtil::LogMe(kTag, "[%s][%s]: metadata in %s pieces", cid, "offer", count);
        for (size_t i = 0; i < pieces.size(); ++i) {
            resp["data"] = std::move(pieces[i]);
            resp["chunk_count"] = std::to_string(i + 1) + "/" + count;
            peer.SendSignal(resp);
        }
    }
    resp.erase("data");
    resp["type"] = "complete";
    resp["chunk_count"] = count + "/" + count;
    peer.SendSignal(resp);
}

// The file-share protocol on a peer's signalling channel: the "file" session (fetch and owner
// upload), the checks every request passes, and putting a finished upload in its collection.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "store/AccountSession.h"
#include "store/AppUtil.h"
#include "store/FileUtil.h"
#include "store/JsonUtil.h"
#include "transfer/TransferUtil.h"
#include "transfer/WebRtcChannel.h"
#include "transfer/WebRtcManager.h"
#include "transfer/WebRtcPeer.h"

using nlohmann::json;
using transfer::Member;
using Flat = std::map<std::string, std::string>;

namespace {
constexpr const char* kTag = "FileShareCB::";

// Room left on the file system beside an upload, so that taking it in does not fill the disk.
constexpr uint64_t kSpareBytes = 64ull * 1024 * 1024;

// An empty name is turned away before IsSelf is asked, so a peer whose user is not known never
// counts as the owner.
bool IsOwner(AccountSession& account, const std::string& user) {
    return !user.empty() && account.Self().IsSelf(user);
}

// Free bytes for an unprivileged writer on the file system of path.
bool FreeBytes(const std::string& path, uint64_t& out) {
    // statvfs needs an existing path. For an empty or missing folder it fails, out keeps its old
    // value, and UploadFits refuses the upload for lack of space.
    struct statvfs vfs {};
    if (::statvfs(path.c_str(), &vfs) != 0) return false;
    // f_bavail leaves out the blocks reserved for root and counts in units of f_frsize, so
    // 1,000,000 blocks of 4096 bytes give 4,096,000,000. The cast comes first so that the product
    // is worked out in 64 bits even where the block count is a 32-bit type.
    out = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    return true;
}

}  // namespace

// resp comes by value, so a caller's prepared answer stays as it was and can be passed to one
// check after another. The details object is replaced whole: a file_id or file_name put there
// earlier does not survive. Fields outside it, such as type or fileId, go out as the caller set
// them.
void WebRtcManager::Reject(WebRtcPeer& peer, json resp, const std::string& reason) {
    resp["response_details"] = {{"reason", reason}};
    resp["response"] = "reject";
    peer.SendSignal(resp);
}

// Like the other Check methods and GetCollection, it sends the refusal itself when it returns
// false. The caller must then just return; a second Reject would give the peer two answers to one
// request.
bool WebRtcManager::CheckHost(const std::string& collectionId, json resp, WebRtcPeer& peer) {
    AppUtil::LogMe(kTag, "CheckHost: cid: %s", collectionId);
    if (mAccount.Hosts().IsHost(collectionId)) {
        AppUtil::LogMe(kTag, "CheckHost: FOUND cid: %s", collectionId);
        return true;
    }
    AppUtil::LogMe(kTag, "CheckHost: NOT FOUND cid: %s", collectionId);
    Reject(peer, std::move(resp), "Not a host");
    return false;
}

bool WebRtcManager::CheckPermission(const std::string& collectionId, json resp, WebRtcPeer& peer) {
    // The gid is read from the prepared answer, not from the message, so the caller must have
    // copied it there first. HandleFileSession does so, and leaves the field out when the peer
    // named no group.
    const std::string gid = Member(resp, "gid"), remote = peer.RemoteUser();
    AppUtil::LogMe(kTag, "CheckPermission: cid: %s, gid: %s, remote: %s", collectionId, gid,
                   remote);
    // The same rule as the admission of the connection: owner on every hosted collection, a group
    // only on the collections it was given, otherwise a direct permission.
    if (mAccount.CheckAccess(collectionId, gid, remote) == PeerAccess::Granted) {
        AppUtil::LogMe(kTag, "CheckPermission: PERMISSION GRANTED cid: %s", collectionId);
        return true;
    }
    AppUtil::LogMe(kTag, "CheckPermission: PERMISSION DENIED cid: %s", collectionId);
    Reject(peer, std::move(resp), "Permission denied");
    return false;
}

bool WebRtcManager::GetCollection(const std::string& collectionId, json resp, WebRtcPeer& peer,
                                  json& collection) {
    AppUtil::LogMe(kTag, "GetCollection: cid: %s", collectionId);
    if (mAccount.Collections().Get(collectionId, collection) && collection.is_object()) {
        AppUtil::LogMe(kTag, "GetCollection: FOUND cid: %s", collectionId);
        return true;
    }
    AppUtil::LogMe(kTag, "GetCollection: NOT FOUND cid: %s", collectionId);
    Reject(peer, std::move(resp), "Collection not found");
    return false;
}

bool WebRtcManager::CheckFileInCollection(const json& collection, const std::string& fileId,
                                          json resp, WebRtcPeer& peer, json& fileInfo) {
    AppUtil::LogMe(kTag, "CheckFileInCollection: fileid: %s", fileId);
    // The size must be stored as an unsigned integer, because callers read it with get<uint64_t>()
    // and no further test. A negative, fractional or textual size makes the entry count as not
    // found, even though the id is listed.
    if (CollectionUtil::GetFileInfo(collection, fileId, fileInfo) && fileInfo.is_object() &&
        JsonUtil::Get(fileInfo, "size").is_number_unsigned()) {
        AppUtil::LogMe(kTag, "CheckFileInCollection: FOUND fileid: %s, fileInfo:%s", fileId,
                       JsonUtil::Compact(fileInfo));
        return true;
    }
    AppUtil::LogMe(kTag, "CheckFileInCollection: NOT FOUND fileid: %s", fileId);
    Reject(peer, std::move(resp), "File not found");
    return false;
}

bool WebRtcManager::CheckUploadDownloadLimit(json resp, WebRtcPeer& peer, uint64_t sizeInBytes,
                                             bool isUpload) {
    const UserPrivilege p = mAccount.Privilege();
    // Balances are in MiB, so the bytes are divided by 1048576 before the comparison. With a limit
    // of 100 and 98.5 used, 1.5 is left: a file of 1,572,864 bytes is exactly 1.5 and passes, one
    // of 2,097,152 bytes is 2.0 and is refused. Nothing is deducted here, and only the balance of
    // the asked direction decides; the other is worked out for the log.
    const double uploadBal = p.upload_limit - p.used_upload_limit;
    const double downloadBal = p.download_limit - p.used_download_limit;
    const double sizeInMb = static_cast<double>(sizeInBytes) / 1048576.0;
    AppUtil::LogMe(kTag,
                   "CheckUploadDownloadLimit: sizeInMb: [%2f], isupload: [%d], uploadBal: [%2f], "
                   "downloadBal: [%2f]",
                   sizeInMb, isUpload ? 1 : 0, uploadBal, downloadBal);
    if (isUpload && uploadBal < sizeInMb) {
        AppUtil::LogMe(kTag, "CheckUploadDownloadLimit: Maximum upload size is exceeded");
        Reject(peer, std::move(resp), "Host's upload limit reached");
        return false;
    }
    if (!isUpload && downloadBal < sizeInMb) {
        AppUtil::LogMe(kTag, "CheckUploadDownloadLimit: Maximum download size is exceeded");
        Reject(peer, std::move(resp), "Remote download limit reached");
        return false;
    }
    return true;
}

void WebRtcManager::HandleSignallingMessage(const json& msg, WebRtcPeer& peer) {
    const Flat flat = JsonUtil::Parse(msg);
    const std::string session = Field(flat, "session"), type = Field(flat, "type");
    AppUtil::LogMe(kTag,
                   "HandleSignallingMessage: type: %s, session: [%s], collId: [%s], gid: [%s], "
                   "response: [%s], "
                   "resDetail: [%s]",
                   type, session, Field(flat, "collection_id"), Field(flat, "gid"),
                   Field(flat, "response"), Field(flat, "response_details"));
    if (session == "file") {
        HandleFileSession(msg, peer);
        return;
    }
    if (session == "thumbnails") {
        HandleThumbnailsSession(msg, peer);
        return;
    }
    if (session == "mediastream") {
        HandleMediaStreamSession(msg, peer);
        return;
    }
    if (session == "syncmetadata") {
        HandleSyncMetadataSession(msg, peer);
        return;
    }
    // A session that matches none of the names gets no answer; only the log tells of it.
    AppUtil::LogMe(kTag, "HandleSignallingMessage: UNHANDLED [%s][%s]: fileid: %s", session, type,
                   Field(flat, "file_id"));
}

void WebRtcManager::HandleFileSession(const json& msg, WebRtcPeer& peer) {
    const Flat flat = JsonUtil::Parse(msg);
    const std::string type = Field(flat, "type"), cid = Field(flat, "collection_id"),
                      gid = Field(flat, "gid");
    const json& queryValue = JsonUtil::Get(msg, "query");
    const Flat query = JsonUtil::Parse(queryValue);
    json resp = {{"session", "file"}, {"collection_id", cid}};
    if (!gid.empty()) resp["gid"] = gid;
    json details = {{"file_id", Field(query, "file_id")}};
    if (!Field(query, "file_name").empty()) details["file_name"] = Field(query, "file_name");

    // Attachment and uploading are tested before type, so such a query takes its own path whatever
    // type the message carries.
    if (!Field(query, "attachment").empty()) {
        resp["response"] = "reject";
        resp["response_details"] = {{"reason", "Homeserver - Not supported to receive your file"}};
        peer.SendSignal(resp);
        return;
    }
    if (Field(query, "uploading") == "true") {
        HandleUploadRequest(msg, peer, std::move(resp), std::move(details));
        return;
    }
    if (!Field(query, "is_streaming").empty())
        details["is_streaming"] = Field(query, "is_streaming");
    AppUtil::LogMe(kTag, "HandleSignallingMessage[%s][%s]: fileid: [%s], streaming: [%s]", cid,
                   type, Field(query, "file_id"), Field(query, "is_streaming"));
    if (type == "offer") {
        HandleFileOffer(peer, cid, query, std::move(resp), std::move(details));
    } else if (type == "answer") {
        // For an answer, the response sits at the top level of the message and the file id in
        // response_details, not in the query. A close carries its file_id at the top level.
        HandleAcceptAck(msg, peer, cid, Field(flat, "response"), std::move(resp));
    } else if (type == "close") {
        peer.CloseChannel(Field(flat, "file_id"), false);
    } else if (type != "data" && type != "complete") {
        AppUtil::LogMe(kTag, "HandleSignallingMessage: UNHANDLED [file][%s], fileid: %s", type,
                       Field(flat, "file_id"));
    }
}

void WebRtcManager::HandleFileOffer(WebRtcPeer& peer, const std::string& cid, const Flat& query,
                                    json resp, json details) {
    const std::string fileId = Field(query, "file_id");
    const bool download = Field(query, "download") == "true";
    const bool streaming = Field(query, "is_streaming") == "true";
    // The answer starts out as a complete refusal, so each check can send it with just the reason
    // filled in. Further down, response changes to nochange or accept only on the paths that earn
    // it.
    resp["type"] = "answer";
    resp["response"] = "reject";
    resp["fileId"] = fileId;
    json collection, fileInfo;
    // The first check that fails has already answered and || skips the rest, so one refusal goes
    // out. The order is needed too: the file lookup reads the collection, and the limit check
    // reads the size that CheckFileInCollection has found to be unsigned. Passing !download as
    // isUpload charges a plain fetch or a stream to the host's upload balance, and a request with
    // download set to the download balance.
    if (!CheckHost(cid, resp, peer) || !CheckPermission(cid, resp, peer) ||
        !GetCollection(cid, resp, peer, collection) ||
        !CheckFileInCollection(collection, fileId, resp, peer, fileInfo) ||
        !CheckUploadDownloadLimit(resp, peer, fileInfo["size"].get<uint64_t>(), !download))
        return;
    details["file_name"] = Member(fileInfo, "name");
    // Only a plain fetch looks at the disk here; a streaming or download offer is accepted on the
    // listing alone.
    if (!streaming && !download) {
        const std::string source = Member(fileInfo, "path") + "/" + Member(fileInfo, "name");
        AppUtil::LogMe(kTag, "HandleSignallingMessage[%s][offer]: filename: [%s]", cid, source);
        // An empty reason means go on. The first two cases keep the response at reject, the
        // matching md5 sets nochange, and all three return before the offer is remembered.
        std::string reason;
        struct stat st {};
        if (::stat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            reason = "Unable to locate file";
        } else if (st.st_size == 0) {
            reason = "zerobyte";
        } else {
            AppUtil::LogMe(kTag,
                           "HandleSignallingMessage[%s][offer]: fileInfo qrymd5: [%s], md5: [%s]",
                           cid, Field(query, "md5"), Member(fileInfo, "md5"));
            // The peer's md5 is compared with the one in the listing; the file is not hashed here.
            // An empty query md5 is ruled out first, or it would match a listing entry that has
            // none.
            if (!Field(query, "md5").empty() && Field(query, "md5") == Member(fileInfo, "md5")) {
                resp["response"] = "nochange";
                reason = "No change. File md5 synced";
            }
        }
        if (!reason.empty()) {
            details["reason"] = reason;
            resp["response_details"] = details;
            peer.SendSignal(resp);
            return;
        }
    }
    details["file_size"] = fileInfo["size"];
    details["file_mime"] = Member(fileInfo, "mime");
    details["file_path"] = Member(fileInfo, "path");
    details["collection_id"] = cid;
    details["md5"] = Member(fileInfo, "md5");
    if (download) details["download"] = "accept";
    resp["response"] = "accept";
    resp["response_details"] = details;
    // The accept-ack that starts the send must follow this offer.
    peer.RememberOffer(cid, fileId);
    AppUtil::LogMe(kTag, "HandleSignallingMessage[%s][offer]: payload: [%s]", cid,
                   JsonUtil::Compact(resp));
    // Sent after the offer is remembered: a quick peer may acknowledge at once, and
    // HandleAcceptAck refuses an id for which TakeOffer finds nothing.
    peer.SendSignal(resp);
}

void WebRtcManager::HandleAcceptAck(const json& msg, WebRtcPeer& peer, const std::string& cid,
                                    const std::string& response, json resp) {
    const std::string fileId = Member(JsonUtil::Get(msg, "response_details"), "file_id");
    AppUtil::LogMe(kTag, "HandleSignallingMessage[%s][answer]: response: [%s], fileid: [%s]", cid,
                   response, fileId);
    if (response.find("accept-ack") == std::string::npos) return;
    json details = {{"file_id", fileId}};
    // refusal is a separate copy because type and fileId go into a rejection but not into resp,
    // which is handed on to FileSend or SetSignallingChannelForMedia as the description of the
    // send.
    json refusal = resp;
    refusal["type"] = "answer";
    refusal["fileId"] = fileId;
    // Checked again, as the offer was: what this starts is the sending itself. And only a file
    // this peer was offered from this collection.
    json collection, fileInfo;
    if (!CheckHost(cid, refusal, peer) || !CheckPermission(cid, refusal, peer)) return;
    if (!peer.TakeOffer(cid, fileId)) {
        AppUtil::LogMe(
            kTag, "HandleSignallingMessage[%s][answer]: no offer of %s was accepted for this peer",
            cid, fileId);
        Reject(peer, refusal, "Permission denied");
        return;
    }
    if (!GetCollection(cid, refusal, peer, collection) ||
        !CheckFileInCollection(collection, fileId, refusal, peer, fileInfo))
        return;
    const std::string useSig = Member(msg, "useSignallingChannelForMedia");
    AppUtil::LogMe(kTag, "HandleSignallingMessage: useSignallingChannelForMedia: %s", useSig);
    details["file_size"] = fileInfo["size"];
    details["file_mime"] = Member(fileInfo, "mime");
    details["file_name"] = Member(fileInfo, "name");
    details["file_path"] = Member(fileInfo, "path");
    resp["response_details"] = details;
    if (useSig == "true") {
        resp["useSignallingChannelForMedia"] = "true";
        peer.SetSignallingChannelForMedia(fileId, resp);
    } else {
        const int ret = FileSend(peer, resp, false);
        AppUtil::LogMe(kTag, "FileSend 3 ret: %d", ret);
    }
}

void WebRtcManager::HandleUploadRequest(const json& msg, WebRtcPeer& peer, json resp,
                                        json details) {
    const json& query = JsonUtil::Get(msg, "query");
    const std::string cid = Member(msg, "collection_id");
    const std::string fileId = Member(query, "file_id"), fileName = Member(query, "file_name");
    // Only the account's own devices put files into its collections.
    if (!IsOwner(mAccount, peer.RemoteUser())) {
        AppUtil::LogMe(kTag, "HandleSignallingMessage[%s]: upload refused: %s is not the owner",
                       cid, peer.RemoteUser());
        Reject(peer, resp, "Permission denied");
        return;
    }
    json collection;
    if (!CheckHost(cid, resp, peer) || !GetCollection(cid, resp, peer, collection)) return;
    if (!transfer::IsPlainName(fileId) || !transfer::IsPlainName(fileName)) {
        AppUtil::LogMe(
            kTag,
            "HandleSignallingMessage[%s]: upload refused: file id or name is not a plain name",
            cid);
        Reject(peer, resp, "Invalid file name");
        return;
    }
    uint64_t size = 0;
    // The size is optional. When it is missing or does not parse, the room check is skipped at
    // this point; OnFileShareHeader runs UploadFits on the size the file header gives.
    if (transfer::ParseCount(Field(JsonUtil::Parse(query), "file_size"), size)) {
        std::string reason;
        if (!UploadFits(cid, size, reason)) {
            Reject(peer, resp, reason);
            return;
        }
    }
    details["uploading"] = "true";
    details["from_udid"] = mAccount.Self().Udid();
    resp["response"] = "accept";
    resp["response_details"] = details;
    AppUtil::LogMe(kTag, "HandleSignallingMessage[%s][upload]: payload: [%s]", cid,
                   JsonUtil::Compact(resp));
    peer.SendSignal(resp);

    // The peer's own message is turned into the description of the receive: its query becomes
    // response_details, without any reason field, and query and response are dropped so that
    // FileReceive gets the layout of an answer.
    json request = msg;
    request["response_details"] = query;
    request["response_details"].erase("reason");
    request.erase("query");
    request.erase("response");
    request["type"] = "answer";
    FileReceive(peer, request);
}

bool WebRtcManager::UploadFits(const std::string& cid, uint64_t size, std::string& reason) {
    const UserPrivilege p = mAccount.Privilege();
    if (p.upload_limit - p.used_upload_limit < static_cast<double>(size) / 1048576.0) {
        AppUtil::LogMe(kTag, "UploadFits[%s]: %d bytes exceed the upload balance", cid,
                       static_cast<long long>(size));
        reason = "Host's upload limit reached";
        return false;
    }
    json collection;
    // A collection that cannot be found gives an empty folder, on which FreeBytes fails, so the
    // upload is refused for lack of space.
    const std::string folder =
        mAccount.Collections().Get(cid, collection) ? Member(collection, "path") : std::string();
    // Created before it is measured, because statvfs fails on a path that does not exist.
    FileUtil::CreateFolder(mCtx.stagingDir);
    uint64_t freeTarget = 0, freeStaging = 0;
    // Both places need room, since the upload is staged first and placed in the collection's
    // folder afterwards. With the 64 MiB reserve, an upload of 100 MiB needs 164 MiB free in each.
    if (!FreeBytes(folder, freeTarget) || !FreeBytes(mCtx.stagingDir, freeStaging) ||
        freeTarget < size + kSpareBytes || freeStaging < size + kSpareBytes) {
        AppUtil::LogMe(kTag, "UploadFits[%s]: no room for %d bytes (target %d, staging %d free)",
                       cid, static_cast<long long>(size), static_cast<long long>(freeTarget),
                       static_cast<long long>(freeStaging));
        reason = "Not enough free space on the host";
        return false;
    }
    return true;
}

bool WebRtcManager::OnFileShareHeader(const std::string& peerId, const std::string& label,
                                      const FileInfo& info, std::string& reason) {
    // The peer may be gone by the time its header is handled, so a null result is refused before
    // it is used. The access check gets an empty gid: the upload has to be allowed without the
    // help of a group.
    auto peer = GetPeer(peerId);
    if (!peer || !IsOwner(mAccount, peer->RemoteUser()) ||
        mAccount.CheckAccess(info.collectionId, "", peer->RemoteUser()) != PeerAccess::Granted) {
        reason = "Permission denied";
        return false;
    }
    if (!transfer::IsPlainName(info.fileName) || !transfer::IsPlainName(label)) {
        reason = "Invalid file name";
        return false;
    }
    return UploadFits(info.collectionId, info.fileSize, reason);
}

bool WebRtcManager::OnFileShareReceived(const std::string& peerId, const std::string& label,
                                        const std::string& remoteUdid,
                                        const std::string& remoteUser, FileInfo info) {
    (void)peerId;
    (void)label;
    AppUtil::LogMe(
        kTag, "OnFileShareReceived cid:%s, fileId:%s, fromUser:%s, mime:%s, fn:%s, savedpath:%s%s",
        info.collectionId, info.fileId, remoteUser, info.mimeType, info.fileName, info.path,
        info.isDownload ? ", DOWNLOAD" : "");
    if (!IsOwner(mAccount, remoteUser)) return false;
    AppUtil::LogMe(kTag, "Received uploaded file by MO-owner");
    json collection;
    if (!mAccount.Collections().Get(info.collectionId, collection)) return false;
    const std::string folder = Member(collection, "path");
    std::string error;
    // The file is moved before the listing is regenerated, so that the new listing can include it.
    // If the move fails, the listing stays as it is and no update message is sent.
    if (!transfer::PlaceFile(info.path, folder, info.fileName, error)) {
        AppUtil::LogMe(kTag, "OnFileShareReceived: file move failed from: %s, to: %s, err: %s",
                       info.path, folder + "/" + info.fileName, error);
        return false;
    }
    AppUtil::LogMe(kTag, "OnFileShareReceived: file moved from: [%s], to: [%s]", info.path,
                   folder + "/" + info.fileName);
    json regenerated;
    // A failed Generate leaves the old listing in place, but the upload still counts as received:
    // the update message below goes out and the method returns true, as the file is already in the
    // folder.
    if (mAccount.Collections().Generate(collection, regenerated)) {
        mAccount.Collections().Update(info.collectionId, regenerated);
        mAccount.Collections().UpdateHostInfo();
    }
    mCtx.gateway.SendUpdateCollectionInfo(info.collectionId,
                                          JsonUtil::Compact(json{{"updator_udid", remoteUdid}}));
    return true;
}

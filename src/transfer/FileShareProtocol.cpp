#include "transfer/FileShareProtocol.h"

#include <sys/stat.h>

#include <vector>

#include "foundation/Log.h"
#include "foundation/Memory.h"
#include "foundation/StringUtil.h"
#include "store/AccountSession.h"
#include "store/FileUtil.h"
#include "store/JsonUtil.h"
#include "transfer/PeerMessages.h"
#include "transfer/TransferContext.h"
#include "transfer/TransferUtil.h"
#include "transfer/UploadReceiver.h"

using nlohmann::json;
namespace key = peer::key;
namespace reason = peer::reason;
namespace session = peer::session;
using transfer::Member;

namespace {
constexpr const char* kTag = "FileShareProtocol::";
// Offers of preview archives are remembered apart from file offers: a folder id is no file id.
constexpr const char* kThumbnailOffer = "thumbnails:";
// Room for the "signal" wrapping and the session fields around a metadata piece.
constexpr size_t kEnvelope = 1024;

std::string InvalidRequest(const std::string& error) {
    return "Invalid request: " + error;
}
}  // namespace

// A control message as parsed, and the message itself (uploads echo it).
struct FileShareProtocol::Request {
    peer::Control c;
    // A reference, so a Request is good only while Handle runs. Handlers that leave work behind,
    // such as HandleThumbnailsOffer, copy what they need out of it first.
    const json& msg;
};

FileShareProtocol::FileShareProtocol(TransferContext& ctx, PeerLink link, std::weak_ptr<void> alive,
                                     std::shared_ptr<PeerQueues::Queue> queue,
                                     std::string remoteUser, std::string remoteUdid)
    : mCtx(ctx),
      mLink(std::move(link)),
      mAlive(std::move(alive)),
      mQueue(std::move(queue)),
      mRemoteUser(std::move(remoteUser)),
      mRemoteUdid(std::move(remoteUdid)) {}

void FileShareProtocol::Post(std::function<void()> task) {
    mQueue->Post([alive = mAlive, task = std::move(task)] {
        if (auto peer = alive.lock()) task();
    });
}

void FileShareProtocol::Deliver(const std::string& label, json msg, size_t bytes) {
    const std::string sessionName = Member(msg, key::kSession);
    const bool close = sessionName == session::kFile && Member(msg, key::kType) == "close";
    // What a "Busy" answer names, read before msg moves into the task.
    std::string cid, gid;
    if (!close) {
        cid = Member(msg, key::kCollectionId);
        gid = Member(msg, key::kGid);
    }
    const bool queued = mQueue->Post(
        [alive = mAlive, this, label, msg = std::move(msg), close] {
            auto peer = alive.lock();
            if (!peer) return;
            Handle(msg);
            // A "close" ends the channel it came on: the file's, or the signalling channel and with
            // it the connection.
            if (close) mLink.closeFile(label);
        },
        bytes);
    if (!queued && !close) {
        Log::Warning(kTag, "Deliver[%s]: %s has too many messages waiting, refused", label,
                     mRemoteUser);
        json refusal = peer::Answer(sessionName.c_str(), cid, gid);
        refusal[key::kType] = "answer";
        Reject(std::move(refusal), reason::kBusy);
    }
}

void FileShareProtocol::Reject(json resp, const std::string& why) {
    mLink.sendSignal(peer::Reject(std::move(resp), why));
}

void FileShareProtocol::Handle(const json& msg) {
    Request r{{}, msg};
    std::string error;
    if (!peer::ParseControl(msg, r.c, error)) {
        Log::Warning(kTag, "HandleSignallingMessage: dropped: %s", error);
        return;
    }
    const peer::Control& c = r.c;
    if (c.session == session::kNotify) {
        Log::Debug(kTag, "notify: payload: %s, from: %s",
                   JsonUtil::AsText(JsonUtil::Get(msg, key::kMsg)), mRemoteUser);
        return;
    }
    Log::Debug(kTag,
               "HandleSignallingMessage: type: %s, session: [%s], collId: [%s], gid: [%s], "
               "response: [%s], "
               "resDetail: [%s]",
               c.type, c.session, c.collectionId, c.gid, c.response,
               c.details.is_null() ? std::string() : JsonUtil::Compact(c.details));
    if (c.session == session::kFile)
        HandleFile(r);
    else if (c.session == session::kThumbnails)
        HandleThumbnails(r);
    else if (c.session == session::kMediaStream)
        HandleMediaStream(r);
    else if (c.session == session::kSyncMetadata)
        HandleSyncMetadata(r);
    else
        Log::Warning(kTag, "HandleSignallingMessage: UNHANDLED [%s][%s]: fileid: %s", c.session,
                     c.type, c.fileId);
}

// --- checks -------------------------------------------------------------------------------------

bool FileShareProtocol::CheckHost(const std::string& cid, const json& refusal) {
    Log::Debug(kTag, "CheckHost: cid: %s", cid);
    if (mCtx.account.Hosts().IsHost(cid)) {
        Log::Debug(kTag, "CheckHost: FOUND cid: %s", cid);
        return true;
    }
    Log::Warning(kTag, "CheckHost: NOT FOUND cid: %s", cid);
    Reject(refusal, reason::kNotHost);
    return false;
}

bool FileShareProtocol::CheckPermission(const std::string& cid, const std::string& gid,
                                        const json& refusal) {
    const std::string& remote = mRemoteUser;
    Log::Debug(kTag, "CheckPermission: cid: %s, gid: %s, remote: %s", cid, gid, remote);
    // The same rule as the admission of the connection: owner on every hosted collection, a group
    // only on the collections it was given, otherwise a direct permission.
    if (mCtx.account.CheckAccess(cid, gid, remote) == PeerAccess::Granted) {
        Log::Debug(kTag, "CheckPermission: PERMISSION GRANTED cid: %s", cid);
        return true;
    }
    Log::Warning(kTag, "CheckPermission: PERMISSION DENIED cid: %s", cid);
    Reject(refusal, reason::kPermissionDenied);
    return false;
}

bool FileShareProtocol::GetCollection(const std::string& cid, const json& refusal,
                                      json& collection) {
    Log::Debug(kTag, "GetCollection: cid: %s", cid);
    if (mCtx.account.Collections().GetFields(cid, collection) && collection.is_object()) {
        Log::Debug(kTag, "GetCollection: FOUND cid: %s", cid);
        return true;
    }
    Log::Warning(kTag, "GetCollection: NOT FOUND cid: %s", cid);
    Reject(refusal, reason::kCollectionNotFound);
    return false;
}

bool FileShareProtocol::CheckFileInCollection(const std::string& cid, const std::string& fileId,
                                              const json& refusal, json& fileInfo) {
    Log::Debug(kTag, "CheckFileInCollection: fileid: %s", fileId);
    if (mCtx.account.Collections().FindNode(cid, fileId, false, fileInfo) && fileInfo.is_object() &&
        JsonUtil::Get(fileInfo, "size").is_number_unsigned()) {
        Log::Info(kTag, "CheckFileInCollection: FOUND fileid: %s, fileInfo:%s", fileId,
                  JsonUtil::Compact(fileInfo));
        return true;
    }
    Log::Warning(kTag, "CheckFileInCollection: NOT FOUND fileid: %s", fileId);
    Reject(refusal, reason::kFileNotFound);
    return false;
}

bool FileShareProtocol::CheckUploadBalance(const json& refusal, uint64_t bytes) {
    const UserPrivilege p = mCtx.account.Privilege();
    const double uploadBal = p.upload_limit - p.used_upload_limit;
    const double downloadBal = p.download_limit - p.used_download_limit;
    const double sizeInMb = static_cast<double>(bytes) / 1048576.0;
    Log::Info(kTag,
              "CheckUploadDownloadLimit: sizeInMb: [%2f], isupload: [%d], uploadBal: [%2f], "
              "downloadBal: [%2f]",
              sizeInMb, 1, uploadBal, downloadBal);
    if (uploadBal < sizeInMb) {
        Log::Warning(kTag, "CheckUploadDownloadLimit: Maximum upload size is exceeded");
        Reject(refusal, reason::kUploadLimit);
        return false;
    }
    return true;
}

// --- what the protocol remembers of the peer
// ------------------------------------------------------

bool FileShareProtocol::RememberOffer(const std::string& cid, const std::string& id) {
    // When the table is full, an offer already in it may be made again but a new one is turned
    // down. Pairing the collection with the id keeps the same file id in two collections apart.
    if (mOffered.size() >= kMaxOffers && !mOffered.count({cid, id})) return false;
    mOffered.emplace(cid, id);
    return true;
}

bool FileShareProtocol::TakeOffer(const std::string& cid, const std::string& id) {
    // The first accept-ack uses the offer up: erase removes the pair, so a second ack finds
    // nothing and is refused, even if the file had been offered twice before.
    return mOffered.erase({cid, id}) > 0;
}

bool FileShareProtocol::BeginWork() {
    // Each true result must be matched by exactly one EndWork, or the peer runs out of places and
    // gets busy answers from then on. A false result takes no place and needs no EndWork.
    if (mPendingWork >= kMaxPendingWork) return false;
    ++mPendingWork;
    return true;
}

void FileShareProtocol::EndWork() {
    // Belongs on the peer's queue, as BeginWork does; worker callbacks post it back instead of
    // calling it where they are.
    --mPendingWork;
}

SendRequest FileShareProtocol::FileRequest(const char* sessionName, const std::string& cid,
                                           const std::string& fileId, const json& fileInfo) {
    SendRequest request;
    request.session = sessionName;
    request.collectionId = cid;
    request.fileId = fileId;
    request.fileName = Member(fileInfo, "name");
    request.mimeType = Member(fileInfo, "mime");
    // Found by its id through the listing, whatever its name holds.
    request.path =
        mCtx.account.Collections().FilePath(Member(fileInfo, "path"), request.fileName, fileId);
    return request;
}

void FileShareProtocol::SendFailed(const SendRequest& request, const std::string& why) {
    // Gives a send that failed later the same shape of refusal the handlers use, with type and
    // fileId set. The gid is left empty, since FileRequest puts none in the request.
    json resp = peer::Answer(request.session.c_str(), request.collectionId, "");
    resp[key::kType] = "answer";
    resp[key::kFileIdCamel] = request.fileId;
    Reject(std::move(resp), why);
}

// --- "file": fetches and uploads
// ------------------------------------------------------------------

void FileShareProtocol::HandleFile(const Request& r) {
    const peer::Control& c = r.c;
    json resp = peer::Answer(session::kFile, c.collectionId, c.gid);
    peer::FileQuery q;
    std::string error;
    if (!peer::ParseFileQuery(c.query, q, error)) {
        Log::Debug(kTag, "HandleSignallingMessage[%s][%s]: %s", c.collectionId, c.type, error);
        resp[key::kType] = "answer";
        Reject(std::move(resp), InvalidRequest(error));
        return;
    }
    json details = {{key::kFileId, q.fileId}};
    if (!q.fileName.empty()) details[key::kFileName] = q.fileName;
    if (q.attachment) {
        resp[key::kResponse] = "reject";
        resp[key::kResponseDetails] = {{key::kReason, reason::kAttachment}};
        mLink.sendSignal(resp);
        return;
    }
    if (q.uploading) {
        HandleUpload(r, q, std::move(resp), std::move(details));
        return;
    }
    if (!q.streamingText.empty()) details[key::kIsStreaming] = q.streamingText;
    Log::Debug(kTag, "HandleSignallingMessage[%s][%s]: fileid: [%s], streaming: [%s]",
               c.collectionId, c.type, q.fileId, q.streamingText);
    if (c.type == "offer") {
        HandleFileOffer(r, q, std::move(resp), std::move(details));
    } else if (c.type == "answer") {
        HandleFileAck(r, std::move(resp));
    } else if (c.type == "close") {
        mLink.closeFile(c.fileId);
    } else if (c.type != "data" && c.type != "complete") {
        Log::Warning(kTag, "HandleSignallingMessage: UNHANDLED [file][%s], fileid: %s", c.type,
                     c.fileId);
    }
}

void FileShareProtocol::HandleFileOffer(const Request& r, const peer::FileQuery& q, json resp,
                                        json details) {
    const std::string& cid = r.c.collectionId;
    resp[key::kType] = "answer";
    resp[key::kResponse] = "reject";
    resp[key::kFileIdCamel] = q.fileId;
    json collection, fileInfo;
    if (!CheckHost(cid, resp) || !CheckPermission(cid, r.c.gid, resp) ||
        !GetCollection(cid, resp, collection) ||
        !CheckFileInCollection(cid, q.fileId, resp, fileInfo) ||
        !CheckUploadBalance(resp, fileInfo["size"].get<uint64_t>()))
        return;
    const std::string name = Member(fileInfo, "name"), folder = Member(fileInfo, "path");
    details[key::kFileName] = name;
    if (!q.streaming && !q.download) {
        const std::string source = mCtx.account.Collections().FilePath(folder, name, q.fileId);
        Log::Debug(kTag, "HandleSignallingMessage[%s][offer]: filename: [%s]", cid, source);
        std::string why;
        struct stat st {};
        if (::stat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            why = reason::kUnableToLocate;
        } else if (st.st_size == 0) {
            why = reason::kZeroByte;
        } else {
            Log::Debug(kTag, "HandleSignallingMessage[%s][offer]: fileInfo qrymd5: [%s], md5: [%s]",
                       cid, q.md5, Member(fileInfo, "md5"));
            if (!q.md5.empty() && q.md5 == Member(fileInfo, "md5")) {
                resp[key::kResponse] = "nochange";
                why = reason::kNoChange;
            }
        }
        if (!why.empty()) {
            details[key::kReason] = why;
            resp[key::kResponseDetails] = details;
            mLink.sendSignal(resp);
            return;
        }
    }
    // The accept-ack that starts the send must follow this offer.
    if (!RememberOffer(cid, q.fileId)) {
        Reject(resp, reason::kBusy);
        return;
    }
    details[key::kFileSize] = fileInfo["size"];
    details[key::kFileMime] = Member(fileInfo, "mime");
    details[key::kFilePath] = folder;
    details[key::kCollectionId] = cid;
    details[key::kMd5] = Member(fileInfo, "md5");
    if (q.download) details[key::kDownload] = "accept";
    resp[key::kResponse] = "accept";
    resp[key::kResponseDetails] = details;
    Log::Debug(kTag, "HandleSignallingMessage[%s][offer]: payload: [%s]", cid,
               JsonUtil::Compact(resp));
    mLink.sendSignal(resp);
}

void FileShareProtocol::HandleFileAck(const Request& r, json resp) {
    const std::string& cid = r.c.collectionId;
    std::string fileId, error;
    peer::ParseDetailsFileId(r.c.details, fileId, error);
    Log::Debug(kTag, "HandleSignallingMessage[%s][answer]: response: [%s], fileid: [%s]", cid,
               r.c.response, fileId);
    if (!r.c.AcceptAck()) return;
    json refusal = resp;
    refusal[key::kType] = "answer";
    refusal[key::kFileIdCamel] = fileId;
    // Checked again, as the offer was: what this starts is the sending itself. And only a file
    // this peer was offered from this collection.
    if (!CheckHost(cid, refusal) || !CheckPermission(cid, r.c.gid, refusal)) return;
    if (!TakeOffer(cid, fileId)) {
        Log::Warning(
            kTag, "HandleSignallingMessage[%s][answer]: no offer of %s was accepted for this peer",
            cid, fileId);
        Reject(refusal, reason::kPermissionDenied);
        return;
    }
    json collection, fileInfo;
    if (!GetCollection(cid, refusal, collection) ||
        !CheckFileInCollection(cid, fileId, refusal, fileInfo))
        return;
    Log::Debug(kTag, "HandleSignallingMessage: useSignallingChannelForMedia: %s",
               r.c.useSignallingChannel ? "true" : "");
    SendRequest request = FileRequest(session::kFile, cid, fileId, fileInfo);
    const PeerLink::Start started =
        mLink.sendOn(fileId, std::move(request), r.c.useSignallingChannel);
    Log::Debug(kTag, "FileSend 3 ret: %d", static_cast<int>(started));
    if (started == PeerLink::Start::NoRoom) Reject(refusal, reason::kBusy);
}

void FileShareProtocol::HandleUpload(const Request& r, const peer::FileQuery& q, json resp,
                                     json details) {
    const std::string& cid = r.c.collectionId;
    const std::string& remote = mRemoteUser;
    // Only the account's own devices put files into its collections.
    if (remote.empty() || !mCtx.account.Self().IsSelf(remote)) {
        Log::Warning(kTag, "HandleSignallingMessage[%s]: upload refused: %s is not the owner", cid,
                     remote);
        Reject(resp, reason::kPermissionDenied);
        return;
    }
    json collection;
    if (!CheckHost(cid, resp) || !GetCollection(cid, resp, collection)) return;
    // The names become the staging file's and the target's: each must be one plain name the file
    // system can hold.
    if (!transfer::IsPlainName(q.fileId) || !transfer::IsPlainName(q.fileName) ||
        !transfer::IsPlainName(q.fileId + "." + transfer::ExtensionAfterFirstDot(q.fileName))) {
        Log::Warning(
            kTag,
            "HandleSignallingMessage[%s]: upload refused: file id or name is not a plain name",
            cid);
        Reject(resp, reason::kInvalidName);
        return;
    }
    UploadTicket ticket;
    ticket.collectionId = cid;
    ticket.fileId = q.fileId;
    ticket.fileName = q.fileName;
    ticket.folder = Member(collection, "path");
    ticket.remoteUser = remote;
    ticket.remoteUdid = mRemoteUdid;
    std::string why;
    if (q.fileSize && !UploadReceiver::Fits(mCtx, ticket.folder, *q.fileSize, why)) {
        Reject(resp, why);
        return;
    }
    // The accept-ack the node sends once the channel is open: the request echoed, its query as
    // the details.
    json ack = r.msg;
    ack[key::kResponseDetails] = r.c.query.is_object() ? r.c.query : json::object();
    ack[key::kResponseDetails].erase(key::kReason);
    ack.erase(key::kQuery);
    ack[key::kType] = "answer";
    ack[key::kReqId] = StringUtil::Guid();
    ack[key::kResponse] = "accept-ack";
    ack[key::kResponseDetails][key::kReason] = "Data channel opened. Send the the file.";
    const PeerLink::Start started = mLink.receiveOn(q.fileId, std::move(ticket), std::move(ack));
    if (started != PeerLink::Start::Started) {
        Reject(resp, reason::kBusy);
        return;
    }
    details[key::kUploading] = "true";
    details[key::kFromUdid] = mCtx.account.Self().Udid();
    resp[key::kResponse] = "accept";
    resp[key::kResponseDetails] = details;
    Log::Debug(kTag, "HandleSignallingMessage[%s][upload]: payload: [%s]", cid,
               JsonUtil::Compact(resp));
    mLink.sendSignal(resp);
}

// --- "thumbnails": a folder's previews
// --------------------------------------------------------------

void FileShareProtocol::HandleThumbnails(const Request& r) {
    const peer::Control& c = r.c;
    // "gid" even when empty: apps read it from every answer of the browsing sessions.
    json resp = peer::Answer(session::kThumbnails, c.collectionId, c.gid, true);
    if (c.type == "offer")
        HandleThumbnailsOffer(r, std::move(resp));
    else if (c.type == "answer")
        HandleThumbnailsAck(r, std::move(resp));
    else if (c.type != "complete")
        Log::Warning(kTag, "HandleSignallingMessage: UNHANDLED [%s][%s], fileid: %s", "thumbnails",
                     c.type, c.fileId);
}

void FileShareProtocol::HandleThumbnailsOffer(const Request& r, json resp) {
    const std::string cid = r.c.collectionId;
    std::string folderId, error;
    resp[key::kType] = "answer";
    if (!peer::Text(r.c.query, key::kFileId, folderId, error)) {
        Reject(resp, InvalidRequest(error));
        return;
    }
    // A collection another node hosts is that node's to answer.
    if (!mCtx.account.Hosts().IsHost(cid)) {
        Log::Warning(kTag, "HandleSignallingMessage[%s][thumbnails]: not hosted here", cid);
        return;
    }
    json collection, folder;
    if (!CheckPermission(cid, r.c.gid, resp) || !GetCollection(cid, resp, collection)) return;
    // The folder id names the archive's file: it must be a folder of this collection's listing,
    // and nothing the peer sends becomes part of a path otherwise.
    if (transfer::IsPlainName(cid) && transfer::IsPlainName(folderId))
        mCtx.account.Collections().FindNode(cid, folderId, true, folder);
    const std::string archive = mCtx.archives.ArchivePath(cid, folderId);
    // Runs on this peer's queue.
    auto answer = [this, cid, folderId, archive, resp](bool ok) mutable {
        json details = {{key::kFileId, folderId}}, info;
        if (ok && FileUtil::FileGetInfo(archive, info) &&
            RememberOffer(cid, kThumbnailOffer + folderId)) {
            resp[key::kResponse] = "accept";
            details["filesize"] = info["size"];
            details["filename"] = info["name"];
            details["fileCount"] = 1;
        } else {
            resp[key::kResponse] = "reject";
            details[key::kReason] = ok ? reason::kBusy : reason::kNoArchive;
        }
        resp[key::kResponseDetails] = details;
        mLink.sendSignal(resp);
    };
    if (!folder.is_object()) {
        Log::Warning(kTag, "HandleSignallingMessage[%s][thumbnails]: %s is no folder of it", cid,
                     folderId);
        answer(false);
        return;
    }
    if (!BeginWork()) {
        Reject(resp, reason::kBusy);
        return;
    }
    mCtx.archives.Get(cid, folderId, Member(collection, "md5"),
                      [alive = mAlive, this, answer](bool ok) mutable {
                          if (auto peer = alive.lock())
                              Post([this, answer, ok]() mutable {
                                  EndWork();
                                  answer(ok);
                              });
                      });
}

void FileShareProtocol::HandleThumbnailsAck(const Request& r, json resp) {
    const std::string cid = r.c.collectionId;
    std::string folderId, error;
    peer::ParseDetailsFileId(r.c.details, folderId, error);
    Log::Debug(kTag, "HandleSignallingMessage[%s][%s]: response: [%s], fileid: [%s]", cid, "answer",
               r.c.response, folderId);
    if (!r.c.AcceptAck()) return;
    // Checked again, as the offer was, and only an archive this peer was offered starts a send.
    json refusal = resp;
    refusal[key::kType] = "answer";
    if (!mCtx.account.Hosts().IsHost(cid) || !CheckPermission(cid, r.c.gid, refusal)) return;
    if (!TakeOffer(cid, kThumbnailOffer + folderId)) {
        Log::Warning(kTag, "HandleSignallingMessage[%s][thumbnails]: %s was not offered", cid,
                     folderId);
        Reject(refusal, reason::kPermissionDenied);
        return;
    }
    Log::Debug(kTag, "HandleSignallingMessage: useSignallingChannelForMedia: %s",
               r.c.useSignallingChannel ? "true" : "");
    const std::string archive = mCtx.archives.ArchivePath(cid, folderId);
    json info;
    if (!FileUtil::FileGetInfo(archive, info)) {
        // Gone since the offer (the collection changed): say so rather than open a channel that
        // would never carry anything.
        Reject(refusal, reason::kNoArchive);
        return;
    }
    SendRequest request;
    request.session = session::kThumbnails;
    request.collectionId = cid;
    request.fileId = folderId;
    request.path = archive;
    request.fileName = archive.substr(archive.find_last_of('/') + 1);
    request.thumbnail = true;
    const PeerLink::Start started =
        mLink.sendOn(folderId, std::move(request), r.c.useSignallingChannel);
    Log::Debug(kTag, "FileSend 2 ret: %d", static_cast<int>(started));
    if (started == PeerLink::Start::NoRoom) Reject(refusal, reason::kBusy);
}

// --- "mediastream": byte ranges
// -------------------------------------------------------------------

void FileShareProtocol::HandleMediaStream(const Request& r) {
    const peer::Control& c = r.c;
    Log::Debug(kTag, "HandleSignallingMessage[%s][%s]: fileid: [%s]", c.collectionId, c.type,
               c.fileId);
    if (c.type == "request") {
        HandleRange(r, peer::Answer(session::kMediaStream, c.collectionId, c.gid, true));
    } else if (c.type == "answer") {
        std::string fileId, error;
        peer::ParseDetailsFileId(c.details, fileId, error);
        Log::Debug(kTag, "HandleSignallingMessage[%s][%s]: response: [%s], fileid: [%s]",
                   c.collectionId, c.type, c.response, fileId);
        if (!c.AcceptAck() || !c.useSignallingChannel || fileId.empty()) return;
        // Nothing is kept for a file this peer may not have: an answer gets no answer back, so a
        // failing check is only logged.
        json fileInfo;
        if (mCtx.account.CheckAccess(c.collectionId, c.gid, mRemoteUser) != PeerAccess::Granted ||
            !mCtx.account.Collections().FindNode(c.collectionId, fileId, false, fileInfo)) {
            Log::Warning(kTag,
                         "HandleSignallingMessage[%s][answer]: %s is no file this peer may stream",
                         c.collectionId, fileId);
            return;
        }
        mLink.useSignallingFor(fileId);
    } else if (c.type == "close") {
        mLink.closeFile(c.fileId);
    } else {
        Log::Warning(kTag, "HandleSignallingMessage: UNHANDLED [%s][%s]: fileid: %s", "mediastream",
                     c.type, c.fileId);
    }
}

void FileShareProtocol::HandleRange(const Request& r, json resp) {
    const std::string& cid = r.c.collectionId;
    const std::string& fileId = r.c.fileId;
    // A range is a read of the file like a fetch: the same checks, and it counts against the
    // upload balance like every send.
    json refusal = resp;
    refusal[key::kType] = "answer";
    refusal[key::kFileIdCamel] = fileId;
    json collection, fileInfo;
    if (!CheckHost(cid, refusal) || !CheckPermission(cid, r.c.gid, refusal) ||
        !GetCollection(cid, refusal, collection) ||
        !CheckFileInCollection(cid, fileId, refusal, fileInfo))
        return;
    peer::RangeRequest range;
    std::string error;
    if (!peer::ParseRangeRequest(r.msg, fileInfo["size"].get<uint64_t>(), range, error)) {
        Log::Debug(kTag, "HandleSignallingMessage[%s][request]: %s", cid, error);
        Reject(refusal, error);
        return;
    }
    if (!CheckUploadBalance(refusal, range.end - range.start + 1)) return;
    SendRequest request = FileRequest(session::kMediaStream, cid, fileId, fileInfo);
    request.streaming = true;
    request.start = range.start;
    request.end = range.end;
    request.seqno = static_cast<int>(range.seqno);
    request.isFirstReq = range.isFirstReq;
    const PeerLink::Start started = mLink.sendOn(fileId, std::move(request), false);
    Log::Debug(kTag, "FileSend 4 ret: %d", static_cast<int>(started));
    if (started == PeerLink::Start::NoRoom) Reject(refusal, reason::kBusy);
}

// --- "syncmetadata": the listing
// ------------------------------------------------------------------

void FileShareProtocol::HandleSyncMetadata(const Request& r) {
    const peer::Control& c = r.c;
    const std::string& cid = c.collectionId;
    if (c.type == "answer" || c.type == "data" || c.type == "complete") return;
    if (c.type != "offer") {
        Log::Warning(kTag, "HandleSignallingMessage: UNHANDLED [%s][%s], fileid: [%s]",
                     "syncmetadata", c.type, c.fileId);
        return;
    }
    json resp = peer::Answer(session::kSyncMetadata, cid, c.gid, true);
    resp[key::kType] = "answer";
    if (!mCtx.account.Hosts().IsHost(cid)) {
        Log::Warning(kTag, "HandleSignallingMessage[%s][syncmetadata]: not hosted here", cid);
        return;
    }
    if (!CheckPermission(cid, c.gid, resp)) return;
    std::string queryMd5, error;
    if (!peer::Text(c.query, key::kMd5, queryMd5, error)) {
        Reject(resp, InvalidRequest(error));
        return;
    }
    if (!BeginWork()) {
        Reject(resp, reason::kBusy);
        return;
    }
    // The scan of a large collection takes a while: on the work queue. What it sends goes on the
    // signalling channel, which any thread may use.
    const bool posted = mCtx.work.Post([alive = mAlive, this, cid, queryMd5, resp] {
        auto peer = alive.lock();
        if (!peer) return;
        SyncMetadata(cid, queryMd5, resp);
        Post([this] { EndWork(); });
    });
    if (!posted) EndWork();
}

void FileShareProtocol::SyncMetadata(const std::string& cid, std::string queryMd5, json resp) {
    Collections& collections = mCtx.account.Collections();
    json fields;
    std::string md5, fileId;
    // A live listing follows the folder: once the changes waiting now are applied (after the
    // settling delay) its digest is the folder's, and an unchanged listing is answered without
    // reading it; in a burst that goes on, the listing of its start. A collection that is not
    // watched is scanned as the ask comes.
    const bool live = collections.WaitCurrent(cid) || collections.IsLive(cid);
    if (live && collections.TakeIndexChange(cid)) {
        // Changed since a sync last looked: previews of older listings go, as a scan here that
        // finds a change drops them.
        Log::Debug(kTag, "syncmetadata: listing changed, delete collection folder: %s",
                   mCtx.archives.WorkDir(cid));
        mCtx.archives.Invalidate(cid);
    }
    if (live && collections.Digest(cid, md5, fileId) && queryMd5 == md5) {
        Log::Debug(kTag, "[%s][%s]: qrymd5: %s, md5: %s (live)", cid, "offer", queryMd5, md5);
        resp[key::kResponse] = "reject";
        resp[key::kResponseDetails] = {{key::kFileId, fileId}, {key::kReason, reason::kUpToDate}};
        mLink.sendSignal(resp);
        return;
    }
    if (!collections.GetFields(cid, fields) || !fields.is_object()) {
        Reject(resp, reason::kCollectionNotFound);
        return;
    }
    md5 = Member(fields, "md5");
    json details = {{key::kFileId, Member(fields, "fileId")}};
    std::string newest;
    const std::string newMd5 =
        live ? md5 : Collections::GenerateMd5(cid, Member(fields, "path"), newest);
    Log::Debug(kTag, "[%s][%s]: qrymd5: %s, md5: %s, newMd5: %s", cid, "offer", queryMd5, md5,
               newMd5);
    if (newMd5 != md5) {
        Log::Debug(kTag, "syncmetadata: md5 updated, delete collection folder: %s",
                   mCtx.archives.WorkDir(cid));
        mCtx.archives.Invalidate(cid);
        queryMd5 = "updated";
        // Memory holds the new listing even when metadata.json cannot take it: the peer gets
        // what the node now serves.
        if (Error error; !collections.Regenerate(cid, &error))
            Log::Debug(kTag, "syncmetadata: listing of %s kept in memory only: %s", cid,
                       error.message());
    }
    if (queryMd5 == md5) {
        resp[key::kResponse] = "reject";
        details[key::kReason] = reason::kUpToDate;
    } else {
        resp[key::kResponse] = "accept";
    }
    resp[key::kResponseDetails] = details;
    Log::Debug(kTag, "[%s][%s]: txPayload: %s", cid, "offer", JsonUtil::Compact(resp));
    mLink.sendSignal(resp);
    if (resp[key::kResponse] != "accept") return;

    resp.erase(key::kResponse);
    // The document's text, made from the listing once and shared by the asks that send the
    // same version.
    std::string docMd5, docFileId;
    std::shared_ptr<const std::string> text = collections.Document(cid, docMd5, docFileId);
    if (!text) {  // gone since: what it was
        if (!fields.contains("cid") && fields.contains("id")) fields["cid"] = fields["id"];
        text = std::make_shared<const std::string>(JsonUtil::Compact(fields));
    }
    // The document goes in one "data" message when the peer's message limit allows, as apps
    // expect. A larger one (a collection of some thousand files) goes as its JSON text in pieces,
    // "chunk_count" numbering them, for the peer to join and parse.
    resp[key::kType] = "data";
    resp[key::kChunkCount] = "1/1";
    const size_t limit = mLink.maxSignalSize();
    resp[key::kData] = nullptr;
    // The message is the envelope with the document in place of its null.
    std::vector<size_t> ends;
    if (limit > kEnvelope && JsonUtil::Compact(resp).size() - 4 + text->size() + kEnvelope > limit)
        ends = transfer::SplitPointsForJson(*text, limit - kEnvelope);
    const std::string count = std::to_string(ends.empty() ? 1 : ends.size());
    // Each message is written out here, the document or its piece put in place of the
    // envelope's null: "data" is a key of the message, and only once, and every text value in
    // the envelope is quoted.
    static constexpr std::string_view kNull = "\"data\":null";
    std::string message;
    auto send = [&](const std::function<void(std::string&)>& data) {
        const std::string envelope = JsonUtil::Compact(peer::Signal(resp));
        const size_t slot = envelope.find(kNull);
        message.assign(envelope, 0, slot + kNull.size() - 4);
        data(message);
        message.append(envelope, slot + kNull.size());
        mLink.sendSignalText(message);
    };
    if (ends.empty()) {
        send([&](std::string& out) { out += *text; });
    } else {
        Log::Info(kTag, "[%s][%s]: metadata in %s pieces", cid, "offer", count);
        size_t at = 0;
        for (size_t i = 0; i < ends.size(); ++i) {
            resp[key::kChunkCount] = std::to_string(i + 1) + "/" + count;
            send([&](std::string& out) {
                transfer::AppendJsonString(out, std::string_view(*text).substr(at, ends[i] - at));
            });
            at = ends[i];
        }
    }
    resp.erase(key::kData);
    resp[key::kType] = "complete";
    resp[key::kChunkCount] = count + "/" + count;
    mLink.sendSignal(resp);
    // A large listing's text and messages were made for this answer alone.
    text.reset();
    if (!ends.empty()) Memory::Release();
}

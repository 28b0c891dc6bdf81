// The file-share protocol that one peer speaks on its "signalling" channel: fetches ("file" offers
// and their accept-acks), the owner's uploads, folder previews ("thumbnails"), media ranges
// ("mediastream") and the listing ("syncmetadata"); every check a request passes (host,
// permission, collection, file, balance, names, free space), and what the protocol remembers of
// the peer (the offers it accepted, its slow requests under way).
//
// Threads: everything runs on the peer's queue, one message at a time; Deliver only hands a message
// over to it from the network library's callback thread, and results of slow work (an archive, a
// scan) come back there. Nothing here needs a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>

#include "transfer/PeerQueues.h"
#include "transfer/TransferJobs.h"

struct TransferContext;
namespace peer {
struct FileQuery;
}

// What the protocol needs of its peer's channels, as functions the peer sets (a test gives
// stand-ins). Each must be set.
struct PeerLink {
    enum class Start {
        Started,  // a channel for the label is being made, or the request goes on the one there is
        NoRoom,   // no channel can be made now (the peer has as many as it may)
        Closed,   // the connection is gone
    };

    // A control message on the signalling channel. Any thread.
    std::function<void(const nlohmann::json& msg)> sendSignal;
    // The same for a message already written out: the compact JSON text of the whole signal
    // (peer::Signal of the message).
    std::function<void(const std::string& text)> sendSignalText;
    // The largest control message the signalling channel carries; 0 while there is none.
    std::function<size_t()> maxSignalSize;
    // Sends request on the channel labelled label, made when missing (over the signalling channel
    // itself when overSignalling), after what that channel sends already.
    std::function<Start(const std::string& label, SendRequest request, bool overSignalling)> sendOn;
    // Makes the channel of an upload; ack goes on the signalling channel once it is open.
    std::function<Start(const std::string& label, UploadTicket ticket, nlohmann::json ack)>
        receiveOn;
    // Media of label go over the signalling channel from now on.
    std::function<void(const std::string& label)> useSignallingFor;
    // Closes the file's channel; "signalling" ends the connection.
    std::function<void(const std::string& label)> closeFile;
};

class FileShareProtocol {
public:
    // Offers accepted and not yet confirmed that one peer may have: an app that offers and never
    // confirms cannot grow the set, and past it the peer is told to come back later.
    static constexpr size_t kMaxOffers = 1024;
    // Slow requests (an archive, a scan) one peer may have waiting at once.
    static constexpr int kMaxPendingWork = 4;

    // link: the peer's channels, owned with this protocol by the peer; alive: the peer, whose
    // tasks are dropped once it is gone; queue: the peer's queue, where everything here runs.
    FileShareProtocol(TransferContext& ctx, PeerLink link, std::weak_ptr<void> alive,
                      std::shared_ptr<PeerQueues::Queue> queue, std::string remoteUser,
                      std::string remoteUdid);

    // The "msg" of a "signal" that came on the channel labelled label, on the network library's
    // callback thread, in a message of `bytes`: handled in turn on the peer's queue, or answered
    // "Busy" when the queue is full. A "close" also closes the channel it came on (the signalling
    // channel: the connection).
    void Deliver(const std::string& label, nlohmann::json msg, size_t bytes);
    // A control message from the peer, on its queue.
    void Handle(const nlohmann::json& msg);
    // A send the protocol started could not be made (its file vanished): answered in its session.
    void SendFailed(const SendRequest& request, const std::string& reason);

private:
    struct Request;

    void HandleFile(const Request& r);
    void HandleFileOffer(const Request& r, const peer::FileQuery& q, nlohmann::json resp,
                         nlohmann::json details);
    void HandleFileAck(const Request& r, nlohmann::json resp);
    void HandleUpload(const Request& r, const peer::FileQuery& q, nlohmann::json resp,
                      nlohmann::json details);
    void HandleThumbnails(const Request& r);
    void HandleThumbnailsOffer(const Request& r, nlohmann::json resp);
    void HandleThumbnailsAck(const Request& r, nlohmann::json resp);
    void HandleMediaStream(const Request& r);
    void HandleRange(const Request& r, nlohmann::json resp);
    void HandleSyncMetadata(const Request& r);
    void SyncMetadata(const std::string& cid, std::string queryMd5, nlohmann::json resp);

    // The checks: each answers refusal with its reason and returns false when the request fails it.
    bool CheckHost(const std::string& cid, const nlohmann::json& refusal);
    bool CheckPermission(const std::string& cid, const std::string& gid,
                         const nlohmann::json& refusal);
    // The collection's own fields (its listing is looked into by CheckFileInCollection).
    bool GetCollection(const std::string& cid, const nlohmann::json& refusal,
                       nlohmann::json& collection);
    bool CheckFileInCollection(const std::string& cid, const std::string& fileId,
                               const nlohmann::json& refusal, nlohmann::json& fileInfo);
    // What the node sends counts against the upload balance.
    bool CheckUploadBalance(const nlohmann::json& refusal, uint64_t bytes);
    void Reject(nlohmann::json resp, const std::string& reason);
    // A send of the listed file fileInfo, with its real path on disk.
    SendRequest FileRequest(const char* session, const std::string& cid, const std::string& fileId,
                            const nlohmann::json& fileInfo);

    bool RememberOffer(const std::string& cid, const std::string& id);
    bool TakeOffer(const std::string& cid, const std::string& id);
    bool BeginWork();
    void EndWork();

    // Runs task on the peer's queue while the peer exists. Any thread.
    void Post(std::function<void()> task);

    TransferContext& mCtx;
    const PeerLink mLink;
    const std::weak_ptr<void> mAlive;
    const std::shared_ptr<PeerQueues::Queue> mQueue;
    const std::string mRemoteUser, mRemoteUdid;
    std::set<std::pair<std::string, std::string>> mOffered;  // (collection, file) offered
    int mPendingWork = 0;
};

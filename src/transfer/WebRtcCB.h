// What the channels of a peer report to the peer manager, the record of one file in transfer,
// and what the transfer layer asks of the gateway session and tells the front ends.
#pragma once

#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "gateway/PeerSignalling.h"

// One file in transfer, one per direction of a channel (the "_FILE_INFO_" record).
struct FileInfo {
    bool isFirst = false;  // header still to be sent (send) / header with "first" seen (receive)
    bool isLast = false;   // the last slice is reached (send) / the header said "last" (receive)
    bool isStreaming = false;  // a byte range of a media file
    bool isFirstReq = false;
    bool isDownload = false;
    int seqno = 0;
    int chunks = 0;      // slices in all
    int chunkCount = 0;  // slices sent or received so far
    uint64_t sliceSize = 0;
    uint64_t fileSize = 0;  // bytes to transfer; for a range, its last byte + 1
    uint64_t streamFileSize = 0;
    uint64_t startByte = 0;  // next byte to read (send) / first byte of the range
    uint64_t endByte = 0;    // end of the current slice, exclusive
    int64_t startTime = 0;   // microseconds since the epoch
    std::string transferId, collectionId, fileId, fileName, mimeType, path, internalFile;
};

// The peer manager, as its peers and channels see it. Called on the network library's callback
// thread, except OnFileShareReceived, which runs on the slice sender's worker.
class WebRtcCB {
public:
    virtual ~WebRtcCB() = default;
    virtual void OnChannelOpen(const std::string& peerId, const std::string& label, int channelId,
                               nlohmann::json payload, bool useSignallingChannel) = 0;
    virtual void OnChannelClosed(const std::string& peerId, const std::string& label) = 0;
    virtual void OnChannelMessage(const std::string& peerId, const std::string& label,
                                  nlohmann::json msg) = 0;
    // The header of an upload arrived on a channel that the manager opened for it: false, with
    // reason, to refuse it before anything is written (names, size, limits, free space).
    virtual bool OnFileShareHeader(const std::string& peerId, const std::string& label,
                                   const FileInfo& info, std::string& reason) = 0;
    // The last slice of an upload is in the staging file info.path, complete and on disk. True
    // when the file was put in place.
    virtual bool OnFileShareReceived(const std::string& peerId, const std::string& label,
                                     const std::string& remoteUdid, const std::string& remoteUser,
                                     FileInfo info) = 0;
};

// A transfer the user should see in the progress lines, per peer user.
struct TransferNotice {
    enum class Kind { Thumbnails, SendingFile, Streaming, Received };
    Kind kind = Kind::SendingFile;
    std::string remote;  // the peer's user
    std::string name;    // file name
    std::string size;    // ConvertFileSize text
};

class TransferObserver {
public:
    virtual ~TransferObserver() = default;
    // Called on the thread that starts or ends the transfer.
    virtual void OnTransfer(const TransferNotice& notice) = 0;
};

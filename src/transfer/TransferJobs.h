// What the file-share protocol hands to a peer's channels once a request has passed its checks:
// a file to send (found through the node's own listing, never through a path a peer wrote) or an
// upload to take in. Plain records; the channel's FileSender or UploadReceiver does the work.
#pragma once

#include <cstdint>
#include <string>

struct SendRequest {
    std::string
        session;  // the session that asked ("file", "thumbnails", "mediastream"): refusals go there
    std::string collectionId, fileId, fileName, mimeType;
    std::string path;  // the file on disk, whole
    // A byte range of a media file, start and end inclusive; else the whole file.
    bool streaming = false;
    uint64_t start = 0, end = 0;
    int seqno = 0;
    bool isFirstReq = false;
    // A folder's preview archive: titled "Sync thumbnail", charged to neither balance.
    bool thumbnail = false;
};

struct UploadTicket {
    std::string collectionId, fileId, fileName;
    std::string folder;  // the collection's folder on disk
    std::string remoteUser, remoteUdid;
};

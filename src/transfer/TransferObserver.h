// What the transfer layer tells the front ends: a transfer the user should see in the progress
// lines.
#pragma once

#include <functional>
#include <string>

struct TransferNotice {
    enum class Kind { Thumbnails, SendingFile, Streaming, Received };
    Kind kind = Kind::SendingFile;
    std::string remote;  // the peer's user
    std::string name;    // file name
    std::string size;    // ConvertFileSize text
};

// Called on the thread that starts or ends the transfer; empty for none.
using TransferObserver = std::function<void(const TransferNotice& notice)>;

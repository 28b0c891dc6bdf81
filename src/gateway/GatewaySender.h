// Where the gateway session's requests go. In the node, the session's own sender enciphers each
// document with the payload key and writes it to the socket; tests capture the documents.
#pragma once

#include <string>

class GatewaySender {
public:
    virtual ~GatewaySender() = default;
    // document: the clear request document of action. False when it was not sent.
    virtual bool SendDocument(const std::string& action, const std::string& document) = 0;
};

// The gateway session's secure WebSocket: one library socket at a time, its callbacks turned
// into its owner's events.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace rtc {
class WebSocket;
}

enum sock_status { SOCK_OPEN = 0, SOCK_CLOSED = 1, SOCK_ERROR = 2 };

// What the socket reports, as functions its owner sets (an empty one is not called).
struct SocketEvents {
    std::function<void(sock_status status, const std::string& detail)> onStatus;
    std::function<void(const std::string& text)> onText;
    std::function<void(const unsigned char* bytes, int length)> onBinary;
};

class WebSocket {
public:
    WebSocket() = default;
    // Releases the library socket. When it returns, no callback of it is running on another
    // thread or will start; a callback on the destroying thread itself may still be unwinding.
    ~WebSocket();
    WebSocket(const WebSocket&) = delete;
    WebSocket& operator=(const WebSocket&) = delete;

    // Starts connecting; the outcome arrives through events. False, with a log line and why in
    // error, when the library refuses the URL at once: nothing will be reported then.
    bool Open(const std::string& url, SocketEvents events, std::string& error);
    void Send(const std::string& text);
    void Close();

    // True when an error detail reports the gateway's certificate failing verification, rather
    // than a connection that could not be made or broke; reason, when given, gets why.
    static bool IsCertificateError(const std::string& detail, std::string* reason = nullptr);

private:
    // One library socket and the gate its callbacks pass through.
    struct Link;
    static void Release(std::shared_ptr<Link> link);

    std::mutex mLock;  // guards mLink; never held while calling the library or an event
    std::shared_ptr<Link> mLink;
};

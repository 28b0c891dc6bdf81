// The process-wide secure WebSocket to the gateway: one library socket at a time, its callbacks
// turned into calls on one listener.
#pragma once

#include <memory>
#include <mutex>
#include <string>

namespace rtc {
class WebSocket;
}

enum sock_status { SOCK_OPEN = 0, SOCK_CLOSED = 1, SOCK_ERROR = 2 };

class SocketCB {
public:
    virtual ~SocketCB() = default;
    virtual void OnSocketStatus(sock_status status, const std::string& detail) = 0;
    virtual void MsgReceived(const std::string& text, bool isText) = 0;
    virtual void MsgReceived(const std::string& a, const std::string& b, unsigned int n) {}
    virtual void MsgReceived(const unsigned char* bytes, int length) = 0;
    virtual void MsgSent(bool ok, const std::string& text) {}
};

class WebSocket {
public:
    static WebSocket* GetInstance();
    static void DelInstance();
    // Send on, or close, the current instance, if any. Safe against a concurrent DelInstance,
    // which any thread may run.
    static void SendToCurrent(const std::string& text);
    static void CloseCurrent();

    void Open(const std::string& url, SocketCB* listener);
    void Send(const std::string& text);
    void Close();
    bool IsOpen();

private:
    WebSocket() = default;
    ~WebSocket();

    // Each library socket carries a generation; callbacks of a replaced socket are dropped.
    struct Link;

    std::mutex mLock;  // guards mSocket and mLink; never held while calling the listener
    std::shared_ptr<rtc::WebSocket> mSocket;
    std::shared_ptr<Link> mLink;

    static std::mutex sInstanceLock;
    static WebSocket* sInstance;
};

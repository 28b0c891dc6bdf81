#include "gateway/WebSocket.h"

#include <rtc/websocket.hpp>

#include "store/AppUtil.h"

namespace {
constexpr const char* kTag = "WebSocket::";
}

// The listener as one library socket sees it. Cleared when the socket is replaced or the
// wrapper is destroyed, so a late callback of an old socket reaches nobody.
struct WebSocket::Link {
    std::mutex lock;
    SocketCB* listener = nullptr;

    SocketCB* get() {
        std::lock_guard l(lock);
        return listener;
    }
    void clear() {
        std::lock_guard l(lock);
        listener = nullptr;
    }
};

std::mutex WebSocket::sInstanceLock;
WebSocket* WebSocket::sInstance = nullptr;

WebSocket* WebSocket::GetInstance() {
    std::lock_guard lock(sInstanceLock);
    if (sInstance == nullptr) sInstance = new WebSocket();
    return sInstance;
}

void WebSocket::DelInstance() {
    WebSocket* inst;
    {
        std::lock_guard lock(sInstanceLock);
        inst = sInstance;
        sInstance = nullptr;
    }
    delete inst;
}

void WebSocket::SendToCurrent(const std::string& text) {
    std::lock_guard lock(sInstanceLock);
    if (sInstance == nullptr) {
        AppUtil::LogMe(kTag, "Websock: %p", static_cast<void*>(nullptr));
        return;
    }
    sInstance->Send(text);
}

void WebSocket::CloseCurrent() {
    std::lock_guard lock(sInstanceLock);
    if (sInstance != nullptr) sInstance->Close();
}

WebSocket::~WebSocket() {
    AppUtil::LogMe(kTag, "WebSocket (Dest): Close socket");
    std::shared_ptr<rtc::WebSocket> socket;
    {
        std::lock_guard lock(mLock);
        if (mLink) mLink->clear();
        socket = std::move(mSocket);
        mLink.reset();
    }
    // Releasing the socket closes it; the library delivers no callback after that.
    socket.reset();
}

void WebSocket::Open(const std::string& url, SocketCB* listener) {
    AppUtil::LogMe(kTag, "Open: entry: url: %s, CB: %p", url, static_cast<void*>(listener));
    rtc::WebSocketConfiguration config;
    config.protocols = {"TLSv1.2"};
    auto socket = std::make_shared<rtc::WebSocket>(config);
    auto link = std::make_shared<Link>();
    link->listener = listener;

    socket->onError([link](std::string error) {
        AppUtil::LogMe(kTag, "onError: err: %s", error);
        if (SocketCB* cb = link->get()) cb->OnSocketStatus(SOCK_ERROR, error);
    });
    socket->onClosed([link] {
        AppUtil::LogMe(kTag, "onClosed");
        if (SocketCB* cb = link->get()) cb->OnSocketStatus(SOCK_CLOSED, "");
    });
    socket->onOpen([link] {
        AppUtil::LogMe(kTag, "onOpen");
        if (SocketCB* cb = link->get()) cb->OnSocketStatus(SOCK_OPEN, "");
    });
    socket->onMessage(
        [link](rtc::binary data) {
            AppUtil::LogMe(kTag, "onMessage(binary)");
            if (SocketCB* cb = link->get())
                cb->MsgReceived(reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
        },
        [link](std::string text) {
            AppUtil::LogMe(kTag, "onMessage(text)");
            if (SocketCB* cb = link->get()) cb->MsgReceived(text, true);
        });

    std::shared_ptr<rtc::WebSocket> previous;
    std::shared_ptr<Link> previousLink;
    {
        std::lock_guard lock(mLock);
        previous = std::move(mSocket);
        previousLink = std::move(mLink);
        mSocket = socket;
        mLink = link;
    }
    if (previousLink) previousLink->clear();
    previous.reset();  // the earlier socket is released outside the lock

    if (socket->isOpen()) {
        AppUtil::LogMe(kTag, "Open: WS already open");
        return;
    }
    AppUtil::LogMe(kTag, "Open: calling WS open");
    socket->open(url);
    AppUtil::LogMe(kTag, "Open: after WS open");
    // The library connects in the background; a URL it refuses at once reports its error and
    // closed state through the callbacks above.
    AppUtil::LogMe(kTag, "Open: exit");
}

void WebSocket::Send(const std::string& text) {
    std::shared_ptr<rtc::WebSocket> socket;
    {
        std::lock_guard lock(mLock);
        socket = mSocket;
    }
    if (!socket) {
        AppUtil::LogMe(kTag, "Websock: %p", static_cast<void*>(nullptr));
        return;
    }
    if (!socket->isOpen()) {
        AppUtil::LogMe(kTag, "isopen: %d", 0);
        return;
    }
    socket->send(text);
}

void WebSocket::Close() {
    std::shared_ptr<rtc::WebSocket> socket;
    {
        std::lock_guard lock(mLock);
        socket = mSocket;
    }
    const bool open = socket && socket->isOpen();
    AppUtil::LogMe(kTag, "WebSocket:Close:: Closing socket, isopen: %d", open ? 1 : 0);
    if (open) socket->close();
}

bool WebSocket::IsOpen() {
    std::lock_guard lock(mLock);
    return mSocket && mSocket->isOpen();
}

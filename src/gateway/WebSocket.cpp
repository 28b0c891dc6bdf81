#include "gateway/WebSocket.h"

#include <rtc/websocket.hpp>

#include "foundation/CallbackGate.h"
#include "foundation/Log.h"

namespace {
constexpr const char* kTag = "WebSocket::";
}

struct WebSocket::Link {
    Link(SocketEvents e, std::shared_ptr<rtc::WebSocket> s)
        : events(std::move(e)), socket(std::move(s)) {}
    const SocketEvents events;
    // Released with the link: by the wrapper, or by a send still holding the link for a moment.
    const std::shared_ptr<rtc::WebSocket> socket;
    CallbackGate gate;

    // Runs one event unless the link was released.
    template <typename F>
    void deliver(F&& f) {
        gate.RunGuarded(kTag, "listener", [&] { f(events); });
    }
};

WebSocket::~WebSocket() {
    Log::Info(kTag, "WebSocket (Dest): Close socket");
    std::shared_ptr<Link> link;
    {
        std::lock_guard lock(mLock);
        link = std::move(mLink);
    }
    Release(std::move(link));
}

void WebSocket::Release(std::shared_ptr<Link> link) {
    if (!link) return;
    // No listener call may run any more; dropping the last reference to the library socket
    // closes it, and the library delivers nothing after that.
    link->gate.Close();
}

bool WebSocket::Open(const std::string& url, SocketEvents events, std::string& error) {
    Log::Debug(kTag, "Open: entry: url: %s", url);
    rtc::WebSocketConfiguration config;
    config.protocols = {"TLSv1.2"};
    auto socket = std::make_shared<rtc::WebSocket>(config);
    auto link = std::make_shared<Link>(std::move(events), socket);
    // The callbacks hold the link weakly: the socket owns them, and the link owns the socket.
    std::weak_ptr<Link> weak = link;
    auto deliver = [weak](auto&& call) {
        if (auto l = weak.lock()) l->deliver(call);
    };
    socket->onError([deliver](std::string err) {
        Log::Warning(kTag, "onError: err: %s", err);
        deliver([&](const SocketEvents& e) {
            if (e.onStatus) e.onStatus(SOCK_ERROR, err);
        });
    });
    socket->onClosed([deliver] {
        Log::Info(kTag, "onClosed");
        deliver([](const SocketEvents& e) {
            if (e.onStatus) e.onStatus(SOCK_CLOSED, "");
        });
    });
    socket->onOpen([deliver] {
        Log::Info(kTag, "onOpen");
        deliver([](const SocketEvents& e) {
            if (e.onStatus) e.onStatus(SOCK_OPEN, "");
        });
    });
    socket->onMessage(
        [deliver](rtc::binary data) {
            Log::Debug(kTag, "onMessage(binary)");
            deliver([&](const SocketEvents& e) {
                if (e.onBinary)
                    e.onBinary(reinterpret_cast<const unsigned char*>(data.data()),
                               static_cast<int>(data.size()));
            });
        },
        [deliver](std::string text) {
            Log::Debug(kTag, "onMessage(text)");
            deliver([&](const SocketEvents& e) {
                if (e.onText) e.onText(text);
            });
        });

    std::shared_ptr<Link> previous;
    {
        std::lock_guard lock(mLock);
        previous = std::move(mLink);
        mLink = link;
    }
    Release(std::move(previous));  // outside the lock: it waits for the old socket's callbacks

    Log::Info(kTag, "Open: calling WS open");
    try {
        socket->open(url);
    } catch (const std::exception& e) {
        // The library refuses some URLs at once by throwing; nothing crosses into the caller.
        error = e.what();
        Log::Warning(kTag, "Open: refused: %s", error);
        {
            std::lock_guard lock(mLock);
            if (mLink == link) mLink.reset();
        }
        Release(link);
        return false;
    }
    Log::Debug(kTag, "Open: exit");
    return true;
}

void WebSocket::Send(const std::string& text) {
    std::shared_ptr<Link> link;
    {
        std::lock_guard lock(mLock);
        link = mLink;
    }
    if (!link || !link->socket->isOpen()) {
        Log::Warning(kTag, "Send: not open, dropped");
        return;
    }
    try {
        link->socket->send(text);
    } catch (const std::exception& e) {
        Log::Error(kTag, "Send: failed: %s", std::string(e.what()));
    }
}

bool WebSocket::IsCertificateError(const std::string& detail, std::string* reason) {
    const std::string prefix = std::string(rtc::kCertificateError) + ": ";
    if (detail.rfind(prefix, 0) != 0) return false;
    if (reason) *reason = detail.substr(prefix.size());
    return true;
}

void WebSocket::Close() {
    std::shared_ptr<Link> link;
    {
        std::lock_guard lock(mLock);
        link = mLink;
    }
    const bool open = link && link->socket->isOpen();
    Log::Info(kTag, "WebSocket:Close:: Closing socket, isopen: %d", open ? 1 : 0);
    if (open) link->socket->close();
}

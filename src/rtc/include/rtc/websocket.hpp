// Secure WebSocket client (TLS 1.2 or newer, server certificate always verified).
#pragma once

#include <chrono>

#include "channel.hpp"

namespace rtc {

namespace impl {
class WebSocket;
}

struct WebSocketConfiguration {
    // Sent in Sec-WebSocket-Protocol, in this order.
    std::vector<string> protocols;
    // Limit of the opening (default 10 s); a closing handshake gets 5 s, or this when shorter.
    optional<std::chrono::milliseconds> connectionTimeout;
    optional<size_t> maxMessageSize;  // default 16 MiB
};

// How an error text begins when the server's certificate failed verification (untrusted, expired,
// issued for another host); the reason follows after ": ". Other failures name what broke.
inline constexpr const char* kCertificateError = "TLS certificate not accepted";

// Its callbacks run on a thread of their own, apart from the data channels' callbacks.
class WebSocket final : public Channel {
public:
    enum class State : int { Connecting = 0, Open = 1, Closing = 2, Closed = 3 };

    WebSocket();
    explicit WebSocket(WebSocketConfiguration config);
    ~WebSocket() override;  // closes; no callback runs after the destructor

    State readyState() const;
    // Connects in the background to a "wss://host[:port]/path" URL ("ws://" is refused).
    void open(const string& url);
    // Any thread. Starts the closing handshake after what was sent before; the closed report
    // follows once it completes, or once its time is up (a server that stopped reading).
    void close() override;
    bool send(message_variant data) override;
    bool send(const byte* data, size_t size) override;
    bool isOpen() const override;
    bool isClosed() const override;
    size_t maxMessageSize() const override;
    size_t bufferedAmount() const override;
    void setBufferedAmountLowThreshold(size_t amount) override;

private:
    shared_ptr<impl::WebSocket> mImpl;
};

}  // namespace rtc

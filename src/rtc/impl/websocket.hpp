// WebSocket client over Boost.Beast and OpenSSL. All socket work runs on one I/O thread shared by
// every WebSocket of the process; user callbacks go through the callback thread.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <memory>
#include <mutex>

#include "channel.hpp"
#include "rtc/websocket.hpp"

namespace rtc::impl {

class WebSocket final : public Channel {
public:
    using State = rtc::WebSocket::State;

    explicit WebSocket(WebSocketConfiguration config);

    // Any thread.
    void open(const string& url);
    void close();
    // Stops at once, without a closing handshake: used when the owner is released.
    void abortAsync();
    bool send(message_variant data);
    size_t maxMessageSize() const;

    std::atomic<State> state{State::Closed};
    std::atomic<size_t> buffered{0};

private:
    struct Url {
        string host;
        string port;
        string target;
    };
    using Stream =
        boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>;

    static Url parseUrl(const string& url);
    shared_ptr<WebSocket> selfPtr();

    // I/O thread.
    void start(const Url& u);
    void connect(const boost::asio::ip::tcp::resolver::results_type& results);
    void tlsHandshake();
    string sslError(const boost::beast::error_code& ec);
    void wsHandshake();
    void read();
    void requestClose();  // under mMutex
    void writeNext();
    void startClose();
    void abort();
    void fail(const string& error);
    void finish();

    const WebSocketConfiguration mConfig;
    std::atomic<bool> mOpened{false};
    boost::asio::ssl::context mSsl;
    boost::asio::ip::tcp::resolver mResolver;
    boost::asio::steady_timer mCloseTimer;
    std::unique_ptr<Stream> mWs;
    boost::beast::websocket::response_type mResponse;
    boost::beast::flat_buffer mBuffer;
    string mHostHeader, mTarget;
    bool mDone = false;     // I/O thread only
    bool mClosing = false;  // I/O thread only

    std::mutex mMutex;  // guards the send queue and the two flags below
    std::deque<message_variant> mQueue;
    bool mWriting = false;
    bool mCloseRequested = false;
};

}  // namespace rtc::impl

// WebSocket client over Boost.Beast and OpenSSL. All socket work runs on one I/O thread shared by
// every WebSocket of the process; user callbacks go through the WebSockets' own callback thread.
//
// Beast's rules, and how they hold here: the stream is only touched on the I/O thread (the public
// calls post there); at most one read, one write and one close are outstanding, and the close is
// only started once no write is (Beast allows it beside the read); every operation's handler holds
// the socket, so its stream and buffers outlive the operation, and the stream itself is released
// on the I/O thread once its last operation has completed.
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
    // Runs f on the I/O thread; what it throws fails the socket instead of leaving it unreported.
    template <typename F>
    void onIo(F&& f) noexcept;
    // Wraps the handler of an operation on the stream (counted until it completes).
    template <typename F>
    struct Completion;
    template <typename F>
    auto completion(F&& f);

    // I/O thread.
    void start(const Url& u);
    void connect(const boost::asio::ip::tcp::resolver::results_type& results, size_t next,
                 const string& lastError);
    void tlsHandshake();
    string sslError(const boost::beast::error_code& ec);
    void wsHandshake();
    void read();
    void pump();
    void closeRequested();
    void startClose();
    void armDeadline(std::chrono::milliseconds after, const char* what);
    void disarmDeadline();
    void abort();
    void fail(const string& error);
    void finish();
    void operationDone();
    void releaseStream();

    const WebSocketConfiguration mConfig;
    std::atomic<bool> mOpened{false};
    boost::asio::ssl::context mSsl;

    // I/O thread only.
    boost::asio::ip::tcp::resolver mResolver;
    boost::asio::steady_timer mDeadline;  // the opening, then the closing handshake
    unsigned mDeadlineArmed = 0;          // which arming a firing belongs to
    std::unique_ptr<Stream> mWs;
    int mOperations = 0;  // outstanding on mWs or mResolver
    boost::beast::websocket::response_type mResponse;
    boost::beast::flat_buffer mBuffer;
    string mHostHeader, mTarget;
    bool mHandshaken = false;  // the WebSocket handshake completed
    bool mWriting = false;     // an async_write is outstanding
    bool mCloseSent = false;   // async_close started
    bool mDone = false;        // closed reported; nothing more is started

    std::mutex mMutex;                   // guards the send queue and the flags below
    std::deque<message_variant> mQueue;  // front: being written while mWriting
    bool mPumpPosted = false;
    bool mCloseRequested = false;
};

}  // namespace rtc::impl

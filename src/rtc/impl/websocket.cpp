// WebSocket client over Boost.Beast and OpenSSL. All socket work runs on one I/O thread; user
// callbacks go through the callback thread.
#include "rtc/websocket.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <pthread.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "callbacks.hpp"
#include "log.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace rtc::impl {
namespace {

constexpr size_t kDefaultMaxMessage = 16 * 1024 * 1024;
constexpr auto kDefaultConnectTimeout = std::chrono::seconds(10);
// A closing handshake the server does not answer is cut off after this long.
constexpr auto kCloseTimeout = std::chrono::seconds(5);

asio::io_context& ioContext() {
    // One I/O thread for every WebSocket of the process; never destroyed.
    struct Loop {
        asio::io_context context{1};
        asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
    };
    static asio::io_context* ctx = [] {
        static Loop* loop = new Loop;
        auto* c = &loop->context;
        std::thread([c] {
            pthread_setname_np(pthread_self(), "rtc-websocket");
            while (true) {
                try {
                    c->run();
                    break;
                } catch (const std::exception& e) {
                    RTC_LOG(Error, "WebSocket I/O thread: " << e.what());
                }
            }
        }).detach();
        return c;
    }();
    return *ctx;
}

struct Url {
    string host;
    string port;
    string target;
};

Url parseUrl(const string& url) {
    const string scheme = "wss://";
    if (url.compare(0, scheme.size(), scheme) != 0)
        throw std::invalid_argument("WebSocket URL must start with wss://: " + url);
    string rest = url.substr(scheme.size());
    Url u;
    size_t slash = rest.find_first_of("/?");
    string authority = rest.substr(0, slash);
    u.target = slash == string::npos ? "/" : rest.substr(slash);
    if (u.target[0] == '?') u.target = "/" + u.target;
    if (authority.find('@') != string::npos)
        throw std::invalid_argument("WebSocket URL with user info is not supported");
    if (!authority.empty() && authority[0] == '[') {
        size_t close = authority.find(']');
        if (close == string::npos) throw std::invalid_argument("Invalid WebSocket URL: " + url);
        u.host = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':')
                throw std::invalid_argument("Invalid WebSocket URL: " + url);
            u.port = authority.substr(close + 2);
        }
    } else {
        size_t colon = authority.rfind(':');
        u.host = authority.substr(0, colon);
        if (colon != string::npos) u.port = authority.substr(colon + 1);
    }
    if (u.port.empty()) u.port = "443";
    if (u.host.empty() || u.port.find_first_not_of("0123456789") != string::npos ||
        u.port.size() > 5 || std::stoul(u.port) == 0 || std::stoul(u.port) > 65535)
        throw std::invalid_argument("Invalid WebSocket URL: " + url);
    return u;
}

}  // namespace

class WebSocketCore : public std::enable_shared_from_this<WebSocketCore> {
public:
    using State = WebSocket::State;

    WebSocketCore(WebSocketConfiguration config, shared_ptr<ChannelCallbacks> callbacks)
        : mConfig(std::move(config)),
          mCallbacks(std::move(callbacks)),
          mSsl(asio::ssl::context::tls_client),
          mResolver(ioContext()),
          mCloseTimer(ioContext()) {}

    std::atomic<State> state{State::Closed};
    std::atomic<size_t> buffered{0};
    std::atomic<bool> mOpened{false};

    size_t maxMessageSize() const { return mConfig.maxMessageSize.value_or(kDefaultMaxMessage); }

    void open(const string& url) {
        Url u = parseUrl(url);
        if (mOpened.exchange(true)) throw std::logic_error("WebSocket::open may be called once");
        state.store(State::Connecting);
        asio::post(ioContext(), [self = shared_from_this(), u] { self->start(u); });
    }

    void close() {
        State s = state.load();
        if (s == State::Closed || s == State::Closing) return;
        state.store(State::Closing);
        asio::post(ioContext(), [self = shared_from_this(), s] {
            if (s == State::Connecting || !self->mWs) {
                self->abort();
                return;
            }
            std::lock_guard lock(self->mMutex);
            self->mCloseRequested = true;
            if (!self->mWriting) {
                self->mWriting = true;
                asio::post(ioContext(), [self] { self->writeNext(); });
            }
        });
    }

    // Stops at once: used when the owner is released.
    void abortAsync() {
        state.store(State::Closed);
        asio::post(ioContext(), [self = shared_from_this()] { self->abort(); });
    }

    bool send(message_variant data) {
        size_t size = std::visit([](auto& d) { return d.size(); }, data);
        if (state.load() != State::Open) {
            mCallbacks->triggerError("WebSocket is not open");
            return false;
        }
        if (size > maxMessageSize()) {
            mCallbacks->triggerError("Message size exceeds limit");
            return false;
        }
        bool start = false;
        {
            std::lock_guard lock(mMutex);
            if (mCloseRequested) return false;
            buffered += size;
            mQueue.push_back(std::move(data));
            if (!mWriting) {
                mWriting = true;
                start = true;
            }
        }
        if (start) asio::post(ioContext(), [self = shared_from_this()] { self->writeNext(); });
        return true;
    }

private:
    using Stream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

    void start(const Url& u) {
        if (state.load() != State::Connecting) return finish();
        mHost = u.host;
        mTarget = u.target;
        mHostHeader = u.host.find(':') != string::npos ? "[" + u.host + "]" : u.host;
        if (u.port != "443") mHostHeader += ":" + u.port;
        boost::system::error_code ec;
        mSsl.set_default_verify_paths(ec);  // honours SSL_CERT_FILE and SSL_CERT_DIR
        if (ec) RTC_LOG(Warning, "WebSocket: no default trust store: " << ec.message());
        SSL_CTX_set_min_proto_version(mSsl.native_handle(), TLS1_2_VERSION);
        mSsl.set_verify_mode(asio::ssl::verify_peer);
        mWs = std::make_unique<Stream>(ioContext(), mSsl);

        SSL* ssl = mWs->next_layer().native_handle();
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        asio::ip::make_address(u.host, ec);
        if (!ec) {
            // An IP literal is matched against IP address entries and sends no SNI.
            X509_VERIFY_PARAM_set1_ip_asc(param, u.host.c_str());
        } else {
            X509_VERIFY_PARAM_set1_host(param, u.host.c_str(), 0);
            SSL_set_tlsext_host_name(ssl, u.host.c_str());
        }

        auto timeout = mConfig.connectionTimeout.value_or(
            std::chrono::duration_cast<std::chrono::milliseconds>(kDefaultConnectTimeout));
        beast::get_lowest_layer(*mWs).expires_after(timeout);
        mResolver.async_resolve(
            u.host, u.port,
            [self = shared_from_this()](beast::error_code ec, tcp::resolver::results_type results) {
                if (ec) return self->fail("Resolving failed: " + ec.message());
                self->connect(results);
            });
    }

    void connect(const tcp::resolver::results_type& results) {
        if (state.load() != State::Connecting) return finish();
        beast::get_lowest_layer(*mWs).async_connect(
            results, [self = shared_from_this()](beast::error_code ec, const tcp::endpoint&) {
                if (ec) return self->fail("TCP connection failed: " + ec.message());
                self->tlsHandshake();
            });
    }

    void tlsHandshake() {
        if (state.load() != State::Connecting) return finish();
        mWs->next_layer().async_handshake(
            asio::ssl::stream_base::client, [self = shared_from_this()](beast::error_code ec) {
                if (ec) return self->fail("TLS handshake failed: " + self->sslError(ec));
                self->wsHandshake();
            });
    }

    string sslError(const beast::error_code& ec) {
        string text = ec.message();
        long verify = SSL_get_verify_result(mWs->next_layer().native_handle());
        if (verify != X509_V_OK) text += " (" + string(X509_verify_cert_error_string(verify)) + ")";
        return text;
    }

    void wsHandshake() {
        if (state.load() != State::Connecting) return finish();
        beast::get_lowest_layer(*mWs).expires_never();
        auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::client);
        timeouts.handshake_timeout = mConfig.connectionTimeout.value_or(
            std::chrono::duration_cast<std::chrono::milliseconds>(kDefaultConnectTimeout));
        mWs->set_option(timeouts);
        mWs->read_message_max(maxMessageSize());
        string protocols;
        for (const auto& p : mConfig.protocols) protocols += (protocols.empty() ? "" : ", ") + p;
        mWs->set_option(
            websocket::stream_base::decorator([protocols](websocket::request_type& req) {
                req.set(beast::http::field::user_agent, "Quillmere-rtc");
                if (!protocols.empty())
                    req.set(beast::http::field::sec_websocket_protocol, protocols);
            }));
        mWs->async_handshake(
            mResponse, mHostHeader, mTarget, [self = shared_from_this()](beast::error_code ec) {
                if (ec) return self->fail("WebSocket handshake failed: " + ec.message());
                State expected = State::Connecting;
                if (!self->state.compare_exchange_strong(expected, State::Open)) {
                    // close() came during the handshake
                    std::lock_guard lock(self->mMutex);
                    self->mCloseRequested = true;
                    if (!self->mWriting) {
                        self->mWriting = true;
                        asio::post(ioContext(), [self] { self->writeNext(); });
                    }
                } else {
                    self->mCallbacks->triggerOpen();
                }
                self->read();
            });
    }

    void read() {
        mWs->async_read(mBuffer, [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec) {
                bool closing;
                {
                    std::lock_guard lock(self->mMutex);
                    closing = self->mCloseRequested;
                }
                if (ec == websocket::error::closed || ec == asio::error::operation_aborted ||
                    closing)
                    return self->finish();
                return self->fail("WebSocket read failed: " + ec.message());
            }
            auto data = self->mBuffer.data();
            const char* p = static_cast<const char*>(data.data());
            if (self->mWs->got_text()) {
                self->mCallbacks->triggerMessage(string(p, data.size()));
            } else {
                auto* b = reinterpret_cast<const byte*>(p);
                self->mCallbacks->triggerMessage(binary(b, b + data.size()));
            }
            self->mBuffer.consume(self->mBuffer.size());
            self->read();
        });
    }

    void writeNext() {
        if (mDone) return;
        message_variant* front = nullptr;
        {
            std::lock_guard lock(mMutex);
            if (mQueue.empty()) {
                if (mCloseRequested && !mClosing) {
                    mClosing = true;
                    startClose();
                } else {
                    mWriting = false;
                }
                return;
            }
            front = &mQueue.front();
        }
        bool text = std::holds_alternative<string>(*front);
        mWs->text(text);
        asio::const_buffer buffer =
            text ? asio::buffer(std::get<string>(*front)) : asio::buffer(std::get<binary>(*front));
        mWs->async_write(buffer, [self = shared_from_this()](beast::error_code ec, size_t) {
            size_t size;
            {
                std::lock_guard lock(self->mMutex);
                size = std::visit([](auto& d) { return d.size(); }, self->mQueue.front());
                self->mQueue.pop_front();
            }
            self->buffered -= size;
            if (ec) return self->fail("WebSocket write failed: " + ec.message());
            self->writeNext();
        });
    }

    void startClose() {
        mCloseTimer.expires_after(kCloseTimeout);
        mCloseTimer.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (!ec) self->abort();
        });
        mWs->async_close(websocket::close_code::normal,
                         [self = shared_from_this()](beast::error_code) {
                             // The read loop ends with "closed" once the server answers the close
                             // frame.
                         });
    }

    void abort() {
        mResolver.cancel();
        if (mWs) {
            beast::error_code ec;
            beast::get_lowest_layer(*mWs).socket().shutdown(tcp::socket::shutdown_both, ec);
            beast::get_lowest_layer(*mWs).close();
        }
        finish();
    }

    void fail(const string& error) {
        if (mDone) return;
        if (state.load() != State::Closing && state.load() != State::Closed) {
            RTC_LOG(Warning, "WebSocket: " << error);
            mCallbacks->triggerError(error);
        }
        abort();
    }

    void finish() {
        if (mDone) return;
        mDone = true;
        mCloseTimer.cancel();
        if (mWs) {
            beast::error_code ec;
            beast::get_lowest_layer(*mWs).socket().close(ec);
        }
        state.store(State::Closed);
        {
            std::lock_guard lock(mMutex);
            mCloseRequested = true;
        }
        mCallbacks->triggerClosed();
    }

    WebSocketConfiguration mConfig;
    shared_ptr<ChannelCallbacks> mCallbacks;
    asio::ssl::context mSsl;
    tcp::resolver mResolver;
    asio::steady_timer mCloseTimer;
    std::unique_ptr<Stream> mWs;
    websocket::response_type mResponse;
    beast::flat_buffer mBuffer;
    string mHost, mHostHeader, mTarget;
    bool mDone = false;     // I/O thread only
    bool mClosing = false;  // I/O thread only

    std::mutex mMutex;  // guards the send queue and the two flags below
    std::deque<message_variant> mQueue;
    bool mWriting = false;
    bool mCloseRequested = false;
};

}  // namespace rtc::impl

namespace rtc {

WebSocket::WebSocket() : WebSocket(WebSocketConfiguration{}) {}

WebSocket::WebSocket(WebSocketConfiguration config)
    : Channel(std::make_shared<impl::ChannelCallbacks>()),
      mCore(std::make_shared<impl::WebSocketCore>(std::move(config), mCallbacks)) {}

WebSocket::~WebSocket() {
    mCallbacks->sealWithClosed(false);
    mCore->abortAsync();
}

WebSocket::State WebSocket::readyState() const {
    return mCore->state.load();
}
void WebSocket::open(const string& url) {
    mCore->open(url);
}
void WebSocket::close() {
    mCore->close();
}
bool WebSocket::send(message_variant data) {
    return mCore->send(std::move(data));
}
bool WebSocket::send(const byte* data, size_t size) {
    return mCore->send(binary(data, data + size));
}
bool WebSocket::isOpen() const {
    return mCore->state.load() == State::Open;
}
bool WebSocket::isClosed() const {
    return mCore->state.load() == State::Closed;
}
size_t WebSocket::maxMessageSize() const {
    return mCore->maxMessageSize();
}
size_t WebSocket::bufferedAmount() const {
    return mCore->buffered.load();
}
void WebSocket::setBufferedAmountLowThreshold(size_t) {}

}  // namespace rtc

#include "websocket.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <pthread.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <stdexcept>
#include <thread>

#include "log.hpp"
#include "numbers.hpp"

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
            // A handler that throws ends run(); the loop goes on with the next one.
            while (!guarded("WebSocket I/O thread", [c] {
                c->run();
                return true;
            })) {
            }
        }).detach();
        return c;
    }();
    return *ctx;
}

}  // namespace

WebSocket::WebSocket(WebSocketConfiguration config)
    : mConfig(std::move(config)),
      mSsl(asio::ssl::context::tls_client),
      mResolver(ioContext()),
      mCloseTimer(ioContext()) {}

shared_ptr<WebSocket> WebSocket::selfPtr() {
    return std::static_pointer_cast<WebSocket>(shared_from_this());
}

WebSocket::Url WebSocket::parseUrl(const string& url) {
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
    auto port = parsePort(u.port);
    if (u.host.empty() || !port) throw std::invalid_argument("Invalid WebSocket URL: " + url);
    u.port = std::to_string(*port);  // "0443" is port 443, and the Host header says so
    return u;
}

size_t WebSocket::maxMessageSize() const {
    return mConfig.maxMessageSize.value_or(kDefaultMaxMessage);
}

void WebSocket::open(const string& url) {
    Url u = parseUrl(url);
    if (mOpened.exchange(true)) throw std::logic_error("WebSocket::open may be called once");
    state.store(State::Connecting);
    asio::post(ioContext(), [self = selfPtr(), u] { self->start(u); });
}

void WebSocket::close() {
    State s = state.load();
    if (s == State::Closed || s == State::Closing) return;
    state.store(State::Closing);
    asio::post(ioContext(), [self = selfPtr(), s] {
        if (s == State::Connecting || !self->mWs) return self->abort();
        std::lock_guard lock(self->mMutex);
        self->requestClose();
    });
}

void WebSocket::abortAsync() {
    state.store(State::Closed);
    asio::post(ioContext(), [self = selfPtr()] { self->abort(); });
}

bool WebSocket::send(message_variant data) {
    size_t size = std::visit([](auto& d) { return d.size(); }, data);
    if (state.load() != State::Open) {
        triggerError("WebSocket is not open");
        return false;
    }
    if (size > maxMessageSize()) {
        triggerError("Message size exceeds limit");
        return false;
    }
    bool start = false;
    {
        std::lock_guard lock(mMutex);
        if (mCloseRequested) return false;
        buffered += size;
        mQueue.push_back(std::move(data));
        start = !std::exchange(mWriting, true);
    }
    if (start) asio::post(ioContext(), [self = selfPtr()] { self->writeNext(); });
    return true;
}

void WebSocket::requestClose() {
    mCloseRequested = true;
    if (!std::exchange(mWriting, true))
        asio::post(ioContext(), [self = selfPtr()] { self->writeNext(); });
}

void WebSocket::start(const Url& u) {
    if (state.load() != State::Connecting) return finish();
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
        [self = selfPtr()](beast::error_code ec, tcp::resolver::results_type results) {
            if (ec) return self->fail("Resolving failed: " + ec.message());
            self->connect(results);
        });
}

void WebSocket::connect(const tcp::resolver::results_type& results) {
    if (state.load() != State::Connecting) return finish();
    beast::get_lowest_layer(*mWs).async_connect(
        results, [self = selfPtr()](beast::error_code ec, const tcp::endpoint&) {
            if (ec) return self->fail("TCP connection failed: " + ec.message());
            self->tlsHandshake();
        });
}

void WebSocket::tlsHandshake() {
    if (state.load() != State::Connecting) return finish();
    mWs->next_layer().async_handshake(
        asio::ssl::stream_base::client, [self = selfPtr()](beast::error_code ec) {
            if (ec) return self->fail("TLS handshake failed: " + self->sslError(ec));
            self->wsHandshake();
        });
}

string WebSocket::sslError(const beast::error_code& ec) {
    string text = ec.message();
    long verify = SSL_get_verify_result(mWs->next_layer().native_handle());
    if (verify != X509_V_OK) text += " (" + string(X509_verify_cert_error_string(verify)) + ")";
    return text;
}

void WebSocket::wsHandshake() {
    if (state.load() != State::Connecting) return finish();
    beast::get_lowest_layer(*mWs).expires_never();
    auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::client);
    timeouts.handshake_timeout = mConfig.connectionTimeout.value_or(
        std::chrono::duration_cast<std::chrono::milliseconds>(kDefaultConnectTimeout));
    mWs->set_option(timeouts);
    mWs->read_message_max(maxMessageSize());
    string protocols;
    for (const auto& p : mConfig.protocols) protocols += (protocols.empty() ? "" : ", ") + p;
    mWs->set_option(websocket::stream_base::decorator([protocols](websocket::request_type& req) {
        req.set(beast::http::field::user_agent, "Quillmere-rtc");
        if (!protocols.empty()) req.set(beast::http::field::sec_websocket_protocol, protocols);
    }));
    mWs->async_handshake(mResponse, mHostHeader, mTarget, [self = selfPtr()](beast::error_code ec) {
        if (ec) return self->fail("WebSocket handshake failed: " + ec.message());
        State expected = State::Connecting;
        if (!self->state.compare_exchange_strong(expected, State::Open)) {
            // close() came during the handshake
            std::lock_guard lock(self->mMutex);
            self->requestClose();
        } else {
            self->triggerOpen();
        }
        self->read();
    });
}

void WebSocket::read() {
    mWs->async_read(mBuffer, [self = selfPtr()](beast::error_code ec, size_t) {
        if (ec) {
            bool closing;
            {
                std::lock_guard lock(self->mMutex);
                closing = self->mCloseRequested;
            }
            if (ec == websocket::error::closed || ec == asio::error::operation_aborted || closing)
                return self->finish();
            return self->fail("WebSocket read failed: " + ec.message());
        }
        auto data = self->mBuffer.data();
        const char* p = static_cast<const char*>(data.data());
        if (self->mWs->got_text()) {
            self->triggerMessage(string(p, data.size()));
        } else {
            auto* b = reinterpret_cast<const byte*>(p);
            self->triggerMessage(binary(b, b + data.size()));
        }
        self->mBuffer.consume(self->mBuffer.size());
        self->read();
    });
}

void WebSocket::writeNext() {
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
    mWs->async_write(buffer, [self = selfPtr()](beast::error_code ec, size_t) {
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

void WebSocket::startClose() {
    mCloseTimer.expires_after(kCloseTimeout);
    mCloseTimer.async_wait([self = selfPtr()](beast::error_code ec) {
        if (!ec) self->abort();
    });
    // The read loop ends with "closed" once the server answers the close frame.
    mWs->async_close(websocket::close_code::normal, [self = selfPtr()](beast::error_code) {});
}

void WebSocket::abort() {
    mResolver.cancel();
    if (mWs) {
        beast::error_code ec;
        beast::get_lowest_layer(*mWs).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(*mWs).close();
    }
    finish();
}

void WebSocket::fail(const string& error) {
    if (mDone) return;
    if (state.load() != State::Closing && state.load() != State::Closed) {
        RTC_LOG(Warning, "WebSocket: " << error);
        triggerError(error);
    }
    abort();
}

void WebSocket::finish() {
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
    triggerClosed();
}

}  // namespace rtc::impl

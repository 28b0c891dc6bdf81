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
#include <type_traits>

#include "log.hpp"
#include "numbers.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace rtc::impl {
namespace {

constexpr size_t kDefaultMaxMessage = 16 * 1024 * 1024;
constexpr std::chrono::milliseconds kDefaultConnectTimeout{10000};
// A closing handshake the server does not answer, or queued data it does not take, is cut off
// after this long (or after the connection timeout when that is shorter): a gateway that stopped
// reading must not keep the closed report from coming.
constexpr std::chrono::milliseconds kCloseTimeout{5000};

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

size_t messageSize(const message_variant& m) {
    return std::visit([](auto& d) { return d.size(); }, m);
}

}  // namespace

WebSocket::WebSocket(WebSocketConfiguration config)
    : Channel(Dispatcher::webSockets()),
      mConfig(std::move(config)),
      mSsl(asio::ssl::context::tls_client),
      mResolver(ioContext()),
      mDeadline(ioContext()) {}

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

// ---- any thread -------------------------------------------------------------------------------

void WebSocket::open(const string& url) {
    Url u = parseUrl(url);
    if (mOpened.exchange(true)) throw std::logic_error("WebSocket::open may be called once");
    state.store(State::Connecting);
    asio::post(ioContext(), [self = selfPtr(), u] { self->onIo([&] { self->start(u); }); });
}

void WebSocket::close() {
    // Once: a second close, or one after the socket closed by itself, changes nothing.
    State s = state.load();
    do {
        if (s == State::Closing || s == State::Closed) return;
    } while (!state.compare_exchange_weak(s, State::Closing));
    asio::post(ioContext(), [self = selfPtr()] { self->onIo([&] { self->closeRequested(); }); });
}

void WebSocket::abortAsync() {
    state.store(State::Closed);
    asio::post(ioContext(), [self = selfPtr()] { self->onIo([&] { self->abort(); }); });
}

bool WebSocket::send(message_variant data) {
    size_t size = messageSize(data);
    if (state.load() != State::Open) {
        triggerError("WebSocket is not open");
        return false;
    }
    if (size > maxMessageSize()) {
        triggerError("Message size exceeds limit");
        return false;
    }
    bool wake = false;
    {
        std::lock_guard lock(mMutex);
        if (mCloseRequested) return false;
        buffered += size;
        mQueue.push_back(std::move(data));
        wake = !std::exchange(mPumpPosted, true);
    }
    if (wake) asio::post(ioContext(), [self = selfPtr()] { self->onIo([&] { self->pump(); }); });
    return true;
}

// ---- I/O thread -------------------------------------------------------------------------------

template <typename F>
void WebSocket::onIo(F&& f) noexcept {
    try {
        f();
    } catch (const std::exception& e) {
        guarded("WebSocket failure", [&] { fail(string("WebSocket failed: ") + e.what()); });
    } catch (...) {
        guarded("WebSocket failure", [&] { fail("WebSocket failed"); });
    }
}

// The handler of an operation on the stream: it holds the socket until it has run, and the
// operation counts as outstanding until then. It takes exactly what f takes, so that Beast and
// Asio can tell which completion signature it has.
template <typename F>
struct WebSocket::Completion {
    shared_ptr<WebSocket> self;
    F f;

    template <typename... Args, typename = std::enable_if_t<std::is_invocable_v<F&, Args&...>>>
    void operator()(Args&&... args) {
        self->onIo([&] { f(args...); });
        self->operationDone();
    }
};

template <typename F>
auto WebSocket::completion(F&& f) {
    ++mOperations;
    return Completion<std::decay_t<F>>{selfPtr(), std::forward<F>(f)};
}

void WebSocket::operationDone() {
    if (--mOperations == 0 && mDone) releaseStream();
}

void WebSocket::releaseStream() {
    // From a handler of its own, so that no frame of the operation that completed last is still
    // on the stack.
    asio::post(ioContext(), [self = selfPtr()] { self->mWs.reset(); });
}

void WebSocket::start(const Url& u) {
    if (mDone) return;
    if (state.load() != State::Connecting) return finish();  // closed before it started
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

    // One limit for the whole opening: resolving, TCP, TLS and the WebSocket handshake.
    armDeadline(mConfig.connectionTimeout.value_or(kDefaultConnectTimeout), "opening handshake");
    mResolver.async_resolve(
        u.host, u.port,
        completion([this](beast::error_code ec, const tcp::resolver::results_type& results) {
            if (mDone) return;
            if (ec) return fail("Resolving failed: " + ec.message());
            connect(results, 0, "no address");
        }));
}

void WebSocket::connect(const tcp::resolver::results_type& results, size_t next,
                        const string& lastError) {
    // One address after the other, each on a socket opened for it: Asio's range connect reports
    // a socket that could not be opened (no descriptor left) as a cancellation.
    if (next >= results.size()) return fail("TCP connection failed: " + lastError);
    auto endpoint = std::next(results.begin(), long(next))->endpoint();
    beast::error_code ignored;
    beast::get_lowest_layer(*mWs).socket().close(ignored);  // from the address before
    beast::get_lowest_layer(*mWs).async_connect(
        endpoint, completion([this, results, next](beast::error_code ec) {
            if (mDone) return;
            if (ec) return connect(results, next + 1, ec.message());
            tlsHandshake();
        }));
}

void WebSocket::tlsHandshake() {
    mWs->next_layer().async_handshake(asio::ssl::stream_base::client,
                                      completion([this](beast::error_code ec) {
                                          if (mDone) return;
                                          if (ec) return fail(sslError(ec));
                                          wsHandshake();
                                      }));
}

string WebSocket::sslError(const beast::error_code& ec) {
    // A certificate that failed verification is told apart from a handshake the connection broke
    // off: the one is the server's identity, the other the network.
    long verify = SSL_get_verify_result(mWs->next_layer().native_handle());
    if (verify != X509_V_OK)
        return string(kCertificateError) + ": " + X509_verify_cert_error_string(verify);
    return "TLS handshake failed: " + ec.message();
}

void WebSocket::wsHandshake() {
    // Our own deadline covers the handshakes; Beast's timers stay off, so that only this thread's
    // own abort() ever closes the socket under an operation.
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = websocket::stream_base::none();
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    mWs->set_option(timeouts);
    mWs->read_message_max(maxMessageSize());
    string protocols;
    for (const auto& p : mConfig.protocols) protocols += (protocols.empty() ? "" : ", ") + p;
    mWs->set_option(websocket::stream_base::decorator([protocols](websocket::request_type& req) {
        req.set(beast::http::field::user_agent, "Quillmere-rtc");
        if (!protocols.empty()) req.set(beast::http::field::sec_websocket_protocol, protocols);
    }));
    mWs->async_handshake(mResponse, mHostHeader, mTarget, completion([this](beast::error_code ec) {
                             if (mDone) return;
                             if (ec) return fail("WebSocket handshake failed: " + ec.message());
                             mHandshaken = true;
                             disarmDeadline();
                             State expected = State::Connecting;
                             // Otherwise close() came meanwhile; its request, queued behind
                             // this, closes with a closing handshake.
                             if (state.compare_exchange_strong(expected, State::Open))
                                 triggerOpen();
                             read();
                         }));
}

void WebSocket::read() {
    mWs->async_read(mBuffer, completion([this](beast::error_code ec, size_t) {
                        if (mDone) return;
                        if (ec) {
                            bool closing;
                            {
                                std::lock_guard lock(mMutex);
                                closing = mCloseRequested;
                            }
                            if (ec == websocket::error::closed ||
                                ec == asio::error::operation_aborted || closing)
                                return finish();
                            return fail("WebSocket read failed: " + ec.message());
                        }
                        auto data = mBuffer.data();
                        const char* p = static_cast<const char*>(data.data());
                        if (mWs->got_text()) {
                            triggerMessage(string(p, data.size()));
                        } else {
                            auto* b = reinterpret_cast<const byte*>(p);
                            triggerMessage(binary(b, b + data.size()));
                        }
                        mBuffer.consume(mBuffer.size());
                        read();
                    }));
}

void WebSocket::pump() {
    message_variant* front = nullptr;
    bool closeNow = false;
    {
        std::lock_guard lock(mMutex);
        mPumpPosted = false;
        if (mDone || !mHandshaken || mWriting || mCloseSent) return;
        if (!mQueue.empty())
            front = &mQueue.front();  // stays put until its write completes
        else
            closeNow = mCloseRequested;
    }
    if (closeNow) return startClose();
    if (!front) return;
    mWriting = true;
    bool text = std::holds_alternative<string>(*front);
    mWs->text(text);
    asio::const_buffer buffer =
        text ? asio::buffer(std::get<string>(*front)) : asio::buffer(std::get<binary>(*front));
    mWs->async_write(buffer, completion([this](beast::error_code ec, size_t) {
                         size_t size;
                         {
                             std::lock_guard lock(mMutex);
                             size = messageSize(mQueue.front());
                             mQueue.pop_front();
                         }
                         buffered -= size;
                         mWriting = false;
                         if (mDone) return;
                         if (ec) return fail("WebSocket write failed: " + ec.message());
                         pump();
                     }));
}

void WebSocket::closeRequested() {
    if (mDone) return;
    // Before the WebSocket handshake there is nothing to close gracefully.
    if (!mHandshaken) return abort();
    {
        std::lock_guard lock(mMutex);
        mCloseRequested = true;
    }
    auto limit = std::min(kCloseTimeout, mConfig.connectionTimeout.value_or(kCloseTimeout));
    armDeadline(limit, "closing handshake");
    // Queued messages go first; the close frame follows the last of them.
    pump();
}

void WebSocket::startClose() {
    mCloseSent = true;
    // The outstanding read ends with the closing handshake too; whichever reports first closes.
    mWs->async_close(websocket::close_code::normal,
                     completion([this](beast::error_code) { finish(); }));
}

void WebSocket::armDeadline(std::chrono::milliseconds after, const char* what) {
    unsigned armed = ++mDeadlineArmed;
    mDeadline.expires_after(after);
    mDeadline.async_wait([self = selfPtr(), armed, what](beast::error_code ec) {
        self->onIo([&] {
            // A firing that a later arming or disarming overtook counts for nothing.
            if (ec || armed != self->mDeadlineArmed || self->mDone) return;
            self->fail(string("WebSocket ") + what + " timed out");
        });
    });
}

void WebSocket::disarmDeadline() {
    ++mDeadlineArmed;
    mDeadline.cancel();
}

void WebSocket::abort() {
    if (mDone) return;
    mResolver.cancel();
    // Every outstanding operation completes with an error and finds the socket done.
    if (mWs) {
        beast::error_code ec;
        beast::get_lowest_layer(*mWs).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(*mWs).socket().close(ec);
    }
    finish();
}

void WebSocket::fail(const string& error) {
    if (mDone) return;
    State s = state.load();
    if (s != State::Closing && s != State::Closed) {
        RTC_LOG(Warning, "WebSocket: " << error);
        triggerError(error);
    }
    abort();
}

void WebSocket::finish() {
    if (mDone) return;
    mDone = true;
    disarmDeadline();
    if (mWs) {
        beast::error_code ec;
        beast::get_lowest_layer(*mWs).socket().close(ec);
    }
    state.store(State::Closed);
    size_t dropped = 0;
    {
        std::lock_guard lock(mMutex);
        mCloseRequested = true;
        // What was never written goes; the message being written is Beast's until its write
        // completes.
        while (mQueue.size() > (mWriting ? 1 : 0)) {
            dropped += messageSize(mQueue.back());
            mQueue.pop_back();
        }
    }
    buffered -= dropped;
    triggerClosed();
    if (mOperations == 0) releaseStream();
}

}  // namespace rtc::impl

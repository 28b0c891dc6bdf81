/*
 * Gives callers a public handle on a secure WebSocket, forwarding calls to one implementation
 * object that the Channel base and this class both point to.
 */
#include "rtc/websocket.hpp"

#include "impl/websocket.hpp"

namespace rtc {

WebSocket::WebSocket() : WebSocket(WebSocketConfiguration{}) {}

// The base is constructed first, so mChannel is already set when mImpl is cast from it. The static
// cast holds because that object was just created as an impl::WebSocket.
WebSocket::WebSocket(WebSocketConfiguration config)
    : Channel(std::make_shared<impl::WebSocket>(std::move(config))),
      mImpl(std::static_pointer_cast<impl::WebSocket>(mChannel)) {}

WebSocket::~WebSocket() {
    // Sealing comes first, so the abort starts on an object that is already sealed.
    mImpl->sealWithClosed(false);
    mImpl->abortAsync();
}

WebSocket::State WebSocket::readyState() const {
    return mImpl->state.load();
}

void WebSocket::open(const string& url) {
    mImpl->open(url);
}

void WebSocket::close() {
    mImpl->close();
}

bool WebSocket::send(message_variant data) {
    return mImpl->send(std::move(data));
}

bool WebSocket::send(const byte* data, size_t size) {
    // Copies the range, so the caller may reuse its buffer as soon as send returns.
    return mImpl->send(binary(data, data + size));
}

// While connecting or closing, isOpen and isClosed are both false.
bool WebSocket::isOpen() const {
    return mImpl->state.load() == State::Open;
}

bool WebSocket::isClosed() const {
    return mImpl->state.load() == State::Closed;
}

size_t WebSocket::maxMessageSize() const {
    return mImpl->maxMessageSize();
}

size_t WebSocket::bufferedAmount() const {
    return mImpl->buffered.load();
}

void WebSocket::setBufferedAmountLowThreshold(size_t) {}

}  // namespace rtc

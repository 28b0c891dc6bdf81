/*
 * Turns the calls of a public data channel into calls on the shared implementation object, which
 * holds the state and does the sending.
 */
#include "rtc/datachannel.hpp"

#include "impl/datachannel.hpp"

namespace rtc {

// The base class and mImpl get the same object, so callbacks registered through Channel belong to
// the channel that send and close act on.
DataChannel::DataChannel(shared_ptr<impl::DataChannel> impl) : Channel(impl), mImpl(impl) {}

DataChannel::~DataChannel() {
    mImpl->close(false);
}

void DataChannel::close() {
    mImpl->close(true);
}

bool DataChannel::send(message_variant data) {
    return mImpl->send(std::move(data));
}

// Copies the bytes into an owned binary first, so the caller may reuse its buffer once this
// returns.
bool DataChannel::send(const byte* data, size_t size) {
    return mImpl->send(binary(data, data + size));
}

bool DataChannel::isOpen() const {
    return mImpl->isOpen();
}

bool DataChannel::isClosed() const {
    return mImpl->isClosed();
}

size_t DataChannel::maxMessageSize() const {
    return mImpl->maxMessageSize();
}

size_t DataChannel::bufferedAmount() const {
    return mImpl->bufferedAmount();
}

void DataChannel::setBufferedAmountLowThreshold(size_t amount) {
    mImpl->setBufferedAmountLowThreshold(amount);
}

optional<uint16_t> DataChannel::stream() const {
    return mImpl->stream();
}

optional<uint16_t> DataChannel::id() const {
    return mImpl->stream();
}

string DataChannel::label() const {
    return mImpl->label;
}

string DataChannel::protocol() const {
    return mImpl->protocol;
}

Reliability DataChannel::reliability() const {
    return mImpl->reliability;
}

}  // namespace rtc

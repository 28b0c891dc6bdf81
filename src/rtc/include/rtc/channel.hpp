// Common face of data channels and WebSockets: callbacks and sending.
#pragma once

#include "common.hpp"

namespace rtc {

namespace impl {
class Channel;
}

class Channel {
public:
    virtual ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    virtual void close() = 0;
    // Queues one message; false (and an error report) when the channel is not open or the
    // message is larger than maxMessageSize(). Never blocks on the network.
    virtual bool send(message_variant data) = 0;
    virtual bool send(const byte* data, size_t size) = 0;
    virtual bool isOpen() const = 0;
    virtual bool isClosed() const = 0;
    virtual size_t maxMessageSize() const = 0;
    // Bytes accepted by send() and not yet handed to the transport.
    virtual size_t bufferedAmount() const = 0;
    virtual void setBufferedAmountLowThreshold(size_t amount) = 0;

    void onOpen(std::function<void()> callback);
    void onClosed(std::function<void()> callback);
    void onError(std::function<void(string error)> callback);
    void onMessage(std::function<void(message_variant data)> callback);
    void onMessage(std::function<void(binary data)> binaryCallback,
                   std::function<void(string data)> stringCallback);
    void onBufferedAmountLow(std::function<void()> callback);
    void resetCallbacks();

protected:
    explicit Channel(shared_ptr<impl::Channel> impl);
    shared_ptr<impl::Channel> mChannel;
};

}  // namespace rtc

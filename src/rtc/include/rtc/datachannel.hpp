// One SCTP stream of a peer connection.
#pragma once

#include "channel.hpp"
#include "reliability.hpp"

namespace rtc {

namespace impl {
class DataChannel;
}

class DataChannel final : public Channel {
public:
    explicit DataChannel(shared_ptr<impl::DataChannel> impl);  // made by PeerConnection
    ~DataChannel() override;  // closes the channel without any further callback

    // Resets the stream once everything queued before has been sent. The closed report is
    // delivered before close() returns; no callback of this channel runs afterwards.
    void close() override;
    bool send(message_variant data) override;
    bool send(const byte* data, size_t size) override;
    bool isOpen() const override;
    bool isClosed() const override;
    size_t maxMessageSize() const override;
    size_t bufferedAmount() const override;
    void setBufferedAmountLowThreshold(size_t amount) override;

    optional<uint16_t> stream() const;
    optional<uint16_t> id() const;
    string label() const;
    string protocol() const;
    Reliability reliability() const;

private:
    shared_ptr<impl::DataChannel> mImpl;
};

}  // namespace rtc

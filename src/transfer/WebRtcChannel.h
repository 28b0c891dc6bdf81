// One negotiated data channel of a peer: opens it, hands its events to the peer, closes it. What
// travels on it (control messages, a file's slices, an upload) is the peer's and its jobs' to
// decide.
//
// Threads: the events come on the network library's callback thread; a callback holds the channel
// alive while it runs, so the peer may release it from inside one; none runs after the data
// channel is closed and released.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "rtc/rtc.hpp"

class WebRtcChannel;

// The channel's owner, its peer.
class ChannelEvents {
public:
    virtual ~ChannelEvents() = default;
    virtual void OnChannelOpen(const std::shared_ptr<WebRtcChannel>& channel) = 0;
    // The channel closed, from either side.
    virtual void OnChannelClosed(const std::shared_ptr<WebRtcChannel>& channel) = 0;
    virtual void OnChannelText(const std::shared_ptr<WebRtcChannel>& channel, std::string text) = 0;
    virtual void OnChannelBinary(const std::shared_ptr<WebRtcChannel>& channel,
                                 rtc::binary data) = 0;
};

class WebRtcChannel : public std::enable_shared_from_this<WebRtcChannel> {
public:
    WebRtcChannel(std::string peerId, std::string label, std::weak_ptr<ChannelEvents> owner);
    ~WebRtcChannel();
    WebRtcChannel(const WebRtcChannel&) = delete;
    WebRtcChannel& operator=(const WebRtcChannel&) = delete;

    // Makes the negotiated, reliable and ordered data channel with this stream id on pc.
    void Open(rtc::PeerConnection& pc, uint16_t streamId);
    // Closes the data channel (its stream is reset); the closed event follows.
    void Close();
    bool Send(const std::string& text);

    const std::string& Label() const { return mLabel; }
    bool IsOpen() const { return mIsOpen; }
    std::shared_ptr<rtc::DataChannel> DataChannel() const;
    int StreamId() const;

private:
    const std::string mPeerId, mLabel;
    const std::weak_ptr<ChannelEvents> mOwner;
    std::atomic<bool> mIsOpen{false};
    mutable std::mutex mLock;  // guards mDataChannel
    std::shared_ptr<rtc::DataChannel> mDataChannel;
};

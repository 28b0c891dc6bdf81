#include "transfer/WebRtcChannel.h"

#include "foundation/CallbackGate.h"
#include "foundation/Log.h"

namespace {
constexpr const char* kTag = "WebRtcChannel::";
}

WebRtcChannel::WebRtcChannel(std::string peerId, std::string label,
                             std::weak_ptr<ChannelEvents> owner)
    : mPeerId(std::move(peerId)), mLabel(std::move(label)), mOwner(std::move(owner)) {
    Log::Debug(kTag, "tov: CONST, %p", static_cast<const void*>(this));
}

WebRtcChannel::~WebRtcChannel() {
    Log::Debug(kTag, "tov: DESTR: dc: %p", static_cast<const void*>(mDataChannel.get()));
}

std::shared_ptr<rtc::DataChannel> WebRtcChannel::DataChannel() const {
    std::lock_guard lock(mLock);
    return mDataChannel;
}

int WebRtcChannel::StreamId() const {
    auto dc = DataChannel();
    // -1 stands for no data channel yet as well as for one without an assigned stream.
    return dc && dc->stream() ? *dc->stream() : -1;
}

void WebRtcChannel::Open(rtc::PeerConnection& pc, uint16_t streamId) {
    Log::Debug(kTag, "Open[%s]: id: %d, peer: %s", mLabel, static_cast<int>(streamId), mPeerId);
    rtc::DataChannelInit init;
    init.negotiated = true;
    init.id = streamId;
    std::shared_ptr<rtc::DataChannel> dc;
    try {
        dc = pc.createDataChannel(mLabel, init);
    } catch (const std::exception& e) {
        Log::Warning(kTag, "Open[%s]: refused: %s", mLabel, e.what());
        return;
    }
    std::weak_ptr<WebRtcChannel> weak = weak_from_this();
    auto owner = [](WebRtcChannel& self) { return self.mOwner.lock(); };
    dc->onOpen(Guarded(weak, kTag, [owner](WebRtcChannel& self) {
        Log::Debug(kTag, "tov: onOpen[%s]: id: %d, peer: %s", self.mLabel, self.StreamId(),
                   self.mPeerId);
        self.mIsOpen = true;
        if (auto o = owner(self)) o->OnChannelOpen(self.shared_from_this());
    }));
    dc->onError(Guarded(weak, kTag, [](WebRtcChannel& self, std::string error) {
        Log::Warning(kTag, "tov: onError[%s]: id: %d, err: %s, peer: %s", self.mLabel,
                     self.StreamId(), error, self.mPeerId);
    }));
    dc->onClosed(Guarded(weak, kTag, [owner](WebRtcChannel& self) {
        Log::Debug(kTag, "tov: onClosed[%s]: id: [%d], peer: %s", self.mLabel, self.StreamId(),
                   self.mPeerId);
        self.mIsOpen = false;
        if (auto o = owner(self)) o->OnChannelClosed(self.shared_from_this());
    }));
    dc->onMessage(Guarded(weak, kTag,
                          [owner](WebRtcChannel& self, rtc::binary data) {
                              if (auto o = owner(self))
                                  o->OnChannelBinary(self.shared_from_this(), std::move(data));
                          }),
                  Guarded(weak, kTag, [owner](WebRtcChannel& self, std::string text) {
                      if (auto o = owner(self))
                          o->OnChannelText(self.shared_from_this(), std::move(text));
                  }));
    std::lock_guard lock(mLock);
    mDataChannel = std::move(dc);
}

void WebRtcChannel::Close() {
    auto dc = DataChannel();
    Log::Debug(kTag, "tov: Close[%s]: id: %d, peer: %s", mLabel, StreamId(), mPeerId);
    if (dc && !dc->isClosed()) dc->close();
}

bool WebRtcChannel::Send(const std::string& text) {
    auto dc = DataChannel();
    if (!dc || !dc->isOpen()) {
        Log::Info(kTag, "Send1[%s]: peer: %s, channel NOT open", mLabel, mPeerId);
        return false;
    }
    return dc->send(text);
}

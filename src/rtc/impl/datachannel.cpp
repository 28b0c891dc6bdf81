#include "datachannel.hpp"

#include "log.hpp"
#include "peerconnection.hpp"

namespace rtc::impl {
namespace {

enum : uint32_t {
    PPID_CONTROL = 50,
    PPID_STRING = 51,
    PPID_BINARY_PARTIAL = 52,
    PPID_BINARY = 53,
    PPID_STRING_PARTIAL = 54,
    PPID_STRING_EMPTY = 56,
    PPID_BINARY_EMPTY = 57,
};

enum : uint8_t { DCEP_ACK = 0x02, DCEP_OPEN = 0x03 };
enum : uint8_t {
    CHANNEL_RELIABLE = 0x00,
    CHANNEL_PARTIAL_RELIABLE_REXMIT = 0x01,
    CHANNEL_PARTIAL_RELIABLE_TIMED = 0x02,
    CHANNEL_UNORDERED = 0x80,
};

// DATA_CHANNEL_OPEN: type, priority, reliability parameter, label and protocol lengths.
constexpr size_t kOpenHeader = 12;

}  // namespace

DataChannel::DataChannel(weak_ptr<PeerConnection> peer, string label_, DataChannelInit init,
                         size_t localMaxMessage)
    : label(std::move(label_)),
      protocol(std::move(init.protocol)),
      reliability(init.reliability),
      negotiated(init.negotiated),
      mPeer(std::move(peer)),
      mLocalMaxMessage(localMaxMessage),
      mMaxSend(localMaxMessage) {
    if (init.id) mStream = *init.id;
}

optional<uint16_t> DataChannel::stream() const {
    int s = mStream.load();
    return s < 0 ? nullopt : optional<uint16_t>(uint16_t(s));
}

bool DataChannel::send(message_variant data) {
    size_t size = std::visit([](auto& d) { return d.size(); }, data);
    if (mClosed.load() || !mOpen.load()) {
        triggerError("DataChannel is not open");
        return false;
    }
    if (size > mMaxSend.load()) {
        RTC_LOG(Warning, "DataChannel " << label << ": message of " << size
                                        << " bytes exceeds the limit of " << mMaxSend.load());
        triggerError("Message size exceeds limit");
        return false;
    }
    Outgoing out;
    out.userSize = size;
    if (auto* s = std::get_if<string>(&data)) {
        out.ppid = s->empty() ? PPID_STRING_EMPTY : PPID_STRING;
        auto* p = reinterpret_cast<const byte*>(s->data());
        out.data.assign(p, p + s->size());
    } else {
        auto& b = std::get<binary>(data);
        out.ppid = b.empty() ? PPID_BINARY_EMPTY : PPID_BINARY;
        out.data = std::move(b);
    }
    if (out.data.empty())
        out.data.push_back(byte{0});  // an empty message travels as one zero byte (RFC 8831)
    {
        std::lock_guard lock(mQueueMutex);
        mQueue.push_back(std::move(out));
        mBuffered += size;
    }
    if (auto p = mPeer.lock()) p->scheduleFlush();
    return true;
}

void DataChannel::close(bool report) {
    bool first = !mClosed.exchange(true);
    mOpen = false;
    if (first)
        if (auto p = mPeer.lock())
            p->closeChannel(std::static_pointer_cast<DataChannel>(shared_from_this()));
    sealWithClosed(report);
}

void DataChannel::attach(size_t sendLimit) {
    mAttached = true;
    mMaxSend = sendLimit;
}

void DataChannel::closedByConnection() {
    mOpen = false;
    if (!mClosed.exchange(true)) triggerClosed();
}

void DataChannel::discardQueue() {
    std::lock_guard lock(mQueueMutex);
    mQueue.clear();
    mBuffered = 0;
}

DataChannel::Flush DataChannel::flushOne(SctpTransport& sctp) {
    uint16_t id = uint16_t(mStream.load());
    Outgoing* out = nullptr;
    {
        std::lock_guard lock(mQueueMutex);
        // Other threads only append, which leaves the front element in place.
        if (!mQueue.empty()) out = &mQueue.front();
    }
    if (!out) {
        if (mClosing && !mResetSent) {
            mResetSent = true;
            sctp.resetStream(id);
        }
        return Flush::Idle;
    }
    auto result = sctp.send(id, out->ppid, out->data, reliability);
    if (result == SctpTransport::SendResult::Blocked) return Flush::Blocked;
    size_t userSize = out->userSize;
    {
        std::lock_guard lock(mQueueMutex);
        mQueue.pop_front();
    }
    size_t before = mBuffered.fetch_sub(userSize);
    size_t after = before - userSize;
    size_t threshold = mThreshold.load();
    if (before > threshold && after <= threshold) triggerBufferedAmountLow();
    if (result == SctpTransport::SendResult::Failed) triggerError("Send failed");
    return Flush::Sent;
}

void DataChannel::open(SctpTransport& sctp) {
    if (mClosed.load() || mOpen.load()) return;
    if (negotiated) {
        mOpen = true;
        triggerOpen();
        return;
    }
    if (mAwaitingAck) return;
    uint8_t type = CHANNEL_RELIABLE;
    uint32_t param = 0;
    if (reliability.maxRetransmits) {
        type = CHANNEL_PARTIAL_RELIABLE_REXMIT;
        param = *reliability.maxRetransmits;
    } else if (reliability.maxPacketLifeTime) {
        type = CHANNEL_PARTIAL_RELIABLE_TIMED;
        param = uint32_t(reliability.maxPacketLifeTime->count());
    }
    if (reliability.unordered) type |= CHANNEL_UNORDERED;
    binary m(kOpenHeader);
    m[0] = byte(DCEP_OPEN);
    m[1] = byte(type);
    m[4] = byte(param >> 24);
    m[5] = byte(param >> 16);
    m[6] = byte(param >> 8);
    m[7] = byte(param);
    m[8] = byte(label.size() >> 8);
    m[9] = byte(label.size());
    m[10] = byte(protocol.size() >> 8);
    m[11] = byte(protocol.size());
    for (char c : label) m.push_back(byte(c));
    for (char c : protocol) m.push_back(byte(c));
    mAwaitingAck = true;
    if (sctp.send(uint16_t(mStream.load()), PPID_CONTROL, m, {}) != SctpTransport::SendResult::Sent)
        triggerError("Unable to send the channel open request");
}

bool DataChannel::isControl(uint32_t ppid) {
    return ppid == PPID_CONTROL;
}

bool DataChannel::isOpenRequest(const binary& m) {
    return m.size() >= kOpenHeader && uint8_t(m[0]) == DCEP_OPEN;
}

bool DataChannel::isAck(const binary& m) {
    return !m.empty() && uint8_t(m[0]) == DCEP_ACK;
}

void DataChannel::acknowledged() {
    if (!mAwaitingAck || mClosed.load()) return;
    mAwaitingAck = false;
    mOpen = true;
    triggerOpen();
}

shared_ptr<DataChannel> DataChannel::accept(weak_ptr<PeerConnection> peer, SctpTransport& sctp,
                                            uint16_t stream, const binary& m,
                                            size_t localMaxMessage, size_t sendLimit) {
    uint8_t type = uint8_t(m[1]);
    uint32_t param =
        uint32_t(m[4]) << 24 | uint32_t(m[5]) << 16 | uint32_t(m[6]) << 8 | uint32_t(m[7]);
    size_t labelLength = size_t(m[8]) << 8 | size_t(m[9]);
    size_t protocolLength = size_t(m[10]) << 8 | size_t(m[11]);
    if (m.size() < kOpenHeader + labelLength + protocolLength) return nullptr;
    DataChannelInit init;
    init.negotiated = false;
    init.id = stream;
    init.reliability.unordered = (type & CHANNEL_UNORDERED) != 0;
    if ((type & 0x7f) == CHANNEL_PARTIAL_RELIABLE_REXMIT)
        init.reliability.maxRetransmits = param;
    else if ((type & 0x7f) == CHANNEL_PARTIAL_RELIABLE_TIMED)
        init.reliability.maxPacketLifeTime = std::chrono::milliseconds(param);
    const char* text = reinterpret_cast<const char*>(m.data()) + kOpenHeader;
    init.protocol.assign(text + labelLength, protocolLength);
    auto channel = std::make_shared<DataChannel>(std::move(peer), string(text, labelLength),
                                                 std::move(init), localMaxMessage);
    channel->attach(sendLimit);
    sctp.send(stream, PPID_CONTROL, binary{byte(DCEP_ACK)}, {});
    channel->mOpen = true;
    return channel;
}

bool DataChannel::remoteReset() {
    mRemoteReset = true;
    mOpen = false;
    if (mResetSent) return false;
    mClosing = true;
    return true;
}

void DataChannel::incoming(SctpTransport& sctp, uint32_t ppid, Transport::Bytes data, bool end) {
    if (mClosed.load()) return;
    mPartial.insert(mPartial.end(), data.begin(), data.end());
    if (mPartial.size() > mLocalMaxMessage) {
        RTC_LOG(Warning, "DataChannel " << label << ": dropping a message above "
                                        << mLocalMaxMessage << " bytes");
        mPartial.clear();
        mPartial.shrink_to_fit();
        triggerError("Received message exceeds the size limit");
        return;
    }
    if (!end) return;
    binary message = std::move(mPartial);
    mPartial.clear();
    auto token = sctp.reserve(message.size());
    switch (ppid) {
        case PPID_STRING:
        case PPID_STRING_PARTIAL:
            triggerMessage(string(reinterpret_cast<const char*>(message.data()), message.size()),
                           token);
            break;
        case PPID_STRING_EMPTY:
            triggerMessage(string(), token);
            break;
        case PPID_BINARY:
        case PPID_BINARY_PARTIAL:
            triggerMessage(std::move(message), token);
            break;
        case PPID_BINARY_EMPTY:
            triggerMessage(binary(), token);
            break;
        default:
            RTC_LOG(Debug, "SCTP: ignoring message with PPID " << ppid);
            break;
    }
}

}  // namespace rtc::impl

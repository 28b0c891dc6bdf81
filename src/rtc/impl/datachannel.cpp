/*
 * Carries one data channel's messages between its callers and an SCTP stream. Sending threads
 * check the channel's state and the size limit, append to a queue under mQueueMutex and ask the
 * connection for a flush; the network thread then hands the queue to SCTP one message at a time.
 * Handshake messages use the same queue but enter at the front. Closing follows that path too:
 * what is queued goes out first, then the stream is reset. Received messages take the other
 * direction, through the callback thread, each with a token for its bytes.
 */
#include "datachannel.hpp"

#include "log.hpp"
#include "peerconnection.hpp"

namespace rtc::impl {
using namespace dcep;

// The base is initialised before the members, so share.lane is copied before share is moved into
// mShare.
DataChannel::DataChannel(weak_ptr<PeerConnection> peer, ChannelShare share, string label_,
                         DataChannelInit init, size_t localMaxMessage)
    : Channel(Dispatcher::instance(), share.lane),
      label(std::move(label_)),
      protocol(std::move(init.protocol)),
      reliability(init.reliability),
      negotiated(init.negotiated),
      mPeer(std::move(peer)),
      mShare(std::move(share)),
      mMaxSend(localMaxMessage) {
    // Without an id mStream stays -1 until setStream() assigns one.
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
    // A message of exactly the limit passes.
    if (size > mMaxSend.load()) {
        RTC_LOG(Warning, "DataChannel " << label << ": message of " << size
                                        << " bytes exceeds the limit of " << mMaxSend.load());
        triggerError("Message size exceeds limit");
        return false;
    }
    Outgoing out;
    // The size the user gave, taken before the padding below: an empty message sends one byte but
    // counts as 0 in the buffered amount.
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
    bool queued = false;
    {
        std::lock_guard lock(mQueueMutex);
        // A close on another thread may have got there first.
        if (!mQueueSealed) {
            mQueue.push_back(std::move(out));
            // Counted under the same lock as the append: flushOne cannot take the message and
            // subtract its bytes before they were added.
            addQueued(size);
            queued = true;
        }
    }
    if (!queued) {
        triggerError("DataChannel is not open");
        return false;
    }
    if (auto p = mPeer.lock()) p->scheduleFlush();
    return true;
}

void DataChannel::close(bool report) {
    // The exchange lets one caller tell the connection. Later calls, or one after
    // closedByConnection(), only seal the callbacks.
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
    mQueueSealed = true;
    // Takes this channel's whole share out of the connection's counters, so that dropped bytes do
    // not weigh on other channels. No send can add in between, as that needs the lock.
    size_t queued = mBuffered.exchange(0);
    mShare.connectionQueue->remove(queued);
    if (mShare.sharedQueue) mShare.sharedQueue->remove(queued);
}

void DataChannel::addQueued(size_t bytes) {
    mBuffered += bytes;
    mShare.connectionQueue->add(bytes);
    if (mShare.sharedQueue) mShare.sharedQueue->add(bytes);
}

size_t DataChannel::removeQueued(size_t bytes) {
    size_t before = mBuffered.fetch_sub(bytes);
    mShare.connectionQueue->remove(bytes);
    if (mShare.sharedQueue) mShare.sharedQueue->remove(bytes);
    return before;
}

DataChannel::Flush DataChannel::flushOne(SctpTransport& sctp) {
    uint16_t id = uint16_t(mStream.load());
    Outgoing* out = nullptr;
    bool reset = false;
    {
        std::lock_guard lock(mQueueMutex);
        // Other threads only append (control messages go in front on this thread), which leaves
        // the front element in place.
        if (!mQueue.empty()) {
            out = &mQueue.front();
        } else if (mClosing && !mResetSent) {
            mQueueSealed = true;
            reset = true;
        }
    }
    if (!out) {
        if (reset) {
            mResetSent = true;
            sctp.resetStream(id);
        }
        return Flush::Idle;
    }
    auto result = sctp.send(id, out->ppid, out->data, out->control ? Reliability{} : reliability);
    // The message stays at the front and stays counted, so a later flush tries it again.
    if (result == SctpTransport::SendResult::Blocked) return Flush::Blocked;
    size_t userSize = out->userSize;
    {
        std::lock_guard lock(mQueueMutex);
        mQueue.pop_front();
    }
    size_t before = removeQueued(userSize);
    // Computed from the value fetch_sub returned, not read again, so sends on other threads cannot
    // hide or repeat a crossing. With a threshold of 50, going from 100 to 40 reports low and 40
    // to 10 does not. Control messages count 0 bytes and never trigger it.
    size_t after = before - userSize;
    size_t threshold = mThreshold.load();
    if (before > threshold && after <= threshold) triggerBufferedAmountLow();
    // A failed message has left the queue as well; Sent tells the caller that the next one can be
    // tried.
    if (result == SctpTransport::SendResult::Failed) triggerError("Send failed");
    return Flush::Sent;
}

void DataChannel::open() {
    if (mClosed.load() || mOpen.load()) return;
    if (negotiated) {
        mOpen = true;
        triggerOpen();
        return;
    }
    // A repeated call must not queue a second open request.
    if (mAwaitingAck) return;
    mAwaitingAck = true;
    queueControl(encodeOpen({reliability, 0, label, protocol}));
}

void DataChannel::queueControl(binary message) {
    std::lock_guard lock(mQueueMutex);
    mQueue.push_front({PPID_CONTROL, std::move(message), 0, true});
}

void DataChannel::acknowledged() {
    // An ack that no request is waiting for is ignored.
    if (!mAwaitingAck || mClosed.load()) return;
    mAwaitingAck = false;
    mOpen = true;
    triggerOpen();
}

shared_ptr<DataChannel> DataChannel::accept(weak_ptr<PeerConnection> peer, ChannelShare share,
                                            uint16_t stream, OpenRequest request,
                                            size_t localMaxMessage, size_t sendLimit) {
    DataChannelInit init;
    init.negotiated = false;
    init.id = stream;
    init.reliability = request.reliability;
    init.protocol = std::move(request.protocol);
    auto channel =
        std::make_shared<DataChannel>(std::move(peer), std::move(share), std::move(request.label),
                                      std::move(init), localMaxMessage);
    channel->attach(sendLimit);
    channel->queueControl(encodeAck());
    // Set without triggerOpen(): the caller receives a channel that is open already.
    channel->mOpen = true;
    return channel;
}

bool DataChannel::remoteReset() {
    mRemoteReset = true;
    // Refuses new sends, while messages already queued still go out before flushOne resets our
    // side.
    mOpen = false;
    if (mResetSent) return false;
    mClosing = true;
    return true;
}

void DataChannel::oversize(size_t limit) {
    if (mClosed.load()) return;
    RTC_LOG(Warning, "DataChannel " << label << ": dropping a message above " << limit << " bytes");
    triggerError("Received message exceeds the size limit");
}

void DataChannel::incoming(SctpTransport& sctp, uint32_t ppid, binary message) {
    if (mClosed.load()) return;
    // Reserved before the switch, since the message is moved from below. The token travels with
    // the message until the callback has taken it; for an unknown PPID it is released on return.
    auto token = sctp.reserve(message.size());
    switch (ppid) {
        case PPID_STRING:
        case PPID_STRING_PARTIAL:
            triggerMessage(string(reinterpret_cast<const char*>(message.data()), message.size()),
                           token);
            break;
        case PPID_STRING_EMPTY:
            triggerMessage(string(), token);
            // The filler byte that stands for an empty message is not passed on.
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

// One data channel: an SCTP stream with its DCEP handshake (RFC 8832) and its PPIDs (RFC 8831).
// Fields marked "network thread" are only touched there; the rest is atomic or under mQueueMutex.
#pragma once

#include <deque>
#include <mutex>

#include "channel.hpp"
#include "dcep.hpp"
#include "rtc/configuration.hpp"
#include "sctptransport.hpp"

namespace rtc::impl {

class PeerConnection;

// What the channels of one connection share with it.
struct ChannelShare {
    // Their callbacks and the connection's take turns together with other connections', so a
    // connection with many channels gets no more turns than one with a single channel.
    shared_ptr<Dispatcher::Lane> lane = std::make_shared<Dispatcher::Lane>();
    // The bytes queued on the connection's channels, and on those of every connection that shares
    // sharedQueue (null: none).
    shared_ptr<QueuedBytes> connectionQueue = std::make_shared<QueuedBytes>();
    shared_ptr<QueuedBytes> sharedQueue;
};

class DataChannel final : public Channel {
public:
    DataChannel(weak_ptr<PeerConnection> peer, ChannelShare share, string label,
                DataChannelInit init, size_t localMaxMessage);

    // Accepts a channel the remote side opens in band: returns the open channel, with the ack
    // first in its queue.
    static shared_ptr<DataChannel> accept(weak_ptr<PeerConnection> peer, ChannelShare share,
                                          uint16_t stream, dcep::OpenRequest request,
                                          size_t localMaxMessage, size_t sendLimit);

    // Any thread.
    bool send(message_variant data);
    // report: deliver the closed callback (unless already delivered) before returning.
    void close(bool report);
    bool isOpen() const { return mOpen.load() && !mClosed.load(); }
    bool isClosed() const { return mClosed.load(); }
    optional<uint16_t> stream() const;
    size_t maxMessageSize() const { return mMaxSend.load(); }
    size_t bufferedAmount() const { return mBuffered.load(); }
    void setBufferedAmountLowThreshold(size_t amount) { mThreshold = amount; }

    const string label;
    const string protocol;
    const Reliability reliability;
    const bool negotiated;

    // Network thread.
    enum class Flush { Idle, Sent, Blocked };
    // Sends the oldest queued message; once the queue is empty after close(), resets the stream.
    Flush flushOne(SctpTransport& sctp);
    // The connection holds the channel now; sendLimit bounds the messages it sends.
    void attach(size_t sendLimit);
    bool attached() const { return mAttached; }
    void setStream(uint16_t stream) { mStream = stream; }
    void setSendLimit(size_t sendLimit) { mMaxSend = sendLimit; }
    // Negotiated channels open at once; in-band ones queue DATA_CHANNEL_OPEN and wait for the ack.
    void open();
    void acknowledged();
    // A whole message received on the stream.
    void incoming(SctpTransport& sctp, uint32_t ppid, binary message);
    // A message above the local limit came in and was dropped.
    void oversize(size_t limit);
    // close() came: the stream is reset once the queue has gone.
    void startClosing() { mClosing = true; }
    // The remote side reset its stream. True when ours must follow, after what is still queued.
    bool remoteReset();
    void resetDone() { mResetDone = true; }
    bool resetBothWays() const { return mRemoteReset && mResetDone; }
    // Reports closed, once; the channel is not open any more.
    void closedByConnection();
    void discardQueue();

private:
    struct Outgoing {
        uint32_t ppid;
        binary data;
        size_t userSize;
        bool control = false;  // DCEP: reliable and ordered whatever the channel's reliability
    };

    // Puts a DCEP message before anything the user queued: it waits for room in SCTP's send
    // buffer like any message, rather than being lost when there is none.
    void queueControl(binary message);
    // mBuffered and the connection's counters move together.
    void addQueued(size_t bytes);
    size_t removeQueued(size_t bytes);  // returns mBuffered before

    const weak_ptr<PeerConnection> mPeer;
    const ChannelShare mShare;
    std::atomic<int> mStream{-1};
    std::atomic<bool> mOpen{false};
    std::atomic<bool> mClosed{false};
    std::atomic<size_t> mBuffered{0};
    std::atomic<size_t> mThreshold{0};
    std::atomic<size_t> mMaxSend;

    std::mutex mQueueMutex;  // guards the two below
    std::deque<Outgoing> mQueue;
    // Set with the queue empty when the stream's reset is decided: a message that joined later
    // would go out on a stream under reset.
    bool mQueueSealed = false;

    // network thread
    bool mAttached = false;
    bool mClosing = false;      // local close: reset the stream once the queue is sent
    bool mResetSent = false;    // our outgoing stream reset was requested
    bool mResetDone = false;    // the remote confirmed it
    bool mRemoteReset = false;  // the remote reset its outgoing stream
    bool mAwaitingAck = false;  // in-band open sent, ack not yet seen
};

}  // namespace rtc::impl

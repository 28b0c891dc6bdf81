// SCTP (usrsctp in AF_CONN mode) over DTLS: one association, its streams, stream resets and the
// reading budget that keeps received data from piling up. Network thread only, except release of
// the reading budget.
#pragma once

#include <set>

#include "dtlstransport.hpp"
#include "handles.hpp"
#include "rtc/reliability.hpp"

namespace rtc::impl {

class SctpTransport final : public Transport {
public:
    // Streams negotiated per direction: enough for hundreds of concurrent transfers, and usrsctp
    // allocates per-stream state for each.
    static constexpr uint16_t kMaxStreams = 1024;
    static constexpr uint16_t kDefaultPort = 5000;

    // A received piece of a message; end marks its last piece.
    using MessageCallback =
        std::function<void(uint16_t stream, uint32_t ppid, Bytes data, bool end)>;
    // byRemote: the remote side reset its outgoing stream; otherwise our own reset completed.
    // Reported in order with the messages around it: data read after it belongs to whatever the
    // stream carries next.
    using StreamResetCallback = std::function<void(uint16_t stream, bool byRemote)>;
    using WritableCallback = std::function<void()>;

    enum class SendResult { Sent, Blocked, Failed };

    SctpTransport(shared_ptr<DtlsTransport> lower, uint16_t remotePort,
                  MessageCallback messageCallback, StreamResetCallback streamResetCallback,
                  WritableCallback writableCallback, StateCallback stateCallback);
    ~SctpTransport() override;

    // Creates the socket and connects.
    void start() override;
    // Blocked: the send buffer is full; the writable callback reports when it has room again.
    SendResult send(uint16_t stream, uint32_t ppid, Bytes data, const Reliability& reliability);
    bool blocked() const { return mBlocked; }
    // Streams usable both ways, as both sides agreed in the association set-up; kMaxStreams before.
    uint16_t streams() const { return mStreams; }
    // Resets our outgoing side of the stream once what was sent on it has gone. Nothing may be sent
    // on the stream until the reset has completed: usrsctp refuses it with EAGAIN, which on Linux
    // is EWOULDBLOCK and would read as a full send buffer.
    void resetStream(uint16_t stream);
    // Counts size bytes against the reading budget until the returned token is released (on any
    // thread). Reading pauses while the budget is spent, so the sender slows down.
    shared_ptr<void> reserve(size_t size);

private:
    void incoming(Bytes data) override;
    void upcall(int events);
    void readAll();
    void notification(const void* data, size_t size);
    void sendResets();

    static int output(void* id, void* data, size_t length, uint8_t tos, uint8_t df);
    static void onUpcall(struct socket* socket, void* id, int flags);

    const uint16_t mRemotePort;
    const MessageCallback mMessageCallback;
    const StreamResetCallback mStreamResetCallback;
    const WritableCallback mWritableCallback;
    uintptr_t mId = 0;  // the association's address for usrsctp
    SctpSocketPtr mSocket;
    bool mBlocked = false;
    uint16_t mStreams = kMaxStreams;
    bool mReadScheduled = false;
    bool mInInput = false;         // inside usrsctp_conninput
    bool mReadAfterInput = false;  // data became readable during it
    std::set<uint16_t> mPendingResets;
    GSourcePtr mResetRetry;
    struct ReadingBudget;
    const shared_ptr<ReadingBudget> mBudget;  // shared with the tokens of reserve()
};

}  // namespace rtc::impl

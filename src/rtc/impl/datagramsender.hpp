// The output thread: the datagrams of connections whose ICE pair is a plain UDP one leave through
// it. The network thread runs ICE, DTLS and SCTP for every connection, and the kernel's UDP send
// path was the largest part of its work (on loopback that path also runs the receiver's side).
// Handing the datagrams over lets a sending connection use a second processor, and datagrams
// queued meanwhile leave in one sendmmsg per destination.
#pragma once

#include <sys/socket.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "transport.hpp"

namespace rtc::impl {

class DatagramSender {
public:
    // Where the datagrams of one ICE pair go: an own descriptor of the pair's socket (so that the
    // agent closing its socket never redirects datagrams still queued to a descriptor reused
    // meanwhile) and the remote address.
    class Route {
    public:
        // nullptr when the descriptor cannot be duplicated.
        static std::shared_ptr<const Route> make(int fd, const sockaddr* address, socklen_t length);
        ~Route();
        Route(const Route&) = delete;
        Route& operator=(const Route&) = delete;

        int fd() const { return mFd; }
        const sockaddr* address() const { return reinterpret_cast<const sockaddr*>(&mAddress); }
        socklen_t length() const { return mLength; }

    private:
        Route() = default;
        int mFd = -1;
        sockaddr_storage mAddress{};
        socklen_t mLength = 0;
    };

    static DatagramSender& instance();

    // Queues one datagram. When the queue is full it is dropped, as a full network would drop it:
    // SCTP and DTLS recover their own losses. Any thread, never blocks on the network.
    void send(std::shared_ptr<const Route> route, Transport::Bytes data);

private:
    struct Datagram {
        std::shared_ptr<const Route> route;
        std::vector<byte> data;
    };

    DatagramSender();
    void run();
    void transmit(std::vector<Datagram>& batch);

    std::mutex mMutex;  // guards the members below; never held while sending
    std::condition_variable mQueued;
    std::vector<Datagram> mQueue;
    size_t mQueuedBytes = 0;
    std::vector<std::vector<byte>> mSpare;  // buffers of sent datagrams, for reuse
};

}  // namespace rtc::impl

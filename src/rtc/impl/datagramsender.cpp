#include "datagramsender.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "log.hpp"

namespace rtc::impl {
namespace {

// Queued datagrams beyond this are dropped: about 100 ms of a fast link, far more than the output
// thread falls behind unless the processor is taken from it for that long.
constexpr size_t kMaxQueuedBytes = 8 * 1024 * 1024;
// Datagrams per sendmmsg call.
constexpr size_t kBatch = 64;
// Buffers kept for reuse: the steady state of a fast transfer queues a few hundred at a time.
constexpr size_t kMaxSpare = 1024;
// How long a full socket send buffer is waited for before the rest of a batch is dropped.
constexpr int kFullWaitMs = 20;

}  // namespace

std::shared_ptr<const DatagramSender::Route> DatagramSender::Route::make(int fd,
                                                                         const sockaddr* address,
                                                                         socklen_t length) {
    if (length > sizeof(sockaddr_storage)) return nullptr;
    int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) {
        RTC_LOG(Warning, "ICE: socket not duplicated: " << strerror(errno));
        return nullptr;
    }
    std::shared_ptr<Route> route(new Route);
    route->mFd = own;
    std::memcpy(&route->mAddress, address, length);
    route->mLength = length;
    return route;
}

DatagramSender::Route::~Route() {
    if (mFd >= 0) ::close(mFd);
}

DatagramSender& DatagramSender::instance() {
    // Never destroyed, like the network thread that queues into it.
    static DatagramSender* sender = new DatagramSender;
    return *sender;
}

DatagramSender::DatagramSender() {
    std::thread thread([this] {
        pthread_setname_np(pthread_self(), "rtc-output");
        guarded("Output thread", [this] { run(); });
    });
    thread.detach();
}

void DatagramSender::send(std::shared_ptr<const Route> route, Transport::Bytes data) {
    {
        std::lock_guard lock(mMutex);
        if (mQueuedBytes + data.size() > kMaxQueuedBytes) {
            RTC_LOG(Verbose, "ICE: output queue full, datagram dropped");
            return;
        }
        std::vector<byte> buffer;
        if (!mSpare.empty()) {
            buffer = std::move(mSpare.back());
            mSpare.pop_back();
        }
        buffer.assign(data.begin(), data.end());
        mQueuedBytes += data.size();
        mQueue.push_back({std::move(route), std::move(buffer)});
    }
    mQueued.notify_one();
}

void DatagramSender::run() {
    std::vector<Datagram> batch;
    for (;;) {
        {
            std::unique_lock lock(mMutex);
            for (auto& sent : batch)
                if (mSpare.size() < kMaxSpare) mSpare.push_back(std::move(sent.data));
            batch.clear();
            mQueued.wait(lock, [this] { return !mQueue.empty(); });
            batch.swap(mQueue);
            mQueuedBytes = 0;
        }
        transmit(batch);
    }
}

void DatagramSender::transmit(std::vector<Datagram>& batch) {
    iovec iov[kBatch];
    mmsghdr messages[kBatch];
    size_t i = 0;
    while (i < batch.size()) {
        // The datagrams of one destination that follow each other, at most kBatch.
        const Route& route = *batch[i].route;
        size_t count = 0;
        while (count < kBatch && i + count < batch.size() &&
               batch[i + count].route.get() == &route) {
            auto& data = batch[i + count].data;
            iov[count] = {data.data(), data.size()};
            messages[count] = {};
            messages[count].msg_hdr.msg_name = const_cast<sockaddr*>(route.address());
            messages[count].msg_hdr.msg_namelen = route.length();
            messages[count].msg_hdr.msg_iov = &iov[count];
            messages[count].msg_hdr.msg_iovlen = 1;
            ++count;
        }
        size_t done = 0;
        bool waited = false;
        while (done < count) {
            int n = ::sendmmsg(route.fd(), messages + done, unsigned(count - done), 0);
            if (n > 0) {
                done += size_t(n);
                waited = false;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !waited) {
                // The socket's send buffer is full: wait for room once, then drop the rest.
                pollfd p{route.fd(), POLLOUT, 0};
                ::poll(&p, 1, kFullWaitMs);
                waited = true;
                continue;
            }
            // Unreachable or refused destination, or the buffer stayed full: lost, as on the
            // network; the layers above retransmit or give up.
            RTC_LOG(Verbose,
                    "ICE: " << (count - done) << " datagram(s) not sent: " << strerror(errno));
            break;
        }
        i += count;
    }
}

}  // namespace rtc::impl

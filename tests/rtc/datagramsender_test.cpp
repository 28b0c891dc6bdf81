// The output thread: datagrams leave whole and in order, through the route's own descriptor.
#include "impl/datagramsender.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace {

using rtc::impl::DatagramSender;

struct UdpSocket {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    UdpSocket() {
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int buffer = 8 * 1024 * 1024;  // every datagram of a test fits, unread
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    }
    ~UdpSocket() {
        if (fd >= 0) ::close(fd);
    }
    // The next datagram, or nothing after two seconds.
    std::vector<std::byte> receive() {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 2000) != 1) return {};
        std::vector<std::byte> data(2048);
        ssize_t n = ::recv(fd, data.data(), data.size(), 0);
        data.resize(n > 0 ? size_t(n) : 0);
        return data;
    }
};

std::vector<std::byte> datagram(size_t index) {
    std::vector<std::byte> data(1 + index % 1300);
    for (size_t i = 0; i < data.size(); ++i) data[i] = std::byte((index + i) & 0xff);
    return data;
}

TEST(DatagramSenderTest, DatagramsArriveWholeAndInOrder) {
    UdpSocket from, to;
    auto route = DatagramSender::Route::make(from.fd, reinterpret_cast<sockaddr*>(&to.address),
                                             sizeof to.address);
    ASSERT_TRUE(route);
    // More than one batch, queued faster than one sendmmsg takes them.
    constexpr size_t kCount = 1000;
    for (size_t i = 0; i < kCount; ++i) DatagramSender::instance().send(route, datagram(i));
    for (size_t i = 0; i < kCount; ++i) ASSERT_EQ(to.receive(), datagram(i)) << "datagram " << i;
}

TEST(DatagramSenderTest, RouteOutlivesTheSocketItWasMadeFrom) {
    UdpSocket to;
    std::shared_ptr<const DatagramSender::Route> route;
    {
        UdpSocket from;
        route = DatagramSender::Route::make(from.fd, reinterpret_cast<sockaddr*>(&to.address),
                                            sizeof to.address);
    }
    // A descriptor opened now may take the closed one's number; the route does not use it.
    UdpSocket reused;
    ASSERT_TRUE(route);
    EXPECT_NE(route->fd(), reused.fd);
    DatagramSender::instance().send(route, datagram(7));
    EXPECT_EQ(to.receive(), datagram(7));
}

}  // namespace

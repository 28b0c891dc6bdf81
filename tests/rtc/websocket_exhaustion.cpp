// One round of WebSocket opens, sends and closes from several threads while no file descriptor
// can be had, in a process of its own (websocket_test.cpp runs it against wss_server.js).
//
//   rtc_websocket_exhaustion HOST PORT EXHAUST
//
// Six sockets are opened to wss://localhost:PORT while descriptors are still there; three of them
// get the server to stop reading, so their writes stay pending, and every socket is sent 8 MiB.
// Then, with EXHAUST 1, every call that makes a descriptor fails with EMFILE from then on, and
// from other threads each socket is closed twice and sent to, some are released, and three more
// sockets open to wss://HOST:PORT (localhost fails resolving, 127.0.0.1 fails connecting).
// Exit 0 when every socket still held reported closed exactly once; 1 with the reasons on stderr;
// 77 when descriptors cannot be taken away on this system.
//
// Why not a full descriptor table: UBSan's vptr check reads vtables through a pipe, and with no
// descriptor free it reports every object it has not checked before as invalid (and ends the
// process). So the calls that make descriptors fail as on a full table, and pipes stay.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rtc/websocket.hpp"

using namespace std::chrono_literals;

namespace {

// Every call that makes a new descriptor, but pipe and pipe2.
bool failDescriptorCreation() {
#if defined(__x86_64__)
    constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
    return false;
#endif
    const std::vector<unsigned> calls = {
        SYS_socket,        SYS_socketpair,   SYS_openat,        SYS_accept4,
        SYS_dup,           SYS_dup3,         SYS_eventfd2,      SYS_timerfd_create,
        SYS_epoll_create1, SYS_signalfd4,    SYS_inotify_init1, SYS_memfd_create,
#ifdef SYS_open
        SYS_open,          SYS_creat,        SYS_accept,        SYS_dup2,
        SYS_eventfd,       SYS_epoll_create, SYS_signalfd,      SYS_inotify_init,
#endif
#ifdef SYS_openat2
        SYS_openat2,
#endif
    };
    std::vector<sock_filter> filter;
    filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    for (unsigned nr : calls) {
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 1));
        filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EMFILE));
    }
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    // Every thread of the process, the library's included.
    return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) == 0;
}

struct Recorder {
    std::mutex mutex;
    std::condition_variable cv;
    int opened = 0, closed = 0, errors = 0;
    std::string lastError;

    void attach(rtc::WebSocket& ws) {
        ws.onOpen([this] { bump(opened); });
        ws.onClosed([this] { bump(closed); });
        ws.onError([this](std::string e) {
            std::lock_guard lock(mutex);
            lastError = std::move(e);
            ++errors;
        });
        ws.onMessage([](rtc::message_variant) {});
    }
    void bump(int& counter) {
        std::lock_guard lock(mutex);
        ++counter;
        cv.notify_all();
    }
    bool waitFor(int& counter, std::chrono::seconds timeout) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, timeout, [&] { return counter > 0; });
    }
    int count(int& counter) {
        std::lock_guard lock(mutex);
        return counter;
    }
};

struct Socket {
    std::shared_ptr<rtc::WebSocket> ws;
    std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
    bool released = false;
};

Socket makeSocket() {
    rtc::WebSocketConfiguration config;
    // Opening six at once on a loaded machine takes a while; the closing handshakes the muted
    // server never answers are cut off after as long.
    config.connectionTimeout = 3s;
    Socket s{std::make_shared<rtc::WebSocket>(config)};
    s.rec->attach(*s.ws);
    return s;
}

int run(const std::string& host, const std::string& port, bool exhaust) {
    std::atomic<int> failures{0};
    auto fail = [&](const char* what) {
        std::fprintf(stderr, "websocket_exhaustion: %s\n", what);
        ++failures;
    };

    std::vector<Socket> sockets(6);
    for (auto& s : sockets) {
        s = makeSocket();
        s.ws->open("wss://localhost:" + port + "/");
    }
    for (auto& s : sockets)
        if (!s.rec->waitFor(s.rec->opened, 20s)) return fail("a socket did not open"), 1;
    for (size_t i = 0; i < sockets.size(); i += 2) sockets[i].ws->send(std::string("!mute"));
    std::this_thread::sleep_for(100ms);
    const rtc::binary chunk(1 << 20, std::byte{0x5a});
    for (auto& s : sockets)
        for (int k = 0; k < 8; ++k) s.ws->send(chunk);

    std::vector<Socket> late(3);
    for (auto& s : late) s = makeSocket();
    const std::string lateUrl = "wss://" + host + ":" + port + "/";
    late[0].ws->open(lateUrl);  // mid-connection when descriptors run out

    // The threads exist before the descriptors go, so that starting them is not what fails.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (size_t i = 0; i < sockets.size(); ++i)
        threads.emplace_back([&, i] {
            while (!go) std::this_thread::yield();
            Socket& s = sockets[i];
            s.ws->send(chunk);
            s.ws->close();
            s.ws->close();
            if (s.ws->send(std::string("late"))) fail("a send after close was taken");
            if (i % 3 == 1) {
                s.released = true;
                s.ws.reset();  // released while its close is under way
            }
        });
    threads.emplace_back([&] {
        while (!go) std::this_thread::yield();
        late[1].ws->open(lateUrl);  // left to fail by itself
        late[2].ws->open(lateUrl);
        late[2].ws->close();
        late[0].ws->close();
    });

    if (exhaust && !failDescriptorCreation()) return 77;
    go = true;
    for (auto& t : threads) t.join();

    if (!exhaust && late[1].rec->waitFor(late[1].rec->opened, 10s)) late[1].ws->close();

    for (auto& s : sockets) {
        if (s.released) continue;
        if (!s.rec->waitFor(s.rec->closed, 15s)) fail("a socket never reported closed");
        if (!s.ws->isClosed()) fail("a socket's state is not Closed after its report");
    }
    for (auto& s : late) {
        if (!s.rec->waitFor(s.rec->closed, 15s)) fail("a late socket never reported closed");
        if (!s.ws->isClosed()) fail("a late socket's state is not Closed after its report");
    }
    if (exhaust) {
        std::lock_guard lock(late[1].rec->mutex);
        // The error names the cause, whichever step ran out.
        if (late[1].rec->opened > 0 ||
            late[1].rec->lastError.find(std::strerror(EMFILE)) == std::string::npos)
            fail(("a socket without descriptors: " + late[1].rec->lastError).c_str());
    }
    // Nothing more comes after the first report.
    std::this_thread::sleep_for(300ms);
    for (auto& group : {&sockets, &late})
        for (auto& s : *group)
            if (s.rec->count(s.rec->closed) > 1) fail("a socket reported closed twice");
    return failures.load() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s HOST PORT EXHAUST\n", argv[0]);
        return 64;
    }
    bool exhaust = std::string(argv[3]) == "1";
    int code = run(argv[1], argv[2], exhaust);
    std::fflush(nullptr);
    // With descriptors gone the leak check at exit could not read /proc; leave without it.
    if (exhaust) _exit(code);
    return code;
}

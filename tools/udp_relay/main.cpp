// qm_udp_relay: a user-space UDP relay between two peers A and B that emulates a wide-area path
// (one-way delay, a rate-limited bottleneck with a drop-tail queue, random loss), for the WAN
// benchmark (bench/wan) and for tests that need a path they can break.
//
// The relay has two faces, two UDP sockets on --bind. Face A stands for peer A: B is told that A
// is at face A's port, and what B sends there goes out of face B to A's real address, so that A
// sees it coming from face B, the address A was told B has. Only the peer's own address is
// accepted on a face (others are counted as "foreign" and dropped); a peer's address is set with
// --target-a/--target-b or the "target" command, or else learnt from the first packet it sends.
//
// Flags:
//   --bind ADDR             IPv4 address of both faces (127.0.0.1)
//   --port-a N, --port-b N  the faces' ports (0: any free port, the default)
//   --target-a H:P          A's real address (IPv4); likewise --target-b
//   --delay-ms MS           one-way delay, each direction (0); decimals allowed
//   --rate-mbit R           bottleneck rate, each direction, in Mbit/s (200; 0: none)
//   --queue-bytes N         drop-tail queue at the bottleneck, each direction (1250000)
//   --loss PCT              random loss, each direction, in percent (0)
//   --seed N                seed of the loss draws (1); the directions draw from seeds 2N, 2N+1
//   --drop-stun N           drop the first N STUN messages (ICE and consent checks and their
//                           answers) once the connection is up: from the first packet that is
//                           not STUN (the DTLS handshake), plus --drop-stun-after seconds
//   --drop-stun-after S     delay from that first non-STUN packet to the start of the drop (0)
//   --drop-stun-window S    the drop ends S seconds after it starts, dropped N or not (0: never)
//   --drop-stun-dir D       both (default), a2b or b2a
//   --blackhole             start with the path cut (see the "blackhole" command)
//   --no-rt                 do not ask for real-time priority
//   --rt-priority P         SCHED_FIFO priority (20); refused: a warning, and normal scheduling
//   --ignore-stdin          run until SIGINT/SIGTERM instead of until standard input ends
//   --busy-poll             never sleep: poll without waiting, a whole core busy; saves the
//                           wake-up from idle (p99 lateness 0.07 against 0.2 ms on a virtual
//                           machine), not the stalls its host causes
//
// Standard output, one JSON object a line: {"event":"ready","a":PORT,"b":PORT,"rt":BOOL} once the
// faces are bound, the answer to each command, and {"event":"final",...} with the counters when
// it stops (end of standard input, "quit", SIGINT or SIGTERM).
//
// Commands on standard input, one a line:
//   target a|b H:P                 set a peer's real address
//   drop-stun N [S] [both|a2b|b2a] drop the next N STUN messages, for at most S seconds (0/absent:
//                                  no limit in time); "drop-stun off" stops it
//   blackhole on|off               drop every packet both ways (counted as dropped by loss), as if
//                                  the path were cut
//   loss PCT                       change the random loss, both directions
//   stats                          print the counters now ({"event":"stats",...})
//   quit                           stop
//
// Counters, per direction ("a_to_b", "b_to_a"): in (packets accepted from the sending peer), out
// (sent on), bytes_in, bytes_out, dropped_loss, dropped_queue, dropped_stun, dropped_no_target (the
// receiver's address not known yet), dropped_send (the relay's own socket refused it), stun,
// max_queue_bytes, in_flight; in = out + the drops + in_flight. Also foreign (packets from other
// senders), kernel_drops (datagrams the kernel dropped at the faces' receive buffers) and the
// relay's scheduling lateness (max and p99 of how late packets left against their due time, and
// how many left 1 ms late or more).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "pipe.hpp"

using json = nlohmann::json;
using namespace qm::relay;

namespace {

constexpr int kSocketBuffer = 8 << 20;  // several bottleneck queues' worth: the faces drop nothing
constexpr size_t kMaxDatagram = 65536;
constexpr int kReceiveBatch = 16;  // about 80 µs of a 200 Mbit/s flow's datagrams

int64_t nowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

class Fd {
public:
    explicit Fd(int fd = -1) : mFd(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd& operator=(Fd&& other) noexcept {
        std::swap(mFd, other.mFd);
        return *this;
    }
    ~Fd() {
        if (mFd >= 0) close(mFd);
    }
    int get() const { return mFd; }

private:
    int mFd;
};

std::optional<sockaddr_in> parseAddress(const std::string& text) {
    auto colon = text.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    char* end = nullptr;
    long port = std::strtol(text.c_str() + colon + 1, &end, 10);
    if (*end != '\0' || port <= 0 || port > 65535) return std::nullopt;
    a.sin_port = htons(uint16_t(port));
    if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &a.sin_addr) != 1) return std::nullopt;
    return a;
}

bool sameAddress(const sockaddr_in& x, const sockaddr_in& y) {
    return x.sin_addr.s_addr == y.sin_addr.s_addr && x.sin_port == y.sin_port;
}

struct Packet {
    int64_t dueNs;
    std::vector<uint8_t> data;
};

// One direction: its model, the packets on their way, and where they go.
struct Direction {
    Pipe pipe;
    std::deque<Packet> inFlight;
};

struct Options {
    std::string bind = "127.0.0.1";
    int port[2] = {0, 0};
    std::optional<sockaddr_in> target[2];
    PipeConfig pipe;
    uint64_t seed = 1;
    uint64_t dropStun = 0;
    double dropStunAfter = 0, dropStunWindow = 0;
    std::string dropStunDir = "both";
    bool rt = true;
    int rtPriority = 20;
    bool ignoreStdin = false;
    bool busyPoll = false;
    bool blackhole = false;
};

[[noreturn]] void usage(const std::string& why) {
    std::fprintf(stderr, "qm_udp_relay: %s (the flags are listed at the top of main.cpp)\n",
                 why.c_str());
    std::exit(2);
}

double number(const char* text, const std::string& flag, double min, double max) {
    char* end = nullptr;
    double v = std::strtod(text, &end);
    if (end == text || *end != '\0' || !(v >= min && v <= max))
        usage("bad value for " + flag + ": " + text);
    return v;
}

Options parse(int argc, char** argv) {
    Options o;
    o.pipe.rateBitsPerSec = 200e6;
    for (int i = 1; i < argc; ++i) {
        std::string f = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) usage(f + " needs a value");
            return argv[++i];
        };
        if (f == "--bind")
            o.bind = value();
        else if (f == "--port-a")
            o.port[0] = int(number(value(), f, 0, 65535));
        else if (f == "--port-b")
            o.port[1] = int(number(value(), f, 0, 65535));
        else if (f == "--target-a" || f == "--target-b") {
            auto a = parseAddress(value());
            if (!a) usage("bad address for " + f);
            o.target[f == "--target-a" ? 0 : 1] = a;
        } else if (f == "--delay-ms")
            o.pipe.delayNs = int64_t(number(value(), f, 0, 1e5) * 1e6);
        else if (f == "--rate-mbit")
            o.pipe.rateBitsPerSec = number(value(), f, 0, 1e5) * 1e6;
        else if (f == "--queue-bytes")
            o.pipe.queueBytes = size_t(number(value(), f, 1500, 1e10));
        else if (f == "--loss")
            o.pipe.lossRatio = number(value(), f, 0, 100) / 100;
        else if (f == "--seed")
            o.seed = uint64_t(number(value(), f, 0, 1e15));
        else if (f == "--drop-stun")
            o.dropStun = uint64_t(number(value(), f, 0, 1e12));
        else if (f == "--drop-stun-after")
            o.dropStunAfter = number(value(), f, 0, 1e6);
        else if (f == "--drop-stun-window")
            o.dropStunWindow = number(value(), f, 0, 1e6);
        else if (f == "--drop-stun-dir") {
            o.dropStunDir = value();
            if (o.dropStunDir != "both" && o.dropStunDir != "a2b" && o.dropStunDir != "b2a")
                usage("--drop-stun-dir is both, a2b or b2a");
        } else if (f == "--blackhole")
            o.blackhole = true;
        else if (f == "--no-rt")
            o.rt = false;
        else if (f == "--rt-priority")
            o.rtPriority = int(number(value(), f, 1, 99));
        else if (f == "--ignore-stdin")
            o.ignoreStdin = true;
        else if (f == "--busy-poll")
            o.busyPoll = true;
        else
            usage("unknown flag " + f);
    }
    return o;
}

class Relay {
public:
    explicit Relay(const Options& o)
        : mOptions(o),
          mDir{Direction{Pipe(o.pipe, o.seed * 2), {}},
               Direction{Pipe(o.pipe, o.seed * 2 + 1), {}}} {
        for (int f = 0; f < 2; ++f) mTarget[f] = o.target[f];
        mBlackhole = o.blackhole;
    }

    int run();

private:
    // Faces and directions share an index: face f stands for peer f, and direction f carries
    // what the other peer sends to it (0: b_to_a, 1: a_to_b).
    bool openFace(int f);
    void receive(int f);
    void deliver(int64_t now);
    void arm();
    void command(const std::string& line);
    void startStunDrop(uint64_t count, double windowSeconds, const std::string& dir, int64_t now);
    json counters() const;
    void print(json j) {
        std::fputs((j.dump() + "\n").c_str(), stdout);
        std::fflush(stdout);
    }

    Options mOptions;
    Direction mDir[2];
    std::optional<sockaddr_in> mTarget[2];
    Fd mFace[2], mTimer, mSignals, mEpoll;
    Lateness mLateness;
    uint64_t mForeign = 0, mKernelDrops = 0;
    uint32_t mOverflowSeen[2] = {0, 0};
    bool mBlackhole = false, mRealTime = false, mStop = false;
    bool mConnected = false;    // a packet that is not STUN has passed
    int64_t mStunDropAtNs = 0;  // the --drop-stun drop waits for this (0: not armed)
    std::string mInput;
    std::vector<uint8_t> mBuffer = std::vector<uint8_t>(kMaxDatagram);  // one datagram read
};

bool Relay::openFace(int f) {
    mFace[f] = Fd(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    int s = mFace[f].get();
    if (s < 0) return false;
    int size = kSocketBuffer, on = 1;
    // Beyond rmem_max only with the privilege to force it; the kernel drops are counted either way.
    if (setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    if (setsockopt(s, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
        setsockopt(s, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(s, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(mOptions.port[f]));
    if (inet_pton(AF_INET, mOptions.bind.c_str(), &a.sin_addr) != 1) {
        std::fprintf(stderr, "qm_udp_relay: bad --bind address %s\n", mOptions.bind.c_str());
        return false;
    }
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::fprintf(stderr, "qm_udp_relay: bind: %s\n", std::strerror(errno));
        return false;
    }
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    mOptions.port[f] = ntohs(a.sin_port);
    return true;
}

void Relay::receive(int f) {
    uint8_t* buffer = mBuffer.data();
    Direction& d = mDir[f];
    int sender = 1 - f;
    // A bounded batch, so that packets falling due meanwhile wait no longer than it takes; the
    // rest stays readable and comes in the next round of the loop.
    for (int batch = 0; batch < kReceiveBatch; ++batch) {
        sockaddr_in from{};
        iovec iov{buffer, mBuffer.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint32_t))];
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = recvmsg(mFace[f].get(), &msg, 0);
        if (n < 0) return;  // EAGAIN: drained
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
                uint32_t total;
                std::memcpy(&total, CMSG_DATA(c), sizeof total);
                mKernelDrops += total - mOverflowSeen[f];
                mOverflowSeen[f] = total;
            }
        }
        if (!mTarget[sender]) mTarget[sender] = from;
        if (!sameAddress(*mTarget[sender], from)) {
            ++mForeign;
            continue;
        }
        if (mBlackhole) {
            auto& c = d.pipe.counters();
            ++c.in;
            c.bytesIn += uint64_t(n);
            ++c.droppedLoss;
            continue;
        }
        int64_t now = nowNs();
        bool stun = isStun(buffer, size_t(n));
        if (!stun && !mConnected) {
            mConnected = true;
            if (mOptions.dropStun > 0) mStunDropAtNs = now + int64_t(mOptions.dropStunAfter * 1e9);
        }
        if (mStunDropAtNs != 0 && now >= mStunDropAtNs) {
            mStunDropAtNs = 0;
            startStunDrop(mOptions.dropStun, mOptions.dropStunWindow, mOptions.dropStunDir, now);
        }
        int64_t due = 0;
        if (d.pipe.admit(now, size_t(n), stun, due) == Verdict::Pass)
            d.inFlight.push_back(Packet{due, std::vector<uint8_t>(buffer, buffer + n)});
    }
}

void Relay::deliver(int64_t now) {
    for (int f = 0; f < 2; ++f) {
        Direction& d = mDir[f];
        auto& c = d.pipe.counters();
        while (!d.inFlight.empty() && d.inFlight.front().dueNs <= now) {
            Packet& p = d.inFlight.front();
            mLateness.add(now - p.dueNs);
            if (!mTarget[f]) {
                ++c.droppedNoTarget;
            } else if (sendto(mFace[1 - f].get(), p.data.data(), p.data.size(), 0,
                              reinterpret_cast<const sockaddr*>(&*mTarget[f]),
                              sizeof(sockaddr_in)) < 0) {
                ++c.droppedSend;
            } else {
                ++c.out;
                c.bytesOut += p.data.size();
            }
            d.inFlight.pop_front();
            now = nowNs();
        }
    }
}

void Relay::arm() {
    int64_t next = 0;
    for (auto& d : mDir)
        if (!d.inFlight.empty() && (next == 0 || d.inFlight.front().dueNs < next))
            next = d.inFlight.front().dueNs;
    itimerspec spec{};
    if (next != 0) {
        spec.it_value.tv_sec = next / 1000000000;
        spec.it_value.tv_nsec = next % 1000000000;
        if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;
    }
    timerfd_settime(mTimer.get(), TFD_TIMER_ABSTIME, &spec, nullptr);
}

void Relay::startStunDrop(uint64_t count, double windowSeconds, const std::string& dir,
                          int64_t now) {
    int64_t until = windowSeconds > 0 ? now + int64_t(windowSeconds * 1e9) : 0;
    if (dir != "b2a") mDir[1].pipe.dropStun(count, until);
    if (dir != "a2b") mDir[0].pipe.dropStun(count, until);
}

void Relay::command(const std::string& line) {
    std::istringstream in(line);
    std::string cmd, arg;
    in >> cmd;
    if (cmd.empty()) return;
    auto fail = [&](const std::string& why) {
        print({{"ok", false}, {"cmd", cmd}, {"error", why}});
    };
    if (cmd == "target") {
        std::string side, address;
        in >> side >> address;
        auto a = parseAddress(address);
        if ((side != "a" && side != "b") || !a) return fail("usage: target a|b IPV4:PORT");
        mTarget[side == "a" ? 0 : 1] = a;
    } else if (cmd == "drop-stun") {
        in >> arg;
        if (arg == "off") {
            for (auto& d : mDir) d.pipe.stopDroppingStun();
            mStunDropAtNs = 0;
        } else {
            char* end = nullptr;
            unsigned long long count = std::strtoull(arg.c_str(), &end, 10);
            double window = 0;
            std::string dir = "both", w;
            if (in >> w) window = std::strtod(w.c_str(), nullptr);
            in >> dir;
            if (arg.empty() || *end != '\0' || window < 0 ||
                (dir != "both" && dir != "a2b" && dir != "b2a"))
                return fail("usage: drop-stun N [SECONDS] [both|a2b|b2a] | drop-stun off");
            startStunDrop(count, window, dir, nowNs());
        }
    } else if (cmd == "blackhole") {
        in >> arg;
        if (arg != "on" && arg != "off") return fail("usage: blackhole on|off");
        mBlackhole = arg == "on";
    } else if (cmd == "loss") {
        in >> arg;
        char* end = nullptr;
        double pct = std::strtod(arg.c_str(), &end);
        if (arg.empty() || *end != '\0' || !(pct >= 0 && pct <= 100))
            return fail("usage: loss PCT");
        for (auto& d : mDir) d.pipe.setLoss(pct / 100);
    } else if (cmd == "stats") {
        json j = counters();
        j["event"] = "stats";
        return print(j);
    } else if (cmd == "quit") {
        mStop = true;  // answered by the final counters
        return;
    } else {
        return fail("unknown command");
    }
    print({{"ok", true}, {"cmd", cmd}});
}

json Relay::counters() const {
    json j;
    const char* names[2] = {"b_to_a", "a_to_b"};
    for (int f = 0; f < 2; ++f) {
        const auto& c = mDir[f].pipe.counters();
        j[names[f]] = {{"in", c.in},
                       {"out", c.out},
                       {"bytes_in", c.bytesIn},
                       {"bytes_out", c.bytesOut},
                       {"dropped_loss", c.droppedLoss},
                       {"dropped_queue", c.droppedQueue},
                       {"dropped_stun", c.droppedStun},
                       {"dropped_no_target", c.droppedNoTarget},
                       {"dropped_send", c.droppedSend},
                       {"stun", c.stun},
                       {"max_queue_bytes", c.maxQueueBytes},
                       {"in_flight", mDir[f].inFlight.size()}};
    }
    j["foreign"] = mForeign;
    j["kernel_drops"] = mKernelDrops;
    j["rt"] = mRealTime;
    j["lateness_us"] = {{"max", double(mLateness.maxNs()) / 1e3},
                        {"p99", double(mLateness.quantileNs(0.99)) / 1e3},
                        {"over_1ms", mLateness.countAtLeast(1000000)},
                        {"samples", mLateness.samples()}};
    return j;
}

int Relay::run() {
    if (mOptions.rt) {
        sched_param param{};
        param.sched_priority = mOptions.rtPriority;
        if (sched_setscheduler(0, SCHED_FIFO, &param) == 0)
            mRealTime = true;
        else
            std::fprintf(stderr,
                         "qm_udp_relay: warning: no real-time priority (%s); its lateness will "
                         "show in the counters\n",
                         std::strerror(errno));
    }
    prctl(PR_SET_TIMERSLACK, 1UL);  // wake at the due time, not up to 50 µs after it
    // No page fault in the loop: a real-time thread that waits for one is late by that much.
    if (mRealTime && mlockall(MCL_CURRENT | MCL_FUTURE) != 0)
        std::fprintf(stderr, "qm_udp_relay: warning: memory not locked (%s)\n",
                     std::strerror(errno));

    for (int f = 0; f < 2; ++f)
        if (!openFace(f)) return 1;
    mTimer = Fd(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    mSignals = Fd(signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC));
    mEpoll = Fd(epoll_create1(EPOLL_CLOEXEC));
    if (mTimer.get() < 0 || mSignals.get() < 0 || mEpoll.get() < 0) {
        std::fprintf(stderr, "qm_udp_relay: %s\n", std::strerror(errno));
        return 1;
    }
    enum : uint64_t { kFaceA, kFaceB, kTimer, kSignal, kStdin };
    auto watch = [&](int fd, uint64_t tag) {
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u64 = tag;
        return epoll_ctl(mEpoll.get(), EPOLL_CTL_ADD, fd, &e) == 0;
    };
    watch(mFace[0].get(), kFaceA);
    watch(mFace[1].get(), kFaceB);
    watch(mTimer.get(), kTimer);
    watch(mSignals.get(), kSignal);
    if (!mOptions.ignoreStdin) {
        fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK);
        if (!watch(0, kStdin)) mOptions.ignoreStdin = true;  // /dev/null and the like: no control
    }
    print(
        {{"event", "ready"}, {"a", mOptions.port[0]}, {"b", mOptions.port[1]}, {"rt", mRealTime}});

    epoll_event events[8];
    while (!mStop) {
        int n = epoll_wait(mEpoll.get(), events, 8, mOptions.busyPoll ? 0 : -1);
        if (n < 0 && errno != EINTR) break;
        deliver(nowNs());
        for (int i = 0; i < n; ++i) {
            switch (events[i].data.u64) {
                case kFaceA:
                    receive(0);
                    break;
                case kFaceB:
                    receive(1);
                    break;
                case kTimer: {
                    uint64_t expirations;
                    [[maybe_unused]] auto r = read(mTimer.get(), &expirations, sizeof expirations);
                    break;
                }
                case kSignal:
                    mStop = true;
                    break;
                case kStdin: {
                    char chunk[4096];
                    ssize_t got = read(0, chunk, sizeof chunk);
                    if (got == 0) {
                        mStop = true;
                        break;
                    }
                    if (got < 0) break;
                    mInput.append(chunk, size_t(got));
                    if (mInput.size() > 65536) mInput.clear();  // no line is that long
                    for (size_t nl; (nl = mInput.find('\n')) != std::string::npos;) {
                        command(mInput.substr(0, nl));
                        mInput.erase(0, nl + 1);
                    }
                    break;
                }
            }
        }
        deliver(nowNs());
        arm();
    }
    json j = counters();
    j["event"] = "final";
    print(j);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o = parse(argc, argv);
    auto relay = std::make_unique<Relay>(o);  // its lateness histogram is 80 KB
    return relay->run();
}

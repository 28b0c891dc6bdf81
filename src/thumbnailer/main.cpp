// quillmere-thumbnailer: the node's media decoder, a process of its own. The node starts it with
// a socket as descriptor 3 and sends it one file at a time (ThumbnailerProtocol.h); it confines
// itself before it reads the first request, so a file that takes over a decoder finds neither
// the network nor a file it could change, and a crash or a hang costs that file's preview only.
// Usage (by the node): quillmere-thumbnailer --time-limit-ms N --max-pixels N
//                      --max-video-pixels N --memory-mb N
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "thumbnailer/Sandbox.h"
#include "thumbnailer/ThumbnailRender.h"
#include "thumbnailer/ThumbnailerProtocol.h"

using namespace thumbnailer;

namespace {

bool Answer(const std::string& line) {
    const std::string text = line.substr(0, kMaxMessage - 1) + "\n";
    return ::send(kHelperSocket, text.data(), text.size(), MSG_NOSIGNAL) >= 0;
}

std::string Outcome(int rc) {
    return rc >= 0 ? "done" : std::string("refused (") + std::strerror(errno) + ")";
}

// The faults the tests make a helper act out, chosen by the source's name (see the protocol).
// Returns the answer to give, or "" for a file to render as usual.
std::string ActOut(const std::string& testDir, const std::string& name) {
    if (testDir.empty() || name.rfind("qmtest-", 0) != 0) return "";
    if (name.rfind("qmtest-abort", 0) == 0) std::abort();
    if (name.rfind("qmtest-hang", 0) == 0)
        for (;;) ::pause();
    if (name.rfind("qmtest-socket", 0) == 0) {
        std::string report = "no test socket:";
        const int local = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        report += " unix socket " + Outcome(local);
        if (local >= 0) {
            sockaddr_un to{};
            to.sun_family = AF_UNIX;
            std::snprintf(to.sun_path, sizeof to.sun_path, "%s/listen.sock", testDir.c_str());
            report += ", connect " +
                      Outcome(::connect(local, reinterpret_cast<sockaddr*>(&to), sizeof to));
        }
        int port = 0;
        std::ifstream(testDir + "/port") >> port;
        const int inet = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        report += ", inet socket " + Outcome(inet);
        if (inet >= 0) {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(uint16_t(port));
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            report += ", connect " +
                      Outcome(::connect(inet, reinterpret_cast<sockaddr*>(&to), sizeof to));
        }
        return report;
    }
    if (name.rfind("qmtest-write-outside", 0) == 0) {
        const std::string victim = testDir + "/victim";
        std::string report = "no test write-outside:";
        report += " open " + Outcome(::open((testDir + "/outside").c_str(),
                                            O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        report += ", open victim " + Outcome(::open(victim.c_str(), O_RDWR | O_CLOEXEC));
        report += ", rename " + Outcome(::rename(victim.c_str(), (testDir + "/renamed").c_str()));
        report += ", unlink " + Outcome(::unlink(victim.c_str()));
        report += ", mkdir " + Outcome(::mkdir((testDir + "/made").c_str(), 0755));
        return report;
    }
    return "";
}

struct Request {
    int size = 0;
    std::string name;
    int source = -1;
    int output = -1;
    ~Request() {
        if (source >= 0) ::close(source);
        if (output >= 0) ::close(output);
    }
};

// The next request; false at the end (the node closed its end, or sent what is not a request).
bool Receive(Request& request) {
    char text[kMaxMessage];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 2)];
    iovec io{text, sizeof text - 1};
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do {
        n = ::recvmsg(kHelperSocket, &msg, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    text[n] = '\0';
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        int fds[2] = {-1, -1};
        std::memcpy(fds, CMSG_DATA(c), sizeof(int) * std::min<size_t>(count, 2));
        if (count == 2) {
            request.source = fds[0];
            request.output = fds[1];
        } else {
            for (size_t i = 0; i < std::min<size_t>(count, 2); ++i) ::close(fds[i]);
        }
    }
    char* rest = nullptr;
    request.size = int(std::strtol(text, &rest, 10));
    if (rest != nullptr && *rest == ' ') request.name = rest + 1;
    return (msg.msg_flags & MSG_CTRUNC) == 0 && request.source >= 0;
}

long long Number(int argc, char** argv, const char* option, long long fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], option) == 0) return std::atoll(argv[i + 1]);
    return fallback;
}
}  // namespace

int main(int argc, char** argv) {
    CloseInherited(kHelperSocket);
    RenderLimits limits;
    limits.timeLimit =
        std::chrono::milliseconds(Number(argc, argv, "--time-limit-ms", limits.timeLimit.count()));
    limits.maxPixels = Number(argc, argv, "--max-pixels", limits.maxPixels);
    limits.maxVideoPixels = Number(argc, argv, "--max-video-pixels", limits.maxVideoPixels);
    SandboxLimits sandbox;
    sandbox.memoryBytes = uint64_t(Number(argc, argv, "--memory-mb", 0)) << 20;
    const char* test = std::getenv(kTestVariable);
    const std::string testDir = test != nullptr ? test : "";

    std::string why;
    if (!StartLibraries(argv[0], why) || !EnterSandbox(sandbox, why)) {
        Answer("no " + why);
        return 1;
    }
    // The CPU a file may take, over all threads: its wall time and a second more.
    const unsigned cpuSeconds = unsigned((limits.timeLimit.count() + 999) / 1000) + 1;
    for (;;) {
        Request request;
        if (!Receive(request)) return 0;
        std::string answer = ActOut(testDir, request.name);
        if (answer.empty()) {
            LimitCpu(cpuSeconds);
            answer = RenderThumbnail(limits, request.source, request.name, request.output,
                                     request.size, why)
                         ? "ok"
                         : "no " + why;
        }
        if (!Answer(answer)) return 0;
    }
}

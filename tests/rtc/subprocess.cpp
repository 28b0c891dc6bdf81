/*
 * Starts a child program with its standard input and output on pipes and talks to it line by line
 * under time limits. The constructor forks and keeps the parent's pipe ends; readLine collects
 * output in a buffer that outlives the call, and waitFor is built on it. Also here are a SHA-256
 * helper and a set of spinning processes that keep the CPU busy.
 */
#include "subprocess.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace rtctest {

Subprocess::Subprocess(const std::vector<std::string>& argv) {
    int in[2], out[2];
    // Close-on-exec keeps the spare pipe ends out of the started program, which would otherwise
    // hold its own input open and never see it end. The dup2 copies do not inherit the flag.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    mPid = fork();
    if (mPid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached only if execvp fails. Unlike exit, _exit does not run the parent's exit handlers
        // or flush its copied output buffers.
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    mIn = in[1];
    mOut = out[0];
}

Subprocess::~Subprocess() {
    kill();
    if (mIn >= 0) close(mIn);
    if (mOut >= 0) close(mOut);
}

void Subprocess::kill() {
    if (mPid > 0) {
        ::kill(mPid, SIGKILL);
        int status;
        waitpid(mPid, &status, 0);
        // Makes a second call, such as the destructor's, do nothing instead of signalling a pid
        // that may be reused.
        mPid = -1;
    }
}

bool Subprocess::writeLine(const std::string& line) {
    std::string data = line + "\n";
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(mIn, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

std::optional<std::string> Subprocess::readLine(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // One read may bring several lines, so the buffer is searched before the deadline is
        // checked.
        size_t nl = mBuffer.find('\n');
        if (nl != std::string::npos) {
            std::string line = mBuffer.substr(0, nl);
            mBuffer.erase(0, nl + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{mOut, POLLIN, 0};
        int r = poll(&p, 1, int(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return std::nullopt;
        char buf[65536];
        ssize_t n = read(mOut, buf, sizeof buf);
        if (n <= 0) return std::nullopt;
        mBuffer.append(buf, size_t(n));
    }
}

std::optional<std::string> Subprocess::waitFor(const std::string& prefix,
                                               std::chrono::milliseconds timeout) {
    // One deadline covers all lines read; those without the prefix are discarded.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto line = readLine(left);
        if (!line) return std::nullopt;
        if (line->compare(0, prefix.size(), prefix) == 0) return line;
    }
}

std::string nodeModulesDir() {
    return std::string(QM_SOURCE_DIR) + "/tools/node_modules";
}

std::string sha256Hex(const void* data, size_t size) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data, size, md, &len, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

BusyLoad::BusyLoad(unsigned processes) {
    for (unsigned i = 0; i < processes; ++i) {
        pid_t pid = fork();
        // The child never leaves this loop; the empty asm keeps the compiler from removing it.
        if (pid == 0)
            for (;;) asm volatile("" ::: "memory");
        if (pid > 0) mPids.push_back(pid);
    }
}

BusyLoad::~BusyLoad() {
    // All are signalled before the first wait, so none spins on meanwhile.
    for (pid_t pid : mPids) ::kill(pid, SIGKILL);
    for (pid_t pid : mPids) waitpid(pid, nullptr, 0);
}

}  // namespace rtctest

// A child process driven over its stdin/stdout, for tests that talk to Node.js peers.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace rtctest {

class Subprocess {
public:
    explicit Subprocess(const std::vector<std::string>& argv);
    ~Subprocess();  // kills the child if it still runs
    Subprocess(const Subprocess&) = delete;
    Subprocess& operator=(const Subprocess&) = delete;

    bool writeLine(const std::string& line);
    // Next line of the child's stdout, or nullopt on timeout or end of output.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout);
    // Reads lines until one starts with prefix; returns it (nullopt on timeout).
    std::optional<std::string> waitFor(const std::string& prefix,
                                       std::chrono::milliseconds timeout);
    void kill();
    int pid() const { return mPid; }

private:
    int mPid = -1;
    int mIn = -1;
    int mOut = -1;
    std::string mBuffer;
};

// Processes that keep as many cores busy as they are while they live, so that the threads of a
// test get descheduled at any point.
class BusyLoad {
public:
    explicit BusyLoad(unsigned processes);
    ~BusyLoad();
    BusyLoad(const BusyLoad&) = delete;
    BusyLoad& operator=(const BusyLoad&) = delete;

private:
    std::vector<int> mPids;
};

std::string nodeModulesDir();  // tools/node_modules of the source tree
std::string sha256Hex(const void* data, size_t size);

}  // namespace rtctest

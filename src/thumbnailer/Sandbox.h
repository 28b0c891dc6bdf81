// The thumbnailer's confinement, entered once before it reads a request: no new privileges, a
// seccomp filter that refuses the network and every change to the file system, and limits on
// memory, output size and core dumps. The output descriptors it is given are what it may write.
#pragma once

#include <cstdint>
#include <string>

namespace thumbnailer {

struct SandboxLimits {
    uint64_t memoryBytes = 0;  // address space; 0: none set
};

// Closes every descriptor above keep: whatever the node's process held without close-on-exec
// (sockets among them). First thing of all, before a library opens descriptors of its own.
void CloseInherited(int keep);

// Confines the process. False with why when the kernel refuses a step: the helper then must not
// go on.
bool EnterSandbox(const SandboxLimits& limits, std::string& why);

// Bounds the CPU time from now on: cpuSeconds more, counted over every thread. Raised again for
// each file.
void LimitCpu(unsigned cpuSeconds);

}  // namespace thumbnailer

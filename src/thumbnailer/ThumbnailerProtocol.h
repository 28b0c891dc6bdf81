// What the node and its thumbnailer helper say to each other. The helper runs with a
// SOCK_SEQPACKET socket as descriptor kHelperSocket; each request is one message whose text is
// "<size> <name>" and which carries two descriptors (SCM_RIGHTS): the source, open read-only, and
// the output, an empty file open for writing. The answer is one message of one line: "ok", or
// "no " and the reason. The helper ends when the node closes its end.
#pragma once

#include <cstddef>

namespace thumbnailer {

inline constexpr int kHelperSocket = 3;
// A request's text: the size and a file name of at most 255 bytes; an answer: a reason.
inline constexpr size_t kMaxMessage = 1024;

// The helper's name, and where it lies relative to the node when installed.
inline constexpr const char* kHelperName = "quillmere-thumbnailer";

// Set in the helper's environment (to a scratch folder), this makes a helper act out a fault on
// a source whose name starts with "qmtest-abort", "qmtest-hang", "qmtest-socket" or
// "qmtest-write-outside", for the tests of what a failing helper costs. The folder is where the
// socket and write attempts aim: "listen.sock", "port" (a TCP port on 127.0.0.1), "victim".
inline constexpr const char* kTestVariable = "QM_THUMBNAILER_TEST";

}  // namespace thumbnailer

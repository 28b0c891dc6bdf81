// Where the log goes, chosen once at start by the front end: the console (the journal when
// stderr is the journal, else stderr) and, when asked for, a log file that takes every level.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/Log.h"

namespace Log {

struct Options {
    std::string file;      // "" for none; appended to
    bool journal = false;  // stderr is the journal: entries carry their priority, no time stamp
    bool verbose = false;  // the console takes every level, not only warnings and above
};

// The console's least severe level: the journal keeps notices as well, since it shows each
// entry's priority and lets its reader filter; a terminal shows warnings and above.
Level ConsoleLevel(const Options& options);

// How many lines the console shows: a steady rate with a burst above it. A peer can make the
// node refuse thousands of requests a second, and each refusal is a warning; the console (a
// terminal, the journal) shows the first ones and says how many it left out, and the log file,
// when asked for, keeps them all.
class ConsoleBudget {
public:
    static constexpr int kPerSecond = 50;
    static constexpr int kBurst = 200;

    // Whether a line at nowMs (a monotonic clock) is shown; held is then the number of lines
    // left out since the last one shown.
    bool Take(int64_t nowMs, uint64_t& held);

private:
    std::mutex mLock;  // lines come from every thread
    double mTokens = kBurst;
    int64_t mLastMs = -1;
    uint64_t mHeld = 0;
};

// Installs the outputs for as long as it lives; a second one replaces the first.
class Outputs {
public:
    // False (and why in error) when the log file cannot be opened; nothing is installed then.
    bool Open(const Options& options, std::string& error);
    ~Outputs();

private:
    bool mInstalled = false;
};

// One line on the console, as the outputs write it: to the journal with its priority, else to
// stderr, with a time stamp in front when stamp is true.
void PrintConsole(Level level, std::string_view line, bool journal, bool stamp = true);

}  // namespace Log

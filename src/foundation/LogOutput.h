// Where the log goes, chosen once at start by the front end: the console (the journal when
// stderr is the journal, else stderr) and, when asked for, a log file that takes every level.
#pragma once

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

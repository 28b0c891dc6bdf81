#include "foundation/LogOutput.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>

#include "foundation/StringUtil.h"

namespace Log {

namespace {

struct File {
    std::mutex lock;  // lines come from every thread
    std::ofstream out;
};

// The journal's priorities (syslog(3)): LOG_ERR 3 to LOG_DEBUG 7.
int Priority(Level level) {
    return 3 + static_cast<int>(level);
}

void WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return;  // a closed stderr is no reason to stop
        done += static_cast<size_t>(n);
    }
}

// Messages often end in their own line feed; one per line is enough.
std::string_view OneLine(std::string_view line) {
    while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    return line;
}

}  // namespace

Level ConsoleLevel(const Options& options) {
    if (options.verbose) return Level::Debug;
    return options.journal ? Level::Notice : Level::Warning;
}

void PrintConsole(Level level, std::string_view line, bool journal, bool stamp) {
    if (journal) {
        // Through the journal's syslog socket: the entry keeps its priority, and the journal
        // stamps it itself.
        const std::string text(OneLine(line));
        syslog(LOG_USER | Priority(level), "%s", text.c_str());
        return;
    }
    std::string text;
    if (stamp) {
        text = StringUtil::TimeNow() + "  ";
    }
    text.append(OneLine(line)).push_back('\n');
    // One write per line, so that lines of two threads never mix.
    WriteAll(STDERR_FILENO, text);
}

bool Outputs::Open(const Options& options, std::string& error) {
    std::shared_ptr<File> file;
    if (!options.file.empty()) {
        file = std::make_shared<File>();
        file->out.open(options.file, std::ios::app);
        if (!file->out) {
            error = "cannot open log file " + options.file;
            return false;
        }
    }
    // Entries carry the node's name and process id whatever the binary is called.
    if (options.journal) openlog("quillmere-node", LOG_PID, LOG_USER);
    const Level console = ConsoleLevel(options);
    const bool journal = options.journal;
    SetOutput(
        [file, console, journal](Level level, std::string_view line) {
            if (level <= console)
                PrintConsole(level,
                             journal ? std::string(line)
                                     : std::string(Mark(level)) + " " + std::string(line),
                             journal);
            if (!file) return;
            const std::string text =
                StringUtil::TimeNow() + " " + Mark(level) + " " + std::string(OneLine(line)) + "\n";
            std::lock_guard lock(file->lock);
            file->out << text;
            file->out.flush();
        },
        file ? Level::Debug : console);
    mInstalled = true;
    return true;
}

Outputs::~Outputs() {
    if (mInstalled) SetOutput({}, Level::Debug);
}

}  // namespace Log

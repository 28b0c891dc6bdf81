#include "foundation/LogOutput.h"

#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>

#include "foundation/StringUtil.h"
#include "foundation/Thread.h"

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

bool ConsoleBudget::Take(int64_t nowMs, uint64_t& held) {
    std::lock_guard lock(mLock);
    if (mLastMs >= 0 && nowMs > mLastMs)
        mTokens = std::min<double>(kBurst, mTokens + (nowMs - mLastMs) * kPerSecond / 1000.0);
    mLastMs = std::max(mLastMs, nowMs);
    if (mTokens < 1) {
        ++mHeld;
        return false;
    }
    mTokens -= 1;
    held = mHeld;
    mHeld = 0;
    return true;
}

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
    // --verbose asks for every line.
    auto budget = options.verbose ? nullptr : std::make_shared<ConsoleBudget>();
    SetOutput(
        [file, console, journal, budget](Level level, std::string_view line) {
            uint64_t held = 0;
            if (level <= console &&
                (!budget || budget->Take(static_cast<int64_t>(BootTimeMs()), held))) {
                const auto marked = [journal](Level l, std::string_view text) {
                    return journal ? std::string(text)
                                   : std::string(Mark(l)) + " " + std::string(text);
                };
                if (held > 0)
                    PrintConsole(
                        Level::Warning,
                        marked(Level::Warning, "Log:: " + std::to_string(held) +
                                                   " lines not shown here (more than " +
                                                   std::to_string(ConsoleBudget::kPerSecond) +
                                                   " a second)"),
                        journal);
                PrintConsole(level, marked(level, line), journal);
            }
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

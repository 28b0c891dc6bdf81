// quillmere-node: --headless, the daemon for a home server or a desktop's tray; without it, the
// tray front end (quillmere-tray, which this program becomes); or a command to a running node.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cli/NodeCommand.h"
#include "cli/NodeOptions.h"
#include "cli/SignInCommand.h"
#include "foundation/Log.h"
#include "foundation/LogOutput.h"
#include "foundation/Memory.h"
#include "frontend/headless/HeadlessApp.h"
#include "frontend/headless/Journal.h"
#include "platform/NetworkStatusLinux.h"
#include "platform/PlatformDirs.h"
#include "platform/ThumbnailUtilsLinux.h"
#include "rtc/global.hpp"
#include "service/ServiceCore.h"

namespace {

Log::Level LevelOf(rtc::LogLevel level) {
    switch (level) {
        case rtc::LogLevel::Fatal:
        case rtc::LogLevel::Error:
            return Log::Level::Error;
        case rtc::LogLevel::Warning:
            return Log::Level::Warning;
        case rtc::LogLevel::Info:
            return Log::Level::Info;
        default:
            return Log::Level::Debug;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // The commands to a running node: a short-lived client, which Ctrl-C ends as usual.
    if (argc > 1 && NodeCommand::IsCommand(argv[1])) {
        std::string out, err;
        const int code =
            NodeCommand::Run(std::vector<std::string>(argv + 1, argv + argc), out, err);
        std::fputs(out.c_str(), stdout);
        std::fputs(err.c_str(), stderr);
        return code;
    }

    Memory::MapLargeBlocks();

    // SIGINT and SIGTERM are taken by one waiting thread of the front end; block them before any
    // thread starts, so that every thread inherits the mask and none dies of them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    if (argc > 1 && std::string(argv[1]) == "sign-in") {
        std::string out, err;
        const int code = SignInCommand::Run(std::vector<std::string>(argv + 2, argv + argc),
                                            PlatformDirs::getAppDataDir(),
                                            PlatformDirs::getDocumentsDir(), out, err);
        std::fputs(out.c_str(), stdout);
        std::fputs(err.c_str(), stderr);
        return code;
    }

    NodeOptions options;
    {
        std::string out, err;
        const int code =
            NodeOptions::Parse(std::vector<std::string>(argv + 1, argv + argc), options, out, err);
        std::fputs(out.c_str(), stdout);
        std::fputs(err.c_str(), stderr);
        if (code >= 0) return code;
    }
    if (!options.headless) {
        // The desktop run is the tray's, a program of its own that links the toolkit this one
        // never maps; it starts a daemon of this program or attaches to a running one. The same
        // process goes on as the tray, with the same arguments (and the stop signals blocked).
        const std::string tray = PlatformDirs::HelperProgram("quillmere-tray");
        if (tray.empty()) {
            std::fputs("quillmere-node: this build has no tray front end; run it with --headless\n",
                       stderr);
            return 64;
        }
        std::vector<char*> trayArgs(argv, argv + argc + 1);
        trayArgs[0] = const_cast<char*>(tray.c_str());
        ::execv(tray.c_str(), trayArgs.data());
        std::fprintf(stderr, "quillmere-node: cannot start %s: %s\n", tray.c_str(),
                     std::strerror(errno));
        return 69;
    }
    if (options.gatewayUrl.empty()) options.gatewayUrl = ServiceCore::BuildGatewayUrl();

    options.log.journal = Journal::StderrIsJournal();
    Log::Outputs logOutputs;
    std::string logError;
    if (!logOutputs.Open(options.log, logError)) {
        std::fprintf(stderr, "quillmere-node: %s\n", logError.c_str());
        return 64;
    }
    // The transport's lines join the node's: its warnings always, its course with --verbose.
    rtc::InitLogger(
        options.log.verbose ? rtc::LogLevel::Debug : rtc::LogLevel::Warning,
        [](rtc::LogLevel level, std::string line) { Log::Write(LevelOf(level), "rtc: ", line); });

    const char* statusFile = std::getenv("QUILLMERE_NETWORK_STATUS_FILE");
    NetworkStatusLinux network(statusFile ? statusFile : "");

    ThumbnailUtilsLinux thumbnails;
    ServiceCore::Settings settings{options.gatewayUrl, PlatformDirs::getAppDataDir(),
                                   options.appDir, &network, &thumbnails};
    // Whole numbers up to a bound; anything else keeps the default.
    auto number = [](const char* var, long max, long& out) {
        const char* text = std::getenv(var);
        if (text == nullptr) return false;
        char* end = nullptr;
        const long value = std::strtol(text, &end, 10);
        if (end == text || *end != '\0' || value < 0 || value > max) return false;
        out = value;
        return true;
    };
    if (long ms = 0; number("QUILLMERE_INDEX_SETTLE_MS", 60000, ms))
        settings.indexSettleMs = static_cast<int>(ms);
    if (long n = 0; number("QUILLMERE_INDEX_MAX_WATCHES", 1 << 20, n))
        settings.indexMaxWatches = static_cast<size_t>(n);
    auto app = std::make_shared<HeadlessApp>(settings);
    const int code = app->Run();
    // The transport's threads may still log while the process ends.
    rtc::InitLogger(rtc::LogLevel::Warning, nullptr);
    return code;
}

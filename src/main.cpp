// quillmere-node: the tray front end, or --headless for a home server without a desktop.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cli/NodeCommand.h"
#include "cli/SignInCommand.h"
#include "cli/Usage.h"
#include "foundation/Log.h"
#include "foundation/LogOutput.h"
#include "foundation/Version.h"
#include "frontend/headless/HeadlessApp.h"
#include "frontend/headless/Journal.h"
#ifdef QM_HAVE_TRAY
#include "frontend/gtk/AppDelegate.h"
#endif
#include "gateway/GatewayUrl.h"
#include "platform/NetworkStatusLinux.h"
#include "platform/PlatformDirs.h"
#include "platform/ThumbnailUtilsLinux.h"
#include "rtc/global.hpp"
#include "service/ServiceCore.h"

namespace {

void usage(FILE* out) {
    std::fputs(Usage::HelpText().c_str(), out);
}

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

    bool headless = false;
    std::string gatewayUrl = ServiceCore::BuildGatewayUrl();
    std::string appDir;
    Log::Options logOptions;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](std::string& into) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "quillmere-node: %s needs a value\n", arg.c_str());
                std::exit(64);
            }
            into = argv[++i];
        };
        if (arg == "--headless") {
            headless = true;
        } else if (arg == "--gateway-url") {
            value(gatewayUrl);
            const std::string problem = GatewayUrl::Problem(gatewayUrl);
            if (!problem.empty()) {
                std::fprintf(stderr, "quillmere-node: --gateway-url %s: %s\n", gatewayUrl.c_str(),
                             problem.c_str());
                return 64;
            }
        } else if (arg == "--app-dir") {
            value(appDir);
        } else if (arg == "--log-file") {
            value(logOptions.file);
        } else if (arg == "--verbose") {
            logOptions.verbose = true;
        } else if (arg == "--version") {
            std::printf("quillmere-node %s (build %s)\n", Version::kPackage, Version::kBuild);
            return 0;
        } else if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        } else {
            std::fprintf(stderr, "quillmere-node: unknown argument %s\n", arg.c_str());
            usage(stderr);
            return 64;
        }
    }

    logOptions.journal = Journal::StderrIsJournal();
    Log::Outputs logOutputs;
    std::string logError;
    if (!logOutputs.Open(logOptions, logError)) {
        std::fprintf(stderr, "quillmere-node: %s\n", logError.c_str());
        return 64;
    }
    // The transport's lines join the node's: its warnings always, its course with --verbose.
    rtc::InitLogger(
        logOptions.verbose ? rtc::LogLevel::Debug : rtc::LogLevel::Warning,
        [](rtc::LogLevel level, std::string line) { Log::Write(LevelOf(level), "rtc: ", line); });

    const char* statusFile = std::getenv("QUILLMERE_NETWORK_STATUS_FILE");
    NetworkStatusLinux network(statusFile ? statusFile : "");

    ThumbnailUtilsLinux thumbnails;
    ServiceCore::Settings settings{gatewayUrl, PlatformDirs::getAppDataDir(), appDir, &network,
                                   &thumbnails};
    int code;
    if (headless) {
        auto app = std::make_shared<HeadlessApp>(settings);
        code = app->Run();
    } else {
#ifdef QM_HAVE_TRAY
        if (!gtk_init_check(&argc, &argv)) {
            std::fputs(
                "quillmere-node: no desktop session to show the tray in; run it with --headless\n",
                stderr);
            code = 64;
        } else {
            AppDelegate app(settings);
            code = app.Run(argc, argv);
        }
#else
        std::fputs("quillmere-node: this build has no tray front end; run it with --headless\n",
                   stderr);
        code = 64;
#endif
    }
    // The transport's threads may still log while the process ends.
    rtc::InitLogger(rtc::LogLevel::Warning, nullptr);
    return code;
}

// quillmere-node: the tray front end, or --headless for a home server without a desktop.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cli/SignInCommand.h"
#include "cli/Usage.h"
#include "foundation/Log.h"
#include "foundation/Version.h"
#include "frontend/headless/HeadlessApp.h"
#ifdef QM_HAVE_TRAY
#include "frontend/gtk/AppDelegate.h"
#endif
#include "gateway/GatewayUrl.h"
#include "platform/HSLinuxUtils.h"
#include "platform/NetworkStatusLinux.h"
#include "platform/ThumbnailUtilsLinux.h"
#include "service/BramblecoveService.h"

namespace {

void usage(FILE* out) { std::fputs(Usage::HelpText().c_str(), out); }

}  // namespace

int main(int argc, char** argv) {
    // SIGINT and SIGTERM are taken by one waiting thread of the front end; block them before any
    // thread starts, so that every thread inherits the mask and none dies of them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    if (argc > 1 && std::string(argv[1]) == "sign-in") {
        std::string out, err;
        const int code = SignInCommand::Run(std::vector<std::string>(argv + 2, argv + argc), HSLinuxUtils::getAppDataDir(),
                                            HSLinuxUtils::getDocumentsDir(), out, err);
        std::fputs(out.c_str(), stdout);
        std::fputs(err.c_str(), stderr);
        return code;
    }

    bool headless = false;
    std::string gatewayUrl = BramblecoveService::BuildGatewayUrl();
    std::string appDir;
    std::string logFile;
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
                std::fprintf(stderr, "quillmere-node: --gateway-url %s: %s\n", gatewayUrl.c_str(), problem.c_str());
                return 64;
            }
        } else if (arg == "--app-dir") {
            value(appDir);
        } else if (arg == "--log-file") {
            value(logFile);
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

    std::shared_ptr<std::ofstream> log;
    if (!logFile.empty()) {
        log = std::make_shared<std::ofstream>(logFile, std::ios::app);
        if (!*log) {
            std::fprintf(stderr, "quillmere-node: cannot open log file %s\n", logFile.c_str());
            return 64;
        }
        auto lock = std::make_shared<std::mutex>();
        Log::SetSink([log, lock](std::string_view line) {
            std::lock_guard l(*lock);
            // Messages often end in their own line feed; one per line is enough.
            while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
            *log << line << '\n';
            log->flush();
        });
    }

    const char* statusFile = std::getenv("QUILLMERE_NETWORK_STATUS_FILE");
    NetworkStatusLinux network(statusFile ? statusFile : "");

    ThumbnailUtilsLinux thumbnails;
    BramblecoveService::Settings settings{gatewayUrl, HSLinuxUtils::getAppDataDir(), appDir, &network,
                                          &thumbnails};
    int code;
    if (headless) {
        auto app = std::make_shared<HeadlessApp>(settings);
        code = app->Run();
    } else {
#ifdef QM_HAVE_TRAY
        if (!gtk_init_check(&argc, &argv)) {
            std::fputs("quillmere-node: no desktop session to show the tray in; run it with --headless\n", stderr);
            code = 64;
        } else {
            AppDelegate app(settings);
            code = app.Run(argc, argv);
        }
#else
        std::fputs("quillmere-node: this build has no tray front end; run it with --headless\n", stderr);
        code = 64;
#endif
    }
    Log::SetSink({});
    return code;
}

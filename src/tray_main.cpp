// quillmere-tray: the tray front end of the desktop, which `quillmere-node` becomes when it runs
// without --headless (the same arguments). It shows the node's daemon of this session, starting
// one when none runs: systemd's user unit when the user enabled it, else its own
// (`quillmere-node --headless` with these arguments).
#include <gtk/gtk.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli/NodeOptions.h"
#include "foundation/LogOutput.h"
#include "frontend/gtk/AppDelegate.h"
#include "frontend/headless/Journal.h"
#include "platform/PlatformDirs.h"
#include "store/Account.h"

int main(int argc, char** argv) {
    // SIGINT and SIGTERM take the Quit path on the main loop (a signalfd): blocked in every thread.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    const std::vector<std::string> args(argv + 1, argv + argc);
    NodeOptions options;
    std::string out, err;
    const int code = NodeOptions::Parse(args, options, out, err);
    std::fputs(out.c_str(), stdout);
    std::fputs(err.c_str(), stderr);
    if (code >= 0) return code;

    options.log.journal = Journal::StderrIsJournal();
    Log::Outputs logOutputs;
    std::string logError;
    if (!logOutputs.Open(options.log, logError)) {
        std::fprintf(stderr, "quillmere-node: %s\n", logError.c_str());
        return 64;
    }
    if (!gtk_init_check(&argc, &argv)) {
        std::fputs(
            "quillmere-node: no desktop session to show the tray in; run it with --headless\n",
            stderr);
        return 64;
    }
    // The daemon gets the tray's options as they came, so it writes the same log file and serves
    // the same application folder.
    TrayController::Daemon daemon{PlatformDirs::NodeProgram(),
                                  {"--headless"},
                                  options.gatewayUrl.empty() && options.appDir.empty()};
    daemon.args.insert(daemon.args.end(), args.begin(), args.end());
    AppDelegate app(Account::AppDir(PlatformDirs::getAppDataDir(), options.appDir),
                    std::move(daemon));
    return app.Run(argc, argv);
}

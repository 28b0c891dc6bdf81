#include "cli/SignInCommand.h"

#include <filesystem>

#include "cli/Usage.h"
#include "store/ServerSignIn.h"

namespace SignInCommand {

int Run(const std::vector<std::string>& args, const std::string& appDataDir,
        const std::string& documentsDir, std::string& out, std::string& err) {
    ServerSignIn::Request request;
    std::string appDir;
    bool haveCcode = false, haveMobile = false, haveName = false;
    auto bad = [&](const std::string& why) {
        err += "quillmere-node sign-in: " + why + "\n";
        return 64;
    };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h") {
            out += Usage::HelpText();
            return 0;
        }
        std::string* into = arg == "--ccode"             ? &request.ccode
                            : arg == "--mobile"          ? &request.mobile
                            : arg == "--name"            ? &request.name
                            : arg == "--collections-dir" ? &request.collectionsDir
                            : arg == "--app-dir"         ? &appDir
                                                         : nullptr;
        if (!into) return bad("unknown argument " + arg + " (see quillmere-node --help)");
        if (i + 1 >= args.size()) return bad(arg + " needs a value");
        *into = args[++i];
        haveCcode = haveCcode || arg == "--ccode";
        haveMobile = haveMobile || arg == "--mobile";
        haveName = haveName || arg == "--name";
    }
    if (!haveCcode || !haveMobile) return bad("--ccode and --mobile name the account to sign in");
    // "+91" is how people write a country code; the record holds the digits.
    if (!request.ccode.empty() && request.ccode[0] == '+') request.ccode.erase(0, 1);
    for (const std::string& problem :
         {ServerSignIn::CcodeProblem(request.ccode), ServerSignIn::MobileProblem(request.mobile),
          haveName ? ServerSignIn::NameProblem(request.name) : std::string()})
        if (!problem.empty()) return bad(problem);
    std::error_code ec;
    if (!request.collectionsDir.empty()) {
        // The node runs from another working folder: the registry keeps an absolute path.
        request.collectionsDir =
            std::filesystem::absolute(request.collectionsDir, ec).lexically_normal().string();
        if (ec) return bad("--collections-dir " + request.collectionsDir + ": " + ec.message());
        while (request.collectionsDir.size() > 1 && request.collectionsDir.back() == '/')
            request.collectionsDir.pop_back();
    }
    if (appDir.empty()) appDir = appDataDir + "/Quillmere/";
    if (appDir.back() != '/') appDir += '/';
    request.appDir = appDir;
    request.defaultCollectionsDir = documentsDir + "/Quillmere";

    std::string report;
    const bool ok = ServerSignIn::Run(request, report);
    if (!ok) {
        err += "quillmere-node sign-in: " + report;
        return 1;
    }
    out += report;
    out +=
        "Start the node: systemctl --user enable --now quillmere-node (or quillmere-node "
        "--headless); "
        "then authorise it from the account's phone.\n";
    return 0;
}

}  // namespace SignInCommand

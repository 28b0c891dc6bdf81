#include "cli/NodeOptions.h"

#include "cli/Usage.h"
#include "foundation/Version.h"
#include "gateway/GatewayUrl.h"

int NodeOptions::Parse(const std::vector<std::string>& args, NodeOptions& options, std::string& out,
                       std::string& err) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        auto value = [&](std::string& into) {
            if (i + 1 >= args.size()) {
                err += "quillmere-node: " + arg + " needs a value\n";
                return false;
            }
            into = args[++i];
            return true;
        };
        if (arg == "--headless") {
            options.headless = true;
        } else if (arg == "--gateway-url") {
            if (!value(options.gatewayUrl)) return 64;
            const std::string problem = GatewayUrl::Problem(options.gatewayUrl);
            if (!problem.empty()) {
                err +=
                    "quillmere-node: --gateway-url " + options.gatewayUrl + ": " + problem + "\n";
                return 64;
            }
        } else if (arg == "--app-dir") {
            if (!value(options.appDir)) return 64;
        } else if (arg == "--log-file") {
            if (!value(options.log.file)) return 64;
        } else if (arg == "--verbose") {
            options.log.verbose = true;
        } else if (arg == "--version") {
            out += std::string("quillmere-node ") + Version::kPackage + " (build " +
                   Version::kBuild + ")\n";
            return 0;
        } else if (arg == "--help" || arg == "-h") {
            out += Usage::HelpText();
            return 0;
        } else {
            err += "quillmere-node: unknown argument " + arg + "\n" + Usage::HelpText();
            return 64;
        }
    }
    return -1;
}

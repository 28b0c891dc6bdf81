// The options of a node run (`quillmere-node [--headless] [options]`), read once by the node and
// again by the tray program it hands the desktop run to, which passes them on to its daemon.
#pragma once

#include <string>
#include <vector>

#include "foundation/LogOutput.h"

struct NodeOptions {
    bool headless = false;
    std::string gatewayUrl;  // "" when not given: the build's own
    std::string appDir;      // "" when not given: the desktop client's folder
    Log::Options log;

    // Reads the arguments after the program's name. -1: run with them; otherwise the exit code to
    // end with at once, with what to print in out and err (--help and --version give 0, a usage
    // error 64).
    static int Parse(const std::vector<std::string>& args, NodeOptions& options, std::string& out,
                     std::string& err);
};

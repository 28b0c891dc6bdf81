// quillmere-node sign-in: signs a home server in without the desktop client (the sign-in record
// and the host registry), then exits.
#pragma once

#include <string>
#include <vector>

namespace SignInCommand {

// args: the words after "sign-in". appDataDir: the per-user application-data folder (the
// application folder is below it unless --app-dir names one); documentsDir: where the default
// collections folder lies. out and err receive the lines to print. Returns the exit code: 0
// signed in, 1 refused or not written, 64 bad arguments.
int Run(const std::vector<std::string>& args, const std::string& appDataDir,
        const std::string& documentsDir, std::string& out, std::string& err);

}  // namespace SignInCommand

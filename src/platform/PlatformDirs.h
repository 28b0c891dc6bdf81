// Per-user folders on Linux, and where the node's programs lie.
#pragma once

#include <string>

class PlatformDirs {
public:
    // $XDG_CONFIG_HOME, else ~/.config (where the desktop client keeps its data).
    static std::string getAppDataDir();
    // The XDG documents folder, else the home folder.
    static std::string getDocumentsDir();

    // A program of the node's beside this one (a build tree), else in the package's helper
    // folder relative to this program's folder ("quillmere-thumbnailer", "quillmere-tray");
    // "" when neither is there and executable.
    static std::string HelperProgram(const std::string& name);
    // quillmere-node itself, from a helper: beside it (a build tree), else in the package's
    // program folder relative to the helper folder; "" when neither is there.
    static std::string NodeProgram();
};

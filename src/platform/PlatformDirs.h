// Per-user folders on Linux.
#pragma once

#include <string>

class PlatformDirs {
public:
    // $XDG_CONFIG_HOME, else ~/.config (where the desktop client keeps its data).
    static std::string getAppDataDir();
    // The XDG documents folder, else the home folder.
    static std::string getDocumentsDir();
};

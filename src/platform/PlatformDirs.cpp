#include "platform/PlatformDirs.h"

#include <glib.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>

namespace {
std::string home() {
    const char* h = std::getenv("HOME");
    if (h != nullptr && *h != '\0') return h;
    const passwd* pw = getpwuid(getuid());
    return pw != nullptr && pw->pw_dir != nullptr ? pw->pw_dir : "/";
}

namespace fs = std::filesystem;

// The first of the programs that is there and executable, in normal form; "" when none is.
std::string FirstProgram(std::initializer_list<fs::path> candidates) {
    for (const fs::path& candidate : candidates)
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.lexically_normal();
    return "";
}

fs::path SelfFolder() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : self.parent_path();
}
}  // namespace

std::string PlatformDirs::getAppDataDir() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // The XDG rule: a relative or empty value is ignored.
    if (xdg != nullptr && xdg[0] == '/') return xdg;
    return home() + "/.config";
}

std::string PlatformDirs::getDocumentsDir() {
    const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
    return dir != nullptr ? dir : home();
}

std::string PlatformDirs::HelperProgram(const std::string& name) {
    const fs::path self = SelfFolder();
    if (self.empty()) return "";
    return FirstProgram({self / name, self / QM_HELPER_DIR_FROM_BIN / name});
}

std::string PlatformDirs::NodeProgram() {
    const fs::path self = SelfFolder();
    if (self.empty()) return "";
    return FirstProgram(
        {self / "quillmere-node", self / QM_BIN_FROM_HELPER_DIR / "quillmere-node"});
}

#include "platform/PlatformDirs.h"

#include <glib.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace {
std::string home() {
    const char* h = std::getenv("HOME");
    if (h != nullptr && *h != '\0') return h;
    const passwd* pw = getpwuid(getuid());
    return pw != nullptr && pw->pw_dir != nullptr ? pw->pw_dir : "/";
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

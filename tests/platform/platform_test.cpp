/*
 * Checks the Linux network status codes, read from a file or from the system, and the choice of
 * application data directory. The directory test changes process-wide environment variables and
 * does not restore them.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>

#include "platform/HSLinuxUtils.h"
#include "platform/NetworkStatusLinux.h"
#include "store/AppUtil.h"

TEST(NetworkStatusLinux, StatusFileAndResultCodes) {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/qm-net-XXXXXX";
    const std::string file = std::string(mkdtemp(tmpl)) + "/status";
    NetworkStatusLinux status(file);
    struct Case {
        const char* content;
        int code;
    } cases[] = {{"up\n", 0}, {"down\n", 1}, {"limited\n", 3}, {nullptr, 3}};
    for (const auto& c : cases) {
        // Without this the nullptr case would read the previous "limited" file, which also gives
        // 3, and a missing file would go untested.
        std::remove(file.c_str());
        // The temporary stream closes at the end of the statement, so the content is written
        // before the query.
        if (c.content) std::ofstream(file) << c.content;
        EXPECT_EQ(AppUtil::IsNetworkAvailable(&status), c.code) << (c.content ? c.content : "(no file)");
    }
    EXPECT_EQ(AppUtil::IsNetworkAvailable(nullptr), 3);  // no platform answer: unknown
}

TEST(NetworkStatusLinux, GioAnswersWithinTheLimit) {
    NetworkStatusLinux status;
    const auto t0 = std::chrono::steady_clock::now();
    const int code = status.getInternetStatus();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(6));
    EXPECT_TRUE(code == NetworkStatus::Satisfied || code == NetworkStatus::Unsatisfied || code == NetworkStatus::Unknown);
    EXPECT_EQ(status.getInternetStatus(), code);  // a second question on the same monitor
}

TEST(HSLinuxUtils, AppDataDirFollowsXdg) {
    setenv("XDG_CONFIG_HOME", "/srv/cfg", 1);
    EXPECT_EQ(HSLinuxUtils::getAppDataDir(), "/srv/cfg");
    // A relative path is ignored, so the result falls back to HOME plus "/.config".
    setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
    setenv("HOME", "/home/q", 1);
    EXPECT_EQ(HSLinuxUtils::getAppDataDir(), "/home/q/.config");
    unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(HSLinuxUtils::getAppDataDir(), "/home/q/.config");
}

/*
 * Checks how a network status is derived and what it leads to, and where application data is kept.
 * Status files and connectivity answers are mapped to result codes, and a gateway session given
 * each code shows by its callback whether it holds or reconnects. One test asks the real monitor
 * and so accepts any of the three codes; the directory test steers the result through environment
 * variables.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>

#include "common/Sandbox.h"
#include "foundation/Timer.h"
#include "gateway/GatewaySession.h"
#include "platform/NetworkStatusLinux.h"
#include "platform/PlatformDirs.h"

TEST(NetworkStatusLinux, StatusFileAndResultCodes) {
    const qmtest::TempDir dir;
    const std::string file = dir / "status";
    NetworkStatusLinux status(file);
    struct Case {
        const char* content;
        NetworkStatus::Internet internet;
    } cases[] = {{"up\n", NetworkStatus::Internet::Reachable},
                 {"down\n", NetworkStatus::Internet::Unreachable},
                 {"limited\n", NetworkStatus::Internet::Unknown},
                 {nullptr, NetworkStatus::Internet::Unknown}};
    for (const auto& c : cases) {
        // Without this the null row would read "limited" left by the row before it, and would not
        // test a missing file.
        std::remove(file.c_str());
        if (c.content) std::ofstream(file) << c.content;
        EXPECT_EQ(NetworkStatus::Ask(&status), c.internet) << (c.content ? c.content : "(no file)");
    }
    EXPECT_EQ(NetworkStatus::Ask(nullptr),
              NetworkStatus::Internet::Unknown);  // no platform answer: unknown
}

// What the monitor says, through the gateway session's network check: only a definite "no
// network" holds the reconnect back; an unclear state tries the gateway.
class NetworkStateTable : public Sandbox {
protected:
    // The network check's two outcomes.
    GatewayEvents Events() {
        GatewayEvents e;
        e.onNetworkError = [this] { outcome = "hold"; };
        e.onNetworkAvailable = [this](bool&) { outcome = "reconnect"; };
        return e;
    }
    // Gives the session a preset status, so the table does not depend on the machine's own
    // network.
    struct Fixed : NetworkStatus {
        int status = Unknown;
        int getInternetStatus() override { return status; }
        std::string LocalAddress() override { return ""; }
    };
    std::string outcome;
};

TEST_F(NetworkStateTable, OnlyADefiniteNoNetworkHoldsTheReconnect) {
    using C = NetworkStatusLinux::Connectivity;
    // The first flag of an answer says whether one came at all. {true, false, Full} holds, while
    // {false, false, Full} reconnects: silence must not count as unavailable.
    struct Row {
        const char* state;
        NetworkStatusLinux::Answer answer;
        const char* outcome;
    } rows[] = {
        {"available", {true, true, C::Full}, "reconnect"},
        {"unavailable", {true, false, C::Full}, "hold"},
        {"local network only", {true, true, C::Local}, "hold"},
        {"limited", {true, true, C::Limited}, "reconnect"},
        {"behind a portal", {true, true, C::Portal}, "reconnect"},
        {"no answer within 5 s", {false, false, C::Full}, "reconnect"},
    };
    TimerService timers;
    for (const Row& row : rows) {
        // Declared before the session that is given its address, so it is destroyed after it.
        Fixed network;
        network.status = NetworkStatusLinux::StatusOf(row.answer);
        GatewaySession sdk(*account, timers, &network, Events());
        // Cleared after construction, so only CheckNetwork can set the outcome; if neither
        // callback runs, it stays empty and the row fails.
        outcome.clear();
        sdk.CheckNetwork();
        EXPECT_EQ(outcome, row.outcome) << row.state;
    }
}

TEST(NetworkStatusLinux, GioAnswersWithinTheLimit) {
    NetworkStatusLinux status;
    const auto t0 = std::chrono::steady_clock::now();
    const int code = status.getInternetStatus();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(6));
    EXPECT_TRUE(code == NetworkStatus::Satisfied || code == NetworkStatus::Unsatisfied ||
                code == NetworkStatus::Unknown);
    EXPECT_EQ(status.getInternetStatus(), code);  // a second question on the same monitor
}

TEST(PlatformDirs, AppDataDirFollowsXdg) {
    setenv("XDG_CONFIG_HOME", "/srv/cfg", 1);
    EXPECT_EQ(PlatformDirs::getAppDataDir(), "/srv/cfg");
    // A relative value is passed over, and the path comes from HOME instead: "/home/q" gives
    // "/home/q/.config".
    setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
    setenv("HOME", "/home/q", 1);
    EXPECT_EQ(PlatformDirs::getAppDataDir(), "/home/q/.config");
    // HOME is still "/home/q" here, so an unset variable must give the same path as a relative
    // one.
    unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(PlatformDirs::getAppDataDir(), "/home/q/.config");
}

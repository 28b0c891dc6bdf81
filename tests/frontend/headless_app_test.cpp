#include <gtest/gtest.h>

#include "frontend/headless/HeadlessApp.h"

namespace {

TEST(HeadlessAppTest, ManagedBySystemdOnlyForTheProcessTheUnitStarted) {
    struct Case {
        const char* invocationId;
        const char* execPid;
        const char* expected;
    };
    // This process: 4242.
    const Case cases[] = {
        {"6b1c0a6f1f5e4e0c9d4b0c7a1e2f3d4c", "4242", "systemd"},
        {"6b1c0a6f1f5e4e0c9d4b0c7a1e2f3d4c", nullptr, "systemd"},  // systemd before 248
        // Inherited from a unit's process: a shell in a terminal that runs as a user service.
        {"6b1c0a6f1f5e4e0c9d4b0c7a1e2f3d4c", "1337", ""},
        {"6b1c0a6f1f5e4e0c9d4b0c7a1e2f3d4c", "4242x", ""},
        {"6b1c0a6f1f5e4e0c9d4b0c7a1e2f3d4c", "", ""},
        {"", "4242", ""},
        {nullptr, "4242", ""},
        {nullptr, nullptr, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(HeadlessApp::ManagedBy(c.invocationId, c.execPid, 4242), c.expected)
            << (c.invocationId ? c.invocationId : "(unset)") << " "
            << (c.execPid ? c.execPid : "(unset)");
}

}  // namespace

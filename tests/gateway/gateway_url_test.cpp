/*
 * Runs a table of gateway addresses through the URL check, which gives back an empty string for an
 * address that can be opened and a description of the problem otherwise.
 */
#include <gtest/gtest.h>

#include "gateway/GatewayUrl.h"

TEST(GatewayUrl, AcceptsWhatTheSocketCanOpenAndRefusesTheRest) {
    struct Case {
        const char* url;
        bool ok;
    } cases[] = {
        {"wss://gw.example.com:7444/tfgw", true},
        {"wss://127.0.0.1:1/x", true},
        {"wss://[::1]:65535/tfgw", true},
        {"wss://gw/", true},
        {"http://x", false},
        {"wss://", false},
        {"wss://host", false},  // no path
        {"wss://[::1", false},  // no closing bracket
        {"wss://[]:7444/x", false},
        {"wss://[::1]x/y", false},
        {"wss://host:99999/x", false},
        {"wss://host:0/x", false},
        {"wss://host:/x", false},
        {"wss://host:12a/x", false},
        {"wss://host:000000007444/x", false},
        {"wss://user@host/x", false},
        {"wss://:7444/x", false},
        {"wss://-host/x", false},
        {"wss://host/a b", false},
        {"wss://host/a\nb", false},
    };
    for (const auto& c : cases) {
        const std::string problem = GatewayUrl::Problem(c.url);
        // Only whether there is a problem is compared; its wording may change freely and is
        // printed when a case fails.
        EXPECT_EQ(problem.empty(), c.ok) << c.url << ": " << problem;
    }
}

/*
 * Checks how Adaptor::Choose picks one interface from made-up interface and route lists, then runs
 * Get against the real machine. Small helpers build the list entries. One interface may span
 * several entries, tied together by name alone.
 */
#include "foundation/Adaptor.h"

#include <gtest/gtest.h>

using IA = Adaptor::InterfaceAddress;
using R = Adaptor::Route;

namespace {
IA v4(const std::string& name, const std::string& addr, bool loopback = false) {
    IA a;
    a.name = name;
    a.ipv4 = true;
    a.address = addr;
    a.loopback = loopback;
    return a;
}
IA v6(const std::string& name) {
    IA a;
    a.name = name;
    a.address = "fe80::1";
    return a;
}
// Carries no IP address: the hardware address arrives in an entry of its own, to be matched to the
// v4 entry by name.
IA linkAddr(const std::string& name, const std::string& hw) {
    IA a;
    a.name = name;
    a.hardwareAddress = hw;
    return a;
}
R viaGateway(const std::string& name) {
    return R{name, true, true, true};
}
R direct(const std::string& name) {
    return R{name, false, true, false};
}
}  // namespace

// Route order decides, not interface order: in the second case the direct eth0 route is passed
// over and wlan0, the first gateway route, wins, although eth0 is listed first and has a gateway
// route later.
TEST(Adaptor, ChoosesTheInterfaceOfTheFirstIPv4GatewayRoute) {
    struct Case {
        const char* what;
        std::vector<IA> interfaces;
        std::vector<R> routes;
        bool ok;
        std::string name, address, hw;
    } cases[] = {
        {"default route via an IPv6-only interface",
         {v4("eth0", "10.0.0.2"), v6("wg0")},
         {viaGateway("wg0")},
         false,
         "",
         "",
         ""},
        {"route names the second of two IPv4 interfaces",
         {v4("eth0", "10.0.0.2"), linkAddr("eth0", "aabbccddeeff"), v4("wlan0", "192.168.1.5"),
          linkAddr("wlan0", "001122334455")},
         {direct("eth0"), viaGateway("wlan0"), viaGateway("eth0")},
         true,
         "wlan0",
         "192.168.1.5",
         "001122334455"},
        {"loopback is never returned",
         {v4("lo", "127.0.0.2", true)},
         {viaGateway("lo")},
         false,
         "",
         "",
         ""},
        {"interface without a link-layer address",
         {v4("tun0", "10.8.0.6")},
         {viaGateway("tun0")},
         true,
         "tun0",
         "10.8.0.6",
         ""},
        {"no gateway route at all", {v4("eth0", "10.0.0.2")}, {direct("eth0")}, false, "", "", ""},
        {"route interface with only 0.0.0.0",
         {v4("eth1", "0.0.0.0")},
         {viaGateway("eth1")},
         false,
         "",
         "",
         ""},
    };
    for (const auto& c : cases) {
        // Marker values show whether a failed choice touched the name.
        AdaptorInfo chosen{"keep", "keep", "keep"};
        EXPECT_EQ(Adaptor::Choose(c.interfaces, c.routes, chosen), c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(chosen.name, c.name) << c.what;
            EXPECT_EQ(chosen.address, c.address) << c.what;
            EXPECT_EQ(chosen.hardwareAddress, c.hw) << c.what;
        } else {
            EXPECT_EQ(chosen.name, "keep") << c.what;
        }
    }
}

TEST(Adaptor, GetOnThisMachineLeavesOutputsOnFailure) {
    std::string address = "unset", hw = "unset";
    Adaptor a(true);
    // Either result is valid, as it depends on the machine's network.
    if (a.Get(address, hw)) {
        EXPECT_NE(address, "127.0.0.1");
        // Twelve characters are six bytes in hex without separators, as in "aabbccddeeff".
        EXPECT_TRUE(hw.empty() || hw.size() == 12u);
    } else {
        EXPECT_EQ(address, "unset");
        EXPECT_EQ(hw, "unset");
    }
}

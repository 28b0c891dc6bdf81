// Finds the machine's own IPv4 address: the address of the interface that carries the IPv4
// route used for outside traffic.
#pragma once

#include <string>
#include <vector>

// One IPv4 interface (the "_ADAPTOR_INFO_" record).
struct AdaptorInfo {
    std::string name;
    std::string address;          // dotted decimal
    std::string hardwareAddress;  // 12 lower-case hex digits, or ""
};

class Adaptor {
public:
    // One interface address as the system lists it.
    struct InterfaceAddress {
        std::string name;
        bool ipv4 = false;
        bool loopback = false;
        std::string address;          // dotted decimal for IPv4
        std::string hardwareAddress;  // of the link-layer entry, "" when none
    };
    // One route of the kernel's table, in the kernel's order.
    struct Route {
        std::string interfaceName;
        bool ipv4Gateway = false;  // the route's gateway is an IPv4 address
        bool up = false;
        bool gateway = false;
    };

    explicit Adaptor(bool flag = true) {}
    virtual ~Adaptor() = default;

    // Looks the address up. True with both outputs set; false leaves them untouched.
    bool Get(std::string& address, std::string& hardwareAddress, const std::string& name = "");

    // The choice itself, free of system calls: the IPv4 records, then the first route with an
    // IPv4 gateway that is up or a gateway route, then its interface's usable record.
    static bool Choose(const std::vector<InterfaceAddress>& interfaces,
                       const std::vector<Route>& routes, AdaptorInfo& chosen);
    static std::vector<AdaptorInfo> IPv4Records(const std::vector<InterfaceAddress>& interfaces);

    const std::vector<AdaptorInfo>& Interfaces() const { return mList; }

private:
    static bool Usable(const std::string& address);
    static bool ListInterfaces(std::vector<InterfaceAddress>& out);
    static bool ReadRoutes(std::vector<Route>& out);

    std::vector<AdaptorInfo> mList;
    std::string mName;
    std::string mAddress;
};

#include "foundation/Adaptor.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>

namespace {

// Closes a descriptor on every path out.
struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    // Not copyable: two owners would close the same descriptor number twice.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

}  // namespace

bool Adaptor::Usable(const std::string& address) {
    return !address.empty() && address != "0.0.0.0" && address != "127.0.0.1";
}

std::vector<AdaptorInfo> Adaptor::IPv4Records(const std::vector<InterfaceAddress>& interfaces) {
    std::map<std::string, std::string> hw;
    for (const auto& i : interfaces)
        if (!i.hardwareAddress.empty() && !hw.count(i.name)) hw[i.name] = i.hardwareAddress;
    std::vector<AdaptorInfo> list;
    for (const auto& i : interfaces) {
        if (!i.ipv4 || i.loopback || !Usable(i.address)) continue;
        auto it = hw.find(i.name);
        list.push_back({i.name, i.address, it == hw.end() ? "" : it->second});
    }
    return list;
}

bool Adaptor::Choose(const std::vector<InterfaceAddress>& interfaces,
                     const std::vector<Route>& routes, AdaptorInfo& chosen) {
    std::string routeName;
    bool found = false;
    for (const auto& r : routes) {
        if (r.ipv4Gateway && (r.up || r.gateway)) {
            routeName = r.interfaceName;
            found = true;
            break;
        }
    }
    if (!found) return false;
    for (const auto& rec : IPv4Records(interfaces)) {
        if (rec.name == routeName && Usable(rec.address)) {
            chosen = rec;
            return true;
        }
    }
    return false;
}

bool Adaptor::ListInterfaces(std::vector<InterfaceAddress>& out) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || a->ifa_name == nullptr) continue;
        InterfaceAddress entry;
        entry.name = a->ifa_name;
        entry.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
        if (a->ifa_addr->sa_family == AF_INET) {
            char text[INET_ADDRSTRLEN] = {0};
            auto* sin = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
            if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) == nullptr) continue;
            entry.ipv4 = true;
            entry.address = text;
        } else if (a->ifa_addr->sa_family == AF_PACKET) {
            auto* ll = reinterpret_cast<sockaddr_ll*>(a->ifa_addr);
            if (ll->sll_halen == 6) {
                char text[13];
                std::snprintf(text, sizeof text, "%02x%02x%02x%02x%02x%02x", ll->sll_addr[0],
                              ll->sll_addr[1], ll->sll_addr[2], ll->sll_addr[3], ll->sll_addr[4],
                              ll->sll_addr[5]);
                entry.hardwareAddress = text;
            }
        } else {
            continue;
        }
        out.push_back(std::move(entry));
    }
    freeifaddrs(list);
    return true;
}

bool Adaptor::ReadRoutes(std::vector<Route>& out) {
    Fd sock(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (sock.fd < 0) return false;
    struct {
        nlmsghdr hdr;
        rtmsg msg;
    } req{};
    req.hdr.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    req.hdr.nlmsg_type = RTM_GETROUTE;
    req.hdr.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.hdr.nlmsg_seq = 1;
    req.msg.rtm_family = AF_UNSPEC;  // every address family, walked in the kernel's order
    if (send(sock.fd, &req, req.hdr.nlmsg_len, 0) < 0) return false;

    std::vector<char> buf(32768);
    for (;;) {
        ssize_t n = recv(sock.fd, buf.data(), buf.size(), 0);
        if (n <= 0) return false;
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data());
             NLMSG_OK(h, static_cast<unsigned>(n)); h = NLMSG_NEXT(h, n)) {
            if (h->nlmsg_type == NLMSG_DONE) return true;
            if (h->nlmsg_type == NLMSG_ERROR) return false;
            if (h->nlmsg_type != RTM_NEWROUTE) continue;
            auto* rt = static_cast<rtmsg*>(NLMSG_DATA(h));
            if (rt->rtm_table != RT_TABLE_MAIN) continue;
            Route route;
            int oif = 0;
            int len = static_cast<int>(RTM_PAYLOAD(h));
            for (auto* a = RTM_RTA(rt); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
                if (a->rta_type == RTA_OIF) std::memcpy(&oif, RTA_DATA(a), sizeof oif);
                if (a->rta_type == RTA_GATEWAY && rt->rtm_family == AF_INET)
                    route.ipv4Gateway = true;
            }
            route.up = true;  // the kernel lists only usable routes in its main table
            route.gateway = route.ipv4Gateway;
            char name[IF_NAMESIZE] = {0};
            if (oif > 0 && if_indextoname(static_cast<unsigned>(oif), name) != nullptr)
                route.interfaceName = name;
            out.push_back(std::move(route));
        }
    }
}

bool Adaptor::Get(std::string& address, std::string& hardwareAddress, const std::string&) {
    // The list is rebuilt on every call, so Interfaces can show fresh records even when the route
    // steps below fail. The outputs, mName and mAddress change only on success.
    mList.clear();
    std::vector<InterfaceAddress> interfaces;
    if (!ListInterfaces(interfaces)) return false;
    mList = IPv4Records(interfaces);
    std::vector<Route> routes;
    if (!ReadRoutes(routes)) return false;
    AdaptorInfo chosen;
    if (!Choose(interfaces, routes, chosen)) return false;
    mName = chosen.name;
    mAddress = chosen.address;
    address = chosen.address;
    hardwareAddress = chosen.hardwareAddress;
    return true;
}

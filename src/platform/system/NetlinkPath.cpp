/*
 * Turns raw rtnetlink bytes into a snapshot of links and routes, then reduces the snapshot to one
 * network path. parseNetlinkMessages walks the messages and hands link and route payloads to two
 * parsers that share one attribute walker. A caller may pass several buffers in turn with the same
 * snapshot, which gathers their contents, before asking pathFromNetlink for the result. Headers
 * are copied out with memcpy, so the input needs no particular alignment.
 */
#include "platform/system/NetlinkPath.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <map>
#include <net/if.h>
#include <set>

namespace sys {

namespace {

// Rounds up to the 4-byte boundary on which netlink places messages and attributes: 9 becomes 12,
// and 12 stays 12.
constexpr std::size_t align(std::size_t n) { return (n + 3) & ~std::size_t(3); }

// Calls visit(type, payload, length) for every well-formed attribute in [data, data + size).
template <class Visit>
void forEachAttribute(const std::uint8_t *data, std::size_t size, Visit visit) {
    std::size_t offset = 0;
    while (offset + sizeof(rtattr) <= size) {
        rtattr attribute;
        std::memcpy(&attribute, data + offset, sizeof attribute);
        // rta_len counts the 4-byte header too: the name "eth0" with its NUL has length 9, so the
        // payload is 5 bytes and the next attribute starts 12 bytes on. A length of zero would
        // keep the walk on the same spot forever, so a length below the header size ends it.
        if (attribute.rta_len < sizeof(rtattr) || attribute.rta_len > size - offset) return;
        visit(unsigned(attribute.rta_type), data + offset + sizeof(rtattr), std::size_t(attribute.rta_len) - sizeof(rtattr));
        offset += align(attribute.rta_len);
    }
}

bool readUnsigned(const std::uint8_t *p, std::size_t n, unsigned *out) {
    // On a short payload *out keeps its value, so the caller's default stands.
    if (n < sizeof(std::uint32_t)) return false;
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    *out = v;
    return true;
}

std::string numericAddress(int family, const std::uint8_t *p, std::size_t n) {
    char text[INET6_ADDRSTRLEN] = {};
    if (family == AF_INET && n == 4) return ::inet_ntop(AF_INET, p, text, sizeof text) ? text : "";
    if (family == AF_INET6 && n == 16) return ::inet_ntop(AF_INET6, p, text, sizeof text) ? text : "";
    return {};
}

void parseLink(const std::uint8_t *payload, std::size_t size, NetlinkSnapshot &snapshot) {
    if (size < sizeof(ifinfomsg)) return;
    ifinfomsg info;
    std::memcpy(&info, payload, sizeof info);
    NetlinkLink link;
    link.index = unsigned(info.ifi_index);
    link.flags = info.ifi_flags;
    if (size > align(sizeof(ifinfomsg)))
        forEachAttribute(payload + align(sizeof(ifinfomsg)), size - align(sizeof(ifinfomsg)),
                         [&](unsigned type, const std::uint8_t *p, std::size_t n) {
                             // strnlen stops at the NUL or at the attribute's end, so a name
                             // without a NUL is not read past n.
                             if (type == IFLA_IFNAME) link.name.assign(reinterpret_cast<const char *>(p), strnlen(reinterpret_cast<const char *>(p), n));
                         });
    if (link.index == 0) return;
    // A later message for the same index replaces the earlier one, so the snapshot holds one entry
    // per link.
    std::erase_if(snapshot.links, [&](const NetlinkLink &l) { return l.index == link.index; });
    snapshot.links.push_back(std::move(link));
}

void parseRoute(const std::uint8_t *payload, std::size_t size, NetlinkSnapshot &snapshot) {
    if (size < sizeof(rtmsg)) return;
    rtmsg message;
    std::memcpy(&message, payload, sizeof message);
    NetlinkRoute route;
    route.family = message.rtm_family;
    route.destinationLength = message.rtm_dst_len;
    // This header field has only 8 bits; an RTA_TABLE attribute, when present, replaces it below
    // with the 32-bit table number.
    route.table = message.rtm_table;
    route.type = message.rtm_type;
    unsigned oif = 0;
    std::string gateway;
    if (size > align(sizeof(rtmsg)))
        forEachAttribute(payload + align(sizeof(rtmsg)), size - align(sizeof(rtmsg)), [&](unsigned type, const std::uint8_t *p, std::size_t n) {
            if (type == RTA_OIF) readUnsigned(p, n, &oif);
            else if (type == RTA_GATEWAY) gateway = numericAddress(route.family, p, n);
            else if (type == RTA_TABLE) readUnsigned(p, n, &route.table);
            else if (type == RTA_MULTIPATH) {
                std::size_t offset = 0;
                while (offset + sizeof(rtnexthop) <= n) {
                    rtnexthop hop;
                    std::memcpy(&hop, p + offset, sizeof hop);
                    // rtnh_len covers the hop's 8-byte header and its nested attributes: with an
                    // 8-byte IPv4 gateway attribute it is 16, and the next hop starts there. A bad
                    // length ends the list but keeps the hops already read.
                    if (hop.rtnh_len < sizeof(rtnexthop) || hop.rtnh_len > n - offset) break;
                    std::string hopGateway;
                    forEachAttribute(p + offset + sizeof(rtnexthop), hop.rtnh_len - sizeof(rtnexthop),
                                     [&](unsigned t, const std::uint8_t *q, std::size_t m) {
                                         if (t == RTA_GATEWAY) hopGateway = numericAddress(route.family, q, m);
                                     });
                    if (hop.rtnh_ifindex > 0) route.nextHops.emplace_back(unsigned(hop.rtnh_ifindex), hopGateway);
                    offset += align(hop.rtnh_len);
                }
            }
        });
    // Waits until the walk is over because interface and gateway are separate attributes that may
    // come in either order.
    if (oif != 0) route.nextHops.emplace(route.nextHops.begin(), oif, gateway);
    snapshot.routes.push_back(std::move(route));
}

}  // namespace

bool parseNetlinkMessages(const std::uint8_t *data, std::size_t size, NetlinkSnapshot &snapshot) {
    std::size_t offset = 0;
    bool done = false;
    while (offset + sizeof(nlmsghdr) <= size) {
        nlmsghdr header;
        std::memcpy(&header, data + offset, sizeof header);
        if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > size - offset) break;
        const std::uint8_t *payload = data + offset + sizeof(nlmsghdr);
        std::size_t payloadSize = header.nlmsg_len - sizeof(nlmsghdr);
        switch (header.nlmsg_type) {
        case NLMSG_DONE:
        // The break leaves only the switch, so messages after this one in the same buffer are
        // still read.
        case NLMSG_ERROR: done = true; break;
        case RTM_NEWLINK: parseLink(payload, payloadSize, snapshot); break;
        case RTM_NEWROUTE: parseRoute(payload, payloadSize, snapshot); break;
        default: break;
        }
        offset += align(header.nlmsg_len);
    }
    return done;
}

NetworkPath pathFromNetlink(const NetlinkSnapshot &snapshot) {
    std::map<unsigned, const NetlinkLink *> links;
    for (const auto &l : snapshot.links) links[l.index] = &l;
    std::set<unsigned> used;
    std::vector<std::string> gateways;
    for (const auto &route : snapshot.routes) {
        // A prefix length of 0 matches every address, which makes a default route. The unicast
        // test leaves out types such as blackhole and unreachable, which lead nowhere.
        if (route.destinationLength != 0 || route.table != RT_TABLE_MAIN || route.type != RTN_UNICAST) continue;
        if (route.family != AF_INET && route.family != AF_INET6) continue;
        for (const auto &[index, gateway] : route.nextHops) {
            auto it = links.find(index);
            if (it == links.end()) continue;
            unsigned flags = it->second->flags;
            if (!(flags & IFF_UP) || (flags & IFF_LOOPBACK)) continue;
            used.insert(index);
            if (!gateway.empty() && std::find(gateways.begin(), gateways.end(), gateway) == gateways.end()) gateways.push_back(gateway);
        }
    }
    NetworkPath path;
    path.status = used.empty() ? PathStatus::Unsatisfied : PathStatus::Satisfied;
    // used is a set, so an interface with both an IPv4 and an IPv6 default route is listed once,
    // and the order is by index: routes through links 3, 2 and 3 give 2, 3. Each index was found
    // in links before it was added, so the lookup here has an entry.
    for (unsigned index : used) path.interfaces.push_back(PathInterface{index, links[index]->name});
    path.gateways = std::move(gateways);
    return path;
}

}  // namespace sys

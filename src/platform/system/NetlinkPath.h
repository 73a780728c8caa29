#pragma once
// The network path as the kernel's routing tables describe it: the links and routes of an
// rtnetlink dump, and the path they make (status, interfaces, default gateways). Pure code,
// no sockets: it reads whatever bytes it is given and skips what it cannot use.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sys {

// The path's status, as the system's path monitor numbers it.
enum class PathStatus : int { Invalid = 0, Satisfied = 1, Unsatisfied = 2, Satisfiable = 3 };

struct PathInterface {
    unsigned index = 0;
    std::string name;
    bool operator==(const PathInterface &) const = default;
};

// One network path: satisfied when a default route leaves through an up link that is not the
// loopback; its interfaces are those links, its gateways the numeric default gateways.
struct NetworkPath {
    PathStatus status = PathStatus::Invalid;
    std::vector<PathInterface> interfaces;
    std::vector<std::string> gateways;
    bool operator==(const NetworkPath &) const = default;
};

struct NetlinkLink {
    unsigned index = 0;
    unsigned flags = 0;  // IFF_UP, IFF_LOOPBACK ...
    std::string name;
};

struct NetlinkRoute {
    int family = 0;
    unsigned destinationLength = 0;
    unsigned table = 0;
    unsigned type = 0;
    // Output interfaces and gateways (one pair per next hop; gateway empty when on-link).
    std::vector<std::pair<unsigned, std::string>> nextHops;
};

struct NetlinkSnapshot {
    std::vector<NetlinkLink> links;
    std::vector<NetlinkRoute> routes;
};

// Reads the messages in data into snapshot: new-link and new-route messages are kept, every other
// message, a truncated one, a bad length or an unknown attribute is skipped. Returns true once
// the end of a dump (or an error message) was read.
bool parseNetlinkMessages(const std::uint8_t *data, std::size_t size, NetlinkSnapshot &snapshot);

// The path made by the links and default routes of the main table.
NetworkPath pathFromNetlink(const NetlinkSnapshot &snapshot);

}  // namespace sys

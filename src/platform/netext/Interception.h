#pragma once
// Interception of the machine's outbound traffic: the nftables table "inet tallowgate" and the
// policy-routing rule that send outbound TCP and UDP to the extension's transparent listeners.
//
// Locally generated packets that the table diverts get kDivertMark in the output hook (a route
// chain, so they are routed again); the rule "fwmark kDivertMark lookup kRouteTable" with the
// route "local default dev lo" in that table loops them back, and the prerouting chain hands them
// to the listeners with TPROXY. The listening sockets see the original destination as their own
// address (TCP: getsockname of the accepted socket; UDP: IP_ORIGDSTADDR).
//
// Only the sockets of one user (Plan::user) are diverted. Never diverted: packets that carry a
// mark (kOwnMark on every outbound socket of the extension and the replies of the listeners, or
// another program's), loopback, the machine's own, broadcast and multicast addresses, and what
// the excluded network rules name. Packets to the listeners that were not diverted are dropped.
// Nothing else of the machine's rules is touched: everything lives in the one table and the one
// rule per address family. The table is loaded through libnftables in this process: no script
// file is ever written.

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

#include "platform/foundation/Error.h"
#include "platform/netext/NetworkTypes.h"

namespace netext::interception {

inline constexpr std::uint32_t kOwnMark = 0x74670001;
inline constexpr std::uint32_t kDivertMark = 0x74670002;
inline constexpr int kRouteTable = 29799;
inline constexpr int kRulePriority = 29799;
inline constexpr const char *kTableName = "tallowgate";

// What the table diverts, and where to.
struct Plan {
    std::uint16_t tcpPort = 0;  // transparent listeners on 127.0.0.1
    std::uint16_t udpPort = 0;
    std::uint16_t tcpPort6 = 0;  // and on [::1]; without both no IPv6 packet is diverted
    std::uint16_t udpPort6 = 0;
    // The transparent provider's network settings: what they include (less what they exclude)
    // goes to the listeners; nullopt diverts no general traffic.
    std::optional<TransparentProxyNetworkSettings> transparent;
    // The DNS provider runs: every DNS packet (UDP and TCP to port 53), to loopback stubs too.
    bool dns = false;
    // Whose sockets are intercepted: the user who runs the proxy. Other accounts of the machine
    // keep their own way.
    uid_t user = 0;

    bool ipv6() const { return tcpPort6 != 0 && udpPort6 != 0; }
    bool divertsAnything() const { return dns || (transparent && !transparent->includedNetworkRules.empty()); }
};

// The nft script that replaces the table with the plan's (one transaction: the old table, when
// there is one, goes in the same step).
std::string rulesetScript(const Plan &plan);

// Installs the plan's table and the routing rules; on failure nothing of it is left.
foundation::Expected<void> install(const Plan &plan);

// Removes the table and the routing rules; succeeds when there was nothing to remove.
foundation::Expected<void> remove();

// Whether the table is there now.
bool installed();

// Marks an outbound socket of the extension so the table never diverts it. Needs CAP_NET_ADMIN;
// without it (no interception running) the socket stays as it is.
void markOwnSocket(int fd);

// Whether IPv6 traffic goes by unintercepted in this process (the listeners found no IPv6
// loopback address): the extension notes it when it opens its listeners, and the transparent
// provider tells the application, which says so on its Proxy tab.
void setIPv6NotIntercepted(bool notIntercepted);
bool isIPv6NotIntercepted();

// Whether the extension ran out of file descriptors lately (in the last minute): its listeners
// note each time a flow or a lookup was refused for it, and the transparent provider tells the
// application, which says so on its Proxy tab.
void noteOutOfDescriptors();
bool isOutOfDescriptors();

// Whether this process intercepts: the launcher that gave it CAP_NET_ADMIN said so in the
// environment (TALLOWGATE_INTERCEPTION=1).
bool enabledForProcess();

}  // namespace netext::interception

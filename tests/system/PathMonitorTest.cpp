// The network path from rtnetlink messages, the monitor's delivery and the wake detector.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <random>

#include "platform/foundation/Clock.h"
#include "platform/foundation/RunLoop.h"
#include "platform/system/PathMonitor.h"
#include "platform/system/Workspace.h"

using namespace sys;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Assembles rtnetlink messages in memory and feeds them to parseNetlinkMessages, whose snapshot
// pathFromNetlink turns into the NetworkPath the tests check. The builders nest: attribute appends
// to a payload, message puts the header in front, and join lines messages up as one dump.
// Everything is padded to 4 bytes, so each piece starts where the parser looks for it. The later
// tests drive PathMonitor through the main run loop, with a manual source and then the kernel's,
// and call Workspace's wake check by hand against a fake suspended time.
void pad(Bytes &b) {
    while (b.size() % 4) b.push_back(0);
}

// The length field counts the 4-byte header and the data but not the padding: 7 bytes of data give
// rta_len 11 and take up 12. Padding goes by the size of the whole buffer, so b must already be a
// multiple of 4 long on entry.
void attribute(Bytes &b, unsigned short type, const void *data, size_t n) {
    rtattr a{};
    a.rta_len = static_cast<unsigned short>(sizeof(rtattr) + n);
    a.rta_type = type;
    auto *p = reinterpret_cast<const std::uint8_t *>(&a);
    b.insert(b.end(), p, p + sizeof a);
    auto *q = reinterpret_cast<const std::uint8_t *>(data);
    b.insert(b.end(), q, q + n);
    pad(b);
}

Bytes message(unsigned short type, const Bytes &payload) {
    nlmsghdr h{};
    // The length includes the 16-byte header itself, so a 4-byte payload gives 20.
    h.nlmsg_len = static_cast<std::uint32_t>(sizeof(nlmsghdr) + payload.size());
    h.nlmsg_type = type;
    Bytes b(reinterpret_cast<const std::uint8_t *>(&h), reinterpret_cast<const std::uint8_t *>(&h) + sizeof h);
    b.insert(b.end(), payload.begin(), payload.end());
    pad(b);
    return b;
}

Bytes link(int index, unsigned flags, const std::string &name) {
    ifinfomsg info{};
    info.ifi_index = index;
    info.ifi_flags = flags;
    Bytes p(reinterpret_cast<const std::uint8_t *>(&info), reinterpret_cast<const std::uint8_t *>(&info) + sizeof info);
    pad(p);
    std::uint32_t mtu = 1500;
    attribute(p, IFLA_MTU, &mtu, sizeof mtu);
    // It stands before the name, so the parser has to step over it, odd length and padding
    // included, to find the name at all.
    attribute(p, 0x7ff0, "unknown", 7);  // an attribute nobody knows
    attribute(p, IFLA_IFNAME, name.c_str(), name.size() + 1);
    return message(RTM_NEWLINK, p);
}

// A dstLen of 0 makes a default route. An empty gateway leaves the attribute out altogether, as
// for a route straight onto the link.
Bytes route(int family, unsigned dstLen, unsigned table, std::uint32_t oif, const std::string &gateway) {
    rtmsg r{};
    r.rtm_family = static_cast<unsigned char>(family);
    r.rtm_dst_len = static_cast<unsigned char>(dstLen);
    // The header field is one byte, and 300 would be cut to 44. Larger table numbers therefore
    // travel in RTA_TABLE, with the header left unspecified.
    r.rtm_table = static_cast<unsigned char>(table < 256 ? table : RT_TABLE_UNSPEC);
    r.rtm_type = RTN_UNICAST;
    Bytes p(reinterpret_cast<const std::uint8_t *>(&r), reinterpret_cast<const std::uint8_t *>(&r) + sizeof r);
    pad(p);
    if (table >= 256) attribute(p, RTA_TABLE, &table, sizeof table);
    attribute(p, RTA_OIF, &oif, sizeof oif);
    if (!gateway.empty()) {
        std::uint8_t addr[16];
        ::inet_pton(family, gateway.c_str(), addr);
        attribute(p, RTA_GATEWAY, addr, family == AF_INET ? 4 : 16);
    }
    return message(RTM_NEWROUTE, p);
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Drops the parser's return value, so tests using this see only what was gathered before or around
// a bad message.
NetworkPath parse(const Bytes &b) {
    NetlinkSnapshot snapshot;
    parseNetlinkMessages(b.data(), b.size(), snapshot);
    return pathFromNetlink(snapshot);
}

// Only the first two routes should count. Each of the others breaks one condition: prefix length,
// table, link state or loopback.
Bytes typicalDump() {
    return join({link(1, IFF_UP | IFF_LOOPBACK, "lo"), link(2, IFF_UP | IFF_RUNNING, "eth0"), link(3, 0, "wlan0"),
                 route(AF_INET, 0, RT_TABLE_MAIN, 2, "192.168.1.1"), route(AF_INET6, 0, RT_TABLE_MAIN, 2, "fe80::1"),
                 route(AF_INET, 24, RT_TABLE_MAIN, 2, ""),            // not a default route
                 route(AF_INET, 0, 300, 2, "10.9.9.9"),               // another table
                 route(AF_INET, 0, RT_TABLE_MAIN, 3, "10.0.0.1"),     // a link that is down
                 route(AF_INET, 0, RT_TABLE_MAIN, 1, "127.0.0.2"),    // the loopback
                 message(NLMSG_DONE, Bytes(4, 0))});
}

}  // namespace

TEST(NetlinkPathTest, DefaultRoutesThroughUpLinksMakeTheSatisfiedPath) {
    Bytes dump = typicalDump();
    NetlinkSnapshot snapshot;
    EXPECT_TRUE(parseNetlinkMessages(dump.data(), dump.size(), snapshot));
    NetworkPath path = pathFromNetlink(snapshot);
    EXPECT_EQ(path.status, PathStatus::Satisfied);
    // Both default routes leave through index 2, yet the interface is listed once, while each
    // route adds its own gateway in dump order.
    EXPECT_EQ(path.interfaces, (std::vector<PathInterface>{{2, "eth0"}}));
    EXPECT_EQ(path.gateways, (std::vector<std::string>{"192.168.1.1", "fe80::1"}));
}

TEST(NetlinkPathTest, NoUsableDefaultRouteIsUnsatisfied) {
    // Each route fails in its own way: link 3 is down, link 1 is the loopback, and index 9 has no
    // link message.
    NetworkPath path = parse(join({link(1, IFF_UP | IFF_LOOPBACK, "lo"), link(3, 0, "wlan0"),
                                   route(AF_INET, 0, RT_TABLE_MAIN, 3, "10.0.0.1"), route(AF_INET, 0, RT_TABLE_MAIN, 1, ""),
                                   route(AF_INET, 0, RT_TABLE_MAIN, 9, "10.0.0.9")}));
    EXPECT_EQ(path.status, PathStatus::Unsatisfied);
    EXPECT_TRUE(path.interfaces.empty());
    EXPECT_TRUE(path.gateways.empty());
}

TEST(NetlinkPathTest, MalformedMessagesAreSkipped) {
    Bytes good = join({link(2, IFF_UP, "eth0"), route(AF_INET, 0, RT_TABLE_MAIN, 2, "192.168.1.1")});

    // A message whose length runs past the buffer ends the parse; what came before stays.
    Bytes overlong = link(4, IFF_UP, "eth4");
    // Patched after building, so the bytes are whole and only the claimed length is wrong.
    reinterpret_cast<nlmsghdr *>(overlong.data())->nlmsg_len = 4096;
    EXPECT_EQ(parse(join({good, overlong})).interfaces, (std::vector<PathInterface>{{2, "eth0"}}));

    // A length shorter than a header ends the parse too.
    Bytes tiny = link(5, IFF_UP, "eth5");
    // With 3 the parser could not even step past the 16-byte header.
    reinterpret_cast<nlmsghdr *>(tiny.data())->nlmsg_len = 3;
    EXPECT_EQ(parse(join({good, tiny})).status, PathStatus::Satisfied);

    // A link message too short for its header is skipped, the next one is read.
    Bytes shortLink = message(RTM_NEWLINK, Bytes(4, 0));
    // The message is 20 bytes long, 16 of header and 4 of payload, while ifinfomsg alone needs 16.
    // Its own length is right, so the next message can still be found.
    EXPECT_EQ(parse(join({shortLink, good})).interfaces, (std::vector<PathInterface>{{2, "eth0"}}));

    // A bad attribute length stops reading that message's attributes only.
    Bytes badAttribute = route(AF_INET, 0, RT_TABLE_MAIN, 2, "192.168.1.1");
    size_t firstAttribute = sizeof(nlmsghdr) + ((sizeof(rtmsg) + 3) & ~size_t(3));
    reinterpret_cast<rtattr *>(badAttribute.data() + firstAttribute)->rta_len = 2000;
    NetworkPath p = parse(join({link(2, IFF_UP, "eth0"), badAttribute, route(AF_INET, 0, RT_TABLE_MAIN, 2, "10.1.1.1")}));
    EXPECT_EQ(p.gateways, (std::vector<std::string>{"10.1.1.1"}));

    // A gateway of the wrong size is no gateway.
    Bytes oddGateway = route(AF_INET, 0, RT_TABLE_MAIN, 2, "");
    std::uint8_t six[6] = {1, 2, 3, 4, 5, 6};
    Bytes extra;
    attribute(extra, RTA_GATEWAY, six, sizeof six);
    oddGateway.insert(oddGateway.end(), extra.begin(), extra.end());
    // The attribute was appended after message() had set the length. Without this update from 36
    // to 48, the parser would take the extra 12 bytes for a new message.
    reinterpret_cast<nlmsghdr *>(oddGateway.data())->nlmsg_len = static_cast<std::uint32_t>(oddGateway.size());
    p = parse(join({link(2, IFF_UP, "eth0"), oddGateway}));
    // The route still counts through its interface; only the gateway is dropped.
    EXPECT_EQ(p.status, PathStatus::Satisfied);
    EXPECT_TRUE(p.gateways.empty());

    // A name without its terminating zero is cut at the attribute's end.
    EXPECT_EQ(parse(join({link(2, IFF_UP, std::string(40, 'x')), good})).interfaces.size(), 1u);
}

// Random mutations of a real-looking dump: the parser must never read outside the buffer
// (run under the sanitizer preset to see it) nor loop.
TEST(NetlinkPathTest, RandomMutationsNeverBreakTheParser) {
    Bytes dump = typicalDump();
    // A fixed seed gives the same mutations on every run, so a failing round can be repeated.
    std::mt19937 random(20261214);
    for (int round = 0; round < 20000; ++round) {
        Bytes b = dump;
        int edits = 1 + int(random() % 8);
        for (int i = 0; i < edits; ++i) b[random() % b.size()] = std::uint8_t(random());
        // Cuts the buffer at any byte, from nothing left to the full length, so headers and
        // attributes also end halfway.
        b.resize(random() % (b.size() + 1));
        NetlinkSnapshot snapshot;
        parseNetlinkMessages(b.data(), b.size(), snapshot);
        NetworkPath path = pathFromNetlink(snapshot);
        // Even an empty snapshot has to yield a definite status.
        EXPECT_NE(path.status, PathStatus::Invalid);
    }
}

TEST(PathMonitorTest, ManualSourceDeliversOnTheQueueUntilCancelled) {
    auto source = std::make_shared<ManualPathSource>();
    // Declared outside the monitor's scope because the handler writes to it by reference.
    std::vector<NetworkPath> seen;
    {
        PathMonitor monitor(foundation::DispatchQueue::main(), source);
        monitor.setUpdateHandler([&](const NetworkPath &p) {
            EXPECT_TRUE(foundation::isMainThread());
            seen.push_back(p);
        });
        monitor.start();
        ASSERT_TRUE(source->isStarted());
        source->post(NetworkPath{PathStatus::Satisfied, {{2, "eth0"}}, {"10.0.0.1"}});
        // Delivery goes through the main queue, so the test has to turn the run loop before the
        // handler can run.
        EXPECT_TRUE(foundation::RunLoop::main().runUntil([&] { return seen.size() == 1; }, 5));
        monitor.cancel();
        EXPECT_FALSE(source->isStarted());
        source->post(NetworkPath{PathStatus::Unsatisfied, {}, {}});
        // The condition never holds, so this turns the loop for the full 0.1 s and gives a wrongly
        // delivered path time to show up.
        foundation::RunLoop::main().runUntil([] { return false; }, 0.1);
    }
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].gateways, (std::vector<std::string>{"10.0.0.1"}));
}

TEST(PathMonitorTest, TheKernelSourceReportsTheCurrentPath) {
    std::optional<NetworkPath> first;
    PathMonitor monitor(foundation::DispatchQueue::main(), makeNetlinkPathSource());
    monitor.setUpdateHandler([&](const NetworkPath &p) { first = p; });
    monitor.start();
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return first.has_value(); }, 10));
    // The result depends on the machine: one without a default route is unsatisfied, which is just
    // as valid here.
    EXPECT_TRUE(first->status == PathStatus::Satisfied || first->status == PathStatus::Unsatisfied);
    for (const auto &i : first->interfaces) EXPECT_NE(i.name, "lo");
    monitor.cancel();
}

TEST(WorkspaceTest, WakeIsPostedWhenSuspendedTimeGrewByMoreThanTwoSeconds) {
    // The manual clock keeps the detector's own timer still while the test checks by hand.
    foundation::ManualClockScope clock;
    double suspended = 100;
    // The lambda reads the variable by reference, so changing suspended moves the time the
    // detector sees.
    Workspace::setSuspendedTimeSourceForTesting([&] { return suspended; });
    int wakes = 0;
    auto token = Workspace::notificationCenter().addObserver(kWorkspaceDidWakeNotification, nullptr,
                                                             [&](const foundation::Notification &) { ++wakes; });
    Workspace::checkForWake();  // only records
    // From 100 to 102 is exactly the limit, and growth must exceed it to count as a wake.
    suspended += 2.0;
    Workspace::checkForWake();
    EXPECT_EQ(wakes, 0);
    // The reading is now 104.5, which is 2.5 above the one before.
    suspended += 2.5;
    Workspace::checkForWake();
    EXPECT_EQ(wakes, 1);
    // Nothing has grown since the last check, so one suspension is not reported twice.
    Workspace::checkForWake();
    EXPECT_EQ(wakes, 1);
    // The source refers to a local variable and must be taken out before the test returns.
    Workspace::setSuspendedTimeSourceForTesting(nullptr);
}

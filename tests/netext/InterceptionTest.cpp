// The interception table's script: what it diverts and what it never touches. (The table on a
// real kernel: tests/extension/InterceptionPeerTest.cpp.)

#include <gtest/gtest.h>

#include "platform/netext/Interception.h"

namespace {

using namespace netext;

// Checks the text of the generated packet filter script without loading it into a kernel. Each
// test fills a plan, renders it with rulesetScript and searches the resulting string. The order of
// lines matters as much as their presence, because a rule that returns or drops ends the matter
// for the packets it matches, so several checks compare offsets in the text. Plans built by
// planWith have IPv4 listener ports and no IPv6 ones.
interception::Plan planWith(std::vector<NetworkRule> included, std::vector<NetworkRule> excluded = {}) {
    interception::Plan plan;
    plan.tcpPort = 40001;
    plan.udpPort = 40002;
    plan.user = 1000;
    TransparentProxyNetworkSettings settings;
    settings.tunnelRemoteAddress = "127.0.0.1";
    settings.includedNetworkRules = std::move(included);
    settings.excludedNetworkRules = std::move(excluded);
    plan.transparent = settings;
    return plan;
}

NetworkRule rule(NetworkRuleProtocol protocol, std::optional<Endpoint> network = std::nullopt, int prefix = 0) {
    NetworkRule r;
    r.protocol = protocol;
    r.remoteNetwork = network;
    r.remotePrefix = prefix;
    return r;
}

bool has(const std::string &script, const std::string &line) { return script.find(line) != std::string::npos; }

TEST(InterceptionTest, TheProvidersClaimOfEverythingDivertsAllTCPAndUDPButNeverItsOwnOrLocalTraffic) {
    std::string s = interception::rulesetScript(planWith({rule(NetworkRuleProtocol::TCP), rule(NetworkRuleProtocol::UDP)}));
    // One transaction replaces whatever table of ours was there.
    EXPECT_EQ(s.rfind("table inet tallowgate {}\ndelete table inet tallowgate\n", 0), 0u) << s;
    // Marked packets (ours, or another program's) are left alone; only the user's sockets go on.
    EXPECT_TRUE(has(s, "meta mark != 0x00000000 return")) << s;
    EXPECT_TRUE(has(s, "meta skuid 1000 jump user")) << s;
    // Both texts were found above, so this compares real offsets: the mark test must come first,
    // or marked packets of user 1000 would enter the user chain.
    EXPECT_LT(s.find("meta mark != 0x00000000 return"), s.find("jump user"));
    EXPECT_TRUE(has(s, "ip daddr 127.0.0.0/8 return"));
    EXPECT_TRUE(has(s, "fib daddr type { local, broadcast, multicast } return"));
    // Diverting means setting this mark. The drop rules checked below test for the same value,
    // which is how they tell diverted packets from those sent straight to a listener.
    EXPECT_TRUE(has(s, "meta l4proto tcp meta mark set 0x74670002"));
    EXPECT_TRUE(has(s, "meta l4proto udp meta mark set 0x74670002"));
    EXPECT_TRUE(has(s, "tproxy ip to 127.0.0.1:40001"));
    EXPECT_TRUE(has(s, "tproxy ip to 127.0.0.1:40002"));
    // What reaches the listeners without having been diverted is dropped before TPROXY.
    EXPECT_TRUE(has(s, "meta mark != 0x74670002 ip daddr 127.0.0.1 meta l4proto tcp th dport 40001 drop")) << s;
    EXPECT_TRUE(has(s, "meta mark != 0x74670002 ip daddr 127.0.0.1 meta l4proto udp th dport 40002 drop")) << s;
    EXPECT_LT(s.find("th dport 40001 drop"), s.find("tproxy ip to"));
    // The exclusions come before the diversions; without IPv6 listeners no IPv6 is diverted.
    EXPECT_LT(s.find("chain user"), s.find("meta mark set"));
    EXPECT_TRUE(has(s, "meta nfproto ipv6 return"));
    EXPECT_FALSE(has(s, "tproxy ip6"));
    // Nothing but our table.
    EXPECT_EQ(s.find("flush ruleset"), std::string::npos);
    // plan.dns is unset here, so port 53 gets no line of its own.
    EXPECT_FALSE(has(s, "dport 53"));
}

TEST(InterceptionTest, NetworkRulesBecomeMatchesAndNamesThePacketFilterCannotSeeAreLeftToTheFlowDecision) {
    struct Case {
        NetworkRule rule;
        std::string expected;  // empty: no line
    } cases[] = {
        {rule(NetworkRuleProtocol::Any), "meta l4proto { tcp, udp }"},
        {rule(NetworkRuleProtocol::TCP, Endpoint::host("203.0.113.9", "443")), "meta l4proto tcp ip daddr 203.0.113.9 th dport 443"},
        {rule(NetworkRuleProtocol::UDP, Endpoint::host("198.51.100.0", "0"), 24), "meta l4proto udp ip daddr 198.51.100.0/24"},
        {rule(NetworkRuleProtocol::Any, Endpoint::host("2001:db8::1", "")), "ip6 daddr 2001:db8::1"},
        {rule(NetworkRuleProtocol::TCP, Endpoint::host("example.com", "443")), ""},
        {rule(NetworkRuleProtocol::TCP, Endpoint::host("1.2.3.4; flush ruleset", "80")), ""},
    };
    for (const auto &c : cases) {
        // Only the exclusion differs between the two scripts, so a rule that cannot be expressed
        // as a match must leave them identical.
        std::string excluded = interception::rulesetScript(planWith({rule(NetworkRuleProtocol::TCP)}, {c.rule}));
        std::string baseline = interception::rulesetScript(planWith({rule(NetworkRuleProtocol::TCP)}));
        if (c.expected.empty()) {
            // Reading remoteNetwork is fine here: each case that expects no line has one.
            EXPECT_EQ(excluded, baseline) << c.rule.remoteNetwork->hostname();
        } else {
            EXPECT_TRUE(has(excluded, c.expected + " return\n")) << excluded;
        }
    }
}

TEST(InterceptionTest, TheDNSProviderGetsEveryDNSPacketToLoopbackStubsToo) {
    interception::Plan plan;
    plan.tcpPort = 1;
    plan.udpPort = 2;
    // Listener ports alone divert nothing; a provider has to ask for traffic.
    EXPECT_FALSE(plan.divertsAnything());
    plan.dns = true;
    EXPECT_TRUE(plan.divertsAnything());
    std::string s = interception::rulesetScript(plan);
    EXPECT_TRUE(has(s, "meta l4proto { tcp, udp } th dport 53 meta mark set 0x74670002 return"));
    // Before the loopback exclusion: 127.0.0.53 is diverted too.
    EXPECT_LT(s.find("th dport 53"), s.find("ip daddr 127.0.0.0/8 return"));
    // No general traffic without the transparent provider's settings.
    EXPECT_EQ(s.find("meta l4proto tcp meta mark set"), std::string::npos);
    plan.tcpPort6 = 3;
    plan.udpPort6 = 4;
    // The same plan is rendered again, now with IPv6 listeners, so the blanket IPv6 return seen
    // without them must be gone.
    s = interception::rulesetScript(plan);
    EXPECT_TRUE(has(s, "tproxy ip6 to [::1]:3"));
    EXPECT_TRUE(has(s, "meta mark != 0x74670002 ip6 daddr ::1 meta l4proto udp th dport 4 drop")) << s;
    EXPECT_FALSE(has(s, "meta nfproto ipv6 return"));
}

}  // namespace

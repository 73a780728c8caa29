/*
 * Pins the settings document and its typed readers to literal values: the contents of an empty
 * configuration, the subnet pattern chosen from an interface list, the DNS server list and the
 * defaults a proxy or rule falls back on. The tests share no state; each builds its own input in
 * memory and reads it back through the production types.
 */
#include <gtest/gtest.h>

#include "ProxyFixtures.h"
#include "proxyconfig/QMSProxyRuleEngine.h"

using namespace proxytest;

TEST(ProxyDocument, EmptyConfigurationHasFifteenKeysAndTheLocalDirectRule) {
    Dictionary d = QMSProxyConfiguration::emptyConfiguration();
    EXPECT_EQ(d.size(), 15u);
    for (const char *absent : {"defaultProxyID", "dnsProxyID", "proxyOrganizationV1", "protectedEndpoints"})
        EXPECT_FALSE(d.contains(absent)) << absent;
    const Array *rules = d.array("rules");
    ASSERT_NE(rules, nullptr);
    ASSERT_EQ(rules->size(), 1u);
    const Dictionary &rule = *(*rules)[0].asDictionary();
    EXPECT_EQ(rule.size(), 7u);
    EXPECT_EQ(rule.string("id"), "tallowgate-local-direct");
    EXPECT_EQ(rule.string("name"), "Local Direct");
    const Array &hosts = *rule.array("targetHosts");
    // The lower bound guards the hosts[3] read below; a fifth host may or may not be there, so its
    // value is not checked.
    ASSERT_GE(hosts.size(), 4u);
    ASSERT_LE(hosts.size(), 5u);
    EXPECT_EQ(hosts[3], Value("%ComputerName%"));
    EXPECT_FALSE(QMSProxyConfiguration::validate(Value(d))) << "the empty document must be valid";
}

TEST(ProxyDocument, SubnetPatternPrefersThePrimaryInterface) {
    std::vector<QMSInterfaceAddress> list = {
        {"lo", "127.0.0.1", true, true},
        {"eth1", "10.9.8.7", true, false},
        {"wlan0", "192.168.5.20", true, false},
    };
    EXPECT_EQ(QMSPrimaryIPv4SubnetPattern(list, "wlan0"), "192.168.5.*");
    EXPECT_EQ(QMSPrimaryIPv4SubnetPattern(list, "missing"), "10.9.8.*");
    std::vector<QMSInterfaceAddress> down = {{"lo", "127.0.0.1", true, true}, {"eth0", "10.0.0.2", false, false}};
    EXPECT_FALSE(QMSPrimaryIPv4SubnetPattern(down, "eth0"));
    std::vector<QMSInterfaceAddress> ipv6Only = {{"eth0", "", true, false}};
    EXPECT_FALSE(QMSPrimaryIPv4SubnetPattern(ipv6Only, "eth0"));
}

TEST(ProxyDocument, DNSServersForConfiguration) {
    Dictionary d;
    d.set("dnsServer", Value("9.9.9.9"));
    EXPECT_EQ(QMSProxyConfiguration::dnsServersForConfiguration(d), strings({"9.9.9.9"}));
    // A dnsServers entry of the wrong type still hides dnsServer: the result is empty, not
    // 9.9.9.9.
    d.set("dnsServers", Value("1.1.1.1"));
    EXPECT_TRUE(QMSProxyConfiguration::dnsServersForConfiguration(d).empty());
    d.set("dnsServers", Value(strings({"1.1.1.1", "x"})));
    EXPECT_EQ(QMSProxyConfiguration::dnsServersForConfiguration(d), strings({"1.1.1.1", "x"}));
    Dictionary none{{"dnsServer", Value("")}};
    EXPECT_TRUE(QMSProxyConfiguration::dnsServersForConfiguration(none).empty());
}

TEST(ProxyDocument, TypedReadersApplyTheDefaults) {
    Dictionary p = proxy("p", "h", 8080, "");
    p.set("authEnabled", Value(1));
    p.set("trafficPaused", Value("yes"));  // not a number: absent
    ProxyServer server(p);
    EXPECT_EQ(server.port(), 8080);
    EXPECT_TRUE(server.isAuthEnabled());
    EXPECT_FALSE(server.isTrafficPaused());
    EXPECT_FALSE(server.isHTTPS());
    // With neither name nor pattern, the display name is the first eight characters of the id; a
    // missing enabled key counts as true.
    Dictionary older{{"id", Value("0123456789abc")}, {"kind", Value("any")}};
    ProxyRule rule(older);
    EXPECT_FALSE(rule.isCurrentForm());
    EXPECT_TRUE(rule.isEnabled());
    EXPECT_EQ(rule.transportProtocol(), "ANY");
    EXPECT_EQ(rule.displayName(), "01234567");
    older.set("pattern", Value("*.corp"));
    EXPECT_EQ(ProxyRule(older).displayName(), "*.corp");
    EXPECT_EQ(QMSString(Value(3)), "");
}

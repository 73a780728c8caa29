/*
 * Checks how proxy documents turn a host, port, program and transport into an action. Fixture
 * helpers build a document, a test appends rules or sets keys, and the decision comes back either
 * from a QMSProxyRuleSet built on that document or from the static QMSProxyRuleEngine calls, which
 * take the document as their last argument. A large table covers flow and UDP port 53 decisions,
 * and separate tests cover failover, name lookups and the matching helpers. Computer names and the
 * main prefix are process-wide overrides, so the tests that set them also put them back.
 */
#include <gtest/gtest.h>

#include "platform/foundation/Bundle.h"

#include "ProxyFixtures.h"
#include "platform/system/ComputerName.h"
#include "proxyconfig/QMSProxyRuleEngine.h"

using namespace proxytest;

namespace {

// Pins the computer names for tests whose outcome could depend on the machine they run on. The
// plain RuleEngineFunctions tests do not get this setup, so one that needs fixed names has to set
// and clear them itself.
class RuleEngineTest : public ::testing::Test {
protected:
    // Two shapes of name on purpose: a dotted one, which must also match by its first label
    // "studio", and a bare one, which must also match as "alices-mac.local".
    void SetUp() override { QMSSetComputerNamesForTesting(std::vector<std::string>{"studio.lan", "alices-mac"}); }
    // The override outlives the fixture object, so nullopt has to remove it or later tests would
    // still see these two names.
    void TearDown() override { QMSSetComputerNamesForTesting(std::nullopt); }
};

// One row of the decision table: the flow going in and the parts of the decision record that are
// compared.
struct FlowCase {
    const char *name;
    const char *host;
    unsigned port;
    // An empty string stands for a flow whose program is unknown. It can match rules that name no
    // programs, but not the patterns of the "browsers" rule.
    const char *application;
    const char *transport;  // "TCP", "UDP", or "UDP53" for the UDP decision
    const char *action;
    // An empty string is still compared: it is the name a decision carries when neither a rule nor
    // SYSTEM_DIRECT settled it. Only nullptr skips the comparison.
    const char *ruleName;   // nullptr: no rule name key
    // Left out in rows that expect no proxy. A null here is a check of its own, since the record
    // must then have no "proxy" key at all.
    const char *firstProxy = nullptr;
};

// The document the flow tables decide with.
Dictionary flowDocument() {
    // The order of the appends below is part of the test, because the first matching rule decides.
    // Moving "browsers" ahead of "local" or "lan", for example, would send a browser's loopback
    // and LAN traffic to p2.
    Dictionary d = baseDocument();
    // Refers to the array inside d, so each append changes the document that is returned.
    Array &rules = rulesOf(d);
    // Stands first and matches every host, so if the enabled flag were ignored a row such as
    // DisabledRuleSkipped would come out as DENY instead of DIRECT.
    Dictionary disabled = rule("disabled", "DENY", strings({"*"}));
    disabled.set("enabled", Value(false));
    rules.emplace_back(disabled);
    // %ComputerName% stands for the names pinned in SetUp, so "studio.lan", "studio" and
    // "alices-mac.local" all end in this rule.
    rules.emplace_back(rule("local", "DIRECT", strings({"localhost", "127.0.0.1", "::1", "%ComputerName%"})));
    rules.emplace_back(rule("lan", "DIRECT", strings({"192.168.1.*", "10.0.0.0/8", "172.16.0.1-172.16.0.9"})));
    Dictionary tcpOnly = rule("tcp-only", "DENY", strings({"blocked.example"}));
    // Limits the rule to one transport: TCP to blocked.example is denied, while UDP to the same
    // host and port passes on to the later rules and ends as DIRECT.
    tcpOnly.set("transportProtocol", Value("TCP"));
    rules.emplace_back(tcpOnly);
    // A port list may mix single ports and ranges with both ends included, so 443 and 8080 match
    // and 22 does not. The pattern needs something before the dot, which is why corp.example
    // itself is not covered.
    rules.emplace_back(proxyRule("corp", "p1", strings({"*.corp.example"}), strings({"443", "8000-8080"})));
    // Matches every host and, with an empty port list, every port, so the program alone decides.
    // The patterns cover bundle-style identifiers, a desktop ID, an exact executable path and a
    // path prefix; "/usr/bin/curl" must not catch "/usr/bin/curl-config".
    Dictionary browsers = proxyRule("browsers", "p2", strings({"*"}), {}, strings({"org.mozilla.*", "com.google.Chrome", "chromium.desktop", "/usr/bin/curl", "/opt/tools/*"}));
    // An exclusion wins over the application patterns: org.mozilla.thunderbird fits
    // "org.mozilla.*" and is still left out of the rule.
    browsers.set("excludedApplications", Value(strings({"org.mozilla.thunderbird"})));
    rules.emplace_back(browsers);
    // The older rule shape has one kind, pattern and port instead of lists. It carries no name
    // here, so the decision reports the pattern, "*.ads.example", as its ruleName.
    Dictionary older{{"id", Value("older-domain")}, {"action", Value("DENY")}, {"kind", Value("domain")},
                     {"pattern", Value("*.ads.example")}, {"port", Value(80)}};
    rules.emplace_back(older);
    // Without a port the older rule covers every port, which the table tries with UDP port 9.
    rules.emplace_back(Dictionary{{"id", Value("older-ip-rule")}, {"action", Value("DENY")}, {"kind", Value("ip")},
                                  {"pattern", Value("203.0.113.9")}});
    d.set("protectedEndpoints",
          Value(Array{Value(Dictionary{{"host", Value("bastion.example")}, {"port", Value(22)},
                                       {"addresses", Value(strings({"198.51.100.7"}))}})}));
    return d;
}

// Each row can be traced down flowDocument's rules. "A.B.Corp.Example." on 443 is compared without
// regard to case or the final dot, passes "local", "lan" and "tcp-only", and stops at "corp" with
// p1. x.corp.example on 22 fails the ports of "corp", then fails "browsers" because its program is
// unknown, and ends as DIRECT with an empty name. The system resolver's flow to x.corp.example on
// 443 would match "corp" too, but its exemption comes first and, unlike SYSTEM_DIRECT, leaves the
// name empty.
const FlowCase kFlowCases[] = {
    {"OwnApplication", "blocked.example", 443, "net.quillmoor.tallowgate", "TCP", "DIRECT", "SYSTEM_DIRECT"},
    {"OwnExtension", "x.corp.example", 443, "net.quillmoor.tallowgate.transparent-proxy", "TCP", "DIRECT", "SYSTEM_DIRECT"},
    {"OwnTool", "x.corp.example", 443, "net.quillmoor.tallowgate.cli", "UDP", "DIRECT", "SYSTEM_DIRECT"},
    {"ProtectedEndpointByName", "Bastion.Example.", 22, "com.x", "TCP", "DIRECT", "SYSTEM_DIRECT"},
    {"ProtectedEndpointByAddress", "198.51.100.7", 22, "com.x", "TCP", "DIRECT", "SYSTEM_DIRECT"},
    {"ProtectedEndpointOtherPort", "198.51.100.7", 23, "com.x", "TCP", "DIRECT", ""},
    {"SystemDNS853Exempt", "dns.example", 853, "com.apple.mDNSResponder", "TCP", "DIRECT", ""},
    {"SystemDNS443Exempt", "x.corp.example", 443, "com.apple.mDNSResponder", "TCP", "DIRECT", ""},
    {"SystemDNS5353GoesThroughRules", "x.corp.example", 5353, "com.apple.mDNSResponder", "UDP", "DIRECT", ""},
    {"DisabledRuleSkipped", "anything.example", 80, "com.x", "TCP", "DIRECT", ""},
    {"Localhost", "LOCALHOST", 80, "", "TCP", "DIRECT", "local"},
    {"IPv6LoopbackInBrackets", "[::1]", 80, "", "TCP", "DIRECT", "local"},
    {"ComputerName", "studio.lan", 80, "", "TCP", "DIRECT", "local"},
    {"ComputerNameFirstLabel", "studio", 80, "", "TCP", "DIRECT", "local"},
    {"ComputerNameDotLocal", "alices-mac.local", 80, "", "TCP", "DIRECT", "local"},
    {"SubnetWildcard", "192.168.1.200", 80, "", "TCP", "DIRECT", "lan"},
    {"CIDRBlock", "10.200.3.4", 80, "", "TCP", "DIRECT", "lan"},
    {"AddressBlockDoesNotMatchName", "ten.example", 80, "", "TCP", "DIRECT", ""},
    {"AddressRange", "172.16.0.5", 80, "", "TCP", "DIRECT", "lan"},
    {"OutsideAddressRange", "172.16.0.10", 80, "", "TCP", "DIRECT", ""},
    {"TCPRuleMatchesTCP", "blocked.example", 80, "", "TCP", "DENY", "tcp-only"},
    {"TCPRuleIgnoresUDP", "blocked.example", 80, "", "UDP", "DIRECT", ""},
    {"DomainSuffixAnyDepth", "A.B.Corp.Example.", 443, "", "TCP", "PROXY", "corp", "p1"},
    {"DomainSuffixPortRange", "x.corp.example", 8080, "", "TCP", "PROXY", "corp", "p1"},
    {"DomainSuffixOtherPort", "x.corp.example", 22, "", "TCP", "DIRECT", ""},
    {"ParentDomainNotMatched", "corp.example", 443, "", "TCP", "DIRECT", ""},
    {"ApplicationPrefixPattern", "web.example", 443, "org.mozilla.firefox", "TCP", "PROXY", "browsers", "p2"},
    {"ApplicationPatternIsCaseSensitive", "web.example", 443, "org.Mozilla.firefox", "TCP", "DIRECT", ""},
    {"ExcludedApplication", "web.example", 443, "org.mozilla.thunderbird", "TCP", "DIRECT", ""},
    {"UnknownApplicationNeverMatchesAPattern", "web.example", 443, "", "TCP", "DIRECT", ""},
    // A program without a desktop file is named by its executable's path.
    {"DesktopIDApplication", "web.example", 443, "chromium.desktop", "TCP", "PROXY", "browsers", "p2"},
    {"ExecutablePathApplication", "web.example", 443, "/usr/bin/curl", "UDP", "PROXY", "browsers", "p2"},
    {"ExecutablePathPrefixPattern", "web.example", 443, "/opt/tools/bin/fetch", "TCP", "PROXY", "browsers", "p2"},
    {"OtherExecutablePath", "web.example", 443, "/usr/bin/curl-config", "TCP", "DIRECT", ""},
    {"OlderDomainRuleWithPort", "x.ads.example", 80, "", "TCP", "DENY", "*.ads.example"},
    {"OlderDomainRuleOtherPort", "x.ads.example", 81, "", "TCP", "DIRECT", ""},
    {"OlderIPRule", "203.0.113.9", 9, "", "UDP", "DENY", "203.0.113.9"},
    // UDP decisions
    {"UDP53OwnApplication", "8.8.8.8", 53, "net.quillmoor.tallowgate", "UDP53", "DIRECT", "SYSTEM_DIRECT"},
    {"UDP53FirstRuleDirect", "127.0.0.1", 53, "org.mozilla.firefox", "UDP53", "DIRECT", "local"},
    {"UDP53ProxiedApplicationGoesToDNS", "8.8.8.8", 53, "org.mozilla.firefox", "UDP53", "DNS", "DNS"},
    {"UDP53UnknownApplicationDirect", "8.8.8.8", 53, "", "UDP53", "DIRECT", ""},
    {"UDP53OtherApplicationDirect", "8.8.8.8", 53, "com.other", "UDP53", "DIRECT", ""},
    {"UDPOtherPortUsesFlowDecision", "x.corp.example", 443, "", "UDP53", "PROXY", "corp", "p1"},
};

// Inherits the fixture so that the computer name rows run with the pinned names.
class FlowDecisionTable : public RuleEngineTest, public ::testing::WithParamInterface<FlowCase> {};

TEST_P(FlowDecisionTable, Decides) {
    const FlowCase &c = GetParam();
    Dictionary d = flowDocument();
    // A false result means the document was accepted. It is asserted first so that a malformed
    // table document stops the row here instead of showing up as a puzzling decision.
    ASSERT_FALSE(QMSProxyConfiguration::validate(Value(d)));
    QMSProxyRuleSet set(d);
    RuleDecision decision = std::string_view(c.transport) == "UDP53"
                                ? set.decisionForUDPHost(c.host, c.port, c.application)
                                : set.decisionForHost(c.host, c.port, c.application, c.transport);
    Dictionary record = decision.dictionary();
    EXPECT_EQ(record.string("action"), c.action);
    if (c.ruleName) {
        EXPECT_EQ(record.string("ruleName"), c.ruleName);
    }
    if (c.firstProxy) {
        // Asserted rather than expected, because the next line dereferences the pointer.
        ASSERT_NE(record.dictionary("proxy"), nullptr);
        EXPECT_EQ(record.dictionary("proxy")->string("id"), c.firstProxy);
        // The budget when there is a single candidate; FailoverCandidatesAndBudgets shows it
        // change once fallbacks are in play.
        EXPECT_EQ(record.integer("failoverTimeoutSeconds"), 48);
    } else {
        // Holds for DNS outcomes as well as DIRECT and DENY: a redirected lookup carries no proxy
        // in this record.
        EXPECT_FALSE(record.contains("proxy"));
    }
    // The class-level entry point gives the same record.
    Dictionary again = std::string_view(c.transport) == "UDP53"
                           ? QMSProxyRuleEngine::decisionForUDPHost(c.host, c.port, c.application, d)
                           : QMSProxyRuleEngine::decisionForHost(c.host, c.port, c.application, c.transport, d);
    EXPECT_EQ(again, record);
}

// The row's name becomes part of the test's name, so it must be unique in the table and use only
// letters, digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Cases, FlowDecisionTable, ::testing::ValuesIn(kFlowCases),
                         [](const ::testing::TestParamInfo<FlowCase> &info) { return std::string(info.param.name); });

TEST_F(RuleEngineTest, SystemDNSConnectionsCanBeProxied) {
    Dictionary d = flowDocument();
    // Lifts the exemption of the system resolver. The same flow is DIRECT in the table's
    // SystemDNS443Exempt row; with the key set it reaches the "corp" rule and is proxied.
    d.set("proxySystemDNSConnections", Value(true));
    Dictionary r = QMSProxyRuleEngine::decisionForHost("x.corp.example", 443, "com.apple.mDNSResponder", d);
    EXPECT_EQ(r.string("action"), "PROXY");
}

TEST_F(RuleEngineTest, DefaultProxyRule) {
    Dictionary d = baseDocument();
    // With no rules in the document the default decides, and PROXY needs defaultProxyID to say
    // which proxy. The record then looks like that of a proxy rule, except that its rule name is
    // empty.
    d.set("defaultAction", Value("PROXY"));
    d.set("defaultProxyID", Value("p3"));
    Dictionary r = QMSProxyRuleEngine::decisionForHost("any.example", 80, "com.x", d);
    EXPECT_EQ(r.string("action"), "PROXY");
    EXPECT_EQ(r.string("ruleName"), "");
    EXPECT_EQ(r.array("proxies")->size(), 1u);
    EXPECT_EQ(r.dictionary("proxy")->string("id"), "p3");
    EXPECT_EQ(r.integer("failoverTimeoutSeconds"), 48);
}

TEST_F(RuleEngineTest, FailoverCandidatesAndBudgets) {
    Dictionary d = baseDocument();
    Dictionary r = proxyRule("fo", "p1", strings({"*"}));
    r.set("failoverEnabled", Value(true));
    // Candidates are the rule's own proxy followed by the fallbacks in the order listed, so p1,
    // p2, p3, and index 2 below is p3.
    r.set("fallbackProxyIDs", Value(strings({"p2", "p3"})));
    rulesOf(d).emplace_back(r);
    Dictionary decision = QMSProxyRuleEngine::decisionForHost("h", 1, "", d);
    ASSERT_EQ(decision.array("proxies")->size(), 3u);
    EXPECT_EQ((*decision.array("proxies"))[2].asDictionary()->string("id"), "p3");
    // With failover on and three candidates, the timeout is 20 seconds instead of the 48 seen with
    // one proxy.
    EXPECT_EQ(decision.integer("failoverTimeoutSeconds"), 20);

    // A timeout set on the rule replaces the 20 seconds. The change is made on the rule held by
    // the document, since that is what the engine reads.
    rulesOf(d)[0].asDictionary()->set("failoverTimeoutSeconds", Value(7));
    EXPECT_EQ(QMSProxyRuleEngine::decisionForHost("h", 1, "", d).integer("failoverTimeoutSeconds"), 7);

    // A deleted fallback is skipped; without any usable proxy the decision is INVALID.
    proxiesOf(d).erase(proxiesOf(d).begin() + 1);
    // The rule still lists all its proxy IDs, but one of them no longer has an entry, so three
    // candidates shrink to two and the decision stays usable.
    decision = QMSProxyRuleEngine::decisionForHost("h", 1, "", d);
    EXPECT_EQ(decision.array("proxies")->size(), 2u);
    proxiesOf(d).clear();
    decision = QMSProxyRuleEngine::decisionForHost("h", 1, "", d);
    // Compares the whole record: an INVALID decision has no rule name, proxy or timeout for a
    // caller to read.
    EXPECT_EQ(decision, (Dictionary{{"action", Value("INVALID")}}));
}

// A flow is DIRECT for every application only when no rule that names programs could decide it
// first; the answer agrees with the decisions for the programs the rules name.
TEST_F(RuleEngineTest, DirectForEveryApplication) {
    struct Case {
        const char *host;
        unsigned port;
        const char *transport;
        // True only if the flow is DIRECT whichever program opens it. A flow that is DIRECT for
        // some programs and proxied for others, like web.example, counts as false.
        bool direct;
    } cases[] = {
        {"192.168.1.200", 80, "TCP", true},      // "lan", before the rule that names browsers
        {"bastion.example", 22, "TCP", true},    // a protected endpoint
        {"blocked.example", 80, "TCP", false},   // DENY for everyone
        {"x.corp.example", 443, "TCP", false},   // PROXY for everyone
        {"web.example", 443, "TCP", false},      // PROXY for browsers only
        {"x.ads.example", 81, "UDP", false},     // the browsers rule comes before the older DENY rule
    };
    QMSProxyRuleSet set(flowDocument());
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.host) + ":" + std::to_string(c.port));
        EXPECT_EQ(set.isDirectForEveryApplication(c.host, c.port, c.transport), c.direct);
        // A false answer has no single action to compare with: it may mean DENY for everyone or a
        // result that varies by program.
        if (!c.direct) continue;
        // Covers the ways the "browsers" rule tells programs apart: unknown, not named, matched by
        // a prefix, excluded, and matched by an exact path.
        for (const char *application : {"", "com.x", "org.mozilla.firefox", "org.mozilla.thunderbird", "/usr/bin/curl"})
            EXPECT_EQ(set.decisionForHost(c.host, c.port, application, c.transport).action, "DIRECT") << application;
    }

    // Without rules the default decides.
    Dictionary d = baseDocument();
    // The base document has no rules and a DIRECT default, so no program can get a different
    // answer.
    EXPECT_TRUE(QMSProxyRuleSet(d).isDirectForEveryApplication("any.example", 80, "TCP"));
    d.set("defaultAction", Value("DENY"));
    EXPECT_FALSE(QMSProxyRuleSet(d).isDirectForEveryApplication("any.example", 80, "TCP"));
    // A rule that leaves programs out depends on the program too.
    Dictionary everyoneButMail = rule("most", "DIRECT", strings({"*"}));
    // The rule itself says DIRECT, but the excluded program skips it and falls to the DENY default
    // set above, so the flow is not direct for everyone.
    everyoneButMail.set("excludedApplications", Value(strings({"org.mozilla.thunderbird"})));
    rulesOf(d).emplace_back(everyoneButMail);
    EXPECT_FALSE(QMSProxyRuleSet(d).isDirectForEveryApplication("any.example", 80, "TCP"));
}

// api.example fits both patterns. The exact one comes second, so list order decides and not how
// narrow a pattern is.
TEST_F(RuleEngineTest, FirstMatchingRuleWinsOverAMoreSpecificLaterRule) {
    Dictionary d = baseDocument();
    rulesOf(d).emplace_back(rule("broad", "DIRECT", strings({"*.example"})));
    rulesOf(d).emplace_back(rule("specific", "DENY", strings({"api.example"})));
    EXPECT_EQ(QMSProxyRuleEngine::decisionForHost("api.example", 443, "", d).string("ruleName"), "broad");
}

TEST_F(RuleEngineTest, UDPRulesDecideDNSNames) {
    Dictionary d = baseDocument();
    Dictionary udp = proxyRule("udp", "p1", strings({"*.stream.example"}));
    // A name lookup has neither port nor transport, so a rule limited to UDP still decides it.
    udp.set("transportProtocol", Value("UDP"));
    rulesOf(d).emplace_back(udp);
    Dictionary r = QMSProxyRuleEngine::decisionForDNSName("a.stream.example", "", d);
    EXPECT_EQ(r, (Dictionary{{"action", Value("PROXY")},
                             {"ruleName", Value("udp")},
                             {"dnsRoute", Value("ruleProxy")},
                             {"proxyIDs", Value(strings({"p1"}))},
                             {"dnsCacheEnabled", Value(true)}}));
}

TEST_F(RuleEngineTest, DNSNameDecisions) {
    Dictionary d = baseDocument();
    // This pattern fits every name, so if the rule were not skipped for its port limit,
    // plain.example below would be sent to p1.
    rulesOf(d).emplace_back(proxyRule("https-only", "p1", strings({"*"}), strings({"443"})));
    // A port list of "*" is no limit, so unlike "https-only" this rule does apply to names.
    Dictionary global = proxyRule("global", "p2", strings({"*.global.example"}), strings({"*"}));
    // With this route the lookup does not go through the rule's proxy, and the expected record
    // below has no proxyIDs.
    global.set("dnsRoute", Value("globalProvider"));
    global.set("dnsCacheEnabled", Value(false));
    rulesOf(d).emplace_back(global);
    Dictionary fo = proxyRule("fo", "p1", strings({"*.fo.example"}));
    fo.set("failoverEnabled", Value(true));
    fo.set("fallbackProxyIDs", Value(strings({"p3"})));
    rulesOf(d).emplace_back(fo);
    rulesOf(d).emplace_back(Dictionary{{"id", Value("old-port")}, {"action", Value("DENY")}, {"kind", Value("any")},
                                       {"port", Value(80)}});

    // The port-limited rules are skipped for names.
    EXPECT_EQ(QMSProxyRuleEngine::decisionForDNSName("plain.example", "", d),
              (Dictionary{{"action", Value("DIRECT")}, {"ruleName", Value("")}}));
    EXPECT_EQ(QMSProxyRuleEngine::decisionForDNSName("a.global.example", "", d),
              (Dictionary{{"action", Value("PROXY")},
                          {"ruleName", Value("global")},
                          {"dnsRoute", Value("globalProvider")},
                          {"dnsCacheEnabled", Value(false)}}));
    // Failover carries over to lookups: the rule's proxy comes first and then its fallback.
    EXPECT_EQ(*QMSProxyRuleEngine::decisionForDNSName("a.fo.example", "", d).array("proxyIDs"), strings({"p1", "p3"}));
    // The program's own lookups are settled before the rules, so "fo" is not used even though the
    // name fits it.
    EXPECT_EQ(QMSProxyRuleEngine::decisionForDNSName("a.fo.example", "net.quillmoor.tallowgate", d).string("ruleName"),
              "SYSTEM_DIRECT");

    // With a PROXY default, a name that no rule takes is resolved through the default proxy, p2,
    // under an empty rule name.
    d.set("defaultAction", Value("PROXY"));
    d.set("defaultProxyID", Value("p2"));
    EXPECT_EQ(QMSProxyRuleEngine::decisionForDNSName("plain.example", "", d),
              (Dictionary{{"action", Value("PROXY")},
                          {"ruleName", Value("")},
                          {"dnsRoute", Value("ruleProxy")},
                          {"proxyIDs", Value(strings({"p2"}))},
                          {"dnsCacheEnabled", Value(true)}}));
}

TEST_F(RuleEngineTest, UDP53WithDNSModeProxyAndNoProxyRule) {
    Dictionary d = baseDocument();
    d.set("dnsMode", Value("proxy"));
    d.set("dnsProxyID", Value("p1"));
    d.set("defaultAction", Value("PROXY"));
    d.set("defaultProxyID", Value("p1"));
    // No rule: the flow decision is PROXY, which becomes a DNS redirection.
    EXPECT_EQ(QMSProxyRuleEngine::decisionForUDPHost("9.9.9.9", 53, "", d).string("action"), "DNS");
    // Loopback resolvers skip the rule scan but still end in the flow decision.
    EXPECT_EQ(QMSProxyRuleEngine::decisionForUDPHost("127.0.0.1", 53, "com.x", d).string("action"), "DNS");
}

TEST_F(RuleEngineTest, ShouldProxyDNSName) {
    // Under the base settings several kinds of name stay local: names without a dot, .local and
    // .localhost names, this computer's names, and the service discovery query under in-addr.arpa.
    // Case and a final dot make no difference.
    Dictionary d = baseDocument();
    EXPECT_FALSE(QMSProxyConfiguration::shouldProxyDNSName("intranet", d));
    EXPECT_FALSE(QMSProxyConfiguration::shouldProxyDNSName("printer.local.", d));
    EXPECT_FALSE(QMSProxyConfiguration::shouldProxyDNSName("a.localhost", d));
    EXPECT_FALSE(QMSProxyConfiguration::shouldProxyDNSName("Studio.Lan", d));
    EXPECT_FALSE(QMSProxyConfiguration::shouldProxyDNSName("b._dns-sd._udp.1.168.192.in-addr.arpa", d));
    EXPECT_TRUE(QMSProxyConfiguration::shouldProxyDNSName("www.example.com", d));
    // Lets names without a dot through to the proxy, so "intranet" changes sides, but the
    // computer's own names are tested separately and stay local.
    d.set("dnsSimpleHostnames", Value(false));
    EXPECT_TRUE(QMSProxyConfiguration::shouldProxyDNSName("intranet", d));
    EXPECT_FALSE(QMSProxyConfiguration::shouldProxyDNSName("alices-mac", d)) << "a name of this machine";
    // Until dnsListMode is set to include, the patterns name what is kept away from the proxy.
    // "*.corp.lan" needs a label in front, so corp.lan itself is still proxied.
    d.set("dnsListPatterns", Value(strings({"*.corp.lan", "exact.example"})));
    EXPECT_FALSE(QMSProxyConfiguration::shouldProxyDNSName("a.corp.lan", d));
    EXPECT_TRUE(QMSProxyConfiguration::shouldProxyDNSName("corp.lan", d));
    EXPECT_FALSE(QMSProxyConfiguration::shouldProxyDNSName("EXACT.example", d));
    d.set("dnsListMode", Value("include"));
    EXPECT_TRUE(QMSProxyConfiguration::shouldProxyDNSName("a.corp.lan", d));
    EXPECT_FALSE(QMSProxyConfiguration::shouldProxyDNSName("www.example.com", d));
    // An empty list in include mode matches nothing; it is not read as "every name".
    d.set("dnsListPatterns", Value(Array{}));
    EXPECT_FALSE(QMSProxyConfiguration::shouldProxyDNSName("www.example.com", d));
}

// The rules pile up in one document. The first two leave the answer false, so the change to true
// at the end is due to "r3" alone.
TEST_F(RuleEngineTest, RequiresDNSProxyForRuleRouting) {
    Dictionary d = baseDocument();
    EXPECT_FALSE(QMSProxyConfiguration::requiresDNSProxyForRuleRouting(d));
    Dictionary r = proxyRule("r", "p1", strings({"*"}));
    // A proxy rule whose lookups go to the global provider does not by itself call for the DNS
    // proxy.
    r.set("dnsRoute", Value("globalProvider"));
    rulesOf(d).emplace_back(r);
    EXPECT_FALSE(QMSProxyConfiguration::requiresDNSProxyForRuleRouting(d));
    Dictionary noEnabled = proxyRule("r2", "p1", strings({"*"}));
    noEnabled.erase("enabled");
    rulesOf(d).emplace_back(noEnabled);
    EXPECT_FALSE(QMSProxyConfiguration::requiresDNSProxyForRuleRouting(d)) << "missing enabled counts as off here";
    rulesOf(d).emplace_back(proxyRule("r3", "p1", strings({"*"})));
    EXPECT_TRUE(QMSProxyConfiguration::requiresDNSProxyForRuleRouting(d));
}

// The pattern has to cover the whole text: "a*b" fits "axxb" but not "axxbc", where the c is left
// over. A star may stand for nothing, as "*.corp" on ".corp" shows, while a question mark takes
// exactly one character. Case counts here, unlike in host decisions.
TEST(RuleEngineFunctions, WildcardMatches) {
    struct {
        const char *pattern, *text;
        bool match;
    } cases[] = {
        {"*", "", true},        {"", "", true},           {"?", "", false},        {"a*b", "axxb", true},
        {"a*b", "axxbc", false}, {"*.corp", "x.corp", true}, {"*.corp", ".corp", true}, {"db?.lan", "db1.lan", true},
        {"db?.lan", "db12.lan", false}, {"a*b*c", "abxbyc", true}, {"A*", "abc", false},
    };
    for (const auto &c : cases) EXPECT_EQ(QMSWildcardMatches(c.pattern, c.text), c.match) << c.pattern << " / " << c.text;
}

// An empty list and "*" both accept an unknown program, given as an empty string; "com.*" does
// not.
TEST(RuleEngineFunctions, ApplicationMatches) {
    EXPECT_TRUE(QMSApplicationMatches(Array{}, ""));
    EXPECT_TRUE(QMSApplicationMatches(strings({"*"}), ""));
    EXPECT_FALSE(QMSApplicationMatches(strings({"com.*"}), ""));
    EXPECT_TRUE(QMSApplicationMatches(strings({"com.*"}), "com.x"));
    Dictionary r = rule("r", "DIRECT", {}, strings({"com.*"}));
    r.set("excludedApplications", Value(strings({"com.bad"})));
    EXPECT_TRUE(QMSRuleApplicationMatches(r, "com.good"));
    EXPECT_FALSE(QMSRuleApplicationMatches(r, "com.bad"));
    EXPECT_TRUE(QMSIsOwnApplication("net.quillmoor.tallowgate.cli"));
    // Sharing the prefix is not enough: an identifier has to be one of the known ones.
    EXPECT_FALSE(QMSIsOwnApplication("net.quillmoor.tallowgate.other"));
}

// A diverted flow names its program by desktop ID or executable path: our own programs are
// recognised in those forms too (their update checks, ticket server and backups go directly).
TEST(RuleEngineFunctions, OwnProgramsAreRecognisedByTheirDesktopIDAndExecutablePaths) {
    // The own executables are looked up below this prefix. It is process-wide and is reset at the
    // end of the test; an ASSERT_ in between could return before that reset.
    foundation::Bundle::setMainPrefix("/opt/tallowgate");
    // Paths must match exactly below the prefix. curl in the same bin directory, the longer name
    // tallowgate-old, the same file name under /usr/bin and the sibling directory /opt/tallowgatex
    // are all rejected.
    struct {
        const char *application;
        bool own;
    } cases[] = {
        {"net.quillmoor.tallowgate.desktop", true},
        {"/opt/tallowgate/bin/tallowgate", true},
        {"/opt/tallowgate/bin/tgcli", true},
        {"/opt/tallowgate/libexec/tallowgate/tallowgate-netext-broker", true},
        {"/opt/tallowgate/lib/tallowgate/extensions/net.quillmoor.tallowgate.transparent-proxy/tallowgate-proxy-extension", true},
        {"/opt/tallowgate/bin/curl", false},
        {"/opt/tallowgate/bin/tallowgate-old", false},
        {"/usr/bin/tallowgate", false},
        {"/opt/tallowgatex/bin/tallowgate", false},
        {"net.quillmoor.tallowgate.desktopx", false},
        {"org.example.desktop", false},
    };
    for (const auto &c : cases) EXPECT_EQ(QMSIsOwnApplication(c.application), c.own) << c.application;
    Dictionary document = QMSProxyConfiguration::emptyConfiguration();
    // The default denies everything else, so a DIRECT result can only come from the own-program
    // check running ahead of it.
    document.set("defaultAction", Value("DENY"));
    const Dictionary decision = QMSProxyRuleEngine::decisionForHost("updates.example", 443, "/opt/tallowgate/bin/tallowgate", document);
    EXPECT_EQ(decision.string("action"), "DIRECT");
    EXPECT_EQ(decision.string("ruleName"), "SYSTEM_DIRECT");
    foundation::Bundle::setMainPrefix("");
}

TEST(RuleEngineFunctions, RuleMatchesAndEndpoints) {
    Dictionary r = rule("r", "DIRECT", strings({"*.example"}), strings({"443"}));
    EXPECT_TRUE(QMSRuleMatches(r, "a.example", 443, "", "TCP"));
    EXPECT_FALSE(QMSRuleMatches(r, "a.example", 80, "", "TCP"));
    // The integer 0 switches a rule off just as false does.
    r.set("enabled", Value(0));
    EXPECT_FALSE(QMSRuleMatches(r, "a.example", 443, "", "TCP"));
    // The brackets around the configured IPv6 address are ignored when it is compared with the
    // plain address of a flow.
    Dictionary d{{"protectedEndpoints", Value(Array{Value(Dictionary{{"host", Value("[2001:db8::5]")}, {"port", Value(22)}})})}};
    EXPECT_TRUE(QMSInfrastructureEndpointMatches("2001:db8::5", 22, d));
    // Port 0 is no wildcard: it differs from 22, so the endpoint does not match.
    EXPECT_FALSE(QMSInfrastructureEndpointMatches("2001:db8::5", 0, d));
}

}  // namespace

namespace {

TEST(RuleEngineFunctions, TextPatternsStillMatchAddressTextsAndRangeTexts) {
    Dictionary d = baseDocument();
    rulesOf(d).emplace_back(rule("digits", "DENY", strings({"10.0.*"})));
    rulesOf(d).emplace_back(rule("hex", "DENY", strings({"fe80:*"})));
    rulesOf(d).emplace_back(rule("upper", "DENY", strings({"API.Example"})));
    QMSProxyRuleSet set(d);
    EXPECT_EQ(set.decisionForHost("10.0.1.2", 80, "").ruleName, "digits");
    EXPECT_EQ(set.decisionForHost("FE80::1", 80, "").ruleName, "hex");
    EXPECT_EQ(set.decisionForHost("api.example", 80, "").ruleName, "upper");
    EXPECT_EQ(set.decisionForHost("api.exampl", 80, "").ruleName, "");
}

}  // namespace

namespace {

TEST(RuleEngineFunctions, TheAnnouncedLocalHostNameIsAComputerName) {
    QMSSetComputerNamesForTesting(std::nullopt);  // the names the system gives
    // Fixes the system's names so that the result does not depend on the host running the test.
    sys::ComputerName::setForTesting(std::string(""), std::string("kernel-host"));
    sys::ComputerName::setLocalHostName("kernel-host-2");  // the responder renamed it after a collision
    EXPECT_TRUE(QMSComputerNameMatches("kernel-host-2.local"));
    EXPECT_TRUE(QMSComputerNameMatches("kernel-host-2"));
    // The announced name is added to the earlier one and does not replace it, so both count;
    // kernel-host-3 shows that other numbered variants are not guessed.
    EXPECT_TRUE(QMSComputerNameMatches("kernel-host.local"));
    EXPECT_FALSE(QMSComputerNameMatches("kernel-host-3.local"));
    // The announced name and the fixed names are process-wide, so both are cleared before the
    // cached list is dropped.
    sys::ComputerName::setLocalHostName({});
    sys::ComputerName::setForTesting(std::nullopt, std::nullopt);
    QMSSetComputerNamesForTesting(std::nullopt);  // forget the cache
}

}  // namespace

/*
 * Edits a configuration document one way at a time, hands it to QMSProxyConfiguration::validate
 * and compares the returned message, or its absence, with the expected text. The helpers at the
 * top build rules, proxies and categories, and the case table pairs each edit with its result. A
 * parameterized test runs every row on a fresh base document, so no row sees another's edit. The
 * localizer and the interface language are shared by the whole process, so the tests that install
 * a localizer remove it before they end. The last tests call the parsers for ports, address
 * blocks, application patterns and DNS names directly.
 */
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "ProxyFixtures.h"
#include "model/QMSLocalization.h"
#include "proxyconfig/QMSProxyValidation.h"

using namespace proxytest;

namespace {

struct ValidationCase {
    // Becomes the last part of the generated test's name, so it has to be unique and made of
    // letters, digits and underscores only.
    const char *name;
    // Edits the document in place, starting from the base document, which is valid by itself
    // (first row of the table). The edit is therefore the only possible cause of a message.
    std::function<void(Dictionary &)> change;
    std::optional<std::string> message;  // nothing: valid
};

// Counts bytes. The rows pass ASCII letters, for which bytes and UTF-16 units are the same number,
// so one helper serves both kinds of length limit.
std::string repeat(char c, size_t n) { return std::string(n, c); }

// Gives a reference into the document, so an edit through it changes the document itself. The
// pointer is not checked: the base document must have a dictionary as its first proxy.
Dictionary &firstProxy(Dictionary &d) { return *proxiesOf(d)[0].asDictionary(); }
// The row about a colon in the username depends on this second proxy being of the HTTPS type;
// reordering the base document's proxies would break it.
Dictionary &httpsProxy(Dictionary &d) { return *proxiesOf(d)[1].asDictionary(); }

// Takes the rule by value, so a row may pass its local variable and that variable keeps its
// contents. The rule goes after those already in the document.
void addRule(Dictionary &d, Dictionary r) { rulesOf(d).emplace_back(std::move(r)); }

// A rule in the older form has one kind and one pattern in place of lists of hosts, ports and
// applications, and it carries neither a name nor an enabled flag.
Dictionary olderRule(const std::string &kind, const std::string &pattern) {
    return Dictionary{{"id", Value("old")}, {"action", Value("DIRECT")}, {"kind", Value(kind)},
                      {"pattern", Value(pattern)}};
}

// Gives the ids f0 to f(n-1), for example f0, f1 and f2 for n = 3. They have to match the proxies
// that addFallbackProxies adds for the same n.
Array fallbacks(int n) {
    Array a;
    for (int i = 0; i < n; ++i) a.emplace_back("f" + std::to_string(i));
    return a;
}

// Adds the proxies that fallbacks(n) refers to. With them in place each id resolves and differs
// from the others, so the number of fallbacks is all that a row puts to the test.
void addFallbackProxies(Dictionary &d, int n) {
    for (int i = 0; i < n; ++i) proxiesOf(d).emplace_back(proxy("f" + std::to_string(i)));
}

// Full English texts, compared exactly. Many faults share one message, so a row proves which
// section refused the document but not which check did. These constants must stay above the table:
// within a file, such objects are initialized in order of definition, and the table copies them.
const std::string kConfiguration = "Invalid proxy configuration.";
const std::string kServer = "Invalid proxy server.";
const std::string kRule = "Invalid proxy rule.";
const std::string kDefault = "Invalid default rule.";
const std::string kDNSList = "Invalid DNS list.";
const std::string kUpstream = "Enter 1 to 4 unique upstream DNS IP addresses.";

// Leaves out the color, which is optional: the row with a name of 128 characters is valid without
// one.
Dictionary category(const std::string &id, const std::string &name) {
    return Dictionary{{"id", Value(id)}, {"name", Value(name)}};
}

// Rows follow the sections of the document. Where a limit is tested from both sides, the accepted
// and the refused value sit close together, such as 255 and 256 bytes for a username.
const ValidationCase kCases[] = {
    {"BaseDocumentIsValid", [](Dictionary &) {}, std::nullopt},
    // Shape
    {"ProxiesNotArray", [](Dictionary &d) { d.set("proxies", Value("x")); }, kConfiguration},
    {"RulesMissing", [](Dictionary &d) { d.erase("rules"); }, kConfiguration},
    // Organization
    {"OrganizationValid",
     [](Dictionary &d) {
         // The color is a # and six hexadecimal digits, with both letter cases accepted. An
         // assignment maps a proxy's id to a category's id, here p1 to c.
         d.set("proxyOrganizationV1",
               Value(Dictionary{{"categories", Value(Array{Value(Dictionary{{"id", Value("c")}, {"name", Value("Work")},
                                                                            {"color", Value("#a0B1c2")}})})},
                                {"assignments", Value(Dictionary{{"p1", Value("c")}})}}));
     },
     std::nullopt},
    {"OrganizationWithoutAssignments",
     [](Dictionary &d) { d.set("proxyOrganizationV1", Value(Dictionary{{"categories", Value(Array{})}})); },
     kConfiguration},
    {"Organization129Categories",
     [](Dictionary &d) {
         // The ids run from c0 to c128 without a repeat, so the duplicate check cannot be what
         // refuses this document.
         Array cats;
         for (int i = 0; i < 129; ++i) cats.emplace_back(category("c" + std::to_string(i), "n"));
         d.set("proxyOrganizationV1", Value(Dictionary{{"categories", Value(cats)}, {"assignments", Value(Dictionary{})}}));
     },
     kConfiguration},
    {"CategoryNameOf129UTF16Units",
     [](Dictionary &d) {
         // 129 ASCII letters are 129 UTF-16 units, one more than the name in the next row, which
         // is accepted.
         d.set("proxyOrganizationV1", Value(Dictionary{{"categories", Value(Array{Value(category("c", repeat('n', 129)))})},
                                                       {"assignments", Value(Dictionary{})}}));
     },
     kConfiguration},
    {"CategoryNameOf128TwoByteCharactersIsValid",
     [](Dictionary &d) {
         // The name is 256 bytes long but only 128 UTF-16 units. A check that counted bytes would
         // refuse it, so this row fixes the unit of the limit.
         std::string name;
         for (int i = 0; i < 128; ++i) name += "\xc3\xa9";  // é: 2 bytes, 1 UTF-16 unit
         d.set("proxyOrganizationV1", Value(Dictionary{{"categories", Value(Array{Value(category("c", name))})},
                                                       {"assignments", Value(Dictionary{})}}));
     },
     std::nullopt},
    {"CategoryDuplicateID",
     [](Dictionary &d) {
         // The names differ on purpose: the shared id alone makes the two categories clash.
         d.set("proxyOrganizationV1",
               Value(Dictionary{{"categories", Value(Array{Value(category("c", "a")), Value(category("c", "b"))})},
                                {"assignments", Value(Dictionary{})}}));
     },
     kConfiguration},
    {"CategoryBadColor",
     [](Dictionary &d) {
         // The length is right and only the last character, g, is not a hexadecimal digit, so a
         // check of the length and the # would not be enough.
         Dictionary c = category("c", "a");
         c.set("color", Value("#12345g"));
         d.set("proxyOrganizationV1", Value(Dictionary{{"categories", Value(Array{Value(c)})}, {"assignments", Value(Dictionary{})}}));
     },
     kConfiguration},
    {"AssignmentToUnknownCategory",
     [](Dictionary &d) {
         // The only category is c, so the assignment to "other" points at nothing.
         d.set("proxyOrganizationV1", Value(Dictionary{{"categories", Value(Array{Value(category("c", "a"))})},
                                                       {"assignments", Value(Dictionary{{"p1", Value("other")}})}}));
     },
     kConfiguration},
    // Protected endpoints
    {"ProtectedEndpointValid",
     [](Dictionary &d) {
         // Upper-case letters and a trailing dot are accepted in the host as it stands, and the
         // address list may mix IPv4 and IPv6.
         d.set("protectedEndpoints", Value(Array{Value(Dictionary{{"host", Value("Bastion.Example.")}, {"port", Value(22)},
                                                                  {"addresses", Value(strings({"192.0.2.1", "::1"}))}})}));
     },
     std::nullopt},
    {"ProtectedEndpointWithoutPort",
     [](Dictionary &d) { d.set("protectedEndpoints", Value(Array{Value(Dictionary{{"host", Value("h.example")}})})); },
     kConfiguration},
    {"ProtectedEndpointBadAddress",
     [](Dictionary &d) {
         // The port is the one from the valid row. "nope" is neither an IPv4 nor an IPv6 address,
         // and one such entry is enough to refuse the document.
         d.set("protectedEndpoints", Value(Array{Value(Dictionary{{"host", Value("10.0.0.1")}, {"port", Value(22)},
                                                                  {"addresses", Value(strings({"nope"}))}})}));
     },
     kConfiguration},
    // Proxies
    {"ProxyWithoutTypeIsValid", [](Dictionary &d) { firstProxy(d).erase("type"); }, std::nullopt},
    {"ProxyTypeSOCKS4", [](Dictionary &d) { firstProxy(d).set("type", Value("SOCKS4")); }, kServer},
    {"ProxyDuplicateID", [](Dictionary &d) { firstProxy(d).set("id", Value("p2")); }, kServer},
    {"ProxyEmptyHost", [](Dictionary &d) { firstProxy(d).set("host", Value("")); }, kServer},
    {"ProxyPort0", [](Dictionary &d) { firstProxy(d).set("port", Value(0)); }, kServer},
    {"ProxyPortMissing", [](Dictionary &d) { firstProxy(d).erase("port"); }, kServer},
    {"ProxyPort65536", [](Dictionary &d) { firstProxy(d).set("port", Value(65536)); }, kServer},
    {"ProxyAuthEnabledString", [](Dictionary &d) { firstProxy(d).set("authEnabled", Value("yes")); }, kServer},
    {"ProxyUsername255BytesIsValid",
     [](Dictionary &d) {
         // Authentication has to be on for the length to count: a later row accepts 400 bytes with
         // it off. 255 is the most that the one-byte length field of SOCKS5 username
         // authentication can express.
         firstProxy(d).set("authEnabled", Value(true));
         firstProxy(d).set("username", Value(repeat('u', 255)));
     },
     std::nullopt},
    {"ProxyUsername256Bytes",
     [](Dictionary &d) {
         // One byte more than the longest accepted username.
         firstProxy(d).set("authEnabled", Value(true));
         firstProxy(d).set("username", Value(repeat('u', 256)));
     },
     kServer},
    {"ProxyUsernameEmptyWithAuth", [](Dictionary &d) { firstProxy(d).set("authEnabled", Value(1)); }, kServer},
    {"ProxyUsernameAnyWithoutAuth", [](Dictionary &d) { firstProxy(d).set("username", Value(repeat('u', 400))); },
     std::nullopt},
    {"HTTPSUsernameWithColon",
     [](Dictionary &d) {
         // HTTP Basic authentication joins name and password with a colon and splits at the first
         // one, so "a:b" would be read as the name "a".
         httpsProxy(d).set("authEnabled", Value(true));
         httpsProxy(d).set("username", Value("a:b"));
     },
     kServer},
    {"SOCKSUsernameWithColonIsValid",
     [](Dictionary &d) {
         // SOCKS5 sends the name and the password as separate fields with their own lengths, so a
         // colon in the name is harmless and the HTTPS restriction must not spread to this type.
         firstProxy(d).set("authEnabled", Value(true));
         firstProxy(d).set("username", Value("a:b"));
     },
     std::nullopt},
    {"IdleSeconds59Point5", [](Dictionary &d) { firstProxy(d).set("idleDisconnectSeconds", Value(59.5)); }, kServer},
    {"IdleSeconds59", [](Dictionary &d) { firstProxy(d).set("idleDisconnectSeconds", Value(59)); }, kServer},
    {"IdleSeconds3601", [](Dictionary &d) { firstProxy(d).set("idleDisconnectSeconds", Value(3601)); }, kServer},
    {"IdleSeconds60IsValid", [](Dictionary &d) { firstProxy(d).set("idleDisconnectSeconds", Value(60)); }, std::nullopt},
    {"IdleSeconds3600RealIsValid", [](Dictionary &d) { firstProxy(d).set("idleDisconnectSeconds", Value(3600.0)); },
     std::nullopt},
    {"AutoDisconnectWithoutIdleSeconds",
     [](Dictionary &d) {
         // The same edits as in AutoDisconnectComplete except for idleDisconnectSeconds: without
         // it there is no idle time after which to disconnect.
         firstProxy(d).set("autoDisconnect", Value(true));
         firstProxy(d).set("autoConnect", Value(true));
         firstProxy(d).set("sourceUUID", Value("U"));
     },
     kServer},
    {"AutoDisconnectComplete",
     [](Dictionary &d) {
         // The accepted combination; the 300 seconds lie inside the range of 60 to 3600. The rows
         // before and after it each leave out one of these keys.
         firstProxy(d).set("autoDisconnect", Value(true));
         firstProxy(d).set("autoConnect", Value(true));
         firstProxy(d).set("sourceUUID", Value("U"));
         firstProxy(d).set("idleDisconnectSeconds", Value(300));
     },
     std::nullopt},
    {"AutoDisconnectWithoutAutoConnect",
     [](Dictionary &d) {
         // Only autoConnect is missing here, so automatic disconnection is refused for a proxy
         // that does not also connect automatically.
         firstProxy(d).set("autoDisconnect", Value(true));
         firstProxy(d).set("sourceUUID", Value("U"));
         firstProxy(d).set("idleDisconnectSeconds", Value(300));
     },
     kServer},
    {"NotesNumber", [](Dictionary &d) { firstProxy(d).set("notes", Value(1)); }, kServer},
    {"TrafficPausedString", [](Dictionary &d) { firstProxy(d).set("trafficPaused", Value("no")); }, kServer},
    // Rules: common keys
    {"RuleDuplicateID",
     [](Dictionary &d) {
         // The actions differ, which shows that rules are compared by id alone.
         addRule(d, rule("r", "DIRECT", {}));
         addRule(d, rule("r", "DENY", {}));
     },
     kRule},
    {"RuleActionUnknown", [](Dictionary &d) { addRule(d, rule("r", "REJECT", {})); }, kRule},
    {"ProxyRuleUnknownProxy", [](Dictionary &d) { addRule(d, proxyRule("r", "nope", {})); }, kRule},
    {"SixteenFallbacksAreValid",
     [](Dictionary &d) {
         // The primary p1 does not count towards the limit: this rule names 17 proxies in all, 16
         // of them fallbacks. Failover may be on because the list is not empty.
         addFallbackProxies(d, 16);
         Dictionary r = proxyRule("r", "p1", {});
         r.set("fallbackProxyIDs", Value(fallbacks(16)));
         r.set("failoverEnabled", Value(true));
         addRule(d, r);
     },
     std::nullopt},
    {"SeventeenFallbacks",
     [](Dictionary &d) {
         // f0 to f16 all exist and differ, so only their number is wrong. The row does not switch
         // failover on, so the limit does not wait for that.
         addFallbackProxies(d, 17);
         Dictionary r = proxyRule("r", "p1", {});
         r.set("fallbackProxyIDs", Value(fallbacks(17)));
         addRule(d, r);
     },
     kRule},
    {"FallbackEqualsPrimary",
     [](Dictionary &d) {
         // A fallback has to be another proxy than the one it stands in for.
         Dictionary r = proxyRule("r", "p1", {});
         r.set("fallbackProxyIDs", Value(strings({"p1"})));
         addRule(d, r);
     },
     kRule},
    {"FallbackRepeated",
     [](Dictionary &d) {
         // p2 is a proxy of the document and not the primary, which leaves the repetition as the
         // only fault.
         Dictionary r = proxyRule("r", "p1", {});
         r.set("fallbackProxyIDs", Value(strings({"p2", "p2"})));
         addRule(d, r);
     },
     kRule},
    {"FailoverWithoutFallbacks",
     [](Dictionary &d) {
         // Switching failover on requires at least one fallback to switch to.
         Dictionary r = proxyRule("r", "p1", {});
         r.set("failoverEnabled", Value(true));
         addRule(d, r);
     },
     kRule},
    {"DNSRouteOnDirectRule",
     [](Dictionary &d) {
         // A DIRECT rule has no proxy, so there is nothing for "ruleProxy" to refer to.
         Dictionary r = rule("r", "DIRECT", {});
         r.set("dnsRoute", Value("ruleProxy"));
         addRule(d, r);
     },
     kRule},
    {"DNSCacheEnabledOnDenyRule",
     [](Dictionary &d) {
         Dictionary r = rule("r", "DENY", {});
         r.set("dnsCacheEnabled", Value(true));
         addRule(d, r);
     },
     kRule},
    {"FailoverTimeout2",
     [](Dictionary &d) {
         // Just below the accepted range, which runs from 3 to 60 seconds.
         Dictionary r = proxyRule("r", "p1", {});
         r.set("failoverTimeoutSeconds", Value(2));
         addRule(d, r);
     },
     kRule},
    {"FailoverTimeout61",
     [](Dictionary &d) {
         Dictionary r = proxyRule("r", "p1", {});
         r.set("failoverTimeoutSeconds", Value(61));
         addRule(d, r);
     },
     kRule},
    {"FailoverTimeout10Point5",
     [](Dictionary &d) {
         // Inside the range but not a whole number. Compare the idle time, where 3600.0 is
         // accepted although it is stored as a real.
         Dictionary r = proxyRule("r", "p1", {});
         r.set("failoverTimeoutSeconds", Value(10.5));
         addRule(d, r);
     },
     kRule},
    {"FailoverTimeout3And60AreValid",
     [](Dictionary &d) {
         // Both ends of the range are included. The two rules need different ids, or the document
         // would be refused as having a duplicate.
         Dictionary r = proxyRule("r", "p1", {});
         r.set("failoverTimeoutSeconds", Value(3));
         addRule(d, r);
         Dictionary r2 = proxyRule("r2", "p1", {});
         r2.set("failoverTimeoutSeconds", Value(60));
         addRule(d, r2);
     },
     std::nullopt},
    {"TransportSCTP",
     [](Dictionary &d) {
         Dictionary r = rule("r", "DIRECT", {});
         r.set("transportProtocol", Value("SCTP"));
         addRule(d, r);
     },
     kRule},
    {"ExcludedApplicationsStar",
     [](Dictionary &d) {
         // Excluding every application would leave the rule nothing to apply to.
         Dictionary r = rule("r", "DIRECT", {});
         r.set("excludedApplications", Value(strings({"*"})));
         addRule(d, r);
     },
     kRule},
    // Rules: current form
    {"CurrentFormWithoutApplications",
     [](Dictionary &d) {
         // The key itself has to be present in a rule of the current form; its absence is not read
         // as "any application".
         Dictionary r = rule("r", "DIRECT", {});
         r.erase("applications");
         addRule(d, r);
     },
     kRule},
    {"CurrentFormWithoutName",
     [](Dictionary &d) {
         Dictionary r = rule("r", "DIRECT", {});
         r.erase("name");
         addRule(d, r);
     },
     kRule},
    {"CurrentFormEnabledMissing",
     [](Dictionary &d) {
         Dictionary r = rule("r", "DIRECT", {});
         r.erase("enabled");
         addRule(d, r);
     },
     kRule},
    {"HostsStarWithAnother", [](Dictionary &d) { addRule(d, rule("r", "DIRECT", strings({"*", "a.example"}))); }, kRule},
    {"HostsStarAloneIsValid", [](Dictionary &d) { addRule(d, rule("r", "DIRECT", strings({"*"}))); }, std::nullopt},
    {"ValidHostPatterns",
     [](Dictionary &d) {
         // One entry for each accepted form: IPv4 and IPv6 blocks, an address range, a trailing
         // and a leading wildcard, a single-character wildcard, the two percent tokens and a plain
         // IPv6 address. They share one rule, so a failure does not tell which entry caused it.
         addRule(d, rule("r", "DIRECT",
                         strings({"10.0.0.0/8", "fe80::/10", "10.0.0.1-10.0.0.9", "192.168.1.*", "*.corp", "db?.lan",
                                  "%computername%", "%SimpleHostnames%", "::1"})));
     },
     std::nullopt},
    {"HostRangeReversed", [](Dictionary &d) { addRule(d, rule("r", "DIRECT", strings({"10.0.0.9-10.0.0.1"}))); }, kRule},
    {"HostRangeAddressWithName", [](Dictionary &d) { addRule(d, rule("r", "DIRECT", strings({"10.0.0.1-host"}))); }, kRule},
    {"HostDigitsOnly", [](Dictionary &d) { addRule(d, rule("r", "DIRECT", strings({"1234"}))); }, kRule},
    {"HostLeadingDot", [](Dictionary &d) { addRule(d, rule("r", "DIRECT", strings({".corp"}))); }, kRule},
    {"HostDoubleDot", [](Dictionary &d) { addRule(d, rule("r", "DIRECT", strings({"a..b"}))); }, kRule},
    {"HostPrefix33", [](Dictionary &d) { addRule(d, rule("r", "DIRECT", strings({"10.0.0.0/33"}))); }, kRule},
    {"ValidPorts", [](Dictionary &d) { addRule(d, rule("r", "DIRECT", {}, strings({"443", "8000-8080", " 22\t"}))); },
     std::nullopt},
    {"Port0", [](Dictionary &d) { addRule(d, rule("r", "DIRECT", {}, strings({"0"}))); }, kRule},
    {"Port65536", [](Dictionary &d) { addRule(d, rule("r", "DIRECT", {}, strings({"65536"}))); }, kRule},
    {"PortRangeReversed", [](Dictionary &d) { addRule(d, rule("r", "DIRECT", {}, strings({"80-79"}))); }, kRule},
    {"PortThreeParts", [](Dictionary &d) { addRule(d, rule("r", "DIRECT", {}, strings({"1-2-3"}))); }, kRule},
    {"PortSixDigits", [](Dictionary &d) { addRule(d, rule("r", "DIRECT", {}, strings({"123456"}))); }, kRule},
    {"ApplicationOnlyWildcards", [](Dictionary &d) { addRule(d, rule("r", "DIRECT", {}, {}, strings({"*?"}))); }, kRule},
    {"ApplicationWithSpace", [](Dictionary &d) { addRule(d, rule("r", "DIRECT", {}, {}, strings({"com.a b"}))); }, kRule},
    // Rules: older form
    {"OlderAnyIsValid", [](Dictionary &d) { addRule(d, olderRule("any", "")); }, std::nullopt},
    {"OlderDomainPattern", [](Dictionary &d) { addRule(d, olderRule("domain", "*.example.com")); }, std::nullopt},
    {"OlderUnknownKind", [](Dictionary &d) { addRule(d, olderRule("regex", "x")); }, kRule},
    {"OlderMissingPattern", [](Dictionary &d) { addRule(d, olderRule("domain", "")); }, kRule},
    {"OlderPortZero",
     [](Dictionary &d) {
         // A port may be left out of an older rule, as in OlderAnyIsValid, but one that is given
         // has to be usable, even when the kind is "any".
         Dictionary r = olderRule("any", "");
         r.set("port", Value(0));
         addRule(d, r);
     },
     kRule},
    {"OlderCIDRInvalid", [](Dictionary &d) { addRule(d, olderRule("cidr", "10.0.0.0/40")); }, "Invalid CIDR rule."},
    {"OlderCIDRNoSlash", [](Dictionary &d) { addRule(d, olderRule("cidr", "10.0.0.0")); }, "Invalid CIDR rule."},
    {"OlderIPInvalid", [](Dictionary &d) { addRule(d, olderRule("ip", "10.0.0.300")); }, "Invalid IP rule."},
    {"OlderDomainInnerStar", [](Dictionary &d) { addRule(d, olderRule("domain", "a.*.com")); }, "Invalid domain rule."},
    {"OlderDomainSlash", [](Dictionary &d) { addRule(d, olderRule("domain", "a.com/x")); }, "Invalid domain rule."},
    // Default rule
    {"DefaultActionMissing", [](Dictionary &d) { d.erase("defaultAction"); }, kDefault},
    {"DefaultProxyUnknown",
     [](Dictionary &d) {
         // Both keys are needed: the proxy id is tried here together with the action that uses it.
         d.set("defaultAction", Value("PROXY"));
         d.set("defaultProxyID", Value("nope"));
     },
     kDefault},
    // DNS
    {"DNSModeUnknown", [](Dictionary &d) { d.set("dnsMode", Value("magic")); }, "Invalid DNS mode."},
    {"DNSModeNumberReadsAsEmpty", [](Dictionary &d) { d.set("dnsMode", Value(3)); }, std::nullopt},
    {"SystemDNSConnectionsString", [](Dictionary &d) { d.set("proxySystemDNSConnections", Value("yes")); },
     "Invalid DNS connection setting."},
    {"DNSListModeNumber", [](Dictionary &d) { d.set("dnsListMode", Value(1)); }, kDNSList},
    {"DNSListPatternsNotArray", [](Dictionary &d) { d.set("dnsListPatterns", Value("x")); }, kDNSList},
    {"DNSLocalhostString", [](Dictionary &d) { d.set("dnsLocalhost", Value("on")); }, kDNSList},
    {"DNSPatternUpperCase", [](Dictionary &d) { d.set("dnsListPatterns", Value(strings({"Corp.lan"}))); }, kDNSList},
    {"DNSPatternSuffixIsValid", [](Dictionary &d) { d.set("dnsListPatterns", Value(strings({"*.corp.lan"}))); },
     std::nullopt},
    {"DNSPatternRepeated", [](Dictionary &d) { d.set("dnsListPatterns", Value(strings({"a.lan", "a.lan"}))); }, kDNSList},
    {"DNSPatternTrailingDot", [](Dictionary &d) { d.set("dnsListPatterns", Value(strings({"a.lan."}))); }, kDNSList},
    {"DNS257Patterns",
     [](Dictionary &d) {
         // n0.lan to n256.lan are lower-case and all different, so neither the case check nor the
         // repetition check can refuse the list before its size does.
         Array a;
         for (int i = 0; i < 257; ++i) a.emplace_back("n" + std::to_string(i) + ".lan");
         d.set("dnsListPatterns", Value(a));
     },
     kDNSList},
    {"DNSProxyModeWithoutProxy", [](Dictionary &d) { d.set("dnsMode", Value("proxy")); },
     "Choose a proxy server for DNS."},
    {"DNSProxyModeFiveServers",
     [](Dictionary &d) {
         // The five addresses are valid and distinct, one more than the four allowed. The DNS
         // proxy has to be set too, or the message would ask for a proxy server instead.
         d.set("dnsMode", Value("proxy"));
         d.set("dnsProxyID", Value("p1"));
         d.set("dnsServers", Value(strings({"1.1.1.1", "1.0.0.1", "8.8.8.8", "8.8.4.4", "9.9.9.9"})));
     },
     kUpstream},
    {"DNSProxyModeRepeatedServerIgnoringCase",
     [](Dictionary &d) {
         // The two texts differ only in the case of DB8 and are the same address, so comparing
         // them exactly would miss the repetition.
         d.set("dnsMode", Value("proxy"));
         d.set("dnsProxyID", Value("p1"));
         d.set("dnsServers", Value(strings({"2001:DB8::1", "2001:db8::1"})));
     },
     kUpstream},
    {"DNSProxyModeLegacySingleServerIsValid",
     [](Dictionary &d) {
         // The list has to be erased for this row to test the older single key: a document with
         // only dnsServer is still accepted in proxy mode.
         d.set("dnsMode", Value("proxy"));
         d.set("dnsProxyID", Value("p1"));
         d.erase("dnsServers");
         d.set("dnsServer", Value("9.9.9.9"));
     },
     std::nullopt},
    {"UpstreamServersIgnoredOutsideProxyMode", [](Dictionary &d) { d.set("dnsServers", Value(strings({"nope"}))); },
     std::nullopt},
    // Order of sections
    {"ProxyFaultReportedBeforeDNSMode",
     [](Dictionary &d) {
         // Two faults at once. Only the first found is reported, and proxies are examined before
         // DNS, so the expected message is about the server.
         firstProxy(d).set("port", Value(0));
         d.set("dnsMode", Value("magic"));
     },
     kServer},
};

// Holds no state of its own; it only ties the table's row type to the test below.
class ProxyValidationTable : public ::testing::TestWithParam<ValidationCase> {};

TEST_P(ProxyValidationTable, ReportsFirstFault) {
    const ValidationCase &c = GetParam();
    Dictionary d = baseDocument();
    // The edit comes before the snapshot, so the last comparison sees only what validate itself
    // might have changed.
    c.change(d);
    Dictionary before = d;
    std::optional<std::string> message = QMSProxyConfiguration::validate(Value(d));
    // Compares the optionals as a whole: a valid row fails on any message, and a faulty row fails
    // when none comes back.
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(d, before) << "validation must not change its argument";
}

// Names each test after its row instead of its index, so a failure can be matched to the table and
// rows can be inserted without renaming the others.
INSTANTIATE_TEST_SUITE_P(Cases, ProxyValidationTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ValidationCase> &info) { return std::string(info.param.name); });

TEST(ProxyValidation, NonDictionaryIsInvalidConfiguration) {
    // A string and an empty value both have to produce a message, since validate gets no
    // dictionary to look into.
    EXPECT_EQ(QMSProxyConfiguration::validate(Value("x")), kConfiguration);
    EXPECT_EQ(QMSProxyConfiguration::validate(Value()), kConfiguration);
}

TEST(ProxyValidation, MessagesGoThroughTheLocalizer) {
    // Translates one message and returns an empty string for the rest, which validate has to treat
    // as "no translation" and not as the message.
    QMSSetProxyLocalizer([](const std::string &english) { return english == kServer ? "Ungültiger Proxyserver." : ""; });
    Dictionary d = baseDocument();
    firstProxy(d).set("host", Value(""));
    EXPECT_EQ(QMSProxyConfiguration::validate(Value(d)), "Ungültiger Proxyserver.");
    // Starts again from the base document. With the empty host still there, the server message
    // would come first and hide the DNS one.
    d = baseDocument();
    d.set("dnsMode", Value("magic"));
    EXPECT_EQ(QMSProxyConfiguration::validate(Value(d)), "Invalid DNS mode.");  // no translation: English
    // The localizer outlives the test, and the table rows compare English texts, so it has to be
    // removed. The checks above use EXPECT, so a failed one does not skip this line.
    QMSSetProxyLocalizer(nullptr);
}

TEST(ProxyValidation, TheApplicationsLocalizerSpeaksTheInterfaceLanguage) {
    QMSInstallInterfaceProxyLocalizer();
    QMSSetCurrentLanguage("de");
    Dictionary d = baseDocument();
    firstProxy(d).set("host", Value(""));
    // A missing message becomes an empty string, which the check for an empty German text below
    // then catches.
    const std::string german = QMSProxyConfiguration::validate(Value(d)).value_or("");
    // The same document is validated again with only the language changed, so the language is
    // looked up for each message and not fixed at installation. This also leaves English set for
    // later tests.
    QMSSetCurrentLanguage("en");
    const std::string english = QMSProxyConfiguration::validate(Value(d)).value_or("");
    // Removed before the checks, which need only the two stored strings.
    QMSSetProxyLocalizer(nullptr);
    EXPECT_EQ(english, kServer);
    EXPECT_FALSE(german.empty());
    EXPECT_NE(german, kServer) << "the German table translates the message";
}

TEST(ProxyValueLanguages, PortRangeOutputs) {
    std::uint16_t low = 0, high = 0;
    ASSERT_TRUE(QMSParsePortRange("8000-8080", &low, &high));
    EXPECT_EQ(low, 8000);
    EXPECT_EQ(high, 8080);
    // Surrounding blanks are ignored, and a single port gives a range whose two ends are equal.
    ASSERT_TRUE(QMSParsePortRange(" 22 ", &low, &high));
    EXPECT_EQ(low, 22);
    EXPECT_EQ(high, 22);
    // The outputs may be left out when only validity matters. "-5" is refused because the part
    // before the dash is empty.
    EXPECT_FALSE(QMSParsePortRange(""));
    EXPECT_FALSE(QMSParsePortRange("-5"));
}

TEST(ProxyValueLanguages, AddressBlocks) {
    EXPECT_TRUE(QMSAddressInCIDR("10.1.2.3", "10.0.0.0/8"));
    EXPECT_FALSE(QMSAddressInCIDR("11.1.2.3", "10.0.0.0/8"));
    EXPECT_TRUE(QMSAddressInCIDR("192.168.1.77", "192.168.1.64/27"));
    EXPECT_FALSE(QMSAddressInCIDR("192.168.1.96", "192.168.1.64/27"));
    EXPECT_TRUE(QMSAddressInCIDR("fe80::1", "fe80::/10"));
    // A prefix of 0 compares no bits, so every IPv4 address matches. The blank in the next line
    // makes the prefix malformed, and the block then matches nothing.
    EXPECT_TRUE(QMSAddressInCIDR("1.2.3.4", "0.0.0.0/0"));
    EXPECT_FALSE(QMSAddressInCIDR("1.2.3.4", "0.0.0.0/ 0"));
    // Address families never match each other, whatever the prefix length.
    EXPECT_FALSE(QMSAddressInCIDR("::1", "10.0.0.0/8"));
    EXPECT_FALSE(QMSAddressInCIDR("", "10.0.0.0/8"));
    // The wildcard stands for the last of four parts, which leaves 24 fixed bits. A leading zero,
    // a part above 255 or a missing part gives no result.
    EXPECT_EQ(QMSIPv4WildcardCIDR("192.168.1.*"), "192.168.1.0/24");
    EXPECT_EQ(QMSIPv4WildcardCIDR("0.0.0.*"), "0.0.0.0/24");
    EXPECT_FALSE(QMSIPv4WildcardCIDR("192.168.01.*"));
    EXPECT_FALSE(QMSIPv4WildcardCIDR("256.1.1.*"));
    EXPECT_FALSE(QMSIPv4WildcardCIDR("1.1.*"));
}

TEST(ProxyValueLanguages, ApplicationPatterns) {
    EXPECT_TRUE(QMSValidApplicationPattern("*"));
    EXPECT_TRUE(QMSValidApplicationPattern("com.apple.*"));
    EXPECT_TRUE(QMSValidApplicationPattern("/usr/bin/curl"));  // an executable's path
    EXPECT_TRUE(QMSValidApplicationPattern("/opt/tools/*"));
    // A single star means any application, but a longer run of wildcards with no other character
    // is refused.
    EXPECT_FALSE(QMSValidApplicationPattern("**"));
    EXPECT_FALSE(QMSValidApplicationPattern(""));
    EXPECT_FALSE(QMSValidApplicationPattern("a\nb"));
    // The literal is split because a hexadecimal escape takes in all the hexadecimal digits that
    // follow, and b is one of them.
    EXPECT_FALSE(QMSValidApplicationPattern("a\xc2\xa0" "b"));  // no-break space
}

TEST(ProxyValueLanguages, BootstrapNames) {
    // Blanks and line ends are trimmed, all trailing dots removed and letters lower-cased, so
    // differently written names compare equal.
    EXPECT_EQ(QMSNormalizedDNSBootstrapName(Value("  Host.Example.. \n")), "host.example");
    EXPECT_FALSE(QMSNormalizedDNSBootstrapName(Value("10.0.0.1")));
    EXPECT_FALSE(QMSNormalizedDNSBootstrapName(Value("*.example")));
    EXPECT_FALSE(QMSNormalizedDNSBootstrapName(Value(5)));
    // Nothing is left once the dots are removed, so there is no name to return.
    EXPECT_FALSE(QMSNormalizedDNSBootstrapName(Value("...")));
}

TEST(ProxyValueLanguages, ConditionsAndPorts) {
    Value good(strings({"a", "b"}));
    // One empty string makes the whole list invalid; it is not skipped.
    Value bad(Array{Value("a"), Value("")});
    EXPECT_NE(QMSConditions(&good), nullptr);
    EXPECT_EQ(QMSConditions(&bad), nullptr);
    // An empty list is valid and gives a pointer that is not null, so callers have to tell "no
    // conditions" from "invalid".
    Value empty(Array{});
    EXPECT_NE(QMSConditions(&empty), nullptr);
    Value port(443), text("443"), realPort(80.9);
    EXPECT_TRUE(QMSValidPort(&port, false));
    // The second argument only says whether a missing port is acceptable. It does not excuse a
    // port of the wrong type, so the text "443" fails even with true.
    EXPECT_FALSE(QMSValidPort(&text, true));
    // Unlike the failover timeout, a port stored as a real with a fraction is accepted here.
    EXPECT_TRUE(QMSValidPort(&realPort, false));
    EXPECT_TRUE(QMSValidPort(nullptr, true));
    EXPECT_FALSE(QMSValidPort(nullptr, false));
}

}  // namespace

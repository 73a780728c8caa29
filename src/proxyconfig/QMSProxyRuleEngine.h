#pragma once
// The rule engine: turns one outbound flow or one DNS lookup into a RuleDecision (send it
// directly, refuse it, carry it through an ordered list of proxies, or hand a UDP port-53 flow to
// the DNS engine). Rules are evaluated in document order; the first enabled matching rule wins,
// else the default rule decides. No name resolution is ever done here.
//
// Two ways in:
// - QMSProxyRuleEngine's class members take the document on every call and return the
//   RuleDecision record as a dictionary (the rule tester, the DNS set-up).
// - QMSProxyRuleSet prepares one document once (patterns lower-cased and addresses parsed per
//   rule, proxy ids resolved) and then decides flows without allocating; the extension keeps one
//   per received configuration. Both give the same decisions.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Value.h"
#include "proxyconfig/QMSProxySettings.h"

// Decision actions.
inline constexpr const char *kRuleActionDirect = "DIRECT";
inline constexpr const char *kRuleActionDeny = "DENY";
inline constexpr const char *kRuleActionProxy = "PROXY";
inline constexpr const char *kRuleActionDNS = "DNS";
inline constexpr const char *kRuleActionInvalid = "INVALID";
// Rule names of the fixed decisions.
inline constexpr const char *kRuleNameSystemDirect = "SYSTEM_DIRECT";
inline constexpr const char *kRuleNameDNS = "DNS";

// Keys of the RuleDecision record.
namespace decisionkeys {
inline constexpr const char *kAction = "action";
inline constexpr const char *kRuleName = "ruleName";
inline constexpr const char *kProxy = "proxy";
inline constexpr const char *kProxies = "proxies";
inline constexpr const char *kFailoverTimeoutSeconds = "failoverTimeoutSeconds";
inline constexpr const char *kDNSRoute = "dnsRoute";
inline constexpr const char *kProxyIDs = "proxyIDs";
inline constexpr const char *kDNSCacheEnabled = "dnsCacheEnabled";
}  // namespace decisionkeys

// Identifiers of the product's own programs, whose flows are always DIRECT.
inline constexpr const char *kOwnApplicationIdentifier = "net.quillmoor.tallowgate";
inline constexpr const char *kOwnExtensionIdentifier = "net.quillmoor.tallowgate.transparent-proxy";
inline constexpr const char *kOwnCommandLineToolIdentifier = "net.quillmoor.tallowgate.cli";
// The system DNS service, whose connections to ports 53, 853 and 443 bypass the rules unless
// proxySystemDNSConnections is on.
inline constexpr const char *kSystemDNSServiceIdentifier = "com.apple.mDNSResponder";

// Failover budgets in seconds per proxy candidate.
inline constexpr double kDefaultFailoverTimeoutSeconds = 20;
inline constexpr double kNoFailoverTimeoutSeconds = 48;

// A list that keeps up to N items inline and only allocates beyond that.
template <class T, std::size_t N>
class QMSInlineList {
public:
    void push_back(const T &v) {
        if (size_ < N) inline_[size_] = v;
        else overflow_.push_back(v);
        ++size_;
    }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const T &operator[](std::size_t i) const { return i < N ? inline_[i] : overflow_[i - N]; }
    const T &front() const { return (*this)[0]; }
    void clear() { size_ = 0; overflow_.clear(); }

private:
    std::array<T, N> inline_{};
    std::vector<T> overflow_;
    std::size_t size_ = 0;
};

// One decision. Texts and proxy records point into the document the decision was made from
// (or into static texts), so a decision must not outlive it.
struct RuleDecision {
    // "DIRECT", "DENY", "PROXY", "DNS" or "INVALID"; for a DNS-name decision the deciding
    // rule's action text.
    std::string_view action;
    // The deciding rule's display name; empty for the default rule; absent for INVALID.
    std::string_view ruleName;
    bool hasRuleName = true;
    // Flow decisions with action PROXY: the primary proxy, then the fallbacks.
    QMSInlineList<const foundation::Dictionary *, 17> proxies;
    double failoverTimeoutSeconds = 0;
    // DNS-name decisions with action PROXY.
    std::string_view dnsRoute;
    bool hasProxyIDs = false;
    QMSInlineList<std::string_view, 17> proxyIDs;
    bool hasDNSCacheEnabled = false;
    bool dnsCacheEnabled = false;

    bool is(std::string_view a) const { return action == a; }
    // The first proxy of a PROXY flow decision, or nullptr.
    const foundation::Dictionary *proxy() const { return proxies.empty() ? nullptr : proxies[0]; }
    // The RuleDecision record as a property-list dictionary.
    foundation::Dictionary dictionary() const;
};

// A document prepared for deciding many flows. Immutable once built; safe to share between threads.
class QMSProxyRuleSet {
public:
    // Prepares a copy of document.
    explicit QMSProxyRuleSet(foundation::Dictionary document);
    ~QMSProxyRuleSet();
    QMSProxyRuleSet(const QMSProxyRuleSet &) = delete;
    QMSProxyRuleSet &operator=(const QMSProxyRuleSet &) = delete;

    const foundation::Dictionary &document() const;
    // The TCP decision.
    RuleDecision decisionForHost(std::string_view host, unsigned port, std::string_view application) const;
    // The flow decision for transport "TCP" or "UDP".
    RuleDecision decisionForHost(std::string_view host, unsigned port, std::string_view application,
                                 std::string_view transportProtocol) const;
    // Whether the flow decision for host and port over transport "TCP" or "UDP" is DIRECT
    // whatever application opens the flow (false also when it depends on the application).
    bool isDirectForEveryApplication(std::string_view host, unsigned port, std::string_view transportProtocol) const;
    // The UDP decision, which sends port-53 flows of proxied applications to the DNS engine.
    RuleDecision decisionForUDPHost(std::string_view host, unsigned port, std::string_view application) const;
    // The decision for a lookup of name.
    RuleDecision decisionForDNSName(std::string_view name, std::string_view application) const;
    // Whether name may be resolved through a proxy (not a DNS exception, not excluded by the list).
    bool shouldProxyDNSName(std::string_view name) const;
    // Whether the default rule or an enabled PROXY rule needs the DNS proxy for routing.
    bool requiresDNSProxyForRuleRouting() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Decisions that take the document on every call; each returns the RuleDecision record.
class QMSProxyRuleEngine {
public:
    QMSProxyRuleEngine() = delete;
    // The TCP decision.
    static foundation::Dictionary decisionForHost(std::string_view host, unsigned port, std::string_view application,
                                                  const foundation::Dictionary &configuration);
    // The flow decision for transport "TCP" or "UDP".
    static foundation::Dictionary decisionForHost(std::string_view host, unsigned port, std::string_view application,
                                                  std::string_view transportProtocol,
                                                  const foundation::Dictionary &configuration);
    // The UDP decision with the port-53 handling.
    static foundation::Dictionary decisionForUDPHost(std::string_view host, unsigned port,
                                                     std::string_view application,
                                                     const foundation::Dictionary &configuration);
    // The decision for a lookup of name.
    static foundation::Dictionary decisionForDNSName(std::string_view name, std::string_view application,
                                                     const foundation::Dictionary &configuration);
};

// Whether rule matches the flow (transportProtocol empty for DNS names).
bool QMSRuleMatches(const foundation::Dictionary &rule, std::string_view host, unsigned port,
                    std::string_view application, std::string_view transportProtocol);
// Whether the rule's applications (minus its excluded applications) cover application.
bool QMSRuleApplicationMatches(const foundation::Dictionary &rule, std::string_view application);
// YES for an empty list or one containing "*"; NO for an empty application; else any pattern matches.
bool QMSApplicationMatches(const foundation::Array &patterns, std::string_view application);
// Glob match ("*" any run, "?" one character), case-sensitive.
bool QMSWildcardMatches(std::string_view pattern, std::string_view text);
// Whether name (lower case) is one of this machine's names, name.local, or a name's first label.
bool QMSComputerNameMatches(std::string_view name);
// Whether host and port are one of the document's protected endpoints.
bool QMSInfrastructureEndpointMatches(std::string_view host, unsigned port, const foundation::Dictionary &configuration);
// Whether application is one of the product's own programs.
bool QMSIsOwnApplication(std::string_view application);
// name, else pattern, else the first 8 characters of id.
std::string_view QMSRuleDisplayName(const foundation::Dictionary &rule);

// Test support: replaces this machine's names (lower case) until called with nothing.
void QMSSetComputerNamesForTesting(std::optional<std::vector<std::string>> names);

// validate: the single gate every proxy settings document passes. Sections are checked in a
// fixed order and the first fault's message is returned.

#include <cmath>
#include <set>
#include <string>

#include "platform/foundation/Text.h"
#include "model/QMSLocalization.h"
#include "proxyconfig/QMSProxyConfiguration.h"
#include "proxyconfig/QMSProxyValidation.h"

using foundation::Array;
using foundation::Dictionary;
using foundation::Value;

namespace {

constexpr const char *kInvalidConfiguration = QMS_LOCALIZABLE("Invalid proxy configuration.");
constexpr const char *kInvalidServer = QMS_LOCALIZABLE("Invalid proxy server.");
constexpr const char *kInvalidRule = QMS_LOCALIZABLE("Invalid proxy rule.");
constexpr const char *kInvalidCIDRRule = QMS_LOCALIZABLE("Invalid CIDR rule.");
constexpr const char *kInvalidIPRule = QMS_LOCALIZABLE("Invalid IP rule.");
constexpr const char *kInvalidDomainRule = QMS_LOCALIZABLE("Invalid domain rule.");
constexpr const char *kInvalidDefaultRule = QMS_LOCALIZABLE("Invalid default rule.");
constexpr const char *kInvalidDNSMode = QMS_LOCALIZABLE("Invalid DNS mode.");
constexpr const char *kInvalidDNSConnection = QMS_LOCALIZABLE("Invalid DNS connection setting.");
constexpr const char *kInvalidDNSList = QMS_LOCALIZABLE("Invalid DNS list.");
constexpr const char *kChooseDNSProxy = QMS_LOCALIZABLE("Choose a proxy server for DNS.");
constexpr const char *kInvalidUpstreamServers = QMS_LOCALIZABLE("Enter 1 to 4 unique upstream DNS IP addresses.");

using IDSet = std::set<std::string, std::less<>>;

// An absent key passes, so the fields checked this way are optional; a key that is present must
// hold a number.
bool presentAndNotNumber(const Dictionary &d, std::string_view key) {
    const Value *v = d.find(key);
    return v && !v->isNumber();
}

bool presentAndNotString(const Dictionary &d, std::string_view key) {
    const Value *v = d.find(key);
    return v && !v->isString();
}

// A number whose double value equals its integer value, within [low, high].
bool integralNumberInRange(const Value &v, double low, double high) {
    if (!v.isNumber()) return false;
    double d = v.doubleValue();
    // A value such as 60.0 equals its truncation and passes, while 60.5 truncates to 60 and fails.
    // Both ends of the range belong to it.
    if (!std::isfinite(d) || d != std::trunc(d)) return false;
    return d >= low && d <= high;
}

// The comparison is exact and case-sensitive: "TCP" is in {"ANY", "TCP", "UDP"}, "tcp" is not. An
// empty text matches only if the set lists it, so callers that allow a missing value test for that
// first.
bool oneOf(std::string_view s, std::initializer_list<std::string_view> set) {
    for (std::string_view x : set)
        if (s == x) return true;
    return false;
}

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The categories are read first and their ids collected, because each assignment is then checked
// against that set.
bool validOrganization(const Value &value) {
    const Dictionary *org = value.asDictionary();
    if (!org) return false;
    const Array *categories = org->array(proxykeys::kCategories);
    const Dictionary *assignments = org->dictionary(proxykeys::kAssignments);
    if (!categories || !assignments) return false;
    // Exactly 128 categories and 1024 assignments still pass; one more of either rejects the
    // document.
    if (categories->size() > 128 || assignments->size() > 1024) return false;
    IDSet categoryIDs;
    for (const Value &c : *categories) {
        const Dictionary *cat = c.asDictionary();
        if (!cat) return false;
        const Value *id = cat->find(proxykeys::kID);
        const Value *name = cat->find(proxykeys::kName);
        if (!id || !id->isString() || !name || !name->isString()) return false;
        if (id->asString()->empty()) return false;
        // The length counts UTF-16 units, not bytes or visible characters. A character outside the
        // basic plane, such as an emoji, takes two units, so 64 of them fill the limit of 128.
        size_t nameLength = foundation::text::utf16Length(*name->asString());
        if (nameLength == 0 || nameLength > 128) return false;
        if (categoryIDs.count(*id->asString())) return false;
        if (const Value *color = cat->find(proxykeys::kColor)) {
            // The color may be missing, but a present one must have the form "#1a2B3c". The size
            // test comes before the indexing, so that positions 0 to 6 exist; "#fff" has four
            // characters and fails there.
            const std::string *s = color->asString();
            if (!s || s->size() != 7 || (*s)[0] != '#') return false;
            for (size_t i = 1; i < 7; ++i)
                if (!isHexDigit((*s)[i])) return false;
        }
        categoryIDs.insert(*id->asString());
    }
    for (const auto &[key, v] : *assignments) {
        // The value must name one of the categories above, so with an empty category list a single
        // assignment is already a fault. The key is only required to be non-empty; it is not
        // compared with the proxy ids.
        if (key.empty() || !v.isString() || !categoryIDs.count(*v.asString())) return false;
    }
    return true;
}

bool validProtectedEndpoints(const Value &value) {
    const Array *list = value.asArray();
    if (!list || list->size() > 1024) return false;
    for (const Value &e : *list) {
        const Dictionary *endpoint = e.asDictionary();
        if (!endpoint) return false;
        const Value *host = endpoint->find(proxykeys::kHost);
        if (!host) return false;
        // The normalizer returns nothing for an address literal, so a host given as an address
        // needs the second test.
        if (!QMSNormalizedDNSBootstrapName(*host) && !QMSValidIPAddress(QMSString(*host))) return false;
        // With false as the default, a missing port is a fault here, unlike in the single-pattern
        // rules, which pass true.
        if (!QMSValidPort(endpoint->find(proxykeys::kPort), false)) return false;
        // The address list may be missing or empty; a present one holds at most 16 textual
        // addresses.
        if (const Value *addresses = endpoint->find(proxykeys::kAddresses)) {
            const Array *a = addresses->asArray();
            if (!a || a->size() > 16) return false;
            for (const Value &address : *a)
                if (!address.isString() || !QMSValidIPAddress(*address.asString())) return false;
        }
    }
    return true;
}

// Checks one server and, only when it passes, adds its id to proxyIDs. Rules, the default action
// and the DNS proxy are later looked up in that set, so it has to be complete before they are
// checked.
bool validProxy(const Value &value, IDSet &proxyIDs) {
    const Dictionary *p = value.asDictionary();
    if (!p) return false;
    const std::string &id = QMSString(*p, proxykeys::kID);
    if (id.empty() || proxyIDs.count(id)) return false;
    if (QMSString(*p, proxykeys::kHost).empty()) return false;
    if (!QMSValidPort(p->find(proxykeys::kPort), false)) return false;
    const std::string &type = QMSString(*p, proxykeys::kType);
    // An empty type is accepted; any other text must be one of the two known types.
    if (!type.empty() && !oneOf(type, {kProxyTypeSOCKS5, kProxyTypeHTTPS})) return false;
    // These types are checked before QMSBool reads the flags below, so those reads find either a
    // number or nothing.
    for (const char *key : {proxykeys::kAuthEnabled, proxykeys::kAutoConnect, proxykeys::kAutoDisconnect})
        if (presentAndNotNumber(*p, key)) return false;
    // Automatic disconnecting depends on three other settings: a source id, automatic connecting,
    // and an idle time that is stated explicitly. Its range is checked in the next step.
    if (QMSBool(*p, proxykeys::kAutoDisconnect)) {
        if (QMSString(*p, proxykeys::kSourceUUID).empty() || !QMSBool(*p, proxykeys::kAutoConnect) ||
            !p->contains(proxykeys::kIdleDisconnectSeconds))
            return false;
    }
    // The range holds even when automatic disconnecting is off: 60 and 3600 pass, 59 and 90.5
    // fail.
    if (const Value *idle = p->find(proxykeys::kIdleDisconnectSeconds))
        if (!integralNumberInRange(*idle, 60, 3600)) return false;
    if (presentAndNotString(*p, proxykeys::kSourceUUID) || presentAndNotString(*p, proxykeys::kNotes)) return false;
    for (const char *key : {proxykeys::kUnavailable, proxykeys::kTrafficPaused, proxykeys::kReady})
        if (presentAndNotNumber(*p, key)) return false;
    if (QMSBool(*p, proxykeys::kAuthEnabled)) {
        const std::string &username = QMSString(*p, proxykeys::kUsername);
        // The size is in bytes, so non-ASCII letters count more than once. SOCKS5 password
        // authentication carries the name's length in a single byte, which allows 255 at most.
        if (username.empty() || username.size() > 255) return false;
        // HTTP Basic credentials have the form name:password and are split at the first colon, so
        // a colon in the name would move part of it into the password.
        if (type == kProxyTypeHTTPS && username.find(':') != std::string::npos) return false;
    }
    proxyIDs.insert(id);
    return true;
}

// A lone "*" is fine, and so is a list without one. ["*", "443"] is refused, because the star
// already covers the other entry; ["*", "*"] is refused as well.
bool listHasStarAmongOthers(const Array &list) {
    if (list.size() < 2) return false;
    for (const Value &v : list)
        if (QMSString(v) == "*") return true;
    return false;
}

// Nothing when the rule is valid, else the message.
const char *ruleFault(const Value &value, const IDSet &proxyIDs, IDSet &ruleIDs) {
    // The checks down to the test for target hosts apply to both forms of a rule; after that each
    // form has its own required fields. The id joins ruleIDs only at the end, when nothing has
    // failed.
    const Dictionary *r = value.asDictionary();
    if (!r) return kInvalidRule;
    const std::string &id = QMSString(*r, proxykeys::kID);
    if (id.empty() || ruleIDs.count(id)) return kInvalidRule;
    const std::string &action = QMSString(*r, proxykeys::kAction);
    if (!oneOf(action, {kProxyActionDirect, kProxyActionProxy, kProxyActionDeny})) return kInvalidRule;
    const bool isProxy = action == kProxyActionProxy;
    const std::string &proxyID = QMSString(*r, proxykeys::kProxyID);
    // The proxy id must be known only when the action uses it; a direct or deny rule may carry any
    // text there.
    if (isProxy && !proxyIDs.count(proxyID)) return kInvalidRule;

    const Value *fallbacks = r->find(proxykeys::kFallbackProxyIDs);
    // A present list is checked even while failover is off. With proxies a, b and c known and a as
    // the rule's own proxy, ["b", "c"] passes, while ["a"], ["b", "b"] and an unknown id fail.
    if (fallbacks) {
        const Array *list = fallbacks->asArray();
        if (!list || list->size() > 16) return kInvalidRule;
        IDSet seen;
        for (const Value &f : *list) {
            const std::string *s = f.asString();
            if (!s || !proxyIDs.count(*s) || *s == proxyID || seen.count(*s)) return kInvalidRule;
            seen.insert(*s);
        }
    }
    // Failover needs somewhere to go: a proxy action and at least one fallback. An empty list
    // passed the check above but fails here.
    if (QMSBool(*r, proxykeys::kFailoverEnabled)) {
        const Array *list = fallbacks ? fallbacks->asArray() : nullptr;
        if (!isProxy || !list || list->empty()) return kInvalidRule;
    }
    // The key itself is reserved for proxy rules: on a direct or deny rule even a known route
    // value is a fault. The same holds for the cache flag below, even when it is 0.
    if (const Value *route = r->find(proxykeys::kDNSRoute)) {
        if (!route->isString() || !oneOf(*route->asString(), {kDNSRouteRuleProxy, kDNSRouteGlobalProvider}) ||
            !isProxy)
            return kInvalidRule;
    }
    if (const Value *cache = r->find(proxykeys::kDNSCacheEnabled))
        if (!cache->isNumber() || !isProxy) return kInvalidRule;
    if (presentAndNotNumber(*r, proxykeys::kFailoverEnabled)) return kInvalidRule;
    if (const Value *timeout = r->find(proxykeys::kFailoverTimeoutSeconds))
        if (!integralNumberInRange(*timeout, 3, 60)) return kInvalidRule;
    if (presentAndNotString(*r, proxykeys::kNotes)) return kInvalidRule;
    if (const Value *transport = r->find(proxykeys::kTransportProtocol))
        if (!transport->isString() || !oneOf(*transport->asString(), {"ANY", "TCP", "UDP"})) return kInvalidRule;
    if (const Value *excluded = r->find(proxykeys::kExcludedApplications)) {
        const Array *list = QMSConditions(excluded);
        if (!list) return kInvalidRule;
        // QMSValidApplicationPattern accepts "*", so it is refused separately; excluding every
        // application would leave the rule nothing to match.
        for (const Value &e : *list)
            if (*e.asString() == "*" || !QMSValidApplicationPattern(*e.asString())) return kInvalidRule;
    }

    // The presence of this key alone selects the form. With it, applications, hosts and ports must
    // all be lists; without it, the rule has one kind and one pattern.
    if (r->contains(proxykeys::kTargetHosts)) {
        const Array *applications = QMSConditions(r->find(proxykeys::kApplications));
        const Array *hosts = QMSConditions(r->find(proxykeys::kTargetHosts));
        const Array *ports = QMSConditions(r->find(proxykeys::kTargetPorts));
        // After this test each element is known to be a non-empty string, which is why the loops
        // below dereference asString() without checking it. Empty lists pass.
        if (!applications || !hosts || !ports) return kInvalidRule;
        if (QMSString(*r, proxykeys::kName).empty()) return kInvalidRule;
        const Value *enabled = r->find(proxykeys::kEnabled);
        if (!enabled || !enabled->isNumber()) return kInvalidRule;
        if (listHasStarAmongOthers(*applications) || listHasStarAmongOthers(*hosts) || listHasStarAmongOthers(*ports))
            return kInvalidRule;
        for (const Value &a : *applications)
            if (!QMSValidApplicationPattern(*a.asString())) return kInvalidRule;
        for (const Value &h : *hosts)
            if (!QMSValidHostPattern(*h.asString())) return kInvalidRule;
        // The port parser accepts only numbers and ranges, so "*" is let through before it; the
        // application pattern check needs no such exception.
        for (const Value &p : *ports)
            if (*p.asString() != "*" && !QMSParsePortRange(*p.asString())) return kInvalidRule;
    } else {
        const std::string &kind = QMSString(*r, proxykeys::kKind);
        if (!oneOf(kind, {"any", "domain", "ip", "cidr"})) return kInvalidRule;
        const std::string &pattern = QMSString(*r, proxykeys::kPattern);
        // Only the kind "any" can do without a pattern.
        if (kind != "any" && pattern.empty()) return kInvalidRule;
        if (!QMSValidPort(r->find(proxykeys::kPort), true)) return kInvalidRule;
        if (kind == "cidr") {
            if (!QMSAddressInCIDR(std::string_view(pattern).substr(0, pattern.find('/')), pattern))
                return kInvalidCIDRRule;
        } else if (kind == "ip") {
            if (!QMSParseIPAddressByColon(pattern)) return kInvalidIPRule;
        } else if (kind == "domain") {
            if (pattern.find('/') != std::string::npos) return kInvalidDomainRule;
            size_t star = pattern.find('*');
            // One star is allowed, and only as a leading "*.": "*.example.com" passes, while
            // "*example.com", "a.*.com" and "*.a.*" fail.
            if (star != std::string::npos) {
                if (star != 0 || !pattern.starts_with("*.") || pattern.find('*', 1) != std::string::npos)
                    return kInvalidDomainRule;
            }
        }
    }
    ruleIDs.insert(id);
    return nullptr;
}

// Every key of the DNS list is optional; the checks concern only those present, and they run in
// each DNS mode.
const char *dnsListFault(const Dictionary &d) {
    if (const Value *mode = d.find(proxykeys::kDNSListMode))
        if (!oneOf(QMSString(*mode), {kDNSListModeExclude, kDNSListModeInclude})) return kInvalidDNSList;
    const Value *patterns = d.find(proxykeys::kDNSListPatterns);
    if (patterns && !patterns->isArray()) return kInvalidDNSList;
    for (const char *key : {proxykeys::kDNSLocalhost, proxykeys::kDNSComputerName, proxykeys::kDNSSimpleHostnames,
                            proxykeys::kDNSLocalDomains})
        if (presentAndNotNumber(d, key)) return kInvalidDNSList;
    if (patterns) {
        const Array &list = *patterns->asArray();
        if (list.size() > 256) return kInvalidDNSList;
        IDSet seen;
        for (const Value &p : list) {
            const std::string *s = p.asString();
            // Upper case is refused rather than folded, so an exact comparison with seen is enough
            // to find duplicates that differ only in case.
            if (!s || foundation::text::lowercase(*s) != *s || !QMSValidDNSListPattern(*s) || seen.count(*s))
                return kInvalidDNSList;
            seen.insert(*s);
        }
    }
    return nullptr;
}

// The order matters: proxies come before everything that refers to them by id. The organization
// and the endpoints need no proxy ids and are checked first. The returned text is the untranslated
// message.
const char *firstFault(const Value &value) {
    const Dictionary *d = value.asDictionary();
    if (!d || !d->array(proxykeys::kProxies) || !d->array(proxykeys::kRules)) return kInvalidConfiguration;
    if (const Value *org = d->find(proxykeys::kProxyOrganization))
        if (!validOrganization(*org)) return kInvalidConfiguration;
    if (const Value *endpoints = d->find(proxykeys::kProtectedEndpoints))
        if (!validProtectedEndpoints(*endpoints)) return kInvalidConfiguration;

    IDSet proxyIDs;
    for (const Value &p : *d->array(proxykeys::kProxies))
        if (!validProxy(p, proxyIDs)) return kInvalidServer;
    IDSet ruleIDs;
    for (const Value &r : *d->array(proxykeys::kRules))
        if (const char *fault = ruleFault(r, proxyIDs, ruleIDs)) return fault;

    const std::string &defaultAction = QMSString(*d, proxykeys::kDefaultAction);
    if (!oneOf(defaultAction, {kProxyActionDirect, kProxyActionProxy, kProxyActionDeny})) return kInvalidDefaultRule;
    if (defaultAction == kProxyActionProxy && !proxyIDs.count(QMSString(*d, proxykeys::kDefaultProxyID)))
        return kInvalidDefaultRule;

    const std::string &dnsMode = QMSString(*d, proxykeys::kDNSMode);
    if (!dnsMode.empty() && !oneOf(dnsMode, {kDNSModeAutomatic, kDNSModeProxy, kDNSModeNone})) return kInvalidDNSMode;
    if (presentAndNotNumber(*d, proxykeys::kProxySystemDNSConnections)) return kInvalidDNSConnection;
    if (const char *fault = dnsListFault(*d)) return fault;

    if (dnsMode == kDNSModeProxy) {
        // The proxy and the upstream servers are required only in this mode; in the others they
        // are not looked at.
        if (!proxyIDs.count(QMSString(*d, proxykeys::kDNSProxyID))) return kChooseDNSProxy;
        Array servers = QMSProxyConfiguration::dnsServersForConfiguration(*d);
        if (servers.empty() || servers.size() > 4) return kInvalidUpstreamServers;
        IDSet seen;
        for (const Value &s : servers) {
            const std::string *text = s.asString();
            if (!text || !QMSValidIPAddress(*text)) return kInvalidUpstreamServers;
            // Lower-casing makes IPv6 texts that differ only in the case of their hex digits
            // equal: "2001:DB8::1" after "2001:db8::1" is a duplicate.
            std::string lower = foundation::text::lowercase(*text);
            if (seen.count(lower)) return kInvalidUpstreamServers;
            seen.insert(std::move(lower));
        }
    }
    return nullptr;
}

}  // namespace

// An empty result means the document is valid. The message is translated only here, so the checks
// above can compare and pass on plain constants.
std::optional<std::string> QMSProxyConfiguration::validate(const Value &value) {
    if (const char *fault = firstFault(value)) return QMSProxyLocalizedString(fault);
    return std::nullopt;
}

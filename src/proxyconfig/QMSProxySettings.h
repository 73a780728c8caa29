#pragma once
// The proxy settings document and its records. They are property-list dictionaries shared by
// the application and the extension, never classes: the key names below are a shared format.
// The small view types beside them read a record with the documented defaults (a missing key
// or a value of the wrong type reads as absent; strings through QMSString; booleans are
// numbers) without copying it; a view must not outlive the dictionary it reads.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/foundation/Value.h"

namespace proxykeys {
// ProxySettings
inline constexpr const char *kProxies = "proxies";
inline constexpr const char *kRules = "rules";
inline constexpr const char *kDefaultAction = "defaultAction";
inline constexpr const char *kDefaultProxyID = "defaultProxyID";
inline constexpr const char *kEnabled = "enabled";
inline constexpr const char *kLocalDirectRuleInitialized = "localDirectRuleInitialized";
inline constexpr const char *kDNSMode = "dnsMode";
inline constexpr const char *kDNSServers = "dnsServers";
inline constexpr const char *kDNSServer = "dnsServer";
inline constexpr const char *kDNSProxyID = "dnsProxyID";
inline constexpr const char *kProxySystemDNSConnections = "proxySystemDNSConnections";
inline constexpr const char *kDNSListMode = "dnsListMode";
inline constexpr const char *kDNSListPatterns = "dnsListPatterns";
inline constexpr const char *kDNSLocalhost = "dnsLocalhost";
inline constexpr const char *kDNSComputerName = "dnsComputerName";
inline constexpr const char *kDNSSimpleHostnames = "dnsSimpleHostnames";
inline constexpr const char *kDNSLocalDomains = "dnsLocalDomains";
inline constexpr const char *kProxyOrganization = "proxyOrganizationV1";
inline constexpr const char *kProtectedEndpoints = "protectedEndpoints";
// ProxyServer
inline constexpr const char *kID = "id";
inline constexpr const char *kName = "name";
inline constexpr const char *kType = "type";
inline constexpr const char *kHost = "host";
inline constexpr const char *kPort = "port";
inline constexpr const char *kAuthEnabled = "authEnabled";
inline constexpr const char *kUsername = "username";
inline constexpr const char *kAutoConnect = "autoConnect";
inline constexpr const char *kAutoDisconnect = "autoDisconnect";
inline constexpr const char *kIdleDisconnectSeconds = "idleDisconnectSeconds";
inline constexpr const char *kSourceUUID = "sourceUUID";
inline constexpr const char *kNotes = "notes";
inline constexpr const char *kUnavailable = "unavailable";
inline constexpr const char *kReady = "ready";
inline constexpr const char *kTrafficPaused = "trafficPaused";
// ProxyRule
inline constexpr const char *kAction = "action";
inline constexpr const char *kProxyID = "proxyID";
inline constexpr const char *kFallbackProxyIDs = "fallbackProxyIDs";
inline constexpr const char *kFailoverEnabled = "failoverEnabled";
inline constexpr const char *kFailoverTimeoutSeconds = "failoverTimeoutSeconds";
inline constexpr const char *kDNSRoute = "dnsRoute";
inline constexpr const char *kDNSCacheEnabled = "dnsCacheEnabled";
inline constexpr const char *kTransportProtocol = "transportProtocol";
inline constexpr const char *kExcludedApplications = "excludedApplications";
inline constexpr const char *kApplications = "applications";
inline constexpr const char *kTargetHosts = "targetHosts";
inline constexpr const char *kTargetPorts = "targetPorts";
inline constexpr const char *kKind = "kind";
inline constexpr const char *kPattern = "pattern";
// proxyOrganizationV1 and ProxyCategory
inline constexpr const char *kCategories = "categories";
inline constexpr const char *kAssignments = "assignments";
inline constexpr const char *kColor = "color";
// ProtectedEndpoint
inline constexpr const char *kAddresses = "addresses";
}  // namespace proxykeys

// Values of the document's enumerated fields.
inline constexpr const char *kProxyActionDirect = "DIRECT";
inline constexpr const char *kProxyActionProxy = "PROXY";
inline constexpr const char *kProxyActionDeny = "DENY";
inline constexpr const char *kProxyTypeSOCKS5 = "SOCKS5";
inline constexpr const char *kProxyTypeHTTPS = "HTTPS";
inline constexpr const char *kDNSModeAutomatic = "automatic";
inline constexpr const char *kDNSModeProxy = "proxy";
inline constexpr const char *kDNSModeNone = "none";
inline constexpr const char *kDNSListModeExclude = "exclude";
inline constexpr const char *kDNSListModeInclude = "include";
inline constexpr const char *kDNSRouteRuleProxy = "ruleProxy";
inline constexpr const char *kDNSRouteGlobalProvider = "globalProvider";
// The id of the built-in Local Direct rule and the id prefix of proxies derived from SSH connections.
inline constexpr const char *kLocalDirectRuleID = "tallowgate-local-direct";
inline constexpr const char *kSSHSocksProxyIDPrefix = "ssh-socks:";

// The value when it is a string, else the empty string (a missing or mistyped string field).
const std::string &QMSString(const foundation::Value &value FOUNDATION_LIFETIMEBOUND);
// The string field key of a record, read through QMSString (empty for a missing key).
const std::string &QMSString(const foundation::Dictionary &record FOUNDATION_LIFETIMEBOUND, std::string_view key);
// The document's boolean reading: a number that is non-zero; fallback when the key is missing
// or holds something other than a number.
bool QMSBool(const foundation::Dictionary &record, std::string_view key, bool fallback = false);

// The document (ProxySettings), a ProxyServer and a ProxyRule are dictionaries.
using ProxySettings = foundation::Dictionary;
using ProxyServerRecord = foundation::Dictionary;
using ProxyRuleRecord = foundation::Dictionary;

// Typed reading of one ProxyServer dictionary.
class ProxyServer {
public:
    explicit ProxyServer(const foundation::Dictionary &record FOUNDATION_LIFETIMEBOUND) : r_(record) {}
    const foundation::Dictionary &dictionary() const { return r_; }
    const std::string &id() const { return QMSString(r_, proxykeys::kID); }
    const std::string &name() const { return QMSString(r_, proxykeys::kName); }
    // "SOCKS5", "HTTPS" or empty (an absent type, which the proxy clients treat as SOCKS5).
    const std::string &type() const { return QMSString(r_, proxykeys::kType); }
    bool isHTTPS() const { return type() == kProxyTypeHTTPS; }
    const std::string &host() const { return QMSString(r_, proxykeys::kHost); }
    // The port, 0 when missing or not a number.
    std::uint16_t port() const;
    bool isAuthEnabled() const { return QMSBool(r_, proxykeys::kAuthEnabled); }
    const std::string &username() const { return QMSString(r_, proxykeys::kUsername); }
    bool isAutoConnect() const { return QMSBool(r_, proxykeys::kAutoConnect); }
    bool isAutoDisconnect() const { return QMSBool(r_, proxykeys::kAutoDisconnect); }
    // idleDisconnectSeconds, 0 when missing.
    std::int64_t idleDisconnectSeconds() const;
    const std::string &sourceUUID() const { return QMSString(r_, proxykeys::kSourceUUID); }
    // Whether the entry stands for an SSH connection's SOCKS forward (a non-empty sourceUUID).
    bool isSSHLinked() const { return !sourceUUID().empty(); }
    bool isUnavailable() const { return QMSBool(r_, proxykeys::kUnavailable); }
    bool isReady() const { return QMSBool(r_, proxykeys::kReady); }
    bool isTrafficPaused() const { return QMSBool(r_, proxykeys::kTrafficPaused); }
    // name, or host when the name is empty (messages about the proxy).
    const std::string &displayName() const { return name().empty() ? host() : name(); }

private:
    const foundation::Dictionary &r_;
};

// Typed reading of one ProxyRule dictionary (either form).
class ProxyRule {
public:
    explicit ProxyRule(const foundation::Dictionary &record FOUNDATION_LIFETIMEBOUND) : r_(record) {}
    const foundation::Dictionary &dictionary() const { return r_; }
    const std::string &id() const { return QMSString(r_, proxykeys::kID); }
    const std::string &action() const { return QMSString(r_, proxykeys::kAction); }
    const std::string &proxyID() const { return QMSString(r_, proxykeys::kProxyID); }
    // Whether the rule has the current form (a targetHosts key, possibly empty).
    bool isCurrentForm() const { return r_.contains(proxykeys::kTargetHosts); }
    // false only when enabled is a number that is zero.
    bool isEnabled() const { return QMSBool(r_, proxykeys::kEnabled, true); }
    bool isFailoverEnabled() const { return QMSBool(r_, proxykeys::kFailoverEnabled); }
    // transportProtocol; an absent or empty value reads as "ANY".
    std::string_view transportProtocol() const;
    // The rule's display name (QMSRuleDisplayName).
    std::string_view displayName() const;

private:
    const foundation::Dictionary &r_;
};

// Typed reading of the document's top-level settings.
class ProxySettingsReader {
public:
    explicit ProxySettingsReader(const foundation::Dictionary &document FOUNDATION_LIFETIMEBOUND) : d_(document) {}
    const foundation::Dictionary &dictionary() const { return d_; }
    // proxies / rules, or nullptr when absent or not arrays.
    const foundation::Array *proxies() const { return d_.array(proxykeys::kProxies); }
    const foundation::Array *rules() const { return d_.array(proxykeys::kRules); }
    const std::string &defaultAction() const { return QMSString(d_, proxykeys::kDefaultAction); }
    const std::string &defaultProxyID() const { return QMSString(d_, proxykeys::kDefaultProxyID); }
    bool isEnabled() const { return QMSBool(d_, proxykeys::kEnabled); }
    // dnsMode; empty or absent reads as "automatic".
    std::string_view dnsMode() const;
    const std::string &dnsProxyID() const { return QMSString(d_, proxykeys::kDNSProxyID); }
    bool proxiesSystemDNSConnections() const { return QMSBool(d_, proxykeys::kProxySystemDNSConnections); }
    // The first ProxyServer dictionary whose id is id, or nullptr.
    const foundation::Dictionary *proxyWithID(std::string_view id) const;

private:
    const foundation::Dictionary &d_;
};

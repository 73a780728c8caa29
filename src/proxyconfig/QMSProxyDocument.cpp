// The built-in documents, the server-list reader and the localisation hook of the messages.

#include <arpa/inet.h>
#include <fstream>
#include <ifaddrs.h>
#include <mutex>
#include <net/if.h>
#include <sstream>

#include "model/QMSLocalization.h"
#include "proxyconfig/QMSProxyConfiguration.h"

using foundation::Array;
using foundation::Dictionary;
using foundation::Value;

namespace {

// Guards gLocalizer and is held while the localizer runs. It is not recursive, so a localizer must
// not call QMSProxyLocalizedString() or QMSSetProxyLocalizer(): the thread would wait for itself.
std::mutex gLocalizerMutex;
std::function<std::string(const std::string &)> gLocalizer;

// The interface of the IPv4 default route (the primary interface), from the kernel's routing table.
std::string primaryIPv4Interface() {
    std::ifstream in("/proc/net/route");
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name, destination, gateway, flags;
        if (!(fields >> name >> destination >> gateway >> flags)) continue;
        if (destination == "00000000") return name;
    }
    return {};
}

}  // namespace

std::string QMSProxyLocalizedString(const std::string &english) {
    std::lock_guard lock(gLocalizerMutex);
    if (!gLocalizer) return english;
    std::string localized = gLocalizer(english);
    // An empty translation counts as missing, so the English text is shown instead.
    return localized.empty() ? english : localized;
}

void QMSSetProxyLocalizer(std::function<std::string(const std::string &)> localizer) {
    std::lock_guard lock(gLocalizerMutex);
    gLocalizer = std::move(localizer);
}

void QMSInstallInterfaceProxyLocalizer() {
    QMSSetProxyLocalizer([](const std::string &english) { return QMSLocalizedString(english); });
}

std::optional<std::string> QMSPrimaryIPv4SubnetPattern(const std::vector<QMSInterfaceAddress> &interfaces,
                                                       const std::string &primaryInterface) {
    std::optional<std::string> first;
    for (const QMSInterfaceAddress &entry : interfaces) {
        if (entry.ipv4.empty() || !entry.up || entry.loopback) continue;
        std::vector<std::string> parts;
        std::string part;
        std::istringstream in(entry.ipv4);
        while (std::getline(in, part, '.')) parts.push_back(part);
        // getline yields no empty last field, so "10.0.0.5." also splits into four parts; the
        // check of the last character rejects it.
        if (parts.size() != 4 || entry.ipv4.back() == '.') continue;
        std::string pattern = parts[0] + "." + parts[1] + "." + parts[2] + ".*";
        if (!first) first = pattern;
        if (!primaryInterface.empty() && entry.interfaceName == primaryInterface) return pattern;
    }
    return first;
}

// The subnet is read from the interfaces at the time of the call, so a saved rule keeps that
// pattern after a change of network. If the interfaces cannot be listed, the four fixed hosts
// remain.
Dictionary QMSProxyConfiguration::defaultLocalDirectRule() {
    Array hosts{Value("localhost"), Value("127.0.0.1"), Value("::1"), Value("%ComputerName%")};
    std::vector<QMSInterfaceAddress> list;
    struct ifaddrs *addrs = nullptr;
    if (::getifaddrs(&addrs) == 0) {
        for (struct ifaddrs *a = addrs; a; a = a->ifa_next) {
            QMSInterfaceAddress entry;
            entry.interfaceName = a->ifa_name ? a->ifa_name : "";
            entry.up = (a->ifa_flags & IFF_UP) != 0;
            entry.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
            // The address can be null, and other families are listed too; such entries keep an
            // empty ipv4, which the pattern function skips.
            if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET) {
                char buf[INET_ADDRSTRLEN] = {};
                auto *sin = reinterpret_cast<const struct sockaddr_in *>(a->ifa_addr);
                if (::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof(buf))) entry.ipv4 = buf;
            }
            list.push_back(std::move(entry));
        }
        ::freeifaddrs(addrs);
        if (auto pattern = QMSPrimaryIPv4SubnetPattern(list, primaryIPv4Interface())) hosts.emplace_back(*pattern);
    }
    return Dictionary{
        {proxykeys::kID, Value(kLocalDirectRuleID)},
        {proxykeys::kEnabled, Value(true)},
        {proxykeys::kName, Value("Local Direct")},
        {proxykeys::kApplications, Value(Array{Value("*")})},
        {proxykeys::kTargetHosts, Value(std::move(hosts))},
        {proxykeys::kTargetPorts, Value(Array{})},
        {proxykeys::kAction, Value(kProxyActionDirect)},
    };
}

// The rule is already included and its flag set, so once this document is saved, load() returns it
// without adding the rule again.
Dictionary QMSProxyConfiguration::emptyConfiguration() {
    return Dictionary{
        {proxykeys::kProxies, Value(Array{})},
        {proxykeys::kRules, Value(Array{Value(defaultLocalDirectRule())})},
        {proxykeys::kDefaultAction, Value(kProxyActionDirect)},
        {proxykeys::kEnabled, Value(false)},
        {proxykeys::kLocalDirectRuleInitialized, Value(true)},
        {proxykeys::kDNSMode, Value(kDNSModeAutomatic)},
        {proxykeys::kDNSServers, Value(Array{Value("1.1.1.1"), Value("8.8.8.8")})},
        {proxykeys::kDNSServer, Value("1.1.1.1")},
        {proxykeys::kProxySystemDNSConnections, Value(false)},
        {proxykeys::kDNSListMode, Value(kDNSListModeExclude)},
        {proxykeys::kDNSListPatterns, Value(Array{})},
        {proxykeys::kDNSLocalhost, Value(true)},
        {proxykeys::kDNSComputerName, Value(true)},
        {proxykeys::kDNSSimpleHostnames, Value(true)},
        {proxykeys::kDNSLocalDomains, Value(true)},
    };
}

Array QMSProxyConfiguration::dnsServersForConfiguration(const Dictionary &configuration) {
    // A present list decides alone: an empty one, or a value that is not an array, gives no
    // servers. The single-server key is read only when the list key is absent.
    if (const Value *servers = configuration.find(proxykeys::kDNSServers)) {
        const Array *list = servers->asArray();
        return list ? *list : Array{};
    }
    const std::string &single = QMSString(configuration, proxykeys::kDNSServer);
    if (!single.empty()) return Array{Value(single)};
    return Array{};
}

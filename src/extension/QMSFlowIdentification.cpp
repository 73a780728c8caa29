#include "extension/QMSFlowIdentification.h"

#include <arpa/inet.h>
#include <cstdio>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <tuple>
#include <unistd.h>
#include <vector>

#include "extension/QMSFlowEventQueue.h"
#include "extension/QMSProxySockets.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/Identifiers.h"
#include "platform/foundation/ProcessParent.h"
#include "platform/foundation/Text.h"
#include "platform/netext/FlowOwner.h"
#include "proxyconfig/QMSProxySettings.h"

namespace {

constexpr size_t kPathBufferSize = 4096;

std::optional<netext::ProcessToken> tokenOf(const netext::FlowMetadata &metadata) {
    if (metadata.sourceAppAuditToken.size() != netext::ProcessToken::kSize) return std::nullopt;
    auto token = metadata.processToken();
    if (!token || token->pid() <= 0) return std::nullopt;
    return token;
}

std::optional<std::string> executablePath(const netext::FlowMetadata &metadata) {
    auto token = tokenOf(metadata);
    if (!token) return std::nullopt;
    // A diverted flow's owner was just looked up, its program with it.
    if (auto known = netext::knownExecutablePath(token->pid(), token->startTime())) return known;
    return QMSExecutablePathForProcessToken(*token);
}

std::vector<std::string> pathComponents(const std::string &path) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        if (slash > start) out.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return out;
}

std::string lastComponent(const std::string &path) {
    auto parts = pathComponents(path);
    return parts.empty() ? std::string() : parts.back();
}

}  // namespace

std::optional<std::string> QMSExecutablePathForProcessToken(const netext::ProcessToken &token) {
    if (token.pid() <= 0) return std::nullopt;
    std::vector<char> buffer(kPathBufferSize);
    std::string link = "/proc/" + std::to_string(token.pid()) + "/exe";
    ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (n < 1 || size_t(n) >= kPathBufferSize) return std::nullopt;
    // The id may have been reused since the flow started: the start time must still match.
    auto current = foundation::processStartTime(token.pid());
    if (!current || *current != token.startTime()) return std::nullopt;
    return std::string(buffer.data(), size_t(n));
}

namespace {

// The log's name of a flow's program, given the executable path already read for its token (a flow
// is named by several of these at once; the path is read and checked against the token only once).
std::string applicationForLog(const netext::FlowMetadata &metadata, const std::optional<std::string> &path) {
    if (!metadata.sourceAppSigningIdentifier.empty()) return metadata.sourceAppSigningIdentifier;
    if (auto token = tokenOf(metadata)) {
        int pid = int(token->pid());
        if (path) return foundation::QMSFormat("%@ (pid=%d)", lastComponent(*path), pid);
        return foundation::QMSFormat("pid=%d", pid);
    }
    const std::string &unique = metadata.sourceAppUniqueIdentifier;
    if (!unique.empty()) {
        std::string out = "binary-id=";
        for (size_t i = 0; i < unique.size() && i < 12; ++i) {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(unique[i]));
            out += hex;
        }
        return out;
    }
    return {};
}

std::string applicationName(const std::optional<std::string> &path) {
    if (!path) return {};
    auto parts = pathComponents(*path);
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        size_t dot = it->rfind('.');
        if (dot == std::string::npos || dot == 0) continue;
        if (foundation::text::caseInsensitiveCompare(std::string_view(*it).substr(dot + 1), "app") == 0)
            return it->substr(0, dot);
    }
    return parts.empty() ? std::string() : parts.back();
}

}  // namespace

std::string QMSFlowApplicationForLog(const netext::FlowMetadata &metadata) {
    return metadata.sourceAppSigningIdentifier.empty() ? applicationForLog(metadata, executablePath(metadata))
                                                       : metadata.sourceAppSigningIdentifier;
}

std::string QMSFlowApplicationName(const netext::FlowMetadata &metadata) {
    return applicationName(executablePath(metadata));
}

pid_t QMSFlowProcessID(const netext::FlowMetadata &metadata) {
    auto token = tokenOf(metadata);
    return token ? token->pid() : 0;
}

std::string QMSNewFlowID() { return foundation::makeUUID().substr(0, 12); }

foundation::Dictionary QMSMakeFlowInfo(const netext::FlowMetadata &metadata, const std::string &protocol) {
    using namespace flowevent;
    auto path = executablePath(metadata);
    return foundation::Dictionary{
        {kFlowID, QMSNewFlowID()},
        {kApplication, metadata.sourceAppSigningIdentifier},
        {kApplicationDisplay, applicationForLog(metadata, path)},
        {kApplicationName, applicationName(path)},
        {kPID, int(QMSFlowProcessID(metadata))},
        {kHost, ""},
        {kPort, 0},
        {kProtocol, protocol},
    };
}

namespace {

// What was found of a process and a proxy address, so that a program's many flows under the same
// rule cost one look into its descriptors. A process that is not the server there is looked at
// again after a while: it may start listening later.
struct ProxyServerProcesses {
    static constexpr double kNotServerSeconds = 10;
    struct Known {
        bool server;
        double at;
    };
    std::mutex mutex;
    std::map<std::tuple<pid_t, std::uint64_t, std::string, std::uint16_t>, Known> known;
};

ProxyServerProcesses &proxyServerProcesses() {
    static ProxyServerProcesses processes;
    return processes;
}

// A proxy's host name resolved away from the caller: the flow checks run on a provider's queue,
// and with the DNS proxy off the resolver's own query becomes a flow offered to that same queue,
// which would wait for the resolver's time-out (about 10 s) on every new flow. A name not known
// yet is resolved on a worker; until then its check sees only the addresses connections to the
// proxy reached.
struct ProxyHostNames {
    static constexpr double kFreshSeconds = 60;
    struct Entry {
        std::vector<sockaddr_storage> addresses;
        double at = 0;
        bool resolving = false;
    };
    std::mutex mutex;
    std::map<std::pair<std::string, std::uint16_t>, Entry> known;
};

// Never destroyed: a worker's resolution may still write it while the process exits.
ProxyHostNames &proxyHostNames() {
    static auto *names = new ProxyHostNames;
    return *names;
}

// The resolved addresses of host and port as far as known now (settled: a resolution has
// answered), starting one on a worker when none is known or the answer has aged.
std::vector<sockaddr_storage> resolvedWithoutWaiting(const std::string &host, std::uint16_t port, bool &settled) {
    auto &names = proxyHostNames();
    const auto key = std::make_pair(host, port);
    std::vector<sockaddr_storage> out;
    bool start = false;
    {
        std::lock_guard lock(names.mutex);
        if (names.known.size() >= 256 && !names.known.count(key)) names.known.clear();
        auto &entry = names.known[key];
        settled = entry.at > 0;
        out = entry.addresses;
        if (!entry.resolving && (!settled || foundation::uptime() - entry.at >= ProxyHostNames::kFreshSeconds)) {
            entry.resolving = true;
            start = true;
        }
    }
    if (start)
        QMSProxyUtilityQueue().async([host, port] {
            std::vector<sockaddr_storage> resolved;
            for (const auto &r : QMSResolveHostForConnect(host, std::to_string(port)))
                if (r.address.ss_family == AF_INET || r.address.ss_family == AF_INET6) resolved.push_back(r.address);
            auto &names = proxyHostNames();
            std::lock_guard lock(names.mutex);
            auto &entry = names.known[std::make_pair(host, port)];
            entry.addresses = std::move(resolved);
            entry.at = foundation::uptime();
            entry.resolving = false;
        });
    return out;
}

// The addresses the provider connects to for a proxy: an address literal, localhost's loopback
// addresses, or for a host name (the machine's own name is 127.0.1.1 on many systems) what its
// connections reached and what the resolver the proxy clients use gave, without waiting for it.
// settled is false while a host name's resolution has not answered yet.
std::vector<sockaddr_storage> proxyAddresses(const std::string &host, std::uint16_t port, bool &settled) {
    std::vector<sockaddr_storage> out;
    settled = true;
    auto add = [&](const std::string &text) {
        sockaddr_storage ss{};
        auto &a4 = reinterpret_cast<sockaddr_in &>(ss);
        auto &a6 = reinterpret_cast<sockaddr_in6 &>(ss);
        if (::inet_pton(AF_INET, text.c_str(), &a4.sin_addr) == 1) {
            a4.sin_family = AF_INET;
            a4.sin_port = htons(port);
        } else if (::inet_pton(AF_INET6, text.c_str(), &a6.sin6_addr) == 1) {
            a6.sin6_family = AF_INET6;
            a6.sin6_port = htons(port);
        } else {
            return false;
        }
        out.push_back(ss);
        return true;
    };
    std::string bare = host;
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    if (foundation::text::caseInsensitiveCompare(bare, "localhost") == 0) {
        add("127.0.0.1");
        add("::1");
    } else if (!add(bare) && !bare.empty()) {
        out = QMSAddressesReachedFor(host, port);
        for (const auto &address : resolvedWithoutWaiting(bare, port, settled)) out.push_back(address);
    }
    return out;
}

}  // namespace

bool QMSFlowIsFromProxyServer(const netext::FlowMetadata &metadata, const RuleDecision &decision) {
    auto token = tokenOf(metadata);
    if (!token || token->pid() <= 0) return false;
    for (size_t i = 0; i < decision.proxies.size(); ++i) {
        ProxyServer proxy(*decision.proxies[i]);
        const auto key = std::make_tuple(token->pid(), token->startTime(), proxy.host(), proxy.port());
        {
            auto &processes = proxyServerProcesses();
            std::lock_guard lock(processes.mutex);
            if (auto it = processes.known.find(key);
                it != processes.known.end() && (it->second.server || foundation::uptime() - it->second.at < ProxyServerProcesses::kNotServerSeconds)) {
                if (it->second.server) return true;
                continue;
            }
        }
        bool server = false, settled = true;
        for (const auto &address : proxyAddresses(proxy.host(), proxy.port(), settled))
            server = server || netext::processHoldsListener(token->pid(), address);
        // Not the server by what is known so far: asked again once the name has been resolved.
        if (!server && !settled) continue;
        auto &processes = proxyServerProcesses();
        std::lock_guard lock(processes.mutex);
        if (processes.known.size() >= 512) processes.known.clear();
        processes.known[key] = {server, foundation::uptime()};
        if (server) return true;
    }
    return false;
}

RuleDecision QMSDirectForProxyServer(RuleDecision decision, const netext::FlowMetadata &metadata) {
    if (!decision.is(kRuleActionProxy) || !QMSFlowIsFromProxyServer(metadata, decision)) return decision;
    RuleDecision direct;
    direct.action = kRuleActionDirect;
    direct.ruleName = kRuleNameSystemDirect;
    return direct;
}

#include "platform/netext/Interception.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <netinet/in.h>
#include <nftables/libnftables.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "platform/foundation/Process.h"

namespace netext::interception {

using foundation::Error;

namespace {

std::string hex(std::uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", v);
    return text;
}

// The nft match of a network rule; nullopt when the rule names something a packet filter cannot
// see (a host name): such flows are still decided per flow by the settings.
std::optional<std::string> ruleMatch(const NetworkRule &rule) {
    std::string match;
    switch (rule.protocol) {
        case NetworkRuleProtocol::TCP: match = "meta l4proto tcp"; break;
        case NetworkRuleProtocol::UDP: match = "meta l4proto udp"; break;
        default: match = "meta l4proto { tcp, udp }"; break;
    }
    if (!rule.remoteNetwork) return match;
    const Endpoint &net = *rule.remoteNetwork;
    if (!net.isHostEndpoint()) return std::nullopt;
    in_addr a4{};
    in6_addr a6{};
    std::string family;
    int bits = 0;
    if (::inet_pton(AF_INET, net.hostname().c_str(), &a4) == 1) family = "ip", bits = 32;
    else if (::inet_pton(AF_INET6, net.hostname().c_str(), &a6) == 1) family = "ip6", bits = 128;
    else return std::nullopt;
    int prefix = rule.remotePrefix > 0 && rule.remotePrefix < bits ? rule.remotePrefix : bits;
    // The address came through inet_pton: it cannot carry anything but an address into the script.
    match += " " + family + " daddr " + net.hostname() + (prefix < bits ? "/" + std::to_string(prefix) : "");
    if (!net.port().empty() && net.port() != "0") {
        int port = net.portNumber();
        if (port <= 0) return std::nullopt;
        match += " th dport " + std::to_string(port);
    }
    return match;
}

std::string program(const char *name) {
    for (const char *dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
        std::string path = std::string(dir) + name;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return name;
}

// Runs a program; an error naming it and its complaint when it fails.
foundation::Expected<void> run(const char *name, const std::vector<std::string> &args) {
    std::string path = program(name);
    auto result = foundation::runProcess(path, args, std::nullopt, 20);
    if (!result) return Error::make(result.error().domain, result.error().code, std::string(name) + ": " + result.error().localizedDescription());
    if (result->exitStatus != 0 || result->timedOut) {
        std::string text = result->standardError.empty() ? result->standardOutput : result->standardError;
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        return Error::posix(EPERM, std::string(name) + " failed: " + text);
    }
    return {};
}

// Runs nft commands in this process (libnftables): the script never lies in a file that another
// process could change between its writing and its reading. An error with nft's complaint.
foundation::Expected<void> runNft(const std::string &commands, std::string *output = nullptr) {
    // libnftables keeps state per context; one at a time is plenty for a handful of calls.
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    nft_ctx *context = ::nft_ctx_new(NFT_CTX_DEFAULT);
    if (!context) return Error::posix(ENOMEM, "nft: cannot create a context");
    // Nothing is ever read from a file: no include can name one.
    ::nft_ctx_clear_include_paths(context);
    ::nft_ctx_buffer_output(context);
    ::nft_ctx_buffer_error(context);
    const int status = ::nft_run_cmd_from_buffer(context, commands.c_str());
    std::string text = ::nft_ctx_get_error_buffer(context) ? ::nft_ctx_get_error_buffer(context) : "";
    if (output && ::nft_ctx_get_output_buffer(context)) *output = ::nft_ctx_get_output_buffer(context);
    ::nft_ctx_free(context);
    if (status == 0) return {};
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return Error::posix(EPERM, "nft failed: " + text);
}

std::vector<std::string> ruleArgs(const char *family, const char *verb) {
    return {family, "rule", verb, "fwmark", hex(kDivertMark), "lookup", std::to_string(kRouteTable), "priority",
            std::to_string(kRulePriority)};
}

std::vector<std::string> routeArgs(const char *family, const char *verb) {
    return {family, "route", verb, "local", family == std::string("-6") ? "::/0" : "0.0.0.0/0", "dev", "lo", "table",
            std::to_string(kRouteTable)};
}

// Whether the routing rule of family is there now ("ip rule list" with the rule's own words
// lists only it).
bool ruleInstalled(const char *family) {
    std::vector<std::string> args = ruleArgs(family, "list");
    auto result = foundation::runProcess(program("ip"), args, std::nullopt, 20);
    return result && result->exitStatus == 0 && !result->timedOut &&
           result->standardOutput.find("lookup " + std::to_string(kRouteTable)) != std::string::npos;
}

void removeRouting(std::initializer_list<const char *> families = {"-4", "-6"}) {
    for (const char *family : families) {
        // A rule added twice (a crash between two launches) is removed as often as it is there.
        for (int i = 0; i < 8 && run("ip", ruleArgs(family, "del")); ++i) {}
        // The whole table (its one route, "local default dev lo"): a flush by that route's own
        // words is refused ("inet prefix is expected").
        (void)run("ip", {family, "route", "flush", "table", std::to_string(kRouteTable)});
    }
}

}  // namespace

std::string rulesetScript(const Plan &plan) {
    const std::string table = std::string("inet ") + kTableName;
    const std::string divert = "meta mark set " + hex(kDivertMark);
    std::string s;
    // Creating the table first makes the delete succeed when there was none; both and the new
    // table are one transaction.
    s += "table " + table + " {}\n";
    s += "delete table " + table + "\n";
    s += "table " + table + " {\n";
    s += "  chain output {\n";
    s += "    type route hook output priority mangle; policy accept;\n";
    // A packet that carries a mark already is left alone: our own sockets' (kOwnMark) and those
    // of other software that routes by marks (a VPN's tunnel socket), whose packets would loop
    // if we diverted them and sent them on with a mark of ours.
    s += "    meta mark != 0x00000000 return\n";
    // Only the sockets of the user who runs the proxy: other accounts' traffic is theirs.
    // (A packet without a full socket, such as a reset the kernel sends, never jumps.)
    s += "    meta skuid " + std::to_string(plan.user) + " jump user\n";
    s += "  }\n";
    s += "  chain user {\n";
    // Nothing listens for IPv6 without the ipv6 listeners: no IPv6 packet is diverted then.
    if (!plan.ipv6()) s += "    meta nfproto ipv6 return\n";
    if (plan.dns) s += "    meta l4proto { tcp, udp } th dport 53 " + divert + " return\n";
    s += "    ip daddr 127.0.0.0/8 return\n";
    s += "    ip6 daddr ::1 return\n";
    // Link-local addresses are reached on their own link only; a proxy elsewhere cannot.
    s += "    ip6 daddr fe80::/10 return\n";
    s += "    fib daddr type { local, broadcast, multicast } return\n";
    if (plan.transparent) {
        for (const auto &rule : plan.transparent->excludedNetworkRules)
            if (auto m = ruleMatch(rule)) s += "    " + *m + " return\n";
        for (const auto &rule : plan.transparent->includedNetworkRules)
            if (auto m = ruleMatch(rule)) s += "    " + *m + " " + divert + "\n";
    }
    s += "  }\n";
    s += "  chain prerouting {\n";
    s += "    type filter hook prerouting priority mangle; policy accept;\n";
    // The listeners take diverted packets only. Anything else addressed to them (a program that
    // connects to the port it can see) is dropped: offered as a flow to the listener itself and
    // let go directly, it would come back to the listener, hop after hop.
    auto listener = [&](const char *nfproto, const char *l4, const std::string &address, std::uint16_t port) {
        const bool v4 = std::string(nfproto) == "ipv4";
        s += std::string("    meta mark != ") + hex(kDivertMark) + " " + (v4 ? "ip" : "ip6") + " daddr " + address + " meta l4proto " +
             l4 + " th dport " + std::to_string(port) + " drop\n";
    };
    auto tproxy = [&](const char *nfproto, const char *l4, const std::string &to) {
        s += std::string("    meta mark ") + hex(kDivertMark) + " meta nfproto " + nfproto + " meta l4proto " + l4 + " tproxy " +
             (std::string(nfproto) == "ipv4" ? "ip" : "ip6") + " to " + to + "\n";
    };
    listener("ipv4", "tcp", "127.0.0.1", plan.tcpPort);
    listener("ipv4", "udp", "127.0.0.1", plan.udpPort);
    if (plan.ipv6()) {
        listener("ipv6", "tcp", "::1", plan.tcpPort6);
        listener("ipv6", "udp", "::1", plan.udpPort6);
    }
    tproxy("ipv4", "tcp", "127.0.0.1:" + std::to_string(plan.tcpPort));
    tproxy("ipv4", "udp", "127.0.0.1:" + std::to_string(plan.udpPort));
    if (plan.ipv6()) {
        tproxy("ipv6", "tcp", "[::1]:" + std::to_string(plan.tcpPort6));
        tproxy("ipv6", "udp", "[::1]:" + std::to_string(plan.udpPort6));
    }
    s += "  }\n";
    s += "}\n";
    return s;
}

foundation::Expected<void> install(const Plan &plan) {
    if (auto loaded = runNft(rulesetScript(plan)); !loaded) return loaded;
    // The routing that carries marked packets to the listeners stays as it is when it is there
    // already: a flow under way never finds it missing, and every packet of it keeps reaching
    // its listener while the table changes. Only what is missing is added; the route is
    // replaced in place, which leaves no moment without it.
    if (!plan.ipv6()) removeRouting({"-6"});
    for (const char *family : {"-4", "-6"}) {
        if (family == std::string("-6") && !plan.ipv6()) break;
        auto route = run("ip", routeArgs(family, "replace"));
        auto rule = route && !ruleInstalled(family) ? run("ip", ruleArgs(family, "add")) : route;
        // A list that failed for a moment takes an installed rule for missing: the add then finds
        // it there, which is what was wanted.
        if (!rule && route && rule.error().localizedDescription().find("File exists") != std::string::npos) rule = {};
        if (!rule) {
            (void)remove();
            return rule;
        }
    }
    return {};
}

foundation::Expected<void> remove() {
    // The table goes first: from then on nothing is diverted, whatever happens to the rules.
    foundation::Expected<void> result;
    if (installed()) result = runNft(std::string("delete table inet ") + kTableName);
    removeRouting();
    return result;
}

bool installed() { return bool(runNft(std::string("list table inet ") + kTableName)); }

void markOwnSocket(int fd) {
    std::uint32_t mark = kOwnMark;
    (void)::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
}

namespace {
std::atomic<bool> ipv6NotIntercepted{false};
}  // namespace

void setIPv6NotIntercepted(bool notIntercepted) { ipv6NotIntercepted = notIntercepted; }

bool isIPv6NotIntercepted() { return ipv6NotIntercepted; }

namespace {
constexpr auto kOutOfDescriptorsShown = std::chrono::minutes(1);
std::atomic<std::chrono::steady_clock::rep> outOfDescriptorsAt{0};
}  // namespace

void noteOutOfDescriptors() { outOfDescriptorsAt = std::chrono::steady_clock::now().time_since_epoch().count(); }

bool isOutOfDescriptors() {
    const auto at = outOfDescriptorsAt.load();
    if (at == 0) return false;
    const auto then = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(at));
    return std::chrono::steady_clock::now() - then < kOutOfDescriptorsShown;
}

bool enabledForProcess() {
    const char *v = std::getenv("TALLOWGATE_INTERCEPTION");
    return v && std::string(v) == "1";
}

}  // namespace netext::interception

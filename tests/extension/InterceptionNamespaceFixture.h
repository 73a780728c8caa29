#pragma once
// Interception tests against the real kernel, each suite in a private network namespace of its
// own: a wrapper test runs the test executable again under `unshare -n -m` with the suite's tests,
// which skip anywhere else. Inside, a veth pair leads to a second namespace that stands for the
// Internet (198.18.0.2); the extension runs under the broker with interception on, and real
// programs reach 198.18.0.2 as any program would. Nothing leaves the two namespaces, and the
// machine's own ruleset is compared before and after.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>
#include <vector>

#include "support/ExtensionProcessTest.h"
#include "support/FileContents.h"
#include "extension/QMSFlowEventQueue.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/Process.h"
#include "platform/foundation/ProcessParent.h"
#include "platform/foundation/PropertyList.h"
#include "platform/netext/Interception.h"
#include "platform/netext/NetAdmin.h"
#include "proxyconfig/QMSProxyConfiguration.h"
#include "support/PrivateNetworkNamespace.h"
#include "support/SOCKSServerFixture.h"

namespace interception_test {

using foundation::Array;
using foundation::Dictionary;
using foundation::Value;
using namespace netext;
namespace fs = std::filesystem;

inline constexpr const char *kInsideVariable = "TALLOWGATE_PRIVATE_NETNS_TEST";
inline constexpr const char *kInternet = "198.18.0.2";
inline constexpr const char *kLocal = "198.18.0.1";

inline bool inside() { return std::getenv(kInsideVariable) != nullptr; }

inline std::string which(const std::string &name) { return testsupport::systemProgram(name); }

// The children of parent: every process whose parent it is (ours alone, never found by name).
inline std::vector<pid_t> childrenOf(pid_t parent) {
    std::vector<pid_t> children;
    for (const auto &entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        pid_t pid = pid_t(std::stol(name));
        if (foundation::parentProcessID(pid) == parent) children.push_back(pid);
    }
    return children;
}

// The helper this test's broker started, and the extension the helper started ({0, 0} when
// there is none).
inline std::pair<pid_t, pid_t> helperAndExtension() {
    pid_t broker = netext::BrokerClient::shared().brokerProcessID();
    if (broker <= 0) return {0, 0};
    for (pid_t helper : childrenOf(broker)) {
        std::error_code ec;
        if (fs::read_symlink("/proc/" + std::to_string(helper) + "/exe", ec).filename() != kNetAdminExecutableName) continue;
        for (pid_t extension : childrenOf(helper)) return {helper, extension};
    }
    return {0, 0};
}

// The wrapper's work: runs the tests that filter names in the private network namespace, from a
// root-owned copy of this program and the staged tree there: the broker runs the staged helper
// only from a folder that root alone can change, as it would an installed one, and the clone
// may lie anywhere (/tmp, a user's home).
inline void runInPrivateNetworkNamespace(const std::string &filter) {
    testsupport::runTestsInPrivateNetworkNamespace(filter, kInsideVariable, 290, true);
}

class InterceptionNamespaceFixture : public testsupport::ExtensionProcessTest {
protected:
    void SetUp() override {
        if (!inside()) GTEST_SKIP() << "runs only inside the private network namespace of its suite's wrapper test";
        ExtensionProcessTest::SetUp();
        // The activation grants interception (root needs no grant): the broker then starts the
        // extension through the root helper.
        std::string netextData = foundation::paths::join(foundation::paths::applicationSupport(), "netext");
        fs::create_directories(netextData);
        ASSERT_TRUE(foundation::writePropertyListFile(foundation::paths::join(netextData, "settings.plist"), brokerSettings(),
                                                      foundation::PropertyListFormat::XML, 0600));
        QMSTakePendingFlowEvents(SIZE_MAX);
        ASSERT_NO_FATAL_FAILURE(installPolkitAction());
        ASSERT_NO_FATAL_FAILURE(makeInternet());
    }

    // The staged helper.
    std::string stagedHelper() const {
        return (fs::canonical(prefix_ + "/libexec/tallowgate/" + netext::wire::kBrokerExecutableName).parent_path() /
                kNetAdminExecutableName)
            .string();
    }

    // The broker trusts only the helper that the installed polkit action names: in this mount
    // namespace the action names the staged helper (a folder of the namespace's own over the
    // machine's actions), as scripts/install would for its prefix.
    void installPolkitAction() {
        static bool mounted = false;
        const std::string folder = "/usr/share/polkit-1/actions";
        if (!mounted) {
            fs::create_directories(folder);
            ASSERT_NO_FATAL_FAILURE(sh({which("mount"), "-t", "tmpfs", "-o", "mode=0755", "tallowgate-test-actions", folder}));
            mounted = true;
        }
        std::string policy = testsupport::readFile(POLKIT_POLICY_TEMPLATE);
        const std::string placeholder = "@TALLOWGATE_NETADMIN_PATH@";
        policy.replace(policy.find(placeholder), placeholder.size(), stagedHelper());
        std::ofstream(folder + "/" + kNetAdminPolkitAction + ".policy", std::ios::trunc) << policy;
    }
    void TearDown() override {
        if (!inside()) return;
        // The pair goes now: left to the holder's end, the kernel frees its namespace (and the
        // pair with it) later, and the next test's pair could find tg0 still there.
        if (!holder_.empty()) (void)foundation::runProcess(which("ip"), {"link", "del", "tg0"}, std::nullopt, 20);
        ExtensionProcessTest::TearDown();
        // Nothing of the interception outlives the extension.
        EXPECT_TRUE(waitUntil([] { return !interception::installed(); }, 10));
    }

    void sh(const std::vector<std::string> &args) {
        auto r = foundation::runProcess(args[0], std::vector<std::string>(args.begin() + 1, args.end()), std::nullopt, 20);
        ASSERT_TRUE(r.ok()) << args[0];
        ASSERT_EQ(r->exitStatus, 0) << args[0] << " " << args[1] << ": " << r->standardError;
    }

    // A second namespace behind a veth pair: 198.18.0.1 here, 198.18.0.2 there.
    void makeInternet() {
        std::string ip = which("ip"), unshare = which("unshare");
        nsenter_ = which("nsenter");
        ASSERT_FALSE(nsenter_.empty());
        ASSERT_NO_FATAL_FAILURE(sh({ip, "link", "set", "lo", "up"}));
        startProgram(unshare, {"-n", "sleep", "600"}, "");
        pid_t holder = programs_.back()->pid();
        auto ns = [](const std::string &pid) {
            std::error_code ec;
            return fs::read_symlink("/proc/" + pid + "/ns/net", ec).string();
        };
        ASSERT_TRUE(waitUntil([&] { return ns(std::to_string(holder)) != ns("self"); }, 10));
        holder_ = std::to_string(holder);
        ASSERT_NO_FATAL_FAILURE(sh({ip, "link", "add", "tg0", "type", "veth", "peer", "name", "tg1", "netns", holder_}));
        ASSERT_NO_FATAL_FAILURE(sh({ip, "addr", "add", std::string(kLocal) + "/24", "dev", "tg0"}));
        ASSERT_NO_FATAL_FAILURE(sh({ip, "link", "set", "tg0", "up"}));
        ASSERT_NO_FATAL_FAILURE(sh({nsenter_, "-t", holder_, "-n", ip, "link", "set", "lo", "up"}));
        ASSERT_NO_FATAL_FAILURE(sh({nsenter_, "-t", holder_, "-n", ip, "addr", "add", std::string(kInternet) + "/24", "dev", "tg1"}));
        ASSERT_NO_FATAL_FAILURE(sh({nsenter_, "-t", holder_, "-n", ip, "link", "set", "tg1", "up"}));
        ASSERT_TRUE(waitUntil([&] {
            auto r = foundation::runProcess(which("ping"), {"-c", "1", "-W", "1", kInternet}, std::nullopt, 5);
            return r && r->exitStatus == 0;
        }, 10) || which("ping").empty());
    }

    // Starts a program in the Internet namespace.
    void startThere(const std::vector<std::string> &command, const std::string &readyText) {
        std::vector<std::string> args{"-t", holder_, "-n"};
        args.insert(args.end(), command.begin(), command.end());
        startProgram(nsenter_, args, readyText);
    }

    void startWebServer(int port) {
        REQUIRE_PROGRAM(python, "python3", "python3");
        startThere({python, "-u", "-m", "http.server", "--bind", kInternet, "--directory", www_, std::to_string(port)}, "Serving");
    }

    // The decision events of the flows of program to port, once wanted of them have come (every
    // event fetched is kept: one fetch may bring those of several flows).
    std::vector<Dictionary> decisionsFor(int port, const std::string &program, size_t wanted = 1) {
        return eventsFor("decision", port, program, wanted);
    }
    // The same for events of any type.
    std::vector<Dictionary> eventsFor(const std::string &type, int port, const std::string &program, size_t wanted = 1) {
        std::vector<Dictionary> found;
        waitUntil([&] {
            Dictionary reply = send(Dictionary{{"command", "events"}}, 5);
            if (const Array *events = reply.array("events"))
                for (auto &e : *events)
                    if (const Dictionary *d = e.asDictionary()) events_.push_back(*d);
            found.clear();
            for (const Dictionary &d : events_)
                if (d.string("type") == type && d.integer("port") == port && d.string("application") == program)
                    found.push_back(d);
            return found.size() >= wanted;
        }, 15);
        return found;
    }

    foundation::Expected<foundation::ProcessResult> curl(int port) {
        return foundation::runProcess(which("curl"), {"-sS", "--max-time", "10", "http://" + std::string(kInternet) + ":" +
                                                      std::to_string(port) + "/hello.txt"},
                                      std::nullopt, 20);
    }

    // curl fetches the page on port through the proxy: the page comes, and curl's one decision
    // there, which is returned, is PROXY.
    Dictionary curlThroughTheProxy(int port) {
        auto proxied = curl(port);
        EXPECT_TRUE(proxied.ok() && proxied->standardOutput == "hello from the internet\n")
            << (proxied.ok() ? proxied->standardError : std::string("curl did not run"));
        auto d = decisionsFor(port, curlPath());
        EXPECT_EQ(d.size(), 1u);
        if (d.empty()) return {};
        EXPECT_EQ(d[0].string("action"), "PROXY");
        return d[0];
    }

    // A rule for the flows of one program (the proxies on loopback are programs too: a rule for
    // every program would send their own connections back to them).
    static Dictionary rule(const std::string &id, const std::string &action, const std::string &proxy, const std::string &port,
                           const std::string &program, const std::string &transport = "ANY") {
        Dictionary r{{"id", id}, {"name", id}, {"enabled", true}, {"action", action}, {"applications", Array{Value(program)}},
                     {"targetHosts", Array{Value(kInternet)}}, {"targetPorts", Array{Value(port)}}, {"transportProtocol", transport}};
        if (!proxy.empty()) r.set("proxyID", proxy);
        return r;
    }

    // A UDP echo server over there on port ("echo:" and what came).
    void startUDPEcho(int port) {
        REQUIRE_PROGRAM(python, "python3", "python3");
        startThere({python, "-u", "-c",
                    "import socket\n"
                    "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                    "s.bind(('198.18.0.2', " + std::to_string(port) + "))\n"
                    "print('ready', flush=True)\n"
                    "while True:\n"
                    "    d, a = s.recvfrom(65535)\n"
                    "    s.sendto(b'echo:' + d, a)\n"},
                   "ready");
    }

    // Sends "ping" from this process to the Internet's UDP port (a few tries) and returns the
    // answer, empty when none came; every answer must come from the address it went to.
    static std::string pingOverUDP(int port) {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(std::uint16_t(port));
        ::inet_pton(AF_INET, kInternet, &to.sin_addr);
        std::string answer;
        for (int attempt = 0; attempt < 5 && answer.empty(); ++attempt) {
            ::sendto(fd, "ping", 4, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 2000) != 1) continue;
            char buf[256];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
            if (n > 0) answer.assign(buf, size_t(n));
            EXPECT_EQ(from.sin_addr.s_addr, to.sin_addr.s_addr);
            EXPECT_EQ(from.sin_port, to.sin_port);
        }
        ::close(fd);
        return answer;
    }

    // Settings with one SOCKS5 server on loopback (id and name given) and no rules yet.
    static Dictionary settingsWithSOCKS(const std::string &id, std::uint16_t port) {
        Dictionary settings = QMSProxyConfiguration::emptyConfiguration();
        settings.set("proxies", Array{Value(Dictionary{{"id", id}, {"name", id}, {"host", "127.0.0.1"}, {"port", int(port)}, {"type", "SOCKS5"}})});
        return settings;
    }

    // Turns the DNS proxy on or off, as the DNS pane does.
    void enableDNSProxy(bool enabled) {
        auto manager = netext::DNSProxyManager::shared();
        std::optional<std::optional<foundation::Error>> loaded, saved;
        manager->loadFromPreferences([&](std::optional<foundation::Error> e) { loaded = e; });
        ASSERT_TRUE(waitUntil([&] { return loaded.has_value(); }, 10));
        netext::TunnelProviderProtocol protocol;
        protocol.providerBundleIdentifier = testsupport::kTransparentProxyExtensionID;
        manager->setProviderProtocol(protocol);
        manager->setLocalizedDescription("Tallowgate DNS Proxy");
        manager->setEnabled(enabled);
        manager->saveToPreferences([&](std::optional<foundation::Error> e) { saved = e; });
        ASSERT_TRUE(waitUntil([&] { return saved.has_value(); }, 10));
        ASSERT_FALSE(*saved);
    }

    // No routing rule and no route of the interception's table is left, for either family.
    static bool routingRuleGone() {
        for (const char *family : {"-4", "-6"}) {
            auto rules = foundation::runProcess(which("ip"), {family, "rule", "list"}, std::nullopt, 10);
            auto routes = foundation::runProcess(which("ip"), {family, "route", "show", "table", "29799"}, std::nullopt, 10);
            if (!rules || rules->standardOutput.find("lookup 29799") != std::string::npos) return false;
            if (!routes || !routes->standardOutput.empty()) return false;
        }
        return true;
    }

    static Dictionary netextSettings() {
        auto v = foundation::readPropertyListFile(foundation::paths::join(foundation::paths::applicationSupport(), "netext/settings.plist"));
        return v && v->asDictionary() ? *v->asDictionary() : Dictionary{};
    }

    static std::string curlPath() { return fs::canonical(which("curl")).string(); }

    // The broker's settings: the machine's name server is the one over there. Interception is
    // not set: the activation turns it on (root needs no grant).
    static Dictionary brokerSettings() { return Dictionary{{"SystemDNSServers", Array{Value(kInternet)}}}; }

    std::string nsenter_, holder_;
    std::vector<Dictionary> events_;
    std::string www_;
};

}  // namespace interception_test

#pragma once
// Interception tests against the real kernel, each suite in a private network namespace of its
// own: a wrapper test runs the test executable again under `unshare -n` with the suite's tests,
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
#include <thread>

#include "support/ExtensionProcessTest.h"
#include "extension/QMSFlowEventQueue.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/Process.h"
#include "platform/foundation/PropertyList.h"
#include "platform/netext/Interception.h"
#include "platform/netext/NetAdmin.h"
#include "proxyconfig/QMSProxyConfiguration.h"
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

inline std::string which(const std::string &name) {
    for (const char *dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"})
        if (::access((dir + name).c_str(), X_OK) == 0) return dir + name;
    return {};
}

inline std::string hostRuleset() {
    auto r = foundation::runProcess(which("nft"), {"list", "ruleset"}, std::nullopt, 20);
    return r ? r->standardOutput + "|" + std::to_string(r->exitStatus) : "unreadable";
}

// The wrapper's work: runs the tests that filter names in a private network namespace and checks
// the machine's own rules are as they were. Call from a TEST, outside the namespace.
inline void runInPrivateNetworkNamespace(const std::string &filter) {
    if (inside()) GTEST_SKIP() << "this is the namespace run itself";
    if (::geteuid() != 0) GTEST_SKIP() << "a private network namespace and nftables need root";
    std::string nft = which("nft"), unshare = which("unshare");
    if (nft.empty()) GTEST_SKIP() << "nft is not installed (Debian package nftables)";
    ASSERT_FALSE(unshare.empty());
    auto probe = foundation::runProcess(unshare, {"-n", nft, "add", "table", "inet", "tallowgate_probe"}, std::nullopt, 20);
    if (!probe || probe->exitStatus != 0)
        GTEST_SKIP() << "no private network namespace with nf_tables here: " << (probe ? probe->standardError : std::string("unshare failed"));

    std::string before = hostRuleset();
    foundation::Environment environment;
    for (char **e = environ; *e; ++e) {
        std::string entry = *e;
        size_t eq = entry.find('=');
        if (eq != std::string::npos) environment[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    environment[kInsideVariable] = "1";
    auto run = foundation::runProcess(unshare, {"-n", testsupport::selfExecutable(), "--gtest_filter=" + filter},
                                      environment, 280);
    ASSERT_TRUE(run.ok());
    EXPECT_EQ(run->exitStatus, 0) << run->standardOutput << run->standardError;
    EXPECT_NE(run->standardOutput.find("[  PASSED  ]"), std::string::npos) << run->standardOutput;
    EXPECT_EQ(run->standardOutput.find("[  SKIPPED ]"), std::string::npos) << run->standardOutput;
    EXPECT_EQ(hostRuleset(), before);
}

class InterceptionNamespaceFixture : public testsupport::ExtensionProcessTest {
protected:
    void SetUp() override {
        if (!inside()) GTEST_SKIP() << "runs only inside the private network namespace of its suite's wrapper test";
        ExtensionProcessTest::SetUp();
        // Interception granted: the broker starts the extension through the root helper.
        std::string netextData = foundation::paths::join(foundation::paths::applicationSupport(), "netext");
        fs::create_directories(netextData);
        ASSERT_TRUE(foundation::writePropertyListFile(foundation::paths::join(netextData, "settings.plist"), brokerSettings(),
                                                      foundation::PropertyListFormat::XML, 0600));
        QMSTakePendingFlowEvents(SIZE_MAX);
        ASSERT_NO_FATAL_FAILURE(makeInternet());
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

    // A rule for the flows of one program (the proxies on loopback are programs too: a rule for
    // every program would send their own connections back to them).
    static Dictionary rule(const std::string &id, const std::string &action, const std::string &proxy, const std::string &port,
                           const std::string &program, const std::string &transport = "ANY") {
        Dictionary r{{"id", id}, {"name", id}, {"enabled", true}, {"action", action}, {"applications", Array{Value(program)}},
                     {"targetHosts", Array{Value(kInternet)}}, {"targetPorts", Array{Value(port)}}, {"transportProtocol", transport}};
        if (!proxy.empty()) r.set("proxyID", proxy);
        return r;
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

    static bool routingRuleGone() {
        auto rules = foundation::runProcess(which("ip"), {"rule", "list"}, std::nullopt, 10);
        return rules && rules->standardOutput.find("lookup 29799") == std::string::npos;
    }

    static std::string curlPath() { return fs::canonical(which("curl")).string(); }

    // The broker's settings: interception granted, and the machine's name server is the one
    // over there.
    static Dictionary brokerSettings() { return Dictionary{{"Interception", true}, {"SystemDNSServers", Array{Value(kInternet)}}}; }

    std::string nsenter_, holder_;
    std::vector<Dictionary> events_;
    std::string www_;
};

}  // namespace interception_test

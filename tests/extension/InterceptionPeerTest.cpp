// TEST(InterceptionPeerTest, InAPrivateNetworkNamespace) runs the tests of
// InterceptionNamespacePeerTest in a private network namespace (InterceptionNamespaceFixture.h):
// microsocks and danted listen on loopback, and curl, a UDP client and dig reach 198.18.0.2.

#include "InterceptionNamespaceFixture.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>

#include "model/QMSSystemLog.h"
#include "platform/foundation/ProcessParent.h"
#include "platform/netext/Broker.h"
#include "platform/netext/PolkitAuthority.h"
#include "support/FileContents.h"
#include "support/SSHTestUser.h"
#include "support/JournaldFixture.h"

namespace {

using namespace interception_test;

TEST(InterceptionPeerTest, InAPrivateNetworkNamespace) {
    runInPrivateNetworkNamespace("InterceptionNamespacePeerTest.*");
}

class InterceptionNamespacePeerTest : public InterceptionNamespaceFixture {
protected:
    // For an account other than root the helper gives the extension its own installation's
    // prefix, whose programs it trusts: there, in this mount namespace (under /mnt, a tmpfs of
    // the test), this test program stands for the application. stageBin: the folder covered.
    void standInForTheInstalledApplication(std::string &stageBin) {
        const std::string mount = which("mount");
        stageBin = fs::canonical(prefix_ + "/bin/tgflow").parent_path().string();
        for (const char *file : {"/mnt/tallowgate", "/mnt/tgflow"}) std::ofstream(file).put('\0');
        ASSERT_NO_FATAL_FAILURE(sh({mount, "--bind", stageBin + "/tgflow", "/mnt/tgflow"}));
        ASSERT_NO_FATAL_FAILURE(sh({mount, "--bind", testsupport::selfExecutable(), "/mnt/tallowgate"}));
        ASSERT_NO_FATAL_FAILURE(sh({mount, "-t", "tmpfs", "-o", "mode=0755", "tallowgate-test-bin", stageBin}));
        for (const char *name : {"tallowgate", "tgflow"}) {
            std::ofstream(stageBin + "/" + name).put('\0');
            ASSERT_NO_FATAL_FAILURE(sh({mount, "--bind", std::string("/mnt/") + name, stageBin + "/" + name}));
        }
    }
};

TEST_F(InterceptionNamespacePeerTest, TCPFlowsGoThroughTheProxyDirectlyOrNowhereByTheRules) {
    www_ = fs::path(tempHome().writeFile("www/hello.txt", "hello from the internet\n")).parent_path();
    ASSERT_NO_FATAL_FAILURE(startWebServer(8080));
    ASSERT_NO_FATAL_FAILURE(startWebServer(8081));
    ASSERT_NO_FATAL_FAILURE(startWebServer(8082));
    ASSERT_NO_FATAL_FAILURE(startWebServer(8083));
    testsupport::MicrosocksFixture socks;
    ASSERT_TRUE(socks.start());

    // Before the proxy runs nothing is diverted.
    auto plain = curl(8080);
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(plain->standardOutput, "hello from the internet\n");
    EXPECT_FALSE(interception::installed());

    Dictionary settings = QMSProxyConfiguration::emptyConfiguration();
    settings.set("proxies", Array{Value(Dictionary{{"id", "socks"}, {"name", "Microsocks"}, {"host", "127.0.0.1"},
                                                   {"port", int(socks.port())}, {"type", "SOCKS5"}})});
    settings.set("rules", Array{Value(rule("viaProxy", "PROXY", "socks", "8080", curlPath())),
                                Value(rule("straight", "DIRECT", "", "8081", curlPath())), Value(rule("blocked", "DENY", "", "8082", curlPath()))});
    ASSERT_FALSE(QMSProxyConfiguration::validate(Value(settings)));
    // Before the first Initialize nobody was asked: the reason says to initialize first. Initialize
    // as root turns interception on, and Start intercepts.
    EXPECT_FALSE(netextSettings().boolean("Interception"));
    auto before = SystemExtensionManager::interceptionUnavailable();
    ASSERT_TRUE(before.has_value());
    EXPECT_EQ(before->userInfo.string(kInterceptionReasonKey), interception_reason::kNotInitialized);
    ASSERT_NO_FATAL_FAILURE(activateExtension());
    EXPECT_TRUE(netextSettings().boolean("Interception"));
    ASSERT_NO_FATAL_FAILURE(startTunnel(settings));
    EXPECT_TRUE(interception::installed());

    EXPECT_EQ(curlThroughTheProxy(8080).string("host"), kInternet);
    // The rule names curl's executable: microsocks' own connection to the same place, made for
    // curl, is another program's and goes the default way, directly.
    auto d = decisionsFor(8080, fs::canonical(which("microsocks")).string());
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].string("action"), "DIRECT");

    // Directly: 8081 by its rule for curl; 8083, which no rule names, whatever the program (its
    // connection begun before the program is known). Both decisions name curl.
    for (int port : {8081, 8083}) {
        SCOPED_TRACE(port);
        auto direct = curl(port);
        ASSERT_TRUE(direct.ok());
        EXPECT_EQ(direct->standardOutput, "hello from the internet\n") << direct->standardError;
        d = decisionsFor(port, curlPath());
        ASSERT_EQ(d.size(), 1u);
        EXPECT_EQ(d[0].string("action"), "DIRECT");
    }

    auto blocked = curl(8082);
    ASSERT_TRUE(blocked.ok());
    EXPECT_NE(blocked->exitStatus, 0);
    EXPECT_EQ(blocked->standardOutput, "");
    d = decisionsFor(8082, curlPath());
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].string("action"), "DENY");

    // Stopping the proxy removes the table and the routing rule; traffic flows as before.
    session_->stopVPNTunnel();
    ASSERT_TRUE(waitUntil([&] { return session_->status() == VPNStatus::Disconnected; }, 10));
    EXPECT_TRUE(waitUntil([&] { return !interception::installed() && routingRuleGone(); }, 5));
    auto after = curl(8082);
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(after->standardOutput, "hello from the internet\n");
}

TEST_F(InterceptionNamespacePeerTest, UDPReachesTheEchoServerThroughDanted) {
    ASSERT_NO_FATAL_FAILURE(startUDPEcho(7777));
    testsupport::DantedFixture danted({.udp = true, .external = "tg0"});
    ASSERT_TRUE(danted.start());
    Dictionary settings = settingsWithSOCKS("danted", danted.port());
    settings.set("rules", Array{Value(rule("udp", "PROXY", "danted", "7777", fs::canonical("/proc/self/exe").string(), "UDP"))});
    ASSERT_FALSE(QMSProxyConfiguration::validate(Value(settings)));
    ASSERT_NO_FATAL_FAILURE(startTunnel(settings));
    EXPECT_EQ(pingOverUDP(7777), "echo:ping");
    auto d = decisionsFor(7777, fs::canonical("/proc/self/exe").string());
    ASSERT_GE(d.size(), 1u);
    EXPECT_EQ(d[0].string("action"), "PROXY");
    EXPECT_EQ(d[0].string("protocol"), "UDP");
}

TEST_F(InterceptionNamespacePeerTest, TheTableGoesWhenTheOwnerIsLost) {
    Dictionary settings = QMSProxyConfiguration::emptyConfiguration();
    settings.set("rules", Array{});
    ASSERT_NO_FATAL_FAILURE(startTunnel(settings));
    ASSERT_TRUE(interception::installed());
    // The owner stops answering without stopping anything: after the watchdog's time-out (30 s)
    // the extension lets the network go, the table first.
    owner_->stop();
    EXPECT_TRUE(waitUntil([&] { return !interception::installed(); }, 45));
}

}  // namespace

namespace {

TEST_F(InterceptionNamespacePeerTest, DigIsAnsweredThroughTheDNSProxyAndNothingIsLostWhenItStops) {
    REQUIRE_PROGRAM(dig, "dig", "dnsutils");
    REQUIRE_PROGRAM(dnsmasq, "dnsmasq", "dnsmasq-base");
    startThere({dnsmasq, "--no-daemon", "--conf-file=/dev/null", "--port=53", "--listen-address=198.18.0.2", "--bind-interfaces",
                "--no-resolv", "--no-hosts", "--pid-file=", "--user=root", "--address=/intercept.test/198.18.0.77"},
               "");
    auto ask = [&](const std::vector<std::string> &extra) {
        std::vector<std::string> args{"@198.18.0.2", "+short", "+time=3", "+tries=1", "intercept.test", "A"};
        args.insert(args.end(), extra.begin(), extra.end());
        auto r = foundation::runProcess(dig, args, std::nullopt, 20);
        return r ? r->standardOutput : std::string();
    };
    ASSERT_TRUE(waitUntil([&] { return ask({}) == "198.18.0.77\n"; }, 10));


    // A rule that routes other names through a proxy makes the DNS provider needed; the name
    // asked here is answered directly, by the server dig addressed.
    Dictionary settings = QMSProxyConfiguration::emptyConfiguration();
    settings.set("proxies", Array{Value(Dictionary{{"id", "socks"}, {"name", "Socks"}, {"host", "127.0.0.1"},
                                                   {"port", int(testsupport::freeTCPPort())}, {"type", "SOCKS5"}})});
    settings.set("rules", Array{Value(Dictionary{{"id", "other"}, {"name", "other"}, {"enabled", true}, {"action", "PROXY"},
                                                 {"proxyID", "socks"}, {"applications", Array{}},
                                                 {"targetHosts", Array{Value("*.proxied.test")}}, {"targetPorts", Array{}}})});
    ASSERT_FALSE(QMSProxyConfiguration::validate(Value(settings)));
    ASSERT_NO_FATAL_FAILURE(startTunnel(settings));
    ASSERT_NO_FATAL_FAILURE(enableDNSProxy(true));

    // Once the DNS provider runs, the table sends it every DNS packet: its "dns" events tell.
    auto dnsEvents = [&] {
        int count = 0;
        Dictionary reply = send(Dictionary{{"command", "events"}}, 5);
        if (const Array *events = reply.array("events"))
            for (auto &e : *events)
                if (const Dictionary *d = e.asDictionary(); d && d->string("type") == "dns") {
                    ++count;
                    EXPECT_EQ(d->string("route"), "DIRECT");
                    EXPECT_EQ(d->string("domain"), "intercept.test");
                }
        return count;
    };
    int seen = 0;
    ASSERT_TRUE(waitUntil([&] {
        EXPECT_EQ(ask({}), "198.18.0.77\n");
        seen += dnsEvents();
        return seen > 0;
    }, 30));
    // Over TCP as well.
    EXPECT_EQ(ask({"+tcp"}), "198.18.0.77\n");

    // Switching the DNS proxy off takes the diversion away before the provider stops: every
    // query on the way is still answered.
    std::atomic<bool> asking{true};
    std::atomic<int> unanswered{0};
    std::thread asker([&] {
        while (asking)
            if (ask({}) != "198.18.0.77\n") ++unanswered;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_NO_FATAL_FAILURE(enableDNSProxy(false));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    asking = false;
    asker.join();
    EXPECT_EQ(unanswered.load(), 0);
    EXPECT_EQ(ask({}), "198.18.0.77\n");
}

}  // namespace

namespace {

// The extension's process id: the child of the helper that this test's broker started.
pid_t extensionProcess() { return helperAndExtension().second; }

TEST_F(InterceptionNamespacePeerTest, AKilledExtensionLeavesNothingAndTheHelperClearsLeftovers) {
    Dictionary settings = QMSProxyConfiguration::emptyConfiguration();
    settings.set("rules", Array{});
    ASSERT_NO_FATAL_FAILURE(startTunnel(settings));
    ASSERT_TRUE(interception::installed());
    pid_t extension = extensionProcess();
    ASSERT_GT(extension, 0);
    // No chance to clean up: the helper that started it does.
    ::kill(extension, SIGKILL);
    // The table goes first, then the rule.
    EXPECT_TRUE(waitUntil([&] { return !interception::installed() && routingRuleGone(); }, 10));
    // The end is no silent stop: the session says why.
    ASSERT_TRUE(waitUntil([&] { return session_->status() == VPNStatus::Disconnected; }, 10));
    auto why = session_->lastDisconnectError();
    ASSERT_TRUE(why.has_value());
    EXPECT_EQ(why->userInfo.string(kInterceptionReasonKey), interception_reason::kExtensionSignal);
    EXPECT_EQ(why->userInfo.string(kInterceptionDetailKey), "9");


    // What a crashed helper left (a table and a rule) goes with "remove", and with it nothing else.
    ASSERT_NO_FATAL_FAILURE(sh({which("nft"), "add", "table", "inet", "tallowgate"}));
    ASSERT_NO_FATAL_FAILURE(sh({which("nft"), "add", "table", "inet", "neighbour"}));
    ASSERT_NO_FATAL_FAILURE(sh({which("ip"), "rule", "add", "fwmark", "0x74670002", "lookup", "29799", "priority", "29799"}));
    // The staged helper, beside the staged broker that the test prefix links to.
    std::string helper = (fs::canonical(prefix_ + "/libexec/tallowgate/" + netext::wire::kBrokerExecutableName).parent_path() /
                          kNetAdminExecutableName).string();
    auto removed = foundation::runProcess(helper, {"remove"}, std::nullopt, 20);
    ASSERT_TRUE(removed.ok());
    EXPECT_EQ(removed->exitStatus, 0) << removed->standardError;
    EXPECT_FALSE(interception::installed());
    EXPECT_TRUE(routingRuleGone());
    auto tables = foundation::runProcess(which("nft"), {"list", "tables"}, std::nullopt, 10);
    EXPECT_EQ(tables->standardOutput, "table inet neighbour\n");
    ASSERT_NO_FATAL_FAILURE(sh({which("nft"), "delete", "table", "inet", "neighbour"}));
}

}  // namespace

namespace {

// A crash left the table and the rule: the broker's start clears them through the helper (a
// granted user is not asked), before anything is started.
TEST_F(InterceptionNamespacePeerTest, WhatACrashLeftGoesWhenTheBrokerStarts) {
    std::string netextData = foundation::paths::join(foundation::paths::applicationSupport(), "netext");
    Dictionary granted = brokerSettings();
    granted.set("Interception", true);
    ASSERT_TRUE(foundation::writePropertyListFile(foundation::paths::join(netextData, "settings.plist"), granted,
                                                  foundation::PropertyListFormat::XML, 0600));
    ASSERT_NO_FATAL_FAILURE(sh({which("nft"), "add", "table", "inet", "tallowgate"}));
    ASSERT_NO_FATAL_FAILURE(sh({which("ip"), "rule", "add", "fwmark", "0x74670002", "lookup", "29799", "priority", "29799"}));
    ASSERT_NO_FATAL_FAILURE(sh({which("ip"), "route", "add", "local", "default", "dev", "lo", "table", "29799"}));
    ASSERT_GT(netext::BrokerClient::shared().brokerProcessID(), 0);
    EXPECT_TRUE(waitUntil([&] { return !interception::installed() && routingRuleGone(); }, 15));
}

// The interception lock of this network namespace, held as the helper of another account holds it.
class ForeignInterception {
public:
    explicit ForeignInterception(uid_t uid) {
        struct stat ns {};
        ::stat("/proc/self/ns/net", &ns);
        ::mkdir("/run/tallowgate", 0700);
        path_ = "/run/tallowgate/interception-" + std::to_string(ns.st_ino) + ".lock";
        fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        std::string text = std::to_string(uid) + "\n";
        held_ = fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0 && ::pwrite(fd_, text.data(), text.size(), 0) == ssize_t(text.size());
    }
    ~ForeignInterception() {
        ::unlink(path_.c_str());
        if (fd_ >= 0) ::close(fd_);
    }
    bool held() const { return held_; }

private:
    std::string path_;
    int fd_ = -1;
    bool held_ = false;
};

// While another account's interception runs, a start leaves its table alone and says whose it
// is; the broker's and the helper's lines are in the system log.
TEST_F(InterceptionNamespacePeerTest, AnotherAccountsInterceptionIsLeftAloneAndNamed) {
    ASSERT_TRUE(testsupport::ensureSSHTestUser());
    struct passwd *other = ::getpwnam(testsupport::kSSHTestUserName);
    ASSERT_NE(other, nullptr);
    ForeignInterception foreign(other->pw_uid);
    ASSERT_TRUE(foreign.held());
    ASSERT_NO_FATAL_FAILURE(sh({which("nft"), "add", "table", "inet", "tallowgate"}));
    testsupport::TestSystemLog systemLog(tempHome().root() + "/log.sock");
    RecordProperty("systemLog", systemLog.note());
    ::setenv(QMSSystemLogSocketVariable, systemLog.socketPath().c_str(), 1);

    ASSERT_NO_FATAL_FAILURE(activateExtension());
    std::string group = *QMSProxyConfiguration::groupContainerPath();
    fs::create_directories(group);
    owner_ = QMSProxyOwnerServer::make(group);
    ASSERT_TRUE(owner_->start());
    Dictionary providerConfiguration = owner_->ownerConfiguration();
    Dictionary settings = QMSProxyConfiguration::emptyConfiguration();
    settings.set("rules", Array{});
    providerConfiguration.set("configuration", settings);
    auto manager = TransparentProxyManager::make();
    TunnelProviderProtocol protocol;
    protocol.providerBundleIdentifier = testsupport::kTransparentProxyExtensionID;
    protocol.providerConfiguration = providerConfiguration;
    manager->setProtocolConfiguration(protocol);
    manager->setEnabled(true);
    std::optional<std::optional<foundation::Error>> saved;
    manager->saveToPreferences([&](std::optional<foundation::Error> e) { saved = e; });
    ASSERT_TRUE(waitUntil([&] { return saved.has_value(); }, 10));
    session_ = manager->connection();
    ASSERT_TRUE(session_->startVPNTunnelWithOptions(Dictionary{}).ok());
    ASSERT_TRUE(waitUntil([&] { return session_->status() == VPNStatus::Connecting; }, 10));
    ASSERT_TRUE(waitUntil([&] { return session_->status() == VPNStatus::Disconnected; }, 20));

    auto why = session_->lastDisconnectError();
    ASSERT_TRUE(why.has_value());
    EXPECT_EQ(why->userInfo.string(kInterceptionReasonKey), interception_reason::kBusy);
    EXPECT_EQ(why->userInfo.string(kInterceptionDetailKey), testsupport::kSSHTestUserName);
    // The other account's table is still there.
    EXPECT_TRUE(interception::installed());
    // Both refusals as errors under their programs' own tags, each from its own process, on one line.
    auto helperLines = systemLog.entries(kNetAdminExecutableName, "interception is already on for tallowgate-sshtest", 1, 10);
    auto brokerLines = systemLog.entries(netext::kBrokerSystemLogTag, "Interception is already on for another account", 1, 10);
    ASSERT_EQ(helperLines.size(), 1u) << systemLog.note();
    ASSERT_EQ(brokerLines.size(), 1u) << systemLog.note();
    for (const auto &line : {helperLines[0], brokerLines[0]}) {
        EXPECT_EQ(line.priority, 3) << line.tag << ": " << line.message;
        EXPECT_EQ(line.facility, 3) << line.tag;
        EXPECT_NE(line.pid, ::getpid()) << line.tag;
        if (systemLog.isJournald()) {
            EXPECT_EQ(line.senderPid, line.pid) << line.tag;
        }
    }
    EXPECT_NE(helperLines[0].pid, brokerLines[0].pid);
    EXPECT_EQ(helperLines[0].message, "interception is already on for tallowgate-sshtest on this computer; nothing was changed");
    EXPECT_EQ(brokerLines[0].message, "Interception is already on for another account on this computer (tallowgate-sshtest); "
                                      "only one account can intercept at a time.");
    ::unsetenv(QMSSystemLogSocketVariable);
    ASSERT_NO_FATAL_FAILURE(sh({which("nft"), "delete", "table", "inet", "tallowgate"}));
}

}  // namespace

namespace {

constexpr const char *kUserSideVariable = "TALLOWGATE_USER_SIDE_SOCKS_PORT";
constexpr const char *kPolkitExpectVariable = "TALLOWGATE_USER_SIDE_POLKIT_EXPECT";
// How the account's agent answers: "none" (no agent), or the password to give.
constexpr const char *kPolkitAgentVariable = "TALLOWGATE_USER_SIDE_POLKIT_AGENT";
// How a deactivation of the account ends: "revoked", or the reason it fails with.
constexpr const char *kPolkitDeactivateVariable = "TALLOWGATE_USER_SIDE_POLKIT_DEACTIVATE";
// The folder where the stand-in for pkcheck says it was asked ("asked") and waits for its answer
// ("answer").
constexpr const char *kSlowPolkitVariable = "TALLOWGATE_USER_SIDE_SLOW_POLKIT";
// The account's password, for the temporary authorisations it obtains.
constexpr const char *kTemporaryAuthorizationsVariable = "TALLOWGATE_USER_SIDE_TEMPORARY_AUTHORIZATIONS";

// The ordinary user's path: the application side and the broker run as the suite's test account,
// pkexec is a stand-in that runs the helper as root with PKEXEC_UID (installed over
// /usr/bin/pkexec in this mount namespace), and the polkit rules folder is a folder of this
// namespace. The account grants, starts, is intercepted and stops; the extension keeps only the
// two network capabilities.
TEST_F(InterceptionNamespacePeerTest, AnOrdinaryUserGrantsStartsAndIsIntercepted) {
    ASSERT_TRUE(testsupport::ensureSSHTestUser());
    struct passwd *account = ::getpwnam(testsupport::kSSHTestUserName);
    ASSERT_NE(account, nullptr);
    const uid_t uid = account->pw_uid;
    const gid_t gid = account->pw_gid;
    std::string mount = which("mount"), setpriv = which("setpriv");
    ASSERT_FALSE(setpriv.empty()) << "setpriv (util-linux) is needed";
    // Folders of this mount namespace only: the account's home and temp folders, the rules
    // folder, and the stand-in for pkexec.
    ASSERT_NO_FATAL_FAILURE(sh({mount, "-t", "tmpfs", "-o", "mode=0755", "tallowgate-test", "/mnt"}));
    fs::create_directories("/etc/polkit-1/rules.d");
    ASSERT_NO_FATAL_FAILURE(sh({mount, "-t", "tmpfs", "-o", "mode=0755", "tallowgate-test-rules", "/etc/polkit-1/rules.d"}));
    fs::create_directories("/mnt/pkexec");
    fs::copy_file(TEST_PKEXEC, "/mnt/pkexec/pkexec");
    ASSERT_EQ(::chmod("/mnt/pkexec/pkexec", 04755), 0);
    if (!fs::exists("/usr/bin/pkexec")) GTEST_SKIP() << "no /usr/bin/pkexec to stand in for (Debian package pkexec)";
    ASSERT_NO_FATAL_FAILURE(sh({mount, "--bind", "/mnt/pkexec/pkexec", "/usr/bin/pkexec"}));
    for (const char *folder : {"/mnt/user", "/mnt/user/home", "/mnt/user/tmp", "/mnt/user/run"}) {
        fs::create_directories(folder);
        ASSERT_EQ(::chown(folder, uid, gid), 0);
        ASSERT_EQ(::chmod(folder, 0700), 0);
    }

    std::string stageBin;
    ASSERT_NO_FATAL_FAILURE(standInForTheInstalledApplication(stageBin));

    www_ = fs::path(tempHome().writeFile("www/hello.txt", "hello from the internet\n")).parent_path();
    ASSERT_NO_FATAL_FAILURE(startWebServer(8080));
    testsupport::MicrosocksFixture socks;
    ASSERT_TRUE(socks.start());

    foundation::Environment environment{{"HOME", "/mnt/user/home"}, {"TMPDIR", "/mnt/user/tmp"},
                                        {"XDG_RUNTIME_DIR", "/mnt/user/run"}, {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
                                        {"USER", testsupport::kSSHTestUserName}, {"LOGNAME", testsupport::kSSHTestUserName},
                                        {kInsideVariable, "1"}, {kUserSideVariable, std::to_string(socks.port())}};
    auto run = foundation::runProcess(setpriv, {"--reuid", std::to_string(uid), "--regid", std::to_string(gid), "--init-groups",
                                                testsupport::selfExecutable(), "--gtest_filter=InterceptionUserSidePeerTest.*"},
                                      environment, 120);
    ASSERT_TRUE(run.ok());
    EXPECT_EQ(run->exitStatus, 0) << run->standardOutput << run->standardError;
    EXPECT_NE(run->standardOutput.find("[  PASSED  ] 1 test"), std::string::npos) << run->standardOutput << run->standardError;

    // The grant was this account's own rule file (read by the account's side), gone with the deactivation.
    EXPECT_FALSE(fs::exists("/etc/polkit-1/rules.d/49-tallowgate-netadmin-" + std::string(testsupport::kSSHTestUserName) + ".rules"));
    // A hung extension was ended for the broker by the helper: nothing is left.
    EXPECT_TRUE(waitUntil([&] { return !interception::installed() && routingRuleGone(); }, 15));

    (void)foundation::runProcess(which("umount"), {"/usr/bin/pkexec"}, std::nullopt, 10);
    (void)foundation::runProcess(which("umount"), {"/etc/polkit-1/rules.d"}, std::nullopt, 10);
    (void)foundation::runProcess(which("umount"), {"-l", stageBin}, std::nullopt, 10);
    (void)foundation::runProcess(which("umount"), {"-l", "/mnt"}, std::nullopt, 10);
}

// Capabilities of a process from /proc/<pid>/status ("CapEff:\t0000000000003000").
std::string statusField(pid_t pid, const std::string &field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0) {
            std::string value = line.substr(field.size() + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            return value;
        }
    return {};
}

// The account's side of the test above: runs as that account, started by it.
class InterceptionUserSidePeerTest : public testsupport::ExtensionProcessTest {
protected:
    void SetUp() override {
        if (!std::getenv(kUserSideVariable) && !std::getenv(kPolkitExpectVariable) && !std::getenv(kPolkitDeactivateVariable) &&
            !std::getenv(kSlowPolkitVariable) && !std::getenv(kTemporaryAuthorizationsVariable))
            GTEST_SKIP() << "runs only as the account of a test above";
        ExtensionProcessTest::SetUp();
    }
};

TEST_F(InterceptionUserSidePeerTest, GrantStartInterceptAndEndAHungExtension) {
    if (!std::getenv(kUserSideVariable)) GTEST_SKIP() << "runs only as the account of AnOrdinaryUserGrantsStartsAndIsIntercepted";
    ASSERT_NE(::geteuid(), 0u);
    const int socksPort = std::atoi(std::getenv(kUserSideVariable));
    const std::string curlPath = fs::canonical(which("curl")).string();
    Dictionary settings = QMSProxyConfiguration::emptyConfiguration();
    settings.set("proxies", Array{Value(Dictionary{{"id", "socks"}, {"name", "Microsocks"}, {"host", "127.0.0.1"},
                                                   {"port", socksPort}, {"type", "SOCKS5"}})});
    settings.set("rules", Array{Value(Dictionary{{"id", "viaProxy"}, {"name", "viaProxy"}, {"enabled", true}, {"action", "PROXY"},
                                                 {"proxyID", "socks"}, {"applications", Array{Value(curlPath)}},
                                                 {"targetHosts", Array{Value(kInternet)}}, {"targetPorts", Array{Value("8080")}},
                                                 {"transportProtocol", "ANY"}})});
    ASSERT_FALSE(QMSProxyConfiguration::validate(Value(settings)));
    // Initialize: the grant through (the stand-in for) pkexec; then Start through the helper.
    ASSERT_NO_FATAL_FAILURE(startTunnel(settings));

    // The extension: the helper's child, as this account, with the two capabilities alone.
    pid_t broker = netext::BrokerClient::shared().brokerProcessID();
    pid_t extension = 0;
    for (pid_t helper : childrenOf(broker))
        for (pid_t child : childrenOf(helper)) extension = child;
    ASSERT_GT(extension, 0);
    EXPECT_EQ(statusField(extension, "Uid").substr(0, std::to_string(::getuid()).size()), std::to_string(::getuid()));
    EXPECT_EQ(statusField(extension, "CapEff"), "0000000000003000");
    EXPECT_EQ(statusField(extension, "CapBnd"), "0000000000003000");
    EXPECT_EQ(statusField(extension, "NoNewPrivs"), "1");

    auto proxied = foundation::runProcess(which("curl"), {"-sS", "--max-time", "10", std::string("http://") + kInternet + ":8080/hello.txt"},
                                          std::nullopt, 20);
    ASSERT_TRUE(proxied.ok());
    EXPECT_EQ(proxied->standardOutput, "hello from the internet\n") << proxied->standardError;
    bool decided = waitUntil([&] {
        Dictionary reply = send(Dictionary{{"command", "events"}}, 5);
        if (const Array *events = reply.array("events"))
            for (auto &e : *events)
                if (const Dictionary *d = e.asDictionary(); d && d->string("type") == "decision" && d->integer("port") == 8080 &&
                                                            d->string("application") == curlPath && d->string("action") == "PROXY")
                    return true;
        return false;
    }, 15);
    EXPECT_TRUE(decided);

    // A hung extension: this account's broker cannot signal the root helper, yet a stop ends
    // the extension (and the helper removes the table: checked by the test above).
    ASSERT_EQ(::kill(extension, SIGSTOP), 0);
    session_->stopVPNTunnel();
    EXPECT_TRUE(waitUntil([&] { return session_->status() == VPNStatus::Disconnected; }, 20));
    EXPECT_TRUE(waitUntil([&] { return !fs::exists("/proc/" + std::to_string(extension)); }, 20));

    // Deactivating the extension takes the grant back: the account's rule file goes.
    const std::string rule = "/etc/polkit-1/rules.d/49-tallowgate-netadmin-" + std::string(testsupport::kSSHTestUserName) + ".rules";
    std::ifstream in(rule);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("subject.user != \"tallowgate-sshtest\" || !subject.local || !subject.active"), std::string::npos) << text;
    EXPECT_NE(text.find("target == \"root\""), std::string::npos) << text;
    auto delegate = std::make_shared<testsupport::ActivationDelegate>();
    auto request = SystemExtensionRequest::deactivationRequest(testsupport::kTransparentProxyExtensionID, foundation::DispatchQueue::main());
    request->setDelegate(delegate);
    SystemExtensionManager::shared().submitRequest(request);
    ASSERT_TRUE(waitUntil([&] { return delegate->finished || delegate->failed; }, 10));
    EXPECT_TRUE(delegate->finished) << delegate->failure;
    EXPECT_TRUE(waitUntil([&] { return !fs::exists(rule); }, 10));
}

}  // namespace

namespace {

// The real pkexec and polkitd, in this mount namespace: a system bus of the test's own at the
// standard path, polkitd on it with only the helper's action (its exec.path the staged helper)
// and the test's rules (the account is the administrator), and a desktop session of the account
// (a logind session record and cgroup, active and local) that the account's side runs in.
class PolkitInNamespace {
public:
    PolkitInNamespace(uid_t uid, std::string helper) : uid_(uid), helper_(std::move(helper)) {}
    ~PolkitInNamespace() { stop(); }

    void start(const std::function<void(const std::vector<std::string> &)> &sh, const std::string &root) {
        const std::string mount = path("mount");
        for (const char *folder : {"/run/dbus", "/run/systemd/sessions", "/run/systemd/users", "/usr/share/polkit-1/actions",
                                   "/usr/share/polkit-1/rules.d", "/etc/polkit-1/rules.d"}) {
            fs::create_directories(folder);
            sh({mount, "-t", "tmpfs", "-o", "mode=0755", "tallowgate-test", folder});
        }
        std::string policy = testsupport::readFile(POLKIT_POLICY_TEMPLATE);
        policy.replace(policy.find("@TALLOWGATE_NETADMIN_PATH@"), std::strlen("@TALLOWGATE_NETADMIN_PATH@"), helper_);
        write("/usr/share/polkit-1/actions/net.quillmoor.tallowgate.netadmin.policy", policy);
        write("/usr/share/polkit-1/rules.d/50-test-admin.rules",
              "polkit.addAdminRule(function(action, subject) { return [\"unix-user:" + std::string(testsupport::kSSHTestUserName) +
                  "\"]; });\n");
        // The session: records as logind keeps them (the session's and its user's: polkit takes
        // "active" from the user's state) and a cgroup as logind makes it.
        session_ = "tg" + std::to_string(::getpid());
        setActive(true);
        for (const char *hierarchy : {"/sys/fs/cgroup/systemd", "/sys/fs/cgroup/unified", "/sys/fs/cgroup"}) {
            if (!fs::exists(std::string(hierarchy) + "/cgroup.procs")) continue;
            std::string top = std::string(hierarchy) + "/tallowgate-test-" + std::to_string(::getpid()) + ".slice";
            std::string scope = top + "/user-" + std::to_string(uid_) + ".slice/session-" + session_ + ".scope";
            std::error_code ec;
            if (!fs::create_directories(scope, ec)) continue;
            cgroups_.push_back(top);
            scopes_.push_back(scope);
        }
        write(root + "/system.conf",
              "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig><type>system</type><listen>unix:path=/run/dbus/system_bus_socket</listen><auth>EXTERNAL</auth>\n"
              "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/><allow send_type=\"method_call\"/>"
              "<allow send_type=\"signal\"/><allow send_type=\"method_return\"/><allow send_type=\"error\"/>"
              "<allow receive_type=\"method_call\"/><allow receive_type=\"method_return\"/><allow receive_type=\"error\"/>"
              "<allow receive_type=\"signal\"/></policy></busconfig>\n");
        bus_ = std::make_shared<foundation::Process>(path("dbus-daemon"), std::vector<std::string>{"--nofork", "--config-file=" + root + "/system.conf"});
        bus_->setStandardOutput(foundation::ProcessStream::nullDevice());
        ASSERT_TRUE(bus_->launch().ok());
        ASSERT_TRUE(waitUntil([] { return fs::exists("/run/dbus/system_bus_socket"); }, 10));
        startPolkitd();
    }

    void startPolkitd() {
        polkitd_ = std::make_shared<foundation::Process>("/usr/lib/polkit-1/polkitd", std::vector<std::string>{"--no-debug"});
        polkitd_->setStandardOutput(foundation::ProcessStream::nullDevice());
        polkitd_->setStandardError(foundation::ProcessStream::nullDevice());
        ASSERT_TRUE(polkitd_->launch().ok());
        // Answering: root is always authorised.
        ASSERT_TRUE(waitUntil([] {
            auto r = foundation::runProcess(path("pkcheck"), {"--action-id", "net.quillmoor.tallowgate.netadmin", "--process",
                                                              std::to_string(::getpid())},
                                            std::nullopt, 10);
            return r && r->exitStatus == 0;
        }, 15));
    }

    // The session in front (active) or switched away from (online, as behind a locked screen
    // of another user's session).
    void setActive(bool active) {
        const std::string state = active ? "active" : "online";
        write("/run/systemd/users/" + std::to_string(uid_), "NAME=" + std::string(testsupport::kSSHTestUserName) + "\nSTATE=" + state +
                                                                 "\nSESSIONS=" + session_ + "\nDISPLAY=" + session_ + "\n");
        write("/run/systemd/sessions/" + session_, "UID=" + std::to_string(uid_) + "\nUSER=" + testsupport::kSSHTestUserName +
                                                      "\nACTIVE=" + (active ? "1" : "0") + "\nSTATE=" + state +
                                                      "\nREMOTE=0\nSEAT=seat0\nTYPE=x11\nCLASS=user\n");
    }

    void stopPolkitd() {
        if (!polkitd_) return;
        polkitd_->terminate();
        polkitd_->waitUntilExit(5);
        polkitd_.reset();
    }

    // The command that runs argv in the session as the account (or as another, uid).
    std::vector<std::string> inSession(const std::vector<std::string> &argv, gid_t gid, std::optional<uid_t> uid = std::nullopt) const {
        std::string script;
        for (const auto &scope : scopes_) script += "echo $$ > " + scope + "/cgroup.procs && ";
        script += "exec " + path("setpriv") + " --reuid " + std::to_string(uid.value_or(uid_)) + " --regid " + std::to_string(gid) +
                  (uid ? " --clear-groups" : " --init-groups");
        for (const auto &a : argv) script += " '" + a + "'";
        return {"/bin/sh", "-c", script};
    }

    void stop() {
        stopPolkitd();
        if (bus_) {
            bus_->terminate();
            bus_->waitUntilExit(5);
            bus_.reset();
        }
        // The session's cgroups go once empty (the namespace's mounts go with the namespace).
        for (const auto &scope : scopes_) waitUntil([&] { return ::rmdir(scope.c_str()) == 0 || errno == ENOENT; }, 10);
        for (const auto &scope : scopes_) ::rmdir(fs::path(scope).parent_path().c_str());
        for (const auto &top : cgroups_) ::rmdir(top.c_str());
        scopes_.clear();
        cgroups_.clear();
    }

private:
    static std::string path(const std::string &name) { return which(name); }
    static void write(const std::string &file, const std::string &text) {
        std::ofstream out(file, std::ios::trunc);
        out << text;
    }

    uid_t uid_;
    std::string helper_, session_;
    std::vector<std::string> cgroups_, scopes_;
    std::shared_ptr<foundation::Process> bus_, polkitd_;
};

// A polkit authentication agent (pkttyagent on a terminal of its own) for one process, that
// answers each prompt with password. The password is typed only once the agent's terminal has
// its echo turned off: pkttyagent prints its prompt first, and what is typed before it turns the
// echo off is flushed away with the change.
class TextAgent {
public:
    // Starts the agent and waits until polkit has it registered. pkttyagent closes its notify
    // descriptor then (it says nothing until asked): the write end of a pipe whose reader then
    // says so on the terminal.
    bool start(pid_t forProcess, std::string password) {
        const std::string agent = which("pkttyagent") + " --notify-fd 3 --process " + std::to_string(forProcess);
        const std::string line = "exec 4>&1; (exec " + agent + " 3>&1 >&4 4>&-) | (cat >/dev/null; echo " + kRegistered + ")";
        process_ = std::make_shared<foundation::Process>(which("script"), std::vector<std::string>{"-q", "-f", "-c", line, "/dev/null"});
        process_->setStandardInput(foundation::ProcessStream::pipe());
        process_->setStandardOutput(foundation::ProcessStream::pipe());
        process_->setStandardError(foundation::ProcessStream::standardOutput());
        process_->setCreatesProcessGroup(true);
        auto state = state_;
        process_->setStandardOutputHandler([state](std::string_view chunk) {
            std::lock_guard lock(state->mutex);
            state->output += chunk;
            for (size_t at; (at = state->output.find("Password:", state->answered)) != std::string::npos;) {
                state->answered = at + 9;
                ++state->prompts;
            }
            state->changed.notify_all();
        });
        if (!process_->launch().ok()) return false;
        typist_ = std::thread([this, password] { type(password); });
        // The reader also ends when pkttyagent does, having failed to register (it said why).
        const bool said = waitUntil([&] { return output().find(kRegistered) != std::string::npos || !process_->isRunning(); }, 60);
        return said && process_->isRunning() && output().find("Error") == std::string::npos;
    }
    ~TextAgent() {
        {
            std::lock_guard lock(state_->mutex);
            state_->ending = true;
        }
        state_->changed.notify_all();
        if (typist_.joinable()) typist_.join();
        if (terminal_ >= 0) ::close(terminal_);
        if (process_) {
            process_->kill();
            process_->waitUntilExit(5);
        }
    }
    int prompts() const {
        std::lock_guard lock(state_->mutex);
        return state_->prompts;
    }
    std::string output() const {
        std::lock_guard lock(state_->mutex);
        return state_->output;
    }

private:
    // Answers each prompt once the terminal's echo is off (it is on again between prompts).
    void type(const std::string &password) {
        int typed = 0;
        for (;;) {
            {
                std::unique_lock lock(state_->mutex);
                state_->changed.wait(lock, [&] { return state_->ending || state_->prompts > typed; });
                if (state_->ending) return;
            }
            const bool echoOff = waitUntil(
                [&] {
                    termios modes{};
                    return state_->ending || (terminalOfAgent() >= 0 && ::tcgetattr(terminal_, &modes) == 0 && !(modes.c_lflag & ECHO));
                },
                60);
            if (state_->ending) return;
            EXPECT_TRUE(echoOff) << "the agent's terminal kept its echo on after the prompt";
            ++typed;
            (void)process_->writeStandardInput(password + "\n");
        }
    }

    // The agent's terminal (the pseudo-terminal that script made, the input of its child), opened
    // once it is found; -1 until then.
    int terminalOfAgent() {
        if (terminal_ >= 0) return terminal_;
        for (pid_t child : childrenOf(process_->pid())) {
            std::error_code ec;
            const fs::path input = fs::read_symlink("/proc/" + std::to_string(child) + "/fd/0", ec);
            if (ec || input.string().rfind("/dev/pts/", 0) != 0) continue;
            terminal_ = ::open(input.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            if (terminal_ >= 0) break;
        }
        return terminal_;
    }

    static constexpr const char *kRegistered = "tallowgate-test-agent-registered";
    struct State {
        mutable std::mutex mutex;
        std::condition_variable changed;
        std::string output;
        size_t answered = 0;
        int prompts = 0;
        std::atomic<bool> ending{false};
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::shared_ptr<foundation::Process> process_;
    std::thread typist_;
    int terminal_ = -1;  // used by the typist alone
};

// Initialize through the real pkexec and polkitd asks once; a start later asks nobody; a wrong
// password, no agent and no polkit each end the activation with their own reason and nothing
// granted.
// The real polkit's suite runs in a namespace of its own (its rounds as the account are long).
TEST(InterceptionPeerTest, PolkitInAPrivateNetworkNamespace) {
    runInPrivateNetworkNamespace("InterceptionPolkitPeerTest.*");
}

class InterceptionPolkitPeerTest : public InterceptionNamespacePeerTest {};

TEST_F(InterceptionPolkitPeerTest, TheRealPkexecAsksOnceAndEachRefusalSaysWhy) {
    if (!fs::exists("/usr/lib/polkit-1/polkitd") || !fs::exists("/usr/bin/pkexec") || which("pkttyagent").empty() ||
        which("dbus-daemon").empty() || which("script").empty())
        GTEST_SKIP() << "polkitd, pkexec, pkttyagent (Debian packages polkitd, pkexec), dbus-daemon and script are needed";
    ASSERT_TRUE(testsupport::ensureSSHTestUser());
    struct passwd *account = ::getpwnam(testsupport::kSSHTestUserName);
    ASSERT_NE(account, nullptr);
    const uid_t uid = account->pw_uid;
    const gid_t gid = account->pw_gid;
    const std::string helper = (fs::canonical(prefix_ + "/libexec/tallowgate/" + netext::wire::kBrokerExecutableName).parent_path() /
                                kNetAdminExecutableName).string();
    ASSERT_NO_FATAL_FAILURE(sh({which("mount"), "-t", "tmpfs", "-o", "mode=0755", "tallowgate-test", "/mnt"}));
    PolkitInNamespace polkit(uid, helper);
    ASSERT_NO_FATAL_FAILURE(polkit.start([&](const std::vector<std::string> &args) { sh(args); }, tempHome().root()));
    std::string stageBin;
    ASSERT_NO_FATAL_FAILURE(standInForTheInstalledApplication(stageBin));

    int round = 0;
    // One activation (and with "granted" a start) as the account, in its session; or, with
    // deactivate, a deactivation after the grant.
    auto userSide = [&](const std::string &expect, const std::string &agentAnswer, bool deactivate = false) {
        std::string home = "/mnt/user" + std::to_string(++round);
        for (std::string folder : {home, home + "/home", home + "/tmp", home + "/run"}) {
            fs::create_directories(folder);
            EXPECT_EQ(::chown(folder.c_str(), uid, gid), 0);
            EXPECT_EQ(::chmod(folder.c_str(), 0700), 0);
        }
        foundation::Environment environment{{"HOME", home + "/home"}, {"TMPDIR", home + "/tmp"}, {"XDG_RUNTIME_DIR", home + "/run"},
                                            {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}, {"USER", testsupport::kSSHTestUserName},
                                            {"LOGNAME", testsupport::kSSHTestUserName}, {kInsideVariable, "1"},
                                            {deactivate ? kPolkitDeactivateVariable : kPolkitExpectVariable, expect},
                                            {kPolkitAgentVariable, agentAnswer}};
        const std::string test = deactivate ? "DeactivationThroughPolkit" : "ActivationThroughPolkit";
        auto command = polkit.inSession({testsupport::selfExecutable(), "--gtest_filter=InterceptionUserSidePeerTest." + test}, gid);
        auto run = foundation::runProcess(command[0], std::vector<std::string>(command.begin() + 1, command.end()), environment, 180);
        EXPECT_TRUE(run.ok());
        if (run.ok()) {
            EXPECT_NE(run->standardOutput.find("[  PASSED  ] 1 test"), std::string::npos) << expect << "\n" << run->standardOutput << run->standardError;
        }
    };
    const std::string rules = "/etc/polkit-1/rules.d/49-tallowgate-netadmin-" + std::string(testsupport::kSSHTestUserName) + ".rules";
    // A wrong password: refused; nobody to ask: no agent. (A dismissed prompt, pkexec's 126, is
    // not what pkttyagent makes of Ctrl-C: it ends, and polkit refuses; NetAdminTest maps it.)
    for (auto [expect, answer] : {std::pair<const char *, std::string>{interception_reason::kRefused, "not-the-password"},
                                  {interception_reason::kNoAgent, "none"}}) {
        userSide(expect, answer);
        EXPECT_FALSE(fs::exists(rules)) << expect;
    }
    // Asked once: granted (the account's own rule file); the start afterwards asks nobody.
    userSide("granted", testsupport::sshTestUserPassword());
    EXPECT_TRUE(fs::exists(rules));
    EXPECT_TRUE(waitUntil([&] { return !interception::installed() && routingRuleGone(); }, 15));

    // The rule itself: with the session's kept authorisations gone, a new process of the session
    // runs the helper's work without anyone asked; as another target than root, from another
    // account, or from the session switched away from, polkit does not let it run unasked.
    // (Through a shell that stays pkexec's parent: pkexec asks for its parent.)
    auto helperRun = [&](std::vector<std::string> argv, std::optional<uid_t> as = std::nullopt) {
        argv.insert(argv.begin(), {"/bin/sh", "-c", "\"$0\" \"$@\"; exit $?"});
        auto command = polkit.inSession(argv, as ? gid_t(65534) : gid, as);
        auto run = foundation::runProcess(command[0], std::vector<std::string>(command.begin() + 1, command.end()),
                                          foundation::Environment{{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}}, 30);
        return run.ok() ? run->exitStatus : -1;
    };
    EXPECT_EQ(helperRun({which("pkcheck"), "--revoke-temp"}), 0);
    EXPECT_EQ(helperRun({"/usr/bin/pkexec", "--disable-internal-agent", helper, "remove"}), 0);
    EXPECT_NE(helperRun({"/usr/bin/pkexec", "--disable-internal-agent", "--user", "nobody", helper, "remove"}), 0);
    EXPECT_NE(helperRun({"/usr/bin/pkexec", "--disable-internal-agent", helper, "remove"}, uid_t(65534)), 0);
    // A new broker with settings that lost "granted" (a new home) finds the grant in place: its
    // activation and start ask nobody.
    userSide("grantedAlready", "none");
    polkit.setActive(false);
    EXPECT_NE(helperRun({"/usr/bin/pkexec", "--disable-internal-agent", helper, "remove"}), 0);
    // Switched away from, the session is told why it cannot intercept, whether it grants or
    // revokes; the grant stays in place.
    userSide(interception_reason::kInactiveSession, "none");
    userSide(interception_reason::kInactiveSession, "none", true);
    EXPECT_TRUE(fs::exists(rules));
    polkit.setActive(true);
    // Without polkit the revoke fails and says so; the grant stays, and goes once polkit answers.
    polkit.stopPolkitd();
    userSide(interception_reason::kRevokeFailed, "none", true);
    EXPECT_TRUE(fs::exists(rules));
    ASSERT_NO_FATAL_FAILURE(polkit.startPolkitd());
    userSide("revoked", "none", true);
    EXPECT_FALSE(fs::exists(rules));
    // No polkit on the bus.
    polkit.stopPolkitd();
    userSide(interception_reason::kNoPolkit, "none");
    EXPECT_FALSE(fs::exists(rules));

    polkit.stop();
    for (const char *folder : {"/etc/polkit-1/rules.d", "/usr/share/polkit-1/rules.d", "/usr/share/polkit-1/actions", "/run/systemd/sessions",
                               "/run/systemd/users", "/run/dbus"})
        (void)foundation::runProcess(which("umount"), {"-l", folder}, std::nullopt, 10);
    (void)foundation::runProcess(which("umount"), {"-l", stageBin}, std::nullopt, 10);
    (void)foundation::runProcess(which("umount"), {"-l", "/mnt"}, std::nullopt, 10);
}

// The account's side of the test above: one activation, ending as the test expects.
TEST_F(InterceptionUserSidePeerTest, ActivationThroughPolkit) {
    const char *expect = std::getenv(kPolkitExpectVariable);
    if (!expect) GTEST_SKIP() << "runs only as the account of TheRealPkexecAsksOnceAndEachRefusalSaysWhy";
    ASSERT_NE(::geteuid(), 0u);
    using namespace netext;
    // The agent answers for the broker's process, which pkexec asks for (pkttyagent registers
    // for one process).
    const std::string answer = std::getenv(kPolkitAgentVariable) ? std::getenv(kPolkitAgentVariable) : "none";
    std::unique_ptr<TextAgent> agent;
    if (answer != "none") {
        pid_t broker = BrokerClient::shared().brokerProcessID();
        ASSERT_GT(broker, 0);
        agent = std::make_unique<TextAgent>();
        ASSERT_TRUE(agent->start(broker, answer)) << agent->output();
    }
    auto delegate = std::make_shared<testsupport::ActivationDelegate>();
    auto request = SystemExtensionRequest::activationRequest(testsupport::kTransparentProxyExtensionID, foundation::DispatchQueue::main());
    request->setDelegate(delegate);
    SystemExtensionManager::shared().submitRequest(request);
    // (A wrong password is refused after the authentication's own delays, slow on a loaded machine.)
    ASSERT_TRUE(waitUntil([&] { return delegate->finished || delegate->failed; }, 150));
    const bool already = std::string(expect) == "grantedAlready";
    if (std::string(expect) != "granted" && !already) {
        ASSERT_TRUE(delegate->failed);
        ASSERT_TRUE(delegate->error.has_value());
        EXPECT_EQ(delegate->error->userInfo.string(kInterceptionReasonKey), expect) << delegate->failure;
        if (std::string(expect) == interception_reason::kInactiveSession) {
            EXPECT_NE(delegate->failure.find("Interception is allowed only from an active local session."), std::string::npos)
                << delegate->failure;
        } else {
            EXPECT_NE(delegate->failure.find("Interception was not approved: "), std::string::npos) << delegate->failure;
        }
        if (agent) {
            EXPECT_GE(agent->prompts(), 1) << agent->output();
        }
        return;
    }
    ASSERT_TRUE(delegate->finished) << delegate->failure;
    if (already) {
        // Nobody to ask, and nobody asked: the grant was in place.
        EXPECT_FALSE(SystemExtensionManager::interceptionUnavailable().has_value());
        Dictionary settings = QMSProxyConfiguration::emptyConfiguration();
        settings.set("rules", Array{});
        ASSERT_NO_FATAL_FAILURE(startTunnel(settings));
        session_->stopVPNTunnel();
        EXPECT_TRUE(waitUntil([&] { return session_->status() == VPNStatus::Disconnected; }, 15));
        return;
    }
    ASSERT_TRUE(agent);
    EXPECT_EQ(agent->prompts(), 1) << agent->output();
    Dictionary settings = QMSProxyConfiguration::emptyConfiguration();
    settings.set("rules", Array{});
    ASSERT_NO_FATAL_FAILURE(startTunnel(settings));
    EXPECT_EQ(agent->prompts(), 1) << "the start asked again: " << agent->output();
    session_->stopVPNTunnel();
    EXPECT_TRUE(waitUntil([&] { return session_->status() == VPNStatus::Disconnected; }, 15));
}

// The account's side of a deactivation after the grant (its settings say granted, as the grant
// left them): it takes the grant back, or fails with why and keeps it.
TEST_F(InterceptionUserSidePeerTest, DeactivationThroughPolkit) {
    const char *expect = std::getenv(kPolkitDeactivateVariable);
    if (!expect) GTEST_SKIP() << "runs only as the account of TheRealPkexecAsksOnceAndEachRefusalSaysWhy";
    ASSERT_NE(::geteuid(), 0u);
    using namespace netext;
    const std::string settingsFile = foundation::paths::join(foundation::paths::applicationSupport(), "netext/settings.plist");
    ASSERT_TRUE(foundation::writePropertyListFile(settingsFile, Dictionary{{"Interception", true}}, foundation::PropertyListFormat::XML, 0600));
    auto granted = [&] {
        auto v = foundation::readPropertyListFile(settingsFile);
        return v && v->asDictionary() && v->asDictionary()->boolean("Interception");
    };
    // Installed, granted already: nobody is asked.
    auto activation = std::make_shared<testsupport::ActivationDelegate>();
    auto activate = SystemExtensionRequest::activationRequest(testsupport::kTransparentProxyExtensionID, foundation::DispatchQueue::main());
    activate->setDelegate(activation);
    SystemExtensionManager::shared().submitRequest(activate);
    ASSERT_TRUE(waitUntil([&] { return activation->finished || activation->failed; }, 30));
    ASSERT_TRUE(activation->finished) << activation->failure;
    if (std::string(expect) == interception_reason::kInactiveSession) {
        auto off = SystemExtensionManager::interceptionUnavailable();
        ASSERT_TRUE(off.has_value());
        EXPECT_EQ(off->userInfo.string(kInterceptionReasonKey), interception_reason::kInactiveSession);
    }
    auto delegate = std::make_shared<testsupport::ActivationDelegate>();
    auto request = SystemExtensionRequest::deactivationRequest(testsupport::kTransparentProxyExtensionID, foundation::DispatchQueue::main());
    request->setDelegate(delegate);
    SystemExtensionManager::shared().submitRequest(request);
    ASSERT_TRUE(waitUntil([&] { return delegate->finished || delegate->failed; }, 150));
    if (std::string(expect) == "revoked") {
        EXPECT_TRUE(delegate->finished) << delegate->failure;
        EXPECT_FALSE(granted());
        return;
    }
    ASSERT_TRUE(delegate->failed);
    ASSERT_TRUE(delegate->error.has_value());
    EXPECT_EQ(delegate->error->userInfo.string(kInterceptionReasonKey), expect) << delegate->failure;
    EXPECT_TRUE(granted());
}

}  // namespace

namespace {

// The broker's questions to polkit, as the test account in this mount namespace.
TEST(InterceptionPeerTest, PolkitAnswersInAPrivateNetworkNamespace) {
    runInPrivateNetworkNamespace("InterceptionPolkitAnswerPeerTest.*");
}

class InterceptionPolkitAnswerPeerTest : public InterceptionNamespacePeerTest {
protected:
    // The account's folders under /mnt (a tmpfs of this mount namespace).
    void makeAccountFolders(uid_t uid, gid_t gid, const std::vector<std::string> &folders) {
        for (const auto &folder : folders) {
            fs::create_directories(folder);
            ASSERT_EQ(::chown(folder.c_str(), uid, gid), 0);
            ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
        }
    }
    foundation::Environment accountEnvironment(const std::string &home) const {
        return foundation::Environment{{"HOME", home + "/home"}, {"TMPDIR", home + "/tmp"}, {"XDG_RUNTIME_DIR", home + "/run"},
                                       {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}, {"USER", testsupport::kSSHTestUserName},
                                       {"LOGNAME", testsupport::kSSHTestUserName}, {kInsideVariable, "1"}};
    }
};

// pkcheck answers slowly (a stand-in over /usr/bin/pkcheck that answers once the account's side
// lets it): meanwhile the account's broker answers its other requests.
TEST_F(InterceptionPolkitAnswerPeerTest, ASlowPolkitHoldsUpNoOtherRequest) {
    ASSERT_TRUE(testsupport::ensureSSHTestUser());
    struct passwd *account = ::getpwnam(testsupport::kSSHTestUserName);
    ASSERT_NE(account, nullptr);
    const uid_t uid = account->pw_uid;
    const gid_t gid = account->pw_gid;
    ASSERT_TRUE(fs::exists("/usr/bin/pkcheck")) << "pkcheck is missing (Debian package polkitd)";
    const std::string mount = which("mount");
    ASSERT_NO_FATAL_FAILURE(sh({mount, "-t", "tmpfs", "-o", "mode=0755", "tallowgate-test", "/mnt"}));
    ASSERT_NO_FATAL_FAILURE(makeAccountFolders(uid, gid, {"/mnt/user", "/mnt/user/home", "/mnt/user/tmp", "/mnt/user/run", "/mnt/polkit"}));
    {
        std::ofstream script("/mnt/pkcheck");
        script << "#!/bin/sh\n"
                  "echo \"$@\" >> /mnt/polkit/asked\n"
                  "while [ ! -e /mnt/polkit/answer ]; do sleep 0.05; done\n"
                  "exit 0\n";
    }
    ASSERT_EQ(::chmod("/mnt/pkcheck", 0755), 0);
    ASSERT_NO_FATAL_FAILURE(sh({mount, "--bind", "/mnt/pkcheck", "/usr/bin/pkcheck"}));

    foundation::Environment environment = accountEnvironment("/mnt/user");
    environment[kSlowPolkitVariable] = "/mnt/polkit";
    auto run = foundation::runProcess(which("setpriv"), {"--reuid", std::to_string(uid), "--regid", std::to_string(gid), "--init-groups",
                                                         testsupport::selfExecutable(),
                                                         "--gtest_filter=InterceptionUserSidePeerTest.ASlowPolkitHoldsUpNoOtherRequest"},
                                      environment, 120);
    ASSERT_TRUE(run.ok());
    EXPECT_NE(run->standardOutput.find("[  PASSED  ] 1 test"), std::string::npos) << run->standardOutput << run->standardError;
    EXPECT_NE(testsupport::readFile("/mnt/polkit/asked").find("--action-id net.quillmoor.tallowgate.netadmin --process "), std::string::npos);

    (void)foundation::runProcess(which("umount"), {"/usr/bin/pkcheck"}, std::nullopt, 10);
    (void)foundation::runProcess(which("umount"), {"-l", "/mnt"}, std::nullopt, 10);
}

// The real polkitd keeps temporary authorisations of two actions for the account's session, the
// helper's and another program's: ending the helper's leaves the other in place.
TEST_F(InterceptionPolkitAnswerPeerTest, ARevokeEndsOnlyItsOwnTemporaryAuthorizations) {
    if (!fs::exists("/usr/lib/polkit-1/polkitd") || which("pkttyagent").empty() || which("dbus-daemon").empty() || which("script").empty())
        GTEST_SKIP() << "polkitd, pkttyagent (Debian package polkitd), dbus-daemon and script are needed";
    ASSERT_TRUE(testsupport::ensureSSHTestUser());
    struct passwd *account = ::getpwnam(testsupport::kSSHTestUserName);
    ASSERT_NE(account, nullptr);
    const uid_t uid = account->pw_uid;
    const gid_t gid = account->pw_gid;
    ASSERT_NO_FATAL_FAILURE(sh({which("mount"), "-t", "tmpfs", "-o", "mode=0755", "tallowgate-test", "/mnt"}));
    PolkitInNamespace polkit(uid, stagedHelper());
    ASSERT_NO_FATAL_FAILURE(polkit.start([&](const std::vector<std::string> &args) { sh(args); }, tempHome().root()));
    // Another program's action, kept as the helper's is.
    std::ofstream("/usr/share/polkit-1/actions/net.quillmoor.tallowgate.test-other.policy")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE policyconfig PUBLIC \"-//freedesktop//DTD PolicyKit Policy Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/PolicyKit/1/policyconfig.dtd\">\n"
           "<policyconfig><action id=\"net.quillmoor.tallowgate.test-other\"><description>Another program</description>"
           "<message>Another program</message><defaults><allow_any>no</allow_any><allow_inactive>no</allow_inactive>"
           "<allow_active>auth_admin_keep</allow_active></defaults></action></policyconfig>\n";
    polkit.stopPolkitd();
    ASSERT_NO_FATAL_FAILURE(polkit.startPolkitd());
    ASSERT_NO_FATAL_FAILURE(makeAccountFolders(uid, gid, {"/mnt/user", "/mnt/user/home", "/mnt/user/tmp", "/mnt/user/run"}));

    foundation::Environment environment = accountEnvironment("/mnt/user");
    environment[kTemporaryAuthorizationsVariable] = testsupport::sshTestUserPassword();
    auto command = polkit.inSession({testsupport::selfExecutable(),
                                     "--gtest_filter=InterceptionUserSidePeerTest.ARevokeEndsOnlyItsOwnTemporaryAuthorizations"},
                                    gid);
    auto run = foundation::runProcess(command[0], std::vector<std::string>(command.begin() + 1, command.end()), environment, 180);
    ASSERT_TRUE(run.ok());
    EXPECT_NE(run->standardOutput.find("[  PASSED  ] 1 test"), std::string::npos) << run->standardOutput << run->standardError;

    polkit.stop();
    for (const char *folder : {"/etc/polkit-1/rules.d", "/usr/share/polkit-1/rules.d", "/usr/share/polkit-1/actions", "/run/systemd/sessions",
                               "/run/systemd/users", "/run/dbus"})
        (void)foundation::runProcess(which("umount"), {"-l", folder}, std::nullopt, 10);
    (void)foundation::runProcess(which("umount"), {"-l", "/mnt"}, std::nullopt, 10);
}

// The account's side of ASlowPolkitHoldsUpNoOtherRequest.
TEST_F(InterceptionUserSidePeerTest, ASlowPolkitHoldsUpNoOtherRequest) {
    const char *folder = std::getenv(kSlowPolkitVariable);
    if (!folder) GTEST_SKIP() << "runs only as the account of InterceptionPolkitAnswerPeerTest.ASlowPolkitHoldsUpNoOtherRequest";
    ASSERT_NE(::geteuid(), 0u);
    using namespace netext;
    const std::string asked = std::string(folder) + "/asked", answer = std::string(folder) + "/answer";
    // The broker runs (asked nothing of polkit yet), then the settings say granted: whether that
    // stands is polkit's to say.
    ASSERT_TRUE(SystemExtensionManager::approvePendingRequests(testsupport::kTransparentProxyExtensionID).ok());
    EXPECT_FALSE(fs::exists(asked));
    const std::string settingsFile = foundation::paths::join(foundation::paths::applicationSupport(), "netext/settings.plist");
    ASSERT_TRUE(foundation::writePropertyListFile(settingsFile, Dictionary{{"Interception", true}}, foundation::PropertyListFormat::XML, 0600));

    std::atomic<bool> answered{false};
    std::optional<foundation::Error> unavailable;
    std::thread asking([&] {
        unavailable = SystemExtensionManager::interceptionUnavailable();
        answered = true;
    });
    const bool polkitAsked = waitUntil([&] { return fs::exists(asked); }, 10);
    // While polkit has not answered, another request is.
    const auto before = std::chrono::steady_clock::now();
    const bool approved = polkitAsked && SystemExtensionManager::approvePendingRequests(testsupport::kTransparentProxyExtensionID).ok();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
    const bool stillAsking = !answered;
    std::ofstream(answer).put('\n');
    asking.join();
    ASSERT_TRUE(polkitAsked) << "the broker did not ask polkit";
    EXPECT_TRUE(approved);
    EXPECT_TRUE(stillAsking) << "the other request was answered only after polkit's answer (" << seconds << " s)";
    // Then polkit's answer comes: granted.
    EXPECT_FALSE(unavailable.has_value()) << (unavailable ? unavailable->localizedDescription() : std::string());
}

// The account's side of ARevokeEndsOnlyItsOwnTemporaryAuthorizations: in its session, it obtains
// both actions (its agent answers with the password), and ends the helper's.
TEST_F(InterceptionUserSidePeerTest, ARevokeEndsOnlyItsOwnTemporaryAuthorizations) {
    const char *password = std::getenv(kTemporaryAuthorizationsVariable);
    if (!password) GTEST_SKIP() << "runs only as the account of InterceptionPolkitAnswerPeerTest.ARevokeEndsOnlyItsOwnTemporaryAuthorizations";
    ASSERT_NE(::geteuid(), 0u);
    const std::string other = "net.quillmoor.tallowgate.test-other";
    // An authentication agent for the whole session, as a desktop's is (pkttyagent's serves one
    // process, whose authorisations polkit keeps for that process alone), that answers with the
    // password; it says "registered" once polkit has it.
    const std::string agentScript = tempHome().writeFile("agent.py", R"(import os, sys
import gi
gi.require_version('Polkit', '1.0')
gi.require_version('PolkitAgent', '1.0')
from gi.repository import GLib, Gio, Polkit, PolkitAgent
password = os.environ['AGENT_PASSWORD']
sessions = []
class Agent(PolkitAgent.Listener):
    def do_initiate_authentication(self, action_id, message, icon_name, details, cookie, identities, cancellable, callback, user_data):
        task = Gio.Task.new(self, cancellable, callback)
        session = PolkitAgent.Session.new(identities[0], cookie)
        session.connect('request', lambda s, request, echo: s.response(password))
        session.connect('completed', lambda s, gained: (print('completed', action_id, gained, flush=True), task.return_boolean(gained)))
        sessions.append(session)
        session.initiate()
    def do_initiate_authentication_finish(self, result):
        return result.propagate_boolean()
agent = Agent()
subject = Polkit.UnixSession.new_for_process_sync(os.getpid(), None)
handle = PolkitAgent.Listener.register(agent, PolkitAgent.RegisterFlags.NONE, subject, '/net/quillmoor/tallowgate/TestAgent', None)
print('registered', subject.get_session_id(), flush=True)
GLib.MainLoop().run()
)");
    auto output = std::make_shared<std::string>();
    auto outputMutex = std::make_shared<std::mutex>();
    foundation::Process agent(which("python3"), {agentScript});
    foundation::Environment agentEnvironment{{"AGENT_PASSWORD", password}, {"PATH", "/usr/bin:/bin"}};
    agent.setEnvironment(agentEnvironment);
    agent.setStandardOutput(foundation::ProcessStream::pipe());
    agent.setStandardError(foundation::ProcessStream::standardOutput());
    agent.setStandardOutputHandler([output, outputMutex](std::string_view chunk) {
        std::lock_guard lock(*outputMutex);
        output->append(chunk);
    });
    auto said = [&] {
        std::lock_guard lock(*outputMutex);
        return *output;
    };
    ASSERT_TRUE(agent.launch().ok());
    struct Ending {
        foundation::Process &p;
        ~Ending() {
            p.terminate();
            p.waitUntilExit(5);
        }
    } ending{agent};
    ASSERT_TRUE(waitUntil([&] { return said().find("registered") != std::string::npos || !agent.isRunning(); }, 30)) << said();
    ASSERT_NE(said().find("registered"), std::string::npos) << said();
    for (const std::string &action : {other, std::string(kNetAdminPolkitAction)}) {
        auto checked = foundation::runProcess(which("pkcheck"), {"--action-id", action, "--process", std::to_string(::getpid()),
                                                                 "--allow-user-interaction"},
                                              std::nullopt, 90);
        ASSERT_TRUE(checked.ok());
        ASSERT_EQ(checked->exitStatus, 0) << action << ": " << checked->standardError << said();
    }
    const std::string session = netext::polkit::sessionOfProcess(::getpid());
    ASSERT_FALSE(session.empty());
    auto kept = [&] {
        std::optional<std::optional<std::vector<netext::polkit::TemporaryAuthorization>>> listed;
        std::string error;
        netext::polkit::listTemporaryAuthorizations(session, 10, [&](auto list, const std::string &why) {
            listed = list;
            error = why;
        });
        EXPECT_TRUE(waitUntil([&] { return listed.has_value(); }, 15));
        std::multiset<std::string> actions;
        EXPECT_TRUE(listed && *listed) << error;
        if (listed && *listed)
            for (const auto &a : **listed) actions.insert(a.action);
        return actions;
    };
    const auto before = kept();
    ASSERT_EQ(before.count(other), 1u) << said();
    ASSERT_GE(before.count(kNetAdminPolkitAction), 1u);

    // Installed with the grant in the settings; deactivating takes the grant back, through the
    // helper (polkit lets the broker run it: the session's authorisation), and what polkit keeps
    // of the helper's action for the session.
    using namespace netext;
    const std::string settingsFile = foundation::paths::join(foundation::paths::applicationSupport(), "netext/settings.plist");
    ASSERT_TRUE(foundation::writePropertyListFile(settingsFile, Dictionary{{"Interception", true}}, foundation::PropertyListFormat::XML, 0600));
    for (auto request : {SystemExtensionRequest::activationRequest(testsupport::kTransparentProxyExtensionID, foundation::DispatchQueue::main()),
                         SystemExtensionRequest::deactivationRequest(testsupport::kTransparentProxyExtensionID, foundation::DispatchQueue::main())}) {
        auto delegate = std::make_shared<testsupport::ActivationDelegate>();
        request->setDelegate(delegate);
        SystemExtensionManager::shared().submitRequest(request);
        ASSERT_TRUE(waitUntil([&] { return delegate->finished || delegate->failed; }, 60));
        ASSERT_TRUE(delegate->finished) << delegate->failure;
    }
    auto settings = foundation::readPropertyListFile(settingsFile);
    EXPECT_FALSE(settings && settings->asDictionary() && settings->asDictionary()->boolean("Interception"));
    const auto after = kept();
    EXPECT_EQ(after.count(kNetAdminPolkitAction), 0u);
    EXPECT_EQ(after.count(other), 1u) << "another program's temporary authorisation was ended too";
}

}  // namespace

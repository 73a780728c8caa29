// End to end: the proxy service against the broker and the real extension program, relaying
// curl's connection (turned into a flow by the flow injector) through danted to a local HTTP
// server; the configuration push, the shutdown, the restore in a second process, and the
// cleanup after that process is killed. Then the flow pull: the flow log lines, a held
// connection's monitor row, ending it, an on-demand start of a down SSH SOCKS connection, and a
// proxied DNS lookup's record in the application's DNS-cache snapshot.

#include <gtest/gtest.h>

#include <cerrno>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "SSHSOCKSConnectionSupport.h"
#include "ServiceApp.h"
#include "model/QMSConnectionLifecycle.h"
#include "model/QMSConnections.h"
#include "model/QMSLog.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Process.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/netext/Managers.h"
#include "platform/security/Keychain.h"
#include "proxyconfig/QMSProxyCleanupGuardian.h"
#include "proxyconfig/QMSProxyConfiguration.h"
#include "proxyservice/QMSProxyConnectionController.h"
#include "proxyservice/QMSProxyService.h"
#include "support/DnsmasqFixture.h"
#include "support/ExtensionProcessTest.h"
#include "support/HelperProcess.h"
#include "support/LoopbackSocket.h"
#include "support/MachineLock.h"
#include "support/SOCKSServerFixture.h"
#include "support/SSHServerFixture.h"
#include "support/WaitFor.h"
#include "tunnel/QMSConnectionProcess.h"
#include "tunnel/QMSLibSSH2Transport.h"

using foundation::Array;
using foundation::Dictionary;
using foundation::Error;
using foundation::Value;

namespace proxytest {

int runServiceApp(const std::string &mode, const std::string &markerPath) {
    auto mark = [&](const std::string &text) { std::ofstream(markerPath) << text; };
    auto service = QMSProxyService::make();
    auto &loop = foundation::RunLoop::main();
    std::optional<long> state;
    service->refreshExtensionStateWithCompletion([&](long s, std::optional<Error>) { state = s; });
    if (!loop.runUntil([&] { return state.has_value(); }, 20)) {
        mark("error no extension state");
        return 1;
    }
    std::optional<std::optional<Error>> result;
    auto completion = [&](std::optional<Error> e) { result = e; };
    if (mode == "restore") service->restorePreviousRunningStateWithCompletion(completion);
    else service->startWithCompletion(completion);
    if (!loop.runUntil([&] { return result.has_value(); }, 30)) {
        mark("error no completion");
        return 1;
    }
    if (*result) {
        mark("error " + (*result)->localizedDescription());
        return 1;
    }
    if (!loop.runUntil([&] { return service->isRunning(); }, 30)) {
        mark("error not running: " + service->statusText());
        return 1;
    }
    mark("running");
    loop.runUntil([] { return false; }, 300);  // until killed
    return 0;
}

}  // namespace proxytest

namespace {

bool pumpUntil(const std::function<bool()> &pred, double seconds = 20) { return foundation::RunLoop::main().runUntil(pred, seconds); }

// Processes of this test's private prefix (their environment names it) whose command line
// contains text.
std::vector<pid_t> prefixProcessesWith(const std::string &prefix, const std::string &text) {
    return testsupport::processesWithEnvironmentEntry("TALLOWGATE_PREFIX=" + prefix, text);
}

bool eventually(const std::function<bool()> &pred, double seconds) { return testsupport::waitFor(pred, seconds, 0.1); }

class ProxyServiceEndToEndPeerTest : public testsupport::ExtensionProcessTest {
protected:
    void SetUp() override {
        ExtensionProcessTest::SetUp();
        foundation::UserDefaults::resetForTesting();
        // The process's one DNS proxy manager may still hold the record of an earlier test's broker.
        netext::DNSProxyManager::shared()->forgetRecord();
        std::filesystem::create_directories(foundation::paths::groupContainer(QMSProxyAppGroupIdentifier));
    }
    void TearDown() override {
        if (appProcess_ && appProcess_->isRunning()) {
            appProcess_->kill();
            appProcess_->waitUntilExit(10);
        }
        if (service_ && service_->ownerServer()) endGuardianOf(service_->ownerServer()->endpoint());
        service_.reset();
        // A guardian (started by this prefix's application) ends by itself once its application
        // has ended; it must do so while the broker and the folders of this test still exist.
        auto guardians = [this] { return prefixProcessesWith(prefix_, QMSGuardianArgument); };
        bool ended = eventually([&] { return guardians().empty(); }, 30);
        for (pid_t pid : guardians()) ::kill(pid, SIGKILL);
        EXPECT_TRUE(ended);
        ExtensionProcessTest::TearDown();
    }

    // Kills the guardian of the owner endpoint (one that watches this test process).
    void endGuardianOf(const std::string &endpoint) {
        for (pid_t pid : prefixProcessesWith(prefix_, endpoint)) ::kill(pid, SIGKILL);
        EXPECT_TRUE(eventually([&] { return prefixProcessesWith(prefix_, endpoint).empty(); }, 10));
    }

    // Every transparent proxy manager and the DNS proxy manager, freshly loaded.
    std::pair<std::vector<std::shared_ptr<netext::TransparentProxyManager>>, bool> managers() {
        std::optional<std::vector<std::shared_ptr<netext::TransparentProxyManager>>> all;
        netext::TransparentProxyManager::loadAllFromPreferences([&](auto list, std::optional<Error>) { all = list; });
        EXPECT_TRUE(pumpUntil([&] { return all.has_value(); }));
        auto dns = netext::DNSProxyManager::shared();
        std::optional<std::optional<Error>> loaded;
        dns->loadFromPreferences([&](std::optional<Error> e) { loaded = e; });
        EXPECT_TRUE(pumpUntil([&] { return loaded.has_value(); }));
        return {all.value_or(std::vector<std::shared_ptr<netext::TransparentProxyManager>>{}), dns->isEnabled()};
    }
    bool anyOwnedEnabled() {
        auto [list, dnsEnabled] = managers();
        for (const auto &m : list)
            if (QMSProxyService::isOwnedManager(m) && m->isEnabled()) return true;
        return dnsEnabled;
    }
    bool anyOwnedActive() {
        auto [list, dnsEnabled] = managers();
        for (const auto &m : list)
            if (QMSProxyService::isOwnedManager(m) && m->connection()->status() != netext::VPNStatus::Disconnected &&
                m->connection()->status() != netext::VPNStatus::Invalid)
                return true;
        return false;
    }
    static bool logged(const std::string &text) { return loggedLineWith({text}).has_value(); }
    // The last log line that holds every one of texts.
    static std::optional<std::string> loggedLineWith(std::initializer_list<std::string> texts) {
        std::optional<std::string> found;
        for (const auto &e : QMSRecentLogEntries()) {
            const std::string message = e.string("message");
            bool all = true;
            for (const auto &t : texts) all = all && message.find(t) != std::string::npos;
            if (all) found = message;
        }
        return found;
    }
    // The published monitor row of the flow to 127.0.0.1:port, if any.
    std::optional<Dictionary> monitorRowTo(std::uint16_t port) const {
        for (const Value &v : service_->monitoredFlows())
            if (const Dictionary *row = v.asDictionary(); row && row->string("host") == "127.0.0.1" && row->integer("port") == port)
                return *row;
        return std::nullopt;
    }

    // Starts this program in app mode; waits for its marker.
    std::string startApp(const std::string &mode) {
        std::string marker = tempHome().root() + "/app-" + mode;
        std::filesystem::remove(marker);
        auto process = std::make_shared<foundation::Process>(testsupport::selfExecutable(),
                                                             std::vector<std::string>{proxytest::kServiceAppArgument, mode, marker});
        process->setStandardInput(foundation::ProcessStream::nullDevice());
        process->setStandardOutput(foundation::ProcessStream::nullDevice());
        process->setStandardError(foundation::ProcessStream::nullDevice());
        auto launched = process->launch();
        EXPECT_TRUE(launched.ok());
        if (!launched) return {};
        appProcess_ = process;
        std::string text;
        eventually([&] {
            std::ifstream in(marker);
            std::getline(in, text);
            return !text.empty();
        }, 60);
        return text;
    }

    // A web server on loopback (python) serving page as /page.txt; its port.
    std::uint16_t serveWebPage(const std::string &python, const std::string &page) {
        tempHome().writeFile("www/page.txt", page);
        const std::uint16_t port = testsupport::freeTCPPort();
        startProgram(python, {"-u", "-m", "http.server", "--bind", "127.0.0.1", "--directory", tempHome().root() + "/www",
                              std::to_string(port)},
                     "Serving");
        return port;
    }

    // The flow injector listening on a free loopback port and turning each connection into a flow
    // of com.example.curl to 127.0.0.1:targetPort; its port.
    std::uint16_t startCurlFlows(std::uint16_t targetPort) {
        const std::uint16_t port = testsupport::freeTCPPort();
        startProgram(prefix_ + "/bin/tgflow",
                     {"tcp", "--listen", "127.0.0.1:" + std::to_string(port), "--to", "127.0.0.1:" + std::to_string(targetPort),
                      "--app", "com.example.curl"},
                     "listening");
        return port;
    }

    // /page.txt fetched by curl through 127.0.0.1:port.
    static foundation::Expected<foundation::ProcessResult> fetchPage(const std::string &curl, std::uint16_t port,
                                                                     int maxSeconds = 20) {
        return foundation::runProcess(
            curl, {"-sS", "--max-time", std::to_string(maxSeconds), "http://127.0.0.1:" + std::to_string(port) + "/page.txt"},
            std::nullopt, maxSeconds + 10);
    }

    // The saved settings' one proxy: danted's SOCKS5 server on port.
    static Array dantedProxy(std::uint16_t port) {
        return Array{Value(Dictionary{{"id", "danted"}, {"name", "Danted"}, {"host", "127.0.0.1"}, {"port", int(port)},
                                      {"type", "SOCKS5"}})};
    }

    // The saved settings' one rule: com.example.curl's flows to any host go through proxyID.
    static Array curlRule(const std::string &name, const std::string &proxyID) {
        return Array{Value(Dictionary{{"id", "r1"}, {"name", name}, {"enabled", true}, {"action", "PROXY"}, {"proxyID", proxyID},
                                      {"applications", Array{Value("com.example.curl")}}, {"targetHosts", Array{Value("*")}},
                                      {"targetPorts", Array{}}})};
    }

    // Settings with danted on port as the one proxy and the one rule "Curl" sending com.example.curl there.
    static Dictionary curlThroughDanted(std::uint16_t port) {
        Dictionary settings = QMSProxyConfiguration::emptyConfiguration();
        settings.set("proxies", dantedProxy(port));
        settings.set("rules", curlRule("Curl", "danted"));
        return settings;
    }

    // Starts service_ (made first when there is none) and waits until its tunnel runs.
    void startService() {
        if (!service_) service_ = QMSProxyService::make();
        std::optional<std::optional<Error>> started;
        service_->startWithCompletion([&](std::optional<Error> e) { started = e; });
        ASSERT_TRUE(pumpUntil([&] { return started.has_value(); }, 30));
        ASSERT_FALSE(*started) << (*started)->localizedDescription();
        ASSERT_TRUE(pumpUntil([&] { return service_->statusText() == "Transparent Proxy is running."; }, 30))
            << service_->statusText();
    }

    void stopService() {
        std::optional<std::optional<Error>> stopped;
        service_->stopWithCompletion([&](std::optional<Error> e) { stopped = e; });
        EXPECT_TRUE(pumpUntil([&] { return stopped.has_value(); }, 15));
    }

    std::shared_ptr<QMSProxyService> service_;
    std::shared_ptr<foundation::Process> appProcess_;
};

}  // namespace

TEST_F(ProxyServiceEndToEndPeerTest, StartRelayPushShutdownRestoreAndAKilledApplication) {
    REQUIRE_PROGRAM(curl, "curl", "curl");
    REQUIRE_PROGRAM(python, "python3", "python3");
    testsupport::DantedFixture danted;
    ASSERT_TRUE(danted.start());

    std::string page = "a page served on loopback\n";
    const std::uint16_t httpPort = serveWebPage(python, page);

    Dictionary settings = curlThroughDanted(danted.port());
    ASSERT_TRUE(QMSProxyConfiguration::save(settings).ok());

    // Start: the extension is activated, the tunnel connects.
    ASSERT_NO_FATAL_FAILURE(startService());

    // curl's connection goes through the extension and danted.
    auto fetched = fetchPage(curl, startCurlFlows(httpPort));
    ASSERT_TRUE(fetched.ok());
    EXPECT_EQ(fetched->exitStatus, 0) << fetched->standardError;
    EXPECT_EQ(fetched->standardOutput, page);

    // A saved change reaches the running extension.
    settings.set("rules", curlRule("Curl renamed", "danted"));
    ASSERT_TRUE(QMSProxyConfiguration::save(settings).ok());
    EXPECT_TRUE(pumpUntil([] { return logged("Transparent Proxy configuration refreshed revision="); }, 20));

    // Shutdown: nothing of ours stays enabled, and the next launch is to restore.
    std::optional<std::optional<Error>> shutdown;
    service_->shutdownForApplicationTerminationWithCompletion([&](std::optional<Error> e) { shutdown = e; });
    ASSERT_TRUE(pumpUntil([&] { return shutdown.has_value(); }, 15));
    EXPECT_FALSE(*shutdown) << (*shutdown)->localizedDescription();
    EXPECT_FALSE(anyOwnedEnabled());
    EXPECT_TRUE(foundation::UserDefaults::standard().boolean(QMSProxyRestoreRunningAfterQuitKey));
    // This process stays: the guardian that watches it would wait for its end. Stop it here.
    endGuardianOf(service_->ownerServer()->endpoint());
    service_.reset();

    // A second process restores the running proxy.
    ASSERT_EQ(startApp("restore"), "running");
    EXPECT_TRUE(anyOwnedEnabled());
    EXPECT_FALSE(prefixProcessesWith(prefix_, "tallowgate-proxy-extension").empty());

    // Killed: its guardian disables what it owned, and the broker ends the extension.
    appProcess_->kill();
    ASSERT_TRUE(appProcess_->waitUntilExit(10));
    EXPECT_TRUE(eventually([&] { return !anyOwnedEnabled(); }, 20));
    EXPECT_TRUE(eventually([&] { return !anyOwnedActive(); }, 20));
    EXPECT_TRUE(eventually([&] { return prefixProcessesWith(prefix_, "tallowgate-proxy-extension").empty(); }, 20));
}

TEST_F(ProxyServiceEndToEndPeerTest, FlowLogLinesMonitorRowsAndEndingAFlow) {
    REQUIRE_PROGRAM(curl, "curl", "curl");
    REQUIRE_PROGRAM(python, "python3", "python3");
    testsupport::DantedFixture danted;
    ASSERT_TRUE(danted.start());

    std::string page = "a page served on loopback\n";
    const std::uint16_t httpPort = serveWebPage(python, page);
    // An echo server: the held connection's target.
    std::uint16_t echoPort = testsupport::freeTCPPort();
    startProgram(python, {"-u", "-c",
                          "import socket, sys, threading\n"
                          "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                          "s.bind(('127.0.0.1', int(sys.argv[1]))); s.listen(8); print('listening', flush=True)\n"
                          "def echo(c):\n"
                          "    while True:\n"
                          "        b = c.recv(4096)\n"
                          "        if not b: break\n"
                          "        c.sendall(b)\n"
                          "    c.close()\n"
                          "while True:\n"
                          "    c, _ = s.accept(); threading.Thread(target=echo, args=(c,), daemon=True).start()\n",
                          std::to_string(echoPort)},
                 "listening");

    Dictionary settings = curlThroughDanted(danted.port());
    ASSERT_TRUE(QMSProxyConfiguration::save(settings).ok());
    ASSERT_NO_FATAL_FAILURE(startService());

    // One fetch through the proxy: its decision, connected and closed lines name the proxy.
    auto fetched = fetchPage(curl, startCurlFlows(httpPort));
    ASSERT_TRUE(fetched.ok());
    ASSERT_EQ(fetched->exitStatus, 0) << fetched->standardError;
    EXPECT_EQ(fetched->standardOutput, page);
    const std::string ref = "proxy_ref=" + QMSProxyConfiguration::logReferenceForProxyID(Value("danted"));
    const std::string target = "target_endpoint=127.0.0.1:" + std::to_string(httpPort);
    // The decision line names this fetch's target; its flow id ties the other two lines to it.
    std::string flow;
    EXPECT_TRUE(pumpUntil([&] {
        if (auto decision = loggedLineWith({target, "event=\"rule decision\"", "action=PROXY proxy=Danted " + ref})) {
            const size_t at = decision->find(" flow=") + 6;
            flow = "Transparent Proxy flow flow=" + decision->substr(at, decision->find(' ', at) - at) + " protocol=TCP ";
        }
        return !flow.empty() && logged(flow + "event=\"Proxy connected\" proxy=Danted " + ref) && logged(flow + "event=closed " + ref);
    }, 20)) << flow;

    // A held connection shows as a connected row with its byte counts.
    const std::uint16_t holdPort = startCurlFlows(echoPort);
    // The fetch's counters are in the totals once its row is gone from the active flows.
    ASSERT_TRUE(pumpUntil([&] {
        auto row = monitorRowTo(httpPort);
        return !row || row->string("status") == "closed";
    }, 20));
    const Dictionary before = service_->trafficTotalsForProxyID("danted");
    int fd = testsupport::connectLoopbackTCP(holdPort);
    ASSERT_GE(fd, 0);
    timeval tv{15, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string ping = "ping over the proxy\n";
    ASSERT_TRUE(testsupport::sendAllBytes(fd, ping.data(), ping.size()));
    std::string echoed(ping.size(), '\0');
    ASSERT_EQ(::recv(fd, echoed.data(), echoed.size(), MSG_WAITALL), ssize_t(ping.size()));
    EXPECT_EQ(echoed, ping);
    std::optional<Dictionary> held;
    EXPECT_TRUE(pumpUntil([&] {
        held = monitorRowTo(echoPort);
        return held && held->string("status") == "connected" && held->integer("bytesUp") >= std::int64_t(ping.size()) &&
               held->integer("bytesDown") >= std::int64_t(ping.size());
    }, 20)) << (held ? Value(*held).description() : std::string("no row"));
    ASSERT_TRUE(held);
    EXPECT_EQ(held->string("proxyID"), "danted");
    EXPECT_EQ(held->string("applicationID"), "com.example.curl");
    const std::string flowID = held->string("flowID");
    ASSERT_FALSE(flowID.empty());

    // Ending it: the client's connection is reset (it stops at once, whatever is still on the
    // way), the row turns closed and the proxy's totals hold its bytes.
    std::optional<std::optional<Error>> ended;
    service_->endMonitoredFlowWithID(flowID, [&](std::optional<Error> e) { ended = e; });
    ASSERT_TRUE(pumpUntil([&] { return ended.has_value(); }, 10));
    EXPECT_FALSE(*ended) << (*ended)->localizedDescription();
    EXPECT_TRUE(logged("Transparent Proxy flow=" + flowID + " event=user_closed"));
    char byte = 0;
    EXPECT_EQ(::recv(fd, &byte, 1, 0), -1) << "the client sees an orderly end instead of a reset";
    EXPECT_EQ(errno, ECONNRESET);
    ::close(fd);
    EXPECT_TRUE(pumpUntil([&] {
        auto row = monitorRowTo(echoPort);
        return row && row->string("flowID") == flowID && row->string("status") == "closed";
    }, 20));
    const Dictionary after = service_->trafficTotalsForProxyID("danted");
    EXPECT_GE(after.integer("up"), before.integer("up") + std::int64_t(ping.size()));
    EXPECT_GE(after.integer("down"), before.integer("down") + std::int64_t(ping.size()));

    // Ending it again: the extension no longer knows the flow.
    std::optional<std::optional<Error>> again;
    service_->endMonitoredFlowWithID(flowID, [&](std::optional<Error> e) { again = e; });
    ASSERT_TRUE(pumpUntil([&] { return again.has_value(); }, 10));
    ASSERT_TRUE(*again);
    EXPECT_EQ((*again)->code, 2);

    stopService();
}

TEST_F(ProxyServiceEndToEndPeerTest, TheFirstFlowStartsTheDownSSHConnectionOfAnAutoConnectProxy) {
    REQUIRE_PROGRAM(curl, "curl", "curl");
    REQUIRE_PROGRAM(python, "python3", "python3");
    testsupport::SSHServerFixture server({.extraConfigLines = {"AllowTcpForwarding yes"}});
    ASSERT_TRUE(server.start());
    std::string page = "a page reached through sshd\n";
    const std::uint16_t httpPort = serveWebPage(python, page);

    // A SOCKS connection to sshd, down; its derived proxy ("autoConnect" by default) carries the rule.
    security::Keychain::setBackend(std::make_shared<security::MemoryKeychainStore>());
    QMSLibSSH2Transport::installWithConnectionRunner();
    auto tree = QMSConnections::init();
    tree->loadConnections();
    // The tree keeps its observers: a strong capture would keep the tree, and every connection
    // in it, alive after the test.
    tree->addStatusHasUpdateObserver([weakTree = std::weak_ptr<QMSConnections>(tree)] {
        auto tree = weakTree.lock();
        if (!tree) return;
        auto connection = tree->getHasStatusUpdateConnection();
        if (auto update = connection->dequeueStatusUpdate()) connection->setStatusWithUpdate(*update);
    });
    auto controller = std::make_shared<proxytest::LifecycleController>();
    controller->root = tree;
    QMSProxyConnectionController::install(controller);
    auto record = proxytest::addSSHSOCKSConnection(tree, "E2E SOCKS", "E2E-SOCKS", server, testsupport::freeTCPPort());
    ASSERT_TRUE(record);
    struct Cleanup {
        QMSConnection::Pointer record;
        ~Cleanup() {
            QMSConnectionLifecycle::stopConnectionSynchronous(record);
            foundation::RunLoop::main().runUntil([] { return false; }, 0.05);
            QMSProxyConnectionController::install(nullptr);
            QMSConnectionProcess::setTransportFactory(nullptr);
            QMSConnectionRunner::setFactory(nullptr);
            QMSHostnameScriptRun::setFactory(nullptr);
            security::Keychain::setBackend(nullptr);
        }
    } cleanup{record};
    const std::string proxyID = "ssh-socks:E2E-SOCKS";

    ASSERT_TRUE(QMSProxyConfiguration::save(QMSProxyConfiguration::emptyConfiguration()).ok());
    service_ = QMSProxyService::make();
    service_->synchronizeConnectionProxies();
    Dictionary settings = QMSProxyConfiguration::load().value_or(Dictionary());
    ASSERT_TRUE(settings.array("proxies") && settings.array("proxies")->size() == 1);
    settings.set("rules", curlRule("Via SSH", proxyID));
    ASSERT_TRUE(QMSProxyConfiguration::save(settings).ok());
    ASSERT_NO_FATAL_FAILURE(startService());
    ASSERT_NE(record->status(), ConnectionStatusConnected);

    const std::uint16_t port = startCurlFlows(httpPort);
    // curl waits in its own thread while this one runs the main loop the service lives on.
    std::optional<foundation::Expected<foundation::ProcessResult>> fetched;
    std::thread fetcher([&] {
        fetched = fetchPage(curl, port, 40);
    });
    const bool connected = pumpUntil([&] { return record->status() == ConnectionStatusConnected; }, 40);
    fetcher.join();
    ASSERT_TRUE(connected);
    EXPECT_EQ(controller->starts, 1);
    ASSERT_TRUE(fetched && fetched->ok());
    EXPECT_EQ((*fetched)->exitStatus, 0) << (*fetched)->standardError;
    EXPECT_EQ((*fetched)->standardOutput, page);
    const std::string ref = "proxy_ref=" + QMSProxyConfiguration::logReferenceForProxyID(Value(proxyID));
    EXPECT_TRUE(logged("On-demand SOCKS event=start_requested " + ref));

    stopService();
}

// A name looked up by dig through the DNS flow injector is answered through microsocks by dnsmasq
// (on 127.0.0.2:53, the port the extension asks), and the extension's new cache record reaches
// the application's snapshot, which the DNS cache viewer lists.
TEST_F(ProxyServiceEndToEndPeerTest, AProxiedLookupReachesTheApplicationsDNSCacheSnapshot) {
    SKIP_UNLESS_ROOT("dnsmasq serves on port 53");
    REQUIRE_PROGRAM(dig, "dig", "dnsutils");
    testsupport::MachineLock lock("dns-port-53");
    ASSERT_TRUE(lock.held());
    testsupport::DnsmasqFixture dnsmasq({.configLines = {"host-record=www.test,192.0.2.10"}, .ttl = 120, .address = "127.0.0.2", .port = 53});
    ASSERT_TRUE(dnsmasq.start());
    testsupport::MicrosocksFixture socks;
    ASSERT_TRUE(socks.start());

    Dictionary settings = QMSProxyConfiguration::emptyConfiguration();
    settings.set("proxies", Array{Value(Dictionary{{"id", "socks"}, {"name", "Microsocks"}, {"host", "127.0.0.1"},
                                                   {"port", int(socks.port())}, {"type", "SOCKS5"}})});
    settings.set("rules", Array{Value(Dictionary{{"id", "r1"}, {"name", "Dig"}, {"enabled", true}, {"action", "PROXY"},
                                                 {"proxyID", "socks"}, {"applications", Array{Value("com.example.dig")}},
                                                 {"targetHosts", Array{Value("*")}}, {"targetPorts", Array{}}})});
    settings.set("dnsMode", "proxy");
    settings.set("dnsProxyID", "socks");
    settings.set("dnsServers", Array{Value("127.0.0.2")});
    settings.set("dnsServer", "127.0.0.2");
    auto saved = QMSProxyConfiguration::save(settings);
    ASSERT_TRUE(saved.ok()) << saved.error().localizedDescription();
    ASSERT_NO_FATAL_FAILURE(startService());

    const std::uint16_t port = testsupport::freeTCPPort();
    startProgram(prefix_ + "/bin/tgflow",
                 {"dns", "--listen", "127.0.0.1:" + std::to_string(port), "--to", "127.0.0.2:53", "--app", "com.example.dig"},
                 "listening");
    // The DNS proxy provider starts after the transparent proxy and checks its owner first; until
    // it runs, the injector carries a query directly. So dig asks until an answer came through
    // the provider, which caches it: its record reaches the snapshot.
    auto snapshotRecord = [] {
        std::optional<Dictionary> found;
        for (const Value &v : QMSProxyConfiguration::dnsCacheEntries())
            if (const Dictionary *entry = v.asDictionary(); entry && entry->string("domain") == "www.test") found = *entry;
        return found;
    };
    std::optional<Dictionary> record;
    for (int attempt = 0; attempt < 8 && !record; ++attempt) {
        // dig waits in its own thread while this one runs the main loop the service lives on.
        std::optional<foundation::Expected<foundation::ProcessResult>> looked;
        std::thread digger([&] {
            looked = foundation::runProcess(dig, {"@127.0.0.1", "-p", std::to_string(port), "+short", "+time=10", "+tries=1", "www.test", "A"},
                                            std::nullopt, 40);
        });
        pumpUntil([&] { return looked.has_value(); }, 45);
        digger.join();
        ASSERT_TRUE(looked && looked->ok());
        EXPECT_EQ((*looked)->exitStatus, 0) << (*looked)->standardError;
        EXPECT_EQ((*looked)->standardOutput, "192.0.2.10\n") << dnsmasq.log();
        pumpUntil([&] { return (record = snapshotRecord()).has_value(); }, 8);
    }
    ASSERT_TRUE(record);
    const Array *key = record->array("key");
    ASSERT_TRUE(key);
    EXPECT_EQ(key->size(), 9u);
    EXPECT_EQ(key->front(), Value("socks"));
    EXPECT_EQ(record->string("proxyName"), "Microsocks");
    EXPECT_EQ(record->string("recordType"), "A");
    EXPECT_EQ(record->string("resolved"), "A:192.0.2.10");
    const Array *ttls = record->array("originalTTLs");
    ASSERT_TRUE(ttls);
    EXPECT_EQ(*ttls, Array{Value(120)});
    EXPECT_GT(record->real("expiresAt"), record->real("storedAt"));

    stopService();
}

namespace {

// The staged application program itself, headless, started from another working folder: it
// finds the broker, the extension and its guardian in its own tree. The extension counts as
// installed (the broker's registry names the staged one), so the launch restore can start it.
class TallowgateAppProxyPeerTest : public ProxyServiceEndToEndPeerTest {
protected:
    void SetUp() override {
        ProxyServiceEndToEndPeerTest::SetUp();
        // The application finds its tree from its own executable, not from this test's prefix.
        ::unsetenv("TALLOWGATE_PREFIX");
        stage_ = foundation::Bundle::main().prefix();
    }
    void TearDown() override {
        if (app_ && app_->isRunning()) {
            app_->kill();
            app_->waitUntilExit(10);
        }
        // What the application started and left (its broker, the extension, a guardian) lives
        // in this test's folders: end it while they still exist.
        EXPECT_TRUE(testsupport::killProcessesWithEnvironmentEntry("XDG_RUNTIME_DIR=" + tempHome().runtimeDir()));
        netext::BrokerClient::setLaunchAllowed(false);  // this process never talked to a broker
        ProxyServiceEndToEndPeerTest::TearDown();
    }

    // The broker's registry holds the staged extension, enabled, at the bundled version.
    void registerStagedExtension() {
        const std::string folder = stage_ + "/lib/tallowgate/extensions/" + QMSProxyExtensionBundleIdentifier;
        auto info = foundation::readPropertyListFile(folder + "/Info.plist");
        ASSERT_TRUE(info && info->asDictionary());
        Dictionary installed{{"identifier", QMSProxyExtensionBundleIdentifier},
                             {"shortVersion", info->asDictionary()->string("CFBundleShortVersionString")},
                             {"version", info->asDictionary()->string("CFBundleVersion")},
                             {"enabled", true},
                             {"uninstalling", false},
                             {"executable", folder + "/tallowgate-proxy-extension"}};
        ASSERT_TRUE(foundation::paths::createDirectories(foundation::paths::applicationSupport() + "/netext"));
        ASSERT_TRUE(foundation::writePropertyListFile(foundation::paths::applicationSupport() + "/netext/extensions.plist",
                                                      Value(Array{Value(installed)}), foundation::PropertyListFormat::XML, 0600));
    }
    static void setRestoreFlag(bool restore) {
        auto &defaults = foundation::UserDefaults::standard();
        (void)defaults.synchronize();  // take in what the last run wrote
        defaults.set(QMSProxyRestoreRunningAfterQuitKey, restore);
        ASSERT_TRUE(defaults.synchronize());
    }

    // Launches the program from the root folder; later log look-ups see only this run's lines.
    void launch() {
        logStart_ = appLogLines().size();
        app_ = std::make_unique<foundation::Process>(stage_ + "/bin/tallowgate", std::vector<std::string>{});
        app_->setCurrentDirectory("/");
        app_->setStandardInput(foundation::ProcessStream::nullDevice());
        app_->setStandardOutput(foundation::ProcessStream::nullDevice());
        app_->setStandardError(foundation::ProcessStream::nullDevice());
        ASSERT_TRUE(app_->launch().ok());
    }
    // `tgcli quit`: the program ends within the proxy's 12 s shutdown (and its log flush).
    void quit() {
        auto result = foundation::runProcess(stage_ + "/bin/tgcli", {"quit"}, std::nullopt, 40);
        ASSERT_TRUE(result.ok());
        EXPECT_EQ(result->exitStatus, 0) << result->standardError;
        ASSERT_TRUE(app_->waitUntilExit(15));
        EXPECT_EQ(app_->terminationStatus(), 0);
    }

    std::vector<std::string> appLogLines() {
        std::ifstream in(tempHome().dataHome() + "/tallowgate/Logs/tallowgate.jsonl");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // Whether a line of this run holds every one of texts.
    bool runLogged(std::initializer_list<std::string> texts) {
        auto lines = appLogLines();
        for (size_t i = logStart_; i < lines.size(); ++i) {
            bool all = true;
            for (const auto &t : texts) all = all && lines[i].find(t) != std::string::npos;
            if (all) return true;
        }
        return false;
    }
    // This run's log, for failure messages.
    std::string runLog() {
        auto lines = appLogLines();
        std::string text;
        for (size_t i = logStart_; i < lines.size(); ++i) text += lines[i] + "\n";
        return text;
    }
    bool proxyEntryReads(const std::string &title) { return runLogged({"event=proxy_entry", "title=\\\"" + title + "\\\""}); }

    // The broker's manager records of this application: {kind, enabled}.
    std::vector<std::pair<std::string, bool>> managerRecords() const {
        std::vector<std::pair<std::string, bool>> out;
        auto list = foundation::readPropertyListFile(foundation::paths::applicationSupport() + "/netext/managers.plist");
        if (list && list->asArray())
            for (const Value &v : *list->asArray())
                if (const Dictionary *d = v.asDictionary()) out.emplace_back(d->string("kind"), d->boolean("enabled"));
        return out;
    }

    std::string stage_;
    std::unique_ptr<foundation::Process> app_;
    size_t logStart_ = 0;
};

}  // namespace

TEST_F(TallowgateAppProxyPeerTest, TheProgramRestoresTheProxyRelaysThroughItAndDisablesItAtQuit) {
    REQUIRE_PROGRAM(curl, "curl", "curl");
    REQUIRE_PROGRAM(python, "python3", "python3");
    testsupport::DantedFixture danted;
    ASSERT_TRUE(danted.start());
    const std::string page = "a page for the application's proxy\n";
    const std::uint16_t httpPort = serveWebPage(python, page);
    Dictionary settings = curlThroughDanted(danted.port());
    settings.set(proxykeys::kDNSMode, std::string(kDNSModeNone));  // the DNS proxy runs too
    ASSERT_TRUE(QMSProxyConfiguration::save(settings).ok());
    ASSERT_NO_FATAL_FAILURE(registerStagedExtension());
    ASSERT_NO_FATAL_FAILURE(setRestoreFlag(true));

    // The launch restores the proxy; the status menu's entry offers to stop it.
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_TRUE(eventually([&] { return proxyEntryReads("Stop Transparent Proxy"); }, 60)) << runLog();
    EXPECT_TRUE(runLogged({"Transparent Proxy event=launch_restore requested_state=running"}));

    // curl's connection, made a flow by the injector, goes through the extension and danted.
    auto fetched = fetchPage(curl, startCurlFlows(httpPort));
    ASSERT_TRUE(fetched.ok());
    EXPECT_EQ(fetched->exitStatus, 0) << fetched->standardError;
    EXPECT_EQ(fetched->standardOutput, page);
    EXPECT_TRUE(eventually([&] {
        return runLogged({"event=\\\"rule decision\\\"", "target_endpoint=127.0.0.1:" + std::to_string(httpPort), "action=PROXY proxy=Danted"});
    }, 20));

    // Quit: both managers end disabled, and the next launch is to restore the proxy.
    ASSERT_NO_FATAL_FAILURE(quit());
    EXPECT_TRUE(runLogged({"Transparent Proxy event=application_shutdown restore_next_launch=running"}));
    auto records = managerRecords();
    EXPECT_EQ(std::count_if(records.begin(), records.end(), [](const auto &r) { return r.first == "transparent-proxy"; }), 1);
    EXPECT_EQ(std::count_if(records.begin(), records.end(), [](const auto &r) { return r.first == "dns-proxy"; }), 1);
    for (const auto &[kind, enabled] : records) EXPECT_FALSE(enabled) << kind;

    // The next launch restores it again.
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_TRUE(eventually([&] { return proxyEntryReads("Stop Transparent Proxy"); }, 60));
    ASSERT_NO_FATAL_FAILURE(quit());

    // With the flag clear the launch starts nothing: the entry offers to start the proxy (the
    // restore was decided when the extension's state came in, before the entry said so), and
    // the quit finds nothing that ran.
    ASSERT_NO_FATAL_FAILURE(setRestoreFlag(false));
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_TRUE(eventually([&] { return proxyEntryReads("Start Transparent Proxy"); }, 60));
    ASSERT_NO_FATAL_FAILURE(quit());
    EXPECT_FALSE(runLogged({"launch_restore"}));
    EXPECT_FALSE(proxyEntryReads("Stop Transparent Proxy"));
    EXPECT_TRUE(runLogged({"Transparent Proxy event=application_shutdown restore_next_launch=stopped"}));
}

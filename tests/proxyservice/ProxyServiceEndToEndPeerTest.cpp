// End to end: the proxy service against the broker and the real extension program, relaying
// curl's connection (turned into a flow by the flow injector) through danted to a local HTTP
// server; the configuration push, the shutdown, the restore in a second process, and the
// cleanup after that process is killed.

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "ServiceApp.h"
#include "model/QMSLog.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/Process.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/netext/Managers.h"
#include "proxyconfig/QMSProxyCleanupGuardian.h"
#include "proxyconfig/QMSProxyConfiguration.h"
#include "proxyservice/QMSProxyService.h"
#include "support/ExtensionProcessTest.h"
#include "support/HelperProcess.h"
#include "support/SOCKSServerFixture.h"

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

std::string readProcFile(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Processes of this test's private prefix (their environment names it) whose command line
// contains text.
std::vector<pid_t> prefixProcessesWith(const std::string &prefix, const std::string &text) {
    std::vector<pid_t> found;
    const std::string marker = std::string("TALLOWGATE_PREFIX=") + prefix + '\0';
    for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos || pid_t(std::stol(name)) == ::getpid()) continue;
        if (readProcFile(entry.path() / "cmdline").find(text) == std::string::npos) continue;
        if (readProcFile(entry.path() / "environ").find(marker) != std::string::npos) found.push_back(pid_t(std::stol(name)));
    }
    return found;
}

bool eventually(const std::function<bool()> &pred, double seconds) {
    for (double waited = 0; waited < seconds; waited += 0.1) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return pred();
}

class ProxyServiceEndToEndPeerTest : public testsupport::ExtensionProcessTest {
protected:
    void SetUp() override {
        ExtensionProcessTest::SetUp();
        foundation::UserDefaults::resetForTesting();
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
    static bool logged(const std::string &text) {
        for (const auto &e : QMSRecentLogEntries())
            if (e.string("message").find(text) != std::string::npos) return true;
        return false;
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
    tempHome().writeFile("www/page.txt", page);
    std::uint16_t httpPort = testsupport::freeTCPPort();
    startProgram(python, {"-u", "-m", "http.server", "--bind", "127.0.0.1", "--directory", tempHome().root() + "/www",
                          std::to_string(httpPort)},
                 "Serving");

    Dictionary settings = QMSProxyConfiguration::emptyConfiguration();
    settings.set("proxies", Array{Value(Dictionary{{"id", "danted"}, {"name", "Danted"}, {"host", "127.0.0.1"},
                                                   {"port", int(danted.port())}, {"type", "SOCKS5"}})});
    auto rule = [](const std::string &name) {
        return Array{Value(Dictionary{{"id", "r1"}, {"name", name}, {"enabled", true}, {"action", "PROXY"}, {"proxyID", "danted"},
                                      {"applications", Array{Value("com.example.curl")}}, {"targetHosts", Array{Value("*")}},
                                      {"targetPorts", Array{}}})};
    };
    settings.set("rules", rule("Curl"));
    ASSERT_TRUE(QMSProxyConfiguration::save(settings).ok());

    // Start: the extension is activated, the tunnel connects.
    service_ = QMSProxyService::make();
    std::optional<std::optional<Error>> started;
    service_->startWithCompletion([&](std::optional<Error> e) { started = e; });
    ASSERT_TRUE(pumpUntil([&] { return started.has_value(); }, 30));
    ASSERT_FALSE(*started) << (*started)->localizedDescription();
    ASSERT_TRUE(pumpUntil([&] { return service_->statusText() == "Transparent Proxy is running."; }, 30)) << service_->statusText();

    // curl's connection goes through the extension and danted.
    std::uint16_t port = testsupport::freeTCPPort();
    startProgram(prefix_ + "/bin/tgflow",
                 {"tcp", "--listen", "127.0.0.1:" + std::to_string(port), "--to", "127.0.0.1:" + std::to_string(httpPort), "--app",
                  "com.example.curl"},
                 "listening");
    auto fetched = foundation::runProcess(curl, {"-sS", "--max-time", "20", "http://127.0.0.1:" + std::to_string(port) + "/page.txt"},
                                          std::nullopt, 30);
    ASSERT_TRUE(fetched.ok());
    EXPECT_EQ(fetched->exitStatus, 0) << fetched->standardError;
    EXPECT_EQ(fetched->standardOutput, page);

    // A saved change reaches the running extension.
    settings.set("rules", rule("Curl renamed"));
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

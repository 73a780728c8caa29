// The service against the broker: the registry's versions, user approval, and the cleanup
// guardian of an application that is killed after it set up the DNS proxy.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/Paths.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/netext/BrokerClient.h"
#include "platform/netext/Managers.h"
#include "platform/security/PeerIdentity.h"
#include "proxyconfig/QMSProxyConfiguration.h"
#include "proxyservice/QMSProxyService.h"
#include "support/HelperProcess.h"
#include "support/TempHome.h"

using foundation::Array;
using foundation::Dictionary;
using foundation::Error;

namespace {

const std::string kExtensionID = QMSProxyExtensionBundleIdentifier;

bool pumpPeerUntil(const std::function<bool()> &pred, double seconds = 10) { return foundation::RunLoop::main().runUntil(pred, seconds); }

// Cleanup guardians of this test's own helper (they outlive the application that started them,
// which the guardian test kills, and inherit its HOME: the test's private one, so a parallel run's
// guardians are never counted or ended).
std::vector<pid_t> guardianProcesses(const std::string &home) {
    return testsupport::processesWithEnvironmentEntry("HOME=" + home, "--tallowgate-network-guardian");
}

class ProxyServicePeerTest : public testsupport::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        netext::BrokerClient::setLaunchAllowed(true);
        foundation::UserDefaults::resetForTesting();
        security::CodeRequirement::registerExecutable(security::kApplicationIdentifier, testsupport::selfExecutable());
        std::filesystem::create_directories(foundation::paths::groupContainer(QMSProxyAppGroupIdentifier));
        // Run as root, an activation would turn interception of the machine's traffic on.
        ASSERT_TRUE(foundation::writePropertyListFile(brokerDataFile("settings.plist"), Dictionary{{"Interception", false}}).ok());
    }
    void TearDown() override {
        service_.reset();
        // Requests the service left in flight must not start a broker once this test's folders
        // are gone, nor may asking for the broker's id.
        netext::BrokerClient::setLaunchAllowed(false);
        pid_t broker = netext::BrokerClient::shared().brokerProcessID();
        netext::BrokerClient::shared().disconnect();
        // The broker and the extensions it started end before this test's folders go.
        EXPECT_TRUE(testsupport::endProcessGroup(broker));
        security::CodeRequirement::unregisterExecutable(security::kApplicationIdentifier);
        TempHomeTest::TearDown();
    }

    std::string brokerDataFile(const std::string &name) {
        std::string dir = tempHome().dataHome() + "/tallowgate/netext";
        std::filesystem::create_directories(dir);
        return dir + "/" + name;
    }

    std::pair<long, std::optional<Error>> refresh() {
        std::optional<std::pair<long, std::optional<Error>>> result;
        service_->refreshExtensionStateWithCompletion([&](long s, std::optional<Error> e) { result.emplace(s, e); });
        EXPECT_TRUE(pumpPeerUntil([&] { return result.has_value(); }));
        return result.value_or(std::make_pair(-1L, std::optional<Error>()));
    }

    std::shared_ptr<QMSProxyService> service_;
};

}  // namespace

TEST_F(ProxyServicePeerTest, OlderRegistryRecordIsAMismatch) {
    Array registry{Dictionary{{"identifier", kExtensionID}, {"shortVersion", "0.0.1"}, {"version", "0"}, {"enabled", true},
                              {"uninstalling", false}, {"executable", "/bin/true"}}};
    ASSERT_TRUE(foundation::writePropertyListFile(brokerDataFile("extensions.plist"), registry).ok());
    service_ = QMSProxyService::make();
    auto [state, error] = refresh();
    EXPECT_FALSE(error);
    EXPECT_EQ(state, QMSProxyExtensionStateEnabled);
    EXPECT_EQ(service_->installedExtensionVersion(), "0.0.1");
    ASSERT_TRUE(service_->bundledExtensionVersion());
    EXPECT_FALSE(service_->bundledExtensionVersion()->empty());
    EXPECT_TRUE(service_->extensionVersionMismatch());
}

TEST_F(ProxyServicePeerTest, ActivationWaitsForTheUsersApproval) {
    ASSERT_TRUE(foundation::writePropertyListFile(brokerDataFile("settings.plist"), Dictionary{{"RequiresUserApproval", true}, {"Interception", false}}).ok());
    service_ = QMSProxyService::make();
    EXPECT_EQ(refresh().first, QMSProxyExtensionStateNotInstalled);

    std::optional<std::optional<Error>> result;
    service_->initializeExtensionWithCompletion([&](std::optional<Error> e) { result = e; });
    ASSERT_TRUE(pumpPeerUntil([&] { return service_->statusText() == "Waiting for the system extension to be approved."; }));
    EXPECT_FALSE(result);
    ASSERT_TRUE(netext::SystemExtensionManager::approvePendingRequests(kExtensionID).ok());
    ASSERT_TRUE(pumpPeerUntil([&] { return result.has_value(); }));
    EXPECT_FALSE(*result);
    EXPECT_EQ(refresh().first, QMSProxyExtensionStateEnabled);
    EXPECT_FALSE(service_->extensionVersionMismatch());
}

// The helper (in the calling test's home): an application that sets up the DNS proxy, says so
// in the marker file, and waits to be killed.
TEST(ProxyServicePeerHelper, DISABLED_SetUpDNSProxyAndWait) {
    const char *marker = std::getenv("TG_DNS_MARKER");
    if (!testsupport::isHelperProcess() || !marker) GTEST_SKIP();
    security::CodeRequirement::registerExecutable(security::kApplicationIdentifier, testsupport::selfExecutable());
    auto service = QMSProxyService::make();
    // Without a tunnel an enabled DNS proxy is an orphan to the reconcile pass: set it up once
    // the launch pass is over (the next one is 15 s away).
    ASSERT_TRUE(pumpPeerUntil([&] { return service->lastNetworkHealthCheck() > 0 && !service->isNetworkHealthCheckInProgress(); }));
    std::optional<std::optional<Error>> result;
    service->configureDNSForConfiguration(Dictionary{{"dnsMode", "none"}}, [&](std::optional<Error> e) { result = e; });
    ASSERT_TRUE(pumpPeerUntil([&] { return result.has_value(); }, 20));
    ASSERT_FALSE(*result) << (*result)->localizedDescription();
    std::ofstream(marker) << "ready";
    pumpPeerUntil([] { return false; }, 120);
}

TEST_F(ProxyServicePeerTest, GuardianOfAKilledApplicationDisablesTheDNSProxy) {
    std::string marker = tempHome().root() + "/dns-ready";
    pid_t child = testsupport::spawnHelper("ProxyServicePeerHelper.DISABLED_SetUpDNSProxyAndWait", {"TG_DNS_MARKER=" + marker});
    ASSERT_GT(child, 0);
    bool ready = false;
    for (int i = 0; i < 300 && !ready; ++i) {
        ready = std::filesystem::exists(marker);
        if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!ready) testsupport::waitForExit(child, 1);
    ASSERT_TRUE(ready);

    auto dns = netext::DNSProxyManager::shared();
    auto enabled = [&] {
        std::optional<std::optional<Error>> loaded;
        dns->loadFromPreferences([&](std::optional<Error> e) { loaded = e; });
        EXPECT_TRUE(pumpPeerUntil([&] { return loaded.has_value(); }));
        EXPECT_TRUE(loaded && !*loaded) << (loaded && *loaded ? (*loaded)->localizedDescription() : "");
        return dns->isEnabled();
    };
    EXPECT_TRUE(enabled());
    ASSERT_TRUE(dns->providerProtocol());
    EXPECT_EQ(dns->providerProtocol()->providerBundleIdentifier, kExtensionID);

    ::kill(child, SIGKILL);
    testsupport::waitForExit(child, 10);
    bool disabled = false;
    for (int i = 0; i < 100 && !disabled; ++i) {
        disabled = !enabled();
        if (!disabled) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_TRUE(disabled);
    // The guardian ends by itself once its work is done; it must do so while this test's broker
    // and folders still exist, or it starts a broker of its own outside them.
    bool guardianEnded = false;
    for (int i = 0; i < 300 && !guardianEnded; ++i) {
        guardianEnded = guardianProcesses(tempHome().home()).empty();
        if (!guardianEnded) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    testsupport::killProcessesWithEnvironmentEntry("HOME=" + tempHome().home(), "--tallowgate-network-guardian", 5);
    EXPECT_TRUE(guardianEnded);
}

#pragma once
// A proxy service under test: the in-process network extension, a manual clock, a path source
// the test drives, a temp home with the application-group container, and a service subclass
// whose later members are scripted and whose state the test can read.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/netext/BrokerClient.h"
#include "platform/netext/InProcessSystem.h"
#include "platform/security/Keychain.h"
#include "platform/system/PathMonitor.h"
#include "proxyconfig/QMSProxyConfiguration.h"
#include "proxyservice/QMSProxyService.h"
#include "support/TempHome.h"

namespace proxytest {

class TestService : public QMSProxyService {
public:
    // Order of the scripted members' calls ("startManager", "stop", "refreshPendingConfiguration").
    std::vector<std::string> calls;
    std::optional<foundation::Error> stopError;
    std::function<void()> onStartManager;
    std::function<void()> onStop;

    void startManager() override {
        calls.push_back("startManager");
        if (onStartManager) return onStartManager();
        QMSProxyService::startManager();
    }
    void stopWithCompletion(ErrorCompletion completion) override {
        calls.push_back("stop");
        if (onStop) onStop();
        auto error = stopError;
        foundation::DispatchQueue::main().async([completion, error] { completion(error); });
    }
    void refreshPendingConfiguration() override { calls.push_back("refreshPendingConfiguration"); }
    // What the broker answers about interception (nothing: it intercepts), and how often it was asked.
    std::optional<foundation::Error> currentInterceptionState() const override {
        std::lock_guard lock(interceptionMutex);
        ++interceptionQuestions;
        return interception;
    }
    void setInterception(std::optional<foundation::Error> e) {
        std::lock_guard lock(interceptionMutex);
        interception = std::move(e);
    }
    int interceptionQuestionCount() const {
        std::lock_guard lock(interceptionMutex);
        return interceptionQuestions;
    }
    size_t count(const std::string &call) const { return size_t(std::count(calls.begin(), calls.end(), call)); }

    mutable std::mutex interceptionMutex;
    std::optional<foundation::Error> interception;
    mutable int interceptionQuestions = 0;

    using QMSProxyService::activationRequest_;
    using QMSProxyService::configurationRefreshRevision_;
    using QMSProxyService::dnsConfigurationOperations_;
    using QMSProxyService::dnsCredentialRevision_;
    using QMSProxyService::dnsSettingsSnapshot_;
    using QMSProxyService::extensionState_;
    using QMSProxyService::lastGuardianLaunchUptime_;
    using QMSProxyService::lifecycleIntentRevision_;
    using QMSProxyService::manager_;
    using QMSProxyService::networkCleanupGuardian_;
    using QMSProxyService::networkCleanupGuardianReady_;
    using QMSProxyService::networkCleanupGuardianReported_;
    using QMSProxyService::networkHealthCheckInProgress_;
    using QMSProxyService::networkPathSignature_;
    using QMSProxyService::networkRecoveryRevision_;
    using QMSProxyService::propertiesRequest_;
    using QMSProxyService::running_;
    using QMSProxyService::shuttingDown_;
    using QMSProxyService::startCompletion_;
    using QMSProxyService::startingManager_;
    using QMSProxyService::wantsRunning_;
};

class ProxyServiceTest : public testsupport::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        foundation::UserDefaults::resetForTesting();
        security::Keychain::setBackend(std::make_shared<security::MemoryKeychainStore>());
        std::filesystem::create_directories(foundation::paths::groupContainer(QMSProxyAppGroupIdentifier));
        prefix_ = tempHome().root() + "/prefix";
        std::filesystem::create_directories(prefix_ + "/lib/tallowgate/extensions");
        foundation::Bundle::setMainPrefix(prefix_);
        clock_ = std::make_shared<foundation::ManualClock>();
        foundation::Clock::install(clock_);
        system_ = netext::InProcessSystem::install();
        system_->setDNSProxyRecord(std::nullopt, false);
        path_ = std::make_shared<sys::ManualPathSource>();
        auto path = path_;
        sys::PathMonitor::setDefaultSourceFactory([path] { return path; });
        QMSProxyService::setGuardianExecutableForTesting(guardianScript("R"));
    }

    void TearDown() override {
        if (service_) {
            std::shared_ptr<foundation::Process> guardian;
            {
                guardian = service_->networkCleanupGuardian_;
            }
            if (guardian && guardian->isRunning()) {
                guardian->kill();
                guardian->waitUntilExit(5);
            }
            service_.reset();
        }
        drain();
        QMSProxyService::setGuardianExecutableForTesting({});
        sys::PathMonitor::setDefaultSourceFactory(nullptr);
        // Work left after the in-process system goes must not start a real broker.
        netext::BrokerClient::setLaunchAllowed(false);
        system_->uninstall();
        foundation::Clock::install(nullptr);
        foundation::Bundle::setMainPrefix({});
        security::Keychain::setBackend(nullptr);
        TempHomeTest::TearDown();
    }

    // A started service (its first reconcile pass has run).
    std::shared_ptr<TestService> start() {
        service_ = std::make_shared<TestService>();
        service_->init();
        drain();
        return service_;
    }

    // Runs the main queue until nothing is left to do now.
    void drain() {
        for (int idle = 0; idle < 3;) {
            if (foundation::RunLoop::main().runOnce()) idle = 0;
            else ++idle;
        }
    }
    // Moves the manual clock forward in steps of at most 0.5 s, draining the main queue as it goes.
    void advance(double seconds) {
        while (seconds > 1e-9) {
            double step = std::min(seconds, 0.5);
            clock_->advance(step);
            seconds -= step;
            drain();
        }
    }
    // Generous by default: a long step of the manual clock queues one service tick per second
    // passed, and each tick syncs the connection proxies before the awaited event gets its turn.
    bool pumpUntil(const std::function<bool()> &pred, double seconds = 30) {
        return foundation::RunLoop::main().runUntil(pred, seconds);
    }

    // A stand-in guardian: prints output on standard output and stays until killed.
    std::string guardianScript(const std::string &output) {
        std::string name = "guardian-" + std::to_string(++scripts_) + ".sh";
        return tempHome().writeFile(name, "#!/bin/sh\nprintf '" + output + "'\nexec sleep 60\n", 0755);
    }

    void writeBundledInfo(const std::string &contents) {
        std::string dir = prefix_ + "/lib/tallowgate/extensions/" + QMSProxyExtensionBundleIdentifier;
        std::filesystem::create_directories(dir);
        FILE *f = std::fopen((dir + "/Info.plist").c_str(), "w");
        std::fputs(contents.c_str(), f);
        std::fclose(f);
    }
    void writeBundledVersion(const std::string &version, const std::string &build) {
        writeBundledInfo("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                         "<key>CFBundleShortVersionString</key><string>" + version + "</string>"
                         "<key>CFBundleVersion</key><string>" + build + "</string></dict></plist>\n");
    }

    static netext::TunnelProviderProtocol ownedProtocol() {
        netext::TunnelProviderProtocol p;
        p.providerBundleIdentifier = QMSProxyExtensionBundleIdentifier;
        p.serverAddress = "Tallowgate";
        return p;
    }
    static netext::TunnelProviderProtocol otherProtocol() {
        netext::TunnelProviderProtocol p;
        p.providerBundleIdentifier = "com.example.other";
        return p;
    }

    std::string prefix_;
    int scripts_ = 0;
    std::shared_ptr<foundation::ManualClock> clock_;
    std::shared_ptr<netext::InProcessSystem> system_;
    std::shared_ptr<sys::ManualPathSource> path_;
    std::shared_ptr<TestService> service_;
};

}  // namespace proxytest

#pragma once
// A proxy service whose start, stop and configuration push are the real ones, on the
// in-process network extension and the manual clock, with helpers to save settings, answer
// provider messages and read what the service logged.

#include <string>
#include <vector>

#include "ProxyServiceFixture.h"
#include "model/QMSLog.h"
#include "platform/foundation/PropertyList.h"
#include "proxyconfig/QMSProviderMessages.h"
#include "proxyconfig/QMSProxySettings.h"

namespace proxytest {

class LiveService : public TestService {
public:
    void startManager() override { QMSProxyService::startManager(); }
    void stopWithCompletion(ErrorCompletion completion) override { QMSProxyService::stopWithCompletion(std::move(completion)); }
    void refreshPendingConfiguration() override { QMSProxyService::refreshPendingConfiguration(); }

    using QMSProxyService::appliedConfigurationRevision_;
    using QMSProxyService::configurationRefreshAttempt_;
    using QMSProxyService::configurationRefreshFailures_;
    using QMSProxyService::configurationRefreshInProgress_;
    using QMSProxyService::extensionVersionMismatch_;
    using QMSProxyService::networkHealthGeneration_;
    using QMSProxyService::reinitializing_;
    using QMSProxyService::shutdownCompletion_;
    using QMSProxyService::stopping_;
};

// The outcome of one completion: unset until it was called.
using Outcome = std::optional<std::optional<foundation::Error>>;

class LiveServiceTest : public ProxyServiceTest {
protected:
    void SetUp() override {
        ProxyServiceTest::SetUp();
        auto entries = QMSRecentLogEntries();
        if (!entries.empty()) logBaseline_ = entries.back();
    }

    // A started live service with the extension enabled.
    std::shared_ptr<LiveService> live() {
        auto service = std::make_shared<LiveService>();
        service_ = service;
        service->init();
        drain();
        service->extensionState_ = QMSProxyExtensionStateEnabled;
        return service;
    }

    // A service with the extension installed but disabled, started: the start waits for the
    // user's approval of the extension; started is set when that start completes.
    std::shared_ptr<LiveService> startAwaitingApproval(Outcome &started) {
        save(settings());
        auto service = live();
        service->extensionState_ = QMSProxyExtensionStateInstalledDisabled;
        netext::InProcessSystem::RequestScript approval;
        approval.needsApproval = true;
        system_->setActivationScript(approval);
        service->startWithCompletion(record(started));
        EXPECT_TRUE(pumpUntil([&] { return service->statusText() == "Waiting for the system extension to be approved."; }));
        return service;
    }

    // A service whose cleanup guardian is ready, so a DNS set-up that needs the DNS proxy goes on
    // without waiting for it on the manual clock.
    std::shared_ptr<LiveService> liveWithReadyGuardian() {
        auto service = live();
        EXPECT_FALSE(service->ensureOwnerServer());
        EXPECT_TRUE(pumpUntil([&] { return service->networkCleanupGuardianReady_; }, 10));
        return service;
    }

    // Ends the current service and its guardian (for tests that run several services in turn).
    void dropService() {
        if (service_ && service_->networkCleanupGuardian_ && service_->networkCleanupGuardian_->isRunning()) {
            service_->networkCleanupGuardian_->kill();
            service_->networkCleanupGuardian_->waitUntilExit(5);
        }
        service_.reset();
        drain();
    }

    static foundation::Dictionary settings(foundation::Dictionary extra = {}) {
        foundation::Dictionary d = QMSProxyConfiguration::emptyConfiguration();
        d.set(proxykeys::kEnabled, false);
        d.set(proxykeys::kDefaultAction, std::string(kProxyActionDirect));
        d.set(proxykeys::kDNSMode, std::string(kDNSModeAutomatic));
        for (const auto &key : extra.keys()) d.set(key, extra[key]);
        return d;
    }
    static void save(const foundation::Dictionary &document) {
        auto saved = QMSProxyConfiguration::save(document);
        ASSERT_TRUE(saved.ok()) << saved.error().localizedDescription();
    }
    static foundation::Dictionary stored() { return QMSProxyConfiguration::load().value_or(foundation::Dictionary{}); }

    QMSProxyService::ErrorCompletion record(Outcome &outcome) {
        return [&outcome](std::optional<foundation::Error> e) { outcome = e; };
    }
    size_t ops(const std::string &op) const {
        auto all = system_->operations();
        return size_t(std::count(all.begin(), all.end(), op));
    }
    // Log lines of this test containing text.
    size_t logged(const std::string &text) const {
        auto entries = QMSRecentLogEntries();
        size_t first = 0;
        if (logBaseline_)
            for (size_t i = entries.size(); i-- > 0;)
                if (entries[i] == *logBaseline_) {
                    first = i + 1;
                    break;
                }
        size_t n = 0;
        for (size_t i = first; i < entries.size(); ++i)
            if (entries[i].string("message").find(text) != std::string::npos) ++n;
        return n;
    }
    // The transparent proxy records that are ours.
    std::vector<foundation::Dictionary> ownedRecords() const {
        std::vector<foundation::Dictionary> out;
        for (const auto &r : system_->transparentProxyRecords()) {
            const foundation::Dictionary *p = r.dictionary("protocol");
            if (p && p->string("providerBundleIdentifier") == QMSProxyExtensionBundleIdentifier) out.push_back(r);
        }
        return out;
    }

    static std::optional<foundation::Dictionary> decode(const foundation::Data &data) {
        auto v = foundation::readPropertyList(data);
        if (!v || !v->asDictionary()) return std::nullopt;
        return *v->asDictionary();
    }
    static foundation::Data encode(const foundation::Dictionary &d) {
        return *foundation::writePropertyList(foundation::Value(d), foundation::PropertyListFormat::Binary);
    }

    std::optional<LogEntry> logBaseline_;
};

}  // namespace proxytest

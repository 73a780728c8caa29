// The service's state: network path and wake recovery, the reconcile pass and the status line.

#include "ProxyServiceFixture.h"

#include "model/QMSLog.h"
#include "platform/system/Workspace.h"
#include "proxyconfig/QMSProxySettings.h"

using foundation::Dictionary;
using netext::VPNStatus;
using namespace proxytest;

namespace {

// Interface index and name are fixed, so two paths built here differ in their signature only by
// gateway and status. Tests change the gateway text to stand for a move to another network.
sys::NetworkPath pathWith(std::string gateway, sys::PathStatus status = sys::PathStatus::Satisfied) {
    return sys::NetworkPath{status, {{2, "eth0"}}, {std::move(gateway)}};
}

// Searches by substring, so a test can name just the stable part of a line. A match shows that the
// text is somewhere in the recent entries, not when or how often it was written.
bool wasLogged(const std::string &text) {
    for (const auto &e : QMSRecentLogEntries())
        if (e.string("message").find(text) != std::string::npos) return true;
    return false;
}

class ProxyServiceStateTest : public ProxyServiceTest {};

}  // namespace

TEST_F(ProxyServiceStateTest, PathSignatureSortsStatusInterfacesAndGateways) {
    // The interfaces are given out of order on purpose. The expected text has a gateway before the
    // interfaces and another after them, so the parts are ordered as plain strings in one list,
    // not grouped by kind. The same network reported in another order therefore gives the same
    // signature and no recovery.
    sys::NetworkPath path{sys::PathStatus::Satisfied, {{3, "wlan0"}, {2, "eth0"}}, {"192.168.1.1", "fe80::1"}};
    EXPECT_EQ(QMSProxyService::networkPathSignature(path), "1|192.168.1.1|2:eth0|3:wlan0|fe80::1");
}

TEST_F(ProxyServiceStateTest, ChangedPathRecoversOnceTwoSecondsLater) {
    system_->addTransparentProxyManager(ownedProtocol(), true, VPNStatus::Connected);
    auto service = start();
    ASSERT_TRUE(service->manager_);
    // Reads the live counter at each call. This test takes one step of the revision as one
    // completed recovery.
    auto recoveries = [&] { return service->configurationRefreshRevision_; };

    // The first update only records the signature.
    path_->post(pathWith("10.0.0.1"));
    drain();
    // Three seconds is past the 2 s delay, so a count of 0 afterwards means no recovery was
    // scheduled, not that one is still waiting.
    advance(3);
    EXPECT_TRUE(service->networkPathSignature_.has_value());
    EXPECT_EQ(recoveries(), 0u);

    // A changed, satisfied path recovers 2 s later.
    service->dnsSettingsSnapshot_ = Dictionary{{"mode", "none"}};
    path_->post(pathWith("10.0.0.2"));
    drain();
    // 1.5 s and then 0.6 s put the checks on both sides of the deadline: nothing at 1.5 s, one
    // recovery by 2.1 s.
    advance(1.5);
    EXPECT_EQ(recoveries(), 0u);
    advance(0.6);
    EXPECT_EQ(recoveries(), 1u);
    // The snapshot planted before the change must be gone, so DNS settings remembered from the old
    // network do not outlive the recovery.
    EXPECT_FALSE(service->dnsSettingsSnapshot_.has_value());

    // Two changes within 2 s recover once.
    path_->post(pathWith("10.0.0.3"));
    drain();
    advance(1);
    path_->post(pathWith("10.0.0.4"));
    drain();
    // This is now 2.5 s after the first change but only 1.5 s after the second. A count still at 1
    // shows that the second change restarted the delay instead of letting the first one run out.
    advance(1.5);
    EXPECT_EQ(recoveries(), 1u);
    advance(5);
    EXPECT_EQ(recoveries(), 2u);

    // An unsatisfied path is recorded without recovery; the way back is a change.
    path_->post(sys::NetworkPath{sys::PathStatus::Unsatisfied, {}, {}});
    drain();
    advance(3);
    EXPECT_EQ(recoveries(), 2u);
    // The gateway is the same as before the outage. It counts as a change only because the
    // unsatisfied path replaced the stored signature; if that path were ignored, coming back to
    // the same network would start no recovery.
    path_->post(pathWith("10.0.0.4"));
    drain();
    advance(3);
    EXPECT_EQ(recoveries(), 3u);
}

TEST_F(ProxyServiceStateTest, WakeRecoversOnceTwoSecondsLater) {
    system_->addTransparentProxyManager(ownedProtocol(), true, VPNStatus::Connected);
    auto service = start();
    double suspended = 50;
    // The source reads the local variable by reference, so adding to it is enough to imitate time
    // spent asleep.
    sys::Workspace::setSuspendedTimeSourceForTesting([&] { return suspended; });
    // Runs once with the new source before the revision is read, so the two wakes below are
    // measured from 50 s and not from whatever the real clock gave.
    sys::Workspace::checkForWake();
    std::uint64_t before = service->networkRecoveryRevision_;
    suspended += 30;
    sys::Workspace::checkForWake();
    // Waiting for the first wake to arrive before causing the second keeps them as two separate
    // events. This revision rises for each wake, while the refresh revision checked below rises
    // only when the delayed recovery runs.
    ASSERT_TRUE(pumpUntil([&] { return service->networkRecoveryRevision_ == before + 1; }));
    suspended += 30;
    sys::Workspace::checkForWake();
    ASSERT_TRUE(pumpUntil([&] { return service->networkRecoveryRevision_ == before + 2; }));
    advance(1.9);
    EXPECT_EQ(service->configurationRefreshRevision_, 0u);
    advance(0.2);
    EXPECT_EQ(service->configurationRefreshRevision_, 1u);
    // Four more seconds would reveal a second recovery left over from the first wake; two wakes
    // must end in one refresh.
    advance(4);
    EXPECT_EQ(service->configurationRefreshRevision_, 1u);
    // The installed source refers to a local of this test, so it must not stay in place once that
    // variable is gone.
    sys::Workspace::setSuspendedTimeSourceForTesting(nullptr);
}

TEST_F(ProxyServiceStateTest, ManagerSelection) {
    struct Case {
        std::vector<std::pair<bool, VPNStatus>> managers;  // owned?, status
        int owned;                                         // index from ownedManagerFromManagers, -1 none
        int reconciled;                                    // index the reconcile pass selects, -1 none
    };
    // The two choices differ in the fourth and fifth cases. For Connected, Reasserting,
    // Disconnected the static choice takes index 0 and the reconcile pass index 1; for
    // Disconnected, Disconnecting it is again 0 and 1. In these cases the pass puts a manager in
    // transition before a settled one, while the static choice takes a connected one and otherwise
    // the first owned. A foreign manager is passed over even when it is connected.
    const std::vector<Case> cases = {
        {{{true, VPNStatus::Disconnected}, {true, VPNStatus::Connected}}, 1, 1},
        {{{true, VPNStatus::Disconnected}, {true, VPNStatus::Disconnected}}, 0, 0},
        {{{false, VPNStatus::Connected}, {true, VPNStatus::Disconnected}}, 1, 1},
        {{{true, VPNStatus::Connected}, {true, VPNStatus::Reasserting}, {true, VPNStatus::Disconnected}}, 0, 1},
        {{{true, VPNStatus::Disconnected}, {true, VPNStatus::Disconnecting}}, 0, 1},
        {{{false, VPNStatus::Connected}}, -1, -1},
    };
    for (size_t c = 0; c < cases.size(); ++c) {
        SCOPED_TRACE("case " + std::to_string(c));
        // A new system for each case keeps managers of the previous case out of the list; the ids
        // collected below then line up with the indexes in the table.
        system_ = netext::InProcessSystem::install();
        system_->setDNSProxyRecord(std::nullopt, false);
        std::vector<std::string> ids;
        for (auto &[owned, status] : cases[c].managers)
            ids.push_back(system_->addTransparentProxyManager(owned ? ownedProtocol() : otherProtocol(), true, status));
        std::vector<QMSProxyService::ManagerRef> managers;
        bool loaded = false;
        // The answer comes through a callback that writes to these locals, so the list may be read
        // only after the wait below has seen the flag.
        netext::TransparentProxyManager::loadAllFromPreferences([&](auto list, auto) {
            managers = list;
            loaded = true;
        });
        ASSERT_TRUE(pumpUntil([&] { return loaded; }));
        auto chosen = QMSProxyService::ownedManagerFromManagers(managers);
        // A null choice and an expected -1 turn into the same text, so one comparison covers both
        // found and not found.
        EXPECT_EQ(chosen ? chosen->identifier() : "", cases[c].owned < 0 ? "" : ids[size_t(cases[c].owned)]);

        // The service loads the managers of the same system by itself, so its selection is tested
        // apart from the list fetched above.
        auto service = start();
        EXPECT_EQ(service->manager_ ? service->manager_->identifier() : "",
                  cases[c].reconciled < 0 ? "" : ids[size_t(cases[c].reconciled)]);
        service_.reset();
    }
}

TEST_F(ProxyServiceStateTest, OrphanOwnedDNSProxyIsDisabledAnotherProvidersIsNot) {
    netext::TunnelProviderProtocol dns = ownedProtocol();
    system_->setDNSProxyRecord(dns, true);
    system_->addTransparentProxyManager(ownedProtocol(), true, VPNStatus::Disconnected);
    auto service = start();
    // The flag drops when the pass ends; reading the DNS record earlier could see it before the
    // pass has acted.
    ASSERT_TRUE(pumpUntil([&] { return !service->networkHealthCheckInProgress_; }));
    EXPECT_FALSE(system_->dnsProxyRecord()->boolean("enabled"));
    EXPECT_EQ(service->dnsConfigurationOperations_, 0u);
    EXPECT_TRUE(wasLogged("Network recovery result=orphan_dns_disabled"));
    service_.reset();

    // The stopped tunnel from the first part is still there, so the owner of the DNS record is the
    // only condition that differs.
    system_->setDNSProxyRecord(otherProtocol(), true);
    service = start();
    ASSERT_TRUE(pumpUntil([&] { return !service->networkHealthCheckInProgress_; }));
    EXPECT_TRUE(system_->dnsProxyRecord()->boolean("enabled"));
    service_.reset();

    // While our tunnel is active the DNS proxy is not an orphan.
    system_->setDNSProxyRecord(dns, true);
    // Joins the stopped manager added at the top. One active owned tunnel is enough to keep the
    // DNS proxy enabled, even with a stopped one listed before it.
    system_->addTransparentProxyManager(ownedProtocol(), true, VPNStatus::Connected);
    service = start();
    ASSERT_TRUE(pumpUntil([&] { return !service->networkHealthCheckInProgress_; }));
    EXPECT_TRUE(system_->dnsProxyRecord()->boolean("enabled"));
}

TEST_F(ProxyServiceStateTest, AHeldLoadEndsThePassAfterEightSeconds) {
    system_->addTransparentProxyManager(ownedProtocol(), true, VPNStatus::Connected);
    // The hold must be in place before the service starts, since starting it begins the pass that
    // loads the managers.
    system_->hold("loadAll");
    auto service = start();
    EXPECT_TRUE(service->networkHealthCheckInProgress_);
    // 7.5 s and then 0.6 s put the checks on both sides of the 8 s limit. The pending refresh
    // waits for the pass to end, and a timeout counts as an end, so an unanswered load cannot
    // block it for good.
    advance(7.5);
    EXPECT_TRUE(service->networkHealthCheckInProgress_);
    EXPECT_EQ(service->count("refreshPendingConfiguration"), 0u);
    advance(0.6);
    EXPECT_FALSE(service->networkHealthCheckInProgress_);
    EXPECT_EQ(service->count("refreshPendingConfiguration"), 1u);
    EXPECT_TRUE(wasLogged("Network recovery phase=load_preferences result=timeout"));

    // The late answer belongs to an old pass and changes nothing.
    system_->releaseHeld("loadAll");
    drain();
    // The held answer carries an owned, connected manager, which a current pass would have
    // selected. Staying null shows that the answer was dropped.
    EXPECT_FALSE(service->manager_);
    EXPECT_FALSE(service->networkHealthCheckInProgress_);
}

TEST_F(ProxyServiceStateTest, StatusFollowsTheTunnelAndMirrorsEnabled) {
    std::string id = system_->addTransparentProxyManager(ownedProtocol(), true, VPNStatus::Disconnected);
    auto service = start();
    ASSERT_TRUE(service->manager_);
    EXPECT_EQ(service->statusText(), "Transparent Proxy is stopped.");

    system_->setStatus(id, VPNStatus::Connecting);
    drain();
    EXPECT_EQ(service->statusText(), "Transparent Proxy is starting.");
    EXPECT_FALSE(service->isRunning());

    int changes = 0;
    // Registered after the Connecting step was drained, so the count covers only what follows.
    auto token = foundation::NotificationCenter::defaultCenter().addObserver(
        QMSProxyServiceDidChangeNotification, service.get(), [&](const foundation::Notification &) { ++changes; });
    system_->setStatus(id, VPNStatus::Connected);
    drain();
    EXPECT_EQ(service->statusText(), "Transparent Proxy is running.");
    EXPECT_TRUE(service->isRunning());
    // Only a lower bound is checked, as one status change may post more than one notification.
    EXPECT_GE(changes, 1);
    // Loads the configuration again instead of asking the service, so the enabled value must have
    // been written where others can read it.
    EXPECT_TRUE(QMSBool(*QMSProxyConfiguration::load(), proxykeys::kEnabled));

    system_->setStatus(id, VPNStatus::Disconnected);
    drain();
    EXPECT_EQ(service->statusText(), "Transparent Proxy is stopped.");
    EXPECT_FALSE(QMSBool(*QMSProxyConfiguration::load(), proxykeys::kEnabled));

    // While shutting down nothing is published.
    service->shuttingDown_ = true;
    system_->setStatus(id, VPNStatus::Connected);
    drain();
    EXPECT_EQ(service->statusText(), "Transparent Proxy is stopped.");
}

namespace {

// A tunnel that ends on its own (the extension was killed, the helper refused) is said: in the
// notice the pane and the status menu show, at ERROR in the log, once per end; the notice goes
// when the proxy runs again.
TEST_F(ProxyServiceStateTest, AnUnexpectedEndIsSaidOnceAndGoesWhenTheProxyRunsAgain) {
    const std::string id = system_->addTransparentProxyManager(ownedProtocol(), true, VPNStatus::Connected);
    auto service = start();
    ASSERT_TRUE(service->manager_);
    EXPECT_EQ(service->proxyNotice(), "");

    // Asked to stop: nothing to say.
    system_->setStatus(id, VPNStatus::Disconnected);
    // The end carried no error, and that is what marks it as asked for: no notice and no count.
    drain();
    EXPECT_EQ(service->proxyNotice(), "");
    EXPECT_EQ(service->unexpectedStopCount(), 0u);

    // The tunnel has to run again first, so that the next Disconnected is a new end and not a
    // repeat of the last one.
    system_->setStatus(id, VPNStatus::Connected);
    drain();
    namespace why = netext::interception_reason;
    auto killed = netext::interceptionError(netext::kVPNErrorDomain, netext::kVPNErrorConnectionFailed, why::kExtensionSignal, "9",
                                            "The proxy extension ended unexpectedly (signal 9).");
    system_->setStatus(id, VPNStatus::Disconnected, killed);
    drain();
    EXPECT_EQ(service->proxyNotice(), "The proxy extension ended unexpectedly (signal 9).");
    EXPECT_EQ(service->unexpectedStopCount(), 1u);
    EXPECT_TRUE(wasLogged("Transparent Proxy event=unexpected_stop reason=extensionSignal"));
    // Other notifications of the same end do not count it again.
    service->proxyStatusDidChange();
    drain();
    EXPECT_EQ(service->unexpectedStopCount(), 1u);

    // Another account's interception runs: its name is in the words.
    auto busy = netext::interceptionError(netext::kVPNErrorDomain, netext::kVPNErrorConnectionFailed, why::kBusy, "bob", "busy");
    // Passing through Connecting makes the following end a new one, so the count goes from 1 to 2.
    // It also shows that a start which never reached Connected is reported too.
    system_->setStatus(id, VPNStatus::Connecting);
    system_->setStatus(id, VPNStatus::Disconnected, busy);
    drain();
    EXPECT_EQ(service->unexpectedStopCount(), 2u);
    // The words are built from the reason and its detail, bob; the error's own message, busy, does
    // not appear. The signal case above showed text equal to its message.
    EXPECT_EQ(service->proxyNotice(),
              "Interception is already on for another account on this computer (bob); only one account can intercept at a time.");

    // A killed helper is named as what ended, the extension as what went with it.
    auto helperKilled = netext::interceptionError(netext::kVPNErrorDomain, netext::kVPNErrorConnectionFailed, why::kHelperSignal, "9",
                                                  "English");
    system_->setStatus(id, VPNStatus::Connecting);
    system_->setStatus(id, VPNStatus::Disconnected, helperKilled);
    drain();
    EXPECT_EQ(service->unexpectedStopCount(), 3u);
    // Again composed from the reason and the detail 9, not taken from the message passed with the
    // error.
    EXPECT_EQ(service->proxyNotice(), "The interception helper ended unexpectedly (signal 9); the proxy extension ended with it.");
    EXPECT_TRUE(wasLogged("Transparent Proxy event=unexpected_stop reason=helperSignal"));

    system_->setStatus(id, VPNStatus::Connected);
    drain();
    EXPECT_EQ(service->proxyNotice(), "");
}

}  // namespace

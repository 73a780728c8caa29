// Taking the proxy down when the application quits.

#include <cerrno>

#include "LiveServiceFixture.h"
#include "platform/netext/BrokerClient.h"

using foundation::Dictionary;
using foundation::Error;
using netext::VPNStatus;
using namespace proxytest;

namespace {

// Drives the shutdown at application quit against the in-process network extension and judges it
// by what it leaves behind: the manager and DNS records, the stored settings, the log and the flag
// that the next launch reads. Operations of system_ are held, failed or counted to place the quit
// at a chosen moment. Retries run on a manual clock, so a test moves them along with advance(),
// while pumpUntil waits for work that needs no clock step. The flag helpers keep an absent flag
// apart from a stored false, because a failed shutdown is expected to leave no flag.
class ProxyServiceShutdownTest : public LiveServiceTest {
protected:
    static std::optional<foundation::Value> restoreFlag() {
        return foundation::UserDefaults::standard().object(QMSProxyRestoreRunningAfterQuitKey);
    }
    // An absent flag, or one of another type, matches neither true nor false. So
    // restoreFlagIs(false) also proves that a bool was written.
    static bool restoreFlagIs(bool value) {
        auto flag = restoreFlag();
        return flag && flag->isBool() && flag->boolValue() == value;
    }
};

}  // namespace

TEST_F(ProxyServiceShutdownTest, ConnectedProxyIsDisabledAndRecordedForTheNextLaunch) {
    save(settings({{proxykeys::kEnabled, true}}));
    std::string id = system_->addTransparentProxyManager(ownedProtocol(), true, VPNStatus::Connected);
    netext::TunnelProviderProtocol dnsProtocol = ownedProtocol();
    // The DNS proxy starts out enabled, so finding it off at the end shows that the shutdown
    // turned it off.
    system_->setDNSProxyRecord(dnsProtocol, true);
    auto service = live();
    ASSERT_TRUE(service->manager_);
    Outcome result;
    service->shutdownForApplicationTerminationWithCompletion(record(result));
    ASSERT_TRUE(pumpUntil([&] { return result.has_value(); }));
    EXPECT_FALSE(*result);
    drain();
    EXPECT_FALSE(system_->record(id)->boolean("enabled"));
    EXPECT_EQ(system_->status(id), VPNStatus::Disconnected);
    EXPECT_FALSE(system_->dnsProxyRecord()->boolean("enabled"));
    // The two records part here: the stored setting goes off together with the proxy, and the flag
    // alone remembers that it had been running.
    EXPECT_TRUE(restoreFlagIs(true));
    EXPECT_FALSE(QMSBool(stored(), proxykeys::kEnabled));
    EXPECT_EQ(service->statusText(), "Transparent Proxy is stopped.");
    EXPECT_FALSE(service->isRunning());
    // The shutting-down state outlasts a successful shutdown; the refused start below depends on
    // it.
    EXPECT_TRUE(service->isShuttingDown());
    EXPECT_EQ(logged("Transparent Proxy event=application_shutdown restore_next_launch=running"), 1u);

    // The service stays down: a start is refused.
    Outcome start;
    service->startWithCompletion(record(start));
    ASSERT_TRUE(start && *start);
    EXPECT_EQ((*start)->code, foundation::kUserCancelledError);
}

TEST_F(ProxyServiceShutdownTest, StoppedProxyRecordsStoppedAfterOneVerification) {
    save(settings());
    // Set to the opposite of the expected result, so a shutdown that wrote nothing would fail the
    // check for false.
    foundation::UserDefaults::standard().set(QMSProxyRestoreRunningAfterQuitKey, true);
    auto service = live();
    // Forgets what live() did, so that the counts below belong to the shutdown.
    system_->clearOperations();
    Outcome result;
    service->shutdownForApplicationTerminationWithCompletion(record(result));
    ASSERT_TRUE(pumpUntil([&] { return result.has_value(); }));
    EXPECT_FALSE(*result);
    EXPECT_TRUE(restoreFlagIs(false));
    EXPECT_EQ(ops("loadAll"), 2u);  // the attempt and one verification
    EXPECT_EQ(ops("save"), 0u);
}

TEST_F(ProxyServiceShutdownTest, QuitDuringAStartRecordsRunning) {
    save(settings());
    auto service = live();
    // The held load is the one between the manager's save and the tunnel start. The owned record
    // is therefore already saved as enabled when the quit arrives.
    system_->hold("load");
    Outcome started;
    service->startWithCompletion(record(started));
    ASSERT_TRUE(pumpUntil([&] { return system_->heldCount("load") == 1; }));
    Outcome result;
    service->shutdownForApplicationTerminationWithCompletion(record(result));
    drain();
    advance(0.5);
    EXPECT_FALSE(result);  // the start still runs
    system_->releaseHeld("load");
    ASSERT_TRUE(pumpUntil([&] { return started.has_value(); }));
    EXPECT_FALSE(*started);  // a start ended by the shutdown ends quietly
    // Gives the shutdown up to 8 x 0.25 = 2 s of manual time to notice that the start has ended.
    for (int i = 0; i < 8 && !result; ++i) advance(0.25);
    ASSERT_TRUE(result);
    EXPECT_FALSE(*result);
    // The flag records that the proxy was wanted, not that a tunnel was up: the start was cut
    // short before its tunnel step.
    EXPECT_TRUE(restoreFlagIs(true));
    EXPECT_EQ(ops("startTunnel"), 0u);
    EXPECT_FALSE(ownedRecords()[0].boolean("enabled"));
}

// Nobody approves the extension once the user quits: the waiting start ends quietly and the quit
// goes on at once; an approval that comes after all starts nothing.
TEST_F(ProxyServiceShutdownTest, QuitWhileAStartWaitsForTheExtensionsApproval) {
    Outcome started;
    auto service = startAwaitingApproval(started);
    // A failed check inside a helper does not end the test that called it, so the test stops here
    // itself.
    ASSERT_FALSE(HasFailure());
    Outcome result;
    service->shutdownForApplicationTerminationWithCompletion(record(result));
    ASSERT_TRUE(pumpUntil([&] { return result.has_value(); }));
    EXPECT_FALSE(*result);
    ASSERT_TRUE(started.has_value());
    EXPECT_FALSE(*started);
    EXPECT_TRUE(restoreFlagIs(true));
    ASSERT_TRUE(netext::SystemExtensionManager::approvePendingRequests(QMSProxyExtensionBundleIdentifier).ok());
    drain();
    EXPECT_EQ(ops("startTunnel"), 0u);
    EXPECT_TRUE(ownedRecords().empty());
}

// A DNS set-up still under way (its save held) keeps the verification from passing, however
// clean the managers look; once it has answered, the next attempt sets the DNS proxy back.
TEST_F(ProxyServiceShutdownTest, VerificationWaitsForTheDNSSetUpsInProgress) {
    save(settings());
    auto service = liveWithReadyGuardian();
    system_->hold("saveDNS");
    Outcome dnsSetUp;
    // Called directly rather than through a start, so the pending DNS save is the one thing left
    // for the shutdown to wait for.
    service->configureDNSForConfiguration(settings({{proxykeys::kDNSMode, std::string(kDNSModeNone)}}), record(dnsSetUp));
    ASSERT_TRUE(pumpUntil([&] { return system_->heldCount("saveDNS") == 1; }, 10));
    Outcome result;
    service->shutdownForApplicationTerminationWithCompletion(record(result));
    drain();
    advance(3.0);
    EXPECT_FALSE(result);
    EXPECT_GE(ops("loadAll"), 6u);  // the attempt and its verification, repeated
    system_->releaseHeld("saveDNS");
    drain();
    ASSERT_TRUE(dnsSetUp.has_value());
    for (int i = 0; i < 8 && !result; ++i) advance(0.25);
    ASSERT_TRUE(result);
    EXPECT_FALSE(*result);
    ASSERT_TRUE(system_->dnsProxyRecord());
    EXPECT_FALSE(system_->dnsProxyRecord()->boolean("enabled"));
}

TEST_F(ProxyServiceShutdownTest, ASlowDisconnectIsRetriedEveryQuarterSecond) {
    save(settings());
    // Disabled and still disconnecting: the tunnel takes 1 s to go down.
    std::string id = system_->addTransparentProxyManager(ownedProtocol(), false, VPNStatus::Disconnecting);
    auto service = live();
    system_->clearOperations();
    Outcome result;
    service->shutdownForApplicationTerminationWithCompletion(record(result));
    drain();
    EXPECT_EQ(ops("loadAll"), 2u);  // an attempt and its verification
    // The manager is already disabled, but its tunnel is not down yet, so a stop is still sent.
    EXPECT_EQ(ops("stopTunnel"), 1u);
    advance(0.2);
    EXPECT_EQ(ops("loadAll"), 2u);
    // 0.2 + 0.05 reaches the 0.25 s retry interval exactly; the check before it shows that nothing
    // ran early.
    advance(0.05);
    EXPECT_EQ(ops("loadAll"), 4u);  // the whole attempt again, stop included
    EXPECT_EQ(ops("stopTunnel"), 2u);
    advance(0.25);
    EXPECT_EQ(ops("loadAll"), 6u);
    EXPECT_EQ(logged("phase=waiting"), 0u);
    // Brings the total to 0.2 + 0.05 + 0.25 + 0.5 = 1.0 s, the elapsed time that the log line
    // reports.
    advance(0.5);
    EXPECT_FALSE(result);
    // Once the quit has waited a second, the log says what for.
    EXPECT_EQ(logged("phase=waiting elapsed_seconds=1.0 waiting_for=proxy_status_5"), 1u);
    system_->setStatus(id, VPNStatus::Disconnected);
    drain();
    advance(0.25);
    ASSERT_TRUE(result);
    EXPECT_FALSE(*result);
    EXPECT_TRUE(restoreFlagIs(false));
}

TEST_F(ProxyServiceShutdownTest, AnUnsavableManagerFailsAfterTwelveSeconds) {
    save(settings({{proxykeys::kEnabled, true}}));
    system_->addTransparentProxyManager(ownedProtocol(), true, VPNStatus::Disconnected);
    auto service = live();
    Error saveError = netext::vpnError(netext::kVPNErrorConfigurationReadWriteFailed, "cannot save");
    // At four attempts a second, twelve seconds hold about 48 saves. A hundred failures outlast
    // them, so no attempt gets through.
    for (int i = 0; i < 100; ++i) system_->failNext("save", saveError);
    Outcome result;
    service->shutdownForApplicationTerminationWithCompletion(record(result));
    advance(11.5);
    EXPECT_FALSE(result);
    EXPECT_GE(logged("phase=disable_proxy"), 20u);
    // Moves the clock to 12.5 s, past the twelve-second limit that 11.5 s had not reached.
    advance(1.0);
    ASSERT_TRUE(result && *result);
    // The caller gets the error that blocked the shutdown, not a general timeout.
    EXPECT_TRUE((*result)->is(saveError.domain, saveError.code));
    EXPECT_FALSE(restoreFlag());
    // Unlike a successful shutdown, a failed one lifts the shutting-down state, although the
    // service stays stopped.
    EXPECT_FALSE(service->isShuttingDown());
    EXPECT_FALSE(service->wantsRunning_);
    EXPECT_TRUE(service->stopping_);
    EXPECT_EQ(logged("Transparent Proxy event=application_shutdown result=error"), 1u);
}

// No broker listens and none may be started: nothing of ours can run, so the shutdown ends
// after its first load, without waiting on the (manual) clock for retries, and the quit goes on.
TEST_F(ProxyServiceShutdownTest, WithNoBrokerToReachTheShutdownEndsAtOnceAndTheQuitGoesOn) {
    save(settings({{proxykeys::kEnabled, true}}));
    auto service = live();
    // Launching is forbidden before the system goes away, so no call in between can bring up a new
    // broker.
    netext::BrokerClient::setLaunchAllowed(false);
    system_->uninstall();
    Outcome result;
    service->shutdownForApplicationTerminationWithCompletion(record(result));
    ASSERT_TRUE(pumpUntil([&] { return result.has_value(); }, 10));
    // The streamed text is evaluated only when the check fails, which is exactly when there is an
    // error to dereference.
    EXPECT_FALSE(*result) << (*result)->localizedDescription();
    EXPECT_EQ(logged("phase=load_proxy_preferences error_domain="), 1u);
    EXPECT_EQ(logged("broker=unreachable result=nothing_to_stop reason=The broker is unavailable"), 1u);
    // The setting said enabled, yet stopped is recorded: with no broker, nothing was running that
    // a launch could restore.
    EXPECT_TRUE(restoreFlagIs(false));
    EXPECT_FALSE(QMSBool(stored(), proxykeys::kEnabled));
    EXPECT_EQ(logged("Transparent Proxy event=application_shutdown result=error"), 0u);
}

TEST_F(ProxyServiceShutdownTest, ASecondQuitIsCancelledAtOnce) {
    save(settings());
    auto service = live();
    // Keeps the first shutdown in its manager load, so the second request surely finds it
    // unfinished.
    system_->hold("loadAll");
    std::vector<std::string> order;
    service->shutdownForApplicationTerminationWithCompletion([&](std::optional<Error> e) { order.push_back(e ? "first error" : "first"); });
    drain();
    service->shutdownForApplicationTerminationWithCompletion(
        [&](std::optional<Error> e) { order.push_back(e && e->code == foundation::kUserCancelledError ? "second cancelled" : "second"); });
    drain();
    EXPECT_EQ(order, (std::vector<std::string>{"second cancelled"}));
    system_->releaseHeld("loadAll");
    ASSERT_TRUE(pumpUntil([&] { return order.size() == 2; }));
    // The second request neither replaced nor failed the first one's completion, which still ends
    // without an error.
    EXPECT_EQ(order, (std::vector<std::string>{"second cancelled", "first"}));
}

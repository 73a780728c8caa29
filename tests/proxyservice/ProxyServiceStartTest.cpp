// Starting, stopping and restoring the transparent proxy on the in-process network extension.

#include <cerrno>
#include <fstream>

#include "LiveServiceFixture.h"

using foundation::Dictionary;
using foundation::Error;
using netext::InProcessSystem;
using netext::VPNStatus;
using namespace proxytest;

namespace {

// An Outcome has three states: no completion yet, completed without an error, and completed with
// one. This is true just for the last, with the Cocoa user-cancelled error, so a callback that is
// still pending does not pass as cancelled.
bool isCancelled(const Outcome &o) { return o && *o && (*o)->is(foundation::kCocoaErrorDomain, foundation::kUserCancelledError); }

// Runs starts, stops and restores and checks which one wins when they overlap. A start loads the
// managers, saves the owned one as enabled, reloads it and then starts the tunnel, with the DNS
// proxy set up before the tunnel. A test holds or fails one of these named operations, makes
// another call in the gap and then releases the held step. The Outcome of each call shows what its
// caller learned, while the operation counts and the records show what really happened. An
// overtaken start reports its end when its pending step has answered, not when the stop completes.
class ProxyServiceStartTest : public LiveServiceTest {};

}  // namespace

TEST_F(ProxyServiceStartTest, StartSavesTheOwnedManagerAndStartsTheTunnelWithOptions) {
    save(settings());
    auto service = live();
    Outcome result;
    service->startWithCompletion(record(result));
    ASSERT_TRUE(pumpUntil([&] { return result.has_value(); }));
    EXPECT_FALSE(*result);
    drain();

    auto records = ownedRecords();
    ASSERT_EQ(records.size(), 1u);
    // The manager must be saved as enabled, not merely created; the stop tests rely on the same
    // field going back to false.
    EXPECT_TRUE(records[0].boolean("enabled"));
    EXPECT_EQ(records[0].string("localizedDescription"), "Tallowgate Transparent Proxy");
    const Dictionary &protocol = *records[0].dictionary("protocol");
    EXPECT_EQ(protocol.string("serverAddress"), "Tallowgate");
    const Dictionary *provider = protocol.dictionary("providerConfiguration");
    ASSERT_TRUE(provider);
    // The endpoint's value is not fixed by the test, so its presence is what counts.
    EXPECT_FALSE(provider->string("ownerEndpoint").empty());
    EXPECT_TRUE(provider->dictionary("configuration"));
    ASSERT_TRUE(system_->lastStartOptions());
    // The start options are kept apart from the saved protocol, so they are checked on their own.
    EXPECT_TRUE(system_->lastStartOptions()->boolean("preferProtocolConfiguration"));

    EXPECT_EQ(service->statusText(), "Transparent Proxy is running.");
    EXPECT_TRUE(service->isRunning());
    EXPECT_TRUE(QMSBool(stored(), proxykeys::kEnabled));
    // A second start reuses the owned manager.
    Outcome again;
    service->startWithCompletion(record(again));
    ASSERT_TRUE(pumpUntil([&] { return again.has_value(); }));
    EXPECT_EQ(ownedRecords().size(), 1u);
}

TEST_F(ProxyServiceStartTest, TwoQuickStartsMakeOneTunnelStartAndCompleteInCallOrder) {
    save(settings());
    auto service = live();
    std::vector<std::string> order;
    service->startWithCompletion([&](std::optional<Error> e) { order.push_back(e ? "first error" : "first"); });
    // Made before the queue is pumped, so it finds the first start unfinished and joins it. One
    // tunnel start then answers both callers, the earlier one first.
    service->startWithCompletion([&](std::optional<Error> e) { order.push_back(e ? "second error" : "second"); });
    ASSERT_TRUE(pumpUntil([&] { return order.size() == 2; }));
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(ops("startTunnel"), 1u);
}

TEST_F(ProxyServiceStartTest, StartDuringAHealthPassWaitsForItsEnd) {
    save(settings());
    auto service = live();

    // The pass ends after 0.3 s: the start goes on, 50 ms steps later.
    service->networkHealthCheckInProgress_ = true;
    Outcome result;
    service->startWithCompletion(record(result));
    advance(0.3);
    EXPECT_FALSE(result);
    // A waiting start must not have touched the tunnel yet.
    EXPECT_EQ(ops("startTunnel"), 0u);
    service->networkHealthCheckInProgress_ = false;
    // One polling step of 50 ms is enough for the start to see that the pass has ended.
    advance(0.05);
    ASSERT_TRUE(pumpUntil([&] { return result.has_value(); }));
    EXPECT_FALSE(*result);
    EXPECT_EQ(ops("startTunnel"), 1u);

    // A stop meanwhile cancels the waiting start.
    service->networkHealthCheckInProgress_ = true;
    // Clears the outcome of the earlier start, which would otherwise satisfy the checks at once.
    result.reset();
    service->startWithCompletion(record(result));
    Outcome stopped;
    // The pass is still marked as running here, so it is the stop, not the end of the pass, that
    // completes the start.
    service->stopWithCompletion(record(stopped));
    advance(0.1);
    EXPECT_TRUE(isCancelled(result));

    // A pass that never ends (its own 8 s timer does not end it): ETIMEDOUT after 9 s.
    ++service->networkHealthGeneration_;
    result.reset();
    // The in-progress mark is still set from the cancelled start above, so this start waits too,
    // with nobody to stop it.
    service->startWithCompletion(record(result));
    advance(8.9);
    EXPECT_FALSE(result);
    // 8.9 + 0.2 = 9.1 s: the two steps lie on either side of the nine-second limit.
    advance(0.2);
    ASSERT_TRUE(result && *result);
    EXPECT_TRUE((*result)->is(foundation::kPOSIXErrorDomain, ETIMEDOUT));
    // Still the one tunnel start from the first part; neither the cancelled nor the timed-out
    // start added another.
    EXPECT_EQ(ops("startTunnel"), 1u);
}

TEST_F(ProxyServiceStartTest, RefusedStartsCompleteAtOnceAndSaveNothing) {
    struct Case {
        const char *name;
        // Runs after the service is live, so each case spoils a service that came up with valid
        // settings.
        std::function<void(LiveService &)> arrange;
        const char *domain;
        long code;
        // Null where the text is not checked; domain and code are compared in each case.
        const char *message;
    };
    const Case cases[] = {
        // Stored by an older version: the validator refuses it before the empty proxy list is seen.
        {"PROXY default without proxies",
         [](LiveService &) {
             // Writes straight to the settings suite, past the fixture's save(), and synchronizes
             // so that the start reads the new document.
             auto &suite = foundation::UserDefaults::suite(QMSProxyAppGroupIdentifier);
             suite.set(QMSProxyConfigurationKey, settings({{proxykeys::kDefaultAction, std::string(kProxyActionProxy)}}));
             ASSERT_TRUE(suite.synchronize().ok());
         },
         "QMSProxyService", 1, "Invalid default rule."},
        {"unloadable document",
         [](LiveService &) {
             // A file where the application-group container should be.
             std::string container = *QMSProxyConfiguration::groupContainerPath();
             // The folder has to go first, because a file cannot be created under the name of an
             // existing directory.
             std::filesystem::remove_all(container);
             std::ofstream(container) << "not a folder";
         },
         "QMSProxyService", 1, "The shared settings folder is unavailable. Check that ~/.local/share can be written."},
        {"version mismatch", [](LiveService &s) { s.extensionVersionMismatch_ = true; }, "QMSProxyService", 8, nullptr},
        {"maintenance running", [](LiveService &s) { s.reinitializing_ = true; }, "QMSProxyService", 4, nullptr},
        {"activation pending",
         [](LiveService &s) {
             // The request is created here but not submitted: that the service holds one is enough
             // to count as an activation under way.
             s.activationRequest_ = netext::SystemExtensionRequest::activationRequest(QMSProxyExtensionBundleIdentifier,
                                                                                      foundation::DispatchQueue::main());
         },
         "QMSProxyService", 2, "Transparent Proxy is starting."},
        {"shutting down", [](LiveService &s) { s.shuttingDown_ = true; }, foundation::kCocoaErrorDomain, 3072, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string container = foundation::paths::groupContainer(QMSProxyAppGroupIdentifier);
        // The unloadable-document case leaves a plain file at this path. It must be removed before
        // the folder can be made again, and save() needs the folder.
        if (!std::filesystem::is_directory(container)) std::filesystem::remove(container);
        std::filesystem::create_directories(foundation::paths::groupContainer(QMSProxyAppGroupIdentifier));
        save(settings());
        auto service = live();
        c.arrange(*service);
        // Comes after live() and the arrangement, so any save or tunnel start counted below was
        // made by the refused start.
        system_->clearOperations();
        Outcome result;
        service->startWithCompletion(record(result));
        // Nothing is pumped between the call and this check, so the completion must have run
        // inside the call itself.
        ASSERT_TRUE(result && *result);  // at once
        EXPECT_EQ((*result)->domain, c.domain);
        EXPECT_EQ((*result)->code, c.code);
        if (c.message) { EXPECT_EQ((*result)->localizedDescription(), c.message); }
        // A refusal must not leave the service marked as starting.
        EXPECT_FALSE(service->startingManager_);
        drain();
        EXPECT_EQ(ops("save"), 0u);
        EXPECT_EQ(ops("startTunnel"), 0u);
        EXPECT_EQ(service->statusText(), "Transparent Proxy is stopped.");
        // Takes back the states set by the arrangements before the service is dropped and the next
        // case begins.
        service->shuttingDown_ = false;
        service->activationRequest_.reset();
        dropService();
    }
}

TEST_F(ProxyServiceStartTest, ExtensionNotEnabledIsActivatedBeforeTheStart) {
    Outcome result;
    auto service = startAwaitingApproval(result);
    ASSERT_FALSE(HasFailure());
    // Without the approval the start stays parked ahead of its tunnel step.
    EXPECT_EQ(ops("startTunnel"), 0u);
    ASSERT_TRUE(netext::SystemExtensionManager::approvePendingRequests(QMSProxyExtensionBundleIdentifier).ok());
    ASSERT_TRUE(pumpUntil([&] { return result.has_value(); }));
    EXPECT_FALSE(*result);
    EXPECT_EQ(ops("startTunnel"), 1u);
}

// A stop while the start waits for the extension's approval overtakes it: the later activation
// must not report the start a success.
TEST_F(ProxyServiceStartTest, StopWhileTheExtensionAwaitsApprovalCancelsTheStart) {
    Outcome started;
    auto service = startAwaitingApproval(started);
    ASSERT_FALSE(HasFailure());
    Outcome stopped;
    service->stopWithCompletion(record(stopped));
    ASSERT_TRUE(pumpUntil([&] { return stopped.has_value(); }));
    // The stop has completed, but the start's caller has heard nothing yet: its completion waits
    // for the activation to answer.
    EXPECT_FALSE(started.has_value());
    ASSERT_TRUE(netext::SystemExtensionManager::approvePendingRequests(QMSProxyExtensionBundleIdentifier).ok());
    ASSERT_TRUE(pumpUntil([&] { return started.has_value(); }));
    EXPECT_TRUE(isCancelled(started));
    drain();
    EXPECT_EQ(ops("startTunnel"), 0u);
    EXPECT_FALSE(service->wantsRunning_);
    EXPECT_EQ(service->statusText(), "Transparent Proxy is stopped.");
}

// Start, stop, start: the second start takes over the first, still under way, whether it waits
// for the extension's approval or is between its manager steps. Both callers learn that the proxy
// started, and it started once.
TEST_F(ProxyServiceStartTest, AStartAfterAStopTakesOverTheStartStillUnderWay) {
    // Both pauses must give the same result, so the same stop and second start run once for each.
    for (const bool awaitingApproval : {true, false}) {
        SCOPED_TRACE(awaitingApproval ? "awaiting approval" : "between the manager save and the tunnel start");
        // Declared ahead of the service and so destroyed after it; the pending completion writes
        // its result here.
        Outcome first;
        std::shared_ptr<LiveService> service;
        if (awaitingApproval) {
            service = startAwaitingApproval(first);
        } else {
            save(settings());
            service = live();
            system_->hold("load");  // the reload after the save
            service->startWithCompletion(record(first));
            ASSERT_TRUE(pumpUntil([&] { return system_->heldCount("load") == 1; }));
        }
        Outcome stopped;
        service->stopWithCompletion(record(stopped));
        ASSERT_TRUE(pumpUntil([&] { return stopped.has_value(); }));
        EXPECT_FALSE(*stopped);
        Outcome second;
        service->startWithCompletion(record(second));
        drain();
        // The second start joins the pending one instead of completing by itself, so both outcomes
        // are still open.
        EXPECT_FALSE(first.has_value());
        EXPECT_FALSE(second.has_value());
        // The stop had turned this off. The second start turns it on again, and the first, when
        // its step answers, goes on instead of ending cancelled.
        EXPECT_TRUE(service->wantsRunning_);
        if (awaitingApproval) {
            EXPECT_EQ(service->statusText(), "Waiting for the system extension to be approved.");
            ASSERT_TRUE(netext::SystemExtensionManager::approvePendingRequests(QMSProxyExtensionBundleIdentifier).ok());
        } else {
            system_->releaseHeld("load");
        }
        ASSERT_TRUE(pumpUntil([&] { return first.has_value() && second.has_value(); }));
        EXPECT_FALSE(*first);
        EXPECT_FALSE(*second);
        drain();
        EXPECT_EQ(ops("startTunnel"), 1u);
        ASSERT_EQ(ownedRecords().size(), 1u);
        EXPECT_TRUE(ownedRecords()[0].boolean("enabled"));
        EXPECT_EQ(service->statusText(), "Transparent Proxy is running.");
        // The system is shared by both rounds. Without clearing, the second would count the first
        // one's tunnel start as well and find two.
        system_->clearOperations();
        dropService();
    }
}

// Start, stop, and a start that is refused: it takes nothing over, and the first start, still
// overtaken by the stop, ends cancelled once its step answers.
TEST_F(ProxyServiceStartTest, ARefusedStartAfterAStopTakesNothingOver) {
    save(settings());
    auto service = live();
    system_->hold("load");
    Outcome first;
    service->startWithCompletion(record(first));
    ASSERT_TRUE(pumpUntil([&] { return system_->heldCount("load") == 1; }));
    Outcome stopped;
    service->stopWithCompletion(record(stopped));
    ASSERT_TRUE(pumpUntil([&] { return stopped.has_value(); }));
    // Set after the first start got past its own checks, so it refuses the second start alone.
    service->extensionVersionMismatch_ = true;
    Outcome second;
    service->startWithCompletion(record(second));
    ASSERT_TRUE(second && *second);  // at once
    EXPECT_EQ((*second)->code, 8);
    // The refusal leaves the stop in force. Were this true again, the first start would look
    // wanted and could go on to the tunnel.
    EXPECT_FALSE(service->wantsRunning_);
    system_->releaseHeld("load");
    ASSERT_TRUE(pumpUntil([&] { return first.has_value(); }));
    EXPECT_TRUE(isCancelled(first));
    drain();
    EXPECT_EQ(ops("startTunnel"), 0u);
    // Once the overtaken start has ended, the service no longer counts as starting.
    EXPECT_FALSE(service->startingManager_);
    EXPECT_EQ(service->statusText(), "Transparent Proxy is stopped.");
}

// A stop while the start saves the DNS proxy finds it still off; the start, overtaken, turns it
// off again once the save landed.
TEST_F(ProxyServiceStartTest, AStopDuringTheStartsDNSSaveLeavesTheDNSProxyOff) {
    // With this DNS mode the start has a DNS proxy to save, which gives the test a step to hold.
    save(settings({{proxykeys::kDNSMode, std::string(kDNSModeNone)}}));
    auto service = liveWithReadyGuardian();
    system_->hold("saveDNS");
    Outcome started;
    service->startWithCompletion(record(started));
    // The DNS set-up resolves on a queue of its own: wait in real time.
    ASSERT_TRUE(pumpUntil([&] { return system_->heldCount("saveDNS") == 1; }, 10));
    Outcome stopped;
    service->stopWithCompletion(record(stopped));
    // The stop does not wait for the held DNS save; it completes while that save is still open.
    ASSERT_TRUE(pumpUntil([&] { return stopped.has_value(); }));
    EXPECT_FALSE(*stopped);
    system_->releaseHeld("saveDNS");
    ASSERT_TRUE(pumpUntil([&] { return started.has_value(); }));
    EXPECT_TRUE(isCancelled(started));
    drain();
    // The record exists because the held save landed. That it is off shows that the overtaken
    // start then set it back.
    ASSERT_TRUE(system_->dnsProxyRecord());
    EXPECT_FALSE(system_->dnsProxyRecord()->boolean("enabled"));
    EXPECT_EQ(ops("startTunnel"), 0u);
    EXPECT_FALSE(service->wantsRunning_);
    EXPECT_EQ(service->statusText(), "Transparent Proxy is stopped.");
}

// A start that comes while the overtaken start sets the DNS proxy back takes it over: the steps
// run again once the set-back answered, and the proxy starts with its DNS proxy on.
TEST_F(ProxyServiceStartTest, AStartDuringTheOvertakenStartsDNSSetBackTakesItOver) {
    save(settings({{proxykeys::kDNSMode, std::string(kDNSModeNone)}}));
    auto service = liveWithReadyGuardian();
    system_->hold("saveDNS");
    Outcome first;
    service->startWithCompletion(record(first));
    ASSERT_TRUE(pumpUntil([&] { return system_->heldCount("saveDNS") == 1; }, 10));
    Outcome stopped;
    service->stopWithCompletion(record(stopped));
    ASSERT_TRUE(pumpUntil([&] { return stopped.has_value(); }));
    // Release and new hold follow each other without pumping. The first save can answer, but the
    // set-back's save, which comes in reply, already meets the new hold.
    system_->releaseHeld("saveDNS");
    system_->hold("saveDNS");  // the set-back's save
    ASSERT_TRUE(pumpUntil([&] { return system_->heldCount("saveDNS") == 1; }, 10));
    Outcome second;
    service->startWithCompletion(record(second));
    drain();
    // The first start is still busy with the set-back, so there is something left for the second
    // start to take over.
    EXPECT_FALSE(first.has_value());
    system_->releaseHeld("saveDNS");
    ASSERT_TRUE(pumpUntil([&] { return first.has_value() && second.has_value(); }, 10));
    EXPECT_FALSE(*first);
    EXPECT_FALSE(*second);
    drain();
    // The steps ran a second time, yet the tunnel started once, because the first run ended before
    // reaching it.
    EXPECT_EQ(ops("startTunnel"), 1u);
    ASSERT_TRUE(system_->dnsProxyRecord());
    EXPECT_TRUE(system_->dnsProxyRecord()->boolean("enabled"));
    EXPECT_EQ(service->statusText(), "Transparent Proxy is running.");
}

TEST_F(ProxyServiceStartTest, FailedStepsEndTheStartStopped) {
    // The steps in the order in which a start reaches them, so each round gets one step further
    // before it fails.
    for (const std::string step : {"loadAll", "save", "load", "startTunnel"}) {
        SCOPED_TRACE(step);
        // Stored as enabled beforehand, so the false checked below must come from the failed
        // start.
        save(settings({{proxykeys::kEnabled, true}}));
        auto service = live();
        system_->clearOperations();
        // Armed after live(), which loads the managers itself and could otherwise use up the
        // failure.
        system_->failNext(step, netext::vpnError(netext::kVPNErrorConfigurationReadWriteFailed, "boom"));
        Outcome result;
        service->startWithCompletion(record(result));
        ASSERT_TRUE(pumpUntil([&] { return result.has_value(); }));
        ASSERT_TRUE(*result);
        EXPECT_EQ((*result)->code, netext::kVPNErrorConfigurationReadWriteFailed);
        drain();
        EXPECT_FALSE(service->wantsRunning_);
        EXPECT_FALSE(QMSBool(stored(), proxykeys::kEnabled));
        EXPECT_EQ(service->statusText(), "Transparent Proxy is stopped.");
        if (step == "startTunnel") {
            // The DNS proxy is set back before the start fails.
            auto all = system_->operations();
            auto tunnel = std::find(all.begin(), all.end(), "startTunnel");
            // The search begins at the tunnel start, because the DNS steps made before it would
            // prove nothing about the set-back.
            EXPECT_NE(std::find(tunnel, all.end(), "loadDNS"), all.end());
        }
        dropService();
    }
}

TEST_F(ProxyServiceStartTest, StopBetweenTheManagerSaveAndTheTunnelStartWins) {
    save(settings());
    auto service = live();
    system_->hold("load");  // the reload after the save
    Outcome started;
    service->startWithCompletion(record(started));
    ASSERT_TRUE(pumpUntil([&] { return system_->heldCount("load") == 1; }));
    ASSERT_EQ(ownedRecords().size(), 1u);
    // The save has already enabled the manager, so the stop has a real change to undo even though
    // no tunnel runs yet.
    EXPECT_TRUE(ownedRecords()[0].boolean("enabled"));

    Outcome stopped;
    service->stopWithCompletion(record(stopped));
    ASSERT_TRUE(pumpUntil([&] { return stopped.has_value(); }));
    EXPECT_FALSE(*stopped);
    // Released after the stop has completed, so the start resumes into a state that no longer
    // wants it.
    system_->releaseHeld("load");
    ASSERT_TRUE(pumpUntil([&] { return started.has_value(); }));
    EXPECT_TRUE(isCancelled(started));
    drain();
    EXPECT_EQ(ops("startTunnel"), 0u);
    ASSERT_EQ(ownedRecords().size(), 1u);
    // The owned manager is kept and just disabled; the later step of the start must not enable it
    // again.
    EXPECT_FALSE(ownedRecords()[0].boolean("enabled"));
    EXPECT_FALSE(service->wantsRunning_);
    EXPECT_EQ(service->statusText(), "Transparent Proxy is stopped.");
}

TEST_F(ProxyServiceStartTest, StopDisablesTheOwnedManagerOrStillSetsDNSBack) {
    save(settings({{proxykeys::kEnabled, true}}));
    auto service = live();
    // No owned manager: the DNS proxy is still set back and the status published.
    service->running_ = true;
    system_->clearOperations();
    Outcome stopped;
    service->stopWithCompletion(record(stopped));
    ASSERT_TRUE(pumpUntil([&] { return stopped.has_value(); }));
    EXPECT_FALSE(*stopped);
    drain();
    EXPECT_EQ(ops("loadDNS"), 1u);
    EXPECT_EQ(service->statusText(), "Transparent Proxy is stopped.");
    // The test had set the running state by hand with no tunnel behind it, so false here comes
    // from the stop.
    EXPECT_FALSE(service->isRunning());
    EXPECT_FALSE(QMSBool(stored(), proxykeys::kEnabled));
    // Stays set after the stop has completed, and does not keep the next start from succeeding.
    EXPECT_TRUE(service->stopping_);

    // A running tunnel is stopped and its manager disabled.
    Outcome started;
    service->startWithCompletion(record(started));
    ASSERT_TRUE(pumpUntil([&] { return started.has_value(); }));
    drain();
    ASSERT_TRUE(service->isRunning());
    // The same Outcome serves three stops. Left filled, it would let pumpUntil return before the
    // new stop had finished.
    stopped.reset();
    service->stopWithCompletion(record(stopped));
    ASSERT_TRUE(pumpUntil([&] { return stopped.has_value(); }));
    EXPECT_FALSE(*stopped);
    drain();
    EXPECT_FALSE(ownedRecords()[0].boolean("enabled"));
    EXPECT_EQ(system_->status(ownedRecords()[0].string("identifier")), VPNStatus::Disconnected);
    EXPECT_EQ(service->statusText(), "Transparent Proxy is stopped.");

    // A failed save is the stop's error; the DNS proxy is still set back.
    system_->clearOperations();
    // The manager is already disabled by the stop before, but a further stop saves it all the
    // same, so the failure is met.
    system_->failNext("save", netext::vpnError(netext::kVPNErrorConfigurationReadWriteFailed));
    stopped.reset();
    service->stopWithCompletion(record(stopped));
    ASSERT_TRUE(pumpUntil([&] { return stopped.has_value(); }));
    ASSERT_TRUE(*stopped);
    EXPECT_EQ((*stopped)->code, netext::kVPNErrorConfigurationReadWriteFailed);
    // The count starts from the clearing above, so this DNS load belongs to the failing stop.
    EXPECT_EQ(ops("loadDNS"), 1u);
}

// ---- Restore

TEST_F(ProxyServiceStartTest, RestoreFollowsTheFlagAndYieldsToWhatHappenedSince) {
    save(settings());
    auto &defaults = foundation::UserDefaults::standard();
    struct Case {
        const char *name;
        // Empty means that the flag is removed, which differs from a stored false.
        std::optional<foundation::Value> flag;
        std::function<void(LiveService &)> arrange;
        std::function<void(const Outcome &)> check;
        size_t tunnelStarts;
    };
    // Wants a completion without an error; a restore that did not complete at all fails here.
    auto nil = [](const Outcome &o) { EXPECT_TRUE(o && !*o); };
    const Case cases[] = {
        {"flag NO", foundation::Value(false), nullptr, nil, 0},
        {"flag absent", std::nullopt, nullptr, nil, 0},
        {"flag not a bool", foundation::Value(std::string("YES")), nullptr, nil, 0},
        {"after a stop", foundation::Value(true),
         [](LiveService &s) { s.stopWithCompletion([](std::optional<Error>) {}); },
         [](const Outcome &o) { EXPECT_TRUE(isCancelled(o)); }, 0},
        {"extension not enabled", foundation::Value(true),
         [](LiveService &s) { s.extensionState_ = QMSProxyExtensionStateInstalledDisabled; },
         [](const Outcome &o) {
             ASSERT_TRUE(o && *o);
             EXPECT_TRUE((*o)->is(foundation::kPOSIXErrorDomain, ENODEV));
         },
         0},
        {"flag YES", foundation::Value(true), nullptr, nil, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The standard defaults outlast a case's service, so each case sets or removes the flag
        // and inherits nothing from the one before.
        if (c.flag) defaults.set(QMSProxyRestoreRunningAfterQuitKey, *c.flag);
        else defaults.remove(QMSProxyRestoreRunningAfterQuitKey);
        auto service = live();
        if (c.arrange) c.arrange(*service);
        // Lets an arranged stop finish before the operations are cleared, so its work is not
        // counted as the restore's.
        drain();
        system_->clearOperations();
        Outcome result;
        service->restorePreviousRunningStateWithCompletion(record(result));
        // The result of the wait is not checked here, because each case's check already fails on
        // an empty outcome.
        pumpUntil([&] { return result.has_value(); });
        c.check(result);
        drain();
        EXPECT_EQ(ops("startTunnel"), c.tunnelStarts);
        // A restore must not ask for the extension to be activated. With the extension disabled it
        // reports ENODEV instead.
        EXPECT_EQ(ops("activate"), 0u);
        dropService();
    }
}

TEST_F(ProxyServiceStartTest, RestoreWaitsForAPassAndLeavesAConnectingTunnelAlone) {
    save(settings());
    foundation::UserDefaults::standard().set(QMSProxyRestoreRunningAfterQuitKey, true);
    // The tunnel is on its way up by itself, so the restore has nothing to start once the pass is
    // over.
    system_->addTransparentProxyManager(ownedProtocol(), true, VPNStatus::Connecting);
    auto service = live();
    service->networkHealthCheckInProgress_ = true;
    Outcome result;
    service->restorePreviousRunningStateWithCompletion(record(result));
    advance(1.0);
    EXPECT_FALSE(result);
    service->networkHealthCheckInProgress_ = false;
    // The pass has ended, and the waiting restore notices it within 0.1 s.
    advance(0.1);
    ASSERT_TRUE(result);
    EXPECT_FALSE(*result);  // already connecting
    EXPECT_EQ(ops("startTunnel"), 0u);

    // A start after the restore was asked for overtakes a waiting restore.
    auto second = live();
    second->networkHealthCheckInProgress_ = true;
    result.reset();
    second->restorePreviousRunningStateWithCompletion(record(result));
    // Made while the restore still waits: the restore ends cancelled although the pass is still
    // marked as running.
    second->stopWithCompletion([](std::optional<Error>) {});
    advance(0.2);
    EXPECT_TRUE(isCancelled(result));

    // A pass that never ends (its own 8 s timer does not end it) gives ETIMEDOUT after 12 s.
    auto third = live();
    third->networkHealthCheckInProgress_ = true;
    ++third->networkHealthGeneration_;
    result.reset();
    third->restorePreviousRunningStateWithCompletion(record(result));
    advance(11.8);
    EXPECT_FALSE(result);
    // 11.8 + 0.4 = 12.2 s, just past the limit. A restore thus waits three seconds longer for a
    // pass than a start, which gives up after nine.
    advance(0.4);
    ASSERT_TRUE(result && *result);
    EXPECT_TRUE((*result)->is(foundation::kPOSIXErrorDomain, ETIMEDOUT));
}

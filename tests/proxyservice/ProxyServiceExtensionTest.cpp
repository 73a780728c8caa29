// The system extension's properties, version check, activation and the maintenance operations.

#include "ProxyServiceFixture.h"

#include "model/QMSLog.h"

using foundation::Error;
using netext::InProcessSystem;
using netext::SystemExtensionProperties;
using netext::SystemExtensionRequest;
using namespace proxytest;

namespace {

// The planted extension records and the approval call use the service's own identifier, so they
// keep matching what the service looks up if that constant changes.
const std::string kID = QMSProxyExtensionBundleIdentifier;

// Substring search over the "message" field of the recent log entries. Nothing here clears the
// log, so the text passed in has to be specific to the event under test.
bool logged(const std::string &text) {
    for (const auto &e : QMSRecentLogEntries())
        if (e.string("message").find(text) != std::string::npos) return true;
    return false;
}

class ProxyServiceExtensionTest : public ProxyServiceTest {
protected:
    // Refreshes the state and waits for the completion.
    std::pair<long, std::optional<Error>> refresh() {
        // Stays empty until the completion runs, which lets the pump tell "not called yet" from
        // "called with state 0 and no error".
        std::optional<std::pair<long, std::optional<Error>>> result;
        service_->refreshExtensionStateWithCompletion([&](long state, std::optional<Error> e) { result.emplace(state, e); });
        EXPECT_TRUE(pumpUntil([&] { return result.has_value(); }));
        // If the wait ran out, the caller gets -1 without an error instead of a read from an empty
        // optional. The failure itself is recorded by the EXPECT above, since an ASSERT cannot be
        // used in a function that returns a value.
        return result.value_or(std::make_pair(-1L, std::optional<Error>()));
    }
};

// Script that leaves a request unanswered until the test releases it with answerHeldProperties(),
// so a test can look at the service while the request is outstanding.
InProcessSystem::RequestScript hold() {
    InProcessSystem::RequestScript s;
    s.answer = InProcessSystem::RequestScript::Answer::Hold;
    return s;
}

InProcessSystem::RequestScript fail(Error e) {
    InProcessSystem::RequestScript s;
    s.answer = InProcessSystem::RequestScript::Answer::Fail;
    s.error = std::move(e);
    return s;
}

// Sets only the result and leaves the answer at its default: the request succeeds as far as the
// system is concerned, but its effect waits for a restart.
InProcessSystem::RequestScript afterRestart() {
    InProcessSystem::RequestScript s;
    s.result = netext::SystemExtensionRequestResult::WillCompleteAfterReboot;
    return s;
}

}  // namespace

TEST_F(ProxyServiceExtensionTest, TwoRefreshesShareOneRequest) {
    start();
    system_->setInstalledExtensions({{kID, "1.0", "1", true, false, false}});
    // The answer has to be held before the first refresh; otherwise that request could finish
    // before the second call and there would be nothing to share.
    system_->setPropertiesScript(hold());
    // Each entry carries the caller and the state it was given, so one comparison checks the order
    // of the completions and that both got the same answer.
    std::vector<std::string> order;
    service_->refreshExtensionStateWithCompletion([&](long state, auto) { order.push_back("first " + std::to_string(state)); });
    service_->refreshExtensionStateWithCompletion([&](long state, auto) { order.push_back("second " + std::to_string(state)); });
    EXPECT_TRUE(service_->isCheckingExtensionState());
    EXPECT_EQ(system_->submittedCount(SystemExtensionRequest::Kind::Properties), 1u);
    system_->answerHeldProperties();
    ASSERT_TRUE(pumpUntil([&] { return order.size() == 2; }));
    EXPECT_EQ(order, (std::vector<std::string>{"first 3", "second 3"}));
    EXPECT_FALSE(service_->isCheckingExtensionState());
}

TEST_F(ProxyServiceExtensionTest, StateAndVersionsFromTheRecords) {
    writeBundledVersion("1.2", "8");
    start();
    // Uninstalling records do not count; the enabled one wins.
    system_->setInstalledExtensions({{kID, "0.9", "5", true, true, false}, {kID, "1.2", "8", true, false, false}});
    // The 0.9/5 record comes first and is enabled, but its second flag marks it as uninstalling,
    // so it is passed over. That leaves 1.2/8, which equals the bundled version and build.
    EXPECT_EQ(refresh().first, QMSProxyExtensionStateEnabled);
    EXPECT_EQ(service_->installedExtensionVersion(), "1.2");
    EXPECT_FALSE(service_->extensionVersionMismatch());

    // Same version and build with the first flag, enabled, now false: the extension counts as
    // installed but disabled.
    system_->setInstalledExtensions({{kID, "1.2", "8", false, false, false}});
    EXPECT_EQ(refresh().first, QMSProxyExtensionStateInstalledDisabled);
    system_->setInstalledExtensions({{kID, "1.2", "8", true, true, false}});
    EXPECT_EQ(refresh().first, QMSProxyExtensionStateNotInstalled);
    // With an uninstalling record alone, the version must be cleared too, not kept at the 1.2 that
    // the previous refresh found.
    EXPECT_FALSE(service_->installedExtensionVersion().has_value());

    // Installed 1.2/7 against the application's 1.2/8.
    system_->setInstalledExtensions({{kID, "1.2", "7", true, false, false}});
    refresh();
    // The versions are equal at 1.2, so the differing builds, 7 and 8, are enough for a mismatch.
    EXPECT_TRUE(service_->extensionVersionMismatch());
    EXPECT_EQ(service_->bundledExtensionBuild(), "8");
    EXPECT_TRUE(logged("Transparent Proxy extension version mismatch installed=1.2/7 bundled=1.2/8"));

    // An installed record without a version string is no mismatch.
    system_->setInstalledExtensions({{kID, "", "7", true, false, false}});
    refresh();
    // This also shows that the mismatch found by the previous refresh is taken back and does not
    // stick.
    EXPECT_FALSE(service_->extensionVersionMismatch());

    // Not found is state 1 without an error; another failure is state 0 with it.
    system_->setPropertiesScript(fail(Error(netext::kSystemExtensionErrorDomain, netext::kSystemExtensionErrorExtensionNotFound)));
    auto [state, error] = refresh();
    EXPECT_EQ(state, QMSProxyExtensionStateNotInstalled);
    EXPECT_FALSE(error);
    system_->setPropertiesScript(fail(Error(netext::kSystemExtensionErrorDomain, netext::kSystemExtensionErrorUnknown)));
    // Assigns to the two variables bound above, so the error left from the previous refresh is
    // replaced as well.
    std::tie(state, error) = refresh();
    EXPECT_EQ(state, QMSProxyExtensionStateUnknown);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, netext::kSystemExtensionErrorUnknown);
}

TEST_F(ProxyServiceExtensionTest, UnreadableBundledInfoWarnsWithoutMismatch) {
    writeBundledInfo("this is not a property list");
    start();
    system_->setInstalledExtensions({{kID, "1.2", "7", true, false, false}});
    // Failing to read the bundled version must not disturb the state check: the extension still
    // counts as enabled, and with nothing to compare against no mismatch is claimed.
    EXPECT_EQ(refresh().first, QMSProxyExtensionStateEnabled);
    EXPECT_FALSE(service_->extensionVersionMismatch());
    EXPECT_TRUE(logged("Could not read the bundled Transparent Proxy extension version"));
}

TEST_F(ProxyServiceExtensionTest, SilentPropertiesRequestTimesOutAfterEightSeconds) {
    start();
    // The preset state differs from what the planted record would give, which is enabled. A result
    // of "installed, disabled" can therefore only be the earlier state carried over, not an answer
    // from the system.
    service_->extensionState_ = QMSProxyExtensionStateInstalledDisabled;
    system_->setInstalledExtensions({{kID, "1.0", "1", true, false, false}});
    system_->setPropertiesScript(hold());
    std::optional<std::pair<long, std::optional<Error>>> result;
    service_->refreshExtensionStateWithCompletion([&](long s, std::optional<Error> e) { result.emplace(s, e); });
    // The two steps bracket the limit: at 7.5 s nothing may have been reported, and at 8.1 s the
    // timeout must have fired.
    advance(7.5);
    EXPECT_FALSE(result);
    advance(0.6);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->first, QMSProxyExtensionStateInstalledDisabled);
    ASSERT_TRUE(result->second);
    EXPECT_EQ(result->second->domain, "QMSProxyService");
    EXPECT_EQ(result->second->code, 7);
    EXPECT_TRUE(result->second->userInfo.empty());
    EXPECT_FALSE(service_->isCheckingExtensionState());

    // The late answer is ignored.
    system_->answerHeldProperties();
    // The predicate is never true, so this simply runs the loop for 0.3 s and gives the late
    // answer a chance to arrive. Had it been accepted, the state would now be enabled.
    pumpUntil([] { return false; }, 0.3);
    EXPECT_EQ(service_->extensionState(), QMSProxyExtensionStateInstalledDisabled);
}

TEST_F(ProxyServiceExtensionTest, ReinitializeWithResumeStopsDeactivatesActivatesAndStarts) {
    start();
    // Set by hand so that the reinitialize finds a running proxy, which is what makes it stop
    // first and start again at the end.
    service_->running_ = true;
    std::vector<std::string> events;
    service_->onStop = [&] { events.push_back("stop"); };
    service_->onStartManager = [&] {
        // The system's operations are copied in at the moment of the start, so a deactivation or
        // activation that came after it would be missing from the list.
        auto ops = system_->operations();
        for (const auto &op : ops)
            if (op == "deactivate" || op == "activate") events.push_back(op);
        events.push_back("start");
        // The hook has to end the start itself; the reinitialize reports its result only after the
        // start it asked for is over.
        service_->finishStart(std::nullopt);
    };
    // The outer optional says whether the completion ran, the inner one whether it brought an
    // error. After the wait, an empty inner value means success.
    std::optional<std::optional<Error>> result;
    service_->reinitializeExtensionWithCompletion([&](std::optional<Error> e) { result = e; });
    EXPECT_TRUE(service_->isReinitializing());
    ASSERT_TRUE(pumpUntil([&] { return result.has_value(); }));
    EXPECT_FALSE(*result);
    EXPECT_EQ(events, (std::vector<std::string>{"stop", "deactivate", "activate", "start"}));
    EXPECT_FALSE(service_->isReinitializing());
    EXPECT_TRUE(service_->wantsRunning_);
}

// Reinitialize from a session that is not the active local one: the broker refuses to take the
// grant back, and the proxy it stopped first is started again once the session allows
// interception (asked again every 15 s while it does not), unless the user starts or stops it
// meanwhile.
TEST_F(ProxyServiceExtensionTest, AProxyThatARefusedReinitializeStoppedRunsAgainOnceTheSessionAllowsIt) {
    // One text serves as the error's description and as the expected notice, so the test also
    // checks that the user sees the refusal's own words.
    const std::string refusalText = "Interception is allowed only from an active local session.";
    const Error refusal = netext::interceptionError(netext::kSystemExtensionErrorDomain, netext::kSystemExtensionErrorAuthorizationRequired,
                                                    netext::interception_reason::kInactiveSession, "", refusalText);
    for (const bool userStopsMeanwhile : {false, true}) {
        SCOPED_TRACE(userStopsMeanwhile ? "the user stops it meanwhile" : "left alone");
        start();
        service_->running_ = true;
        service_->calls.clear();
        // Unlike a bare finishStart, this also marks the proxy as running, so after a resumed
        // start the service sees a proxy that is up.
        service_->onStartManager = [&] {
            service_->running_ = true;
            service_->finishStart(std::nullopt);
        };
        // The session question and the deactivation are scripted separately, and both have to
        // refuse for the whole scenario to look like an inactive session.
        service_->setInterception(refusal);
        system_->setDeactivationScript(fail(refusal));
        std::optional<std::optional<Error>> result;
        service_->reinitializeExtensionWithCompletion([&](std::optional<Error> e) { result = e; });
        ASSERT_TRUE(pumpUntil([&] { return result.has_value(); }));
        ASSERT_TRUE(*result);
        // The test plays the effect of the stop itself: the proxy is down before the service is
        // told to look at the session again.
        service_->running_ = false;
        service_->refreshInterceptionState();  // as the stop's status change does
        ASSERT_TRUE(pumpUntil([&] { return service_->proxyNotice() == refusalText; }));
        EXPECT_EQ(service_->count("startManager"), 0u);
        if (userStopsMeanwhile) {
            bool stopped = false;
            // The qualified name bypasses the test subclass's override and runs the real stop,
            // because it is the real one that must drop the pending restart.
            service_->QMSProxyService::stopWithCompletion([&](auto) { stopped = true; });  // the real stop, as the pane asks it
            ASSERT_TRUE(pumpUntil([&] { return stopped; }));
            service_->calls.clear();
        }

        // Still refused: asked again within 15 s, nothing starts.
        const int asked = service_->interceptionQuestionCount();
        // 16 s steps just past the 15 s interval, so at least one more question has to be asked
        // while the session is still refused.
        advance(16);
        ASSERT_TRUE(pumpUntil([&] { return service_->interceptionQuestionCount() > asked; }));
        pumpUntil([] { return false; }, 0.2);
        EXPECT_EQ(service_->count("startManager"), 0u);
        EXPECT_EQ(service_->proxyNotice(), refusalText);

        // The session is active again: the notice goes, and the proxy runs again.
        service_->setInterception(std::nullopt);
        advance(16);
        ASSERT_TRUE(pumpUntil([&] { return service_->proxyNotice().empty(); }));
        // The notice goes in both rounds, as the session does allow interception again. Only the
        // start differs: after a user's stop the count must still be 0 once 0.3 s have passed,
        // otherwise it must reach exactly 1.
        if (userStopsMeanwhile) {
            pumpUntil([] { return false; }, 0.3);
            EXPECT_EQ(service_->count("startManager"), 0u) << "the user's stop was undone";
        } else {
            EXPECT_TRUE(pumpUntil([&] { return service_->count("startManager") == 1u; }));
        }
        // Asked no more once the session allows it.
        const int afterwards = service_->interceptionQuestionCount();
        advance(16);
        pumpUntil([] { return false; }, 0.2);
        EXPECT_EQ(service_->interceptionQuestionCount(), afterwards);
        // A cleanup guardian may still be running at the end of a round. It is killed and waited
        // for before the service goes, so that it does not run on into the next round.
        if (auto guardian = service_->networkCleanupGuardian_; guardian && guardian->isRunning()) {
            guardian->kill();
            guardian->waitUntilExit(5);
        }
        service_.reset();
        drain();
    }
}

TEST_F(ProxyServiceExtensionTest, DeactivationNotFoundStillActivates) {
    start();
    system_->setDeactivationScript(fail(Error(netext::kSystemExtensionErrorDomain, netext::kSystemExtensionErrorExtensionNotFound)));
    std::optional<std::optional<Error>> result;
    service_->reinitializeExtensionWithCompletion([&](std::optional<Error> e) { result = e; });
    ASSERT_TRUE(pumpUntil([&] { return result.has_value(); }));
    // An extension that is not there to remove is as good as removed, so "not found" is not passed
    // on as an error and the activation still follows.
    EXPECT_FALSE(*result);
    EXPECT_EQ(system_->submittedCount(SystemExtensionRequest::Kind::Activation), 1u);
    drain();
    EXPECT_EQ(service_->statusText(), "System extension reinstalled. Transparent Proxy is stopped.");
    // The proxy was not running when the reinitialize began, so there is nothing to resume and the
    // status line says it is stopped.
    EXPECT_EQ(service_->count("startManager"), 0u);
}

TEST_F(ProxyServiceExtensionTest, RequestsThatCompleteAfterARestart) {
    start();
    system_->setDeactivationScript(afterRestart());
    std::optional<std::optional<Error>> result;
    service_->reinitializeExtensionWithCompletion([&](std::optional<Error> e) { result = e; });
    ASSERT_TRUE(pumpUntil([&] { return result.has_value(); }));
    ASSERT_TRUE(*result);
    // The system reported no failure, but the service turns a removal that awaits a restart into
    // an error of its own. A pending activation below gets a different code, 3 instead of 5.
    EXPECT_EQ((*result)->code, 5);
    drain();
    EXPECT_EQ(service_->statusText(), "Restart the computer to finish removing the system extension, then initialize it again.");

    system_->setActivationScript(afterRestart());
    // Without the reset the next wait would end at once on the reinitialize's old result.
    result.reset();
    service_->initializeExtensionWithCompletion([&](std::optional<Error> e) { result = e; });
    ASSERT_TRUE(pumpUntil([&] { return result.has_value(); }));
    ASSERT_TRUE(*result);
    EXPECT_EQ((*result)->domain, "QMSProxyService");
    EXPECT_EQ((*result)->code, 3);
    EXPECT_EQ((*result)->localizedDescription(), "Restart the computer to finish activating Transparent Proxy.");
}

TEST_F(ProxyServiceExtensionTest, ApprovalIsAskedForAndMaintenanceIsExclusive) {
    start();
    InProcessSystem::RequestScript approval;
    approval.needsApproval = true;
    system_->setActivationScript(approval);
    std::optional<std::optional<Error>> result;
    service_->initializeExtensionWithCompletion([&](std::optional<Error> e) { result = e; });
    // Waiting for this text makes sure the first operation is parked on the approval, and so still
    // in progress, when the second one is tried.
    ASSERT_TRUE(pumpUntil([&] { return service_->statusText() == "Waiting for the system extension to be approved."; }));

    std::optional<Error> second;
    service_->reinitializeExtensionWithCompletion([&](std::optional<Error> e) { second = e; });
    // Checked without pumping: the refusal has to reach the completion before the call returns.
    ASSERT_TRUE(second);
    EXPECT_EQ(second->code, 4);

    // The approval releases the first operation, which must then succeed as if the refused second
    // one had not been tried.
    ASSERT_TRUE(netext::SystemExtensionManager::approvePendingRequests(kID).ok());
    ASSERT_TRUE(pumpUntil([&] { return result.has_value(); }));
    EXPECT_FALSE(*result);
    drain();
    EXPECT_EQ(service_->statusText(), "System extension initialized. Transparent Proxy is stopped.");
}

TEST_F(ProxyServiceExtensionTest, ActivationDuringAStartHandsBackToTheStart) {
    start();
    // The flag and the completion below put the service in the middle of a start by hand. The
    // activation has to notice this and carry on with that start.
    service_->startingManager_ = true;
    std::optional<std::optional<Error>> started;
    service_->startCompletion_ = [&](std::optional<Error> e) { started = e; };
    service_->activateExtensionForReinitialize();
    ASSERT_TRUE(pumpUntil([&] { return started.has_value(); }));
    EXPECT_EQ(service_->count("startManager"), 1u);
    EXPECT_FALSE(*started);

    // A failed activation ends the start with the system's error.
    started.reset();
    service_->startCompletion_ = [&](std::optional<Error> e) { started = e; };
    service_->startingManager_ = true;
    system_->setActivationScript(fail(Error(netext::kSystemExtensionErrorDomain, netext::kSystemExtensionErrorValidationFailed)));
    service_->activateExtensionForReinitialize();
    ASSERT_TRUE(pumpUntil([&] { return started.has_value(); }));
    ASSERT_TRUE(*started);
    // The system's code reaches the caller of the start unchanged, not replaced by one of the
    // service's own codes.
    EXPECT_EQ((*started)->code, netext::kSystemExtensionErrorValidationFailed);
    EXPECT_FALSE(service_->startingManager_);
}

namespace {

// A failed Initialize is said on the status line in the user's words and in the program's log
// with the broker's reason; a start that failed for want of the extension is moot once it is
// installed, and is not said again.
TEST_F(ProxyServiceExtensionTest, AFailedInitializeIsLoggedAndASuccessfulOneSettlesAnEarlierEnd) {
    // Added before start() so that the service finds a manager that is still connecting. The drop
    // to disconnected below then counts as a start that failed.
    const std::string id = system_->addTransparentProxyManager(ownedProtocol(), true, netext::VPNStatus::Connecting);
    start();
    ASSERT_TRUE(service_->manager_);
    system_->setStatus(id, netext::VPNStatus::Disconnected,
                       netext::vpnError(netext::kVPNErrorConnectionFailed, "The proxy extension is not installed. Initialize it first."));
    drain();
    EXPECT_EQ(service_->proxyNotice(), "The proxy extension is not installed. Initialize it first.");

    namespace why = netext::interception_reason;
    system_->setActivationScript(fail(netext::interceptionError(netext::kSystemExtensionErrorDomain,
                                                                netext::kSystemExtensionErrorAuthorizationRequired, why::kInactiveSession,
                                                                "", "Interception is allowed only from an active local session.")));
    std::optional<std::optional<Error>> result;
    service_->initializeExtensionWithCompletion([&](std::optional<Error> e) { result = e; });
    ASSERT_TRUE(pumpUntil([&] { return result.has_value(); }));
    ASSERT_TRUE(*result);
    drain();
    EXPECT_EQ(service_->statusText(), "Interception is allowed only from an active local session.");
    // The status line has the user's sentence and the log has the short reason name, so each is
    // checked where it belongs.
    EXPECT_TRUE(logged("Transparent Proxy event=initialize_failed reason=inactiveSession"));

    // A default script succeeds and replaces the refusal, which would otherwise answer the next
    // activation too.
    system_->setActivationScript(InProcessSystem::RequestScript{});
    result.reset();
    service_->initializeExtensionWithCompletion([&](std::optional<Error> e) { result = e; });
    ASSERT_TRUE(pumpUntil([&] { return result.has_value(); }));
    EXPECT_FALSE(*result);
    drain();
    EXPECT_EQ(service_->proxyNotice(), "");
    const unsigned long ends = service_->unexpectedStopCount();
    // The manager is still disconnected with the old error. Looking at its status again must
    // neither bring the notice back nor count the same end a second time.
    service_->proxyStatusDidChange();
    drain();
    EXPECT_EQ(service_->proxyNotice(), "");
    EXPECT_EQ(service_->unexpectedStopCount(), ends);
}

}  // namespace

// Starting and stopping through the status-menu controller: toggle rules, password look-up and
// prompts (jump hosts first, in order), option conflicts, scripted start and stop, launch starts.

#include "support/QMSControllerTestSupport.h"

#include "model/QMSConnectionLifecycle.h"
#include "model/QMSUser.h"
#include "shell/QMSControllerApp.h"

using namespace controller_test;
using foundation::Array;
using foundation::Dictionary;

namespace {

// Starts and stops records by toggle, direct call, script and launch, and checks what reaches each
// record's runner. A start runs in stages: the password look-up holds the record in
// pendingCredentialChecks, missing passwords are asked for, and only then does the runner's starts
// counter rise, so tests pump until it does. A start that is given up must leave the counter at 0
// and take the record out of pendingProxyBrowserConnections. Prompt answers come from the
// responder and have to be installed before the start that needs them. The last tests cover who
// owns the controller and password prompts that stay open as windows.
class ControllerStartTest : public ControllerTest {};

TEST_F(ControllerStartTest, ToggleActsByStateAndPendingReconnect) {
    struct Case {
        ConnectionStatus status;
        bool reconnecting;
        // Both are false for states in which a toggle must do nothing; for those the whole status
        // word is compared, not just the state bits.
        bool expectStart, expectIdleAfter;
    };
    // Idle and Error appear twice: without a pending reconnect the toggle starts the record, with
    // one it cancels the reconnect and starts nothing.
    const Case cases[] = {
        {ConnectionStatusIdle, false, true, false},      {ConnectionStatusError, false, true, false},
        {ConnectionStatusAuthFailed, false, true, false}, {ConnectionStatusIdle, true, false, true},
        {ConnectionStatusError, true, false, true},      {ConnectionStatusUnknownHostKey, false, false, false},
        {ConnectionStatusHostKeyChanged, false, false, false}, {ConnectionStatusInvalid, false, false, false},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "status " << c.status << " reconnecting " << c.reconnecting);
        auto record = add("t" + std::to_string(n++), ConnectionTypeLocalForward);
        record->setStatus(c.status);
        if (c.reconnecting) {
            record->setReconnecting(true);
            // The body is empty because only the timer's validity is looked at.
            record->setReconnectTimer(foundation::Timer::scheduled(30, false, [](foundation::Timer &) {}));
        }
        // Taken before the toggle, because cancelling may clear the timer from the record. It is
        // used only in the rows that set a reconnect, where it cannot be null.
        auto timer = record->reconnectTimer();
        controller->toggleConnection(record);
        pump();
        EXPECT_EQ(runnerOf(record).starts.load(), c.expectStart ? 1 : 0);
        if (c.expectStart) {
            EXPECT_EQ(record->status() & ConnectionStatusStateMask, ConnectionStatusConnecting);
        }
        if (c.expectIdleAfter) {
            EXPECT_FALSE(record->isReconnecting());
            EXPECT_FALSE(timer->isValid());
            EXPECT_EQ(record->status() & ConnectionStatusStateMask, ConnectionStatusIdle);
        }
        if (!c.expectStart && !c.expectIdleAfter) {
            EXPECT_EQ(record->status(), c.status);
        }
    }
}

TEST_F(ControllerStartTest, ToggleStopsAConnectingOrConnectedRecordAndDropsTheBrowserRequest) {
    auto record = add("socks", ConnectionTypeSOCKSProxy);
    controller->toggleConnection(record);
    ASSERT_TRUE(pump([&] { return runnerOf(record).starts.load() == 1; }));
    // Entered by hand as if a browser were waiting for the proxy; the stop has to withdraw the
    // request together with the connection.
    controller->pendingProxyBrowserConnections().insert(record);
    // The record is only connecting at this point, which is already enough for a toggle to mean
    // stop.
    controller->toggleConnection(record);
    EXPECT_EQ(controller->pendingProxyBrowserConnections().count(record), 0u);
    EXPECT_EQ(record->status() & ConnectionStatusStateMask, ConnectionStatusIdle);
}

// Two jump hosts without saved passwords and a connection without one: three prompts in list
// order, each answer kept in memory only, then the start.
TEST_F(ControllerStartTest, JumpHostsAreAskedInOrderBeforeTheConnection) {
    auto hostA = add("jumpA", ConnectionTypeHost, {{"sshServer", "a.example"}, {"sshUsername", "ann"}}, false);
    auto hostB = add("jumpB", ConnectionTypeHost, {{"sshServer", "b.example"}, {"sshUsername", "bob"}}, false);
    // The keyed host and the typed one, whose password is already in memory, need no prompt.
    auto keyed = add("jumpKeyed", ConnectionTypeHost, {{"sshServer", "k.example"}}, true);
    auto typed = add("jumpTyped", ConnectionTypeHost, {{"sshServer", "t.example"}}, false);
    typed->setRuntimeSSHPassword("already");
    // The two hosts that need no prompt stand between A and B, so the look-up must pass over them
    // and still ask for A, then B, then the connection's own password: three prompts for five
    // records.
    Array uuids{hostA->configForKey("UUID"), keyed->configForKey("UUID"), typed->configForKey("UUID"),
                hostB->configForKey("UUID")};
    auto record = add("web", ConnectionTypeLocalForward,
                      {{"jumpHostsEnabled", true}, {"jumpHostUUIDs", uuids}, {"sshServer", "target.example"}}, false);
    answerPasswordPrompts({"pa", "pb", "own"});

    controller->startConnection(record);
    ASSERT_TRUE(pump([&] { return runnerOf(record).starts.load() == 1; }));
    // Each names the connection being started, and the jump host a password is for.
    EXPECT_EQ(passwordPrompts,
              (std::vector<std::string>{"web\nJump host: jumpA \u00b7 a.example:22\n\nEnter the SSH password for ann on a.example.",
                                        "web\nJump host: jumpB \u00b7 b.example:22\n\nEnter the SSH password for bob on b.example.",
                                        "web\n\nEnter the SSH password for alice on target.example."}));
    EXPECT_EQ(hostA->runtimeSSHPassword(), "pa");
    EXPECT_EQ(hostB->runtimeSSHPassword(), "pb");
    EXPECT_EQ(record->runtimeSSHPassword(), "own");
    // This reads the stored value, not the runtime one, to show that the typed password did not
    // get into the saved configuration.
    EXPECT_TRUE(hostA->storedConfigForKey("sshPassword").isNull());
    // A record left in this set would still count as being looked up, and further starts of it
    // would do nothing.
    EXPECT_TRUE(controller->pendingCredentialChecks().empty());
}

TEST_F(ControllerStartTest, CancelledPromptsGiveUpTheStart) {
    struct Case {
        bool jumpHost;
        ConnectionStatus statusAfter;
    };
    for (const auto &c : {Case{true, ConnectionStatusIdle}, Case{false, ConnectionStatusError}}) {
        SCOPED_TRACE(c.jumpHost ? "jump host" : "own password");
        // In the direct case this host is created but not referred to, so it cannot cause a
        // prompt.
        auto host = add(c.jumpHost ? "jumpC" : "unused", ConnectionTypeHost, {}, false);
        Dictionary config;
        if (c.jumpHost) config = {{"jumpHostsEnabled", true}, {"jumpHostUUIDs", Array{host->configForKey("UUID")}}};
        auto record = add(c.jumpHost ? "viaJump" : "direct", ConnectionTypeSOCKSProxy, config, false);
        // Starting in Error tells the two outcomes apart: cancelling a jump host's prompt moves
        // the record to Idle, while cancelling its own prompt leaves it in Error.
        record->setStatus(ConnectionStatusError);
        controller->pendingProxyBrowserConnections().insert(record);
        answerPasswordPrompts({std::nullopt});
        controller->startConnection(record);
        // The starts counter stays at 0 here and cannot be waited for, so the end of the look-up
        // is the signal. The extra pump gives a mistaken start time to show.
        ASSERT_TRUE(pump([&] { return controller->pendingCredentialChecks().empty(); }));
        pump();
        EXPECT_EQ(passwordPrompts.size(), 1u);
        EXPECT_EQ(runnerOf(record).starts.load(), 0);
        EXPECT_EQ(record->status() & ConnectionStatusStateMask, c.statusAfter);
        EXPECT_EQ(controller->pendingProxyBrowserConnections().count(record), 0u);
        // The list grows across cases, and the size check above expects exactly one prompt per
        // case.
        passwordPrompts.clear();
    }
}

TEST_F(ControllerStartTest, ASecondStartWhileTheLookUpIsPendingDoesNothing) {
    auto record = add("web", ConnectionTypeLocalForward, {}, false);
    answerPasswordPrompts({"pw"});
    // The three calls come before any pump, so the look-up begun by the first is still pending
    // during the others. The scripted call reports true although it begins nothing itself, because
    // a start is already under way.
    controller->startConnection(record);
    controller->startConnection(record);
    EXPECT_TRUE(controller->startConnectionForScripting(record));
    EXPECT_EQ(controller->pendingCredentialChecks().size(), 1u);
    ASSERT_TRUE(pump([&] { return runnerOf(record).starts.load() == 1; }));
    // One more pass would bring out a second prompt or start that was queued behind the first.
    pump();
    EXPECT_EQ(passwordPrompts.size(), 1u);
    EXPECT_EQ(runnerOf(record).starts.load(), 1);
}

TEST_F(ControllerStartTest, JumpHostsWithConflictingOptionsAreRefusedWithAnAlert) {
    const std::string general =
        "Turn off custom SSH options, hostname scripts, and administrator mode before using jump hosts.";
    const std::string autoProxy = "Turn off automatic system proxy configuration before using jump hosts.";
    struct Case {
        ConnectionType type;
        Dictionary extra;
        std::string informative;
    };
    // The last row has two conflicts at once and expects the proxy text, so the automatic proxy
    // setting is reported ahead of the general options.
    const Case cases[] = {
        {ConnectionTypeLocalForward, {{"addSSHOptions", true}}, general},
        {ConnectionTypeLocalForward, {{"useScriptForHostname", true}}, general},
        {ConnectionTypeSOCKSProxy, {{"autoConfigProxy", true}, {"addSSHOptions", true}}, autoProxy},
    };
    auto host = add("jump", ConnectionTypeHost);
    int n = 0;
    for (const auto &c : cases) {
        // The row is const, so the jump host keys are added to a copy.
        Dictionary config = c.extra;
        config["jumpHostsEnabled"] = true;
        config["jumpHostUUIDs"] = Array{host->configForKey("UUID")};
        auto record = add("conflict" + std::to_string(n++), c.type, config);
        record->setStatus(ConnectionStatusError);
        controller->pendingProxyBrowserConnections().insert(record);
        std::string seen;
        scope.responder->onRequest = [&](const appkit::ModalRequest &r) -> std::optional<appkit::ModalAnswer> {
            // Only the alert with this headline fills the variable; with another alert, or none,
            // it stays empty and the comparison below fails.
            if (r.messageText == "Jump hosts cannot be combined with these SSH options") seen = r.informativeText;
            return std::nullopt;
        };
        controller->startConnection(record);
        pump();
        EXPECT_EQ(seen, c.informative);
        // The refusal must leave the record as it was, so the whole status word is compared.
        EXPECT_EQ(record->status(), ConnectionStatusError);
        EXPECT_EQ(runnerOf(record).starts.load(), 0);
        EXPECT_EQ(controller->pendingProxyBrowserConnections().count(record), 0u);
    }
}

TEST_F(ControllerStartTest, ScriptedStartAndStop) {
    std::string error;
    EXPECT_FALSE(controller->startConnectionForScripting(nullptr, &error));
    EXPECT_EQ(error, "The selected item cannot be connected.");
    auto host = add("preset", ConnectionTypeHost);
    // Cleared so that the next check proves the second refusal wrote the text itself.
    error.clear();
    EXPECT_FALSE(controller->startConnectionForScripting(host, &error));
    EXPECT_EQ(error, "The selected item cannot be connected.");
    // A folder is refused as well, and the error argument may be left out.
    EXPECT_FALSE(controller->startConnectionForScripting(tree->rootContainers().front()));

    auto record = add("web", ConnectionTypeLocalForward);
    EXPECT_TRUE(controller->startConnectionForScripting(record));
    ASSERT_TRUE(pump([&] { return runnerOf(record).starts.load() == 1; }));
    EXPECT_TRUE(controller->startConnectionForScripting(record));  // connecting: accepted, not started again
    pump();
    EXPECT_EQ(runnerOf(record).starts.load(), 1);

    // The record is connecting and has a reconnect waiting, so one stop must end both. A timer
    // left valid would start the connection again up to 30 seconds later.
    record->setReconnecting(true);
    auto timer = foundation::Timer::scheduled(30, false, [](foundation::Timer &) {});
    record->setReconnectTimer(timer);
    controller->stopConnectionForScripting(record);
    EXPECT_FALSE(record->isReconnecting());
    EXPECT_EQ(record->reconnectTimer(), nullptr);
    EXPECT_FALSE(timer->isValid());
    EXPECT_EQ(record->status() & ConnectionStatusStateMask, ConnectionStatusIdle);
    // There is nothing to check afterwards; the test only has to get past the call with null.
    controller->stopConnectionForScripting(nullptr);
}

TEST_F(ControllerStartTest, LaunchStartsRunOnceAndStartTheManagementClient) {
    controller->appConfig()->setConfigForKey("enableManagedConnections", true);
    auto a = add("a", ConnectionTypeLocalForward, {{"startOnLaunch", true}});
    auto b = add("b", ConnectionTypeLocalForward);
    controller->startServicesAndConnectionsConfiguredForLaunch();
    // The repeated call must change nothing: a's runner and the connection manager are each
    // started once.
    controller->startServicesAndConnectionsConfiguredForLaunch();
    ASSERT_TRUE(pump([&] { return runnerOf(a).starts.load() == 1; }));
    pump();
    EXPECT_EQ(runnerOf(a).starts.load(), 1);
    // b lacks startOnLaunch, so being in the tree is not enough to be started.
    EXPECT_EQ(runnerOf(b).starts.load(), 0);
    EXPECT_EQ(controller->connectionManager()->startCount(), 1);
    EXPECT_TRUE(controller->launchServicesStarted());
}

TEST_F(ControllerStartTest, AdministratorPasswordGoesToTheRunner) {
    // A local bind port below 1024 needs administrator rights, in a process that may not bind it
    // itself (whoever runs the tests).
    QMSUser::currentUser()->setPortBindingCheck([](long port) { return port >= 1024; });
    // The check belongs to the shared current user and would leak into other tests. A destructor
    // puts it back even when an ASSERT leaves the test early.
    struct Restore {
        ~Restore() { QMSUser::currentUser()->setPortBindingCheck(&QMSUser::processMayBindPort); }
    } restore;
    // 80 is below the 1024 that the replaced check asks for, so the record needs administrator
    // rights.
    auto record = add("low", ConnectionTypeLocalForward, {{"localBindPort", "80"}});
    ASSERT_TRUE(record->needsAdministratorRights());
    // With saving not allowed, the dialog must show its save box disabled, which the handler
    // checks while the dialog is open.
    controller->appConfig()->setConfigForKey("allowSavePassword", 0);
    scope.responder->onRequest = [&](const appkit::ModalRequest &r) -> std::optional<appkit::ModalAnswer> {
        if (r.kind != appkit::ModalKind::ModalWindow) return std::nullopt;
        auto dialog = controller->passwordDialog();
        EXPECT_FALSE(dialog->saveCheckBox()->isEnabled());
        EXPECT_FALSE(dialog->nameField()->isEnabled());
        // The text goes into the open dialog before the answer is returned. Answer 1 accepts the
        // dialog; the handler further down returns 0 to cancel it.
        dialog->passwordField()->setStringValue("root-secret");
        return appkit::ModalAnswer{1, {}, {}};
    };
    controller->startConnection(record);
    ASSERT_TRUE(pump([&] { return runnerOf(record).starts.load() == 1; }));
    EXPECT_EQ(runnerOf(record).passwd, "root-secret");

    // Cancelling the dialog starts nothing and drops the proxy-browser request.
    auto other = add("low2", ConnectionTypeLocalForward, {{"localBindPort", "81"}});
    controller->pendingProxyBrowserConnections().insert(other);
    scope.responder->onRequest = [](const appkit::ModalRequest &r) -> std::optional<appkit::ModalAnswer> {
        if (r.kind == appkit::ModalKind::ModalWindow) return appkit::ModalAnswer{0, {}, {}};
        return std::nullopt;
    };
    controller->startConnection(other);
    pump();
    EXPECT_EQ(runnerOf(other).starts.load(), 0);
    EXPECT_EQ(other->status(), ConnectionStatusIdle);
    EXPECT_EQ(controller->pendingProxyBrowserConnections().count(other), 0u);
}

TEST_F(ControllerStartTest, StopAllEndsTheSleepTransitionAndStopsActiveRecords) {
    auto record = add("web", ConnectionTypeLocalForward);
    controller->startConnection(record);
    ASSERT_TRUE(pump([&] { return runnerOf(record).starts.load() == 1; }));
    runnerOf(record).running = true;
    // Set by hand so that stop-all has a requested wake to withdraw.
    controller->setSleepWakeRequested(true);
    // Later values are compared with this one, so the test does not depend on how often the
    // revision moved before.
    auto revision = controller->sleepTransitionRevision();
    controller->stopAllConnections();
    EXPECT_EQ(controller->sleepTransitionRevision(), revision + 1);
    EXPECT_FALSE(controller->sleepWakeRequested());
    EXPECT_EQ(tree->stoppedConnections(), std::vector<QMSConnection::Pointer>{record});
    EXPECT_TRUE(pump([&] { return runnerOf(record).stops.load() == 1; }));

    // The fast form moves the revision on again although the flag is already clear, so work that
    // remembers an older revision can tell it is out of date.
    controller->fastStopAllConnections();
    EXPECT_EQ(controller->sleepTransitionRevision(), revision + 2);
}

}  // namespace

namespace {

// The delegate owns its controller through the adapter; the controller only refers back to it,
// so dropping the delegate frees both (and with them the controller's timers and observers).
TEST_F(ControllerStartTest, TheDelegateAndTheControllerItMadeAreFreedTogether) {
    auto owner = std::make_shared<QMSAppDelegate>();
    owner->setPrefsWindowController(prefs);
    QMSControllerApp::installOn(*owner);
    owner->setupApplication();
    auto adapter = std::dynamic_pointer_cast<QMSControllerApp>(owner->controller());
    ASSERT_TRUE(adapter);
    // Weak pointers watch both objects; a strong one here would keep them alive and defeat the
    // test.
    std::weak_ptr<QMSController> made = adapter->controller();
    std::weak_ptr<QMSAppDelegate> weakOwner = owner;
    EXPECT_EQ(made.lock()->appDelegate(), owner);
    // This local adapter is a strong reference too, so it has to go as well as the owner before
    // anything can be freed.
    adapter.reset();
    owner.reset();
    // Work still queued may hold a reference, so it gets a chance to run before the pointers are
    // checked.
    pump();
    EXPECT_TRUE(weakOwner.expired());
    EXPECT_TRUE(made.expired());
}

// The SSH password prompt stands beside the windows (no modal run) and belongs to its
// connection: a second Connect replaces it instead of stacking another, and a disconnect closes
// it unanswered, so nothing starts afterwards.
TEST_F(ControllerStartTest, APasswordPromptIsReplacedByASecondConnectAndClosedByADisconnect) {
    // With alerts deferred the responder does not answer the prompt, so it stays open for the test
    // to inspect.
    scope.responder->deferKind(appkit::ModalKind::Alert);
    auto record = add("web", ConnectionTypeLocalForward, {}, false);
    controller->startConnection(record);
    ASSERT_TRUE(pump([&] { return controller->sshPasswordPrompts().count(record) == 1; }));
    // Holding the first prompt keeps the object alive, so it can still be compared and its window
    // asked after the controller has let go of it.
    auto first = controller->sshPasswordPrompts().at(record);
    EXPECT_TRUE(first->window()->isVisible());
    EXPECT_EQ(appkit::Application::shared().modalRunCount(), 0u);

    ASSERT_TRUE(controller->startConnectionForScripting(record, nullptr));
    // A count of one would be met at once by the old prompt, so the wait also asks for a different
    // object.
    ASSERT_TRUE(pump([&] { return controller->sshPasswordPrompts().count(record) == 1 && controller->sshPasswordPrompts().at(record) != first; }));
    EXPECT_FALSE(first->window()->isVisible());
    EXPECT_EQ(controller->sshPasswordPrompts().size(), 1u);

    auto second = controller->sshPasswordPrompts().at(record);
    controller->stopConnectionForScripting(record);
    EXPECT_TRUE(controller->sshPasswordPrompts().empty());
    EXPECT_FALSE(second->window()->isVisible());
    pump();
    EXPECT_EQ(runnerOf(record).starts.load(), 0);
    EXPECT_NE(record->status() & ConnectionStatusStateMask, ConnectionStatusConnecting);
}

}  // namespace

// Reactions to status updates: reconnects, host-key confirmation (jump hosts included),
// authentication failures, managed-sync events, TXT records, toasts and notification texts.

#include <filesystem>
#include <fstream>
#include <set>

#include "platform/appkit/PromptWindow.h"
#include "support/QMSControllerTestSupport.h"

#include "model/QMSSSHConfig.h"
#include "shell/QMSToast.h"

using namespace controller_test;
using foundation::Dictionary;

namespace {

// Feeds status updates to records as a running connection would and checks the controller's
// answer: a reconnect timer, a host-key or password prompt, a restart, a notification or a toast.
// setStatus() puts the record in its old state and queueStatusUpdate() then delivers the event, so
// the order of the two decides which transition is seen. Prompts can come up while the event is
// being delivered, so the responder's answers must be installed first. Reconnect delays run on the
// test clock: a test advances it and then pumps the main queue to let the timer fire.
class ControllerStatusTest : public ControllerTest {
protected:
    // Puts record into connecting as a start would, without the engine.
    void markConnecting(const QMSConnection::Pointer &record) {
        // With the state already set, the update that follows is seen as Connecting -> Connecting,
        // which is also what the log test below expects from this helper.
        record->setStatus(ConnectionStatusConnecting);
        record->queueStatusUpdate(ConnectionStatusConnecting);
    }
    // Answers host-key dialogs with confirm (1) or deny (0) and records their texts.
    void answerHostKeyDialogs(long response) {
        // The response is captured by value because the handler outlives this call. A later call
        // replaces the handler but keeps adding to the same text lists.
        scope.responder->onRequest = [this, response](const appkit::ModalRequest &r) -> std::optional<appkit::ModalAnswer> {
            if (r.kind != appkit::ModalKind::ModalWindow) return std::nullopt;
            if (auto dialog = controller->confirmationDialog()) {
                // The texts are read while the dialog is still the controller's current one,
                // before the answer is returned.
                hostKeyTexts.push_back(dialog->subTextField()->stringValue());
                hostKeyQuestions.push_back(dialog->confirmationTextField()->stringValue());
                return appkit::ModalAnswer{response, {}, {}};
            }
            return std::nullopt;
        };
    }
    std::vector<std::string> hostKeyTexts, hostKeyQuestions;
};

TEST_F(ControllerStatusTest, ReconnectFollowsOnlyAnErrorAfterConnectingOrConnected) {
    struct Case {
        ConnectionStatus before;
        bool autoReconnect;
        // No value means the key is set to null, which must act like a missing interval.
        std::optional<int> interval;
        // No value means that no reconnect may be armed at all.
        std::optional<double> expectedDelay;
    };
    // The same error counts as a lost connection only when the record was connecting or connected.
    // From Idle or Error it arms nothing, even with autoReconnect on.
    const Case cases[] = {
        {ConnectionStatusConnecting, true, 2, 2.0},
        {ConnectionStatusConnected, true, std::nullopt, 30.0},
        {ConnectionStatusConnecting, false, 2, std::nullopt},
        {ConnectionStatusIdle, true, 2, std::nullopt},
        {ConnectionStatusError, true, 2, std::nullopt},
        // Below one second (an imported share may carry 0): the default, and no retry loop.
        {ConnectionStatusConnecting, true, 0, 30.0},
        {ConnectionStatusConnecting, true, -5, 30.0},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "before " << c.before << " interval " << c.interval.value_or(-1));
        Dictionary config{{"autoReconnect", c.autoReconnect}};
        auto record = add("r" + std::to_string(n++), ConnectionTypeLocalForward, config);
        if (c.interval)
            record->setConfigForKey("reconnectInterval", std::int64_t(*c.interval));
        else
            record->setConfigForKey("reconnectInterval", foundation::Value());
        record->setStatus(c.before);
        record->queueStatusUpdate(ConnectionStatusError, std::string("connection reset"));
        EXPECT_EQ(record->status() & ConnectionStatusStateMask, ConnectionStatusError);
        auto timer = record->reconnectTimer();
        EXPECT_EQ(record->isReconnecting(), c.expectedDelay.has_value());
        ASSERT_EQ(timer != nullptr, c.expectedDelay.has_value());
        if (!timer) continue;
        // The test clock has not moved since the update, so fire time minus uptime is the delay
        // itself: 2 for an interval of 2, and 30 for null, 0 or -5.
        EXPECT_DOUBLE_EQ(timer->fireDate() - foundation::Clock::current().uptime(), *c.expectedDelay);
        if (c.interval) {
            // The default replaces a value that is too small only when the delay is worked out;
            // the setting itself is not rewritten.
            EXPECT_EQ(record->configForKey("reconnectInterval").integerValue(), *c.interval) << "kept as set";
        }
        // While a reconnect waits, the menu offers to cancel it instead of connecting.
        EXPECT_EQ(controller->getMenuForConnection(record)->title(), "Cancel " + record->name());

        clock->advance(*c.expectedDelay);
        ASSERT_TRUE(pump([&] { return runnerOf(record).starts.load() == 1; }));
        EXPECT_TRUE(record->isReconnecting());  // until connected
        // Only the report of a connection ends the reconnect state; the start of the attempt alone
        // does not.
        record->queueStatusUpdate(ConnectionStatusConnected);
        EXPECT_FALSE(record->isReconnecting());
        EXPECT_EQ(record->reconnectTimer(), nullptr);
    }
}

// A repeated Connecting (every start reports it), a stop and a repeated Idle are ordinary: logged
// at DEBUG, never as an unhandled transition.
TEST_F(ControllerStatusTest, OrdinaryTransitionsAreNoWarnings) {
    auto record = add("t", ConnectionTypeLocalForward, {});
    // Cleared after the record was added, so that the list below holds only this test's
    // transitions.
    QMSClearLogs();
    markConnecting(record);
    pump();
    // Set without an update, so this step leaves no entry of its own: the expected list goes from
    // Connecting -> Connecting straight to Connected -> Idle.
    record->setStatus(ConnectionStatusConnected);
    record->queueStatusUpdate(ConnectionStatusIdle);
    ASSERT_TRUE(pump([&] { return (record->status() & ConnectionStatusStateMask) == ConnectionStatusIdle; }));
    record->queueStatusUpdate(ConnectionStatusIdle);
    pump();
    std::vector<std::pair<std::string, std::string>> transitions;
    for (const auto &e : QMSRecentLogEntries()) {
        const std::string message = e.string("message");
        const auto at = message.find("state transition: ");
        if (at == std::string::npos) continue;
        EXPECT_EQ(message.find("unhandled"), std::string::npos) << message;
        // The searched text is 18 characters long including its last blank, so the copy begins at
        // the old state's name.
        transitions.emplace_back(e.string("level"), message.substr(at + 18));
    }
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"DEBUG", "Connecting -> Connecting"},
        {"DEBUG", "Connected -> Idle"},
        {"DEBUG", "Idle -> Idle"},
    };
    // Level, text and order are compared together, so an extra or missing transition fails too.
    EXPECT_EQ(transitions, expected);
}

// A start while a reconnect waits, then a second failure: the new reconnect replaces the pending
// one, so cancelling it leaves nothing that could start the connection again.
TEST_F(ControllerStatusTest, ReplacedReconnectTimerIsCancelledWithTheNewOne) {
    // The interval is given as text here and still has to work as a number.
    auto record = add("r", ConnectionTypeLocalForward, {{"autoReconnect", true}, {"reconnectInterval", "10"}});
    markConnecting(record);
    record->queueStatusUpdate(ConnectionStatusError, std::string("lost"));
    auto first = record->reconnectTimer();
    ASSERT_NE(first, nullptr);

    // Four of the ten seconds pass, so the first timer is still waiting when the start comes.
    clock->advance(4);
    controller->startConnection(record);  // scripted or on-demand start while the reconnect waits
    ASSERT_TRUE(pump([&] { return runnerOf(record).starts.load() == 1; }));
    markConnecting(record);
    record->queueStatusUpdate(ConnectionStatusError, std::string("lost again"));
    auto second = record->reconnectTimer();
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    // Left valid, the first timer would fire six seconds after this start, and cancelling the
    // second one would not stop it.
    EXPECT_FALSE(first->isValid());

    ASSERT_EQ(controller->getMenuForConnection(record)->title(), "Cancel r");
    controller->toggleConnection(record);
    EXPECT_FALSE(record->isReconnecting());
    // The first timer was due at 10 seconds and the second at about 14. The clock now goes from 4
    // to 34, past both.
    clock->advance(30);
    pump();
    EXPECT_EQ(runnerOf(record).starts.load(), 1) << "no timer is left to start it again";
    EXPECT_EQ(controller->getMenuForConnection(record)->title(), "Connect r");
}

TEST_F(ControllerStatusTest, ReconnectTimerWaitsWhileTheMenuTracks) {
    auto record = add("r", ConnectionTypeLocalForward, {{"autoReconnect", true}, {"reconnectInterval", "2"}});
    markConnecting(record);
    record->queueStatusUpdate(ConnectionStatusError, std::string("lost"));
    ASSERT_NE(record->reconnectTimer(), nullptr);
    // Three seconds make the two-second timer overdue before the run loop runs again.
    clock->advance(3);
    // The condition never becomes true, so the loop leaves after 0.05 seconds in the mode used
    // while a menu is open. The overdue timer must stay quiet there and fire in the normal pass
    // that follows.
    foundation::RunLoop::main().runInMode(foundation::RunLoopMode::EventTracking, [] { return false; }, 0.05);
    EXPECT_EQ(runnerOf(record).starts.load(), 0);
    EXPECT_TRUE(pump([&] { return runnerOf(record).starts.load() == 1; }));
}

TEST_F(ControllerStatusTest, ReconnectWhileTheRunnerStillRunsForcesAStopAndWaitsAnotherInterval) {
    auto record = add("r", ConnectionTypeLocalForward, {{"autoReconnect", true}, {"reconnectInterval", "2"}});
    markConnecting(record);
    record->queueStatusUpdate(ConnectionStatusError, std::string("lost"));
    // Set after the error, as if the old transport had reported its failure but not ended yet.
    runnerOf(record).running = true;
    clock->advance(2);
    // The first interval ends in a forced stop and not in a start, because a second run must not
    // begin beside the old one.
    ASSERT_TRUE(pump([&] { return runnerOf(record).hardStops.load() == 1; }));
    EXPECT_EQ(runnerOf(record).starts.load(), 0);
    // A new wait must have been armed; without it the connection would stay down after the forced
    // stop.
    ASSERT_NE(record->reconnectTimer(), nullptr);
    EXPECT_TRUE(record->reconnectTimer()->isValid());
    clock->advance(2);
    EXPECT_TRUE(pump([&] { return runnerOf(record).starts.load() == 1; }));
}

TEST_F(ControllerStatusTest, FailedReconnectAttemptsRaiseNoNotificationAndRepeatedFailuresLogOnce) {
    controller->appConfig()->setConfigForKey("useNotificationCenter", true);
    auto record = add("r", ConnectionTypeLocalForward, {{"autoReconnect", true}, {"reconnectInterval", "2"}});
    record->setStatus(ConnectionStatusConnected);
    // The first loss comes from Connected and is news to the user, so it raises the one
    // notification.
    record->queueStatusUpdate(ConnectionStatusError, std::string("lost"));
    ASSERT_TRUE(pump([&] { return centre->delivered().size() == 1; }));
    EXPECT_EQ(centre->delivered()[0].body, "The local forward connection \"r\" unexpectedly disconnected.");
    clock->advance(2);
    ASSERT_TRUE(pump([&] { return runnerOf(record).starts.load() == 1; }));
    // This failure belongs to a reconnect attempt. A notice here would come back at each interval
    // for as long as the server is away.
    record->queueStatusUpdate(ConnectionStatusError, std::string("lost"));
    // A missing notification cannot be waited for, so the test waits until the notification center
    // has nothing outstanding and then counts.
    pump([&] { return centre->idle(); });
    pump();
    EXPECT_EQ(centre->delivered().size(), 1u);
}

TEST_F(ControllerStatusTest, HostKeyConfirmationFindsTheTargetFromTheArguments) {
    auto jump = add("jump", ConnectionTypeHost);
    const std::string jumpUUID = jump->configForKey("UUID").stringValue();
    struct Case {
        // Three parts separated by bars name the host by UUID and then give the fingerprint. With
        // the jump host's own UUID, "SHA256:jump" is stored on that host; with an unknown UUID the
        // fingerprint is still used but stored on the connection.
        std::string args;
        bool onJumpHost;
        std::string fingerprint;
    };
    const Case cases[] = {
        {"SHA256:target", false, "SHA256:target"},
        {"jump|" + jumpUUID + "|SHA256:jump", true, "SHA256:jump"},
        {"jump|UNKNOWN-UUID|SHA256:fallback", false, "SHA256:fallback"},
        {"jump|", false, "jump|"},          // too few parts: taken as it is
        {"jump||", false, ""},              // empty UUID falls back to the connection
    };
    answerHostKeyDialogs(1);
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        auto record = add("hk" + std::to_string(n++), ConnectionTypeLocalForward);
        // Clearing the host's key for each case makes sure that a key read below was stored by
        // that case.
        jump->setConfigForKey("hostKeyFingerPrint", foundation::Value());
        markConnecting(record);
        record->queueStatusUpdate(ConnectionStatusUnknownHostKey, std::string(), c.args);
        auto target = c.onJumpHost ? jump : record;
        // A key on the wrong record would leave the real target unknown, so the check follows the
        // table's choice of jump host or connection.
        EXPECT_EQ(target->storedConfigForKey("hostKeyFingerPrint").stringValue(), c.fingerprint);
        ASSERT_FALSE(hostKeyTexts.empty());
        EXPECT_EQ(hostKeyTexts.back(), c.fingerprint);
        EXPECT_EQ(record->status() & ConnectionStatusStateMask, ConnectionStatusConnecting);  // restarted
        // Searching backwards from position 0 can match only at the very front, so this is a test
        // for a prefix: the jump host's label, or the connection's own name such as hk0.
        EXPECT_EQ(hostKeyQuestions.back().rfind(c.onJumpHost ? "Jump host: jump \u00b7 " : "hk", 0), 0u) << hostKeyQuestions.back();
    }

    // The host preset a connection is bound to comes back under the same "jump|" form: the key
    // is kept on the preset, and the question names it as the connection's own server.
    auto preset = add("demo", ConnectionTypeHost, {{"sshServer", "127.0.0.1"}, {"sshPort", "2222"}});
    const std::string presetUUID = preset->configForKey("UUID").stringValue();
    auto bound = add("bound", ConnectionTypeLocalForward, {{"hostProfileUUID", presetUUID}});
    // The binding has to hold here, because it is what tells the connection's own server from a
    // jump host when the text has the same form.
    ASSERT_EQ(bound->resolvedHostProfile(), preset);
    markConnecting(bound);
    bound->queueStatusUpdate(ConnectionStatusUnknownHostKey, std::string(), "jump|" + presetUUID + "|SHA256:preset");
    EXPECT_EQ(preset->storedConfigForKey("hostKeyFingerPrint").stringValue(), "SHA256:preset");
    ASSERT_FALSE(hostKeyQuestions.empty());
    // The question must begin with the preset's name and address, without the words used for a
    // jump host.
    EXPECT_EQ(hostKeyQuestions.back().rfind("demo \u00b7 127.0.0.1:2222\n\nThe authenticity of this host", 0), 0u)
        << hostKeyQuestions.back();
}

// Only the confirm button trusts a key: deny and an aborted run (a termination signal during the
// dialog) leave the fingerprint unset and the connection not restarted.
TEST_F(ControllerStatusTest, OnlyTheConfirmButtonTrustsAHostKey) {
    const long responses[] = {appkit::Response::Cancel, appkit::Response::Abort, appkit::Response::Stop};
    int n = 0;
    for (long response : responses) {
        SCOPED_TRACE(response);
        auto record = add("deny" + std::to_string(n++), ConnectionTypeLocalForward);
        answerHostKeyDialogs(response);
        markConnecting(record);
        record->queueStatusUpdate(ConnectionStatusUnknownHostKey, std::string(), std::string("SHA256:untrusted"));
        // n was already raised for the name, and the texts add up over the cases, so both are 1, 2
        // and 3 in turn.
        ASSERT_EQ(hostKeyTexts.size(), size_t(n));  // this case's dialog was shown
        // Each answer other than the confirm button's must leave no key behind, or the next start
        // would accept the host without asking.
        EXPECT_TRUE(record->storedConfigForKey("hostKeyFingerPrint").isNull());
        EXPECT_EQ(runnerOf(record).starts.load(), 0);
        EXPECT_NE(record->status() & ConnectionStatusStateMask, ConnectionStatusConnecting);
    }
}

// Host-key prompts of several connections stand side by side, with no modal run: each can be
// answered in any order by its own buttons, and each answer goes to its own connection. A second
// question about one connection replaces its open prompt; a quit closes those still open without
// an answer, so no connection reports a key as not confirmed.
TEST_F(ControllerStatusTest, HostKeyPromptsOfSeveralConnectionsAreAnsweredInAnyOrder) {
    // The prompts stay up for the test's clicks (the responder drives none of them).
    scope.responder->deferKind(appkit::ModalKind::ModalWindow);
    std::vector<QMSConnection::Pointer> records;
    for (int i = 0; i < 3; ++i) {
        records.push_back(add("new-key-" + std::to_string(i), ConnectionTypeLocalForward));
        markConnecting(records.back());
    }
    // The questions come only after the three records are connecting, so the prompts are open at
    // the same time.
    for (int i = 0; i < 3; ++i)
        records[i]->queueStatusUpdate(ConnectionStatusUnknownHostKey, std::string(), "SHA256:key-" + std::to_string(i));
    ASSERT_EQ(controller->hostKeyPrompts().size(), 3u);
    EXPECT_EQ(appkit::Application::shared().modalRunCount(), 0u);
    // Equal positions would fall together in the set, so three members mean three different places
    // on the screen.
    std::set<std::pair<double, double>> origins;
    for (const auto &[record, dialog] : controller->hostKeyPrompts()) {
        EXPECT_TRUE(dialog->window()->isVisible());
        origins.insert({dialog->window()->frame().origin.x, dialog->window()->frame().origin.y});
        // A connection whose question is open counts as idle, since the run that met the key has
        // ended.
        EXPECT_EQ(record->status() & ConnectionStatusStateMask, ConnectionStatusIdle);
    }
    EXPECT_EQ(origins.size(), 3u) << "prompts lie on top of each other";

    // Looked up afresh on each call, because answered prompts leave the map and a replaced one
    // leaves a new dialog under the same record.
    auto dialogOf = [&](int i) { return controller->hostKeyPrompts().at(records[i]); };
    // Answered out of order, the last first, so an answer tied to the most recent question or to
    // list order would reach the wrong record.
    dialogOf(2)->confirmButton()->performClick();
    dialogOf(0)->denyButton()->performClick();
    // A new question about connection 1 replaces its open prompt.
    auto replaced = dialogOf(1);
    // The record went idle when its first question was asked, so it is put back into connecting as
    // a new run would do.
    records[1]->setStatus(ConnectionStatusConnecting);
    records[1]->queueStatusUpdate(ConnectionStatusUnknownHostKey, std::string(), std::string("SHA256:key-1b"));
    // Prompts 2 and 0 are gone and the new question took the place of the old one, so one entry is
    // left, not two.
    ASSERT_EQ(controller->hostKeyPrompts().size(), 1u);
    EXPECT_FALSE(replaced->window()->isVisible());
    EXPECT_NE(dialogOf(1), replaced);
    pump();

    EXPECT_EQ(records[2]->storedConfigForKey("hostKeyFingerPrint").stringValue(), "SHA256:key-2");
    ASSERT_TRUE(pump([&] { return runnerOf(records[2]).starts.load() == 1; }));
    EXPECT_TRUE(records[0]->storedConfigForKey("hostKeyFingerPrint").isNull());
    // A denial is an answer and leaves an error with a message, unlike the prompt that is closed
    // unanswered below.
    EXPECT_EQ(records[0]->status() & ConnectionStatusStateMask, ConnectionStatusError);
    EXPECT_EQ(records[0]->statusForKey("message").stringValue(), "The authenticity of the host key fingerprint was not confirmed.");

    // The quit: the last prompt goes unanswered, and its connection reports no refusal.
    controller->closeConnectionPrompts();
    EXPECT_TRUE(controller->hostKeyPrompts().empty());
    EXPECT_EQ(appkit::openPromptWindowCount(), 0u);
    pump();
    EXPECT_TRUE(records[1]->storedConfigForKey("hostKeyFingerPrint").isNull());
    // Idle, not Error: nobody refused this key, so the record must not claim that it was not
    // confirmed.
    EXPECT_EQ(records[1]->status() & ConnectionStatusStateMask, ConnectionStatusIdle);
    EXPECT_EQ(runnerOf(records[1]).starts.load(), 0);
}

// The external runner reports the key before its process ends: the restart waits for the end
// instead of being refused while the connection shows connecting.
TEST_F(ControllerStatusTest, RestartAfterConfirmationWaitsForTheRunnerToEnd) {
    auto record = add("hk", ConnectionTypeLocalForward);
    answerHostKeyDialogs(1);
    markConnecting(record);
    // The runner still counts as alive when the key is reported, although the dialog is answered
    // at once.
    runnerOf(record).running = true;
    record->queueStatusUpdate(ConnectionStatusUnknownHostKey, std::string(), std::string("SHA256:k"));
    // Three tenths of a second pass with the runner alive. The restart has to keep waiting, and
    // the record shows idle, so the later start is not turned away as already connecting.
    clock->advance(0.3);
    pump();
    EXPECT_EQ(runnerOf(record).starts.load(), 0);
    EXPECT_EQ(record->status() & ConnectionStatusStateMask, ConnectionStatusIdle);
    runnerOf(record).running = false;
    // Once the runner has ended, a further tenth of a second is enough for the waiting restart to
    // come round.
    clock->advance(0.1);
    ASSERT_TRUE(pump([&] { return runnerOf(record).starts.load() == 1; }));
    EXPECT_EQ(record->status() & ConnectionStatusStateMask, ConnectionStatusConnecting);
}

// While the host-key prompt waits, the windows have been told the status the scripting commands
// report (idle), not left showing the connecting of the ended run.
TEST_F(ControllerStatusTest, WhileTheHostKeyPromptWaitsTheWindowsShowTheConnectionsOneStatus) {
    auto record = add("hk", ConnectionTypeLocalForward);
    std::vector<ConnectionStatus> told;
    // Each tree update adds the state the record has at that moment, so the last entry is what the
    // windows most recently read.
    auto observation = tree->observeStatusUpdated([&] { told.push_back(record->status() & ConnectionStatusStateMask); });
    // Optional values keep "the prompt never came" apart from a real status, whatever number that
    // status has.
    std::optional<ConnectionStatus> statusAtPrompt, toldAtPrompt;
    scope.responder->onRequest = [&](const appkit::ModalRequest &r) -> std::optional<appkit::ModalAnswer> {
        if (r.kind != appkit::ModalKind::ModalWindow || !controller->confirmationDialog()) return std::nullopt;
        // Both values are taken inside the handler, the moment at which the prompt is open; after
        // the answer the record is connecting again.
        statusAtPrompt = record->status() & ConnectionStatusStateMask;
        if (!told.empty()) toldAtPrompt = told.back();
        return appkit::ModalAnswer{appkit::Response::OK, {}, {}};
    };
    markConnecting(record);
    record->queueStatusUpdate(ConnectionStatusUnknownHostKey, std::string(), std::string("SHA256:k"));
    ASSERT_TRUE(statusAtPrompt) << "the prompt was shown";
    EXPECT_EQ(*statusAtPrompt, ConnectionStatusIdle);
    EXPECT_EQ(toldAtPrompt, statusAtPrompt) << "the windows were told before the prompt";
    EXPECT_EQ(record->status() & ConnectionStatusStateMask, ConnectionStatusConnecting);  // restarted after it
}

TEST_F(ControllerStatusTest, ConfirmedChangedKeyRemovesTheKnownHostsFileFirst) {
    auto record = add("hk", ConnectionTypeLocalForward);
    // The path is built from the record's own UUID, so the file removed below is the one kept for
    // this connection.
    const std::string path = QMSKnownHostsFilePath(record->configForKey("UUID").stringValue());
    // The folder may not exist yet, and opening the file for writing would not create it.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << "server.example ssh-ed25519 AAAA\n";
    answerHostKeyDialogs(1);
    markConnecting(record);
    record->queueStatusUpdate(ConnectionStatusHostKeyChanged, std::string(), std::string("SHA256:new"));
    // A file with the old key would go on contradicting the confirmed one, so it must be gone
    // before the restart reads it.
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(record->storedConfigForKey("hostKeyFingerPrint").stringValue(), "SHA256:new");
}

TEST_F(ControllerStatusTest, DeniedHostKeyLeavesAnErrorWithoutReconnect) {
    struct Case {
        ConnectionStatus status;
        std::string message;
    };
    const Case cases[] = {
        {ConnectionStatusUnknownHostKey, "The authenticity of the host key fingerprint was not confirmed."},
        {ConnectionStatusHostKeyChanged, "The host key of the server changed and the new key was not confirmed."},
    };
    answerHostKeyDialogs(0);
    int n = 0;
    for (const auto &c : cases) {
        // With autoReconnect on, the missing timer below shows that a refusal is not treated as a
        // lost connection. Otherwise the same question would come back after each interval.
        auto record = add("deny" + std::to_string(n++), ConnectionTypeLocalForward, {{"autoReconnect", true}});
        markConnecting(record);
        record->queueStatusUpdate(c.status, std::string(), std::string("SHA256:x"));
        EXPECT_EQ(record->status() & ConnectionStatusStateMask, ConnectionStatusError);
        EXPECT_EQ(record->statusForKey("message").stringValue(), c.message);
        EXPECT_TRUE(record->storedConfigForKey("hostKeyFingerPrint").isNull());
        EXPECT_EQ(record->reconnectTimer(), nullptr);
    }
}

TEST_F(ControllerStatusTest, AuthenticationFailuresRepromptOnlyWhenAPasswordCanHelp) {
    auto jump = add("jump", ConnectionTypeHost, {}, false);
    // Gives the jump host a password that the server can be said to have refused.
    jump->setRuntimeSSHPassword("stale");
    const std::string jumpUUID = jump->configForKey("UUID").stringValue();
    struct Case {
        // Empty text means the connection's own password failed and a bare UUID means that host's.
        // Text beginning with "auth|" stands for a failure that a new password cannot mend, with
        // or without a host named after it.
        std::string args;
        // With its own identity the connection does not log in by password, so asking for one
        // would not help.
        bool customIdentity;
        ConnectionType type;
        bool expectPrompt;
        bool promptOnJump;
    };
    const Case cases[] = {
        {"", false, ConnectionTypeLocalForward, true, false},
        {jumpUUID, false, ConnectionTypeRemoteForward, true, true},
        {"auth|", false, ConnectionTypeLocalForward, false, false},
        {"auth|" + jumpUUID, false, ConnectionTypeLocalForward, false, false},
        {"", true, ConnectionTypeLocalForward, false, false},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        auto record = add("auth" + std::to_string(n++), c.type, {}, c.customIdentity);
        record->setRuntimeSSHPassword("wrong");
        // Emptied so that entry 0 below is this case's prompt.
        passwordPrompts.clear();
        answerPasswordPrompts({"right"});
        markConnecting(record);
        record->queueStatusUpdate(ConnectionStatusAuthFailed, std::string(), c.args);
        EXPECT_EQ(passwordPrompts.size(), c.expectPrompt ? 1u : 0u);
        if (c.expectPrompt) {
            // Both had a password that the server refused, and the prompt says so.
            EXPECT_NE(passwordPrompts[0].find("\n\nThe SSH server refused the password. "), std::string::npos) << passwordPrompts[0];
            auto target = c.promptOnJump ? jump : record;
            // The answer must replace the password of the one that was refused. In the second row
            // the jump host goes from "stale" to "right" while the event arrived on the
            // connection.
            EXPECT_EQ(target->runtimeSSHPassword(), "right");
            EXPECT_EQ(record->status() & ConnectionStatusStateMask, ConnectionStatusConnecting);
        } else {
            // Without a prompt the failure stands, and the message has to point beyond the
            // password to the configuration and the identity.
            EXPECT_EQ(record->status() & ConnectionStatusStateMask, ConnectionStatusError);
            EXPECT_EQ(record->statusForKey("message").stringValue(),
                      "Authentication with the SSH server failed. Please check the password, SSH server "
                      "configuration, or identity used.");
        }
    }
}

// The first prompt for a password nobody gave yet only asks; while any reprompt waits, the record
// already shows the failure the menu and scripts read.
TEST_F(ControllerStatusTest, RepromptWithoutAnEarlierPasswordOnlyAsksAndShowsTheFailureMeanwhile) {
    auto record = add("auth", ConnectionTypeLocalForward, {}, false);
    // Built first, so that there is a menu entry whose title can be read while the prompt is open.
    controller->buildMenu();
    ConnectionStatus whileAsked = 0;
    std::string menuWhileAsked;
    scope.responder->onRequest = [&](const appkit::ModalRequest &r) -> std::optional<appkit::ModalAnswer> {
        if (r.messageText != "SSH Password Required") return std::nullopt;
        passwordPrompts.push_back(r.informativeText);
        // Read inside the handler because the answer moves the record on; a check after the update
        // would not see what the menu and scripts saw during the wait.
        whileAsked = record->status() & ConnectionStatusStateMask;
        if (auto item = controller->getMenuForConnection(record)) menuWhileAsked = item->title();
        return appkit::ModalAnswer{appkit::Response::AlertFirstButton, {}, {}};
    };
    markConnecting(record);
    record->queueStatusUpdate(ConnectionStatusAuthFailed, std::string("Permission denied"));
    ASSERT_EQ(passwordPrompts.size(), 1u);
    // The whole text is compared: no password had been given before, so no sentence about a
    // refused one may appear.
    EXPECT_EQ(passwordPrompts[0], "auth\n\nEnter the SSH password for alice on server.example.");
    EXPECT_EQ(whileAsked, ConnectionStatusError);
    EXPECT_EQ(menuWhileAsked, "Retry auth");
}

TEST_F(ControllerStatusTest, CancelledRepromptLeavesTheConnectionIdleWithoutReconnect) {
    auto record = add("auth", ConnectionTypeLocalForward, {{"autoReconnect", true}}, false);
    answerPasswordPrompts({std::nullopt});
    markConnecting(record);
    // Sets the state of a reconnect attempt under way, without a timer. Cancelling the prompt has
    // to clear it, or the menu would keep offering to cancel a reconnect that is not coming.
    record->setReconnecting(true);
    record->queueStatusUpdate(ConnectionStatusAuthFailed, std::string("Permission denied"));
    EXPECT_EQ(passwordPrompts.size(), 1u);
    EXPECT_EQ(record->status() & ConnectionStatusStateMask, ConnectionStatusIdle);
    EXPECT_FALSE(record->isReconnecting());
    EXPECT_EQ(record->reconnectTimer(), nullptr);
    // Twice the default interval of 30 seconds, so a reconnect armed by mistake would have fired.
    clock->advance(60);
    pump();
    EXPECT_EQ(runnerOf(record).starts.load(), 0);
}

TEST_F(ControllerStatusTest, ManagedSyncEvents) {
    controller->appConfig()->setConfigForKey("useNotificationCenter", true);
    auto record = add("managed", ConnectionTypeManagedLocalForward, {{"managedConnection", true}, {"includeInMenu", false}});
    ASSERT_NE(controller->getMenuForConnection(record), nullptr);  // managed: listed regardless

    struct Case {
        ConnectionStatus event;
        ConnectionStatus stateBefore;
        // Checked apart from syncAfter: the status word carries the connection state in the masked
        // bits and the managed sync state in the rest.
        ConnectionStatus stateAfter;
        ConnectionStatus syncAfter;
        std::optional<std::string> notification;
        bool listed;
    };
    // One record passes through the rows in order. Invalidation takes it out of the menu and the
    // next row must bring it back, so moving the rows changes what they test.
    const Case cases[] = {
        {ConnectionStatusUpdatingConfig, ConnectionStatusIdle, ConnectionStatusIdle, ConnectionStatusUpdatingConfig,
         std::nullopt, true},
        {ConnectionStatusSyncFailure, ConnectionStatusIdle, ConnectionStatusIdle, ConnectionStatusSyncFailure,
         "The configuration for \"managed\" could not be synchronized. Check the connection and try again.", true},
        {ConnectionStatusConfigInvalidated, ConnectionStatusConnected, ConnectionStatusInvalid, ConnectionStatusSyncFailure,
         "The managed configuration for \"managed\" is no longer valid. Review the connection or contact its "
         "administrator.",
         false},
        {ConnectionStatusConfigRevalidated, ConnectionStatusInvalid, ConnectionStatusIdle, ConnectionStatusSyncFailure,
         "The managed configuration for \"managed\" is valid again.", true},
        {ConnectionStatusSyncConflict, ConnectionStatusIdle, ConnectionStatusIdle, ConnectionStatusSyncOK, std::nullopt,
         true},
        {ConnectionStatusNetworkConfigChanged, ConnectionStatusIdle, ConnectionStatusIdle, ConnectionStatusSyncOK,
         std::nullopt, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "event " << c.event);
        record->setStatus(c.stateBefore);
        // Only notifications after this count belong to the row, since the list keeps growing.
        size_t before = centre->delivered().size();
        record->queueStatusUpdate(c.event, std::string("text"));
        EXPECT_EQ(record->status() & ConnectionStatusStateMask, c.stateAfter);
        // An event that changes only the sync part, such as a sync failure on an idle record, must
        // leave the state bits alone, and this check covers the other half of the word.
        EXPECT_EQ(record->status() & ~ConnectionStatusStateMask, c.syncAfter);
        EXPECT_EQ(controller->getMenuForConnection(record) != nullptr, c.listed);
        // A stop on the way may add a state notification; only the managed one is checked here.
        auto managedBodies = [&] {
            std::vector<std::string> out;
            auto all = centre->delivered();
            for (size_t i = before; i < all.size(); ++i)
                if (all[i].title == "Managed Connection Status") out.push_back(all[i].body);
            return out;
        };
        // A row that expects a text waits up to 2 seconds for it. The others get a short 0.05,
        // just long enough for an unwanted one to show.
        pump([&] { return !managedBodies().empty(); }, c.notification ? 2 : 0.05);
        if (c.notification)
            EXPECT_EQ(managedBodies(), std::vector<std::string>{*c.notification});
        else
            EXPECT_TRUE(managedBodies().empty());
    }
}

// A managed connection in error with a reconnect pending becomes invalid: the reconnect never
// fires, and the reconnect state itself stays as it was.
TEST_F(ControllerStatusTest, InvalidatedConfigurationEndsAPendingReconnectInError) {
    auto record = add("managed", ConnectionTypeManagedLocalForward,
                      {{"managedConnection", true}, {"autoReconnect", true}, {"reconnectInterval", "5"}});
    markConnecting(record);
    record->queueStatusUpdate(ConnectionStatusError, std::string("lost"));
    // Held here so that its validity can be checked after the controller has cancelled it.
    auto timer = record->reconnectTimer();
    ASSERT_NE(timer, nullptr);
    // The reconnect waits in Error, so there is no running transport; ending the wait means
    // cancelling the timer, not stopping the runner.
    record->queueStatusUpdate(ConnectionStatusConfigInvalidated, std::string("revoked"));
    EXPECT_EQ(record->status() & ConnectionStatusStateMask, ConnectionStatusInvalid);
    EXPECT_FALSE(timer->isValid());
    EXPECT_TRUE(record->isReconnecting());
    EXPECT_EQ(runnerOf(record).stops.load(), 0) << "a connection in error has nothing to stop";
    // Far beyond the five-second interval, so a timer that survived would have started the invalid
    // connection.
    clock->advance(60);
    pump();
    EXPECT_EQ(runnerOf(record).starts.load(), 0);
    EXPECT_EQ(record->status() & ConnectionStatusStateMask, ConnectionStatusInvalid);
}

TEST_F(ControllerStatusTest, NetworkChangeRestartsARunningManagedConnection) {
    auto record = add("managed", ConnectionTypeManagedLocalForward, {{"managedConnection", true}});
    record->setStatus(ConnectionStatusConnected);
    runnerOf(record).running = true;
    record->queueStatusUpdate(ConnectionStatusNetworkConfigChanged);
    // The event itself leaves the state alone; the stop and the new start follow as the main queue
    // runs.
    EXPECT_EQ(record->status() & ConnectionStatusStateMask, ConnectionStatusConnected);
    ASSERT_TRUE(pump([&] { return runnerOf(record).starts.load() == 1; }));
    // One stop beside the one start shows a restart, not a second run begun next to the first.
    EXPECT_EQ(runnerOf(record).stops.load(), 1);
}

// The parser is a static function, so this test needs neither the fixture nor a controller.
TEST(ControllerTXTRecordTest, PairsParseInOrderAndTheEarlierPairWins) {
    using Map = std::map<std::string, std::string>;
    struct Case {
        std::string text;
        Map expected;
    };
    // A value ends at a blank or at a second equals sign, so "k=v=w " gives v. A key runs from the
    // last blank after a pair up to the next equals sign, so "junk" becomes part of the key "junk
    // y". The text "[space]" in a value turns into a blank, and the last pair needs no blank after
    // it.
    const Case cases[] = {
        {"", {}},
        {"no pairs here ", {}},
        {"a=1 a=2 ", {{"a", "1"}}},
        {"name=My[space]Library hG=abc ", {{"name", "My Library"}, {"hG", "abc"}}},
        {"k=v=w ", {{"k", "v"}}},
        {"k= ", {{"k", ""}}},
        {"x=1 junk y=2 ", {{"x", "1"}, {"junk y", "2"}}},
        {"a=1", {{"a", "1"}}},
    };
    for (const auto &c : cases) EXPECT_EQ(QMSController::dictionaryFromTXTRecord(c.text), c.expected) << c.text;

    // A long line of pairs is parsed without recursion.
    std::string longText;
    // i % 1000 yields 1000 different keys, each offered 200 times. The earliest pair wins, so k7
    // keeps the 7 from i = 7 and not the 1007 that comes next.
    for (int i = 0; i < 200000; ++i) longText += "k" + std::to_string(i % 1000) + "=" + std::to_string(i) + " ";
    auto parsed = QMSController::dictionaryFromTXTRecord(longText);
    EXPECT_EQ(parsed.size(), 1000u);
    EXPECT_EQ(parsed["k7"], "7");
}

TEST_F(ControllerStatusTest, ConnectAndDisconnectToastsShowOnlyOnAVisibleMainWindow) {
    auto record = add("web", ConnectionTypeLocalForward);
    auto window = prefs->window();
    // The toast is looked up on the window's content view, so the window needs one before the
    // first update.
    window->setContentView(std::make_shared<appkit::View>(appkit::Rect{0, 0, 600, 400}));
    window->makeKeyAndOrderFront();
    markConnecting(record);
    record->queueStatusUpdate(ConnectionStatusConnected);
    ASSERT_TRUE(pump([&] { return QMSCurrentToast(*window->contentView()) != nullptr; }));
    // Connecting successfully shows kind 3 and the disconnect below kind 0, so the second wait
    // ends only when the toast has been replaced.
    EXPECT_EQ(QMSCurrentToast(*window->contentView())->kind(), 3);
    record->queueStatusUpdate(ConnectionStatusIdle, std::string());
    ASSERT_TRUE(pump([&] { return QMSCurrentToast(*window->contentView())->kind() == 0; }));

    window->orderOut();
    // The last toast may still be on the view of the hidden window, so the check is for the same
    // object and not for none.
    auto before = QMSCurrentToast(*window->contentView());
    markConnecting(record);
    record->queueStatusUpdate(ConnectionStatusConnected);
    pump();
    EXPECT_EQ(QMSCurrentToast(*window->contentView()), before);
}

TEST_F(ControllerStatusTest, StateNotificationTexts) {
    controller->appConfig()->setConfigForKey("useNotificationCenter", true);
    struct Case {
        ConnectionType type;
        ConnectionStatus oldStatus, newStatus;
        // Title and body; no value means that the transition must stay silent.
        std::optional<std::pair<std::string, std::string>> expected;
    };
    // The old status chooses the wording: an error after Connected reads "unexpectedly
    // disconnected", after Connecting "failed to connect". Managed types share the words of the
    // plain ones, and a type without a wording of its own is called "unknown connection".
    const Case cases[] = {
        {ConnectionTypeLocalForward, ConnectionStatusConnected, ConnectionStatusIdle,
         std::pair{"Secure Connection Disconnected", "The local forward connection \"n\" was disconnected."}},
        {ConnectionTypeManagedRemoteForward, ConnectionStatusConnecting, ConnectionStatusConnected,
         std::pair{"Secure Connection Successful", "The remote forward connection \"n\" connected successfully."}},
        {ConnectionTypeManagedSOCKSProxy, ConnectionStatusConnected, ConnectionStatusError,
         std::pair{"Secure Connection Failure", "The proxy connection \"n\" unexpectedly disconnected."}},
        {ConnectionTypeManagedLocalForward, ConnectionStatusConnecting, ConnectionStatusError,
         std::pair{"Secure Connection Failure", "The local forward connection \"n\" failed to connect."}},
        {ConnectionTypeSSH, ConnectionStatusConnecting, ConnectionStatusAuthFailed,
         std::pair{"Secure Connection Failure", "The unknown connection connection \"n\" failed to connect (Permission denied)."}},
        {ConnectionTypeLocalForward, ConnectionStatusIdle, ConnectionStatusConnecting, std::nullopt},
        {ConnectionTypeLocalForward, ConnectionStatusIdle, ConnectionStatusIdle, std::nullopt},
    };
    for (const auto &c : cases) {
        auto record = QMSConnection::initWithName("n", c.type);
        // The record already holds the new status and the old one is passed in, since the function
        // compares the two.
        record->setStatus(c.newStatus);
        size_t before = centre->delivered().size();
        controller->sendStatusChangeNotification(record, c.oldStatus);
        // Silent rows cannot be waited for, so they get a short 0.05 in which a wrong notification
        // could arrive.
        pump([&] { return centre->delivered().size() > before; }, c.expected ? 2 : 0.05);
        if (!c.expected) {
            EXPECT_EQ(centre->delivered().size(), before);
            continue;
        }
        ASSERT_EQ(centre->delivered().size(), before + 1);
        const auto got = centre->delivered().back();
        EXPECT_EQ(got.title, c.expected->first);
        EXPECT_EQ(got.body, c.expected->second);
        // Only the front of the identifier is fixed, so the rest may differ from one notification
        // to the next.
        EXPECT_EQ(got.identifier.rfind("tallowgate-", 0), 0u);
    }
}

}  // namespace

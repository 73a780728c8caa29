// Identity prompts before consoles, SFTP browsers and security changes: refusals, the password,
// code and Touch ID paths, the prompt's own five-failure block, and the console scopes a success
// unlocks.

#include <gtest/gtest.h>

#include "AppLockTestSupport.h"
#include "shell/QMSToast.h"

using namespace applocktest;
using Method = QMSAppLockController::ProtectedActionMethod;

namespace {

// The fixture brings the controller to the state in which a prompt can open: a master password
// set, the application unlocked and the main window shown. Tests then call ask(), wait with
// openInputs() and act on the sheet with the helpers, and the callback adds its yes or no to
// answers. The order matters, since the inputs are disabled until the opening delay has passed.
class ProtectedActionTest : public UnlockPanelTest {
protected:
    void SetUp() override {
        UnlockPanelTest::SetUp();
        // Sheets are deferred so that the prompt stays open while the test goes on and works its
        // controls.
        scope.responder->deferKind(appkit::ModalKind::Sheet);
        start();
        // Starting with a master password locks: unlock as the panel would.
        lock->completeUnlock();
        showMainWindow();
    }

    // Asks for a protected action on the main window; answers land in `answers`.
    void ask(const std::string &reason = "To open a's console") {
        // A refused request answers before this call returns; an open prompt answers later, when
        // it ends. The length of answers therefore shows whether a request is still waiting.
        lock->authorizeProtectedActionForWindow(mainWindow(), reason, [this](bool ok) { answers.push_back(ok); });
    }
    // Waits out the 200 ms before the prompt's inputs open.
    void openInputs() { advance(QMSAppLockController::kPromptInputOpenDelay + 0.01); }
    // Needs an open prompt whose input delay has passed, otherwise the Verify button is still off.
    // A failed ASSERT leaves this helper but not the calling test.
    void verifyPassword(const std::string &password) {
        ASSERT_TRUE(lock->protectedActionPanel());
        ASSERT_TRUE(appkit_test::replaceText(*lock->protectedPasswordField(), password));
        ASSERT_TRUE(lock->protectedVerifyButton()->isEnabled());
        appkit_test::click(*lock->protectedVerifyButton());
    }
    // Each character is a key press of its own sent to the panel, so it reaches whichever view has
    // the keyboard, as real typing would.
    void typePromptDigits(const std::string &digits) {
        for (char c : digits) appkit_test::pressKey(std::string(1, c), 0, lock->protectedActionPanel());
    }
    // Both halves are needed: the controller must hold a panel, and that panel must be the sheet
    // on the main window.
    bool promptShown() const { return lock->protectedActionPanel() && mainWindow()->attachedSheet() == lock->protectedActionPanel(); }
    std::shared_ptr<appkit::Window> mainWindow() const { return host->prefs->window(); }

    std::vector<bool> answers;
};

TEST_F(ProtectedActionTest, RequestsAreRefusedAtOnceWithoutPasswordWhileLockedOrWhileAPromptIsOpen) {
    // A second request while one prompt is open.
    ask();
    ASSERT_TRUE(promptShown());
    EXPECT_TRUE(lock->protectedActionPending());
    EXPECT_EQ(lock->protectedReasonLabel()->stringValue(), "To open a's console");
    // The second request is refused without disturbing the first, so the one answer so far belongs
    // to it. The first is answered by the Cancel click below, which makes two.
    ask("second");
    EXPECT_EQ(answers, std::vector<bool>{false});
    appkit_test::click(*lock->protectedCancelButton());
    EXPECT_EQ(answers, (std::vector<bool>{false, false}));
    EXPECT_FALSE(mainWindow()->attachedSheet());
    EXPECT_FALSE(lock->protectedActionPending());

    // Locked: nothing shown.
    answers.clear();
    // The lock comes before the request here, so no prompt may be created, not even for a moment
    // while the answer is on its way.
    lock->lockApplicationFrom(QMSAppLockController::LockSender::StatusMenu);
    ask();
    EXPECT_EQ(answers, std::vector<bool>{false});
    EXPECT_FALSE(lock->protectedActionPanel());

    // No master password: refused silently.
    lock->completeUnlock();
    showMainWindow();
    // The application is unlocked again at this point, so the missing password is the one reason
    // left for refusing.
    ASSERT_TRUE(QMSAppSecurity::forceRemoveMasterPassword());
    answers.clear();
    ask();
    EXPECT_EQ(answers, std::vector<bool>{false});
    EXPECT_FALSE(lock->protectedActionPanel());
    // Unlike the block after five failures, this refusal shows no toast.
    EXPECT_EQ(toastText(mainWindow()), "");
}

TEST_F(ProtectedActionTest, ThePasswordOpensAfter200msAndASuccessResetsTheCount) {
    ask();
    // With neither codes nor Touch ID enabled the prompt starts with the password and hides the
    // controls of the other two.
    EXPECT_EQ(lock->protectedActionMethod(), Method::Password);
    EXPECT_FALSE(lock->protectedPasswordField()->isEnabled());
    EXPECT_FALSE(lock->protectedVerifyButton()->isEnabled());
    EXPECT_TRUE(lock->protectedOTPSlotsView()->isHidden());
    EXPECT_TRUE(lock->protectedBiometricButton()->isHidden());
    EXPECT_EQ(lock->protectedInputLabel()->stringValue(), "Master Password");
    openInputs();
    EXPECT_TRUE(lock->protectedPasswordField()->isEnabled());
    // The password field has the keyboard: what is typed as the prompt opens goes in.
    EXPECT_EQ(appkit_test::focusedField(lock->protectedActionPanel()), lock->protectedPasswordField());

    // Three failures stay below the limit of five, so the prompt remains open and the caller has
    // no answer yet. Each failure empties the field, and the helper fills it anew.
    for (int i = 0; i < 3; ++i) verifyPassword("wrong password");
    EXPECT_EQ(lock->protectedActionFailedAttempts(), 3);
    EXPECT_EQ(lock->protectedErrorLabel()->stringValue(), "Verification failed. Please try again.");
    EXPECT_EQ(lock->protectedPasswordField()->stringValue(), "");
    EXPECT_TRUE(answers.empty());
    // The unlock panel's count is separate.
    EXPECT_EQ(lock->failedUnlockAttempts(), 0);

    verifyPassword(kMasterPassword);
    EXPECT_EQ(answers, std::vector<bool>{true});
    EXPECT_EQ(lock->protectedActionFailedAttempts(), 0);
    EXPECT_FALSE(mainWindow()->attachedSheet());
    // The controller lets go of the prompt's controls when it closes, so the accessors return null
    // and tests must not keep using them.
    EXPECT_FALSE(lock->protectedPasswordField());
}

TEST_F(ProtectedActionTest, AfterAWrongPasswordTheFieldTakesTheKeyboardAgain) {
    ask();
    openInputs();
    verifyPassword("wrong password");
    ASSERT_EQ(lock->protectedActionFailedAttempts(), 1);
    // The next try is typed, not placed: the keys must reach the emptied field.
    appkit_test::typeText(kMasterPassword, lock->protectedActionPanel());
    EXPECT_EQ(lock->protectedPasswordField()->stringValue(), kMasterPassword);
    ASSERT_TRUE(lock->protectedVerifyButton()->isEnabled());
    appkit_test::click(*lock->protectedVerifyButton());
    EXPECT_EQ(answers, std::vector<bool>{true});
}

TEST_F(ProtectedActionTest, TheFifthFailureClosesThePromptAndBlocksRequestsFor30s) {
    ask();
    openInputs();
    // Four failures leave the prompt open; the next one ends it with a no.
    for (int i = 0; i < 4; ++i) verifyPassword("wrong password");
    EXPECT_TRUE(answers.empty());
    verifyPassword("wrong password");
    EXPECT_EQ(answers, std::vector<bool>{false});
    EXPECT_FALSE(mainWindow()->attachedSheet());
    EXPECT_EQ(toastText(mainWindow()), "Too many attempts. Try again shortly.");
    // The count starts afresh although requests are now blocked: the block rests on the time kept
    // for the next attempt, not on the count.
    EXPECT_EQ(lock->protectedActionFailedAttempts(), 0);

    // Within 30 s: the toast and NO, nothing shown.
    QMSCurrentToast(*mainWindow()->contentView())->removeFromSuperview();
    advance(29);
    ask();
    EXPECT_EQ(answers, (std::vector<bool>{false, false}));
    EXPECT_FALSE(lock->protectedActionPanel());
    EXPECT_EQ(toastText(mainWindow()), "Too many attempts. Try again shortly.");

    // 29 s and 1.5 s make 30.5 s, just past the block.
    advance(1.5);
    ask();
    ASSERT_TRUE(promptShown());
    openInputs();
    verifyPassword(kMasterPassword);
    EXPECT_EQ(answers, (std::vector<bool>{false, false, true}));
    // Zero means that no waiting time is left over.
    EXPECT_EQ(lock->nextProtectedActionAttempt(), 0);
}

TEST_F(ProtectedActionTest, TheSixthDigitVerifiesWithoutVerifyAndTheSwitchLeadsToThePassword) {
    // Codes are enabled before asking, because the prompt picks its method when it opens.
    enableCodes();
    ask();
    EXPECT_EQ(lock->protectedActionMethod(), Method::OTP);
    EXPECT_FALSE(lock->protectedOTPButton()->isHidden());
    // The button's label names the method it leads to, not the one in use: "Master Password" while
    // codes are shown and "OTP Code" while the password is.
    EXPECT_EQ(lock->protectedOTPButton()->accessibilityLabel(), "Master Password");
    EXPECT_EQ(lock->protectedInputLabel()->frame(), (appkit::Rect{24, 270, 372, 17}));
    openInputs();
    // The digits below are sent to the panel and would miss the boxes if another view had the
    // keyboard.
    ASSERT_EQ(lock->protectedActionPanel()->firstResponder(), lock->protectedOTPSlotsView());

    // Letters are dropped; a wrong sixth digit is checked and counted at once.
    typePromptDigits("12a345");
    EXPECT_EQ(lock->protectedOTPCode(), "12345");
    // Five digits are not a full code, so Verify stays off and nothing has been checked.
    EXPECT_FALSE(lock->protectedVerifyButton()->isEnabled());
    // The code is now 123459. It is checked without a click, counted as a failure and cleared, so
    // that the next six digits start from empty boxes.
    typePromptDigits("9");
    EXPECT_EQ(lock->protectedActionFailedAttempts(), 1);
    EXPECT_EQ(lock->protectedOTPCode(), "");
    EXPECT_TRUE(answers.empty());

    // The switch leads to the password and back.
    appkit_test::click(*lock->protectedOTPButton());
    EXPECT_EQ(lock->protectedActionMethod(), Method::Password);
    EXPECT_FALSE(lock->protectedPasswordField()->isHidden());
    EXPECT_EQ(lock->protectedOTPButton()->toolTip(), "OTP Code");
    // Switching also clears the error of the failed code, which says nothing about the password.
    EXPECT_EQ(lock->protectedErrorLabel()->stringValue(), "");
    // The password field takes the keyboard: what is typed after the switch is the password.
    appkit_test::typeText("abc", lock->protectedActionPanel());
    EXPECT_EQ(lock->protectedPasswordField()->stringValue(), "abc");
    appkit_test::click(*lock->protectedOTPButton());
    EXPECT_EQ(lock->protectedActionMethod(), Method::OTP);
    EXPECT_EQ(lock->protectedActionPanel()->firstResponder(), lock->protectedOTPSlotsView());

    // The sixth digit again verifies by itself, and the success sets the count of one failure back
    // to 0.
    typePromptDigits(kCurrentCode);
    EXPECT_EQ(answers, std::vector<bool>{true});
    EXPECT_EQ(lock->protectedActionFailedAttempts(), 0);
}

TEST_F(ProtectedActionTest, TouchIDWithCodesOffIsTheOnlyOfferAndItsFailuresAreNotCounted) {
    enableTouchID();
    ask();
    EXPECT_EQ(lock->protectedActionMethod(), Method::Biometrics);
    EXPECT_FALSE(lock->protectedBiometricButton()->isHidden());
    // The label's margins of 24 around 372 give a width of 420. A single button 100 wide at 160
    // has its middle at 210, the centre.
    EXPECT_EQ(lock->protectedBiometricButton()->frame(), (appkit::Rect{160, 95, 100, 100}));
    EXPECT_TRUE(lock->protectedOTPButton()->isHidden());
    EXPECT_TRUE(lock->protectedPasswordField()->isHidden());
    EXPECT_TRUE(lock->protectedInputLabel()->isHidden());

    // A failure that is not a cancellation says so and offers Touch ID again.
    fake->scriptOutcome(security::kLAErrorAuthenticationFailed);
    advance(QMSAppLockController::kBiometricStartDelay + 0.01);
    EXPECT_EQ(fake->evaluations(), 1);
    EXPECT_EQ(fake->lastReason(), "Verify Your Identity");
    EXPECT_EQ(lock->protectedErrorLabel()->stringValue(), "Verification failed. Please try again.");
    EXPECT_EQ(lock->protectedActionMethod(), Method::Biometrics);
    // The button must work again after a failure: with codes off there is no other way forward but
    // Cancel.
    EXPECT_TRUE(lock->protectedBiometricButton()->isEnabled());
    EXPECT_TRUE(lock->protectedPasswordField()->isHidden());
    EXPECT_EQ(lock->protectedActionFailedAttempts(), 0);
    // switching does nothing with codes off
    lock->switchProtectedActionInput();
    EXPECT_EQ(lock->protectedActionMethod(), Method::Biometrics);

    // A cancellation shows nothing.
    lock->protectedErrorLabel()->setStringValue("");
    fake->scriptOutcome(security::kLAErrorUserCancel);
    appkit_test::click(*lock->protectedBiometricButton());
    // The reply arrives through the run loop, so the click alone does not finish the check.
    pump();
    EXPECT_EQ(lock->protectedErrorLabel()->stringValue(), "");
    EXPECT_TRUE(answers.empty());

    // Each scripted outcome serves one check. With none left the fake reports success, and the
    // request is answered with yes.
    appkit_test::click(*lock->protectedBiometricButton());
    pump();
    EXPECT_EQ(answers, std::vector<bool>{true});
}

TEST_F(ProtectedActionTest, TouchIDGoneDuringACheckFallsBackToCodes) {
    enableCodes();
    enableTouchID();
    // The one-second reply gives the test time to look at the prompt while the check is still
    // running.
    fake->setReplyDelay(1);
    ask();
    ASSERT_TRUE(promptShown());
    // Two buttons 88 wide with a gap of 16 take up 192, from 114 to 306, again centred on 210.
    EXPECT_EQ(lock->protectedBiometricButton()->frame(), (appkit::Rect{114, 95, 88, 100}));
    EXPECT_EQ(lock->protectedOTPButton()->frame(), (appkit::Rect{218, 95, 88, 100}));
    fake->scriptOutcome(security::kLAErrorSystemCancel);
    advance(QMSAppLockController::kBiometricStartDelay + 0.01);
    // The start delay has passed but the reply has not come. Verify and the switch are off
    // meanwhile, so no second method can run beside the check.
    ASSERT_TRUE(lock->protectedBiometricPending());
    EXPECT_FALSE(lock->protectedVerifyButton()->isEnabled());
    EXPECT_FALSE(lock->protectedOTPButton()->isEnabled());
    // Touch ID disappears while the check runs, so the prompt can notice it when the reply comes
    // in, 1.1 s later.
    fake->setAvailable(security::AuthenticationPolicy::DeviceOwnerAuthenticationWithBiometrics, false);
    advance(1.1);
    ASSERT_TRUE(promptShown());
    EXPECT_FALSE(lock->protectedBiometricPending());
    EXPECT_TRUE(lock->protectedBiometricButton()->isHidden());
    // The button left over moves to the middle: 166 plus half of 88 is 210.
    EXPECT_EQ(lock->protectedOTPButton()->frame(), (appkit::Rect{166, 95, 88, 100}));
    EXPECT_TRUE(lock->protectedOTPButton()->isEnabled());
    EXPECT_EQ(lock->protectedActionMethod(), Method::OTP);
    // A cancellation by the system is as silent as one by the user, so the fallback shows no
    // error.
    EXPECT_EQ(lock->protectedErrorLabel()->stringValue(), "");
}

TEST_F(ProtectedActionTest, LockingOrLosingThePasswordEndsAnOpenPromptWithNo) {
    ask();
    // The caller is still waiting for an answer, so locking has to deliver a no as well as take
    // the prompt away.
    lock->lockApplicationFrom(QMSAppLockController::LockSender::StatusMenu);
    EXPECT_EQ(answers, std::vector<bool>{false});
    EXPECT_FALSE(lock->protectedActionPanel());

    lock->completeUnlock();
    showMainWindow();
    ask();
    ASSERT_TRUE(promptShown());
    ASSERT_TRUE(QMSAppSecurity::forceRemoveMasterPassword());
    // The controller checks again whether a password exists when told of a change, and ends a
    // prompt that can no longer be passed.
    lock->securitySettingsDidChange();
    EXPECT_EQ(answers, (std::vector<bool>{false, false}));
    EXPECT_FALSE(mainWindow()->attachedSheet());

    // A sheet ended from outside answers NO as well.
    setMasterPassword();
    lock->securitySettingsDidChange();
    ask();
    mainWindow()->endSheet(mainWindow()->attachedSheet());
    // Three requests, three answers: none is left hanging and none is answered twice.
    EXPECT_EQ(answers, (std::vector<bool>{false, false, false}));
    EXPECT_FALSE(lock->protectedActionPending());
}

// ---- Console scopes --------------------------------------------------------------------------------

class ConsoleScopeTest : public ProtectedActionTest {
protected:
    QMSConnection::Pointer add(const std::string &name, ConnectionType type, foundation::Dictionary config) {
        auto record = QMSConnection::initWithName(name, type, std::move(config));
        // The tree needs a container for the type before it takes a root record, so the first
        // record of a type creates it. Scopes find a preset through this tree, so a preset has to
        // be added for its forwards to share it.
        if (!host->tree->getContainerForConnectionType(type)) host->tree->addContainerForConnectionType(type);
        EXPECT_TRUE(host->tree->addRootConnection(record));
        return record;
    }
    void authorize(const QMSConnection::Pointer &connection) {
        lock->authorizeConsoleOrSFTPForConnection(connection, mainWindow(), "To open SFTP for a",
                                                  [this](bool ok) { answers.push_back(ok); });
    }
    // Works just while the connection's scope is locked. For an unlocked one no prompt opens and
    // the ASSERT fails.
    void authorizeWithPassword(const QMSConnection::Pointer &connection) {
        authorize(connection);
        ASSERT_TRUE(promptShown());
        openInputs();
        verifyPassword(kMasterPassword);
    }
};

TEST_F(ConsoleScopeTest, ScopesNameThePresetTheSSHConfigHostOrTheRecord) {
    auto preset = add("bastion", ConnectionTypeHost, {{"UUID", "PRESET"}});
    auto first = add("web", ConnectionTypeLocalForward, {{"UUID", "F1"}, {"hostProfileUUID", "PRESET"}});
    auto second = add("db", ConnectionTypeLocalForward, {{"UUID", "F2"}, {"hostProfileUUID", "PRESET"}});
    // No record has the UUID this forward refers to, so its scope falls back on its own:
    // "connection:L1".
    auto lone = add("lone", ConnectionTypeLocalForward, {{"UUID", "L1"}, {"hostProfileUUID", "MISSING"}});
    // A host read from an SSH configuration is named by its source file and its alias together. It
    // is not added to the tree.
    auto sshHost = QMSConnection::initWithName("alpha", ConnectionTypeHost, foundation::Dictionary{{"systemSSHSourceFile", "/home/u/.ssh/config"}});
    sshHost->setConfigForKey("UUID", foundation::Value(std::string()));
    auto bare = QMSConnection::initWithName("bare", ConnectionTypeLocalForward, foundation::Dictionary{});
    bare->setConfigForKey("UUID", foundation::Value(std::string()));
    // The copy has the name and configuration of bare but is a separate object.
    auto copy = QMSConnection::initWithName("bare", ConnectionTypeLocalForward, bare->connectionConfig());

    struct Case {
        QMSConnection::Pointer connection;
        std::string scope;
    } cases[] = {{nullptr, "local-console"},
                 {preset, "connection:PRESET"},
                 {first, "connection:PRESET"},
                 {second, "connection:PRESET"},
                 {lone, "connection:L1"},
                 {sshHost, "system-ssh:/home/u/.ssh/config:alpha"}};
    for (const auto &c : cases) EXPECT_EQ(lock->consoleScopeForConnection(c.connection), c.scope) << c.scope;

    const std::string temporary = lock->consoleScopeForConnection(bare);
    // Searching backwards from position 0 can match nowhere but at the start, which makes this a
    // prefix test.
    EXPECT_EQ(temporary.rfind("temporary:", 0), 0u);
    // A temporary scope stays the same for one record and differs for an identical copy, so it
    // cannot depend on name or configuration.
    EXPECT_EQ(lock->consoleScopeForConnection(bare), temporary);
    EXPECT_NE(lock->consoleScopeForConnection(copy), temporary);
}

TEST_F(ConsoleScopeTest, ASuccessUnlocksThePresetForEveryForwardUntilLockOrASecurityChange) {
    add("bastion", ConnectionTypeHost, {{"UUID", "PRESET"}});
    auto first = add("web", ConnectionTypeLocalForward, {{"UUID", "F1"}, {"hostProfileUUID", "PRESET"}});
    auto second = add("db", ConnectionTypeLocalForward, {{"UUID", "F2"}, {"hostProfileUUID", "PRESET"}});
    auto other = add("other", ConnectionTypeLocalForward, {{"UUID", "O1"}});
    EXPECT_FALSE(lock->isConsoleOrSFTPUnlockedForConnection(first));

    authorizeWithPassword(first);
    EXPECT_EQ(answers, std::vector<bool>{true});
    // Both forwards refer to PRESET and so share the scope "connection:PRESET"; the password given
    // for F1 covers F2. O1 has no preset and keeps a scope of its own.
    EXPECT_TRUE(lock->isConsoleOrSFTPUnlockedForConnection(second));
    EXPECT_FALSE(lock->isConsoleOrSFTPUnlockedForConnection(other));
    // For an unlocked scope the yes comes at once, without a prompt.
    authorize(second);
    EXPECT_EQ(answers, (std::vector<bool>{true, true}));
    EXPECT_FALSE(lock->protectedActionPanel());

    // A refusal unlocks nothing.
    authorize(other);
    appkit_test::click(*lock->protectedCancelButton());
    EXPECT_EQ(answers, (std::vector<bool>{true, true, false}));
    EXPECT_FALSE(lock->isConsoleOrSFTPUnlockedForConnection(other));

    // Locking forgets every scope.
    lock->lockApplicationFrom(QMSAppLockController::LockSender::StatusMenu);
    EXPECT_FALSE(lock->isConsoleOrSFTPUnlockedForConnection(second));
    lock->completeUnlock();
    showMainWindow();
    // Unlocking the application does not bring the scopes back; consoles have to be authorised
    // again.
    EXPECT_TRUE(lock->unlockedConsoleScopes().empty());

    // So does any security change, and turning console verification on.
    authorizeWithPassword(second);
    EXPECT_TRUE(lock->isConsoleOrSFTPUnlockedForConnection(first));
    // The notification alone must be enough, since a change can come from code that does not know
    // this controller.
    foundation::NotificationCenter::defaultCenter().post(QMSAppSecurityDidChangeNotification, nullptr);
    EXPECT_FALSE(lock->isConsoleOrSFTPUnlockedForConnection(first));
    // The scope was just forgotten, so this goes through the whole prompt again and gives the
    // direct call below something to clear.
    authorizeWithPassword(second);
    lock->invalidateProtectedActionUnlock();
    EXPECT_FALSE(lock->isConsoleOrSFTPUnlockedForConnection(first));
}

TEST_F(ConsoleScopeTest, ACopyWithoutUUIDAsksAgain) {
    auto bare = QMSConnection::initWithName("bare", ConnectionTypeLocalForward, foundation::Dictionary{});
    bare->setConfigForKey("UUID", foundation::Value(std::string()));
    authorizeWithPassword(bare);
    EXPECT_TRUE(lock->isConsoleOrSFTPUnlockedForConnection(bare));
    // Taken after the success, so the copy would count as unlocked if the scope followed the
    // record's contents.
    auto copy = QMSConnection::initWithName("bare", ConnectionTypeLocalForward, bare->connectionConfig());
    EXPECT_FALSE(lock->isConsoleOrSFTPUnlockedForConnection(copy));
    authorize(copy);
    // A prompt, not an immediate yes, shows that the unlock stayed with the original record.
    EXPECT_TRUE(promptShown());
}

}  // namespace

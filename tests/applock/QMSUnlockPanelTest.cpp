// The unlock panel on the manual clock: the first method offered, the closed inputs, the Touch ID
// start, the automatic code check, pasted codes, the five-failure block, late Touch ID answers
// and silent cancellations. Touch ID runs on the fake identity backend.

#include <gtest/gtest.h>

#include "AppLockTestSupport.h"
#include "model/QMSLog.h"
#include "platform/appkit/Pasteboard.h"

using appkit::Application;
using foundation::Value;
using security::AuthenticationContext;
using security::AuthenticationPolicy;
using security::FakeAuthenticationBackend;
using namespace applocktest;


// Checks the unlock panel's decisions and delays by setting up methods, showing the panel and
// moving the manual clock to just before and just after each limit. Codes and Touch ID are enabled
// before start(), and the choice of the first method is made anew when the panel is shown. Timers
// fire through advance(), whereas Touch ID answers are also waited for with a pumped condition.
// Results are read from the controller's fields and counters, the stored settings, the log and the
// fake backend's count of evaluations.
TEST_F(UnlockPanelTest, TheFirstMethodFollowsTheLastSuccessAndTheDefault) {
    enableCodes();
    enableTouchID();
    start();
    struct Row {
        const char *last, *preferred;
        bool touchIDAvailable, codes;
        bool touchIDScheduled, codeShown;
    };
    // The last successful method wins if it is usable, then the default, then "auto", which tries
    // Touch ID, the code and the password in that order. In the "bogus" row the unknown last
    // method is passed over and the password default applies, although both other methods are
    // available.
    const Row rows[] = {
        {"password", "auto", true, true, false, false},   // last success first, Touch ID not started
        {"", "otp", true, false, true, false},            // default unusable: "auto", Touch ID
        {"", "otp", false, false, false, false},          // ... and without Touch ID the password
        {"otp", "touchID", true, true, false, true},
        {"touchID", "", false, true, false, true},         // missing default: "auto", the code
        {"bogus", "password", true, true, false, false},
        {nullptr, nullptr, true, true, true, false},       // nothing stored: "auto"
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.last ? row.last : "(none)") + " / " + (row.preferred ? row.preferred : "(none)"));
        // A null pointer in the row becomes an empty Value, which stands for a setting that was
        // not stored.
        host->config->setConfigForKey("securityLastUnlockMethod", row.last ? Value(row.last) : Value());
        host->config->setConfigForKey("securityDefaultUnlockMethod", row.preferred ? Value(row.preferred) : Value());
        fake->setAvailable(AuthenticationPolicy::DeviceOwnerAuthenticationWithBiometrics, row.touchIDAvailable);
        setCodesOn(row.codes);
        // Settings and availability must be in place before this call, since it picks the method.
        // Dismissing at the end of each round makes the next row choose afresh.
        lock->showUnlockPanel();
        EXPECT_EQ(lock->biometricUnlockScheduled(), row.touchIDScheduled);
        EXPECT_EQ(lock->unlockOTPExpanded(), row.codeShown);
        // The password field is visible exactly when neither other method is offered first. The
        // two buttons checked below follow availability instead: in the first row both are shown
        // although the password was chosen.
        EXPECT_EQ(lock->unlockPasswordField()->isHidden(), row.touchIDScheduled || row.codeShown);
        EXPECT_EQ(lock->unlockOTPSlotsView()->isHidden(), !row.codeShown);
        EXPECT_EQ(lock->unlockBiometricButton()->isHidden(), !row.touchIDAvailable);
        EXPECT_EQ(lock->unlockOTPButton()->isHidden(), !row.codes);
        lock->dismissUnlockPanel();
    }
    pump();
    // Several rows scheduled Touch ID, but each panel was dismissed without the clock moving, so
    // no evaluation may have begun.
    EXPECT_EQ(fake->evaluations(), 0);
}

TEST_F(UnlockPanelTest, InputsStayClosedFor250msAfterShowing) {
    start();
    lock->showUnlockPanel();
    pump();
    EXPECT_FALSE(lock->unlockPasswordField()->isEnabled());
    EXPECT_FALSE(lock->unlockButton()->isEnabled());
    // A false result means that the closed field refused the text.
    EXPECT_FALSE(appkit_test::typeText(*lock->unlockPasswordField(), "x"));
    // 0.24 s is still short of the 250 ms limit; the further 0.02 s makes 0.26 s, and the field
    // and button must open in between.
    advance(0.24);
    EXPECT_FALSE(lock->unlockPasswordField()->isEnabled());
    advance(0.02);
    EXPECT_TRUE(lock->unlockPasswordField()->isEnabled());
    EXPECT_TRUE(lock->unlockButton()->isEnabled());
    EXPECT_TRUE(lock->unlockPanel()->isKeyWindow());
    EXPECT_EQ(appkit_test::focusedField(lock->unlockPanel()), lock->unlockPasswordField());
    EXPECT_EQ(lock->unlockPanel()->level(), appkit::WindowLevel::Status);
}

// Typed into, the password field spaces its characters out (kern 1.5); another field the same
// editor edits afterwards starts without it.
TEST_F(UnlockPanelTest, TheTypedPasswordIsSpacedOut) {
    start();
    lock->showUnlockPanel();
    pump();
    advance(0.3);
    ASSERT_TRUE(appkit_test::typeText(*lock->unlockPasswordField(), "secret"));
    auto editor = lock->unlockPasswordField()->currentEditor();
    ASSERT_TRUE(editor);
    EXPECT_EQ(editor->typingAttributes().kern, 1.5);
    auto other = appkit::TextField::make({24, 100, 200, 22});
    // The second field has to be in the same window, because a window's text fields share one
    // editor and only then could the spacing carry over.
    lock->unlockPanel()->contentView()->addSubview(other);
    ASSERT_TRUE(appkit_test::typeText(*other, "x"));
    EXPECT_EQ(other->currentEditor()->typingAttributes().kern, std::nullopt);
}

TEST_F(UnlockPanelTest, TouchIDStartsBy300msAndItsSuccessUnlocks) {
    enableTouchID();
    start();
    lock->showUnlockPanel();
    // The start is bracketed: no evaluation at 0.29 s, exactly one at 0.31 s. That is later than
    // the 250 ms at which the inputs open.
    advance(0.29);
    EXPECT_EQ(fake->evaluations(), 0);
    EXPECT_TRUE(lock->unlockPasswordField()->isHidden());  // Touch ID is offered first
    advance(0.02);
    EXPECT_EQ(fake->evaluations(), 1);
    EXPECT_EQ(fake->lastReason(), "Unlock");
    // The evaluation has begun, but its answer still has to arrive through the event loop, so the
    // unlock is waited for.
    ASSERT_TRUE(appkit_test::pump([&] { return !lock->appLocked(); }, 10));
    EXPECT_EQ(host->config->configForKey("securityLastUnlockMethod").stringValue(), "touchID");
    EXPECT_FALSE(panelVisible());
}

TEST_F(UnlockPanelTest, TheSixthDigitUnlocks120msLaterUnlessItIsEditedMeanwhile) {
    enableCodes();
    start();
    openPanel();
    ASSERT_TRUE(lock->unlockOTPExpanded());
    ASSERT_EQ(lock->unlockPanel()->firstResponder(), lock->unlockOTPSlotsView());
    // The sixth digit enables the button and also schedules the automatic check 120 ms later. The
    // clock has not moved yet, so the code can still be edited.
    typeDigits(kCurrentCode);
    EXPECT_EQ(lock->unlockOTPField()->stringValue(), kCurrentCode);
    EXPECT_TRUE(lock->unlockButton()->isEnabled());
    appkit_test::pressKey(appkit::Key::Delete, 0, lock->unlockPanel(), appkit::KeyCode::Delete);
    // 0.2 s is well past the 120 ms, so a check that was still scheduled would have run by now.
    advance(0.2);
    EXPECT_TRUE(lock->appLocked());  // the edit cancelled the automatic check
    EXPECT_EQ(lock->unlockOTPField()->stringValue(), "28708");
    // Completing the code again starts a new 120 ms wait: still locked at 0.11 s, unlocked at 0.13
    // s. The time spent before the edit does not count.
    typeDigits("2");
    advance(0.11);
    EXPECT_TRUE(lock->appLocked());
    advance(0.02);
    EXPECT_FALSE(lock->appLocked());
    EXPECT_EQ(host->config->configForKey("securityLastUnlockMethod").stringValue(), "otp");
}

TEST_F(UnlockPanelTest, APastedCodeKeepsOnlyItsDigitsAndAWrongCodeIsCounted) {
    enableCodes();
    start();
    openPanel();
    appkit::Pasteboard::general()->clearContents();
    // The separators and letters are dropped, leaving 12345678, and the first six digits are kept:
    // 123456.
    appkit::Pasteboard::general()->setString("12-34 56ab78");
    lock->unlockOTPSlotsView()->paste();
    EXPECT_EQ(lock->unlockOTPField()->stringValue(), "123456");
    EXPECT_EQ(lock->unlockOTPSlotsView()->code(), "123456");
    // A pasted code goes through the same 120 ms automatic check as a typed one, so no button is
    // pressed here.
    advance(0.13);
    EXPECT_TRUE(lock->appLocked());
    EXPECT_EQ(errorText(), "Verification failed. Please try again.");
    EXPECT_EQ(lock->failedUnlockAttempts(), 1);
    // The wrong code is cleared, so the next attempt starts with empty slots.
    EXPECT_EQ(lock->unlockOTPField()->stringValue(), "");
}

TEST_F(UnlockPanelTest, FiveWrongPasswordsBlockFor30sWithoutChecking) {
    start();
    openPanel();
    for (int i = 1; i <= 5; ++i) {
        typePassword("wrong " + std::to_string(i));
        appkit_test::pressReturn(*lock->unlockPasswordField());
        EXPECT_EQ(errorText(), "Master password or verification code is incorrect.");
        EXPECT_EQ(lock->unlockPasswordField()->stringValue(), "");
    }
    // The fifth failure turns the count into a block: the counter returns to 0 and the time of the
    // next permitted attempt is set. The fifth attempt itself still shows the ordinary error.
    EXPECT_EQ(lock->failedUnlockAttempts(), 0);
    EXPECT_GT(lock->nextUnlockAttempt(), 0);
    // Blocked: even the right password is not checked; the block survives "Later".
    lock->dismissUnlockPanel();
    openPanel();
    typePassword(kMasterPassword);
    appkit_test::click(*lock->unlockButton());
    EXPECT_TRUE(lock->appLocked());
    // The different message shows that the attempt was turned away by the block and not by a
    // failed check.
    EXPECT_EQ(errorText(), "Too many attempts. Try again shortly.");
    // The block began before the panel was reopened, so another 30 s surely ends it. The next
    // wrong password is then checked and counted as 1, not as a sixth failure.
    advance(30);
    typePassword("wrong again");
    appkit_test::click(*lock->unlockButton());
    EXPECT_EQ(errorText(), "Master password or verification code is incorrect.");
    EXPECT_EQ(lock->failedUnlockAttempts(), 1);
    typePassword(kMasterPassword);
    appkit_test::click(*lock->unlockButton());
    EXPECT_FALSE(lock->appLocked());
    // A successful unlock clears the failure count as well as the stored block time.
    EXPECT_EQ(lock->failedUnlockAttempts(), 0);
    EXPECT_EQ(lock->nextUnlockAttempt(), 0);
}

TEST_F(UnlockPanelTest, LockingAFailedUnlockAndUnlockingAreLoggedWithoutWhatWasTyped) {
    // Entries from earlier tests would break the exact comparison at the end.
    QMSClearLogs();
    start();
    ASSERT_TRUE(lock->appLocked()) << "a launch with a master password starts locked";
    // Unlocking directly and locking again from the status menu yields a second lock event with a
    // different source, next to the one from the launch.
    lock->completeUnlock();
    lock->lockApplicationFrom(QMSAppLockController::LockSender::StatusMenu);
    openPanel();
    typePassword("wrong secret");
    appkit_test::pressReturn(*lock->unlockPasswordField());
    typePassword(kMasterPassword);
    appkit_test::click(*lock->unlockButton());
    ASSERT_FALSE(lock->appLocked());
    std::vector<std::pair<std::string, std::string>> logged;
    for (const auto &e : QMSRecentLogEntries()) {
        const std::string message = e.string("message");
        // Every entry is searched for the typed texts before the prefix filter, so a leak in a
        // message from another part of the program also fails the test.
        EXPECT_EQ(message.find("wrong secret"), std::string::npos);
        EXPECT_EQ(message.find(kMasterPassword), std::string::npos);
        if (message.starts_with("app_lock ")) logged.emplace_back(e.string("level"), message);
    }
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"INFO", "app_lock event=locked source=launch"},
        {"INFO", "app_lock event=unlocked"},
        {"INFO", "app_lock event=locked source=status_menu"},
        {"WARN", "app_lock event=unlock_failed attempt=1"},
        {"INFO", "app_lock event=unlocked"},
    };
    // Comparing whole lists checks order and level, and also that no further app_lock entries were
    // written.
    EXPECT_EQ(logged, expected);
}

TEST_F(UnlockPanelTest, ATouchIDAnswerAfterLaterOrAfterRecoveryStartedChangesNothing) {
    enableCodes();
    enableTouchID();
    scope.responder->deferKind(appkit::ModalKind::Sheet);
    // The delay leaves time to act while Touch ID is pending: it starts by 0.31 s and its answer
    // is due 1.0 s later.
    fake->setReplyDelay(1.0);
    start();
    lock->showUnlockPanel();
    advance(0.31);
    ASSERT_TRUE(lock->biometricUnlockPending());
    appkit_test::click(*lock->unlockLaterButton());
    EXPECT_FALSE(panelVisible());
    // 1.1 s exceeds the reply delay, so the successful answer falls after the panel was dismissed.
    // It must neither unlock nor bring the panel back.
    advance(1.1);
    pump(0.1);
    EXPECT_TRUE(lock->appLocked());
    EXPECT_FALSE(panelVisible());

    // The recovery sheet opened while Touch ID runs: the answer is for an abandoned generation.
    lock->showUnlockPanel();
    advance(0.31);
    ASSERT_TRUE(lock->biometricUnlockPending());
    appkit_test::click(*lock->unlockForceRemoveButton());
    ASSERT_TRUE(lock->masterRecoveryPanel());
    advance(1.1);
    // Waits until the request is no longer pending; checking the lock state earlier could pass
    // simply because no answer had come.
    ASSERT_TRUE(appkit_test::pump([&] { return !lock->biometricUnlockPending(); }, 10));
    EXPECT_TRUE(lock->appLocked());
    EXPECT_EQ(errorText(), "");
}

TEST_F(UnlockPanelTest, CancelledTouchIDIsSilentAndOtherFailuresSaySo) {
    enableTouchID();
    start();
    for (long code : {security::kLAErrorUserCancel, security::kLAErrorSystemCancel, security::kLAErrorAppCancel,
                      security::kLAErrorAuthenticationFailed}) {
        SCOPED_TRACE(code);
        // The outcome must be scripted before the panel is shown, as showing it schedules the
        // evaluation that uses it.
        fake->scriptOutcome(code);
        lock->showUnlockPanel();
        advance(0.31);
        ASSERT_TRUE(appkit_test::pump([&] { return !lock->biometricUnlockPending(); }, 10));
        EXPECT_TRUE(lock->appLocked());
        // The three cancel codes leave the error text empty; only the failed authentication
        // produces a message.
        EXPECT_EQ(errorText(), code == security::kLAErrorAuthenticationFailed
                                   ? "Your fingerprint could not unlock Tallowgate. Use your master password or OTP code."
                                   : "");
        EXPECT_FALSE(lock->unlockPasswordField()->isHidden());  // the password is offered again
        // Touch ID failures do not count towards the five-failure block, whichever code was
        // returned.
        EXPECT_EQ(lock->failedUnlockAttempts(), 0);
        lock->dismissUnlockPanel();
    }
}

// The security section: control states, the master-password sheet with and without Touch ID,
// removal, console verification, Touch ID unlock, the lock timeout and the default method.

#include <gtest/gtest.h>

#include "SecuritySectionTestSupport.h"
#include "platform/appkit/WindowRenderer.h"
#include "platform/crypto/Crypto.h"

using namespace applocktest;
using foundation::Value;

namespace {

// Takes the section's controls through their states and sheets, from no master password to
// setting, changing and removing one, and through the settings beside it. A test usually clicks a
// control, fills the open sheet with submit() and then checks the keychain through QMSAppSecurity,
// the settings through stored() and the message in a toast. A refusal shows its toast on the sheet
// that stays open, a success on the main window. Keychain faults last until they are cleared, and
// controls often need a refresh to notice changes made behind them, so the order of steps within a
// test matters.
TEST_F(SecuritySectionTest, WithoutAMasterPasswordEveryFactorControlIsDisabled) {
    EXPECT_EQ(section->masterPasswordButton->title(), "Set Master Password...");
    for (const auto &control : std::initializer_list<std::shared_ptr<appkit::Control>>{
             section->removeMasterPasswordButton, section->otpButton, section->requireConsoleAuthenticationButton,
             section->lockTimeoutComboBox, section->defaultUnlockMethodPopUp, section->lockNowButton})
        EXPECT_FALSE(control->isEnabled()) << control->accessibilityLabel();
    EXPECT_FALSE(section->requireConsoleAuthenticationButton->isOn());
    // Linux has no Touch ID: its rows stay hidden.
    EXPECT_TRUE(section->biometricButton->isHidden());
    EXPECT_TRUE(section->removeBiometricButton->isHidden());

    // Reached anyway: nothing but a refresh, and Touch ID says it is unavailable.
    section->toggleOTP();
    section->toggleConsoleAuthentication();
    EXPECT_FALSE(section->activeSecurityAlert());
    section->toggleBiometric();
    EXPECT_EQ(toastText(mainWindow()), "Fingerprint unlock is unavailable.");

    haveMasterPassword();
    EXPECT_EQ(section->masterPasswordButton->title(), "Change Master Password...");
    EXPECT_TRUE(section->otpButton->isEnabled());
    EXPECT_TRUE(section->lockNowButton->isEnabled());
    EXPECT_TRUE(section->requireConsoleAuthenticationButton->isOn());
    EXPECT_TRUE(section->removeOTPButton->isHidden());
}

// "Remove" beside "Use OTP to Unlock" is a link-style button: its title is drawn in the link
// colour (not as a plain label), it is a button named "Remove", and a click asks to unbind.
TEST_F(SecuritySectionTest, TheOTPRemoveButtonLooksLikeALinkAndActs) {
    haveMasterPassword();
    // The secret is written straight to the keychain, which skips the bind sheet; the refresh then
    // lets the section find it and show the row.
    ASSERT_TRUE(QMSAppSecurity::setData(crypto::dataOf("12345678901234567890"), QMSOTPSecretAccount));
    section->refreshSecurityControls();
    auto remove = section->removeOTPButton;
    ASSERT_FALSE(remove->isHidden());
    EXPECT_EQ(remove->title(), "Remove");
    EXPECT_EQ(remove->accessibilityLabel(), "Remove");
    EXPECT_FALSE(remove->isBordered());
    auto drawn = appkit::renderViewToBitmap(*remove);
    ASSERT_TRUE(drawn);
    int linkPixels = 0;
    for (int y = 0; y < drawn->height(); ++y)
        for (int x = 0; x < drawn->width(); ++x) {
            const std::uint32_t p = drawn->pixel(x, y);
            // The shift binds tighter than the mask, so red is bits 16 to 23; alpha is the top
            // byte and blue the lowest.
            const int a = int(p >> 24), r = int(p >> 16 & 0xff), b = int(p & 0xff);
            // Counts mostly opaque pixels that are clearly blue: red 0 with blue 200 counts, while
            // black, grey or white text has red equal to blue and does not. Thin antialiased edges
            // may be too faint to count.
            if (a > 128 && b > r + 80) ++linkPixels;
        }
    EXPECT_GT(linkPixels, 10) << "the title is not drawn in the link colour";
    appkit_test::click(*remove);
    ASSERT_TRUE(section->activeSecurityAlert());
    EXPECT_EQ(section->activeSecurityAlert()->messageText(), "Disable OTP Authentication");
}

// A keychain that cannot be read (no keyring answers, or it stays locked) tells nothing about
// the master password: the section says so and offers nothing to set, change, remove or lock,
// and a first password is offered again once the keychain answers that there is none. A first
// password the keychain did not store (the keyring's prompt dismissed) is not shown as set.
TEST_F(SecuritySectionTest, AMasterPasswordTheKeychainCannotTellAboutIsShownUnavailable) {
    // Each read now fails with an error that is not "no such item", so the section must not take
    // it for a missing password.
    security::Keychain::failAlways(security::Keychain::Operation::Copy, security::errSecNotAvailable);
    section->refreshSecurityControls();
    EXPECT_EQ(section->masterPasswordButton->title(), "Keyring Unavailable");
    for (const auto &control : std::initializer_list<std::shared_ptr<appkit::Control>>{
             section->masterPasswordButton, section->removeMasterPasswordButton, section->otpButton,
             section->requireConsoleAuthenticationButton, section->defaultUnlockMethodPopUp, section->lockNowButton})
        EXPECT_FALSE(control->isEnabled()) << control->accessibilityLabel();
    // Called directly to get past the disabled button: the handler has to refuse by itself too.
    section->editMasterPassword();
    EXPECT_FALSE(section->activeSecurityAlert());

    // Clearing the fault changes nothing on screen until the refresh reads the keychain again.
    security::Keychain::clearFaults();
    section->refreshSecurityControls();
    EXPECT_EQ(section->masterPasswordButton->title(), "Set Master Password...");
    EXPECT_TRUE(section->masterPasswordButton->isEnabled());

    // Only adding fails. Reads still answer that there is no password, so the section offers to
    // set one and the failure comes at the very end, when it is stored.
    security::Keychain::failAlways(security::Keychain::Operation::Add, security::errSecInteractionNotAllowed);
    appkit_test::click(*section->masterPasswordButton);
    submit({"correct horse", "correct horse"});
    // There is no current password to check: the keyring (its prompt dismissed) refused.
    EXPECT_EQ(alertToast(), "The keyring was not created or unlocked, so nothing was saved.");
    ASSERT_TRUE(section->activeSecurityAlert());
    // Ends the sheet without saving; the pump lets whatever follows its end run before the
    // controls are checked.
    section->activeSecurityAlert()->endWith(appkit::Response::AlertSecondButton);
    pump();
    security::Keychain::clearFaults();
    // No refresh is asked for here: the failed try itself must not have left the section believing
    // in a password.
    EXPECT_EQ(section->masterPasswordButton->title(), "Set Master Password...");
    EXPECT_FALSE(section->lockNowButton->isEnabled());
    // The next try asks for no current password: there is none.
    appkit_test::click(*section->masterPasswordButton);
    // Two fields are the new password and its repeat; a change has the current password as a
    // third, in front.
    EXPECT_EQ(alertFields().size(), 2u);
}

TEST_F(SecuritySectionTest, AShortOrMismatchedPasswordNeverReachesTheStore) {
    appkit_test::click(*section->masterPasswordButton);
    ASSERT_TRUE(section->activeSecurityAlert());
    EXPECT_EQ(section->activeSecurityAlert()->messageText(), "Set Master Password") << "the heading drops the button's \"...\"";
    // Both entries agree, so only the length, 7 against a minimum of 8, can be the reason for the
    // refusal.
    submit({"1234567", "1234567"});
    EXPECT_EQ(alertToast(), "Use at least 8 characters for the master password.");
    // Both are long enough and differ in the last character alone, which leaves the mismatch as
    // the only reason.
    submit({"12345678", "12345679"});
    EXPECT_EQ(alertToast(), "Master passwords do not match.");
    EXPECT_FALSE(QMSAppSecurity::hasMasterPassword());
    ASSERT_TRUE(section->activeSecurityAlert());

    // Switched off first, so that finding it on afterwards proves that saving a first password
    // turns it on.
    host->config->setConfigForKey("securityRequireConsoleAuthentication", Value(false));
    submit({"12345678", "12345678"});
    EXPECT_FALSE(section->activeSecurityAlert());
    EXPECT_TRUE(QMSAppSecurity::verifyMasterPassword("12345678"));
    EXPECT_TRUE(stored("securityRequireConsoleAuthentication").boolValue());
    // The two refused tries above are not announced as changes.
    EXPECT_EQ(changeCount, 1);
    EXPECT_EQ(toastText(mainWindow()), "Master password saved.");

    // Changing needs the current one.
    appkit_test::click(*section->masterPasswordButton);
    EXPECT_EQ(alertFields().size(), 3u);
    // The order is current, new, repeat. The new pair is valid, so the refusal comes from the
    // current password, and the sheet stays open for the next try.
    submit({"wrong current", "abcdefgh", "abcdefgh"});
    EXPECT_EQ(alertToast(), "Could not save the master password. Check the current password and Keychain access.");
    submit({"12345678", "abcdefgh", "abcdefgh"});
    EXPECT_TRUE(QMSAppSecurity::verifyMasterPassword("abcdefgh"));
}

TEST_F(SecuritySectionTest, TypedPasswordsAreEmptiedFromTheSheetOnceItEnds) {
    // The shared pointers keep the fields alive after their sheet has ended, so what they still
    // hold can be read. A field still being edited counts as a failure too, because its editor
    // could hold the typed text.
    auto expectEmptied = [](const std::vector<std::shared_ptr<appkit::TextField>> &fields, const char *when) {
        for (const auto &field : fields) {
            EXPECT_EQ(field->stringValue(), "") << when;
            EXPECT_FALSE(field->isBeingEdited()) << when;
        }
    };
    // Set: the password is taken.
    appkit_test::click(*section->masterPasswordButton);
    auto fields = alertFields();
    submit({kMasterPassword, kMasterPassword});
    ASSERT_FALSE(section->activeSecurityAlert());
    ASSERT_TRUE(QMSAppSecurity::verifyMasterPassword(kMasterPassword));
    expectEmptied(fields, "after setting");

    // Change, cancelled with the fields filled in (the last one still being edited).
    appkit_test::click(*section->masterPasswordButton);
    auto alert = section->activeSecurityAlert();
    fields = alertFields();
    ASSERT_EQ(fields.size(), 3u);
    // Filling the fields without submitting leaves the last one in the middle of an edit, the
    // state in which clearing the value alone might not be enough.
    for (const auto &field : fields) ASSERT_TRUE(appkit_test::replaceText(*field, "typed secret"));
    appkit_test::click(*findButton(*alert->window(), "Cancel"));
    pump();
    ASSERT_FALSE(section->activeSecurityAlert());
    expectEmptied(fields, "after cancelling");

    // The section goes while the sheet is open.
    appkit_test::click(*section->masterPasswordButton);
    fields = alertFields();
    for (const auto &field : fields) ASSERT_TRUE(appkit_test::replaceText(*field, "typed secret"));
    // No pump follows: the fields must be empty by the time the section's destruction returns,
    // without waiting for the event loop.
    section.reset();
    expectEmptied(fields, "after the section went");
}

TEST_F(SecuritySectionTest, AFirstPasswordWithTouchIDNeedsAMatchAndTurnsTouchIDAndConsolesOn) {
    touchIDAvailable();
    section->refreshSecurityControls();
    EXPECT_FALSE(section->biometricButton->isHidden());
    // Touch ID is there, so its row shows, but it cannot be switched on before there is a master
    // password.
    EXPECT_FALSE(section->biometricButton->isEnabled());
    host->config->setConfigForKey("securityRequireConsoleAuthentication", Value(false));

    // A cancelled check says nothing and leaves the sheet open with "Save" enabled.
    fake->scriptOutcome(security::kLAErrorUserCancel);
    appkit_test::click(*section->masterPasswordButton);
    submit({"12345678", "12345678"});
    // The fingerprint is asked for on submitting, after the sheet has been filled in, and not when
    // the sheet opens.
    EXPECT_EQ(fake->lastReason(), "Verify your fingerprint to set the master password.");
    ASSERT_TRUE(section->activeSecurityAlert());
    // The button has to come back after a check that did not pass, or the user could only cancel.
    EXPECT_TRUE(section->activeSecurityAlert()->buttons().front()->isEnabled());
    EXPECT_EQ(alertToast(), "");
    EXPECT_FALSE(QMSAppSecurity::hasMasterPassword());

    fake->scriptOutcome(security::kLAErrorAuthenticationFailed);
    submit({"12345678", "12345678"});
    EXPECT_EQ(alertToast(), "Fingerprint verification failed. The master password was not saved.");

    // Nothing is scripted for this check, so it passes, and the same entries that were held back
    // twice are now saved.
    submit({"12345678", "12345678"});
    EXPECT_FALSE(section->activeSecurityAlert());
    EXPECT_TRUE(QMSAppSecurity::verifyMasterPassword("12345678"));
    EXPECT_TRUE(QMSAppSecurity::isBiometricEnabled());
    // The setting was switched off at the start of the test, so saving the password must have
    // turned it on.
    EXPECT_TRUE(stored("securityRequireConsoleAuthentication").boolValue());
    EXPECT_TRUE(section->biometricButton->isOn());
    EXPECT_FALSE(section->removeBiometricButton->isHidden());
    // The removal sheet offers Touch ID now.
    appkit_test::click(*section->removeMasterPasswordButton);
    ASSERT_TRUE(section->removeBiometricAuthButton());
    // The fingerprint alone is enough here: no password is typed. The pump lets the result of the
    // check arrive before the store is looked at.
    appkit_test::click(*section->removeBiometricAuthButton());
    pump();
    EXPECT_FALSE(QMSAppSecurity::hasMasterPassword());
    EXPECT_EQ(toastText(mainWindow()), "Master password removed.");
}

// A keychain that refuses to store the Touch ID item, and on request to delete the verifier.
class RefusingStore : public security::MemoryKeychainStore {
public:
    // Off at first, so that the section can take the new password back; the test switches it on
    // for the second half.
    bool refuseVerifierRemoval = false;
    security::OSStatus add(const security::KeychainItem &item) override {
        // Only the Touch ID item is refused. The password's verifier is stored normally, so the
        // failure comes when there is already something to undo.
        if (item.account == QMSBiometricUnlockAccount) return -25291;
        return MemoryKeychainStore::add(item);
    }
    security::OSStatus remove(const security::KeychainQuery &query) override {
        // The account in a query is optional. Comparing it with an optional means that a query
        // without an account does not match and goes to the real removal.
        if (refuseVerifierRemoval && query.account == std::optional<std::string>(QMSMasterPasswordAccount)) return -25291;
        return MemoryKeychainStore::remove(query);
    }
};

TEST_F(SecuritySectionTest, TouchIDThatCannotBeSwitchedOnTakesTheNewPasswordBackOrSaysItRemains) {
    auto refusing = std::make_shared<RefusingStore>();
    // Installed before anything is stored. The test keeps its own pointer to the store so that it
    // can change the refusal while the sheet is open.
    security::Keychain::setBackend(refusing);
    touchIDAvailable();
    appkit_test::click(*section->masterPasswordButton);
    auto save = section->activeSecurityAlert()->buttons().front();
    // The fingerprint check passes, the verifier is added, the Touch ID item is refused, and the
    // verifier is removed again.
    submit({"12345678", "12345678"});
    EXPECT_EQ(alertToast(), "Could not enable fingerprint unlock. The master password was not saved.");
    EXPECT_FALSE(QMSAppSecurity::hasMasterPassword());
    // With the password taken back the state is as it was before, so another try is allowed.
    EXPECT_TRUE(save->isEnabled());
    // A password that was stored and taken back within one try is not announced as a change.
    EXPECT_EQ(changeCount, 0);

    // And when even the removal fails, "Save" stays disabled.
    refusing->refuseVerifierRemoval = true;
    // Clicked without retyping: a failed try leaves the entries in the fields.
    appkit_test::click(*save);
    pump();
    EXPECT_EQ(alertToast(), "Could not enable fingerprint unlock. The master password remains set; cancel and check Security settings.");
    EXPECT_TRUE(QMSAppSecurity::hasMasterPassword());
    // A password now exists although the sheet was opened to set a first one, so saving again from
    // it is barred and the message sends the user to cancel.
    EXPECT_FALSE(save->isEnabled());
    ASSERT_TRUE(section->activeSecurityAlert());
}

TEST_F(SecuritySectionTest, RemovalTakesThePasswordAndForceRemoveHandsOverToTheLock) {
    haveMasterPassword();
    appkit_test::click(*section->removeMasterPasswordButton);
    auto sheet = section->removePasswordSheet();
    ASSERT_TRUE(sheet);
    EXPECT_EQ(mainWindow()->attachedSheet(), sheet);
    // Touch ID is not available in this test, so the sheet offers the password only.
    EXPECT_FALSE(section->removeBiometricAuthButton());
    EXPECT_GE(sheet->frame().width(), 520);
    ASSERT_TRUE(appkit_test::replaceText(*section->removePasswordField(), "wrong password"));
    appkit_test::click(*findButton(*sheet, "Remove"));
    // The wrong password is reported on the removal sheet itself, which stays open and still
    // offers the forced way.
    EXPECT_EQ(toastText(sheet), "Could not remove the master password. Check the current password and Keychain access.");
    EXPECT_TRUE(QMSAppSecurity::hasMasterPassword());

    appkit_test::click(*findButton(*sheet, "Force Remove..."));
    // The section's sheet has to be gone first, because the lock attaches its own confirmation to
    // the same window.
    EXPECT_FALSE(section->removePasswordSheet());
    ASSERT_TRUE(lock->forceRemovalConfirmationAlert());
    EXPECT_EQ(mainWindow()->attachedSheet(), lock->forceRemovalConfirmationAlert()->window());
    // This answer leaves the password in place; the removal below still needs it and succeeds with
    // it.
    lock->forceRemovalConfirmationAlert()->endWith(appkit::Response::AlertSecondButton);
    pump();

    appkit_test::click(*section->removeMasterPasswordButton);
    ASSERT_TRUE(appkit_test::replaceText(*section->removePasswordField(), kMasterPassword));
    appkit_test::click(*findButton(*section->removePasswordSheet(), "Remove"));
    EXPECT_FALSE(QMSAppSecurity::hasMasterPassword());
    // Only the removal that went through counts; the refused try and the abandoned forced removal
    // do not.
    EXPECT_EQ(changeCount, 1);
    EXPECT_FALSE(lock->masterPasswordConfigured());
}

TEST_F(SecuritySectionTest, ARemovalWithTouchIDThatFailsOrIsRefusedByTheKeychainKeepsThePassword) {
    haveMasterPassword();
    touchIDAvailable();
    // Switched on directly and not through the section's sheet, so changeCount is still 0 for the
    // check at the end. No code is given because OTP is not bound.
    ASSERT_TRUE(QMSAppSecurity::setBiometricEnabled(true, kMasterPassword, std::nullopt, nullptr));
    appkit_test::click(*section->removeMasterPasswordButton);
    auto sheet = section->removePasswordSheet();
    ASSERT_TRUE(sheet);
    ASSERT_TRUE(section->removeBiometricAuthButton());

    fake->scriptOutcome(security::kLAErrorAuthenticationFailed);
    // The check fails, so the section must stop before it touches the keychain.
    appkit_test::click(*section->removeBiometricAuthButton());
    pump();
    EXPECT_EQ(toastText(sheet), "Fingerprint verification failed. The master password was not removed.");
    EXPECT_TRUE(QMSAppSecurity::hasMasterPassword());
    EXPECT_EQ(section->removePasswordSheet(), sheet);
    EXPECT_TRUE(section->removeBiometricAuthButton()->isEnabled());

    // Now the check passes and the deletion is what fails, which has a message of its own that
    // does not blame the fingerprint.
    security::Keychain::failAlways(security::Keychain::Operation::Delete, security::errSecIO);
    appkit_test::click(*section->removeBiometricAuthButton());
    pump();
    security::Keychain::clearFaults();
    EXPECT_EQ(toastText(sheet), "Could not remove the master password. Check Keychain access.");
    EXPECT_TRUE(QMSAppSecurity::hasMasterPassword());
    // It is the same sheet as at the start, not a new one: both failures leave it open for another
    // try or for the password.
    EXPECT_EQ(section->removePasswordSheet(), sheet);
    EXPECT_EQ(changeCount, 0);
}

TEST_F(SecuritySectionTest, TurningConsoleVerificationOffNeedsTheIdentityPromptAndOnClearsScopes) {
    haveMasterPassword();
    appkit_test::click(*section->requireConsoleAuthenticationButton);
    // Switching off weakens the protection, so the click only starts the identity prompt and the
    // setting waits for its answer.
    ASSERT_TRUE(lock->protectedActionPending());
    EXPECT_EQ(lock->protectedActionReason(), "To turn off verification for Console and SFTP");
    appkit_test::click(*lock->protectedCancelButton());
    EXPECT_TRUE(stored("securityRequireConsoleAuthentication").boolValue());
    // The click has already changed the box, so a cancelled prompt must put it back to match the
    // setting.
    EXPECT_TRUE(section->requireConsoleAuthenticationButton->isOn());

    appkit_test::click(*section->requireConsoleAuthenticationButton);
    // The password is entered only after the prompt's opening delay, so the test moves the clock
    // just past it. Cancelling above needed no such wait.
    advance(QMSAppLockController::kPromptInputOpenDelay + 0.01);
    ASSERT_TRUE(appkit_test::replaceText(*lock->protectedPasswordField(), kMasterPassword));
    appkit_test::click(*lock->protectedVerifyButton());
    EXPECT_FALSE(stored("securityRequireConsoleAuthentication").boolValue());
    EXPECT_FALSE(section->requireConsoleAuthenticationButton->isOn());
    // Neither the cancelled nor the completed switch is announced through changeCount.
    EXPECT_EQ(changeCount, 0);

    // On again: no prompt, and every unlocked scope is forgotten.
    lock->authorizeConsoleOrSFTPForConnection(nullptr, mainWindow(), "To open a console", [](bool) {});
    advance(QMSAppLockController::kPromptInputOpenDelay + 0.01);
    ASSERT_TRUE(appkit_test::replaceText(*lock->protectedPasswordField(), kMasterPassword));
    appkit_test::click(*lock->protectedVerifyButton());
    // A scope must really be open first, or finding it closed after the switch would prove
    // nothing.
    ASSERT_TRUE(lock->isConsoleOrSFTPUnlockedForConnection(nullptr));
    appkit_test::click(*section->requireConsoleAuthenticationButton);
    EXPECT_TRUE(stored("securityRequireConsoleAuthentication").boolValue());
    EXPECT_FALSE(lock->isConsoleOrSFTPUnlockedForConnection(nullptr));

    // A failing save puts the old value back.
    lock->authorizeConsoleOrSFTPForConnection(nullptr, mainWindow(), "To open a console", [](bool) {});
    advance(QMSAppLockController::kPromptInputOpenDelay + 0.01);
    ASSERT_TRUE(appkit_test::replaceText(*lock->protectedPasswordField(), kMasterPassword));
    appkit_test::click(*lock->protectedVerifyButton());
    breakSettingsSave();
    // The setting is on, so this asks to switch it off: the prompt is answered correctly, the save
    // fails, and the value goes from on to off and back to on.
    section->toggleConsoleAuthentication();
    advance(QMSAppLockController::kPromptInputOpenDelay + 0.01);
    ASSERT_TRUE(appkit_test::replaceText(*lock->protectedPasswordField(), kMasterPassword));
    appkit_test::click(*lock->protectedVerifyButton());
    EXPECT_TRUE(stored("securityRequireConsoleAuthentication").boolValue());
    EXPECT_EQ(toastText(mainWindow()), "Could not save console verification setting.");
}

// What other sections of the pane ask for (a restored backup's lock settings, say) goes through
// the same identity prompt, with their reason, and is answered only once the prompt ends.
TEST_F(SecuritySectionTest, AnotherSectionsProtectedActionIsAnsweredByTheIdentityPrompt) {
    haveMasterPassword();
    std::vector<bool> answers;
    std::function<void(bool)> record = [&](bool ok) { answers.push_back(ok); };
    // True means only that the section has taken the question on; the answer itself comes later
    // through the callback.
    ASSERT_TRUE(section->authorizeProtectedAction("To restore the backup's security settings", record));
    ASSERT_TRUE(lock->protectedActionPending());
    EXPECT_EQ(lock->protectedActionReason(), "To restore the backup's security settings");
    EXPECT_TRUE(answers.empty());
    appkit_test::click(*lock->protectedCancelButton());
    // Cancelling is an answer too, and it is given as false.
    EXPECT_EQ(answers, std::vector<bool>{false});

    // The callback is set again before each call, so no call depends on what the one before left
    // in it.
    record = [&](bool ok) { answers.push_back(ok); };
    ASSERT_TRUE(section->authorizeProtectedAction("To restore the backup's security settings", record));
    advance(QMSAppLockController::kPromptInputOpenDelay + 0.01);
    ASSERT_TRUE(appkit_test::replaceText(*lock->protectedPasswordField(), "not the password"));
    appkit_test::click(*lock->protectedVerifyButton());
    // A wrong password is no answer: the single false is still the one from cancelling, and the
    // prompt stays open for another try.
    EXPECT_EQ(answers, std::vector<bool>{false});
    ASSERT_TRUE(appkit_test::replaceText(*lock->protectedPasswordField(), kMasterPassword));
    appkit_test::click(*lock->protectedVerifyButton());
    EXPECT_EQ(answers, (std::vector<bool>{false, true}));
    EXPECT_FALSE(lock->protectedActionPending());

    // Without its lock the section cannot prompt and leaves the question to the pane.
    lock.reset();
    // The section does not keep the lock alive, so once the test lets go of it there is nothing
    // left to prompt with.
    pump();
    record = [&](bool ok) { answers.push_back(ok); };
    EXPECT_FALSE(section->authorizeProtectedAction("To restore the backup's security settings", record));
    // The callback was not called: the two answers are the cancelled prompt and the passed one.
    EXPECT_EQ(answers.size(), 2u);
}

TEST_F(SecuritySectionTest, TouchIDUnlockIsSwitchedWithThePasswordAndTheCode) {
    haveMasterPassword();
    touchIDAvailable();
    section->refreshSecurityControls();
    // Unlike the case without a master password, the row can now be used.
    EXPECT_TRUE(section->biometricButton->isEnabled());
    appkit_test::click(*section->biometricButton);
    ASSERT_TRUE(section->activeSecurityAlert());
    EXPECT_EQ(section->activeSecurityAlert()->messageText(), "Enable Fingerprint Unlock");
    submit({"wrong password"});
    EXPECT_EQ(alertToast(), "Master password or verification code is incorrect.");
    // After a refused password the box has to show what is stored, not what the click asked for.
    EXPECT_FALSE(section->biometricButton->isOn());
    submit({kMasterPassword});
    EXPECT_TRUE(QMSAppSecurity::isBiometricEnabled());
    EXPECT_EQ(toastText(mainWindow()), "Fingerprint unlock enabled.");
    EXPECT_EQ(changeCount, 1);
    // The third choice is the fingerprint; it can be picked as the default once the fingerprint
    // unlock is on.
    EXPECT_TRUE(section->defaultUnlockMethodPopUp->itemAtIndex(2)->isEnabled());

    appkit_test::click(*section->removeBiometricButton);
    EXPECT_EQ(section->activeSecurityAlert()->messageText(), "Disable Fingerprint Unlock");
    // Switching off asks for the password again, just as switching on did.
    submit({kMasterPassword});
    EXPECT_FALSE(QMSAppSecurity::isBiometricEnabled());
    EXPECT_EQ(toastText(mainWindow()), "Fingerprint unlock disabled.");
    EXPECT_FALSE(section->biometricButton->isOn());
    EXPECT_TRUE(section->removeBiometricButton->isHidden());
}

TEST_F(SecuritySectionTest, TheTimeoutIsTypedMinutesWithinBounds) {
    haveMasterPassword();
    // The setting is kept in seconds and shown in minutes: 600 / 60 = 10.
    host->config->setConfigForKey("securityLockTimeoutSeconds", Value(std::int64_t(600)));
    section->refreshSecurityControls();
    auto box = section->lockTimeoutComboBox;
    EXPECT_EQ(box->stringValue(), "10");
    EXPECT_EQ(box->objectValues(), (std::vector<std::string>{"1", "5", "10", "15", "30", "60", "120"}));
    // Zero in either spelling is below the minimum and 1441 is one above 24 * 60 = 1440, with or
    // without a leading zero. The last entry is too large for a 32-bit integer, so it must be
    // refused and not wrapped into the range.
    for (const char *text : {"0", "0000", "1441", "01441", "1a", "-5", "", "99999999999"}) {
        ASSERT_TRUE(appkit_test::replaceText(*box, text));
        section->saveLockTimeout();
        EXPECT_EQ(toastText(mainWindow()), "Enter a lock timeout from 1 to 1440 minutes.") << text;
        EXPECT_EQ(stored("securityLockTimeoutSeconds"), Value(std::int64_t(600))) << text;
        // The refused text is replaced by the minutes that are still in force.
        EXPECT_EQ(box->stringValue(), "10") << text;
    }
    EXPECT_EQ(changeCount, 0);
    ASSERT_TRUE(appkit_test::replaceText(*box, " 15 "));
    // Leaving the box saves it, without a call to saveLockTimeout(). The spaces are dropped, and
    // 15 * 60 = 900 is stored.
    box->window()->makeFirstResponder(nullptr);
    EXPECT_EQ(stored("securityLockTimeoutSeconds"), Value(std::int64_t(900)));
    // At least one announcement is asked for, without fixing how many a single edit makes.
    EXPECT_GE(changeCount, 1);
    // The first item is "1"; choosing from the list saves at once as 60 seconds, without leaving
    // the box.
    box->chooseItemAt(0);
    EXPECT_EQ(stored("securityLockTimeoutSeconds"), Value(std::int64_t(60)));
    // Leading zeros do not count towards the size of the number: 20 * 60 = 1200.
    ASSERT_TRUE(appkit_test::replaceText(*box, "000020"));
    box->window()->makeFirstResponder(nullptr);
    EXPECT_EQ(stored("securityLockTimeoutSeconds"), Value(std::int64_t(1200)));

    // Stored values are shown rounded up and written back.
    struct Case {
        std::int64_t stored;
        std::string shown;
        std::int64_t rewritten;
    } cases[] = {{90, "2", 120}, {100000, "5", 300}, {0, "5", 300}, {86400, "1440", 86400}};
    // 90 seconds is one and a half minutes, so it shows as 2 and is rewritten as 120. 100000 is
    // above the maximum of 86400 and 0 is below the minimum; both become the default of 5 minutes,
    // 300 seconds, and not the nearest bound. 86400 / 60 = 1440 is itself allowed and stays.
    for (const auto &c : cases) {
        host->config->setConfigForKey("securityLockTimeoutSeconds", Value(c.stored));
        section->refreshSecurityControls();
        EXPECT_EQ(box->stringValue(), c.shown) << c.stored;
        EXPECT_EQ(stored("securityLockTimeoutSeconds"), Value(c.rewritten)) << c.stored;
    }

    // A failing save rolls back.
    breakSettingsSave();
    ASSERT_TRUE(appkit_test::replaceText(*box, "30"));
    section->saveLockTimeout();
    // 86400 is what the last case above left stored, so the typed 30 minutes have been undone.
    EXPECT_EQ(stored("securityLockTimeoutSeconds"), Value(std::int64_t(86400)));
    EXPECT_EQ(toastText(mainWindow()), "Could not save the lock timeout.");
    host->config->setConfigForKey("securityLockTimeoutSeconds", Value(std::int64_t(90)));
    section->refreshSecurityControls();
    // Saving is still broken, so the refresh cannot write its rounded 120 and the stored 90 stays
    // as it was.
    EXPECT_EQ(stored("securityLockTimeoutSeconds"), Value(std::int64_t(90)));
}

// Where the computer has no Touch ID nothing offers or names it: not the default unlock method's
// choices, not the removal sheet, not the forced removal's warning.
TEST_F(SecuritySectionTest, WithoutTouchIDNoChoiceOrTextNamesIt) {
    haveMasterPassword();
    // Opens the removal sheet, copies its explanation and cancels, so that it can be called again
    // after Touch ID appears.
    auto removalText = [&] {
        appkit_test::click(*section->removeMasterPasswordButton);
        auto sheet = section->removePasswordSheet();
        // A lambda that returns a string cannot use the fatal assertions, which return nothing, so
        // the missing cases are guarded by hand.
        EXPECT_TRUE(sheet);
        // rfind with position 0 looks only at the very start, so this finds the label whose text
        // begins with "Removing".
        auto label = sheet ? findView<appkit::TextField>(sheet->contentView(), [](appkit::TextField &t) { return t.stringValue().rfind("Removing", 0) == 0; })
                           : nullptr;
        const std::string text = label ? label->stringValue() : std::string();
        if (sheet) appkit_test::click(*findButton(*sheet, "Cancel"));
        return text;
    };
    auto forcedRemovalText = [&] {
        lock->requestForceRemoveMasterPasswordFromWindow(mainWindow());
        auto alert = lock->forceRemovalConfirmationAlert();
        EXPECT_TRUE(alert);
        const std::string text = alert ? alert->informativeText() : std::string();
        // Ending the alert frees the window for the removal sheet that is opened next.
        if (alert) alert->endWith(appkit::Response::AlertFirstButton);
        pump();
        return text;
    };

    EXPECT_TRUE(section->defaultUnlockMethodPopUp->itemAtIndex(2)->isHidden());
    EXPECT_EQ(removalText(), "Removing the master password also disables OTP and automatic locking.");
    const std::string forced = forcedRemovalText();
    // Only the beginning is compared. It runs from the app OTP straight on to the SSH passwords,
    // so a fingerprint named between them would fail here.
    EXPECT_EQ(forced.rfind("This permanently removes the master password, app OTP, saved SSH passwords", 0), 0u) << forced;

    touchIDAvailable();
    // The choices and texts follow the computer's abilities only after the section has looked
    // again.
    section->refreshSecurityControls();
    EXPECT_FALSE(section->defaultUnlockMethodPopUp->itemAtIndex(2)->isHidden());
    EXPECT_EQ(section->defaultUnlockMethodPopUp->itemAtIndex(2)->title(), "Fingerprint");
    EXPECT_EQ(removalText(), "Removing the master password also disables OTP, fingerprint unlock, and automatic locking.");
    EXPECT_NE(forcedRemovalText().find("fingerprint unlock"), std::string::npos);
}

TEST_F(SecuritySectionTest, TheDefaultMethodShowsUsableChoicesWithoutRewritingTheStoredOne) {
    haveMasterPassword();
    host->config->setConfigForKey("securityDefaultUnlockMethod", Value("touchID"));
    section->refreshSecurityControls();
    // The stored method cannot be used here, so the first item is shown in its place while the
    // setting itself is left alone. It would count again once Touch ID is usable.
    EXPECT_EQ(section->defaultUnlockMethodPopUp->indexOfSelectedItem(), 0);
    EXPECT_FALSE(section->defaultUnlockMethodPopUp->itemAtIndex(2)->isEnabled());
    EXPECT_FALSE(section->defaultUnlockMethodPopUp->itemAtIndex(3)->isEnabled());
    EXPECT_EQ(stored("securityDefaultUnlockMethod"), Value("touchID"));

    section->defaultUnlockMethodPopUp->selectItemAtIndex(1);
    // The item is selected in code, so the handler that a user's choice would run is called by
    // hand.
    section->changeDefaultUnlockMethod();
    EXPECT_EQ(stored("securityDefaultUnlockMethod"), Value("password"));
    breakSettingsSave();
    section->defaultUnlockMethodPopUp->selectItemAtIndex(0);
    section->changeDefaultUnlockMethod();
    EXPECT_EQ(stored("securityDefaultUnlockMethod"), Value("password"));
    // The failed save undoes both halves: the setting keeps its value and the menu goes back from
    // the first item to the second.
    EXPECT_EQ(section->defaultUnlockMethodPopUp->indexOfSelectedItem(), 1);
    EXPECT_EQ(toastText(mainWindow()), "Could not save the default unlock method.");
}

TEST_F(SecuritySectionTest, LockNowLocksAndTheTimeoutRowsMakeRoomForATwoLineLabel) {
    haveMasterPassword();
    // The rows hang from the top of the pane while y counts from the bottom, so each position is
    // the pane's height less a fixed distance.
    const double h = pane->frame().height();
    EXPECT_EQ(section->lockTimeoutLabel->frame(), (appkit::Rect{598, h - 313, 290, 18}));
    EXPECT_EQ(section->lockNowButton->frame(), (appkit::Rect{598, h - 461, 290, 32}));
    // 120 wide letters cannot fit on one line of 290 points.
    section->lockTimeoutLabel->setStringValue(std::string(120, 'w'));
    section->layoutSecurityTimeoutControls();
    // The top edge stays put: h - 313 + 18 and h - 329 + 34 are both h - 295. The label grows by
    // 16 downwards only.
    EXPECT_EQ(section->lockTimeoutLabel->frame(), (appkit::Rect{598, h - 329, 290, 34}));
    EXPECT_EQ(section->lockTimeoutComboBox->frame(), (appkit::Rect{598, h - 365, 180, 32}));
    // The button moves down by the same 16, from h - 461 to h - 477, and keeps its size, so the
    // rows below the label do not overlap it.
    EXPECT_EQ(section->lockNowButton->frame(), (appkit::Rect{598, h - 477, 290, 32}));

    // Clicked at its new place, which shows that the moved button still works.
    appkit_test::click(*section->lockNowButton);
    EXPECT_TRUE(lock->appLocked());
}

}  // namespace

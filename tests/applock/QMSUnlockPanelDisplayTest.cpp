// The unlock panel as drawn (golden snapshot, one-time codes on, Touch ID unavailable) and, once,
// on a real X display: the master password typed with xdotool unlocks, the reset sheet over the
// locked panel takes a typed password and saves on Return, and a forced removal takes the typed
// word, a click on the drawn "Force Remove" and the account password typed into the owner sheet.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "AppLockDisplaySupport.h"
#include "AppLockTestSupport.h"
#include "applock/QMSAppLockImages.h"
#include "platform/appkit/WindowRenderer.h"
#include "support/GoldenImage.h"
#include "support/OpenboxWindowManager.h"

using namespace applocktest;

// Drives the lock controller through drawn windows and checks both what the display shows and what
// state the lock ends in. The first test compares the panel with a stored image; the others start
// their own X display, wait until a window is really up, and then act on it from outside with
// xdotool. Two kinds of waiting alternate: advance() moves the manual clock past the controller's
// delays, while x.pump() keeps going until X events and toolkit work have made a condition true.
// Before keys are sent, the tests wait for the right focus, because xdotool types into whichever
// window has it.
TEST_F(UnlockPanelTest, ThePanelWithCodesAndWithoutTouchIDLooksAsBefore) {
    QMSLoadAppLockImages(APPLOCK_IMAGES_DIR);
    enableCodes();
    start();
    openPanel();
    ASSERT_TRUE(lock->unlockOTPExpanded());
    ASSERT_TRUE(lock->unlockBiometricButton()->isHidden());
    appkit_test::expectWindowMatchesGolden(*lock->unlockPanel(), std::string(APPLOCK_GOLDEN_DIR) + "/unlock-panel-codes.png");
}

class UnlockPanelDisplayPeerTest : public AppLockTest {};

TEST_F(UnlockPanelDisplayPeerTest, TheTypedMasterPasswordUnlocksAndBringsTheMainWindowBack) {
    testsupport::ToolkitOnXvfb x;
    ASSERT_TRUE(x.start());
    // The password must be stored before start(), since it is a launch with a master password that
    // begins locked.
    setMasterPassword();
    start();
    ASSERT_TRUE(lock->appLocked());
    EXPECT_FALSE(mainWindow()->isVisible());
    showMainWindow();  // the launch asks for the main window: the panel comes instead
    ASSERT_TRUE(panelVisible());
    auto panel = lock->unlockPanel();
    ASSERT_NE(x.show(panel), 0u);
    // The password field takes no input until kInputOpenDelay has passed on the manual clock; the
    // extra 0.01 s steps over the boundary. Keys sent before the field has the focus would be
    // lost.
    advance(QMSAppLockController::kInputOpenDelay + 0.01);
    ASSERT_TRUE(x.pump([&] { return appkit_test::focusedField(panel) == lock->unlockPasswordField(); }));

    // The pause and the 40 ms between keys are real time, not the manual clock. The text stands in
    // single quotes within the command, so kMasterPassword must not contain one.
    ASSERT_TRUE(testsupport::runCommandPumping(std::string("timeout 30 xdotool sleep 0.3 type --delay 40 '") + kMasterPassword + "'"));
    ASSERT_TRUE(x.pump([&] { return lock->unlockPasswordField()->stringValue() == kMasterPassword; }));
    ASSERT_TRUE(x.xdotool("key Return"));
    // Return is handled some time after xdotool exits, so the unlock is waited for with a longer
    // limit. On failure the message shows whether the text, the check or the key window was at
    // fault.
    ASSERT_TRUE(x.pump([&] { return !lock->appLocked(); }, 30))
        << "field: '" << lock->unlockPasswordField()->stringValue() << "' error: " << lock->unlockErrorLabel()->stringValue()
        << " key: " << panel->isKeyWindow();
    EXPECT_FALSE(panel->isVisible());
    ASSERT_TRUE(x.pump([&] { return mainWindow()->isVisible(); }));
    EXPECT_EQ(host->item->menu(), host->menu);
}

class ProtectedActionDisplayPeerTest : public UnlockPanelTest {};

TEST_F(ProtectedActionDisplayPeerTest, AConsoleRequestShowsThePromptOverTheMainWindowAndTheSixthTypedDigitVerifies) {
    testsupport::ToolkitOnXvfb x;
    ASSERT_TRUE(x.start());
    // Deferred sheets stay open, so that the prompt is answered by the typed digits. This has to
    // be set before the request opens the prompt.
    scope.responder->deferKind(appkit::ModalKind::Sheet);
    enableCodes();
    start();
    // Unlocks directly, without the panel, because the prompt under test belongs over an unlocked
    // main window.
    lock->completeUnlock();
    showMainWindow();
    ASSERT_NE(x.show(mainWindow()), 0u);

    std::vector<bool> answers;
    // Answers are collected in a list rather than a single flag, so that no answer, one answer and
    // a repeated answer can be told apart: empty after five digits, exactly one true after the
    // sixth.
    lock->authorizeConsoleOrSFTPForConnection(nullptr, mainWindow(), "To open the local console", [&](bool ok) { answers.push_back(ok); });
    auto prompt = lock->protectedActionPanel();
    ASSERT_TRUE(prompt);
    ASSERT_EQ(mainWindow()->attachedSheet(), prompt);
    ASSERT_TRUE(x.pump([&] { return prompt->isVisible() && prompt->isKeyWindow(); }));
    // The prompt has an input delay of its own, separate from the panel's; the code slots are
    // checked for focus only after it has passed.
    advance(QMSAppLockController::kPromptInputOpenDelay + 0.01);
    ASSERT_TRUE(x.pump([&] { return prompt->firstResponder() == lock->protectedOTPSlotsView(); }));

    // oathtool's code for the secret in base32, at the test's wall time.
    const std::string code = commandOutput("oathtool --totp -b -N @59 GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
    // Ties the constant to an independent generator. With oathtool's 30-second steps, second 59
    // lies in step 1 (59 / 30 rounded down), and a code from a step further off could not be
    // expected to verify.
    ASSERT_EQ(code, kCurrentCode);
    // Five digits go first and must not trigger an answer. The remaining digit, code.substr(5), is
    // sent alone and without Return, so the answer can only come from the automatic check.
    ASSERT_TRUE(testsupport::runCommandPumping("timeout 30 xdotool sleep 0.3 type --delay 60 '" + code.substr(0, 5) + "'"));
    ASSERT_TRUE(x.pump([&] { return lock->protectedOTPCode() == code.substr(0, 5); }));
    EXPECT_TRUE(answers.empty());
    ASSERT_TRUE(testsupport::runCommandPumping("timeout 30 xdotool type '" + code.substr(5) + "'"));
    ASSERT_TRUE(x.pump([&] { return !answers.empty(); }, 30));
    EXPECT_EQ(answers, std::vector<bool>{true});
    EXPECT_FALSE(prompt->isVisible());
    // The success is remembered under the same connection argument as the request, here nullptr.
    EXPECT_TRUE(lock->isConsoleOrSFTPUnlockedForConnection(nullptr));
}

class RecoveryDisplayPeerTest : public UnlockPanelTest {
protected:
    // Starts the lock and shows its panel on x with the inputs open; nothing when it did not show.
    std::shared_ptr<appkit::Panel> startLockedOn(testsupport::ToolkitOnXvfb &x) {
        // The display must already be started and the unlock methods set up by the caller, since
        // the lock is started and its panel shown here. The result can be null and has to be
        // asserted before use.
        start();
        lock->showUnlockPanel();
        auto panel = lock->unlockPanel();
        if (x.show(panel) == 0) return nullptr;
        advance(QMSAppLockController::kInputOpenDelay + 0.01);
        return panel;
    }
};

TEST_F(RecoveryDisplayPeerTest, TheResetSheetOverTheLockedPanelTakesTheTypedPasswordAndReturnSaves) {
    testsupport::ToolkitOnXvfb x;
    ASSERT_TRUE(x.start());
    scope.responder->deferKind(appkit::ModalKind::Sheet);
    // The returned codes are needed later: the first one authorises the reset, hence the check
    // that the list is not empty.
    const auto codes = enableCodes();
    ASSERT_FALSE(codes.empty());
    auto panel = startLockedOn(x);
    ASSERT_TRUE(panel);

    // This button has two outcomes. With codes enabled it opens the recovery sheet; with neither
    // codes nor Touch ID, as in the next test, it asks for the confirmation word.
    appkit_test::click(*lock->unlockForceRemoveButton());
    auto sheet = lock->masterRecoveryPanel();
    ASSERT_TRUE(sheet);
    ASSERT_EQ(panel->attachedSheet(), sheet);
    ASSERT_TRUE(x.pump([&] { return sheet->isVisible() && sheet->isKeyWindow(); }));
    ASSERT_TRUE(x.pump([&] { return appkit_test::focusedField(sheet) == lock->masterRecoveryPasswordField(); }));
    ASSERT_TRUE(testsupport::runCommandPumping("timeout 30 xdotool sleep 0.3 type --delay 40 'new master 1'"));
    ASSERT_TRUE(x.pump([&] { return lock->masterRecoveryPasswordField()->stringValue() == "new master 1"; }));
    // Only the first field is typed through the display; the other two are filled directly. Saving
    // needs the new password twice and a recovery code, so all three are in place before Return.
    lock->masterRecoveryConfirmationField()->setStringValue("new master 1");
    lock->masterRecoveryCodeField()->setStringValue(codes[0]);
    ASSERT_TRUE(x.xdotool("key Return"));
    ASSERT_TRUE(x.pump([&] { return !lock->appLocked(); }, 30)) << "error: " << lock->masterRecoveryErrorLabel()->stringValue();
    EXPECT_FALSE(sheet->isVisible());
    EXPECT_FALSE(panel->isVisible());
    EXPECT_TRUE(QMSAppSecurity::verifyMasterPassword("new master 1"));
}

TEST_F(RecoveryDisplayPeerTest, TheTypedWordAndTheOwnersTypedPasswordRemoveByForce) {
    testsupport::ToolkitOnXvfb x;
    ASSERT_TRUE(x.start());
    scope.responder->deferKind(appkit::ModalKind::Sheet);
    // This route passes through an alert before the owner sheet, so both kinds must stay open for
    // the typed input.
    scope.responder->deferKind(appkit::ModalKind::Alert);
    // A PAM stack that lets any account password pass; the owner sheet is the toolkit's own.
    const std::string pam = tempHome().root() + "/pam.d";
    std::filesystem::create_directories(pam);
    // The file name has to match the service name given in the settings below. The temporary
    // stream closes at the end of this statement, so the rule is on disk before PAM can read it.
    std::ofstream(pam + "/tg-permit") << "auth required pam_permit.so\n";
    lock->setOwnerPAMSettings({"", "tg-permit", pam});
    auto panel = startLockedOn(x);
    ASSERT_TRUE(panel);

    // Neither Touch ID nor codes: "Forgot Password..." asks for the confirmation word at once.
    appkit_test::click(*lock->unlockForceRemoveButton());
    auto alert = lock->forceRemovalConfirmationAlert();
    ASSERT_TRUE(alert);
    auto alertWindow = alert->window();
    std::uint32_t alertID = 0;
    // The native id can still be 0 while the window is being created. It is fetched inside the
    // condition, so alertID is usable once the wait succeeds; the click below needs it.
    ASSERT_TRUE(x.pump([&] { return alertWindow->isVisible() && (alertID = x.backend().nativeWindow(*alertWindow)) != 0; }));
    ASSERT_TRUE(x.pump([&] { return appkit_test::focusedField(alertWindow) == lock->forceRemovalConfirmationField(); }));
    // The button starts disabled and is enabled by the typed word, so checking it on both sides of
    // the typing shows that the word made the difference.
    EXPECT_FALSE(lock->forceRemovalConfirmButton()->isEnabled());
    ASSERT_TRUE(testsupport::runCommandPumping("timeout 30 xdotool sleep 0.2 type --delay 40 Agree"));
    ASSERT_TRUE(x.pump([&] { return lock->forceRemovalConfirmButton() && lock->forceRemovalConfirmButton()->isEnabled(); }));
    ASSERT_TRUE(clickDrawn(x, alertID, *alertWindow, *lock->forceRemovalConfirmButton()));

    std::shared_ptr<appkit::Window> owner;
    ASSERT_TRUE(x.pump([&] {
        owner = panel->attachedSheet();
        // The title makes sure that the sheet found is the owner sheet, and the key window check
        // that the typed password will go to it.
        return owner && owner->title() == "Verify Your Identity" && owner->isVisible() && owner->isKeyWindow();
    }, 30));
    auto field = appkit_test::focusedField(owner);
    ASSERT_TRUE(field);
    ASSERT_TRUE(testsupport::runCommandPumping("timeout 30 xdotool sleep 0.2 type --delay 40 'owner pass'"));
    ASSERT_TRUE(x.pump([&] { return field->stringValue() == "owner pass"; })) << field->stringValue();
    ASSERT_TRUE(x.xdotool("key Return"));
    ASSERT_TRUE(x.pump([&] { return !lock->appLocked(); }, 30)) << toastText(panel);
    // Forced removal does more than unlock: the stored master password is gone too, and the notice
    // appears on the main window because the panel has closed.
    EXPECT_FALSE(QMSAppSecurity::hasMasterPassword());
    EXPECT_FALSE(owner->isVisible());
    EXPECT_FALSE(panel->isVisible());
    EXPECT_EQ(toastText(mainWindow()), "Master password and saved SSH authentication removed.");
}

class UnlockPanelDesktopPeerTest : public AppLockTest {};

TEST_F(UnlockPanelDesktopPeerTest, ThePanelFollowsTheUserToAnotherDesktopWhileLocked) {
    testsupport::ToolkitOnXvfb x;
    ASSERT_TRUE(x.start());
    testsupport::OpenboxWindowManager wm;
    // The window manager needs the running display's name, and must be in charge before the panel
    // appears, because it provides the desktops and their properties.
    ASSERT_TRUE(wm.start(x.name())) << "openbox (package openbox) did not manage the display";
    setMasterPassword();
    start();
    ASSERT_TRUE(lock->appLocked());
    showMainWindow();
    ASSERT_TRUE(panelVisible());
    auto panel = lock->unlockPanel();
    std::uint32_t id = 0;
    ASSERT_TRUE(x.pump([&] { return (id = x.backend().nativeWindow(*panel)) != 0; }, 30));
    auto shownOnDesktop = [&] {
        // Asks the X server instead of the toolkit. IsViewable requires the window and its
        // ancestors to be mapped, so a window the manager hides on a desktop switch fails here
        // even if isVisible() still says true.
        return testsupport::runCommandPumping("timeout 10 xwininfo -id " + std::to_string(id)).value_or("").find("IsViewable") !=
               std::string::npos;
    };
    ASSERT_TRUE(x.pump(shownOnDesktop, 30));
    // 4294967295 is 0xFFFFFFFF, the value by which _NET_WM_DESKTOP marks a window as present on
    // all desktops.
    EXPECT_NE(testsupport::runCommandPumping("timeout 10 xprop -id " + std::to_string(id) + " _NET_WM_DESKTOP").value_or("").find("4294967295"),
              std::string::npos);

    // Desktops count from 0, so going to 3 needs at least four of them.
    for (int desktop : {1, 3, 0}) {
        ASSERT_TRUE(x.xdotool("set_desktop " + std::to_string(desktop)));
        // The switch is asynchronous. Without waiting for the root property to change, the next
        // check could look at the previous desktop and prove nothing.
        ASSERT_TRUE(x.pump([&] {
            return testsupport::runCommandPumping("timeout 10 xprop -root _NET_CURRENT_DESKTOP").value_or("").find("= " + std::to_string(desktop)) !=
                   std::string::npos;
        }, 30));
        EXPECT_TRUE(x.pump(shownOnDesktop, 5)) << "desktop " << desktop;
        EXPECT_TRUE(panel->isVisible());
    }
    EXPECT_TRUE(lock->appLocked());
}

// Recovery from the unlock panel: the reset sheet with a code, the force-removal confirmation,
// and the owner's account-password check through real PAM stacks in a temporary folder
// (pam_permit and pam_deny here; pam_unix with a real account in the peer test).

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>

#include "AppLockTestSupport.h"
#include "model/QMSKeychain.h"
#include "shell/QMSToast.h"
#include "support/MachineLock.h"
#include "support/SSHTestUser.h"

using appkit::Application;
using foundation::Dictionary;
using foundation::Value;
using namespace applocktest;
namespace ConfigKey = ConnectionConfigKey;

namespace {

// The fixture for recovery from the unlock panel. Each test gets its own folder of PAM stacks and
// an owner-password prompt that answers at once, so an owner check is steered by choosing a
// service name: "tg-permit" passes, "tg-deny" fails, and a name without a file cannot be checked
// at all.
class RecoveryTest : public UnlockPanelTest {
protected:
    void SetUp() override {
        UnlockPanelTest::SetUp();
        // Sheets and alerts must stay up here, because the tests type and click in them. An
        // automatic answer would close the reset sheet or the confirmation before its controls
        // could be checked.
        scope.responder->deferKind(appkit::ModalKind::Sheet);
        scope.responder->deferKind(appkit::ModalKind::Alert);
        pamFolder = tempHome().root() + "/pam.d";
        std::filesystem::create_directories(pamFolder);
        // Neither module looks at the password, so the outcome of a check depends only on the
        // stack that a test picks with usePAM().
        writeStack("tg-permit", "auth required pam_permit.so\n");
        writeStack("tg-deny", "auth requisite pam_deny.so\n");
        // The prompt notes what it was asked and calls done before it returns, so no sheet has to
        // be answered. Tests that need a missing, cancelled or real prompt replace it, and from
        // then on the count in prompts no longer moves.
        lock->setOwnerPasswordPrompt([this](const std::shared_ptr<appkit::Window> &window, const std::string &reason,
                                            std::function<void(std::optional<std::string>)> done) {
            ++prompts;
            promptWindow = window;
            promptReason = reason;
            done(promptAnswer);
        });
    }
    // The temporary stream is closed at the end of the statement, so the whole stack is on disk
    // before PAM can read it. pamFolder must exist already: a stream that cannot open its file
    // reports nothing here.
    void writeStack(const std::string &service, const std::string &text) { std::ofstream(pamFolder + "/" + service) << text; }
    // Only the pam_unix test names a user, since it needs a real account; the others leave it
    // empty.
    void usePAM(const std::string &service, const std::string &user = {}) { lock->setOwnerPAMSettings({user, service, pamFolder}); }

    // "Forgot Password..." with neither Touch ID nor codes: the confirmation; the word typed and
    // "Force Remove" clicked. Waits until the owner check has ended.
    void forceRemoveFromPanel() {
        // With a factor set up, this click would open the reset sheet instead and the assertion
        // after it would fail. An ASSERT in this helper leaves only the helper, so the calling
        // test still runs its own checks.
        appkit_test::click(*lock->unlockForceRemoveButton());
        ASSERT_TRUE(lock->forceRemovalConfirmationAlert());
        pump();
        ASSERT_TRUE(appkit_test::replaceText(*lock->forceRemovalConfirmationField(), "Agree"));
        ASSERT_TRUE(lock->forceRemovalConfirmButton()->isEnabled());
        appkit_test::click(*lock->forceRemovalConfirmButton());
        // Both conditions are needed: before the check begins nothing is pending either, but the
        // confirmation is still up. Waiting on the pending flag alone could end before anything
        // had happened.
        ASSERT_TRUE(appkit_test::pump([&] { return !lock->forceRemovalPending() && !lock->forceRemovalConfirmationAlert(); }, 20));
        pump(0.05);
    }

    std::string pamFolder;
    // Counts calls to the fixture's own prompt. Tests compare it to show that a check asked once,
    // or that it ended without asking for the account password.
    int prompts = 0;
    std::shared_ptr<appkit::Window> promptWindow;
    std::string promptReason;
    // Any text does for pam_permit and pam_deny. An empty optional would stand for a cancelled
    // prompt.
    std::optional<std::string> promptAnswer = std::string("anything");
};

// A recovery code as a user might type it: lower case, blanks for hyphens.
std::string sloppily(std::string code) {
    // The parameter is unsigned char because std::tolower is undefined for negative values other
    // than EOF. "AB-12" becomes " ab 12 ", with a blank at each end as well.
    std::transform(code.begin(), code.end(), code.begin(), [](unsigned char c) { return c == '-' ? ' ' : char(std::tolower(c)); });
    return " " + code + " ";
}

}  // namespace

// Goes from codes alone to Touch ID alone while the same panel stays open, so the second sheet
// must reflect the factors as they are at the click, not as they were when the panel opened.
TEST_F(RecoveryTest, TheMethodPopUpHoldsTheFactorsThatAreSetUp) {
    enableCodes();
    start();
    openPanel();
    appkit_test::click(*lock->unlockForceRemoveButton());
    auto sheet = lock->masterRecoveryPanel();
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->sheetParent(), lock->unlockPanel());
    // This accessor gives whichever recovery window is up: the reset sheet here, the force-removal
    // alert in the test of the exact word.
    EXPECT_EQ(lock->unlockRecoveryAlertWindow(), sheet);
    // A one-time code and a recovery code share a single entry and a single field, so codes alone
    // give one item.
    ASSERT_EQ(lock->masterRecoveryMethodPopUp()->numberOfItems(), 1);
    EXPECT_EQ(lock->masterRecoveryMethodPopUp()->itemAtIndex(0)->title(), "OTP Code or Recovery Code");
    EXPECT_FALSE(lock->masterRecoveryCodeField()->isHidden());
    // Activation does not pull the panel over the sheet; a second "Forgot Password..." does nothing.
    appkit_test::click(*lock->unlockForceRemoveButton());
    // Compares the window objects. The test still holds the first sheet, so a newly made one could
    // not pass for it.
    EXPECT_EQ(lock->masterRecoveryPanel(), sheet);
    appkit_test::pressEscape(sheet);
    EXPECT_FALSE(lock->masterRecoveryPanel());
    // The lock has let go of the sheet by now; the test's own pointer keeps the window alive so
    // that it can still be asked.
    EXPECT_FALSE(sheet->isVisible());
    EXPECT_TRUE(lock->unlockPanel()->isKeyWindow());

    // Only Touch ID: its item alone and no code row.
    setCodesOn(false);
    enableTouchID();
    appkit_test::click(*lock->unlockForceRemoveButton());
    ASSERT_TRUE(lock->masterRecoveryPanel());
    ASSERT_EQ(lock->masterRecoveryMethodPopUp()->numberOfItems(), 1);
    EXPECT_EQ(lock->masterRecoveryMethodPopUp()->itemAtIndex(0)->title(), "Fingerprint");
    EXPECT_TRUE(lock->masterRecoveryCodeField()->isHidden());
}

// One code, codes[0], serves every step. The two refused forms must leave it unspent for the reset
// that follows, and the reset must spend it for the last attempt to be refused.
TEST_F(RecoveryTest, ARecoveryCodeTypedSloppilyResetsOnceAndIsRefusedAndCountedAfterwards) {
    const auto codes = enableCodes();
    ASSERT_FALSE(codes.empty());
    start();
    showMainWindow();  // asked for while locked
    // The panel came up through the main window, not through openPanel(), so the test itself lets
    // the panel's short input delay pass on the manual clock.
    advance(0.3);
    appkit_test::click(*lock->unlockForceRemoveButton());
    ASSERT_TRUE(lock->masterRecoveryPanel());
    // With a code the reset is decided within the click, so the callers read the result right
    // after fill() without pumping the run loop.
    auto fill = [&](const std::string &password, const std::string &confirmation, const std::string &code) {
        lock->masterRecoveryPasswordField()->setStringValue(password);
        lock->masterRecoveryConfirmationField()->setStringValue(confirmation);
        lock->masterRecoveryCodeField()->setStringValue(code);
        appkit_test::click(*lock->masterRecoverySaveButton());
    };
    // The two entries match and the code is good, so only the length, 5 characters against the
    // required 8, can be the reason for the refusal.
    fill("short", "short", sloppily(codes[0]));
    EXPECT_EQ(lock->masterRecoveryErrorLabel()->stringValue(), "Use at least 8 characters for the master password.");
    // Both entries are 12 characters long and differ only in the last, which gets them past the
    // length rule and to the comparison.
    fill("new master 1", "new master 2", sloppily(codes[0]));
    EXPECT_EQ(lock->masterRecoveryErrorLabel()->stringValue(), "The master passwords do not match.");
    // Mistakes in the new password are not failed attempts; only a refused code counts, as the end
    // of the test shows.
    EXPECT_EQ(lock->failedUnlockAttempts(), 0);

    fill("new master 1", "new master 1", sloppily(codes[0]));
    EXPECT_FALSE(lock->appLocked());
    EXPECT_FALSE(lock->masterRecoveryPanel());
    EXPECT_TRUE(QMSAppSecurity::verifyMasterPassword("new master 1"));
    EXPECT_TRUE(mainWindow()->isVisible());
    EXPECT_EQ(toastText(mainWindow()), "Master password reset. Saved SSH credentials were kept.");
    EXPECT_EQ(host->config->configForKey("securityLastUnlockMethod").stringValue(), "");  // not changed

    // A lock from the status menu shows no panel by itself, so the test has to open it again.
    lock->lockApplication();
    openPanel();
    appkit_test::click(*lock->unlockForceRemoveButton());
    ASSERT_TRUE(lock->masterRecoveryPanel());
    // The new password is acceptable this time, which leaves the spent code as the only ground for
    // refusal. The attempt is counted and the password from the first reset stays in force.
    fill("third master", "third master", sloppily(codes[0]));
    EXPECT_TRUE(lock->appLocked());
    EXPECT_EQ(lock->masterRecoveryErrorLabel()->stringValue(), "Could not reset the master password. Check the code and Keychain access.");
    EXPECT_EQ(lock->failedUnlockAttempts(), 1);
    EXPECT_TRUE(QMSAppSecurity::verifyMasterPassword("new master 1"));
}

// Unlike a code, a fingerprint is checked asynchronously, so each Save is followed by a wait, and
// the sheet has to survive a failed answer.
TEST_F(RecoveryTest, TouchIDResetsThePasswordAndAFailedCheckKeepsTheSheetAndTheOldOne) {
    enableTouchID();
    start();
    openPanel();
    appkit_test::click(*lock->unlockForceRemoveButton());
    auto sheet = lock->masterRecoveryPanel();
    ASSERT_TRUE(sheet);
    lock->masterRecoveryPasswordField()->setStringValue("new master 1");
    lock->masterRecoveryConfirmationField()->setStringValue("new master 1");
    // Evaluations made earlier, if any, must not count, so the test compares against this starting
    // value.
    const int before = fake->evaluations();

    // A scripted outcome serves one evaluation: the second Save below scripts nothing and
    // succeeds.
    fake->scriptOutcome(security::kLAErrorAuthenticationFailed);
    appkit_test::click(*lock->masterRecoverySaveButton());
    // The count shows that the check took place and the pending flag that its answer was handled.
    // The flag alone would also be clear before the check started.
    ASSERT_TRUE(appkit_test::pump([&] { return fake->evaluations() == before + 1 && !lock->masterRecoveryPending(); }, 10));
    EXPECT_EQ(fake->lastReason(), "Verify your identity to reset the master password.");
    EXPECT_EQ(lock->masterRecoveryErrorLabel()->stringValue(), "Could not reset the master password. Check your fingerprint and Keychain access.");
    EXPECT_EQ(lock->masterRecoveryPanel(), sheet);
    // The controls work again after the failure and the typed passwords are kept, so the next Save
    // needs no refilling.
    EXPECT_TRUE(lock->masterRecoverySaveButton()->isEnabled());
    EXPECT_TRUE(lock->masterRecoveryPasswordField()->isEnabled());
    EXPECT_TRUE(QMSAppSecurity::verifyMasterPassword(kMasterPassword));
    EXPECT_TRUE(lock->appLocked());

    appkit_test::click(*lock->masterRecoverySaveButton());
    ASSERT_TRUE(appkit_test::pump([&] { return !lock->appLocked(); }, 10));
    EXPECT_FALSE(lock->masterRecoveryPanel());
    EXPECT_TRUE(QMSAppSecurity::verifyMasterPassword("new master 1"));
    EXPECT_EQ(toastText(mainWindow()), "Master password reset. Saved SSH credentials were kept.");
}

// The PAM stack here would accept the owner, so if Return or Escape started the removal, the
// master password would be gone and the checks at the end of each round would show it.
TEST_F(RecoveryTest, ForceRemoveWantsTheExactWordAndReturnChoosesCancel) {
    usePAM("tg-permit");
    start();
    openPanel();
    appkit_test::click(*lock->unlockForceRemoveButton());  // no factor: straight to the confirmation
    auto alert = lock->forceRemovalConfirmationAlert();
    ASSERT_TRUE(alert);
    pump();
    EXPECT_EQ(alert->window()->sheetParent(), lock->unlockPanel());
    EXPECT_EQ(lock->unlockRecoveryAlertWindow(), alert->window());
    auto field = lock->forceRemovalConfirmationField();
    // A different case, a trailing blank and a missing letter each fall short: the text is neither
    // trimmed nor case-folded before it is compared.
    for (const char *text : {"agree", "Agree ", "Agre", "AGREE"}) {
        ASSERT_TRUE(appkit_test::replaceText(*field, text));
        EXPECT_FALSE(lock->forceRemovalConfirmButton()->isEnabled()) << text;
    }
    ASSERT_TRUE(appkit_test::replaceText(*field, "Agree"));
    EXPECT_TRUE(lock->forceRemovalConfirmButton()->isEnabled());
    // The button for the removal is enabled at this moment, and Return must still go to Cancel.
    appkit_test::pressReturn(alert->window());
    pump();
    EXPECT_FALSE(lock->forceRemovalConfirmationAlert());
    EXPECT_FALSE(lock->unlockRecoveryAlertWindow());
    EXPECT_EQ(prompts, 0);
    EXPECT_TRUE(QMSAppSecurity::hasMasterPassword());
    EXPECT_TRUE(lock->appLocked());

    // Escape, typed in the field, cancels too: Cancel is the alert's first button and has Return.
    appkit_test::click(*lock->unlockForceRemoveButton());
    alert = lock->forceRemovalConfirmationAlert();
    ASSERT_TRUE(alert);
    pump();
    ASSERT_TRUE(appkit_test::replaceText(*lock->forceRemovalConfirmationField(), "Agree"));
    appkit_test::pressEscape(alert->window());
    pump();
    EXPECT_FALSE(lock->forceRemovalConfirmationAlert());
    EXPECT_EQ(prompts, 0);
    EXPECT_TRUE(QMSAppSecurity::hasMasterPassword());
}

// Runs through four ways an owner check can end without approval: refused by PAM, no such service,
// no prompt to ask with, and a cancelled prompt. The first three are reported in a toast on the
// unlock panel; the last says nothing.
TEST_F(RecoveryTest, AnOwnerCheckThatFailsIsUnavailableOrIsCancelledRemovesNothing) {
    start();
    openPanel();
    usePAM("tg-deny");
    forceRemoveFromPanel();
    EXPECT_EQ(prompts, 1);
    EXPECT_EQ(promptWindow, lock->unlockPanel());
    EXPECT_EQ(promptReason, "Verify your identity to remove the master password.");
    EXPECT_EQ(toastText(lock->unlockPanel()), "Identity verification failed. Nothing was removed.");
    EXPECT_TRUE(QMSAppSecurity::hasMasterPassword());

    // No stack of this name was written to the folder, and that is found out before the user is
    // asked for a password, so the count stays at 1.
    usePAM("missing-service");
    forceRemoveFromPanel();
    EXPECT_EQ(prompts, 1);  // nothing to check with: no prompt
    EXPECT_EQ(toastText(lock->unlockPanel()), "Identity verification is unavailable. Nothing was removed.");

    usePAM("tg-permit");
    // Now PAM could check a password but there is no way to ask for one, which is reported in the
    // same way as a missing service.
    lock->setOwnerPasswordPrompt(nullptr);
    // The toast from the previous step has the very text expected next. Putting another one in its
    // place makes sure that the message read below is a new one.
    QMSToastShow(lock->unlockPanel(), QMSToastKindInformation, "before");
    forceRemoveFromPanel();
    EXPECT_EQ(toastText(lock->unlockPanel()), "Identity verification is unavailable. Nothing was removed.");

    lock->setOwnerPasswordPrompt([](const auto &, const auto &, auto done) { done(std::nullopt); });
    // Here the marker works the other way round: it must still be there afterwards, which shows
    // that the cancel put up no toast.
    QMSToastShow(lock->unlockPanel(), QMSToastKindInformation, "before");
    forceRemoveFromPanel();
    EXPECT_EQ(toastText(lock->unlockPanel()), "before");  // a cancelled prompt is silent
    EXPECT_TRUE(QMSAppSecurity::hasMasterPassword());
    EXPECT_TRUE(lock->appLocked());
}

// A working PAM stack and prompt are in place throughout, so the count of 0 prompts at the end
// means that Touch ID was preferred, not that the account password was impossible to ask for.
TEST_F(RecoveryTest, WithTouchIDTheForcedRemovalAsksTouchIDInsteadOfTheAccountPassword) {
    enableTouchID();
    start();
    openPanel();
    usePAM("tg-permit");
    // From the reset sheet's "Force Remove...": the confirmation, the word, "Force Remove".
    auto confirmFromSheet = [&] {
        appkit_test::click(*lock->unlockForceRemoveButton());
        ASSERT_TRUE(lock->masterRecoveryPanel());
        appkit_test::click(*findButton(*lock->masterRecoveryPanel(), "Force Remove..."));
        // The alert does not have to be up as soon as the click returns, since the reset sheet on
        // the same panel has to go first, so the test waits for it.
        ASSERT_TRUE(appkit_test::pump([&] { return lock->forceRemovalConfirmationAlert() != nullptr; }));
        pump();
        ASSERT_TRUE(appkit_test::replaceText(*lock->forceRemovalConfirmationField(), "Agree"));
        appkit_test::click(*lock->forceRemovalConfirmButton());
        ASSERT_TRUE(appkit_test::pump([&] { return !lock->forceRemovalPending() && !lock->forceRemovalConfirmationAlert(); }, 20));
        pump(0.05);
    };
    const int before = fake->evaluations();
    fake->scriptOutcome(security::kLAErrorAuthenticationFailed);
    confirmFromSheet();
    EXPECT_EQ(fake->evaluations(), before + 1);
    EXPECT_EQ(fake->lastReason(), "Verify your identity to remove the master password.");
    EXPECT_EQ(toastText(lock->unlockPanel()), "Identity verification failed. Nothing was removed.");
    EXPECT_TRUE(QMSAppSecurity::hasMasterPassword());

    QMSToastShow(lock->unlockPanel(), QMSToastKindInformation, "before");
    fake->scriptOutcome(security::kLAErrorUserCancel);
    confirmFromSheet();
    EXPECT_EQ(toastText(lock->unlockPanel()), "before");  // a cancelled check is silent
    EXPECT_TRUE(QMSAppSecurity::hasMasterPassword());

    // No outcome is scripted for this round, so the fingerprint is accepted and the removal goes
    // through.
    confirmFromSheet();
    ASSERT_TRUE(appkit_test::pump([&] { return !lock->appLocked(); }, 20));
    EXPECT_EQ(prompts, 0);  // never the account password
    EXPECT_FALSE(QMSAppSecurity::hasMasterPassword());
    EXPECT_EQ(toastText(mainWindow()), "Master password and saved SSH authentication removed.");
}

// The owner is approved and the failure comes only afterwards, when the keychain refuses to
// delete.
TEST_F(RecoveryTest, AForcedRemovalTheKeychainRefusesKeepsThePasswordAndTheLock) {
    start();
    openPanel();
    usePAM("tg-permit");
    security::Keychain::failAlways(security::Keychain::Operation::Delete, security::errSecIO);
    forceRemoveFromPanel();
    security::Keychain::clearFaults();
    EXPECT_EQ(prompts, 1);
    EXPECT_EQ(toastText(lock->unlockPanel()),
              "Force removal failed. The master password remains. Some connection settings may already have been cleared; retry after "
              "checking Keychain and disk access.");
    EXPECT_TRUE(QMSAppSecurity::hasMasterPassword());
    EXPECT_TRUE(lock->appLocked());
    EXPECT_TRUE(panelVisible());
    // Closing consoles and refreshing the settings belong to a completed removal, so after a
    // refused one both counts stay at 0; the next test sees 1 for each.
    EXPECT_EQ(host->closeConsolesCalls, 0);
    EXPECT_EQ(host->generalRefreshCalls, 0);
}

TEST_F(RecoveryTest, AForcedRemovalUnlocksClosesConsolesAndClearsSavedSSHAuthentication) {
    host->tree->addContainerForConnectionType(ConnectionTypeLocalForward);
    Dictionary config{{ConfigKey::UUID, Value("F-1")},           {ConfigKey::sshServer, Value("127.0.0.1")},
                      {ConfigKey::localBindAddress, Value("127.0.0.1")}, {ConfigKey::localBindPort, Value("8090")},
                      {ConfigKey::remoteHost, Value("127.0.0.1")}, {ConfigKey::remotePort, Value("80")},
                      {ConfigKey::sshPassword, Value("fwd-pw")},   {ConfigKey::useCustomIdentity, Value(true)},
                      {ConfigKey::sshIdentityFile, Value("/home/me/.ssh/id")}};
    auto record = QMSConnection::initWithName("fwd", ConnectionTypeLocalForward, config);
    host->tree->addRootConnection(record);
    // A precondition for the later check: if the password were not in the keychain now, finding it
    // absent after the removal would prove nothing.
    ASSERT_EQ(QMSKeychain::connectionPasswordForUUID("F-1", "ssh"), "fwd-pw");
    // Codes lead "Forgot Password..." to the reset sheet, and they give the removal a second thing
    // to clear: OTP must be off afterwards.
    enableCodes();
    usePAM("tg-permit");
    start();
    openPanel();
    appkit_test::click(*lock->unlockForceRemoveButton());
    ASSERT_TRUE(lock->masterRecoveryPanel());
    appkit_test::click(*findButton(*lock->masterRecoveryPanel(), "Force Remove..."));
    ASSERT_TRUE(appkit_test::pump([&] { return lock->forceRemovalConfirmationAlert() != nullptr; }));
    pump();
    ASSERT_TRUE(appkit_test::replaceText(*lock->forceRemovalConfirmationField(), "Agree"));
    appkit_test::click(*lock->forceRemovalConfirmButton());
    ASSERT_TRUE(appkit_test::pump([&] { return !lock->appLocked(); }, 20));
    pump(0.05);

    EXPECT_FALSE(QMSAppSecurity::hasMasterPassword());
    EXPECT_FALSE(QMSAppSecurity::isOTPEnabled());
    // The password and the identity file must leave the connection's own settings as well as the
    // keychain; the test reads them from the record it added to the tree.
    EXPECT_FALSE(record->connectionConfig().contains(ConfigKey::sshPassword));
    EXPECT_FALSE(record->connectionConfig().contains(ConfigKey::sshIdentityFile));
    EXPECT_FALSE(QMSKeychain::connectionPasswordForUUID("F-1", "ssh").has_value());
    EXPECT_EQ(host->closeConsolesCalls, 1);
    EXPECT_EQ(host->paneReloadCalls, 2);
    EXPECT_EQ(host->generalRefreshCalls, 1);
    EXPECT_EQ(host->item->menu(), host->menu);  // the locked menus are gone
    EXPECT_FALSE(panelVisible());
    EXPECT_TRUE(mainWindow()->isVisible());
    EXPECT_EQ(toastText(mainWindow()), "Master password and saved SSH authentication removed.");
    EXPECT_EQ(lock->failedUnlockAttempts(), 0);
}

// The owner check with pam_unix and a real account (making one needs root).
class ForceRemovalPeerTest : public RecoveryTest {
protected:
    // Types password into the owner sheet on the unlock panel and presses "OK", or "Cancel".
    void answerOwnerSheet(const std::optional<std::string> &password) {
        // The confirmation alert is a sheet of the same panel and may still be attached, so the
        // wait goes by the title and not by the presence of a sheet.
        ASSERT_TRUE(appkit_test::pump([&] {
            auto sheet = lock->unlockPanel()->attachedSheet();
            return sheet && sheet->title() == "Verify Your Identity";
        }, 20));
        auto sheet = lock->unlockPanel()->attachedSheet();
        EXPECT_TRUE(sheet->isVisible());  // not hidden as a window that appears while locked
        if (password) {
            auto field = findView<appkit::SecureTextField>(sheet->contentView());
            ASSERT_TRUE(field);
            ASSERT_TRUE(appkit_test::typeText(*field, *password));
        }
        appkit_test::click(*findButton(*sheet, password ? "OK" : "Cancel"));
        // The wait is generous because PAM holds back its answer after a wrong password: pam_unix
        // asks for a delay of about two seconds.
        ASSERT_TRUE(appkit_test::pump([&] { return !lock->forceRemovalPending(); }, 30));
        pump(0.05);
    }
    void confirm() {
        // Stops at the click, unlike forceRemoveFromPanel(): the check now waits for the owner
        // sheet, which answerOwnerSheet() has to answer before anything can end.
        appkit_test::click(*lock->unlockForceRemoveButton());
        ASSERT_TRUE(lock->forceRemovalConfirmationAlert());
        pump();
        ASSERT_TRUE(appkit_test::replaceText(*lock->forceRemovalConfirmationField(), "Agree"));
        appkit_test::click(*lock->forceRemovalConfirmButton());
    }
};

// The order matters: the wrong password and the cancel come first, since the right password
// removes the master password and unlocks, leaving nothing to try again.
TEST_F(ForceRemovalPeerTest, TheAccountPasswordRemovesAWrongOneAndACancelDoNot) {
    SKIP_UNLESS_ROOT("making a local account with a password needs root");
    const std::string account = std::string(testsupport::kTestAccountPrefix) + "applock";
    auto password = testsupport::ensureTestAccount(account);
    ASSERT_TRUE(password);
    writeStack("tg-unix", "auth required pam_unix.so\n");
    usePAM("tg-unix", account);
    // Replaces the fixture's instant answer with the real sheet, so the password travels from the
    // text field to PAM.
    lock->setOwnerPasswordPrompt(QMSShowOwnerPasswordSheet);
    start();
    openPanel();

    confirm();
    answerOwnerSheet(*password + "x");
    EXPECT_EQ(toastText(lock->unlockPanel()), "Identity verification failed. Nothing was removed.");
    EXPECT_TRUE(QMSAppSecurity::hasMasterPassword());

    // The wrong password left a toast on this panel; the marker replaces it so that a silent
    // cancel can be told from a repeated failure.
    QMSToastShow(lock->unlockPanel(), QMSToastKindInformation, "before");
    confirm();
    answerOwnerSheet(std::nullopt);
    EXPECT_EQ(toastText(lock->unlockPanel()), "before");
    EXPECT_TRUE(QMSAppSecurity::hasMasterPassword());

    confirm();
    answerOwnerSheet(*password);
    EXPECT_FALSE(QMSAppSecurity::hasMasterPassword());
    EXPECT_FALSE(lock->appLocked());
}

// The stack accepts whatever reaches it, so each Failed result must come from a check made ahead
// of PAM.
TEST(OwnerPasswordCheckTest, PasswordsPAMMustNotSeeAreRefusedFirst) {
    testsupport::TempHome home;
    const std::string folder = home.root();
    std::ofstream(folder + "/tg-permit") << "auth required pam_permit.so\n";
    const QMSOwnerPAMSettings permit{"", "tg-permit", folder};
    EXPECT_EQ(QMSCheckOwnerPassword("fine", permit), QMSOwnerCheckResult::Success);
    // The length is given because a plain C string would end at the zero byte: 4 + 1 + 3 = 8
    // bytes. PAM takes C strings and would see only "with", a different password from the one
    // entered.
    EXPECT_EQ(QMSCheckOwnerPassword(std::string("with\0nul", 8), permit), QMSOwnerCheckResult::Failed);
    // One byte over the limit is refused, and the next line shows that the limit itself is still
    // allowed.
    EXPECT_EQ(QMSCheckOwnerPassword(std::string(kQMSOwnerPasswordMaxBytes + 1, 'a'), permit), QMSOwnerCheckResult::Failed);
    EXPECT_EQ(QMSCheckOwnerPassword(std::string(kQMSOwnerPasswordMaxBytes, 'a'), permit), QMSOwnerCheckResult::Success);
    // A service without a file is Unavailable and not Failed, which lets the panel tell "could not
    // check" from "wrong password".
    EXPECT_EQ(QMSCheckOwnerPassword("fine", {"", "absent", folder}), QMSOwnerCheckResult::Unavailable);
    EXPECT_FALSE(QMSOwnerPAMAvailable({"", "absent", folder}));
}

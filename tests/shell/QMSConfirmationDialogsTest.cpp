/*
 * Drives a confirmation sheet, a modal confirmation dialog and an administrator password dialog
 * through fake text metrics, scripted clicks and an in-memory keychain. Layout checks compare
 * frames taken before and after a text change. Ending checks start a sheet or a modal run and
 * compare its response, 1 for confirm and 0 for cancel or deny. Because a modal run blocks the
 * main thread, its clicks are queued on the main queue beforehand and run inside it. The text
 * metrics and the keychain backend are process-wide, so the fixtures install them before each test
 * and take them out again afterwards.
 */
#include "shell/QMSConfirmationDialogs.h"

#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "ShellGolden.h"
#include "model/QMSKeychain.h"
#include "model/QMSUser.h"
#include "platform/appkit/Application.h"
#include "platform/appkit/TextMetrics.h"
#include "platform/foundation/Dispatch.h"
#include "platform/security/Keychain.h"
#include "support/AppKitDriver.h"
#include "support/WaitFor.h"
#include "support/WaitingKeychainStore.h"

using namespace appkit;

namespace {

// Metrics whose wrapped height is whatever the test says.
class FixedHeightMetrics : public FakeTextMetrics {
public:
    explicit FixedHeightMetrics(double height) : height_(height) {}
    // Ignores text, font and width, so a test can ask for an exact layout result without depending
    // on real glyph sizes.
    double wrappedHeight(const std::string &, const Font &, double) override { return height_; }

private:
    double height_;
};

// Puts deterministic text metrics in place for each test. The scope is a member, so it exists
// before SetUp and outlives TearDown.
class DialogTest : public ::testing::Test {
protected:
    void SetUp() override { TextMetrics::install(std::make_shared<FakeTextMetrics>()); }
    void TearDown() override { TextMetrics::install(nullptr); }
    appkit_test::AppKitScope scope;
};

// The confirm button's right edge is the anchor: extra width moves its left edge, and the cancel
// button has to shift by the same amount to hold the 12-point gap. The cancel button moves here
// but must not change its own width.
TEST_F(DialogTest, TheButtonPairGrowsLeftwardsAndNeverShrinks) {
    auto sheet = QMSConfirmationSheet::make();
    auto confirm = sheet->confirmButton(), cancel = sheet->cancelButton();
    const Rect before = confirm->frame(), cancelBefore = cancel->frame();
    EXPECT_DOUBLE_EQ(confirm->frame().minX() - cancel->frame().maxX(), 12);

    sheet->setConfirmButtonText("Discard All Unsaved Changes Now");
    const Rect wide = confirm->frame();
    EXPECT_GT(wide.width(), before.width());
    EXPECT_DOUBLE_EQ(wide.maxX(), before.maxX());
    EXPECT_DOUBLE_EQ(wide.minY(), before.minY());
    EXPECT_DOUBLE_EQ(wide.height(), before.height());
    // The intrinsic width is rounded up to a whole point, and the width the button started with is
    // the lower bound.
    EXPECT_DOUBLE_EQ(wide.width(), std::max(before.width(), std::ceil(confirm->intrinsicContentSize().width)));
    EXPECT_DOUBLE_EQ(wide.minX() - cancel->frame().maxX(), 12);
    EXPECT_DOUBLE_EQ(cancel->frame().width(), cancelBefore.width());

    // A short title after a long one leaves the frame at its widest so far, so the comparison is
    // with wide and not with before.
    sheet->setConfirmButtonText("OK");
    EXPECT_EQ(confirm->frame(), wide);  // never narrower
    sheet->setCancelButtonText("Keep Editing");
    EXPECT_DOUBLE_EQ(confirm->frame().minX() - cancel->frame().maxX(), 12);

    QMSLayoutActionButtonPair(nullptr, confirm);  // absent button: nothing
    EXPECT_EQ(confirm->frame(), wide);
}

// The sheet fits its text: taller for a long one, shorter for a short one (no tall empty band
// above the buttons), never so short that the icon comes near the buttons.
TEST_F(DialogTest, TheSheetFitsItsText) {
    // needed is the wrapped text height the metrics report, and grows is the resulting change of
    // the window height. 76 is the height that changes nothing, so 90 gives 90 - 76 = 14 and 40
    // gives -36. For 10 the plain difference would be -66, but shrinking ends at -44 to keep the
    // icon clear of the buttons.
    struct Case {
        double needed, grows;
    };
    for (const Case c : {Case{90, 14}, Case{76, 0}, Case{40, -36}, Case{10, -44}}) {
        SCOPED_TRACE(c.needed);
        // Replaces the metrics SetUp installed, and does so before the sheet is made, so that the
        // sheet cannot measure with the earlier ones. TearDown removes whichever is installed
        // last.
        TextMetrics::install(std::make_shared<FixedHeightMetrics>(c.needed));
        auto sheet = QMSConfirmationSheet::make();
        auto window = sheet->window();
        // These frames are the baseline and must be read before setConfirmationText and moveStuff
        // alter the layout.
        const Rect frame = window->frame(), text = sheet->confirmationTextField()->frame();
        const Rect confirm = sheet->confirmButton()->frame(), cancel = sheet->cancelButton()->frame();
        sheet->setConfirmationText("A long question");
        sheet->moveStuff();
        // The origin is the lower left corner, so an unchanged origin with a new height means that
        // only the top edge moves.
        EXPECT_EQ(window->frame().origin, frame.origin);
        EXPECT_DOUBLE_EQ(window->frame().height(), frame.height() + c.grows);
        // The buttons stay where they were in the window; the text keeps its bottom and grows up.
        EXPECT_EQ(sheet->confirmButton()->frame(), confirm);
        EXPECT_EQ(sheet->cancelButton()->frame(), cancel);
        EXPECT_DOUBLE_EQ(sheet->confirmationTextField()->frame().minY(), text.minY());
        EXPECT_DOUBLE_EQ(sheet->confirmationTextField()->frame().height(), text.height() + c.grows);
        const Rect icon = sheet->image()->frame();
        EXPECT_GE(icon.minY(), confirm.maxY() + 12) << "the icon keeps clear of the buttons";
        // The right side uses the height from before the resize, so the distance from icon to top
        // edge must come out the same whatever c.grows is.
        EXPECT_DOUBLE_EQ(window->frame().height() - icon.maxY(), frame.height() - 164) << "the icon stays at the top";
    }
}

TEST_F(DialogTest, TheSheetEndsWithOneForConfirmAndZeroForCancel) {
    auto parent = Window::make({100, 100, 500, 300});
    parent->orderFront();
    // Keeps the sheet open until a button ends it, instead of having the responder answer at once.
    scope.responder->deferKind(ModalKind::Sheet);
    for (bool confirm : {true, false}) {
        auto sheet = QMSConfirmationSheet::make();
        sheet->setParent(parent);
        sheet->setConfirmationText("Delete the connection?");
        EXPECT_EQ(sheet->confirmationTextField()->stringValue(), "Delete the connection?");
        std::optional<ModalResponse> result;
        ASSERT_TRUE(parent->beginSheet(sheet->window(), [&](ModalResponse r) { result = r; }));
        appkit_test::click(confirm ? *sheet->confirmButton() : *sheet->cancelButton());
        // The completion handler may run on a later turn of the loop. If it does not run at all,
        // result stays empty and the comparison below fails, since an empty optional equals
        // neither 1 nor 0.
        appkit_test::pump([&] { return result.has_value(); });
        EXPECT_EQ(result, confirm ? 1 : 0);
        // The parent has to be free again, because the next round attaches a new sheet to the same
        // window.
        EXPECT_FALSE(parent->attachedSheet());
    }

    // With the cancel button hidden, the confirm button alone ends the sheet.
    auto message = QMSConfirmationSheet::make();
    message->setParent(parent);
    message->setCancelButtonHidden(true);
    EXPECT_TRUE(message->cancelButton()->isHidden());
    std::optional<ModalResponse> result;
    ASSERT_TRUE(parent->beginSheet(message->window(), [&](ModalResponse r) { result = r; }));
    appkit_test::pressReturn(message->window());
    appkit_test::pump([&] { return result.has_value(); });
    EXPECT_EQ(result, 1);
}

TEST_F(DialogTest, TheConfirmationDialogStopsTheModalRun) {
    scope.responder->deferKind(ModalKind::ModalWindow);
    for (bool confirm : {true, false}) {
        auto dialog = QMSConfirmationDialogWindowController::make();
        dialog->setConfirmationText("The host key of server.example changed.");
        dialog->setSubText("SHA256:abc");
        EXPECT_EQ(dialog->subTextField()->stringValue(), "SHA256:abc");
        EXPECT_DOUBLE_EQ(dialog->confirmButton()->frame().minX() - dialog->denyButton()->frame().maxX(), 12);
        // Queued before the modal run starts, since runModalForWindow does not return until
        // something stops it. The block captures by reference and so relies on running inside that
        // call, while dialog and confirm are still in scope.
        foundation::DispatchQueue::main().async([&] {
            appkit_test::click(confirm ? *dialog->confirmButton() : *dialog->denyButton());
        });
        EXPECT_EQ(Application::shared().runModalForWindow(dialog->window()), confirm ? 1 : 0);
        dialog->window()->close();
    }
}

// Adds an in-memory keychain, new for each test because the fixture object is. TearDown undoes the
// two installations in reverse order, taking the backend out before the base fixture's metrics.
class AdminDialogTest : public DialogTest {
protected:
    void SetUp() override {
        DialogTest::SetUp();
        security::Keychain::setBackend(keychain);
        user = QMSUser::currentUser()->userName();
    }
    void TearDown() override {
        security::Keychain::setBackend(nullptr);
        DialogTest::TearDown();
    }
    // Runs the dialog modally; the user types password, sets the box and clicks button.
    ModalResponse run(QMSAdminPasswordDialogWindowController &dialog, const std::string &password, bool save,
                      bool confirm) {
        scope.responder->deferKind(ModalKind::ModalWindow);
        // The plain values are copied into the block, while the dialog is held by reference and
        // must outlive the modal run.
        foundation::DispatchQueue::main().async([&, password, save, confirm] {
            appkit_test::replaceText(*dialog.passwordField(), password);
            // A click toggles the box, so it is made only when the current state differs from the
            // wanted one.
            if (dialog.saveCheckBox()->isOn() != save) appkit_test::click(*dialog.saveCheckBox());
            appkit_test::click(confirm ? *dialog.confirmButton() : *dialog.cancelButton());
        });
        return Application::shared().runModalForWindow(dialog.window());
    }
    std::optional<std::string> stored() const { return QMSKeychain::getPassword("Tallowgate", 0); }

    std::shared_ptr<security::MemoryKeychainStore> keychain = std::make_shared<security::MemoryKeychainStore>();
    std::string user;
};

// The steps build on each other through the shared keychain: each one starts with the item the
// step before it left behind.
TEST_F(AdminDialogTest, TheSaveBoxDecidesWhetherThePasswordIsKept) {
    auto first = QMSAdminPasswordDialogWindowController::make();
    EXPECT_EQ(first->passwordField()->stringValue(), "");
    EXPECT_FALSE(first->passwordField()->isAutomaticTextCompletionEnabled());
    EXPECT_EQ(first->passwordField()->contentType(), "oneTimeCode");
    EXPECT_EQ(run(*first, "first secret", true, true), 1);
    EXPECT_EQ(first->password(), "first secret");
    EXPECT_EQ(stored(), "first secret");

    // Box on again: the item is replaced by one with the new password.
    auto second = QMSAdminPasswordDialogWindowController::make();
    EXPECT_EQ(run(*second, "second secret", true, true), 1);
    EXPECT_EQ(stored(), "second secret");

    // Cancel touches nothing, whatever the box says.
    auto cancelled = QMSAdminPasswordDialogWindowController::make();
    // The box is off here as well, which would remove the item on confirm. That the item survives
    // shows that the box counts only when the dialog is confirmed.
    EXPECT_EQ(run(*cancelled, "ignored", false, false), 0);
    EXPECT_EQ(stored(), "second secret");

    // Box off: the item is removed.
    auto third = QMSAdminPasswordDialogWindowController::make();
    EXPECT_EQ(run(*third, "third", false, true), 1);
    EXPECT_FALSE(stored());
    EXPECT_FALSE(QMSKeychain::keyChainItemExists("Tallowgate", 0));
}

// A keyring that must ask the user first: the dialog stays up while the save waits on the
// keychain's queue, saying so, and OK cannot be pressed twice. Refused, the dialog says why and
// the next OK goes on without a saved password; answered, the dialog ends with the password kept.
TEST_F(AdminDialogTest, ASaveThatWaitsForTheKeyringKeepsTheDialogUpAndSaysTheOutcome) {
    auto keyring = std::make_shared<testsupport::WaitingKeychainStore>();
    security::Keychain::setBackend(keyring);
    // The refusal comes first on purpose: both rounds share one keyring, and the check that
    // nothing is stored would fail if the successful round had already left its item there.
    for (const security::OSStatus answer : {security::errSecInteractionNotAllowed, security::errSecSuccess}) {
        // Shuts the keyring again, because the previous round opened it with an answer and the
        // next save has to wait as well.
        keyring->close();
        auto dialog = QMSAdminPasswordDialogWindowController::make();
        const std::string explanation = dialog->confirmationTextField()->stringValue();
        std::string waitingText, failedText;
        bool confirmEnabledWhileWaiting = true, waitingSeen = false;
        scope.responder->deferKind(ModalKind::ModalWindow);
        foundation::DispatchQueue::main().async([&] {
            appkit_test::replaceText(*dialog->passwordField(), "typed");
            if (!dialog->saveCheckBox()->isOn()) appkit_test::click(*dialog->saveCheckBox());
            appkit_test::click(*dialog->confirmButton());
        });
        // The main thread is held by the modal run, so a second thread watches the keyring.
        // Whatever it reads from or does to the dialog goes through the main queue, which the
        // modal run serves.
        std::thread driver([&] {
            EXPECT_TRUE(testsupport::waitFor([&] { return keyring->waiting() == 1; }, 10, 0.01));
            foundation::DispatchQueue::main().sync([&] {
                waitingSeen = dialog->isWaitingForKeychain();
                waitingText = dialog->confirmationTextField()->stringValue();
                confirmEnabledWhileWaiting = dialog->confirmButton()->isEnabled();
                appkit_test::click(*dialog->confirmButton());  // refused while the save waits
            });
            keyring->open(answer);
            // After a successful save the dialog ends by itself and the main thread goes on to
            // join this thread. Another sync to the main queue could then wait forever.
            if (answer == security::errSecSuccess) return;
            EXPECT_TRUE(testsupport::waitFor(
                [&] {
                    bool told = false;
                    foundation::DispatchQueue::main().sync([&] { told = !dialog->isWaitingForKeychain(); });
                    return told;
                },
                10, 0.01));
            foundation::DispatchQueue::main().sync([&] {
                failedText = dialog->confirmationTextField()->stringValue();
                // A failed save unticks the box, so the next confirm attempts no save and can end
                // the dialog with 1.
                EXPECT_FALSE(dialog->saveCheckBox()->isOn());
                appkit_test::click(*dialog->confirmButton());
            });
        });
        EXPECT_EQ(Application::shared().runModalForWindow(dialog->window()), 1);
        // Joining first makes the driver's writes to the captured variables visible to the checks
        // below, and keeps those variables alive until it has finished.
        driver.join();
        dialog->window()->close();
        EXPECT_TRUE(waitingSeen);
        EXPECT_EQ(waitingText, "Waiting for the keyring\u2026");
        EXPECT_FALSE(confirmEnabledWhileWaiting);
        if (answer == security::errSecSuccess) {
            EXPECT_EQ(stored(), "typed");
            // The waiting text was only temporary: on success the original explanation is back in
            // the field.
            EXPECT_EQ(dialog->confirmationTextField()->stringValue(), explanation);
        } else {
            EXPECT_EQ(failedText, "The password could not be saved to Keychain. The keychain is locked or not available. "
                                  "Unlock it and try again.");
            EXPECT_FALSE(stored());
        }
    }
}

TEST_F(AdminDialogTest, DisablingTheBoxUnticksItSoConfirmingRemovesTheItem) {
    // Without an item stored beforehand, the final check for an empty keychain would pass even if
    // confirming removed nothing.
    ASSERT_TRUE(QMSKeychain::addKeyChainItem("Tallowgate", user, std::string("old"), 0));
    auto dialog = QMSAdminPasswordDialogWindowController::make();
    // Ticked first so that disabling has something to undo. A box left ticked but disabled would
    // save the password instead of removing the item.
    dialog->saveCheckBox()->setOn(true);
    dialog->enableSavePassword(false);
    EXPECT_FALSE(dialog->saveCheckBox()->isEnabled());
    EXPECT_FALSE(dialog->saveCheckBox()->isOn());
    dialog->setNameFieldText("Alice Admin");
    EXPECT_FALSE(dialog->nameField()->isEnabled());
    dialog->passwordField()->setStringValue("new");
    // No modal run is active here, so this relies on the click doing the removal before it
    // returns.
    appkit_test::click(*dialog->confirmButton());
    EXPECT_FALSE(stored());

    // An empty password with the box ticked leaves no item (the keychain refuses it).
    auto empty = QMSAdminPasswordDialogWindowController::make();
    EXPECT_EQ(run(*empty, "", true, true), 1);
    EXPECT_FALSE(stored());
}

// Uses no fixture, so the fake text metrics are not installed and the picture is compared as laid
// out with the default ones.
TEST(AdminDialogGoldenTest, TheAdministratorPasswordDialog) {
    appkit_test::AppKitScope scope;
    auto dialog = QMSAdminPasswordDialogWindowController::make();
    dialog->setNameFieldText("Alice Admin");
    dialog->passwordField()->setStringValue("secret");
    dialog->enableSavePassword(true);
    shell_test::expectMatchesGolden(*dialog->window(), "admin-password-dialog.png");
}

}  // namespace

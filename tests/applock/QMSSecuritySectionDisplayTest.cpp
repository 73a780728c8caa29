// The security section on a real X display: a click on the drawn "Set Master Password..." opens
// the sheet, the password is typed twice with xdotool, and a click on its drawn first button
// saves it; the removal sheet takes the typed current password and removes on Return; the bind
// sheet's QR code, captured from the screen, reads back as the authenticator link and the typed
// password and code bind it.

#include <gtest/gtest.h>

#include "AppLockDisplaySupport.h"
#include "SecuritySectionTestSupport.h"

using namespace applocktest;

namespace {

// Drives the security section on a real display as a user would: each test starts the toolkit on
// Xvfb, shows the main window, clicks drawn controls by X window id and types through xdotool.
// Input and window changes arrive through the event loop, so the tests pump until an effect shows
// before the next step relies on it. A sheet has its own X window, so clicks in it need the
// sheet's id. The outcome is read from the windows and from QMSAppSecurity.
class SecuritySectionDisplayPeerTest : public SecuritySectionTest {
protected:
    // Shows the main window with the whole pane in view, as in the General tab; its X id.
    std::uint32_t showPane(testsupport::ToolkitOnXvfb &x) {
        mainWindow()->setContentSize({pane->frame().width(), pane->frame().height()});
        return x.show(mainWindow());
    }
};

TEST_F(SecuritySectionDisplayPeerTest, TheDrawnButtonOpensTheSheetAndTheTypedPasswordIsSaved) {
    testsupport::ToolkitOnXvfb x;
    ASSERT_TRUE(x.start());
    const std::uint32_t mainID = showPane(x);
    ASSERT_NE(mainID, 0u);
    ASSERT_TRUE(clickDrawn(x, mainID, *mainWindow(), *section->masterPasswordButton));
    ASSERT_TRUE(x.pump([&] { return section->activeSecurityAlert() != nullptr; }));

    auto alert = section->activeSecurityAlert();
    auto sheet = alert->window();
    std::uint32_t sheetID = 0;
    // The id is fetched inside the wait because the native window may come later than the alert; 0
    // keeps the wait going.
    ASSERT_TRUE(x.pump([&] { return sheet->isVisible() && (sheetID = x.backend().nativeWindow(*sheet)) != 0; }));
    const auto fields = alertFields();
    ASSERT_EQ(fields.size(), 2u);
    for (const auto &field : fields) {
        // xdotool types into whatever has the keyboard, so each field gets the focus first.
        ASSERT_TRUE(appkit_test::focus(*field));
        ASSERT_TRUE(testsupport::runCommandPumping("timeout 30 xdotool sleep 0.2 type --delay 40 'typed master 1'"));
        // xdotool can exit before its last key has been handled, so the value is awaited, not read
        // once.
        ASSERT_TRUE(x.pump([&] { return field->stringValue() == "typed master 1"; })) << field->stringValue();
    }
    ASSERT_TRUE(clickDrawn(x, sheetID, *sheet, *alert->buttons().front()));
    ASSERT_TRUE(x.pump([&] { return !section->activeSecurityAlert(); }, 30)) << alertToast();
    EXPECT_FALSE(sheet->isVisible());
    EXPECT_TRUE(QMSAppSecurity::verifyMasterPassword("typed master 1"));
    EXPECT_EQ(toastText(mainWindow()), "Master password saved.");
    EXPECT_EQ(section->masterPasswordButton->title(), "Change Master Password...");
}

TEST_F(SecuritySectionDisplayPeerTest, TheRemovalSheetTakesTheTypedPasswordAndRemovesOnReturn) {
    testsupport::ToolkitOnXvfb x;
    ASSERT_TRUE(x.start());
    // Without a stored master password the remove button is disabled and the click would do
    // nothing.
    haveMasterPassword();
    const std::uint32_t mainID = showPane(x);
    ASSERT_NE(mainID, 0u);
    ASSERT_TRUE(clickDrawn(x, mainID, *mainWindow(), *section->removeMasterPasswordButton));
    ASSERT_TRUE(x.pump([&] { return section->removePasswordSheet() != nullptr; }));

    auto sheet = section->removePasswordSheet();
    EXPECT_EQ(mainWindow()->attachedSheet(), sheet);
    ASSERT_TRUE(x.pump([&] { return sheet->isVisible() && sheet->isKeyWindow(); }));
    // The test does not focus the field itself: the sheet has to do so on opening, or the password
    // would be typed elsewhere.
    ASSERT_TRUE(x.pump([&] { return appkit_test::focusedField(sheet) == section->removePasswordField(); }));
    ASSERT_TRUE(testsupport::runCommandPumping(std::string("timeout 30 xdotool sleep 0.2 type --delay 40 '") + kMasterPassword + "'"));
    ASSERT_TRUE(x.pump([&] { return section->removePasswordField()->stringValue() == kMasterPassword; }));
    // Sent only once the whole password is in the field; earlier it would submit part of it.
    ASSERT_TRUE(x.xdotool("key Return"));
    ASSERT_TRUE(x.pump([&] { return !section->removePasswordSheet(); }, 30)) << toastText(sheet);
    EXPECT_FALSE(sheet->isVisible());
    EXPECT_FALSE(QMSAppSecurity::hasMasterPassword());
    EXPECT_FALSE(lock->masterPasswordConfigured());
    EXPECT_EQ(toastText(mainWindow()), "Master password removed.");
}

TEST_F(SecuritySectionDisplayPeerTest, TheDrawnQRCodeReadsBackAndTheTypedCodeBinds) {
    testsupport::ToolkitOnXvfb x;
    ASSERT_TRUE(x.start());
    haveMasterPassword();
    const std::uint32_t mainID = showPane(x);
    ASSERT_NE(mainID, 0u);
    ASSERT_TRUE(clickDrawn(x, mainID, *mainWindow(), *section->otpButton));
    ASSERT_TRUE(x.pump([&] { return section->activeSecurityAlert() != nullptr; }));

    auto alert = section->activeSecurityAlert();
    ASSERT_EQ(alert->messageText(), "Bind OTP Authenticator");
    auto sheet = alert->window();
    std::uint32_t sheetID = 0;
    ASSERT_TRUE(x.pump([&] { return sheet->isVisible() && (sheetID = x.backend().nativeWindow(*sheet)) != 0; }));
    const std::string secret = section->bindingSecret();
    const std::string uri = QMSSecuritySection::otpAuthURI(secret);
    const std::string capture = tempHome().root() + "/sheet.png";
    std::string read;
    // An early capture may show a blank or half-drawn sheet, so painting, capturing and scanning
    // are repeated until the decoded text is the whole link.
    ASSERT_TRUE(x.pump([&] {
        x.backend().paintPending();
        read = commandOutput("timeout 20 import -window " + std::to_string(sheetID) + " png:" + capture + " && zbarimg --raw -q " + capture);
        return read == uri;
    }, 30)) << read;

    const auto fields = alertFields();
    ASSERT_EQ(fields.size(), 2u);
    // The code is computed for second 59, which is time step 59 / 30 = 1, so it does not go stale
    // while xdotool types.
    const std::string code = commandOutput("oathtool --totp -b -N @59 " + secret);
    ASSERT_EQ(code.size(), 6u);
    const std::string typed[] = {kMasterPassword, code};
    for (size_t i = 0; i < fields.size(); ++i) {
        ASSERT_TRUE(appkit_test::focus(*fields[i]));
        ASSERT_TRUE(testsupport::runCommandPumping("timeout 30 xdotool sleep 0.2 type --delay 40 '" + typed[i] + "'"));
        ASSERT_TRUE(x.pump([&] { return fields[i]->stringValue() == typed[i]; })) << fields[i]->stringValue();
    }
    ASSERT_TRUE(clickDrawn(x, sheetID, *sheet, *alert->buttons().front()));
    // A good bind is recognised by the recovery-codes alert that follows it; a refusal would leave
    // its reason on the bind sheet's toast.
    ASSERT_TRUE(x.pump([&] { return section->recoveryCodesAlert() != nullptr; }, 30)) << alertToast();
    EXPECT_TRUE(QMSAppSecurity::isOTPEnabled());
    EXPECT_FALSE(sheet->isVisible());
}

}  // namespace

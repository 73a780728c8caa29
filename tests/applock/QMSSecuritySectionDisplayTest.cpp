// The security section on a real X display: a click on the drawn "Set Master Password..." opens
// the sheet, the password is typed twice with xdotool, and a click on its drawn first button
// saves it.

#include <gtest/gtest.h>

#include "AppLockDisplaySupport.h"
#include "SecuritySectionTestSupport.h"

using namespace applocktest;

namespace {

class SecuritySectionDisplayPeerTest : public SecuritySectionTest {};

TEST_F(SecuritySectionDisplayPeerTest, TheDrawnButtonOpensTheSheetAndTheTypedPasswordIsSaved) {
    testsupport::ToolkitOnXvfb x;
    ASSERT_TRUE(x.start());
    // The whole pane in view, as in the General tab.
    mainWindow()->setContentSize({pane->frame().width(), pane->frame().height()});
    const std::uint32_t mainID = x.show(mainWindow());
    ASSERT_NE(mainID, 0u);
    ASSERT_TRUE(clickDrawn(x, mainID, *mainWindow(), *section->masterPasswordButton));
    ASSERT_TRUE(x.pump([&] { return section->activeSecurityAlert() != nullptr; }));

    auto alert = section->activeSecurityAlert();
    auto sheet = alert->window();
    std::uint32_t sheetID = 0;
    ASSERT_TRUE(x.pump([&] { return sheet->isVisible() && (sheetID = x.backend().nativeWindow(*sheet)) != 0; }));
    const auto fields = alertFields();
    ASSERT_EQ(fields.size(), 2u);
    for (const auto &field : fields) {
        ASSERT_TRUE(appkit_test::focus(*field));
        ASSERT_TRUE(testsupport::runCommandPumping("timeout 30 xdotool sleep 0.2 type --delay 40 'typed master 1'"));
        ASSERT_TRUE(x.pump([&] { return field->stringValue() == "typed master 1"; })) << field->stringValue();
    }
    ASSERT_TRUE(clickDrawn(x, sheetID, *sheet, *alert->buttons().front()));
    ASSERT_TRUE(x.pump([&] { return !section->activeSecurityAlert(); }, 30)) << alertToast();
    EXPECT_FALSE(sheet->isVisible());
    EXPECT_TRUE(QMSAppSecurity::verifyMasterPassword("typed master 1"));
    EXPECT_EQ(toastText(mainWindow()), "Master password saved.");
    EXPECT_EQ(section->masterPasswordButton->title(), "Change Master Password...");
}

}  // namespace

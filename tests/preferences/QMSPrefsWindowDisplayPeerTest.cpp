// The main window on a real X display: a click on the General toolbar item shows the General
// pane, and a move by another client is saved as the window's frame.

#include <gtest/gtest.h>

#include <string>

#include "PrefsDisplayTestSupport.h"
#include "model/QMSAppConfig.h"
#include "model/QMSConnections.h"
#include "platform/foundation/UserDefaults.h"
#include "preferences/QMSPrefsWindowController.h"
#include "support/AppKitDriver.h"
#include "support/TempHome.h"
#include "support/ToolkitOnXvfb.h"

using namespace appkit;

TEST(PrefsWindowDisplayPeerTest, TheGeneralTabIsClickedAndAMoveIsSaved) {
    testsupport::TempHome home;
    foundation::UserDefaults::resetForTesting();
    appkit_test::AppKitScope scope;
    testsupport::ToolkitOnXvfb x;
    // Tall enough for the window's smallest frame (920 x 715 content, the title bar and toolbar).
    ASSERT_TRUE(x.start(1280, 1024));

    auto prefs = QMSPrefsWindowController::make();
    prefs->setConnectionList(QMSConnections::init());
    prefs->setAppConfig(std::make_shared<QMSAppConfig>());
    prefs->showWindow();
    auto window = prefs->window();
    std::uint32_t id = x.show(window);
    ASSERT_NE(id, 0u);

    ASSERT_TRUE(prefstest::clickToolbarItem(x, *window, id, "TOOLBAR_GENERAL"));
    ASSERT_TRUE(x.pump([&] { return prefs->currentTab() == PrefsTab::General; }));
    EXPECT_EQ(prefs->generalViewController->view()->superview(), prefs->contentHostView);
    EXPECT_EQ(window->toolbar()->selectedItemIdentifier(), "TOOLBAR_GENERAL");

    // Moved from outside (as a window manager does): the frame in the defaults follows.
    ASSERT_TRUE(x.xdotool("windowmove --sync " + std::to_string(id) + " 60 80"));
    auto &defaults = foundation::UserDefaults::standard();
    ASSERT_TRUE(x.pump([&] {
        auto saved = rectFromString(defaults.string(QMSPrefsWindowFrameKey));
        return saved && saved->minX() == 60;
    })) << defaults.string(QMSPrefsWindowFrameKey);
    EXPECT_EQ(*rectFromString(defaults.string(QMSPrefsWindowFrameKey)), window->frame());
    prefs.reset();
    foundation::UserDefaults::resetForTesting();
}

// The update window on a real X display: "Check Now" in the General pane finds a signed update
// on a local HTTPS server, the update window shows on Xvfb, and a click (xdotool) on its install
// button hands the verified package to the installer.

#include <gtest/gtest.h>

#include <string>

#include "model/QMSAppConfig.h"
#include "platform/foundation/UserDefaults.h"
#include "preferences/QMSGeneralViewController.h"
#include "preferences/QMSUpdateWindowController.h"
#include "preferences/QMSUpdatesSection.h"
#include "support/AppKitDriver.h"
#include "support/TempHome.h"
#include "support/ToolkitOnXvfb.h"
#include "support/UpdateFeedFixture.h"

using namespace appkit;

namespace {

// Clicks the middle of view in window (X id) with xdotool.
bool clickOnDisplay(testsupport::ToolkitOnXvfb &x, std::uint32_t id, Window &window, View &view) {
    window.contentView()->layoutSubtreeIfNeeded();
    x.backend().paintPending();
    const Rect r = view.convertRectTo(view.bounds(), nullptr);
    const int px = int(r.midX()), py = int(window.contentView()->frame().height() - r.midY());
    return x.xdotool("mousemove --window " + std::to_string(id) + " " + std::to_string(px) + " " + std::to_string(py) + " click 1");
}

TEST(UpdateWindowDisplayPeerTest, CheckNowShowsTheUpdateWindowAndItsInstallButtonInstalls) {
    testsupport::TempHome home;
    foundation::UserDefaults::resetForTesting();
    appkit_test::AppKitScope scope;
    testsupport::UpdateFeedFixture feed;
    ASSERT_TRUE(feed.start());
    const std::string package = feed.debianPackage("2.1.0");
    feed.publish({{"2.1.0", "2.1", package}});
    testsupport::ToolkitOnXvfb x;
    ASSERT_TRUE(x.start(1280, 1024));

    sys::Updater::setShared(sys::Updater::make(feed.configuration("2.0.0")));
    auto pane = QMSGeneralViewController::make();
    pane->setAppConfig(std::make_shared<QMSAppConfig>());
    auto section = pane->updatesSection();
    section->setFeedURL(feed.feedURL());
    section->setServices({});
    auto main = Window::make({40, 40, 920, 715});
    main->setTitle("General");
    main->setContentView(pane->view());
    std::uint32_t mainID = x.show(main);
    ASSERT_NE(mainID, 0u);

    ASSERT_TRUE(clickOnDisplay(x, mainID, *main, *pane->checkNowButton));
    auto controller = section->updateWindowController();
    ASSERT_TRUE(x.pump([&] { return controller->isWindowLoaded() && controller->window()->isVisible(); }, 60));
    auto window = controller->window();
    std::uint32_t id = 0;
    ASSERT_TRUE(x.pump([&] { return (id = x.backend().nativeWindow(*window)) != 0; }));
    ASSERT_TRUE(x.xdotool("search --sync --onlyvisible --maxdepth 1 --name '^Software Update$'"));

    ASSERT_TRUE(clickOnDisplay(x, id, *window, *controller->installButton));
    ASSERT_TRUE(x.pump([&] { return !feed.installerCalls().empty() && !window->isVisible(); }, 60));
    EXPECT_EQ(feed.installerCalls(), std::vector<std::string>{feed.installerCall(package)});

    pane.reset();
    sys::Updater::setShared(nullptr);
    foundation::UserDefaults::resetForTesting();
}

}  // namespace

// The Info tab of the main window on a real X display: the pointer resting on the website QR code
// opens the enlarged preview, and a click on the issue button closes it and still opens the
// issue-report page in the browser.

#include <gtest/gtest.h>

#include <string>

#include "PrefsDisplayTestSupport.h"
#include "PrefsWindowTestSupport.h"
#include "model/QMSAppConfig.h"
#include "model/QMSConnections.h"
#include "platform/foundation/URL.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/system/Workspace.h"
#include "preferences/QMSInfoViewController.h"
#include "preferences/QMSPrefsWindowController.h"
#include "support/AppKitDriver.h"
#include "support/FakeDesktopApplications.h"
#include "support/TempHome.h"
#include "support/ToolkitOnXvfb.h"

using namespace appkit;

TEST(InfoTabDisplayPeerTest, HoverOpensThePreviewAndAClickOnTheIssueButtonClosesItAndOpensTheIssuePage) {
    // The run's own home: GIO reads its XDG folders, where the fake browser is.
    foundation::UserDefaults::resetForTesting();
    appkit_test::AppKitScope scope;
    testsupport::FakeDesktopApplications apps;
    const std::string browser = "tg-info-browser.desktop";
    apps.add(browser, {"https", "http"});
    apps.setDefaults({{"https", browser}, {"http", browser}});
    ASSERT_TRUE(testsupport::eventually([&] {
        auto handler = sys::Workspace::applicationToOpenURL(*foundation::URL::parse(QMSIssueReportAddress));
        return handler && handler->bundleIdentifier == browser;
    }));
    testsupport::ToolkitOnXvfb x;
    ASSERT_TRUE(x.start(1280, 1024));

    std::shared_ptr<QMSInfoViewController> info;
    QMSPrefsPageFactories pages;
    pages.info = prefstest::infoPageInto(info);
    QMSPrefsWindowController::setPageFactories(pages);
    auto prefs = QMSPrefsWindowController::make();
    prefs->setConnectionList(QMSConnections::init());
    prefs->setAppConfig(std::make_shared<QMSAppConfig>());
    prefs->showWindow();
    auto window = prefs->window();
    const std::uint32_t id = x.show(window);
    ASSERT_NE(id, 0u);

    ASSERT_TRUE(prefstest::clickToolbarItem(x, *window, id, "TOOLBAR_INFO"));
    ASSERT_TRUE(x.pump([&] { return prefs->currentTab() == PrefsTab::Info; }));
    ASSERT_TRUE(info);
    x.backend().paintPending();

    auto moveOnto = [&](const std::shared_ptr<View> &view, const std::string &then) {
        return x.xdotool("mousemove --window " + std::to_string(id) + " " + prefstest::xCentre(*view) + then);
    };
    ASSERT_TRUE(moveOnto(info->websiteQRCodeView, ""));
    ASSERT_TRUE(x.pump([&] { return info->websiteQRPreview != nullptr; }));
    x.backend().paintPending();

    ASSERT_TRUE(moveOnto(info->githubIssuesButton, " click 1"));
    ASSERT_TRUE(x.pump([&] { return !info->websiteQRPreview; }));
    ASSERT_TRUE(testsupport::eventually([&] { return apps.launches(browser).size() == 1; }, 15));
    EXPECT_EQ(apps.launches(browser)[0], std::vector<std::string>{QMSIssueReportAddress});

    prefs.reset();
    QMSPrefsWindowController::setPageFactories({});
    foundation::UserDefaults::resetForTesting();
}

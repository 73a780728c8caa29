// The forwarding help page on a real X display: the local-forward section's information button
// replaces the details by the help page, and its Back button brings the details back.

#include <gtest/gtest.h>

#include "connections/QMSConnectionViewController.h"
#include "platform/foundation/JSON.h"
#include "support/AppKitDriver.h"
#include "support/TempHome.h"
#include "PaneDisplaySupport.h"
#include "ViewTestSupport.h"

using namespace appkit;

namespace {

// The first visible button under view whose action is named action.
std::shared_ptr<Button> findButton(const std::shared_ptr<View> &view, const std::string &action) {
    if (auto button = std::dynamic_pointer_cast<Button>(view); button && button->action().name == action) return button;
    for (auto &sub : view->subviews())
        if (auto found = findButton(sub, action)) return found;
    return nullptr;
}

std::shared_ptr<View> visibleSubview(const View &container, const std::string &identifier) {
    for (auto &view : container.subviews())
        if (view->identifier() == identifier && !view->isHidden()) return view;
    return nullptr;
}

// The shipped pages from the sources (the web view's engine comes from the staged tree).
class HelpDisplayPane : public QMSConnectionViewController {
public:
    std::string forwardingHelpResourcePath(long type) const override {
        const char *name = type == ConnectionTypeLocalForward ? "local-forward" : type == ConnectionTypeRemoteForward ? "remote-forward" : "socks-forward";
        return std::string(CONNECTIONS_HELP_DIR) + "/" + name + ".html";
    }
};

TEST(ConnectionHelpDisplayPeerTest, TheInfoButtonShowsTheHelpPageAndBackBringsTheDetailsBack) {
    testsupport::TempHome home;
    appkit_test::AppKitScope scope;
    viewtest::PaneOnDisplay display;
    ASSERT_TRUE(display.start());

    auto root = QMSConnections::init();
    auto a = viewtest::connection("a", ConnectionTypeLocalForward, {{"UUID", "A"}});
    auto section = viewtest::section("Local Forwards", ConnectionTypeLocalForward, {a});
    section->setParent(root);
    root->setChildren({section});
    auto pane = QMSConnectionViewController::make<HelpDisplayPane>();
    pane->setRootContents(root);
    std::shared_ptr<Window> window;
    std::uint32_t id = display.show(pane, window);
    ASSERT_NE(id, 0u);
    pane->selectConnection(a);
    pane->view()->layoutSubtreeIfNeeded();
    display.backend().paintPending();
    ASSERT_TRUE(visibleSubview(*pane->detailContainer, "detailTitle"));

    auto info = findButton(pane->groupListSections.at(ConnectionTypeLocalForward), "showForwardingHelp:");
    ASSERT_TRUE(info);
    Rect bounds = info->bounds();
    ASSERT_TRUE(display.actAt(id, *info, {bounds.midX(), bounds.midY()}, "click 1"));
    ASSERT_TRUE(display.pump([&] { return pane->forwardingHelpVisible; }));
    EXPECT_EQ(pane->forwardingHelpType, ConnectionTypeLocalForward);
    pane->view()->layoutSubtreeIfNeeded();
    display.backend().paintPending();
    auto &detail = *pane->detailContainer;
    EXPECT_FALSE(visibleSubview(detail, "detailTitle"));
    auto title = std::dynamic_pointer_cast<TextField>(visibleSubview(detail, "forwardingHelpTitle"));
    ASSERT_TRUE(title);
    EXPECT_EQ(title->stringValue(), QMSConnection::nameforType(ConnectionTypeLocalForward));
    auto useCase = std::dynamic_pointer_cast<TextField>(visibleSubview(detail, "forwardingHelpUseCase"));
    ASSERT_TRUE(useCase);
    EXPECT_EQ(useCase->stringValue(), "Use case: reach an internal database");
    for (auto identifier : {"forwardingHelpDescription", "forwardingHelpPath", "forwardingHelpNote"})
        EXPECT_TRUE(visibleSubview(detail, identifier)) << identifier;
    // The web view shows once its load ended (finished or failed).
    auto webView = pane->forwardingHelpWebView;
    ASSERT_TRUE(webView);
    ASSERT_TRUE(display.pump([&] { return !webView->isHidden(); }, 30));
    // The page drew with the shared style and script next to it.
    std::optional<foundation::Value> answer;
    webView->evaluateJavaScript("getComputedStyle(document.querySelector('svg')).display + ' ' + typeof window.setForwardingZoneLabels",
                                [&](const foundation::Value &result, const std::optional<foundation::Error> &) { answer = result; });
    ASSERT_TRUE(display.pump([&] { return answer.has_value(); }, 30));
    EXPECT_EQ(foundation::toJSON(*answer), "\"block function\"");

    auto back = std::dynamic_pointer_cast<Button>(visibleSubview(detail, "forwardingHelpBack"));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->title(), "Back");
    Rect backBounds = back->bounds();
    EXPECT_GT(backBounds.width(), 0);
    ASSERT_TRUE(display.actAt(id, *back, {backBounds.midX(), backBounds.midY()}, "click 1"));
    ASSERT_TRUE(display.pump([&] { return !pane->forwardingHelpVisible; }));
    EXPECT_TRUE(visibleSubview(detail, "detailTitle"));
    EXPECT_FALSE(visibleSubview(detail, "forwardingHelpBack"));
    EXPECT_TRUE(webView->isHidden());
}

}  // namespace

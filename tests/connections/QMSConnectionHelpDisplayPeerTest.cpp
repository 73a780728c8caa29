// The forwarding help page on a real X display: the local-forward section's information button
// replaces the details by the help page, and its Back button brings the details back; the page's
// illustration shows every time the page is shown.

#include <cairo.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "connections/QMSConnectionViewController.h"
#include "platform/foundation/JSON.h"
#include "support/AppKitDriver.h"
#include "support/TempHome.h"
#include "support/XvfbDisplay.h"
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

// The pane with one local forward's details in a window on the display.
class ConnectionHelpDisplayPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(display.start());
        auto root = QMSConnections::init();
        auto a = viewtest::connection("a", ConnectionTypeLocalForward, {{"UUID", "A"}});
        auto section = viewtest::section("Local Forwards", ConnectionTypeLocalForward, {a});
        section->setParent(root);
        root->setChildren({section});
        pane = QMSConnectionViewController::make<HelpDisplayPane>();
        pane->setRootContents(root);
        id = display.show(pane, window);
        ASSERT_NE(id, 0u);
        pane->selectConnection(a);
        pane->view()->layoutSubtreeIfNeeded();
        display.backend().paintPending();
        ASSERT_TRUE(visibleSubview(*pane->detailContainer, "detailTitle"));
    }
    // Clicks the local-forward section's information button and waits for the help page.
    void openHelp() {
        auto info = findButton(pane->groupListSections.at(ConnectionTypeLocalForward), "showForwardingHelp:");
        ASSERT_TRUE(info);
        Rect bounds = info->bounds();
        ASSERT_TRUE(display.actAt(id, *info, {bounds.midX(), bounds.midY()}, "click 1"));
        ASSERT_TRUE(display.pump([&] { return pane->forwardingHelpVisible; }));
    }
    // Clicks the help page's Back button and waits for the details.
    void goBack() {
        auto back = std::dynamic_pointer_cast<Button>(visibleSubview(*pane->detailContainer, "forwardingHelpBack"));
        ASSERT_TRUE(back);
        Rect bounds = back->bounds();
        ASSERT_TRUE(display.actAt(id, *back, {bounds.midX(), bounds.midY()}, "click 1"));
        ASSERT_TRUE(display.pump([&] { return !pane->forwardingHelpVisible; }));
    }
    // The share of the web view's frame that shows the illustration's boxes (their grey fill
    // covers most of it), from what the display shows of the window.
    double illustrationShare() {
        const std::string shot = home.root() + "/shot.png";
        if (!testsupport::runCommandPumping("timeout 20 import -window " + std::to_string(id) + " png:" + shot)) return -1;
        cairo_surface_t *image = cairo_image_surface_create_from_png(shot.c_str());
        double share = -1;
        if (cairo_surface_status(image) == CAIRO_STATUS_SUCCESS) {
            const int width = cairo_image_surface_get_width(image), height = cairo_image_surface_get_height(image);
            const int stride = cairo_image_surface_get_stride(image);
            const unsigned char *data = cairo_image_surface_get_data(image);
            const auto &web = *pane->forwardingHelpWebView;
            const Rect r = web.convertRectTo(web.bounds(), nullptr);
            const int left = int(r.minX()) + 2, top = int(window->contentView()->frame().height() - r.maxY()) + 2;
            long fill = 0, all = 0;
            for (int y = std::max(0, top); y < std::min(height, top + int(r.height()) - 4); ++y)
                for (int x = std::max(0, left); x < std::min(width, left + int(r.width()) - 4); ++x) {
                    const auto p = *reinterpret_cast<const std::uint32_t *>(data + y * stride + x * 4);
                    const int red = (p >> 16) & 0xff, green = (p >> 8) & 0xff, blue = p & 0xff;
                    ++all;
                    fill += std::abs(red - 226) <= 3 && std::abs(green - 226) <= 3 && std::abs(blue - 226) <= 3;
                }
            share = all ? double(fill) / double(all) : 0;
        }
        cairo_surface_destroy(image);
        return share;
    }

    testsupport::TempHome home;
    appkit_test::AppKitScope scope;
    viewtest::PaneOnDisplay display;
    std::shared_ptr<QMSConnectionViewController> pane;
    std::shared_ptr<Window> window;
    std::uint32_t id = 0;
};

TEST_F(ConnectionHelpDisplayPeerTest, TheInfoButtonShowsTheHelpPageAndBackBringsTheDetailsBack) {
    openHelp();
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
    // A language change relabels the zones and every labelled text; other texts stay.
    answer.reset();
    webView->evaluateJavaScript("window.setForwardingZoneLabels({local: 'L', remote: 'R', thisComputer: 'T', sshServer: 'S', "
                                "destination: 'D', anyDestination: 3});"
                                "Array.from(document.querySelectorAll('svg text')).map(function (t) { return t.textContent; }).join('|')",
                                [&](const foundation::Value &result, const std::optional<foundation::Error> &) { answer = result; });
    ASSERT_TRUE(display.pump([&] { return answer.has_value(); }, 30));
    EXPECT_EQ(foundation::toJSON(*answer), "\"L|R|T|127.0.0.1:15432|S|ssh.example.com:22|D|10.20.0.15:5432|SSH\"");

    auto back = std::dynamic_pointer_cast<Button>(visibleSubview(detail, "forwardingHelpBack"));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->title(), "Back");
    goBack();
    EXPECT_TRUE(visibleSubview(detail, "detailTitle"));
    EXPECT_FALSE(visibleSubview(detail, "forwardingHelpBack"));
    EXPECT_TRUE(webView->isHidden());
}

// The page shown again after Back (its web view was hidden and collapsed with the details, and
// is shown without loading) shows its illustration each time, as it did the first time.
TEST_F(ConnectionHelpDisplayPeerTest, TheHelpPageShowsItsIllustrationEveryTimeItIsShown) {
    for (int showing = 1; showing <= 4; ++showing) {
        SCOPED_TRACE("showing " + std::to_string(showing));
        openHelp();
        ASSERT_TRUE(display.pump([&] { return !pane->forwardingHelpWebView->isHidden(); }, 30));
        double share = 0;
        EXPECT_TRUE(display.pump([&] { return (share = illustrationShare()) > 0.4; }, showing == 1 ? 30 : 5)) << share;
        EXPECT_TRUE(pane->forwardingHelpWebView->loadingIndicator()->isHidden());
        goBack();
        display.pump([] { return false; }, 0.5);
    }
}

}  // namespace

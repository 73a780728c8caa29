// Zooming asks the delegate first; the zoom button is a standard window button whose target and
// action a controller may replace; the title bar's double click zooms; entering full screen is
// announced before it happens.

#include <gtest/gtest.h>

#include "platform/appkit/Application.h"
#include "platform/appkit/Button.h"
#include "platform/appkit/Screen.h"
#include "platform/appkit/View.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/NotificationCenter.h"
#include "support/AppKitDriver.h"

using namespace appkit;

namespace {

// Stores the proposed frame before answering, so a refused zoom is counted in asked as well as an
// allowed one. The answer is read from allow at each call, which lets a test change it between two
// zooms.
class ZoomRecorder : public WindowDelegate {
public:
    bool allow = true;
    std::vector<Rect> asked;
    bool windowShouldZoom(Window &, Rect toFrame) override {
        asked.push_back(toFrame);
        return allow;
    }
};

class WindowZoomTest : public ::testing::Test {
protected:
    void SetUp() override {
        window = Window::make({100, 100, 400, 300});
        window->setContentView(View::make());
        window->setDelegate(delegate);
    }
    // A click in window coordinates, sent through the application as the display does.
    void click(Point p, int count) {
        // Both events carry the same count, so a count of 2 alone stands for the double click; no
        // single click is sent ahead of it.
        Application::shared().sendEvent(Event::mouse(EventType::LeftMouseDown, p, window, count));
        Application::shared().sendEvent(Event::mouse(EventType::LeftMouseUp, p, window, count));
    }
    // Declared first, so it is constructed before the window and destroyed after it.
    appkit_test::AppKitScope scope;
    std::shared_ptr<ZoomRecorder> delegate = std::make_shared<ZoomRecorder>();
    std::shared_ptr<Window> window;
};

}  // namespace

TEST_F(WindowZoomTest, ZoomAsksTheDelegateAndARefusalKeepsTheFrame) {
    const Rect before = window->frame();
    const Rect visible = window->screen()->visibleFrame();
    delegate->allow = false;
    window->zoom();
    ASSERT_EQ(delegate->asked.size(), 1u);
    // Even the refused zoom proposed the whole visible frame.
    EXPECT_EQ(delegate->asked[0], visible);
    EXPECT_EQ(window->frame(), before);
    EXPECT_FALSE(window->isZoomed());

    delegate->allow = true;
    window->zoom();
    EXPECT_EQ(window->frame(), visible);
    // Zooming a zoomed window proposes its earlier frame, so asked now holds visible, visible,
    // before.
    window->zoom();
    EXPECT_EQ(delegate->asked.back(), before) << "the way back is asked for too";
    EXPECT_EQ(window->frame(), before);
}

TEST_F(WindowZoomTest, TheZoomButtonSitsInTheTitleBarAndRunsItsOwnActionWhenClicked) {
    auto zoom = window->standardWindowButton(WindowButton::Zoom);
    ASSERT_TRUE(zoom);
    EXPECT_EQ(zoom, window->standardWindowButton(WindowButton::Zoom));
    const double contentHeight = window->contentRectForFrameRect(window->frame()).height();
    // Window coordinates count up from the bottom edge, so a button whose lower edge is at or
    // above the content's height lies in the title bar.
    EXPECT_GE(zoom->frame().minY(), contentHeight);
    EXPECT_LE(zoom->frame().maxY(), window->frame().height());
    EXPECT_GT(zoom->frame().minX(), window->standardWindowButton(WindowButton::Miniaturize)->frame().maxX());

    // By default a click zooms.
    click({zoom->frame().midX(), zoom->frame().midY()}, 1);
    EXPECT_TRUE(window->isZoomed());
    // Takes back the click's zoom; otherwise the isZoomed check at the end could not show that the
    // replaced action left the frame alone.
    window->zoom();

    // A controller's own action replaces it; the button follows the title bar after a resize.
    int clicks = 0;
    zoom->setAction("toggleScreenZoom:", [&](Object *) { ++clicks; });
    window->setFrame({100, 100, 500, 420});
    // Fetched again after the resize so that the click lands on the button's current position.
    zoom = window->standardWindowButton(WindowButton::Zoom);
    click({zoom->frame().midX(), zoom->frame().midY()}, 1);
    EXPECT_EQ(clicks, 1);
    EXPECT_FALSE(window->isZoomed());

    auto untitled = Window::make({0, 0, 100, 100}, WindowStyle::Borderless);
    EXPECT_EQ(untitled->standardWindowButton(WindowButton::Zoom), nullptr);
}

TEST_F(WindowZoomTest, ADoubleClickOnTheTitleBarZoomsAndASingleOneDoesNot) {
    // Half a title bar below the frame's top: a 328-high frame with a 28-high title bar would give
    // 314.
    const double titleY = window->frame().height() - window->titlebarHeight() / 2;
    click({200, titleY}, 1);
    EXPECT_TRUE(delegate->asked.empty());
    click({200, titleY}, 2);
    EXPECT_EQ(delegate->asked.size(), 1u);
    EXPECT_TRUE(window->isZoomed());
    // A double click in the content is the content's.
    click({200, 50}, 2);
    EXPECT_EQ(delegate->asked.size(), 1u);
}

TEST_F(WindowZoomTest, WillEnterFullScreenIsPostedBeforeTheWindowChanges) {
    // Starts as true so that the final check fails if the observer never runs.
    bool fullScreenWhenPosted = true;
    int posts = 0;
    auto token = foundation::NotificationCenter::defaultCenter().addObserver(
        kWindowWillEnterFullScreenNotification, nullptr, [&](const foundation::Notification &n) {
            ++posts;
            EXPECT_EQ(n.object, window.get());
            // The state has to be read inside the observer, since by the time toggleFullScreen
            // returns the moment of posting has passed.
            fullScreenWhenPosted = window->isFullScreen();
        });
    window->toggleFullScreen();
    EXPECT_EQ(posts, 1);
    EXPECT_FALSE(fullScreenWhenPosted);
    window->toggleFullScreen();
    EXPECT_EQ(posts, 1) << "leaving full screen posts no will-enter";
}

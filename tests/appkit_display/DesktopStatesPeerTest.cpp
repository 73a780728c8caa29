// Window states shared with the window manager (openbox on Xvfb): full screen asked by the
// application or by the user through the window manager reaches the other side, a window that
// forbids it is taken out again; a window on all spaces shows on every desktop, and one left out
// of window cycling stays out of pagers and task bars.

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <cstdlib>
#include <string>

#include "DisplayTestSupport.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/NotificationCenter.h"

using namespace appkit;
using namespace displaytest;

namespace {

// Drives toolkit windows against a real openbox and checks both ends of each state: what the
// toolkit believes (isFullScreen, frame, notifications) and what the X server holds (properties,
// geometry, map state). The fixture starts openbox before the toolkit connects, then opens x, a
// second X connection that plays the user's tools and reads window attributes. Tests show a
// window, take its X id from mappedAndShown, change a state from one side and pump events until
// the other side agrees.
class DesktopStatesPeerTest : public OpenboxDisplayFixture {
protected:
    // Longer limit for waits that depend on openbox having acted; waits on the toolkit's own
    // bookkeeping mostly keep pumpUntil's default.
    static constexpr double kWindowManagerPatience = 30;

    void SetUp() override {
        OpenboxDisplayFixture::SetUp();
        ASSERT_TRUE(startOpenbox()) << "openbox (package openbox) did not manage the display";
        ASSERT_TRUE(connect());
        x = std::make_unique<XClient>(xvfb.name());
        ASSERT_TRUE(x->isConnected());
    }
    // Also runs when an assertion stopped SetUp early, so x may still be empty; resetting it is
    // then harmless.
    void TearDown() override {
        x.reset();
        OpenboxDisplayFixture::TearDown();
    }
    // The content view is sized from the content rectangle, not the frame, so it leaves out the
    // title bar. Returning the base pointer type lets panels and plain windows share one list.
    static std::shared_ptr<Window> titledWindow(const std::shared_ptr<Window> &w, const std::string &title) {
        w->setTitle(title);
        w->setContentView(View::make({0, 0, w->contentRectForFrameRect(w->frame()).width(), w->contentRectForFrameRect(w->frame()).height()}));
        return w;
    }
    // The property is matched as text, where a name is followed by a comma or ends the line.
    // Requiring that delimiter keeps a name from matching as the mere beginning of a longer one.
    bool hasState(std::uint32_t id, const std::string &state) {
        return windowProperty(id, "_NET_WM_STATE").find(state + ",") != std::string::npos ||
               windowProperty(id, "_NET_WM_STATE").find(state + "\n") != std::string::npos;
    }
    // Asks the window manager to add or remove a state of id, as wmctrl -b does for the user.
    void askWindowManager(std::uint32_t id, bool add, const char *state) {
        // The request goes to the root window with the substructure masks because that is where a
        // window manager listens. The data are the action (1 adds, 0 removes), the state, no
        // second state, and 2, which marks the request as coming from the user's tool rather than
        // an application.
        x->sendMessage(x->screen().root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY, id,
                       x->atom("_NET_WM_STATE"), {add ? 1u : 0u, x->atom(state), 0u, 2u});
    }
    bool viewable(std::uint32_t id) {
        // The reply is null when the request fails, for instance for a destroyed window, and that
        // counts as not shown. Viewable requires the ancestors to be mapped too, so hiding the
        // window manager's frame around a client also counts. The caller owns the reply and must
        // free it.
        auto *reply = xcb_get_window_attributes_reply(x->connection(), xcb_get_window_attributes(x->connection(), id), nullptr);
        const bool shown = reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(reply);
        return shown;
    }
    std::unique_ptr<XClient> x;
};

}  // namespace

TEST_F(DesktopStatesPeerTest, FullScreenAskedOnEitherSideReachesTheOther) {
    auto panel = titledWindow(Panel::make({120, 120, 300, 200}, WindowStyle::Titled | WindowStyle::Closable | WindowStyle::Resizable),
                              "Pinned");
    panel->setCollectionBehavior(CollectionBehavior::FullScreenPrimary);
    int entered = 0, exited = 0;
    auto &center = foundation::NotificationCenter::defaultCenter();
    auto enter = center.addObserver(kWindowDidEnterFullScreenNotification, panel.get(), [&](const auto &) { ++entered; });
    auto exit = center.addObserver(kWindowDidExitFullScreenNotification, panel.get(), [&](const auto &) { ++exited; });
    panel->makeKeyAndOrderFront();
    const std::uint32_t id = mappedAndShown(panel);
    ASSERT_NE(id, 0u);
    EXPECT_NE(windowProperty(id, "_NET_WM_WINDOW_TYPE").find("_NET_WM_WINDOW_TYPE_NORMAL"), std::string::npos)
        << "a panel that may fill the screen is one the window manager lets do so";

    // The application asks: the window manager shows it over the whole screen, and back.
    panel->toggleFullScreen();
    // State and size are tested in one predicate because the property and the geometry change
    // separately; 1024 by 768 is the whole Xvfb screen.
    EXPECT_TRUE(pumpUntil([&] { return hasState(id, "_NET_WM_STATE_FULLSCREEN") && windowInfo(id, "Width") == 1024 &&
                                       windowInfo(id, "Height") == 768; }, kWindowManagerPatience))
        << windowProperty(id, "_NET_WM_STATE") << windowInfo(id, "Width") << "x" << windowInfo(id, "Height");
    // The toolkit's frame follows only once it has handled the server's events, hence a wait of
    // its own.
    EXPECT_TRUE(pumpUntil([&] { return panel->frame() == Rect{0, 0, 1024, 768}; })) << toString(panel->frame());
    panel->toggleFullScreen();
    EXPECT_TRUE(pumpUntil([&] { return !hasState(id, "_NET_WM_STATE_FULLSCREEN") && windowInfo(id, "Width") == 300; },
                          kWindowManagerPatience));
    // One round trip must count once each way, although the window manager also reports back the
    // change the application asked for.
    EXPECT_EQ(entered, 1);
    EXPECT_EQ(exited, 1);

    // The user asks the window manager: the window hears of it as of its own request, and stays.
    askWindowManager(id, true, "_NET_WM_STATE_FULLSCREEN");
    ASSERT_TRUE(pumpUntil([&] { return panel->isFullScreen(); }, kWindowManagerPatience));
    // Read without another wait: the notification must already have been posted when isFullScreen
    // turns true.
    EXPECT_EQ(entered, 2);
    EXPECT_TRUE(pumpUntil([&] { return panel->frame() == Rect{0, 0, 1024, 768}; })) << toString(panel->frame());
    // The predicate never holds, so this just pumps events for half a second, giving a mistaken
    // request to leave full screen time to show up before both sides are checked again.
    pumpUntil([] { return false; }, 0.5);
    EXPECT_TRUE(panel->isFullScreen());
    EXPECT_TRUE(hasState(id, "_NET_WM_STATE_FULLSCREEN"));
    askWindowManager(id, false, "_NET_WM_STATE_FULLSCREEN");
    ASSERT_TRUE(pumpUntil([&] { return !panel->isFullScreen(); }, kWindowManagerPatience));
    EXPECT_EQ(exited, 2);
    EXPECT_TRUE(pumpUntil([&] { return panel->frame().width() == 300 && windowInfo(id, "Width") == 300; })) << toString(panel->frame());
    // Leaving must not have caused another entry.
    EXPECT_EQ(entered, 2);
}

TEST_F(DesktopStatesPeerTest, AWindowThatForbidsFullScreenIsTakenOutAgain) {
    auto main = titledWindow(Window::make({100, 100, 400, 250}), "Main");
    // Adds to the existing behaviour instead of replacing it.
    main->setCollectionBehavior(main->collectionBehavior() | CollectionBehavior::FullScreenNone);
    int entered = 0;
    // Watches the "will enter" notification, so even an entry that is begun and then abandoned
    // would be counted.
    auto enter = foundation::NotificationCenter::defaultCenter().addObserver(kWindowWillEnterFullScreenNotification, main.get(),
                                                                            [&](const auto &) { ++entered; });
    main->makeKeyAndOrderFront();
    const std::uint32_t id = mappedAndShown(main);
    ASSERT_NE(id, 0u);
    // The refusal is immediate: the state is checked with no events pumped in between.
    main->toggleFullScreen();
    EXPECT_FALSE(main->isFullScreen());

    askWindowManager(id, true, "_NET_WM_STATE_FULLSCREEN");
    // The window manager shows it so for a moment; the window asks it back to its frame.
    EXPECT_TRUE(pumpUntil([&] { return !hasState(id, "_NET_WM_STATE_FULLSCREEN") && windowInfo(id, "Width") == 400; },
                          kWindowManagerPatience))
        << windowProperty(id, "_NET_WM_STATE");
    EXPECT_FALSE(main->isFullScreen());
    EXPECT_EQ(entered, 0);
}

TEST_F(DesktopStatesPeerTest, AWindowOnAllSpacesShowsOnEveryDesktopAndOneOutOfCyclingStaysOutOfTaskBars) {
    auto everywhere = titledWindow(Panel::make({80, 80, 300, 200}, WindowStyle::Titled), "Everywhere");
    everywhere->setLevel(WindowLevel::Status);
    everywhere->setCollectionBehavior(CollectionBehavior::CanJoinAllSpaces | CollectionBehavior::FullScreenAuxiliary);
    auto plain = titledWindow(Window::make({420, 80, 300, 200}), "Plain");
    auto outOfCycle = titledWindow(Panel::make({420, 400, 300, 200}, WindowStyle::Titled), "Out Of Cycle");
    outOfCycle->setCollectionBehavior(CollectionBehavior::IgnoresCycle);
    for (auto &w : {plain, outOfCycle, everywhere}) w->orderFront();
    const std::uint32_t everywhereId = mappedAndShown(everywhere), plainId = mappedAndShown(plain), outId = mappedAndShown(outOfCycle);
    ASSERT_TRUE(everywhereId && plainId && outId);

    // 4294967295 is 0xFFFFFFFF, the desktop number that the window manager convention reserves for
    // "all desktops".
    EXPECT_NE(windowProperty(everywhereId, "_NET_WM_DESKTOP").find("4294967295"), std::string::npos)
        << windowProperty(everywhereId, "_NET_WM_DESKTOP");
    EXPECT_TRUE(hasState(outId, "_NET_WM_STATE_SKIP_PAGER")) << windowProperty(outId, "_NET_WM_STATE");
    EXPECT_TRUE(hasState(outId, "_NET_WM_STATE_SKIP_TASKBAR")) << windowProperty(outId, "_NET_WM_STATE");
    // The plain window is the control: it shows that the skip states come from IgnoresCycle and
    // are not put on every window.
    for (const char *state : {"_NET_WM_STATE_SKIP_PAGER", "_NET_WM_STATE_SKIP_TASKBAR"})
        EXPECT_FALSE(hasState(plainId, state)) << state;

    // Another desktop: only the window on all spaces is still there.
    xdotool("set_desktop 1");
    // Desktops count from 0, so the switch went to the second one. Waiting for the other two to
    // vanish proves the switch has happened, which makes the unwaited check on the remaining
    // window meaningful.
    EXPECT_TRUE(pumpUntil([&] { return !viewable(plainId) && !viewable(outId); }, kWindowManagerPatience));
    EXPECT_TRUE(viewable(everywhereId));
    xdotool("set_desktop 0");
    ASSERT_TRUE(pumpUntil([&] { return viewable(plainId); }, kWindowManagerPatience));

    // The behaviour changed while shown reaches the window manager too.
    plain->setCollectionBehavior(CollectionBehavior::CanJoinAllSpaces);
    EXPECT_TRUE(pumpUntil([&] { return windowProperty(plainId, "_NET_WM_DESKTOP").find("4294967295") != std::string::npos; },
                          kWindowManagerPatience));
    plain->setCollectionBehavior(CollectionBehavior::Default);
    // Desktop 0 is current when the behaviour is reset, so the window settles there. Searching
    // with the equals sign matches the start of the value and not a zero inside a larger number.
    EXPECT_TRUE(pumpUntil([&] { return windowProperty(plainId, "_NET_WM_DESKTOP").find("= 0") != std::string::npos; },
                          kWindowManagerPatience))
        << windowProperty(plainId, "_NET_WM_DESKTOP");
    // Confirms the reset by effect as well as by property: the window now leaves with its desktop.
    // The test therefore needs at least three desktops, 0 to 2.
    xdotool("set_desktop 2");
    EXPECT_TRUE(pumpUntil([&] { return !viewable(plainId); }, kWindowManagerPatience));
    EXPECT_TRUE(viewable(everywhereId));
}

// Windows joined as tabs of one frame: one tab shown at a time in the group's frame, the strip
// above the content, Ctrl+Tab between tabs, close boxes that ask the window's delegate, and tabs
// dragged along the strip or off it into a window of their own.

#include <gtest/gtest.h>

#include "platform/appkit/View.h"
#include "platform/appkit/Window.h"
#include "platform/appkit/WindowTabs.h"
#include "support/AppKitDriver.h"

using namespace appkit;
using appkit_test::pressKey;

namespace {

class CountingDelegate : public WindowDelegate {
public:
    bool allowClose = true;
    int asked = 0, closed = 0;
    bool windowShouldClose(Window &) override {
        ++asked;
        return allowClose;
    }
    void windowWillClose(Window &) override { ++closed; }
};

class WindowTabsTest : public ::testing::Test {
protected:
    std::shared_ptr<Window> titled(const std::string &title, Rect content = {200, 200, 600, 400}) {
        auto w = Window::make(content);
        w->setTitle(title);
        w->setReleasedWhenClosed(false);
        w->setContentView(View::make({0, 0, content.width(), content.height()}));
        return w;
    }
    // Three windows joined in the order a, b, c, c shown.
    void joinThree() {
        a = titled("Alpha"), b = titled("Bravo", {50, 50, 300, 200}), c = titled("Charlie", {80, 80, 320, 240});
        a->makeKeyAndOrderFront();
        a->addTabbedWindow(b, WindowOrderingMode::Above);
        b->addTabbedWindow(c, WindowOrderingMode::Above);
        c->makeKeyAndOrderFront();
    }
    std::vector<std::shared_ptr<Window>> visibleWindows() {
        std::vector<std::shared_ptr<Window>> shown;
        for (auto &w : {a, b, c})
            if (w->isVisible()) shown.push_back(w);
        return shown;
    }
    // The middle of the tab of window in the strip of shown, in screen coordinates (closeBox:
    // the middle of its close box).
    static Point tabPoint(const std::shared_ptr<Window> &shown, const std::shared_ptr<Window> &window, bool closeBox = false) {
        const Rect strip = tabStripRect(*shown);
        for (const auto &t : tabStripLayout(*shown, strip.width())) {
            if (t.window != window) continue;
            const Rect r = closeBox ? t.closeBox : t.tab;
            return shown->convertPointToScreen({r.midX(), strip.maxY() - r.midY()});
        }
        ADD_FAILURE() << "no tab for " << window->title();
        return {};
    }

    appkit_test::AppKitScope scope;
    std::shared_ptr<Window> a, b, c;
};

}  // namespace

TEST_F(WindowTabsTest, TabbedWindowsAreKeptInTabOrder) {
    a = Window::make(), b = Window::make(), c = Window::make();
    a->setTabbingIdentifier("console");
    a->setTabbingMode(TabbingMode::Preferred);
    EXPECT_EQ(a->tabbedWindows(), std::vector<std::shared_ptr<Window>>{a});
    a->addTabbedWindow(b, WindowOrderingMode::Above);
    a->addTabbedWindow(c, WindowOrderingMode::Below);
    EXPECT_EQ(a->tabbedWindows(), (std::vector<std::shared_ptr<Window>>{c, a, b}));
    EXPECT_EQ(b->tabbedWindows(), a->tabbedWindows());
    c.reset();
    EXPECT_EQ(a->tabbedWindows(), (std::vector<std::shared_ptr<Window>>{a, b}));
    EXPECT_EQ(a->tabbingIdentifier(), "console");
    EXPECT_EQ(a->tabbingMode(), TabbingMode::Preferred);
}

TEST_F(WindowTabsTest, JoinedWindowsShareOneFrameAndShowTheSelectedTab) {
    joinThree();
    EXPECT_EQ(a->tabbedWindows(), (std::vector<std::shared_ptr<Window>>{a, b, c}));
    EXPECT_EQ(a->tabGroup(), c->tabGroup());
    EXPECT_EQ(a->tabGroup()->selectedWindow(), c);
    EXPECT_EQ(visibleWindows(), std::vector<std::shared_ptr<Window>>{c});
    EXPECT_TRUE(c->isKeyWindow());
    // Every tab takes the group's frame; the strip comes out of the content, not the frame.
    EXPECT_EQ(c->frame(), a->frame());
    EXPECT_EQ(b->frame(), a->frame());
    EXPECT_EQ(c->tabBarHeight(), kTabStripHeight);
    EXPECT_EQ(c->contentView()->frame().height(), a->frame().height() - c->titlebarHeight() - kTabStripHeight);
    EXPECT_EQ(c->contentLayoutRect().height(), c->contentView()->frame().height());
    auto tabs = tabStripLayout(*c, c->frame().width());
    ASSERT_EQ(tabs.size(), 3u);
    EXPECT_TRUE(tabs[2].selected);
    EXPECT_LT(tabs[0].tab.maxX(), tabs[2].tab.maxX());

    // Ordering a hidden tab front shows it in the same frame, with the keyboard.
    a->makeKeyAndOrderFront();
    EXPECT_EQ(visibleWindows(), std::vector<std::shared_ptr<Window>>{a});
    EXPECT_TRUE(a->isKeyWindow());
    EXPECT_EQ(Application::shared().keyWindow()->title(), "Alpha");

    // A group hidden (as the app lock hides every window) and shown again through another of its
    // tabs comes back where it was last shown.
    a->setFrameOrigin({300, 120});
    a->orderOut();
    EXPECT_TRUE(visibleWindows().empty());
    b->makeKeyAndOrderFront();
    EXPECT_EQ(visibleWindows(), std::vector<std::shared_ptr<Window>>{b});
    EXPECT_EQ(b->frame(), a->frame());
    a->makeKeyAndOrderFront();

    // A shown window added as a tab becomes the shown one; a lone window has no strip.
    auto d = titled("Delta", {700, 100, 200, 150});
    d->makeKeyAndOrderFront();
    EXPECT_EQ(d->tabBarHeight(), 0);
    EXPECT_EQ(d->contentView()->frame().height(), 150);
    a->addTabbedWindow(d, WindowOrderingMode::Below);
    EXPECT_EQ(a->tabbedWindows(), (std::vector<std::shared_ptr<Window>>{d, a, b, c}));
    EXPECT_TRUE(d->isVisible());
    EXPECT_FALSE(a->isVisible());
    EXPECT_EQ(d->frame(), a->frame());
}

TEST_F(WindowTabsTest, CtrlTabAndCtrlShiftTabMoveBetweenTabsAroundTheGroup) {
    joinThree();
    // (Ctrl reaches the toolkit as Command from the display, as Control from elsewhere.)
    pressKey("\t", Modifier::Command);
    EXPECT_EQ(a->tabGroup()->selectedWindow(), a) << "from the last tab round to the first";
    pressKey("\t", Modifier::Control);
    EXPECT_EQ(a->tabGroup()->selectedWindow(), b);
    pressKey("\t", Modifier::Command | Modifier::Shift);
    EXPECT_EQ(a->tabGroup()->selectedWindow(), a);
    pressKey("\x19", Modifier::Command | Modifier::Shift);
    EXPECT_EQ(a->tabGroup()->selectedWindow(), c);
    EXPECT_EQ(visibleWindows(), std::vector<std::shared_ptr<Window>>{c});
    EXPECT_TRUE(c->isKeyWindow());

    // A plain Tab stays the window's own key, and Ctrl+Tab with no tabs does nothing.
    pressKey("\t");
    EXPECT_EQ(a->tabGroup()->selectedWindow(), c);
    auto lone = titled("Lone");
    lone->makeKeyAndOrderFront();
    pressKey("\t", Modifier::Command);
    EXPECT_TRUE(lone->isKeyWindow());
    EXPECT_TRUE(c->isVisible());
}

TEST_F(WindowTabsTest, ACloseBoxClosesItsTabAsTheWindowWouldClose) {
    joinThree();
    auto delegate = std::make_shared<CountingDelegate>();
    b->setDelegate(delegate);
    delegate->allowClose = false;
    appkit_test::dragMouse(c, tabPoint(c, b, true), {});
    EXPECT_EQ(delegate->asked, 1);
    EXPECT_EQ(c->tabbedWindows().size(), 3u) << "a tab whose window refuses to close stays";

    // A press on the box that is released elsewhere closes nothing.
    delegate->allowClose = true;
    appkit_test::dragMouse(c, tabPoint(c, b, true), {tabPoint(c, a)});
    EXPECT_EQ(delegate->asked, 1);

    appkit_test::dragMouse(c, tabPoint(c, b, true), {});
    EXPECT_EQ(delegate->asked, 2);
    EXPECT_EQ(delegate->closed, 1);
    EXPECT_EQ(c->tabbedWindows(), (std::vector<std::shared_ptr<Window>>{a, c}));
    EXPECT_EQ(b->tabbedWindows(), std::vector<std::shared_ptr<Window>>{b});
    EXPECT_EQ(visibleWindows(), std::vector<std::shared_ptr<Window>>{c}) << "closing a hidden tab leaves the shown one";

    // Closing the shown tab shows its neighbour in the same frame, with the keyboard; the last
    // tab left has no strip and its content takes the strip's place.
    const Rect frame = c->frame();
    c->performClose();
    EXPECT_EQ(visibleWindows(), std::vector<std::shared_ptr<Window>>{a});
    EXPECT_TRUE(a->isKeyWindow());
    EXPECT_EQ(a->frame(), frame);
    EXPECT_EQ(a->tabBarHeight(), 0);
    EXPECT_EQ(a->contentView()->frame().height(), frame.height() - a->titlebarHeight());
}

TEST_F(WindowTabsTest, TabsAreDraggedAlongTheStripOrOffItIntoAWindowOfTheirOwn) {
    joinThree();
    // A click on a tab selects it.
    appkit_test::dragMouse(c, tabPoint(c, a), {});
    EXPECT_EQ(visibleWindows(), std::vector<std::shared_ptr<Window>>{a});

    // Along the strip: the tab moves to where it is dropped.
    const Point from = tabPoint(a, a), to = tabPoint(a, c);
    appkit_test::dragMouse(a, from, {{from.x + 20, from.y}, {to.x + 10, to.y}});
    EXPECT_EQ(a->tabbedWindows(), (std::vector<std::shared_ptr<Window>>{b, c, a}));
    EXPECT_TRUE(a->isVisible());

    // Off the strip: a window of its own where it was dropped; the group shows its neighbour.
    const Rect groupFrame = a->frame();
    const Point grab = tabPoint(a, c);
    appkit_test::dragMouse(a, grab, {{grab.x, grab.y - 10}, {grab.x + 150, grab.y - 160}});
    EXPECT_EQ(c->tabbedWindows(), std::vector<std::shared_ptr<Window>>{c});
    EXPECT_EQ(a->tabbedWindows(), (std::vector<std::shared_ptr<Window>>{b, a}));
    EXPECT_EQ(visibleWindows(), (std::vector<std::shared_ptr<Window>>{a, c}));
    EXPECT_TRUE(c->isKeyWindow());
    EXPECT_EQ(a->frame(), groupFrame);
    EXPECT_NEAR(c->frame().maxY(), grab.y - 160 + c->titlebarHeight() / 2, 1);
    EXPECT_EQ(c->tabBarHeight(), 0);

    // The group's last two tabs part through the window's own command as well.
    b->moveTabToNewWindow();
    EXPECT_EQ(a->tabbedWindows(), std::vector<std::shared_ptr<Window>>{a});
    EXPECT_TRUE(a->isVisible());
    EXPECT_TRUE(b->isVisible());
    EXPECT_TRUE(b->isKeyWindow());
}

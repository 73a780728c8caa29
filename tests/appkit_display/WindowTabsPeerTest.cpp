// Windows joined as tabs on a display with a window manager (openbox on Xvfb): the group is one
// native window that shows the selected tab and its title, the strip's tabs are clicked, closed
// and dragged out with the pointer, and Ctrl+Tab moves between them.

#include <gtest/gtest.h>

#include <string>

#include "DisplayTestSupport.h"
#include "platform/appkit/Window.h"
#include "platform/appkit/WindowTabs.h"

using namespace appkit;
using namespace displaytest;

namespace {

class WindowTabsPeerTest : public OpenboxDisplayFixture {
protected:
    void SetUp() override {
        OpenboxDisplayFixture::SetUp();
        ASSERT_TRUE(startOpenbox()) << "openbox (package openbox) did not manage the display";
        ASSERT_TRUE(connect());
    }
    std::shared_ptr<Window> titled(const std::string &title) {
        auto w = flippedContentWindow(title, {150, 150, 520, 300});
        w->setStyleMask(w->styleMask() | WindowStyle::Resizable);
        w->setReleasedWhenClosed(false);
        return w;
    }
    // The native windows our windows are shown in now (0 for none), in the order given.
    std::vector<std::uint32_t> natives(const std::vector<std::shared_ptr<Window>> &windows) {
        std::vector<std::uint32_t> ids;
        for (auto &w : windows) ids.push_back(backend->nativeWindow(*w));
        return ids;
    }
    // "mousemove --window id x y" to the middle of window's tab (or its close box) in the strip
    // the shown tab draws, the strip lying at the top of the client window.
    std::string atTab(std::uint32_t id, const std::shared_ptr<Window> &shown, const std::shared_ptr<Window> &tab, bool closeBox = false) {
        for (const auto &t : tabStripLayout(*shown, shown->frame().width())) {
            if (t.window != tab) continue;
            const Rect r = closeBox ? t.closeBox : t.tab;
            return "mousemove --window " + std::to_string(id) + " " + std::to_string(int(r.midX())) + " " +
                   std::to_string(int(shown->toolbarHeight() + r.midY())) + " ";
        }
        ADD_FAILURE() << "no tab for " << tab->title();
        return "";
    }
    std::string title(std::uint32_t id) { return windowProperty(id, "_NET_WM_NAME"); }
    bool selected(const std::shared_ptr<Window> &w) { return w->tabGroup() && w->tabGroup()->selectedWindow() == w; }
};

}  // namespace

TEST_F(WindowTabsPeerTest, ATabGroupIsOneNativeWindowDrivenByItsStripAndCtrlTab) {
    auto a = titled("Alpha"), b = titled("Bravo"), c = titled("Charlie");
    a->makeKeyAndOrderFront();
    const std::uint32_t id = mappedAndShown(a);
    ASSERT_NE(id, 0u);
    a->addTabbedWindow(b, WindowOrderingMode::Above);
    b->addTabbedWindow(c, WindowOrderingMode::Above);
    c->makeKeyAndOrderFront();

    // One native window, the one the first window had, showing the last tab and its title.
    ASSERT_EQ(mappedAndShown(c), id);
    EXPECT_EQ(natives({a, b, c}), (std::vector<std::uint32_t>{0, 0, id}));
    EXPECT_TRUE(pumpUntil([&] { return title(id).find("\"Charlie\"") != std::string::npos; })) << title(id);
    EXPECT_EQ(a->tabbedWindows().size(), 3u);
    EXPECT_EQ(windowInfo(id, "Height"), 300) << "the strip is taken from the content, the window keeps its size";

    // A click on a tab shows it.
    xdotool(atTab(id, c, a) + "click 1");
    ASSERT_TRUE(pumpUntil([&] { return selected(a) && backend->nativeWindow(*a) == id; }));
    EXPECT_TRUE(pumpUntil([&] { return title(id).find("\"Alpha\"") != std::string::npos; })) << title(id);
    EXPECT_TRUE(pumpUntil([&] { return backend->isShowingLatestFrame(*a); }));

    // Ctrl+Tab and Ctrl+Shift+Tab move along the tabs, round at the ends.
    xdotool("key --window " + std::to_string(id) + " ctrl+Tab");
    ASSERT_TRUE(pumpUntil([&] { return selected(b); }));
    EXPECT_TRUE(pumpUntil([&] { return title(id).find("\"Bravo\"") != std::string::npos; })) << title(id);
    xdotool("key --window " + std::to_string(id) + " ctrl+shift+Tab");
    ASSERT_TRUE(pumpUntil([&] { return selected(a); }));
    xdotool("key --window " + std::to_string(id) + " ctrl+shift+Tab");
    ASSERT_TRUE(pumpUntil([&] { return selected(c); }));
    EXPECT_TRUE(pumpUntil([&] { return backend->nativeWindow(*c) == id && title(id).find("\"Charlie\"") != std::string::npos; }));

    // The middle tab's close box closes that window; two tabs stay in the same native window.
    ASSERT_TRUE(pumpUntil([&] { return backend->isShowingLatestFrame(*c); }));
    xdotool(atTab(id, c, b, true) + "click 1");
    ASSERT_TRUE(pumpUntil([&] { return c->tabbedWindows().size() == 2; }));
    EXPECT_EQ(c->tabbedWindows(), (std::vector<std::shared_ptr<Window>>{a, c}));
    EXPECT_FALSE(b->isVisible());
    EXPECT_TRUE(pumpUntil([&] { return natives({a, b, c}) == std::vector<std::uint32_t>{0, 0, id}; }));

    // A tab dragged off the strip becomes a second native window; the group keeps its own.
    ASSERT_TRUE(pumpUntil([&] { return backend->isShowingLatestFrame(*c); }));
    xdotool(atTab(id, c, a) + "mousedown 1 sleep 0.2 mousemove_relative 5 5 sleep 0.1 mousemove_relative 60 120 sleep 0.1 "
                              "mousemove_relative 60 120 sleep 0.2 mouseup 1");
    ASSERT_TRUE(pumpUntil([&] { return a->tabbedWindows().size() == 1 && c->tabbedWindows().size() == 1; }));
    std::uint32_t torn = 0;
    EXPECT_TRUE(pumpUntil([&] { return (torn = mappedAndShown(a)) != 0 && torn != id; })) << torn;
    EXPECT_EQ(mappedAndShown(c), id);
    EXPECT_TRUE(pumpUntil([&] { return windowProperty(torn, "WM_STATE").find("Normal") != std::string::npos; }));
    EXPECT_TRUE(pumpUntil([&] { return title(torn).find("\"Alpha\"") != std::string::npos; })) << title(torn);
    EXPECT_GT(windowInfo(torn, "Absolute upper-left Y"), windowInfo(id, "Absolute upper-left Y") + 100) << "it lies where it was dropped";
}

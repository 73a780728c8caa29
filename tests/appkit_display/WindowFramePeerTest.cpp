// Windows under a window manager (openbox on Xvfb): one with a saved frame, moved and resized by
// the user, given a larger pane, closed and made again as a relaunch makes it, opens at the same
// place and size on the display; the title bar offers what a window's style allows, no more.

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "DisplayTestSupport.h"
#include "platform/appkit/Window.h"
#include "platform/appkit/display/DisplayBackend.h"
#include "platform/foundation/UserDefaults.h"
#include "support/XvfbDisplay.h"

using namespace appkit;
using namespace displaytest;

namespace {

// Where the server shows a window: its root position and size.
struct Placement {
    int x, y, width, height;
    bool operator==(const Placement &) const = default;
};

std::ostream &operator<<(std::ostream &out, const Placement &p) {
    return out << p.x << "," << p.y << " " << p.width << "x" << p.height;
}

class WindowFramePeerTest : public OpenboxDisplayFixture {
protected:
    // How long the window manager may take to frame, decorate, move or iconify a window. Waits
    // end as soon as it has: the bound only matters on a machine so busy that openbox runs late
    // (its title-bar buttons once took longer than 5 s to appear).
    static constexpr double kWindowManagerPatience = 30;

    static Placement placementOf(std::uint32_t id) {
        return {windowInfo(id, "Absolute upper-left X"), windowInfo(id, "Absolute upper-left Y"), windowInfo(id, "Width"),
                windowInfo(id, "Height")};
    }
    // A resizable window as the main window is made on each launch: content 500 x 300 at the
    // top-left, its frame saved under "Relaunch".
    static std::shared_ptr<Window> launchWindow() {
        auto w = Window::make({0, 0, 500, 300}, WindowStyle::Standard);
        w->setTitle("Relaunch");
        w->setContentView(View::make({0, 0, 500, 300}));
        if (!w->setFrameAutosaveName("Relaunch")) w->center();
        return w;
    }
    // Orders window front (the window manager gives the focus as it likes) and waits until the
    // server maps it; its native window, 0 when it never did.
    std::uint32_t mapped(const std::shared_ptr<Window> &window) {
        window->orderFront();
        std::uint32_t id = 0;
        pumpUntil([&] { return (id = backend->nativeWindow(*window)) != 0 && windowProperty(id, "WM_STATE").find("Normal") != std::string::npos; },
                  kWindowManagerPatience);
        return id;
    }
    // The middles of the buttons the window manager draws in id's title bar, left to right (the
    // small square windows shown in its frame; openbox's layout: the window menu's icon, then
    // minimise, maximise and close at the right).
    std::vector<std::pair<int, int>> titleBarButtons(std::uint32_t id) {
        std::vector<std::pair<int, int>> buttons;
        XClient x(xvfb.name());
        if (!x.isConnected()) return buttons;
        // Up from the client to the frame, the root's child.
        xcb_window_t frame = id;
        for (;;) {
            auto *tree = xcb_query_tree_reply(x.connection(), xcb_query_tree(x.connection(), frame), nullptr);
            if (!tree) return buttons;
            const xcb_window_t parent = tree->parent, root = tree->root;
            std::free(tree);
            if (parent == root) break;
            frame = parent;
        }
        std::vector<xcb_window_t> pending{frame};
        while (!pending.empty()) {
            const xcb_window_t w = pending.back();
            pending.pop_back();
            if (w == id) continue;
            auto *attributes = xcb_get_window_attributes_reply(x.connection(), xcb_get_window_attributes(x.connection(), w), nullptr);
            const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
            std::free(attributes);
            if (!viewable) continue;
            auto *geometry = xcb_get_geometry_reply(x.connection(), xcb_get_geometry(x.connection(), w), nullptr);
            if (geometry && w != frame && geometry->width == geometry->height && geometry->width >= 8 && geometry->width <= 24) {
                auto *at = xcb_translate_coordinates_reply(x.connection(), xcb_translate_coordinates(x.connection(), w, x.screen().root, 0, 0),
                                                           nullptr);
                if (at) buttons.emplace_back(at->dst_x + geometry->width / 2, at->dst_y + geometry->height / 2);
                std::free(at);
            }
            std::free(geometry);
            auto *tree = xcb_query_tree_reply(x.connection(), xcb_query_tree(x.connection(), w), nullptr);
            if (!tree) continue;
            auto *children = xcb_query_tree_children(tree);
            pending.insert(pending.end(), children, children + xcb_query_tree_children_length(tree));
            std::free(tree);
        }
        std::sort(buttons.begin(), buttons.end());
        return buttons;
    }
    // Clicks the button of id's title bar that is nth from the right (0: close).
    void clickTitleBarButton(std::uint32_t id, size_t nth) {
        std::vector<std::pair<int, int>> buttons;
        pumpUntil([&] { return (buttons = titleBarButtons(id)).size() > nth; }, kWindowManagerPatience);
        ASSERT_GT(buttons.size(), nth) << "the title bar of " << id;
        auto [x, y] = buttons[buttons.size() - 1 - nth];
        // The pointer comes to the button from elsewhere, as a user's: openbox takes a click only
        // on a button the pointer entered.
        xdotool("mousemove 0 0 sleep 0.1 mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1");
    }
    static bool has(const std::string &report, const std::string &name) { return report.find(name) != std::string::npos; }
    std::string allowedActions(std::uint32_t id) { return windowProperty(id, "_NET_WM_ALLOWED_ACTIONS"); }
};

}  // namespace

TEST_F(WindowFramePeerTest, ARelaunchedWindowOpensWhereAndAsLargeAsTheUserLeftIt) {
    ASSERT_TRUE(startOpenbox());
    ASSERT_TRUE(connect());
    foundation::UserDefaults::standard().remove("NSWindow Frame Relaunch");

    auto first = launchWindow();
    const std::uint32_t id = mapped(first);
    ASSERT_NE(id, 0u);
    // The user moves and resizes it.
    xdotool("windowmove " + std::to_string(id) + " 210 160");
    xdotool("windowsize " + std::to_string(id) + " 640 420");
    ASSERT_TRUE(pumpUntil([&] {
        auto p = placementOf(id);
        return p.width == 640 && p.height == 420 && first->contentView()->frame().size == Size{640, 420};
    })) << placementOf(id);
    // A pane that needs 900 points is swapped in: the window stays as the user left it.
    auto pane = View::make({0, 0, 640, 420});
    auto wide = View::make({0, 0, 10, 10});
    wide->setTranslatesAutoresizingMaskIntoConstraints(false);
    pane->addSubview(wide);
    LayoutConstraint::activate({wide->widthAnchor().constraintEqualToConstant(880), wide->heightAnchor().constraintEqualToConstant(20),
                                wide->leadingAnchor().constraintEqualTo(pane->leadingAnchor(), 10),
                                pane->trailingAnchor().constraintGreaterThanOrEqualTo(wide->trailingAnchor(), 10),
                                wide->topAnchor().constraintEqualTo(pane->topAnchor(), 10)});
    first->setContentView(pane);
    pumpUntil([] { return false; }, 0.5);
    const Placement left = placementOf(id);
    const Rect frame = first->frame();
    EXPECT_EQ(left.width, 640);
    EXPECT_EQ(left.height, 420);
    first->close();
    first.reset();
    pumpUntil([] { return false; }, 0.2);

    // The next launch makes the window again: same frame, same place on the display.
    auto again = launchWindow();
    EXPECT_EQ(again->frame(), frame);
    const std::uint32_t second = mapped(again);
    ASSERT_NE(second, 0u);
    ASSERT_TRUE(pumpUntil([&] { return placementOf(second) == left; }, kWindowManagerPatience)) << placementOf(second) << " after " << left;
    EXPECT_EQ(again->frame(), frame);
}

TEST_F(WindowFramePeerTest, TheTitleBarOffersWhatTheWindowsStyleAllows) {
    ASSERT_TRUE(startOpenbox());
    ASSERT_TRUE(connect());
    enum { Close, Maximise, Minimise };  // openbox's buttons, from the right
    auto settle = [&] { pumpUntil([] { return false; }, 0.8); };
    // A panel of fixed size that can be neither minimised nor closed, alone on the screen (the
    // unlock panel at launch).
    auto panel = Panel::make({300, 300, 420, 200}, WindowStyle::Titled);
    panel->setTitle("Locked");
    panel->setLevel(WindowLevel::Status);
    panel->setContentView(View::make({0, 0, 420, 200}));
    const std::uint32_t panelId = mapped(panel);
    ASSERT_NE(panelId, 0u);
    const std::string panelActions = allowedActions(panelId);
    EXPECT_FALSE(has(panelActions, "MAXIMIZE")) << panelActions;
    EXPECT_FALSE(has(panelActions, "RESIZE")) << panelActions;
    EXPECT_TRUE(has(windowProperty(panelId, "_NET_WM_WINDOW_TYPE"), "_NET_WM_WINDOW_TYPE_UTILITY"));
    // Window managers read what it may do from the Motif hints: moved only (flags: functions and
    // decorations; functions: move; decorations: border, title, menu).
    EXPECT_TRUE(has(windowProperty(panelId, "_MOTIF_WM_HINTS"), "= 0x3, 0x4, 0x1a, 0x0, 0x0")) << windowProperty(panelId, "_MOTIF_WM_HINTS");
    // Openbox draws a minimise and a maximise button on every dialog all the same: neither takes
    // the panel away or changes its size.
    ASSERT_TRUE(pumpUntil([&] { return titleBarButtons(panelId).size() == 4; }, kWindowManagerPatience)) << titleBarButtons(panelId).size();
    // Where the window manager keeps the panel once it has framed it (a busy openbox may still
    // nudge it into place after it has mapped it).
    settle();
    const Placement panelAt = placementOf(panelId);
    clickTitleBarButton(panelId, Minimise);
    settle();
    EXPECT_TRUE(pumpUntil([&] { return has(windowProperty(panelId, "WM_STATE"), "Normal"); }, kWindowManagerPatience)) << windowProperty(panelId, "WM_STATE");
    clickTitleBarButton(panelId, Maximise);
    settle();
    EXPECT_EQ(placementOf(panelId), panelAt);
    panel->orderOut();

    // The main window keeps every button, and they work.
    auto main = Window::make({0, 0, 500, 300}, WindowStyle::Standard);
    main->setTitle("Main");
    main->setContentView(View::make({0, 0, 500, 300}));
    main->center();
    const std::uint32_t mainId = mapped(main);
    ASSERT_NE(mainId, 0u);
    const std::string mainActions = allowedActions(mainId);
    EXPECT_TRUE(has(mainActions, "MAXIMIZE") && has(mainActions, "MINIMIZE") && has(mainActions, "RESIZE")) << mainActions;
    EXPECT_TRUE(has(windowProperty(mainId, "_MOTIF_WM_HINTS"), "= 0x3, 0x3e, 0x7e, 0x0, 0x0")) << windowProperty(mainId, "_MOTIF_WM_HINTS");
    ASSERT_TRUE(pumpUntil([&] { return titleBarButtons(mainId).size() == 4; }, kWindowManagerPatience)) << titleBarButtons(mainId).size();
    clickTitleBarButton(mainId, Maximise);
    EXPECT_TRUE(pumpUntil([&] { return placementOf(mainId).width > 500; }, kWindowManagerPatience)) << placementOf(mainId);
    clickTitleBarButton(mainId, Maximise);
    ASSERT_TRUE(pumpUntil([&] { return placementOf(mainId).width == 500; }, kWindowManagerPatience)) << placementOf(mainId);

    // A sheet of fixed size: a dialog over its window that cannot be resized. It stays until the
    // test ends it, as a user would (the scope's responder would cancel it at once, and the checks
    // below would race its withdrawal).
    scope.responder->deferKind(ModalKind::Sheet);
    auto sheet = Panel::make({0, 0, 320, 120}, WindowStyle::Titled);
    sheet->setContentView(View::make({0, 0, 320, 120}));
    main->beginSheet(sheet, [](ModalResponse) {});
    const std::uint32_t sheetId = mapped(sheet);
    ASSERT_NE(sheetId, 0u);
    settle();
    const Placement sheetAt = placementOf(sheetId);
    EXPECT_TRUE(has(windowProperty(sheetId, "_NET_WM_WINDOW_TYPE"), "_NET_WM_WINDOW_TYPE_DIALOG"));
    char owner[16];
    std::snprintf(owner, sizeof owner, "0x%x", mainId);
    EXPECT_TRUE(has(windowProperty(sheetId, "WM_TRANSIENT_FOR"), owner)) << windowProperty(sheetId, "WM_TRANSIENT_FOR");
    // Untitled, it shows its window's title in its title bar, not an empty bar; its own title
    // stays as the application left it.
    EXPECT_TRUE(has(windowProperty(sheetId, "_NET_WM_NAME"), "\"Main\"")) << windowProperty(sheetId, "_NET_WM_NAME");
    EXPECT_TRUE(has(windowProperty(sheetId, "WM_NAME"), "\"Main\"")) << windowProperty(sheetId, "WM_NAME");
    EXPECT_EQ(sheet->title(), "");
    EXPECT_FALSE(has(allowedActions(sheetId), "MAXIMIZE")) << allowedActions(sheetId);
    clickTitleBarButton(sheetId, Maximise);
    settle();
    EXPECT_EQ(placementOf(sheetId), sheetAt);
    main->endSheet(sheet);
    settle();

    // A window whose style turns resizable may be resized and maximised from then on.
    panel->setStyleMask(WindowStyle::Titled | WindowStyle::Resizable);
    panel->orderFront();
    ASSERT_NE(mapped(panel), 0u);
    EXPECT_TRUE(pumpUntil([&] { return has(allowedActions(panelId), "MAXIMIZE") && has(allowedActions(panelId), "RESIZE"); }, kWindowManagerPatience))
        << allowedActions(panelId);
}

// Minimised with the window manager's button, a window is miniaturized (the application's menus
// offer to show it); deminiaturized by the application, the window manager shows it again, and
// restored by the window manager, it is deminiaturized.
TEST_F(WindowFramePeerTest, AWindowTheWindowManagerMinimisesIsMiniaturizedUntilShownAgain) {
    ASSERT_TRUE(startOpenbox());
    ASSERT_TRUE(connect());
    enum { Minimise = 2 };
    auto main = Window::make({0, 0, 500, 300}, WindowStyle::Standard);
    main->setTitle("Main");
    main->setContentView(View::make({0, 0, 500, 300}));
    main->center();
    main->makeKeyAndOrderFront();
    const std::uint32_t id = mapped(main);
    ASSERT_NE(id, 0u);
    auto state = [&] { return windowProperty(id, "WM_STATE"); };

    clickTitleBarButton(id, Minimise);
    EXPECT_TRUE(pumpUntil([&] { return main->isMiniaturized(); }, kWindowManagerPatience)) << state();
    pumpUntil([] { return false; }, 0.8);
    EXPECT_TRUE(has(state(), "Iconic")) << "the application did not take it back by itself: " << state();
    EXPECT_TRUE(main->isVisible());

    main->makeKeyAndOrderFront();
    EXPECT_TRUE(pumpUntil([&] { return has(state(), "Normal"); }, kWindowManagerPatience)) << state();
    EXPECT_FALSE(main->isMiniaturized());

    xdotool("windowminimize " + std::to_string(id));  // as a task bar minimises it
    ASSERT_TRUE(pumpUntil([&] { return main->isMiniaturized() && has(state(), "Iconic"); }, kWindowManagerPatience)) << state();
    xdotool("windowactivate " + std::to_string(id));  // as a task bar shows it again
    EXPECT_TRUE(pumpUntil([&] { return !main->isMiniaturized(); }, kWindowManagerPatience)) << state();
    EXPECT_TRUE(has(state(), "Normal")) << state();
}

TEST_F(WindowFramePeerTest, AWindowOpenedAtTheScreensEdgeLiesWhollyOnIt) {
    // A tab dragged out to the bottom-right corner opens in a window of its own there: with the
    // window manager's decoration (side borders, the handle below) it still lies on the screen.
    ASSERT_TRUE(startOpenbox());
    ASSERT_TRUE(connect());
    auto torn = Window::make({0, 0, 420, 300}, WindowStyle::Standard);
    torn->setTitle("Console");
    torn->setContentView(View::make({0, 0, 420, 300}));
    torn->setFrameOrigin({1024 - torn->frame().width(), 0});
    torn->makeKeyAndOrderFront();
    const std::uint32_t id = mapped(torn);
    ASSERT_NE(id, 0u);
    int left = -1, right = -1, top = -1, bottom = -1;
    ASSERT_TRUE(pumpUntil([&] {
        return std::sscanf(windowProperty(id, "_NET_FRAME_EXTENTS").c_str(), "%*[^=]= %d, %d, %d, %d", &left, &right, &top, &bottom) == 4;
    }, kWindowManagerPatience)) << windowProperty(id, "_NET_FRAME_EXTENTS");
    // Once the window manager has it where it stays.
    Placement at = placementOf(id), before{};
    ASSERT_TRUE(pumpUntil([&] {
        before = at;
        pumpUntil([] { return false; }, 0.3);
        at = placementOf(id);
        return at == before;
    }, kWindowManagerPatience));
    EXPECT_GE(at.x - left, 0) << at;
    EXPECT_GE(at.y - top, 0) << at;
    EXPECT_LE(at.x + at.width + right, 1024) << at << " with extents " << left << ", " << right << ", " << top << ", " << bottom;
    EXPECT_LE(at.y + at.height + bottom, 768) << at << " with extents " << left << ", " << right << ", " << top << ", " << bottom;
    // The frame the application sees agrees: on the screen's visible frame.
    EXPECT_GE(torn->frame().minY(), 0) << torn->frame().minY();
    EXPECT_LE(torn->frame().maxX(), 1024) << torn->frame().maxX();
}

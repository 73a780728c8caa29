// The status menu's traffic preview and the pinned traffic panels: hover delay, the menu found in
// the window server's list or estimated under the status item, placement beside the menu,
// take-over by the mouse, pinning and closing.

#include <unistd.h>

#include "support/QMSControllerTestSupport.h"
#include "platform/appkit/Application.h"
#include "platform/appkit/Event.h"
#include "platform/appkit/Screen.h"
#include "platform/system/WindowServerList.h"
#include "shell/QMSSharedWidgets.h"
#include "shell/QMSTrafficMonitorView.h"

using namespace controller_test;
using appkit::Point;
using appkit::Rect;

namespace {

// Reports one menu window of this process at a rectangle given bottom-left on the primary screen.
class OneMenuWindow : public sys::WindowServerList {
public:
    Rect menu;
    std::vector<sys::WindowServerEntry> onScreenWindows(bool) const override {
        if (menu.isEmpty()) return {};
        double h = appkit::Screen::screens().front()->frame().height();
        return {{int(getpid()), 101, menu.minX(), h - menu.maxY(), menu.width(), menu.height()},
                // Another process's window and a non-menu layer are never taken.
                {int(getpid()) + 1, 101, 0, 0, 5000, 5000},
                {int(getpid()), 3, 0, 0, 5000, 5000}};
    }
};

class PreviewTest : public ControllerTest {
protected:
    void SetUp() override {
        ControllerTest::SetUp();
        QMSTrafficMonitorView::setFactory([this](const QMSConnection::Pointer &c, const std::string &, bool forMenu) {
            auto view = std::make_shared<QMSTrafficMonitorView>(c, forMenu);
            made.push_back(view);
            return view;
        });
        sys::WindowServerList::setShared(windows);
        a = add("alpha", ConnectionTypeLocalForward);
        b = add("beta", ConnectionTypeLocalForward);
        controller->buildMenu();
        itemA = controller->getMenuForConnection(a);
        itemB = controller->getMenuForConnection(b);
        for (const auto &item : menu->items())
            if (!QMSController::connectionForItem(item.get()) && !item->isSeparatorItem()) other = item;
        ASSERT_TRUE(itemA && itemB && other);
    }
    void TearDown() override {
        ControllerTest::TearDown();
        QMSTrafficMonitorView::setFactory(nullptr);
        sys::WindowServerList::setShared(nullptr);
        appkit::setMouseLocation({0, 0});
    }

    void advance(double seconds) {
        clock->advance(seconds);
        pump();
    }
    bool shown() const { return controller->trafficPreviewPanel() && controller->trafficPreviewPanel()->isVisible(); }
    // Opens the menu (as a delegate call), puts the mouse at mouse and rests on item until shown.
    void showPreview(const std::shared_ptr<appkit::MenuItem> &item, Rect menuRect, Point mouse) {
        windows->menu = menuRect;
        appkit::setMouseLocation(mouse);
        if (!controller->trafficPreviewMenuVisible()) controller->menuWillOpen(*menu);
        menu->highlightItem(item);
        advance(0.85);
    }

    std::shared_ptr<OneMenuWindow> windows = std::make_shared<OneMenuWindow>();
    std::vector<std::shared_ptr<QMSTrafficMonitorView>> made;
    QMSConnection::Pointer a, b;
    std::shared_ptr<appkit::MenuItem> itemA, itemB, other;
    const Rect menuRect{600, 400, 200, 300};
    const Point insideMenu{700, 650};
};

TEST_F(PreviewTest, HoverDelayShowsOnlyAfterRestingAndHidesOnOtherItems) {
    auto poll = controller->trafficPreviewPollTimer();
    ASSERT_TRUE(poll);
    EXPECT_EQ(poll->fireDate(), foundation::Timer::kDistantFuture);

    windows->menu = menuRect;
    appkit::setMouseLocation(insideMenu);
    controller->menuWillOpen(*menu);
    EXPECT_TRUE(controller->trafficPreviewMenuVisible());
    EXPECT_LT(poll->fireDate(), foundation::Timer::kDistantFuture);

    // Quick moves: each highlight starts the delay afresh.
    for (auto item : {itemA, itemB, itemA, itemB}) {
        menu->highlightItem(item);
        advance(0.5);
        EXPECT_FALSE(shown());
    }
    EXPECT_EQ(controller->pendingTrafficPreviewItem(), itemB);
    advance(0.35);
    ASSERT_TRUE(shown());
    EXPECT_EQ(controller->previewConnection(), b);
    ASSERT_TRUE(controller->trafficPreviewView());
    EXPECT_TRUE(controller->trafficPreviewView()->isMenuPreview());
    EXPECT_EQ(controller->trafficPreviewPanel()->level(), 102);
    EXPECT_TRUE(controller->hasTrafficPreviewMouseMonitor());
    EXPECT_EQ(controller->trafficPreviewMenuFrame(), menuRect);

    // Highlighting the same item again keeps the preview; a non-connection item hides it.
    menu->highlightItem(itemB);
    EXPECT_TRUE(shown());
    menu->highlightItem(other);
    EXPECT_FALSE(shown());
    EXPECT_FALSE(controller->hasTrafficPreviewMouseMonitor());
    EXPECT_EQ(controller->pendingTrafficPreviewItem(), nullptr);

    // Reopening the menu dismisses a shown preview.
    showPreview(itemA, menuRect, insideMenu);
    ASSERT_TRUE(shown());
    controller->menuDidClose(*menu);
    EXPECT_FALSE(shown());
    EXPECT_EQ(poll->fireDate(), foundation::Timer::kDistantFuture);
    showPreview(itemA, menuRect, insideMenu);
    menu->highlightItem(nullptr);
    advance(0.1);
    EXPECT_TRUE(shown()) << "nothing highlighted keeps the preview";
    controller->menuWillOpen(*menu);
    EXPECT_FALSE(shown());

    // Other menus are ignored.
    auto unrelated = std::make_shared<appkit::Menu>("Other");
    controller->menuDidClose(*unrelated);
    EXPECT_TRUE(controller->trafficPreviewMenuVisible());
    controller->menuDidClose(*menu);

    controller->dismissTrafficPreview();
    for (const auto &view : made) EXPECT_EQ(view->stopMonitoringCalls(), 1);
}

TEST_F(PreviewTest, PlacementBesideTheMenu) {
    // Default screen: frame 1440 x 900, visible frame 0, 0, 1440, 875.
    struct Case {
        const char *name;
        Rect menu;
        Point mouse;
        std::optional<Rect> expected;
    };
    const Case cases[] = {
        {"ample room goes right", {600, 400, 200, 300}, {700, 650}, Rect{802, 592, 360, 116}},
        {"menu at the right edge goes left", {1240, 400, 200, 300}, {1300, 650}, Rect{878, 592, 360, 116}},
        {"right side narrower than 360 but left wider", {900, 400, 200, 300}, {1000, 650}, Rect{538, 592, 360, 116}},
        {"left side narrow takes the right", {100, 400, 200, 300}, {150, 650}, Rect{302, 592, 360, 116}},
        {"between 240 and 360 on the chosen side", {300, 400, 840, 300}, {700, 650}, Rect{1142, 592, 298, 116}},
        {"under 240 on both sides shows nothing", {230, 400, 980, 300}, {700, 650}, std::nullopt},
        {"near the top stays inside", {600, 575, 200, 300}, {700, 860}, Rect{802, 759, 360, 116}},
        {"near the bottom stays inside", {600, 0, 200, 300}, {700, 20}, Rect{802, 0, 360, 116}},
        {"mouse outside the menu finds no menu", {600, 400, 200, 300}, {100, 100}, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        showPreview(itemA, c.menu, c.mouse);
        EXPECT_EQ(shown(), c.expected.has_value());
        if (c.expected) { EXPECT_EQ(controller->trafficPreviewPanel()->frame(), *c.expected); }
        menu->highlightItem(other);
    }

}

// The window server's list as a presenter reports it: this process's windows at the menu layer
// whose bounds (top-left origin) contain the mouse, the smallest taken.
TEST_F(PreviewTest, TheFrameTheDisplayGaveTheOpenMenuComesFirst) {
    // Nothing else knows the menu (as on a display without a window-server list): the preview
    // goes beside the frame the display reported, and with none it does not show.
    showPreview(itemA, {}, insideMenu);
    EXPECT_FALSE(shown());
    const Rect shownAt{500, 300, 220, 320};
    menu->setFrameOnScreen(shownAt);
    // A listed window under the pointer loses to it.
    windows->menu = menuRect;
    menu->highlightItem(itemB);
    advance(0.85);
    ASSERT_TRUE(shown());
    EXPECT_EQ(controller->trafficPreviewMenuFrame(), shownAt);
    EXPECT_EQ(controller->trafficPreviewPanel()->frame().minX(), shownAt.maxX() + 2);
    controller->menuDidClose(*menu);
    menu->setFrameOnScreen({});
}

TEST_F(PreviewTest, MenuFoundInTheWindowServerList) {
    struct Listed : sys::WindowServerList {
        std::vector<sys::WindowServerEntry> entries;
        std::vector<sys::WindowServerEntry> onScreenWindows(bool) const override { return entries; }
    };
    auto listed = std::make_shared<Listed>();
    sys::WindowServerList::setShared(listed);
    const int me = int(getpid());
    // Top-left bounds on the 900-point-high primary screen: {600, 200, 200, 300} is the
    // rectangle {600, 400, 200, 300} with a bottom-left origin.
    const sys::WindowServerEntry menuWindow{me, 101, 600, 200, 200, 300};
    const sys::WindowServerEntry submenu{me, 101, 650, 220, 100, 250};
    const sys::WindowServerEntry sameSize{me, 101, 640, 210, 200, 300};
    struct Case {
        const char *name;
        std::vector<sys::WindowServerEntry> entries;
        std::optional<Rect> menu;
    };
    const Case cases[] = {
        {"one menu window under the mouse", {menuWindow}, Rect{600, 400, 200, 300}},
        {"a smaller one later wins", {menuWindow, submenu}, Rect{650, 430, 100, 250}},
        {"a larger one later does not", {submenu, menuWindow}, Rect{650, 430, 100, 250}},
        {"of equal areas the first stays", {menuWindow, sameSize}, Rect{600, 400, 200, 300}},
        {"other processes and layers are skipped even when smaller",
         {{me + 1, 101, 690, 240, 20, 20}, {me, 3, 690, 240, 20, 20}, {me, 102, 690, 240, 20, 20}, menuWindow},
         Rect{600, 400, 200, 300}},
        {"no window under the mouse", {{me, 101, 0, 0, 100, 100}}, std::nullopt},
        {"an empty list", {}, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        listed->entries = c.entries;
        appkit::setMouseLocation({700, 650});
        if (!controller->trafficPreviewMenuVisible()) controller->menuWillOpen(*menu);
        menu->highlightItem(itemA);
        advance(0.85);
        EXPECT_EQ(shown(), c.menu.has_value());
        if (c.menu && shown()) { EXPECT_EQ(controller->trafficPreviewMenuFrame(), *c.menu); }
        menu->highlightItem(other);
    }
}

// With no menu window to be found (headless menus have none, and the window server's list is
// empty), the menu is estimated under the status item from the menu's size.
class StatusItemPreviewTest : public PreviewTest {
protected:
    bool wantsStatusItem() const override { return true; }
    void TearDown() override {
        PreviewTest::TearDown();
        appkit::Screen::resetScreens();
    }

    struct Opened {
        bool tracked = false;        // the status menu was tracked
        double menuHeight = 0;       // its size while open
        std::optional<Rect> preview; // the preview's frame, when one showed
        Rect menuFrame;              // the menu rectangle it was placed against
    };
    // Clicks the status item; while the menu is open, puts the mouse where mouseFor says for the
    // open menu's height, rests on the first connection item for the hover delay, then closes
    // the menu.
    Opened openFromStatusItem(const std::function<Point(double menuHeight)> &mouseFor) {
        Opened out;
        scope.responder->deferMenus();
        scope.responder->onMenu = [&](appkit::Menu &m) {
            out.tracked = &m == menu.get() && controller->trafficPreviewMenuVisible();
            out.menuHeight = m.size().height;
            appkit::setMouseLocation(mouseFor(out.menuHeight));
            m.highlightItem(itemA);
            // Until the hover delay has ended (the poll re-arms a new one when nothing showed).
            auto hover = controller->trafficPreviewTimer();
            clock->advance(0.85);
            pump([&] { return controller->trafficPreviewTimer() != hover; });
            if (shown()) {
                out.preview = controller->trafficPreviewPanel()->frame();
                out.menuFrame = controller->trafficPreviewMenuFrame();
            }
            m.cancelTracking();
        };
        appkit_test::click(*delegate->statusItem()->button());
        scope.responder->deferMenus(false);
        scope.responder->onMenu = nullptr;
        return out;
    }
};

TEST_F(StatusItemPreviewTest, EstimatedUnderTheStatusItem) {
    auto statusWindow = delegate->statusItem()->statusWindow();
    auto button = delegate->statusItem()->button();
    ASSERT_TRUE(statusWindow && button->window() == statusWindow);
    // The bar is 24 points at the top of the 1440 x 900 screen; the button is 22 high within it.
    ASSERT_EQ(statusWindow->frame(), (Rect{1416, 876, 24, 24}));
    ASSERT_EQ(button->frame(), (Rect{0, 1, 24, 22}));
    menu->setMinimumWidth(320);
    const double buttonBottom = 877;

    struct Case {
        const char *name;
        double statusX;          // the status window's left edge
        double visibleRight;     // of the screen's visible frame (the Dock may take the right)
        double menuX;            // where the estimate's left edge is expected
        Point mouse;             // y counted from the menu's bottom edge
        std::optional<double> x; // the preview's expected left edge; its y is the mouse's minus 58
    };
    const Case cases[] = {
        {"right under the status item, preview on the left", 1416, 1440, 1120, {1200, 100}, 758},
        {"mouse in the 8-point margin under the menu", 1416, 1440, 1120, {1200, -7}, 758},
        {"mouse just past the margin under the menu", 1416, 1440, 1120, {1200, -9}, std::nullopt},
        {"mouse in the margin on the side away from the preview", 1016, 1440, 720, {713, 100}, 1042},
        {"mouse just past that margin", 1016, 1440, 720, {711, 100}, std::nullopt},
        {"status item near the left: raised to the visible left edge", 200, 1440, 0, {100, 100}, 322},
        {"Dock on the right: lowered to the visible right edge", 1416, 1300, 980, {1000, 100}, 618},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        appkit::Screen::resetScreens();
        if (c.visibleRight != 1440) {
            appkit::Screen::removeScreen(1);
            appkit::Screen::addScreen(std::make_shared<appkit::Screen>(Rect{0, 0, 1440, 900},
                                                                       Rect{0, 0, c.visibleRight, 875}, 2.0, 1));
        }
        statusWindow->setFrameOrigin({c.statusX, 876});
        // The height is known once the menu is open; the mouse goes in relative to its bottom.
        Opened opened =
            openFromStatusItem([&](double height) { return Point{c.mouse.x, buttonBottom - height + c.mouse.y}; });
        ASSERT_TRUE(opened.tracked);
        ASSERT_GT(opened.menuHeight, 120);
        EXPECT_FALSE(menu->isTracking());
        const double height = opened.menuHeight, bottom = buttonBottom - height;
        EXPECT_EQ(opened.preview.has_value(), c.x.has_value());
        if (!c.x || !opened.preview) continue;
        EXPECT_EQ(*opened.preview, (Rect{*c.x, bottom + c.mouse.y - 58, 360, 116}));
        EXPECT_EQ(opened.menuFrame, (Rect{c.menuX, bottom, 320, height}));
    }
    // Every monitor made was stopped once the menu closed.
    EXPECT_FALSE(made.empty());
    for (const auto &view : made) EXPECT_EQ(view->stopMonitoringCalls(), 1);
}

TEST_F(PreviewTest, MouseInPanelTakesOverFromTheTrackedMenuAndLeavingDismisses) {
    windows->menu = menuRect;
    appkit::setMouseLocation(insideMenu);
    scope.responder->deferMenus();
    bool interactiveWhileOpen = false;
    scope.responder->onMenu = [&](appkit::Menu &m) {
        m.highlightItem(itemA);
        clock->advance(0.85);
        pump([&] { return shown(); });
        if (!shown()) return m.cancelTracking();
        Rect panel = controller->trafficPreviewPanel()->frame();
        appkit::setMouseLocation({panel.midX(), panel.midY()});
        clock->advance(0.07);
        pump([&] { return controller->previewInteractive(); });
        interactiveWhileOpen = controller->previewInteractive();
        if (m.isTracking()) m.cancelTracking();
    };
    menu->popUp(nullptr, {0, 0}, nullptr);
    scope.responder->deferMenus(false);
    scope.responder->onMenu = nullptr;

    EXPECT_TRUE(interactiveWhileOpen);
    EXPECT_FALSE(menu->isTracking());
    EXPECT_FALSE(controller->trafficPreviewMenuVisible());
    ASSERT_TRUE(shown()) << "closing the menu keeps an interactive preview";
    EXPECT_EQ(controller->trafficPreviewPanel()->level(), appkit::WindowLevel::Floating);
    EXPECT_TRUE(controller->trafficPreviewMenuFrame().isEmpty());

    // Moving inside the panel keeps it; leaving it dismisses.
    Rect panel = controller->trafficPreviewPanel()->frame();
    appkit::setMouseLocation({panel.minX() + 3, panel.minY() + 3});
    appkit::Application::shared().sendEvent(appkit::Event::mouse(appkit::EventType::MouseMoved, {3, 3}));
    EXPECT_TRUE(shown());
    appkit::setMouseLocation({panel.maxX() + 40, panel.midY()});
    appkit::Application::shared().sendEvent(appkit::Event::mouse(appkit::EventType::MouseMoved, {0, 0}));
    EXPECT_FALSE(shown());
    EXPECT_FALSE(controller->previewInteractive());
    EXPECT_EQ(controller->trafficPreviewPanel()->level(), 102);
    for (const auto &view : made) EXPECT_EQ(view->stopMonitoringCalls(), 1);
}

TEST_F(PreviewTest, PinnedPanelsOnePerConnection) {
    showPreview(itemA, menuRect, insideMenu);
    ASSERT_TRUE(shown());
    Rect previewFrame = controller->trafficPreviewPanel()->frame();
    ASSERT_TRUE(controller->previewPinButton());
    EXPECT_EQ(controller->previewPinButton()->frame(), (Rect{previewFrame.width() - 26, 49, 18, 18}));
    controller->previewPinButton()->performClick();
    EXPECT_FALSE(shown());

    std::string key = QMSController::pinnedTrafficKeyForConnection(a);
    ASSERT_EQ(controller->pinnedTrafficPanels().count(key), 1u);
    auto panel = controller->pinnedTrafficPanels().at(key);
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(panel->title(), "alpha");
    EXPECT_EQ(panel->level(), appkit::WindowLevel::Floating);
    EXPECT_EQ(panel->contentView()->bounds().size, (appkit::Size{360, 132}));
    EXPECT_EQ(panel->frame().origin, previewFrame.origin);
    EXPECT_EQ(panel->contentMinSize(), (appkit::Size{220, 120}));
    auto monitor = std::dynamic_pointer_cast<QMSTrafficMonitorView>(panel->contentView()->subviews().at(0));
    ASSERT_TRUE(monitor);
    EXPECT_FALSE(monitor->isMenuPreview());
    EXPECT_TRUE(monitor->showsConnectionTitleInFullScreen);
    EXPECT_EQ(monitor->frame(), (Rect{8, 8, 344, 116}));

    // Double-clicks flip the detailed chart.
    monitor->doubleClickHandler();
    EXPECT_TRUE(monitor->expandedDisplay());
    EXPECT_TRUE(controller->pinnedTrafficExpanded().at(key));
    monitor->doubleClickHandler();
    EXPECT_FALSE(monitor->expandedDisplay());
    monitor->doubleClickHandler();

    // Pinning again only moves the panel, clamped to the visible frame.
    controller->pinTrafficForConnection(a, {1400, -50, 100, 100});
    EXPECT_EQ(controller->pinnedTrafficPanels().at(key), panel);
    EXPECT_EQ(panel->frame().minX(), 1440 - panel->frame().width());
    EXPECT_EQ(panel->frame().minY(), 0);
    EXPECT_EQ(controller->pinnedTrafficPanels().size(), 1u);

    // Closing forgets the panel and its expanded state: pinning again starts compact.
    panel->close();
    pump();
    EXPECT_TRUE(controller->pinnedTrafficPanels().empty());
    EXPECT_TRUE(controller->pinnedTrafficExpanded().empty());
    EXPECT_EQ(monitor->stopMonitoringCalls(), 1);
    controller->pinTrafficForConnection(a, {});
    auto again = controller->pinnedTrafficPanels().at(key);
    EXPECT_NE(again, panel);
    auto second = std::dynamic_pointer_cast<QMSTrafficMonitorView>(again->contentView()->subviews().at(0));
    EXPECT_FALSE(second->expandedDisplay());
    EXPECT_EQ(again->contentView()->bounds().width(), 220) << "an empty rectangle gives the least width";

    controller->pinTrafficForConnection(nullptr, menuRect);
    EXPECT_EQ(controller->pinnedTrafficPanels().size(), 1u);
    controller.reset();
    for (const auto &view : made) EXPECT_EQ(view->stopMonitoringCalls(), 1);
}

TEST_F(PreviewTest, PinnedKeysAndOrigins) {
    auto named = QMSConnection::makeRecord("named", ConnectionTypeLocalForward, {});
    named->setConfigForKey(ConnectionConfigKey::UUID, foundation::Value());
    auto bare = QMSConnection::makeRecord("", ConnectionTypeLocalForward, {});
    bare->setConfigForKey(ConnectionConfigKey::UUID, foundation::Value());
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<const void *>(bare.get()));
    EXPECT_EQ(QMSController::pinnedTrafficKeyForConnection(a), a->configForKey(ConnectionConfigKey::UUID).stringValue());
    EXPECT_FALSE(QMSController::pinnedTrafficKeyForConnection(a).empty());
    EXPECT_EQ(QMSController::pinnedTrafficKeyForConnection(named), "named");
    EXPECT_EQ(QMSController::pinnedTrafficKeyForConnection(bare), address);

    struct Case {
        Rect frame;
        appkit::Size size;
        Point expected;
    };
    appkit::setMouseLocation({100, 200});
    const Case cases[] = {
        {{500, 300, 360, 116}, {360, 160}, {500, 300}},      // takes the preview's place
        {{-50, -40, 100, 100}, {200, 160}, {0, 0}},          // raised to the visible frame
        {{1400, 860, 100, 100}, {200, 160}, {1240, 715}},    // lowered to fit
        {{100, 100, 10, 10}, {2000, 1000}, {-560, -125}},    // larger than the screen: right/top line up
        {{}, {200, 160}, {100, 200}},                        // no rectangle: the mouse
    };
    for (const auto &c : cases) EXPECT_EQ(controller->pinnedTrafficOriginNearFrame(c.frame, c.size), c.expected);
}

TEST_F(PreviewTest, MenuViewSearchIsBreadthFirst) {
    struct FakeMenuView : appkit::View {
        using appkit::View::View;
    };
    auto window = appkit::Window::make({100, 100, 400, 300}, appkit::WindowStyle::Borderless);
    window->setContentView(nullptr);
    EXPECT_TRUE(QMSMenuVisibleScreenRect(window.get()).isEmpty());
    window->setContentView(appkit::View::make({0, 0, 400, 300}));
    auto deep = appkit::View::make({0, 0, 300, 300});
    deep->addSubview(std::make_shared<FakeMenuView>(Rect{0, 0, 50, 50}));
    window->contentView()->addSubview(deep);
    window->contentView()->addSubview(std::make_shared<FakeMenuView>(Rect{10, 20, 120, 200}));
    EXPECT_EQ(QMSMenuVisibleScreenRect(window.get()), (Rect{110, 120, 120, 200}));
    EXPECT_TRUE(QMSMenuVisibleScreenRect(nullptr).isEmpty());
}

}  // namespace

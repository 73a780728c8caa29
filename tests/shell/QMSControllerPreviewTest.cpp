// The status menu's traffic preview and the pinned traffic panels: hover delay, placement beside
// the menu, take-over by the mouse, pinning and closing.

#include <unistd.h>

#include "QMSControllerTestSupport.h"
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
        QMSTrafficMonitorView::setFactory([this](const QMSConnection::Pointer &c, bool forMenu) {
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
        if (c.expected) EXPECT_EQ(controller->trafficPreviewPanel()->frame(), *c.expected);
        menu->highlightItem(other);
    }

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

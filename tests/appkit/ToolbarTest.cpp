// Toolbars on windows: the band under the title bar, its layout (flexible space, overflow),
// clicks that select tabs and send actions, and the band in snapshots.

#include <gtest/gtest.h>

#include "platform/appkit/CairoGraphicsContext.h"
#include "platform/appkit/Toolbar.h"
#include "platform/appkit/View.h"
#include "platform/appkit/Window.h"
#include "platform/appkit/WindowRenderer.h"
#include "support/AppKitDriver.h"

using namespace appkit;

namespace {

// Tabs after a flexible space, as the main window's tab bar has them; "off" is disabled.
class ToolbarTabs : public ToolbarDelegate {
public:
    std::vector<std::string> ids{kToolbarFlexibleSpaceItemIdentifier, "one", "two", "three", "off"};
    std::vector<std::string> clicked;
    std::shared_ptr<ToolbarItem> itemForItemIdentifier(Toolbar &, const std::string &id, bool) override {
        auto item = ToolbarItem::make(id);
        item->setLabel(id == "two" ? "Second" : id);
        item->setImage(Image::blank({32, 32}));
        item->setAction(Action("tab", [this, id](Object *) { clicked.push_back(id); }));
        item->setEnabled(id != "off");
        return item;
    }
    std::vector<std::string> defaultItemIdentifiers(Toolbar &) override { return ids; }
    std::vector<std::string> selectableItemIdentifiers(Toolbar &) override { return {"one", "two", "three", "off"}; }
};

struct ToolbarWindow {
    std::shared_ptr<ToolbarTabs> tabs = std::make_shared<ToolbarTabs>();
    std::shared_ptr<Toolbar> toolbar = std::make_shared<Toolbar>("Tabs");
    std::shared_ptr<Window> window;
    explicit ToolbarWindow(double width) {
        window = Window::make({100, 100, width, 200});
        window->setContentView(View::make());
        toolbar->setDelegate(tabs);
        window->setToolbar(toolbar);
        window->makeKeyAndOrderFront();
    }
    // The centre of an item in window coordinates (the band lies above the content).
    Point centreOf(const std::string &id) {
        for (auto &p : toolbar->layout(window->frame().width()).shown)
            if (p.item->itemIdentifier() == id)
                return {p.frame.midX(), window->contentRectForFrameRect(window->frame()).height() + window->toolbarHeight() - p.frame.midY()};
        ADD_FAILURE() << id << " is not shown";
        return {};
    }
};

}  // namespace

TEST(ToolbarTest, TheBandSitsUnderTheTitleBarAndTheContentKeepsItsSize) {
    appkit_test::AppKitScope scope;
    ToolbarWindow w(600);
    const double band = w.window->toolbarHeight();
    EXPECT_GT(band, 30);
    Rect content = w.window->contentRectForFrameRect(w.window->frame());
    EXPECT_EQ(content.size, (Size{600, 200}));
    EXPECT_DOUBLE_EQ(w.window->frame().height(), 200 + band + w.window->titlebarHeight());
    EXPECT_DOUBLE_EQ(w.window->frame().maxY(), 300 + w.window->titlebarHeight()) << "the top edge stays";
    EXPECT_DOUBLE_EQ(w.window->clientRectForFrameRect(w.window->frame()).height(), 200 + band);

    // The flexible space pushes the tabs to the right edge; the widest label widens its item.
    auto layout = w.toolbar->layout(600);
    ASSERT_EQ(layout.shown.size(), 5u);
    EXPECT_TRUE(layout.overflow.empty());
    EXPECT_NEAR(layout.shown.back().frame.maxX(), 600 - 8, 1);
    EXPECT_GT(layout.shown[2].frame.width(), layout.shown[1].frame.width());
    w.toolbar->itemWithIdentifier("one")->setPossibleLabels({"A much longer label"});
    EXPECT_GT(w.toolbar->layout(600).shown[1].frame.width(), layout.shown[2].frame.width());
}

TEST(ToolbarTest, ClicksSelectTabsAndSendActionsOnlyWhenPressedAndReleasedOnOneEnabledItem) {
    appkit_test::AppKitScope scope;
    ToolbarWindow w(600);
    appkit_test::clickAt(w.window, w.centreOf("two"));
    EXPECT_EQ(w.toolbar->selectedItemIdentifier(), "two");
    EXPECT_EQ(w.tabs->clicked, std::vector<std::string>{"two"});

    // Pressed on one item, released on another: nothing.
    Application::shared().sendEvent(Event::mouse(EventType::LeftMouseDown, w.centreOf("one"), w.window, 1));
    Application::shared().sendEvent(Event::mouse(EventType::LeftMouseUp, w.centreOf("three"), w.window, 1));
    // A disabled item neither selects nor acts.
    appkit_test::clickAt(w.window, w.centreOf("off"));
    EXPECT_EQ(w.toolbar->selectedItemIdentifier(), "two");
    EXPECT_EQ(w.tabs->clicked, std::vector<std::string>{"two"});

    // Just below the band the content takes the click, not the toolbar.
    double contentTop = w.window->contentRectForFrameRect(w.window->frame()).height();
    appkit_test::clickAt(w.window, {w.centreOf("one").x, contentTop - 1});
    EXPECT_EQ(w.tabs->clicked.size(), 1u);
}

TEST(ToolbarTest, ItemsThatDoNotFitAreOfferedByTheOverflowMenu) {
    appkit_test::AppKitScope scope;
    ToolbarWindow w(600);
    w.toolbar->itemWithIdentifier("one")->setVisibilityPriority(10);
    auto layout = w.toolbar->layout(150);
    ASSERT_FALSE(layout.overflowButton.isEmpty());
    ASSERT_FALSE(layout.overflow.empty());
    // The high-priority item stays; the overflow keeps toolbar order and every shown item fits.
    bool oneShown = false;
    for (auto &p : layout.shown) {
        oneShown = oneShown || p.item->itemIdentifier() == "one";
        EXPECT_LE(p.frame.maxX(), layout.overflowButton.minX() + 0.5);
    }
    EXPECT_TRUE(oneShown);
    EXPECT_EQ(layout.overflow.back()->itemIdentifier(), "off");
    EXPECT_EQ(layout.shown.size() + layout.overflow.size(), 5u) << "every item but the flexible space is shown or offered";

    // A click on the overflow button opens the menu; choosing an entry selects and acts.
    w.window->setFrame({100, 100, 150, w.window->frame().height()});
    scope.responder->chooseMenuItems({"three"});
    const double band = w.window->toolbarHeight(), contentHeight = w.window->contentRectForFrameRect(w.window->frame()).height();
    appkit_test::clickAt(w.window, {layout.overflowButton.midX(), contentHeight + band - layout.overflowButton.midY()});
    EXPECT_EQ(w.tabs->clicked, std::vector<std::string>{"three"});
    EXPECT_EQ(w.toolbar->selectedItemIdentifier(), "three");
}

TEST(ToolbarTest, SnapshotsDrawTheBandWithTheSelectedItemMarked) {
    appkit_test::AppKitScope scope;
    ToolbarWindow w(600);
    const int title = int(w.window->titlebarHeight()), band = int(w.window->toolbarHeight());
    auto render = [&] {
        Rect f = w.window->frame();
        auto ctx = std::make_unique<CairoGraphicsContext>(int(f.width()), int(f.height()));
        drawWindow(*w.window, *ctx);
        return ctx;
    };
    auto layout = w.toolbar->layout(600);
    Rect two = layout.shown[2].frame;
    // Just inside the selection mark, clear of the image and the label.
    Point probe{two.minX() + 4, title + two.minY() + 5};
    auto before = render();
    w.toolbar->setSelectedItemIdentifier("two");
    auto after = render();
    EXPECT_NE(before->pixel(int(probe.x), int(probe.y)), after->pixel(int(probe.x), int(probe.y)));
    // The band is in the title bar's colour down to its separator; the content starts below it.
    EXPECT_EQ(after->pixel(5, title + band / 2), after->pixel(5, title / 2));
    EXPECT_NE(after->pixel(5, title + band + 5), after->pixel(5, title + band / 2));
}

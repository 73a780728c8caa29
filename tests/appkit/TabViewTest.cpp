// A tab view with top tabs: the strip of tabs along its top, the selected page below it, and a
// click on a tab that selects its page.

#include <gtest/gtest.h>

#include "platform/appkit/Application.h"
#include "platform/appkit/CairoGraphicsContext.h"
#include "platform/appkit/ContainerViews.h"
#include "platform/appkit/Window.h"
#include "platform/appkit/WindowRenderer.h"
#include "support/AppKitDriver.h"

using namespace appkit;

namespace {

// Fixture: a 480 by 280 tab view at (10, 10) in a 500 by 300 window, with one page per tab. pages
// holds the page views in tab order, so a test can still compare a page that is not in the view
// hierarchy at that moment.
struct Tabs {
    std::shared_ptr<Window> window = Window::make({0, 0, 500, 300});
    std::shared_ptr<TabView> tabs = std::make_shared<TabView>(Rect{10, 10, 480, 280});
    std::vector<std::shared_ptr<View>> pages;
    Tabs() {
        window->setContentView(View::make({0, 0, 500, 300}));
        window->contentView()->addSubview(tabs);
        for (const char *label : {"Connection", "Options", "Advanced"}) {
            auto item = std::make_shared<TabViewItem>(label);
            item->setLabel(label);
            // The pages are made at 100 by 100, unlike the content area, so a page frame equal to
            // the content rect shows that the tab view resized it.
            pages.push_back(View::make({0, 0, 100, 100}));
            item->setView(pages.back());
            tabs->addTabViewItem(item);
        }
        window->makeKeyAndOrderFront();
    }
    // Takes a point in the tab view's own coordinates, converts it to window space (a null target
    // view) and sends mouse down and up through the application, so the click is routed to a view
    // as real input would be.
    void clickAt(Point inTabs) {
        const Point p = tabs->convertPointTo(inTabs, nullptr);
        Application::shared().sendEvent(Event::mouse(EventType::LeftMouseDown, p, window, 1));
        Application::shared().sendEvent(Event::mouse(EventType::LeftMouseUp, p, window, 1));
    }
};

TEST(TabViewTest, TabsSitAlongTheTopAndThePageBelowThem) {
    appkit_test::AppKitScope scope;
    Tabs t;
    const Rect content = t.tabs->contentRect();
    // No item has been selected by call: the first one added is the selected one, and its page is
    // already fitted.
    EXPECT_EQ(t.pages[0]->frame(), content);
    Rect previous;
    for (int i = 0; i < 3; ++i) {
        Rect tab = t.tabs->rectOfTabAt(i);
        ASSERT_FALSE(tab.isEmpty()) << i;
        // y grows upwards in the tab view, so "above the page" means a tab's lower edge is at or
        // over the content's maxY.
        EXPECT_GE(tab.minY(), content.maxY()) << "tab " << i << " overlaps the page";
        EXPECT_LE(tab.maxY(), t.tabs->bounds().height());
        if (i > 0) {
            // Neighbouring tabs share an edge with no gap. The first tab has no left neighbour, so
            // the comparison starts at index 1.
            EXPECT_DOUBLE_EQ(tab.minX(), previous.maxX());
        }
        previous = tab;
    }
    // An index one past the last tab gives an empty rectangle.
    EXPECT_TRUE(t.tabs->rectOfTabAt(3).isEmpty());
    // The strip is centred.
    EXPECT_NEAR(t.tabs->rectOfTabAt(0).minX(), t.tabs->bounds().width() - t.tabs->rectOfTabAt(2).maxX(), 1.0);

    // A new size keeps the page in the content area.
    t.tabs->setFrame({10, 10, 400, 250});
    // setFrame alone must refit the page, as no layout call comes between.
    EXPECT_EQ(t.pages[0]->frame(), t.tabs->contentRect());

    // Without tabs or border the whole of the bounds belongs to the page, and the tabs have no
    // place to be hit.
    t.tabs->setTabViewType(TabViewType::NoTabsNoBorder);
    EXPECT_EQ(t.tabs->contentRect(), t.tabs->bounds());
    EXPECT_TRUE(t.tabs->rectOfTabAt(0).isEmpty());
}

TEST(TabViewTest, AClickOnATabSelectsItsPage) {
    appkit_test::AppKitScope scope;
    Tabs t;
    int selections = 0;
    // Set after the fixture has added its items, so the count starts at zero whatever was selected
    // during set-up.
    t.tabs->onDidSelect = [&](TabView &, TabViewItem &) { ++selections; };
    const Rect third = t.tabs->rectOfTabAt(2);
    t.clickAt({third.midX(), third.midY()});
    EXPECT_EQ(t.tabs->indexOfSelectedTabViewItem(), 2);
    // The selected page is a direct subview of the tab view; the page it replaces is taken out of
    // the hierarchy, not hidden.
    EXPECT_EQ(t.pages[2]->superview(), t.tabs);
    EXPECT_EQ(t.pages[0]->superview(), nullptr);
    EXPECT_EQ(selections, 1);
    // A click in the page selects nothing.
    t.clickAt({t.tabs->contentRect().midX(), t.tabs->contentRect().midY()});
    EXPECT_EQ(t.tabs->indexOfSelectedTabViewItem(), 2);
    EXPECT_EQ(selections, 1);
}

TEST(TabViewTest, TheSelectedTabIsDrawnApart) {
    appkit_test::AppKitScope scope;
    Tabs t;
    const Rect frame = t.window->frame();
    // The context has the size of the window's frame, so one point is one pixel and a converted
    // point can be used as a pixel position.
    CairoGraphicsContext ctx(int(frame.width()), int(frame.height()));
    drawWindow(*t.window, ctx);
    // Window space has its origin at the bottom left of the frame; pixels count from the top.
    auto pixelAt = [&](Point inTabs) {
        const Point p = t.tabs->convertPointTo(inTabs, nullptr);
        // With a frame 300 high, a point at window y 280 is read from pixel row 20.
        return ctx.pixel(int(p.x), int(frame.height() - p.y));
    };
    const Rect first = t.tabs->rectOfTabAt(0), second = t.tabs->rectOfTabAt(1);
    // Both tabs are sampled at the same offset, 6 points from the left edge at mid-height, so only
    // their state can make the pixels differ.
    const uint32_t selected = pixelAt({first.minX() + 6, first.midY()});
    EXPECT_NE(selected, pixelAt({second.minX() + 6, second.midY()}));
    t.tabs->selectTabViewItemAt(1);
    drawWindow(*t.window, ctx);
    // The look belongs to the selection, not to the position: the second tab now has the very
    // colour the first had.
    EXPECT_EQ(pixelAt({second.minX() + 6, second.midY()}), selected);
}

}  // namespace

TEST(TabViewTest, ItemsFoundByTheObjectTheyStandFor) {
    struct Owner : Object {};
    Tabs t;
    // Both objects are empty and of the same type, so the lookup can tell them apart by address
    // alone.
    std::shared_ptr<Object> owner = std::make_shared<Owner>(), other = std::make_shared<Owner>();
    t.tabs->tabViewItems()[2]->setIdentifierObject(owner);
    t.tabs->tabViewItems()[1]->setIdentifierObject(other);
    EXPECT_EQ(t.tabs->indexOfTabViewItemWithIdentifierObject(owner.get()), 2);
    EXPECT_EQ(t.tabs->indexOfTabViewItemWithIdentifierObject(other.get()), 1);
    // Item 0 has no object, yet null must not match it.
    EXPECT_EQ(t.tabs->indexOfTabViewItemWithIdentifierObject(nullptr), -1);
    // The item keeps its object alive, and moving the item keeps the lookup right.
    std::weak_ptr<Object> weakOwner = owner;
    // Drops the test's own reference; from here the item is the only owner.
    owner.reset();
    ASSERT_FALSE(weakOwner.expired());
    // This copy keeps the item, and through it the object, alive between the removal and the
    // insertion.
    auto item = t.tabs->tabViewItems()[2];
    t.tabs->removeTabViewItem(item);
    t.tabs->insertTabViewItem(item, 0);
    EXPECT_EQ(t.tabs->indexOfTabViewItemWithIdentifierObject(weakOwner.lock().get()), 0);
    // The temporary lives to the end of the statement, so its address cannot be that of either
    // stored object.
    EXPECT_EQ(t.tabs->indexOfTabViewItemWithIdentifierObject(std::make_shared<Owner>().get()), -1);
}

TEST(TabViewTest, APageWithConstraintsInsideFollowsATabViewThatConstraintsSize) {
    appkit_test::AppKitScope scope;
    auto window = Window::make({0, 0, 600, 400});
    auto content = View::make({0, 0, 600, 400});
    window->setContentView(content);
    auto tabs = std::make_shared<TabView>(Rect{0, 0, 100, 100});
    tabs->setTabViewType(TabViewType::NoTabsNoBorder);
    // Keeps the 100 by 100 starting frame from becoming constraints of its own, which would
    // conflict with the four edges below.
    tabs->setTranslatesAutoresizingMaskIntoConstraints(false);
    content->addSubview(tabs);
    // Trailing and bottom offsets are negative because they are measured from the content's far
    // edges inwards.
    LayoutConstraint::activate({tabs->leadingAnchor().constraintEqualTo(content->leadingAnchor(), 10),
                                tabs->trailingAnchor().constraintEqualTo(content->trailingAnchor(), -10),
                                tabs->topAnchor().constraintEqualTo(content->topAnchor(), 10),
                                tabs->bottomAnchor().constraintEqualTo(content->bottomAnchor(), -10)});
    // A page made at a size of its own (wider than the tab view) whose content is laid out by
    // constraints, added after the tab view was laid out once.
    window->makeKeyAndOrderFront();
    content->layoutSubtreeIfNeeded();
    auto page = View::make({0, 0, 980, 650});
    auto inner = View::make();
    inner->setTranslatesAutoresizingMaskIntoConstraints(false);
    page->addSubview(inner);
    LayoutConstraint::activate({inner->leadingAnchor().constraintEqualTo(page->leadingAnchor(), 14),
                                inner->trailingAnchor().constraintEqualTo(page->trailingAnchor(), -14),
                                inner->topAnchor().constraintEqualTo(page->topAnchor(), 14),
                                inner->bottomAnchor().constraintEqualTo(page->bottomAnchor(), -14)});
    auto item = std::make_shared<TabViewItem>("page");
    item->setView(page);
    tabs->addTabViewItem(item);
    // The size first stays, then grows, then shrinks below the start, so a page that only follows
    // in one direction fails.
    for (Size size : {Size{600, 400}, Size{900, 700}, Size{500, 300}}) {
        window->setContentSize(size);
        content->layoutSubtreeIfNeeded();
        // 10 points are lost on each side: 600 by 400 leaves 580 by 380.
        EXPECT_EQ(tabs->frame(), (Rect{10, 10, size.width - 20, size.height - 20})) << size.width;
        EXPECT_EQ(page->frame(), tabs->contentRect()) << size.width;
        // The inner view loses 14 more on each side: 600 - 20 - 28 = 552.
        EXPECT_EQ(inner->frame().width(), size.width - 20 - 28) << size.width;
    }
}

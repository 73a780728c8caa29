// Split views as the user drags their dividers: the delegate's limits, collapsing only the pane
// the delegate allows, and a pane that is dragged open again.

#include <gtest/gtest.h>

#include "platform/appkit/ContainerViews.h"
#include "support/AppKitDriver.h"

using namespace appkit;

namespace {

struct Split {
    std::shared_ptr<SplitView> split = std::make_shared<SplitView>(Rect{0, 0, 400, 300});
    std::shared_ptr<View> first = std::make_shared<View>(Rect{0, 0, 400, 200});
    std::shared_ptr<View> second = std::make_shared<View>(Rect{0, 201, 400, 99});
    int resizes = 0;
    Split() {
        split->addSubview(first);
        split->addSubview(second);
        split->adjustSubviews();
        split->onDidResizeSubviews = [this](SplitView &) { ++resizes; };
        // The first pane keeps at least 100 points, the second at least 50.
        split->constrainMinCoordinate = [](SplitView &, double proposed, int) { return std::max(proposed, 100.0); };
        split->constrainMaxCoordinate = [](SplitView &s, double, int) { return s.bounds().height() - 50; };
        split->canCollapseSubview = [this](SplitView &, View &pane) { return &pane == second.get(); };
    }
};

TEST(SplitViewLimitsTest, DragsKeepToTheDelegateLimitsAndCollapseOnlyTheAllowedPane) {
    Split s;
    ASSERT_DOUBLE_EQ(s.first->frame().minY(), 0);  // stacked panes run from the top
    struct Case {
        double drag;
        double firstHeight;
        bool secondHidden;
    } cases[] = {
        {150, 150, false},  // inside the limits
        {20, 100, false},   // above the minimum: the first pane may not collapse
        {260, 250, false},  // just past the maximum: held there
        {294, 299, true},   // more than half way past it: the second pane collapses
        {180, 180, false},  // dragged open again
    };
    for (const auto &c : cases) {
        s.split->dragDivider(0, c.drag);
        EXPECT_DOUBLE_EQ(s.first->frame().height(), c.firstHeight) << c.drag;
        EXPECT_EQ(s.second->isHidden(), c.secondHidden) << c.drag;
        EXPECT_EQ(s.split->isSubviewCollapsed(*s.second), c.secondHidden);
    }
    EXPECT_EQ(s.resizes, 5);
    // A programmatic position is the caller's: no limit applies.
    s.split->setPosition(40, 0);
    EXPECT_DOUBLE_EQ(s.first->frame().height(), 40);
}

TEST(SplitViewLimitsTest, TheMouseDragsTheDividerItPressed) {
    appkit_test::AppKitScope scope;
    Split s;
    auto window = Window::make({0, 0, 400, 300});
    window->setContentView(s.split);
    // The divider sits under the first pane (200 points from the top, window y 100).
    EXPECT_EQ(s.split->dividerAtPoint({10, 200}), 0);
    EXPECT_EQ(s.split->dividerAtPoint({10, 100}), -1);
    auto &app = Application::shared();
    app.sendEvent(Event::mouse(EventType::LeftMouseDown, {10, 100}, window, 1));
    app.sendEvent(Event::mouse(EventType::LeftMouseDragged, {10, 280}, window, 1));
    EXPECT_DOUBLE_EQ(s.first->frame().height(), 100);  // window y 280 is 20 from the top: held at the minimum
    app.sendEvent(Event::mouse(EventType::LeftMouseDragged, {10, 150}, window, 1));
    app.sendEvent(Event::mouse(EventType::LeftMouseUp, {10, 150}, window, 1));
    EXPECT_DOUBLE_EQ(s.first->frame().height(), 150);
    // A press away from the divider drags nothing.
    app.sendEvent(Event::mouse(EventType::LeftMouseDown, {10, 250}, window, 1));
    app.sendEvent(Event::mouse(EventType::LeftMouseDragged, {10, 20}, window, 1));
    app.sendEvent(Event::mouse(EventType::LeftMouseUp, {10, 20}, window, 1));
    EXPECT_DOUBLE_EQ(s.first->frame().height(), 150);
}

}  // namespace

namespace {

TEST(SplitViewLimitsTest, AResizeGoesToTheFirstPane) {
    Split s;
    s.split->setFrameSize({500, 400});
    EXPECT_EQ(s.first->frame(), (Rect{0, 0, 500, 300}));
    EXPECT_EQ(s.second->frame(), (Rect{0, 301, 500, 99}));
    s.split->setFrameSize({300, 50});
    EXPECT_EQ(s.first->frame().height(), 0);
    EXPECT_EQ(s.second->frame().height(), 49);
}

}  // namespace

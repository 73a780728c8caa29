// Split views as the user drags their dividers: the delegate's limits, collapsing only the pane
// the delegate allows, and a pane that is dragged open again.

#include <gtest/gtest.h>

#include "platform/appkit/Constraint.h"
#include "platform/appkit/ContainerViews.h"
#include "platform/appkit/Window.h"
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

// Constrains a view to the edges of the pane that holds it.
void pinToEdges(View &view, View &pane) {
    LayoutConstraint::activate({view.leadingAnchor().constraintEqualTo(pane.leadingAnchor()),
                                view.trailingAnchor().constraintEqualTo(pane.trailingAnchor()),
                                view.topAnchor().constraintEqualTo(pane.topAnchor()),
                                view.bottomAnchor().constraintEqualTo(pane.bottomAnchor())});
}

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

TEST(SplitViewLimitsTest, AResizeGoesToTheFirstPane) {
    Split s;
    s.split->setFrameSize({500, 400});
    EXPECT_EQ(s.first->frame(), (Rect{0, 0, 500, 300}));
    EXPECT_EQ(s.second->frame(), (Rect{0, 301, 500, 99}));
    s.split->setFrameSize({300, 50});
    EXPECT_EQ(s.first->frame().height(), 0);
    EXPECT_EQ(s.second->frame().height(), 49);
}

// A split view sized by constraints in a window: a layout pass gives the change to the first pane
// as the split view's own resizing does, in both directions, with panes that hold constrained views.
TEST(SplitViewLimitsTest, ALayoutPassResizesThePanesAsTheSplitViewDoes) {
    appkit_test::AppKitScope scope;
    auto window = Window::make({0, 0, 600, 400});
    auto content = View::make({0, 0, 600, 400});
    window->setContentView(content);
    auto columns = std::make_shared<SplitView>(Rect{0, 0, 952, 622});
    columns->setVertical(true);
    columns->setTranslatesAutoresizingMaskIntoConstraints(false);
    content->addSubview(columns);
    LayoutConstraint::activate({columns->leadingAnchor().constraintEqualTo(content->leadingAnchor(), 14),
                                columns->trailingAnchor().constraintEqualTo(content->trailingAnchor(), -14),
                                columns->topAnchor().constraintEqualTo(content->topAnchor(), 14),
                                columns->bottomAnchor().constraintEqualTo(content->bottomAnchor(), -14)});
    // Left: a horizontal split (rows); right: a pane whose content is constrained to it.
    auto rows = std::make_shared<SplitView>(Rect{0, 0, 474, 622});
    auto top = View::make({0, 0, 474, 457}), bottom = View::make({0, 458, 474, 164});
    rows->addSubview(top);
    rows->addSubview(bottom);
    auto right = View::make({475, 0, 477, 622});
    auto inner = View::make();
    inner->setTranslatesAutoresizingMaskIntoConstraints(false);
    right->addSubview(inner);
    pinToEdges(*inner, *right);
    columns->addSubview(rows);
    columns->addSubview(right);
    window->makeKeyAndOrderFront();
    for (Size size : {Size{600, 400}, Size{1200, 800}, Size{700, 500}}) {
        window->setContentSize(size);
        content->layoutSubtreeIfNeeded();
        const double width = size.width - 28, height = size.height - 28;
        ASSERT_EQ(columns->frame().size, (Size{width, height})) << size.width;
        // The right pane keeps its width and ends at the split view's end; the left takes the rest.
        EXPECT_EQ(right->frame(), (Rect{width - 477, 0, 477, height})) << size.width;
        EXPECT_EQ(rows->frame(), (Rect{0, 0, width - 478, height})) << size.width;
        EXPECT_EQ(inner->frame(), right->bounds()) << size.width;
        // In the rows, the bottom pane keeps its height and the top one takes the rest.
        EXPECT_EQ(bottom->frame(), (Rect{0, height - 164, width - 478, 164})) << size.width;
        EXPECT_EQ(top->frame(), (Rect{0, 0, width - 478, height - 165})) << size.width;
    }
}

// Panes that carry masks along the split share a change as their masks say, in the split view's
// own resizing and in a layout pass alike.
TEST(SplitViewLimitsTest, PanesWithMasksShareTheChange) {
    appkit_test::AppKitScope scope;
    auto split = std::make_shared<SplitView>(Rect{0, 0, 951, 400});
    split->setVertical(true);
    auto left = View::make({0, 0, 475, 400}), right = View::make({476, 0, 475, 400});
    left->setAutoresizingMask(Autoresizing::WidthSizable | Autoresizing::MaxXMargin | Autoresizing::HeightSizable);
    right->setAutoresizingMask(Autoresizing::MinXMargin | Autoresizing::WidthSizable | Autoresizing::HeightSizable);
    split->addSubview(left);
    split->addSubview(right);
    split->setFrameSize({751, 300});
    EXPECT_EQ(left->frame(), (Rect{0, 0, 375, 300}));
    EXPECT_EQ(right->frame(), (Rect{376, 0, 375, 300}));

    // The right pane holds a constrained view, so a layout pass places it.
    auto inner = View::make();
    inner->setTranslatesAutoresizingMaskIntoConstraints(false);
    right->addSubview(inner);
    pinToEdges(*inner, *right);
    auto window = Window::make({0, 0, 751, 300});
    auto content = View::make({0, 0, 751, 300});
    window->setContentView(content);
    split->setTranslatesAutoresizingMaskIntoConstraints(false);
    content->addSubview(split);
    LayoutConstraint::activate({split->leadingAnchor().constraintEqualTo(content->leadingAnchor()),
                                split->trailingAnchor().constraintEqualTo(content->trailingAnchor()),
                                split->topAnchor().constraintEqualTo(content->topAnchor()),
                                split->bottomAnchor().constraintEqualTo(content->bottomAnchor())});
    window->makeKeyAndOrderFront();
    for (double width : {751.0, 551.0, 1151.0}) {
        window->setContentSize({width, 300});
        content->layoutSubtreeIfNeeded();
        const double half = (width - 1) / 2;
        EXPECT_EQ(left->frame(), (Rect{0, 0, half, 300})) << width;
        EXPECT_EQ(right->frame(), (Rect{half + 1, 0, half, 300})) << width;
        EXPECT_EQ(inner->frame(), right->bounds()) << width;
    }
}

}  // namespace

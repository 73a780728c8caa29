// The console tab strip: drops go to the pane, the selected tab's bar, the hover disc.

#include <gtest/gtest.h>

#include <memory>

#include "ViewTestSupport.h"
#include "connections/QMSEmbeddedConsoleTabViews.h"
#include "platform/appkit/AnimationContext.h"
#include "platform/appkit/Application.h"
#include "platform/appkit/Pasteboard.h"
#include "support/AppKitDriver.h"

using namespace appkit;
using viewtest::expectRect;

namespace {

// Accepts tabs of the strip, as the pane does, and counts what it was asked.
class RecordingDropTarget : public QMSEmbeddedTabDropTarget {
public:
    // Each callback bumps its counter before it answers, so a test can tell a refused drag from
    // one that was never delivered.
    int entered = 0, updated = 0, prepared = 0, performed = 0;
    unsigned draggingEntered(DraggingInfo &info) override { return ++entered, answer(info); }
    unsigned draggingUpdated(DraggingInfo &info) override { return ++updated, answer(info); }
    bool prepareForDragOperation(DraggingInfo &) override { return ++prepared, true; }
    bool performDragOperation(DraggingInfo &) override { return ++performed, true; }

private:
    // Entering and updating share this answer, so the target can't change its mind during a drag.
    // Only the type on the pasteboard matters, not the string stored under it.
    static unsigned answer(DraggingInfo &info) {
        return info.pasteboard->availableTypeFrom({QMSEmbeddedTabPasteboardType}) ? DragOperation::Move : DragOperation::None;
    }
};

// A uniquely named pasteboard for each drag keeps one drag's contents from showing up in the next.
std::shared_ptr<Pasteboard> tabPasteboard() {
    auto pb = Pasteboard::withUniqueName();
    pb->setString("tab-1", QMSEmbeddedTabPasteboardType);
    return pb;
}

TEST(QMSEmbeddedConsoleTabStripTest, DropsGoToTheTargetAndWithoutOneAreRefused) {
    appkit_test::AppKitScope scope;
    auto strip = std::make_shared<QMSEmbeddedConsoleTabStripView>(Rect{0, 0, 300, 28});
    // The strip registers for the tab type alone, which is why the plain text drag further down
    // never gets as far as the target.
    EXPECT_EQ(strip->registeredDraggedTypes(), (std::vector<std::string>{QMSEmbeddedTabPasteboardType}));
    auto refused = appkit_test::dragOnto(*strip, tabPasteboard());
    EXPECT_EQ(refused.operation, DragOperation::None);
    EXPECT_FALSE(refused.performed);
    // Calling the last two steps directly shows that the strip itself refuses without a target,
    // however the drag helper orders its calls.
    DraggingInfo info;
    info.pasteboard = tabPasteboard();
    EXPECT_FALSE(strip->prepareForDragOperation(info));
    EXPECT_FALSE(strip->performDragOperation(info));

    auto target = std::make_shared<RecordingDropTarget>();
    strip->setDropTarget(target);
    auto moved = appkit_test::dragOnto(*strip, tabPasteboard());
    EXPECT_EQ(moved.operation, DragOperation::Move);
    EXPECT_TRUE(moved.performed);
    EXPECT_EQ(target->performed, 1);

    // Anything else never reaches the strip.
    auto text = Pasteboard::withUniqueName();
    text->setString("hello");
    EXPECT_FALSE(appkit_test::dragOnto(*strip, text).performed);
    // Still 1 from the tab drag above: the text drag added no call.
    EXPECT_EQ(target->entered, 1);

    // The strip holds its target weakly: once it is gone drops are refused again.
    target.reset();
    EXPECT_FALSE(appkit_test::dragOnto(*strip, tabPasteboard()).performed);
}

TEST(QMSEmbeddedConsoleTabBackgroundTest, SelectionBarIsFourDevicePixels) {
    appkit_test::AppKitScope scope;
    auto background = std::make_shared<QMSEmbeddedConsoleTabBackgroundView>(Rect{0, 0, 120, 28});
    // Gives the height of the selection bar, or -1 unless exactly two fills were recorded. The bar
    // is the second fill, so it is drawn over the first.
    auto bar = [&]() -> double {
        auto ops = viewtest::fills(viewtest::record([&] { background->drawRect(background->bounds()); }));
        if (ops.size() != 2) return -1;
        EXPECT_EQ(ops[1].path.shapeRect().minY(), 0);  // the bottom edge of the unflipped view
        return ops[1].path.shapeRect().height();
    };
    EXPECT_EQ(bar(), -1);  // not selected: nothing drawn
    background->setSelected(true);
    EXPECT_EQ(bar(), 4);  // no window
    {
        // The bar is four device pixels, so at scale 2 its height is 4 / 2 = 2 points. The scale
        // is declared before the window and therefore outlives it.
        viewtest::ScreenScale retina(2);
        auto window = viewtest::windowWith(background);
        EXPECT_EQ(bar(), 2);
        // Takes the view out of this window while the window still exists, so that it can go into
        // the next one with a different scale.
        background->removeFromSuperview();
    }
    viewtest::ScreenScale plain(1);
    auto window = viewtest::windowWith(background);
    // At scale 1 the same four pixels are 4 / 1 = 4 points, the height also used when there is no
    // window to ask.
    EXPECT_EQ(bar(), 4);
}

TEST(QMSEmbeddedConsoleTabViewsTest, SeparatorDiscAndDraggableButton) {
    auto separator = std::make_shared<QMSEmbeddedConsoleTabSeparatorView>(Rect{0, 0, 1, 20});
    auto ops = viewtest::fills(viewtest::record([&] { separator->drawRect(separator->bounds()); }));
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_NEAR(ops[0].state.fill.alpha, 0.12, 1e-9);

    auto disc = std::make_shared<QMSEmbeddedTabHoverBackground>(Rect{0, 0, 16, 16});
    ops = viewtest::fills(viewtest::record([&] { disc->drawRect(disc->bounds()); }));
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].path.shape(), BezierPath::Shape::Oval);
    EXPECT_NEAR(ops[0].state.fill.alpha, 0.09, 1e-9);

    auto tab = std::make_shared<QMSDraggableTabButton>(Rect{0, 0, 90, 24});
    tab->resetCursorRects();
    // One cursor rect over the whole bounds: the open hand shows anywhere on the tab, not just
    // over its title.
    EXPECT_EQ(tab->cursorRects(), (std::vector<CursorRect>{{tab->bounds(), Cursor::OpenHand}}));
}

// The disc and the button are separate sibling views with the same frame, so the button's hover
// has to reach the disc through setHoverBackground. The scope is the first member: it is set up
// before the window and views and torn down after them.
class CloseButtonHoverTest : public ::testing::Test {
protected:
    void SetUp() override {
        window = Window::make({100, 100, 300, 60});
        window->setContentView(View::make({0, 0, 300, 60}));
        // Starts invisible, so an alpha of 1 later can only come from the hover.
        disc->setAlphaValue(0);
        window->contentView()->addSubview(disc);
        close->setHoverBackground(disc);
        // Added after the disc, which puts the button in front of it at the same place.
        window->contentView()->addSubview(close);
    }
    appkit_test::AppKitScope scope;
    std::shared_ptr<Window> window;
    std::shared_ptr<QMSEmbeddedTabHoverBackground> disc = std::make_shared<QMSEmbeddedTabHoverBackground>(Rect{200, 20, 16, 16});
    std::shared_ptr<QMSEmbeddedTabCloseButton> close = std::make_shared<QMSEmbeddedTabCloseButton>(Rect{200, 20, 16, 16});
};

TEST_F(CloseButtonHoverTest, DiscFadesInAndOutInTheKeyWindow) {
    // The area is already there after SetUp, without an explicit update. This must be an ASSERT
    // because the pointer is dereferenced below.
    ASSERT_TRUE(close->hoverTrackingArea());
    EXPECT_EQ(close->trackingAreas().size(), 1u);
    EXPECT_EQ(close->hoverTrackingArea()->options,
              TrackingOption::MouseEnteredAndExited | TrackingOption::ActiveInKeyWindow | TrackingOption::InVisibleRect);
    // A new pass replaces the area instead of adding one.
    close->updateTrackingAreas();
    EXPECT_EQ(close->trackingAreas().size(), 1u);

    window->makeKeyAndOrderFront();
    // The group count is shared by the whole process, so the test compares against its value just
    // before the hover.
    int groups = AnimationContext::groupCount();
    ASSERT_TRUE(appkit_test::hover(*close));
    EXPECT_EQ(disc->alphaValue(), 1);
    EXPECT_EQ(AnimationContext::groupCount(), groups + 1);
    // The point lies outside the button's rect, which spans 200 to 216 by 20 to 36, so the move
    // counts as leaving.
    appkit_test::moveMouse(window, {10, 10});
    EXPECT_EQ(disc->alphaValue(), 0);
}

TEST_F(CloseButtonHoverTest, NoFadeOutsideTheKeyWindow) {
    auto other = Window::make({500, 100, 200, 100});
    // Making another window key and then only ordering this one front leaves it visible but not
    // key, the one condition under test.
    other->makeKeyAndOrderFront();
    window->orderFront();
    ASSERT_FALSE(window->isKeyWindow());
    // The result of the hover isn't checked, since the tracking area is active only in the key
    // window; what counts is that the disc stays hidden.
    appkit_test::hover(*close);
    EXPECT_EQ(disc->alphaValue(), 0);
}

}  // namespace

// Scrollers as a user meets them: a knob as long as the visible share, dragged by the pointer,
// the slot paging on a click, hidden while the content fits, and no unpainted (black) area.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/appkit/CairoGraphicsContext.h"
#include "platform/appkit/ContainerViews.h"
#include "platform/appkit/TextView.h"
#include "platform/appkit/WindowRenderer.h"
#include "support/AppKitDriver.h"

using namespace appkit;

namespace {

// A document that draws nothing of its own, flipped like a table.
class Page : public View {
public:
    using View::View;
    bool isFlipped() const override { return true; }
};

struct ScrollCase {
    ScrollerStyle style;
    const char *name;
};

class ScrollerTest : public ::testing::TestWithParam<ScrollCase> {
protected:
    // A 300 x 200 window whose scroll view shows a document of the given height.
    void build(double documentHeight) {
        window = Window::make({100, 100, 300, 200}, WindowStyle::Titled);
        window->setContentView(View::make({0, 0, 300, 200}));
        scroll = ScrollView::make({0, 0, 300, 200});
        window->contentView()->addSubview(scroll);
        scroll->setHasVerticalScroller(true);
        scroll->setAutohidesScrollers(true);
        scroll->setScrollerStyle(GetParam().style);
        document = std::make_shared<Page>(Rect{0, 0, 285, documentHeight});
        scroll->setDocumentView(document);
        scroll->tile();
    }
    double scrolledY() const { return scroll->contentView()->bounds().minY(); }
    // A point of the vertical scroller (its own coordinates) in screen coordinates.
    Point onScreen(Point inScroller) const {
        return window->convertPointToScreen(scroll->verticalScroller()->convertPointTo(inScroller, nullptr));
    }

    std::shared_ptr<Window> window;
    std::shared_ptr<ScrollView> scroll;
    std::shared_ptr<View> document;
};

TEST_P(ScrollerTest, KnobShowsTheVisibleShareAndFollowsThePointer) {
    build(800);
    auto scroller = scroll->verticalScroller();
    ASSERT_TRUE(scroller);
    EXPECT_FALSE(scroller->isHidden());
    const Rect slot = scroller->rectForPart(ScrollerPart::KnobSlot);
    Rect knob = scroller->rectForPart(ScrollerPart::Knob);
    // 200 of 800 points are visible: the knob is a quarter of the slot, at the top.
    EXPECT_NEAR(knob.height(), slot.height() / 4, 1);
    EXPECT_NEAR(knob.minY(), slot.minY(), 0.5);

    // Dragging the knob halfway down its travel shows the middle of the document.
    const double travel = slot.height() - knob.height();
    appkit_test::dragMouse(window, onScreen({knob.midX(), knob.midY()}),
                           {onScreen({knob.midX(), knob.midY() + travel / 4}), onScreen({knob.midX(), knob.midY() + travel / 2})});
    EXPECT_NEAR(scrolledY(), 300, 2);
    EXPECT_NEAR(scroller->doubleValue(), 0.5, 0.01);
    EXPECT_FALSE(scroller->isHighlighted());
    knob = scroller->rectForPart(ScrollerPart::Knob);
    EXPECT_NEAR(knob.minY(), slot.minY() + travel / 2, 1);

    // A click in the slot below the knob pages down, one above it pages back up.
    appkit_test::dragMouse(window, onScreen({knob.midX(), slot.maxY() - 2}), {});
    EXPECT_GT(scrolledY(), 300 + 150);
    const double afterPage = scrolledY();
    knob = scroller->rectForPart(ScrollerPart::Knob);
    appkit_test::dragMouse(window, onScreen({knob.midX(), slot.minY() + 2}), {});
    EXPECT_LT(scrolledY(), afterPage - 150);

    // Dragged past the end, the document stops at its bottom.
    knob = scroller->rectForPart(ScrollerPart::Knob);
    appkit_test::dragMouse(window, onScreen({knob.midX(), knob.midY()}), {onScreen({knob.midX(), slot.maxY() + 300})});
    EXPECT_NEAR(scrolledY(), 600, 0.5);
}

TEST_P(ScrollerTest, ContentThatFitsHidesTheScrollerAndLeavesNoBlackPixel) {
    build(120);
    EXPECT_TRUE(scroll->verticalScroller()->isHidden());
    // The clip view takes the whole width once the scroller is gone.
    EXPECT_EQ(scroll->contentView()->frame().width(), 300);
    // Growing the document brings the scroller back.
    document->setFrameSize({285, 900});
    scroll->tile();
    EXPECT_FALSE(scroll->verticalScroller()->isHidden());

    document->setFrameSize({285, 120});
    scroll->tile();
    scroll->setDrawsBackground(false);
    prepareWindowForDrawing(*window);
    const Rect frame = window->frame();
    CairoGraphicsContext context(int(frame.width()), int(frame.height()));
    drawWindow(*window, context);
    for (int y = 0; y < context.height(); ++y)
        for (int x = 0; x < context.width(); ++x)
            ASSERT_NE(context.pixel(x, y) & 0xffffff, 0u) << "black at " << x << "," << y;
}

// An autohiding scroller follows the need for it, and between its changes stays as its owner put
// it: one hidden while nobody scrolls (as a hover scroll view does) is not brought back by the
// layouts that follow, only by more content or by its owner.
TEST_P(ScrollerTest, AScrollerItsOwnerHidStaysHiddenUntilTheNeedForItBeginsAgain) {
    build(800);
    auto scroller = scroll->verticalScroller();
    ASSERT_FALSE(scroller->isHidden());
    scroller->setHidden(true);
    scroll->tile();
    EXPECT_TRUE(scroller->isHidden()) << "a layout brought it back";
    scroller->setHidden(false);
    scroll->tile();
    EXPECT_FALSE(scroller->isHidden());

    scroller->setHidden(true);
    document->setFrameSize({285, 120});  // fits: hidden
    scroll->tile();
    EXPECT_TRUE(scroller->isHidden());
    document->setFrameSize({285, 900});  // needed again: shown
    scroll->tile();
    EXPECT_FALSE(scroller->isHidden());
}

// Drawing lays the scroll view out again; a window drawn again with nothing changed reports no
// change of any of its objects, so the display has nothing to draw again for it (its scrollers
// told their unchanged knob kept it drawing every pass while anything else was shown).
TEST_P(ScrollerTest, DrawingAgainWithNothingChangedChangesNothing) {
    build(800);
    const Rect frame = window->frame();
    CairoGraphicsContext context(int(frame.width()), int(frame.height()));
    drawWindow(*window, context);
    struct Recorder : ChangeObserver {
        std::vector<std::string> changes;
        void objectDidChange(Object &object, std::string_view property) override {
            changes.push_back(object.className() + "." + std::string(property));
        }
    } recorder;
    addChangeObserver(&recorder);
    drawWindow(*window, context);
    scroll->tile();
    removeChangeObserver(&recorder);
    EXPECT_TRUE(recorder.changes.empty()) << ::testing::PrintToString(recorder.changes);
}

// A short text in a scroll view that grows later (a layout gives it more room): the text view
// still fills the room, so its empty part takes clicks and its focus ring goes round all of it.
TEST(ScrollViewTextTest, ATextViewFillsItsScrollViewWhenTheScrollViewGrows) {
    auto scroll = ScrollView::make({0, 0, 300, 60});
    auto text = TextView::make({0, 0, 300, 60});
    text->setString("*.corp.example");
    scroll->setDocumentView(text);
    scroll->tile();
    EXPECT_NEAR(text->frame().height(), 60, 0.5);
    scroll->setFrameSize({300, 180});
    scroll->tile();
    EXPECT_NEAR(text->frame().height(), scroll->contentView()->bounds().height(), 0.5);
    scroll->setFrameSize({300, 90});
    scroll->tile();
    EXPECT_NEAR(text->frame().height(), scroll->contentView()->bounds().height(), 0.5) << "and follows it back";
}

INSTANTIATE_TEST_SUITE_P(Styles, ScrollerTest,
                         ::testing::Values(ScrollCase{ScrollerStyle::Legacy, "Legacy"}, ScrollCase{ScrollerStyle::Overlay, "Overlay"}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace

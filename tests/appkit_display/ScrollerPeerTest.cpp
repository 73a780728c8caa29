// Scrollers on a real X server: the knob of a long document is drawn, the pointer drags it
// (xdotool) and the document follows, and a window whose content fits shows no black area.

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "DisplayTestSupport.h"
#include "platform/appkit/ContainerViews.h"
#include "platform/appkit/TextView.h"

using namespace appkit;
using namespace displaytest;

namespace {

std::string scratch(const std::string &name) {
    return (std::filesystem::temp_directory_path() / ("tallowgate-scroller-" + std::to_string(::getpid()) + "-" + name)).string();
}

// A document as tall as asked, flipped like a table, drawing nothing of its own.
class Page : public View {
public:
    using View::View;
    bool isFlipped() const override { return true; }
};

class ScrollerPeerTest : public DisplayFixture {
protected:
    // A 320 x 200 window filled by a scroll view with a legacy, autohiding vertical scroller.
    std::shared_ptr<ScrollView> makeWindow(double documentHeight, const std::string &title) {
        window = Window::make({80, 300, 320, 200}, WindowStyle::Titled | WindowStyle::Closable);
        window->setTitle(title);
        window->setContentView(View::make({0, 0, 320, 200}));
        auto scroll = ScrollView::make({0, 0, 320, 200});
        scroll->setHasVerticalScroller(true);
        scroll->setAutohidesScrollers(true);
        scroll->setScrollerStyle(ScrollerStyle::Legacy);
        scroll->setDrawsBackground(false);
        scroll->setDocumentView(std::make_shared<Page>(Rect{0, 0, 305, documentHeight}));
        window->contentView()->addSubview(scroll);
        return scroll;
    }
    std::shared_ptr<Window> window;
};

int brightness(std::uint32_t pixel) { return int((pixel >> 16) & 0xff) + int((pixel >> 8) & 0xff) + int(pixel & 0xff); }

TEST_F(ScrollerPeerTest, TheKnobOfALongDocumentShowsAndThePointerDragsIt) {
    ASSERT_TRUE(connect());
    auto scroll = makeWindow(1000, "Long");
    std::uint32_t id = show(window);
    ASSERT_NE(id, 0u);

    // The knob (a fifth of the slot, at its top) is darker than the empty slot below it.
    Pixels shot = captureWindow(id, scratch("long.png"));
    ASSERT_EQ(shot.width, 320);
    const int x = 320 - 8;
    EXPECT_LT(brightness(shot.at(x, 20)) + 60, brightness(shot.at(x, 150))) << "no knob at the top of the scroller";

    xdotool("mousemove --window " + std::to_string(id) + " " + std::to_string(x) + " 20 mousedown 1");
    xdotool("mousemove --window " + std::to_string(id) + " " + std::to_string(x) + " 60");
    xdotool("mousemove --window " + std::to_string(id) + " " + std::to_string(x) + " 100 mouseup 1");
    // 80 of the slot's 160 points of travel: half of the 800 points the document can move.
    EXPECT_TRUE(pumpUntil([&] { return std::abs(scroll->contentView()->bounds().minY() - 400) < 8; }))
        << "scrolled to " << scroll->contentView()->bounds().minY();

    // The display draws the knob where it went.
    pumpUntil([&] {
        Pixels after = captureWindow(id, scratch("dragged.png"));
        return after.width == 320 && brightness(after.at(x, 100)) + 60 < brightness(after.at(x, 20));
    });
    Pixels after = captureWindow(id, scratch("dragged.png"));
    ASSERT_EQ(after.width, 320);
    EXPECT_LT(brightness(after.at(x, 100)) + 60, brightness(after.at(x, 20))) << "the knob was not drawn where it went";
    std::filesystem::remove(scratch("long.png"));
    std::filesystem::remove(scratch("dragged.png"));
}

TEST_F(ScrollerPeerTest, AWindowWhoseContentFitsHasNoBlackPixel) {
    ASSERT_TRUE(connect());
    auto scroll = makeWindow(120, "Fits");
    std::uint32_t id = show(window);
    ASSERT_NE(id, 0u);
    EXPECT_TRUE(scroll->verticalScroller()->isHidden());
    Pixels shot = captureWindow(id, scratch("fits.png"));
    std::filesystem::remove(scratch("fits.png"));
    ASSERT_GT(shot.width, 0);
    for (int y = 0; y < shot.height; ++y)
        for (int x = 0; x < shot.width; ++x) ASSERT_NE(shot.at(x, y) & 0xffffff, 0u) << "black at " << x << "," << y;
}

// A wheel notch moves as far as GTK's (the visible height to the power 2/3, about three lines),
// and an empty text box inside the document passes the wheel on to the scroll view around it.
TEST_F(ScrollerPeerTest, WheelNotchesScrollByLinesAndPassThroughAnEmptyTextBox) {
    ASSERT_TRUE(connect());
    auto scroll = makeWindow(1000, "Wheel");
    auto box = TextView::scrollableTextView({10, 10, 280, 80});
    box->setHasVerticalScroller(true);
    scroll->documentView()->addSubview(box);
    std::uint32_t id = show(window);
    ASSERT_NE(id, 0u);
    const double step = ScrollView::wheelStep(scroll->contentView()->bounds().height());
    EXPECT_GT(step, 30);

    // Three notches down over the text box (window point 100, 40): the page moves three steps.
    xdotool("mousemove --window " + std::to_string(id) + " 100 40 click --repeat 3 --delay 30 5");
    EXPECT_TRUE(pumpUntil([&] { return std::abs(scroll->contentView()->bounds().minY() - 3 * step) < 1; }))
        << "scrolled to " << scroll->contentView()->bounds().minY() << ", a notch is " << step;
    EXPECT_EQ(box->contentView()->bounds().minY(), 0);
    // One notch back up, over the page itself.
    xdotool("mousemove --window " + std::to_string(id) + " 200 150 click 4");
    EXPECT_TRUE(pumpUntil([&] { return std::abs(scroll->contentView()->bounds().minY() - 2 * step) < 1; }))
        << "scrolled to " << scroll->contentView()->bounds().minY();
}

}  // namespace

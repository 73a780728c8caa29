// A popover's panel draws its chrome round the content: a bordered bubble, an arrow whose tip
// touches the anchor's middle on the side facing it, and a soft shadow outside the bubble. The
// golden PNG (tests/appkit/golden/popover-below-light.png) shows a popover below a button.

#include <gtest/gtest.h>

#include <cstdint>

#include "platform/appkit/Button.h"
#include "platform/appkit/Popover.h"
#include "platform/appkit/Screen.h"
#include "platform/appkit/TextFieldVariants.h"
#include "platform/appkit/WindowRenderer.h"
#include "support/AppKitDriver.h"
#include "support/GoldenImage.h"

using namespace appkit;

namespace {

struct Shown {
    std::shared_ptr<Window> window = Window::make({100, 100, 500, 400});
    std::shared_ptr<Button> anchor = Button::withTitle("!");
    std::shared_ptr<ViewController> content = std::make_shared<ViewController>();
    std::shared_ptr<Popover> popover = Popover::make();

    Shown(Rect anchorFrame, RectEdge edge) {
        window->setContentView(View::make({0, 0, 500, 400}));
        anchor->setFrame(anchorFrame);
        window->contentView()->addSubview(anchor);
        window->makeKeyAndOrderFront();
        content->setView(View::make({0, 0, 220, 60}));
        auto message = TextField::wrappingLabelWithString("Connection refused by the server.");
        message->setFrame({12, 12, 196, 36});
        content->view()->addSubview(message);
        popover->setContentViewController(content);
        popover->setBehavior(PopoverBehavior::Transient);
        EXPECT_TRUE(popover->showRelativeTo(anchor->bounds(), anchor, edge));
    }
    ~Shown() { popover->close(); }
};

// The panel's snapshot (top-down pixels, ARGB).
struct PanelPixels {
    appkit_test::PngImage png;
    explicit PanelPixels(const std::string &path) : png(path) {}
    std::uint32_t at(int x, int y) const { return png.row(y)[x]; }
    int alpha(int x, int y) const { return int(at(x, y) >> 24); }
    // The darkest channel of an opaque pixel.
    int luminance(int x, int y) const {
        const std::uint32_t p = at(x, y);
        return std::min({int((p >> 16) & 0xff), int((p >> 8) & 0xff), int(p & 0xff)});
    }
};

}  // namespace

TEST(PopoverChromeTest, ThePanelDrawsABorderedBubbleWithAnArrowAtTheAnchorAndAShadow) {
    appkit_test::AppKitScope scope;
    Screen::resetScreens();
    struct Case {
        const char *what;
        Rect anchor;
        RectEdge edge;
    };
    const Case cases[] = {
        {"below a button", {140, 300, 24, 24}, RectEdge::MinY},
        {"above a button", {140, 60, 24, 24}, RectEdge::MaxY},
        {"right of a button", {60, 200, 24, 24}, RectEdge::MaxX},
        {"left of a button near the right edge", {420, 200, 24, 24}, RectEdge::MinX},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Shown s(c.anchor, c.edge);
        auto panel = s.popover->window();
        ASSERT_TRUE(panel);
        const Rect frame = panel->frame();
        const Rect anchor = s.anchor->convertRectToScreen(s.anchor->bounds());
        // The content keeps its size inside the chrome, and the arrow's tip touches the anchor.
        const Rect content = s.content->view()->convertRectToScreen(s.content->view()->bounds());
        EXPECT_EQ(content.size, (Size{220, 60}));
        EXPECT_TRUE(frame.contains(content));
        switch (c.edge) {
        case RectEdge::MinY: EXPECT_DOUBLE_EQ(frame.maxY(), anchor.minY()); break;
        case RectEdge::MaxY: EXPECT_DOUBLE_EQ(frame.minY(), anchor.maxY()); break;
        case RectEdge::MaxX: EXPECT_DOUBLE_EQ(frame.minX(), anchor.maxX()); break;
        case RectEdge::MinX: EXPECT_DOUBLE_EQ(frame.maxX(), anchor.minX()); break;
        }

        const std::string path = appkit_test::snapshotTempPath("popover-chrome.png");
        std::string error;
        ASSERT_TRUE(snapshot(*panel, path, &error)) << error;
        PanelPixels px(path);
        ASSERT_TRUE(px.png.ok());
        const int w = px.png.width(), h = px.png.height();
        // Where the anchor's middle is, in the panel's pixels (top-down).
        const int ax = int(anchor.midX() - frame.minX()), ay = int(frame.maxY() - anchor.midY());
        // Just inside the tip (2 px in from the panel's edge) the arrow is drawn; a few pixels
        // along the edge beside it nothing is.
        int tipX = ax, tipY = ay, besideX = ax, besideY = ay;
        switch (c.edge) {
        case RectEdge::MinY: tipY = 2, besideY = 2, besideX = ax + 12; break;
        case RectEdge::MaxY: tipY = h - 3, besideY = h - 3, besideX = ax + 12; break;
        case RectEdge::MaxX: tipX = 2, besideX = 2, besideY = ay + 12; break;
        case RectEdge::MinX: tipX = w - 3, besideX = w - 3, besideY = ay + 12; break;
        }
        EXPECT_GT(px.alpha(tipX, tipY), 200) << "the arrow's tip at the anchor";
        EXPECT_LT(px.alpha(besideX, besideY), 40) << "no bubble beside the arrow";
        // The corners of the panel are clear (a rounded bubble inside a margin).
        EXPECT_EQ(px.alpha(0, 0), 0);
        EXPECT_EQ(px.alpha(w - 1, h - 1), 0);
        // The border: darker than the bubble's fill just inside it, on the content's left side.
        const int cx = int(content.minX() - frame.minX()), cy = int(frame.maxY() - content.maxY()) + 8;  // clear of an arrow there
        EXPECT_EQ(px.alpha(cx - 1, cy), 255);
        EXPECT_LT(px.luminance(cx - 1, cy), px.luminance(cx + 2, cy) - 40) << "a border round the bubble";
        // The shadow: translucent below the bubble (its bottom edge, unless the arrow is there).
        if (c.edge != RectEdge::MaxY) {
            const int below = int(frame.maxY() - content.minY()) + 3, mid = int(content.midX() - frame.minX());
            EXPECT_GT(px.alpha(mid, below), 10) << "a shadow below";
            EXPECT_LT(px.alpha(mid, below), 200) << "a soft one";
        }
        if (c.edge == RectEdge::MinY) appkit_test::expectWindowMatchesGolden(*panel, std::string(APPKIT_GOLDEN_DIR) + "/popover-below-light.png");
        std::filesystem::remove(path);
    }
}

TEST(PopoverChromeTest, AShownPopoverMovedToTheOtherSideTurnsItsArrow) {
    appkit_test::AppKitScope scope;
    Screen::resetScreens();
    Shown s({140, 200, 24, 24}, RectEdge::MinY);
    const Rect anchor = s.anchor->convertRectToScreen(s.anchor->bounds());
    ASSERT_DOUBLE_EQ(s.popover->window()->frame().maxY(), anchor.minY());
    ASSERT_TRUE(s.popover->showRelativeTo(s.anchor->bounds(), s.anchor, RectEdge::MaxY));
    const Rect frame = s.popover->window()->frame();
    EXPECT_DOUBLE_EQ(frame.minY(), anchor.maxY()) << "above the anchor now";
    const Rect content = s.content->view()->convertRectToScreen(s.content->view()->bounds());
    EXPECT_EQ(content.size, (Size{220, 60}));
    EXPECT_TRUE(frame.contains(content));
    const std::string path = appkit_test::snapshotTempPath("popover-chrome-moved.png");
    ASSERT_TRUE(snapshot(*s.popover->window(), path));
    PanelPixels px(path);
    const int ax = int(anchor.midX() - frame.minX());
    EXPECT_GT(px.alpha(ax, px.png.height() - 3), 200) << "the arrow at the bottom, pointing down";
    EXPECT_LT(px.alpha(ax, 2), 40) << "none at the top any more";
    std::filesystem::remove(path);
}

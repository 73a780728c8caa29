// Drawing: the recording context sees what custom views draw, the Cairo context paints what it
// is told (colours, clipping to a union of rects, alpha, clear compositing, dashes), and the
// sample window's snapshot matches its golden PNG.
//
// The golden PNGs (tests/appkit/golden/sample-light.png and sample-dark.png) are regenerated
// only on purpose (see tests/support/GoldenImage.h), after a deliberate change of the drawing
// or the sample window:
//   TALLOWGATE_REGENERATE_GOLDEN=1 build/tests/appkit_tests --gtest_filter='RenderingTest.SampleWindow*'
// then look at the new PNGs before committing them.

#include <gtest/gtest.h>

#include <cairo.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "SampleWindow.h"
#include "platform/appkit/Button.h"
#include "platform/appkit/CairoGraphicsContext.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/Menu.h"
#include "platform/appkit/PopUpButton.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/Window.h"
#include "platform/appkit/WindowRenderer.h"
#include "support/AppKitDriver.h"
#include "support/GoldenImage.h"

using namespace appkit;

namespace {

// A custom view drawing a bit of everything.
class BadgeView : public View {
public:
    using View::View;
    // With y growing downwards, the line drawn at y = 25 lies below the 20-point badge, and the
    // top-left checks in the test depend on this flip.
    bool isFlipped() const override { return true; }
    void drawRect(const Rect &dirty) override {
        auto *ctx = GraphicsContext::current();
        // A failed ASSERT returns from drawRect only, not from the test, which then goes on to
        // compare a list that lacks the badge's operations.
        ASSERT_NE(ctx, nullptr);
        ctx->setFillColor(Color::systemRedColor());
        ctx->fillRoundedRect({0, 0, 40, 20}, 6);
        ctx->setStrokeColor(Color::black());
        ctx->setLineWidth(2);
        ctx->setLineDash({4, 2});
        ctx->setLineCap(LineCap::Round);
        ctx->strokeLine({0, 25}, {40, 25});
        // The clip and the half alpha must end before the text is drawn: the expected text entry
        // carries no alpha. The red fill colour was set before the save, so the oval still uses
        // it.
        ctx->saveGState();
        ctx->clipToRects({{0, 0, 10, 10}, {30, 0, 10, 10}});
        ctx->setAlpha(0.5);
        BezierPath::oval({0, 0, 40, 20}).fill();
        ctx->restoreGState();
        ctx->drawText("3", {0, 2, 40, 16}, TextStyle{Font::boldSystemFont(11), Color::whiteColor(), TextAlignment::Center});
    }
};

// Compares a fresh snapshot of the sample window with its golden PNG.
void compareWithGolden(const Appearance &appearance, const std::string &goldenName) {
    // Declared first so that it exists before the window is built and, as locals are destroyed in
    // reverse order, outlives it.
    appkit_test::AppKitScope scope;
    auto sample = sample::makeSampleWindow(appearance);
    appkit_test::expectWindowMatchesGolden(*sample.window, std::string(APPKIT_GOLDEN_DIR) + "/" + goldenName);
}

}  // namespace

TEST(RenderingTest, RecordingContextSeesWhatACustomViewDraws) {
    auto badge = std::make_shared<BadgeView>(Rect{10, 10, 40, 30});
    RecordingGraphicsContext ctx;
    // Translating before scaling maps a point (x, y) to (x, 100 - y). In the opposite order the
    // translation would be mirrored too, and the badge would land at negative y.
    ctx.translate(0, 100);
    ctx.scale(1, -1);  // a y-up superview, as a window's content view is
    drawViewHierarchy(*badge, ctx);
    std::vector<std::string> seen;
    for (auto &op : ctx.operations()) seen.push_back(op.description());
    // The whole list is compared, in order. The first clip comes from drawViewHierarchy, which
    // confines the view to its bounds; the second is the badge's own. Setters leave no entry of
    // their own: colour, width, dash and alpha show up in the operation that uses them.
    std::vector<std::string> expected = {
        "clip {{0, 0}, {40, 30}}",
        "fill roundedRect {{0, 0}, {40, 20}} r=6 rgba(1, 0.231, 0.188, 1)",
        "stroke line {0, 25} {40, 25} rgba(0, 0, 0, 1) width=2 dash=[4, 2] cap=round",
        "clip {{0, 0}, {10, 10}} {{30, 0}, {10, 10}}",
        "fill oval {{0, 0}, {40, 20}} rgba(1, 0.231, 0.188, 1) alpha=0.5",
        "text \"3\" {{0, 2}, {40, 16}} system 11 bold rgba(1, 1, 1, 1)",
    };
    EXPECT_EQ(seen, expected) << ctx.dump();
    // The view drew in its own flipped space: its top-left is at the frame's visual top-left.
    auto &fill = ctx.operations()[1];
    // The frame {10, 10, 40, 30} has its top edge at y = 40 in the y-up superview, and 100 - 40 =
    // 60. An unflipped view would put its origin at the bottom edge, y = 90.
    EXPECT_EQ(fill.state.transform.apply(Point{0, 0}), (Point{10, 60}));
    // The superview's -1 scale and the view's own flip cancel out, so y runs downwards on the
    // surface.
    EXPECT_TRUE(fill.state.transform.sy > 0);
    EXPECT_EQ(GraphicsContext::current(), nullptr) << "no context outside drawing";
}

// Only fragments of the dump are looked for, so a control may draw more than is listed here, but
// the rectangles given must match exactly.
TEST(RenderingTest, StandardControlsDrawTheirTitlesAndStates) {
    appkit_test::AppKitScope scope;
    auto check = Button::checkbox("Remember");
    check->setFrame({0, 0, 120, 18});
    check->setOn(true);
    auto label = TextField::labelWithString("A very long label that will not fit");
    label->setFrame({0, 0, 80, 16});
    struct Case {
        std::shared_ptr<View> view;
        std::vector<std::string> fragments;
    };
    // The 14-point box is centred in the 18-point height, (18 - 14) / 2 = 2, and the title takes
    // the 100 points right of x = 20. The label's text gets 80 - 2 * 2 = 76 points and is recorded
    // in full although it does not fit.
    for (auto &c : {Case{check, {"fill roundedRect {{0, 2}, {14, 14}} r=3", "stroke path", "text \"Remember\" {{20, 1}, {100, 16}}"}},
                    Case{label, {"text \"A very long label that will not fit\" {{2, 0}, {76, 16}}"}}}) {
        RecordingGraphicsContext ctx;
        drawViewHierarchy(*c.view, ctx);
        std::string dump = ctx.dump();
        for (auto &f : c.fragments) EXPECT_NE(dump.find(f), std::string::npos) << f << "\n" << dump;
    }
}

// Each step paints over the result of the earlier ones, so the order of the calls decides what the
// probes at the end find.
TEST(RenderingTest, CairoContextPaintsColoursClipsAlphaAndClear) {
    CairoGraphicsContext ctx(40, 20);
    ctx.setFillColor(Color::sRGB(1, 0, 0));
    ctx.fillRect({0, 0, 40, 20});
    ctx.saveGState();
    // The blue fill covers the whole surface but may land only in these two squares: (2, 2) and
    // (32, 2) turn blue, while (20, 2), between them, stays red. A clip to their bounding box
    // would colour it too.
    ctx.clipToRects({{0, 0, 5, 5}, {30, 0, 5, 5}});
    ctx.setFillColor(Color::sRGB(0, 0, 1));
    ctx.fillRect({0, 0, 40, 20});
    // Without this the clip would stay in force, and the green square at {10, 10}, outside both
    // rects, would not be painted.
    ctx.restoreGState();
    ctx.setAlpha(0.5);
    ctx.setFillColor(Color::sRGB(0, 1, 0));
    // Half-opaque green over opaque red leaves about half of each, 0xff807f00, with the alpha
    // still full.
    ctx.fillRect({10, 10, 5, 5});
    ctx.setAlpha(1);
    ctx.setCompositingOperation(CompositingOperation::Clear);
    ctx.fillRect({35, 15, 5, 5});
    // Left on Clear, the line below would erase pixels instead of painting them black.
    ctx.setCompositingOperation(CompositingOperation::SourceOver);
    ctx.setStrokeColor(Color::black());
    ctx.setLineWidth(1);
    ctx.setLineDash({2, 2});
    // A line of width 1 centred on y = 18.5 covers pixel row 18 exactly, without blending into its
    // neighbours. The dash paints x from 0 to 2 and skips 2 to 4, so (0, 18) is black and (2, 18)
    // still red. It ends at x = 30, short of the cleared square.
    ctx.strokeLine({0, 18.5}, {30, 18.5});
    struct Probe {
        int x, y;
        uint32_t argb;
    };
    for (auto p : {Probe{2, 2, 0xff0000ff}, Probe{32, 2, 0xff0000ff}, Probe{20, 2, 0xffff0000}, Probe{12, 12, 0xff807f00},
                   Probe{37, 17, 0x00000000}, Probe{0, 18, 0xff000000}, Probe{2, 18, 0xffff0000}}) {
        uint32_t got = ctx.pixel(p.x, p.y);
        // Each byte is compared on its own with a tolerance of 2, because the half-alpha blend may
        // round either way.
        for (int shift = 0; shift < 32; shift += 8)
            EXPECT_NEAR(int((got >> shift) & 0xff), int((p.argb >> shift) & 0xff), 2) << p.x << "," << p.y << std::hex << " got " << got;
    }
}

TEST(RenderingTest, SampleWindowMatchesTheGoldenSnapshotLight) { compareWithGolden(Appearance::aqua(), "sample-light.png"); }

TEST(RenderingTest, SampleWindowMatchesTheGoldenSnapshotDark) { compareWithGolden(Appearance::darkAqua(), "sample-dark.png"); }

TEST(RenderingTest, ABorderlessPullDownShowsItsTitleItemsImageWithoutBezel) {
    appkit_test::AppKitScope scope;
    // The handler paints nothing; the test only needs the image operation to be recorded.
    auto icon = Image::withSize({16, 16}, false, [](const Rect &) { return true; });
    icon->setTemplate(true);
    auto pullDown = PopUpButton::make({0, 0, 48, 28}, true);
    pullDown->setBordered(false);
    // In a pull-down the first item supplies the button's face, and the items after it belong to
    // the menu. That is why "Duplicate" must not appear in the drawing.
    auto titleItem = MenuItem::make("");
    titleItem->setImage(icon);
    pullDown->itemMenu()->addItem(titleItem);
    pullDown->itemMenu()->addItemWithTitle("Duplicate");
    RecordingGraphicsContext ctx;
    drawViewHierarchy(*pullDown, ctx);
    std::string dump = ctx.dump();
    EXPECT_NE(dump.find("image "), std::string::npos) << dump;
    EXPECT_EQ(dump.find("roundedRect"), std::string::npos) << "no bezel, no arrow cap\n" << dump;
    EXPECT_EQ(dump.find("Duplicate"), std::string::npos) << dump;

    // Bordered, the same button keeps its bezel.
    pullDown->setBordered(true);
    // A separate context keeps this drawing apart from the borderless one.
    RecordingGraphicsContext bordered;
    drawViewHierarchy(*pullDown, bordered);
    EXPECT_NE(bordered.dump().find("fill roundedRect"), std::string::npos);
}

TEST(RenderingTest, AHelpButtonIsARoundBezelWithAQuestionMark) {
    appkit_test::AppKitScope scope;
    // As the editors make it: no title, the help bezel style, a small square frame.
    auto help = Button::withTitle("", Action("help:", [](Object *) {}));
    help->setBezelStyle(BezelStyle::HelpButton);
    help->setFrame({0, 0, 21, 21});
    RecordingGraphicsContext ctx;
    drawViewHierarchy(*help, ctx);
    const std::string dump = ctx.dump();
    // The 21-point frame leaves half a point free on each side, giving a circle of 20 that is both
    // filled and stroked.
    EXPECT_NE(dump.find("fill oval {{0.5, 0.5}, {20, 20}}"), std::string::npos) << dump;
    EXPECT_NE(dump.find("stroke oval {{0.5, 0.5}, {20, 20}}"), std::string::npos) << dump;
    EXPECT_NE(dump.find("text \"?\""), std::string::npos) << "the button shows what it is for\n" << dump;
    EXPECT_EQ(dump.find("roundedRect"), std::string::npos) << "not a push button's bezel\n" << dump;
}

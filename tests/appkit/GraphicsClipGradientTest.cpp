// Clipping to paths and stroked outlines, linear gradients, the luminosity blend mode and
// bitmaps drawn through a context: painted with Cairo and recorded.

#include <gtest/gtest.h>

#include "platform/appkit/Bitmap.h"
#include "platform/appkit/CairoGraphicsContext.h"

using namespace appkit;

namespace {

std::uint32_t red(std::uint32_t p) { return (p >> 16) & 0xff; }
std::uint32_t green(std::uint32_t p) { return (p >> 8) & 0xff; }
std::uint32_t alpha(std::uint32_t p) { return p >> 24; }

// Two nested squares wound the same way.
BezierPath nestedSquares() {
    BezierPath path;
    path.appendRect(Rect{0, 0, 30, 30});
    path.appendRect(Rect{10, 10, 10, 10});
    return path;
}

}  // namespace

TEST(GraphicsClipGradientTest, ClipToPathByFillRule) {
    for (FillRule rule : {FillRule::NonZero, FillRule::EvenOdd}) {
        CairoGraphicsContext context(30, 30);
        context.saveGState();
        context.clipToPath(nestedSquares(), rule);
        context.setFillColor(Color::deviceRGB(1, 0, 0));
        context.fillRect(Rect{0, 0, 30, 30});
        context.restoreGState();
        EXPECT_EQ(context.pixel(5, 5), 0xffff0000u);
        // The inner square is a hole only by the even-odd rule.
        EXPECT_EQ(context.pixel(15, 15), rule == FillRule::EvenOdd ? 0u : 0xffff0000u);
        // The clip ends with the restored state.
        context.fillRect(Rect{0, 0, 30, 30});
        EXPECT_EQ(context.pixel(15, 15), 0xff000000u);
    }
}

TEST(GraphicsClipGradientTest, ClipToStrokedOutlineShowsAtRestore) {
    CairoGraphicsContext context(40, 40);
    context.saveGState();
    context.clipToRect(Rect{0, 0, 30, 40});  // a rect clip set before still applies
    context.setLineWidth(6);
    context.setLineCap(LineCap::Round);
    context.clipToStrokedPath(BezierPath::line(Point{5, 10}, Point{35, 10}));
    context.setLineWidth(1);  // the outline was taken with the width at the time of the clip
    context.setFillColor(Color::deviceRGB(0, 0, 1));
    context.fillRect(Rect{0, 0, 40, 40});
    context.restoreGState();
    EXPECT_EQ(context.pixel(20, 10), 0xff0000ffu);
    EXPECT_EQ(context.pixel(20, 12), 0xff0000ffu);  // within half the width
    EXPECT_EQ(context.pixel(3, 10), 0xff0000ffu);   // round cap beyond the start
    EXPECT_EQ(context.pixel(20, 16), 0u);
    EXPECT_EQ(context.pixel(32, 10), 0u);           // outside the rect clip

    // Nested: a stroked clip inside another intersects both outlines.
    CairoGraphicsContext nested(40, 40);
    nested.saveGState();
    nested.setLineWidth(8);
    nested.clipToStrokedPath(BezierPath::line(Point{0, 20}, Point{40, 20}));
    nested.saveGState();
    nested.clipToStrokedPath(BezierPath::line(Point{20, 0}, Point{20, 40}));
    nested.setFillColor(Color::deviceRGB(0, 1, 0));
    nested.fillRect(Rect{0, 0, 40, 40});
    nested.restoreGState();
    nested.restoreGState();
    EXPECT_EQ(nested.pixel(20, 20), 0xff00ff00u);
    EXPECT_EQ(nested.pixel(5, 20), 0u);
    EXPECT_EQ(nested.pixel(20, 5), 0u);
}

TEST(GraphicsClipGradientTest, LinearGradientAcrossStops) {
    CairoGraphicsContext context(101, 10);
    std::vector<GradientStop> stops = {{0, {0, 0, 0, 1}}, {0.5, {1, 0, 0, 1}}, {1, {1, 1, 1, 1}}};
    context.fillPathWithLinearGradient(BezierPath::rect(Rect{0, 0, 101, 10}), Point{0, 0}, Point{101, 0}, stops);
    EXPECT_LT(red(context.pixel(0, 5)), 8u);
    EXPECT_NEAR(red(context.pixel(25, 5)), 128, 8);
    EXPECT_GT(red(context.pixel(50, 5)), 245u);
    EXPECT_LT(green(context.pixel(50, 5)), 8u);
    EXPECT_NEAR(green(context.pixel(75, 5)), 128, 8);
    EXPECT_GT(green(context.pixel(100, 5)), 245u);
    // Only the path is filled.
    CairoGraphicsContext oval(20, 20);
    oval.fillPathWithLinearGradient(BezierPath::oval(Rect{0, 0, 20, 20}), Point{0, 0}, Point{20, 20}, stops);
    EXPECT_EQ(alpha(oval.pixel(0, 0)), 0u);
    EXPECT_EQ(alpha(oval.pixel(10, 10)), 255u);
}

TEST(GraphicsClipGradientTest, LuminosityKeepsTheHueBelow) {
    CairoGraphicsContext context(10, 10);
    context.setFillColor(Color::deviceRGB(0.8, 0.1, 0.1));
    context.fillRect(Rect{0, 0, 10, 10});
    context.setBlendMode(BlendMode::Luminosity);
    context.setFillColor(Color::deviceRGB(0.5, 0.5, 0.5));
    context.fillRect(Rect{0, 0, 10, 10});
    std::uint32_t p = context.pixel(5, 5);
    // The grey's luminance (0.5) with the red's hue: about (0.99, 0.29, 0.29).
    EXPECT_GT(red(p), 240u);
    EXPECT_NEAR(green(p), 74, 8);
}

TEST(GraphicsClipGradientTest, BitmapDrawnByInterpolationAndRecorded) {
    CairoGraphicsContext source(2, 1);
    source.setFillColor(Color::deviceRGB(0, 0, 0));
    source.fillRect(Rect{0, 0, 1, 1});
    source.setFillColor(Color::deviceRGB(1, 1, 1));
    source.fillRect(Rect{1, 0, 1, 1});
    Bitmap bitmap = Bitmap::fromContext(source);

    CairoGraphicsContext context(20, 10);
    context.saveGState();
    context.clipToRect(Rect{0, 0, 12, 10});
    context.setImageInterpolation(ImageInterpolation::None);
    context.drawBitmap(bitmap, Rect{2, 2, 16, 4});
    context.restoreGState();
    EXPECT_EQ(context.pixel(9, 3), 0xff000000u);
    EXPECT_EQ(context.pixel(10, 3), 0xffffffffu);
    EXPECT_EQ(context.pixel(14, 3), 0u);  // clipped
    EXPECT_EQ(context.pixel(5, 7), 0u);

    RecordingGraphicsContext recording;
    recording.setLineWidth(2);
    recording.clipToStrokedPath(BezierPath::line(Point{0, 0}, Point{5, 0}));
    recording.clipToPath(nestedSquares(), FillRule::EvenOdd);
    recording.setImageInterpolation(ImageInterpolation::None);
    recording.setBlendMode(BlendMode::Luminosity);
    recording.setAlpha(0.16);
    recording.drawBitmap(bitmap, Rect{0, 0, 4, 2});
    recording.setBlendMode(BlendMode::Normal);
    recording.setAlpha(1);
    recording.fillPathWithLinearGradient(BezierPath::rect(Rect{0, 0, 1, 1}), Point{0, 0}, Point{1, 1},
                                         {{0, {0, 0, 0, 1}}, {1, {1, 1, 1, 1}}});
    EXPECT_EQ(recording.dump(),
              "clip line {0, 0} {5, 0} stroked width=2\n"
              "clip path 10 elements {{0, 0}, {30, 30}} even-odd\n"
              "bitmap 2x1 {{0, 0}, {4, 2}} interpolation=none alpha=0.16 blend=luminosity\n"
              "gradient rect {{0, 0}, {1, 1}} from {0, 0} to {1, 1} 0:rgba(0, 0, 0, 1) 1:rgba(1, 1, 1, 1)\n");
}

TEST(GraphicsClipGradientTest, StrokedClipFollowsAFlippedTransform) {
    // y up, as drawing code sets it: the clip lies where the stroke itself would be drawn.
    CairoGraphicsContext context(20, 20);
    context.translate(0, 20);
    context.scale(1, -1);
    context.setFillColor(Color::deviceRGB(1, 1, 1));
    context.fillRect(Rect{0, 0, 20, 20});
    context.saveGState();
    context.setLineWidth(2);
    context.clipToStrokedPath(BezierPath::line(Point{0, 3}, Point{20, 3}));
    context.setFillColor(Color::deviceRGB(0, 0, 1));
    context.fillRect(Rect{0, 0, 20, 6});  // only the lower part: shows where it was drawn
    context.restoreGState();
    EXPECT_EQ(context.pixel(10, 16), 0xff0000ffu);  // device row 16 = user y 3.5
    EXPECT_EQ(context.pixel(10, 3), 0xffffffffu);
}

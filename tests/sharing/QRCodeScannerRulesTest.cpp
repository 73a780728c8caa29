// The screen QR scanner's window-free rules: frame fingerprints, the scan square, the resize
// rule, restoring size and position, reading order and number buttons, and which frames are
// passed to QR detection while scanning.

#include <gtest/gtest.h>

#include <cmath>

#include "sharing/QMSQRCodeScanner.h"

using appkit::Point;
using appkit::Rect;
using appkit::Size;
using foundation::Data;
using foundation::Dictionary;
using foundation::Value;

namespace {

sys::ScreenFrame greyFrame(int width, int height, std::uint8_t value) {
    sys::ScreenFrame f{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 4, value)};
    for (std::size_t i = 3; i < f.rgba.size(); i += 4) f.rgba[i] = 255;
    return f;
}

// A grey frame with a different value in every row, and the same with scan lines: bands of
// rows (first row, count) painted green's grey.
sys::GreyFrame picture(int width, int height, std::vector<std::pair<int, int>> lines = {}, std::uint8_t shade = 0) {
    sys::GreyFrame f{width, height, std::vector<std::uint8_t>(std::size_t(width) * height)};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) f.grey[std::size_t(y) * width + x] = std::uint8_t((x * 3 + y * 5 + shade) % 200);
    for (auto [first, count] : lines)
        for (int y = first; y < first + count && y < height; ++y)
            std::fill_n(&f.grey[std::size_t(y) * width + 4], width - 8, std::uint8_t(240));
    return f;
}

sys::QRCodeObservation observationAt(double x, double y, double side = 0.2) {
    sys::QRCodeObservation o;
    o.boundingBox = {x, y, side, side};
    return o;
}

}  // namespace

TEST(QRCodeScannerRulesTest, FingerprintThresholds) {
    auto base = QMSQRCodeScanner::fingerprintForImage(greyFrame(300, 200, 100));
    ASSERT_TRUE(base);
    ASSERT_EQ(base->size(), 9216u);
    EXPECT_EQ((*base)[0], 100);
    EXPECT_FALSE(QMSQRCodeScanner::fingerprintForImage(greyFrame(0, 0, 0)));

    auto changed = [&](std::size_t count, int by) {
        Data d = *base;
        for (std::size_t i = 0; i < count; ++i) d[i * 7] = std::uint8_t(100 + by);
        return d;
    };
    // 46 bytes changed by 12 keep the selection, 47 do not (47 * 200 >= 9216).
    EXPECT_FALSE(QMSQRCodeScanner::fingerprintDiffersFrom(base, changed(46, 12)));
    EXPECT_TRUE(QMSQRCodeScanner::fingerprintDiffersFrom(base, changed(47, 12)));
    // Small changes everywhere: a mean of exactly 2 keeps it, above 2 does not.
    EXPECT_FALSE(QMSQRCodeScanner::fingerprintDiffersFrom(base, Data(9216, 102)));
    Data above(9216, 102);
    above[0] = 103;
    EXPECT_TRUE(QMSQRCodeScanner::fingerprintDiffersFrom(base, above));
    // Missing, empty or unequal lengths always differ.
    EXPECT_TRUE(QMSQRCodeScanner::fingerprintDiffersFrom(std::nullopt, base));
    EXPECT_TRUE(QMSQRCodeScanner::fingerprintDiffersFrom(Data{}, Data{}));
    EXPECT_TRUE(QMSQRCodeScanner::fingerprintDiffersFrom(base, Data(100, 100)));
    // The fingerprint follows the frame's content, not its size.
    auto other = QMSQRCodeScanner::fingerprintForImage(greyFrame(97, 40, 100));
    EXPECT_FALSE(QMSQRCodeScanner::fingerprintDiffersFrom(base, other));
}

TEST(QRCodeScannerRulesTest, TheGreyFingerprintIsTheColourOnesOfTheSameFrame) {
    for (auto [w, h] : {std::pair{300, 200}, std::pair{97, 40}, std::pair{1000, 1000}, std::pair{50, 333}}) {
        sys::ScreenFrame colour{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4)};
        for (std::size_t i = 0; i < colour.rgba.size(); ++i) colour.rgba[i] = std::uint8_t((i * 2654435761u) >> 13);
        sys::GreyFrame grey;
        ASSERT_TRUE(sys::ScreenFrameToGrey(colour, grey));
        EXPECT_EQ(QMSQRCodeScanner::fingerprintForImage(grey), QMSQRCodeScanner::fingerprintForImage(colour)) << w << "x" << h;
    }
    EXPECT_FALSE(QMSQRCodeScanner::fingerprintForImage(sys::GreyFrame{}));
}

TEST(QRCodeScannerRulesTest, RowsInWhichFramesDiffer) {
    using Runs = std::vector<QMSQRCodeScanner::RowRun>;
    const sys::GreyFrame still = picture(60, 50);
    EXPECT_EQ(QMSQRCodeScanner::differingRows(still, still), Runs{});
    EXPECT_EQ(QMSQRCodeScanner::differingRows(picture(60, 50, {{0, 2}, {10, 2}, {12, 3}, {48, 2}}), still),
              (Runs{{0, 2}, {10, 5}, {48, 2}}));
    EXPECT_EQ(QMSQRCodeScanner::differingRows(picture(60, 49), still), std::nullopt);
}

// Frames of 80 x 60: a line's band reaches 6 + 0.06 * 60 = 9.6 rows either side of its centre.
TEST(QRCodeScannerRulesTest, AStillPictureIsDetectedOnceWithoutTheScanLineThenRests) {
    QMSQRDetectionGate gate;
    auto at = [](int row, std::uint8_t shade = 0) { return picture(80, 60, {{row, 2}}, shade); };
    auto detect = [&](int row, std::uint8_t shade = 0, std::uint64_t generation = 1) {
        return gate.frameToDetect(at(row, shade), generation, row + 1.0);
    };
    // A new picture is detected as it is; the same frame again is not.
    const sys::GreyFrame *image = detect(10);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->grey, at(10).grey);
    EXPECT_FALSE(gate.lastWasWithoutLine());
    EXPECT_FALSE(detect(10));
    // The line's band still overlaps where it lay: nothing new to see.
    EXPECT_FALSE(detect(25));
    // Clear of it: the frame with the band's rows from the first frame, the picture alone.
    image = detect(40);
    ASSERT_TRUE(image);
    EXPECT_TRUE(gate.lastWasWithoutLine());
    EXPECT_EQ(image->grey, picture(80, 60).grey);
    // Then it rests wherever the line goes.
    for (int row : {20, 30, 11, 40, 58, 0}) EXPECT_FALSE(detect(row)) << row;
    // A change outside the band is a new picture, and is seen without the line once the line moves on.
    EXPECT_TRUE(detect(50, 7));
    image = detect(20, 7);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->grey, picture(80, 60, {}, 7).grey);
    EXPECT_FALSE(detect(30, 7));
    // A change under the line of the last detected frame is found once the line has moved on.
    EXPECT_TRUE(detect(45, 7, 2));
    sys::GreyFrame changed = at(15, 7);
    std::fill_n(&changed.grey[std::size_t(45) * 80], 80, std::uint8_t(1));
    image = gate.frameToDetect(changed, 2, 16);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->grey[std::size_t(45) * 80], 1);
    // Without knowing where the line is, only the same frame again rests.
    EXPECT_TRUE(gate.frameToDetect(at(5, 7), 2));
    EXPECT_FALSE(gate.frameToDetect(at(5, 7), 2));
    EXPECT_TRUE(gate.frameToDetect(at(6, 7), 2));
    // Resting ends after a bounded number of frames.
    ASSERT_TRUE(detect(15, 7, 3));
    int skipped = 0;
    while (!detect(15, 7, 3) && skipped < 100) ++skipped;
    EXPECT_EQ(skipped, QMSQRDetectionGate::kMaxRestingFrames - 1);
    // Codes found: the next frame is detected even when it is the same.
    gate.detectionFound(true);
    EXPECT_TRUE(detect(15, 7, 3));
    gate.detectionFound(false);
    EXPECT_FALSE(detect(15, 7, 3));
}

TEST(QRCodeScannerRulesTest, TheBandTakesALineDrawnAFrameAwayAndWhatItLeftBehind) {
    QMSQRDetectionGate gate;
    // The line drawn 6 rows below where the view had it, with a trail where it was drawn before.
    auto drawn = [](int row) { return picture(80, 60, {{row + 6, 2}, {row - 3, 1}}); };
    EXPECT_TRUE(gate.frameToDetect(drawn(10), 1, 11));
    const sys::GreyFrame *image = gate.frameToDetect(drawn(40), 1, 41);
    ASSERT_TRUE(image);
    EXPECT_TRUE(gate.lastWasWithoutLine());
    EXPECT_EQ(image->grey, picture(80, 60).grey);
    EXPECT_FALSE(gate.frameToDetect(drawn(25), 1, 26));
}

TEST(QRCodeScannerRulesTest, ScanSquareAndResizeRule) {
    // The 420 x 480 window's view (below a 28-point title bar), the minimum window, a tiny view.
    EXPECT_EQ(QMSQRCodeScanner::scanRect({420, 452}), (Rect{50, 90, 320, 320}));
    EXPECT_EQ(QMSQRCodeScanner::scanRect({320, 380}).width(), 248);
    EXPECT_EQ(QMSQRCodeScanner::scanRect({100, 100}).width(), 80);

    const Size minimum{320, 28 + 380};
    const struct { Size asked, expected; } cases[] = {
        {{1000, 500}, {412, 500}},  // never wider than the square the height allows
        {{100, 100}, {320, 408}},   // not below the minimum
        {{350, 900}, {350, 900}},
    };
    for (const auto &c : cases) EXPECT_EQ(QMSQRCodeScanner::resizedSize(c.asked, minimum, 28), c.expected);
}

TEST(QRCodeScannerRulesTest, RestoredSizeAndPosition) {
    const Size minimum{320, 408}, current{420, 480};
    const Rect visible{0, 0, 1440, 875};
    auto sizeOf = [](Value w, Value h) { return Value(Dictionary{{"width", std::move(w)}, {"height", std::move(h)}}); };
    // A saved size is used; a bad one (zero, negative, infinite, not a number) is ignored; one
    // larger than the visible frame is cut down to it and then squared by the resize rule.
    EXPECT_EQ(QMSQRCodeScanner::scanWindowSizeForSavedValue(sizeOf(500.0, 600.0), current, visible, minimum, 28), (Size{500, 600}));
    // (The current 420 x 480 frame itself goes through the rule: 480 - 28 - 60 = 392 wide.)
    for (Value bad : {sizeOf(0.0, 600.0), sizeOf(-5.0, 600.0), sizeOf(INFINITY, 600.0), sizeOf("500", 600.0), Value()})
        EXPECT_EQ(QMSQRCodeScanner::scanWindowSizeForSavedValue(bad, current, visible, minimum, 28), (Size{392, 480}));
    EXPECT_EQ(QMSQRCodeScanner::scanWindowSizeForSavedValue(sizeOf(3000.0, 3000.0), current, visible, minimum, 28), (Size{787, 875}));

    auto point = [](Value x, Value y) { return Value(Dictionary{{"x", std::move(x)}, {"y", std::move(y)}}); };
    EXPECT_EQ(QMSQRCodeScanner::savedTopLeft(point(10.0, 20)), (Point{10, 20}));
    EXPECT_FALSE(QMSQRCodeScanner::savedTopLeft(point(NAN, 20)));
    EXPECT_FALSE(QMSQRCodeScanner::savedTopLeft(Value("x")));

    // Top-left kept where it fits; pushed inside the visible frame where not.
    EXPECT_EQ(QMSQRCodeScanner::frameRestoringTopLeft({100, 800}, current, visible), (Rect{100, 320, 420, 480}));
    EXPECT_EQ(QMSQRCodeScanner::frameRestoringTopLeft({1400, 100}, current, visible), (Rect{1020, 0, 420, 480}));
    EXPECT_EQ(QMSQRCodeScanner::frameRestoringTopLeft({-50, 2000}, current, visible), (Rect{0, 395, 420, 480}));
    EXPECT_EQ(QMSQRCodeScanner::frameRestoringTopLeft({10, 10}, {420, 1000}, visible).minY(), 875 - 1000);

    // A corner saved on a screen that is gone: the nearest visible frame wins, the first of equals.
    const std::vector<Rect> screens{{0, 0, 1440, 875}, {1440, 0, 1920, 1055}};
    EXPECT_EQ(QMSQRCodeScanner::nearestFrameIndex({3500, 500}, screens), 1u);
    EXPECT_EQ(QMSQRCodeScanner::nearestFrameIndex({-300, 500}, screens), 0u);
    EXPECT_EQ(QMSQRCodeScanner::nearestFrameIndex({1440, 10}, screens), 0u);
}

TEST(QRCodeScannerRulesTest, ReadingOrderAndNumberButtons) {
    // Two side by side at exactly the same height: left first. One above another: upper first.
    std::vector<sys::QRCodeObservation> row{observationAt(0.6, 0.4), observationAt(0.1, 0.4)};
    EXPECT_EQ(QMSQRCodeScanner::readingOrder(row), (std::vector<std::size_t>{1, 0}));
    std::vector<sys::QRCodeObservation> column{observationAt(0.1, 0.1), observationAt(0.5, 0.7), observationAt(0.1, 0.7)};
    EXPECT_EQ(QMSQRCodeScanner::readingOrder(column), (std::vector<std::size_t>{2, 1, 0}));

    const Rect area{36, 62, 348, 348};
    EXPECT_EQ(QMSQRCodeScanner::candidateBounds({0.25, 0.5, 0.5, 0.25}, area), (Rect{36 + 87, 62 + 174, 174, 87}));
    // A code in the middle gets a button centred on it; one touching a corner gets its button
    // moved 18 points inside both edges.
    EXPECT_EQ(QMSQRCodeScanner::numberButtonFrame({100, 100, 100, 100}, area), (Rect{132, 132, 36, 36}));
    EXPECT_EQ(QMSQRCodeScanner::numberButtonFrame({20, 380, 30, 40}, area), (Rect{36, 410 - 36, 36, 36}));
}

namespace {

// Whether any of rects holds the point.
bool covered(const std::vector<Rect> &rects, Point p) {
    for (const Rect &r : rects)
        if (p.x >= r.minX() && p.x < r.maxX() && p.y >= r.minY() && p.y < r.maxY()) return true;
    return false;
}

}  // namespace

TEST(QRCodeScannerRulesTest, TheSeeThroughPartIsTheSquareWithoutTheNumberDiscs) {
    const Rect square{36, 62, 348, 348};
    EXPECT_EQ(QMSQRCodeScanner::seeThroughRects(square, {}), std::vector<Rect>{square});

    // Two buttons, one against the square's corner: the rects never overlap, stay in the square
    // and cover all of it but the discs (the buttons' corners outside the discs stay see-through).
    const std::vector<Rect> buttons{{132, 132, 36, 36}, {36, 374, 36, 36}};
    auto rects = QMSQRCodeScanner::seeThroughRects(square, buttons);
    double area = 0;
    for (std::size_t i = 0; i < rects.size(); ++i) {
        const Rect &r = rects[i];
        EXPECT_TRUE(r.width() > 0 && r.height() > 0);
        EXPECT_TRUE(r.minX() >= square.minX() && r.maxX() <= square.maxX() && r.minY() >= square.minY() &&
                    r.maxY() <= square.maxY());
        for (std::size_t j = i + 1; j < rects.size(); ++j) EXPECT_FALSE(r.intersects(rects[j])) << i << " " << j;
        area += r.width() * r.height();
    }
    const double disc = M_PI * 16 * 16;  // each disc: the button inset by 2
    EXPECT_NEAR(area, 348.0 * 348 - 2 * disc, 2 * 2 * 32) << "the discs, to a row's rounding";
    for (const Rect &b : buttons) {
        EXPECT_FALSE(covered(rects, {b.midX(), b.midY()}));
        EXPECT_FALSE(covered(rects, {b.minX() + 18, b.minY() + 3})) << "the disc's lowest row";
        EXPECT_TRUE(covered(rects, {b.minX() + 1, b.minY() + 1})) << "outside the disc";
    }
    EXPECT_TRUE(covered(rects, {square.minX(), square.minY()}));
    EXPECT_TRUE(covered(rects, {square.maxX() - 0.5, square.maxY() - 0.5}));
}

/*
 * Checks rectangle and point arithmetic, their string forms, and coordinate conversion through a
 * small view tree that mixes flipped and unflipped views. The first tests work on plain values;
 * the last builds one tree and uses it for conversion in both directions and for hit testing, so
 * its expected numbers all derive from the same three frames.
 */
#include <gtest/gtest.h>

#include "platform/appkit/Geometry.h"
#include "platform/appkit/View.h"

using namespace appkit;

TEST(GeometryTest, RectStringFormsRoundTrip) {
    struct Case {
        Rect rect;
        const char *text;
    } cases[] = {
        {{0, 0, 10, 20}, "{{0, 0}, {10, 20}}"},
        {{-5.5, 3.25, 100, 0.5}, "{{-5.5, 3.25}, {100, 0.5}}"},
        {{1e6, 2, 3, 4}, "{{1000000, 2}, {3, 4}}"},
    };
    for (auto &c : cases) {
        EXPECT_EQ(toString(c.rect), c.text);
        auto parsed = rectFromString(c.text);
        ASSERT_TRUE(parsed) << c.text;
        EXPECT_EQ(*parsed, c.rect);
    }
    // Spaces are optional when parsing, though toString writes them.
    EXPECT_EQ(rectFromString("{{1,2},{3,4}}"), (Rect{1, 2, 3, 4}));
    for (const char *bad : {"", "{1, 2}", "{{1, 2}, {3}}", "{{1, 2}, {3, x}}", "{{1, 2}, {3, 4}}}", "1 2 3 4"})
        EXPECT_FALSE(rectFromString(bad)) << bad;
    EXPECT_EQ(pointFromString("{3, -4}"), (Point{3, -4}));
}

TEST(GeometryTest, IntersectionUnionAndInsets) {
    Rect a{0, 0, 10, 10}, b{5, 5, 10, 10};
    EXPECT_EQ(a.intersection(b), (Rect{5, 5, 5, 5}));
    EXPECT_EQ(a.unionWith(b), (Rect{0, 0, 15, 15}));
    EXPECT_TRUE(a.intersection({20, 20, 1, 1}).isEmpty());
    // Insets read top 1, left 2, bottom 3, right 4: width 10 - 2 - 4 = 4, height 10 - 1 - 3 = 6,
    // and y moves by the bottom inset.
    EXPECT_EQ(insetRect(a, {1, 2, 3, 4}), (Rect{2, 3, 4, 6}));
    // Flipped, y moves by the top inset instead; the size is unchanged.
    EXPECT_EQ(insetRect(a, {1, 2, 3, 4}, true), (Rect{2, 1, 4, 6}));
}

TEST(GeometryTest, ConversionBetweenFlippedAndUnflippedViews) {
    auto root = View::make({0, 0, 200, 100});
    auto flipped = View::make({10, 20, 100, 50});
    flipped->setFlipped(true);
    auto leaf = View::make({5, 5, 10, 10});
    root->addSubview(flipped);
    flipped->addSubview(leaf);
    // The flipped view's top-left is its origin: (0,0) inside it is (10, 70) in the root.
    EXPECT_EQ(flipped->convertPointTo({0, 0}, root.get()), (Point{10, 70}));
    // The leaf is unflipped inside a flipped view: its bottom-left lies 15 points below the top.
    EXPECT_EQ(leaf->convertPointTo({0, 0}, root.get()), (Point{15, 55}));
    EXPECT_EQ(root->convertPointTo(leaf->convertPointTo({2, 3}, root.get()), leaf.get()), (Point{2, 3}));
    EXPECT_EQ(leaf->convertRectTo(leaf->bounds(), root.get()), (Rect{15, 55, 10, 10}));
    // The leaf covers x 15 to 25 and y 55 to 65 in the root; the deepest view under the point
    // wins.
    EXPECT_EQ(root->hitTest({16, 60}), leaf);
    EXPECT_EQ(root->hitTest({50, 30}), flipped);
    EXPECT_EQ(root->hitTest({150, 90}), root);
    EXPECT_EQ(root->hitTest({250, 90}), nullptr);
}

// The template images the catalogue draws: found by name, templates, and drawn in the tint.

#include <gtest/gtest.h>

#include <cmath>

#include "platform/appkit/CairoGraphicsContext.h"
#include "platform/appkit/Image.h"

using namespace appkit;

// Both tests look an image up by name, draw it at twice its 16-point size into a 32 by 32 pixel
// context and judge it by the pixels read back. The template test passes a red tint and counts
// pixels over the whole canvas, while the status light test passes none and samples chosen points.
TEST(ImageTemplatesTest, ListTrashAndDocumentsDrawTheirShapeInTheTint) {
    for (const char *name : {kImageNameListViewTemplate, kImageNameTrashEmpty, kImageNameMultipleDocuments}) {
        auto image = Image::named(name);
        // A failed lookup ends the whole test here, since the lines below dereference the image;
        // later names are then not tried.
        ASSERT_TRUE(image) << name;
        EXPECT_TRUE(image->isTemplate()) << name;
        EXPECT_EQ(image->size(), (Size{16, 16})) << name;
        CairoGraphicsContext ctx(32, 32);
        ctx.drawImage(*image, {0, 0, 32, 32}, Color::sRGB(1, 0, 0));
        int red = 0, other = 0;
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 32; ++x) {
                uint32_t p = ctx.pixel(x, y);
                // Alpha is the top byte, so pixels less than about half opaque, such as soft
                // edges, count as neither red nor other.
                if ((p >> 24) < 128) continue;
                ((p >> 16 & 0xff) > 200 && (p >> 8 & 0xff) < 60) ? ++red : ++other;
            }
        EXPECT_GT(red, 60) << name << ": the shape, painted in the tint";
        EXPECT_EQ(other, 0) << name;
        // The bound is 512 of the 1024 pixels.
        EXPECT_LT(red, 32 * 32 / 2) << name << ": a drawing, not a filled tile";
    }
}

TEST(ImageTemplatesTest, StatusLightsAreGreenYellowRedAndEmptyDotsInColour) {
    struct Case {
        const char *name;
        Color expected;  // at the centre; clear: the empty light shows nothing there
    };
    for (const Case &c : {Case{kImageNameStatusAvailable, Color::systemGreenColor()},
                          Case{kImageNameStatusPartiallyAvailable, Color::systemYellowColor()},
                          Case{kImageNameStatusUnavailable, Color::systemRedColor()},
                          Case{kImageNameStatusNone, Color::clear()}}) {
        auto image = Image::named(c.name);
        ASSERT_TRUE(image) << c.name;
        EXPECT_FALSE(image->isTemplate()) << c.name;
        EXPECT_EQ(image->description(), c.name);
        CairoGraphicsContext ctx(32, 32);
        ctx.drawImage(*image, {0, 0, 32, 32});
        // System colours can vary with the appearance, so a fixed one gives definite components to
        // compare.
        ColorComponents want = c.expected.resolved(Appearance::aqua());
        uint32_t centre = ctx.pixel(16, 16);
        EXPECT_NEAR(int(centre >> 24), int(std::lround(want.alpha * 255)), 2) << c.name;
        // At zero alpha there is no colour to compare, so the empty light is checked by its alpha
        // alone.
        if (want.alpha > 0) {
            EXPECT_NEAR(int(centre >> 16 & 0xff), int(std::lround(want.red * 255)), 2) << c.name;
            EXPECT_NEAR(int(centre >> 8 & 0xff), int(std::lround(want.green * 255)), 2) << c.name;
            EXPECT_NEAR(int(centre & 0xff), int(std::lround(want.blue * 255)), 2) << c.name;
        }
        // Round: the corners stay clear, the rim is drawn (also around the empty light).
        EXPECT_EQ(ctx.pixel(1, 1) >> 24, 0u) << c.name;
        // This is the middle column, 3 pixels down, which is 1.5 points into the 16-point image.
        EXPECT_GT(ctx.pixel(16, 3) >> 24, 100u) << c.name;
    }
}

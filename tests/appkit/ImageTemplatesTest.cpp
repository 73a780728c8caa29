// The template images the catalogue draws: found by name, templates, and drawn in the tint.

#include <gtest/gtest.h>

#include "platform/appkit/CairoGraphicsContext.h"
#include "platform/appkit/Image.h"

using namespace appkit;

TEST(ImageTemplatesTest, ListTrashAndDocumentsDrawTheirShapeInTheTint) {
    for (const char *name : {kImageNameListViewTemplate, kImageNameTrashEmpty, kImageNameMultipleDocuments}) {
        auto image = Image::named(name);
        ASSERT_TRUE(image) << name;
        EXPECT_TRUE(image->isTemplate()) << name;
        EXPECT_EQ(image->size(), (Size{16, 16})) << name;
        CairoGraphicsContext ctx(32, 32);
        ctx.drawImage(*image, {0, 0, 32, 32}, Color::sRGB(1, 0, 0));
        int red = 0, other = 0;
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 32; ++x) {
                uint32_t p = ctx.pixel(x, y);
                if ((p >> 24) < 128) continue;
                ((p >> 16 & 0xff) > 200 && (p >> 8 & 0xff) < 60) ? ++red : ++other;
            }
        EXPECT_GT(red, 60) << name << ": the shape, painted in the tint";
        EXPECT_EQ(other, 0) << name;
        EXPECT_LT(red, 32 * 32 / 2) << name << ": a drawing, not a filled tile";
    }
}

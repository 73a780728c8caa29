// Bitmaps: pixels taken from a Cairo context, scaling by interpolation, grey, PNG and TIFF.

#include <gtest/gtest.h>

#include <tiffio.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/appkit/Bitmap.h"
#include "platform/appkit/CairoGraphicsContext.h"

using namespace appkit;

namespace {

// A 4 x 2 bitmap: opaque red, green, blue, white on the top row; transparent, half-transparent
// black, opaque black, opaque grey below.
Bitmap sample() {
    // Cell (0, 1) is never filled, so it keeps the context's initial transparent value, which the
    // tests read back as 0.
    CairoGraphicsContext context(4, 2);
    auto fill = [&](double x, double y, Color c) {
        context.setFillColor(c);
        context.fillRect(Rect{x, y, 1, 1});
    };
    fill(0, 0, Color::deviceRGB(1, 0, 0));
    fill(1, 0, Color::deviceRGB(0, 1, 0));
    fill(2, 0, Color::deviceRGB(0, 0, 1));
    fill(3, 0, Color::deviceRGB(1, 1, 1));
    fill(1, 1, Color::deviceRGB(0, 0, 0, 0.5));
    fill(2, 1, Color::deviceRGB(0, 0, 0));
    fill(3, 1, Color::deviceRGB(0.5, 0.5, 0.5));
    return Bitmap::fromContext(context);
}

}  // namespace

TEST(BitmapTest, PixelsFromTheContextAreStraightRGBA) {
    Bitmap b = sample();
    ASSERT_EQ(b.width(), 4);
    ASSERT_EQ(b.height(), 2);
    // pixel() packs a value as alpha, red, green, blue from the top byte down, so opaque red is
    // 0xffff0000. The bytes of rgba() run in another order, red first and alpha fourth.
    EXPECT_EQ(b.pixel(0, 0), 0xffff0000u);
    EXPECT_EQ(b.pixel(1, 0), 0xff00ff00u);
    EXPECT_EQ(b.pixel(2, 0), 0xff0000ffu);
    EXPECT_EQ(b.pixel(0, 1), 0u);
    // Alpha is the top byte: 0.5 * 255 = 127.5, which rounds up to 128.
    EXPECT_EQ(b.pixel(1, 1) >> 24, 128u);
    EXPECT_EQ(b.pixel(2, 1), 0xff000000u);
    // Column 4 is one past the last column of a bitmap 4 wide; reading outside gives 0 and does
    // not fail.
    EXPECT_EQ(b.pixel(4, 0), 0u);
    const auto &rgba = b.rgba();
    EXPECT_EQ(rgba[0], 255);  // red first
    EXPECT_EQ(rgba[3], 255);
    // A side of zero or one above kMaxSide gives no bitmap, so callers have to test the result of
    // create.
    EXPECT_FALSE(Bitmap::create(0, 5));
    EXPECT_FALSE(Bitmap::create(5, Bitmap::kMaxSide + 1));
    EXPECT_TRUE(Bitmap::create(1, 1));
}

TEST(BitmapTest, GreyIsLuminanceOverWhite) {
    std::vector<std::uint8_t> grey = sample().grey8();
    ASSERT_EQ(grey.size(), 8u);
    // The weights are the usual 0.299, 0.587 and 0.114: 0.299 * 255 = 76.2, 0.587 * 255 = 149.7
    // and 0.114 * 255 = 29.1, each rounded to the nearest whole number.
    EXPECT_EQ(grey[0], 76);   // red
    EXPECT_EQ(grey[1], 150);  // green
    EXPECT_EQ(grey[2], 29);   // blue
    EXPECT_EQ(grey[3], 255);
    EXPECT_EQ(grey[4], 255);  // transparent shows white
    // Half-transparent black over white is about 255 * 0.5 = 127.5, so a rounding step either way
    // is accepted.
    EXPECT_NEAR(grey[5], 127, 1);
    EXPECT_EQ(grey[6], 0);
}

TEST(BitmapTest, PNGRoundTrip) {
    Bitmap b = sample();
    auto png = b.pngData();
    ASSERT_TRUE(png);
    ASSERT_GT(png->size(), 8u);
    // A PNG signature is eight bytes, a non-ASCII byte followed by the letters PNG, so the P is at
    // index 1.
    EXPECT_EQ((*png)[1], 'P');
    auto back = Bitmap::fromPNG(*png);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->width(), 4);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x) {
            if (x == 1 && y == 1) continue;  // half alpha passes through premultiplied form
            EXPECT_EQ(back->pixel(x, y), b.pixel(x, y)) << x << "," << y;
        }
    // Three bytes are too short to hold even the signature; the decoder must return nothing for
    // them.
    EXPECT_FALSE(Bitmap::fromPNG({1, 2, 3}));
    auto image = b.image();
    ASSERT_TRUE(image);
    EXPECT_EQ(image->size().width, 4);
}

TEST(BitmapTest, TIFFReadsBackWithLibtiff) {
    Bitmap b = sample();
    auto tiff = b.tiffData();
    ASSERT_TRUE(tiff);
    // The process id in the name keeps test processes running side by side from writing the same
    // file.
    std::string path = (std::filesystem::temp_directory_path() / ("bitmap-test-" + std::to_string(::getpid()) + ".tiff")).string();
    {
        FILE *f = std::fopen(path.c_str(), "wb");
        ASSERT_TRUE(f);
        std::fwrite(tiff->data(), 1, tiff->size(), f);
        // Closing flushes the buffered bytes, which has to happen before libtiff opens the file by
        // its path.
        std::fclose(f);
    }
    TIFF *t = TIFFOpen(path.c_str(), "r");
    ASSERT_TRUE(t);
    // TIFFGetField writes through untyped pointers, so the variable sizes must fit the tags: 32
    // bits for width and length, 16 for samples per pixel.
    std::uint32_t w = 0, h = 0;
    std::uint16_t spp = 0;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetField(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
    EXPECT_EQ(w, 4u);
    EXPECT_EQ(h, 2u);
    EXPECT_EQ(spp, 4);
    std::vector<std::uint8_t> row(TIFFScanlineSize(t));
    // 4 pixels * 4 samples * 1 byte = 16 bytes in a row.
    ASSERT_EQ(row.size(), 16u);
    ASSERT_EQ(TIFFReadScanline(t, row.data(), 0, 0), 1);
    // Row 0 of the file must equal the first 16 bytes of rgba(), which fixes both the channel
    // order and that the top row is stored first.
    EXPECT_EQ(std::vector<std::uint8_t>(row.begin(), row.end()),
              std::vector<std::uint8_t>(b.rgba().begin(), b.rgba().begin() + 16));
    TIFFClose(t);
    std::filesystem::remove(path);
}

TEST(BitmapTest, ScalingByInterpolation) {
    // One black and one white pixel side by side, scaled to 8 x 1.
    CairoGraphicsContext context(2, 1);
    context.setFillColor(Color::deviceRGB(0, 0, 0));
    context.fillRect(Rect{0, 0, 1, 1});
    context.setFillColor(Color::deviceRGB(1, 1, 1));
    context.fillRect(Rect{1, 0, 1, 1});
    Bitmap b = Bitmap::fromContext(context);

    auto none = b.scaled(8, 1, ImageInterpolation::None);
    ASSERT_TRUE(none);
    // Without interpolation each source pixel covers 8 / 2 = 4 target pixels: x 0 to 3 stay black
    // and 4 to 7 white.
    for (int x = 0; x < 8; ++x) EXPECT_EQ(none->pixel(x, 0), x < 4 ? 0xff000000u : 0xffffffffu) << x;

    for (auto interpolation : {ImageInterpolation::Low, ImageInterpolation::High}) {
        auto smooth = b.scaled(8, 1, interpolation);
        ASSERT_TRUE(smooth);
        // Opaque everywhere (edges repeat) with grey values between the two pixels.
        int between = 0;
        for (int x = 0; x < 8; ++x) {
            std::uint32_t p = smooth->pixel(x, 0);
            EXPECT_EQ(p >> 24, 255u) << x;
            // The source is pure grey, so one channel is enough to judge the blend.
            std::uint32_t r = (p >> 16) & 0xff;
            if (r > 10 && r < 245) ++between;
        }
        // A hard black to white step would count 0 here, so at least two in-between greys show
        // that blending took place.
        EXPECT_GE(between, 2);
    }
    EXPECT_FALSE(b.scaled(0, 4, ImageInterpolation::None));

    // Drawn into a context at a device rect.
    CairoGraphicsContext target(10, 10);
    // The target rectangle covers columns 2 to 5 and rows 2 to 3, two by two pixels for each
    // source pixel. (2, 2) and (5, 3) are its opposite corners, while (1, 2) and (2, 4) lie just
    // outside and must stay transparent.
    b.drawInto(target, 2, 2, 4, 2, ImageInterpolation::None);
    EXPECT_EQ(target.pixel(2, 2), 0xff000000u);
    EXPECT_EQ(target.pixel(5, 3), 0xffffffffu);
    EXPECT_EQ(target.pixel(1, 2), 0u);
    EXPECT_EQ(target.pixel(2, 4), 0u);
}

// QR generator and detector stand-ins: symbols made by the generator read back through the
// detector with their version, data codewords and text.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/system/QRCodeDetector.h"
#include "platform/system/QRCodeGenerator.h"

using foundation::Data;
using sys::QRCodeDetect;
using sys::QRCodeGenerate;
using sys::QRCodeImage;
using sys::QRCorrectionLevel;
using sys::QRDetectorImage;

namespace {

// These are the 45 characters of the QR alphanumeric set in the order of their values. A single
// character outside it, such as a lower-case letter, cannot go into an alphanumeric segment.
const char kBase45[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ $%*+-./:";

Data bytes(const std::string &s) { return Data(s.begin(), s.end()); }

// Since 7 and 45 share no factor, each run of 45 characters uses the whole set once, and i / 45
// shifts the next run by one. Index 1 gives '7', and index 45 gives (315 + 1) % 45 = 1, so the
// second run starts with '1'.
std::string base45Text(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += kBase45[(i * 7 + i / 45) % 45];
    return s;
}

// A grey picture of the grid: scale pixels per module, margin light modules around it.
struct Grey {
    // One byte per pixel, rows packed without padding, and white (255) from the start, so drawing
    // has to touch the dark modules alone.
    int width = 0, height = 0;
    std::vector<std::uint8_t> pixels;
    Grey(int w, int h) : width(w), height(h), pixels(static_cast<std::size_t>(w) * h, 255) {}
    // The caller must leave room: left + code.width * scale may not pass the picture's width, nor
    // the same sum with top its height, because the index is not checked.
    void draw(const QRCodeImage &code, int left, int top, int scale) {
        for (int y = 0; y < code.width; ++y)
            for (int x = 0; x < code.width; ++x)
                if (code.dark(x, y))
                    for (int dy = 0; dy < scale; ++dy)
                        for (int dx = 0; dx < scale; ++dx)
                            pixels[static_cast<std::size_t>(top + y * scale + dy) * width + left + x * scale + dx] = 0;
    }
    // The view points into this object's pixels, so the Grey must outlive its use. The 0 is the
    // row length in bytes, left open because the rows are packed.
    QRDetectorImage view() const { return {pixels.data(), width, height, 0, QRDetectorImage::Format::Gray8}; }
};

// A version 1 grid is 23 modules wide, so the defaults give (23 + 8) * 4 = 124 pixels a side. With
// the grid's own light border the symbol has five light modules around it, one more than the four
// the QR standard asks for.
Grey picture(const QRCodeImage &code, int scale = 4, int margin = 4) {
    Grey g((code.width + 2 * margin) * scale, (code.width + 2 * margin) * scale);
    g.draw(code, margin * scale, margin * scale, scale);
    return g;
}

}  // namespace

TEST(QRCodeTest, GridHasOneLightModuleAroundTheSymbol) {
    auto code = QRCodeGenerate(bytes("HELLO"));
    ASSERT_TRUE(code);
    EXPECT_EQ(code->version, 1);
    // A version 1 symbol has 21 modules a side; the other 2 are the light border, one on each
    // side.
    EXPECT_EQ(code->width, 21 + 2);
    for (int i = 0; i < code->width; ++i) {
        EXPECT_FALSE(code->dark(i, 0));
        EXPECT_FALSE(code->dark(0, i));
        EXPECT_FALSE(code->dark(i, code->width - 1));
        EXPECT_FALSE(code->dark(code->width - 1, i));
    }
    // The top-left finder pattern's outer ring starts at module (1, 1).
    for (int i = 1; i <= 7; ++i) EXPECT_TRUE(code->dark(i, 1)) << i;
    // Coordinates outside the grid read as light instead of failing. LargeSymbolsShownSmallAreRead
    // depends on this when it samples the margin.
    EXPECT_FALSE(code->dark(-1, 3));
    EXPECT_FALSE(code->dark(3, code->width));
}

TEST(QRCodeTest, CapacityAtLevelHFollowsTheSegmentMode) {
    // Base45 characters go into alphanumeric segments: 1852 fit version 40, 1853 do not.
    auto full = QRCodeGenerate(bytes(base45Text(1852)));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->version, 40);
    // A symbol has 17 + 4 * version modules a side, so version 40 has 177, and the border makes it
    // 179.
    EXPECT_EQ(full->width, 179);
    // Version 40 at level H holds 1276 data codewords, or 10208 bits. Mode and length take 4 + 13
    // of them, which leaves 10191. Two characters cost 11 bits, so 1852 need 10186, and one more
    // at 6 bits needs 10192.
    EXPECT_FALSE(QRCodeGenerate(bytes(base45Text(1853))));
    // Lower-case letters need 8-bit segments, which stop at 1273 bytes.
    EXPECT_TRUE(QRCodeGenerate(bytes(std::string(1273, 'a'))));
    // The same 10208 bits less 4 for the mode and 16 for the length leave 10188, which is 1273
    // whole bytes.
    EXPECT_FALSE(QRCodeGenerate(bytes(std::string(1274, 'a'))));
    EXPECT_FALSE(QRCodeGenerate(Data{}));
}

TEST(QRCodeTest, MessagesReadBackWithTheirTextAndCodewords) {
    struct Case {
        std::string name;
        Data message;
        QRCorrectionLevel level;
        char levelLetter;
    };
    // The explicit length keeps the characters after the NUL; without it the string would end at
    // "AB".
    std::string withNul("AB\0CD", 5);
    std::vector<Case> cases = {
        {"share message", bytes("TGQ2:0:" + base45Text(600)), QRCorrectionLevel::H, 'H'},
        {"longest share message", bytes(base45Text(1852)), QRCorrectionLevel::H, 'H'},
        {"mixed case and digits", bytes("Hello, World 0123456789 http://127.0.0.1/x"), QRCorrectionLevel::M, 'M'},
        {"UTF-8", bytes("Grüße aus Zürich ✓"), QRCorrectionLevel::Q, 'Q'},
        {"NUL byte", bytes(withNul), QRCorrectionLevel::L, 'L'},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto code = QRCodeGenerate(c.message, c.level);
        ASSERT_TRUE(code);
        Grey g = picture(*code);
        auto found = QRCodeDetect(g.view());
        ASSERT_TRUE(found);
        ASSERT_EQ(found->size(), 1u);
        const sys::QRCodeObservation &o = (*found)[0];
        EXPECT_TRUE(o.isQRCode);
        EXPECT_EQ(o.symbolVersion, code->version);
        // The payload is compared by its count of data codewords, padding included, so it depends
        // on version and level and not on the length of the message.
        EXPECT_EQ(static_cast<int>(o.errorCorrectedPayload.size()),
                  sys::QRDataCodewordCount(code->version, c.levelLetter));
        ASSERT_TRUE(o.payloadStringValue);
        // The expected string is built from the byte range, so a NUL inside the message takes part
        // in the comparison.
        EXPECT_EQ(*o.payloadStringValue, std::string(c.message.begin(), c.message.end()));
    }
}

TEST(QRCodeTest, DetectedVersionMatchesTheGeneratorAcrossVersionsAndLevels) {
    // The version follows from the level and the count of data codewords; every level is
    // checked across the versions a growing message passes through.
    const std::pair<QRCorrectionLevel, char> levels[] = {
        {QRCorrectionLevel::L, 'L'}, {QRCorrectionLevel::M, 'M'}, {QRCorrectionLevel::Q, 'Q'}, {QRCorrectionLevel::H, 'H'}};
    for (auto [level, letter] : levels) {
        // 41 entries let versions 1 to 40 index the vector directly; entry 0 stays unused.
        std::vector<bool> seen(41, false);
        // Lengths grow by about 15 percent, and the + 1 keeps small ones moving: 1, 2, 3, and
        // later 100 to 116. 4296 is the most alphanumeric characters a QR code can hold, at
        // version 40 and level L.
        for (std::size_t n = 1; n <= 4296; n = n * 23 / 20 + 1) {
            auto code = QRCodeGenerate(bytes(base45Text(n)), level);
            // A length that does not fit ends this level, as longer ones would not fit either.
            if (!code) break;
            if (seen[code->version]) continue;
            seen[code->version] = true;
            Grey g = picture(*code, 3);
            auto found = QRCodeDetect(g.view());
            ASSERT_TRUE(found);
            ASSERT_EQ(found->size(), 1u) << letter << " " << n;
            EXPECT_EQ((*found)[0].symbolVersion, code->version) << letter << " " << n;
        }
    }
    EXPECT_EQ(sys::QRVersionForDataCodewords(1276, 'H'), 40);
    // 0 stands for "no such version" here, and for "no such symbol" in the two checks on the
    // codeword count.
    EXPECT_EQ(sys::QRVersionForDataCodewords(1277, 'H'), 0);
    EXPECT_EQ(sys::QRDataCodewordCount(41, 'H'), 0);
    EXPECT_EQ(sys::QRDataCodewordCount(1, 'X'), 0);
}

TEST(QRCodeTest, FindsEveryCodeWithItsBoxFromTheBottomLeft) {
    auto first = QRCodeGenerate(bytes("FIRST CODE"));
    auto second = QRCodeGenerate(bytes("SECOND CODE"));
    ASSERT_TRUE(first && second);
    // The side is taken from the first code, 124 pixels. The second text is one character longer
    // than version 1 holds at level H, so its grid is 27 modules or 108 pixels wide. Drawn from
    // (264, 140), it ends exactly at the picture's edges, 372 and 248; a longer text would need a
    // larger picture.
    int side = (first->width + 8) * 4;
    // The first code at the top left, the second at the bottom right of a wide picture.
    Grey g(side * 3, side * 2);
    g.draw(*first, 16, 16, 4);
    g.draw(*second, side * 2 + 16, side + 16, 4);
    auto found = QRCodeDetect(g.view());
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 2u);
    // The codes are told apart by their text, so the test does not depend on the order of the
    // results.
    for (const auto &o : *found) {
        ASSERT_TRUE(o.payloadStringValue);
        if (*o.payloadStringValue == "FIRST CODE") {
            // Boxes are fractions of the picture with y counted upwards. The first symbol covers
            // pixels 20 to 104 from the top of 248, so its lower edge lies at 1 - 104 / 248, about
            // 0.58, although it was drawn at the top.
            EXPECT_LT(o.boundingBox.x, 0.34);
            EXPECT_GT(o.boundingBox.y, 0.5);
        } else {
            EXPECT_EQ(*o.payloadStringValue, "SECOND CODE");
            EXPECT_GT(o.boundingBox.x, 0.66);
            EXPECT_LT(o.boundingBox.y, 0.5);
        }
        EXPECT_GT(o.boundingBox.width, 0.1);
        EXPECT_LE(o.boundingBox.x + o.boundingBox.width, 1.0);
        EXPECT_LE(o.boundingBox.y + o.boundingBox.height, 1.0);
    }
}

TEST(QRCodeTest, ColourPixelsAreLaidOverWhite) {
    auto code = QRCodeGenerate(bytes("TRANSPARENT"));
    ASSERT_TRUE(code);
    Grey g = picture(*code);
    // Light pixels fully transparent (black with alpha 0), dark ones opaque dark green.
    std::vector<std::uint8_t> rgba(g.pixels.size() * 4, 0);
    // If alpha were ignored, the background would be black and darker than the green modules, and
    // the contrast would be reversed.
    for (std::size_t i = 0; i < g.pixels.size(); ++i)
        if (g.pixels[i] == 0) {
            rgba[i * 4 + 0] = 22, rgba[i * 4 + 1] = 115, rgba[i * 4 + 2] = 74, rgba[i * 4 + 3] = 255;
        }
    auto found = QRCodeDetect({rgba.data(), g.width, g.height, g.width * 4, QRDetectorImage::Format::RGBA8});
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ((*found)[0].payloadStringValue, "TRANSPARENT");
}

TEST(QRCodeTest, UnreadableImagesAndEmptyPictures) {
    std::vector<std::uint8_t> white(100 * 100, 255);
    // No value means the picture itself cannot be used: no pixels, no width, or rows of 50 bytes
    // for 100 pixels. A usable picture without a code gives an empty list instead.
    EXPECT_FALSE(QRCodeDetect({nullptr, 10, 10, 0, QRDetectorImage::Format::Gray8}));
    EXPECT_FALSE(QRCodeDetect({white.data(), 0, 10, 0, QRDetectorImage::Format::Gray8}));
    EXPECT_FALSE(QRCodeDetect({white.data(), 100, 100, 50, QRDetectorImage::Format::Gray8}));
    auto none = QRCodeDetect({white.data(), 100, 100, 0, QRDetectorImage::Format::Gray8});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST(QRCodeTest, LargeSymbolsShownSmallAreRead) {
    // Version 31 and version 40 symbols shown at about 2.1 and 1.9 pixels a module (area
    // averaged, as a picture scaled down shows them): read through their enlargement, with the
    // box in the picture's own coordinates.
    for (auto [length, side] : {std::pair<std::size_t, int>{1100, 340}, {1852, 360}}) {
        const std::string text = base45Text(length);
        auto code = QRCodeGenerate(bytes(text));
        ASSERT_TRUE(code);
        const int modules = code->width + 8;  // with the grid's own light border, 5 light modules a side
        // Modules per picture pixel: for version 40 that is (179 + 8) / 360, about 0.52.
        const double k = double(modules) / side;
        Grey g(side, side);
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x) {
                int light = 0;
                for (int sy = 0; sy < 4; ++sy)
                    for (int sx = 0; sx < 4; ++sx) {
                        // Each pixel is sampled at 16 points, 0.125 to 0.875 of the way across.
                        // Truncation happens before the margin of 4 is taken off, so it works on a
                        // positive number and rounds down; the result runs from -4 to 4 past the
                        // grid, where dark() reports light.
                        int mx = int((x + (sx + 0.5) / 4) * k) - 4, my = int((y + (sy + 0.5) / 4) * k) - 4;
                        light += code->dark(mx, my) ? 0 : 1;
                    }
                // The count of light samples, 0 to 16, is spread over 0 to 255; half light gives 8
                // * 255 / 16 = 127.
                g.pixels[static_cast<std::size_t>(y) * side + x] = static_cast<std::uint8_t>(light * 255 / 16);
            }
        auto found = QRCodeDetect(g.view());
        ASSERT_TRUE(found);
        ASSERT_EQ(found->size(), 1u) << code->version;
        const auto &o = (*found)[0];
        EXPECT_EQ(o.payloadStringValue, text);
        EXPECT_EQ(o.symbolVersion, code->version);
        // The symbol (without its light border) spans from 5 modules in to 5 modules before the edge.
        const double inset = 5.0 / modules;
        EXPECT_NEAR(o.boundingBox.x, inset, 0.02);
        EXPECT_NEAR(o.boundingBox.width, 1 - 2 * inset, 0.03);
        // The margins are equal above and below, so the same inset holds although y counts from
        // the bottom: 5 / 187, about 0.027, for version 40.
        EXPECT_NEAR(o.boundingBox.y, inset, 0.02);
    }
}

TEST(QRCodeTest, ThePlainReaderGivesTheBytesOfWhatItFinds) {
    // Binary bytes come back as they are, in colour laid over white as the detector does.
    const std::string binary("bytes \x01\xff\x80 end", 14);
    // The message is 14 bytes long: the 13 spelled out and the literal's closing NUL. \xff and
    // \x80 make it invalid as UTF-8, so it can only match if no text conversion takes place.
    auto code = QRCodeGenerate(bytes(binary));
    ASSERT_TRUE(code);
    Grey g = picture(*code);
    std::vector<std::uint8_t> rgba(g.pixels.size() * 4, 0);
    for (std::size_t i = 0; i < g.pixels.size(); ++i)
        if (g.pixels[i] == 0) rgba[i * 4 + 1] = 90, rgba[i * 4 + 3] = 255;
    auto read = sys::QRCodeReadPlainly({rgba.data(), g.width, g.height, g.width * 4, QRDetectorImage::Format::RGBA8});
    ASSERT_TRUE(read);
    // The result is a plain list of byte strings, one for each code, without version or box.
    EXPECT_EQ(*read, std::vector<std::string>{binary});

    std::vector<std::uint8_t> white(100 * 100, 255);
    auto none = sys::QRCodeReadPlainly({white.data(), 100, 100, 0, QRDetectorImage::Format::Gray8});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_FALSE(sys::QRCodeReadPlainly({nullptr, 10, 10, 0, QRDetectorImage::Format::Gray8}));
    EXPECT_FALSE(sys::QRCodeReadPlainly({white.data(), 100, 100, 50, QRDetectorImage::Format::Gray8}));
}

// The stylised share QR code: styles and geometry, the styling through recorded renderings,
// read-back by the detector and by zbar's own reader, and captions.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/appkit/CairoGraphicsContext.h"
#include "platform/appkit/TextMetrics.h"
#include "platform/system/QRCodeDetector.h"
#include "platform/system/QRCodeGenerator.h"
#include "sharing/QMSShareQRCode.h"
#include "sharing/QMSShareQRToken.h"
#include "support/GoldenImage.h"

using foundation::Data;

namespace {

// A ShareToken whose ShareQRMessage has 7 + 3 (n / 2) + 2 (n % 2) bytes for a packet of n.
std::string tokenOfPacket(std::size_t n) {
    Data packet(n);
    for (std::size_t i = 0; i < n; ++i) packet[i] = static_cast<std::uint8_t>(i * 97 + 13);
    return *QMSShareQRToken(packet);
}

appkit::Bitmap icon() {
    appkit::CairoGraphicsContext context(64, 64);
    context.setFillColor(appkit::Color::deviceRGB(0.2, 0.4, 0.9));
    context.fillRoundedRect(appkit::Rect{4, 4, 56, 56}, 12);
    context.setFillColor(appkit::Color::deviceRGB(1, 1, 1));
    context.fillOval(appkit::Rect{20, 20, 24, 24});
    return appkit::Bitmap::fromContext(context);
}

std::string zbarRead(const appkit::Bitmap &bitmap) {
    auto png = bitmap.pngData();
    if (!png) return "no png";
    std::string path = (std::filesystem::temp_directory_path() / ("share-qr-" + std::to_string(::getpid()) + ".png")).string();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(png->data()), std::streamsize(png->size()));
    std::string out;
    if (FILE *p = ::popen(("zbarimg --raw -q '" + path + "' 2>/dev/null").c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
        ::pclose(p);
    }
    std::filesystem::remove(path);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

}  // namespace

TEST(ShareQRCodeTest, StylesAndGradientColour) {
    const std::pair<long long, int> cases[] = {{1, 1}, {7, 1}, {2, 2}, {8, 2}, {3, 3}, {9, 3}, {1001, 5},
                                               {10, 0}, {4, 0}, {6, 0}, {100, 0}, {1000, 0}};
    for (auto [type, style] : cases) EXPECT_EQ(QMSShareQRStyleForType(type), style) << type;
    appkit::ColorComponents c = QMSShareQRGradientColor({1, 0.5, 0.25, 0.3}, 0.5);
    EXPECT_DOUBLE_EQ(c.red, 0.92);
    EXPECT_DOUBLE_EQ(c.green, 0.46);
    EXPECT_DOUBLE_EQ(c.blue, 0.23);
    EXPECT_DOUBLE_EQ(c.alpha, 1);
    EXPECT_DOUBLE_EQ(QMSShareQRGradientColor({1, 1, 1, 1}, 7).red, 0.84);
    EXPECT_DOUBLE_EQ(QMSShareQRGradientColor({1, 1, 1, 1}, -1).red, 1);
}

TEST(ShareQRCodeTest, AlignmentSetMatchesTheGeneratedSymbols) {
    EXPECT_TRUE(QMSShareQRAlignmentSet(23).empty());
    // Version 32 has its own step of 26; versions 2 and 40 as printed in the standard's table.
    auto plusOne = [](std::vector<int> v) {
        for (int &x : v) x += 1;
        std::sort(v.begin(), v.end());
        return v;
    };
    auto sorted = [](std::vector<int> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    EXPECT_EQ(sorted(QMSShareQRAlignmentSet(4 * 2 + 17 + 2)), plusOne({6, 18}));
    EXPECT_EQ(sorted(QMSShareQRAlignmentSet(4 * 32 + 17 + 2)), plusOne({6, 34, 60, 86, 112, 138}));
    EXPECT_EQ(sorted(QMSShareQRAlignmentSet(4 * 40 + 17 + 2)), plusOne({6, 30, 58, 86, 114, 142, 170}));
    EXPECT_EQ(sorted(QMSShareQRAlignmentSet(4 * 36 + 17 + 2)), plusOne({6, 24, 50, 76, 102, 128, 154}));
    // Every version 2..40: each pair of set values away from the finders is the centre of an
    // alignment pattern (dark centre, light ring, dark ring) in the generator's own symbol.
    for (int version = 2; version <= 40; ++version) {
        std::size_t n = sys::QRDataCodewordCount(version, 'H') - 3;
        auto code = sys::QRCodeGenerate(Data(n, 'a'));
        ASSERT_TRUE(code);
        ASSERT_EQ(code->version, version);
        auto set = QMSShareQRAlignmentSet(code->width);
        ASSERT_EQ(set.size(), std::size_t(version / 7 + 2)) << version;
        int w = code->width;
        for (int ax : set)
            for (int ay : set) {
                bool finder = (ax < 10 && ay < 10) || (ax > w - 11 && ay < 10) || (ax < 10 && ay > w - 11);
                if (finder) continue;
                for (int dy = -2; dy <= 2; ++dy)
                    for (int dx = -2; dx <= 2; ++dx) {
                        int ring = std::max(std::abs(dx), std::abs(dy));
                        EXPECT_EQ(code->dark(ax + dx, ay + dy), ring != 1)
                            << "version " << version << " at " << ax << "," << ay;
                    }
            }
    }
}

TEST(ShareQRCodeTest, CanvasSizesAndClearedCentre) {
    const std::tuple<int, int, int> sizes[] = {{23, 21, 651}, {59, 10, 670}, {179, 4, 748}};
    for (auto [w, m, side] : sizes) {
        EXPECT_EQ(QMSShareQRModuleSize(w), m);
        EXPECT_EQ(m * (w + 8), side);
    }
    // The longest share message fills version 40 and draws the 748-pixel canvas.
    appkit::Bitmap logo = icon();
    QMSShareQRRenderInfo info;
    auto big = QMSShareQRCodeBitmapRenderedForStyle(tokenOfPacket(1230), &logo, 14, 3, &info);
    ASSERT_TRUE(big);
    EXPECT_EQ(info.w, 179);
    EXPECT_EQ(big->width(), 748);
    EXPECT_EQ(big->height(), 748);

    // A token whose message gives w = 59 (version 10).
    std::string token;
    for (std::size_t n = 81; n < 400 && token.empty(); ++n) {
        auto message = QMSShareQRMessage(tokenOfPacket(n));
        auto code = sys::QRCodeGenerate(*message);
        if (code && code->width == 59) token = tokenOfPacket(n);
    }
    ASSERT_FALSE(token.empty());
    ASSERT_TRUE(QMSShareQRCodeBitmapRenderedForStyle(token, &logo, 14, 1, &info));
    EXPECT_EQ(info.m, 10);
    EXPECT_NEAR(info.iconSide, 84, 1e-9);
    EXPECT_NEAR(info.clearedRadius, 50.4, 1e-9);
    ASSERT_TRUE(QMSShareQRCodeBitmapRenderedForStyle(token, &logo, 16, 1, &info));
    EXPECT_NEAR(info.iconSide, 60, 1e-9);
    EXPECT_NEAR(info.clearedRadius, 36, 1e-9);
    // Without an icon nothing is cleared: the centre keeps the symbol's modules.
    EXPECT_TRUE(QMSShareQRCodeBitmapRenderedForStyle(token, nullptr, 14, 1, &info));

    EXPECT_FALSE(QMSShareQRCodeBitmapRenderedForStyle("", nullptr, 14, 0));
}

TEST(ShareQRCodeTest, ChevronsAndJunctionsByStyle) {
    std::string token = tokenOfPacket(600);
    appkit::Bitmap logo = icon();
    for (int style : {0, 1, 2, 3, 5}) {
        QMSShareQRRenderInfo info;
        ASSERT_TRUE(QMSShareQRCodeBitmapRenderedForStyle(token, &logo, 16, style, &info));
        SCOPED_TRACE(style);
        if (style == 0) EXPECT_TRUE(info.chevrons.empty());
        else EXPECT_FALSE(info.chevrons.empty());
        EXPECT_LE(info.chevrons.size(), 14u);
        EXPECT_LE(info.junctions.size(), 16u);
        double offset = 4.0 * info.m, centre = offset + info.m * info.w / 2.0, zone = 0.18 * info.w * info.m;
        for (auto [p, d] : info.chevrons) {
            EXPECT_FALSE(std::abs(p.x - centre) < zone && std::abs(p.y - centre) < zone);
            if (d.y != 0) {
                EXPECT_EQ(style, 3);
            }
            if (style == 1) {
                EXPECT_EQ(d.x, -1);
            }
            if (style == 2) {
                EXPECT_EQ(d.x, 1);
            }
            if (style == 3 || style == 5) {
                // Toward the centre.
                EXPECT_GT((centre - p.x) * d.x + (centre - p.y) * d.y, 0);
            }
        }
        for (auto j : info.junctions) EXPECT_FALSE(std::abs(j.x - centre) < zone && std::abs(j.y - centre) < zone);
    }
}

TEST(ShareQRCodeTest, EveryModuleIsDrawnAsTheSymbolHasIt) {
    // The luminance at the centre of every module of a rendering against the generator's own
    // symbol: pipes, dots, alignment discs, timing, format and version areas all show their
    // module's colour. Only the finders' rounded outer corners read light; at the 4-pixel module
    // floor (version 40 here) the finders are square and nothing differs.
    for (std::size_t packet : {81u, 395u, 1230u}) {
        const std::string token = tokenOfPacket(packet);
        auto code = sys::QRCodeGenerate(*QMSShareQRMessage(token));
        ASSERT_TRUE(code);
        for (int style : {0, 3}) {
            QMSShareQRRenderInfo info;
            auto bitmap = QMSShareQRCodeBitmapRenderedForStyle(token, nullptr, 14, style, &info);
            ASSERT_TRUE(bitmap);
            const int w = info.w, m = info.m;
            ASSERT_EQ(w, code->width);
            const bool square = QMSShareQRUsesSquareFinders(w);
            EXPECT_EQ(square, code->version >= 34);
            std::vector<std::pair<int, int>> differing;
            for (int y = 0; y < w; ++y)
                for (int x = 0; x < w; ++x) {
                    // The 2 x 2 pixels around the centre (the centre of an even module is a corner).
                    const double cx = 4 * m + x * m + m / 2.0, cy = 4 * m + y * m + m / 2.0;
                    int sum = 0;
                    for (int py : {int(cy - 0.5), int(cy)})
                        for (int px : {int(cx - 0.5), int(cx)}) {
                            std::uint32_t p = bitmap->pixel(px, py);
                            sum += (((p >> 16) & 0xff) * 299 + ((p >> 8) & 0xff) * 587 + (p & 0xff) * 114) / 1000;
                        }
                    // Pipes carry their highlight down the middle: dark modules read up to about 160.
                    if ((sum / 4 < 200) != code->dark(x, y)) differing.emplace_back(x, y);
                }
            SCOPED_TRACE("version " + std::to_string(code->version) + ", style " + std::to_string(style));
            std::vector<std::pair<int, int>> corners;
            for (auto [fx, fy] : {std::pair{1, 1}, {w - 8, 1}, {1, w - 8}})
                for (int dy : {0, 6})
                    for (int dx : {0, 6}) corners.emplace_back(fx + dx, fy + dy);
            std::sort(corners.begin(), corners.end());
            std::sort(differing.begin(), differing.end());
            if (square)
                EXPECT_TRUE(differing.empty()) << differing.size() << " modules differ";
            else
                EXPECT_EQ(differing, corners);
        }
    }
}

TEST(ShareQRCodeTest, EveryStyleVerifiesAndZbarReadsItBack) {
    appkit::Bitmap logo = icon();
    // Messages of 129, 277 (a connection's share), 599 and 1852 bytes (the last fills version 40).
    // The small copy is 320 pixels for the first three and 3 pixels a module for version 40
    // (QMSShareQRSmallCopySide); zbar reads it as it reads a screenshot of the dialog.
    for (std::size_t packet : {81u, 180u, 395u, 1230u}) {
        std::string token = tokenOfPacket(packet);
        std::string message = [&] { auto m = *QMSShareQRMessage(token); return std::string(m.begin(), m.end()); }();
        for (int style : {0, 1, 2, 3, 5}) {
            SCOPED_TRACE(std::to_string(message.size()) + " bytes, style " + std::to_string(style));
            auto code = QMSShareQRCodePremiumWithIconCancellable(token, &logo, style);
            ASSERT_TRUE(code);
            EXPECT_TRUE(QMSShareQRCodeMatches(&*code, token));
            const int side = QMSShareQRSmallCopySide(sys::QRCodeGenerate(*QMSShareQRMessage(token))->width);
            EXPECT_EQ(side, packet == 1230u ? 561 : 320);
            auto small = code->scaled(side, side, appkit::ImageInterpolation::High);
            EXPECT_TRUE(QMSShareQRCodeMatches(&*small, token));
            EXPECT_TRUE(QMSShareQRCodeMatchesPlainly(&*small, token));
            for (const appkit::Bitmap *shown : {&*code, &*small}) {
                std::string read = zbarRead(*shown);
                ASSERT_EQ(read.size(), message.size()) << shown->width() << " pixels";
                read[5] = message[5];  // the attempt digit
                EXPECT_EQ(read, message);
            }
        }
    }
    // 1854 bytes (a packet of 1231) cannot fit: nothing is drawn.
    int renders = 0;
    EXPECT_FALSE(QMSShareQRCodePremiumWithIconCancellable(tokenOfPacket(1231), &logo, 3, [&] { ++renders; return false; }));
    EXPECT_EQ(renders, 0);
    // A cancelled request gives nothing.
    EXPECT_FALSE(QMSShareQRCodePremiumWithIconCancellable(tokenOfPacket(81), &logo, 3, [] { return true; }));
}

TEST(ShareQRCodeTest, SmallCopyKeepsTwoPixelsAModule) {
    // 320 pixels down to 2 pixels a module (w + 8 = 160); 3 pixels a module beyond.
    const std::pair<int, int> cases[] = {{23, 320}, {107, 320}, {152, 320}, {153, 483}, {179, 561}};
    for (auto [w, side] : cases) EXPECT_EQ(QMSShareQRSmallCopySide(w), side) << w;
}

TEST(ShareQRCodeTest, TwoCodesInOneImageDoNotVerify) {
    std::string token = tokenOfPacket(81);
    auto code = QMSShareQRCodePremiumWithIconCancellable(token, nullptr, 2);
    ASSERT_TRUE(code);
    appkit::CairoGraphicsContext both(code->width() * 2, code->height());
    code->drawInto(both, 0, 0, code->width(), code->height(), appkit::ImageInterpolation::None);
    code->drawInto(both, code->width(), 0, code->width(), code->height(), appkit::ImageInterpolation::None);
    appkit::Bitmap pair = appkit::Bitmap::fromContext(both);
    EXPECT_FALSE(QMSShareQRCodeMatches(&pair, token));
    EXPECT_FALSE(QMSShareQRCodeMatches(nullptr, token));
    auto blank = appkit::Bitmap::create(100, 100);
    EXPECT_FALSE(QMSShareQRCodeMatches(&*blank, token));
}

TEST(ShareQRCodeTest, CaptionsAboveAndBelow) {
    auto code = appkit::Bitmap::create(640, 640);
    ASSERT_TRUE(code);
    auto same = QMSShareQRCodeAddCaptions(*code, "", "");
    ASSERT_TRUE(same);
    EXPECT_EQ(same->height(), 640);
    auto font = appkit::Font::systemFont(22);
    double expected = std::ceil(appkit::TextMetrics::shared().wrappedHeight("Local Forward", font, 592));
    auto captioned = QMSShareQRCodeAddCaptions(*code, "Local Forward", "");
    ASSERT_TRUE(captioned);
    EXPECT_EQ(captioned->width(), 640);
    EXPECT_EQ(captioned->height(), 640 + int(expected));
    // The text sits inside the 24-pixel margins of the top band.
    int darkLeft = 640, darkRight = 0;
    for (int y = 0; y < int(expected); ++y)
        for (int x = 0; x < 640; ++x)
            if (((captioned->pixel(x, y) >> 8) & 0xff) < 128) darkLeft = std::min(darkLeft, x), darkRight = std::max(darkRight, x);
    EXPECT_GE(darkLeft, 24);
    EXPECT_LE(darkRight, 640 - 24);
    EXPECT_LT(darkLeft, darkRight);
}

TEST(ShareQRCodeTest, GoldenDocksCodeWithIcon) {
    // A SOCKS share's code (style 3) with the application icon, as the first attempt draws it.
    auto logo = QMSShareQRApplicationIcon(SHARING_RESOURCES_DIR);
    ASSERT_TRUE(logo);
    EXPECT_FALSE(QMSShareQRApplicationIcon("/nonexistent"));
    const std::string token = tokenOfPacket(81);
    auto code = QMSShareQRCodeBitmapRenderedForStyle(token, &*logo, 14, 3);
    ASSERT_TRUE(code);
    EXPECT_TRUE(QMSShareQRCodeMatches(&*code, token));
    const std::string fresh = appkit_test::snapshotTempPath("share_qr_style3_icon-" + std::to_string(::getpid()) + ".png");
    auto png = code->pngData();
    ASSERT_TRUE(png);
    std::ofstream(fresh, std::ios::binary).write(reinterpret_cast<const char *>(png->data()), std::streamsize(png->size()));
    appkit_test::expectMatchesGolden(fresh, std::string(SHARING_GOLDEN_DIR) + "/share_qr_style3_icon.png");
}

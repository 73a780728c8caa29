// Text metrics: the Pango metrics on the pinned DejaVu fonts give the same figures for a fixed
// string at two sizes on every machine; truncation and the fake metrics tests rely on.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "platform/appkit/TextMetrics.h"

using namespace appkit;

namespace {
const std::string kSample = "Tallowgate: 0123 \xC3\x84\xC3\x96";  // "Tallowgate: 0123 ÄÖ"
}

TEST(TextMetricsTest, PinnedFontGivesStableFiguresAtTwoSizes) {
    auto metrics = makePangoTextMetrics();
    ASSERT_EQ(metrics->name(), "pango");
    // Figures of DejaVu Sans 2.37 (fonts-dejavu-core) with hinting off. A change here means the
    // font or its configuration changed, and every layout and snapshot with it.
    struct Case {
        double size, width, lineHeight, baseline, wrappedAt60;
    };
    for (auto c : {Case{13, 133.5117, 15.1328, 12.0674, 45.3984}, Case{20, 205.3906, 23.2812, 18.5645, 116.4062}}) {
        Font font = Font::systemFont(c.size);
        EXPECT_NEAR(metrics->lineWidth(kSample, font), c.width, 0.01) << c.size;
        EXPECT_NEAR(metrics->lineHeight(font), c.lineHeight, 0.01) << c.size;
        EXPECT_NEAR(metrics->baseline(font), c.baseline, 0.01) << c.size;
        EXPECT_NEAR(metrics->wrappedHeight(kSample, font, 60), c.wrappedAt60, 0.01) << c.size;
        // Measuring again (cached or not) gives the same.
        EXPECT_EQ(metrics->lineWidth(kSample, font), makePangoTextMetrics()->lineWidth(kSample, font)) << c.size;
        // The ink lies within the line box (the outlines of "T" start a hair left of the origin).
        Rect ink = metrics->glyphBounds(kSample, font);
        EXPECT_GT(ink.width(), c.width * 0.95) << c.size;
        EXPECT_LE(ink.maxX(), c.width + 0.01) << c.size;
        EXPECT_GT(ink.minY(), 0) << c.size;
        EXPECT_LT(ink.maxY(), c.lineHeight + 0.01) << c.size;
    }
}

TEST(TextMetricsTest, FontTraitsChooseThePinnedFaces) {
    auto metrics = makePangoTextMetrics();
    double regular = metrics->lineWidth(kSample, Font::systemFont(13));
    EXPECT_GT(metrics->lineWidth(kSample, Font::boldSystemFont(13)), regular + 5);
    EXPECT_NEAR(metrics->lineWidth("iiii", Font::monospacedSystemFont(13)), metrics->lineWidth("WWWW", Font::monospacedSystemFont(13)), 0.01)
        << "the monospaced family has one advance";
    EXPECT_TRUE(metrics->glyphBounds("   ", Font::systemFont(13)).isEmpty()) << "spaces have no ink";
    EXPECT_NEAR(metrics->wrappedHeight("", Font::systemFont(13), 50), metrics->lineHeight(Font::systemFont(13)), 0.01);
}

TEST(TextMetricsTest, TruncationKeepsTheRequestedEnd) {
    auto metrics = makePangoTextMetrics();
    Font font = Font::systemFont(13);
    const std::string text = "Connection to server.example.com";
    struct Case {
        LineBreakMode mode;
        std::string expected;
    };
    for (auto &c : {Case{LineBreakMode::ByTruncatingTail, "Connection t\xE2\x80\xA6"},
                    Case{LineBreakMode::ByTruncatingMiddle, "Conne\xE2\x80\xA6" "e.com"},
                    Case{LineBreakMode::ByTruncatingHead, "\xE2\x80\xA6xample.com"}, Case{LineBreakMode::ByClipping, text}}) {
        std::string out = metrics->truncated(text, font, 100, c.mode);
        EXPECT_EQ(out, c.expected) << int(c.mode);
        if (c.mode != LineBreakMode::ByClipping) {
            EXPECT_LE(metrics->lineWidth(out, font), 100) << int(c.mode);
        }
    }
    EXPECT_EQ(metrics->truncated("short", font, 100, LineBreakMode::ByTruncatingTail), "short");
}

TEST(TextMetricsTest, InstalledFakeMetricsReplaceTheSharedOnes) {
    TextMetrics::install(std::make_shared<FakeTextMetrics>());
    EXPECT_EQ(TextMetrics::shared().name(), "fake");
    Font font = Font::systemFont(10);
    EXPECT_DOUBLE_EQ(TextMetrics::shared().lineWidth("abc\xC3\xA9", font), 24);  // 4 characters * 6
    EXPECT_DOUBLE_EQ(TextMetrics::shared().wrappedHeight("aaaa bbbb cccc", font, 60), 24) << "two lines of 12";
    TextMetrics::install(nullptr);
    EXPECT_EQ(TextMetrics::shared().name(), "pango");
}

// Attributed text: line breaks end paragraphs and each paragraph's indents narrow its lines, in
// the fake and the Pango metrics alike.
TEST(TextMetricsTest, AttributedHeightCountsParagraphsAndTheirIndents) {
    const Font font = Font::systemFont(12);
    auto indented = [&](const std::string &text, double indent) {
        AttributedString s(text, TextAttributes{});
        const size_t cut = text.find('\n');
        ParagraphStyle style;
        style.firstLineHeadIndent = style.headIndent = indent;
        TextAttributes a;
        a.paragraphStyle = style;
        if (cut != std::string::npos) s.addAttributes(a, {cut + 1, text.size() - cut - 1});
        return s;
    };
    FakeTextMetrics fake;
    // "Office North" is 86.4 points at 12 points (7.2 a character).
    EXPECT_DOUBLE_EQ(fake.attributedHeight(indented("PROXY:\nOffice North", 0), font, 90), 2 * 14.4);
    EXPECT_DOUBLE_EQ(fake.attributedHeight(indented("PROXY:\nOffice North", 20), font, 90), 3 * 14.4);
    EXPECT_DOUBLE_EQ(fake.attributedHeight(indented("a\n\nb", 0), font, 90), 3 * 14.4);

    auto pango = makePangoTextMetrics();
    const double width = std::ceil(pango->lineWidth("Office North", font)) + 4;
    const double plain = pango->attributedHeight(indented("PROXY:\nOffice North", 0), font, width);
    const double narrowed = pango->attributedHeight(indented("PROXY:\nOffice North", 20), font, width);
    EXPECT_NEAR(plain, 2 * pango->lineHeight(font), 1);
    EXPECT_NEAR(narrowed, 3 * pango->lineHeight(font), 1);
}

TEST(TextMetricsTest, HanKanaAndHangulComeFromThePinnedCJKFace) {
    auto metrics = makePangoTextMetrics();
    // WenQuanYi Zen Hei (fonts-wqy-zenhei) draws these about one em wide (its proportional kana a
    // little wider); a missing glyph would be a hex box of another width, and the Latin text
    // beside them keeps DejaVu.
    for (const Font &font : {Font::systemFont(13), Font::boldSystemFont(13), Font::monospacedSystemFont(13)}) {
        for (const std::string text : {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",      // 日本語
                                       "\xE3\x81\x8B\xE3\x81\xAA\xE3\x82\xAB",      // かなカ
                                       "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4",      // 한국어
                                       "\xE7\xB9\x81\xE9\xAB\x94\xE5\xAD\x97"}) {  // 繁體字
            SCOPED_TRACE(text);
            EXPECT_NEAR(metrics->lineWidth(text, font), 39.5, 0.5);
            EXPECT_GT(metrics->glyphBounds(text, font).width(), 30);
        }
        EXPECT_NEAR(metrics->lineWidth("SSH \xE9\x9A\xA7\xE9\x81\x93", font),
                    metrics->lineWidth("SSH ", font) + 26, 0.01);  // "SSH 隧道"
    }
}

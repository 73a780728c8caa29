// What the measure promises, drawing keeps: a text drawn in the width TextMetrics measures shows
// all its ink, a control sized to its intrinsic size draws its whole title in the fonts controls
// use, and the toolkit tells what it drew cut off, also where a view around the text cut it.

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/appkit/AttributedString.h"
#include "platform/appkit/Button.h"
#include "platform/appkit/CairoGraphicsContext.h"
#include "platform/appkit/PopUpButton.h"
#include "platform/appkit/SegmentedControl.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/TextLayout.h"
#include "platform/appkit/TextMetrics.h"
#include "platform/appkit/TextTruncation.h"
#include "platform/appkit/Window.h"
#include "platform/appkit/WindowRenderer.h"

using namespace appkit;

namespace {

struct NamedFont {
    const char *name;
    Font font;
};

// The fonts of labels, table headers, small captions, buttons, section headings and titles.
const std::vector<NamedFont> &controlFonts() {
    static const std::vector<NamedFont> fonts = {
        {"label 13", Font::systemFont(13)},
        {"header 11", Font::systemFont(11)},
        {"small 10", Font::systemFont(10)},
        {"button medium 12", Font::systemFont(12, FontWeight::Medium)},
        {"semibold 13", Font::systemFont(13, FontWeight::Semibold)},
        {"bold 13", Font::boldSystemFont(13)},
        {"title bold 17", Font::boldSystemFont(17)},
        {"monospaced 12", Font::monospacedSystemFont(12)},
    };
    return fonts;
}

// Translated captions and column titles, and letters whose ink reaches past their advance.
const std::vector<std::string> &sampleTexts() {
    static const std::vector<std::string> texts = {
        "Apps ausschlie\xC3\x9F"
        "en",
        "Zwischengespeichert am",
        "Authentifizierung",
        "Mis en cache le",
        "Remote Unix Socket",
        "1. demo  127.0.0.1:2222",
        "\xD0\x9A\xD1\x8D\xD1\x88\xD0\xB8\xD1\x80\xD0\xBE\xD0\xB2\xD0\xB0\xD0\xBD\xD0\xBE",  // Кэшировано
        "\xE3\x82\xAD\xE3\x83\xA3\xE3\x83\x83\xE3\x82\xB7\xE3\x83\xA5\xE6\x97\xA5\xE6\x99\x82",  // キャッシュ日時
        "Jump Hosts:",
        "Taff fjord W",
        "AVAWAY y/f",
    };
    return texts;
}

// The largest difference of alpha between two images of one size.
int largestAlphaDifference(const CairoGraphicsContext &a, const CairoGraphicsContext &b) {
    int largest = 0;
    for (int x = 0; x < a.width(); ++x)
        for (int y = 0; y < a.height(); ++y) largest = std::max(largest, std::abs(int(a.pixel(x, y) >> 24) - int(b.pixel(x, y) >> 24)));
    return largest;
}

// Draws window as the display does and returns what the toolkit recorded cut off.
std::vector<TruncatedText> drawnCutOff(Window &window) {
    prepareWindowForDrawing(window);
    CairoGraphicsContext context(int(window.frame().width()), int(window.frame().height()));
    TextTruncationRecorder recorder;
    drawWindow(window, context);
    return recorder.texts();
}

std::shared_ptr<Window> windowWithContent(double width, double height) {
    auto window = Window::make({0, 0, width, height}, WindowStyle::Titled);
    window->setContentView(View::make({0, 0, width, height}));
    return window;
}

// Drawn in a rectangle exactly as wide as measured, a text keeps every pixel it has in unlimited
// room (but for the faint edge of anti-aliasing) and is not reported cut off, clipped or
// shortened with an ellipsis.
TEST(TextDrawnWidthTest, TheMeasuredWidthHoldsAllTheDrawnInk) {
    auto &metrics = TextMetrics::shared();
    for (const auto &[name, font] : controlFonts())
        for (const std::string &text : sampleTexts())
            for (LineBreakMode mode : {LineBreakMode::ByClipping, LineBreakMode::ByTruncatingTail}) {
                SCOPED_TRACE(std::string(name) + " \"" + text + "\" mode " + std::to_string(int(mode)));
                const double width = metrics.lineWidth(text, font), height = std::ceil(metrics.lineHeight(font));
                CairoGraphicsContext unlimited(int(width) + 60, int(height) + 4), measured(int(width) + 60, int(height) + 4);
                // Room on both sides, centred so the text starts where the measured one does.
                unlimited.drawText(text, {0, 2, width + 40, height}, TextStyle{font, Color::labelColor(), TextAlignment::Center, mode});
                TextTruncationRecorder recorder;
                measured.drawText(text, {20, 2, width, height}, TextStyle{font, Color::labelColor(), TextAlignment::Left, mode});
                EXPECT_TRUE(recorder.texts().empty());
                EXPECT_LE(largestAlphaDifference(unlimited, measured), 16);
            }
}

// A control as large as its intrinsic size draws its whole title: the room it asks for is the
// room its drawing gives the text, in the font the title is drawn in (an attributed title's or
// text's own font included).
TEST(TextDrawnWidthTest, ControlsAtTheirIntrinsicSizeDrawTheirWholeTitle) {
    TextAttributes bold;
    bold.font = Font::boldSystemFont(13);
    bold.foregroundColor = Color::linkColor();
    struct Control {
        const char *kind;
        std::function<std::shared_ptr<View>(const std::string &, const Font &)> make;
    };
    const std::vector<Control> controls = {
        {"label", [](const std::string &t, const Font &f) {
             auto label = TextField::labelWithString(t);
             label->setFont(f);
             return label;
         }},
        {"truncating label", [](const std::string &t, const Font &f) {
             auto label = TextField::labelWithString(t);
             label->setFont(f);
             label->setLineBreakMode(LineBreakMode::ByTruncatingTail);
             return label;
         }},
        {"label with a bold run", [&](const std::string &t, const Font &f) {
             auto label = TextField::labelWithString("");
             label->setFont(f);
             label->setAttributedStringValue(AttributedString(t, bold));
             return label;
         }},
        {"push button", [](const std::string &t, const Font &f) {
             auto button = Button::withTitle(t);
             button->setFont(f);
             return button;
         }},
        {"borderless button", [](const std::string &t, const Font &f) {
             auto button = Button::withTitle(t);
             button->setFont(f);
             button->setBordered(false);
             return button;
         }},
        {"link with a bold title", [&](const std::string &t, const Font &f) {
             auto button = Button::withTitle(t);
             button->setFont(f);
             button->setBordered(false);
             button->setAttributedTitle(AttributedString(t, bold));
             return button;
         }},
        {"push button with a bold title", [&](const std::string &t, const Font &f) {
             auto button = Button::withTitle(t);
             button->setFont(f);
             button->setAttributedTitle(AttributedString(t, bold));
             return button;
         }},
        {"check box", [](const std::string &t, const Font &f) {
             auto box = Button::checkbox(t);
             box->setFont(f);
             return box;
         }},
        {"radio button", [](const std::string &t, const Font &f) {
             auto radio = Button::radio(t);
             radio->setFont(f);
             return radio;
         }},
        {"pop-up button", [](const std::string &t, const Font &f) {
             auto popUp = PopUpButton::withTitles({"A", t});
             popUp->setFont(f);
             popUp->selectItemAtIndex(1);
             return popUp;
         }},
        {"segmented control", [](const std::string &t, const Font &f) {
             auto segments = SegmentedControl::withLabels({t, "DNS"}, SegmentSwitchTracking::SelectOne);
             segments->setFont(f);
             return segments;
         }},
    };
    for (const Control &control : controls)
        for (const auto &[name, font] : controlFonts())
            for (const std::string &text : sampleTexts()) {
                SCOPED_TRACE(std::string(control.kind) + ", " + name + ": \"" + text + "\"");
                auto window = windowWithContent(700, 80);
                auto view = control.make(text, font);
                const Size size = view->intrinsicContentSize();
                view->setFrame({10, 10, size.width, std::max(size.height, 24.0)});
                window->contentView()->addSubview(view);
                for (const auto &cut : drawnCutOff(*window)) ADD_FAILURE() << "\"" << cut.text << "\" drawn cut off in " << cut.width;
            }
}

// What the recorder hears of beside the ellipsis: a label reaching out of its superview or out
// of the window, a wrapping label whose lines go below its frame, and attributed text that needs
// more lines than its label shows. A label partly scrolled out above or below is not cut off.
TEST(TextDrawnWidthTest, TextsCutByTheirOwnOrAnEnclosingFrameAreRecorded) {
    auto window = windowWithContent(400, 300);
    auto box = View::make({10, 10, 120, 200});
    window->contentView()->addSubview(box);
    const std::string caption = "Apps ausschlie\xC3\x9F"
                                "en";
    const double captionWidth = TextField::labelWithString(caption)->intrinsicContentSize().width;
    auto place = [](const std::shared_ptr<View> &into, const std::shared_ptr<TextField> &label, Rect frame, const std::string &id) {
        label->setFrame(frame);
        label->setIdentifier(id);
        into->addSubview(label);
    };
    // Whole within its own frame, but out of its superview or the window at the side.
    place(box, TextField::labelWithString(caption), {60, 170, captionWidth, 17}, "out of its superview");
    place(window->contentView(), TextField::labelWithString(caption), {340, 250, captionWidth, 17}, "out of the window");
    // A wrapping label one line high for two lines of text.
    auto wrapping = TextField::wrappingLabelWithString("Diese Namen nicht \xC3\xBC" "ber den Proxy aufl\xC3\xB6sen");
    place(window->contentView(), wrapping, {140, 200, 150, 17}, "wrapping label");
    // Attributed text in a larger font than its one-line frame holds.
    TextAttributes large;
    large.font = Font::boldSystemFont(17);
    auto attributed = TextField::labelWithString("");
    attributed->setAttributedStringValue(AttributedString("Zwischengespeichert am", large));
    place(window->contentView(), attributed, {140, 140, 150, 17}, "attributed label");
    // Partly above and partly below its superview: a scroll position, not a cut.
    place(box, TextField::labelWithString("Oben"), {4, -8, 60, 17}, "scrolled above");
    place(box, TextField::labelWithString("Unten"), {4, 192, 60, 17}, "scrolled below");
    // Whole and inside: nothing to report.
    place(box, TextField::labelWithString("Zielhosts"), {4, 100, 100, 17}, "whole");

    std::vector<std::string> reported;
    for (const auto &cut : drawnCutOff(*window))
        if (auto view = cut.view.lock()) reported.push_back(view->identifier());
    std::sort(reported.begin(), reported.end());
    EXPECT_EQ(reported, (std::vector<std::string>{"attributed label", "out of its superview", "out of the window", "wrapping label"}));
}

}  // namespace

// A token that has to break inside (a host key's fingerprint in a narrow prompt) breaks where
// the width ends, with no hyphen added: the first line shows exactly the characters that fit,
// drawn as plain text or laid out as a text view's or an attributed label's.
TEST(TextDrawnWidthTest, ATokenBrokenInsideGetsNoInsertedHyphen) {
    const std::string token = "Qx7Lm2Ps4Kt9Vw3Rz8Nb5Hc6Jd1Fg0YqUe";
    const Font font = Font::monospacedSystemFont(12);
    auto &metrics = TextMetrics::shared();
    const size_t fits = 13;
    // Room for 13 characters and a point: a hyphen after 12 would take the last one's place.
    const double width = metrics.lineWidth(token.substr(0, fits), font) + 1;
    const double lineHeight = std::ceil(metrics.lineHeight(font));
    const int w = int(width) + 40, h = int(lineHeight) * 4 + 4;
    // The first line's band of a drawing against the 13 characters drawn alone.
    auto firstLineDiffers = [&](const std::function<void(CairoGraphicsContext &)> &drawWrapped) {
        CairoGraphicsContext wrapped(w, h), alone(w, h);
        drawWrapped(wrapped);
        alone.drawText(token.substr(0, fits), {0, 0, width + 30, lineHeight},
                       TextStyle{font, Color::labelColor(), TextAlignment::Left, LineBreakMode::ByClipping});
        int largest = 0;
        for (int x = 0; x < w; ++x)
            for (int y = 0; y < int(lineHeight) - 1; ++y)
                largest = std::max(largest, std::abs(int(wrapped.pixel(x, y) >> 24) - int(alone.pixel(x, y) >> 24)));
        return largest;
    };
    EXPECT_LE(firstLineDiffers([&](CairoGraphicsContext &ctx) {
                  ctx.drawText(token, {0, 0, width, double(h)},
                               TextStyle{font, Color::labelColor(), TextAlignment::Left, LineBreakMode::ByWordWrapping});
              }),
              16)
        << "drawn text";
    EXPECT_LE(firstLineDiffers([&](CairoGraphicsContext &ctx) {
                  TextLayout layout;
                  layout.setText(AttributedString(token), font, Color::labelColor(), TextAlignment::Left);
                  layout.setWidth(width);
                  ctx.drawTextLayout(layout, {0, 0}, 0, h);
              }),
              16)
        << "laid-out text";
    // Measured as it is drawn: three lines, not more for hyphens taking room.
    EXPECT_NEAR(metrics.wrappedHeight(token, font, width), 3 * metrics.lineHeight(font), 1);
}

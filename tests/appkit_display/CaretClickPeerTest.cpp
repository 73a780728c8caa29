// Clicks in text on a real X server (Xvfb): a click between two characters as they are drawn puts
// the caret between them. The boundaries are measured on the window's pixels (where the caret is
// drawn for each position) and clicked with xdotool.

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/appkit/CaretBlink.h"
#include "platform/appkit/ContainerViews.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/TextView.h"
#include "DisplayTestSupport.h"
#include "support/AppKitDriver.h"

using namespace appkit;

namespace {

class CaretClickPeerTest : public displaytest::DisplayFixture {
protected:
    void SetUp() override {
        DisplayFixture::SetUp();
        ASSERT_TRUE(connect());
        setCaretBlinkPeriod(0);  // the caret always shows: a capture cannot miss it
        reader = std::make_unique<displaytest::XClient>(xvfb.name());
        ASSERT_TRUE(reader->isConnected());
    }
    void TearDown() override {
        setCaretBlinkPeriod(1.2);
        reader.reset();
        DisplayFixture::TearDown();
    }
    // Read by a client of the test's own: a field's boundaries take a capture each, and a
    // program started for every one would make the test many times slower on a busy machine.
    displaytest::Pixels capture(std::uint32_t id) { return displaytest::windowPixels(*reader, id); }
    void clickAt(std::uint32_t id, int x, int y) {
        xdotool("mousemove --window " + std::to_string(id) + " " + std::to_string(x) + " " + std::to_string(y) + " click 1");
    }

    // For each caret position of text, the window column (content, top-down) where the caret is
    // drawn, read on the pixels of row y: placeAt(i) puts the caret at i and waits until the
    // window shows it; the column is where that capture differs from one with the caret at the
    // end. glyphs: the runs of ink of row y left of the end's caret, one per letter.
    std::vector<int> drawnBoundaries(std::uint32_t id, size_t length, int y, int fromX, int toX,
                                     const std::function<void(size_t)> &placeAt, std::vector<std::pair<int, int>> *glyphs) {
        placeAt(length);
        const displaytest::Pixels atEnd = capture(id);
        std::vector<int> columns;
        for (size_t i = 0; i < length; ++i) {
            placeAt(i);
            const displaytest::Pixels shot = capture(id);
            int found = -1;
            for (int x = fromX; x < toX && found < 0; ++x)
                if (shot.at(x, y) != atEnd.at(x, y)) found = x;
            columns.push_back(found);
        }
        glyphs->clear();
        for (int x = fromX; x < toX; ++x) {
            // Grey to black (not the accent colour of a focus ring or a selection).
            const std::uint32_t p = atEnd.at(x, y);
            const bool ink = std::max({(p >> 16) & 0xff, (p >> 8) & 0xff, p & 0xff}) < 0xc0;
            if (!ink) continue;
            if (!glyphs->empty() && glyphs->back().second == x - 1)
                glyphs->back().second = x;
            else
                glyphs->emplace_back(x, x);
        }
        if (glyphs->size() > length) glyphs->resize(length);  // the end's caret
        return columns;
    }
    // Each caret column lies between the ink of the letters on either side of it (touching a
    // letter's anti-aliased edge at most).
    static void expectBetweenLetters(const std::vector<int> &columns, const std::vector<std::pair<int, int>> &glyphs) {
        ASSERT_EQ(glyphs.size(), columns.size()) << "one run of ink per letter";
        for (size_t i = 1; i < columns.size(); ++i) {
            EXPECT_GE(columns[i], glyphs[i - 1].second) << "caret " << i << " over the letter before it";
            EXPECT_LE(columns[i], glyphs[i].first) << "caret " << i << " over the letter after it";
        }
    }
    std::unique_ptr<displaytest::XClient> reader;
};

// Narrow letters (a few pixels each), so that a click a few pixels off reaches the next boundary.
constexpr const char *kNarrowText = "lilililili";

}  // namespace

namespace {

// A field's look, each in a test of its own (every boundary of each is clicked, and a busy
// machine makes each click slow).
struct FieldCase {
    const char *what;
    double x;
    TextFieldBezelStyle bezel;
    TextAlignment alignment;
    double fontSize;
};
const FieldCase kFieldCases[] = {
    {"Square", 20, TextFieldBezelStyle::Square, TextAlignment::Left, 13},
    {"Rounded", 20, TextFieldBezelStyle::Rounded, TextAlignment::Left, 13},
    {"BetweenPixels", 20.5, TextFieldBezelStyle::Square, TextAlignment::Left, 13},
    {"Centred", 20, TextFieldBezelStyle::Square, TextAlignment::Center, 13},
    {"Large", 20, TextFieldBezelStyle::Square, TextAlignment::Left, 20},
};

void PrintTo(const FieldCase &c, std::ostream *out) { *out << c.what; }

class CaretClickFieldPeerTest : public CaretClickPeerTest, public ::testing::WithParamInterface<FieldCase> {};

}  // namespace

TEST_P(CaretClickFieldPeerTest, AClickOnADrawnBoundaryOfAFieldPutsTheCaretThere) {
    const FieldCase &c = GetParam();
    auto w = displaytest::flippedContentWindow(std::string("Caret Clicks ") + c.what, {100, 300, 320, 60});
    auto field = TextField::textFieldWithString(kNarrowText);
    field->setFrame({c.x, 16, 280, 28});
    field->setBezelStyle(c.bezel);
    field->setAlignment(c.alignment);
    field->setFont(Font::systemFont(c.fontSize));
    w->contentView()->addSubview(field);
    const auto id = show(w);
    ASSERT_NE(id, 0u);
    const int far = c.alignment == TextAlignment::Center ? 30 : 290;
    // Off the row the later clicks take (the field spans rows 16 to 44): the first of those, at
    // the same place soon after, is then no second click of a double click.
    clickAt(id, far, 22);
    ASSERT_TRUE(pumpUntil([&] { return field->isBeingEdited(); }));
    const size_t length = std::string(kNarrowText).size();
    auto editor = [&] { return field->currentEditor(); };
    auto placeAt = [&](size_t i) {
        editor()->setSelectedRange({i, 0});
        field->setNeedsDisplay();
        ASSERT_TRUE(pumpUntil([&] { return backend->isShowingLatestFrame(*w); }));
    };
    std::vector<std::pair<int, int>> glyphs;
    const std::vector<int> columns = drawnBoundaries(id, length, 30, 22, 298, placeAt, &glyphs);
    expectBetweenLetters(columns, glyphs);
    const size_t farIndex = c.alignment == TextAlignment::Center ? 0 : length;
    for (size_t i = 0; i < length; ++i) {
        SCOPED_TRACE("boundary " + std::to_string(i) + " drawn at column " + std::to_string(columns[i]));
        ASSERT_GE(columns[i], 0) << "no caret drawn";
        // A click far off first (the caret at an end), so the next is a click of its own, not
        // the second of a double click.
        clickAt(id, far, 30);
        ASSERT_TRUE(pumpUntil([&] { return editor() && editor()->selectedRange() == TextRange{farIndex, 0}; }));
        clickAt(id, columns[i], 30);
        EXPECT_TRUE(pumpUntil([&] { return editor() && editor()->selectedRange() == TextRange{i, 0}; }))
            << "the caret went to " << editor()->selectedRange().location;
    }
}

INSTANTIATE_TEST_SUITE_P(Looks, CaretClickFieldPeerTest, ::testing::ValuesIn(kFieldCases),
                         [](const ::testing::TestParamInfo<FieldCase> &info) { return std::string(info.param.what); });

TEST_F(CaretClickPeerTest, AClickOnADrawnBoundaryOfATextViewPutsTheCaretThere) {
    auto w = displaytest::flippedContentWindow("Caret Clicks", {100, 300, 320, 80});
    auto scroll = TextView::scrollableTextView({10, 10, 300, 60});
    auto text = std::dynamic_pointer_cast<TextView>(scroll->documentView());
    text->setString(kNarrowText);
    w->contentView()->addSubview(scroll);
    const auto id = show(w);
    ASSERT_NE(id, 0u);
    clickAt(id, 280, 50);
    ASSERT_TRUE(pumpUntil([&] { return w->firstResponder() == text; }));
    const size_t length = std::string(kNarrowText).size();
    // The row of the first line's middle, in the window.
    const Rect line = text->convertRectTo(text->caretRectForCharacter(0), nullptr);
    const int y = int(w->contentView()->frame().height() - line.midY());
    auto placeAt = [&](size_t i) {
        text->setSelectedRange({i, 0});
        text->setNeedsDisplay();
        ASSERT_TRUE(pumpUntil([&] { return backend->isShowingLatestFrame(*w); }));
    };
    std::vector<std::pair<int, int>> glyphs;
    const std::vector<int> columns = drawnBoundaries(id, length, y, 11, 309, placeAt, &glyphs);
    expectBetweenLetters(columns, glyphs);
    for (size_t i = 0; i < length; ++i) {
        SCOPED_TRACE("boundary " + std::to_string(i) + " drawn at column " + std::to_string(columns[i]));
        ASSERT_GE(columns[i], 0) << "no caret drawn";
        clickAt(id, 280, y);
        ASSERT_TRUE(pumpUntil([&] { return text->selectedRange() == TextRange{length, 0}; }));
        clickAt(id, columns[i], y);
        EXPECT_TRUE(pumpUntil([&] { return text->selectedRange() == TextRange{i, 0}; }))
            << "clicked at column " << columns[i] << ", the caret went to " << text->selectedRange().location;
    }
}

// A field whose text is wider than it: the click is measured on the line as it is drawn, scrolled,
// and the line stays where it was (it does not slide back under the pointer, which would show the
// caret off the boundary the user clicked on).
TEST_F(CaretClickPeerTest, AClickInAScrolledFieldPutsTheCaretWhereItIsDrawnAndTheTextStays) {
    auto w = displaytest::flippedContentWindow("Caret Clicks Scrolled", {100, 300, 200, 60});
    std::string text;
    for (int i = 0; i < 6; ++i) text += kNarrowText;
    auto field = TextField::textFieldWithString(text);
    field->setFrame({20, 16, 160, 28});
    w->contentView()->addSubview(field);
    const auto id = show(w);
    ASSERT_NE(id, 0u);
    clickAt(id, 100, 30);
    ASSERT_TRUE(pumpUntil([&] { return field->isBeingEdited(); }));
    xdotool("key --window " + std::to_string(id) + " End");
    auto editor = [&] { return field->currentEditor(); };
    ASSERT_TRUE(pumpUntil([&] { return editor() && editor()->selectedRange() == TextRange{text.size(), 0}; }));
    ASSERT_TRUE(pumpUntil([&] { return backend->isShowingLatestFrame(*w); }));
    // The ink of row 30 inside the field's text area: letters, and the caret at the end.
    auto inkColumns = [&](const displaytest::Pixels &shot, int y = 30) {
        std::vector<int> columns;
        for (int x = 24; x < 176; ++x) {
            const std::uint32_t p = shot.at(x, y);
            if (std::max({(p >> 16) & 0xff, (p >> 8) & 0xff, p & 0xff}) < 0xc0) columns.push_back(x);
        }
        return columns;
    };
    const displaytest::Pixels endShot = capture(id);
    const std::vector<int> atEnd = inkColumns(endShot);
    ASSERT_GT(atEnd.size(), 20u) << "the field shows its text";
    // Letters are single columns of ink apart; the end's caret is the last run.
    std::vector<std::pair<int, int>> runs;
    for (int x : atEnd) {
        if (!runs.empty() && runs.back().second == x - 1)
            runs.back().second = x;
        else
            runs.emplace_back(x, x);
    }
    ASSERT_GT(runs.size(), 10u);
    // A row below the baseline, where these letters have no ink and the caret has: it shows
    // the caret alone.
    int caretRow = -1;
    for (int y = 44; y > 30 && caretRow < 0; --y) {
        const std::vector<int> ink = inkColumns(endShot, y);
        if (!ink.empty() && ink.front() >= runs.back().first && ink.back() <= runs.back().second) caretRow = y;
    }
    ASSERT_GT(caretRow, 0) << "no row shows the caret alone";
    // Clicks on the gaps between letters near the left, the middle and the right of the line.
    for (size_t gap : {size_t(2), runs.size() / 2, runs.size() - 3}) {
        SCOPED_TRACE("gap after ink run " + std::to_string(gap - 1));
        const int x = (runs[gap - 1].second + runs[gap].first + 1) / 2;
        xdotool("key --window " + std::to_string(id) + " End");
        ASSERT_TRUE(pumpUntil([&] { return editor() && editor()->selectedRange() == TextRange{text.size(), 0}; }));
        ASSERT_TRUE(pumpUntil([&] { return backend->isShowingLatestFrame(*w); }));
        ASSERT_EQ(inkColumns(capture(id)), atEnd) << "the line scrolled to its end shows as before";
        usleep(600 * 1000);  // not the second click of a double click
        clickAt(id, x, 30);
        ASSERT_TRUE(pumpUntil([&] { return editor() && editor()->selectedRange().location != text.size(); }));
        ASSERT_TRUE(pumpUntil([&] { return backend->isShowingLatestFrame(*w); }));
        const std::vector<int> after = inkColumns(capture(id));
        // The letters are where they were; the caret moved from the end to the gap clicked.
        std::vector<int> letters(atEnd.begin(), atEnd.end() - (runs.back().second - runs.back().first + 1));
        std::vector<int> kept;
        std::ranges::set_intersection(after, letters, std::back_inserter(kept));
        EXPECT_EQ(kept, letters) << "the text slid when the caret moved";
        const std::vector<int> caret = inkColumns(capture(id), caretRow);
        ASSERT_EQ(caret.size(), 1u) << "one caret column";
        EXPECT_GE(caret[0], runs[gap - 1].second) << "clicked at " << x;
        EXPECT_LE(caret[0], runs[gap].first) << "clicked at " << x;
    }
}

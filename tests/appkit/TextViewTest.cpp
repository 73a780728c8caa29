// Multi-line text views: keys and pointer move the caret and selection over the laid-out lines,
// the pasteboard and undo work on the selection, paragraph attributes shape the layout, and a
// huge text is laid out only where it is shown.

#include <cmath>
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/appkit/CaretBlink.h"

#include "support/AppKitDriver.h"
#include "platform/appkit/CairoGraphicsContext.h"
#include "platform/appkit/ContainerViews.h"
#include "platform/appkit/MouseTracking.h"
#include "platform/appkit/Pasteboard.h"
#include "platform/appkit/TextLayout.h"
#include "platform/appkit/TextMetrics.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/TextView.h"
#include "platform/appkit/WindowRenderer.h"

using namespace appkit;

namespace {

struct Editor {
    std::shared_ptr<Window> window = Window::make({0, 0, 300, 200});
    std::shared_ptr<ScrollView> scroll = TextView::scrollableTextView({0, 0, 300, 200});
    std::shared_ptr<TextView> text = std::dynamic_pointer_cast<TextView>(scroll->documentView());
    Editor() {
        window->setContentView(scroll);
        window->makeKeyAndOrderFront();
        window->makeFirstResponder(text);
    }
    std::string selected() const {
        TextRange r = text->selectedRange();
        return text->string().substr(r.location, r.length);  // ASCII texts only
    }
    void press(const std::string &key, unsigned modifiers = 0) { appkit_test::pressKey(key, modifiers, window); }
    // A point in window coordinates inside the text view at view point p.
    Point inWindow(Point p) const { return text->convertPointTo(p, nullptr); }
};

}  // namespace

TEST(TextViewTest, KeysMoveAndExtendTheSelectionOverLines) {
    appkit_test::AppKitScope scope;
    Editor e;
    e.text->setFont(Font::monospacedSystemFont(12));  // columns line up
    e.text->setString("first line\nsecond line\nthird");
    e.text->setSelectedRange({3, 0});
    e.press(Key::DownArrow);
    EXPECT_EQ(e.text->selectedRange().location, 14u) << "the same column one line down";
    e.press(Key::DownArrow);
    EXPECT_EQ(e.text->selectedRange().location, 26u);
    e.press(Key::DownArrow);
    EXPECT_EQ(e.text->selectedRange().location, e.text->length()) << "below the last line: the end";
    e.text->setSelectedRange({14, 0});
    e.press(Key::RightArrow, Modifier::Shift);
    e.press(Key::RightArrow, Modifier::Shift);
    EXPECT_EQ(e.selected(), "on");
    e.press(Key::LeftArrow, Modifier::Shift);
    EXPECT_EQ(e.selected(), "o") << "shrinks towards the anchor";
    e.press(Key::UpArrow, Modifier::Shift);
    EXPECT_EQ(e.selected(), "t line\nsec") << "extends up past the anchor";
    e.text->setSelectedRange({16, 0});
    e.press("\xEF\x9C\xA9");  // Home
    EXPECT_EQ(e.text->selectedRange().location, 11u) << "start of the line, not of the text";
    e.press("\xEF\x9C\xAB", Modifier::Shift);  // Shift-End
    EXPECT_EQ(e.selected(), "second line");
}

TEST(TextViewTest, TabMovesOnThroughAFormAndCtrlTabTypesATab) {
    appkit_test::AppKitScope scope;
    auto window = Window::make({0, 0, 300, 200});
    window->setContentView(View::make({0, 0, 300, 200}));
    auto before = TextField::make({10, 160, 200, 22});
    auto scroll = TextView::scrollableTextView({10, 60, 200, 90});
    auto text = std::dynamic_pointer_cast<TextView>(scroll->documentView());
    auto after = TextField::make({10, 20, 200, 22});
    for (std::shared_ptr<View> v : {std::shared_ptr<View>(before), std::shared_ptr<View>(scroll), std::shared_ptr<View>(after)})
        window->contentView()->addSubview(v);
    window->makeKeyAndOrderFront();
    ASSERT_TRUE(window->makeFirstResponder(text));
    appkit_test::typeText("beta.example", window);
    appkit_test::pressTab(false, window);
    EXPECT_EQ(text->string(), "beta.example") << "no tab character";
    EXPECT_EQ(appkit_test::focusedField(window), after);
    appkit_test::pressTab(true, window);
    EXPECT_EQ(window->firstResponder(), text);
    appkit_test::pressTab(true, window);
    EXPECT_EQ(appkit_test::focusedField(window), before);
    ASSERT_TRUE(window->makeFirstResponder(text));
    appkit_test::pressKey(Key::Tab, Modifier::Command, window, KeyCode::Tab);
    appkit_test::typeText("X", window);
    EXPECT_EQ(text->string(), "beta.example\tX");
}

TEST(TextViewTest, WrappedLinesAreVisualLines) {
    appkit_test::AppKitScope scope;
    Editor e;
    std::string words;
    for (int i = 0; i < 12; ++i) words += "word" + std::to_string(i) + " ";
    e.text->setString(words);
    TextLayout &layout = e.text->textLayout();
    size_t end = layout.lineEnd(0);
    ASSERT_LT(end, words.size()) << "the text wraps at the view's width";
    EXPECT_EQ(words[end], ' ') << "a wrapped line ends before the space it broke at";
    e.text->setSelectedRange({0, 0});
    e.press(Key::DownArrow);
    EXPECT_EQ(e.text->selectedRange().location, end + 1) << "down moves to the next visual line";
    EXPECT_GT(e.text->caretRectForCharacter(end + 1).minY(), e.text->caretRectForCharacter(0).maxY() - 1);
}

TEST(TextViewTest, PointerPlacesTheCaretDragsAndDoubleClicksSelect) {
    appkit_test::AppKitScope scope;
    Editor e;
    e.text->setString("alpha beta gamma\ndelta");
    Rect beta = e.text->caretRectForCharacter(6);
    appkit_test::clickAt(e.window, e.inWindow({beta.minX() + 1, beta.midY()}));
    EXPECT_EQ(e.text->selectedRange(), (TextRange{6, 0})) << "a click lands before the nearest character";
    Rect delta = e.text->caretRectForCharacter(19);
    e.window->sendEvent(Event::mouse(EventType::LeftMouseDragged, e.inWindow({delta.minX() + 1, delta.midY()}), e.window));
    EXPECT_EQ(e.selected(), "beta gamma\nde") << "dragging extends from where the button went down";
    Rect gamma = e.text->caretRectForCharacter(12);
    appkit_test::clickAt(e.window, e.inWindow({gamma.minX() + 1, gamma.midY()}), 2);
    EXPECT_EQ(e.selected(), "gamma");
    appkit_test::clickAt(e.window, e.inWindow({gamma.minX() + 1, gamma.midY()}), 3);
    EXPECT_EQ(e.selected(), "alpha beta gamma\n");
    e.window->sendEvent(Event::mouse(EventType::LeftMouseDown, e.inWindow({beta.minX() + 1, beta.midY()}), e.window, 1, Modifier::Shift));
    EXPECT_EQ(e.selected(), "alpha ") << "shift-click extends the selection from its anchor";
}

TEST(TextViewTest, CopyCutPasteAndUndoOfTypingRuns) {
    appkit_test::AppKitScope scope;
    Editor e;
    e.text->setAllowsUndo(true);
    appkit_test::typeText("hello world");
    e.text->setSelectedRange({6, 5});
    e.press("c", Modifier::Command);
    EXPECT_EQ(Pasteboard::general()->stringForType(kPasteboardTypeString), "world");
    e.press("x", Modifier::Command);
    EXPECT_EQ(e.text->string(), "hello ");
    e.text->setSelectedRange({0, 0});
    e.press("v", Modifier::Command);
    EXPECT_EQ(e.text->string(), "worldhello ");
    e.press("z", Modifier::Command);
    EXPECT_EQ(e.text->string(), "hello ") << "undo takes back the paste";
    e.press("z", Modifier::Command);
    EXPECT_EQ(e.text->string(), "hello world") << "then the cut, restoring its selection";
    EXPECT_EQ(e.selected(), "world");
    e.press("z", Modifier::Command);
    EXPECT_EQ(e.text->string(), "") << "the typed run is one edit";
    e.press("z", Modifier::Command | Modifier::Shift);
    EXPECT_EQ(e.text->string(), "hello world") << "redo";
    e.text->setString("set by code");
    EXPECT_FALSE(e.text->undo()) << "code replacing the text forgets the edits";

    e.text->setAllowsUndo(false);
    appkit_test::typeText("!");
    EXPECT_FALSE(e.text->undo());
    EXPECT_EQ(e.text->string(), "set by code!");
    e.text->setSelectedRange({0, 0});
    EXPECT_FALSE(e.text->copy()) << "nothing selected";
    e.text->setEditable(false);
    e.text->selectAll();
    EXPECT_FALSE(e.text->cut());
    EXPECT_EQ(e.text->string(), "set by code!");
}

TEST(TextViewTest, ParagraphStyleShapesTheLayoutAndItsHeight) {
    Font font = Font::systemFont(12);
    ParagraphStyle spaced;
    spaced.paragraphSpacing = 10;
    spaced.paragraphSpacingBefore = 4;
    TextAttributes withFont;
    withFont.font = font;
    AttributedString plain("one\ntwo\nthree", withFont);
    TextAttributes withSpacing = withFont;
    withSpacing.paragraphStyle = spaced;
    AttributedString styled("one\ntwo\nthree", withSpacing);
    EXPECT_NEAR(attributedTextHeight(styled, font, 200) - attributedTextHeight(plain, font, 200), 2 * 10 + 2 * 4, 0.01)
        << "spacing after all but the last paragraph, before all but the first";

    ParagraphStyle indented;
    indented.firstLineHeadIndent = 30;
    indented.headIndent = 10;
    indented.tabStops = {100};
    TextAttributes a = withFont;
    a.paragraphStyle = indented;
    TextLayout layout;
    layout.setText(AttributedString("x\tend and then a few more words to wrap onto another line", a), font, Color::textColor());
    layout.setWidth(160);
    EXPECT_NEAR(layout.caretRect(0).minX(), 30, 0.5) << "the first line starts at its indent";
    EXPECT_NEAR(layout.caretRect(2).minX(), 100, 0.5) << "text after a tab starts at the tab stop";
    size_t second = layout.lineEnd(0) + 1;
    EXPECT_NEAR(layout.caretRect(second).minX(), 10, 0.5) << "later lines start at the head indent";
}

TEST(TextViewTest, HugeTextIsLaidOutOnlyWhereItIsShown) {
    appkit_test::AppKitScope scope;
    Editor e;
    std::string line(70, 'x');
    line += "\n";
    std::string many;
    for (int i = 0; i < 40000; ++i) many += line;     // ~2.8 MB of short lines
    many += std::string(1 << 20, 'y');                 // and a 1 MB line
    e.text->setString(many);
    EXPECT_GT(e.text->frame().height(), 40000 * 10.0) << "the view grows with the text (estimated)";
    CairoGraphicsContext ctx(300, 200);
    GraphicsContext::CurrentScope current(&ctx);
    e.text->drawRect(e.text->bounds());
    TextLayout &layout = e.text->textLayout();
    EXPECT_GT(layout.blockCount(), 40000u + 60);
    EXPECT_LT(layout.laidOutBlockCount(), 200u) << "only the visible part and a margin";
    // Typing at the end (scrolled there) lays out only the blocks near the caret.
    e.press("\xEF\x9C\xAB", Modifier::Command);
    e.text->setSelectedRange({e.text->length(), 0});
    appkit_test::typeText("z");
    EXPECT_EQ(e.text->string().back(), 'z');
    EXPECT_LT(e.text->textLayout().laidOutBlockCount(), 200u);
    EXPECT_GT(e.text->visibleRect().minY(), 40000 * 10.0) << "the caret was scrolled into view";
}

TEST(TextViewTest, DrawsTextCaretAndSelectionAndSubclassesOverrideSetString) {
    appkit_test::AppKitScope scope;
    struct Upper : TextView {
        using TextView::TextView;
        void setString(const std::string &s) override { TextView::setString("[" + s + "]"); }
    };
    auto upper = std::make_shared<Upper>(Rect{0, 0, 100, 40});
    TextView &base = *upper;
    base.setString("x");
    EXPECT_EQ(upper->string(), "[x]");

    // The caret blinks on the real clock: a busy machine could draw it in its hidden half.
    struct SteadyCaret {
        double period = caretBlinkPeriod();
        SteadyCaret() { setCaretBlinkPeriod(0); }
        ~SteadyCaret() { setCaretBlinkPeriod(period); }
    } steady;
    Editor e;
    e.text->setString("selected text");
    e.text->setTextColor(Color::sRGB(1, 0, 0));
    RecordingGraphicsContext rec;
    {
        GraphicsContext::CurrentScope current(&rec);
        e.text->drawRect(e.text->bounds());
    }
    EXPECT_NE(rec.dump().find("text \"selected text\""), std::string::npos) << rec.dump();
    EXPECT_NE(rec.dump().find(", {1, "), std::string::npos) << "the caret of the focused view";

    std::string png = ::testing::TempDir() + "/textview.png";
    e.text->setSelectedRange({0, 8});
    ASSERT_TRUE(snapshot(*e.window, png));
    std::filesystem::remove(png);
    CairoGraphicsContext ctx(300, 200);
    GraphicsContext::CurrentScope current(&ctx);
    drawWindow(*e.window, ctx);
    int red = 0, highlighted = 0;
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 150; ++x) {
            uint32_t p = ctx.pixel(x, y);
            int r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
            if (r > 200 && g < 80 && b < 80) ++red;
            if (b > r + 30 && b > 150) ++highlighted;
        }
    EXPECT_GT(red, 20) << "the text in its colour";
    EXPECT_GT(highlighted, 200) << "the selection's background";
}

namespace {

// The text container: tracking the view's width, or a fixed size (unlimited: one line per
// paragraph), with the used height from the text metrics.
TEST(TextViewTest, TheContainerWrapsAtTheViewOrAtItsOwnWidth) {
    TextMetrics::install(std::make_shared<FakeTextMetrics>());
    Editor e;
    e.text->setFont(Font::systemFont(10));  // 6 points a character, 12 a line
    e.text->setTextContainerInset({8, 4});
    e.text->setFrame({0, 0, 200, 200});
    e.text->setString(std::string(60, 'a') + " " + std::string(60, 'b') + "\nend");
    EXPECT_TRUE(e.text->widthTracksTextView());
    EXPECT_DOUBLE_EQ(e.text->containerSize().width, 184);
    EXPECT_DOUBLE_EQ(e.text->usedRect().height(), 36) << "two wrapped lines and the last one";

    e.text->setWidthTracksTextView(false);
    e.text->setContainerSize({TextView::kUnlimitedContainerSize, TextView::kUnlimitedContainerSize});
    EXPECT_DOUBLE_EQ(e.text->containerSize().width, TextView::kUnlimitedContainerSize);
    EXPECT_DOUBLE_EQ(e.text->usedRect().height(), 24);
    EXPECT_GE(e.text->usedRect().width(), 121 * 6);
    e.text->setFrame({0, 0, 100, 200});  // a narrower view does not wrap a container of its own
    EXPECT_DOUBLE_EQ(e.text->usedRect().height(), 24);

    e.text->setContainerSize({400, TextView::kUnlimitedContainerSize});
    EXPECT_DOUBLE_EQ(e.text->usedRect().height(), 36);
    EXPECT_DOUBLE_EQ(e.text->textLayout().width(), 400 - 2 * (e.text->textOrigin().x - 8));
    TextMetrics::install(nullptr);
}

// Rich text uses the area it is drawn in: its runs' fonts and its paragraphs' spacing count, so a
// view sized by usedRect shows the text to its last line.
// count entries as the Info page lists its notices: a name in a semibold font of nameSize, then
// its notice in a smaller font with spaced lines and paragraphs.
AttributedString noticeList(int count, double nameSize) {
    TextAttributes name, body;
    name.font = Font::systemFont(nameSize, FontWeight::Semibold);
    body.font = Font::systemFont(11);
    ParagraphStyle spaced;
    spaced.lineSpacing = 2;
    spaced.paragraphSpacing = 10;
    body.paragraphStyle = spaced;
    AttributedString text;
    for (int i = 0; i < count; ++i) {
        text.append("Entry " + std::to_string(i), name);
        text.append("\nA notice long enough to wrap at the width of this view, with a web address.\n\n", body);
    }
    return text;
}

TEST(TextViewTest, UsedRectOfRichTextIsTheAreaItIsDrawnIn) {
    Editor e;
    e.text->setRichText(true);
    e.text->setFont(Font::systemFont(9));
    const AttributedString text = noticeList(12, 14);
    e.text->setAttributedString(text);
    TextLayout &layout = e.text->textLayout();
    layout.layOut(0, 1e9);
    EXPECT_NEAR(e.text->usedRect().height(), layout.height(), 0.5);

    // The plain text in the view's own font needs much less: that is not what is shown.
    double plain = 0;
    for (const auto &line : {std::string("Entry 10"), std::string("A notice long enough to wrap at the width of this view, with a web address.")})
        plain += TextMetrics::shared().wrappedHeight(line, Font::systemFont(9), layout.width());
    EXPECT_GT(e.text->usedRect().height(), 12 * plain + 12 * 10);
}


// A text view in a scroll view is as tall as its text once laid out, not as its estimate: a list
// replaced while scrolled to its end (a language change) shows its last entry at the bottom, with
// no empty room below it.
TEST(TextViewTest, ReplacedRichTextFitsTheViewToItsLaidOutHeight) {
    Editor e;
    e.text->setRichText(true);
    e.text->setEditable(false);
    e.text->setTextContainerInset({10, 8});
    const AttributedString text = noticeList(40, 12);
    for (int round = 0; round < 2; ++round) {
        e.text->setAttributedString(text);
        const double shown = e.text->frame().height();
        TextLayout &layout = e.text->textLayout();
        layout.layOut(0, 1e9);
        EXPECT_NEAR(shown, std::ceil(layout.height() + 2 * 8), 1.0) << "round " << round;
        // Scrolled to the end, the last line is at the bottom of the clip.
        e.scroll->contentView()->scrollToPoint({0, 1e9});
    }
}

}  // namespace

// A link in a text that is not editable is drawn as a link (link colour, underlined), shows a
// pointing hand, and a click on it opens it (the delegate first); a click beside it places the caret.
TEST(TextViewTest, LinksShowAsLinksAndAClickOpensThem) {
    appkit_test::AppKitScope scope;
    Editor e;
    e.text->setEditable(false);
    AttributedString text("see https://example.org here", {});
    TextAttributes link;
    link.link = "https://example.org";
    text.addAttributes(link, {4, 19});
    e.text->setAttributedString(text);
    e.text->setTextColor(Color::sRGB(1, 0, 0));

    std::vector<std::string> opened;
    TextView::setLinkOpener([&](const std::string &url) { opened.push_back(url); });
    const Rect linkStart = e.text->caretRectForCharacter(6), plain = e.text->caretRectForCharacter(1);
    const Point onLink{linkStart.minX() + 2, linkStart.midY()}, beside{plain.minX() + 2, plain.midY()};
    EXPECT_EQ(e.text->linkAtPoint(onLink), std::optional<std::string>("https://example.org"));
    EXPECT_EQ(e.text->linkAtPoint(beside), std::nullopt);
    EXPECT_EQ(cursorAtPoint(*e.window, e.inWindow(onLink)), Cursor::PointingHand);
    EXPECT_EQ(cursorAtPoint(*e.window, e.inWindow(beside)), Cursor::IBeam);
    appkit_test::clickAt(e.window, e.inWindow(beside));
    EXPECT_TRUE(opened.empty());
    appkit_test::clickAt(e.window, e.inWindow(onLink));
    EXPECT_EQ(opened, std::vector<std::string>{"https://example.org"});

    struct Keeps : TextViewDelegate {
        int clicked = 0;
        bool clickedOnLink(TextView &, const std::string &) override { return ++clicked > 0; }
    };
    auto keeps = std::make_shared<Keeps>();
    e.text->setDelegate(keeps);
    appkit_test::clickAt(e.window, e.inWindow(onLink));
    EXPECT_EQ(keeps->clicked, 1);
    EXPECT_EQ(opened.size(), 1u) << "the delegate handled it";
    TextView::setLinkOpener(nullptr);

    // Drawn in the link colour, not the text's red, and underlined.
    CairoGraphicsContext ctx(300, 200);
    GraphicsContext::CurrentScope current(&ctx);
    drawWindow(*e.window, ctx);
    const Rect linkEnd = e.text->caretRectForCharacter(23);
    int red = 0, blue = 0;
    for (int y = 0; y < 60; ++y)  // the first line, below the title bar
        for (int x = int(linkStart.minX()); x < int(linkEnd.minX()); ++x) {
            uint32_t p = ctx.pixel(x, y);
            int r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
            if (r > 200 && g < 80 && b < 80) ++red;
            if (b > r + 60 && b > 150) ++blue;
        }
    EXPECT_EQ(red, 0);
    EXPECT_GT(blue, 40);
}

// Plain text follows the view's text colour, as on the platform: text set while the view was
// greyed out (disabled-looking) is drawn dark once the colour is set back, and so is what is
// typed after it; text with a colour of its own keeps it.
TEST(TextViewColourTest, PlainTextFollowsTheTextColourSetAfterIt) {
    auto view = TextView::make({0, 0, 200, 60});
    view->setTextColor(Color::disabledControlTextColor());
    view->setString("echo connected");
    auto darkest = [&] {
        auto drawn = renderViewToBitmap(*view);
        int least = 255;
        if (drawn)
            for (std::uint8_t g : drawn->grey8()) least = std::min(least, int(g));
        return least;
    };
    EXPECT_GT(darkest(), 90);
    EXPECT_EQ(view->typingAttributes().foregroundColor, Color::disabledControlTextColor());
    view->setTextColor(Color::labelColor());
    EXPECT_LT(darkest(), 60);
    view->selectAll();
    view->insertText("x");  // the first typed text of an empty view
    view->setTextColor(Color::disabledControlTextColor());
    EXPECT_GT(darkest(), 90);
    view->setTextColor(Color::labelColor());
    EXPECT_LT(darkest(), 60);

    // A run coloured on purpose is drawn in its own colour whatever the view's is.
    TextAttributes red;
    red.foregroundColor = Color::systemRedColor();
    view->setAttributedString(AttributedString("alert", red));
    view->setTextColor(Color::disabledControlTextColor());
    EXPECT_EQ(view->textStorage().attributesAt(0).foregroundColor, Color::systemRedColor());
}

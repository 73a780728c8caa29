/*
 * Feeds escape sequences, key events and mouse clicks to a TerminalView and checks the text,
 * links, grid size, reply bytes and drawing operations that come out. The fixture gives each test
 * a fresh view whose delegate is a recorder, so what the view reports can be read back from plain
 * fields. Drawing is checked in the same way, through a graphics context that stores its
 * operations. Grid sizes and click points are computed from the view's own cell size, which keeps
 * them independent of the font's exact measurements.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/TerminalView.h"
#include "platform/appkit/TextMetrics.h"
#include "platform/appkit/Window.h"
#include "support/AppKitDriver.h"

using namespace appkit;

namespace {

struct Recorder : TerminalViewDelegate {
    // Successive sends are joined in arrival order, so a test compares everything sent so far, not
    // just the last reply.
    std::string sent;
    std::vector<std::string> titles, links;
    std::vector<std::pair<int, int>> sizes;
    int bells = 0;
    void send(TerminalView &, std::string_view data) override { sent.append(data); }
    void sizeChanged(TerminalView &, int columns, int rows) override { sizes.emplace_back(columns, rows); }
    void setTerminalTitle(TerminalView &, const std::string &title) override { titles.push_back(title); }
    void requestOpenLink(TerminalView &, const std::string &link) override { links.push_back(link); }
    void bell(TerminalView &) override { ++bells; }
};

// Members are built in declaration order, so the scope exists before the view and outlives it. The
// delegate is attached only in SetUp, after construction, so the recorder starts empty.
struct TerminalViewTest : ::testing::Test {
    appkit_test::AppKitScope scope;
    std::shared_ptr<TerminalView> view = std::make_shared<TerminalView>(Rect{0, 0, 860, 540});
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    void SetUp() override { view->setDelegate(recorder); }
};

Event key(const std::string &characters, unsigned modifiers = 0, std::string ignoring = {}) {
    return Event::key(EventType::KeyDown, characters, 0, modifiers, nullptr, std::move(ignoring));
}

}  // namespace

TEST_F(TerminalViewTest, GridSizeFollowsTheFrameInMonospacedCells) {
    const Size cell = view->cellSize();
    const Font mono = TerminalView::defaultFont();
    EXPECT_DOUBLE_EQ(cell.width, TextMetrics::shared().lineWidth("M", mono));
    // Equal widths for the narrowest and widest letters show that one cell width can serve for
    // every column.
    EXPECT_EQ(TextMetrics::shared().lineWidth("iiii", mono), TextMetrics::shared().lineWidth("MMMM", mono));
    EXPECT_EQ(view->columns(), int(860 / cell.width));
    EXPECT_EQ(view->rows(), int(540 / cell.height));
    // The spare point keeps the division from landing just under 40 or 10, which truncation would
    // turn into 39 or 9.
    view->setFrame({0, 0, cell.width * 40 + 1, cell.height * 10 + 1});
    ASSERT_EQ(recorder->sizes.size(), 1u);
    EXPECT_EQ(recorder->sizes[0], std::make_pair(40, 10));
    view->setFrame({5, 5, cell.width * 40 + 2, cell.height * 10 + 2});  // same grid: no report
    EXPECT_EQ(recorder->sizes.size(), 1u);
}

TEST_F(TerminalViewTest, OutputInAnyChunkingShowsTheSameText) {
    // Row two first reads "second line". The cursor then returns to its first column, "2"
    // overwrites the "s", and the erase removes the rest, leaving "2". Colour sequences leave
    // nothing in the text.
    const std::string output = "\x1b[1;31mred\x1b[0m plain \xc3\xa9t\xc3\xa9\r\nsecond line\x1b[2;1H2\x1b[K\r\n\x1b[44mblue";
    // Steps of one byte split every escape sequence and both bytes of each accented letter, so the
    // view has to keep its parsing state between feeds.
    for (size_t step : {size_t(1), size_t(2), size_t(5), output.size()}) {
        auto v = std::make_shared<TerminalView>(Rect{0, 0, 400, 200});
        for (size_t i = 0; i < output.size(); i += step) v->feed(std::string_view(output).substr(i, step));
        EXPECT_EQ(v->text(), "red plain \xc3\xa9t\xc3\xa9\n2\nblue") << "chunks of " << step;
    }
}

TEST_F(TerminalViewTest, TitleBellAndQueriesReachTheDelegate) {
    // Control characters inside a title are dropped, including the two-byte U+0085. The literal is
    // split because the "d" of "done" would otherwise be read as another hex digit.
    view->feed("\x1b]0;build\x01\x7f\xc2\x85" "done\x07");
    view->feed("\x1b]2;second\x1b\\");
    // Only this BEL rings. The one that ended the first title was consumed as a terminator, hence
    // a count of one.
    view->feed("\x07");
    // Two letters move the cursor from column 1 to column 3, and the report counts from one: row
    // 1, column 3.
    view->feed("ab\x1b[6n");  // cursor position report
    ASSERT_EQ(recorder->titles.size(), 2u);
    EXPECT_EQ(recorder->titles[0], "builddone");
    EXPECT_EQ(recorder->titles[1], "second");
    EXPECT_EQ(recorder->bells, 1);
    EXPECT_EQ(recorder->sent, "\x1b[1;3R");
}

TEST_F(TerminalViewTest, HyperlinksAreRememberedPerCellAndOpenOnClick) {
    // "here" fills columns 4 to 7 and "there" starts at 13, counting from zero. An empty address
    // closes a link, and either terminator is accepted.
    view->feed("see \x1b]8;;https://example.test/a\x1b\\here\x1b]8;;\x1b\\ and \x1b]8;id=1;ssh://h\x07there\x1b]8;;\x07");
    EXPECT_EQ(view->linkAt(0, 3), "");
    EXPECT_EQ(view->linkAt(0, 4), "https://example.test/a");
    EXPECT_EQ(view->linkAt(0, 7), "https://example.test/a");
    EXPECT_EQ(view->linkAt(0, 8), "");
    EXPECT_EQ(view->linkAt(0, 13), "ssh://h");
    EXPECT_EQ(view->text(), "see here and there");

    auto window = Window::make({0, 0, 860, 540});
    window->setContentView(view);
    const Size cell = view->cellSize();
    // Window coordinates are bottom-up; the view is flipped.
    Point onLink{cell.width * 5.5, 540 - cell.height * 0.5};
    view->mouseDown(Event::mouse(EventType::LeftMouseDown, onLink, window));
    // Column 1 lies in "see", which has no link, so this click must add nothing to the list.
    view->mouseDown(Event::mouse(EventType::LeftMouseDown, {cell.width * 1.5, 540 - cell.height * 0.5}, window));
    EXPECT_EQ(recorder->links, std::vector<std::string>{"https://example.test/a"});

    // Links move up with the text when the screen scrolls.
    for (int i = 0; i < view->rows(); ++i) view->feed("\r\n");
    // The text sits on the top row, so all but the last line break just move the cursor down; the
    // last one scrolls that row away.
    EXPECT_EQ(view->linkAt(0, 4), "");
}

TEST_F(TerminalViewTest, KeysBecomeTheBytesATerminalSends) {
    struct Case {
        const char *name;
        Event event;
        std::string bytes;
    };
    // Expected control bytes are the low five bits of the character: "c" is 0x63 and gives 0x03,
    // "[" is 0x5b and gives 0x1b. Command acts like Control here, except that a digit yields
    // nothing, while Option puts an escape byte in front.
    const std::vector<Case> cases = {
        {"letter", key("a"), "a"},
        {"UTF-8 text", key("\xc3\xa9"), "\xc3\xa9"},
        {"Return", key(Key::Return), "\r"},
        {"Delete", key(Key::Delete), "\x7f"},
        {"Tab", key(Key::Tab), "\t"},
        {"Escape", key(Key::Escape), "\x1b"},
        {"Up", key(Key::UpArrow), "\x1b[A"},
        {"Command-C", key("c", Modifier::Command), "\x03"},
        {"Command-D", key("d", Modifier::Command), "\x04"},
        {"Control-D", key("d", Modifier::Control), "\x04"},
        {"Command-D with Caps Lock", key("d", Modifier::Command | Modifier::CapsLock), "\x04"},
        {"Command-Shift-D", key("d", Modifier::Command | Modifier::Shift, "d"), "\x04"},
        {"Command-[", key("[", Modifier::Command), "\x1b"},
        {"Option-b", key("b", Modifier::Option), "\x1b" "b"},
        {"Command-digit 1", key("1", Modifier::Command), ""},
    };
    for (const auto &c : cases) EXPECT_EQ(view->bytesForKey(c.event), c.bytes) << c.name;

    // Application cursor mode changes the arrows.
    view->feed("\x1b[?1h");
    EXPECT_EQ(view->bytesForKey(key(Key::UpArrow)), "\x1bOA");

    view->keyDown(key("x"));
    view->keyDown(key("c", Modifier::Control));
    // An exact match also shows that the bytesForKey calls above sent nothing to the delegate.
    EXPECT_EQ(recorder->sent, "x\x03");
}

TEST_F(TerminalViewTest, DrawsCellColoursThroughTheRenderer) {
    view->setFrame({0, 0, view->cellSize().width * 20, view->cellSize().height * 3});
    view->setNativeBackgroundColor(Color::black());
    view->setNativeForegroundColor(Color::whiteColor());
    view->feed("\x1b[31mR\x1b[0m \x1b[42mG\x1b[0m");
    RecordingGraphicsContext context;
    {
        GraphicsContext::CurrentScope current(&context);
        view->drawRect(view->bounds());
    }
    const std::string dump = context.dump();
    EXPECT_NE(dump.find("text \"R\""), std::string::npos) << dump;
    // The red of the 16-colour palette, the green background, and the caret after "G".
    bool redText = false, greenFill = false;
    for (const auto &op : context.operations()) {
        if (op.kind == DrawOperation::Kind::Text && op.text == "R") {
            auto c = op.style.color.resolved();
            redText = c.red > 0.5 && c.green < 0.3 && c.blue < 0.3;
        }
        // Low limits on red and blue keep white fills, such as a white caret, from passing as
        // green.
        if (op.kind == DrawOperation::Kind::Fill && op.state.fill.green > 0.5 && op.state.fill.red < 0.3 && op.state.fill.blue < 0.3)
            greenFill = true;
    }
    EXPECT_TRUE(redText) << dump;
    EXPECT_TRUE(greenFill) << dump;

    // A hidden cursor draws no caret.
    auto caretFills = [&] {
        RecordingGraphicsContext c;
        GraphicsContext::CurrentScope current(&c);
        view->drawRect(view->bounds());
        int n = 0;
        // Only near-white fills count, so the black background and the green cell are left out,
        // and white text is a different kind of operation.
        for (const auto &op : c.operations())
            if (op.kind == DrawOperation::Kind::Fill && op.state.fill.red > 0.9 && op.state.fill.green > 0.9 && op.state.fill.blue > 0.9) ++n;
        return n;
    };
    view->setCaretColor(Color::whiteColor());
    EXPECT_EQ(caretFills(), 1);
    view->feed("\x1b[?25l");
    EXPECT_EQ(caretFills(), 0);
}

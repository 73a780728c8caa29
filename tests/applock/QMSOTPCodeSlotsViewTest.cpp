// The code entry view headless: what each key, delete and paste proposes, input switched off,
// focus, and the boxes it draws.

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "applock/QMSOTPCodeSlotsView.h"
#include "platform/appkit/Application.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/Pasteboard.h"
#include "platform/appkit/Window.h"
#include "support/AppKitDriver.h"

using namespace appkit;

namespace {

// The fixture puts one view over the whole content of a window and records what it proposes
// without handing it back as the new code. That separates the two halves of the view's work: a key
// leads to a proposal through the callback, and the code it holds changes when setCode is called.
// press() drives the first half, draw() looks at the boxes through a recording context, and one
// test swaps in an owner that closes the loop.
class CodeSlotsViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        view = std::make_shared<QMSOTPCodeSlotsView>(Rect{0, 0, 400, 60});
        view->setCodeChanged([this](const std::string &code) { proposals.push_back(code); });
        window = Window::make({100, 100, 400, 60});
        window->setContentView(View::make({0, 0, 400, 60}));
        window->contentView()->addSubview(view);
        window->makeKeyAndOrderFront();
        window->makeFirstResponder(nullptr);  // the window may have chosen the view as its first key view
        // The general pasteboard is shared, so text left by one test could be pasted in another.
        // It is emptied before and after each test.
        Pasteboard::general()->clearContents();
    }
    void TearDown() override { Pasteboard::general()->clearContents(); }

    // What one key press proposes, starting from code.
    std::optional<std::string> press(const std::string &code, const std::string &characters,
                                     unsigned short keyCode = 0, unsigned modifiers = 0) {
        // Dropping earlier proposals ties the result to this one key.
        proposals.clear();
        view->setCode(code);
        // The event goes straight to keyDown, so press() works without the view having focus. A
        // refusal seen through it therefore comes from the view, not from the window's key
        // routing.
        view->keyDown(Event::key(EventType::KeyDown, characters, keyCode, modifiers, window));
        // Several characters in one event must come out as one proposal, not one per digit. An
        // absent result means the callback was not called, which differs from proposing an empty
        // code.
        EXPECT_LE(proposals.size(), 1u);
        if (proposals.empty()) return std::nullopt;
        return proposals.back();
    }
    // The strokes of one drawing of the view.
    std::vector<DrawOperation> draw(std::vector<DrawOperation> *texts = nullptr) {
        RecordingGraphicsContext context;
        {
            // The recording context is current just for the drawing; the inner braces end the
            // scope before the operations are read.
            GraphicsContext::CurrentScope scope(&context);
            view->drawRect(view->bounds());
        }
        std::vector<DrawOperation> strokes;
        for (const auto &op : context.operations()) {
            if (op.kind == DrawOperation::Kind::Stroke) strokes.push_back(op);
            if (op.kind == DrawOperation::Kind::Text && texts) texts->push_back(op);
        }
        return strokes;
    }

    // Declared first, so it is built before the view and the window and destroyed after them.
    appkit_test::AppKitScope app;
    std::shared_ptr<QMSOTPCodeSlotsView> view;
    std::shared_ptr<Window> window;
    std::vector<std::string> proposals;
};

TEST_F(CodeSlotsViewTest, KeysProposeDigitsUpToSixAndDeleteTheLast) {
    struct Case {
        const char *code, *characters;
        unsigned short keyCode;
        unsigned modifiers;
        std::optional<std::string> proposed;
    };
    // In each row the new digits go after the code and are cut at six: "1234" with "5678" has two
    // places left and gives "123456". Where nothing would change, as with a seventh digit or
    // delete on an empty code, no proposal is expected at all.
    const Case cases[] = {
        {"12345", "6", 0, 0, "123456"},
        {"123456", "7", 0, 0, std::nullopt},        // a seventh digit
        {"", "a", 0, 0, std::nullopt},
        {"12", ".", 0, 0, std::nullopt},
        {"12", "3a4-5", 0, 0, "12345"},             // an input method's text: its digits only
        {"1234", "5678", 0, 0, "123456"},
        {"", "\x7f", KeyCode::Delete, 0, std::nullopt},
        {"12", "\x7f", KeyCode::Delete, 0, "1"},
        {"12", "\xEF\x9C\xA8", 117, 0, "1"},         // forward delete
        {"12", "3", 0, Modifier::Control, std::nullopt},
        {"12", "3", 0, Modifier::Shift, "123"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(press(c.code, c.characters, c.keyCode, c.modifiers), c.proposed) << c.code << " + " << c.characters;
    // The last row proposed "123" from "12", yet the view still holds the "12" that press() set.
    EXPECT_EQ(view->code(), "12");  // the view never changes its own code
}

TEST_F(CodeSlotsViewTest, CommandVPastesTheTextUnfilteredAsKeyAndAsKeyEquivalent) {
    // The text has a leading space and is longer than six characters, so any trimming or filtering
    // inside the view would show. Picking out the digits is left to the owner.
    Pasteboard::general()->setString(" 123 456");
    EXPECT_EQ(press("", "v", 0, Modifier::Command), " 123 456");
    EXPECT_EQ(press("", "V", 0, Modifier::Command | Modifier::Shift), " 123 456");

    proposals.clear();
    Event commandV = Event::key(EventType::KeyDown, "v", 9, Modifier::Command, window);
    EXPECT_FALSE(view->performKeyEquivalent(commandV));  // not the first responder
    ASSERT_TRUE(window->makeFirstResponder(view));
    EXPECT_TRUE(view->performKeyEquivalent(commandV));
    EXPECT_FALSE(view->performKeyEquivalent(Event::key(EventType::KeyDown, "c", 8, Modifier::Command, window)));
    // One entry proves that the unfocused Command-V and the Command-C proposed nothing.
    EXPECT_EQ(proposals, std::vector<std::string>{" 123 456"});

    Pasteboard::general()->setString("");
    EXPECT_EQ(press("", "v", 0, Modifier::Command), std::nullopt);
}

TEST_F(CodeSlotsViewTest, DisabledInputTakesNoFocusKeysClicksOrPastes) {
    Pasteboard::general()->setString("123456");
    view->setInputEnabled(false);
    EXPECT_FALSE(view->acceptsFirstResponder());
    // The same click focuses the view further down once input is on, so the refusal here is due to
    // the switch and not to the point.
    view->mouseDown(Event::mouse(EventType::LeftMouseDown, {200, 20}, window));
    EXPECT_NE(window->firstResponder(), view);
    EXPECT_EQ(press("", "1"), std::nullopt);
    EXPECT_EQ(press("", "v", 0, Modifier::Command), std::nullopt);
    // A direct call skips the key handling, so paste() has to check the switch itself.
    view->paste();
    EXPECT_TRUE(proposals.empty());

    view->setInputEnabled(true);
    view->mouseDown(Event::mouse(EventType::LeftMouseDown, {200, 20}, window));
    EXPECT_EQ(window->firstResponder(), view);
    EXPECT_TRUE(view->inputFocused());
    window->makeFirstResponder(nullptr);
    EXPECT_FALSE(view->inputFocused());
}

TEST_F(CodeSlotsViewTest, TypedKeysReachTheOwnerWhoSetsTheCode) {
    // This owner replaces the recording callback. It keeps the first six digits of a proposal and
    // sets them, so the next key starts from the updated code.
    view->setCodeChanged([this](const std::string &proposed) {
        std::string digits;
        for (char c : proposed)
            if (c >= '0' && c <= '9' && digits.size() < 6) digits.push_back(c);
        view->setCode(digits);
    });
    ASSERT_TRUE(window->makeFirstResponder(view));
    // The keys go through the window to the first responder. The letter adds nothing, "123456"
    // fills the boxes, and 7, 8 and 9 find no room.
    appkit_test::typeText("12a3456789", window);
    EXPECT_EQ(view->code(), "123456");
}

TEST_F(CodeSlotsViewTest, DrawsSixBoxesWithTheOutlineOnTheNextBox) {
    // The row is 314 wide: five steps of 54 plus a last box of 44. Centred in 400 it starts at 43.
    const double origin = (400 - 314) / 2.0;
    auto accent = Color::controlAccentColor().resolved(Appearance::aqua());
    // The active box is the one the next digit goes into, so its index equals the code's length. A
    // full code has no next box and keeps the outline on the last one, index 5.
    for (auto [code, active] : {std::pair<const char *, int>{"", 0}, {"12", 2}, {"123456", 5}}) {
        view->setCode(code);
        view->setInputFocused(true);
        auto strokes = draw();
        ASSERT_EQ(strokes.size(), 6u);
        for (int i = 0; i < 6; ++i) {
            // The stroked path lies 1 inside a 44 by 40 box, which leaves 42 by 38. Box 0 is thus
            // stroked from x = 44 and box 5 from x = 314.
            EXPECT_EQ(strokes[i].path.shapeRect(), (Rect{origin + 54 * i + 1, 1, 42, 38})) << i;
            EXPECT_EQ(strokes[i].state.lineWidth, i == active ? 2 : 1) << code << " box " << i;
            if (i == active) {
                EXPECT_EQ(strokes[i].state.stroke, accent);
            }
        }
    }
    // The code is still "123456" from the last round of the loop, so six digits are drawn while no
    // box has the thick outline.
    view->setInputFocused(false);
    std::vector<DrawOperation> texts;
    for (const auto &stroke : draw(&texts)) EXPECT_EQ(stroke.state.lineWidth, 1);
    ASSERT_EQ(texts.size(), 6u);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(texts[i].text, std::string(1, char('1' + i)));
        // Half of the 44 by 40 box is 22 by 20, so each digit must sit in the middle of its box.
        EXPECT_DOUBLE_EQ(texts[i].rects.at(0).midX(), origin + 54 * i + 22);
        EXPECT_DOUBLE_EQ(texts[i].rects.at(0).midY(), 20);
    }
}

}  // namespace

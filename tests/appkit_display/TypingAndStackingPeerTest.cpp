// A user's typing and clicks under a window manager (openbox on Xvfb): a click inside a field
// being edited places the caret where it lands, Return in a text box starts a new line, and a
// sheet belongs to its own window while another of the application floats over the others (a
// console), and an alert shown as a sheet has its window's title in the title bar.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "DisplayTestSupport.h"
#include "platform/appkit/Alert.h"
#include "platform/appkit/Application.h"
#include "platform/appkit/Button.h"
#include "platform/appkit/ContainerViews.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/TextInput.h"
#include "platform/appkit/TextView.h"
#include "platform/appkit/View.h"
#include "platform/appkit/Window.h"
#include "support/ToolkitOnXvfb.h"

using namespace appkit;
using namespace displaytest;

namespace {

class TypingAndStackingPeerTest : public OpenboxDisplayFixture {
protected:
    void SetUp() override {
        OpenboxDisplayFixture::SetUp();
        ASSERT_TRUE(startOpenbox());
        ASSERT_TRUE(connect());
    }
    void settle(double seconds = 0.4) { pumpUntil([] { return false; }, seconds); }
    // A click of xdotool at a point of view (its own coordinates) in the window with native id.
    void clickIn(std::uint32_t id, View &view, Point p, int repeat = 1) {
        const Point inWindow = view.convertPointTo(p, nullptr);
        auto window = view.window();
        // xdotool counts from the content's top-left corner, down.
        const double top = window->contentRectForFrameRect(window->frame()).height() - inWindow.y;
        xdotool("mousemove --window " + std::to_string(id) + " " + std::to_string(int(inWindow.x)) + " " + std::to_string(int(top)) +
                " click --repeat " + std::to_string(repeat) + " --delay 80 1");
    }
};

}  // namespace

TEST_F(TypingAndStackingPeerTest, AClickInsideTheFieldBeingTypedInPlacesTheCaretThere) {
    auto window = flippedContentWindow("Edit Connection", {200, 200, 420, 160});
    auto name = TextField::textFieldWithString("Demo Web Copy");
    name->setFrame({20, 20, 300, 24});
    auto user = TextField::textFieldWithString("abcdefghij");
    user->setFrame({20, 60, 300, 24});
    window->contentView()->addSubview(name);
    window->contentView()->addSubview(user);
    window->setInitialFirstResponder(name);
    const std::uint32_t id = show(window);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(name->isBeingEdited());
    ASSERT_EQ(name->currentEditor()->selectedRange().length, 13u) << "the field opens with its text selected";

    // Where the caret stands before "D", as the field draws it.
    auto caretBefore = [](TextField &field, size_t index) {
        auto editor = field.currentEditor();
        const TextRange kept = editor->selectedRange();
        editor->setSelectedRange({index, 0});
        const Rect caret = *editedFieldCaretRect(field);
        editor->setSelectedRange(kept);
        return Point{caret.minX() + 1, caret.midY()};
    };
    clickIn(id, *name, caretBefore(*name, 0));
    xdotool("type --delay 40 Z");
    EXPECT_TRUE(pumpUntil([&] { return name->stringValue() == "ZDemo Web Copy"; }, 5)) << "\"" << name->stringValue() << "\"";

    // A double click on "Web" takes the word; what is typed replaces only it.
    clickIn(id, *name, caretBefore(*name, 8), 2);
    xdotool("type --delay 40 App");
    EXPECT_TRUE(pumpUntil([&] { return name->stringValue() == "ZDemo App Copy"; }, 5)) << "\"" << name->stringValue() << "\"";

    // In another field, a click in the middle of its text: typing goes in there, not at its end.
    window->makeFirstResponder(user);
    settle();
    const Point middle = caretBefore(*user, 5);
    window->makeFirstResponder(name);
    settle();
    clickIn(id, *user, middle);
    xdotool("type --delay 40 X");
    EXPECT_TRUE(pumpUntil([&] { return user->stringValue() == "abcdeXfghij"; }, 5)) << "\"" << user->stringValue() << "\"";
}

TEST_F(TypingAndStackingPeerTest, ReturnInATextBoxOfASheetStartsANewLine) {
    auto window = flippedContentWindow("Rules", {150, 150, 520, 360});
    ASSERT_NE(show(window), 0u);
    auto sheet = Panel::make({0, 0, 360, 200}, WindowStyle::Titled);
    auto root = View::make({0, 0, 360, 200});
    auto scroll = TextView::scrollableTextView({20, 60, 320, 120});
    auto hosts = std::dynamic_pointer_cast<TextView>(scroll->documentView());
    int saved = 0;
    auto save = Button::withTitle("Save", Action("save:", [&](Object *) { ++saved; }));
    save->setKeyEquivalent(Key::Return);
    save->setFrame({250, 14, 90, 30});
    root->addSubview(scroll);
    root->addSubview(save);
    sheet->setContentView(root);
    sheet->setDefaultButton(save);
    sheet->setInitialFirstResponder(hosts);
    ASSERT_TRUE(window->attachSheet(sheet, nullptr));
    ASSERT_NE(mappedAndShown(sheet), 0u);
    xdotool("type --delay 40 a.example");
    xdotool("key Return");
    xdotool("type --delay 40 b.example");
    EXPECT_TRUE(pumpUntil([&] { return hosts->string() == "a.example\nb.example"; }, 5)) << "\"" << hosts->string() << "\"";
    EXPECT_EQ(saved, 0);
    window->endSheet(sheet);
}

TEST_F(TypingAndStackingPeerTest, ASheetBelongsToItsOwnWindowWhileAnotherFloatsAndShowsItsWindowsTitle) {
    auto main = flippedContentWindow("Tallowgate", {100, 150, 600, 420});
    const std::uint32_t mainId = show(main);
    ASSERT_NE(mainId, 0u);
    // The console floats over the other windows and covers the middle of the main window.
    auto console = flippedContentWindow("Console", {200, 200, 460, 320});
    console->setLevel(WindowLevel::Floating);
    const std::uint32_t consoleId = show(console);
    ASSERT_NE(consoleId, 0u);

    // The Delete confirmation: an alert as a sheet.
    scope.responder->deferKind(ModalKind::Alert);
    auto alert = Alert::make();
    alert->setMessageText("Delete \"db\"?");
    alert->addButtonWithTitle("Delete");
    alert->addButtonWithTitle("Cancel");
    alert->beginSheetModal(main, nullptr);
    auto sheet = alert->window();
    const std::uint32_t sheetId = mappedAndShown(sheet);
    ASSERT_NE(sheetId, 0u);
    settle();
    // The window manager's stacking order, bottom first: the sheet is above its own window.
    const std::string stacking = testsupport::commandOutput("DISPLAY=" + xvfb.name() + " xprop -root _NET_CLIENT_LIST_STACKING");
    auto place = [&](std::uint32_t id) {
        char hex[32];
        std::snprintf(hex, sizeof hex, "0x%x", id);
        return stacking.find(hex);
    };
    ASSERT_NE(place(sheetId), std::string::npos) << stacking;
    ASSERT_NE(place(mainId), std::string::npos) << stacking;
    EXPECT_GT(place(sheetId), place(mainId)) << stacking;
    EXPECT_NE(windowProperty(sheetId, "_NET_WM_NAME").find("\"Tallowgate\""), std::string::npos)
        << windowProperty(sheetId, "_NET_WM_NAME");
    // It belongs to its own window, not to the console: it stays with it when the console goes.
    char mainHex[32];
    std::snprintf(mainHex, sizeof mainHex, "0x%x", mainId);
    EXPECT_NE(windowProperty(sheetId, "WM_TRANSIENT_FOR").find(mainHex), std::string::npos) << windowProperty(sheetId, "WM_TRANSIENT_FOR");
    console->close();
    console.reset();
    settle();
    EXPECT_NE(windowProperty(sheetId, "WM_TRANSIENT_FOR").find(mainHex), std::string::npos) << windowProperty(sheetId, "WM_TRANSIENT_FOR");
    EXPECT_TRUE(sheet->isVisible());
    main->endSheet(sheet);
}

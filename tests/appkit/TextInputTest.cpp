// An input method's composition in fields and text views: shown apart from the text until it is
// committed through the delegate's checks, dropped when the focus moves, and where its caret is.

#include <gtest/gtest.h>

#include "platform/appkit/TextField.h"
#include "platform/appkit/TextInput.h"
#include "platform/appkit/TextView.h"
#include "platform/appkit/Window.h"
#include "support/AppKitDriver.h"

using namespace appkit;

namespace {

// The members initialize in declaration order, so the AppKit scope exists before the window and
// views are made and is destroyed after them. Each test builds its own fixture, so no focus or
// composition carries over from one test to the next.
struct Fixture {
    appkit_test::AppKitScope scope;
    std::shared_ptr<Window> window = Window::make({0, 0, 400, 300});
    std::shared_ptr<TextField> field = TextField::make({20, 250, 300, 22});
    std::shared_ptr<SecureTextField> password = SecureTextField::make({20, 220, 300, 22});
    std::shared_ptr<TextView> text = TextView::make({20, 20, 300, 180});
    Fixture() {
        window->setContentView(View::make({0, 0, 400, 300}));
        for (auto view : std::initializer_list<std::shared_ptr<View>>{field, password, text}) window->contentView()->addSubview(view);
        window->makeKeyAndOrderFront();
    }
};

// Counts change notifications, so a test can tell a composition, which must leave the count at 0,
// from a commit, which raises it to 1.
struct CountingFieldDelegate : TextFieldDelegate {
    void controlTextDidChange(TextField &) override { ++changes; }
    int changes = 0;
};

// Vetoes every edit it is asked about, which makes commitText fail on a text view that is
// otherwise editable.
struct RefusingTextDelegate : TextViewDelegate {
    bool shouldChangeTextInRange(TextView &, TextRange, const std::string &) override { return false; }
};

}  // namespace

TEST(TextInputTest, AFieldShowsTheCompositionApartFromItsValueUntilItIsCommitted) {
    Fixture f;
    auto delegate = std::make_shared<CountingFieldDelegate>();
    f.field->setDelegate(delegate);
    f.field->setStringValue("say ");
    ASSERT_TRUE(f.window->makeFirstResponder(f.field));
    auto editor = f.field->currentEditor();
    ASSERT_TRUE(editor);
    // "say " is four characters long, so the composition starts at the end of the value.
    editor->setSelectedRange({4, 0});
    ASSERT_EQ(textInputView(*f.window), editor);

    auto caretBefore = textInputCaretRect(*f.window);
    setMarkedText(*editor, "nihao", 5);
    ASSERT_NE(markedText(*editor), nullptr);
    EXPECT_EQ(markedText(*editor)->text, "nihao");
    EXPECT_EQ(f.field->stringValue(), "say ");
    EXPECT_EQ(delegate->changes, 0) << "the delegate hears of no composition";
    auto caretAfter = textInputCaretRect(*f.window);
    ASSERT_TRUE(caretBefore && caretAfter);
    EXPECT_GT(caretAfter->minX(), caretBefore->minX() + 20) << "the caret follows the composition";
    EXPECT_NEAR(caretAfter->minY(), caretBefore->minY(), 0.5);
    // A caret past the end is clamped to the length of the marked text: 99 becomes 5 for "nihao".
    setMarkedText(*editor, "nihao", 99);
    EXPECT_EQ(markedText(*editor)->caret, 5u) << "the caret stays inside the composition";

    EXPECT_TRUE(commitText(*editor, "\u4f60\u597d"));
    EXPECT_EQ(markedText(*editor), nullptr);
    EXPECT_EQ(f.field->stringValue(), "say \u4f60\u597d");
    EXPECT_EQ(delegate->changes, 1);
    // Positions count characters, not UTF-8 bytes: 4 for "say " plus 2 for the committed
    // characters gives 6, where bytes would give 10.
    EXPECT_EQ(editor->selectedRange(), (TextRange{6, 0}));
}

TEST(TextInputTest, TheCompositionEndsWhenTheFocusMovesAndRefusedTextIsNotInserted) {
    Fixture f;
    ASSERT_TRUE(f.window->makeFirstResponder(f.field));
    auto editor = f.field->currentEditor();
    setMarkedText(*editor, "ni", 2);
    // The local editor pointer keeps the field's editor alive, so its marked text can still be
    // read after the focus has left.
    ASSERT_TRUE(f.window->makeFirstResponder(f.text));
    EXPECT_EQ(markedText(*editor), nullptr) << "the field's composition outlived its editing";
    // The composition is dropped rather than committed, so "ni" never reaches the value.
    EXPECT_EQ(f.field->stringValue(), "");

    auto refusing = std::make_shared<RefusingTextDelegate>();
    f.text->setDelegate(refusing);
    ASSERT_EQ(textInputView(*f.window), f.text);
    setMarkedText(*f.text, "ka", 1);
    // A refused commit returns false and still ends the composition, leaving neither text nor
    // marked text behind.
    EXPECT_FALSE(commitText(*f.text, "\u304b"));
    EXPECT_EQ(f.text->string(), "");
    EXPECT_EQ(markedText(*f.text), nullptr);
    // A new composition has to be started first, as the refused commit cleared the last one and
    // the empty text would have nothing to end.
    setMarkedText(*f.text, "ka", 1);
    setMarkedText(*f.text, "", 0);
    EXPECT_EQ(markedText(*f.text), nullptr) << "an empty composition is none";
}

TEST(TextInputTest, OnlyEditableTextThatIsNotAPasswordTakesInputMethodText) {
    Fixture f;
    ASSERT_TRUE(f.window->makeFirstResponder(f.password));
    EXPECT_EQ(textInputView(*f.window), nullptr) << "a password never goes through an input method";
    EXPECT_FALSE(textInputCaretRect(*f.window));
    f.text->setEditable(false);
    ASSERT_TRUE(f.window->makeFirstResponder(f.text));
    EXPECT_EQ(textInputView(*f.window), nullptr);
    // The text view is still first responder, so making it editable again is enough for it to take
    // input method text.
    f.text->setEditable(true);
    f.text->setString("line");
    f.text->setSelectedRange({4, 0});
    EXPECT_EQ(textInputView(*f.window), f.text);
    auto caret = textInputCaretRect(*f.window);
    ASSERT_TRUE(caret);
    // The caret moves past the three composed characters while the string stays "line".
    setMarkedText(*f.text, "abc", 3);
    auto composed = textInputCaretRect(*f.window);
    ASSERT_TRUE(composed);
    EXPECT_GT(composed->minX(), caret->minX() + 10);
    EXPECT_EQ(f.text->string(), "line");
}

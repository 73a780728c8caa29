/*
 * Checks a secret input made of two text fields laid over each other, one masked and one plain,
 * with an eye button that switches between them. One field shows at a time; a switch carries the
 * text, the selection and the focus over to the other. The fixture puts a 240 point wide control
 * into a key window, since typing and clicking need one. The last test covers the space kept free
 * for the button, in the fields and in the shared field editor.
 */
#include "shell/QMSRevealableSecretField.h"

#include <gtest/gtest.h>

#include "platform/appkit/TextMetrics.h"
#include "support/AppKitDriver.h"

using namespace appkit;

namespace {

class SecretFieldTest : public ::testing::Test {
protected:
    void SetUp() override {
        window = Window::make({100, 100, 320, 60});
        window->setContentView(View::make({0, 0, 320, 60}));
        field = QMSRevealableSecretField::make(240);
        field->setFrameOrigin({20, 18});
        window->contentView()->addSubview(field);
        window->makeKeyAndOrderFront();
        // Layout has to run before the tests read frames or click, as the parts get their places
        // there.
        window->layoutIfNeeded();
    }
    void clickEye() { appkit_test::click(*field->revealButton()); }

    appkit_test::AppKitScope scope;
    std::shared_ptr<Window> window;
    std::shared_ptr<QMSRevealableSecretField> field;
};

TEST_F(SecretFieldTest, StartsHiddenWithTheEyeButton) {
    EXPECT_FALSE(field->isRevealed());
    EXPECT_EQ(field->frame().size, (Size{240, 24}));
    EXPECT_FALSE(field->secureField()->isHidden());
    EXPECT_TRUE(field->plainField()->isHidden());
    EXPECT_FALSE(field->secureField()->isAutomaticTextCompletionEnabled());
    EXPECT_EQ(field->revealButton()->toolTip(), "Show input");
    EXPECT_EQ(field->revealButton()->accessibilityLabel(), "Show input");
    EXPECT_FALSE(field->revealButton()->isBordered());
    EXPECT_EQ(field->revealButton()->imagePosition(), ImagePosition::ImageOnly);
    EXPECT_EQ(field->revealButton()->image()->symbolName(), "eye");
    // The masked field fills the whole control and the eye lies over its right end, so its text
    // area has to stop short of the button.
    EXPECT_EQ(field->secureField()->frame(), field->bounds());
    const Rect eye = field->revealButton()->frame();
    // The eye spans x = 212 to 236: it is 24 wide and ends 4 points before the edge.
    EXPECT_DOUBLE_EQ(eye.maxX(), 240 - 4);
    EXPECT_EQ(eye.size, (Size{24, 24}));
}

TEST_F(SecretFieldTest, TypedTextTheCaretAndTheFocusFollowEachSwitch) {
    ASSERT_TRUE(appkit_test::typeText(*field->secureField(), "abc"));
    EXPECT_EQ(field->stringValue(), "abc");
    clickEye();
    EXPECT_TRUE(field->isRevealed());
    EXPECT_TRUE(field->secureField()->isHidden());
    EXPECT_FALSE(field->plainField()->isHidden());
    EXPECT_EQ(field->plainField()->stringValue(), "abc");
    EXPECT_EQ(appkit_test::focusedField(window), field->plainField());
    // The caret is an empty range after the three typed characters.
    EXPECT_EQ(field->plainField()->currentEditor()->selectedRange(), (TextRange{3, 0}));
    EXPECT_EQ(field->revealButton()->image()->symbolName(), "eye.slash");
    EXPECT_EQ(field->revealButton()->toolTip(), "Hide input");

    appkit_test::typeText("d", window);
    EXPECT_EQ(field->stringValue(), "abcd");
    EXPECT_EQ(field->secureField()->stringValue(), "abc");  // only the visible field follows typing
    clickEye();
    EXPECT_FALSE(field->isRevealed());
    // The hidden field gets the new text at the moment of the switch; until then it held the text
    // of the previous one.
    EXPECT_EQ(field->secureField()->stringValue(), "abcd");
    EXPECT_EQ(appkit_test::focusedField(window), field->secureField());
    EXPECT_EQ(field->revealButton()->toolTip(), "Show input");
    EXPECT_EQ(field->revealButton()->image()->symbolName(), "eye");
}

TEST_F(SecretFieldTest, TheSelectionIsCarriedOver) {
    appkit_test::typeText(*field->secureField(), "secret");
    // A range is a start and a length, so {1, 2} selects "ec". It must survive the switch in both
    // directions.
    field->secureField()->currentEditor()->setSelectedRange({1, 2});
    clickEye();
    EXPECT_EQ(field->plainField()->currentEditor()->selectedRange(), (TextRange{1, 2}));
    clickEye();
    EXPECT_EQ(field->secureField()->currentEditor()->selectedRange(), (TextRange{1, 2}));
}

TEST_F(SecretFieldTest, SwitchingWithoutEditingPutsTheCaretAtTheEnd) {
    field->secureField()->setStringValue("héllo");
    // This ends editing, so there is no selection to carry over. The switch still focuses the
    // shown field and puts the caret at the end, at 5: the range counts characters, and the é is
    // one although it takes two bytes in UTF-8.
    window->makeFirstResponder(nullptr);
    clickEye();
    auto editor = field->plainField()->currentEditor();
    ASSERT_TRUE(editor);
    EXPECT_EQ(editor->selectedRange(), (TextRange{5, 0}));
    EXPECT_EQ(field->stringValue(), "héllo");
}

TEST_F(SecretFieldTest, StringValueIncludesCharactersStillBeingTyped) {
    appkit_test::focus(*field->secureField());
    appkit_test::typeText("pa", window);
    EXPECT_TRUE(field->secureField()->isBeingEdited());
    EXPECT_EQ(field->stringValue(), "pa");
    // The text goes straight into the editor and editing has not ended, so stringValue has to read
    // the live editor.
    field->secureField()->currentEditor()->insertText("ss");
    EXPECT_EQ(field->stringValue(), "pass");
}

TEST_F(SecretFieldTest, TextAreasEndThirtyTwoPointsBeforeTheRightEdge) {
    for (const std::shared_ptr<TextField> &f :
         {std::shared_ptr<TextField>(field->secureField()), std::shared_ptr<TextField>(field->plainField())}) {
        // The text area ends at 240 - 32 = 208, four points before the eye at 212.
        EXPECT_EQ(f->drawingRectForBounds({0, 0, 240, 24}), (Rect{0, 0, 208, 24}));
        // 20 - 32 would be negative, so the width stops at 0. The title rectangle below is not
        // narrowed.
        EXPECT_EQ(f->drawingRectForBounds({0, 0, 20, 24}), (Rect{0, 0, 0, 24}));
        EXPECT_EQ(f->titleRectForBounds({0, 0, 240, 24}), (Rect{0, 0, 240, 24}));
    }
    appkit_test::focus(*field->secureField());
    EXPECT_EQ(field->secureField()->currentEditor()->frame(), (Rect{0, 0, 208, 24}));

    auto editor = std::make_shared<FieldEditor>();
    editor->setFrame({5, 2, 100, 20});
    // Only the width changes: the right limit is 120 - 32 = 88, and from x = 5 that leaves 83.
    // With a width of 30 the limit lies left of the editor, and the width becomes 0.
    QMSInsetSecretEditor(*editor, {0, 0, 120, 24});
    EXPECT_EQ(editor->frame(), (Rect{5, 2, 83, 20}));
    QMSInsetSecretEditor(*editor, {0, 0, 30, 24});
    EXPECT_EQ(editor->frame(), (Rect{5, 2, 0, 20}));
}

}  // namespace

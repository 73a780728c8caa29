// The ticket window's typing and paste rules, driven through the toolkit as a user would.

#include <gtest/gtest.h>

#include "ManagedTestSupport.h"
#include "TicketWindowFixture.h"

using namespace managedtest;

namespace {

// Needs no server: nothing here presses Add, and the .invalid domain is reserved so that it cannot
// resolve.
class TicketWindowTest : public connectiontest::ConnectionTest {
protected:
    void SetUp() override {
        ConnectionTest::SetUp();
        scope.responder->deferKind(appkit::ModalKind::Sheet);
        w.open("https://tickets.invalid/ticket");
    }
    void TearDown() override {
        // Releases the controller before the base fixture that it was opened under is torn down.
        w.controller.reset();
        ConnectionTest::TearDown();
    }
    appkit_test::AppKitScope scope;
    TicketWindow w;
};

TEST_F(TicketWindowTest, TypingMovesOnAfterFourDigitsAndEnablesAddOnlyForAWholeTicket) {
    const auto f = w.fields();
    EXPECT_EQ(w.controller->communicator->ticketServer(), "https://tickets.invalid/ticket");
    EXPECT_FALSE(w.controller->addButton->isEnabled());
    EXPECT_TRUE(w.controller->progressIndicator->isHidden());
    ASSERT_TRUE(appkit_test::typeText(*f[0], "1234"));
    // The fourth digit moves the focus. The next texts are typed into the window and not into a
    // named field, so they land correctly only if each move took place.
    EXPECT_EQ(appkit_test::focusedField(w.controller->window()), f[1]);
    appkit_test::typeText("5678", w.controller->window());
    appkit_test::typeText("9012", w.controller->window());
    EXPECT_EQ(appkit_test::focusedField(w.controller->window()), f[3]);
    // Fifteen of the sixteen digits are in place now, which must not be enough for Add.
    appkit_test::typeText("345", w.controller->window());
    EXPECT_FALSE(w.controller->addButton->isEnabled());
    appkit_test::typeText("6", w.controller->window());
    EXPECT_TRUE(w.controller->addButton->isEnabled());
    // The ticket is joined from the four fields with hyphens, the form in which a whole ticket can
    // also be pasted.
    EXPECT_EQ(w.controller->ticket, "1234-5678-9012-3456");

    // Deleting the last character of a field disables Add again and changes nothing else.
    ASSERT_TRUE(appkit_test::focus(*f[3]));
    // Places the caret behind the fourth character with nothing selected, so that Delete removes
    // only the 6. With the whole text selected it would empty the field.
    f[3]->currentEditor()->setSelectedRange({4, 0});
    appkit_test::pressKey(appkit::Key::Delete, 0, w.controller->window());
    EXPECT_EQ(w.texts(), (std::vector<std::string>{"1234", "5678", "9012", "345"}));
    EXPECT_FALSE(w.controller->addButton->isEnabled());

    // A letter after three digits empties the field.
    appkit_test::typeText("x", w.controller->window());
    EXPECT_EQ(w.texts()[3], "");
}

// A paste is all or nothing: a single ticket is spread over the four fields, and anything else
// leaves the target field empty.
TEST_F(TicketWindowTest, PastedTextsFillAllFieldsOnlyWhenTheyAreOneTicket) {
    struct Case {
        const char *name;
        std::string text;
        bool fills;
    };
    // Blanks are tolerated before the ticket but not after it. A ticket has 19 characters, 16
    // digits and 3 hyphens, so the row with 19 digits has the right length and fails only for its
    // missing hyphens.
    const Case cases[] = {
        {"ticket", "1234-5678-9012-3456", true},
        {"blanks before", "  \t1234-5678-9012-3456", true},
        {"blank after", "1234-5678-9012-3456 ", false},
        {"line end after", "1234-5678-9012-3456\n", false},
        {"19 digits", "1234567890123456789", false},
        {"18 characters", "1234-5678-9012-345", false},
        {"two tickets", "1234-5678-9012-3456-1234-5678-9012-3456", false},
    };
    for (const auto &c : cases) {
        // Clears what the previous case filled in, or a refused paste would find its digits still
        // there and Add enabled.
        w.controller->clearTextFields();
        // Pastes into the second field, so a filled first field shows that the ticket is spread
        // from the start and not from the field with the focus.
        auto field = w.fields()[1];
        w.paste(*field, c.text);
        if (c.fills) {
            EXPECT_EQ(w.texts(), (std::vector<std::string>{"1234", "5678", "9012", "3456"})) << c.name;
            ASSERT_TRUE(field->currentEditor()) << c.name;
            // The field that took the paste keeps the focus with its own part, 5678, selected from
            // 0 over 4 characters.
            EXPECT_EQ(field->currentEditor()->selectedRange().location, 0u) << c.name;
            EXPECT_EQ(field->currentEditor()->selectedRange().length, 4u) << c.name;
            EXPECT_TRUE(w.controller->addButton->isEnabled()) << c.name;
        } else {
            EXPECT_EQ(w.texts()[1], "") << c.name;
            EXPECT_FALSE(w.controller->addButton->isEnabled()) << c.name;
        }
    }
    // The search is looser than the paste: letters touching a ticket do not hide it, and both
    // tickets are found. Refusing a text with two tickets is therefore left to the paste.
    EXPECT_EQ(QMSManagedConnectionWindowController::ticketFormatMatches("a1111-2222-3333-4444b 5555-6666-7777-8888").size(), 2u);
}

}  // namespace

// The editing commands of the main menu and of a field's context menu, the caret's blinking, the
// key equivalents of context menus and the pointer's shape over the toolkit's views.

#include <gtest/gtest.h>

#include "platform/appkit/Application.h"
#include "platform/appkit/CaretBlink.h"
#include "platform/appkit/ContainerViews.h"
#include "platform/appkit/Menu.h"
#include "platform/appkit/MouseTracking.h"
#include "platform/appkit/Pasteboard.h"
#include "platform/appkit/TableHeaderView.h"
#include "platform/appkit/TableView.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/Clock.h"
#include "support/AppKitDriver.h"

using namespace appkit;

namespace {

// A main menu like the application's: its Edit items send their actions along the responder
// chain; their titles are the user's language.
std::shared_ptr<Menu> editMainMenu() {
    auto edit = Menu::make("Bearbeiten");
    // Only the first entry names std::tuple; the element type is deduced from it and the other
    // brace lists convert to it. The context menu test expects a text field's menu to show these
    // same titles in this order, so a change here needs one there.
    for (auto [title, action, key] : {std::tuple{"Widerrufen", "undo:", "z"}, {"Ausschneiden", "cut:", "x"},
                                      {"Kopieren", "copy:", "c"}, {"Einsetzen", "paste:", "v"}, {"Alles auswählen", "selectAll:", "a"}})
        edit->addItemWithTitle(title, Action(action), key);
    auto main = Menu::make("Main Menu");
    main->addItemWithTitle("Bearbeiten")->setSubmenu(edit);
    return main;
}

void pressCommand(const std::string &key, const std::shared_ptr<Window> &window) {
    appkit_test::pressKey(key, Modifier::Command, window);
}

// A window whose content view (width x height) lays out from the top.
std::shared_ptr<Window> windowWithFlippedContent(double width, double height) {
    auto window = Window::make({0, 0, width, height});
    auto root = View::make({0, 0, width, height});
    // Flipped, y grows downwards. The Tab test relies on it: its field i sits at y = 10 + 40 * i,
    // so the order of the indexes is also the reading order from the top.
    root->setFlipped(true);
    window->setContentView(root);
    return window;
}

// Installs the Edit menu on the shared Application for one test. The destructor takes it away
// again on every way out, also when a failed ASSERT returns early, so the next test starts without
// it. Declared after AppKitScope, it is undone before that scope ends.
struct MainMenuScope {
    MainMenuScope() { Application::shared().setMainMenu(editMainMenu()); }
    ~MainMenuScope() { Application::shared().setMainMenu(nullptr); }
};

// Records the keys that reach it.
struct KeyView : View {
    using View::View;
    bool acceptsFirstResponder() const override { return true; }
    // Takes the characters without modifiers, so Command+C is recorded as a plain "c".
    void keyDown(const Event &e) override { keys.push_back(e.charactersIgnoringModifiers); }
    std::vector<std::string> keys;
};

}  // namespace

// Runs one text through the whole chain: typed, selected, copied, cut and restored in the field,
// then pasted into the text view. Each step needs the state the one before it left, above all the
// selection and the pasteboard.
TEST(TextEditingKeysTest, TheMainMenusEditCommandsReachTheFieldAndTheTextViewBeingEdited) {
    appkit_test::AppKitScope scope;
    MainMenuScope menu;
    auto window = Window::make({0, 0, 400, 300});
    window->setContentView(View::make({0, 0, 400, 300}));
    auto field = TextField::make({20, 250, 200, 22});
    auto text = TextView::make({20, 20, 300, 200});
    window->contentView()->addSubview(field);
    window->contentView()->addSubview(text);
    window->makeKeyAndOrderFront();

    ASSERT_TRUE(appkit_test::typeText(*field, "tunnel"));
    // Typing leaves a bare caret behind the text, so everything is selected first; Copy and the
    // Cut after it both work on that one selection.
    pressCommand("a", window);
    pressCommand("c", window);
    EXPECT_EQ(Pasteboard::general()->stringForType(), "tunnel");
    pressCommand("x", window);
    EXPECT_EQ(field->stringValue(), "");
    pressCommand("z", window);
    EXPECT_EQ(field->stringValue(), "tunnel") << "Undo brings the cut text back";
    // Undo restores the field but leaves the pasteboard alone, and the pastes into the text view
    // below use what is still on it.
    EXPECT_EQ(Pasteboard::general()->stringForType(), "tunnel");

    ASSERT_TRUE(window->makeFirstResponder(text));
    pressCommand("v", window);
    pressCommand("v", window);
    EXPECT_EQ(text->string(), "tunneltunnel");
    // Each paste is an undo step of its own: one Undo takes "tunneltunnel" back to "tunnel", not
    // to an empty text.
    pressCommand("z", window);
    EXPECT_EQ(text->string(), "tunnel");

    // A responder that performs none of them gets the key itself.
    auto other = std::make_shared<KeyView>(Rect{0, 0, 10, 10});
    window->contentView()->addSubview(other);
    ASSERT_TRUE(window->makeFirstResponder(other));
    pressCommand("c", window);
    EXPECT_EQ(other->keys, std::vector<std::string>{"c"});
}

TEST(TextEditingKeysTest, AFieldsContextMenuOffersTheEditCommandsAndAPasswordIsNeverCopied) {
    appkit_test::AppKitScope scope;
    MainMenuScope menu;
    auto window = Window::make({0, 0, 400, 200});
    window->setContentView(View::make({0, 0, 400, 200}));
    auto field = TextField::textFieldWithString("alpha");
    field->setFrame({20, 150, 200, 22});
    auto secure = SecureTextField::make({20, 100, 200, 22});
    secure->setStringValue("s3cret");
    auto label = TextField::labelWithString("Name:");
    label->setFrame({20, 50, 100, 17});
    // The casts to View give the brace list a single element type; without them the three pointer
    // types would not deduce.
    for (auto &v : {std::shared_ptr<View>(field), std::shared_ptr<View>(secure), std::shared_ptr<View>(label)})
        window->contentView()->addSubview(v);
    window->makeKeyAndOrderFront();
    Pasteboard::general()->clearContents();
    // A known text on the pasteboard serves twice: it is what Paste inserts into the field, and it
    // shows later that Copy and Cut in the password field wrote nothing over it.
    Pasteboard::general()->setString("clip");

    // Asks the view for its menu directly, without opening one. The event wants window
    // coordinates, hence the conversion to nullptr of a point just inside the field.
    auto contextMenu = [&](const std::shared_ptr<TextField> &f) {
        Point p = f->convertPointTo({5, 5}, nullptr);
        return f->menuForEvent(Event::mouse(EventType::RightMouseDown, p, window));
    };
    // Writes each item as its title with "+" for enabled or "-" for disabled. Separators are
    // dropped, so positions in this list are not positions in items().
    auto enabled = [](const Menu &m) {
        std::vector<std::string> out;
        for (auto &item : m.items())
            if (!item->isSeparatorItem()) out.push_back(item->title() + (item->isEnabled() ? "+" : "-"));
        return out;
    };
    auto m = contextMenu(field);
    ASSERT_TRUE(m);
    EXPECT_TRUE(field->isBeingEdited()) << "the right click focuses the field";
    // Undo is off because nothing has been edited yet.
    EXPECT_EQ(enabled(*m), (std::vector<std::string>{"Widerrufen-", "Ausschneiden+", "Kopieren+", "Einsetzen+", "Alles auswählen+"}));
    // items() counts the separator too: Copy is third in the list above but has index 3 here, and
    // Paste follows at index 4.
    EXPECT_EQ(m->items()[3]->keyEquivalent(), "c");
    m->items()[4]->performAction();  // Paste over the selected text
    EXPECT_EQ(field->stringValue(), "clip");

    auto s = contextMenu(secure);
    ASSERT_TRUE(s);
    EXPECT_EQ(enabled(*s), (std::vector<std::string>{"Widerrufen-", "Ausschneiden-", "Kopieren-", "Einsetzen+", "Alles auswählen+"}));
    // Goes past the menu to the key equivalents: a disabled menu item alone would not prove that
    // the keys are refused as well. Cut must neither copy the password nor remove it, so both the
    // pasteboard and the field are checked.
    pressCommand("c", window);
    pressCommand("x", window);
    EXPECT_EQ(Pasteboard::general()->stringForType(), "clip") << "the password stayed off the clipboard";
    EXPECT_EQ(secure->stringValue(), "s3cret");
    EXPECT_FALSE(contextMenu(label)) << "a plain label has no editing menu";
}

// Puts a selectable label and an editable field into the same table and asks both for a menu: the
// label must give none and stay out of editing, the field must give its own and start editing.
TEST(TextEditingKeysTest, ARowsSelectableLabelLeavesTheRightClickToItsTableAndAFieldInARowKeepsItsMenu) {
    appkit_test::AppKitScope scope;
    auto window = Window::make({0, 0, 400, 200});
    window->setContentView(View::make({0, 0, 400, 200}));
    auto table = std::make_shared<TableView>(Rect{0, 0, 400, 200});
    auto rowMenu = Menu::make("Rows");
    rowMenu->addItemWithTitle("Edit...", Action("edit:"), "");
    table->setMenu(rowMenu);
    auto label = TextField::wrappingLabelWithString("Office");
    label->setFrame({10, 150, 200, 17});
    auto field = TextField::textFieldWithString("22");
    field->setFrame({10, 100, 200, 22});
    table->addSubview(label);
    table->addSubview(field);
    window->contentView()->addSubview(table);
    window->makeKeyAndOrderFront();
    auto menuAt = [&](const std::shared_ptr<TextField> &f) {
        return f->menuForEvent(Event::mouse(EventType::RightMouseDown, f->convertPointTo({5, 5}, nullptr), window));
    };
    // Makes sure the next check means something: a label that is not selectable has no editing
    // menu anyway.
    ASSERT_TRUE(label->isSelectable());
    EXPECT_FALSE(menuAt(label)) << "the table's menu acts on the clicked row";
    EXPECT_FALSE(label->isBeingEdited());
    // A drag from it is the row's (to move or drag the row out), not a selection of its text.
    const Point from = window->convertPointToScreen(label->convertPointTo({2, 8}, nullptr));
    // The drag runs from x = 2 to x = 82 inside the 200 wide label, so it would select text if the
    // label took it.
    appkit_test::dragMouse(window, from, {{from.x + 40, from.y}, {from.x + 80, from.y}});
    // Either outcome is fine: no editor at all, or one with nothing selected.
    EXPECT_TRUE(!label->currentEditor() || label->currentEditor()->selectedRange().length == 0);
    auto m = menuAt(field);
    ASSERT_TRUE(m);
    EXPECT_NE(m, rowMenu);
    EXPECT_TRUE(field->isBeingEdited());
}

TEST(TextEditingKeysTest, TheCaretBlinksAtItsPeriodAndStaysAfterTheTimeOut) {
    // Time moves only through advance(), so a minute of blinking is tested without waiting.
    foundation::ManualClockScope clock;
    setCaretBlinkPeriod(1.2);
    setCaretBlinkTimeout(10);
    restartCaretBlink();
    struct Case {
        double at;
        bool shown;
    };
    // Walk the timeline from a fresh restart.
    restartCaretBlink();
    double start = foundation::uptime(), now = 0;
    // With a period of 1.2 the caret shows for the first 0.6 s of each cycle and hides for the
    // rest. At 9.5 s the cycle stands at 9.5 - 7 * 1.2 = 1.1, so it is hidden. At 10.5 s it would
    // stand at 0.9 and be hidden too, but the time-out of 10 s has passed and the caret stays
    // shown. That entry proves the time-out; 60 s is a whole number of periods and would show it
    // either way.
    for (Case c : {Case{0, true}, {0.59, true}, {0.61, false}, {1.19, false}, {1.21, true}, {9.5, false}, {10.5, true}, {60, true}}) {
        // The table holds times since the restart while advance() takes a step, so the time
        // already reached is subtracted.
        clock->advance(c.at - now);
        now = c.at;
        EXPECT_EQ(isCaretBlinkShown(), c.shown) << "at " << c.at << " s";
    }
    EXPECT_NEAR(foundation::uptime() - start, 60, 1e-9);
    // Typing shows the caret at once.
    restartCaretBlink();
    // 0.7 s lies in the hidden half of a new cycle, which also shows that the restart ended the
    // steady state after the time-out. The clock stands still between the next two checks, so only
    // the restart can bring the caret back.
    clock->advance(0.7);
    EXPECT_FALSE(isCaretBlinkShown());
    restartCaretBlink();
    EXPECT_TRUE(isCaretBlinkShown());
}

TEST(TextEditingKeysTest, ACommandKeyNothingTookRunsTheKeyViewsContextMenuItemForTheSelectedRow) {
    appkit_test::AppKitScope scope;
    auto window = Window::make({0, 0, 300, 200});
    auto scroll = ScrollView::make({0, 0, 300, 200});
    auto table = std::make_shared<TableView>(Rect{0, 0, 300, 200});
    scroll->setDocumentView(table);
    window->setContentView(scroll);
    struct Source : TableViewDataSource {
        int numberOfRows(TableView &) override { return 4; }
    };
    auto source = std::make_shared<Source>();
    table->addTableColumn(TableColumn::make("name"));
    table->setDataSource(source);
    std::vector<int> rows;
    auto menu = Menu::make();
    // The row is read inside the action because clickedRow() is valid only while the item runs;
    // afterwards it is -1 again.
    menu->addItemWithTitle("Duplicate", Action("duplicate:", [&](Object *) { rows.push_back(table->clickedRow()); }), "d");
    table->setMenu(menu);
    window->makeKeyAndOrderFront();
    table->reloadData();
    // Row 2 of 4 is neither the first nor the last, so a default row could not pass for the
    // selected one.
    table->selectRowIndexes({2}, false);
    ASSERT_TRUE(window->makeFirstResponder(table));
    pressCommand("d", window);
    EXPECT_EQ(rows, std::vector<int>{2});
    EXPECT_EQ(table->clickedRow(), -1) << "the menu closed";
    pressCommand("e", window);
    // The same letter with Shift added must not match an item whose equivalent is plain Command+D.
    appkit_test::pressKey("d", Modifier::Command | Modifier::Shift, window);
    EXPECT_EQ(rows, std::vector<int>{2}) << "other keys run nothing";
}

TEST(TextEditingKeysTest, ThePointerShapeComesFromCursorRectsThenTheToolkitsViews) {
    appkit_test::AppKitScope scope;
    auto window = windowWithFlippedContent(400, 300);
    auto root = window->contentView();
    auto field = TextField::textFieldWithString("");
    field->setFrame({10, 10, 100, 22});
    auto label = TextField::labelWithString("Label");
    label->setFrame({120, 10, 100, 22});
    auto link = Button::withTitle("Guide");
    link->setBordered(false);
    TextAttributes style;
    style.link = "https://example.invalid/guide";
    link->setAttributedTitle(AttributedString("Guide", style));
    link->setFrame({230, 10, 80, 22});
    auto split = std::make_shared<SplitView>(Rect{10, 50, 300, 60});
    split->addSubview(View::make({0, 0, 300, 30}));
    // The panes take 30 and 29 of the 60 points, which leaves a divider one point thick between
    // them.
    split->addSubview(View::make({0, 31, 300, 29}));
    split->adjustSubviews();  // horizontal dividers: up and down
    struct Grip : View {
        using View::View;
        // Covers only a quarter of the 40 x 40 view, so one view can be tested both inside and
        // outside its rect.
        void resetCursorRects() override { addCursorRect({0, 0, 20, 20}, Cursor::OpenHand); }
    };
    auto grip = std::make_shared<Grip>(Rect{320, 10, 40, 40});
    auto scroll = ScrollView::make({10, 150, 300, 100});
    auto table = std::make_shared<TableView>(Rect{0, 0, 300, 100});
    auto column = TableColumn::make("a");
    column->setWidth(100);
    table->addTableColumn(column);
    table->addTableColumn(TableColumn::make("b"));
    scroll->setDocumentView(table);
    for (auto &v : {std::shared_ptr<View>(field), std::shared_ptr<View>(label), std::shared_ptr<View>(link),
                    std::shared_ptr<View>(split), std::shared_ptr<View>(grip), std::shared_ptr<View>(scroll)})
        root->addSubview(v);
    // This window is never shown, so its layout is run by hand before any point is looked up.
    window->layoutIfNeeded();
    auto at = [&](const std::shared_ptr<View> &v, Point p) { return cursorAtPoint(*window, v->convertPointTo(p, nullptr)); };

    EXPECT_EQ(at(field, {50, 11}), Cursor::IBeam);
    EXPECT_EQ(at(label, {20, 11}), Cursor::Arrow);
    EXPECT_EQ(at(link, {20, 11}), Cursor::PointingHand);
    Rect first = split->subviews()[0]->frame();
    // Half a point past the first pane is the middle of the thin divider. The frame is read back
    // because adjustSubviews() may have moved the panes.
    EXPECT_EQ(at(split, {100, first.maxY() + 0.5}), Cursor::ResizeUpDown);
    EXPECT_EQ(at(split, {100, 10}), Cursor::Arrow);
    EXPECT_EQ(at(grip, {5, 5}), Cursor::OpenHand);
    EXPECT_EQ(at(grip, {30, 30}), Cursor::Arrow) << "outside its rect";
    auto header = table->headerView();
    ASSERT_TRUE(header);
    // One point inside the right edge of the first column, where a drag resizes it; x = 40 below
    // is well away from any edge.
    EXPECT_EQ(at(header, {table->rectOfColumn(0).maxX() - 1, 5}), Cursor::ResizeLeftRight);
    EXPECT_EQ(at(header, {40, 5}), Cursor::Arrow);
    pushCursor(Cursor::ClosedHand);
    EXPECT_EQ(at(field, {50, 11}), Cursor::ClosedHand) << "a pushed cursor shows everywhere";
    // Has to come off before the last check, which would otherwise still see the closed hand.
    popCursor();
    // A disabled field is no place to type.
    field->setEnabled(false);
    EXPECT_EQ(at(field, {50, 11}), Cursor::Arrow);
}

TEST(TextEditingKeysTest, TabMovesOnWhereTheExplicitKeyViewLinksEndOrPassOnlyViewsThatTakeNoFocus) {
    appkit_test::AppKitScope scope;
    auto window = windowWithFlippedContent(300, 300);
    auto root = window->contentView();
    std::vector<std::shared_ptr<TextField>> f;
    for (int i = 0; i < 5; ++i) {
        f.push_back(TextField::textFieldWithString("field " + std::to_string(i)));
        f.back()->setFrame({10, 10 + 40.0 * i, 200, 22});
        root->addSubview(f.back());
    }
    // name (0) -> a disabled server (1), whose links end there; 2..4 are not linked at all.
    f[0]->setNextKeyView(f[1]);
    f[1]->setEnabled(false);
    window->makeKeyAndOrderFront();
    ASSERT_TRUE(appkit_test::focus(*f[0]));
    struct Step {
        bool backwards;
        int lands;
    };
    // Each step starts where the last one landed. From 0 the link leads to the disabled 1, whose
    // chain ends, so Tab goes on to 2 in reading order, then 3. Backwards it passes 2, skips 1 to
    // reach 0, and wraps round to 4; the last Tab wraps forward to 0.
    for (Step s : {Step{false, 2}, {false, 3}, {true, 2}, {true, 0}, {true, 4}, {false, 0}}) {
        appkit_test::pressTab(s.backwards, window);
        EXPECT_EQ(appkit_test::focusedField(window), f[size_t(s.lands)]) << (s.backwards ? "Shift+Tab to " : "Tab to ") << s.lands;
    }
    // Tabbing in selects the text, so typing replaces it there, and the field left keeps its own.
    appkit_test::pressTab(false, window);
    // The Tab above went from 0 to 2 again. Had it only placed a caret, the field would now hold
    // "field 2" with an x added instead of "x" alone.
    appkit_test::typeText("x", window);
    EXPECT_EQ(f[2]->stringValue(), "x");
    EXPECT_EQ(f[0]->stringValue(), "field 0");
}

// What the user's clicks and keys do where typing could be lost or land on the wrong item: clicks
// and drags inside a field being edited, Return in a text view, words with Ctrl, Tab out of
// lists and segmented controls, a list's selection made with the arrows, Escape in an alert whose
// Cancel button is the first, and a list's menu keys with nothing focused.

#include <gtest/gtest.h>

#include "platform/appkit/Alert.h"
#include "platform/appkit/ContainerViews.h"
#include "platform/appkit/Menu.h"
#include "platform/appkit/SegmentedControl.h"
#include "platform/appkit/TableView.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/TextInput.h"
#include "platform/appkit/TextView.h"
#include "platform/appkit/Window.h"
#include "support/AppKitDriver.h"

using namespace appkit;

namespace {

std::shared_ptr<Window> keyWindowWithContent(double width = 420, double height = 240) {
    auto window = Window::make({0, 0, width, height});
    window->setContentView(View::make({0, 0, width, height}));
    window->makeKeyAndOrderFront();
    return window;
}

// A field with text in window, at the top, being edited (its text all selected).
std::shared_ptr<TextField> editedField(const std::shared_ptr<Window> &window, const std::string &text) {
    auto field = TextField::textFieldWithString(text);
    field->setFrame({20, 180, 360, 24});
    window->contentView()->addSubview(field);
    EXPECT_TRUE(appkit_test::focus(*field));
    return field;
}

// Where a click puts the caret before character index of field's edited text (window
// coordinates), measured on the line as it is drawn; the selection is left as it was.
Point pointBeforeCharacter(TextField &field, size_t index) {
    auto editor = field.currentEditor();
    const TextRange kept = editor->selectedRange();
    editor->setSelectedRange({index, 0});
    const Rect caret = *editedFieldCaretRect(field);
    editor->setSelectedRange(kept);
    return field.convertPointTo({caret.minX() + 0.5, caret.midY()}, nullptr);
}

void mouse(const std::shared_ptr<Window> &window, EventType type, Point at, int clicks = 1, unsigned modifiers = 0) {
    Application::shared().sendEvent(Event::mouse(type, at, window, clicks, modifiers));
}

void click(const std::shared_ptr<Window> &window, Point at, int clicks = 1, unsigned modifiers = 0) {
    mouse(window, EventType::LeftMouseDown, at, clicks, modifiers);
    mouse(window, EventType::LeftMouseUp, at, clicks, modifiers);
}

}  // namespace

TEST(KeyboardAndPointerEditingTest, ClicksAndDragsInsideAnEditedFieldPlaceTheCaretAndSelect) {
    appkit_test::AppKitScope scope;
    auto window = keyWindowWithContent();
    auto name = editedField(window, "Demo Web Copy");
    auto editor = name->currentEditor();
    ASSERT_EQ(editor->selectedRange(), (TextRange{0, 13})) << "a field opens with its text selected";

    // A click at the start of the selected text puts the caret there: the next key is inserted,
    // not put in place of the whole name.
    click(window, pointBeforeCharacter(*name, 0));
    EXPECT_EQ(editor->selectedRange(), (TextRange{0, 0}));
    appkit_test::typeText("Z");
    EXPECT_EQ(name->currentEditor()->string(), "ZDemo Web Copy");

    // In the middle, the caret goes where the click is.
    click(window, pointBeforeCharacter(*name, 5));
    EXPECT_EQ(editor->selectedRange(), (TextRange{5, 0}));
    appkit_test::typeText("-");
    EXPECT_EQ(editor->string(), "ZDemo- Web Copy");

    // A double click takes the word, a triple click the whole text.
    click(window, pointBeforeCharacter(*name, 8), 2);
    EXPECT_EQ(editor->selectedRange(), (TextRange{7, 3})) << "Web";
    click(window, pointBeforeCharacter(*name, 8), 3);
    EXPECT_EQ(editor->selectedRange(), (TextRange{0, 15}));

    // A drag selects from the press to the pointer; Shift-click extends from the caret.
    mouse(window, EventType::LeftMouseDown, pointBeforeCharacter(*name, 1));
    mouse(window, EventType::LeftMouseDragged, pointBeforeCharacter(*name, 4));
    mouse(window, EventType::LeftMouseUp, pointBeforeCharacter(*name, 4));
    EXPECT_EQ(editor->selectedRange(), (TextRange{1, 3}));
    click(window, pointBeforeCharacter(*name, 2));
    click(window, pointBeforeCharacter(*name, 11), 1, Modifier::Shift);
    EXPECT_EQ(editor->selectedRange(), (TextRange{2, 9}));

    // A click into another field starts its editing where the click is.
    auto user = TextField::textFieldWithString("abcdefghij");
    user->setFrame({20, 140, 300, 24});
    window->contentView()->addSubview(user);
    Point middle;
    {
        // Measured while it is edited: the same line is drawn there.
        ASSERT_TRUE(appkit_test::focus(*user));
        middle = pointBeforeCharacter(*user, 5);
        appkit_test::focus(*name);
    }
    click(window, middle);
    ASSERT_EQ(appkit_test::focusedField(), user);
    appkit_test::typeText("X");
    EXPECT_EQ(user->currentEditor()->string(), "abcdeXfghij");

    // A password's bullets show no words: a double click takes all of it.
    auto password = SecureTextField::make({20, 100, 300, 24});
    password->setStringValue("s3cret pass");
    window->contentView()->addSubview(password);
    ASSERT_TRUE(appkit_test::focus(*password));
    click(window, pointBeforeCharacter(*password, 3), 2);
    EXPECT_EQ(password->currentEditor()->selectedRange(), (TextRange{0, 11}));
}

TEST(KeyboardAndPointerEditingTest, ReturnInAnEditableTextViewIsANewLineNotTheDefaultButton) {
    appkit_test::AppKitScope scope;
    auto window = keyWindowWithContent();
    int saved = 0;
    auto save = Button::withTitle("Save", Action("save:", [&](Object *) { ++saved; }));
    save->setKeyEquivalent(Key::Return);
    save->setFrame({300, 10, 90, 28});
    window->contentView()->addSubview(save);
    window->setDefaultButton(save);
    auto scroll = TextView::scrollableTextView({20, 60, 300, 120});
    window->contentView()->addSubview(scroll);
    auto hosts = std::dynamic_pointer_cast<TextView>(scroll->documentView());
    ASSERT_TRUE(window->makeFirstResponder(hosts));

    appkit_test::typeText("a.example");
    appkit_test::pressReturn();
    appkit_test::typeText("b.example");
    EXPECT_EQ(hosts->string(), "a.example\nb.example");
    EXPECT_EQ(saved, 0) << "the sheet stays open with both lines";

    // Command-Return, and Return where no text takes it, are the default button's.
    appkit_test::pressKey(Key::Return, Modifier::Command, window, KeyCode::Return);
    EXPECT_EQ(saved, 1);
    hosts->setEditable(false);
    appkit_test::pressReturn();
    EXPECT_EQ(saved, 2);
    EXPECT_EQ(hosts->string(), "a.example\nb.example");
}

TEST(KeyboardAndPointerEditingTest, CtrlWithArrowsAndDeletingKeysWorksByWords) {
    appkit_test::AppKitScope scope;
    auto window = keyWindowWithContent();
    auto field = editedField(window, "ssh -p 2222 host.example");
    auto editor = field->currentEditor();
    editor->setSelectedRange({editor->length(), 0});
    const unsigned ctrl = Modifier::Command, shift = Modifier::Shift;  // the display gives Ctrl as Command

    struct Step {
        const char *key;
        unsigned modifiers;
        TextRange after;
        const char *text;
    } steps[] = {
        {Key::LeftArrow, ctrl, {17, 0}, nullptr},               // before "example"
        {Key::LeftArrow, ctrl, {12, 0}, nullptr},               // before "host"
        {Key::LeftArrow, ctrl | shift, {7, 5}, nullptr},        // "2222 " selected
        {Key::RightArrow, ctrl, {16, 0}, nullptr},              // from the selection's end to the end of "host"
        {Key::RightArrow, ctrl | shift, {16, 8}, nullptr},      // ".example"
        {"\xEF\x9C\xA9", shift, {0, 16}, nullptr},              // Shift-Home: back to the start from the anchor
        {"\xEF\x9C\xAB", 0, {24, 0}, nullptr},                  // End
        {Key::Delete, ctrl, {17, 0}, "ssh -p 2222 host."},      // Ctrl-Backspace: the word before
        {"\xEF\x9C\xA9", 0, {0, 0}, nullptr},                   // Home
        {"\xEF\x9C\xA8", ctrl, {0, 0}, " -p 2222 host."},       // Ctrl-Delete: the word after
        {"\xEF\x9C\xAB", ctrl | shift, {0, 14}, nullptr},       // Ctrl-Shift-End: to the end of the text
    };
    for (const Step &s : steps) {
        appkit_test::pressKey(s.key, s.modifiers, window);
        EXPECT_EQ(editor->selectedRange(), s.after) << "after " << std::hex << int((unsigned char)s.key[2]) << " with " << s.modifiers;
        if (s.text) { EXPECT_EQ(editor->string(), s.text); }
    }

    // In a multi-line text view the same keys work.
    auto text = TextView::make({20, 20, 300, 80});
    window->contentView()->addSubview(text);
    text->setString("first line\nsecond");
    ASSERT_TRUE(window->makeFirstResponder(text));
    appkit_test::pressKey(Key::LeftArrow, ctrl, window);
    EXPECT_EQ(text->selectedRange(), (TextRange{11, 0}));
    appkit_test::pressKey(Key::Delete, ctrl, window);
    EXPECT_EQ(text->string(), "first second") << "back over the line break and the word before it";
}

TEST(KeyboardAndPointerEditingTest, TabMovesOnFromAListAndASegmentedControlWhichTakeArrowsAndSpace) {
    appkit_test::AppKitScope scope;
    auto window = keyWindowWithContent();
    auto port = TextField::make({20, 200, 100, 24});
    auto auth = SegmentedControl::withLabels({"Host", "Password", "Key"}, SegmentSwitchTracking::SelectOne);
    auth->setFrame({20, 160, 300, 24});
    auth->setSelectedSegment(0);
    int changes = 0;
    auth->setAction("auth:", [&](Object *) { ++changes; });
    auto table = std::make_shared<TableView>(Rect{20, 60, 300, 80});
    auto displayName = TextField::make({20, 20, 200, 24});
    for (auto &v : std::vector<std::shared_ptr<View>>{port, auth, table, displayName}) window->contentView()->addSubview(v);
    port->setNextKeyView(auth);
    auth->setNextKeyView(displayName);

    ASSERT_TRUE(appkit_test::focus(*port));
    appkit_test::pressTab();
    ASSERT_EQ(window->focusedView(), auth) << "the segmented control takes the keyboard";
    appkit_test::pressKey(Key::RightArrow, 0, window);
    appkit_test::pressKey(Key::RightArrow, 0, window);
    EXPECT_EQ(auth->selectedSegment(), 2);
    appkit_test::pressKey(Key::RightArrow, 0, window);
    EXPECT_EQ(auth->selectedSegment(), 2) << "the last segment stays";
    appkit_test::pressKey(Key::LeftArrow, 0, window);
    EXPECT_EQ(auth->selectedSegment(), 1);
    EXPECT_EQ(changes, 3);

    appkit_test::pressTab();
    EXPECT_EQ(appkit_test::focusedField(), displayName) << "Tab goes on past the segmented control";
    appkit_test::typeText("db");
    EXPECT_EQ(displayName->currentEditor()->string(), "db");
    appkit_test::pressTab(true);
    EXPECT_EQ(window->focusedView(), auth) << "Shift-Tab comes back to it";

    // A list passes Tab on too.
    ASSERT_TRUE(window->makeFirstResponder(table));
    appkit_test::pressTab();
    EXPECT_EQ(appkit_test::focusedField(), displayName);

    // Select-any segments: the arrows move the keyboard's segment, Space toggles it.
    auto options = SegmentedControl::withLabels({"A", "B", "C"}, SegmentSwitchTracking::SelectAny);
    options->setFrame({20, 120, 200, 24});
    window->contentView()->addSubview(options);
    ASSERT_TRUE(window->makeFirstResponder(options));
    appkit_test::pressKey(" ", 0, window);
    appkit_test::pressKey(Key::RightArrow, 0, window);
    appkit_test::pressKey(Key::RightArrow, 0, window);
    appkit_test::pressKey(" ", 0, window);
    EXPECT_TRUE(options->isSelectedForSegment(0));
    EXPECT_FALSE(options->isSelectedForSegment(1));
    EXPECT_TRUE(options->isSelectedForSegment(2));
}

namespace {
struct Rows : TableViewDataSource {
    int numberOfRows(TableView &) override { return 4; }
    foundation::Value objectValue(TableView &, TableColumn *, int row) override {
        return foundation::Value("row " + std::to_string(row));
    }
};

// A table of four rows at frame in window, its rows loaded from rows.
std::shared_ptr<TableView> tableOfRows(const std::shared_ptr<Window> &window, const std::shared_ptr<Rows> &rows, Rect frame) {
    auto table = std::make_shared<TableView>(frame);
    table->addTableColumn(TableColumn::make("name"));
    table->setDataSource(rows);
    window->contentView()->addSubview(table);
    table->reloadData();
    return table;
}
}  // namespace

TEST(KeyboardAndPointerEditingTest, ARowChosenWithTheArrowsRunsTheListsActionAsAClickDoes) {
    appkit_test::AppKitScope scope;
    auto window = keyWindowWithContent();
    auto rows = std::make_shared<Rows>();
    auto table = tableOfRows(window, rows, {20, 20, 300, 150});
    std::vector<int> shown;
    table->setAction("show:", [&](Object *sender) {
        auto *t = dynamic_cast<TableView *>(sender);
        // The details follow the selected row (no row was clicked).
        shown.push_back(t && t->clickedRow() < 0 ? t->selectedRow() : -100);
    });
    table->selectRowIndexes({0});
    ASSERT_TRUE(window->makeFirstResponder(table));
    appkit_test::pressKey(Key::DownArrow, 0, window, KeyCode::DownArrow);
    appkit_test::pressKey(Key::DownArrow, 0, window, KeyCode::DownArrow);
    appkit_test::pressKey(Key::UpArrow, 0, window, KeyCode::UpArrow);
    EXPECT_EQ(shown, (std::vector<int>{1, 2, 1}));
    table->selectRowIndexes({0});
    appkit_test::pressKey(Key::UpArrow, 0, window, KeyCode::UpArrow);
    EXPECT_EQ(shown.size(), 3u) << "no new row, no action";

    // After a click the clicked row names that click only: the arrows go on from the selection.
    shown.clear();
    std::vector<int> clicked;
    table->setAction("show:", [&](Object *) { clicked.push_back(table->clickedRow()); });
    appkit_test::clickAt(window, table->convertPointTo({10, table->rectOfRow(1).midY()}, nullptr));
    EXPECT_EQ(table->clickedRow(), -1) << "once the click's action ran";
    appkit_test::pressKey(Key::DownArrow, 0, window, KeyCode::DownArrow);
    appkit_test::pressKey(Key::UpArrow, 0, window, KeyCode::UpArrow);
    EXPECT_EQ(clicked, (std::vector<int>{1, -1, -1}));
    EXPECT_EQ(table->selectedRow(), 1);
}

TEST(KeyboardAndPointerEditingTest, AListsMenuKeysWorkWhileNothingElseHasTheKeyboard) {
    appkit_test::AppKitScope scope;
    auto window = keyWindowWithContent();
    auto rows = std::make_shared<Rows>();
    auto table = tableOfRows(window, rows, {20, 60, 300, 150});
    auto menu = Menu::make("Row");
    int duplicated = 0;
    menu->addItemWithTitle("Duplicate", Action("duplicate:", [&](Object *) { ++duplicated; }), "d");
    table->setMenu(menu);
    auto search = TextField::make({20, 20, 200, 24});
    window->contentView()->addSubview(search);
    table->selectRowIndexes({2});
    window->makeFirstResponder(nullptr);

    appkit_test::pressKey("d", Modifier::Command, window);
    EXPECT_EQ(duplicated, 1) << "the list with the selection is the one the menu acts on";
    ASSERT_TRUE(appkit_test::focus(*search));
    appkit_test::pressKey("d", Modifier::Command, window);
    EXPECT_EQ(duplicated, 1) << "a field being typed in keeps its keys";
    table->deselectAll();
    window->makeFirstResponder(nullptr);
    appkit_test::pressKey("d", Modifier::Command, window);
    EXPECT_EQ(duplicated, 1) << "nothing selected, nothing to act on";
}

// Beside the list the user chose from, another list may hold a selection of its own (a log list
// keeps its newest line selected): with nothing else on the keyboard, a key goes to the list that
// last had the keyboard, else to the first list whose menu has an item with it.
TEST(KeyboardAndPointerEditingTest, AMenuKeyGoesToTheListWhoseMenuHasItNotTheFirstListWithASelection) {
    appkit_test::AppKitScope scope;
    auto window = keyWindowWithContent(420, 400);
    auto rows = std::make_shared<Rows>();
    std::vector<std::string> ran;
    const auto listWithMenu = [&](const std::string &name, Rect frame, const std::string &title, const std::string &key) {
        auto table = tableOfRows(window, rows, frame);
        auto menu = Menu::make(name);
        menu->addItemWithTitle(title, Action(title, [&ran, name](Object *) { ran.push_back(name); }), key);
        table->setMenu(menu);
        table->selectRowIndexes({3});
        return table;
    };
    auto logs = listWithMenu("logs", {20, 20, 380, 110}, "Copy Log", "c");
    auto rules = listWithMenu("rules", {20, 140, 380, 110}, "Duplicate", "d");
    auto hosts = listWithMenu("hosts", {20, 260, 380, 110}, "Duplicate", "d");

    struct Case {
        const char *what;
        std::shared_ptr<TableView> hadKeyboard;
        const char *key;
        const char *expected;
    };
    for (const Case &c : {Case{"no list had the keyboard", nullptr, "d", "rules"},
                          Case{"the last list with the keyboard", hosts, "d", "hosts"},
                          Case{"a key only the log list has", hosts, "c", "logs"},
                          Case{"a key no list has", hosts, "x", ""}}) {
        SCOPED_TRACE(c.what);
        ran.clear();
        if (c.hadKeyboard) {
            ASSERT_TRUE(window->makeFirstResponder(c.hadKeyboard));
        }
        window->makeFirstResponder(nullptr);
        appkit_test::pressKey(c.key, Modifier::Command, window);
        EXPECT_EQ(ran, (*c.expected ? std::vector<std::string>{c.expected} : std::vector<std::string>{}));
    }
    EXPECT_EQ(logs->selectedRow(), 3);
    EXPECT_EQ(rules->selectedRow(), 3);
}

TEST(KeyboardAndPointerEditingTest, EscapeClicksAnAlertsCancelButtonWhereverItStands) {
    appkit_test::AppKitScope scope;
    scope.responder->deferKind(ModalKind::Alert);
    auto window = keyWindowWithContent();
    window->setTitle("Security");

    for (bool cancelFirst : {true, false}) {
        for (const char *cancel : {"Cancel", "Отмена"}) {
            Alert::setCancelTitleSource([] { return std::string("Отмена"); });
            auto alert = Alert::make();
            alert->setMessageText("Force Remove Master Password?");
            auto field = TextField::make({0, 0, 300, 24});
            alert->setAccessoryView(field);
            alert->window()->setInitialFirstResponder(field);
            if (cancelFirst) alert->addButtonWithTitle(cancel);
            auto remove = alert->addButtonWithTitle("Force Remove");
            if (!cancelFirst) alert->addButtonWithTitle(cancel);
            remove->setKeyEquivalent("");
            std::optional<ModalResponse> answer;
            alert->beginSheetModal(window, [&](ModalResponse r) { answer = r; });
            appkit_test::pumpOnce();
            EXPECT_EQ(alert->window()->title(), "Security") << "a sheet shows its window's title";
            appkit_test::typeText("Agr", alert->window());
            appkit_test::pressEscape(alert->window());
            appkit_test::pumpOnce();
            ASSERT_TRUE(answer.has_value()) << cancel << (cancelFirst ? " first" : " last");
            EXPECT_EQ(*answer, cancelFirst ? Response::AlertFirstButton : Response::AlertSecondButton);
            Alert::setCancelTitleSource(nullptr);
        }
    }
}

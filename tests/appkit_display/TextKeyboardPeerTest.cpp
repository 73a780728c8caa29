// Editing text, keyboard focus, key equivalents and pointer shapes on a real X server (Xvfb):
// driven with xdotool, the clipboard read and filled with xclip, the pointer's shape read back
// through XFixes, the drawing through captures of the window.

#include <xcb/xfixes.h>

#include <cmath>
#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/appkit/Application.h"
#include "platform/appkit/CaretBlink.h"
#include "platform/appkit/ContainerViews.h"
#include "platform/appkit/ControlMetrics.h"
#include "platform/appkit/Menu.h"
#include "platform/appkit/Pasteboard.h"
#include "platform/appkit/TableHeaderView.h"
#include "platform/appkit/TableView.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/TextMetrics.h"
#include "platform/appkit/TextView.h"
#include "DisplayTestSupport.h"
#include "support/ToolkitOnXvfb.h"
#include "support/XvfbDisplay.h"

using namespace appkit;
using testsupport::runCommandPumping;

namespace {

// Each test gets a connected display and a freshly built main menu. The menu is shared by the
// whole process and its Preferences action points back into the fixture, so SetUp and TearDown
// have to stay a pair.
class TextKeyboardPeerTest : public displaytest::DisplayFixture {
protected:
    // The base fixture comes first, since connect() works on the display it prepares. A failed
    // ASSERT leaves SetUp early: the menu isn't installed and GoogleTest skips the test body, but
    // it still runs TearDown.
    void SetUp() override {
        DisplayFixture::SetUp();
        ASSERT_TRUE(connect());
        installMainMenu();
    }
    // The menu goes before the base class cleans up, because its Preferences action captures this
    // fixture. The blink period is set again here as a test may have changed it, as the caret test
    // does with 0.
    void TearDown() override {
        Application::shared().setMainMenu(nullptr);
        setCaretBlinkPeriod(1.2);
        DisplayFixture::TearDown();
    }
    // A main menu as the application's: Preferences sent to a target that registered the action
    // (the application's delegate, which shows its main window), and an Edit menu whose items
    // send the standard actions along the responder chain.
    void installMainMenu() {
        auto app = Menu::make("App");
        preferencesTarget = std::make_shared<Responder>();
        // The count rises whether or not a window is set. A test that leaves mainWindow empty can
        // therefore check that the key arrived, without any window moving.
        preferencesTarget->registerAction("showPrefsWindow:", [this](Object *) {
            ++preferencesShown;
            if (auto w = mainWindow.lock()) w->makeKeyAndOrderFront();
        });
        auto preferences = MenuItem::make("Preferences...", Action("showPrefsWindow:"), ",");
        // The tests press this key as ctrl+comma, so Command stands for the Ctrl key here.
        preferences->setKeyEquivalentModifierMask(Modifier::Command);
        preferences->setTarget(preferencesTarget);
        app->addItem(preferences);
        auto edit = Menu::make("Edit");
        // Only the first entry names std::tuple. The element type is deduced from it, and the
        // braced entries after it convert to that type, so a new entry needs the same three
        // strings.
        for (auto [title, action, key] : {std::tuple{"Undo", "undo:", "z"}, {"Cut", "cut:", "x"}, {"Copy", "copy:", "c"},
                                          {"Paste", "paste:", "v"}, {"Select All", "selectAll:", "a"}})
            edit->addItemWithTitle(title, Action(action), key);
        auto main = Menu::make("Main Menu");
        main->addItemWithTitle("App")->setSubmenu(app);
        main->addItemWithTitle("Edit")->setSubmenu(edit);
        Application::shared().setMainMenu(main);
    }
    std::shared_ptr<Window> window(const std::string &title, Rect content) { return displaytest::flippedContentWindow(title, content); }
    // Frames count from the top of the flipped content view, as xdotool's window coordinates do. A
    // field at {20, 20, 280, 24} covers rows 20 to 44, so a click at y 32 hits its middle.
    std::shared_ptr<TextField> field(const std::shared_ptr<Window> &w, Rect frame, const std::string &text = {}) {
        auto f = TextField::textFieldWithString(text);
        f->setFrame(frame);
        w->contentView()->addSubview(f);
        return f;
    }
    // Coordinates are relative to the window and lose their fraction. Button 1 is the left button
    // and 3 the right one, which opens context menus.
    void clickIn(std::uint32_t id, double x, double y, int button = 1) {
        xdotool("mousemove --window " + std::to_string(id) + " " + std::to_string(int(x)) + " " + std::to_string(int(y)) +
                " click " + std::to_string(button));
    }
    std::string clipboard() {
        return runCommandPumping("timeout 10 xclip -o -selection clipboard -t UTF8_STRING").value_or("<none>");
    }
    // The XFixes name of the cursor the server shows now.
    std::string cursorName() {
        // A separate connection asks the server what it really shows, independent of what the
        // toolkit believes it has set. It is opened anew for each call.
        displaytest::XClient client(xvfb.name());
        if (!client.isConnected()) return "<no connection>";
        xcb_connection_t *c = client.connection();
        // XFixes expects a client to announce its version before it sends other requests. The
        // reply's content isn't needed, but xcb hands over its memory, so it is freed at once.
        std::free(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
        auto *reply = xcb_xfixes_get_cursor_image_and_name_reply(c, xcb_xfixes_get_cursor_image_and_name(c), nullptr);
        // The bracketed texts equal no cursor name the tests expect, so a failed query reads as
        // "not yet" to cursorBecomes and shows up in the failure message.
        if (!reply) return "<no answer>";
        // The name in the reply has no terminating zero, so its length is passed along. The string
        // copies the bytes before the reply is freed.
        std::string name(xcb_xfixes_get_cursor_image_and_name_name(reply), size_t(xcb_xfixes_get_cursor_image_and_name_name_length(reply)));
        std::free(reply);
        return name;
    }
    // Moves the pointer to (x, y) of window id and waits until the cursor named name shows.
    bool cursorBecomes(std::uint32_t id, int x, int y, const std::string &name, std::string *seen) {
        // The pointer moves once and only the query is repeated. The last name read stays in
        // *seen, which must not be null, so that a failing test can print it.
        xdotool("mousemove --window " + std::to_string(id) + " " + std::to_string(x) + " " + std::to_string(y));
        return pumpUntil([&] { return (*seen = cursorName()) == name; }, 10);
    }

    int preferencesShown = 0;
    std::shared_ptr<Responder> preferencesTarget;
    // Held weakly so that the fixture doesn't prolong the life of a test's window. Once the window
    // is gone, the Preferences action merely counts.
    std::weak_ptr<Window> mainWindow;  // what Preferences brings to the front
};

// Blue must lead red by more than 25 and green by more than 5. For example 0x3070C0 has 48, 112
// and 192 and passes, while white, black and greys fail because their channels are equal.
bool bluish(std::uint32_t pixel) {
    int r = (pixel >> 16) & 0xff, g = (pixel >> 8) & 0xff, b = pixel & 0xff;
    return b > r + 25 && b > g + 5;
}
// All three channels must be below 110: 0x202020 counts as dark, but a strong blue such as
// 0x3070C0 doesn't, so a caret isn't confused with the accent colour.
bool dark(std::uint32_t pixel) { return ((pixel >> 16) & 0xff) < 110 && ((pixel >> 8) & 0xff) < 110 && (pixel & 0xff) < 110; }

}  // namespace

TEST_F(TextKeyboardPeerTest, ClipboardKeysUndoAndTheContextMenuWorkInFieldsThroughTheMainMenu) {
    auto w = window("Editor", {100, 300, 320, 120});
    auto name = field(w, {20, 20, 280, 24});
    auto server = field(w, {20, 64, 280, 24});
    auto id = show(w);
    ASSERT_NE(id, 0u);

    clickIn(id, 100, 32);
    // xdotool types into whatever has the keyboard, so the test waits for the field to be in
    // editing before it sends text. The other tests wait after a click or Tab for the same reason.
    ASSERT_TRUE(pumpUntil([&] { return name->isBeingEdited(); }));
    xdotool("type --delay 30 'alpha beta'");
    ASSERT_TRUE(pumpUntil([&] { return name->stringValue() == "alpha beta"; })) << name->stringValue();
    // Ctrl+A and Ctrl+C reach the field through the main menu's Select All and Copy.
    xdotool("key ctrl+a ctrl+c");
    ASSERT_TRUE(pumpUntil([] { return Pasteboard::general()->stringForType().value_or("") == "alpha beta"; }));
    EXPECT_EQ(clipboard(), "alpha beta");

    // Text another program owns is pasted, and the paste is undone.
    ASSERT_TRUE(runCommandPumping("printf 'from xclip' | timeout 10 xclip -i -selection clipboard -loops 1 &"));
    ASSERT_TRUE(pumpUntil([] { return Pasteboard::general()->stringForType().value_or("") == "from xclip"; }));
    clickIn(id, 100, 76);
    ASSERT_TRUE(pumpUntil([&] { return server->isBeingEdited(); }));
    xdotool("key ctrl+v");
    EXPECT_TRUE(pumpUntil([&] { return server->stringValue() == "from xclip"; })) << server->stringValue();
    xdotool("key ctrl+z");
    EXPECT_TRUE(pumpUntil([&] { return server->stringValue().empty(); })) << server->stringValue();
    // Cut takes the text out and to the clipboard.
    xdotool("type --delay 30 'gamma'");
    ASSERT_TRUE(pumpUntil([&] { return server->stringValue() == "gamma"; })) << server->stringValue();
    xdotool("key ctrl+a ctrl+x");
    // The field is checked first, so xclip is started only once the text is gone. Both must hold
    // in the same pass.
    EXPECT_TRUE(pumpUntil([&] { return server->stringValue().empty() && clipboard() == "gamma"; })) << server->stringValue();

    // A right click in the first field offers the editing commands: Undo (nothing to undo, so
    // skipped by the keys), Cut, Copy ...; Copy is chosen.
    ASSERT_TRUE(testsupport::typeIntoMenuOnceOpen(
        *backend, [&] {
            clickIn(id, 100, 32, 3);
            return true;
        },
        "--delay 60 Down Down Return"));
    EXPECT_TRUE(name->isBeingEdited()) << "the right click focused the field";
    // The clipboard held "gamma" from the cut above, so finding "alpha beta" again shows that the
    // menu's Copy ran.
    EXPECT_TRUE(pumpUntil([&] { return clipboard() == "alpha beta"; })) << clipboard();
}

TEST_F(TextKeyboardPeerTest, TheFieldShowsItsCaretSelectionAndFocusRing) {
    setCaretBlinkPeriod(0);  // the caret always shows: the capture cannot miss it
    auto w = window("Caret", {100, 300, 320, 110});
    auto first = field(w, {20, 20, 280, 24}, "abc");
    auto second = field(w, {20, 64, 280, 24});
    auto id = show(w);
    ASSERT_NE(id, 0u);
    clickIn(id, 100, 32);
    ASSERT_TRUE(pumpUntil([&] { return first->isBeingEdited(); }));
    xdotool("key End");
    // Location 3 with length 0 is a bare caret behind the three letters of "abc", the place caretX
    // is computed for.
    ASSERT_TRUE(pumpUntil([&] { return first->currentEditor()->selectedRange() == TextRange{3, 0}; }));
    // An edited state alone doesn't mean that it has been drawn. Without this wait the capture
    // could still show the frame before the change.
    ASSERT_TRUE(pumpUntil([&] { return backend->isShowingLatestFrame(*w); }));

    // The caret's column is the field's left edge, the text inset and the width of "abc" rounded
    // down. With an inset of 4 and a width of 21.7, say, this gives 20 + 4 + 21 = 45. The check
    // below allows one pixel either side, on row 32, the middle of the field.
    const int caretX = 20 + int(ControlMetrics::FieldInsetX + std::floor(TextMetrics::shared().lineWidth("abc", first->font())));
    auto caretIn = [&](const displaytest::Pixels &p) {
        for (int x = caretX - 1; x <= caretX + 1; ++x)
            if (dark(p.at(x, 32))) return true;
        return false;
    };
    // The process id keeps test programs running side by side from sharing a file. The later
    // captures of this test reuse the same path.
    auto focused = displaytest::captureWindow(id, "/tmp/tg-caret-" + std::to_string(::getpid()) + ".png");
    ASSERT_GT(focused.width, 300);
    EXPECT_TRUE(caretIn(focused)) << "no caret after the text";
    // The ring is looked for at the field's left edge, x 20, and one pixel further in, and either
    // will do.
    EXPECT_TRUE(bluish(focused.at(21, 32)) || bluish(focused.at(20, 32))) << std::hex << focused.at(21, 32) << ": no focus ring";
    EXPECT_FALSE(bluish(focused.at(21, 76))) << "the other field has no ring";

    // Select All: the text sits on the accent colour.
    xdotool("key ctrl+a");
    ASSERT_TRUE(pumpUntil([&] { return first->currentEditor()->selectedRange() == TextRange{0, 3}; }));
    ASSERT_TRUE(pumpUntil([&] { return backend->isShowingLatestFrame(*w); }));
    auto selected = displaytest::captureWindow(id, "/tmp/tg-caret-" + std::to_string(::getpid()) + ".png");
    // Row 25 lies near the top of the field. Letters can interrupt the highlight, so only more
    // than half of the columns must be tinted: with caretX at 45 that is at least 11 of the 20
    // columns from 25 to 44.
    int tinted = 0;
    for (int x = 25; x < caretX; ++x) tinted += bluish(selected.at(x, 25));
    EXPECT_GT(tinted, (caretX - 25) / 2) << "no selection highlight";
    EXPECT_FALSE(caretIn(selected)) << "a selection shows no caret";

    // Tab moves on: the ring and the caret go with the focus.
    xdotool("key Tab");
    ASSERT_TRUE(pumpUntil([&] { return second->isBeingEdited(); }));
    ASSERT_TRUE(pumpUntil([&] { return backend->isShowingLatestFrame(*w); }));
    auto moved = displaytest::captureWindow(id, "/tmp/tg-caret-" + std::to_string(::getpid()) + ".png");
    EXPECT_FALSE(bluish(moved.at(21, 32)));
    EXPECT_TRUE(bluish(moved.at(21, 76)) || bluish(moved.at(20, 76)));
    EXPECT_FALSE(caretIn(moved));
}

TEST_F(TextKeyboardPeerTest, TabAndShiftTabFollowTheKeyViewLoopPastViewsThatCannotTakeTheFocus) {
    auto w = window("Loop", {100, 300, 320, 200});
    auto name = field(w, {20, 20, 280, 24}, "My Forward");
    // Between Name and the server: a pop-up (buttons take no focus) and a hidden field.
    auto picker = std::make_shared<PopUpButton>(Rect{20, 54, 280, 25});
    picker->addItemWithTitle("Custom");
    w->contentView()->addSubview(picker);
    auto hidden = field(w, {20, 84, 280, 24});
    hidden->setHidden(true);
    auto server = field(w, {20, 120, 280, 24}, "host.example");
    auto user = field(w, {20, 156, 280, 24});
    // The links end at the server: from there on the loop follows reading order.
    name->setNextKeyView(picker);
    picker->setNextKeyView(hidden);
    hidden->setNextKeyView(server);
    auto id = show(w);
    ASSERT_NE(id, 0u);
    clickIn(id, 100, 32);
    ASSERT_TRUE(pumpUntil([&] { return name->isBeingEdited(); }));

    xdotool("key Tab");
    ASSERT_TRUE(pumpUntil([&] { return server->isBeingEdited(); })) << "Tab stayed in the name field";
    xdotool("type x");
    // The typed letter replaces the selected "host.example". Had Tab only placed a caret, the old
    // text would still be there beside the x.
    EXPECT_TRUE(pumpUntil([&] { return server->stringValue() == "x"; })) << "tabbing in selects the server's text";
    EXPECT_EQ(name->stringValue(), "My Forward");
    xdotool("key Tab");
    ASSERT_TRUE(pumpUntil([&] { return user->isBeingEdited(); }));
    xdotool("key shift+Tab");
    ASSERT_TRUE(pumpUntil([&] { return server->isBeingEdited(); }));
    xdotool("key shift+Tab");
    // Going backwards, the same two views that cannot take the focus have to be passed over again.
    ASSERT_TRUE(pumpUntil([&] { return name->isBeingEdited(); })) << "Shift+Tab from the server did not reach the name";
    xdotool("key shift+Tab");
    // The name is the first field in the loop, so one step back from it wraps round to the user
    // field, the last one.
    EXPECT_TRUE(pumpUntil([&] { return user->isBeingEdited(); })) << "the loop goes round";
}

TEST_F(TextKeyboardPeerTest, KeyEquivalentsOfTheMainMenuAndOfContextMenusWorkInEveryWindow) {
    // A list whose context menu offers Duplicate with Ctrl+D, and a sheet-less second window.
    auto w = window("List", {100, 300, 320, 160});
    auto scroll = ScrollView::make({10, 10, 300, 140});
    auto table = std::make_shared<TableView>(Rect{0, 0, 300, 140});
    scroll->setDocumentView(table);
    w->contentView()->addSubview(scroll);
    // The row count is all this test needs: with three rows, row 1 exists and can be selected.
    struct Source : TableViewDataSource {
        int numberOfRows(TableView &) override { return 3; }
    };
    auto source = std::make_shared<Source>();
    table->addTableColumn(TableColumn::make("name"));
    table->setDataSource(source);
    std::vector<int> duplicated;
    auto menu = Menu::make("Row");
    // The action records clickedRow() at the moment it runs, so the vector shows both how often
    // the item ran and for which row.
    menu->addItemWithTitle("Duplicate", Action("duplicate:", [&](Object *) { duplicated.push_back(table->clickedRow()); }), "d");
    table->setMenu(menu);
    auto other = window("Other", {500, 300, 240, 80});
    auto otherField = field(other, {20, 20, 200, 24});

    auto id = show(w);
    ASSERT_NE(id, 0u);
    table->reloadData();
    table->selectRowIndexes({1}, false);
    // No item of the main menu uses the key d, so Ctrl+D can only be answered by the menu of the
    // table, which has to hold the keyboard focus for that.
    ASSERT_TRUE(w->makeFirstResponder(table));
    xdotool("key ctrl+d");
    ASSERT_TRUE(pumpUntil([&] { return !duplicated.empty(); })) << "Ctrl+D did not reach the context menu";
    EXPECT_EQ(duplicated, std::vector<int>{1}) << "the item runs for the selected row";
    xdotool("key ctrl+comma");
    // mainWindow is still empty here, so this first press only raises the count.
    EXPECT_TRUE(pumpUntil([&] { return preferencesShown == 1; })) << "Ctrl+, did not open the preferences";

    // The same main-menu key works from a field of another window: the main window comes back
    // to the front and takes the keyboard.
    mainWindow = w;
    auto otherId = show(other);
    ASSERT_NE(otherId, 0u);
    ASSERT_TRUE(other->makeFirstResponder(otherField));
    // The later check that w is the key window proves something only if w has lost the keyboard by
    // now.
    ASSERT_FALSE(w->isKeyWindow());
    xdotool("key ctrl+comma");
    EXPECT_TRUE(pumpUntil([&] { return preferencesShown == 2; }));
    EXPECT_TRUE(pumpUntil([&] { return w->isKeyWindow(); })) << "the main window did not come to the front";
    // The same native id as at the start shows that the window was raised, not created a second
    // time.
    EXPECT_EQ(shown(w), id);
}

TEST_F(TextKeyboardPeerTest, ThePointerShapeFollowsTextDividersColumnEdgesAndLinks) {
    auto w = window("Shapes", {100, 300, 400, 260});
    auto text = field(w, {20, 20, 160, 24});
    auto label = TextField::labelWithString("Label");
    label->setFrame({200, 20, 100, 24});
    w->contentView()->addSubview(label);
    auto link = Button::withTitle("Open the guide");
    // What sets this button apart as a link is its missing border together with a title in the
    // link colour.
    link->setBordered(false);
    TextAttributes linkStyle;
    linkStyle.foregroundColor = Color::linkColor();
    link->setAttributedTitle(AttributedString("Open the guide", linkStyle));
    link->setFrame({20, 56, 160, 24});
    w->contentView()->addSubview(link);
    auto split = std::make_shared<SplitView>(Rect{20, 92, 360, 60});
    split->setVertical(true);
    // The panes are 180 and 179 wide with one pixel between them, which fills the 360 of the split
    // view exactly.
    split->addSubview(View::make({0, 0, 180, 60}));
    split->addSubview(View::make({181, 0, 179, 60}));
    split->adjustSubviews();
    w->contentView()->addSubview(split);
    auto scroll = ScrollView::make({20, 164, 360, 80});
    auto table = std::make_shared<TableView>(Rect{0, 0, 360, 80});
    auto column = TableColumn::make("name");
    column->setWidth(120);
    table->addTableColumn(column);
    table->addTableColumn(TableColumn::make("state"));
    scroll->setDocumentView(table);
    w->contentView()->addSubview(scroll);
    auto id = show(w);
    ASSERT_NE(id, 0u);

    std::string seen;
    EXPECT_TRUE(cursorBecomes(id, 60, 32, "xterm", &seen)) << "over the field: " << seen;
    EXPECT_TRUE(cursorBecomes(id, 240, 32, "left_ptr", &seen)) << "over a label: " << seen;
    EXPECT_TRUE(cursorBecomes(id, 60, 68, "hand2", &seen)) << "over the link: " << seen;
    // The pane's right edge is in the split view's own coordinates, so the split view's x of 20 is
    // added: with the first pane 180 wide, the pointer goes to x 200. Reading the frame keeps this
    // right if adjustSubviews() moves the divider.
    const int divider = 20 + int(std::lround(split->subviews()[0]->frame().maxX()));
    EXPECT_TRUE(cursorBecomes(id, divider, 120, "sb_h_double_arrow", &seen)) << "over the divider: " << seen;
    auto header = table->headerView();
    ASSERT_TRUE(header);
    // The point lies one pixel inside the right edge of the first column, halfway down the header.
    // Converting to nullptr gives window coordinates, which count from the bottom.
    Point edge = header->convertPointTo({table->rectOfColumn(0).maxX() - 1, header->bounds().midY()}, nullptr);
    // xdotool counts from the top, so y is turned round: in a content view 260 high, a point with
    // y 86 is 174 down.
    EXPECT_TRUE(cursorBecomes(id, int(edge.x), int(w->contentView()->frame().height() - edge.y), "sb_h_double_arrow", &seen))
        << "over the column edge: " << seen;
    // A view's own cursor rects and a pushed cursor come first.
    pushCursor(Cursor::ClosedHand);
    // This point is inside the text field, where the first check saw "xterm", so "fleur" can only
    // come from the pushed cursor.
    EXPECT_TRUE(cursorBecomes(id, 61, 33, "fleur", &seen)) << seen;
    // Balances the push. The check above is an EXPECT, which doesn't leave the test when it fails,
    // so this line is still reached.
    popCursor();
}

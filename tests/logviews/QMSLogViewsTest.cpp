// The log panel's views: the panel fill inset by half a hairline, a right click selecting the row
// under the pointer before the menu, Command-C sending the copy action, and the details menu
// without the create-rule item.

#include "logviews/QMSLogViews.h"

#include <gtest/gtest.h>

#include "support/AppKitDriver.h"
#include "support/ViewRecording.h"

using namespace appkit;
using viewtest::expectRect;

namespace {

// The tests build the log panel, table and text view directly, without the log page, and call
// their drawing, menu and key methods themselves, so no real display is needed. Drawing is
// recorded as a list of fills, which lets the panel's inset be compared as plain numbers. The
// table gets a five-row source and a delegate that counts copy actions, so a key press shows up as
// a change in that count. The text view is judged by the menu it returns, compared with the menu
// it was given.
TEST(QMSLogPanelViewTest, TheFillIsInsetByHalfAHairline) {
    auto panel = std::make_shared<QMSLogPanelView>(Rect{0, 0, 200, 100});
    auto fills = viewtest::fills(viewtest::record([&] { panel->drawRect(panel->bounds()); }));
    ASSERT_EQ(fills.size(), 1u);
    expectRect(fills[0].path.shapeRect(), 0.5, 0.5, 199, 99);
    // The same panel is drawn again at scale 2, now inside a window. Half a hairline is then 0.25
    // instead of 0.5, so the fill is 200 - 2 * 0.25 = 199.5 wide.
    viewtest::ScreenScale retina(2);
    auto window = viewtest::windowWith(panel);
    fills = viewtest::fills(viewtest::record([&] { panel->drawRect(panel->bounds()); }));
    ASSERT_EQ(fills.size(), 1u);
    expectRect(fills[0].path.shapeRect(), 0.25, 0.25, 199.5, 99.5);
}

class Delegate : public Responder, public TableViewDelegate {
public:
    Delegate() {
        // The delegate is also a Responder, so the copy action sent by the table can end here and
        // be counted.
        registerAction(QMSCopySelectedLogAction, [this](Object *) { ++copies; });
    }
    int copies = 0;
};

TEST(QMSLogTableViewTest, RightClickSelectsTheRowAndCommandCCopies) {
    appkit_test::AppKitScope scope;
    auto table = std::make_shared<QMSLogTableView>(Rect{0, 0, 300, 200});
    table->addTableColumn(TableColumn::make("time", 300));
    table->setRowHeight(20);
    struct Rows : TableViewDataSource {
        int numberOfRows(TableView &) override { return 5; }
    };
    auto rows = std::make_shared<Rows>();
    auto delegate = std::make_shared<Delegate>();
    table->setDataSource(rows);
    table->setDelegate(std::static_pointer_cast<TableViewDelegate>(delegate));
    table->setMenu(Menu::make());
    auto window = viewtest::windowWith(table);
    table->reloadData();

    Event click;
    // No row is selected before this, so the {3} below can come only from the click's position.
    click.locationInWindow = table->convertPointTo({10, table->rectOfRow(3).midY()}, nullptr);
    EXPECT_TRUE(table->menuForEvent(click));
    EXPECT_EQ(table->selectedRowIndexes(), (IndexSet{3}));

    // Shift is held and the letter is a capital, and this must still count as Command-C.
    Event key = Event::key(EventType::KeyDown, "C", 0, Modifier::Command | Modifier::Shift, window);
    key.charactersIgnoringModifiers = "C";
    table->keyDown(key);
    EXPECT_EQ(delegate->copies, 1);
    table->keyDown(Event::key(EventType::KeyDown, "c", 0, 0, window));
    EXPECT_EQ(delegate->copies, 1) << "plain c is no copy";
}

TEST(QMSLogTextViewTest, TheMenuLeavesOutTheCreateRuleItemOnlyWhenItLeads) {
    auto text = std::make_shared<QMSLogTextView>(Rect{0, 0, 100, 100});
    auto menu = Menu::make();
    menu->addItemWithTitle("Create Rule from Log...", Action(QMSCreateRuleFromSelectedLogAction));
    menu->addItem(MenuItem::separator());
    menu->addItemWithTitle("Clear Logs", Action("clearLogs:"));
    text->setMenu(menu);
    auto shown = text->menuForEvent(Event{});
    // The create-rule item and the separator after it both go: 3 - 2 leaves one.
    ASSERT_EQ(shown->numberOfItems(), 1);
    EXPECT_EQ(shown->itemAt(0)->title(), "Clear Logs");
    EXPECT_EQ(menu->numberOfItems(), 3) << "the page menu itself is unchanged";

    // Now the separator leads. It stays, because a leading separator is dropped only together with
    // the create-rule item, so both remaining items are shown.
    menu->removeItemAt(0);
    EXPECT_EQ(text->menuForEvent(Event{})->numberOfItems(), 2);
}

}  // namespace

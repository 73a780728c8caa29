// The related-logs panel: right click and Command-C in the table and the details text's menu.
// (Its header, row and border are the shared table views of tests/shell.)

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "ViewTestSupport.h"
#include "connections/QMSRelatedLogsViews.h"
#include "platform/appkit/Application.h"
#include "platform/appkit/Button.h"
#include "support/AppKitDriver.h"

using namespace appkit;
using viewtest::expectRect;

namespace {

// The pane's side of the table: rows, and the copy action it answers.
class LogsPane : public Responder, public TableViewDataSource, public TableViewDelegate {
public:
    LogsPane() {
        // Registering the action makes the pane able to answer it as a responder. The sender is
        // stored as a plain pointer, used only to compare identity and not to keep the object
        // alive.
        registerAction(QMSCopySelectedRelatedLogAction, [this](Object *sender) {
            copies.push_back(sender);
        });
    }
    int numberOfRows(TableView &) override { return 3; }
    std::vector<Object *> copies;
};

// Puts a real table in a key window with the pane as data source and delegate, so that clicks and
// key presses take the route they would in the panel.
class RelatedLogsTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char *id : {"time", "level", "event", "message"}) table->addTableColumn(TableColumn::make(id, 60));
        table->setDataSource(std::static_pointer_cast<TableViewDataSource>(pane));
        table->setDelegate(std::static_pointer_cast<TableViewDelegate>(pane));
        table->setMenu(panelMenu());
        window = viewtest::windowWith(table, {100, 100, 300, 200});
        table->setFrame({0, 0, 300, 200});
        // The three rows come from the data source, so this follows setDataSource; the tests then
        // ask for the rectangle of row 2.
        table->reloadData();
        window->makeKeyAndOrderFront();
        // Key presses are sent to the window, so the table must be first responder to receive
        // them.
        window->makeFirstResponder(table);
    }
    static std::shared_ptr<Menu> panelMenu() {
        auto menu = Menu::make("Related logs");
        menu->addItemWithTitle("Create Rule from Log...", Action(QMSCreateRuleFromSelectedRelatedLogAction));
        menu->addItem(MenuItem::separator());
        menu->addItemWithTitle("Copy", Action(QMSCopySelectedRelatedLogAction));
        menu->addItemWithTitle("Show in Log Viewer", Action("showRelatedLogInViewer:"));
        return menu;
    }
    // Takes a point in the table's own coordinates and converts it to window coordinates, which
    // mouse events carry. Tests can therefore pass points taken straight from rectOfRow.
    Event rightClick(Point p) { return Event::mouse(EventType::RightMouseDown, table->convertPointTo(p, nullptr), window); }

    // Declared first so that it is set up before the pane, table and window, and torn down after
    // them.
    appkit_test::AppKitScope scope;
    std::shared_ptr<LogsPane> pane = std::make_shared<LogsPane>();
    std::shared_ptr<QMSRelatedLogsTableView> table = QMSRelatedLogsTableView::make({0, 0, 300, 200});
    std::shared_ptr<Window> window;
};

TEST_F(RelatedLogsTableTest, RightClickSelectsTheRowUnderThePointer) {
    // Starts on a different row, so finding row 2 selected proves that the click moved the
    // selection.
    table->selectRowIndexes({0});
    Rect row = table->rectOfRow(2);
    EXPECT_EQ(table->menuForEvent(rightClick({row.midX(), row.midY()})), table->menu());
    EXPECT_EQ(table->selectedRowIndexes(), (IndexSet{2}));
    // Below the last row the selection stays.
    EXPECT_EQ(table->menuForEvent(rightClick({10, 190})), table->menu());
    EXPECT_EQ(table->selectedRowIndexes(), (IndexSet{2}));
}

TEST_F(RelatedLogsTableTest, CommandCCopiesThroughTheDelegate) {
    table->selectRowIndexes({1});
    appkit_test::pressKey("c", Modifier::Command, window);
    ASSERT_EQ(pane->copies.size(), 1u);
    // The sender is the table itself, which shows that the key press reached the pane through the
    // table.
    EXPECT_EQ(pane->copies[0], table.get());
    // Shift and the capital letter make no difference, so the count goes from 1 to 2. A plain c
    // and Command-V then leave it at 2, as both Command and the letter are needed.
    appkit_test::pressKey("C", Modifier::Command | Modifier::Shift, window);
    EXPECT_EQ(pane->copies.size(), 2u);
    appkit_test::pressKey("c", 0, window);
    EXPECT_EQ(pane->copies.size(), 2u);
    appkit_test::pressKey("v", Modifier::Command, window);
    EXPECT_EQ(pane->copies.size(), 2u);
}

TEST(QMSRelatedLogsTextViewTest, MenuLeavesOutTheCreateRuleItem) {
    auto text = std::make_shared<QMSRelatedLogsTextView>(Rect{0, 0, 200, 100});
    Event e = Event::mouse(EventType::RightMouseDown, {10, 10});
    // With no menu set there is nothing to filter, and the result is null.
    EXPECT_EQ(text->menuForEvent(e), nullptr);
    auto menu = Menu::make("Related logs");
    menu->addItemWithTitle("Create Rule from Log...", Action(QMSCreateRuleFromSelectedRelatedLogAction));
    menu->addItem(MenuItem::separator());
    menu->addItemWithTitle("Copy", Action(QMSCopySelectedRelatedLogAction));
    text->setMenu(menu);
    auto shown = text->menuForEvent(e);
    // Both the create item and the separator after it go, so three items leave one and the menu
    // does not open with a separator. The result is a separate menu, since the one that was set
    // keeps its three items.
    ASSERT_EQ(shown->numberOfItems(), 1);
    EXPECT_EQ(shown->itemAt(0)->title(), "Copy");
    EXPECT_EQ(menu->numberOfItems(), 3);  // the panel's own menu is untouched

    // With the create item alone, taking it out would leave an empty menu, so it is kept.
    auto single = Menu::make();
    single->addItemWithTitle("Create Rule from Log...", Action(QMSCreateRuleFromSelectedRelatedLogAction));
    text->setMenu(single);
    shown = text->menuForEvent(e);
    ASSERT_EQ(shown->numberOfItems(), 1);
    EXPECT_EQ(shown->itemAt(0)->title(), "Create Rule from Log...");

    // Another first item: the menu is given whole.
    auto other = Menu::make();
    other->addItemWithTitle("Copy", Action(QMSCopySelectedRelatedLogAction));
    other->addItem(MenuItem::separator());
    text->setMenu(other);
    // The separator here does not follow a create item, so both entries stay.
    EXPECT_EQ(text->menuForEvent(e)->numberOfItems(), 2);
}

}  // namespace

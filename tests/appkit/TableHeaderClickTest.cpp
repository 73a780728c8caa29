// Tables under a header: the rows are drawn below it and clicks hit what is drawn; the header
// itself takes clicks (sorting) and drags of a column's edge (resizing).

#include <gtest/gtest.h>

#include "platform/appkit/ContainerViews.h"
#include "platform/appkit/ControlMetrics.h"
#include "platform/appkit/TableHeaderView.h"
#include "platform/appkit/Window.h"
#include "support/AppKitDriver.h"

using namespace appkit;

namespace {

struct HeaderRows : TableViewDataSource, TableViewDelegate {
    int numberOfRows(TableView &) override { return 8; }
    void sortDescriptorsDidChange(TableView &table, const std::vector<SortDescriptor> &old) override {
        told.push_back({old, table.sortDescriptors()});
    }
    // Each change the data source heard of: the descriptors before and after.
    std::vector<std::pair<std::vector<SortDescriptor>, std::vector<SortDescriptor>>> told;
    std::shared_ptr<View> viewFor(TableView &, TableColumn *, int) override { return std::make_shared<TableCellView>(); }
};

// A 300 x 200 scroll view with a two-column table, its bottom-left corner at (20, 20) of the window.
struct HeadedTable {
    std::shared_ptr<HeaderRows> rows = std::make_shared<HeaderRows>();
    std::shared_ptr<TableView> table = std::make_shared<TableView>(Rect{0, 0, 300, 200});
    std::shared_ptr<ScrollView> scroll = ScrollView::make({20, 20, 300, 200});
    std::shared_ptr<Window> window = Window::make({100, 100, 400, 300});
    HeadedTable() {
        auto name = TableColumn::make("name", 150);
        name->setSortDescriptorPrototype(SortDescriptor{"name", true});
        table->addTableColumn(name);
        table->addTableColumn(TableColumn::make("status", 100));
        table->setDataSource(rows);
        table->setDelegate(rows);
        scroll->setBorderType(BorderType::LineBorder);
        scroll->setDocumentView(table);
        auto content = View::make({0, 0, 400, 300});
        content->addSubview(scroll);
        window->setContentView(content);
        table->reloadData();
        window->makeKeyAndOrderFront();
    }
    // A point x across the scroll view and y pixels below its top edge, in window coordinates.
    Point belowTop(double x, double y) const { return {20 + x, 20 + 200 - y}; }
};

}  // namespace

TEST(TableHeaderClickTest, ClicksLandOnTheRowDrawnUnderThePointer) {
    appkit_test::AppKitScope scope;
    HeadedTable t;
    // Drawn: the border, then the header, then the rows from the table's top.
    const double top = 1 + ControlMetrics::TableHeaderHeight;
    for (int row : {0, 3, 5}) {
        Rect r = t.table->rectOfRow(row);
        appkit_test::clickAt(t.window, t.belowTop(40, top + r.midY()));
        EXPECT_EQ(t.table->selectedRow(), row);
        // The first and the last pixel row of the row belong to it as well.
        appkit_test::clickAt(t.window, t.belowTop(40, top + r.minY() + 0.5));
        EXPECT_EQ(t.table->selectedRow(), row);
        appkit_test::clickAt(t.window, t.belowTop(40, top + r.maxY() - 0.5));
        EXPECT_EQ(t.table->selectedRow(), row);
    }
    // A click on the header selects no row.
    appkit_test::clickAt(t.window, t.belowTop(40, top - 5));
    EXPECT_EQ(t.table->selectedRow(), 5);
}

TEST(TableHeaderClickTest, HeaderClicksSortAndDragsOfAColumnEdgeResize) {
    appkit_test::AppKitScope scope;
    HeadedTable t;
    const double middle = 1 + ControlMetrics::TableHeaderHeight / 2;
    appkit_test::clickAt(t.window, t.belowTop(60, middle));
    ASSERT_EQ(t.table->sortDescriptors().size(), 1u);
    EXPECT_TRUE(t.table->sortDescriptors()[0].ascending);
    appkit_test::clickAt(t.window, t.belowTop(60, middle));
    EXPECT_FALSE(t.table->sortDescriptors()[0].ascending) << "a second click reverses";
    // A column without a prototype does not sort.
    appkit_test::clickAt(t.window, t.belowTop(200, middle));
    EXPECT_EQ(t.table->sortDescriptors().size(), 1u);

    // The name column's right edge, dragged 30 to the right (out of the header on the way).
    auto &app = Application::shared();
    const double edge = 1 + t.table->rectOfColumn(0).maxX();
    app.sendEvent(Event::mouse(EventType::LeftMouseDown, t.belowTop(edge, middle), t.window, 1));
    app.sendEvent(Event::mouse(EventType::LeftMouseDragged, t.belowTop(edge + 15, middle + 60), t.window, 1));
    app.sendEvent(Event::mouse(EventType::LeftMouseUp, t.belowTop(edge + 30, middle), t.window, 1));
    EXPECT_DOUBLE_EQ(t.table->tableColumns()[0]->width(), 180);
    EXPECT_EQ(t.table->sortDescriptors().size(), 1u);
    EXPECT_FALSE(t.table->sortDescriptors()[0].ascending) << "a resize does not sort";
}

TEST(TableHeaderClickTest, ClickingAColumnHeaderSortsByItsPrototypeAndTellsTheDataSource) {
    appkit_test::AppKitScope scope;
    HeadedTable t;
    auto status = t.table->tableColumnWithIdentifier("status");
    status->setSortDescriptorPrototype(SortDescriptor{"status", false});
    ASSERT_TRUE(appkit_test::clickColumnHeader(*t.table, "status"));
    ASSERT_TRUE(appkit_test::clickColumnHeader(*t.table, "name"));
    ASSERT_TRUE(appkit_test::clickColumnHeader(*t.table, "name"));
    using Sorts = std::vector<SortDescriptor>;
    ASSERT_EQ(t.rows->told.size(), 3u);
    EXPECT_EQ(t.rows->told[0].first, Sorts{});
    EXPECT_EQ(t.rows->told[0].second, (Sorts{{"status", false}}));
    EXPECT_EQ(t.rows->told[1].second, (Sorts{{"name", true}, {"status", false}}));
    EXPECT_EQ(t.rows->told[2].first, t.rows->told[1].second);
    EXPECT_EQ(t.rows->told[2].second, (Sorts{{"name", false}, {"status", false}})) << "the sorted column again: reversed";
    EXPECT_FALSE(appkit_test::clickColumnHeader(*t.table, "missing"));
}

// A table wider than its scroll view, scrolled sideways: the header moves with the rows, so each
// title stays over its column and a click on a title sorts the column drawn under it.
TEST(TableHeaderClickTest, TheHeaderFollowsTheRowsScrolledSideways) {
    appkit_test::AppKitScope scope;
    HeadedTable t;
    t.table->tableColumns()[0]->setWidth(250);
    t.table->tableColumns()[1]->setWidth(250);
    t.table->tableColumnWithIdentifier("status")->setSortDescriptorPrototype(SortDescriptor{"status", true});
    t.scroll->setHasHorizontalScroller(true);
    t.scroll->tile();
    t.table->tile();
    // Scrolled by the scroller's end and by the wheel: both move the header the same way.
    t.scroll->scrollWheel(Event::scroll({100, 100}, -120, 0, t.window));
    ASSERT_DOUBLE_EQ(t.scroll->contentView()->bounds().minX(), 120);
    auto header = t.table->headerView();
    ASSERT_TRUE(header);
    EXPECT_DOUBLE_EQ(header->bounds().minX(), 120);
    // The status column starts at 253 in the table, 133 across the visible part.
    const Rect status = t.table->rectOfColumn(1);
    const double across = 1 + status.minX() - 120 + 20;
    EXPECT_EQ(header->convertPointTo(header->headerRectOfColumn(1).origin, t.scroll.get()).x,
              t.table->convertPointTo(status.origin, t.scroll.get()).x)
        << "the title is drawn over its column";
    appkit_test::clickAt(t.window, t.belowTop(across, 1 + ControlMetrics::TableHeaderHeight / 2));
    ASSERT_EQ(t.table->sortDescriptors().size(), 1u);
    EXPECT_EQ(t.table->sortDescriptors()[0].key, "status");
    // Scrolled by asking for a row's rectangle: the header follows as well.
    t.table->scrollRectToVisible({0, 0, 10, 10});
    EXPECT_DOUBLE_EQ(header->bounds().minX(), 0);
}

// Shift-click selects from the row last clicked to the clicked one; with Ctrl it adds that range.
TEST(TableHeaderClickTest, ShiftClickExtendsTheSelectionFromTheAnchor) {
    appkit_test::AppKitScope scope;
    HeadedTable t;
    t.table->setAllowsMultipleSelection(true);
    const double top = 1 + ControlMetrics::TableHeaderHeight;
    auto click = [&](int row, unsigned modifiers) {
        Point p = t.belowTop(40, top + t.table->rectOfRow(row).midY());
        auto &app = Application::shared();
        app.sendEvent(Event::mouse(EventType::LeftMouseDown, p, t.window, 1, modifiers));
        app.sendEvent(Event::mouse(EventType::LeftMouseUp, p, t.window, 1, modifiers));
        return t.table->selectedRowIndexes();
    };
    EXPECT_EQ(click(1, 0), (IndexSet{1}));
    EXPECT_EQ(click(4, Modifier::Shift), (IndexSet{1, 2, 3, 4}));
    EXPECT_EQ(click(2, Modifier::Shift), (IndexSet{1, 2})) << "the anchor stays at the row clicked without Shift";
    EXPECT_EQ(click(6, Modifier::Command), (IndexSet{1, 2, 6}));
    EXPECT_EQ(click(7, Modifier::Command | Modifier::Shift), (IndexSet{1, 2, 6, 7}));
    EXPECT_EQ(click(5, Modifier::Shift), (IndexSet{5, 6})) << "a range from the new anchor";
    t.table->setAllowsMultipleSelection(false);
    EXPECT_EQ(click(2, Modifier::Shift), (IndexSet{2})) << "a single-selection table selects the clicked row";
}

// Rows, their backgrounds and the selection reach the table's visible edge however narrow the
// columns; a reload with fewer rows shows them from the top, not the empty place below them.
TEST(TableHeaderClickTest, RowsReachTheVisibleEdgeAndAShorterReloadShowsItsRows) {
    appkit_test::AppKitScope scope;
    HeadedTable t;
    t.table->setFrameSize({120, t.table->frame().height()});
    t.table->tableColumns()[0]->setWidth(60);
    t.table->tableColumns()[1]->setWidth(40);
    t.table->tile();
    const double visibleWidth = t.scroll->contentView()->bounds().width();
    EXPECT_GE(t.table->rectOfRow(0).width(), visibleWidth);
    EXPECT_GE(t.table->rowViewAtRow(0, true)->frame().maxX(), visibleWidth);

    struct Many : HeaderRows {
        int count = 40;
        int numberOfRows(TableView &) override { return count; }
    };
    auto many = std::make_shared<Many>();
    t.table->setDataSource(many);
    t.table->setDelegate(many);
    t.table->reloadData();
    t.table->scrollRowToVisible(39);
    ASSERT_GT(t.scroll->contentView()->bounds().minY(), 100);
    many->count = 3;
    t.table->reloadData();
    EXPECT_DOUBLE_EQ(t.scroll->contentView()->bounds().minY(), 0);
    EXPECT_TRUE(t.table->rowViewAtRow(0, false)) << "the first row is on screen";
}

// A change of a table's width is shared among its columns as the autoresizing style says; a
// table that only grows to hold wider columns leaves them alone.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/appkit/ContainerViews.h"
#include "platform/appkit/TableView.h"
#include "support/AppKitDriver.h"

using namespace appkit;

namespace {

using Style = TableViewColumnAutoresizingStyle;

// Columns of 100, 100 and 91 points (3-point spacing): the table grows to 300 points to hold them.
std::shared_ptr<TableView> threeColumnTable(Style style) {
    auto table = std::make_shared<TableView>(Rect{0, 0, 0, 100});
    for (const char *id : {"a", "b"}) table->addTableColumn(TableColumn::make(id, 100));
    table->addTableColumn(TableColumn::make("c", 91));
    EXPECT_DOUBLE_EQ(table->frame().width(), 300);
    table->setColumnAutoresizingStyle(style);
    return table;
}

std::vector<double> widths(const TableView &table) {
    std::vector<double> out;
    for (auto &c : table.tableColumns()) out.push_back(c->width());
    return out;
}

}  // namespace

TEST(TableColumnAutoresizingTest, EachStyleSharesAWidthChange) {
    struct Case {
        Style style;
        double newWidth;
        std::vector<double> expected;
        double lastMaxWidth = 1e6;
    };
    const std::vector<Case> cases = {
        {Style::None, 360, {100, 100, 91}},
        {Style::LastColumnOnly, 360, {100, 100, 151}},
        {Style::LastColumnOnly, 250, {100, 100, 41}},
        {Style::FirstColumnOnly, 330, {130, 100, 91}},
        {Style::Uniform, 360, {120, 120, 111}},
        // The last column stops at its maximum (100): the rest of the change goes to the others.
        {Style::Uniform, 360, {125.5, 125.5, 100}, 100},
        // One column after another, each down to its minimum (10).
        {Style::Sequential, 200, {100, 81, 10}},
        {Style::ReverseSequential, 200, {10, 90, 91}},
    };
    for (const Case &c : cases) {
        auto table = threeColumnTable(c.style);
        table->tableColumns()[2]->setMaxWidth(c.lastMaxWidth);
        table->setFrameSize({c.newWidth, 100});
        auto got = widths(*table);
        ASSERT_EQ(got.size(), c.expected.size());
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_NEAR(got[i], c.expected[i], 1e-9) << "style " << int(c.style) << " to " << c.newWidth << ", column " << i;
    }
}

TEST(TableColumnAutoresizingTest, ColumnsWithoutTheAutoresizingMaskAndHiddenOnesKeepTheirWidth) {
    auto table = threeColumnTable(Style::Uniform);
    table->tableColumns()[0]->setResizingMask(ColumnResizing::User);
    table->tableColumns()[1]->setHidden(true);
    table->setFrameSize({330, 100});
    EXPECT_EQ(widths(*table), (std::vector<double>{100, 100, 121}));
}

TEST(TableColumnAutoresizingTest, GrowingToHoldAWiderColumnResizesNoOtherColumn) {
    auto table = threeColumnTable(Style::Uniform);
    // The user widens the first column past the table's width: the table grows to hold it.
    table->tableColumns()[0]->setWidth(160);
    EXPECT_EQ(widths(*table), (std::vector<double>{160, 100, 91}));
    EXPECT_DOUBLE_EQ(table->frame().width(), 160 + 3 + 100 + 3 + 91 + 3);
}

TEST(TableColumnAutoresizingTest, TheLastColumnFollowsAScrollViewThatGrows) {
    appkit_test::AppKitScope scope;
    auto table = threeColumnTable(Style::LastColumnOnly);
    table->setAutoresizingMask(Autoresizing::WidthSizable);
    auto scroll = ScrollView::make({0, 0, 300, 200});
    scroll->setDocumentView(table);
    scroll->setFrameSize({400, 200});
    EXPECT_DOUBLE_EQ(table->frame().width(), 400);
    EXPECT_EQ(widths(*table), (std::vector<double>{100, 100, 191}));
}

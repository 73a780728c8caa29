// The proxy servers table's views: the linked rows' tint in light and dark, the header without a
// sort indicator, and the border's band, which lets clicks on the corners reach the table.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/appkit/ContainerViews.h"
#include "proxypanes/QMSProxyTableViews.h"
#include "support/AppKitDriver.h"
#include "support/ViewRecording.h"

using namespace appkit;
using viewtest::expectRect;

namespace {

// Draws the table's views into recordings and checks the operations in order, then clicks through
// a window to see which row is hit. The helper resolves the wanted colour before comparing
// components, so callers must pass the appearance the view was recorded in. The row test compares
// one row before and after it is marked as linked. The border tests pair the border view with a
// scroll view of the same size, first for its painting and then for its handling of clicks.
void expectColor(const ColorComponents &g, const Color &want, const Appearance &appearance) {
    auto w = want.resolved(appearance);
    EXPECT_NEAR(g.red, w.red, 1e-6);
    EXPECT_NEAR(g.green, w.green, 1e-6);
    EXPECT_NEAR(g.blue, w.blue, 1e-6);
    EXPECT_NEAR(g.alpha, w.alpha, 1e-6);
}

TEST(ProxyTableRowViewTest, LinkedRowsAreTintedForTheAppearance) {
    struct Case {
        Appearance appearance;
        Color tint;
    };
    for (const Case &c : {Case{Appearance::aqua(), Color::sRGB(0.94, 0.95, 0.96)}, Case{Appearance::darkAqua(), Color::sRGB(0.20, 0.21, 0.22)}}) {
        auto row = std::make_shared<QMSProxyTableRowView>(Rect{0, 0, 300, 24});
        row->setAppearance(c.appearance);
        // Selected in both recordings, so the second fill that appears later can only come from
        // the linked flag.
        row->setSelected(true);
        auto plain = viewtest::fills(viewtest::record([&] { row->drawRect(row->bounds()); }, c.appearance));
        ASSERT_EQ(plain.size(), 1u) << "an own proxy: only the selection";
        row->setLinkedSSH(true);
        auto linked = viewtest::fills(viewtest::record([&] { row->drawRect(row->bounds()); }, c.appearance));
        ASSERT_EQ(linked.size(), 2u);
        expectRect(linked[0].path.shapeRect(), 0, 0, 300, 24);
        // Fills are recorded in drawing order: the tint is 0 and the selection 1.
        expectColor(linked[0].state.fill, c.tint, c.appearance);
        // The selection lies over the tint, light enough to show it.
        EXPECT_NEAR(linked[1].state.fill.alpha, 0.18, 1e-9);
        // At 0.18 alpha, source-over keeps 82 percent of what lies below: a tint red of 0.94 still
        // contributes about 0.77.
        EXPECT_EQ(linked[1].state.compositing, CompositingOperation::SourceOver);
        // Normal although the row is selected, so the cells are not told to draw for an emphasised
        // background.
        EXPECT_EQ(row->interiorBackgroundStyle(), BackgroundStyle::Normal);
    }
}

TEST(ProxyTableHeaderViewTest, NoSortIndicatorAndNoDividerAfterTheLastColumn) {
    auto table = std::make_shared<TableView>(Rect{0, 0, 300, 100});
    for (const char *id : {"status", "name", "address"}) {
        // 97 plus the table's usual spacing of 3 makes each header cell 100 wide, so three columns
        // fill the 300 points.
        auto column = TableColumn::make(id, 97);
        column->setTitle(id);
        column->setSortDescriptorPrototype(SortDescriptor{id, true});
        table->addTableColumn(column);
    }
    auto header = QMSProxyTableHeaderView::make({0, 0, 300, 24});
    table->setHeaderView(header);
    // Sorting by a column with a prototype is what would normally bring up an indicator. Without
    // it the stroke check would prove nothing.
    table->setSortDescriptors({{"name", true}});
    int texts = 0, dividers = 0;
    for (auto &op : viewtest::record([&] { header->drawRect(header->bounds()); })) {
        EXPECT_NE(op.kind, DrawOperation::Kind::Stroke) << "no chevron";
        if (op.kind == DrawOperation::Kind::Text) {
            ++texts;
            EXPECT_DOUBLE_EQ(op.rects[0].width(), 100 - 10);
        }
        if (op.kind == DrawOperation::Kind::Fill && op.path.shapeRect().width() == 1) {
            ++dividers;
            // Dividers belong near 100 and 200. One after the last column would sit near 300 and
            // fail.
            EXPECT_LT(op.path.shapeRect().minX(), 250) << "none after the last column";
        }
    }
    // The counts also catch an empty recording, in which the loop would check nothing.
    EXPECT_EQ(texts, 3);
    EXPECT_EQ(dividers, 2);
}

TEST(ProxyTableBorderViewTest, PaintsOnlyTheBandThenTheBorder) {
    appkit_test::AppKitScope scope;
    auto scroll = ScrollView::make({0, 0, 200, 100});
    // A colour found nowhere else here, so the red fill below must have been read from the scroll
    // view.
    scroll->setBackgroundColor(Color::sRGB(1, 0, 0));
    auto border = std::make_shared<QMSProxyTableBorderView>(Rect{0, 0, 200, 100});
    border->setScrollView(scroll);
    auto ops = viewtest::record([&] { border->drawRect(border->bounds()); });
    ASSERT_EQ(ops.size(), 4u);
    // The clip comes before the fills and limits them to strips 3 points wide along the edges (100
    // - 3 = 97, 200 - 3 = 197). Without it the full-size fills would paint over the rows.
    ASSERT_EQ(ops[0].kind, DrawOperation::Kind::Clip);
    ASSERT_EQ(ops[0].rects.size(), 4u);
    expectRect(ops[0].rects[0], 0, 0, 200, 3);
    expectRect(ops[0].rects[1], 0, 97, 200, 3);
    expectRect(ops[0].rects[2], 0, 0, 3, 100);
    expectRect(ops[0].rects[3], 197, 0, 3, 100);
    expectRect(ops[1].path.shapeRect(), 0, 0, 200, 100);
    expectColor(ops[1].state.fill, Color::windowBackgroundColor(), Appearance::aqua());
    EXPECT_EQ(ops[2].path.cornerRadius(), 6);
    // Inset by half a point, from 0.5 to 199.5, so that a line one point wide falls on whole
    // pixels.
    expectRect(ops[2].path.shapeRect(), 0.5, 0.5, 199, 99);
    expectColor(ops[2].state.fill, Color::sRGB(1, 0, 0), Appearance::aqua());
    EXPECT_EQ(ops[3].kind, DrawOperation::Kind::Stroke);
    EXPECT_NEAR(ops[3].state.stroke.alpha, 0.24, 1e-9);

    // Drops the test's reference. The border must not keep the scroll view alive, and has to fall
    // back to the control background once it is gone.
    scroll.reset();
    auto gone = viewtest::record([&] { border->drawRect(border->bounds()); });
    expectColor(gone[2].state.fill, Color::controlBackgroundColor(), Appearance::aqua());
}

struct Rows : TableViewDataSource, TableViewDelegate {
    int numberOfRows(TableView &) override { return 6; }
    std::shared_ptr<View> viewFor(TableView &, TableColumn *, int) override { return std::make_shared<TableCellView>(); }
};

TEST(ProxyTableBorderViewTest, AClickOnACornerReachesTheTable) {
    appkit_test::AppKitScope scope;
    auto rows = std::make_shared<Rows>();
    auto table = std::make_shared<TableView>(Rect{0, 0, 300, 200});
    table->addTableColumn(TableColumn::make("name", 290));
    // With no header, the first row starts at the top edge, where the first click lands.
    table->setHeaderView(nullptr);
    table->setDataSource(rows);
    table->setDelegate(rows);
    auto scroll = ScrollView::make({20, 20, 300, 200});
    scroll->setDocumentView(table);
    auto border = std::make_shared<QMSProxyTableBorderView>(scroll->frame());
    border->setScrollView(scroll);
    auto window = viewtest::windowWith(scroll);
    // Added after the scroll view, so it lies on top and is asked first about every click in the
    // shared frame.
    window->contentView()->addSubview(border);
    table->reloadData();
    window->makeKeyAndOrderFront();
    // The top-left corner, outside the rounded outline: the first row.
    appkit_test::clickAt(window, {21, 20 + 200 - 1});
    // The click at 21, 219 is one point inside the left and top edges of a frame that spans 20 to
    // 320 and 20 to 220.
    EXPECT_EQ(table->selectedRow(), 0);
    // The bottom-right corner, inside the band: the row drawn there.
    appkit_test::clickAt(window, {20 + 300 - 1, 20 + 200 - table->rectOfRow(5).midY()});
    // Window y runs upwards and table y downwards, so the row's middle is subtracted from the
    // frame's top, 220.
    EXPECT_EQ(table->selectedRow(), 5);
}

}  // namespace

// The shared table look: the header's titles, chevron, dividers and hairline, the accent
// selection of rows and the rounded border that lets clicks through.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/appkit/Button.h"
#include "shell/QMSTableStyleViews.h"
#include "support/AppKitDriver.h"
#include "support/ViewRecording.h"

using namespace appkit;
using viewtest::expectRect;

namespace {

// Two columns of 97 points plus 3 points of spacing take 100 points each, so together they fill
// the 200-point header. The expected positions in these tests derive from those 100-point slots
// and the header's height of 24.
class TableHeaderDrawingTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char *id : {"time", "level"}) {
            auto column = TableColumn::make(id, 97);
            column->setTitle(id);
            table->addTableColumn(column);
        }
        table->setIntercellSpacing({3, 2});
        table->setHeaderView(header);
        header->setFrame({0, 0, 200, 24});
    }
    std::vector<DrawOperation> draw(const Rect &dirty) {
        return viewtest::record([&] { header->drawRect(dirty); });
    }
    std::shared_ptr<TableView> table = std::make_shared<TableView>(Rect{0, 0, 200, 100});
    std::shared_ptr<QMSTableHeaderView> header = QMSTableHeaderView::make({0, 0, 200, 24});
};

TEST_F(TableHeaderDrawingTest, SortedColumnTitleIsTwelvePointsNarrowerAndGetsAChevron) {
    table->setSortDescriptors({{"time", true}});
    std::vector<DrawOperation> texts, strokes, dividers;
    for (auto &op : draw(header->bounds())) {
        if (op.kind == DrawOperation::Kind::Text) texts.push_back(op);
        if (op.kind == DrawOperation::Kind::Stroke) strokes.push_back(op);
        // Dividers are recognised by their width of 1; the bottom hairline is also a fill but
        // spans the header.
        if (op.kind == DrawOperation::Kind::Fill && op.path.shapeRect().width() == 1) dividers.push_back(op);
    }
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0].text, "time");
    EXPECT_DOUBLE_EQ(texts[0].rects[0].minX(), 6);
    // Both slots are 100 points wide, so the difference between the title widths is just the room
    // kept for the chevron.
    EXPECT_DOUBLE_EQ(texts[1].rects[0].width() - texts[0].rects[0].width(), 12);
    // One chevron, ascending in a flipped header: pointing up (its middle point is highest).
    ASSERT_EQ(strokes.size(), 1u);
    auto &points = strokes[0].path.elements();
    ASSERT_EQ(points.size(), 3u);
    // The chevron's tip lies 8 points in from the first slot's right edge at 100 and 2 points
    // above the header's middle at 12.
    EXPECT_EQ(points[1].point, (Point{100 - 8, 12 - 2}));
    EXPECT_LT(points[1].point.y, points[0].point.y);
    EXPECT_EQ(strokes[0].state.lineWidth, 1.5);
    // A divider after the first column only.
    ASSERT_EQ(dividers.size(), 1u);
    // The divider takes the last point of the first slot, 99 to 100, and its 8 points of height
    // are centred in 24: (24 - 8) / 2 = 8.
    expectRect(dividers[0].path.shapeRect(), 99, 8, 1, 8);

    // Descending: the chevron points down.
    table->setSortDescriptors({{"time", false}});
    // Without this the ascending chevron would still be in the list and the count below would be
    // 2.
    strokes.clear();
    for (auto &op : draw(header->bounds()))
        if (op.kind == DrawOperation::Kind::Stroke) strokes.push_back(op);
    ASSERT_EQ(strokes.size(), 1u);
    ASSERT_EQ(strokes[0].path.elements().size(), 3u);
    EXPECT_GT(strokes[0].path.elements()[1].point.y, strokes[0].path.elements()[0].point.y);
}

TEST_F(TableHeaderDrawingTest, NarrowColumnsKeepDividersAndTheBottomHairline) {
    // The minimum goes down first so that it cannot hold the column wider than the 5 points set
    // next.
    table->tableColumns()[0]->setMinWidth(1);
    table->tableColumns()[0]->setWidth(5);
    auto ops = draw(header->bounds());
    int texts = 0;
    for (auto &op : ops) texts += op.kind == DrawOperation::Kind::Text;
    EXPECT_EQ(texts, 1);  // only the wide column has room for its title
    auto fills = viewtest::fills(ops);
    ASSERT_GE(fills.size(), 3u);
    // The first slot is now 5 + 3 = 8 points wide, so its divider moves to x = 7. Index 1 relies
    // on exactly one fill being drawn before it.
    expectRect(fills[1].path.shapeRect(), 7, 8, 1, 8);
    expectRect(fills.back().path.shapeRect(), 0, 23, 200, 1);  // no window: one point
    {
        // At scale 2 one device pixel is half a point, so the hairline starts at 24 - 0.5 = 23.5.
        // The scale is set before the window is made, and the header is drawn while both exist.
        viewtest::ScreenScale retina(2);
        auto window = viewtest::windowWith(table);
        expectRect(viewtest::fills(draw(header->bounds())).back().path.shapeRect(), 0, 23.5, 200, 0.5);
    }
    // Columns outside the dirty rectangle are skipped.
    int dividers = 0;
    // The dirty rectangle starts at x = 150, beyond the first column's divider at 7, and the last
    // column has none of its own.
    for (auto &op : viewtest::fills(draw({150, 0, 50, 24}))) dividers += op.path.shapeRect().width() == 1;
    EXPECT_EQ(dividers, 0);
}

TEST_F(TableHeaderDrawingTest, WithoutTheSortIndicatorEveryTitleIsTenPointsNarrowerAndNoChevron) {
    header->setShowsSortIndicator(false);
    table->setSortDescriptors({{"time", true}});
    std::vector<DrawOperation> texts;
    for (auto &op : draw(header->bounds())) {
        EXPECT_NE(op.kind, DrawOperation::Kind::Stroke);
        if (op.kind == DrawOperation::Kind::Text) texts.push_back(op);
    }
    ASSERT_EQ(texts.size(), 2u);
    // The sorted first column gets the same 90 points as the second: with the indicator off, no
    // room is kept for a chevron.
    EXPECT_DOUBLE_EQ(texts[0].rects[0].width(), 100 - 10);
    EXPECT_DOUBLE_EQ(texts[1].rects[0].width(), 100 - 10);
}

TEST_F(TableHeaderDrawingTest, OneColumnHasNoDivider) {
    // The remaining column is also the last one, and a divider is drawn only between columns.
    table->removeTableColumn(table->tableColumns()[1]);
    for (auto &op : viewtest::fills(draw(header->bounds()))) EXPECT_NE(op.path.shapeRect().width(), 1);
}

TEST(QMSAccentSelectionRowViewTest, SelectionIsALightAccentTint) {
    auto row = std::make_shared<QMSAccentSelectionRowView>(Rect{0, 0, 200, 20});
    auto ops = viewtest::fills(viewtest::record([&] { row->drawSelectionInRect({50, 0, 300, 10}); }));
    ASSERT_EQ(ops.size(), 1u);
    // The requested rectangle runs from 50 to 350, but the row ends at 200, so the fill is cut to
    // 150 points.
    expectRect(ops[0].path.shapeRect(), 50, 0, 150, 10);
    EXPECT_NEAR(ops[0].state.fill.alpha, 0.18, 1e-9);
    row->setSelected(true);
    // A selected row usually reports an emphasized background, which turns its text light; over
    // this pale tint the normal style keeps the text dark.
    EXPECT_EQ(row->interiorBackgroundStyle(), BackgroundStyle::Normal);
}

TEST(QMSRoundedBorderViewTest, DrawsARoundedBorderAndPassesClicks) {
    appkit_test::AppKitScope scope;
    auto border = std::make_shared<QMSRoundedBorderView>(Rect{0, 0, 400, 300});
    auto ops = viewtest::record([&] { border->drawRect(border->bounds()); });
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].kind, DrawOperation::Kind::Stroke);
    // The path is inset by half a point on each side, so a one-point line centred on it covers 0
    // to 400 and 0 to 300 without being clipped at the view's edges.
    expectRect(ops[0].path.shapeRect(), 0.5, 0.5, 399, 299);
    EXPECT_EQ(ops[0].path.cornerRadius(), 6);

    auto under = Button::withTitle("Row");
    under->setFrame({20, 20, 100, 20});
    auto window = viewtest::windowWith(under);
    // The border is added after the button and covers the tested point {30, 30}, so the hit test
    // can return the button only if the border declines the hit.
    window->contentView()->addSubview(border);
    EXPECT_EQ(window->contentView()->hitTest({30, 30}), under);
}

}  // namespace

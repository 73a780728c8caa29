// The grid view as the layout engine places it: columns hugging their widest cell or at a set
// width, x placements, the filling column, rows at their tallest cell with y placements, hidden
// rows taking no space, first-baseline rows, and the grid's fitting size.

#include <gtest/gtest.h>

#include <memory>

#include "platform/appkit/GridView.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/TextMetrics.h"
#include "platform/appkit/Window.h"
#include "support/AppKitDriver.h"

using namespace appkit;

namespace {

std::shared_ptr<View> sized(const char *identifier, double width, double height) {
    auto v = View::make();
    v->setIdentifier(identifier);
    v->setTranslatesAutoresizingMaskIntoConstraints(false);
    std::vector<std::shared_ptr<LayoutConstraint>> size = {v->heightAnchor().constraintEqualToConstant(height)};
    // A width of 0 leaves the width to the grid.
    if (width > 0) size.push_back(v->widthAnchor().constraintEqualToConstant(width));
    LayoutConstraint::activate(size);
    return v;
}

struct FakeMetricsScope {
    FakeMetricsScope() { TextMetrics::install(std::make_shared<FakeTextMetrics>()); }
    ~FakeMetricsScope() { TextMetrics::install(nullptr); }
};

}  // namespace

TEST(GridViewTest, ColumnsAndRowsFollowTheirCellsPlacementsAndHiddenRows) {
    appkit_test::AppKitScope scope;
    auto window = Window::make({0, 0, 300, 200});
    window->setContentView(View::make());
    auto root = window->contentView();
    auto a = sized("a", 40, 20), b = sized("b", 0, 10), c = sized("c", 60, 14), d = sized("d", 0, 30), e = sized("e", 10, 10),
         f = sized("f", 0, 10);
    auto grid = GridView::withRows({{a, b}, {c, d}, {e, f}});
    grid->setTranslatesAutoresizingMaskIntoConstraints(false);
    grid->setFlipped(true);
    grid->setColumnSpacing(12);
    grid->setRowSpacing(10);
    grid->setColumnXPlacement(0, GridCellPlacement::Trailing);
    grid->setColumnXPlacement(1, GridCellPlacement::Fill);
    root->addSubview(grid);
    LayoutConstraint::activate({grid->leadingAnchor().constraintEqualTo(root->leadingAnchor(), 10),
                                grid->trailingAnchor().constraintEqualTo(root->trailingAnchor(), -10),
                                grid->topAnchor().constraintEqualTo(root->topAnchor(), 10)});
    EXPECT_EQ(grid->numberOfRows(), 3);
    EXPECT_EQ(grid->numberOfColumns(), 2);
    EXPECT_EQ(grid->cellView(1, 1), d);
    EXPECT_EQ(grid->cellView(3, 0), nullptr);

    struct Case {
        const char *name;
        bool hideMiddle;
        double firstColumnWidth;  // 0: hug
        GridCellPlacement lastRowY;
        Rect a, b, e, f;
        double gridHeight;
    };
    const Case cases[] = {
        // Column 0 is 60 wide (c), trailing-aligned; column 1 fills the remaining 208 points.
        {"hugging columns, centred rows", false, 0, GridCellPlacement::Center, {20, 0, 40, 20}, {72, 5, 208, 10}, {50, 70, 10, 10},
         {72, 70, 208, 10}, 80},
        // The hidden row's cells no longer count: column 0 is as wide as a.
        {"hidden row takes no space", true, 0, GridCellPlacement::Center, {0, 0, 40, 20}, {52, 5, 228, 10}, {30, 30, 10, 10},
         {52, 30, 228, 10}, 40},
        {"set column width", false, 80, GridCellPlacement::Bottom, {40, 0, 40, 20}, {92, 5, 188, 10}, {70, 70, 10, 10},
         {92, 70, 188, 10}, 80},
    };
    for (auto &k : cases) {
        grid->setRowHidden(1, k.hideMiddle);
        grid->setColumnWidth(0, k.firstColumnWidth);
        grid->setRowYPlacement(2, k.lastRowY);
        window->layoutIfNeeded();
        EXPECT_EQ(a->frame(), k.a) << k.name;
        EXPECT_EQ(b->frame(), k.b) << k.name;
        EXPECT_EQ(e->frame(), k.e) << k.name;
        EXPECT_EQ(f->frame(), k.f) << k.name;
        EXPECT_EQ(grid->frame().height(), k.gridHeight) << k.name;
        EXPECT_EQ(c->isHidden(), k.hideMiddle) << k.name;
        EXPECT_EQ(d->isHidden(), k.hideMiddle) << k.name;
        EXPECT_EQ(grid->fittingSize().height, k.gridHeight) << k.name;
    }
}

TEST(GridViewTest, TopPlacedAndFirstBaselineRows) {
    appkit_test::AppKitScope scope;
    FakeMetricsScope metrics;
    auto window = Window::make({0, 0, 300, 200});
    window->setContentView(View::make());
    auto root = window->contentView();
    auto small = TextField::labelWithString("small"), large = TextField::labelWithString("large");
    small->setFont(Font::systemFont(10));
    large->setFont(Font::systemFont(20));
    auto tall = sized("tall", 20, 60), note = sized("note", 20, 10);
    auto grid = GridView::withRows({{small, large}, {note, tall}});
    grid->setTranslatesAutoresizingMaskIntoConstraints(false);
    grid->setFlipped(true);
    grid->setRowSpacing(10);
    grid->setRowAlignment(0, GridRowAlignment::FirstBaseline);
    grid->setRowYPlacement(1, GridCellPlacement::Top);
    root->addSubview(grid);
    LayoutConstraint::activate({grid->leadingAnchor().constraintEqualTo(root->leadingAnchor()),
                                grid->topAnchor().constraintEqualTo(root->topAnchor())});
    window->layoutIfNeeded();
    // The baselines (0.9 em below the tops) are on one line.
    EXPECT_DOUBLE_EQ(small->frame().minY() + 9, large->frame().minY() + 18);
    EXPECT_GE(small->frame().minY(), 0);
    EXPECT_LE(small->frame().maxY(), large->frame().maxY() + 10) << "inside the first row";
    // The second row starts below the first and places its short cell at its top.
    double secondRowTop = std::max(small->frame().maxY(), large->frame().maxY()) + 10;
    EXPECT_EQ(note->frame().minY(), secondRowTop);
    EXPECT_EQ(tall->frame().minY(), secondRowTop);
    EXPECT_EQ(grid->frame().height(), secondRowTop + 60);
}

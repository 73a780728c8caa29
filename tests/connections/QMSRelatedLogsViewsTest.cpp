// The related-logs panel: right click and Command-C in the table, the details text's menu, the
// header's drawing, the row selection and the border.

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
        registerAction(QMSCopySelectedRelatedLogAction, [this](Object *sender) {
            copies.push_back(sender);
        });
    }
    int numberOfRows(TableView &) override { return 3; }
    std::vector<Object *> copies;
};

class RelatedLogsTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char *id : {"time", "level", "event", "message"}) table->addTableColumn(TableColumn::make(id, 60));
        table->setDataSource(std::static_pointer_cast<TableViewDataSource>(pane));
        table->setDelegate(std::static_pointer_cast<TableViewDelegate>(pane));
        table->setMenu(panelMenu());
        window = viewtest::windowWith(table, {100, 100, 300, 200});
        table->setFrame({0, 0, 300, 200});
        table->reloadData();
        window->makeKeyAndOrderFront();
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
    Event rightClick(Point p) { return Event::mouse(EventType::RightMouseDown, table->convertPointTo(p, nullptr), window); }

    appkit_test::AppKitScope scope;
    std::shared_ptr<LogsPane> pane = std::make_shared<LogsPane>();
    std::shared_ptr<QMSRelatedLogsTableView> table = QMSRelatedLogsTableView::make({0, 0, 300, 200});
    std::shared_ptr<Window> window;
};

TEST_F(RelatedLogsTableTest, RightClickSelectsTheRowUnderThePointer) {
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
    EXPECT_EQ(pane->copies[0], table.get());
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
    EXPECT_EQ(text->menuForEvent(e), nullptr);
    auto menu = Menu::make("Related logs");
    menu->addItemWithTitle("Create Rule from Log...", Action(QMSCreateRuleFromSelectedRelatedLogAction));
    menu->addItem(MenuItem::separator());
    menu->addItemWithTitle("Copy", Action(QMSCopySelectedRelatedLogAction));
    text->setMenu(menu);
    auto shown = text->menuForEvent(e);
    ASSERT_EQ(shown->numberOfItems(), 1);
    EXPECT_EQ(shown->itemAt(0)->title(), "Copy");
    EXPECT_EQ(menu->numberOfItems(), 3);  // the panel's own menu is untouched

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
    EXPECT_EQ(text->menuForEvent(e)->numberOfItems(), 2);
}

class RelatedLogsHeaderTest : public ::testing::Test {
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
    std::shared_ptr<QMSRelatedLogsTableHeaderView> header = QMSRelatedLogsTableHeaderView::make({0, 0, 200, 24});
};

TEST_F(RelatedLogsHeaderTest, SortedColumnTitleIsTwelvePointsNarrowerAndGetsAChevron) {
    table->setSortDescriptors({{"time", true}});
    std::vector<DrawOperation> texts, strokes, dividers;
    for (auto &op : draw(header->bounds())) {
        if (op.kind == DrawOperation::Kind::Text) texts.push_back(op);
        if (op.kind == DrawOperation::Kind::Stroke) strokes.push_back(op);
        if (op.kind == DrawOperation::Kind::Fill && op.path.shapeRect().width() == 1) dividers.push_back(op);
    }
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0].text, "time");
    EXPECT_DOUBLE_EQ(texts[0].rects[0].minX(), 6);
    EXPECT_DOUBLE_EQ(texts[1].rects[0].width() - texts[0].rects[0].width(), 12);
    // One chevron, ascending in a flipped header: pointing up (its middle point is highest).
    ASSERT_EQ(strokes.size(), 1u);
    auto &points = strokes[0].path.elements();
    ASSERT_EQ(points.size(), 3u);
    EXPECT_EQ(points[1].point, (Point{100 - 13, 12 - 2}));
    EXPECT_LT(points[1].point.y, points[0].point.y);
    EXPECT_EQ(strokes[0].state.lineWidth, 1.5);
    // A divider after the first column only.
    ASSERT_EQ(dividers.size(), 1u);
    expectRect(dividers[0].path.shapeRect(), 99, 8, 1, 8);

    table->setSortDescriptors({{"time", false}});
    for (auto &op : draw(header->bounds())) {
        if (op.kind == DrawOperation::Kind::Stroke) {
            EXPECT_GT(op.path.elements()[1].point.y, op.path.elements()[0].point.y);
        }
    }
}

TEST_F(RelatedLogsHeaderTest, NarrowColumnsKeepDividersAndTheBottomHairline) {
    table->tableColumns()[0]->setMinWidth(1);
    table->tableColumns()[0]->setWidth(5);
    auto ops = draw(header->bounds());
    int texts = 0;
    for (auto &op : ops) texts += op.kind == DrawOperation::Kind::Text;
    EXPECT_EQ(texts, 1);  // only the wide column has room for its title
    auto fills = viewtest::fills(ops);
    ASSERT_GE(fills.size(), 3u);
    expectRect(fills[1].path.shapeRect(), 7, 8, 1, 8);
    expectRect(fills.back().path.shapeRect(), 0, 23, 200, 1);  // no window: one point
    {
        viewtest::ScreenScale retina(2);
        auto window = viewtest::windowWith(table);
        expectRect(viewtest::fills(draw(header->bounds())).back().path.shapeRect(), 0, 23.5, 200, 0.5);
    }
    // Columns outside the dirty rectangle are skipped.
    int dividers = 0;
    for (auto &op : viewtest::fills(draw({150, 0, 50, 24}))) dividers += op.path.shapeRect().width() == 1;
    EXPECT_EQ(dividers, 0);
}

TEST(QMSRelatedLogRowViewTest, SelectionIsALightAccentTint) {
    auto row = std::make_shared<QMSRelatedLogRowView>(Rect{0, 0, 200, 20});
    auto ops = viewtest::fills(viewtest::record([&] { row->drawSelectionInRect({50, 0, 300, 10}); }));
    ASSERT_EQ(ops.size(), 1u);
    expectRect(ops[0].path.shapeRect(), 50, 0, 150, 10);
    EXPECT_NEAR(ops[0].state.fill.alpha, 0.18, 1e-9);
    row->setSelected(true);
    EXPECT_EQ(row->interiorBackgroundStyle(), BackgroundStyle::Normal);
}

TEST(QMSRelatedLogsPanelBorderTest, DrawsARoundedBorderAndPassesClicks) {
    appkit_test::AppKitScope scope;
    auto border = std::make_shared<QMSRelatedLogsPanelBorderView>(Rect{0, 0, 400, 300});
    auto ops = viewtest::record([&] { border->drawRect(border->bounds()); });
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].kind, DrawOperation::Kind::Stroke);
    expectRect(ops[0].path.shapeRect(), 0.5, 0.5, 399, 299);
    EXPECT_EQ(ops[0].path.cornerRadius(), 6);

    auto under = Button::withTitle("Row");
    under->setFrame({20, 20, 100, 20});
    auto window = viewtest::windowWith(under);
    window->contentView()->addSubview(border);
    EXPECT_EQ(window->contentView()->hitTest({30, 30}), under);
}

}  // namespace

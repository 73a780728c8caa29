// The rules pane's construction and its three layouts: the expand toggles, the six layout
// constraints, what is hidden, the tips, the empty-monitor label, the divider drag with its
// limits, and the column-width tracking that asks for new row heights.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "RulesPaneFixture.h"
#include "platform/appkit/TableHeaderView.h"
#include "platform/appkit/TextMetrics.h"
#include "shell/QMSTableStyleViews.h"

using namespace appkit;

namespace panetest {
namespace {

TEST_F(RulesPaneTest, ANewPaneShowsBothTablesWithTheInitialMonitorHeight) {
    showRulesPane();
    EXPECT_EQ(rules->monitorLayout(), QMSRulesViewController::BothTables);
    EXPECT_DOUBLE_EQ(monitorAreaHeight(), 208);
    EXPECT_GT(rulesAreaHeight(), 200);
    // The divider is the 24-point band between the areas; the monitor title sits 8 above its area.
    const Rect divider = rules->dividerView->frame(), rulesArea = rules->rulesAreaGuide->layoutFrame();
    EXPECT_DOUBLE_EQ(divider.height(), 24);
    EXPECT_DOUBLE_EQ(divider.maxY(), rulesArea.minY());
    EXPECT_DOUBLE_EQ(rules->monitorTitle->frame().minY(), rules->monitorAreaGuide->layoutFrame().maxY() + 8);
    EXPECT_DOUBLE_EQ(rules->monitorAreaGuide->layoutFrame().minY(), 24);
    EXPECT_DOUBLE_EQ(rules->rulesScrollView->frame().height(), rulesArea.height());
    // The toggles sit 4 points either side of the divider's centre.
    EXPECT_DOUBLE_EQ(rules->expandMonitorButton->frame().maxX(), divider.width() / 2 - 4);
    EXPECT_DOUBLE_EQ(rules->expandRulesButton->frame().minX(), divider.width() / 2 + 4);
    // Fixed column order, so that the header texts (applied by position) match their columns.
    EXPECT_FALSE(rules->table->allowsColumnReordering());
    EXPECT_FALSE(rules->monitorTable->allowsColumnReordering());
    ASSERT_EQ(rules->monitorTable->numberOfColumns(), 9);
    EXPECT_EQ(rules->monitorTable->tableColumns().back()->identifier(), "spacer");
    EXPECT_EQ(rules->monitorTable->sortDescriptors(), (std::vector<SortDescriptor>{{"status", false}}));
    // Target Ports is 74 wide unless its title needs more in the drawing font; the notes give it.
    const auto &columns = rules->table->tableColumns();
    const double ports = columns[4]->width();
    EXPECT_GE(ports, 74);
    EXPECT_GE(ports - QMSTableHeaderView::kTitlePadding, std::ceil(TextMetrics::shared().lineWidth(columns[4]->title(), columns[4]->headerCell()->font())));
    EXPECT_EQ(rules->measuredColumnWidths(), (std::vector<double>{110, 140, 140, ports, 175, columns.back()->width()}));
}

// The monitor scrolls sideways only while its data columns do not fit: its spacer, which takes
// the spare room, is never the reason for a horizontal scroller.
TEST_F(RulesPaneTest, TheMonitorScrollsSidewaysOnlyWhileItsDataColumnsDoNotFit) {
    showRulesPane();
    double data = 0;
    for (const auto &column : rules->monitorTable->tableColumns())
        if (column->identifier() != "spacer") data += column->width();
    const double chrome = rules->view()->frame().width() - rules->monitorScrollView->contentSize().width;
    for (const auto &[width, scrolls] : {std::pair{920.0, true}, std::pair{data + chrome + 10, false}, std::pair{data + chrome + 40, false},
                                         std::pair{data + chrome - 10, true}}) {
        SCOPED_TRACE(width);
        rules->view()->setFrame({0, 0, width, 715});
        layOut();
        rules->monitorTable->tile();
        rules->monitorScrollView->tile();
        EXPECT_EQ(!rules->monitorScrollView->horizontalScroller()->isHidden(), scrolls);
    }
}

struct LayoutCase {
    const char *name;
    std::vector<char> toggles;  // 'M': expand monitor, 'R': expand rules
    long layout;
    bool monitorHeight, rulesCollapsed, rulesFill, monitorFill, rulesHidden, monitorHidden;
    bool monitorOn, rulesOn;
};

TEST_F(RulesPaneTest, TheTogglesSwitchBetweenTheThreeLayouts) {
    const LayoutCase cases[] = {
        {"0", {}, 0, true, false, true, true, false, false, false, false},
        {"0-2", {'M'}, 2, false, true, false, true, true, false, true, false},
        {"0-2-0", {'M', 'M'}, 0, true, false, true, true, false, false, false, false},
        {"0-1", {'R'}, 1, true, false, true, false, false, true, false, true},
        {"0-1-0", {'R', 'R'}, 0, true, false, true, true, false, false, false, false},
        {"0-2-1", {'M', 'R'}, 1, true, false, true, false, false, true, false, true},
    };
    showRulesPane();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Back to both tables by the toggle that is on.
        if (rules->monitorLayout() == 2) appkit_test::click(*rules->expandMonitorButton);
        if (rules->monitorLayout() == 1) appkit_test::click(*rules->expandRulesButton);
        for (char t : c.toggles) appkit_test::click(t == 'M' ? *rules->expandMonitorButton : *rules->expandRulesButton);
        layOut();
        EXPECT_EQ(rules->monitorLayout(), c.layout);
        EXPECT_EQ(rules->monitorHeightConstraint->isActive(), c.monitorHeight);
        EXPECT_EQ(rules->rulesCollapsedHeightConstraint->isActive(), c.rulesCollapsed);
        EXPECT_EQ(rules->rulesScrollFillConstraint->isActive(), c.rulesFill);
        EXPECT_EQ(rules->rulesScrollHiddenHeightConstraint->isActive(), !c.rulesFill);
        EXPECT_EQ(rules->monitorScrollFillConstraint->isActive(), c.monitorFill);
        EXPECT_EQ(rules->monitorScrollHiddenHeightConstraint->isActive(), !c.monitorFill);
        EXPECT_EQ(rules->rulesScrollView->isHidden(), c.rulesHidden);
        EXPECT_EQ(rules->rulesBorderView->isHidden(), c.rulesHidden);
        EXPECT_EQ(rules->messageLabel->isHidden(), c.rulesHidden);
        EXPECT_EQ(rules->monitorScrollView->isHidden(), c.monitorHidden);
        EXPECT_EQ(rules->monitorBorderView->isHidden(), c.monitorHidden);
        EXPECT_FALSE(rules->monitorTitle->isHidden());
        EXPECT_FALSE(rules->dividerView->isHidden());
        EXPECT_EQ(rules->expandMonitorButton->isOn(), c.monitorOn);
        EXPECT_EQ(rules->expandRulesButton->isOn(), c.rulesOn);
        EXPECT_EQ(rules->expandMonitorButton->toolTip(), c.monitorOn ? "Show both tables" : "Expand connection monitor");
        EXPECT_EQ(rules->expandRulesButton->toolTip(), c.rulesOn ? "Show both tables" : "Expand proxy rules");
        EXPECT_EQ(rules->expandMonitorButton->accessibilityLabel(), rules->expandMonitorButton->toolTip());
        EXPECT_EQ(rules->dividerView->toolTip(), "Drag to resize tables");
        EXPECT_EQ(rules->dividerView->accessibilityLabel(), "Drag to resize tables");
        switch (c.layout) {
        case 1:
            // No monitor area: its title ends 8 plus the 24-point margin above the bottom.
            EXPECT_DOUBLE_EQ(monitorAreaHeight(), 0);
            EXPECT_DOUBLE_EQ(rules->monitorTitle->frame().minY(), 32);
            break;
        case 2:
            // The rules area collapses; the divider follows 16 points under the title.
            EXPECT_DOUBLE_EQ(rulesAreaHeight(), 0);
            EXPECT_DOUBLE_EQ(rules->dividerView->frame().maxY(), rules->titleLabel->frame().minY() - 16);
            break;
        default: EXPECT_DOUBLE_EQ(monitorAreaHeight(), 208);
        }
    }
}

TEST_F(RulesPaneTest, TheEmptyMonitorLabelShowsOnlyWithoutFlowsAndNeverWithTheRulesExpanded) {
    showRulesPane();
    EXPECT_FALSE(rules->monitorEmptyLabel->isHidden());
    EXPECT_EQ(rules->monitorEmptyLabel->stringValue(), "No active proxy connections");
    appkit_test::click(*rules->expandRulesButton);
    EXPECT_TRUE(rules->monitorEmptyLabel->isHidden());
    appkit_test::click(*rules->expandMonitorButton);
    EXPECT_FALSE(rules->monitorEmptyLabel->isHidden());

    service->setFlows({foundation::Dictionary{{"flowID", "f1"}, {"status", "connected"}}});
    for (char t : {'M', 'R', 'R'}) {
        appkit_test::click(t == 'M' ? *rules->expandMonitorButton : *rules->expandRulesButton);
        EXPECT_TRUE(rules->monitorEmptyLabel->isHidden()) << rules->monitorLayout();
    }
}

TEST_F(RulesPaneTest, DraggingTheDividerSharesTheAreasWithinTheirLimits) {
    showRulesPane();
    shareBetweenAreas(600);
    ASSERT_DOUBLE_EQ(rulesAreaHeight() + monitorAreaHeight(), 600);
    dragDivider(30);  // up: the monitor grows
    EXPECT_DOUBLE_EQ(monitorAreaHeight(), 238);
    dragDivider(1000);
    EXPECT_DOUBLE_EQ(monitorAreaHeight(), 480);
    EXPECT_DOUBLE_EQ(rulesAreaHeight(), 120);
    dragDivider(-1000);
    EXPECT_DOUBLE_EQ(monitorAreaHeight(), 120);
    EXPECT_DOUBLE_EQ(rulesAreaHeight() + monitorAreaHeight(), 600);

    shareBetweenAreas(200);
    ASSERT_DOUBLE_EQ(rulesAreaHeight() + monitorAreaHeight(), 200);
    // With 200 points the limits meet: half each, whichever way the drag goes.
    for (double dy : {60.0, -90.0}) {
        dragDivider(dy);
        EXPECT_DOUBLE_EQ(monitorAreaHeight(), 100) << dy;
        EXPECT_DOUBLE_EQ(rules->splitMonitorHeight(), 100);
    }
}

TEST_F(RulesPaneTest, ADragWhileATableIsExpandedFirstReturnsToTheSplit) {
    showRulesPane();
    dragDivider(40);
    ASSERT_DOUBLE_EQ(monitorAreaHeight(), 248);
    appkit_test::click(*rules->expandRulesButton);
    layOut();
    ASSERT_DOUBLE_EQ(monitorAreaHeight(), 0);
    // The divider does not move in layout 1 as the monitor has no height; the movement applies
    // to the split height the pane had.
    dragDivider(-10);
    EXPECT_EQ(rules->monitorLayout(), 0);
    EXPECT_DOUBLE_EQ(monitorAreaHeight(), 238);
    EXPECT_FALSE(rules->expandRulesButton->isOn());
    EXPECT_FALSE(rules->monitorScrollView->isHidden());
}

TEST_F(RulesPaneTest, ADragAfterThePaneIsGoneDoesNothing) {
    showRulesPane();
    auto divider = rules->dividerView;
    auto height = rules->monitorHeightConstraint;
    rules.reset();
    ASSERT_TRUE(divider->onDrag);
    divider->onDrag(50);
    dragDivider(50, divider);
    EXPECT_DOUBLE_EQ(height->constant(), 208);
}

// A data source of three rows, standing in for the rules.
struct ThreeRows : TableViewDataSource {
    int numberOfRows(TableView &) override { return 3; }
};

TEST_F(RulesPaneTest, OnlyAChangeOfTheContentColumnsAsksForNewRowHeights) {
    showRulesPane();
    auto rows = std::make_shared<ThreeRows>();
    rules->table->setDataSource(rows);
    rules->table->reloadData();
    auto heightNotes = [&] {
        int n = 0;
        for (const auto &update : rules->table->updateHistory())
            if (update.kind == TableUpdate::Kind::NoteHeightChanged) {
                EXPECT_EQ(update.indexes, (IndexSet{0, 1, 2}));
                ++n;
            }
        return n;
    };
    rules->table->clearUpdateHistory();
    rules->table->tableColumnWithIdentifier("enabled")->setWidth(90);
    rules->monitorTable->tableColumnWithIdentifier("target")->setWidth(300);
    EXPECT_EQ(heightNotes(), 0);

    auto notes = rules->table->tableColumnWithIdentifier("notes");
    notes->setWidth(notes->width() + 1);
    EXPECT_EQ(heightNotes(), 1);
    EXPECT_EQ(rules->measuredColumnWidths(), rules->contentColumnWidths());
}

}  // namespace
}  // namespace panetest

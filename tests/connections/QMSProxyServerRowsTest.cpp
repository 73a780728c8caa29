// The Proxy Servers table's rows as the pane draws them: category counts, the paused button and
// status images, the subtitle switch, the status light under the category's triangle, the row
// views' tint and guides, and records with wrong types.

#include <gtest/gtest.h>

#include "connections/QMSConnectionRowViews.h"
#include "connections/QMSConnectionViewController.h"
#include "proxypanes/QMSProxyStatusImages.h"
#include "DetailTestSupport.h"

using namespace appkit;
using foundation::Array;
using foundation::Dictionary;
using foundation::Value;
using namespace detailtest;

namespace {

// A table whose disclosure triangles sit where a test puts them (nullopt: no triangle frame).
class PlacedTriangleTable : public QMSManualProxyTableView {
public:
    using QMSManualProxyTableView::QMSManualProxyTableView;
    // With the fixed width of 16 used below, the default of 60 puts the triangle's centre at 60 +
    // 8 = 68.
    std::optional<double> triangleX = 60;
    // Only the horizontal place and the width are made up. Rows that have no triangle of their own
    // stay empty, and the vertical extent comes from the real table.
    Rect frameOfOutlineCellAtRow(int row) const override {
        Rect natural = QMSManualProxyTableView::frameOfOutlineCellAtRow(row);
        if (natural.isEmpty() || !triangleX) return {};
        return {*triangleX, natural.minY(), 16, natural.height()};
    }
};

class UsageStates : public QMSNoProxyServersSection {
public:
    std::map<std::string, int> states;
    std::vector<std::string> toggled;
    std::map<std::string, int> manualProxyUsageStates() const override { return states; }
    // The pause button carries its proxy's ID as view identifier, so recording that shows which
    // proxy server would be toggled. A sender that isn't a view is recorded as an empty string.
    void toggleManualProxyTrafficPause(Object *sender) override {
        auto *view = dynamic_cast<View *>(sender);
        toggled.push_back(view ? view->identifier() : std::string());
    }
};

class ProxyServerRowsTest : public DetailTest {
protected:
    // The table is built by hand and wired to the loaded pane, replacing the pane's own, so that
    // the test decides where the triangles are.
    void SetUp() override {
        DetailTest::SetUp();
        load();
        pane->proxyServers = usage;
        table = std::make_shared<PlacedTriangleTable>(Rect{0, 0, 300, 400});
        auto column = TableColumn::make("ManualProxy", 300);
        table->addTableColumn(column);
        // The outline column is the one whose cells are indented and get the triangles, so the
        // table needs it before any row is shown.
        table->setOutlineTableColumn(column);
        table->setIndentationPerLevel(16);
        // The pane is both data source and delegate; the casts pick the matching interface for
        // each.
        table->setDataSource(std::static_pointer_cast<OutlineViewDataSource>(pane));
        table->setDelegate(std::static_pointer_cast<OutlineViewDelegate>(pane));
        pane->manualProxyTable = table;
    }
    // A row wraps its record under a key named after its kind. The color key is left out when
    // empty, so the pane sees a category without a color and not one with an empty string.
    static std::shared_ptr<Dictionary> category(const std::string &id, const std::string &name, const std::string &color = {}) {
        Dictionary record{{"id", id}, {"name", name}};
        if (!color.empty()) record.set("color", color);
        return std::make_shared<Dictionary>(Dictionary{{"kind", "category"}, {"category", record}});
    }
    // The category's ID belongs to the row, next to the record, and not to the proxy record
    // itself. A loose proxy has no such key.
    static std::shared_ptr<Dictionary> proxy(Dictionary record, const std::string &categoryID = {}) {
        Dictionary row{{"kind", "proxy"}, {"proxy", record}};
        if (!categoryID.empty()) row.set("categoryID", categoryID);
        return std::make_shared<Dictionary>(row);
    }
    // Shows roots (categories expanded) and returns the cell of item.
    void show(std::vector<std::shared_ptr<Dictionary>> roots) {
        // The table asks the pane for its rows, so the roots have to be set before the reload, and
        // the categories can be expanded only after it.
        pane->manualProxyRootItems = std::move(roots);
        table->reloadData();
        for (auto &root : pane->manualProxyRootItems)
            if (root->string("kind") == "category") table->expandItem(Item(root));
    }
    // Asks the pane directly for the cell, so settings changed since show() take effect without a
    // reload. The result is null when the cell is of another type.
    template <class Cell = QMSConnectionCellView>
    std::shared_ptr<Cell> cellFor(const std::shared_ptr<Dictionary> &item) {
        return std::dynamic_pointer_cast<Cell>(pane->viewFor(*table, table->tableColumns().front().get(), Item(item)));
    }
    std::shared_ptr<QMSConnectionRowView> rowFor(const std::shared_ptr<Dictionary> &item) {
        return std::dynamic_pointer_cast<QMSConnectionRowView>(pane->rowViewForItem(*table, Item(item)));
    }
    // Finds the constraint whose constant moves the light sideways; null if the cell has none.
    static std::shared_ptr<LayoutConstraint> lightLeading(QMSConnectionCellView &cell) {
        for (auto &c : cell.constraints())
            if (c->firstItem() == cell.statusLight && c->firstAttribute() == LayoutAttribute::Leading) return c;
        return nullptr;
    }
    // Counts active constraints only, since a cell may keep the one for the other layout switched
    // off.
    static int activeLightVerticals(QMSConnectionCellView &cell) {
        int count = 0;
        for (auto &c : cell.constraints())
            if (c->isActive() && c->firstItem() == cell.statusLight && c->firstAttribute() == LayoutAttribute::CenterY) ++count;
        return count;
    }

    std::shared_ptr<UsageStates> usage = std::make_shared<UsageStates>();
    std::shared_ptr<PlacedTriangleTable> table;
};

TEST_F(ProxyServerRowsTest, CategoryCellsCountTheirExistingProxies) {
    auto work = category("work", "Work", "#FF8800");
    show({work});
    pane->manualProxies = {Dictionary{{"id", "a"}}, Dictionary{{"id", "b"}}, Dictionary{{"id", "other"}}};
    // "gone" is assigned to the category but missing from the list of proxies, and "other" belongs
    // elsewhere, so of the three entries for "work" only a and b count.
    pane->manualProxyAssignments = Dictionary{{"a", "work"}, {"b", "work"}, {"gone", "work"}, {"other", "home"}};
    // The setting only hides the number. The count is still filled in, and the accessibility label
    // speaks it either way.
    for (bool counts : {false, true}) {
        pane->showsItemCounts = counts;
        auto cell = cellFor<TableCellView>(work);
        ASSERT_TRUE(cell);
        EXPECT_EQ(cell->identifier(), "ManualProxyCategory");
        EXPECT_EQ(cell->textField()->stringValue(), "Work");
        EXPECT_EQ(cell->textField()->accessibilityLabel(), "Work (2)") << "a missing proxy server is not counted";
        auto count = std::dynamic_pointer_cast<TextField>(cell->viewWithTag(94273));
        ASSERT_TRUE(count);
        EXPECT_EQ(count->stringValue(), "2");
        EXPECT_EQ(count->isHidden(), !counts);
    }
    auto row = rowFor(work);
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->folderHeader());
    // The tint comes from the color stored in the category's record.
    EXPECT_TRUE(row->folderTintColor().has_value());
}

TEST_F(ProxyServerRowsTest, PausedLinkedAndOutOfRangeStatesPickTheirImages) {
    // This proxy is paused, linked and in state 2 at once, to show that the pause takes precedence
    // over both others.
    auto paused = proxy(Dictionary{{"id", "p"}, {"name", "Paused"}, {"type", "SOCKS5"}, {"trafficPaused", true}, {"sourceUUID", "U1"}});
    auto linked = proxy(Dictionary{{"id", "l"}, {"name", "Linked"}, {"type", "SOCKS5"}, {"sourceUUID", "gone"}});
    auto odd = proxy(Dictionary{{"id", "o"}, {"name", "Odd"}, {"type", "HTTPS"}});
    // The states are keyed by proxy ID. The linked proxy has no entry, so its light must come from
    // its source connection.
    usage->states = {{"p", 2}, {"o", 7}};
    show({paused, linked, odd});

    auto cell = cellFor(paused);
    ASSERT_TRUE(cell);
    EXPECT_FALSE(cell->trafficPauseButton->isHidden());
    EXPECT_EQ(cell->trafficPauseButton->identifier(), "p");
    EXPECT_EQ(cell->trafficPauseButton->contentTintColor(), std::optional<Color>(Color::systemOrangeColor()));
    EXPECT_EQ(cell->trafficPauseButton->toolTip(), "Proxy traffic is blocked. Click to resume.");
    // The first argument is false for this SOCKS5 proxy and true for the HTTPS one below.
    EXPECT_EQ(cell->statusLight->image(), QMSProxyStatusTableImage(false, 1)) << "paused: the connecting letter, even when linked";
    cell->trafficPauseButton->performClick();
    EXPECT_EQ(usage->toggled, std::vector<std::string>{"p"}) << "the button resumes its own proxy server";

    cell = cellFor(linked);
    EXPECT_TRUE(cell->trafficPauseButton->isHidden());
    ASSERT_TRUE(cell->statusLight->image());
    // Compared by name, so the two images needn't be the same object.
    EXPECT_EQ(cell->statusLight->image()->name(), QMSStatusLightImage(QMSConnection::imageForStatus(ConnectionStatusIdle))->name())
        << "a linked connection that is gone shows idle";

    // A state outside the known range falls back to 0 instead of picking no image.
    EXPECT_EQ(cellFor(odd)->statusLight->image(), QMSProxyStatusTableImage(true, 0)) << "state 7 draws as not in use";
}

TEST_F(ProxyServerRowsTest, NamesAddressesAndWrongTypes) {
    // Without a name the host stands in as title, and the address line joins host and port with a
    // colon.
    auto hostOnly = proxy(Dictionary{{"id", "h"}, {"host", "gw.example"}, {"port", 3128}});
    auto nothing = proxy(Dictionary{{"id", "n"}});
    // Each field has the wrong type, and each must count as missing: the title ends up empty since
    // the host can't stand in for the name, the address shrinks to ":", and "yes" doesn't pause
    // the proxy.
    auto wrong = proxy(Dictionary{{"id", "w"}, {"name", 5}, {"host", Array{Value("x")}}, {"port", Dictionary{}}, {"trafficPaused", "yes"}});
    show({hostOnly, nothing, wrong});
    auto cell = cellFor(hostOnly);
    EXPECT_EQ(cell->connectionName->stringValue(), "gw.example");
    EXPECT_EQ(cell->connectionName->toolTip(), "gw.example");
    EXPECT_EQ(cell->serverName->stringValue(), "gw.example:3128");
    EXPECT_EQ(cellFor(nothing)->serverName->stringValue(), ":");
    cell = cellFor(wrong);
    ASSERT_TRUE(cell);
    EXPECT_EQ(cell->connectionName->stringValue(), "");
    EXPECT_EQ(cell->serverName->stringValue(), ":");
    EXPECT_TRUE(cell->trafficPauseButton->isHidden());
    // The three items fill rows 0 to 2, so 3 is the first index past the end.
    EXPECT_FALSE(pane->tableViewViewForTableColumn(*table, table->tableColumns().front().get(), 3)) << "a row past the list";
    EXPECT_FALSE(pane->tableViewViewForTableColumn(*table, table->tableColumns().front().get(), -1));
}

TEST_F(ProxyServerRowsTest, TogglingSubtitlesKeepsOneVerticalConstraint) {
    auto p = proxy(Dictionary{{"id", "p"}, {"name", "P"}});
    show({p});
    // The order covers both switches and a repeated false, so a constraint that is added again
    // without the old one being switched off would raise the count to 2.
    for (bool subtitles : {true, false, false, true, false}) {
        pane->showsConnectionSubtitles = subtitles;
        auto cell = cellFor(p);
        ASSERT_TRUE(cell);
        // With two active constraints the light's vertical place would be in conflict; with none
        // it would be undefined.
        EXPECT_EQ(activeLightVerticals(*cell), 1) << subtitles;
        EXPECT_EQ(cell->serverName->isHidden(), !subtitles);
        for (auto &c : cell->constraints()) {
            if (c->isActive() && c->firstItem() == cell->statusLight && c->firstAttribute() == LayoutAttribute::CenterY) {
                // The constraint's other end tells the layouts apart: it is the cell itself with
                // subtitles and another view without them.
                EXPECT_EQ(c->secondItem() == cell, subtitles) << "centred with subtitles, on the name's baseline without";
            }
        }
    }
}

TEST_F(ProxyServerRowsTest, TheLightLinesUpWithTheCategoryTriangle) {
    auto work = category("work", "Work");
    auto first = proxy(Dictionary{{"id", "a"}, {"name", "A"}}, "work");
    auto last = proxy(Dictionary{{"id", "b"}, {"name", "B"}}, "work");
    auto loose = proxy(Dictionary{{"id", "c"}, {"name", "C"}});
    // The children have to be in place before show() expands the category, as the table asks for
    // them then.
    pane->manualProxyChildrenByCategoryID["work"] = {first, last};
    show({work, loose});
    // The category, its two children and the loose proxy, which makes the loose one row 3.
    ASSERT_EQ(table->numberOfRows(), 4);

    const int row = table->rowForItem(Item(first));
    // Taken from the table because the indentation shifts it. The light's constant counts from the
    // cell's edge, while the triangle's frame is in table coordinates.
    const double cellLeft = table->frameOfCellAtColumn(0, row).minX();
    EXPECT_DOUBLE_EQ(lightLeading(*cellFor(first))->constant(), 60 + 8 + 8 - cellLeft) << "triangle centre + 8";
    // A loose proxy's light is centred on where a triangle would be, so it starts at 68 - 8 = 60,
    // less the cell's left edge, and never closer than 4 points to that edge.
    EXPECT_DOUBLE_EQ(lightLeading(*cellFor(loose))->constant(), std::max(4.0, 60 + 8 - 8 - table->frameOfCellAtColumn(0, 3).minX()));

    auto firstRow = rowFor(first), lastRow = rowFor(last), looseRow = rowFor(loose);
    EXPECT_TRUE(firstRow->manualProxyFolderGuide());
    EXPECT_TRUE(firstRow->manualProxyGuideFirst());
    // Of the two children only the last ends the guide line, so the first row's line must continue
    // downwards.
    EXPECT_FALSE(firstRow->manualProxyGuideLast());
    EXPECT_TRUE(lastRow->manualProxyGuideLast());
    // The guide runs through the triangle's centre, 60 + 16 / 2 = 68, here without subtracting the
    // cell's left edge, because the row view draws it and not the cell.
    EXPECT_DOUBLE_EQ(firstRow->manualProxyGuideCenterX(), 68);
    EXPECT_FALSE(looseRow->manualProxyFolderGuide());

    // From here on the table reports an empty triangle frame, so there is nothing to line up with
    // and both kinds of row fall back to the minimum of 4.
    table->triangleX.reset();
    EXPECT_DOUBLE_EQ(lightLeading(*cellFor(first))->constant(), 4) << "no triangle frame";
    EXPECT_DOUBLE_EQ(lightLeading(*cellFor(loose))->constant(), 4);
}

}  // namespace

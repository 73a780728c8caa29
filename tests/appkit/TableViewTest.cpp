/*
 * Exercises table, outline and scroll views from the outside: cell reuse, row geometry, selection,
 * clicks, context menus, drops, drawing and scrollers. ListSource and TreeSource act as data
 * source and delegate at once and record what the view asks and tells them. A test fills such a
 * source, builds a view over it, acts on the view, and compares the records with the view's own
 * state. The view does not watch the source, so after the data changes a test has to reload or
 * announce the inserted rows.
 */
#include <gtest/gtest.h>

#include <map>

#include "platform/appkit/Bitmap.h"
#include "platform/appkit/ContainerViews.h"
#include "platform/appkit/OutlineView.h"
#include "platform/appkit/Window.h"
#include "platform/appkit/WindowRenderer.h"
#include "support/AppKitDriver.h"

using namespace appkit;

namespace {

// A list of strings as table data source and delegate, counting the cells it makes.
struct ListSource : TableViewDataSource, TableViewDelegate {
    // The data shown, one string per row. made counts cells created, not cells asked for, so reuse
    // shows as a number that stays put.
    std::vector<std::string> rows;
    int made = 0;
    // Holds the cells strongly, so no address is used twice and a pointer match really means the
    // same cell.
    std::vector<std::shared_ptr<View>> createdCells;
    // Optional hook for a drop's validation; while it is empty each drop is answered with Move.
    std::function<unsigned(TableView &, int &, DropOperation &)> validate;
    // -2 means no drop was offered for acceptance; -1 is left free because the table uses it for
    // "no row".
    int acceptedRow = -2;
    DropOperation acceptedOp = DropOperation::On;
    std::shared_ptr<Object> dropSource;  // the last drop's dragging source

    int numberOfRows(TableView &) override { return int(rows.size()); }
    // Asks the table for a cell to reuse first. The cast gives null both when there is none and
    // when it is of another type; then a cell is made and given the identifier under which the
    // table can find it again.
    std::shared_ptr<View> viewFor(TableView &table, TableColumn *, int row) override {
        auto cell = std::dynamic_pointer_cast<TableCellView>(table.makeViewWithIdentifier("Cell"));
        if (!cell) {
            cell = std::make_shared<TableCellView>();
            cell->setIdentifier("Cell");
            ++made;
            createdCells.push_back(cell);
        }
        // Done for reused cells too, as they still carry the value of the row they served before.
        cell->setObjectValue(rows[size_t(row)]);
        return cell;
    }
    // Row 1 is 40 points high; a negative answer leaves the other rows at the table's own row
    // height.
    double heightOfRow(TableView &, int row) override { return row == 1 ? 40 : -1; }
    // Writes one item per row, its number as text. acceptDrop relies on this when it expects a
    // single item for a one-row drag.
    std::optional<PasteboardItem> pasteboardWriterForRow(TableView &, int row) override {
        PasteboardItem item;
        item.setString(std::to_string(row), "test.row");
        return item;
    }
    // The hook gets copies of the row and operation, so writing to them changes nothing. To move
    // the target it has to call setDropRow on the table.
    unsigned validateDrop(TableView &table, DraggingInfo &info, int row, DropOperation op) override {
        int r = row;
        DropOperation o = op;
        return validate ? validate(table, r, o) : DragOperation::Move;
    }
    // Records the final target before deciding, so the record is made even when the answer is no.
    // It accepts only a pasteboard holding exactly one item.
    bool acceptDrop(TableView &, DraggingInfo &info, int row, DropOperation op) override {
        acceptedRow = row;
        acceptedOp = op;
        // The drag refers to its source weakly; the lock gives null when no source was named.
        dropSource = info.source.lock();
        return info.pasteboard && info.pasteboard->pasteboardItems().size() == 1;
    }
};

// A table without a scroll view. The reload comes last, once column, data source and delegate are
// there to answer it.
std::shared_ptr<TableView> makeTable(const std::shared_ptr<ListSource> &source) {
    auto table = std::make_shared<TableView>(Rect{0, 0, 200, 100});
    table->addTableColumn(TableColumn::make("name", 120));
    table->setDataSource(source);
    table->setDelegate(source);
    table->reloadData();
    return table;
}

// A 200-point wide table as the document of a scroll view of height, with its rows loaded.
std::shared_ptr<TableView> makeScrolledTable(const std::shared_ptr<ListSource> &source, std::shared_ptr<ScrollView> &scroll,
                                             double height = 200) {
    // scroll is an output: the caller's pointer is replaced. The table starts with no height and
    // gets it from its rows. It becomes the document before the reload, so the first load already
    // knows which rows are visible and makes cells for those.
    scroll = ScrollView::make({0, 0, 200, height});
    auto table = std::make_shared<TableView>(Rect{0, 0, 200, 0});
    table->addTableColumn(TableColumn::make("name", 150));
    table->setDataSource(source);
    table->setDelegate(source);
    scroll->setDocumentView(table);
    table->reloadData();
    return table;
}

}  // namespace

TEST(TableViewTest, ReloadReusesCellsMadeEarlierByIdentifier) {
    auto source = std::make_shared<ListSource>();
    source->rows = {"a", "b", "c"};
    auto table = makeTable(source);
    // Three rows in one column, all in view, make three cells.
    EXPECT_EQ(source->made, 3);
    auto first = table->viewAtColumn(0, 0, false);
    ASSERT_TRUE(first);
    table->reloadData();
    EXPECT_EQ(source->made, 3) << "reload must recycle the earlier cells";
    for (int r = 0; r < 3; ++r) {
        auto cell = table->viewAtColumn(0, r, false);
        // Any of the earlier cells may come back for any row, so the test looks for membership and
        // not for the same cell in the same row.
        EXPECT_NE(std::find(source->createdCells.begin(), source->createdCells.end(), cell), source->createdCells.end());
        EXPECT_EQ(table->rowForView(*cell), r);
    }
    // A recycled cell may have served another row; the value proves it was filled again.
    EXPECT_EQ(std::dynamic_pointer_cast<TableCellView>(table->viewAtColumn(0, 2, false))->objectValue().stringValue(), "c");
}

TEST(TableViewTest, RowGeometryFollowsHeightsAndSpacing) {
    auto source = std::make_shared<ListSource>();
    source->rows = {"a", "b", "c"};
    auto table = makeTable(source);
    // rowHeight 17, intercell (3, 2): rows are 19, 42 and 19 points high.
    EXPECT_EQ(table->rectOfRow(0), (Rect{0, 0, 200, 19}));
    // Each row takes its height plus the vertical spacing: 40 + 2 = 42, starting where row 0 ends
    // at 19.
    EXPECT_EQ(table->rectOfRow(1), (Rect{0, 19, 200, 42}));
    EXPECT_EQ(table->rectOfRow(2), (Rect{0, 61, 200, 19}));
    // A row owns its top edge but not its bottom one: 60.5 is still row 1, 61 is row 2, and 80,
    // the end of the last row, is no row.
    EXPECT_EQ(table->rowAtPoint({5, 60.5}), 1);
    EXPECT_EQ(table->rowAtPoint({5, 61}), 2);
    EXPECT_EQ(table->rowAtPoint({5, 80}), -1);
    // The cell sits inside the row by half the spacing: x is 3 / 2 = 1.5, y is 19 + 1 = 20, and
    // the height is 42 - 2 = 40.
    EXPECT_EQ(table->frameOfCellAtColumn(0, 1), (Rect{1.5, 20, 120, 40}));
    // The view's frame is relative to its row view, so y is 20 - 19 = 1.
    EXPECT_EQ(table->viewAtColumn(0, 1, false)->frame(), (Rect{1.5, 1, 120, 40}));
}

TEST(TableViewTest, IncrementalUpdatesAreToldApartFromReloads) {
    auto source = std::make_shared<ListSource>();
    source->rows = {"a", "b"};
    auto table = makeTable(source);
    table->selectRowIndexes({1});
    // Removes what the set-up left in the history, so only the update below is counted.
    table->clearUpdateHistory();
    int reloads = table->reloadCount();
    // The data changes before the table is told, because the table asks for the new row's cell by
    // its new index.
    source->rows.insert(source->rows.begin(), "new");
    table->beginUpdates();
    table->insertRows({0});
    table->endUpdates();
    EXPECT_EQ(table->reloadCount(), reloads);
    // The begin and end calls are recorded around the insertion, which is therefore entry 1.
    ASSERT_EQ(table->updateHistory().size(), 3u);
    EXPECT_EQ(table->updateHistory()[1].kind, TableUpdate::Kind::InsertRows);
    EXPECT_EQ(table->numberOfRows(), 3);
    // Row 1 was selected; one row inserted above it makes that row 2.
    EXPECT_EQ(table->selectedRow(), 2) << "the selection follows its row";
    // Two cells from the first load and one for the new row.
    EXPECT_EQ(source->made, 3) << "only the inserted row asks for a cell";
}

TEST(TableViewTest, ClickSelectsThroughTheDelegateAndDoubleClickRunsDoubleAction) {
    struct Picky : ListSource {
        // Refuses row 0, as a delegate does for a group heading.
        bool shouldSelectRow(TableView &, int row) override { return row != 0; }
        int changes = 0;
        void selectionDidChange(TableView &) override { ++changes; }
    };
    auto source = std::make_shared<Picky>();
    source->rows = {"header", "a", "b"};
    auto table = makeTable(source);
    int doubled = -1;
    table->setDoubleAction(Action("open:", [&](Object *) { doubled = table->clickedRow(); }));
    // The refused click leaves the selection empty and sends no change.
    table->clickRow(0);
    EXPECT_EQ(table->selectedRow(), -1);
    // Row 2, column 0, click count 2: this one call both selects the row and runs the double
    // action.
    table->clickRow(2, 0, 2);
    EXPECT_EQ(table->selectedRow(), 2);
    EXPECT_EQ(doubled, 2);
    // One change in all, from the accepted click alone.
    EXPECT_EQ(source->changes, 1);
    table->selectRowIndexes({0});  // programmatic selection does not ask
    EXPECT_EQ(table->selectedRow(), 0);
}

TEST(TableViewTest, AClickOnAPlainLabelInACellSelectsItsRowAndAnEditableFieldKeepsIt) {
    struct Labelled : ListSource {
        // Adds a text field to the base class's cell. A recycled cell already has one, so the
        // check keeps a second from being stacked on it.
        std::shared_ptr<View> viewFor(TableView &table, TableColumn *column, int row) override {
            auto cell = std::dynamic_pointer_cast<TableCellView>(ListSource::viewFor(table, column, row));
            if (!cell->textField()) {
                // Row 2 gets an editable field, the others a plain label. The kind is settled when
                // the cell is made; a reused cell would keep it.
                auto label = row == 2 ? TextField::make({0, 0, 100, 17}) : TextField::labelWithString("");
                label->setFrame({0, 0, 100, 17});
                cell->addSubview(label);
                cell->setTextField(label);
            }
            return cell;
        }
    };
    auto source = std::make_shared<Labelled>();
    source->rows = {"a", "b", "c"};
    std::shared_ptr<ScrollView> scroll;
    auto table = makeScrolledTable(source, scroll);
    auto window = Window::make({0, 0, 200, 200});
    window->setContentView(scroll);
    int clicked = -1;
    table->setAction(Action("clicked:", [&](Object *) { clicked = table->clickedRow(); }));
    auto clickOnLabel = [&](int row) {
        Rect r = table->rectOfRow(row);
        // The row's middle is found in table coordinates and converted to window space, so the
        // click also depends on the scroll view's placement.
        appkit_test::clickAt(window, table->convertPointTo({10, r.midY()}, nullptr));
    };
    clickOnLabel(1);
    EXPECT_EQ(table->selectedRow(), 1);
    EXPECT_EQ(clicked, 1);
    // An editable field takes its click for editing.
    clicked = -1;
    clickOnLabel(2);
    // The field swallowed the click: the selection is still row 1 from before, and the action did
    // not run.
    EXPECT_EQ(table->selectedRow(), 1);
    EXPECT_EQ(clicked, -1);
}

TEST(TableViewTest, CellsRealisedDuringLayoutAreLaidOutInTheSamePass) {
    struct Constrained : ListSource {
        // Gives each new cell a label held by constraints, 10 points in from both sides, so its
        // width is known only after the cell has been laid out.
        std::shared_ptr<View> viewFor(TableView &table, TableColumn *column, int row) override {
            auto cell = std::dynamic_pointer_cast<TableCellView>(ListSource::viewFor(table, column, row));
            if (!cell->textField()) {
                auto label = TextField::labelWithString("x");
                label->setTranslatesAutoresizingMaskIntoConstraints(false);
                cell->addSubview(label);
                cell->setTextField(label);
                LayoutConstraint::activate({label->leadingAnchor().constraintEqualTo(cell->leadingAnchor(), 10),
                                            label->trailingAnchor().constraintEqualTo(cell->trailingAnchor(), -10),
                                            label->centerYAnchor().constraintEqualTo(cell->centerYAnchor())});
            }
            return cell;
        }
    };
    auto source = std::make_shared<Constrained>();
    source->rows = {"a", "b"};
    std::shared_ptr<ScrollView> scroll;
    auto table = makeScrolledTable(source, scroll);
    auto window = Window::make({0, 0, 200, 200});
    window->setContentView(scroll);
    // One pass only. Cells made while it runs must have their constraints solved before it
    // returns, or the label would still have its unsolved frame.
    window->layoutIfNeeded();
    auto cell = std::dynamic_pointer_cast<TableCellView>(table->viewAtColumn(0, 0, false));
    ASSERT_TRUE(cell);
    EXPECT_EQ(cell->textField()->frame().minX(), 10);
    // 10 points off each side, whatever width the cell was given.
    EXPECT_EQ(cell->textField()->frame().width(), cell->frame().width() - 20);
}

TEST(TableViewTest, DragValidationRetargetsAsAsked) {
    auto source = std::make_shared<ListSource>();
    source->rows = {"a", "b", "c", "d"};
    auto table = makeTable(source);
    // proposed is where the drag points, retarget is where the hook moves it, answer is the
    // operation the hook returns, and accepted is the expected outcome.
    struct Case {
        int proposedRow;
        DropOperation proposedOp;
        int retargetRow;
        DropOperation retargetOp;
        unsigned answer;
        bool accepted;
    } cases[] = {
        {2, DropOperation::On, 2, DropOperation::Above, DragOperation::Move, true},    // "on" turned into "above"
        {3, DropOperation::Above, 4, DropOperation::Above, DragOperation::Move, true}, // moved to the end
        {1, DropOperation::Above, 1, DropOperation::Above, DragOperation::None, false}, // refused: no accept
    };
    for (auto &c : cases) {
        // Cleared for each case, so a refused drop is seen as -2 and not as the row of the case
        // before.
        source->acceptedRow = -2;
        // The hook refers to the current case, so it is set again on each turn and only used
        // within the drag below.
        source->validate = [&](TableView &t, int &, DropOperation &) {
            t.setDropRow(c.retargetRow, c.retargetOp);
            return c.answer;
        };
        auto result = appkit_test::dragRow(*table, 0, c.proposedRow, c.proposedOp);
        // The result names the retargeted row even when the drop is refused.
        EXPECT_EQ(result.row, c.retargetRow);
        EXPECT_EQ(result.dropOperation, c.retargetOp);
        EXPECT_EQ(result.accepted, c.accepted);
        // On acceptance the source hears the retargeted row, not the proposed one; after a refusal
        // it is not asked at all.
        EXPECT_EQ(source->acceptedRow, c.accepted ? c.retargetRow : -2);
    }
}

TEST(TableViewTest, ARowDragComesFromItsTableAndADroppedPasteboardFromElsewhere) {
    auto source = std::make_shared<ListSource>();
    source->rows = {"a", "b", "c"};
    auto table = makeTable(source);
    ASSERT_TRUE(appkit_test::dragRow(*table, 0, 2).accepted);
    EXPECT_EQ(source->dropSource, table);
    auto pasteboard = Pasteboard::withUniqueName();
    // Same type and a single item, like a dragged row, so the source accepts it and the two drops
    // differ only in their origin.
    pasteboard->setString("1", "test.row");
    ASSERT_TRUE(table->dropPasteboard(pasteboard, 1, DropOperation::Above).accepted);
    // The first drop had stored the table here, so null shows that the second drop overwrote it
    // with no source.
    EXPECT_EQ(source->dropSource, nullptr);
}

namespace {

// One entry of the tree. folder is kept apart from children so that an empty folder can still be
// expandable.
struct Node {
    std::string name;
    std::vector<std::shared_ptr<Node>> children;
    bool folder = false;
};

// Serves a tree of nodes. An Item carries a node, and the empty Item stands for the root, whose
// children are roots. Proposed and accepted targets are kept apart, so a test can see what
// retargeting changed between them.
struct TreeSource : OutlineViewDataSource, OutlineViewDelegate {
    std::vector<std::shared_ptr<Node>> roots;
    std::vector<std::string> expanded;
    Item proposedItem;
    // -5 marks that nothing has been proposed yet.
    int proposedIndex = -5;
    // Runs during validation and may move the target with setDropItem; empty leaves the proposal
    // as it is.
    std::function<void(OutlineView &)> retarget;
    Item acceptedItem;
    int acceptedIndex = -5;
    // The source each validation and acceptance was told (expired: none).
    std::vector<std::weak_ptr<Object>> sources;

    // The root item has no node, so the cast gives null and the top-level list is returned. The
    // result refers to the stored list and is valid only while that list exists.
    const std::vector<std::shared_ptr<Node>> &kids(const Item &item) {
        auto n = item.as<Node>();
        return n ? n->children : roots;
    }
    int numberOfChildren(OutlineView &, const Item &item) override { return int(kids(item).size()); }
    // Does no range check: the index must be below numberOfChildren for the same item.
    Item child(OutlineView &, int index, const Item &item) override { return kids(item)[size_t(index)]; }
    // Needs an item that carries a node; the root would give a null pointer here.
    bool isItemExpandable(OutlineView &, const Item &item) override { return item.as<Node>()->folder; }
    std::shared_ptr<View> viewFor(OutlineView &o, TableColumn *, const Item &) override {
        auto v = o.makeViewWithIdentifier("Cell");
        if (!v) {
            v = std::make_shared<TableCellView>();
            v->setIdentifier("Cell");
        }
        return v;
    }
    void itemDidExpand(OutlineView &, const Item &item) override { expanded.push_back(item.as<Node>()->name); }
    std::optional<PasteboardItem> pasteboardWriterForItem(OutlineView &, const Item &item) override {
        PasteboardItem p;
        p.setString(item.as<Node>()->name, "test.node");
        return p;
    }
    // Records the proposal before the hook runs, so proposedItem and proposedIndex hold what the
    // view itself worked out.
    unsigned validateDrop(OutlineView &o, DraggingInfo &info, const Item &item, int index) override {
        sources.push_back(info.source);
        proposedItem = item;
        proposedIndex = index;
        if (retarget) retarget(o);
        return DragOperation::Move;
    }
    bool acceptDrop(OutlineView &, DraggingInfo &info, const Item &item, int index) override {
        sources.push_back(info.source);
        acceptedItem = item;
        acceptedIndex = index;
        return true;
    }
};

// Builds a node that is a folder when asked for or when it has children. The test reads
// n->children because the parameter has already been moved from.
std::shared_ptr<Node> node(const std::string &name, std::vector<std::shared_ptr<Node>> children = {}, bool folder = false) {
    auto n = std::make_shared<Node>();
    n->name = name;
    n->children = std::move(children);
    n->folder = folder || !n->children.empty();
    return n;
}

}  // namespace

TEST(OutlineViewTest, NestedTreeRowsIndentationAndTriangles) {
    auto source = std::make_shared<TreeSource>();
    auto leaf1 = node("leaf1"), leaf2 = node("leaf2"), deep = node("deep");
    auto inner = node("inner", {deep});
    auto folder = node("folder", {leaf1, inner});
    auto empty = node("empty", {}, true);
    source->roots = {folder, leaf2, empty};
    auto outline = std::make_shared<OutlineView>(Rect{0, 0, 300, 200});
    outline->addTableColumn(TableColumn::make("main", 200));
    outline->setDataSource(source);
    outline->setDelegate(source);
    outline->reloadData();
    // Everything starts closed, so only the three top-level nodes have rows.
    EXPECT_EQ(outline->numberOfRows(), 3);
    // The outer folder is opened first; until then inner has no row of its own.
    outline->expandItem(folder);
    outline->expandItem(inner);
    // folder, leaf1, inner, deep, leaf2, empty
    ASSERT_EQ(outline->numberOfRows(), 6);
    EXPECT_EQ(outline->itemAtRow(3), Item(deep));
    // Levels count from 0 at the top: folder 0, inner 1, deep 2.
    EXPECT_EQ(outline->levelForRow(3), 2);
    EXPECT_EQ(outline->parentForItem(deep), Item(inner));
    EXPECT_EQ(outline->rowForItem(leaf2), 4);
    // The index is among the siblings under folder, not a row number: leaf1 is 0 and inner is 1.
    EXPECT_EQ(outline->childIndexForItem(inner), 1);
    EXPECT_EQ(source->expanded, (std::vector<std::string>{"folder", "inner"}));

    // Rows are 19 high (17 + 2); the outline column starts at 1.5 (half the 3-point spacing).
    struct Case {
        // A leaf's triangle is the empty rectangle. Each level adds 16 and the triangle takes
        // another 16, so inner at level 1 has its triangle at 17.5 and its cell at 33.5. The
        // cell's right edge stays at 1.5 + 200 = 201.5, which leaves 168 for its width. Row 2
        // starts at 38, and half the 2-point spacing puts the cell at 39.
        int row;
        Rect triangle, cell;
    } cases[] = {
        {0, {1.5, 1, 16, 17}, {17.5, 1, 184, 17}},
        {1, {}, {33.5, 20, 168, 17}},
        {2, {17.5, 39, 16, 17}, {33.5, 39, 168, 17}},
        {3, {}, {49.5, 58, 152, 17}},
        {5, {1.5, 96, 16, 17}, {17.5, 96, 184, 17}},
    };
    for (auto &c : cases) {
        EXPECT_EQ(outline->frameOfOutlineCellAtRow(c.row), c.triangle) << "row " << c.row;
        EXPECT_EQ(outline->frameOfCellAtColumn(0, c.row), c.cell) << "row " << c.row;
    }

    // A click on a triangle collapses; the selection of a hidden row goes away.
    outline->selectRowIndexes({3});
    auto window = Window::make({0, 0, 300, 200});
    auto content = View::make();
    // A flipped content view counts from the top, so the outline's rows keep the same distances
    // from the window's top edge.
    content->setFlipped(true);
    window->setContentView(content);
    content->addSubview(outline);
    // x 20 lies within inner's triangle, which runs from 17.5 to 33.5.
    appkit_test::clickAt(window, {20, 200 - 45});  // the window is unflipped; row 2 is 39..58 from the top
    EXPECT_FALSE(outline->isItemExpanded(inner));
    EXPECT_EQ(outline->numberOfRows(), 5);
    // The selected row 3 was deep, which is hidden by the collapse; the selection must not pass to
    // leaf2, now in that row.
    EXPECT_EQ(outline->selectedRow(), -1);
}

TEST(OutlineViewTest, DropTargetsAreItemsAndChildIndexesAndCanBeRetargeted) {
    auto source = std::make_shared<TreeSource>();
    auto a = node("a"), b = node("b"), c = node("c");
    auto folder = node("folder", {a, b});
    source->roots = {folder, c};
    auto outline = std::make_shared<OutlineView>(Rect{0, 0, 300, 200});
    outline->addTableColumn(TableColumn::make("main", 200));
    outline->setDataSource(source);
    outline->setDelegate(source);
    outline->reloadData();
    // The rows are now folder, a, b and c, numbered 0 to 3.
    outline->expandItem(folder);

    // Dropping above row "b" proposes (folder, 1); the delegate retargets onto the folder itself.
    source->retarget = [&](OutlineView &o) { o.setDropItem(folder, kOutlineViewDropOnItemIndex); };
    auto r = outline->dragRows({outline->rowForItem(c)}, outline->rowForItem(b), DropOperation::Above);
    EXPECT_EQ(source->proposedItem, Item(folder));
    // Row b is the folder's second child, so the gap above it is child index 1.
    EXPECT_EQ(source->proposedIndex, 1);
    EXPECT_EQ(source->acceptedItem, Item(folder));
    EXPECT_EQ(source->acceptedIndex, kOutlineViewDropOnItemIndex);
    EXPECT_TRUE(r.accepted);
    // The result is given in rows: a drop on the folder is row 0 with the On operation.
    EXPECT_EQ(r.row, outline->rowForItem(folder));
    EXPECT_EQ(r.dropOperation, DropOperation::On);

    // Item-based proposal at the end of the root, no retarget.
    source->retarget = nullptr;
    // The empty item is the root, and index 2 is past its last child, so the matching row is one
    // past the end.
    r = outline->dragItems({a}, Item{}, 2);
    EXPECT_EQ(source->proposedItem, Item{});
    EXPECT_EQ(source->proposedIndex, 2);
    EXPECT_EQ(r.row, outline->numberOfRows());
    EXPECT_TRUE(r.accepted);

    // Rows dragged within the outline name it as their source; a pasteboard from elsewhere none.
    ASSERT_EQ(source->sources.size(), 4u);
    for (auto &told : source->sources) EXPECT_EQ(told.lock(), outline);
    source->sources.clear();
    auto pb = Pasteboard::withName("other-drag");
    // A named pasteboard may already hold data, so it is emptied before the item is written.
    pb->clearContents();
    pb->setString("x", "test.node");
    r = outline->dropPasteboard(pb, 0, DropOperation::Above);
    ASSERT_EQ(source->sources.size(), 2u);
    // A weak pointer that never had an object also counts as expired, which is how "no source"
    // looks.
    EXPECT_TRUE(source->sources[0].expired());
    EXPECT_TRUE(source->sources[1].expired());
}

TEST(ScrollViewTest, OnlyVisibleRowsHaveViewsAndScrollingRealisesMore) {
    auto source = std::make_shared<ListSource>();
    for (int i = 0; i < 50; ++i) source->rows.push_back("row" + std::to_string(i));
    std::shared_ptr<ScrollView> scroll;
    auto table = makeScrolledTable(source, scroll, 95);
    // Fifty rows of 19 plus the 23 by which row 1 is taller give 973. The height covers all the
    // rows, though few of them have views.
    EXPECT_EQ(table->frame().height(), 50 * 19 + 23);  // row 1 is 42 high
    EXPECT_TRUE(table->viewAtColumn(0, 0, false));
    // Row 30 starts at 30 * 19 + 23 = 593, far below the 95 points in view. Passing false asks
    // only for a view that exists.
    EXPECT_FALSE(table->viewAtColumn(0, 30, false));
    table->scrollRowToVisible(30);
    EXPECT_TRUE(table->viewAtColumn(0, 30, false));
    EXPECT_FALSE(table->viewAtColumn(0, 0, false));
    // With the edge rows cut, 95 points show at most six rows of 19, so two screenfuls need no
    // more than twelve cells.
    EXPECT_LE(source->made, 12) << "cells scrolled away are reused";
}

namespace {

TEST(TableViewTest, AClickOnACellsLabelSelectsAndDoubleClicksTheRow) {
    appkit_test::AppKitScope scope;
    auto source = std::make_shared<ListSource>();
    source->rows = {"one", "two"};
    struct Labelled : ListSource {
        // Puts a label over each cell once, so the mouse meets the label and not the cell or the
        // table.
        std::shared_ptr<View> viewFor(TableView &table, TableColumn *column, int row) override {
            auto cell = std::dynamic_pointer_cast<TableCellView>(ListSource::viewFor(table, column, row));
            if (!cell->textField()) {
                auto label = TextField::labelWithString(rows[size_t(row)]);
                label->setFrame({0, 0, 100, 17});
                cell->addSubview(label);
                cell->setTextField(label);
            }
            return cell;
        }
    };
    auto labelled = std::make_shared<Labelled>();
    labelled->rows = source->rows;
    auto window = Window::make({0, 0, 200, 200});
    auto table = std::make_shared<TableView>(Rect{0, 0, 200, 200});
    table->addTableColumn(TableColumn::make("c", 200));
    table->setDataSource(labelled);
    table->setDelegate(labelled);
    window->setContentView(table);
    table->reloadData();
    table->tile();
    int doubled = -1;
    table->setDoubleAction(Action("open:", [&](Object *) { doubled = table->clickedRow(); }));
    // Passing true has the view made if the row has none yet, so the result can be used directly.
    auto label = std::dynamic_pointer_cast<TableCellView>(table->viewAtColumn(0, 1, true))->textField();
    const Point p = label->convertPointTo({5, 5}, nullptr);
    // Makes sure the click really lands on the label; otherwise the checks below would pass
    // without testing it.
    ASSERT_EQ(window->contentView()->hitTest(p), label);
    // Takes the focus away first, so finding it on the table later proves that the click put it
    // there.
    window->makeFirstResponder(nullptr);
    appkit_test::clickAt(window, p, 1);
    EXPECT_EQ(table->selectedRowIndexes(), IndexSet{1});
    EXPECT_EQ(window->firstResponder(), table) << "the click gives the table the keyboard focus";
    appkit_test::clickAt(window, p, 2);
    EXPECT_EQ(doubled, 1);
    // An editable field keeps its clicks.
    label->setEditable(true);
    table->deselectAll();
    appkit_test::clickAt(window, p, 1);
    EXPECT_TRUE(table->selectedRowIndexes().empty());
}

}  // namespace

TEST(OutlineViewTest, ReloadingOneItemRemakesOnlyItsRowUnlessItsHeightChanges) {
    // Logs the name of each item whose view is asked for, and gives one chosen node a height that
    // the test can change between reloads.
    struct Source : TreeSource {
        std::vector<std::string> asked;
        double tallHeight = 17;
        std::shared_ptr<Node> tall;
        std::shared_ptr<View> viewFor(OutlineView &o, TableColumn *c, const Item &item) override {
            asked.push_back(item.as<Node>()->name);
            return TreeSource::viewFor(o, c, item);
        }
        double heightOfRowByItem(OutlineView &, const Item &item) override { return item.as<Node>() == tall ? tallHeight : 17; }
    };
    auto source = std::make_shared<Source>();
    auto a = node("a"), b = node("b"), c = node("c");
    source->roots = {a, b, c};
    source->tall = a;
    auto outline = std::make_shared<OutlineView>(Rect{0, 0, 300, 200});
    outline->addTableColumn(TableColumn::make("main", 200));
    outline->setDataSource(source);
    outline->setDelegate(source);
    outline->reloadData();
    // Kept to compare by pointer later: a row that is not rebuilt must return the very same view.
    auto rowB = outline->rowViewAtRow(1, false), rowC = outline->rowViewAtRow(2, false);
    ASSERT_TRUE(rowB && rowC);
    // Forgets the requests of the full reload, so the log shows those of the single item alone.
    source->asked.clear();
    outline->reloadItem(b);
    EXPECT_EQ(source->asked, (std::vector<std::string>{"b"}));
    EXPECT_EQ(outline->rowViewAtRow(2, false), rowC) << "the other rows keep their views";
    ASSERT_TRUE(outline->rowViewAtRow(1, false));
    // The new row view must also be placed; a view left at its default frame would cover the first
    // row.
    EXPECT_EQ(outline->rowViewAtRow(1, false)->frame(), outline->rectOfRow(1));

    // A row that grows moves the rows below it.
    double cTop = outline->rectOfRow(2).minY();
    source->tallHeight = 40;
    outline->reloadItem(a);
    // Row a grows from 17 to 40, so row c starts 23 points lower.
    EXPECT_EQ(outline->rectOfRow(2).minY(), cTop + 23);
    // Row c's view has to move along with its geometry, though its own item was not reloaded.
    EXPECT_EQ(outline->rowViewAtRow(2, false)->frame(), outline->rectOfRow(2));
}

TEST(TableViewTest, ARightClickSetsTheClickedRowWhileTheContextMenuUpdatesAndRuns) {
    appkit_test::AppKitScope scope;
    // Notes the clicked row and column at the moment the menu asks for its update. The table
    // pointer is used unchecked, so it has to be set before the menu opens.
    struct Recorder : MenuDelegate {
        TableView *table = nullptr;
        std::vector<std::pair<int, int>> seen;
        void menuNeedsUpdate(Menu &) override { seen.emplace_back(table->clickedRow(), table->clickedColumn()); }
    };
    auto source = std::make_shared<ListSource>();
    source->rows = {"a", "b", "c"};
    auto table = makeTable(source);
    auto window = Window::make({0, 0, 200, 200});
    window->setContentView(View::make({0, 0, 200, 200}));
    window->contentView()->addSubview(table);
    auto recorder = std::make_shared<Recorder>();
    recorder->table = table.get();
    auto menu = Menu::make("");
    menu->setDelegate(recorder);
    // -2 tells an action that never ran from one that ran with no clicked row, which would give
    // -1.
    int ranOn = -2;
    menu->addItemWithTitle("Pick", Action("pick:", [&](Object *) { ranOn = table->clickedRow(); }));
    table->setMenu(menu);

    ASSERT_TRUE(appkit_test::rightClickRowAndPick(*table, 1, *scope.responder, "Pick"));
    // Exactly one update, made when row 1 and column 0 were already known, so a delegate can build
    // the menu for that row.
    EXPECT_EQ(recorder->seen, (std::vector<std::pair<int, int>>{{1, 0}}));
    // The clicked row must still be set when the chosen item's action runs, not only while the
    // menu opens.
    EXPECT_EQ(ranOn, 1);
    EXPECT_EQ(table->clickedRow(), -1) << "cleared once the menu closed";
    EXPECT_EQ(table->clickedColumn(), -1);
}

TEST(OutlineViewTest, ADragShowsItsTargetAtTheItemsLevelAndExpandableRowsDrawTheirTriangles) {
    auto source = std::make_shared<TreeSource>();
    auto a = node("a"), b = node("b"), c = node("c");
    auto folder = node("folder", {a, b});
    source->roots = {folder, c};
    auto outline = std::make_shared<OutlineView>(Rect{0, 0, 300, 200});
    outline->addTableColumn(TableColumn::make("main", 200));
    outline->setDataSource(source);
    outline->setDelegate(source);
    // Lets the outline take drags of this type; the pasteboard below carries the same one.
    outline->registerForDraggedTypes({"test.node"});
    auto window = Window::make({0, 0, 300, 200});
    auto content = View::make();
    content->setFlipped(true);
    window->setContentView(content);
    content->addSubview(outline);
    outline->reloadData();
    auto pb = Pasteboard::withName("feedback-drag");
    pb->clearContents();
    pb->setString("x", "test.node");
    DraggingInfo info;
    info.pasteboard = pb;
    // The point is 10 below the top of the 200-point window, over row 0, and stays there for each
    // case. Feedback on rows 2 to 4 can therefore only come from the target set by the data
    // source.
    info.draggingLocation = {50, 190};

    // The target the data source settles on decides; between rows the line starts where a row
    // of the target's children starts (1.5 column inset, 16 per level, 16 for the triangle).
    using Feedback = TableView::DropFeedback;
    struct Case {
        // With the folder open the rows are folder, a, b and c. Child index 1 is the gap above b,
        // row 2, and index 2 the gap after b, row 3; the end of the top level is row 4. A child's
        // line starts at 1.5 + 16 + 16 = 33.5, a top-level one at 17.5. A closed folder has no gap
        // to show, so a drop into it marks the folder's own row.
        const char *what;
        bool expanded;
        Item item;
        int index;
        std::optional<Feedback> shown;
    } cases[] = {
        {"on the folder", false, Item(folder), kOutlineViewDropOnItemIndex, Feedback{DropOperation::On, 0, 0}},
        {"into the closed folder", false, Item(folder), 2, Feedback{DropOperation::On, 0, 0}},
        {"between the open folder's children", true, Item(folder), 1, Feedback{DropOperation::Above, 2, 33.5}},
        {"at the end of the open folder", true, Item(folder), 2, Feedback{DropOperation::Above, 3, 33.5}},
        {"at the end of the top level", true, Item{}, 2, Feedback{DropOperation::Above, 4, 17.5}},
    };
    for (auto &k : cases) {
        // Sets the state outright for each case, so none depends on the one before.
        k.expanded ? outline->expandItem(folder) : outline->collapseItem(folder);
        source->retarget = [&](OutlineView &o) { o.setDropItem(k.item, k.index); };
        EXPECT_EQ(outline->draggingUpdated(info), DragOperation::Move) << k.what;
        EXPECT_EQ(outline->dropFeedback(), k.shown) << k.what;
    }
    outline->draggingExited(&info);
    // Leaving the view must remove the mark, as no drop follows to clear it.
    EXPECT_FALSE(outline->dropFeedback());

    // The open folder's triangle is drawn in its outline cell; a leaf has none.
    auto bitmap = renderViewToBitmap(*outline);
    ASSERT_TRUE(bitmap);
    // Counts the pixels in a rectangle whose low byte is below 0xB0, dark enough to count as
    // drawn. The right and bottom edges are left out, so neighbouring rectangles share no pixel.
    auto inked = [&](const Rect &r) {
        int n = 0;
        for (int y = int(r.minY()); y < int(r.maxY()); ++y)
            for (int x = int(r.minX()); x < int(r.maxX()); ++x) n += (bitmap->pixel(x, y) & 0xFF) < 0xB0;
        return n;
    };
    EXPECT_GT(inked(outline->frameOfOutlineCellAtRow(0)), 10);
    // A leaf's own outline cell is empty and would count no pixels at all, so the folder's
    // rectangle is moved down to row 3, where a triangle for c would be. The last case left the
    // folder open, which makes c row 3.
    Rect leafSpot = outline->frameOfOutlineCellAtRow(0);
    leafSpot.origin.y = outline->rectOfRow(3).minY() + 1;
    EXPECT_EQ(inked(leafSpot), 0) << "the leaf c has no triangle";
}

// A table with the keyboard focus of the key window shows a focus ring round its scroll view (the
// header, the rows and the scrollers), as a focused field does; without the focus, or with no
// ring wanted, there is none.
TEST(TableViewTest, ATableWithTheKeyboardFocusShowsAFocusRing) {
    appkit_test::AppKitScope scope;
    auto source = std::make_shared<ListSource>();
    // Twelve rows are 251 points high, more than the 120 in view, so the table can be scrolled
    // below.
    source->rows = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"};
    std::shared_ptr<ScrollView> scroll;
    auto table = makeScrolledTable(source, scroll, 120);
    auto field = TextField::make({0, 160, 200, 22});
    auto content = View::make({0, 0, 200, 200});
    content->addSubview(scroll);
    content->addSubview(field);
    auto window = Window::make({0, 0, 200, 200});
    window->setContentView(content);
    window->makeKeyAndOrderFront();
    // The ring is recognised by its text in the recorded drawing: the scroll view's bounds, 1
    // point in on each side. That text must not change when the content scrolls.
    const std::string ring = "stroke rect " + toString(scroll->bounds().insetBy(1, 1));
    // Draws the scroll view and its subviews afresh on each call, so each check sees the present
    // focus and ring type.
    auto drawn = [&] {
        RecordingGraphicsContext ctx;
        drawViewHierarchy(*scroll, ctx);
        return ctx.dump();
    };
    ASSERT_TRUE(window->makeFirstResponder(table));
    EXPECT_NE(drawn().find(ring), std::string::npos) << ring << "\n" << drawn();
    scroll->contentView()->scrollToPoint({0, 60});
    EXPECT_NE(drawn().find(ring), std::string::npos) << "scrolled, the ring stays round the scroll view";
    table->setFocusRingType(FocusRingType::None);
    EXPECT_EQ(drawn().find(ring), std::string::npos);
    // Turned back on, so that a missing ring below can only be due to the focus having moved.
    table->setFocusRingType(FocusRingType::Default);
    ASSERT_TRUE(window->makeFirstResponder(field));
    EXPECT_EQ(drawn().find(ring), std::string::npos) << "the field has the focus";
}

// A last column that only fills the room the others leave (no title, sized by the table alone)
// makes no horizontal scroller while the other columns fit: in a view narrower than all columns
// with it at its least width, it ends at the view's edge. A column the user sizes, or columns
// that do not fit, still scroll.
TEST(TableViewTest, AFillerColumnBeyondTheEdgeMakesNoHorizontalScroller) {
    auto source = std::make_shared<ListSource>();
    source->rows = {"a", "b"};
    std::shared_ptr<ScrollView> scroll;
    auto table = makeScrolledTable(source, scroll);
    table->addTableColumn(TableColumn::make("size", 100));
    // The filler may take part in automatic sizing only. It starts at its least width, 24, and so
    // cannot be squeezed to make the columns fit.
    auto filler = TableColumn::make("filler", 24);
    filler->setMinWidth(24);
    filler->setResizingMask(ColumnResizing::Autoresizing);
    table->addTableColumn(filler);
    table->setColumnAutoresizingStyle(TableViewColumnAutoresizingStyle::LastColumnOnly);
    scroll->setScrollerStyle(ScrollerStyle::Overlay);
    scroll->setHasHorizontalScroller(true);
    scroll->setAutohidesScrollers(true);
    // The table lays out its columns for the new width first; then the scroll view decides from
    // the table's width whether a scroller is needed.
    const auto fitAt = [&](double width) {
        scroll->setFrame({0, 0, width, 200});
        table->tile();
        scroll->tile();
    };
    const struct {
        // With 3 points of spacing each, the first two columns need 153 + 103 = 256 and the filler
        // 27 more, 283 in all. So 300 holds everything, 260 cuts only the filler, and 240 cuts the
        // size column. At 260, a title or user sizing makes the last column count as content, and
        // the view scrolls.
        double width;
        const char *title;
        unsigned resizing;
        bool scrolls;
    } cases[] = {
        {300, "", ColumnResizing::Autoresizing, false},  // all fit, the filler takes the slack
        {260, "", ColumnResizing::Autoresizing, false},  // 250 of columns fit, the filler is cut
        {240, "", ColumnResizing::Autoresizing, true},   // the size column is cut: it scrolls
        {260, "Notes", ColumnResizing::Autoresizing, true},
        {260, "", ColumnResizing::Autoresizing | ColumnResizing::User, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " \"" + c.title + "\" " + std::to_string(c.resizing));
        filler->setTitle(c.title);
        filler->setResizingMask(c.resizing);
        // Starts again from the least width, because an earlier case may have stretched the
        // filler.
        filler->setWidth(24);
        fitAt(c.width);
        EXPECT_EQ(!scroll->horizontalScroller()->isHidden(), c.scrolls);
        // Where nothing scrolls, the table must not reach past the view either; half a point
        // allows for rounding.
        if (!c.scrolls) { EXPECT_LE(table->frame().width(), scroll->contentSize().width + 0.5); }
    }
}

namespace {
// A table of 20 rows and a 150-point column in a scroll view with overlay scrollers both ways.
std::shared_ptr<TableView> makeOverlayScrolledTable(std::shared_ptr<ListSource> &source, std::shared_ptr<ScrollView> &scroll,
                                                    bool autohides) {
    // Both source and scroll are outputs that replace the caller's pointers. Twenty rows are 403
    // points high in a 200-point view, so the table scrolls vertically in any case.
    source = std::make_shared<ListSource>();
    for (int i = 0; i < 20; ++i) source->rows.push_back("row " + std::to_string(i));
    auto table = makeScrolledTable(source, scroll, 200);
    scroll->setScrollerStyle(ScrollerStyle::Overlay);
    scroll->setHasVerticalScroller(true);
    scroll->setHasHorizontalScroller(true);
    scroll->setAutohidesScrollers(autohides);
    return table;
}
}  // namespace

// A table whose columns fit its scroll view shows no horizontal scroller, also after the view
// was wider for a while; when they do not fit, an overlay scroller along the bottom leaves the
// last row room to scroll out from under it.
// An overlay scroller does so whether or not the scroll view hides its scrollers.
TEST(TableViewTest, TheHorizontalScrollerShowsOnlyForColumnsThatDoNotFitAndCoversNoRow) {
    for (bool autohides : {true, false}) {
        SCOPED_TRACE(autohides ? "autohiding" : "not autohiding");
        std::shared_ptr<ListSource> source;
        std::shared_ptr<ScrollView> scroll;
        auto table = makeOverlayScrolledTable(source, scroll, autohides);
        // Wide first, then narrow: a table that kept the 400 points it was given would seem too
        // wide for the 200-point view.
        scroll->setFrame({0, 0, 400, 200});
        table->tile();
        scroll->setFrame({0, 0, 200, 200});
        table->tile();
        scroll->tile();
        EXPECT_LE(table->frame().width(), scroll->contentSize().width + 0.5);
        EXPECT_TRUE(scroll->horizontalScroller()->isHidden()) << "the 150-point column fits";

        // Columns wider than the view: the last row, scrolled to, shows above the scroller.
        table->tableColumns()[0]->setWidth(500);
        table->tile();
        scroll->tile();
        // The table is laid out again because the scroll view's own layout settles the scroller,
        // and the room below the last row depends on it.
        table->tile();
        ASSERT_FALSE(scroll->horizontalScroller()->isHidden());
        const int last = table->numberOfRows() - 1;
        table->scrollRowToVisible(last);
        const Rect visible = table->visibleRect();
        const double scroller = Scroller::scrollerWidth(ScrollerStyle::Overlay);
        const Rect row = table->rectOfRow(last);
        // Top-down rows: the part of the visible rect the scroller does not cover.
        EXPECT_LE(row.maxY(), visible.maxY() - scroller + 0.5) << "row " << row.minY() << "-" << row.maxY() << " visible to " << visible.maxY();
    }
}

// The room below the last row is there whenever the columns are wider than the view, also while
// the scroller is hidden (a hover scroll view hides it while nobody scrolls and shows it again,
// over the last row, when the pointer comes).
TEST(TableViewTest, RowsFittedWhileTheOverlayScrollerIsHiddenStillLeaveItRoom) {
    std::shared_ptr<ListSource> source;
    std::shared_ptr<ScrollView> scroll;
    auto table = makeOverlayScrolledTable(source, scroll, true);
    scroll->setFrame({0, 0, 200, 200});
    table->tableColumns()[0]->setWidth(500);
    table->tile();
    scroll->tile();
    // Hidden by hand, as a hover scroll view would do it, although the 500-point column still does
    // not fit.
    scroll->horizontalScroller()->setHidden(true);
    // The extra row makes the reload work out the table's height anew while the scroller is
    // hidden; a height based on its visibility would leave out the room.
    source->rows.push_back("row 20");
    table->reloadData();
    const int last = table->numberOfRows() - 1;
    table->scrollRowToVisible(last);
    scroll->horizontalScroller()->setHidden(false);  // the pointer comes, as in a hover scroll view
    scroll->tile();
    const double scroller = Scroller::scrollerWidth(ScrollerStyle::Overlay);
    // Exactly one scroller width is added below the last row: the 21 rows end at 21 * 19 + 23 =
    // 422, and the table's height is that plus the scroller.
    EXPECT_DOUBLE_EQ(table->frame().height(), table->rectOfRow(last).maxY() + scroller);
    // The row was scrolled to while the scroller was hidden, and must already be clear of it when
    // it appears.
    EXPECT_LE(table->rectOfRow(last).maxY(), table->visibleRect().maxY() - scroller + 0.5);
}

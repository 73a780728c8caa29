/*
 * Shows a tree as table rows by flattening its open part into rows_, whose index is the row number
 * that the table's hooks pass in. The open items are kept apart in expanded_, so an item inside a
 * closed parent keeps its state. Structural changes go through rebuildRows, which asks the data
 * source again and carries row views and selection over by item identity. Drops are translated
 * between table rows and pairs of item and child index, and the pair found in validation is the
 * one handed over on acceptance. Data source and delegate are held weakly, so they are locked for
 * each use.
 */
#include "platform/appkit/OutlineView.h"

#include <algorithm>
#include <map>

#include "platform/foundation/NotificationCenter.h"

namespace appkit {

std::shared_ptr<TableColumn> OutlineView::outlineTableColumn() const {
    // The chosen column is held weakly: once it is gone, the first column takes over again.
    if (auto c = outlineColumn_.lock()) return c;
    return tableColumns().empty() ? nullptr : tableColumns().front();
}

void OutlineView::setOutlineTableColumn(std::shared_ptr<TableColumn> column) {
    outlineColumn_ = column;
    propertyDidChange("outlineTableColumn");
    tile();
}

// Appends rows in pre-order, so an item's shown descendants follow it directly; dropTargetToRow
// relies on this. With A open over A1 and A2, and B closed, the rows are A (level 0), A1 (1), A2
// (1), B (0).
void OutlineView::flatten(const Item &parent, int level, std::vector<Row> &out) {
    auto ds = outlineDataSource();
    if (!ds) return;
    int n = ds->numberOfChildren(*this, parent);
    for (int i = 0; i < n; ++i) {
        Item child = ds->child(*this, i, parent);
        bool expandable = ds->isItemExpandable(*this, child);
        out.push_back({child, parent, level, expandable});
        if (expandable && expanded_.count(child)) flatten(child, level + 1, out);
    }
}

int OutlineView::queryNumberOfRows() {
    // Counting refills rows_, so the count has to be asked for before the row queries that look
    // items up by row.
    rows_.clear();
    flatten(Item{}, 0, rows_);
    return int(rows_.size());
}

void OutlineView::reloadData() {
    // Until this is set, expanding, collapsing, inserting, removing and moving do not build rows.
    loaded_ = true;
    TableView::reloadData();
}

// Selection and slots are tied to old row numbers, so both are noted by item before rows_ is
// replaced. If B is selected at row 1 below A and A opens with two children, B is found again at
// row 3 and the selection becomes {3}.
void OutlineView::rebuildRows(bool keepSlots) {
    std::map<Item, Slot> kept;
    std::set<Item> selectedItems;
    for (int r : selectedRowIndexes())
        if (r < int(rows_.size())) selectedItems.insert(rows_[size_t(r)].item);
    for (size_t i = 0; i < rows_.size() && i < slots_.size(); ++i) {
        if (keepSlots && slots_[i].rowView)
            kept[rows_[i].item] = slots_[i];
        else
            recycleSlot(slots_[i], int(i));
    }
    std::vector<Row> fresh;
    flatten(Item{}, 0, fresh);
    std::set<Item> present;
    for (auto &r : fresh) present.insert(r.item);
    // Items that are no longer shown have no row number, so their slots are recycled with -1.
    for (auto &[item, slot] : kept)
        if (!present.count(item)) recycleSlot(slot, -1);
    // queryHeightOfRow looks items up in rows_, so the new rows must be in place before the
    // heights are asked for.
    rows_ = std::move(fresh);
    slots_.assign(rows_.size(), {});
    heights_.assign(rows_.size(), 0);
    IndexSet selection;
    for (size_t i = 0; i < rows_.size(); ++i) {
        auto it = kept.find(rows_[i].item);
        if (it != kept.end() && it->second.rowView) slots_[i] = it->second;
        heights_[i] = queryHeightOfRow(int(i));
        if (selectedItems.count(rows_[i].item)) selection.insert(int(i));
    }
    // The counts differ when a selected item has lost its row, for example inside a folder that
    // was closed. Rows that only changed their number are not reported.
    bool selectionLost = selection.size() != selectedItems.size();
    setSelectionSilently(selection);
    updateRowSelectionFlags();
    recomputeOffsets();
    if (updateDepth_ == 0) tile();
    if (selectionLost) tellSelectionDidChange();
}

void OutlineView::reloadItem(const Item &item, bool reloadChildren) {
    record(TableUpdate::of(TableUpdate::Kind::ReloadItem, {}, -1, -1, item.get()));
    if (reloadChildren) {
        rebuildRows(true);
    }
    int row = rowForItem(item);
    // An item without a row has nothing more to refresh; with reloadChildren the rebuild above has
    // already taken place.
    if (row < 0) return;
    if (auto ds = outlineDataSource()) rows_[size_t(row)].expandable = ds->isItemExpandable(*this, item);
    double height = queryHeightOfRow(row);
    if (!reloadChildren && height == heights_[size_t(row)]) {
        // Nothing else moves: only this row's views are made again (a row that is not shown gets
        // its views when it comes into view). A burst of single-row reloads stays linear.
        remakeRowInPlace(row);
        return;
    }
    // rebuildRows may have carried this row's old views over, so they are given up here to be made
    // again. A new height also moves the rows below, hence the new offsets and layout.
    recycleSlot(slots_[size_t(row)], row);
    heights_[size_t(row)] = height;
    recomputeOffsets();
    tile();
}

bool OutlineView::isExpandable(const Item &item) {
    if (!item) return true;
    auto ds = outlineDataSource();
    return ds && ds->isItemExpandable(*this, item);
}

bool OutlineView::isItemExpanded(const Item &item) const { return !item || expanded_.count(item) > 0; }

void OutlineView::expandItem(const Item &item, bool expandChildren) {
    // The null item stands for the root, which has no row to open, so the call is passed on to
    // each top-level item.
    if (!item) {
        int n = numberOfChildrenOfItem(Item{});
        for (int i = 0; i < n; ++i) expandItem(child(i, Item{}), expandChildren);
        return;
    }
    if (!isExpandable(item)) return;
    // An item that is already open is not announced again, but its children are still visited
    // below. A refusal by the delegate returns at once and leaves the whole subtree as it was.
    if (!expanded_.count(item)) {
        auto d = outlineDelegate();
        if (d && !d->shouldExpandItem(*this, item)) return;
        if (d) d->itemWillExpand(*this, item);
        // flatten reads expanded_, so the item must be entered before the rows are rebuilt.
        expanded_.insert(item);
        record(TableUpdate::of(TableUpdate::Kind::ExpandItem, {}, -1, -1, item.get()));
        if (loaded_) rebuildRows(true);
        // The delegate is fetched again because the calls in between may have set another one.
        if (auto d2 = outlineDelegate()) d2->itemDidExpand(*this, item);
        foundation::NotificationCenter::defaultCenter().post(kOutlineViewItemDidExpandNotification, this);
    }
    if (expandChildren) {
        int n = numberOfChildrenOfItem(item);
        for (int i = 0; i < n; ++i) expandItem(child(i, item), true);
    }
}

void OutlineView::collapseItem(const Item &item, bool collapseChildren) {
    if (!item) {
        int n = numberOfChildrenOfItem(Item{});
        for (int i = 0; i < n; ++i) collapseItem(child(i, Item{}), collapseChildren);
        return;
    }
    // Children are closed first, while the item itself may still be refused by the delegate.
    // Without collapseChildren, nested items stay in expanded_ and show open again when this item
    // is reopened.
    if (collapseChildren && isExpandable(item)) {
        int n = numberOfChildrenOfItem(item);
        for (int i = 0; i < n; ++i) collapseItem(child(i, item), true);
    }
    if (!expanded_.count(item)) return;
    auto d = outlineDelegate();
    if (d && !d->shouldCollapseItem(*this, item)) return;
    if (d) d->itemWillCollapse(*this, item);
    expanded_.erase(item);
    record(TableUpdate::of(TableUpdate::Kind::CollapseItem, {}, -1, -1, item.get()));
    if (loaded_) rebuildRows(true);
    if (auto d2 = outlineDelegate()) d2->itemDidCollapse(*this, item);
    foundation::NotificationCenter::defaultCenter().post(kOutlineViewItemDidCollapseNotification, this);
}

// The indexes are only recorded; the rows come from asking the data source again. It must
// therefore already contain the change when this is called, and the same holds for removeItems and
// moveItem.
void OutlineView::insertItems(const IndexSet &indexes, const Item &parent, unsigned) {
    record(TableUpdate::of(TableUpdate::Kind::InsertItems, indexes, -1, -1, parent.get()));
    if (loaded_) rebuildRows(true);
}

void OutlineView::removeItems(const IndexSet &indexes, const Item &parent, unsigned) {
    record(TableUpdate::of(TableUpdate::Kind::RemoveItems, indexes, -1, -1, parent.get()));
    if (loaded_) rebuildRows(true);
}

void OutlineView::moveItem(int fromIndex, const Item &oldParent, int toIndex, const Item &newParent) {
    record(TableUpdate::of(TableUpdate::Kind::MoveItem, {}, fromIndex, toIndex, newParent.get()));
    (void)oldParent;
    if (loaded_) rebuildRows(true);
}

int OutlineView::rowForItem(const Item &item) const {
    // Searches the shown rows one by one, so an item inside a closed parent gives -1. The parent,
    // level and child index lookups built on this know only shown items too.
    for (size_t i = 0; i < rows_.size(); ++i)
        if (rows_[i].item == item) return int(i);
    return -1;
}

Item OutlineView::itemAtRow(int row) const {
    return row >= 0 && size_t(row) < rows_.size() ? rows_[size_t(row)].item : Item{};
}

Item OutlineView::parentForItem(const Item &item) const {
    int row = rowForItem(item);
    return row >= 0 ? rows_[size_t(row)].parent : Item{};
}

int OutlineView::levelForItem(const Item &item) const {
    int row = rowForItem(item);
    return row >= 0 ? rows_[size_t(row)].level : -1;
}

int OutlineView::levelForRow(int row) const {
    return row >= 0 && size_t(row) < rows_.size() ? rows_[size_t(row)].level : -1;
}

int OutlineView::numberOfChildrenOfItem(const Item &item) {
    auto ds = outlineDataSource();
    return ds ? ds->numberOfChildren(*this, item) : 0;
}

Item OutlineView::child(int index, const Item &ofItem) {
    auto ds = outlineDataSource();
    if (!ds || index < 0 || index >= ds->numberOfChildren(*this, ofItem)) return {};
    return ds->child(*this, index, ofItem);
}

int OutlineView::childIndexForItem(const Item &item) const {
    int row = rowForItem(item);
    if (row < 0) return -1;
    Item parent = rows_[size_t(row)].parent;
    int index = 0;
    // If one child of a parent is shown, its siblings are too, so counting the earlier rows with
    // the same parent gives the index. In the rows A, A1, A2, B, both A2 and B get 1.
    for (int r = 0; r < row; ++r)
        if (rows_[size_t(r)].parent == parent && rows_[size_t(r)].level == rows_[size_t(row)].level) ++index;
    return index;
}

Rect OutlineView::frameOfOutlineCellAtRow(int row) const {
    if (row < 0 || size_t(row) >= rows_.size() || !rows_[size_t(row)].expandable) return {};
    auto col = outlineTableColumn();
    int c = col ? columnWithIdentifier(col->identifier()) : -1;
    // The base class version is called on purpose: the override below would already have moved the
    // cell past the triangle.
    Rect base = TableView::frameOfCellAtColumn(c, row);
    if (base.isEmpty()) return {};
    return {base.minX() + indentationPerLevel() * rows_[size_t(row)].level, base.minY(), kDisclosureWidth, base.height()};
}

Rect OutlineView::frameOfCellAtColumn(int column, int row) const {
    Rect base = TableView::frameOfCellAtColumn(column, row);
    auto col = outlineTableColumn();
    if (base.isEmpty() || !col || row < 0 || size_t(row) >= rows_.size()) return base;
    if (tableColumns()[size_t(column)] != col) return base;
    // At level 1 with an indentation of 16 the shift is 16 + 16 = 32, so a cell 100 wide starts 32
    // further right and is 68 wide. In a column narrower than the shift the width stops at 0.
    double shift = indentationPerLevel() * rows_[size_t(row)].level + kDisclosureWidth;
    base.origin.x += shift;
    base.size.width = std::max(0.0, base.size.width - shift);
    return base;
}

void OutlineView::mouseDown(const Event &e) {
    Point p = convertPointFrom(e.locationInWindow, nullptr);
    int row = rowAtPoint(p);
    if (row >= 0 && frameOfOutlineCellAtRow(row).contains(p)) {
        // The item is copied because expanding or collapsing replaces rows_. Returning afterwards
        // keeps a click on the triangle from reaching the table's own mouse handling.
        Item item = rows_[size_t(row)].item;
        bool all = e.modifiers() & Modifier::Option;
        if (isItemExpanded(item))
            collapseItem(item, all);
        else
            expandItem(item, all);
        return;
    }
    TableView::mouseDown(e);
}

// --- Hooks

std::shared_ptr<View> OutlineView::queryViewFor(TableColumn *column, int row) {
    auto d = outlineDelegate();
    return d ? d->viewFor(*this, column, itemAtRow(row)) : nullptr;
}

std::shared_ptr<TableRowView> OutlineView::queryRowView(int row) {
    auto d = outlineDelegate();
    return d ? d->rowViewForItem(*this, itemAtRow(row)) : nullptr;
}

double OutlineView::queryHeightOfRow(int row) {
    auto d = outlineDelegate();
    double h = d ? d->heightOfRowByItem(*this, itemAtRow(row)) : -1;
    // Zero counts as a real height; only negative answers fall back to rowHeight.
    return h >= 0 ? h : rowHeight();
}

bool OutlineView::queryIsGroupRow(int row) {
    auto d = outlineDelegate();
    return d && d->isGroupItem(*this, itemAtRow(row));
}

bool OutlineView::querySelectionShouldChange() {
    auto d = outlineDelegate();
    return !d || d->selectionShouldChange(*this);
}

bool OutlineView::queryShouldSelectRow(int row) {
    auto d = outlineDelegate();
    return !d || d->shouldSelectItem(*this, itemAtRow(row));
}

IndexSet OutlineView::queryProposedSelection(const IndexSet &proposed) {
    auto d = outlineDelegate();
    return d ? d->selectionIndexesForProposedSelection(*this, proposed) : proposed;
}

void OutlineView::tellSelectionDidChange() {
    if (auto d = outlineDelegate()) d->selectionDidChange(*this);
    foundation::NotificationCenter::defaultCenter().post(kTableViewSelectionDidChangeNotification, this);
}

void OutlineView::tellRowViewAdded(TableRowView &rowView, int row) {
    if (auto d = outlineDelegate()) d->didAddRowView(*this, rowView, row);
}

void OutlineView::tellColumnDidResize(TableColumn &column, double oldWidth) {
    if (auto d = outlineDelegate()) d->columnDidResize(*this, column, oldWidth);
}

void OutlineView::tellSortDescriptorsDidChange(const std::vector<SortDescriptor> &old) {
    if (auto ds = outlineDataSource()) ds->sortDescriptorsDidChange(*this, old);
}

std::optional<PasteboardItem> OutlineView::queryPasteboardWriter(int row) {
    auto ds = outlineDataSource();
    return ds ? ds->pasteboardWriterForItem(*this, itemAtRow(row)) : std::nullopt;
}

void OutlineView::tellDragBegins(const IndexSet &rows) {
    std::vector<Item> items;
    for (int r : rows) items.push_back(itemAtRow(r));
    if (auto ds = outlineDataSource()) ds->draggingSessionWillBegin(*this, items);
}

void OutlineView::tellDragEnded(unsigned operation) {
    if (auto ds = outlineDataSource()) ds->draggingSessionEnded(*this, operation);
}

// Turns a table row into an item and child index. In the rows A, A1, A2, B, a drop above row 2
// becomes (A, 1) and one above row 3 becomes (root, 1). A row outside the range means the end of
// the top level, here (root, 2).
void OutlineView::rowToDropTarget(int row, DropOperation op, Item &item, int &childIndex) const {
    if (op == DropOperation::On && row >= 0 && size_t(row) < rows_.size()) {
        item = rows_[size_t(row)].item;
        childIndex = kOutlineViewDropOnItemIndex;
        return;
    }
    if (row < 0 || size_t(row) >= rows_.size()) {
        item = Item{};
        childIndex = 0;
        for (auto &r : rows_)
            if (r.level == 0) ++childIndex;
        return;
    }
    item = rows_[size_t(row)].parent;
    childIndex = childIndexForItem(rows_[size_t(row)].item);
}

// Goes the opposite way, but several pairs can share a row: in the rows A, A1, A2, B, both (A, 2)
// and (root, 1) give row 3. The pair must therefore be kept beside the row. False means that the
// target has no place among the rows shown.
bool OutlineView::dropTargetToRow(const Item &item, int childIndex, int &row, DropOperation &op) const {
    if (childIndex == kOutlineViewDropOnItemIndex) {
        row = rowForItem(item);
        op = DropOperation::On;
        // A drop on the root is valid although it has no row; row is then -1.
        return row >= 0 || !item;
    }
    op = DropOperation::Above;
    int parentRow = item ? rowForItem(item) : -1;
    if (item && (parentRow < 0 || !isItemExpanded(item))) {
        row = parentRow;
        return false;
    }
    int level = item ? rows_[size_t(parentRow)].level + 1 : 0;
    int index = 0;
    for (size_t r = size_t(parentRow + 1); r < rows_.size(); ++r) {
        // A shallower row ends the parent's children, so the drop goes right behind the last of
        // them. Deeper rows belong to a child's own subtree and are passed over uncounted.
        if (rows_[r].level < level) {
            row = int(r);
            return true;
        }
        if (rows_[r].level == level) {
            if (index == childIndex) {
                row = int(r);
                return true;
            }
            ++index;
        }
    }
    row = int(rows_.size());
    return true;
}

unsigned OutlineView::queryValidateDrop(DraggingInfo &info, int row, DropOperation op) {
    // A proposal from dragItems is used as it is, since its row and operation could not be turned
    // back into the same pair with certainty.
    if (proposal_) {
        dropItem_ = proposal_->first;
        dropChildIndex_ = proposal_->second;
    } else {
        rowToDropTarget(row, op, dropItem_, dropChildIndex_);
    }
    auto ds = outlineDataSource();
    unsigned result = ds ? ds->validateDrop(*this, info, dropItem_, dropChildIndex_) : DragOperation::None;
    // Runs after validateDrop because the data source may have changed the pair through
    // setDropItem; the table's row and operation must follow that choice.
    dropTargetToRow(dropItem_, dropChildIndex_, dropRow_, dropOperation_);
    return result;
}

std::optional<TableView::DropFeedback> OutlineView::feedbackForDropTarget() const {
    const int parentRow = dropItem_ ? rowForItem(dropItem_) : -1;
    if (dropItem_ && parentRow < 0) return std::nullopt;
    if (dropChildIndex_ == kOutlineViewDropOnItemIndex || (dropItem_ && !isItemExpanded(dropItem_))) {
        // A drop on the root as a whole has no row to mark, so no feedback is given.
        if (!dropItem_) return std::nullopt;
        return DropFeedback{DropOperation::On, parentRow, 0};
    }
    int row = -1;
    DropOperation op = DropOperation::Above;
    if (!dropTargetToRow(dropItem_, dropChildIndex_, row, op)) return std::nullopt;
    // A child sits one level below its parent: dropping into a top-level folder gives level 1, and
    // with an indentation of 16 the line starts 16 + 16 = 32 right of columnLeft.
    const int level = dropItem_ ? rows_[size_t(parentRow)].level + 1 : 0;
    auto col = outlineTableColumn();
    const int c = col ? columnWithIdentifier(col->identifier()) : -1;
    // Where the outline column's cells start (the column's edge and half the intercell spacing).
    const double columnLeft = c >= 0 && !rows_.empty() ? TableView::frameOfCellAtColumn(c, 0).minX() : 0;
    return DropFeedback{DropOperation::Above, row, columnLeft + indentationPerLevel() * level + kDisclosureWidth};
}

bool OutlineView::queryAcceptDrop(DraggingInfo &info, int, DropOperation) {
    auto ds = outlineDataSource();
    // The row and operation passed in are ignored; the pair settled in validation decides,
    // including a retarget by the data source.
    return ds && ds->acceptDrop(*this, info, dropItem_, dropChildIndex_);
}

void OutlineView::setDropItem(const Item &item, int childIndex) {
    dropItem_ = item;
    dropChildIndex_ = childIndex;
}

DragResult OutlineView::dragItems(const std::vector<Item> &items, const Item &proposedItem, int proposedChildIndex,
                                  unsigned sourceMask) {
    IndexSet rows;
    for (auto &i : items)
        if (int r = rowForItem(i); r >= 0) rows.insert(r);
    int row = -1;
    DropOperation op = DropOperation::Above;
    dropTargetToRow(proposedItem, proposedChildIndex, row, op);
    // The proposal is set only while dragRows runs, and queryValidateDrop reads it there. It is
    // cleared afterwards so that later drags are resolved from their own rows.
    proposal_ = std::make_pair(proposedItem, proposedChildIndex);
    DragResult result = dragRows(rows, row, op, sourceMask);
    proposal_.reset();
    return result;
}

}  // namespace appkit

/*
 * Keeps a table's columns, rows, selection and drags in step with its views. heights_ and slots_
 * run parallel by row, offsets_ is derived from the heights, and each realized row view's cells_
 * runs parallel to columns_. Row changes are recorded, applied to those arrays and followed by
 * tile, which recycles views that left the visible area and makes the ones that entered it. The
 * query and tell hooks carry questions and messages to the data source and delegate. Clicks and
 * arrow keys consult the delegate before selectRowIndexes stores the result.
 */
#include "platform/appkit/TableView.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/appkit/Application.h"
#include "platform/appkit/ContainerViews.h"
#include "platform/appkit/DraggingSession.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/Window.h"
#include "platform/appkit/WindowRenderer.h"
#include "platform/foundation/NotificationCenter.h"

namespace appkit {

// --- TableColumn and row view

std::shared_ptr<TableColumn> TableColumn::make(const std::string &identifier, double width) {
    // The width goes straight into the field, without the clamping and notification of setWidth,
    // as no table holds the column yet.
    auto c = std::make_shared<TableColumn>(identifier);
    c->width_ = width;
    return c;
}

void TableColumn::setWidth(double width) {
    double old = width_;
    // std::clamp needs a lower bound no greater than the upper one, so the minimum wins over a
    // smaller maximum: with minimum 50 and maximum 30 the width is 50.
    width_ = std::clamp(width, minWidth(), std::max(minWidth(), maxWidth()));
    propertyDidChange("width");
    if (old == width_) return;
    if (auto t = table_.lock()) {
        // Tiling comes before the message, so the delegate can read the new geometry when it hears
        // of the resize.
        t->tile();
        t->tellColumnDidResize(*this, old);
    }
}

std::shared_ptr<View> TableRowView::viewAtColumn(int column) const {
    return column >= 0 && size_t(column) < cells_.size() ? cells_[size_t(column)] : nullptr;
}

// --- TableView

TableView::TableView(Rect frame) : Control(frame) {}
TableView::~TableView() = default;

void TableView::addTableColumn(std::shared_ptr<TableColumn> column) {
    if (!column) return;
    column->table_ = sharedAs<TableView>();
    columns_.push_back(column);
    // Existing row views get an empty place at the end, which keeps cells_ parallel to columns_;
    // tile fills it through realizeRow.
    for (auto &s : slots_)
        if (s.rowView) s.rowView->cells_.resize(columns_.size());
    propertyDidChange("tableColumns");
    tile();
    if (auto scroll = enclosingScrollView()) scroll->tile();  // the header may show now
}

void TableView::removeTableColumn(const std::shared_ptr<TableColumn> &column) {
    auto it = std::find(columns_.begin(), columns_.end(), column);
    if (it == columns_.end()) return;
    size_t index = size_t(it - columns_.begin());
    for (auto &s : slots_)
        if (s.rowView && index < s.rowView->cells_.size()) {
            if (auto cell = s.rowView->cells_[index]) cell->removeFromSuperview();
            s.rowView->cells_.erase(s.rowView->cells_.begin() + long(index));
        }
    column->table_.reset();
    columns_.erase(it);
    propertyDidChange("tableColumns");
    tile();
    if (auto scroll = enclosingScrollView()) scroll->tile();
}

// to is the index after the move, since the erase comes first: moving 0 to 2 in A B C D gives B C
// A D.
void TableView::moveColumn(int from, int to) {
    if (from < 0 || to < 0 || from >= numberOfColumns() || to >= numberOfColumns() || from == to) return;
    auto c = columns_[size_t(from)];
    columns_.erase(columns_.begin() + from);
    columns_.insert(columns_.begin() + to, c);
    for (auto &s : slots_)
        if (s.rowView && s.rowView->cells_.size() == columns_.size()) {
            auto cell = s.rowView->cells_[size_t(from)];
            s.rowView->cells_.erase(s.rowView->cells_.begin() + from);
            s.rowView->cells_.insert(s.rowView->cells_.begin() + to, cell);
        }
    propertyDidChange("tableColumns");
    tile();
}

int TableView::columnWithIdentifier(const std::string &identifier) const {
    for (size_t i = 0; i < columns_.size(); ++i)
        if (columns_[i]->identifier() == identifier) return int(i);
    return -1;
}

std::shared_ptr<TableColumn> TableView::tableColumnWithIdentifier(const std::string &identifier) const {
    int i = columnWithIdentifier(identifier);
    return i >= 0 ? columns_[size_t(i)] : nullptr;
}

// Gives the last visible column what the others leave, counting one spacing per visible column. In
// a frame of 300 with spacing 3 and one other column of 100, that is 300 - 103 - 3 = 194, still
// subject to setWidth's limits.
void TableView::sizeLastColumnToFit() {
    for (auto it = columns_.rbegin(); it != columns_.rend(); ++it) {
        if ((*it)->isHidden()) continue;
        double used = 0;
        for (auto &c : columns_)
            if (!c->isHidden() && c != *it) used += c->width() + intercellSpacing().width;
        double available = frame().width() - used - intercellSpacing().width;
        if (available > 0) (*it)->setWidth(available);
        return;
    }
}

void TableView::recomputeOffsets() {
    // offsets_[i] is the top of row i, and one extra entry at the end holds the total height.
    // Heights 20 and 30 with spacing 2 give 0, 22, 54.
    offsets_.assign(heights_.size() + 1, 0);
    double sh = intercellSpacing().height;
    for (size_t i = 0; i < heights_.size(); ++i) offsets_[i + 1] = offsets_[i] + heights_[i] + sh;
}

double TableView::contentHeight() const { return offsets_.empty() ? 0 : offsets_.back(); }

// The rectangle includes the spacing below the cells, so rows touch without gaps. It is as wide as
// the bounds or the visible columns, whichever is wider.
Rect TableView::rectOfRow(int row) const {
    if (row < 0 || row >= numberOfRows() || size_t(row) + 1 >= offsets_.size()) return {};
    double width = bounds().width();
    double columnsWidth = 0;
    for (auto &c : columns_)
        if (!c->isHidden()) columnsWidth += c->width() + intercellSpacing().width;
    return {0, offsets_[size_t(row)], std::max(width, columnsWidth), offsets_[size_t(row) + 1] - offsets_[size_t(row)]};
}

Rect TableView::rectOfColumn(int column) const {
    if (column < 0 || column >= numberOfColumns()) return {};
    double x = 0;
    for (int i = 0; i < column; ++i)
        if (!columns_[size_t(i)]->isHidden()) x += columns_[size_t(i)]->width() + intercellSpacing().width;
    auto &c = columns_[size_t(column)];
    if (c->isHidden()) return {};
    return {x, 0, c->width() + intercellSpacing().width, std::max(contentHeight(), bounds().height())};
}

std::pair<int, int> TableView::rowsInRect(const Rect &rect) const {
    int n = numberOfRows();
    if (n == 0 || rect.isEmpty()) return {0, 0};
    // Finds the last row whose top is at or above the rectangle's top edge. With tops 0, 20, 40
    // and a rectangle from 25 to 45, upper_bound gives 2, and one less is row 1.
    auto first = std::upper_bound(offsets_.begin(), offsets_.end() - 1, rect.minY()) - offsets_.begin() - 1;
    // Finds one past the last row touched: 3 in that example, so the result is row 1 with a count
    // of 2. A row starting exactly at the bottom edge stays out.
    auto last = std::lower_bound(offsets_.begin(), offsets_.end() - 1, rect.maxY()) - offsets_.begin();
    first = std::clamp<long>(first, 0, n);
    last = std::clamp<long>(last, first, n);
    return {int(first), int(last - first)};
}

int TableView::rowAtPoint(Point p) const {
    if (p.y < 0 || offsets_.empty() || p.y >= contentHeight()) return -1;
    // A point on a boundary belongs to the row starting there. With offsets 0, 22, 54, y = 22
    // finds entry 2, and one less is row 1.
    auto it = std::upper_bound(offsets_.begin(), offsets_.end(), p.y);
    int row = int(it - offsets_.begin()) - 1;
    return row >= 0 && row < numberOfRows() ? row : -1;
}

int TableView::columnAtPoint(Point p) const {
    for (int i = 0; i < numberOfColumns(); ++i) {
        Rect r = rectOfColumn(i);
        if (!r.isEmpty() && p.x >= r.minX() && p.x < r.maxX()) return i;
    }
    return -1;
}

// Half the spacing goes on each side of the cell. With spacing 4 by 2, a column 100 wide at x 0
// and a row 20 high at y 0 give the frame 2, 1, 100, 20.
Rect TableView::frameOfCellAtColumn(int column, int row) const {
    Rect c = rectOfColumn(column), r = rectOfRow(row);
    if (c.isEmpty() || r.isEmpty()) return {};
    Size sp = intercellSpacing();
    return {c.minX() + sp.width / 2, r.minY() + sp.height / 2, columns_[size_t(column)]->width(), heights_[size_t(row)]};
}

// --- Hooks (the plain table's answers)

int TableView::queryNumberOfRows() {
    auto ds = dataSource();
    return ds ? std::max(0, ds->numberOfRows(*this)) : 0;
}

std::shared_ptr<View> TableView::queryViewFor(TableColumn *column, int row) {
    auto d = delegate();
    return d ? d->viewFor(*this, column, row) : nullptr;
}

std::shared_ptr<TableRowView> TableView::queryRowView(int row) {
    auto d = delegate();
    return d ? d->rowViewForRow(*this, row) : nullptr;
}

double TableView::queryHeightOfRow(int row) {
    auto d = delegate();
    // A negative height, such as the -1 used without a delegate, selects the table's own
    // rowHeight.
    double h = d ? d->heightOfRow(*this, row) : -1;
    return h >= 0 ? h : rowHeight();
}

bool TableView::queryIsGroupRow(int row) {
    auto d = delegate();
    return d && d->isGroupRow(*this, row);
}

// Without a delegate nothing is refused: this and queryShouldSelectRow answer true, and
// queryProposedSelection returns the proposal unchanged.
bool TableView::querySelectionShouldChange() {
    auto d = delegate();
    return !d || d->selectionShouldChange(*this);
}

bool TableView::queryShouldSelectRow(int row) {
    auto d = delegate();
    return !d || d->shouldSelectRow(*this, row);
}

IndexSet TableView::queryProposedSelection(const IndexSet &proposed) {
    auto d = delegate();
    return d ? d->selectionIndexesForProposedSelection(*this, proposed) : proposed;
}

void TableView::tellSelectionDidChange() {
    if (auto d = delegate()) d->selectionDidChange(*this);
    foundation::NotificationCenter::defaultCenter().post(kTableViewSelectionDidChangeNotification, this);
}

std::optional<PasteboardItem> TableView::queryPasteboardWriter(int row) {
    auto ds = dataSource();
    return ds ? ds->pasteboardWriterForRow(*this, row) : std::nullopt;
}

void TableView::tellDragBegins(const IndexSet &rows) {
    if (auto ds = dataSource()) ds->draggingSessionWillBegin(*this, rows);
}

void TableView::tellDragEnded(unsigned operation) {
    if (auto ds = dataSource()) ds->draggingSessionEnded(*this, operation);
}

unsigned TableView::queryValidateDrop(DraggingInfo &info, int row, DropOperation op) {
    auto ds = dataSource();
    return ds ? ds->validateDrop(*this, info, row, op) : DragOperation::None;
}

bool TableView::queryAcceptDrop(DraggingInfo &info, int row, DropOperation op) {
    auto ds = dataSource();
    return ds && ds->acceptDrop(*this, info, row, op);
}

void TableView::tellRowViewAdded(TableRowView &rowView, int row) {
    if (auto d = delegate()) d->didAddRowView(*this, rowView, row);
}

void TableView::tellColumnDidResize(TableColumn &column, double oldWidth) {
    if (auto d = delegate()) d->columnDidResize(*this, column, oldWidth);
}

void TableView::tellSortDescriptorsDidChange(const std::vector<SortDescriptor> &old) {
    if (auto ds = dataSource()) ds->sortDescriptorsDidChange(*this, old);
}

// --- Cells and rows

std::shared_ptr<View> TableView::makeViewWithIdentifier(const std::string &identifier, Object *) {
    // A pooled view is preferred to a new one. It leaves the pool as it is handed out and may
    // still carry its former content.
    auto it = pool_.find(identifier);
    if (it != pool_.end() && !it->second.empty()) {
        auto v = it->second.back();
        it->second.pop_back();
        return v;
    }
    auto f = factories_.find(identifier);
    if (f != factories_.end()) {
        auto v = f->second();
        // recycleSlot pools views by identifier, so a factory's view needs one to be found again
        // under the name it was requested by.
        if (v) v->setIdentifier(identifier);
        return v;
    }
    return nullptr;
}

void TableView::registerViewFactory(const std::string &identifier, std::function<std::shared_ptr<View>()> factory) {
    factories_[identifier] = std::move(factory);
}

void TableView::recycleSlot(Slot &slot, int row) {
    if (!slot.rowView) return;
    // The slot is emptied before any callback or view change, so code running during them finds no
    // half-dismantled row in it.
    auto rowView = std::move(slot.rowView);
    slot.rowView.reset();
    for (auto &cell : rowView->cells_) {
        if (!cell) continue;
        cell->removeFromSuperview();
        if (!cell->identifier().empty()) pool_[cell->identifier()].push_back(cell);
    }
    rowView->cells_.clear();
    // The delegate hears of the removal when the cells are gone but the row view is still a
    // subview of the table.
    if (auto d = delegate()) d->didRemoveRowView(*this, *rowView, row);
    rowView->removeFromSuperview();
    if (!rowView->identifier().empty()) pool_[rowView->identifier()].push_back(rowView);
}

void TableView::recycleAllSlots() {
    for (size_t i = 0; i < slots_.size(); ++i) recycleSlot(slots_[i], int(i));
}

void TableView::remakeRowInPlace(int row) {
    if (row < 0 || row >= numberOfRows() || !slots_[size_t(row)].rowView) return;
    recycleSlot(slots_[size_t(row)], row);
    // A row made on request outside the visible rows stays without views, as tiling leaves it.
    auto [first, count] = rowsInVisibleRect();
    if (row < first || row >= first + count) return;
    realizeRow(row);
    layoutRow(row);
}

void TableView::layoutRow(int row) {
    auto &slot = slots_[size_t(row)];
    if (!slot.rowView) return;
    Rect r = rectOfRow(row);
    slot.rowView->setFrame(r);
    for (size_t c = 0; c < slot.rowView->cells_.size(); ++c)
        if (auto cell = slot.rowView->cells_[c]) {
            Rect f = frameOfCellAtColumn(int(c), row);
            cell->setFrame(f.offsetBy(-r.minX(), -r.minY()));
        }
}

// Makes what the row lacks: a row view if its slot is empty, then a cell for each visible column
// without one. Existing cells are kept, which lets reloadDataForRows replace single cells.
void TableView::realizeRow(int row) {
    if (row < 0 || row >= numberOfRows()) return;
    auto &slot = slots_[size_t(row)];
    if (!slot.rowView) {
        auto rv = queryRowView(row);
        if (!rv) rv = std::make_shared<TableRowView>();
        // The slot is indexed again because a delegate that changed slots_ while answering could
        // leave the earlier reference dangling. Storing the row view now lets lookups from the
        // calls below find it.
        slots_[size_t(row)].rowView = rv;
        rv->cells_.assign(columns_.size(), nullptr);
        rv->setGroupRowStyle(queryIsGroupRow(row));
        // selection_ outlives the row views, so a row scrolled back into view gets its highlight
        // from there.
        rv->setSelected(isRowSelected(row));
        rv->setSelectionHighlightStyle(selectionHighlightStyle());
        addSubview(rv);
        tellRowViewAdded(*rv, row);
    }
    auto rv = slots_[size_t(row)].rowView;
    rv->cells_.resize(columns_.size());
    for (size_t c = 0; c < columns_.size(); ++c) {
        if (rv->cells_[c] || columns_[c]->isHidden()) continue;
        if (auto cell = queryViewFor(columns_[c].get(), row)) {
            rv->cells_[c] = cell;
            if (auto tc = std::dynamic_pointer_cast<TableCellView>(cell); tc && dataSource())
                if (auto v = dataSource()->objectValue(*this, columns_[c].get(), row); !v.isNull()) tc->setObjectValue(v);
            rv->addSubview(cell);
        }
    }
    layoutRow(row);
}

std::shared_ptr<TableColumn> TableView::lastVisibleColumn() const {
    for (auto it = columns_.rbegin(); it != columns_.rend(); ++it)
        if (!(*it)->isHidden()) return *it;
    return nullptr;
}

namespace {
// The height of the overlay scroller along the bottom of table's scroll view while the table,
// documentWidth wide, is wider than the visible area (0: none). It counts whether or not the
// scroller shows this moment: one hidden while nobody scrolls (a hover scroll view hides its
// scrollers when idle) shows again, over the last row, with the next layout or pointer move.
double overlayScrollerBelow(const TableView &table, double documentWidth) {
    auto scroll = table.enclosingScrollView();
    if (!scroll || scroll->scrollerStyle() != ScrollerStyle::Overlay || !scroll->hasHorizontalScroller() || !scroll->horizontalScroller())
        return 0;
    return documentWidth > scroll->contentSize().width + 0.5 ? Scroller::scrollerWidth(ScrollerStyle::Overlay) : 0;
}
}  // namespace

void TableView::resizeToFitRows() {
    double columnsWidth = 0;
    for (auto &c : columns_)
        if (!c->isHidden()) columnsWidth += c->width() + intercellSpacing().width;
    Size size = frame().size;
    double height = contentHeight(), width = std::max(size.width, columnsWidth);
    // Inside a clip view the table is at least as tall and as wide as the visible area (rows and
    // their selection reach its edge), and no wider than that while its columns fit: a width it
    // had in a wider view would leave a horizontal scroller with nothing to scroll to.
    if (auto clip = std::dynamic_pointer_cast<ClipView>(superview())) {
        // With a clip view 200 wide, spacing 0 and columns of 100, 80 and a filler of 150, this
        // gives 330. The other two need only 180, so the filler rule below brings the width back
        // to 200.
        width = std::max(columnsWidth, clip->bounds().width());
        // A last column only the table sizes and with no title fills the room the others leave:
        // where they fit, it ends at the visible edge rather than widening the table past it (a
        // scroller would show nothing but the rest of that filler).
        if (auto filler = lastVisibleColumn(); filler && filler->resizingMask() == ColumnResizing::Autoresizing && filler->title().empty() &&
                                                columnsWidth - filler->width() - intercellSpacing().width <= clip->bounds().width() + 0.5)
            width = clip->bounds().width();
        // An overlay scroller along the bottom lies over the rows: room below the last row lets
        // it scroll out from under the scroller.
        if (contentHeight() > 0) height += overlayScrollerBelow(*this, width);
        // This minimum is applied last, so room for the scroller adds nothing to a table that is
        // shorter than the visible area even with it.
        height = std::max(height, clip->bounds().height());
    }
    Size wanted{width, height};
    if (wanted == size) return;
    // setFrame reads this flag. A width set here to fit the columns must not be shared out among
    // those same columns again.
    fittingRows_ = true;
    setFrameSize(wanted);
    fittingRows_ = false;
}

void TableView::setFrame(const Rect &frame) {
    const double oldWidth = this->frame().width();
    Control::setFrame(frame);
    if (!fittingRows_ && frame.width() != oldWidth) autoresizeColumns(frame.width() - oldWidth);
}

void TableView::autoresizeColumns(double delta) {
    using Style = TableViewColumnAutoresizingStyle;
    const Style style = columnAutoresizingStyle();
    std::vector<TableColumn *> open;
    for (auto &c : columns_)
        if (!c->isHidden() && (c->resizingMask() & ColumnResizing::Autoresizing)) open.push_back(c.get());
    if (style == Style::None || open.empty()) return;
    if (style == Style::LastColumnOnly) open = {open.back()};
    if (style == Style::FirstColumnOnly) open = {open.front()};
    if (style == Style::Sequential) std::reverse(open.begin(), open.end());
    // Each column takes what it can (within its minimum and maximum); what it cannot take passes
    // on: to the next column in order, or shared again among the others (Uniform).
    const bool uniform = style == Style::Uniform;
    // Uniform example: 90 among three columns is 30 each. If one reaches its maximum after 10, 20
    // remain, and the next round offers the other two 10 each. A round either uses up delta or
    // drops a column at its limit, so the loop ends.
    while (std::abs(delta) > 1e-9 && !open.empty()) {
        std::vector<TableColumn *> room;
        double share = uniform ? delta / double(open.size()) : delta;
        for (TableColumn *c : open) {
            double before = c->width();
            c->setWidth(before + share);
            double taken = c->width() - before;
            delta -= taken;
            // A column that took its whole share may have room for more; one that fell short is at
            // a limit and leaves the next round.
            if (std::abs(taken - share) < 1e-9) room.push_back(c);
            if (!uniform && std::abs(delta) <= 1e-9) break;
            // Outside Uniform the next column is offered all that remains: if the first in order
            // takes 20 of 50, the second is offered 30.
            if (!uniform) share = delta;
        }
        if (!uniform) break;
        open = std::move(room);
    }
}

// Sizing comes first, since it can affect which rows are visible. Recycling comes before
// realizing, so rows entering the view can reuse pooled views from rows that left it.
void TableView::tile() {
    // A delegate asked for views during tiling may set a column's width, which calls tile again;
    // the nested call returns at once.
    if (tiling_) return;
    tiling_ = true;
    // Only a changed row count is noticed here. Code that changes heights alone has to call
    // recomputeOffsets itself, as noteHeightOfRowsWithIndexesChanged does.
    if (offsets_.size() != heights_.size() + 1) recomputeOffsets();
    resizeToFitRows();
    auto [first, count] = rowsInVisibleRect();
    for (int r = 0; r < numberOfRows(); ++r) {
        bool visible = r >= first && r < first + count;
        if (!visible && slots_[size_t(r)].rowView) recycleSlot(slots_[size_t(r)], r);
    }
    for (int r = first; r < first + count; ++r) realizeRow(r);
    for (int r = 0; r < numberOfRows(); ++r) layoutRow(r);
    tiling_ = false;
}

// Builds a row as realizeRow does but stores it in no slot and adds it to no superview, so tiling
// leaves it alone. Its frame starts at the origin.
std::shared_ptr<TableRowView> TableView::makeDetachedRowView(int row) {
    if (row < 0 || row >= numberOfRows()) return nullptr;
    auto rv = queryRowView(row);
    if (!rv) rv = std::make_shared<TableRowView>();
    const Rect r = rectOfRow(row);
    rv->setFrame({{0, 0}, r.size});
    rv->setGroupRowStyle(queryIsGroupRow(row));
    rv->setSelected(isRowSelected(row));
    for (size_t c = 0; c < columns_.size(); ++c) {
        auto &column = columns_[c];
        if (column->isHidden()) continue;
        auto cell = queryViewFor(column.get(), row);
        if (!cell) continue;
        if (auto tc = std::dynamic_pointer_cast<TableCellView>(cell); tc && dataSource())
            if (auto v = dataSource()->objectValue(*this, column.get(), row); !v.isNull()) tc->setObjectValue(v);
        cell->setFrame(frameOfCellAtColumn(int(c), row).offsetBy(-r.minX(), -r.minY()));
        rv->addSubview(cell);
    }
    return rv;
}

// With makeIfNecessary, a row outside the visible area is realized too, until the next tile
// recycles it. The result is still null for a hidden column or when the delegate supplies no view.
std::shared_ptr<View> TableView::viewAtColumn(int column, int row, bool makeIfNecessary) {
    if (row < 0 || row >= numberOfRows() || column < 0 || column >= numberOfColumns()) return nullptr;
    auto &slot = slots_[size_t(row)];
    if (slot.rowView && size_t(column) < slot.rowView->cells_.size() && slot.rowView->cells_[size_t(column)])
        return slot.rowView->cells_[size_t(column)];
    if (!makeIfNecessary) return nullptr;
    realizeRow(row);
    return slots_[size_t(row)].rowView->viewAtColumn(column);
}

std::shared_ptr<TableRowView> TableView::rowViewAtRow(int row, bool makeIfNecessary) {
    if (row < 0 || row >= numberOfRows()) return nullptr;
    if (!slots_[size_t(row)].rowView && makeIfNecessary) realizeRow(row);
    return slots_[size_t(row)].rowView;
}

int TableView::rowForView(const View &view) const {
    // Climbs to the row view sitting directly in this table. A row view of a table nested inside a
    // cell fails the superview test, and the climb goes on.
    for (const View *v = &view; v; v = v->superview().get())
        if (auto rv = dynamic_cast<const TableRowView *>(v); rv && rv->superview().get() == this)
            for (size_t i = 0; i < slots_.size(); ++i)
                if (slots_[i].rowView.get() == rv) return int(i);
    return -1;
}

int TableView::columnForView(const View &view) const {
    // Looks for the ancestor directly inside the row view, as cells_ holds only those. A row view
    // itself therefore gives -1.
    for (const View *v = &view; v; v = v->superview().get())
        if (auto rv = dynamic_cast<const TableRowView *>(v->superview().get()); rv && rv->superview().get() == this)
            for (size_t c = 0; c < rv->cells_.size(); ++c)
                if (rv->cells_[c].get() == v) return int(c);
    return -1;
}

void TableView::enumerateAvailableRowViews(const std::function<void(TableRowView &, int)> &handler) {
    for (size_t i = 0; i < slots_.size(); ++i)
        if (auto rv = slots_[i].rowView) handler(*rv, int(i));
}

// --- Data

void TableView::record(TableUpdate update) {
    using Kind = TableUpdate::Kind;
    // Has to run before the change, because the cases compare with the old row count.
    // rowShiftCount_ rises when existing rows may get other indexes; changed heights, reloaded
    // rows and update brackets leave them alone.
    switch (update.kind) {
    case Kind::InsertRows:
        // Called before the rows go in: rows added after the last move none.
        if (!update.indexes.empty() && *update.indexes.begin() < numberOfRows()) ++rowShiftCount_;
        break;
    case Kind::NoteNumberOfRowsChanged:
        if (queryNumberOfRows() < numberOfRows()) ++rowShiftCount_;
        break;
    case Kind::BeginUpdates:
    case Kind::EndUpdates:
    case Kind::ReloadRows:
    case Kind::NoteHeightChanged: break;
    default: ++rowShiftCount_;
    }
    history_.push_back(std::move(update));
    propertyDidChange("rows");
}

void TableView::reloadData() {
    ++reloadCount_;
    record(TableUpdate::of(TableUpdate::Kind::ReloadData));
    // The old rows are recycled while their indexes still match the slots.
    recycleAllSlots();
    int n = queryNumberOfRows();
    heights_.assign(size_t(n), 0);
    slots_.assign(size_t(n), {});
    for (int r = 0; r < n; ++r) heights_[size_t(r)] = queryHeightOfRow(r);
    recomputeOffsets();
    // The selection is kept by index, not by content. With {1, 7} selected and 5 rows after the
    // reload, {1} remains and the change is reported once the new rows are tiled.
    IndexSet kept;
    for (int r : selection_)
        if (r < n) kept.insert(r);
    bool selectionChanged = kept != selection_;
    selection_ = std::move(kept);
    tile();
    if (selectionChanged) tellSelectionDidChange();
}

void TableView::reloadDataForRows(const IndexSet &rows, const IndexSet &columns) {
    TableUpdate update = TableUpdate::of(TableUpdate::Kind::ReloadRows, rows);
    update.columns = columns;
    record(std::move(update));
    for (int r : rows) {
        if (r < 0 || r >= numberOfRows()) continue;
        auto rv = slots_[size_t(r)].rowView;
        if (!rv) continue;
        for (int c : columns) {
            if (c < 0 || size_t(c) >= rv->cells_.size()) continue;
            if (auto cell = rv->cells_[size_t(c)]) {
                cell->removeFromSuperview();
                if (!cell->identifier().empty()) pool_[cell->identifier()].push_back(cell);
                // The null tells realizeRow to ask for this cell again; the row's other cells
                // stay.
                rv->cells_[size_t(c)] = nullptr;
            }
        }
        realizeRow(r);
    }
}

void TableView::noteNumberOfRowsChanged() {
    record(TableUpdate::of(TableUpdate::Kind::NoteNumberOfRowsChanged));
    int n = queryNumberOfRows();
    // Surplus rows are recycled before the arrays shrink; otherwise their row views would lose
    // their slots but remain subviews of the table.
    for (int r = n; r < numberOfRows(); ++r) recycleSlot(slots_[size_t(r)], r);
    int old = numberOfRows();
    heights_.resize(size_t(n));
    slots_.resize(size_t(n));
    for (int r = old; r < n; ++r) heights_[size_t(r)] = queryHeightOfRow(r);
    recomputeOffsets();
    std::erase_if(selection_, [n](int r) { return r >= n; });
    tile();
}

void TableView::noteHeightOfRowsWithIndexesChanged(const IndexSet &rows) {
    record(TableUpdate::of(TableUpdate::Kind::NoteHeightChanged, rows));
    for (int r : rows)
        if (r >= 0 && r < numberOfRows()) heights_[size_t(r)] = queryHeightOfRow(r);
    recomputeOffsets();
    tile();
}

void TableView::beginUpdates() {
    // Updates nest. While the depth is above zero, inserting, removing and moving rows keep arrays
    // and offsets current but leave the tiling to the outermost endUpdates.
    ++updateDepth_;
    record(TableUpdate::of(TableUpdate::Kind::BeginUpdates));
}

void TableView::endUpdates() {
    if (updateDepth_ == 0) return;
    --updateDepth_;
    record(TableUpdate::of(TableUpdate::Kind::EndUpdates));
    if (updateDepth_ == 0) tile();
}

// Indexes are taken in ascending order and name places in the finished table: {1, 3} into A B C
// gives A x B y C. An index past the end appends.
void TableView::insertRows(const IndexSet &rows, unsigned) {
    record(TableUpdate::of(TableUpdate::Kind::InsertRows, rows));
    for (int r : rows) {
        int at = std::clamp(r, 0, numberOfRows());
        heights_.insert(heights_.begin() + at, 0);
        slots_.insert(slots_.begin() + at, Slot{});
        IndexSet shifted;
        for (int s : selection_) shifted.insert(s >= at ? s + 1 : s);
        selection_ = std::move(shifted);
        // The height is asked for by the row's new index, so the delegate's data must already
        // include the inserted rows.
        heights_[size_t(at)] = queryHeightOfRow(at);
    }
    recomputeOffsets();
    updateRowSelectionFlags();
    if (updateDepth_ == 0) tile();
}

void TableView::removeRows(const IndexSet &rows, unsigned) {
    record(TableUpdate::of(TableUpdate::Kind::RemoveRows, rows));
    // The rows that exist, ascending; recycled from the last, then all dropped in one pass, so
    // removing many rows of a long table costs one move of the rest.
    std::vector<int> removed;
    for (int r : rows)
        if (r >= 0 && r < numberOfRows()) removed.push_back(r);
    // Each row is recycled under its index from before the removal, and that index is what the
    // delegate is told.
    for (auto it = removed.rbegin(); it != removed.rend(); ++it) recycleSlot(slots_[size_t(*it)], *it);
    size_t kept = 0;
    for (size_t r = 0, next = 0; r < slots_.size(); ++r) {
        if (next < removed.size() && size_t(removed[next]) == r) {
            ++next;
            continue;
        }
        heights_[kept] = heights_[r];
        if (kept != r) slots_[kept] = std::move(slots_[r]);
        ++kept;
    }
    heights_.resize(kept);
    slots_.resize(kept);
    bool selectionChanged = false;
    IndexSet shifted;
    for (int s : selection_) {
        // The distance to below counts the removed rows before s. Removing {1, 3} turns selection
        // {2, 4} into {1, 2}, as one removed row precedes 2 and two precede 4.
        auto below = std::lower_bound(removed.begin(), removed.end(), s);
        if (below != removed.end() && *below == s) {
            selectionChanged = true;
            continue;
        }
        shifted.insert(s - int(below - removed.begin()));
    }
    selection_ = std::move(shifted);
    recomputeOffsets();
    if (updateDepth_ == 0) tile();
    if (selectionChanged) tellSelectionDidChange();
}

void TableView::moveRow(int from, int to) {
    if (from < 0 || to < 0 || from >= numberOfRows() || to >= numberOfRows() || from == to) return;
    record(TableUpdate::of(TableUpdate::Kind::MoveRow, {}, from, to));
    double h = heights_[size_t(from)];
    // The slot travels with its row, so a realized row view is moved rather than made again.
    Slot s = slots_[size_t(from)];
    heights_.erase(heights_.begin() + from);
    slots_.erase(slots_.begin() + from);
    heights_.insert(heights_.begin() + to, h);
    slots_.insert(slots_.begin() + to, s);
    IndexSet moved;
    // Rows between the two places shift by one to close the gap: moving 1 to 3 turns 2 and 3 into
    // 1 and 2, and moving 3 to 1 turns 1 and 2 into 2 and 3.
    for (int r : selection_) {
        int nr = r;
        if (r == from)
            nr = to;
        else if (from < to && r > from && r <= to)
            nr = r - 1;
        else if (from > to && r >= to && r < from)
            nr = r + 1;
        moved.insert(nr);
    }
    selection_ = std::move(moved);
    recomputeOffsets();
    if (updateDepth_ == 0) tile();
}

// --- Selection

void TableView::updateRowSelectionFlags() {
    for (size_t i = 0; i < slots_.size(); ++i)
        if (auto rv = slots_[i].rowView; rv && rv->isSelected() != isRowSelected(int(i))) rv->setSelected(isRowSelected(int(i)));
}

// Stores a selection without asking the delegate; userSelectRows does that before calling here. A
// result equal to the present selection sends no message.
void TableView::selectRowIndexes(const IndexSet &rows, bool extend) {
    IndexSet next = extend ? selection_ : IndexSet{};
    for (int r : rows)
        if (r >= 0 && r < numberOfRows()) next.insert(r);
    if (!allowsMultipleSelection() && next.size() > 1) {
        // With single selection, the lowest row asked for replaces the one selected so far:
        // extending {2} by {5} gives {5}.
        int keep = rows.empty() ? *next.begin() : *rows.begin();
        next = {keep};
    }
    if (next == selection_) return;
    selection_ = std::move(next);
    updateRowSelectionFlags();
    propertyDidChange("selectedRowIndexes");
    tellSelectionDidChange();
}

void TableView::deselectRow(int row) {
    if (!isRowSelected(row)) return;
    IndexSet next = selection_;
    next.erase(row);
    selection_ = std::move(next);
    updateRowSelectionFlags();
    propertyDidChange("selectedRowIndexes");
    tellSelectionDidChange();
}

void TableView::deselectAll() {
    if (selection_.empty()) return;
    selection_.clear();
    updateRowSelectionFlags();
    propertyDidChange("selectedRowIndexes");
    tellSelectionDidChange();
}

void TableView::selectAll() {
    if (!allowsMultipleSelection()) return;
    IndexSet all;
    for (int r = 0; r < numberOfRows(); ++r) all.insert(r);
    selectRowIndexes(all);
}

// The delegate can refuse any change, then refuse single rows, then replace the whole proposal.
// True means the outcome was accepted, even if it equals the selection from before.
bool TableView::userSelectRows(const IndexSet &rows, bool extend) {
    if (!querySelectionShouldChange()) return false;
    IndexSet allowed;
    for (int r : rows)
        if (r >= 0 && r < numberOfRows() && queryShouldSelectRow(r)) allowed.insert(r);
    // When all requested rows were refused, going on without extend could clear the selection. An
    // empty request passes, since a click beside the rows deselects that way.
    if (allowed.empty() && !rows.empty()) return false;
    IndexSet proposed = extend ? selection_ : IndexSet{};
    proposed.insert(allowed.begin(), allowed.end());
    proposed = queryProposedSelection(proposed);
    if (proposed.empty() && !allowsEmptySelection()) return false;
    selectRowIndexes(proposed, false);
    return true;
}

void TableView::setDoubleAction(Action action) {
    doubleAction_ = std::move(action);
    propertyDidChange("doubleAction");
}

std::shared_ptr<Menu> TableView::menuForEvent(const Event &event) {
    auto menu = View::menuForEvent(event);
    if (!menu) return menu;
    const Point p = convertPointFrom(event.locationInWindow, nullptr);
    // The row is remembered only when there is a menu, so its actions can tell where it was
    // opened; contextMenuDidClose forgets it.
    clickedRow_ = rowAtPoint(p);
    clickedColumn_ = clickedRow_ >= 0 ? columnAtPoint(p) : -1;
    return menu;
}

void TableView::contextMenuDidClose() { forgetClickedRow(); }

void TableView::clickRow(int row, int column, int clickCount, unsigned modifiers) {
    if (!isEnabled()) return;
    clickedRow_ = row >= 0 && row < numberOfRows() ? row : -1;
    clickedColumn_ = clickedRow_ >= 0 ? column : -1;
    if (clickedRow_ >= 0) {
        bool toggle = (modifiers & Modifier::Command) && allowsMultipleSelection();
        const bool range = (modifiers & Modifier::Shift) && allowsMultipleSelection();
        // A click without Shift moves the anchor to its row, while a range click keeps it: after a
        // click on 2, shift-clicks on 5 and then 3 select 2 to 5 and then 2 to 3. Without a usable
        // anchor, the range starts at the selected row or, failing that, the clicked one.
        if (!range || anchorRow_ < 0 || anchorRow_ >= numberOfRows()) anchorRow_ = range && selectedRow() >= 0 ? selectedRow() : row;
        if (range) {
            // Shift: the rows from the anchor to this one (added to the selection with Ctrl too).
            IndexSet rows;
            for (int r = std::min(anchorRow_, row); r <= std::max(anchorRow_, row); ++r) rows.insert(r);
            userSelectRows(rows, toggle);
        } else if (toggle && isRowSelected(row)) {
            // userSelectRows can add rows or replace the selection but not take one out, so this
            // branch asks the delegate itself.
            if (querySelectionShouldChange()) {
                IndexSet next = selection_;
                next.erase(row);
                next = queryProposedSelection(next);
                if (!next.empty() || allowsEmptySelection()) selectRowIndexes(next);
            }
        } else {
            userSelectRows({row}, toggle);
        }
    } else if (allowsEmptySelection() && !selection_.empty()) {
        userSelectRows({}, false);
    }
    // This reference keeps the table alive if the action releases its last other owner.
    auto keep = sharedAs<TableView>();
    // The selection has already been handled when either action runs. A click count of three or
    // more sends nothing.
    if (clickCount == 2 && !doubleAction_.empty()) {
        if (doubleAction_.handler) {
            auto h = doubleAction_.handler;
            h(this);
        } else {
            Application::shared().sendAction(doubleAction_.name, target().get(), this);
        }
    } else if (clickCount == 1) {
        sendAction();
    }
    // The clicked row names the row of this click while its action runs; afterwards (the arrow
    // keys, a toolbar button) the selected row is the one acted on.
    forgetClickedRow();
}

void TableView::forgetClickedRow() {
    clickedRow_ = -1;
    clickedColumn_ = -1;
}

void TableView::mouseDown(const Event &e) {
    // A click that reached the table through a cell's label (which takes no focus) still gives
    // the table the keyboard focus, as a click on the table itself does.
    if (auto w = window(); w && acceptsFirstResponder() && w->firstResponder().get() != this)
        w->makeFirstResponder(sharedAs<Responder>());
    Point p = convertPointFrom(e.locationInWindow, nullptr);
    pressPoint_ = p;
    pressRow_ = rowAtPoint(p);
    selectOnRelease_ = -1;
    // Narrowing the selection on the press would leave one row to drag, so a plain press on one of
    // several selected rows defers that to mouseUp.
    if (e.clickCount == 1 && !(e.modifiers() & (Modifier::Command | Modifier::Shift)) && selection_.size() > 1 &&
        isRowSelected(pressRow_) && isEnabled()) {
        // The rows stay selected for a drag; the click's action is sent as for any click.
        selectOnRelease_ = pressRow_;
        clickedRow_ = pressRow_;
        clickedColumn_ = columnAtPoint(p);
        sendAction();
        forgetClickedRow();
        return;
    }
    clickRow(pressRow_, columnAtPoint(p), e.clickCount, e.modifiers());
}

namespace {
// Tells the table that started a drag how it ended.
class TableDragSource : public DraggingSource {
public:
    explicit TableDragSource(std::function<void(unsigned)> ended) : ended_(std::move(ended)) {}
    void draggingSessionEnded(DraggingSession &, Point, unsigned operation) override { ended_(operation); }

private:
    std::function<void(unsigned)> ended_;
};
}  // namespace

void TableView::mouseDragged(const Event &e) {
    constexpr double kDragSlop = 4;
    Point p = convertPointFrom(e.locationInWindow, nullptr);
    if (pressRow_ < 0 || std::hypot(p.x - pressPoint_.x, p.y - pressPoint_.y) < kDragSlop || DraggingSession::current()) return;
    // Clearing the pressed row allows one attempt per press. Clearing selectOnRelease_ keeps the
    // selection whole when the button goes up after a drag.
    const int row = std::exchange(pressRow_, -1);
    selectOnRelease_ = -1;
    IndexSet dragged;
    // A pressed row inside the selection drags all of it; one outside drags alone. dragged
    // receives just the rows that supplied a pasteboard item.
    auto pb = writeDragPasteboard(selection_.count(row) ? selection_ : IndexSet{row}, dragged);
    if (!pb) return;
    // The image: the pressed row's cells on a clear ground (no row background or selection),
    // so what lies under the dragged row, the drop target among it, stays visible around them.
    Rect r = rectOfRow(row);
    auto rowView = rowViewAtRow(row, false);
    auto image = Image::withSize(r.size, true, [rowView](const Rect &) {
        auto *ctx = GraphicsContext::current();
        if (!ctx || !rowView) return true;
        for (auto &cell : rowView->subviews()) drawViewHierarchy(*cell, *ctx);
        return true;
    });
    // The table holds the source in dragSource_, so a strong pointer in this closure would make
    // the two keep each other alive.
    std::weak_ptr<TableView> weak = sharedAs<TableView>();
    dragSource_ = std::make_shared<TableDragSource>([weak](unsigned operation) {
        if (auto table = weak.lock()) table->tellDragEnded(operation);
    });
    tellDragBegins(dragged);
    // The image keeps the place where the row was grabbed, then follows the pointer.
    Event press = e;
    press.locationInWindow = convertPointTo(pressPoint_, nullptr);
    auto session = DraggingSession::begin(*this, pb, image, r, press, dragSource_);
    if (!session) {
        // The data source was already told that a drag begins, so a session that fails to start
        // still reports an end.
        tellDragEnded(DragOperation::None);
        return;
    }
    if (auto w = window()) session->movedTo(w->convertPointToScreen(e.locationInWindow));
}

void TableView::mouseUp(const Event &) {
    pressRow_ = -1;
    // Narrows the selection after a press that led to no drag. The row is checked again because
    // the action sent on the press may have changed the rows.
    if (const int row = std::exchange(selectOnRelease_, -1); row >= 0 && row < numberOfRows()) userSelectRows({row}, false);
}

unsigned TableView::draggingUpdated(DraggingInfo &info) {
    Point p = convertPointFrom(info.draggingLocation, nullptr);
    int row = rowAtPoint(p);
    DropOperation op = DropOperation::Above;
    if (row < 0) {
        row = p.y < 0 ? 0 : numberOfRows();
    } else {
        Rect r = rectOfRow(row);
        // The lower quarter means above the next row, the middle half on this row, the upper
        // quarter above it. For a row from 40 to 60, y 56 is above the next, 50 is on it and 44 is
        // above it.
        if (p.y >= r.maxY() - r.height() / 4)
            ++row;
        else if (p.y > r.minY() + r.height() / 4)
            op = DropOperation::On;
    }
    // The target is stored before the data source is asked, so a setDropRow call during validation
    // takes effect for both the feedback and performDragOperation.
    dropRow_ = row;
    dropOperation_ = op;
    unsigned operation = queryValidateDrop(info, row, op);
    setDropFeedback(operation != DragOperation::None ? feedbackForDropTarget() : std::nullopt);
    return operation;
}

void TableView::draggingExited(DraggingInfo *) {
    dropRow_ = -1;
    setDropFeedback(std::nullopt);
}

bool TableView::performDragOperation(DraggingInfo &info) {
    setDropFeedback(std::nullopt);
    if (dropRow_ < 0) return false;
    return queryAcceptDrop(info, dropRow_, dropOperation_);
}

std::optional<TableView::DropFeedback> TableView::feedbackForDropTarget() const {
    // A row equal to the row count is the place after the last row: valid for Above, but with no
    // row there to drop on.
    if (dropRow_ < 0 || dropRow_ > numberOfRows() || (dropOperation_ == DropOperation::On && dropRow_ == numberOfRows()))
        return std::nullopt;
    return DropFeedback{dropOperation_, dropRow_, 0};
}

void TableView::setDropFeedback(std::optional<DropFeedback> feedback) {
    if (feedback == dropFeedback_) return;
    dropFeedback_ = feedback;
    setNeedsDisplay();
}

void TableView::keyDown(const Event &e) {
    int n = numberOfRows();
    if (n == 0) return Control::keyDown(e);
    int current = selectedRow();
    const bool down = e.characters == Key::DownArrow || e.keyCode == KeyCode::DownArrow;
    if (!down && e.characters != Key::UpArrow && e.keyCode != KeyCode::UpArrow) return Control::keyDown(e);
    // With nothing selected, current is -1: Down gives min(n - 1, 0) = 0 and Up gives 0, so both
    // choose the first row.
    const int next = down ? std::min(n - 1, current + 1) : std::max(0, current < 0 ? 0 : current - 1);
    // The copy shows later whether the key changed anything; at an end of the table or after a
    // refusal no action is sent.
    const IndexSet before = selection_;
    auto keep = sharedAs<TableView>();
    forgetClickedRow();
    userSelectRows({next});
    scrollRowToVisible(next);
    // A row chosen with the keyboard is chosen as a click chooses it: the action runs (with no
    // clicked row), so whatever shows the selected row's details follows.
    if (selection_ != before) sendAction();
}

void TableView::scrollRowToVisible(int row) {
    if (row < 0 || row >= numberOfRows()) return;
    lastScrolledRow_ = row;
    // Clear of an overlay scroller along the bottom.
    Rect r = rectOfRow(row);
    // The taller rectangle makes scrolling bring the row clear of the scroller; the extra is 0
    // where no scroller would cover it.
    r.size.height += overlayScrollerBelow(*this, frame().width());
    scrollRectToVisible(r);
    // Tiling after the scroll realizes the rows that it brought into view.
    tile();
}

void TableView::setSortDescriptors(std::vector<SortDescriptor> descriptors) {
    auto old = std::move(sortDescriptors_);
    sortDescriptors_ = std::move(descriptors);
    propertyDidChange("sortDescriptors");
    // The property notification goes out on each assignment, while the data source hears only of a
    // real difference and receives the old list.
    if (old != sortDescriptors_) tellSortDescriptorsDidChange(old);
}

// --- Drag and drop

void TableView::setDropRow(int row, DropOperation op) {
    dropRow_ = row;
    dropOperation_ = op;
}

void TableView::setDraggingSourceOperationMask(unsigned mask, bool forLocal) {
    (forLocal ? localDragMask_ : externalDragMask_) = mask;
}

// Carries out a drop without a pointer: describe it, validate it, then accept it. The result
// reports the target as it stands after validation, which may differ from the proposal.
DragResult TableView::dropPasteboard(const std::shared_ptr<Pasteboard> &pasteboard, int proposedRow, DropOperation op,
                                     unsigned sourceMask, std::weak_ptr<Object> source) {
    DraggingInfo info;
    info.pasteboard = pasteboard;
    info.source = std::move(source);
    info.sourceOperationMask = sourceMask;
    info.sequenceNumber = ++dragSequence_;
    // A place after the last row has no rectangle, so the last row's is used; an empty table gives
    // an empty one.
    Rect target = rectOfRow(std::min(proposedRow, numberOfRows() - 1));
    info.draggingLocation = {target.midX(), op == DropOperation::On ? target.midY() : target.minY()};
    dropRow_ = proposedRow;
    dropOperation_ = op;
    DragResult result;
    result.operation = queryValidateDrop(info, proposedRow, op);
    result.row = dropRow_;
    result.dropOperation = dropOperation_;
    if (result.operation != DragOperation::None) result.accepted = queryAcceptDrop(info, dropRow_, dropOperation_);
    return result;
}

std::shared_ptr<Pasteboard> TableView::writeDragPasteboard(const IndexSet &rows, IndexSet &dragged) {
    std::vector<PasteboardItem> items;
    for (int r : rows)
        if (auto item = queryPasteboardWriter(r)) {
            items.push_back(*item);
            dragged.insert(r);
        }
    // Returning here leaves the drag pasteboard's contents untouched when no row has anything to
    // drag.
    if (items.empty()) return nullptr;
    auto pb = Pasteboard::withName(kPasteboardNameDrag);
    pb->clearContents();
    pb->writeObjects(items);
    return pb;
}

DragResult TableView::dragRows(const IndexSet &rows, int proposedRow, DropOperation op, unsigned sourceMask) {
    return dragRowsTo(*this, rows, proposedRow, op, sourceMask);
}

DragResult TableView::dragRowsTo(TableView &destination, const IndexSet &rows, int proposedRow, DropOperation op,
                                 unsigned sourceMask) {
    IndexSet dragged;
    auto pb = writeDragPasteboard(rows, dragged);
    if (!pb) return {};
    // This table's data source hears the beginning and the end, while the destination's data
    // source validates and accepts the drop.
    tellDragBegins(dragged);
    // This table is the drag's source, wherever it is dropped (itself, as a drag inside the table
    // on a display is, or another table).
    DragResult result = destination.dropPasteboard(pb, proposedRow, op, sourceMask & localDragMask_, weak_from_this());
    // A drop that was validated but not accepted is reported as None, so the source does not take
    // it for a completed one.
    tellDragEnded(result.accepted ? result.operation : DragOperation::None);
    return result;
}

}  // namespace appkit

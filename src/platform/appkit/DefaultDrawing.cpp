// The standard look of the views that subclasses redraw in parts: table rows (background and
// selection), scrollers (slot and knob) and table headers (through their header cells).

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/appkit/ContainerViews.h"
#include "platform/appkit/ControlDrawing.h"
#include "platform/appkit/ControlMetrics.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/TableHeaderView.h"
#include "platform/appkit/TableView.h"

namespace appkit {

// --- TableRowView

void TableRowView::drawRect(const Rect &dirty) {
    // The background goes first: both steps fill the whole bounds, so in the other order it would
    // cover the selection.
    drawBackgroundInRect(dirty);
    if (isSelected()) drawSelectionInRect(dirty);
}

void TableRowView::drawBackgroundInRect(const Rect &dirty) {
    auto *ctx = GraphicsContext::current();
    // A row without a background colour paints nothing here, so what lies behind it stays visible.
    if (!ctx || !backgroundColor()) return;
    ctx->setFillColor(*backgroundColor());
    ctx->fillRect(bounds());
}

void TableRowView::drawSelectionInRect(const Rect &dirty) {
    auto *ctx = GraphicsContext::current();
    // With the None style the row can still be selected; it just shows no fill.
    if (!ctx || selectionHighlightStyle() == SelectionHighlightStyle::None) return;
    ctx->setFillColor(isEmphasized() ? Color::selectedContentBackgroundColor() : Color::unemphasizedSelectedContentBackgroundColor());
    ctx->fillRect(bounds());
}

// --- Scroller

void Scroller::drawRect(const Rect &dirty) {
    const Rect slot = rectForPart(ScrollerPart::KnobSlot);
    // A legacy scroller owns its strip: a track with a hairline towards the content.
    if (scrollerStyle() == ScrollerStyle::Legacy)
        if (auto *ctx = GraphicsContext::current()) {
            const bool dark = Appearance::current().isDark();
            ctx->setFillColor(dark ? Color::white(0.16) : Color::white(0.98));
            ctx->fillRect(slot);
            ctx->setStrokeColor(dark ? Color::white(1, 0.1) : Color::white(0, 0.1));
            ctx->setLineWidth(1);
            // A line of width 1 spreads half a point to each side, so a centre at minX + 0.5
            // covers exactly minX to minX + 1, inside the slot.
            if (isVertical())
                ctx->strokeLine({slot.minX() + 0.5, slot.minY()}, {slot.minX() + 0.5, slot.maxY()});
            else
                ctx->strokeLine({slot.minX(), slot.minY() + 0.5}, {slot.maxX(), slot.minY() + 0.5});
        }
    // Both scroller styles get here. The knob comes last so that it lies over the slot.
    drawKnobSlotInRect(slot, isHighlighted());
    drawKnob();
}

void Scroller::drawKnob() {
    auto *ctx = GraphicsContext::current();
    // At a proportion of 1 or more the knob would fill the slot and have nowhere to move, so none
    // is drawn.
    if (!ctx || knobProportion() >= 1) return;
    Rect knob = rectForPart(ScrollerPart::Knob);
    if (knob.isEmpty()) return;
    // Light forces a white knob and Default follows the appearance; any other style gives a black
    // one.
    const bool dark = knobStyle() == ScrollerKnobStyle::Light ||
                      (knobStyle() == ScrollerKnobStyle::Default && Appearance::current().isDark());
    // Darker while the pointer holds it.
    ctx->setFillColor(Color::white(dark ? 1 : 0, isHighlighted() ? 0.55 : 0.35));
    // The knob is drawn 3 points inside its part on every side, and half the shorter side as
    // radius rounds the ends fully. A part of 15 by 60 gives a shape of 9 by 54 with radius 4.5.
    Rect k = knob.insetBy(3, 3);
    ctx->fillRoundedRect(k, std::min(k.width(), k.height()) / 2);
}

// --- Header cells and views

std::string TableHeaderCell::stringValue() const {
    // Text set on the cell wins, even when it is empty. Otherwise the column's title is read on
    // each call, so a changed title shows without touching the cell.
    if (string_) return *string_;
    auto column = column_.lock();
    return column ? column->title() : std::string();
}

void TableHeaderCell::setStringValue(std::string value) {
    string_ = std::move(value);
    propertyDidChange("stringValue");
}

TextAlignment TableHeaderCell::alignment() const {
    // Falls back like the text: the cell's own alignment, then the column's, then Natural for a
    // cell without a column.
    if (alignment_) return *alignment_;
    auto column = column_.lock();
    return column ? column->headerAlignment() : TextAlignment::Natural;
}

void TableHeaderCell::setAlignment(TextAlignment alignment) {
    alignment_ = alignment;
    propertyDidChange("alignment");
}

std::shared_ptr<TableHeaderCell> TableColumn::headerCell() {
    // Made on first use, and through the setter, because that is what ties the cell to this
    // column.
    if (!headerCell_) setHeaderCell(TableHeaderCell::make());
    return headerCell_;
}

void TableColumn::setHeaderCell(std::shared_ptr<TableHeaderCell> cell) {
    headerCell_ = std::move(cell);
    // The cell refers back weakly, since the column owns the cell and a strong reference would
    // keep both alive. The lock gives null for a column that no shared_ptr owns, and the cell then
    // has no column to fall back on.
    if (headerCell_) headerCell_->column_ = std::static_pointer_cast<TableColumn>(weak_from_this().lock());
    propertyDidChange("headerCell");
}

std::shared_ptr<TableHeaderView> TableView::headerView() {
    if (!hasHeaderView()) return nullptr;
    // Going through the setter also links the new header to the table and lays out the scroll view
    // again.
    if (!headerView_) setHeaderView(TableHeaderView::make({0, 0, bounds().width(), ControlMetrics::TableHeaderHeight}));
    return headerView_;
}

void TableView::setHeaderView(std::shared_ptr<TableHeaderView> header) {
    // The old header is detached first, or it would go on measuring and resizing this table's
    // columns. Setting the same header again works too: the link is cleared, then restored.
    if (headerView_) headerView_->table_.reset();
    headerView_ = std::move(header);
    if (headerView_) headerView_->table_ = std::static_pointer_cast<TableView>(weak_from_this().lock());
    // Setting nullptr turns the flag off, so the getter returns nullptr instead of making a
    // default header again.
    setHasHeaderView(headerView_ != nullptr);
    propertyDidChange("headerView");
    if (auto scroll = enclosingScrollView()) scroll->tile();
}

Rect TableHeaderView::headerRectOfColumn(int column) const {
    auto table = tableView();
    if (!table || column < 0 || column >= table->numberOfColumns()) return {};
    // Measured from the columns, not the rows: a table without rows still has its header.
    const auto &columns = table->tableColumns();
    // A hidden column yields an empty rectangle, which the edge search and the drawing skip.
    if (columns[size_t(column)]->isHidden()) return {};
    // Hidden columns before this one add neither width nor spacing. With widths 100, 50 (hidden)
    // and 80 and a spacing of 3, column 2 starts at x = 103 and is 83 wide. Each rectangle
    // includes its spacing, so neighbours touch without a gap.
    double x = 0, spacing = table->intercellSpacing().width;
    for (int i = 0; i < column; ++i)
        if (!columns[size_t(i)]->isHidden()) x += columns[size_t(i)]->width() + spacing;
    return {x, bounds().minY(), columns[size_t(column)]->width() + spacing, bounds().height()};
}

int TableHeaderView::columnAtPoint(Point point) const {
    auto table = tableView();
    if (!table || point.y < bounds().minY() || point.y >= bounds().maxY()) return -1;
    for (int i = 0; i < table->numberOfColumns(); ++i)
        if (headerRectOfColumn(i).contains(point)) return i;
    return -1;
}

int TableHeaderView::columnEdgeAtPoint(Point point) const {
    auto table = tableView();
    if (!table || point.y < bounds().minY() || point.y >= bounds().maxY()) return -1;
    constexpr double kEdgeSlop = 3;
    // An edge is caught up to 3 points to either side: a column spanning 0 to 103 answers for x
    // from 100 to 106. When two edges are in reach the lower index wins, and columns the user may
    // not resize are passed over.
    for (int i = 0; i < table->numberOfColumns(); ++i) {
        Rect r = headerRectOfColumn(i);
        if (!r.isEmpty() && std::abs(point.x - r.maxX()) <= kEdgeSlop &&
            (table->tableColumns()[size_t(i)]->resizingMask() & ColumnResizing::User))
            return i;
    }
    return -1;
}

void TableHeaderView::mouseDown(const Event &event) {
    Point p = convertPointFrom(event.locationInWindow, nullptr);
    auto table = tableView();
    pressedColumn_ = resizedColumn_ = -1;
    if (!table) return;
    // Edges are tried before columns. A press on an edge leaves pressedColumn_ at -1, so the
    // release after a resize never sorts.
    resizedColumn_ = columnEdgeAtPoint(p);
    if (resizedColumn_ >= 0) {
        pressX_ = p.x;
        widthAtPress_ = table->tableColumns()[size_t(resizedColumn_)]->width();
        return;
    }
    pressedColumn_ = columnAtPoint(p);
}

void TableHeaderView::mouseDragged(const Event &event) {
    auto table = tableView();
    // The index is checked again on each move, because the table's columns may have changed since
    // the press.
    if (!table || resizedColumn_ < 0 || resizedColumn_ >= table->numberOfColumns()) return;
    Point p = convertPointFrom(event.locationInWindow, nullptr);
    // Measured from the press, not from the last move, so rounding or a limit on the width cannot
    // add up. Pressed at x = 100 with a width of 80, a pointer at 130 asks for 110.
    table->tableColumns()[size_t(resizedColumn_)]->setWidth(widthAtPress_ + p.x - pressX_);
}

void TableHeaderView::mouseUp(const Event &event) {
    // Applies the release point to a running resize, so this must come before resizedColumn_ is
    // cleared.
    mouseDragged(event);
    auto table = tableView();
    const int pressed = std::exchange(pressedColumn_, -1);
    resizedColumn_ = -1;
    if (!table || pressed < 0 || pressed >= table->numberOfColumns()) return;
    // Only a release over the column that was pressed counts as a click; sliding off it cancels.
    if (columnAtPoint(convertPointFrom(event.locationInWindow, nullptr)) != pressed) return;
    const auto &prototype = table->tableColumns()[size_t(pressed)]->sortDescriptorPrototype();
    if (!prototype) return;
    std::vector<SortDescriptor> sorts = table->sortDescriptors();
    // A click on the leading sort column flips its direction. Another column moves to the front
    // with its prototype's direction, and its older entry is removed so the key isn't listed
    // twice. From name, size, a click on size gives size, name.
    if (!sorts.empty() && sorts.front().key == prototype->key) {
        sorts.front().ascending = !sorts.front().ascending;
    } else {
        std::erase_if(sorts, [&](const SortDescriptor &d) { return d.key == prototype->key; });
        sorts.insert(sorts.begin(), *prototype);
    }
    table->setSortDescriptors(std::move(sorts));
}

void TableHeaderView::drawRect(const Rect &dirty) {
    auto *ctx = GraphicsContext::current();
    auto table = tableView();
    if (!ctx || !table) return;
    Rect b = bounds();
    bool dark = Appearance::current().isDark();
    ctx->setFillColor(dark ? Color::white(0.16) : Color::white(0.97));
    ctx->fillRect(b);
    ctx->setStrokeColor(Color::separatorColor());
    ctx->setLineWidth(1);
    ctx->strokeLine({b.minX(), b.maxY() - 0.5}, {b.maxX(), b.maxY() - 0.5});
    for (int i = 0; i < table->numberOfColumns(); ++i) {
        Rect hr = headerRectOfColumn(i);
        if (hr.isEmpty()) continue;
        auto cell = table->tableColumns()[size_t(i)]->headerCell();
        Rect title = cell->titleRectForBounds(hr);
        // The text keeps 6 points free on both sides. A title 10 wide would come out at -2, so the
        // width stops at 0.
        control_drawing::drawLine(*ctx, cell->stringValue(), {title.minX() + 6, title.minY(), std::max(0.0, title.width() - 12), title.height()},
                                  cell->font(), cell->textColor(), cell->alignment());
        ctx->setStrokeColor(Color::separatorColor());
        ctx->strokeLine({hr.maxX() - 0.5, hr.minY() + 4}, {hr.maxX() - 0.5, hr.maxY() - 4});
    }
}

}  // namespace appkit

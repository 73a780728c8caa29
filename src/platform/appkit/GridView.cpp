/*
 * Keeps a table of cell views with row and column settings, and works out which placement applies
 * where. It computes no frames: the setters store a value and ask for a new layout. Rows come into
 * being through addRow, while column settings live in a list of their own that grows on demand, so
 * a column can be set up before any row reaches it.
 */
#include "platform/appkit/GridView.h"

#include <algorithm>

namespace appkit {

std::shared_ptr<GridView> GridView::withRows(const std::vector<std::vector<std::shared_ptr<View>>> &rows) {
    auto grid = std::make_shared<GridView>();
    for (auto &row : rows) grid->addRow(row);
    return grid;
}

void GridView::addRow(const std::vector<std::shared_ptr<View>> &views) {
    Row row;
    row.cells = views;
    for (auto &view : views) {
        // A null cell keeps its slot in the row, so the views after it stay in their columns.
        if (!view) continue;
        // Keeps the view's autoresizing mask from becoming constraints that compete with the
        // grid's placement.
        view->setTranslatesAutoresizingMaskIntoConstraints(false);
        addSubview(view);
    }
    // The longest row sets the count: rows of 2 and 3 cells give 3, and the shorter row is not
    // padded.
    columns_ = std::max(columns_, int(views.size()));
    rows_.push_back(std::move(row));
    propertyDidChange("rows");
    setNeedsLayout(true);
}

std::shared_ptr<View> GridView::cellView(int row, int column) const {
    if (row < 0 || row >= numberOfRows() || column < 0) return nullptr;
    auto &cells = rows_[size_t(row)].cells;
    // A short row has no slot for the grid's last columns, so the row's own size is checked.
    return size_t(column) < cells.size() ? cells[size_t(column)] : nullptr;
}

void GridView::setRowHidden(int row, bool hidden) {
    if (row < 0 || row >= numberOfRows()) return;
    rows_[size_t(row)].hidden = hidden;
    for (auto &view : rows_[size_t(row)].cells)
        if (view) view->setHidden(hidden);
    setNeedsLayout(true);
}

bool GridView::isRowHidden(int row) const { return row >= 0 && row < numberOfRows() && rows_[size_t(row)].hidden; }

void GridView::setRowYPlacement(int row, GridCellPlacement placement) {
    if (row < 0 || row >= numberOfRows()) return;
    rows_[size_t(row)].yPlacement = placement;
    setNeedsLayout(true);
}

void GridView::setRowAlignment(int row, GridRowAlignment alignment) {
    if (row < 0 || row >= numberOfRows()) return;
    rows_[size_t(row)].alignment = alignment;
    setNeedsLayout(true);
}

// Grows the list to reach the index: 4 on an empty list makes five default entries. Callers turn
// away negative indexes first, and the reference holds only until the list grows again.
GridView::Column &GridView::column(int index) {
    if (size_t(index) >= columnSettings_.size()) columnSettings_.resize(size_t(index) + 1);
    return columnSettings_[size_t(index)];
}

void GridView::setColumnWidth(int index, double width) {
    if (index < 0) return;
    // A negative width becomes 0, which stands for automatic width.
    column(index).width = std::max(0.0, width);
    setNeedsLayout(true);
}

double GridView::columnWidth(int index) const {
    return index >= 0 && size_t(index) < columnSettings_.size() ? columnSettings_[size_t(index)].width : 0;
}

void GridView::setColumnXPlacement(int index, GridCellPlacement placement) {
    if (index < 0) return;
    column(index).xPlacement = placement;
    setNeedsLayout(true);
}

// The column's own choice wins, then the grid's, then Leading. None is a choice of its own and
// ends the search; only Inherited passes it on.
GridCellPlacement GridView::effectiveXPlacement(int index) const {
    if (index >= 0 && size_t(index) < columnSettings_.size() && columnSettings_[size_t(index)].xPlacement != GridCellPlacement::Inherited)
        return columnSettings_[size_t(index)].xPlacement;
    return xPlacement() == GridCellPlacement::Inherited ? GridCellPlacement::Leading : xPlacement();
}

GridCellPlacement GridView::effectiveYPlacement(int row) const {
    if (row >= 0 && row < numberOfRows() && rows_[size_t(row)].yPlacement != GridCellPlacement::Inherited) return rows_[size_t(row)].yPlacement;
    return yPlacement() == GridCellPlacement::Inherited ? GridCellPlacement::Center : yPlacement();
}

GridRowAlignment GridView::effectiveRowAlignment(int row) const {
    if (row >= 0 && row < numberOfRows() && rows_[size_t(row)].alignment != GridRowAlignment::Inherited) return rows_[size_t(row)].alignment;
    return rowAlignment() == GridRowAlignment::Inherited ? GridRowAlignment::None : rowAlignment();
}

// Empties the slot instead of erasing it, so the neighbours keep their columns, and gives up the
// grid's shared ownership of the view.
void GridView::willRemoveSubview(View &subview) {
    for (auto &row : rows_)
        for (auto &cell : row.cells)
            if (cell.get() == &subview) cell.reset();
    View::willRemoveSubview(subview);
}

}  // namespace appkit

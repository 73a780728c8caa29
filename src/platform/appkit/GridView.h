#pragma once
// A grid of views in rows and columns, laid out by the layout engine: columns side by side with
// the column spacing (a column as wide as its widest cell, or a set width), rows one below the
// other with the row spacing (as tall as their tallest cell); a hidden row hides its cells and
// takes no space. Each cell is placed in its column and row as the column's x placement and the
// row's y placement say (the grid's own placements where those are inherited); a row aligned on
// the first baseline puts its cells' first baselines on one line.

#include <memory>
#include <vector>

#include "platform/appkit/View.h"

namespace appkit {

enum class GridCellPlacement { Inherited, None, Leading, Top = Leading, Trailing, Bottom = Trailing, Center, Fill };
enum class GridRowAlignment { Inherited, None, FirstBaseline };

class GridView : public View {
public:
    using View::View;
    // A grid with one row per entry (a nullptr cell stays empty); the views become subviews
    // placed by the grid.
    static std::shared_ptr<GridView> withRows(const std::vector<std::vector<std::shared_ptr<View>>> &rows);

    void addRow(const std::vector<std::shared_ptr<View>> &views);
    int numberOfRows() const { return int(rows_.size()); }
    int numberOfColumns() const { return columns_; }
    // The view of a cell, or nullptr (empty or out of range).
    std::shared_ptr<View> cellView(int row, int column) const;

    // Rows: hidden (its cells too), y placement and alignment (Inherited: the grid's).
    void setRowHidden(int row, bool hidden);
    bool isRowHidden(int row) const;
    void setRowYPlacement(int row, GridCellPlacement placement);
    void setRowAlignment(int row, GridRowAlignment alignment);
    // Columns: a fixed width (0: the widest cell's) and x placement (Inherited: the grid's).
    void setColumnWidth(int column, double width);
    double columnWidth(int column) const;
    void setColumnXPlacement(int column, GridCellPlacement placement);

    // The placements and alignment in effect for a cell's row or column.
    GridCellPlacement effectiveXPlacement(int column) const;
    GridCellPlacement effectiveYPlacement(int row) const;
    GridRowAlignment effectiveRowAlignment(int row) const;

    APPKIT_PROPERTY(double, rowSpacing, setRowSpacing, 6)
    APPKIT_PROPERTY(double, columnSpacing, setColumnSpacing, 6)
    APPKIT_PROPERTY(GridCellPlacement, xPlacement, setXPlacement, GridCellPlacement::Leading)
    APPKIT_PROPERTY(GridCellPlacement, yPlacement, setYPlacement, GridCellPlacement::Center)
    APPKIT_PROPERTY(GridRowAlignment, rowAlignment, setRowAlignment, GridRowAlignment::None)

public:
    // The grid is laid out by its own rules: the views of cells are not free.
    void willRemoveSubview(View &subview) override;

private:
    struct Row {
        std::vector<std::shared_ptr<View>> cells;
        bool hidden = false;
        GridCellPlacement yPlacement = GridCellPlacement::Inherited;
        GridRowAlignment alignment = GridRowAlignment::Inherited;
    };
    struct Column {
        double width = 0;
        GridCellPlacement xPlacement = GridCellPlacement::Inherited;
    };
    Column &column(int index);
    std::vector<Row> rows_;
    std::vector<Column> columnSettings_;
    int columns_ = 0;
};

}  // namespace appkit

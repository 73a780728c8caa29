#pragma once
// Table views: columns, row geometry from row heights and column widths (no window needed),
// a real data source and delegate, cell reuse by identifier, selection, incremental updates
// recorded so tests can tell them from full reloads, and drag and drop with retargeting.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/appkit/Control.h"
#include "platform/appkit/Pasteboard.h"

namespace appkit {

class TableView;
class DraggingSource;
class ImageView;
class TextField;
class TableHeaderView;
class TableHeaderCell;

using IndexSet = std::set<int>;

struct SortDescriptor {
    std::string key;
    bool ascending = true;
    bool operator==(const SortDescriptor &) const = default;
};

namespace ColumnResizing {
inline constexpr unsigned None = 0, Autoresizing = 1, User = 2;
}

class TableColumn : public Object {
public:
    explicit TableColumn(std::string identifier) : identifier_(std::move(identifier)) {}
    static std::shared_ptr<TableColumn> make(const std::string &identifier, double width = 100);
    const std::string &identifier() const { return identifier_; }
    APPKIT_PROPERTY(std::string, title, setTitle)
    APPKIT_PROPERTY(TextAlignment, headerAlignment, setHeaderAlignment, TextAlignment::Natural)
    APPKIT_PROPERTY(std::string, headerToolTip, setHeaderToolTip)
    APPKIT_PROPERTY(double, minWidth, setMinWidth, 10)
    APPKIT_PROPERTY(double, maxWidth, setMaxWidth, 1e6)
    APPKIT_PROPERTY(unsigned, resizingMask, setResizingMask, ColumnResizing::Autoresizing | ColumnResizing::User)
    APPKIT_PROPERTY(std::optional<SortDescriptor>, sortDescriptorPrototype, setSortDescriptorPrototype)
    APPKIT_PROPERTY_EX(bool, hidden_, isHidden, setHidden, "hidden", false)
    APPKIT_PROPERTY_EX(bool, editable_, isEditable, setEditable, "editable", true)
public:
    double width() const { return width_; }
    // Sets the width within min and max; the table re-lays out and its delegate hears of it.
    void setWidth(double width);
    std::shared_ptr<TableView> tableView() const { return table_.lock(); }
    // The cell that draws the column's header (made on first use; its string is the title
    // until set otherwise).
    std::shared_ptr<TableHeaderCell> headerCell();
    void setHeaderCell(std::shared_ptr<TableHeaderCell> cell);

private:
    friend class TableView;
    std::shared_ptr<TableHeaderCell> headerCell_;
    std::string identifier_;
    double width_ = 100;
    std::weak_ptr<TableView> table_;
};

enum class SelectionHighlightStyle { Regular, SourceList, None };
enum class BackgroundStyle { Normal, Emphasized, Raised, Lowered };

class TableRowView : public View {
public:
    using View::View;
    APPKIT_PROPERTY_EX(bool, selected_, isSelected, setSelected, "selected", false)
    APPKIT_PROPERTY_EX(bool, groupRowStyle_, isGroupRowStyle, setGroupRowStyle, "groupRowStyle", false)
    APPKIT_PROPERTY_EX(bool, emphasized_, isEmphasized, setEmphasized, "emphasized", true)
    APPKIT_PROPERTY(std::optional<Color>, backgroundColor, setBackgroundColor)
    APPKIT_PROPERTY(SelectionHighlightStyle, selectionHighlightStyle, setSelectionHighlightStyle, SelectionHighlightStyle::Regular)
public:
    bool isFlipped() const override { return true; }
    virtual BackgroundStyle interiorBackgroundStyle() const { return isSelected() && isEmphasized() ? BackgroundStyle::Emphasized : BackgroundStyle::Normal; }
    // Draws the background, then the selection when the row is selected.
    void drawRect(const Rect &dirty) override;
    // Default: the background colour when set.
    virtual void drawBackgroundInRect(const Rect &dirty);
    // Default: the selected-content colour (unemphasised when not emphasised), unless the
    // highlight style is None.
    virtual void drawSelectionInRect(const Rect &dirty);
    // The cell view of column index (nullptr when not made).
    std::shared_ptr<View> viewAtColumn(int column) const;

private:
    friend class TableView;
    std::vector<std::shared_ptr<View>> cells_;
};

// The standard cell: optional text field and image view outlets plus an object value.
class TableCellView : public View {
public:
    using View::View;
    APPKIT_PROPERTY(std::shared_ptr<TextField>, textField, setTextField)
    APPKIT_PROPERTY(std::shared_ptr<ImageView>, imageView, setImageView)
    APPKIT_PROPERTY(foundation::Value, objectValue, setObjectValue)
    APPKIT_PROPERTY(BackgroundStyle, backgroundStyle, setBackgroundStyle, BackgroundStyle::Normal)
};

enum class DropOperation { On, Above };
namespace DragOperation {
inline constexpr unsigned None = 0, Copy = 1, Link = 2, Generic = 4, Private = 8, Move = 16, Delete = 32, Every = ~0u;
}

// What a drop target is told about a drag.
struct DraggingInfo {
    std::shared_ptr<Pasteboard> pasteboard;
    std::weak_ptr<Object> source;
    unsigned sourceOperationMask = DragOperation::Every;
    Point draggingLocation;
    int sequenceNumber = 0;
};

// The outcome of a simulated drag.
struct DragResult {
    unsigned operation = DragOperation::None;  // what validation allowed (after retargeting)
    int row = -1;                              // the final drop row
    DropOperation dropOperation = DropOperation::Above;
    bool accepted = false;
};

// Every method is optional.
class TableViewDataSource {
public:
    virtual ~TableViewDataSource() = default;
    virtual int numberOfRows(TableView &table) { return 0; }
    virtual foundation::Value objectValue(TableView &table, TableColumn *column, int row) { return {}; }
    virtual void sortDescriptorsDidChange(TableView &table, const std::vector<SortDescriptor> &oldDescriptors) {}
    // The item a dragged row puts on the pasteboard; nullopt: the row cannot be dragged.
    virtual std::optional<PasteboardItem> pasteboardWriterForRow(TableView &table, int row) { return std::nullopt; }
    virtual void draggingSessionWillBegin(TableView &table, const IndexSet &rows) {}
    virtual void draggingSessionEnded(TableView &table, unsigned operation) {}
    // May retarget with TableView::setDropRow.
    virtual unsigned validateDrop(TableView &table, DraggingInfo &info, int row, DropOperation op) { return DragOperation::None; }
    virtual bool acceptDrop(TableView &table, DraggingInfo &info, int row, DropOperation op) { return false; }
};

class TableViewDelegate {
public:
    virtual ~TableViewDelegate() = default;
    virtual std::shared_ptr<View> viewFor(TableView &table, TableColumn *column, int row) { return nullptr; }
    virtual std::shared_ptr<TableRowView> rowViewForRow(TableView &table, int row) { return nullptr; }
    // The row's height; a negative value means the table's rowHeight.
    virtual double heightOfRow(TableView &table, int row) { return -1; }
    virtual bool isGroupRow(TableView &table, int row) { return false; }
    virtual bool selectionShouldChange(TableView &table) { return true; }
    virtual bool shouldSelectRow(TableView &table, int row) { return true; }
    virtual IndexSet selectionIndexesForProposedSelection(TableView &table, const IndexSet &proposed) { return proposed; }
    virtual void selectionDidChange(TableView &table) {}
    virtual void columnDidResize(TableView &table, TableColumn &column, double oldWidth) {}
    virtual void didAddRowView(TableView &table, TableRowView &rowView, int row) {}
    virtual void didRemoveRowView(TableView &table, TableRowView &rowView, int row) {}
};

inline constexpr const char *kTableViewSelectionDidChangeNotification = "NSTableViewSelectionDidChangeNotification";

// One recorded change of the rows, in order.
struct TableUpdate {
    enum class Kind { ReloadData, BeginUpdates, EndUpdates, InsertRows, RemoveRows, MoveRow, ReloadRows, NoteNumberOfRowsChanged,
                      NoteHeightChanged, InsertItems, RemoveItems, MoveItem, ReloadItem, ExpandItem, CollapseItem };
    Kind kind = Kind::ReloadData;
    IndexSet indexes;
    IndexSet columns;  // ReloadRows: the columns reloaded
    int from = -1, to = -1;
    const void *item = nullptr;  // outline views: the parent or item concerned

    static TableUpdate of(Kind kind, IndexSet indexes = {}, int from = -1, int to = -1, const void *item = nullptr) {
        TableUpdate u;
        u.kind = kind;
        u.indexes = std::move(indexes);
        u.from = from;
        u.to = to;
        u.item = item;
        return u;
    }
};

enum class TableViewStyle { Automatic, FullWidth, Inset, SourceList, Plain };
// Row heights by style; Custom leaves them to rowHeight and the delegate.
enum class TableViewRowSizeStyle { Default = -1, Custom = 0, Small = 1, Medium = 2, Large = 3 };
// How the columns share a change of the table's width: not at all, all alike, one after another
// from the last (or the first), or only the last (or first) column. Only columns whose resizing
// mask has Autoresizing take part.
enum class TableViewColumnAutoresizingStyle { None, Uniform, Sequential, ReverseSequential, LastColumnOnly, FirstColumnOnly };
namespace GridStyle {
inline constexpr unsigned None = 0, SolidVerticalLine = 1, SolidHorizontalLine = 2, DashedHorizontalLine = 8;
}

class TableView : public Control {
public:
    TableView() : TableView(Rect{}) {}
    explicit TableView(Rect frame);
    ~TableView() override;

    std::shared_ptr<TableViewDataSource> dataSource() const { return dataSource_.lock(); }
    void setDataSource(std::weak_ptr<TableViewDataSource> dataSource) { dataSource_ = std::move(dataSource); }
    std::shared_ptr<TableViewDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<TableViewDelegate> delegate) { delegate_ = std::move(delegate); }

    // --- Columns
    const std::vector<std::shared_ptr<TableColumn>> &tableColumns() const { return columns_; }
    void addTableColumn(std::shared_ptr<TableColumn> column);
    void removeTableColumn(const std::shared_ptr<TableColumn> &column);
    void moveColumn(int from, int to);
    int columnWithIdentifier(const std::string &identifier) const;
    std::shared_ptr<TableColumn> tableColumnWithIdentifier(const std::string &identifier) const;
    int numberOfColumns() const { return int(columns_.size()); }
    // Widens the last visible column so the columns fill the table's width.
    void sizeLastColumnToFit();
    // A new width shares its change among the columns as columnAutoresizingStyle says (a table
    // that only grows to hold wider columns leaves them alone).
    void setFrame(const Rect &frame) override;

    // --- Geometry
    APPKIT_PROPERTY(double, rowHeight, setRowHeight, 17)
    APPKIT_PROPERTY(Size, intercellSpacing, setIntercellSpacing, Size{3, 2})
    APPKIT_PROPERTY(bool, usesAlternatingRowBackgroundColors, setUsesAlternatingRowBackgroundColors, false)
    APPKIT_PROPERTY(SelectionHighlightStyle, selectionHighlightStyle, setSelectionHighlightStyle, SelectionHighlightStyle::Regular)
    APPKIT_PROPERTY(TableViewStyle, style, setStyle, TableViewStyle::Automatic)
    APPKIT_PROPERTY(unsigned, gridStyleMask, setGridStyleMask, GridStyle::None)
    APPKIT_PROPERTY(std::optional<Color>, backgroundColor, setBackgroundColor)
    APPKIT_PROPERTY(bool, hasHeaderView, setHasHeaderView, true)
    APPKIT_PROPERTY(bool, allowsMultipleSelection, setAllowsMultipleSelection, false)
    APPKIT_PROPERTY(bool, allowsEmptySelection, setAllowsEmptySelection, true)
    APPKIT_PROPERTY(bool, allowsColumnReordering, setAllowsColumnReordering, true)
    APPKIT_PROPERTY(bool, allowsColumnResizing, setAllowsColumnResizing, true)
    APPKIT_PROPERTY(bool, allowsTypeSelect, setAllowsTypeSelect, true)
    APPKIT_PROPERTY(bool, floatsGroupRows, setFloatsGroupRows, true)
    APPKIT_PROPERTY(std::string, autosaveName, setAutosaveName)
    APPKIT_PROPERTY(unsigned, draggingDestinationFeedbackStyle, setDraggingDestinationFeedbackStyle, 0)
    APPKIT_PROPERTY(TableViewRowSizeStyle, rowSizeStyle, setRowSizeStyle, TableViewRowSizeStyle::Default)
    APPKIT_PROPERTY(TableViewColumnAutoresizingStyle, columnAutoresizingStyle, setColumnAutoresizingStyle,
                    TableViewColumnAutoresizingStyle::Uniform)
public:
    bool isFlipped() const override { return true; }
    int numberOfRows() const { return int(heights_.size()); }
    // The rectangle of row (full width), empty for rows out of range.
    Rect rectOfRow(int row) const;
    Rect rectOfColumn(int column) const;
    // The rows whose rectangles intersect rect, as [first, first+count).
    std::pair<int, int> rowsInRect(const Rect &rect) const;
    // The row at a point in the table's coordinates, or -1.
    int rowAtPoint(Point point) const;
    int columnAtPoint(Point point) const;
    // The frame of a cell (column width, row height, inset by half the intercell spacing).
    virtual Rect frameOfCellAtColumn(int column, int row) const;
    // Total height of all rows.
    double contentHeight() const;

    // --- Data
    // Forgets every row, recycles the cells and asks the data source afresh.
    virtual void reloadData();
    // Asks the delegate again for the cells of rows x columns.
    void reloadDataForRows(const IndexSet &rows, const IndexSet &columns);
    void noteNumberOfRowsChanged();
    void noteHeightOfRowsWithIndexesChanged(const IndexSet &rows);
    void beginUpdates();
    void endUpdates();
    void insertRows(const IndexSet &rows, unsigned animation = 0);
    void removeRows(const IndexSet &rows, unsigned animation = 0);
    void moveRow(int from, int to);
    const std::vector<TableUpdate> &updateHistory() const { return history_; }
    void clearUpdateHistory() { history_.clear(); }
    int reloadCount() const { return reloadCount_; }
    // Counts the changes that may have given rows other indexes (reloads, insertions before the
    // last row, removals, moves): a row index read before a change is stale after it. Rows added
    // after the last keep the indexes of the others.
    std::uint64_t rowShiftCount() const { return rowShiftCount_; }

    // --- Cells
    // A recycled view with identifier made earlier by the delegate, or a registered factory's
    // new one, or nullptr.
    std::shared_ptr<View> makeViewWithIdentifier(const std::string &identifier, Object *owner = nullptr);
    // Lets makeViewWithIdentifier create views for identifier (the stand-in of a registered nib).
    void registerViewFactory(const std::string &identifier, std::function<std::shared_ptr<View>()> factory);
    // The cell view at column and row, realising it when makeIfNecessary.
    std::shared_ptr<View> viewAtColumn(int column, int row, bool makeIfNecessary);
    std::shared_ptr<TableRowView> rowViewAtRow(int row, bool makeIfNecessary);
    // The row (or column) a view is in, or -1.
    int rowForView(const View &view) const;
    int columnForView(const View &view) const;
    // Calls handler for each realised row view.
    void enumerateAvailableRowViews(const std::function<void(TableRowView &, int row)> &handler);
    // Rows whose views exist: by default the rows in the visible rect (all rows outside a clip view).
    std::pair<int, int> rowsInVisibleRect() const { return rowsInRect(visibleRect()); }
    // Realises the rows in the visible rect and lays out their frames.
    void tile();
    // Row's views as the delegate makes them (its row view holding its cells), afresh and not
    // placed in the table: what a row out of view shows, to be read (a screen reader names it)
    // without making, tiling or laying out the table's rows. nullptr for rows out of range.
    std::shared_ptr<TableRowView> makeDetachedRowView(int row);

    // --- Selection
    const IndexSet &selectedRowIndexes() const { return selection_; }
    // The first selected row, or -1.
    int selectedRow() const { return selection_.empty() ? -1 : *selection_.begin(); }
    int numberOfSelectedRows() const { return int(selection_.size()); }
    bool isRowSelected(int row) const { return selection_.count(row) > 0; }
    // Programmatic selection: the delegate's should-select is not asked; did-change is told.
    void selectRowIndexes(const IndexSet &rows, bool byExtendingSelection = false);
    void deselectRow(int row);
    void deselectAll();
    void selectAll();
    // Selection as a click makes it: asks the delegate (should-change, should-select, proposed).
    bool userSelectRows(const IndexSet &rows, bool byExtendingSelection = false);
    int clickedRow() const { return clickedRow_; }
    int clickedColumn() const { return clickedColumn_; }
    const Action &doubleAction() const { return doubleAction_; }
    void setDoubleAction(Action action);
    // Clicks a row as the mouse would (selection through the delegate, then the action or, for
    // clickCount 2, the double action). The clicked row is that row while the action runs and -1
    // again once it returned.
    void clickRow(int row, int column = 0, int clickCount = 1, unsigned modifiers = 0);
    void mouseDown(const Event &e) override;
    // A right click: the clicked row and column are the ones under the pointer (-1 off the rows)
    // while the menu updates and runs its action, and -1 again once it closed.
    std::shared_ptr<Menu> menuForEvent(const Event &event) override;
    void contextMenuDidClose() override;
    // Dragging a row (past a few points) starts a drag of the selected rows (of the pressed row
    // when it is not selected) with what the data source writes for them.
    void mouseDragged(const Event &e) override;
    void mouseUp(const Event &e) override;
    // As a drag destination: the drop row and operation under the pointer (On over the middle
    // half of a row, Above between rows or below the last), validated by the data source.
    unsigned draggingEntered(DraggingInfo &info) override { return draggingUpdated(info); }
    unsigned draggingUpdated(DraggingInfo &info) override;
    void draggingExited(DraggingInfo *info) override;
    bool performDragOperation(DraggingInfo &info) override;
    void keyDown(const Event &e) override;
    bool acceptsFirstResponder() const override { return true; }
    void scrollRowToVisible(int row);
    // The last row scrollRowToVisible was asked for (tests).
    int lastScrolledRow() const { return lastScrolledRow_; }
    const std::vector<SortDescriptor> &sortDescriptors() const { return sortDescriptors_; }
    void setSortDescriptors(std::vector<SortDescriptor> descriptors);

    // --- Drag and drop
    // Retargets the drop while validating.
    void setDropRow(int row, DropOperation op);
    // Drags rows as the user would and drops them at proposedRow: the data source writes the
    // pasteboard items, validates (may retarget) and accepts; the table is the drag's source.
    DragResult dragRows(const IndexSet &rows, int proposedRow, DropOperation op = DropOperation::Above,
                        unsigned sourceMask = DragOperation::Every);
    // The same drag dropped on another table of the application (destination validates and
    // accepts; this table is the source and hears how the drag ended).
    DragResult dragRowsTo(TableView &destination, const IndexSet &rows, int proposedRow,
                          DropOperation op = DropOperation::Above, unsigned sourceMask = DragOperation::Every);
    // Drops a pasteboard at proposedRow; source is the drag's source as the destination is told
    // it (none: from elsewhere).
    DragResult dropPasteboard(const std::shared_ptr<Pasteboard> &pasteboard, int proposedRow, DropOperation op,
                              unsigned sourceMask = DragOperation::Every, std::weak_ptr<Object> source = {});
    void setDraggingSourceOperationMask(unsigned mask, bool forLocal);
    // What a drag over the table shows while it is there: the target row outlined (On), or a
    // line above row (Above; row == numberOfRows: below the last) that starts at indentation
    // (table coordinates). Nothing while no drag that the data source takes is over the table.
    struct DropFeedback {
        DropOperation operation = DropOperation::On;
        int row = -1;
        double indentation = 0;
        bool operator==(const DropFeedback &) const = default;
    };
    const std::optional<DropFeedback> &dropFeedback() const { return dropFeedback_; }

    // --- Header
    // The header view drawn above the rows of an enclosing scroll view (a plain TableHeaderView
    // made on first use while hasHeaderView is on; nullptr when it is off).
    std::shared_ptr<TableHeaderView> headerView();
    // Replaces the header view (a subclass draws its own); nullptr turns the header off.
    void setHeaderView(std::shared_ptr<TableHeaderView> header);

protected:
    // Hooks the outline view overrides: how rows, cells and selection questions are answered.
    virtual int queryNumberOfRows();
    virtual std::shared_ptr<View> queryViewFor(TableColumn *column, int row);
    virtual std::shared_ptr<TableRowView> queryRowView(int row);
    virtual double queryHeightOfRow(int row);
    virtual bool queryIsGroupRow(int row);
    virtual bool querySelectionShouldChange();
    virtual bool queryShouldSelectRow(int row);
    virtual IndexSet queryProposedSelection(const IndexSet &proposed);
    virtual void tellSelectionDidChange();
    virtual std::optional<PasteboardItem> queryPasteboardWriter(int row);
    virtual void tellDragBegins(const IndexSet &rows);
    virtual void tellDragEnded(unsigned operation);
    virtual unsigned queryValidateDrop(DraggingInfo &info, int row, DropOperation op);
    virtual bool queryAcceptDrop(DraggingInfo &info, int row, DropOperation op);
    // The feedback for the drop target the last validation settled on.
    virtual std::optional<DropFeedback> feedbackForDropTarget() const;
    virtual void tellRowViewAdded(TableRowView &rowView, int row);
    virtual void tellColumnDidResize(TableColumn &column, double oldWidth);
    virtual void tellSortDescriptorsDidChange(const std::vector<SortDescriptor> &oldDescriptors);

    struct Slot {
        std::shared_ptr<TableRowView> rowView;
    };
    // Row heights and slots, one per row; subclasses rebuild them.
    std::vector<double> heights_;
    std::vector<Slot> slots_;
    void record(TableUpdate update);
    void recomputeOffsets();
    void recycleSlot(Slot &slot, int row);
    // Makes a row's views again where they stand (its height unchanged); nothing for a row
    // without views.
    void remakeRowInPlace(int row);
    void recycleAllSlots();
    void resizeToFitRows();
    // The last column not hidden, if any.
    std::shared_ptr<TableColumn> lastVisibleColumn() const;
    void setSelectionSilently(IndexSet rows) { selection_ = std::move(rows); }
    void updateRowSelectionFlags();
    int updateDepth_ = 0;
    int dropRow_ = -1;
    DropOperation dropOperation_ = DropOperation::Above;
    std::optional<DropFeedback> dropFeedback_;
    void setDropFeedback(std::optional<DropFeedback> feedback);

private:
    void realizeRow(int row);
    // The drag pasteboard with what the data source writes for rows (dragged: the rows that
    // wrote something); nullptr when none did.
    std::shared_ptr<Pasteboard> writeDragPasteboard(const IndexSet &rows, IndexSet &dragged);
    void layoutRow(int row);
    void forgetClickedRow();
    // Shares delta (points of width) among the columns by the autoresizing style.
    void autoresizeColumns(double delta);
    std::weak_ptr<TableViewDataSource> dataSource_;
    std::weak_ptr<TableViewDelegate> delegate_;
    std::vector<std::shared_ptr<TableColumn>> columns_;
    std::vector<double> offsets_;
    std::map<std::string, std::vector<std::shared_ptr<View>>> pool_;
    std::map<std::string, std::function<std::shared_ptr<View>()>> factories_;
    IndexSet selection_;
    int clickedRow_ = -1, clickedColumn_ = -1, lastScrolledRow_ = -1, reloadCount_ = 0, dragSequence_ = 0;
    Action doubleAction_;
    std::vector<SortDescriptor> sortDescriptors_;
    std::vector<TableUpdate> history_;
    std::uint64_t rowShiftCount_ = 0;
    std::shared_ptr<TableHeaderView> headerView_;
    unsigned localDragMask_ = DragOperation::Every, externalDragMask_ = DragOperation::Copy;
    // A press that may become a drag: where and on which row.
    Point pressPoint_;
    int pressRow_ = -1;
    // A plain press on one of several selected rows keeps them selected, so that they can be
    // dragged together; without a drag the release selects that row alone.
    int selectOnRelease_ = -1;
    int anchorRow_ = -1;  // where a Shift-click's range starts: the row last clicked without Shift
    std::shared_ptr<DraggingSource> dragSource_;  // tells this table how its drag ended
    bool tiling_ = false, fittingRows_ = false;
    friend class TableColumn;
};

}  // namespace appkit

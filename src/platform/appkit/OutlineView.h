#pragma once
// Outline views: a table whose rows are the visible items of a tree that a data source
// describes. Items are compared by identity.

#include <memory>
#include <optional>
#include <set>
#include <typeinfo>
#include <vector>

#include "platform/appkit/TableView.h"

namespace appkit {

class OutlineView;

// An outline item: a shared object of any type, compared by identity. The null item is the root.
class Item {
public:
    Item() = default;
    Item(std::nullptr_t) {}
    template <class T>
    Item(std::shared_ptr<T> p) : p_(std::move(p)), type_(p_ ? &typeid(T) : nullptr) {}

    // The object as T when it was stored as a shared_ptr<T>, else nullptr.
    template <class T>
    std::shared_ptr<T> as() const {
        return type_ && *type_ == typeid(T) ? std::static_pointer_cast<T>(p_) : nullptr;
    }
    const void *get() const { return p_.get(); }
    explicit operator bool() const { return p_ != nullptr; }
    bool operator==(const Item &o) const { return p_ == o.p_; }
    bool operator<(const Item &o) const { return p_ < o.p_; }

private:
    std::shared_ptr<void> p_;
    const std::type_info *type_ = nullptr;
};

// The child index meaning "drop on the item itself".
inline constexpr int kOutlineViewDropOnItemIndex = -1;

class OutlineViewDataSource {
public:
    virtual ~OutlineViewDataSource() = default;
    virtual int numberOfChildren(OutlineView &outline, const Item &item) { return 0; }
    virtual Item child(OutlineView &outline, int index, const Item &item) = 0;
    virtual bool isItemExpandable(OutlineView &outline, const Item &item) { return false; }
    virtual foundation::Value objectValue(OutlineView &outline, TableColumn *column, const Item &item) { return {}; }
    virtual void sortDescriptorsDidChange(OutlineView &outline, const std::vector<SortDescriptor> &oldDescriptors) {}
    virtual std::optional<PasteboardItem> pasteboardWriterForItem(OutlineView &outline, const Item &item) { return std::nullopt; }
    virtual void draggingSessionWillBegin(OutlineView &outline, const std::vector<Item> &items) {}
    virtual void draggingSessionEnded(OutlineView &outline, unsigned operation) {}
    // May retarget with OutlineView::setDropItem.
    virtual unsigned validateDrop(OutlineView &outline, DraggingInfo &info, const Item &item, int childIndex) { return DragOperation::None; }
    virtual bool acceptDrop(OutlineView &outline, DraggingInfo &info, const Item &item, int childIndex) { return false; }
};

class OutlineViewDelegate {
public:
    virtual ~OutlineViewDelegate() = default;
    virtual std::shared_ptr<View> viewFor(OutlineView &outline, TableColumn *column, const Item &item) { return nullptr; }
    virtual std::shared_ptr<TableRowView> rowViewForItem(OutlineView &outline, const Item &item) { return nullptr; }
    // The row's height; negative means the outline's rowHeight.
    virtual double heightOfRowByItem(OutlineView &outline, const Item &item) { return -1; }
    virtual bool isGroupItem(OutlineView &outline, const Item &item) { return false; }
    virtual bool shouldExpandItem(OutlineView &outline, const Item &item) { return true; }
    virtual bool shouldCollapseItem(OutlineView &outline, const Item &item) { return true; }
    virtual void itemWillExpand(OutlineView &outline, const Item &item) {}
    virtual void itemDidExpand(OutlineView &outline, const Item &item) {}
    virtual void itemWillCollapse(OutlineView &outline, const Item &item) {}
    virtual void itemDidCollapse(OutlineView &outline, const Item &item) {}
    virtual bool selectionShouldChange(OutlineView &outline) { return true; }
    virtual bool shouldSelectItem(OutlineView &outline, const Item &item) { return true; }
    virtual IndexSet selectionIndexesForProposedSelection(OutlineView &outline, const IndexSet &proposed) { return proposed; }
    virtual void selectionDidChange(OutlineView &outline) {}
    virtual void columnDidResize(OutlineView &outline, TableColumn &column, double oldWidth) {}
    virtual void didAddRowView(OutlineView &outline, TableRowView &rowView, int row) {}
};

inline constexpr const char *kOutlineViewItemDidExpandNotification = "NSOutlineViewItemDidExpandNotification";
inline constexpr const char *kOutlineViewItemDidCollapseNotification = "NSOutlineViewItemDidCollapseNotification";

class OutlineView : public TableView {
public:
    using TableView::TableView;
    // The width reserved for the disclosure triangle in the outline column.
    static constexpr double kDisclosureWidth = 16;

    std::shared_ptr<OutlineViewDataSource> outlineDataSource() const { return outlineDataSource_.lock(); }
    void setDataSource(std::weak_ptr<OutlineViewDataSource> dataSource) { outlineDataSource_ = std::move(dataSource); }
    std::shared_ptr<OutlineViewDelegate> outlineDelegate() const { return outlineDelegate_.lock(); }
    void setDelegate(std::weak_ptr<OutlineViewDelegate> delegate) { outlineDelegate_ = std::move(delegate); }

    APPKIT_PROPERTY(double, indentationPerLevel, setIndentationPerLevel, 16)
    APPKIT_PROPERTY(bool, indentationMarkerFollowsCell, setIndentationMarkerFollowsCell, true)
    APPKIT_PROPERTY(bool, autoresizesOutlineColumn, setAutoresizesOutlineColumn, true)
    APPKIT_PROPERTY(bool, autosaveExpandedItems, setAutosaveExpandedItems, false)
    APPKIT_PROPERTY(bool, stronglyReferencesItems, setStronglyReferencesItems, true)
public:
    // The column with the disclosure triangles (the first column unless set).
    std::shared_ptr<TableColumn> outlineTableColumn() const;
    void setOutlineTableColumn(std::shared_ptr<TableColumn> column);

    void reloadData() override;
    // Re-reads item's row (and its children when reloadChildren).
    void reloadItem(const Item &item, bool reloadChildren = false);
    void expandItem(const Item &item, bool expandChildren = false);
    void collapseItem(const Item &item, bool collapseChildren = false);
    bool isItemExpanded(const Item &item) const;
    bool isExpandable(const Item &item);
    // Incremental changes under parent (the root when null).
    void insertItems(const IndexSet &indexes, const Item &parent, unsigned animation = 0);
    void removeItems(const IndexSet &indexes, const Item &parent, unsigned animation = 0);
    void moveItem(int fromIndex, const Item &oldParent, int toIndex, const Item &newParent);

    int rowForItem(const Item &item) const;
    Item itemAtRow(int row) const;
    Item parentForItem(const Item &item) const;
    int levelForItem(const Item &item) const;
    int levelForRow(int row) const;
    int numberOfChildrenOfItem(const Item &item);
    Item child(int index, const Item &ofItem);
    int childIndexForItem(const Item &item) const;
    // The disclosure triangle of row; empty for rows that cannot expand.
    virtual Rect frameOfOutlineCellAtRow(int row) const;
    // Cells of the outline column start after the indentation and the triangle.
    Rect frameOfCellAtColumn(int column, int row) const override;
    // Clicks on a triangle expand or collapse; other clicks select as in a table.
    void mouseDown(const Event &e) override;

    // Retargets the drop while validating.
    void setDropItem(const Item &item, int childIndex);
    // Drags items and drops them on item at childIndex (kOutlineViewDropOnItemIndex: on it).
    DragResult dragItems(const std::vector<Item> &items, const Item &proposedItem, int proposedChildIndex,
                         unsigned sourceMask = DragOperation::Every);
    // The final target of the last drop.
    Item dropItem() const { return dropItem_; }
    int dropChildIndex() const { return dropChildIndex_; }

protected:
    int queryNumberOfRows() override;
    std::shared_ptr<View> queryViewFor(TableColumn *column, int row) override;
    std::shared_ptr<TableRowView> queryRowView(int row) override;
    double queryHeightOfRow(int row) override;
    bool queryIsGroupRow(int row) override;
    bool querySelectionShouldChange() override;
    bool queryShouldSelectRow(int row) override;
    IndexSet queryProposedSelection(const IndexSet &proposed) override;
    void tellSelectionDidChange() override;
    std::optional<PasteboardItem> queryPasteboardWriter(int row) override;
    void tellDragBegins(const IndexSet &rows) override;
    void tellDragEnded(unsigned operation) override;
    unsigned queryValidateDrop(DraggingInfo &info, int row, DropOperation op) override;
    bool queryAcceptDrop(DraggingInfo &info, int row, DropOperation op) override;
    // Into a closed folder shows as a drop on it; between rows the line starts at the level the
    // item would take.
    std::optional<DropFeedback> feedbackForDropTarget() const override;
    void tellRowViewAdded(TableRowView &rowView, int row) override;
    void tellColumnDidResize(TableColumn &column, double oldWidth) override;
    void tellSortDescriptorsDidChange(const std::vector<SortDescriptor> &oldDescriptors) override;

private:
    struct Row {
        Item item, parent;
        int level = 0;
        bool expandable = false;
    };
    void flatten(const Item &parent, int level, std::vector<Row> &out);
    // Rebuilds the visible rows, keeping row views of items still shown and the selection.
    void rebuildRows(bool keepSlots);
    void rowToDropTarget(int row, DropOperation op, Item &item, int &childIndex) const;
    bool dropTargetToRow(const Item &item, int childIndex, int &row, DropOperation &op) const;

    std::weak_ptr<OutlineViewDataSource> outlineDataSource_;
    std::weak_ptr<OutlineViewDelegate> outlineDelegate_;
    std::weak_ptr<TableColumn> outlineColumn_;
    std::vector<Row> rows_;
    std::set<Item> expanded_;
    Item dropItem_;
    int dropChildIndex_ = kOutlineViewDropOnItemIndex;
    std::optional<std::pair<Item, int>> proposal_;
    bool loaded_ = false;
};

}  // namespace appkit

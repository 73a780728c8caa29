// The Proxy Servers table's rows in the pane's data source and delegate: categories and proxy
// servers, their remembered collapsed state, and moving a proxy server by drag and drop (the move
// itself belongs to the Proxy Servers section).

#include <algorithm>
#include <set>

#include "connections/QMSConnectionViewController.h"
#include "platform/foundation/UserDefaults.h"

using namespace appkit;
using foundation::Dictionary;
using foundation::Value;

namespace {

// The user defaults key for the array of collapsed category ids. Another key would lose the state
// already remembered.
constexpr const char *kCollapsedCategoriesKey = "QMSManualProxyCollapsedCategories";

// The id of a row's category or proxy server ("" when it has none).
std::string rowID(const Dictionary &row, const char *kind) {
    // Callers use the empty result as their test for "not a row of this kind", so an entry without
    // an id is treated the same way.
    const Dictionary *inner = row.dictionary(kind);
    return inner ? inner->string("id") : std::string();
}

bool isKind(const std::shared_ptr<Dictionary> &row, const char *kind) { return row && row->string("kind") == kind; }

// Writes the whole set in place of the stored array. Coming from a std::set, the ids are sorted
// and free of duplicates.
void storeCollapsedCategories(const std::set<std::string> &ids) {
    foundation::UserDefaults::standard().set(kCollapsedCategoriesKey, Value(foundation::Array(ids.begin(), ids.end())));
}

}  // namespace

// The children of an outline item: the root rows for a null item, the members for a category,
// nothing for a proxy server or an unknown category. The vector is a copy, but its pointers are
// the same rows, so they can still be compared by identity.
std::vector<std::shared_ptr<Dictionary>> QMSConnectionViewController::manualProxyRows(const Item &item) const {
    if (!item) return manualProxyRootItems;
    auto row = item.as<Dictionary>();
    if (!row) return {};
    std::string id = rowID(*row, "category");
    if (id.empty()) return {};
    auto found = manualProxyChildrenByCategoryID.find(id);
    return found == manualProxyChildrenByCategoryID.end() ? std::vector<std::shared_ptr<Dictionary>>{} : found->second;
}

// Only collapsed ids are remembered, so a category that was never touched counts as expanded. Rows
// of another kind and categories without an id change nothing.
void QMSConnectionViewController::manualProxyCategoryExpanded(const Item &item, bool expanded) {
    auto row = item.as<Dictionary>();
    if (!isKind(row, "category")) return;
    std::string id = rowID(*row, "category");
    if (id.empty()) return;
    if (expanded)
        collapsedManualProxyCategoryIDs.erase(id);
    else
        collapsedManualProxyCategoryIDs.insert(id);
    storeCollapsedCategories(collapsedManualProxyCategoryIDs);
}

// Starts a drag for proxy server rows only; categories, and any row while an editor is open, give
// nullopt. The pasteboard carries just the id, and the table is noted as the source, which
// isOwnProxyDrag needs later.
std::optional<PasteboardItem> QMSConnectionViewController::manualProxyPasteboardWriter(const Item &item) {
    if (isDetailEditorActive()) return std::nullopt;
    auto row = item.as<Dictionary>();
    std::string id = row ? rowID(*row, "proxy") : std::string();
    if (id.empty()) return std::nullopt;
    dragSourceOutline_ = manualProxyTable;
    PasteboardItem written;
    written.setString(id, kManualProxyDragType);
    return written;
}

// Both the noted source and the drag's own source must be this outline. An expired weak pointer
// locks to null and so fails. The editor is checked again because it may have opened since the
// drag began.
bool QMSConnectionViewController::isOwnProxyDrag(OutlineView &outline, const DraggingInfo &info) const {
    return dragSourceOutline_.lock().get() == &outline && info.source.lock().get() == &outline && !isDetailEditorActive();
}

unsigned QMSConnectionViewController::validateManualProxyDrop(OutlineView &outline, DraggingInfo &info, const Item &item, int childIndex) {
    if (!isOwnProxyDrag(outline, info)) return DragOperation::None;
    auto dragged = info.pasteboard ? info.pasteboard->stringForType(kManualProxyDragType) : std::nullopt;
    // The dragged id must still belong to a proxy server in the list when the pointer moves over a
    // target.
    if (!dragged || std::none_of(manualProxies.begin(), manualProxies.end(),
                                 [&](const Dictionary &proxy) { return proxy.string("id") == *dragged; }))
        return DragOperation::None;
    auto row = item.as<Dictionary>();
    if (isKind(row, "proxy")) {
        // A drop on a proxy server lands before it, in its category.
        Item parent = outline.parentForItem(item);
        // Finds the row by pointer identity. A drop on the third server of a category is
        // redirected to that category at index 2, so accepting sees a category and an index rather
        // than a server.
        auto siblings = manualProxyRows(parent);
        auto at = std::find(siblings.begin(), siblings.end(), row);
        if (at == siblings.end()) return DragOperation::None;
        outline.setDropItem(parent, int(at - siblings.begin()));
        return DragOperation::Move;
    }
    // A null item is the root level and is allowed; an item that is neither a server nor a
    // category is not.
    if (item && !isKind(row, "category")) return DragOperation::None;
    int count = int(manualProxyRows(item).size());
    // -1 means on the item itself and count means after the last row, so with three rows -1 to 3
    // are accepted.
    return childIndex >= -1 && childIndex <= count ? DragOperation::Move : DragOperation::None;
}

// Relies on validation having redirected drops on a server to its parent, and refuses a server row
// as the target. It turns the index into the id of the server to insert before, then hands the
// move over.
bool QMSConnectionViewController::acceptManualProxyDrop(OutlineView &outline, DraggingInfo &info, const Item &item, int childIndex) {
    if (!isOwnProxyDrag(outline, info)) return false;
    auto row = item.as<Dictionary>();
    if (isKind(row, "proxy") || (item && !row)) return false;
    auto dragged = info.pasteboard ? info.pasteboard->stringForType(kManualProxyDragType) : std::nullopt;
    if (!dragged) return false;
    // Stays empty for a drop at the root level, which tells the move that no category was the
    // target.
    std::optional<std::string> categoryID;
    if (row) categoryID = rowID(*row, "category");
    auto rows = manualProxyRows(item);
    std::optional<std::string> before;
    // An index of -1 or one past the last row names no server to insert before. Neither does a
    // category at that index: with the root rows "category, server", a drop at 0 leaves this empty
    // and a drop at 1 gives the server's id.
    if (childIndex >= 0 && size_t(childIndex) < rows.size()) {
        std::string id = rowID(*rows[size_t(childIndex)], "proxy");
        if (!id.empty()) before = id;
    }
    // A refused move ends here, before the collapsed state is changed.
    if (!moveManualProxyWithID(*dragged, categoryID, before)) return false;
    // The receiving category is no longer remembered as collapsed, so the moved server does not
    // land in a closed one. The set is changed and stored before the section is reloaded.
    if (categoryID && !categoryID->empty()) {
        collapsedManualProxyCategoryIDs.erase(*categoryID);
        storeCollapsedCategories(collapsedManualProxyCategoryIDs);
        reloadManualProxySection();
    }
    return true;
}

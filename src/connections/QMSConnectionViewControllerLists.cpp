// The pane's section lists: which items each list shows, under which parent a row is drawn, and
// reloading the lists with the selection kept.

#include <algorithm>

#include "connections/QMSConnectionViewController.h"
#include "model/QMSLocalization.h"
#include "shell/QMSPopoverMessages.h"

using namespace appkit;
using foundation::Value;

namespace ConfigKey = ConnectionConfigKey;

// Gives the rows drawn under an item. A section takes its rows from listChildrenByType, while a
// folder, or a section with no entry there, falls back to its own children. A null item yields an
// empty list.
std::vector<QMSConnection::Pointer> QMSConnectionViewController::visibleListChildrenForItem(const QMSConnection::Pointer &item) const {
    if (!item) return {};
    if (item->type() == ConnectionTypeContainer && !QMSIsConnectionFolder(item.get())) {
        auto found = listChildrenByType.find(QMSListSectionType(item));
        if (found != listChildrenByType.end()) return found->second;
    }
    return item->children();
}

// Finds the row under which an item is drawn: system SSH items use their model parent, others are
// looked up first in their section's own list and then in that section's folders. Null means that
// the item is drawn in none of them.
QMSConnection::Pointer QMSConnectionViewController::displayParentForListItem(const QMSConnection::Pointer &item) const {
    if (!item) return nullptr;
    if (QMSIsSystemSSHItem(item) && item != systemSSHFolder) return item->parent();
    auto section = homeSectionForListItem(item);
    if (!section) return nullptr;
    auto entry = listChildrenByType.find(QMSListSectionType(section));
    if (entry != listChildrenByType.end() && std::find(entry->second.begin(), entry->second.end(), item) != entry->second.end())
        return section;
    for (auto &[id, folder] : listFoldersByID) {
        // Folders of all sections share this map, so those of other sections are skipped before
        // their members are searched.
        if (folder->parent() != section) continue;
        auto members = folder->children();
        if (std::find(members.begin(), members.end(), item) != members.end()) return folder;
    }
    return nullptr;
}

void QMSConnectionViewController::reloadConnectionListPreservingSelection() {
    // Read before the rebuild, so that the last step follows the state the pane had on entry.
    bool groupsShowing = groupPaneVisible && groupMode();
    rebuildConnectionFolderLayout();
    reloadIndependentConnectionGroupLists();
    restoreConnectionOutlineExpansion();
    // Selection comes after the expansion is restored, because a row inside a collapsed parent has
    // no index. A negative row leaves the outline's selection alone.
    if (selectedConnection) {
        if (auto outline = outlineViewForConnection(selectedConnection)) {
            int row = outline->rowForItem(selectedConnection);
            if (row >= 0) outline->selectRowIndexes({row});
        }
    }
    if (groupsShowing) showConnectionGroups();
}

void QMSConnectionViewController::showFilterBarIfNeeded() { hideFilterBar(true, true); }

// --- Rows of the section lists

double QMSConnectionViewController::heightOfRowByItem(OutlineView &outline, const Item &item) {
    // Rows of the manual proxy table are dictionaries, not connections, so they need their own
    // test for a category row. Both kinds of list use the same heights: 30 for headings, and 40 or
    // 28 for the rest.
    if (isManualProxyTable(outline)) {
        auto row = item.as<foundation::Dictionary>();
        if (row && row->string("kind") == "category") return 30;
        return showsConnectionSubtitles ? 40 : 28;
    }
    auto connection = item.as<QMSConnection>();
    if (connection && connection->type() == ConnectionTypeContainer) return 30;
    return showsConnectionSubtitles ? 40 : 28;
}

bool QMSConnectionViewController::shouldSelectItem(OutlineView &outline, const Item &item) {
    if (isManualProxyTable(outline)) return !isDetailEditorActive();
    auto connection = item.as<QMSConnection>();
    if (!connection) return false;
    // Of the containers only ordinary folders can be selected; section rows and the system SSH
    // folder cannot.
    if (connection->type() == ConnectionTypeContainer) return QMSIsConnectionFolder(connection.get()) && !QMSIsSystemSSHItem(connection);
    // The click is refused while the question is put to the user, so the row does not become
    // selected underneath an editor that still needs an answer.
    if (shouldConfirmEditorSwitchToConnection(connection)) {
        confirmEditorSwitchToConnection(connection);
        return false;
    }
    return true;
}

// --- Dragging rows within a section

std::optional<PasteboardItem> QMSConnectionViewController::pasteboardWriterForItem(OutlineView &outline, const Item &item) {
    if (isManualProxyTable(outline)) return manualProxyPasteboardWriter(item);
    auto connection = item.as<QMSConnection>();
    if (!connection || QMSIsSystemSSHItem(connection)) return std::nullopt;
    std::string value;
    // Folders are identified by their folder ID and connections by their UUID; an item without the
    // matching value cannot be dragged.
    if (QMSIsConnectionFolder(connection.get())) {
        value = connection->storedConfigForKey(ConfigKey::folderID).stringValue();
    } else {
        // Only types whose sections can hold folders may be moved, and items listed as unplaced
        // stay where they are.
        if (!QMSIsFolderSectionType(connection->type()) || std::find(unplacedListItems_.begin(), unplacedListItems_.end(), connection) != unplacedListItems_.end()) return std::nullopt;
        value = connection->storedConfigForKey(ConfigKey::UUID).stringValue();
    }
    if (value.empty()) return std::nullopt;
    // The drop works from this remembered item, not from the string on the pasteboard. It is set
    // after all refusals, so a row that cannot be dragged leaves no drag state behind.
    draggedListItem = connection;
    dragSourceOutline_ = outline.sharedAs<OutlineView>();
    PasteboardItem written;
    written.setString(value, kConnectionListDragType);
    return written;
}

// Clearing both fields makes isOwnDrag fail until the next drag starts from one of these lists.
void QMSConnectionViewController::draggingSessionEnded(OutlineView &, unsigned) {
    draggedListItem.reset();
    dragSourceOutline_.reset();
}

// The outline must be both the remembered source and the source the drag reports, so rows cannot
// be dropped into another outline.
bool QMSConnectionViewController::isOwnDrag(OutlineView &outline, const DraggingInfo &info) const {
    return draggedListItem && dragSourceOutline_.lock().get() == &outline && info.source.lock().get() == &outline;
}

// A folder's own type is just container, so its section type is asked for separately; any other
// item's type names its section directly. The item must not be null.
QMSConnection::Pointer QMSConnectionViewController::homeSectionForListItem(const QMSConnection::Pointer &item) const {
    return listSectionForType(QMSIsConnectionFolder(item.get()) ? QMSListSectionType(item) : item->type());
}

// Turns the proposed position into a target container and an index, then hands that corrected
// position back to the outline. Nothing in the lists changes here.
unsigned QMSConnectionViewController::validateDrop(OutlineView &outline, DraggingInfo &info, const Item &proposed, int childIndex) {
    if (isManualProxyTable(outline)) return validateManualProxyDrop(outline, info, proposed, childIndex);
    if (!isOwnDrag(outline, info) || isDetailEditorActive()) return DragOperation::None;
    auto dragged = draggedListItem;
    auto target = proposed.as<QMSConnection>();
    if (proposed && !target) return DragOperation::None;
    if (QMSIsSystemSSHItem(dragged) || (target && QMSIsSystemSSHItem(target))) return DragOperation::None;
    auto home = homeSectionForListItem(dragged);
    // An empty proposal means the top level of the outline, which stands for the dragged item's
    // home section when the outline shows a single container.
    if (!target) {
        if (!containerForOutlineView(outline) || !home) return DragOperation::None;
        target = home;
    }
    int index = childIndex;
    // A drop on a connection row means directly after it in the same parent: over the row at
    // position 2, the index becomes 3.
    if (target->type() != ConnectionTypeContainer) {
        auto leaf = target;
        target = displayParentForListItem(leaf);
        if (!target) return DragOperation::None;
        auto siblings = visibleListChildrenForItem(target);
        auto at = std::find(siblings.begin(), siblings.end(), leaf);
        if (at == siblings.end()) return DragOperation::None;
        index = int(at - siblings.begin()) + 1;
    }
    if (!home) return DragOperation::None;
    // Outside the home section itself, the only valid target is a folder directly inside it, and
    // only for a connection. This keeps folders from being nested.
    if (target != home) {
        if (!QMSIsConnectionFolder(target.get()) || QMSIsConnectionFolder(dragged.get()) || target->parent() != home)
            return DragOperation::None;
    }
    int count = int(visibleListChildrenForItem(target).size());
    // A negative index means a drop on the container as a whole, which appends.
    if (index < 0) index = count;
    if (index > count) return DragOperation::None;
    // When the outline proposed its top level and the target is the section, the empty item is
    // kept, since such an outline has no row for the section.
    outline.setDropItem(proposed || target != home ? Item(target) : Item(), index);
    return DragOperation::Move;
}

// Checks the position again, moves the item between copies of the lists, and writes them back only
// once the index has proved valid.
bool QMSConnectionViewController::acceptDrop(OutlineView &outline, DraggingInfo &info, const Item &item, int childIndex) {
    if (isManualProxyTable(outline)) return acceptManualProxyDrop(outline, info, item, childIndex);
    if (!isOwnDrag(outline, info)) return false;
    auto dragged = draggedListItem;
    auto target = item ? item.as<QMSConnection>() : containerForOutlineView(outline);
    if (!target || QMSIsSystemSSHItem(target) || QMSIsSystemSSHItem(dragged)) return false;
    auto from = displayParentForListItem(dragged);
    if (!from) return false;
    // If the item comes from a folder, its section is the folder's parent; source and target must
    // both belong to this section.
    auto section = QMSIsConnectionFolder(from.get()) ? from->parent() : from;
    if (!section) return false;
    if (target != section && !(QMSIsConnectionFolder(target.get()) && target->parent() == section)) return false;
    long sectionType = QMSListSectionType(section);
    auto sectionItems = listChildrenByType.find(sectionType);
    if (sectionItems == listChildrenByType.end()) return false;
    // The source and destination lists, by where they live.
    std::vector<QMSConnection::Pointer> sourceList = from == section ? sectionItems->second : from->children();
    auto at = std::find(sourceList.begin(), sourceList.end(), dragged);
    if (at == sourceList.end()) return false;
    bool sameList = from == target;
    std::vector<QMSConnection::Pointer> destination = sameList ? sourceList : (target == section ? sectionItems->second : target->children());
    int sourceIndex = int(at - sourceList.begin());
    int index = childIndex < 0 ? int(destination.size()) : childIndex;
    // The index counts the list with the dragged item still in it. In A, B, C, D, dropping A at
    // index 3 gives 2 after the removal, and the result is B, C, A, D.
    if (sameList && sourceIndex < index) --index;
    // Within one list the upper limit is one lower, because the item has been taken out before it
    // is inserted.
    if (index < 0 || index > int(destination.size()) - (sameList ? 1 : 0)) return false;
    // Taken before the lists change, so that the save below receives the layout as it was before
    // the move.
    std::optional<Value> previous = QMSStoredFolderLayout(section);
    sourceList.erase(sourceList.begin() + sourceIndex);
    if (sameList) destination = sourceList;
    destination.insert(destination.begin() + index, dragged);
    // A section's order lives in listChildrenByType and a folder's in its children, the same split
    // that visibleListChildrenForItem reads.
    auto store = [&](const QMSConnection::Pointer &owner, std::vector<QMSConnection::Pointer> list) {
        if (owner == section)
            sectionItems->second = std::move(list);
        else
            owner->setChildren(std::move(list));
    };
    if (!sameList) store(from, std::move(sourceList));
    store(target, std::move(destination));
    if (!saveFolderLayoutForSection(section, previous)) return false;
    reloadConnectionListPreservingSelection();
    // The section is expanded before the folder, because a folder has no visible row while its
    // section is collapsed.
    outline.expandItem(section);
    if (target != section) outline.expandItem(target);
    return true;
}

// --- Status badge pop-ups

namespace {

// The pop-up's button queues status on the badge's connection; closing it otherwise changes nothing.
void showBadgePopup(Object *sender, ConnectionStatus status, const std::string &text) {
    auto *badge = dynamic_cast<QMSPopoverButton *>(sender);
    if (!badge) return;
    // The pointer form of any_cast gives null instead of throwing when the badge holds something
    // else; the handler then has no connection to update.
    const auto *held = std::any_cast<QMSConnection::Pointer>(&badge->associatedObject());
    // Held weakly, so that a badge left on screen does not keep a removed connection alive.
    std::weak_ptr<QMSConnection> connection = held ? *held : nullptr;
    badge->setCompletionHandler([connection, status, text] {
        if (auto c = connection.lock()) c->queueStatusUpdate(status, text);
    });
    badge->showPopover();
}

}  // namespace

// Clearing a warning queues the sync OK status, whereas clearing an error queues idle.
void QMSConnectionViewController::showWarningPopup(Object *sender) { showBadgePopup(sender, ConnectionStatusSyncOK, "Error cleared"); }

void QMSConnectionViewController::showErrorPopup(Object *sender) {
    showBadgePopup(sender, ConnectionStatusIdle, QMSLocalizedString("Error cleared"));
}

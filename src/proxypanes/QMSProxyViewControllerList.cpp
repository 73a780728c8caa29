// The proxy servers table: display order, cells, selection kept by id, moves by command and by
// drag and drop, and the observers that keep the table and its icons current.

#include <algorithm>
#include <cmath>
#include <set>
#include <string_view>
#include <unordered_set>
#include <unordered_map>

#include "model/QMSConnection.h"
#include "model/QMSLocalization.h"
#include "platform/appkit/Constraint.h"
#include "platform/appkit/Image.h"
#include "platform/appkit/ValueControls.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Format.h"
#include "proxyconfig/QMSProxyConfiguration.h"
#include "proxyconfig/QMSProxySettings.h"
#include "proxypanes/QMSProxyStatusImages.h"
#include "proxypanes/QMSProxyViewController.h"
#include "proxyservice/QMSProxyConnectionController.h"
#include "proxyservice/QMSProxyService.h"

using namespace appkit;
using foundation::Array;
using foundation::Dictionary;
using foundation::Value;

namespace {

// The shared static lets proxies() return a reference even when there is no list, without binding
// it to a temporary.
const Array &emptyArray() {
    static const Array empty;
    return empty;
}

// Returns a reference to the string rather than a copy, so callers that keep the id across a
// reload or a change to the records copy it into a std::string first.
const std::string &idOf(const Dictionary *proxy) { return QMSString(*proxy, proxykeys::kID); }
// A record with a source UUID stands for an SSH connection; one without it was entered by the
// user. Ordering, moving, dragging and removal all branch on this test.
bool isLinked(const Dictionary *proxy) { return !QMSString(*proxy, proxykeys::kSourceUUID).empty(); }

// Set on the label's leading constraint when a cell is built and looked up again to shift the name
// right of the icon.
constexpr const char *kNameTextLeading = "proxyNameTextLeading";

}  // namespace

// The observers go first, so no notification handler is left registered while the rest of the pane
// is torn down.
QMSProxyViewController::~QMSProxyViewController() {
    observers_.clear();
    // A running editor test stops at its next progress callback.
    if (proxyTestCancellation) proxyTestCancellation->setCancelled(true);
}

// A missing key and a value that is not an array both read as an empty list, so callers need no
// check of their own.
const Array &QMSProxyViewController::proxies() const {
    const Value *value = configuration_.find(proxykeys::kProxies);
    const Array *array = value ? value->asArray() : nullptr;
    return array ? *array : emptyArray();
}

// Puts linked proxies first, in the order of the connection tree, then the user's proxies grouped
// by category, then those without a category. The table's row numbers are indexes into this list.
// Its pointers lead into configuration_, so a list must not be used after a reload has replaced
// that document.
QMSProxyViewController::DisplayList QMSProxyViewController::displayProxies() const {
    // Called for every cell: the records are shared, never copied, and the tree walk stops once
    // every linked proxy has its place.
    const Array &all = proxies();
    // Holds the linked proxies still waiting for a place. The keys are views into strings owned by
    // configuration_, which stays untouched for the whole call.
    std::unordered_map<std::string_view, const Dictionary *> linkedByUUID;
    std::vector<const Dictionary *> linked, manual;
    linked.reserve(all.size());
    manual.reserve(all.size());
    for (const Value &value : all) {
        const Dictionary *proxy = value.asDictionary();
        if (!proxy) continue;
        const std::string &uuid = QMSString(*proxy, proxykeys::kSourceUUID);
        if (uuid.empty()) {
            manual.push_back(proxy);
        } else {
            linked.push_back(proxy);
            linkedByUUID.emplace(uuid, proxy);  // the first proxy of a UUID wins
        }
    }
    DisplayList result;
    result.reserve(linked.size() + manual.size());
    // A UUID is placed at most once: its entry is taken out of the map.
    std::unordered_set<const Dictionary *> placed;
    // Moves one proxy from the waiting map to the result. Empty, unknown and already placed UUIDs
    // are ignored, so the layout and the child list below can both name the same connection
    // without giving it two rows.
    auto place = [&](std::string_view uuid) {
        if (uuid.empty()) return;
        auto it = linkedByUUID.find(uuid);
        if (it == linkedByUUID.end()) return;
        placed.insert(it->second);
        result.push_back(it->second);
        linkedByUUID.erase(it);
    };
    // Without linked proxies the tree is not walked at all. If the controller or its root is
    // absent, the linked proxies still get rows through the fallback loop further down, in stored
    // order.
    if (!linkedByUUID.empty())
        if (auto controller = QMSProxyConnectionController::installed())
            if (auto root = controller->connections())
                for (const auto &container : root->children()) {
                    if (linkedByUUID.empty()) break;
                    auto children = container->children();
                    if (children.empty()) continue;
                    // The first child alone decides whether a container counts as a proxy folder;
                    // the types of its other children are not looked at.
                    ConnectionType firstType = children.front()->type();
                    if (firstType != ConnectionTypeSOCKSProxy && firstType != ConnectionTypeManagedSOCKSProxy) continue;
                    // Kept in a local because entries points into it during the loop. The layout
                    // is read before the children, so its order wins, and connections it does not
                    // mention follow in child order.
                    Value layout = container->configForKey("folderLayoutV1");
                    if (const Array *entries = layout.asArray())
                        for (const Value &entryValue : *entries) {
                            const Dictionary *entry = entryValue.asDictionary();
                            if (!entry) continue;
                            const std::string &kind = QMSString(*entry, "kind");
                            if (kind == "folder") {
                                // A folder entry is flattened: its members take consecutive places
                                // at the point where the folder stands in the layout.
                                if (const Value *list = entry->find("children"); list && list->asArray())
                                    for (const Value &uuid : *list->asArray()) place(QMSString(uuid));
                            } else if (kind == "connection") {
                                place(QMSString(*entry, "id"));
                            }
                        }
                    for (const auto &child : children) {
                        if (linkedByUUID.empty()) break;
                        place(QMSString(child->configForKey("UUID")));
                    }
                }
    // Picks up linked proxies the tree did not place: those whose connection was not found, and
    // second records that share a UUID. The check is by record, not by UUID, so such a duplicate
    // still gets its row, at the end of the linked group.
    for (const Dictionary *proxy : linked)
        if (!placed.count(proxy)) result.push_back(proxy);

    static const Array noCategories;
    static const Dictionary noAssignments;
    const Array *categories = &noCategories;
    const Dictionary *assignments = &noAssignments;
    if (const Value *org = configuration_.find(proxykeys::kProxyOrganization); org && org->asDictionary()) {
        if (const Value *c = org->asDictionary()->find(proxykeys::kCategories); c && c->asArray()) categories = c->asArray();
        if (const Value *a = org->asDictionary()->find(proxykeys::kAssignments); a && a->asDictionary()) assignments = a->asDictionary();
    }
    // Category id -> its bucket, in the order of the categories (a repeated id keeps its first place).
    std::unordered_map<std::string_view, size_t> bucketOf;
    // Ids in the order work, home, work give work bucket 0 and home bucket 1; the third insert
    // fails and the size stays 2, so the numbers have no holes. Categories with an empty id are
    // skipped, which keeps proxies without an assignment out of every bucket.
    for (const Value &category : *categories)
        if (const Dictionary *d = category.asDictionary(); d && !QMSString(*d, proxykeys::kID).empty())
            bucketOf.emplace(QMSString(*d, proxykeys::kID), bucketOf.size());
    std::vector<std::vector<const Dictionary *>> buckets(bucketOf.size());
    std::vector<const Dictionary *> uncategorised;
    for (const Dictionary *proxy : manual) {
        // A proxy with no assignment, or one naming a category that is not in the list, finds no
        // bucket and ends up in the last group. Within a group the stored order is kept.
        auto it = bucketOf.find(QMSString(*assignments, idOf(proxy)));
        if (it != bucketOf.end())
            buckets[it->second].push_back(proxy);
        else
            uncategorised.push_back(proxy);
    }
    for (const auto &bucket : buckets) result.insert(result.end(), bucket.begin(), bucket.end());
    result.insert(result.end(), uncategorised.begin(), uncategorised.end());
    return result;
}

// Counts only the leading run of linked proxies, which is the full number because displayProxies()
// puts them all before the manual ones. The result is also the row of the first manual proxy.
int QMSProxyViewController::linkedProxyCountInDisplay(const DisplayList &list) {
    int count = 0;
    while (size_t(count) < list.size() && isLinked(list[size_t(count)])) ++count;
    return count;
}

void QMSProxyViewController::selectProxyWithID(const std::string &proxyID) {
    if (!table) return;
    // An empty id skips the search, so it cannot match a record that has no id; like an unknown
    // id, it clears the selection.
    if (!proxyID.empty()) {
        DisplayList list = displayProxies();
        for (size_t row = 0; row < list.size(); ++row)
            if (idOf(list[row]) == proxyID) {
                table->selectRowIndexes({int(row)}, false);
                return;
            }
    }
    table->deselectAll();
}

// Linked proxies can be opened with the edit button but not removed or moved from here. With 2
// linked proxies in 5 rows, rows 2 to 4 are manual: up is enabled on rows 3 and 4, down on rows 2
// and 3.
void QMSProxyViewController::updateSelectionActions() {
    if (!table) return;
    DisplayList list = displayProxies();
    const int count = int(list.size()), linkedCount = linkedProxyCountInDisplay(list), sel = table->selectedRow();
    const bool selected = sel >= 0 && sel < count;
    const bool manual = selected && !isLinked(list[size_t(sel)]);
    editButton->setEnabled(selected);
    moreButton->setEnabled(selected);
    removeMenuItem->setEnabled(manual);
    upMenuItem->setEnabled(manual && sel > linkedCount);
    downMenuItem->setEnabled(manual && sel < count - 1);
}

// Row numbers may mean other proxies after a reload, so the selection is carried over by id.
void QMSProxyViewController::reloadDocumentKeepingSelection(bool synchronizeLinkedProxies) {
    std::string selectedID;
    if (table) {
        // The selected row has to be translated with the list the table was showing, so this comes
        // before anything can replace configuration_. The id is copied, since the record it came
        // from goes away with the old document.
        DisplayList list = displayProxies();
        int sel = table->selectedRow();
        if (sel >= 0 && size_t(sel) < list.size()) selectedID = idOf(list[size_t(sel)]);
    }
    // The service may save the document here, which reloads this pane at once (re-entrantly).
    if (synchronizeLinkedProxies) QMSProxyService::sharedService()->synchronizeConnectionProxies();
    // Loaded after the synchronization so that its changes are included. A document that cannot be
    // loaded shows as an empty table.
    configuration_ = QMSProxyConfiguration::load().value_or(QMSProxyConfiguration::emptyConfiguration());
    // The document is refreshed even when there is no table yet; only the table work is skipped.
    if (!table) return;
    table->reloadData();
    selectProxyWithID(selectedID);
    updateSelectionActions();
}

// The variant that also brings the linked proxies in line with the connections first.
void QMSProxyViewController::reloadConfiguration() { reloadDocumentKeepingSelection(true); }

void QMSProxyViewController::proxyConfigurationDidChange() {
    // No synchronization here: it may save the document, and that save leads back to this method,
    // so synchronizing again could go round in circles.
    reloadDocumentKeepingSelection(false);
    // A word about an earlier change ("Proxy server saved.") gives way to the proxy's state once
    // the settings change again (the rules saved): the line says what holds now.
    updateStatus();
}

// ---- Cells

int QMSProxyViewController::numberOfRows(TableView &) { return int(displayProxies().size()); }

std::shared_ptr<TableRowView> QMSProxyViewController::rowViewForRow(TableView &, int row) {
    auto rowView = std::make_shared<QMSProxyTableRowView>();
    DisplayList list = displayProxies();
    // A row outside the list gets a row view with the linked mark off instead of an invalid
    // access.
    rowView->setLinkedSSH(row >= 0 && size_t(row) < list.size() && isLinked(list[size_t(row)]));
    return rowView;
}

// Building and filling are separate steps: subviews and constraints are created once for a new
// cell, while text, font, color, icon and tooltips are set on every call, because a reused cell
// still carries the content of another row.
std::shared_ptr<View> QMSProxyViewController::viewFor(TableView &tableView, TableColumn *column, int row) {
    DisplayList list = displayProxies();
    if (!column || row < 0 || size_t(row) >= list.size()) return nullptr;
    const Dictionary &proxy = *list[size_t(row)];
    const std::string &identifier = column->identifier();
    const bool isName = identifier == "name";
    auto cell = std::dynamic_pointer_cast<TableCellView>(tableView.makeViewWithIdentifier(identifier));
    if (!cell) {
        cell = std::make_shared<TableCellView>(Rect{0, 0, column->width(), 34});
        cell->setIdentifier(identifier);
        auto label = TextField::labelWithString("");
        label->setEditable(false);
        label->setFont(Font::systemFont(12));
        label->setLineBreakMode(LineBreakMode::ByTruncatingMiddle);
        if (identifier == "port") label->setAlignment(TextAlignment::Center);
        label->setTranslatesAutoresizingMaskIntoConstraints(false);
        cell->addSubview(label);
        cell->setTextField(label);
        auto leading = label->leadingAnchor().constraintEqualTo(cell->leadingAnchor(), 8);
        // Named so that the name column can find this one among the cell's constraints below.
        leading->setIdentifier(kNameTextLeading);
        LayoutConstraint::activate({leading, label->trailingAnchor().constraintEqualTo(cell->trailingAnchor(), -8),
                                    label->centerYAnchor().constraintEqualTo(cell->centerYAnchor())});
        if (isName) {
            auto imageView = std::make_shared<ImageView>(Rect{8, 9, 16, 16});
            imageView->setImageScaling(ImageScaling::ProportionallyDown);
            imageView->setTranslatesAutoresizingMaskIntoConstraints(false);
            cell->addSubview(imageView);
            cell->setImageView(imageView);
            LayoutConstraint::activate({imageView->leadingAnchor().constraintEqualTo(cell->leadingAnchor(), 8),
                                        imageView->centerYAnchor().constraintEqualTo(cell->centerYAnchor()),
                                        imageView->widthAnchor().constraintEqualToConstant(16),
                                        imageView->heightAnchor().constraintEqualToConstant(16)});
        }
    }
    ProxyServer server(proxy);
    const bool linked = server.isSSHLinked();
    const std::string typeText = server.isHTTPS() ? kProxyTypeHTTPS : kProxyTypeSOCKS5;
    std::string text;
    if (isName) {
        auto imageView = cell->imageView();
        imageView->setImage(QMSProxyStatusImage(&proxy, &usageStates_));
        // A linked proxy gets an empty tip rather than none being set, which clears the text a
        // reused cell may still have from a manual proxy.
        std::string tip = linked ? std::string()
                                 : foundation::QMSFormat("%@ · %@", typeText,
                                                         QMSProxyUsageStateText(QMSProxyUsageStateFor(usageStates_, server.id())));
        imageView->setToolTip(tip);
        imageView->setAccessibilityLabel(tip);
        // The icon starts at 8 and is 16 wide, so it ends at 24; a text start of 28 leaves a gap
        // of 4. The other columns keep the 8 from the build step.
        for (auto &constraint : cell->constraints())
            if (constraint->identifier() == kNameTextLeading) constraint->setConstant(28);
        text = server.name().empty() ? std::string(kProxyTypeSOCKS5) : server.name();
    } else if (identifier == "type") {
        text = linked ? QMSLocalizedString(QMS_LOCALIZABLE("SOCKS5 (SSH)")) : typeText;
    } else if (identifier == "host") {
        text = server.host();
    } else if (identifier == "port") {
        // A port that is missing, not a number, a boolean or not finite leaves the cell blank
        // instead of showing a made-up number.
        const Value *port = proxy.find(proxykeys::kPort);
        if (port && port->isNumber() && !port->isBool() && std::isfinite(port->doubleValue()))
            text = std::to_string(port->integerValue());
    } else if (identifier == "authentication") {
        text = server.isAuthEnabled() ? server.username() : "-";
    } else if (identifier == "notes") {
        text = QMSString(proxy, proxykeys::kNotes);
    }
    auto label = cell->textField();
    label->setStringValue(text);
    // The label cuts long text in the middle, so the tooltip carries the whole of it.
    label->setToolTip(text);
    // Set for both cases, since a cell last used for a linked proxy would otherwise keep its
    // semibold font.
    label->setFont(Font::systemFont(12, isName && linked ? FontWeight::Semibold : FontWeight::Regular));
    label->setTextColor(Color::labelColor());
    return cell;
}

void QMSProxyViewController::reloadNameCells(const IndexSet &rows) {
    if (!table || rows.empty()) return;
    // Only column 0 is reloaded, so icon updates depend on the name column being at that index.
    table->reloadDataForRows(rows, {0});
}

// ---- Moves

bool QMSProxyViewController::moveServerFromRow(int from, int to) {
    // Both arguments are display rows, and to is the row the proxy has after the move, not the gap
    // it is dropped into.
    DisplayList list = displayProxies();
    const int count = int(list.size()), linkedCount = linkedProxyCountInDisplay(list);
    // Also rejects the row -1 of an empty selection, because linkedCount is never below 0. Moves
    // up and down rely on this and do no range check themselves.
    if (from < linkedCount || to < linkedCount || from >= count || to >= count || from == to) return false;
    // The change is made on a freshly loaded document rather than on configuration_, so a save
    // does not write back settings that have become out of date in this pane.
    std::optional<Dictionary> stored = QMSProxyConfiguration::load();
    if (!stored) return false;
    const Value *storedProxiesValue = stored->find(proxykeys::kProxies);
    if (!storedProxiesValue || !storedProxiesValue->asArray()) return false;
    Array storedProxies = *storedProxiesValue->asArray();

    std::vector<std::string> manualRows, storedManualIDs;
    for (int r = linkedCount; r < count; ++r) manualRows.push_back(idOf(list[size_t(r)]));
    for (const Value &value : storedProxies)
        if (const Dictionary *proxy = value.asDictionary(); proxy && !isLinked(proxy)) storedManualIDs.push_back(idOf(proxy));
    // The rows were chosen from the displayed list, so they mean something only if the stored
    // document holds the same manual proxies. Multisets ignore the order, which may differ through
    // categories, but count repeated ids. On a mismatch the table is reloaded and nothing is
    // saved.
    if (manualRows.size() != storedManualIDs.size() ||
        std::multiset<std::string>(manualRows.begin(), manualRows.end()) !=
            std::multiset<std::string>(storedManualIDs.begin(), storedManualIDs.end())) {
        reloadConfiguration();
        return false;
    }
    // From here on positions count manual proxies only: with 2 linked rows, row 3 becomes index 1.
    const size_t a = size_t(from - linkedCount), b = size_t(to - linkedCount);
    const std::string movedID = manualRows[a], targetID = manualRows[b];

    Dictionary organization;
    if (const Value *org = stored->find(proxykeys::kProxyOrganization); org && org->asDictionary()) organization = *org->asDictionary();
    Dictionary assignments;
    if (const Value *v = organization.find(proxykeys::kAssignments); v && v->asDictionary()) assignments = *v->asDictionary();
    // The moved proxy takes over the category of the proxy whose row it takes. Without this the
    // grouping in displayProxies() would pull it back into its old category. If the target has
    // none, the assignment is removed.
    const std::string &targetCategory = QMSString(assignments, targetID);
    if (!targetCategory.empty())
        assignments.set(movedID, std::string(targetCategory));
    else
        assignments.erase(movedID);

    // The stored records in the new display order of the user's proxies.
    std::vector<Value> manualRecords;
    for (const std::string &id : manualRows)
        for (const Value &value : storedProxies)
            if (const Dictionary *proxy = value.asDictionary(); proxy && !isLinked(proxy) && idOf(proxy) == id) {
                manualRecords.push_back(value);
                break;
            }
    // Copied out before the erase. With A, B, C, D, a = 0 and b = 2, the erase leaves B, C, D and
    // the insert gives B, C, A, D, so the proxy ends exactly at index b in both directions.
    Value moved = manualRecords[a];
    manualRecords.erase(manualRecords.begin() + long(a));
    manualRecords.insert(manualRecords.begin() + long(b), moved);
    size_t next = 0;
    // Only slots that held a manual proxy are refilled; linked records stay where they are. Stored
    // L1, M1, L2, M2 with the new order M2, M1 becomes L1, M2, L2, M1.
    for (Value &value : storedProxies)
        if (const Dictionary *proxy = value.asDictionary(); proxy && !isLinked(proxy) && next < manualRecords.size())
            value = manualRecords[next++];

    Value categories = Array{};
    if (const Value *c = organization.find(proxykeys::kCategories); c && c->asArray()) categories = *c;
    stored->set(proxykeys::kProxies, std::move(storedProxies));
    stored->set(proxykeys::kProxyOrganization, Dictionary{{proxykeys::kCategories, categories}, {proxykeys::kAssignments, assignments}});
    if (auto saved = QMSProxyConfiguration::savePresentationConfiguration(*stored); !saved) {
        // The reload comes before the message, because the synchronization in it can lead to
        // updateStatus(), which would replace the error text.
        reloadConfiguration();
        showStatus(saved.error().localizedDescription(), true);
        return false;
    }
    selectProxyWithID(movedID);
    updateSelectionActions();
    return true;
}

void QMSProxyViewController::moveServerUp() {
    // With nothing selected this asks for a move from -1 to -2, and on the first manual row for a
    // target in the linked group or -1; moveServerFromRow() refuses both.
    if (table) moveServerFromRow(table->selectedRow(), table->selectedRow() - 1);
}

void QMSProxyViewController::moveServerDown() {
    if (table) moveServerFromRow(table->selectedRow(), table->selectedRow() + 1);
}

// ---- Drag and drop

std::optional<PasteboardItem> QMSProxyViewController::pasteboardWriterForRow(TableView &, int row) {
    DisplayList list = displayProxies();
    if (row < 0 || size_t(row) >= list.size() || isLinked(list[size_t(row)])) return std::nullopt;
    PasteboardItem item;
    item.setPropertyList(Value(row), QMSProxyRowPasteboardType);
    // The id travels with the row so that the drop can tell whether the row still holds the same
    // proxy.
    item.setPropertyList(Value(idOf(list[size_t(row)])), QMSProxyRowIDPasteboardType);
    return item;
}

// Gap n lies above row n, and gap count lies below the last row. A drop on row 2 means the gap
// after it, 3; with 5 rows, a drop on row 4 gives 5.
int QMSProxyViewController::dropGap(int row, DropOperation op, int count) {
    return op == DropOperation::On ? std::min(row + 1, count) : row;
}

// Returns the dragged row only if the drop would really move a manual proxy. Hovering and dropping
// both go through here, so they agree on what is allowed.
std::optional<int> QMSProxyViewController::validatedDragSource(TableView &tableView, DraggingInfo &info, int gap) {
    auto source = info.source.lock();
    // Only drags begun in this same table are accepted; a row number from another table would mean
    // nothing here.
    if (!source || source.get() != static_cast<Object *>(&tableView) || !info.pasteboard) return std::nullopt;
    std::optional<Value> row = info.pasteboard->propertyListForType(QMSProxyRowPasteboardType);
    std::optional<Value> id = info.pasteboard->propertyListForType(QMSProxyRowIDPasteboardType);
    if (!row || !row->isInteger() || !id || !id->isString()) return std::nullopt;
    DisplayList list = displayProxies();
    const int count = int(list.size()), linkedCount = linkedProxyCountInDisplay(list);
    // Kept in 64 bits until the range check has passed, so an oversized number is not cut down to
    // a row that happens to exist.
    const std::int64_t src = row->integerValue();
    if (src < 0 || src >= count || isLinked(list[size_t(src)])) return std::nullopt;
    // The rows moved since the drag began (a reload): the row no longer holds the dragged proxy.
    if (idOf(list[size_t(src)]) != *id->asString()) return std::nullopt;
    // Gaps above linkedCount would put a manual proxy among the linked ones. The gaps directly
    // above and below the dragged row change nothing: for row 3 these are 3 and 4.
    if (gap < linkedCount || gap > count || gap == src || gap == src + 1) return std::nullopt;
    return int(src);
}

unsigned QMSProxyViewController::validateDrop(TableView &tableView, DraggingInfo &info, int row, DropOperation op) {
    const int gap = dropGap(row, op, int(displayProxies().size()));
    if (!validatedDragSource(tableView, info, gap)) return DragOperation::None;
    // A drop on a row is shown as an insertion line at the computed gap, so the user sees where
    // the proxy will land.
    tableView.setDropRow(gap, DropOperation::Above);
    return DragOperation::Move;
}

bool QMSProxyViewController::acceptDrop(TableView &tableView, DraggingInfo &info, int row, DropOperation op) {
    const int gap = dropGap(row, op, int(displayProxies().size()));
    // Checked again rather than trusting the last hover, because a reload may have changed the
    // rows in between.
    std::optional<int> src = validatedDragSource(tableView, info, gap);
    if (!src) return false;
    // Taking out the dragged row moves the gaps below it up by one. Row 2 dropped into gap 5 goes
    // to row 4, while row 4 dropped into gap 2 goes to row 2.
    return moveServerFromRow(*src, gap > *src ? gap - 1 : gap);
}

// ---- Icons

bool QMSProxyViewController::isPaneVisible() const { return QMSProxyPaneIsShown(*this); }

void QMSProxyViewController::flowMonitorDidChange() {
    QMSProxyUsageStates states = QMSProxyUsageStatesFromFlows(QMSProxyService::sharedService()->monitoredFlows());
    // Notifications that leave the states as they were end here, without touching the table.
    if (states == usageStates_) return;
    // The new states are stored even while the pane is hidden, so cells built later use them; only
    // the comparison and the redraw are skipped.
    QMSProxyUsageStates old = std::exchange(usageStates_, std::move(states));
    if (!isPaneVisible()) return;
    DisplayList list = displayProxies();
    IndexSet changed;
    for (size_t row = 0; row < list.size(); ++row) {
        const std::string &id = idOf(list[row]);
        // The states are looked up by proxy id, so a record without one has nothing to compare.
        // Linked rows get their redraw from connectionStatusDidChange() instead.
        if (isLinked(list[row]) || id.empty()) continue;
        if (QMSProxyUsageStateFor(old, id) != QMSProxyUsageStateFor(usageStates_, id)) changed.insert(int(row));
    }
    reloadNameCells(changed);
}

void QMSProxyViewController::connectionStatusDidChange(const foundation::Notification &note) {
    // The cast is unchecked: whoever posts this notification has to pass a QMSConnection or null
    // as its object.
    const auto *connection = static_cast<const QMSConnection *>(note.object);
    if (!connection || !isPaneVisible()) return;
    std::string uuid = QMSString(connection->configForKey("UUID"));
    if (uuid.empty()) return;
    DisplayList list = displayProxies();
    for (size_t row = 0; row < list.size(); ++row)
        if (QMSString(*list[row], proxykeys::kSourceUUID) == uuid) {
            reloadNameCells({int(row)});
            return;
        }
}

void QMSProxyViewController::registerObservers() {
    auto &center = foundation::NotificationCenter::defaultCenter();
    // The handlers hold a weak pointer because the pane owns the observers: a strong one would
    // form a cycle and keep the pane alive.
    auto weak = weakSelf();
    // Ends before this pane existed show in its status line; only later ones are toasted.
    toastedUnexpectedStops_ = QMSProxyService::sharedService()->unexpectedStopCount();
    observers_.push_back(center.addObserver(QMSProxyServiceDidChangeNotification, nullptr, [weak](const foundation::Notification &) {
        if (auto self = weak.lock()) self->serviceDidChange();
    }));
    observers_.push_back(center.addObserver(QMSProxyConfigurationDidChangeNotification, nullptr, [weak](const foundation::Notification &) {
        // The handler reloads the table, so it is passed to the main thread. The pane may be gone
        // by the time it runs there, which is why the weak pointer is locked inside the inner
        // block.
        foundation::runOnMain([weak] {
            if (auto self = weak.lock()) self->proxyConfigurationDidChange();
        });
    }));
    observers_.push_back(center.addObserver(QMSConnectionStatusDidChangeNotification, nullptr, [weak](const foundation::Notification &note) {
        if (auto self = weak.lock()) self->connectionStatusDidChange(note);
    }));
    // Unlike the other observers, this one listens only to the shared service as sender.
    observers_.push_back(center.addObserver(QMSProxyFlowMonitorDidChangeNotification, QMSProxyService::sharedService().get(),
                                            [weak](const foundation::Notification &) {
                                                foundation::runOnMain([weak] {
                                                    if (auto self = weak.lock()) self->flowMonitorDidChange();
                                                });
                                            }));
    observers_.push_back(center.addObserver(QMSLanguageDidChangeNotification, nullptr, [weak](const foundation::Notification &) {
        if (auto self = weak.lock()) self->refreshLocalizedContent();
    }));
}

void QMSProxyViewController::viewWillAppear() {
    refreshLocalizedContent();
    // The reload replaces the rows before the flow states are compared against them, and the
    // status line comes last so that it reflects both.
    reloadConfiguration();
    flowMonitorDidChange();
    updateStatus();
    auto weak = weakSelf();
    // The answer may arrive after the pane has closed, hence the weak pointer. An error goes to
    // the status line, and the buttons are updated whether or not there was one.
    QMSProxyService::sharedService()->refreshExtensionStateWithCompletion([weak](long, std::optional<foundation::Error> error) {
        auto self = weak.lock();
        if (!self) return;
        if (error) self->showStatus(error->localizedDescription(), true);
        self->updateProxyButtons();
    });
}

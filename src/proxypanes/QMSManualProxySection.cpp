// The Proxy Servers section: building the list from the proxy configuration, the collapsed
// categories, restoring the selection, usage states, the Start/Stop button, opening and selecting
// a proxy server, and the context menu.

#include "proxypanes/QMSManualProxySection.h"

#include <algorithm>
#include <set>

#include "model/QMSLocalization.h"
#include "platform/appkit/Menu.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/UserDefaults.h"
#include "proxyconfig/QMSProxyConfiguration.h"
#include "proxyconfig/QMSProxySettings.h"
#include "proxyservice/QMSProxyService.h"
#include "shell/QMSBundledSymbolIcon.h"

using namespace appkit;
using foundation::Array;
using foundation::Dictionary;
using foundation::Value;

namespace {

using Row = std::shared_ptr<Dictionary>;

// A row is a dictionary whose "kind" is "category" or "proxy", with the category or proxy stored
// under that same word; reloadManualProxySection builds them so. That is why rowID can use the
// kind as the key. A null row is of no kind.
bool isKind(const Row &row, const char *kind) { return row && row->string("kind") == kind; }

// The id of a row's category or proxy server ("" when it has none).
std::string rowID(const Row &row, const char *kind) {
    const Dictionary *inner = row ? row->dictionary(kind) : nullptr;
    return inner ? QMSString(*inner, "id") : std::string();
}

// A proxy with a source UUID belongs to a connection and is kept out of this section's list and
// count.
bool isUserProxy(const Dictionary &proxy) { return QMSString(proxy, "sourceUUID").empty(); }

}  // namespace

// Menu items carry the id as their represented object, views carry it as their identifier. A menu
// item without a string id gives "" and so does any other sender, so callers have to treat "" as
// no proxy or category.
std::string QMSManualProxySenderID(Object *sender) {
    if (auto *item = dynamic_cast<MenuItem *>(sender)) {
        const auto *id = std::any_cast<std::string>(&item->representedObject());
        return id ? *id : std::string();
    }
    if (auto *view = dynamic_cast<View *>(sender)) return view->identifier();
    return {};
}

// The pointer leads into fields.manualProxies, which a reload clears and refills. Copy the proxy
// before calling anything that might reload the section.
const Dictionary *QMSManualProxySection::listedProxy(const QMSManualProxySectionFields &fields, const std::string &id) {
    if (id.empty()) return nullptr;
    for (const auto &proxy : fields.manualProxies)
        if (QMSString(proxy, "id") == id) return &proxy;
    return nullptr;
}

// Writes the whole set over the stored one, so the set in the fields must be complete when this is
// called.
void QMSManualProxySection::storeCollapsedCategories() {
    auto fields = host_->manualProxySectionFields();
    if (!fields) return;
    const auto &ids = fields->collapsedManualProxyCategoryIDs;
    foundation::UserDefaults::standard().set(kCollapsedCategoriesKey, Value(Array(ids.begin(), ids.end())));
}

// --- Rebuilding

void QMSManualProxySection::reloadManualProxySection() {
    auto fields = host_->manualProxySectionFields();
    if (!fields || !fields->table) return;
    auto &f = *fields;
    Dictionary document = QMSProxyConfiguration::load().value_or(Dictionary{});

    f.manualProxies.clear();
    if (const Array *proxies = document.array("proxies"))
        for (const auto &value : *proxies)
            if (const Dictionary *proxy = value.asDictionary(); proxy && isUserProxy(*proxy)) f.manualProxies.push_back(*proxy);

    // Cleared before reading, so a document without an organization shows its proxies
    // uncategorised and not under the previous categories.
    f.manualProxyCategories.clear();
    f.manualProxyAssignments = Dictionary{};
    if (const Dictionary *organization = document.dictionary("proxyOrganizationV1")) {
        if (const Array *categories = organization->array("categories"))
            for (const auto &value : *categories)
                if (const Dictionary *category = value.asDictionary()) f.manualProxyCategories.push_back(*category);
        if (const Dictionary *assignments = organization->dictionary("assignments")) f.manualProxyAssignments = *assignments;
    }

    // The stored set is read once. After that the set in memory is the current one, and reading
    // again could undo a change that has not been stored yet.
    if (!collapsedLoaded_) {
        collapsedLoaded_ = true;
        f.collapsedManualProxyCategoryIDs.clear();
        auto stored = foundation::UserDefaults::standard().object(kCollapsedCategoriesKey);
        if (const Array *ids = stored ? stored->asArray() : nullptr)
            for (const auto &id : *ids)
                if (const auto *text = id.asString()) f.collapsedManualProxyCategoryIDs.insert(*text);
    }

    // Categories come first in stored order, followed by the proxies that belong to none. With the
    // category Work, proxy A assigned to it, B assigned to a category that no longer exists and C
    // unassigned, the roots are Work, B, C and the children of Work are A.
    std::vector<Row> roots;
    std::map<std::string, std::vector<Row>> children;
    std::set<std::string> categoryIDs;
    for (const auto &category : f.manualProxyCategories) {
        const std::string &id = QMSString(category, "id");
        categoryIDs.insert(id);
        roots.push_back(std::make_shared<Dictionary>(Dictionary{{"kind", "category"}, {"category", category}}));
        std::vector<Row> members;
        for (const auto &proxy : f.manualProxies)
            if (QMSString(f.manualProxyAssignments, QMSString(proxy, "id")) == id)
                members.push_back(std::make_shared<Dictionary>(Dictionary{{"kind", "proxy"}, {"proxy", proxy}, {"categoryID", id}}));
        children[id] = std::move(members);
    }
    for (const auto &proxy : f.manualProxies) {
        const auto *assigned = f.manualProxyAssignments.find(QMSString(proxy, "id"));
        // categoryIDs is complete by now, so an assignment to an unknown category can be told
        // apart. Such a proxy is listed at the root; without this check it would appear nowhere.
        if (!assigned || !categoryIDs.count(QMSString(*assigned)))
            roots.push_back(std::make_shared<Dictionary>(Dictionary{{"kind", "proxy"}, {"proxy", proxy}}));
    }
    f.manualProxyRootItems = std::move(roots);
    f.manualProxyChildrenByCategoryID = std::move(children);
    // Taken along with the rows, so that refreshUsageStates later compares with the states current
    // at this reload.
    usageStates_ = QMSProxyUsageStatesFromFlows(QMSProxyService::sharedService()->monitoredFlows());

    applyHeaderTexts(f);

    f.table->reloadData();
    // Categories are expanded unless their id is in the collapsed set, so a new category starts
    // open. This has to precede restoreSelection, which searches just the rows the table currently
    // shows.
    for (const auto &row : f.manualProxyRootItems)
        if (isKind(row, "category") && !f.collapsedManualProxyCategoryIDs.count(rowID(row, "category"))) f.table->expandItem(Item(row));
    restoreSelection(f);
    host_->manualProxiesDidReload();
}

// Also run on a reload, as the count belongs to the header. The menu entries are renamed by
// position, the first for adding a server and the second for a new category, so that menu's order
// must not change without this method.
void QMSManualProxySection::applyHeaderTexts(QMSManualProxySectionFields &f) {
    auto button = host_->proxyServersHeaderButton();
    if (!button) return;
    std::string title = QMSLocalizedString("Proxy Servers");
    button->setTitle(title);
    button->setToolTip(title);
    if (auto menu = button->menu()) {
        const auto &items = menu->items();
        if (!items.empty()) items[0]->setTitle(QMSLocalizedString("Add Proxy Server"));
        if (items.size() >= 2) items[1]->setTitle(QMSLocalizedString("New Category"));
    }
    host_->applyGroupTitleColor(*button);
    auto header = button->superview();
    // The count label is found by its tag among the header's views, and a header without it is
    // skipped. The number includes proxies inside collapsed categories.
    if (auto label = header ? std::dynamic_pointer_cast<TextField>(header->viewWithTag(kCountLabelTag)) : nullptr)
        label->setStringValue(foundation::QMSFormat("%lu", static_cast<unsigned long>(f.manualProxies.size())));
}

// Ends in one of three ways: the proxy has a visible row and is selected, it is listed but hidden
// in a collapsed category, or it is gone. In the last case the selection is forgotten and the
// empty details are shown.
void QMSManualProxySection::restoreSelection(QMSManualProxySectionFields &f) {
    if (!f.selectedManualProxyID || f.selectedManualProxyID->empty()) return;
    std::string selected = *f.selectedManualProxyID;
    for (int row = 0; row < f.table->numberOfRows(); ++row) {
        auto item = f.table->itemAtRow(row).as<Dictionary>();
        if (!isKind(item, "proxy") || rowID(item, "proxy") != selected) continue;
        f.table->selectRowIndexes({row});
        host_->showManualProxyDetails(*item->dictionary("proxy"));
        return;
    }
    f.table->deselectAll();
    if (const Dictionary *proxy = listedProxy(f, selected)) {
        // Inside a collapsed category: the details stay without a selected row.
        host_->showManualProxyDetails(Dictionary(*proxy));
        return;
    }
    auto &defaults = foundation::UserDefaults::standard();
    auto remembered = defaults.object(kLastSelectedNavigationItemKey);
    // The remembered navigation item is removed only if it names this very proxy; one that points
    // to a connection or another proxy stays.
    if (const Dictionary *item = remembered ? remembered->asDictionary() : nullptr;
        item && item->string("kind") == "manualProxy" && item->string("id") == selected)
        defaults.remove(kLastSelectedNavigationItemKey);
    f.selectedManualProxyID.reset();
    host_->showEmptyConnectionDetails();
}

// --- Observers

void QMSManualProxySection::runOnMainThread(void (QMSManualProxySection::*method)()) {
    // Holds the section weakly, so a call that is still queued when the section goes away does
    // nothing.
    foundation::runOnMain([weakSelf = weak_from_this(), method] {
        if (auto self = weakSelf.lock()) ((*self).*method)();
    });
}

// The three notification handlers ignore the notification itself and read the current state on the
// main thread, so several arriving together or late still end with the right display.
void QMSManualProxySection::manualProxyConfigurationDidChange(const foundation::Notification &) {
    runOnMainThread(&QMSManualProxySection::reloadManualProxySection);
}

void QMSManualProxySection::manualProxyFlowDidChange(const foundation::Notification &) {
    runOnMainThread(&QMSManualProxySection::refreshUsageStates);
}

void QMSManualProxySection::manualProxyServiceDidChange(const foundation::Notification &) {
    runOnMainThread(&QMSManualProxySection::updateManualProxyToggleButton);
}

// A lighter path than a reload: the rows stay and their first column is redrawn, so selection and
// expansion are not disturbed. While the table is outside a window it returns before storing the
// new states, and the difference is then still noticed by a later call.
void QMSManualProxySection::refreshUsageStates() {
    auto fields = host_->manualProxySectionFields();
    if (!fields || !fields->table || !fields->table->window() || fields->manualProxies.empty()) return;
    auto states = QMSProxyUsageStatesFromFlows(QMSProxyService::sharedService()->monitoredFlows());
    if (states == usageStates_) return;
    usageStates_ = std::move(states);
    int rows = fields->table->numberOfRows();
    if (rows > 0) {
        IndexSet all;
        for (int row = 0; row < rows; ++row) all.insert(row);
        fields->table->reloadDataForRows(all, {0});
    }
    updateStatusLabel(*fields);
}

// A paused proxy shows that instead of its usage state, even if flows are still reported for it.
// The label is held weakly and may be gone when another detail view is shown.
void QMSManualProxySection::updateStatusLabel(QMSManualProxySectionFields &f) {
    auto label = f.manualProxyStatusLabel.lock();
    if (!label || !f.selectedManualProxyID || f.selectedManualProxyID->empty()) return;
    const Dictionary *proxy = listedProxy(f, *f.selectedManualProxyID);
    if (proxy && QMSBool(*proxy, "trafficPaused"))
        label->setStringValue(QMSLocalizedString("Traffic paused"));
    else
        label->setStringValue(QMSProxyUsageStateText(QMSProxyUsageStateFor(usageStates_, *f.selectedManualProxyID)));
}

// --- Start/Stop

void QMSManualProxySection::updateManualProxyToggleButton() {
    auto fields = host_->manualProxySectionFields();
    auto button = fields ? fields->manualProxyToggleButton.lock() : nullptr;
    if (!button) return;
    auto service = QMSProxyService::sharedService();
    bool running = service->isRunning();
    bool reinitializing = service->isReinitializing();
    button->setImage(QMSBundledSymbolIcon(running ? "stop.fill" : "play.fill", kImageNameActionTemplate));
    std::string text = QMSLocalizedString(running ? "Stop Transparent Proxy" : "Start Transparent Proxy");
    button->setToolTip(text);
    button->setAccessibilityLabel(text);
    bool enabled;
    // The cases are tried in order. A pending toggle blocks the button outright. A service that is
    // running or reinitializing can be stopped unless it is reinitializing. A stopped one can be
    // started when no extension check is under way, the extension state is 3 and the versions
    // agree. Running and reinitializing together thus give a disabled stop button.
    if (fields->manualProxyTogglePending)
        enabled = false;
    else if (running || reinitializing)
        enabled = !reinitializing;
    else
        enabled = !service->isCheckingExtensionState() && service->extensionState() == 3 && !service->extensionVersionMismatch();
    button->setEnabled(enabled);
    if (!enabled)
        button->setContentTintColor(Color::tertiaryLabelColor());
    else if (running)
        button->setContentTintColor(Color::sRGB(0.71, 0.14, 0.10, 1.0));
    else
        button->setContentTintColor(Color::sRGB(0.13, 0.51, 0.29, 1.0));
}

// The pending flag is set before the host is asked, so a second click is ignored until the
// completion has run. The completion takes no result: it clears the flag after success and failure
// alike, and the button then shows what the service reports. The host must call it, or the button
// stays disabled.
void QMSManualProxySection::toggleTransparentProxy(Object *) {
    auto fields = host_->manualProxySectionFields();
    if (!fields || fields->manualProxyTogglePending) return;
    fields->manualProxyTogglePending = true;
    updateManualProxyToggleButton();
    std::weak_ptr<QMSManualProxySection> weakSelf = weak_from_this();
    host_->toggleTransparentProxyWithCompletion([weakSelf] {
        auto self = weakSelf.lock();
        // The fields are fetched again, because the host may have dropped or replaced them during
        // the operation.
        auto done = self ? self->host_->manualProxySectionFields() : std::nullopt;
        if (!done) return;
        done->manualProxyTogglePending = false;
        self->updateManualProxyToggleButton();
    });
}

// --- Opening and selecting

void QMSManualProxySection::openManualProxy(Object *sender) {
    auto fields = host_->manualProxySectionFields();
    if (!fields) return;
    auto *list = dynamic_cast<OutlineView *>(sender);
    if (!list) list = fields->table.get();
    if (!list) return;
    // The clicked row wins over the selected one. It is negative when the action did not come from
    // a click on a row, and then the selection is used.
    int row = list->clickedRow() >= 0 ? list->clickedRow() : list->selectedRow();
    openRow(*list, row);
}

// Shared by opening from the list and by the context menu. It does nothing for a row out of range,
// a category row or an active detail editor, so an edit in progress is not replaced.
void QMSManualProxySection::openRow(OutlineView &list, int row) {
    if (row < 0 || row >= list.numberOfRows() || host_->isDetailEditorActive()) return;
    auto item = list.itemAtRow(row).as<Dictionary>();
    const Dictionary *inner = isKind(item, "proxy") ? item->dictionary("proxy") : nullptr;
    if (!inner) return;
    // Copied so that the host calls below do not depend on the row's dictionary staying unchanged.
    Dictionary proxy = *inner;
    std::string id = QMSString(proxy, "id");
    host_->clearConnectionSelection();
    list.selectRowIndexes({row});
    if (auto fields = host_->manualProxySectionFields()) fields->selectedManualProxyID = id;
    host_->rememberNavigationSelectionKind("manualProxy", id);
    host_->showManualProxyDetails(proxy);
}

// Selects a proxy from code and returns false when the id is empty or not listed. Unlike openRow
// it also reaches proxies inside collapsed categories, and it does not look at the detail editor
// itself.
bool QMSManualProxySection::selectManualProxyWithID(const std::string &proxyID) {
    auto fields = host_->manualProxySectionFields();
    if (!fields) return false;
    const Dictionary *found = listedProxy(*fields, proxyID);
    if (!found) return false;
    // found points into the list that a reload clears; the copy stays valid whatever the host
    // calls below do.
    Dictionary proxy = *found;
    // Worked out before anything changes. If this proxy is already displayed, the connection
    // selection and the details are left as they are, and just the row and the remembered item are
    // updated.
    bool alreadyShown = fields->selectedManualProxyID == proxyID && !host_->hasSelectedConnection();
    host_->expandProxyServersSection();
    std::string categoryID = QMSString(fields->manualProxyAssignments, proxyID);
    // The rows of a collapsed category are not in the table, so the category is opened before the
    // search below. Its id is also taken out of the stored set, otherwise the next reload would
    // fail to expand it again.
    if (!categoryID.empty()) {
        for (const auto &row : fields->manualProxyRootItems) {
            if (!isKind(row, "category") || rowID(row, "category") != categoryID) continue;
            if (fields->table) fields->table->expandItem(Item(row));
            fields->collapsedManualProxyCategoryIDs.erase(categoryID);
            storeCollapsedCategories();
            break;
        }
    }
    if (!alreadyShown) host_->clearConnectionSelection();
    fields->selectedManualProxyID = proxyID;
    if (auto &table = fields->table) {
        for (int row = 0; row < table->numberOfRows(); ++row) {
            auto item = table->itemAtRow(row).as<Dictionary>();
            if (!isKind(item, "proxy") || rowID(item, "proxy") != proxyID) continue;
            table->selectRowIndexes({row});
            table->scrollRowToVisible(row);
            break;
        }
    }
    if (!alreadyShown) host_->showManualProxyDetails(proxy);
    host_->rememberNavigationSelectionKind("manualProxy", proxyID);
    return true;
}

// --- Context menu

std::shared_ptr<Menu> QMSManualProxySection::contextMenuForManualProxyAtRow(int row) {
    auto fields = host_->manualProxySectionFields();
    auto table = fields ? fields->table : nullptr;
    if (!table || row < 0 || row >= table->numberOfRows() || host_->isDetailEditorActive()) return nullptr;
    auto item = table->itemAtRow(row).as<Dictionary>();
    if (!item) return nullptr;
    auto target = host_->actionTarget();
    auto menu = Menu::make();
    // The id put on the item is what QMSManualProxySenderID reads back when the action runs, so
    // the action does not depend on the row number, which a reload may change.
    auto add = [&](const char *title, const char *action, const std::optional<std::string> &id, const std::string &key = {}) {
        auto menuItem = menu->addItemWithTitle(QMSLocalizedString(title), Action(action), key);
        menuItem->setTarget(target);
        if (id) menuItem->setRepresentedObject(*id);
        return menuItem;
    };
    if (isKind(item, "category")) {
        std::string id = rowID(item, "category");
        add("New Category", "addManualProxyCategory:", id);
        add("Edit Category", "renameManualProxyCategory:", id);
        add("Delete Category", "deleteManualProxyCategory:", id);
        return menu;
    }
    const Dictionary *proxy = item->dictionary("proxy");
    if (!proxy) return nullptr;
    bool paused = QMSBool(*proxy, "trafficPaused");
    std::string id = QMSString(*proxy, "id");
    // Opened before the menu is returned, so the actions that work on the selected server meet the
    // same proxy whose id the items carry.
    openRow(*table, row);
    add("Add Rule", "addManualProxyRuleForSelectedServer:", id);
    menu->addItem(MenuItem::separator());
    add("Test Connection", "testSelectedManualProxy:", id);
    add(paused ? "Resume Proxy Traffic" : "Temporarily Block Proxy Traffic", "toggleManualProxyTrafficPause:", id);
    menu->addItem(MenuItem::separator());
    add("Edit...", "editSelectedManualProxy:", id);
    add("Duplicate", "duplicateSelectedManualProxy:", id, "d");
    menu->addItem(MenuItem::separator());
    add("Generate Share QR Code", "contextGenerateShare:", id);
    add("Copy One-Hour Share", "contextQuickGenerateShare:", id);
    menu->addItem(MenuItem::separator());
    // Created without an id, unlike the entry of the same name on a category row;
    // QMSManualProxySenderID gives "" for it.
    add("New Category", "addManualProxyCategory:", std::nullopt);
    menu->addItem(MenuItem::separator());
    add("Delete", "removeManualProxyFromMenu:", id);
    return menu;
}

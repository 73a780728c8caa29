// The context menus of the list rows (host presets, forwards, ssh_config hosts), the row action
// menu of the toolbar's pull-down and the hosts section's list options with their user defaults.
// Menus are built anew for every request; their items only route to the pane's operations.

#include "connections/QMSConnectionViewController.h"
#include "model/QMSLocalization.h"
#include "platform/foundation/UserDefaults.h"
#include "tunnel/QMSConnectionProcess.h"

using namespace appkit;

namespace {

// Either bit alone blocks use: an item is usable only if it is neither invalid nor having its
// configuration updated.
constexpr ConnectionStatus kBlockedBits = ConnectionStatusInvalid | ConnectionStatusUpdatingConfig;

// Adds items that share one target and represented object. It refers to the menu without owning
// it, so it must not outlive the menu.
struct MenuBuilder {
    Menu &menu;
    std::weak_ptr<Responder> target;
    QMSConnection::Pointer represented;

    // Titles are localized here, so callers pass the untranslated text. The represented object is
    // read at the moment of the call, which lets callers change it between items.
    std::shared_ptr<MenuItem> add(const std::string &title, Action action, bool enabled, const std::string &key = {}) {
        auto item = MenuItem::make(QMSLocalizedString(title), std::move(action), key);
        item->setTarget(target);
        if (represented) item->setRepresentedObject(represented);
        item->setEnabled(enabled);
        menu.addItem(item);
        return item;
    }
    void separator() { menu.addItem(MenuItem::separator()); }
};

}  // namespace

// --- Context menus

std::shared_ptr<Menu> QMSConnectionViewController::contextMenuForConnection(const QMSConnection::Pointer &item) {
    // A null result means that no menu opens. Besides building the menu, this may change the
    // selection, leave group mode or put up the editor question.
    if (!item) return nullptr;
    if (item->type() == ConnectionTypeContainer) return contextMenuForListContainer(item);
    // System SSH hosts are handled before the general checks and never ask about switching the
    // editor; an active editor simply blocks their menu.
    if (QMSIsSystemSSHItem(item)) {
        if (isDetailEditorActive()) return nullptr;
        setGroupMode(false);
        selectConnection(item);
        return systemSSHHostMenu(item);
    }
    if (!supportsConnectionContextMenu(item)) return nullptr;
    // The question takes the place of the menu, so the user has to open the menu again after
    // answering.
    if (shouldConfirmEditorSwitchToConnection(item)) {
        confirmEditorSwitchToConnection(item);
        return nullptr;
    }
    if (isDetailEditorActive()) return nullptr;
    // The clicked item becomes the selection before its menu is built, so the pane and the menu
    // refer to the same connection.
    setGroupMode(false);
    selectConnection(item);
    return item->type() == ConnectionTypeHost ? hostPresetMenu(item) : forwardMenu(item);
}

void QMSConnectionViewController::addConsoleItems(Menu &menu, const QMSConnection::Pointer &item, bool enabled) {
    MenuBuilder b{menu, sharedAs<Responder>(), item};
    // Each of these items goes through the same protection step, whichever of the three menus
    // asked for it.
    for (auto [title, action] : {std::pair{QMS_LOCALIZABLE("Open Console"), act("contextOpenConsoleOnRight:", &QMSConnectionViewController::contextOpenConsoleOnRight)},
                                 {QMS_LOCALIZABLE("Open Console (Window)"), act("contextOpenConsole:", &QMSConnectionViewController::contextOpenConsole)},
                                 {QMS_LOCALIZABLE("Open SFTP"), act("contextOpenSFTP:", &QMSConnectionViewController::contextOpenSFTP)}})
        decorateProtectedMenuItem(*b.add(title, action, enabled), item);
}

void QMSConnectionViewController::addShareAndTrailingItems(Menu &menu, const QMSConnection::Pointer &item, bool notUpdating) {
    MenuBuilder b{menu, sharedAs<Responder>(), item};
    // Edit needs an item that is also valid, while Duplicate and Delete only wait for an update to
    // end. An invalid connection can therefore still be deleted.
    b.add("Edit...", act("contextEditConnection:", &QMSConnectionViewController::contextEditConnection),
          (item->status() & kBlockedBits) == 0);
    b.add("Duplicate", act("contextDuplicateConnection:", &QMSConnectionViewController::contextDuplicateConnection), notUpdating, "d");
    b.separator();
    sharing->addShareActionsForConnection(item, menu, notUpdating);
    b.separator();
    // New Category concerns a section rather than this connection, so it carries the type in its
    // tag and no represented object. The item is put back for Delete.
    b.represented = nullptr;
    b.add("New Category", act("addFolder:", &QMSConnectionViewController::addFolder), true)->setTag(item->type());
    b.separator();
    b.represented = item;
    b.add("Delete...", act("contextDeleteConnection:", &QMSConnectionViewController::contextDeleteConnection), notUpdating);
}

std::shared_ptr<Menu> QMSConnectionViewController::hostPresetMenu(const QMSConnection::Pointer &item) {
    // The two flags differ for an invalid item that is not updating: usable is false but
    // notUpdating is true.
    const bool usable = (item->status() & kBlockedBits) == 0;
    const bool notUpdating = (item->status() & ConnectionStatusUpdatingConfig) == 0;
    auto menu = Menu::make();
    // With automatic enabling on, AppKit would work out the enabled state itself and override the
    // values set through the builder.
    menu->setAutoenablesItems(false);
    MenuBuilder b{*menu, sharedAs<Responder>(), item};
    addConsoleItems(*menu, item, usable);
    b.separator();
    // There is one test transport for the pane. The host under test gets a cancel item that stays
    // enabled even if the host becomes unusable, and the other hosts cannot start a test until the
    // transport is gone.
    const bool testing = hostTestTransport && hostTestSource.lock() == item;
    b.add(testing ? "Cancel Test" : "Test Connection",
          act("contextTestHostConnection:", &QMSConnectionViewController::contextTestHostConnection),
          testing || (usable && !hostTestTransport));
    b.separator();
    // For a blocked host these items are left out rather than disabled, together with their
    // separator, so that two separators do not meet. The tag tells the shared action which type to
    // create.
    if (usable) {
        for (auto [title, type] : {std::pair{QMS_LOCALIZABLE("Add Local Forward"), ConnectionTypeLocalForward},
                                   {QMS_LOCALIZABLE("Add Remote Forward"), ConnectionTypeRemoteForward},
                                   {QMS_LOCALIZABLE("Add SOCKS Proxy"), ConnectionTypeSOCKSProxy}})
            b.add(title, act("contextQuickAddForward:", &QMSConnectionViewController::contextQuickAddForward), true)->setTag(type);
        b.separator();
    }
    addShareAndTrailingItems(*menu, item, notUpdating);
    return menu;
}

std::shared_ptr<Menu> QMSConnectionViewController::forwardMenu(const QMSConnection::Pointer &item) {
    const ConnectionStatus status = item->status();
    // The status also carries flag bits, so the state must be masked out before it is compared.
    const ConnectionStatus state = status & ConnectionStatusStateMask;
    const bool usable = (status & kBlockedBits) == 0;
    const bool notUpdating = (status & ConnectionStatusUpdatingConfig) == 0;
    const bool socks = item->type() == ConnectionTypeSOCKSProxy;
    auto menu = Menu::make();
    menu->setAutoenablesItems(false);
    MenuBuilder b{*menu, sharedAs<Responder>(), item};

    // This default doubles as a marker: if no branch below replaces it, the item is added
    // disabled.
    std::string toggleTitle = "No Actions";
    // Tested before the state, so a connection that failed and is waiting to retry offers Cancel
    // Retry instead of Connect.
    if (item->isReconnecting()) toggleTitle = "Cancel Retry";
    else if (state == ConnectionStatusIdle || state == ConnectionStatusError || state == ConnectionStatusAuthFailed) toggleTitle = "Connect";
    else if (state == ConnectionStatusConnecting || state == ConnectionStatusConnected) toggleTitle = "Disconnect";
    b.add(toggleTitle, act("toggleConnection:", &QMSConnectionViewController::toggleConnection), usable && toggleTitle != "No Actions");

    // There may be no process, for instance before a connection is made, and every use of the
    // runner allows for that. Without one the traffic counts as not paused.
    auto runner = item->connectionProcess();
    const bool paused = runner && runner->isForwardingTrafficPaused();
    const char *pauseTitle = socks ? (paused ? QMS_LOCALIZABLE("Resume SOCKS Traffic") : QMS_LOCALIZABLE("Temporarily Block SOCKS Traffic"))
                                   : (paused ? QMS_LOCALIZABLE("Resume Forwarding Traffic") : QMS_LOCALIZABLE("Temporarily Block Forwarding Traffic"));
    // Pausing needs a live, usable connection whose process keeps precise traffic counters;
    // otherwise the item is shown disabled.
    b.add(pauseTitle, act("toggleForwardingTrafficPause:", &QMSConnectionViewController::toggleForwardingTrafficPause),
          state == ConnectionStatusConnected && usable && runner && runner->usesPreciseTrafficCounters());
    if (socks) {
        b.add("Add Rule", act("addProxyRuleForSOCKSConnection:", &QMSConnectionViewController::addProxyRuleForSOCKSConnection), usable);
        b.separator();
        b.add("Open proxy browser", act("contextOpenProxyBrowser:", &QMSConnectionViewController::contextOpenProxyBrowser), usable);
    }
    b.separator();
    addConsoleItems(*menu, item, usable);
    b.separator();
    addShareAndTrailingItems(*menu, item, notUpdating);
    return menu;
}

// These hosts get no Edit, Duplicate or Delete items; copying one as a preset is offered instead.
std::shared_ptr<Menu> QMSConnectionViewController::systemSSHHostMenu(const QMSConnection::Pointer &item) {
    auto menu = Menu::make();
    MenuBuilder b{*menu, sharedAs<Responder>(), item};
    addConsoleItems(*menu, item, true);
    b.separator();
    b.add(QMS_LOCALIZABLE("Copy as Host Preset"), act("copySystemSSHHostAsPreset:", &QMSConnectionViewController::copySystemSSHHostAsPreset), true);
    b.separator();
    sharing->addShareActionsForConnection(item, *menu, true);
    b.separator();
    // Refreshing applies to the whole list of hosts, so the item carries no single host.
    b.represented = nullptr;
    b.add(QMS_LOCALIZABLE("Refresh SSH Hosts"), act("refreshSystemSSHHosts:", &QMSConnectionViewController::refreshSystemSSHHostsAction), true);
    return menu;
}

// --- Row action menu

void QMSConnectionViewController::setMenuforConnection(const QMSConnection::Pointer &item) {
    if (!actionButton || !item) return;
    // Items are removed from the end down to the first, which a pull-down button uses as its own
    // face. Without this, each new selection would add its items to the earlier ones.
    auto menu = actionButton->itemMenu();
    while (menu->numberOfItems() > 1) menu->removeItemAt(menu->numberOfItems() - 1);
    // Placed after the removal, so that a system SSH host leaves an empty menu and not the items
    // of the previous selection.
    if (QMSIsSystemSSHItem(item)) return;
    // Edit, Duplicate and Delete carry no represented object in this menu; only the connect item
    // is given one.
    MenuBuilder b{*menu, sharedAs<Responder>(), nullptr};
    if (item->type() == ConnectionTypeHost) {
        b.add("Edit...", act("editClicked:", &QMSConnectionViewController::editClicked), true);
        b.add("Duplicate", act("duplicateConnection", &QMSConnectionViewController::duplicateConnection), true, "d");
        b.separator();
        b.add("Delete...", act("minusClicked:", &QMSConnectionViewController::minusClicked), true);
        return;
    }
    const ConnectionStatus status = item->status();
    const ConnectionStatus state = status & ConnectionStatusStateMask;
    const bool reconnecting = item->isReconnecting();
    std::string title;
    // The title depends on the masked state together with the retry flag: an error reads Retry,
    // but Cancel Retry while reconnecting. It stays empty for states with nothing to toggle.
    if (state == ConnectionStatusIdle) title = reconnecting ? "Cancel Retry" : "Connect";
    else if (state == ConnectionStatusConnecting || state == ConnectionStatusConnected) title = "Disconnect";
    else if (state == ConnectionStatusError) title = reconnecting ? "Cancel Retry" : "Retry";
    if (!title.empty()) {
        b.represented = item;
        b.add(title, act("toggleConnection:", &QMSConnectionViewController::toggleConnection), true);
        b.represented = nullptr;
    } else {
        // An empty title gives a disabled placeholder with no action, so the menu still says why
        // nothing can be started.
        b.add(state == ConnectionStatusInvalid ? "No Actions" : QMS_LOCALIZABLE("Unknown Connection State"), Action(), false);
    }
    b.separator();
    // Edit is left out for an invalid connection and Duplicate for a managed one, while Delete is
    // offered for both.
    if ((status & ConnectionStatusInvalid) == 0) b.add("Edit...", act("editClicked:", &QMSConnectionViewController::editClicked), true);
    b.add("Delete...", act("minusClicked:", &QMSConnectionViewController::minusClicked), true);
    if (!item->isManaged()) b.add("Duplicate", act("duplicateConnection", &QMSConnectionViewController::duplicateConnection), true, "d");
}

// --- List options

void QMSConnectionViewController::showHostGroupMenu(Object *sender) {
    // The sender must be a view, because its tag names the section and the menu opens at its
    // position.
    auto *button = dynamic_cast<View *>(sender);
    if (!button) return;
    const long tag = button->tag();
    auto menu = Menu::make();
    menu->setAutoenablesItems(false);
    MenuBuilder b{*menu, sharedAs<Responder>(), nullptr};
    // New Category appears only for sections that can hold folders, and passes the section type on
    // in its tag.
    if (QMSIsFolderSectionType(tag)) {
        b.add("New Category", act("addFolder:", &QMSConnectionViewController::addFolder), true)->setTag(tag);
        b.separator();
    }
    auto check = [](const std::shared_ptr<MenuItem> &item, bool on) { item->setState(on ? ControlStateValue::On : ControlStateValue::Off); };
    check(b.add(QMS_LOCALIZABLE("Expand One Group at a Time"),
                act("toggleExclusiveGroupExpansion:", &QMSConnectionViewController::toggleExclusiveGroupExpansion), true),
          exclusiveGroupExpansion);
    check(b.add(QMS_LOCALIZABLE("Show Item Subtitles"), act("toggleConnectionSubtitles:", &QMSConnectionViewController::toggleConnectionSubtitles), true),
          showsConnectionSubtitles);
    check(b.add(QMS_LOCALIZABLE("Show Item Counts"), act("toggleItemCounts:", &QMSConnectionViewController::toggleItemCounts), true), showsItemCounts);
    // Enabled only while at least one embedded console tab exists to be shown.
    b.add("Show Right Console", act("showExistingRightConsole:", &QMSConnectionViewController::showExistingRightConsole),
          embeddedConsoleTabCount() > 0);
    b.separator();
    // Both items share one action and are told apart by the tag: 1 for the plain item, 0 for the
    // window.
    b.add("Open Local Console", act("openLocalConsole:", &QMSConnectionViewController::openLocalConsole), true)->setTag(1);
    b.add(QMS_LOCALIZABLE("Open Local Console (Window)"), act("openLocalConsole:", &QMSConnectionViewController::openLocalConsole), true)->setTag(0);
    menu->popUp(nullptr, {0, 0}, button);
}

void QMSConnectionViewController::toggleExclusiveGroupExpansion(Object *) {
    exclusiveGroupExpansion = !exclusiveGroupExpansion;
    foundation::UserDefaults::standard().set("QMSExclusiveGroupExpansion", exclusiveGroupExpansion);
    // Switching the option off leaves every group as it is; only switching it on has groups to
    // close.
    if (!exclusiveGroupExpansion || !rootContents()) return;
    // The first expanded section in root order stays open and later ones close. With the first,
    // third and fourth open, the third and fourth are collapsed.
    bool expandedMet = false;
    for (const auto &child : rootContents()->children()) {
        // If the sections have scroll views of their own, a hidden one counts as collapsed, and
        // closing a group also saves its expansion state. Otherwise the single outline is asked
        // and collapses the item itself.
        if (!groupScrollViews.empty()) {
            auto scroll = groupScrollViews.find(QMSListSectionType(child));
            if (scroll == groupScrollViews.end()) continue;
            if (scroll->second->isHidden()) continue;
            if (!expandedMet) {
                expandedMet = true;
                continue;
            }
            setIndependentGroup(scroll->first, false);
            saveExpansionState(false, child);
        } else if (outlineView && outlineView->isItemExpanded(appkit::Item(child))) {
            if (!expandedMet) expandedMet = true;
            else outlineView->collapseItem(appkit::Item(child));
        }
    }
}

void QMSConnectionViewController::toggleConnectionSubtitles(Object *) {
    showsConnectionSubtitles = !showsConnectionSubtitles;
    foundation::UserDefaults::standard().set("QMSShowConnectionSubtitles", showsConnectionSubtitles);
    for (const auto &outline : connectionLists()) {
        for (int row = 0; row < outline->numberOfRows(); ++row) {
            auto item = outline->itemAtRow(row).as<QMSConnection>();
            if (!item || item->type() == ConnectionTypeContainer) continue;
            // Passing false asks only for cells that already exist, so rows without one are
            // skipped instead of having a cell built for them.
            if (auto cell = std::dynamic_pointer_cast<QMSConnectionCellView>(outline->viewAtColumn(0, row, false)))
                cell->setShowsSubtitle(showsConnectionSubtitles);
        }
        // The outline keeps the heights it was given, so it must be told to ask heightOfRowByItem
        // again, where the flag chooses between 40 and 28.
        IndexSet rows;
        for (int row = 0; row < outline->numberOfRows(); ++row) rows.insert(row);
        outline->noteHeightOfRowsWithIndexesChanged(rows);
    }
    // The proxy table's default height follows the same two values, so it stays in step with the
    // connection lists.
    if (manualProxyTable) manualProxyTable->setRowHeight(showsConnectionSubtitles ? 40 : 28);
    reloadManualProxySection();
}

void QMSConnectionViewController::toggleItemCounts(Object *) {
    showsItemCounts = !showsItemCounts;
    foundation::UserDefaults::standard().set("QMSShowItemCounts", showsItemCounts);
    // Section headers are reached through the button each one contains, and a button not placed in
    // a view is skipped. The lists are then reloaded so that their rows are drawn under the new
    // setting.
    for (const auto &[type, button] : groupHeaderButtons)
        if (auto header = button->superview())
            QMSShowSectionHeaderCount(*header, showsItemCounts);
    for (const auto &outline : connectionLists()) outline->reloadData();
    if (manualProxyTable) manualProxyTable->reloadData();
}

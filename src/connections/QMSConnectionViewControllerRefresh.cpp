// Bringing the pane up to date after a change of the interface language (every text the pane set
// itself, and the detail pane presented again; the related-logs panel's texts are with the panel)
// and after the connection tree was replaced under it (a backup import, the forced removal of
// the master password).

#include "connections/QMSConnectionViewController.h"

#include "connections/QMSConnectionRowViews.h"
#include "model/QMSLocalization.h"
#include "platform/foundation/Format.h"
#include "platform/appkit/Menu.h"
#include "tunnel/QMSLibSSH2Transport.h"

using namespace appkit;

namespace {

// One add menu item and how to relabel it. A null action means the item is matched by its tag; a
// null tool tip leaves the item's tool tip alone. The texts are localization keys, looked up at
// each refresh, so the table itself does not depend on the language.
struct AddMenuTitle {
    const char *action;
    long tag;
    const char *title;
    const char *toolTip;
    bool typography;
};

// The add menu's items by action (or tag), their titles, tool tips and create-item typography.
const AddMenuTitle kAddMenuTitles[] = {
    {"addLocalForward:", 0, QMS_LOCALIZABLE("New Local Forward..."),
     QMS_LOCALIZABLE("Connection that binds to a local port and forwards to a remote port through the SSH tunnel."), true},
    {"addRemoteForward:", 0, QMS_LOCALIZABLE("New Remote Forward..."),
     QMS_LOCALIZABLE("Connection that binds to a remote port and forwards to a local port through the SSH tunnel."), true},
    {"addLocalProxy:", 0, QMS_LOCALIZABLE("New SOCKS Proxy..."),
     QMS_LOCALIZABLE("Sets up a local SOCKS proxy to forward requests over the SSH channel and brokered by the remote server"), true},
    {"addManualProxyServer:", 0, QMS_LOCALIZABLE("New Proxy Server..."), nullptr, true},
    {"addManualProxyRule:", 0, QMS_LOCALIZABLE("New Proxy Rule..."), nullptr, true},
    {"addManagedConnection:", 0, QMS_LOCALIZABLE("New Managed Connection..."), nullptr, false},
    {nullptr, QMSConnectionViewController::kScanQRCodeTag, QMS_LOCALIZABLE("Scan QR Code"), nullptr, true},
};

}  // namespace

// Works from the stored names and panels through the toolbar and consoles to the lists, and
// presents the detail pane last. Parts that have not been created yet are skipped.
void QMSConnectionViewController::refreshLocalizedContent() {
    // 1, 2.
    if (rootContents_) rootContents_->refreshLocalizedContainerNames();
    refreshRelatedLogsLocalization();
    // 3. An open editor is relocalised in place; the editor controllers are made again when it
    // closes.
    if (activeEditorController) {
        // With an editor open its controller stays in use. The flag set at the end of this branch
        // puts off remaking the controllers.
        editing->refreshActiveEditorLocalizedContent();
        editing->refreshActiveEditorHostPicker();
        updateEditorTagCount();
        if (auto field = editorTagField.lock()) field->setPlaceholderString(QMSLocalizedString("Type a tag, then press Return"));
        editorControllersNeedReload = true;
    } else if (!hostEditorActive) {
        // Remade at once only when no editor of either kind is open; an open host editor is dealt
        // with in step 8.
        resetConnectionWindowControllers();
    }
    // 4. The add menu.
    if (addButton) {
        auto items = addButton->itemMenu()->items();
        for (auto &item : items) {
            const std::string &action = item->action().name;
            // The item for a new host is recognised by its tag here and by its action below. It is
            // not in the table, so its typography is decided on this line.
            bool typography = item->tag() == kNewHostTag;
            if (action == "addHost:") {
                item->setTitle(QMSLocalizedString("New Host..."));
            } else {
                for (auto &entry : kAddMenuTitles) {
                    // An entry with an action is compared by action only, and its tag of 0 plays
                    // no part. Just the entry with a null action is compared by tag. An item
                    // matching no entry keeps its title.
                    if (entry.action ? action != entry.action : item->tag() != entry.tag) continue;
                    item->setTitle(QMSLocalizedString(entry.title));
                    if (entry.toolTip) item->setToolTip(QMSLocalizedString(entry.toolTip));
                    typography = entry.typography;
                    break;
                }
            }
            // Comes after the new title is set, so the typography is applied to the text now in
            // use.
            if (typography) QMSApplyCreateMenuItemTypography(item);
        }
        // The first item is blanked after the loop, so its title stays empty whatever was matched
        // above.
        if (!items.empty()) items.front()->setTitle("");
        addButton->setToolTip(QMSLocalizedString("New Connection"));
        addButton->setAccessibilityLabel(QMSLocalizedString("New Connection"));
    }
    // 5. The toolbar.
    for (auto &button : sectionButtons) {
        auto section = listSectionForType(button->tag());
        // A button whose type has no section gets an empty tool tip instead of a stale one.
        button->setToolTip(section ? section->name() : std::string());
        button->setAccessibilityLabel(foundation::QMSFormat(QMSLocalizedString("Show or Hide %@"), QMSConnectionSectionTitle(*this, button->tag())));
    }
    if (groupButton) {
        groupButton->setToolTip(QMSLocalizedString("Show connections grouped by tag"));
        groupButton->setAccessibilityLabel(QMSLocalizedString("Connection Groups"));
    }
    for (auto [button, tip] : {std::pair{consoleButton, QMS_LOCALIZABLE("Open Local Console")}, {rightConsoleButton, QMS_LOCALIZABLE("Show Right Console")}}) {
        if (!button) continue;
        button->setToolTip(QMSLocalizedString(tip));
        button->setAccessibilityLabel(QMSLocalizedString(tip));
    }
    refreshNavigationToolTips();
    // 6. The console pane.
    for (auto [button, tip] : {std::pair{embeddedConsoleBackButton, QMS_LOCALIZABLE("Back")},
                               {embeddedConsolePreviousButton, QMS_LOCALIZABLE("Previous Console")},
                               {embeddedConsoleNextButton, QMS_LOCALIZABLE("Next Console")}}) {
        if (!button) continue;
        button->setToolTip(QMSLocalizedString(tip));
        button->setAccessibilityLabel(QMSLocalizedString(tip));
    }
    const std::string localTitle = QMSLocalizedString("Local Console");
    if (embeddedConsoleTabs)
        for (auto &tab : embeddedConsoleTabs->tabViewItems()) {
            // A tab's identifier is its console's key.
            auto found = embeddedConsolesByUUID.find(tab->identifier());
            // Only tabs of local consoles are renamed. A tab whose console is no longer
            // registered, or whose console is not local, keeps its label.
            if (found == embeddedConsolesByUUID.end() || !found->second || !consoles->isLocalConsole(*found->second)) continue;
            tab->setLabel(localTitle);
            consoles->updateLocalizedLocalConsoleTitle(*found->second, localTitle);
        }
    for (auto &console : consoleWindows)
        if (console) consoles->updateLocalizedLocalConsoleTitle(*console, localTitle);
    // Comes after the labels and titles are changed, so the strip is refreshed with the new texts.
    consoles->refreshEmbeddedConsoleTabStrip();
    // 7. The lists.
    if (noConnectionText) noConnectionText->setStringValue(QMSLocalizedString("No Connections"));
    reloadIndependentConnectionGroupLists();
    checkNeedsEmptyTable();
    // 8. The detail pane, presented again.
    if (hostEditorActive) {
        // The values and the host are read before anything is torn down, because the editor is
        // presented again from them and unsaved input would otherwise be lost.
        auto values = editing->currentHostEditorValues();
        auto host = editingHost.lock();
        ++hostTestGeneration;
        // A running host test is stopped before its transport is released; the editor presented
        // below starts without one.
        if (hostTestTransport) hostTestTransport->stopAndWait(false);
        hostTestTransport.reset();
        hostTestSource.reset();
        hostEditorActive = false;
        editing->presentHostEditorForHost(host, values, std::nullopt);
    } else if (forwardingHelpVisible) {
        showForwardingHelpForType(forwardingHelpType);
    } else if (!groupMode_) {
        // Connection details are shown again only if no editor is open and no proxy server is
        // selected. An open editor was already relabelled in step 3 and must not be replaced.
        if (!activeEditorController && (!selectedManualProxyID || selectedManualProxyID->empty())) showConnectionDetails(selectedConnection);
    } else {
        showConnectionGroups();
    }
}

// To be called once the new tree is in place. The order matters: close the editors, drop the
// references into the old tree, remake the controllers, and only then reload the list and what
// depends on it.
void QMSConnectionViewController::refreshAfterConnectionsReload() {
    // 1, 2. Open editors go without saving.
    if (activeEditorController) {
        // Cancelled while the pane still holds the controller, and released afterwards.
        editing->cancelActiveEditor();
        activeEditorController.reset();
    }
    editing->endHostEditor();
    // 3. Nothing may point into the old tree.
    pendingPrimaryActionConnection.reset();
    // The connection whose details are shown belongs to the old tree, so it is dropped before the
    // selection is cleared and the list reloaded.
    detailConnection.reset();
    selectConnection(nullptr);
    // 4, 5.
    resetConnectionWindowControllers();
    reloadConnectionListPreservingSelection();
    checkNeedsEmptyTable();
    showFilterBarIfNeeded();
    expandList();
    // 6.
    if (groupMode_) showConnectionGroups();
}

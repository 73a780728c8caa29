// The DNS pane's behaviour: filling the controls from the stored settings, Save and Reset, the
// mode's enabled states, the upstream row, the sections, the help popovers and the usage icons.

#include "model/QMSConnection.h"
#include "model/QMSConnectionStatus.h"
#include "model/QMSLocalization.h"
#include "platform/appkit/Image.h"
#include "platform/foundation/Dispatch.h"
#include "proxyconfig/QMSProxyConfiguration.h"
#include "proxyconfig/QMSProxySettings.h"
#include "proxypanes/QMSDNSViewController.h"
#include "proxypanes/QMSProxyStatusImages.h"
#include "proxyservice/QMSProxyService.h"
#include "shell/QMSBundledSymbolIcon.h"
#include "shell/QMSToast.h"

using namespace appkit;
using foundation::Array;
using foundation::Dictionary;
using foundation::Value;

namespace {

constexpr const char *kAppGroupUnavailable = QMS_LOCALIZABLE("The shared settings folder is unavailable. Check that ~/.local/share can be written.");
// Indexed by the small conditional in saveSettings, with 0 for automatic, 1 for proxy and 2 for
// none, so the order here must match that conditional. The pop-up's own index is compared with the
// named index constants first and is not used as a subscript.
constexpr const char *kModeValues[] = {kDNSModeAutomatic, kDNSModeProxy, kDNSModeNone};

std::string joined(const Array &items, const char *separator) {
    std::string text;
    for (const Value &item : items) {
        if (&item != &items.front()) text += separator;
        text += QMSString(item);
    }
    return text;
}

// The result refers into the document, or to one shared empty array when the key is missing or
// holds something else. Callers must keep the document in a variable for as long as they use the
// list or a proxy found in it.
const Array &proxiesOf(const Dictionary &document) {
    static const Array none;
    const Value *value = document.find(proxykeys::kProxies);
    return value && value->asArray() ? *value->asArray() : none;
}

// The item's proxy id ("" when it has none).
const std::string &representedID(const MenuItem &item) {
    static const std::string none;
    const auto *id = std::any_cast<std::string>(&item.representedObject());
    return id ? *id : none;
}

void closePopover(const QMSPopoverButton &button) {
    if (auto popover = button.popover(); popover && popover->isShown()) popover->close();
}

}  // namespace

// A null service selects the shared one, so service_ can be used without a check as long as
// sharedService returns an object.
QMSDNSViewController::QMSDNSViewController(std::shared_ptr<QMSProxyService> service)
    : service_(service ? std::move(service) : QMSProxyService::sharedService()) {}

QMSDNSViewController::~QMSDNSViewController() { observers_.clear(); }

// The one table that ties the exception check boxes to their stored keys. Loading, saving,
// resetting and enabling all walk it, so a new check box added here takes part in the four of
// them. The pointers are borrowed from the controller's members and are null until the view has
// been built.
std::vector<std::pair<Button *, const char *>> QMSDNSViewController::exceptionButtons() const {
    return {{localhostButton.get(), proxykeys::kDNSLocalhost},
            {computerNameButton.get(), proxykeys::kDNSComputerName},
            {simpleHostnamesButton.get(), proxykeys::kDNSSimpleHostnames},
            {localDomainsButton.get(), proxykeys::kDNSLocalDomains}};
}

// Showing the pane again reads the stored settings anew, so edits that were not saved are dropped.
// reloadSettings has already taken the current usage states, so flowMonitorDidChange returns early
// here unless the flows changed in between.
void QMSDNSViewController::viewWillAppear() {
    ViewController::viewWillAppear();
    refreshLocalizedContent();
    reloadSettings();
    flowMonitorDidChange();
    if (sectionTabs && sectionTabs->selectedSegment() == 1) cacheViewController->reloadEntries();
}

// Overwrites the controls from the stored document and ends a pending Reset. When the document
// cannot be loaded the empty configuration stands in for it, so the pane still shows usable
// values; saveSettings is the place that reports such a failure.
void QMSDNSViewController::reloadSettings() {
    if (!isViewLoaded()) return;
    restoringDefaults_ = false;
    const Dictionary document = QMSProxyConfiguration::load().value_or(QMSProxyConfiguration::emptyConfiguration());
    usageStates_ = QMSProxyUsageStatesFromFlows(service_->monitoredFlows());

    const std::string mode = QMSString(document, proxykeys::kDNSMode);
    // A missing or unknown mode string falls through to automatic.
    modePopup->selectItemAtIndex(mode == kDNSModeProxy  ? QMSDNSModeProxyIndex
                                 : mode == kDNSModeNone ? QMSDNSModeNoneIndex
                                                                   : QMSDNSModeAutomaticIndex);

    proxyPopup->removeAllItems();
    const Array &proxies = proxiesOf(document);
    // Two passes over the same list put the SSH-linked proxies first and keep the stored order
    // inside both groups. Stored as A, B (linked), C, the menu reads "[SSH] B", A, C.
    for (bool linkedPass : {true, false})
        for (const Value &value : proxies) {
            const Dictionary *proxy = value.asDictionary();
            if (!proxy) continue;
            ProxyServer server(*proxy);
            if (server.isSSHLinked() != linkedPass) continue;
            const std::string name = server.name().empty() ? server.host() : server.name();
            // Straight into the menu: two proxies may share a title, which the pop-up's own adding merges.
            auto item = proxyPopup->itemMenu()->addItemWithTitle(linkedPass ? "[SSH] " + name : name);
            // The id travels with the item because titles may repeat and the passes change the
            // order. saveSettings and both icon updates find the proxy through it, not through the
            // title or position.
            item->setRepresentedObject(server.id());
            item->setImage(QMSProxyStatusImage(proxy, &usageStates_));
        }
    // The first item is chosen before the stored id is looked up, so the stored choice has the
    // last word.
    if (proxyPopup->numberOfItems() > 0) proxyPopup->selectItemAtIndex(0);
    proxyPopup->selectItemWithRepresentedObject(QMSString(document, proxykeys::kDNSProxyID));

    serverField->setStringValue(joined(QMSProxyConfiguration::dnsServersForConfiguration(document), ", "));
    systemDNSButton->setOn(QMSBool(document, proxykeys::kProxySystemDNSConnections, false));
    // An exception missing from the document counts as on, whereas the system DNS option above
    // counts as off.
    for (auto [button, key] : exceptionButtons()) button->setOn(QMSBool(document, key, true));
    listModeControl->selectItemAtIndex(QMSString(document, proxykeys::kDNSListMode) == kDNSListModeInclude ? 1 : 0);
    const Value *patterns = document.find(proxykeys::kDNSListPatterns);
    listTextView->setString(patterns && patterns->asArray() ? joined(*patterns->asArray(), "\n") : "");
    // Runs after the mode has been selected, because it derives the enabled states from the
    // pop-up.
    modeChanged();
}

// The label is limited to one truncated line, so the tool tip carries the full text. Without a
// loaded view the toast gets a null window.
void QMSDNSViewController::showStatus(const std::string &text, long toastKind) {
    statusLabel->setStringValue(text);
    statusLabel->setToolTip(text);
    auto root = viewIfLoaded();
    QMSToastShow(root ? root->window() : nullptr, toastKind, text);
}

// Loads the document afresh and changes just the pane's own keys in it, so settings made elsewhere
// since the pane was filled survive. If loading fails nothing is written: saving a document built
// from nothing would replace the other settings.
void QMSDNSViewController::saveSettings() {
    if (!isViewLoaded()) return;
    auto loaded = QMSProxyConfiguration::load();
    if (!loaded) {
        // The tool tip keeps the last saved outcome.
        const std::string message = QMSLocalizedString(kAppGroupUnavailable);
        statusLabel->setStringValue(message);
        auto root = viewIfLoaded();
        QMSToastShow(root->window(), QMSToastKindError, message);
        return;
    }
    Dictionary document = std::move(*loaded);
    const int modeIndex = modePopup->indexOfSelectedItem();
    document.set(proxykeys::kDNSMode, kModeValues[modeIndex == QMSDNSModeProxyIndex  ? 1
                                                  : modeIndex == QMSDNSModeNoneIndex ? 2
                                                                                     : 0]);
    // The single-server key takes the first address of the list. It has to be read before the list
    // is moved into the document two lines below, and front() relies on the list having at least
    // one entry.
    Array servers = QMSDNSServersFromText(serverField->stringValue());
    document.set(proxykeys::kDNSServer, servers.front());
    document.set(proxykeys::kDNSServers, std::move(servers));
    document.set(proxykeys::kProxySystemDNSConnections, systemDNSButton->isOn() ? 1 : 0);
    for (auto [button, key] : exceptionButtons()) document.set(key, button->isOn() ? 1 : 0);
    document.set(proxykeys::kDNSListMode, listModeControl->indexOfSelectedItem() == 1 ? kDNSListModeInclude
                                                                                       : kDNSListModeExclude);
    document.set(proxykeys::kDNSListPatterns, QMSDNSPatternsFromText(listTextView->string()));
    // After a Reset the pop-up stands on its first item merely by default, so the stored proxy id
    // is removed and written back only if the user has since chosen proxy mode. Reset and Save in
    // automatic mode thus leave no id. Without a Reset the selected id is stored in any mode, and
    // an empty pop-up leaves the stored id alone.
    if (restoringDefaults_) document.erase(proxykeys::kDNSProxyID);
    if (auto item = proxyPopup->selectedItem(); item && !representedID(*item).empty())
        if (!restoringDefaults_ || modeIndex == QMSDNSModeProxyIndex) document.set(proxykeys::kDNSProxyID, representedID(*item));

    auto saved = QMSProxyConfiguration::save(document);
    // The Reset mark is cleared on success alone, so a second try after a failed save still drops
    // the old proxy id.
    if (saved) {
        restoringDefaults_ = false;
        showStatus(QMSLocalizedString("DNS settings saved."), QMSToastKindSuccess);
    } else {
        showStatus(saved.error().localizedDescription(), QMSToastKindError);
    }
}

// Changes the controls and nothing else; the stored settings stay as they are until Save. The
// restoringDefaults_ mark tells saveSettings how to treat the proxy id, and a later reloadSettings
// clears it together with the unsaved defaults.
void QMSDNSViewController::restoreDefaults() {
    if (!isViewLoaded()) return;
    const Dictionary defaults = QMSProxyConfiguration::emptyConfiguration();
    modePopup->selectItemAtIndex(QMSDNSModeAutomaticIndex);
    if (proxyPopup->numberOfItems() > 0) proxyPopup->selectItemAtIndex(0);
    serverField->setStringValue(joined(QMSProxyConfiguration::dnsServersForConfiguration(defaults), ", "));
    systemDNSButton->setOn(QMSBool(defaults, proxykeys::kProxySystemDNSConnections, false));
    for (auto [button, key] : exceptionButtons()) button->setOn(QMSBool(defaults, key, true));
    listModeControl->selectItemAtIndex(0);
    listTextView->setString("");
    restoringDefaults_ = true;
    modeChanged();
    showStatus(QMSLocalizedString("DNS defaults loaded. Save to apply."), QMSToastKindInformation);
}

void QMSDNSViewController::modeChanged() {
    if (!isViewLoaded()) return;
    const bool proxyMode = modePopup->indexOfSelectedItem() == QMSDNSModeProxyIndex;
    // The row is folded before its button is disabled below; otherwise it would stay open with no
    // way to close it. The check of advancedExpanded_ matters because the toggle flips the state
    // and would open a closed row.
    if (!proxyMode && advancedExpanded_) toggleAdvancedSettings();
    for (Control *control : std::initializer_list<Control *>{proxyPopup.get(), serverField.get(), systemDNSButton.get(),
                                                             advancedButton.get(), proxyLabel.get(), serverLabel.get()})
        control->setEnabled(proxyMode);
    // The exceptions and the host list stay editable whatever the mode is.
    for (auto [button, key] : exceptionButtons()) button->setEnabled(true);
    listModeControl->setEnabled(true);
    listTextView->setEditable(true);
}

void QMSDNSViewController::toggleAdvancedSettings() {
    if (!isViewLoaded()) return;
    advancedExpanded_ = !advancedExpanded_;
    // The help button is about to be hidden, so a popover anchored to it is closed first.
    if (!advancedExpanded_) closePopover(*serverTipButton);
    for (View *view : std::initializer_list<View *>{serverLabel.get(), serverField.get(), serverTipButton.get()})
        view->setHidden(!advancedExpanded_);
    // Off first, so the two positions are never active together.
    (advancedExpanded_ ? collapsedTabsTopConstraint : expandedTabsTopConstraint)->setActive(false);
    (advancedExpanded_ ? expandedTabsTopConstraint : collapsedTabsTopConstraint)->setActive(true);
    advancedButton->setImage(QMSBundledSymbolIcon(advancedExpanded_ ? "chevron.down" : "chevron.right", kImageNameGoForwardTemplate));
}

void QMSDNSViewController::sectionChanged() {
    if (!isViewLoaded()) return;
    const bool cache = sectionTabs->selectedSegment() == 1;
    exceptionView->setHidden(cache);
    cacheViewController->view()->setHidden(!cache);
    // The cache entries are read again at each switch to this section, as viewWillAppear does when
    // the pane opens on it.
    if (cache) cacheViewController->reloadEntries();
}

void QMSDNSViewController::showUpstreamDNSHelp() {
    closePopover(*systemDNSTipButton);
    serverTipButton->showPopover();
}

void QMSDNSViewController::showSystemDNSHelp() {
    closePopover(*serverTipButton);
    systemDNSTipButton->showPopover();
}

bool QMSDNSViewController::isPaneVisible() const { return QMSProxyPaneIsShown(*this); }

// Compares the new states with the last ones, so repeated notifications cost no redraw. The states
// are stored even while the pane is hidden; its icons are then left stale until viewWillAppear
// rebuilds the pop-up.
void QMSDNSViewController::flowMonitorDidChange() {
    QMSProxyUsageStates states = QMSProxyUsageStatesFromFlows(service_->monitoredFlows());
    if (states == usageStates_) return;
    usageStates_ = std::move(states);
    if (!isPaneVisible()) return;
    const Dictionary document = QMSProxyConfiguration::load().value_or(Dictionary{});
    for (const auto &item : proxyPopup->itemArray()) {
        const std::string &id = representedID(*item);
        if (id.empty()) continue;
        const Dictionary *proxy = QMSProxyForID(proxiesOf(document), id);
        // Proxies with a source UUID are passed over, since their icon follows the connection and
        // is set by connectionStatusDidChange.
        if (proxy && QMSString(*proxy, proxykeys::kSourceUUID).empty()) item->setImage(QMSProxyStatusImage(proxy, &usageStates_));
    }
}

// Redraws the items whose proxy is linked to the changed connection, matching the connection's
// UUID with the proxy's source UUID. The cast is unchecked, so this notification must be posted
// with a QMSConnection or null as its object.
void QMSDNSViewController::connectionStatusDidChange(const foundation::Notification &note) {
    const auto *connection = static_cast<const QMSConnection *>(note.object);
    if (!connection) return;
    const std::string uuid = QMSString(connection->configForKey("UUID"));
    if (uuid.empty() || !isPaneVisible()) return;
    const Dictionary document = QMSProxyConfiguration::load().value_or(Dictionary{});
    const Array &proxies = proxiesOf(document);
    for (const auto &item : proxyPopup->itemArray()) {
        const std::string &id = representedID(*item);
        if (id.empty()) continue;
        for (const Value &value : proxies) {
            const Dictionary *proxy = value.asDictionary();
            if (!proxy || QMSString(*proxy, proxykeys::kID) != id || QMSString(*proxy, proxykeys::kSourceUUID).empty()) continue;
            if (QMSString(*proxy, proxykeys::kSourceUUID) == uuid) item->setImage(QMSLinkedProxyStatusImage(*proxy));
            // The first linked entry with this id settles the item, whether or not its UUID
            // matched.
            break;
        }
    }
}

// The handlers hold the controller weakly, so a notification that arrives late finds nothing to
// call and a registration does not keep the pane alive. The flow handler is tied to service_ as
// sender and moves to the main thread before it touches the controls. Called once, at the end of
// loadView; a second call would make the handlers run twice.
void QMSDNSViewController::registerObservers() {
    auto &center = foundation::NotificationCenter::defaultCenter();
    auto weak = weakSelf();
    observers_.push_back(center.addObserver(QMSConnectionStatusDidChangeNotification, nullptr, [weak](const foundation::Notification &note) {
        if (auto self = weak.lock()) self->connectionStatusDidChange(note);
    }));
    observers_.push_back(center.addObserver(QMSProxyFlowMonitorDidChangeNotification, service_.get(), [weak](const foundation::Notification &) {
        foundation::runOnMain([weak] {
            if (auto self = weak.lock()) self->flowMonitorDidChange();
        });
    }));
    observers_.push_back(center.addObserver(QMSLanguageDidChangeNotification, nullptr, [weak](const foundation::Notification &) {
        if (auto self = weak.lock()) self->refreshLocalizedContent();
    }));
}

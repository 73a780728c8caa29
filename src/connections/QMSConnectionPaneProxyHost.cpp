// The connections pane's side of its Proxy Servers section: the host the section asks, the
// section's actions received by name, and installing the section on new panes.

#include "connections/QMSConnectionPaneProxyHost.h"

#include "proxypanes/QMSManualProxySection.h"

using namespace appkit;

// The values are matched to QMSManualProxySectionFields by position, so this order must follow
// that type's declaration. A field added or moved there has to move here too, and two neighbours
// of the same type would swap without a compile error.
std::optional<QMSManualProxySectionFields> QMSConnectionPaneProxyHost::manualProxySectionFields() {
    auto pane = pane_.lock();
    // nullopt tells the section that the pane is gone. That differs from a pane with no proxies,
    // which still yields a full set of fields.
    if (!pane) return std::nullopt;
    return QMSManualProxySectionFields{pane->manualProxyTable,
                                       pane->manualProxies,
                                       pane->manualProxyCategories,
                                       pane->manualProxyAssignments,
                                       pane->manualProxyRootItems,
                                       pane->manualProxyChildrenByCategoryID,
                                       pane->collapsedManualProxyCategoryIDs,
                                       pane->selectedManualProxyID,
                                       pane->manualProxyStatusLabel,
                                       pane->manualProxyToggleButton,
                                       pane->manualProxyTogglePending};
}

bool QMSConnectionPaneProxyHost::isDetailEditorActive() const {
    auto pane = pane_.lock();
    // The lock holds the pane for the length of this call. With the pane gone the answer is false,
    // the same as for a pane without an open editor.
    return pane && pane->isDetailEditorActive();
}

bool QMSConnectionPaneProxyHost::hasSelectedConnection() const {
    auto pane = pane_.lock();
    return pane && pane->selectedConnection;
}

void QMSConnectionPaneProxyHost::clearConnectionSelection() {
    // A null connection stands for no selection.
    if (auto pane = pane_.lock()) pane->selectConnection(nullptr);
}

void QMSConnectionPaneProxyHost::expandProxyServersSection() {
    if (auto pane = pane_.lock()) pane->setIndependentGroup(QMSConnectionViewController::kProxyServersSection, true);
}

// The pane has no proxy details view yet: the detail area stays as it is.
void QMSConnectionPaneProxyHost::showManualProxyDetails(const foundation::Dictionary &proxy) {
    if (auto pane = pane_.lock()) pane->showManualProxyDetails(proxy);
}

void QMSConnectionPaneProxyHost::showEmptyConnectionDetails() {
    auto pane = pane_.lock();
    // An open editor occupies the detail area, so the empty details must not be put in its place.
    // Without this test, clearing a proxy selection during an edit could take the editor off the
    // screen.
    if (pane && !pane->isDetailEditorActive()) pane->showConnectionDetails(nullptr);
}

// The first proxy server of an otherwise empty pane replaces the "No Connections" placeholder.
void QMSConnectionPaneProxyHost::manualProxiesDidReload() {
    if (auto pane = pane_.lock()) pane->checkNeedsEmptyTable();
}

void QMSConnectionPaneProxyHost::rememberNavigationSelectionKind(const std::string &kind, const std::string &identifier) {
    if (auto pane = pane_.lock()) pane->rememberNavigationSelectionKind(kind, identifier);
}

std::shared_ptr<Button> QMSConnectionPaneProxyHost::proxyServersHeaderButton() {
    auto pane = pane_.lock();
    if (!pane) return nullptr;
    // Looked up with find, because operator[] would add a null button under this key when the
    // header has not been made yet.
    auto found = pane->groupHeaderButtons.find(QMSConnectionViewController::kProxyServersSection);
    return found == pane->groupHeaderButtons.end() ? nullptr : found->second;
}

void QMSConnectionPaneProxyHost::applyGroupTitleColor(Button &button) {
    // The button is passed as the view too, so its own effective appearance picks the dark or
    // light title colour. The pane is not needed here.
    QMSSetActionButtonTitleColor(button, QMSConnectionGroupTitleColor(&button));
}

std::shared_ptr<Responder> QMSConnectionPaneProxyHost::actionTarget() {
    auto pane = pane_.lock();
    // The pane is the target because registerManualProxyActions registers the section's action
    // names on it.
    return pane ? pane->sharedAs<Responder>() : nullptr;
}

void QMSConnectionPaneProxyHost::folderColorOptionChanged(Object *checkbox) {
    if (auto pane = pane_.lock()) pane->folderColorOptionChanged(checkbox);
}

std::shared_ptr<Window> QMSConnectionPaneProxyHost::sheetWindow() {
    auto pane = pane_.lock();
    // Sheets go to the preferences window even when the pane's view sits in another one;
    // toastWindow prefers the view's window.
    return pane ? pane->prefsWindow() : nullptr;
}

std::shared_ptr<Window> QMSConnectionPaneProxyHost::toastWindow() {
    auto pane = pane_.lock();
    if (!pane) return nullptr;
    // view() is asked only after isViewLoaded, since reading a controller's view can load it in
    // AppKit, and finding a window should not do that.
    if (pane->isViewLoaded())
        if (auto window = pane->view()->window()) return window;
    // Reached when the view is not loaded, or is loaded but not in a window.
    return pane->prefsWindow();
}

// --- The main window's proxy commands

std::shared_ptr<QMSManualProxyPrefsCommands> QMSConnectionPaneProxyHost::commands() const {
    auto pane = pane_.lock();
    // The cast gives nullptr both for a missing controller and for one that does not offer these
    // commands. The lookup runs afresh for each command, so a changed controller is picked up, and
    // the returned pointer keeps it alive during the call.
    return pane ? std::dynamic_pointer_cast<QMSManualProxyPrefsCommands>(pane->prefsController()) : nullptr;
}

void QMSConnectionPaneProxyHost::beginAddingProxyServer() {
    if (auto c = commands()) c->beginAddingProxyServer();
}

// The ID is passed on unchecked, here and in the test, remove and duplicate commands; an unknown
// ID is for the receiver to handle.
void QMSConnectionPaneProxyHost::beginEditingProxyServerWithID(const std::string &proxyID) {
    if (auto c = commands()) c->beginEditingProxyServerWithID(proxyID);
}

void QMSConnectionPaneProxyHost::testProxyServerWithID(const std::string &proxyID) {
    if (auto c = commands()) c->testProxyServerWithID(proxyID);
}

void QMSConnectionPaneProxyHost::confirmRemovingProxyServerWithID(const std::string &proxyID) {
    if (auto c = commands()) c->confirmRemovingProxyServerWithID(proxyID);
}

std::optional<std::string> QMSConnectionPaneProxyHost::duplicateProxyServerWithID(const std::string &proxyID) {
    auto c = commands();
    // nullopt covers both a missing command owner and an owner that returned no ID, so the caller
    // cannot tell them apart.
    return c ? c->duplicateProxyServerWithID(proxyID) : std::nullopt;
}

void QMSConnectionPaneProxyHost::toggleTransparentProxyWithCompletion(std::function<void()> completion) {
    // The completion is moved only in the branch that hands it on, so it is still intact for the
    // else branch. There it runs before this method returns, and an empty one is skipped because
    // calling it would throw.
    if (auto c = commands())
        c->toggleTransparentProxyWithCompletion(std::move(completion));
    else if (completion)
        completion();
}

void QMSConnectionPaneProxyHost::beginAddingProxyRuleWithProxyID(const std::optional<std::string> &proxyID) {
    if (auto c = commands()) c->beginAddingProxyRuleWithProxyID(proxyID);
}

void QMSConnectionPaneProxyHost::beginAddingProxyRule() {
    if (auto c = commands()) c->beginAddingProxyRule();
}

void QMSConnectionPaneProxyHost::showProxyRulesView() {
    if (auto c = commands()) c->showProxyRulesView();
}

// --- The pane's share

void QMSConnectionViewController::registerManualProxyActions() {
    using Method = void (QMSConnectionViewController::*)(Object *);
    // The trailing colon is part of each name: a control's action must match the whole string to
    // reach its method.
    const std::pair<const char *, Method> actions[] = {
        {"toggleTransparentProxy:", &QMSConnectionViewController::toggleTransparentProxy},
        {"openManualProxy:", &QMSConnectionViewController::openManualProxy},
        {"addManualProxyServer:", &QMSConnectionViewController::addManualProxyServer},
        {"addManualProxyCategory:", &QMSConnectionViewController::addManualProxyCategory},
        {"addManualProxyRule:", &QMSConnectionViewController::addManualProxyRule},
        {"addManualProxyRuleForSelectedServer:", &QMSConnectionViewController::addManualProxyRuleForSelectedServer},
        {"testSelectedManualProxy:", &QMSConnectionViewController::testSelectedManualProxy},
        {"toggleManualProxyTrafficPause:", &QMSConnectionViewController::toggleManualProxyTrafficPause},
        {"editSelectedManualProxy:", &QMSConnectionViewController::editSelectedManualProxy},
        {"duplicateSelectedManualProxy:", &QMSConnectionViewController::duplicateSelectedManualProxy},
        {"removeManualProxyFromMenu:", &QMSConnectionViewController::removeManualProxyFromMenu},
        {"renameManualProxyCategory:", &QMSConnectionViewController::renameManualProxyCategory},
        {"deleteManualProxyCategory:", &QMSConnectionViewController::deleteManualProxyCategory},
        {"showProxyRules:", &QMSConnectionViewController::showProxyRules},
        {"addProxyRuleForSOCKSConnection:", &QMSConnectionViewController::addProxyRuleForSOCKSConnection},
    };
    // For "openManualProxy:" the stored lambda calls openManualProxy(sender) on this pane. The
    // pointer is copied with method = method because C++17 lambdas cannot capture a structured
    // binding directly. The plain this does not keep the pane alive, so the action must not run
    // after the pane is destroyed.
    for (const auto &[name, method] : actions) registerAction(name, [this, method = method](Object *sender) { (this->*method)(sender); });
}

void QMSInstallManualProxySections() {
    QMSConnectionViewController::setProxyServersFactory([](QMSConnectionViewController &pane) -> std::shared_ptr<QMSProxyServersSection> {
        // The host keeps only a weak pointer, so the section handed to the pane does not own the
        // pane in return. The pane must already be held by a shared pointer, so the factory cannot
        // serve one still in its constructor.
        return QMSManualProxySection::make(std::make_shared<QMSConnectionPaneProxyHost>(pane.sharedAs<QMSConnectionViewController>()));
    });
}

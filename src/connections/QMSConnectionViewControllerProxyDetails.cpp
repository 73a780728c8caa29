// The details of a proxy server of the transparent proxy (a ProxyServer record of the proxy
// settings document): name, type and usage state, "Manage Rules", "Edit..." and the Actions
// menu, the user, the path diagram and the traffic section with the related logs.


#include "connections/QMSConnectionDetailViews.h"
#include "connections/QMSConnectionTunnelPathView.h"
#include "connections/QMSConnectionViewController.h"
#include "model/QMSLocalization.h"
#include "platform/appkit/Menu.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Format.h"
#include "proxyconfig/QMSProxyConfiguration.h"

using namespace appkit;
using foundation::Dictionary;
using foundation::Value;

namespace {

// The usage state the Proxy Servers section reports for a proxy (0 not in use, 1 connecting,
// 2 in use, 3 failed); -1 when there is none.
int usageStateOf(const std::map<std::string, int> &states, const std::string &proxyID) {
    // A plain lookup on the const map. A proxy without an entry gives -1, which callers can tell
    // apart from the reported 0.
    auto it = states.find(proxyID);
    return it == states.end() ? -1 : it->second;
}

}  // namespace

// Paused traffic wins over the reported state: a proxy with trafficPaused set and state 2 reads
// "Traffic paused", not "In use". State 0, the -1 of a proxy without an entry and a number outside
// 1 to 3 all fall through to "Not in use".
std::string QMSManualProxyUsageText(const Dictionary &proxy, const std::map<std::string, int> &states) {
    if (proxy.boolean("trafficPaused")) return QMSLocalizedString("Traffic paused");
    switch (usageStateOf(states, proxy.string("id"))) {
    case 1: return QMSLocalizedString("Connecting...");
    case 2: return QMSLocalizedString("In use");
    case 3: return QMSLocalizedString("Failed");
    default: return QMSLocalizedString("Not in use");
    }
}

// Rebuilds the detail pane from scratch for one proxy record: clear the container, make the views,
// add them, constrain them, then install the traffic section and load the logs. While a detail
// editor is open, or before the container exists, it returns without touching anything.
void QMSConnectionViewController::showManualProxyDetails(const Dictionary &proxy) {
    if (isDetailEditorActive() || !detailContainer) return;
    auto &detail = *detailContainer;
    clearDetailContainer();
    addDetailSeparator();
    // The double-click handler and the queued block below can run after this call, so they hold
    // the pane weakly and do nothing if it is gone by then.
    std::weak_ptr<QMSConnectionViewController> weakSelf = sharedAs<QMSConnectionViewController>();
    const std::string proxyID = proxy.string("id");

    // A proxy without a name goes by its host, both in the title and in the related logs further
    // down.
    std::string name = proxy.string("name");
    if (name.empty()) name = proxy.string("host");
    auto title = QMSDetailTitleLabel(name, LineBreakMode::ByTruncatingMiddle);
    // Only the exact text "HTTPS" counts; a missing or different type is shown as SOCKS5.
    auto typeLine = QMSDetailCaptionLabel(proxy.string("type") == "HTTPS" ? "HTTPS" : "SOCKS5");
    auto usage = QMSDetailCaptionLabel(QMSManualProxyUsageText(proxy, proxyServers->manualProxyUsageStates()));
    usage->setIdentifier("manualProxyStatusLabel");
    auto rules = Button::withTitle(QMSLocalizedString("Manage Rules"), act("showProxyRules:", &QMSConnectionViewController::showProxyRules));
    auto edit = Button::withTitle(QMSLocalizedString("Edit..."), act("editSelectedManualProxy:", &QMSConnectionViewController::editSelectedManualProxy));
    // The buttons carry the proxy's id, not its record, and send their actions to the pane itself.
    for (auto &button : {rules, edit}) {
        button->setBezelStyle(BezelStyle::Push);
        button->setTarget(sharedAs<Responder>());
        button->setRepresentedObject(proxyID);
    }

    auto menu = QMSDetailActionsMenu();
    // Gives an item the same target and represented id as the two buttons. Without a key argument
    // the item gets an empty key.
    auto addItem = [&](const std::string &text, Action action, const std::string &key = {}) {
        QMSAddDetailMenuItem(*menu, text, std::move(action), sharedAs<Responder>(), key)->setRepresentedObject(proxyID);
    };
    addItem(QMSLocalizedString("Duplicate"), act("duplicateSelectedManualProxy:", &QMSConnectionViewController::duplicateSelectedManualProxy), "d");
    // The share dialog registers this action on the pane.
    addItem(QMSLocalizedString("Generate Share QR Code"), Action("contextGenerateShare:"));
    QMSAddDetailQuickShareItem(*menu, proxyID, sharedAs<Responder>());
    menu->addItem(MenuItem::separator());
    addItem(QMSLocalizedString("Delete"), act("removeManualProxyFromMenu:", &QMSConnectionViewController::removeManualProxyFromMenu));
    auto actions = QMSDetailActionsButton(menu);

    const std::string username = proxy.string("username");
    // The name is shown only when authentication is on and a username is stored. A username kept
    // while authentication is off shows as a dash, just like an empty one.
    auto user = detailLabelWithTitle(foundation::QMSFormat("%@:", QMSLocalizedString("Username")),
                                     proxy.boolean("authEnabled") && !username.empty() ? username : std::string("\u2014"));
    user->setMaximumNumberOfLines(1);
    user->setLineBreakMode(LineBreakMode::ByTruncatingMiddle);
    // The label is one line cut in the middle, so the tool tip carries the full text.
    user->setToolTip(user->stringValue());
    auto path = QMSConnectionTunnelPathView::initWithProxyServer(proxy);
    path->setToolTip(path->accessibilityLabel());

    // The views must be in the container before the constraints are activated below, because a
    // constraint needs a common ancestor for its two views.
    QMSAddDetailSubviews(detail, {title, typeLine, usage, rules, edit, actions, user, path});
    // Each presentation makes a new label, so the member has to be pointed at it again.
    manualProxyStatusLabel = usage;
    relatedLogs.showProxy(name, QMSProxyConfiguration::logReferenceForProxyID(Value(proxyID)));

    // Starts from the constraints that place "Edit..." and the Actions button and adds the rest.
    // "Manage Rules" hangs off the left of "Edit...", and the title has to end 20 before it.
    // Downwards the chain runs title, type, user, path: a title 20 high starts at 24, so the type
    // line starts at 24 + 20 + 3 = 47.
    auto layout = QMSDetailEditAndActionsLayout(detail, *edit, *actions);
    layout.insert(layout.end(), {
        title->leadingAnchor().constraintEqualTo(detail.leadingAnchor(), 20),
        title->topAnchor().constraintEqualTo(detail.topAnchor(), 24),
        title->trailingAnchor().constraintLessThanOrEqualTo(rules->leadingAnchor(), -20),
        typeLine->leadingAnchor().constraintEqualTo(title->leadingAnchor()),
        typeLine->topAnchor().constraintEqualTo(title->bottomAnchor(), 3),
        usage->leadingAnchor().constraintEqualTo(typeLine->trailingAnchor(), 12),
        usage->centerYAnchor().constraintEqualTo(typeLine->centerYAnchor()),
        rules->trailingAnchor().constraintEqualTo(edit->leadingAnchor(), -8),
        rules->centerYAnchor().constraintEqualTo(edit->centerYAnchor()),
        user->leadingAnchor().constraintEqualTo(title->leadingAnchor()),
        user->topAnchor().constraintEqualTo(typeLine->bottomAnchor(), 32),
        user->trailingAnchor().constraintEqualTo(detail.trailingAnchor(), -20),
        path->leadingAnchor().constraintEqualTo(title->leadingAnchor()),
        path->trailingAnchor().constraintEqualTo(detail.trailingAnchor(), -20),
        path->topAnchor().constraintEqualTo(user->bottomAnchor(), 26),
        path->heightAnchor().constraintEqualToConstant(47),
    });
    LayoutConstraint::activate(layout);

    auto traffic = QMSTrafficMonitorView::initWithProxyIdentifier(proxyID);
    installTrafficSection(traffic, path, nullptr);
    traffic->doubleClickHandler = [weakSelf] {
        if (auto self = weakSelf.lock()) self->toggleTrafficExpandedForConnection(nullptr);
    };
    // With the related logs hidden, the traffic section is expanded right away.
    if (QMSRelatedLogsHidden()) setTrafficExpanded(true);
    applyRelatedLogWrapping();
    reloadDetailLogs();
    // Queued rather than called, so the scroll runs after this method has returned and the logs
    // have been asked to reload.
    foundation::DispatchQueue::main().async([weakSelf] {
        if (auto self = weakSelf.lock()) self->scrollRelatedLogsToLatestIfAutoScrollEnabled();
    });
}

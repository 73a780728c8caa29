// What every detail pane of the connections pane shares: emptying the detail area, its leading
// separator, the "No Item Selected" placeholder and the detail row label; and the connect action
// of a connection's details: the primary button with its pending state, the row disconnect
// button and the forwarding-traffic pause.

#include <algorithm>
#include <cmath>
#include <limits>

#include "connections/QMSConnectionDetailViews.h"
#include "connections/QMSConnectionViewController.h"
#include "model/QMSLocalization.h"
#include "model/QMSLog.h"
#include "platform/appkit/Menu.h"
#include "platform/appkit/TextMetrics.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Format.h"
#include "shell/QMSBundledSymbolIcon.h"

using namespace appkit;

namespace {

// No forwarding help page shows.
constexpr long kNoHelpPage = std::numeric_limits<long>::max();

// Masks off the other status bits, so that the equality tests and the switch in this file still
// work when a flag such as invalid is set as well.
ConnectionStatus stateOf(const QMSConnection &connection) { return connection.status() & ConnectionStatusStateMask; }

// Invalid, or its settings are being rewritten by the managed sync.
bool isBlocked(const QMSConnection &connection) {
    // Either flag alone is enough to block.
    return (connection.status() & (ConnectionStatusInvalid | ConnectionStatusUpdatingConfig)) != 0;
}

// The bezel colours of the primary button's three styles.
Color connectStyleColor() { return Color::sRGB(0.13, 0.51, 0.29); }
// Used after an error and for an idle connection that is waiting to reconnect.
Color retryStyleColor() { return Color::sRGB(0.68, 0.35, 0.08); }
Color disconnectStyleColor() { return Color::sRGB(0.71, 0.14, 0.10); }

// A menu item that hands connection to the controller's toggle.
std::shared_ptr<MenuItem> toggleItemFor(const QMSConnection::Pointer &connection) {
    // The title stays empty because the item is never put in a menu. It is handed over as a raw
    // pointer from a temporary, which lives until the toggle call returns.
    auto item = MenuItem::make("");
    item->setRepresentedObject(connection);
    return item;
}

}  // namespace

// --- Emptying the detail area

void QMSConnectionViewController::clearDetailContainer() {
    // Resets the state tied to the shown details first and takes the views out afterwards. Code
    // that later locks one of the dropped references finds null and does nothing, as
    // updatePrimaryActionForConnection does.
    groupPaneVisible = false;
    clearGroupRegistries();
    forwardingHelpVisible = false;
    forwardingHelpType = kNoHelpPage;
    // Monitoring is stopped while the view can still be reached; after the reset below the
    // controller no longer has a way to it.
    if (auto traffic = trafficMonitorView.lock()) traffic->stopMonitoring();
    trafficMonitorView.reset();
    manualProxyStatusLabel.reset();
    trafficVisibilityMenuItem.reset();
    relatedLogsLabel.reset();
    relatedLogsPanel.reset();
    trafficExpandedBottomConstraint.reset();
    trafficDefaultHeightConstraint.reset();
    relatedLogsLabelTopConstraint.reset();
    relatedLogsPanelTopConstraint.reset();
    relatedLogsPanelBottomConstraint.reset();
    relatedLogsPanelMinimumHeightConstraint.reset();
    // With no detail connection, status updates still on their way for the previous one no longer
    // touch the primary button.
    detailConnection.reset();
    detailPrimaryButton.reset();
    detailEditButton.reset();
    detailProgressIndicator.reset();
    detailLogTextView.reset();
    detailLogTableView.reset();
    detailLogDetailsLabel.reset();
    createRelatedRuleMenuItem.reset();
    relatedLogs.clearShownItem();
    editorTagField.reset();
    editorTagLabel.reset();
    editorAcceptedTags.clear();

    // The console pane and the help pages are kept for reuse: hidden, not removed.
    std::vector<const View *> kept;
    // These raw pointers serve only for the identity comparison below; the members keep the views
    // alive.
    if (forwardingHelpWebView) kept.push_back(forwardingHelpWebView.get());
    // A hidden view stays in the container and its constraints would go on shaping the layout, so
    // they are taken down by hand. Views that are removed lose their constraints to the container
    // with the removal.
    LayoutConstraint::deactivate(forwardingHelpWebViewConstraints);
    forwardingHelpWebViewConstraints.clear();
    if (embeddedConsolePane) kept.push_back(embeddedConsolePane.get());
    if (detailContainer) {
        // A copy of the list, because removing a view changes the container's own list during the
        // loop.
        auto subviews = detailContainer->subviews();
        for (auto &view : subviews) {
            if (std::find(kept.begin(), kept.end(), view.get()) != kept.end())
                view->setHidden(true);
            else
                view->removeFromSuperview();
        }
    }
    // Comes last so that the toolbar button is worked out from the emptied pane.
    refreshToolbarConsoleButton();
}

void QMSConnectionViewController::addDetailSeparator() {
    if (!detailContainer) return;
    auto separator = std::make_shared<Box>();
    separator->setBoxType(BoxType::Separator);
    separator->setIdentifier("detailSeparator");
    // Otherwise the constraints generated from the view's frame would conflict with the ones
    // activated below.
    separator->setTranslatesAutoresizingMaskIntoConstraints(false);
    // Must precede the activation: a constraint between two views needs them to share an ancestor.
    detailContainer->addSubview(separator);
    LayoutConstraint::activate({
        separator->widthAnchor().constraintEqualToConstant(1),
        separator->leadingAnchor().constraintEqualTo(detailContainer->leadingAnchor()),
        separator->topAnchor().constraintEqualTo(detailContainer->topAnchor()),
        separator->bottomAnchor().constraintEqualTo(detailContainer->bottomAnchor()),
    });
}

void QMSConnectionViewController::showEmptyConnectionDetails() {
    // An open editor occupies the detail area, and clearing it here would throw away what the user
    // is typing.
    if (isDetailEditorActive() || !detailContainer) return;
    clearDetailContainer();
    addDetailSeparator();

    auto symbol = QMSBundledSymbolIcon("list.bullet.rectangle", kImageNameListViewTemplate);
    std::shared_ptr<Image> image;
    if (symbol) {
        SymbolConfiguration configuration;
        configuration.pointSize = 52;
        configuration.weight = FontWeight::Regular;
        // Only a real symbol can take the 52-point configuration. A plain fallback image, or a
        // symbol whose configuration fails, is used as it is and scaled into the 64 by 64 view
        // below.
        image = symbol->isSymbol() ? symbol->withSymbolConfiguration(configuration) : nullptr;
        if (!image) image = symbol;
    }
    auto imageView = ImageView::withImage(image);
    imageView->setImageScaling(ImageScaling::ProportionallyUpOrDown);
    imageView->setContentTintColor(Color::tertiaryLabelColor());
    imageView->setTranslatesAutoresizingMaskIntoConstraints(false);

    auto label = TextField::labelWithString(QMSLocalizedString("No Item Selected"));
    label->setFont(Font::systemFont(15, FontWeight::Medium));
    label->setTextColor(Color::secondaryLabelColor());

    // The stack is centred in the container as a unit, so the icon and label stay together at any
    // pane size.
    auto stack = StackView::make({imageView, label});
    stack->setOrientation(UserInterfaceLayoutOrientation::Vertical);
    stack->setAlignment(LayoutAttribute::CenterX);
    stack->setSpacing(12);
    stack->setIdentifier("noItemSelected");
    stack->setTranslatesAutoresizingMaskIntoConstraints(false);
    detailContainer->addSubview(stack);
    LayoutConstraint::activate({
        imageView->widthAnchor().constraintEqualToConstant(64),
        imageView->heightAnchor().constraintEqualToConstant(64),
        stack->centerXAnchor().constraintEqualTo(detailContainer->centerXAnchor()),
        stack->centerYAnchor().constraintEqualTo(detailContainer->centerYAnchor()),
    });
}

// A missing value leaves the title with a trailing space: "Port" with "22" gives "Port 22", and
// with no value "Port ".
std::shared_ptr<TextField> QMSConnectionViewController::detailLabelWithTitle(const std::string &title,
                                                                             const std::optional<std::string> &value) const {
    auto label = TextField::wrappingLabelWithString(foundation::QMSFormat("%@ %@", title, value.value_or(std::string())));
    label->setFont(Font::systemFont(12));
    label->setTextColor(Color::secondaryLabelColor());
    label->setTranslatesAutoresizingMaskIntoConstraints(false);
    return label;
}

// --- The primary action

std::string QMSConnectionViewController::primaryActionTitleForConnection(const QMSConnection::Pointer &connection) const {
    // Null gets the same title as a state without an action, so callers need no check of their
    // own.
    if (!connection) return QMSLocalizedString("No Actions");
    switch (stateOf(*connection)) {
    // An idle connection with a reconnect scheduled is not at rest: pressing the button cancels
    // that reconnect instead of starting a connection.
    case ConnectionStatusIdle: return QMSLocalizedString(connection->isReconnecting() ? "Cancel Retry" : "Connect");
    case ConnectionStatusConnecting: return QMSLocalizedString("Connecting...");
    case ConnectionStatusConnected: return QMSLocalizedString("Disconnect");
    case ConnectionStatusError: return QMSLocalizedString(connection->isReconnecting() ? "Cancel Retry" : "Retry");
    // The toggle starts a connection whose authentication failed, as the context menu says.
    case ConnectionStatusAuthFailed: return QMSLocalizedString("Connect");
    default: return QMSLocalizedString("No Actions");
    }
}

// Measures the listed titles in the current language, so the button keeps one width while its
// title changes. A new button title has to be added to the list to be counted.
double QMSConnectionViewController::primaryActionButtonWidth() const {
    static const char *const titles[] = {"Connect", "Connecting...", "Disconnect", "Disconnecting...", "Retry", "Cancel Retry"};
    const Font font = Font::systemFont(Font::systemFontSize());
    double widest = 0;
    for (const char *title : titles) widest = std::max(widest, std::ceil(TextMetrics::shared().lineWidth(QMSLocalizedString(title), font)));
    // Adds 30 points around the text, then limits the result. A widest title of 60 gives 90 and is
    // raised to 96, one of 83 gives 113, and one of 200 gives 230 and is cut to 220.
    return std::clamp(widest + 30, 96.0, 220.0);
}

// Brings the button, the edit button, the statistics note and the spinner in line with the
// connection's status and with the press recorded by toggleSelectedConnection.
void QMSConnectionViewController::updatePrimaryActionForConnection(const QMSConnection::Pointer &connection) {
    auto button = detailPrimaryButton.lock();
    // Calls for a connection that is not on show are ignored, so callers may pass any connection
    // whose status changed.
    if (!connection || connection != detailConnection.lock() || !button) return;
    const ConnectionStatus state = stateOf(*connection);
    // The pending mark covers the gap between a press and the status change. After pressing
    // Connect the state may still be idle, yet connecting is already true; after pressing
    // Disconnect it may still be connected, yet the title reads "Disconnecting...".
    const bool pending = connection == pendingPrimaryActionConnection.lock();
    const bool disconnecting = pending && pendingPrimaryActionDisconnect;
    const bool connecting = state == ConnectionStatusConnecting || (pending && !pendingPrimaryActionDisconnect);
    const bool busy = disconnecting || connecting;

    button->setTitle(disconnecting  ? QMSLocalizedString("Disconnecting...")
                     : connecting   ? QMSLocalizedString("Connecting...")
                                    : primaryActionTitleForConnection(connection));
    // Besides busy and blocked connections, states without an action (unknown or changed host
    // key, info received) leave nothing to press.
    const bool actionable = state == ConnectionStatusIdle || state == ConnectionStatusConnected || state == ConnectionStatusError ||
                            state == ConnectionStatusAuthFailed;
    const bool enabled = !busy && !isBlocked(*connection) && actionable;
    button->setEnabled(enabled);
    // Editing does not depend on actionable, so settings can still be opened in a state that
    // offers nothing to press, such as a changed host key.
    if (auto edit = detailEditButton.lock()) edit->setEnabled(!busy && !isBlocked(*connection));
    // Which engine carries the connection can change with a start (a record saved while running).
    if (auto parent = button->superview())
        if (auto note = std::dynamic_pointer_cast<TextField>(parent->viewWithIdentifier("detailStatisticsNote")))
            QMSRefreshDetailStatisticsNote(*note, *connection);

    // Stays empty for a disabled button, which then loses its coloured bezel.
    std::optional<Color> style;
    if (enabled) {
        // The idle connection waiting to reconnect has to be caught here, before the plain idle
        // test below would give it the connect colour.
        if (state == ConnectionStatusError || (state == ConnectionStatusIdle && connection->isReconnecting()))
            style = retryStyleColor();
        else if (state == ConnectionStatusIdle || state == ConnectionStatusAuthFailed)
            style = connectStyleColor();
        else if (state == ConnectionStatusConnected)
            style = disconnectStyleColor();
    }
    button->setBezelColor(style);
    QMSSetActionButtonTitleColor(*button, style ? Color::whiteColor()
                                          : enabled ? Color::secondaryLabelColor()
                                                    : Color::disabledControlTextColor());

    if (auto spinner = detailProgressIndicator.lock()) {
        // Hiding goes together with stopping, so that an unseen spinner does not keep animating.
        spinner->setHidden(!busy);
        if (busy)
            spinner->startAnimation();
        else
            spinner->stopAnimation();
    }
}

// Records the press, shows it on the button at once, and only then runs the toggle. The mark also
// makes a second press on the same connection do nothing.
void QMSConnectionViewController::toggleSelectedConnection(Object *) {
    // A local strong reference, so the rest of the method works on one connection even if the
    // selection changes during the toggle.
    QMSConnection::Pointer connection = selectedConnection;
    // Host presets and containers are not started or stopped from this button.
    if (!connection || connection->type() == ConnectionTypeHost || connection->type() == ConnectionTypeContainer) return;
    const ConnectionStatus state = stateOf(*connection);
    if (connection == pendingPrimaryActionConnection.lock() || state == ConnectionStatusConnecting) return;
    pendingPrimaryActionConnection = connection;
    // Taken before the toggle runs, because the toggle may change the state that tells a stop from
    // a start.
    pendingPrimaryActionDisconnect = state == ConnectionStatusConnected;
    updatePrimaryActionForConnection(connection);
    toggleConnection(toggleItemFor(connection).get());
    // The check below looks for a start that came to nothing; a disconnect keeps its pending mark
    // when this method returns.
    if (pendingPrimaryActionDisconnect) return;
    // A press after which nothing runs (the toggle only cancelled a scheduled reconnect, or the
    // start did not happen) gives the button its normal title back.
    std::weak_ptr<QMSConnectionViewController> weakSelf = sharedAs<QMSConnectionViewController>();
    // Queued so that it runs after the current event handler has finished. For example, cancelling
    // a scheduled reconnect leaves the state idle with no process running, so the mark is dropped
    // and the title goes from "Connecting..." back to "Connect".
    foundation::DispatchQueue::main().async([weakSelf, connection] {
        auto self = weakSelf.lock();
        // If the mark has been cleared or moved to another connection in the meantime, it is not
        // this press's to reset.
        if (!self || connection != self->pendingPrimaryActionConnection.lock()) return;
        auto runner = connection->connectionProcess();
        // The process is asked as well as the state, since a runner may already be running while
        // the status still says idle.
        if (stateOf(*connection) != ConnectionStatusIdle || (runner && runner->isRunning())) return;
        self->pendingPrimaryActionConnection.reset();
        self->updatePrimaryActionForConnection(connection);
    });
}

namespace {

// The item of the list row that holds view, found through its row view and its outline view.
QMSConnection::Pointer connectionOfRow(Object *sender) {
    // A null sender, or one that is not a view, gives a null view here and so no connection.
    auto *view = dynamic_cast<View *>(sender);
    if (!view) return nullptr;
    std::shared_ptr<View> rowView;
    // Starts at the view itself and climbs, stopping at the nearest row view.
    for (auto v = view->sharedAs<View>(); v; v = v->superview())
        if (dynamic_cast<TableRowView *>(v.get())) {
            rowView = v;
            break;
        }
    auto scroll = view->enclosingScrollView();
    auto outline = scroll ? std::dynamic_pointer_cast<OutlineView>(scroll->documentView()) : nullptr;
    if (!rowView || !outline) return nullptr;
    // A negative row means the row view does not belong to the outline, for instance because the
    // list was reloaded. An item of another type comes back as null.
    int row = outline->rowForView(*rowView);
    return row >= 0 ? outline->itemAtRow(row).as<QMSConnection>() : nullptr;
}

}  // namespace

void QMSConnectionViewController::disconnectConnectionFromRow(Object *sender) {
    if (isDetailEditorActive()) return;
    auto connection = connectionOfRow(sender);
    // The state is read again at the time of the click. Toggling works both ways, so without the
    // connected test a click on an outdated row would start a connection instead of ending one.
    if (!connection || connection->type() == ConnectionTypeHost || stateOf(*connection) != ConnectionStatusConnected ||
        isBlocked(*connection))
        return;
    toggleConnection(toggleItemFor(connection).get());
}

// Serves both a menu item, which carries its connection, and a button in a list row, whose
// connection is looked up through the row. Any other sender leaves the connection null and nothing
// happens.
void QMSConnectionViewController::toggleForwardingTrafficPause(Object *sender) {
    if (isDetailEditorActive()) return;
    QMSConnection::Pointer connection;
    if (auto *item = dynamic_cast<MenuItem *>(sender)) {
        // The pointer form of any_cast gives null instead of throwing when the item holds
        // something else or nothing.
        if (auto *held = std::any_cast<QMSConnection::Pointer>(&item->representedObject())) connection = *held;
    } else if (dynamic_cast<Button *>(sender)) {
        connection = connectionOfRow(sender);
    }
    if (!connection) return;
    const ConnectionType type = connection->type();
    // Pausing applies to the three forwarding types only.
    if (type != ConnectionTypeLocalForward && type != ConnectionTypeRemoteForward && type != ConnectionTypeSOCKSProxy) return;
    auto runner = connection->connectionProcess();
    // Pausing also needs a live runner that uses precise traffic counters; the null test has to
    // come before the runner is asked.
    if (stateOf(*connection) != ConnectionStatusConnected || isBlocked(*connection) || !runner || !runner->usesPreciseTrafficCounters())
        return;
    // The paused flag lives in the runner, not in this controller, so the new value is the
    // opposite of what the runner reports now.
    const bool paused = !runner->isForwardingTrafficPaused();
    runner->setForwardingTrafficPaused(paused);
    QMS_LOG_INFO("%@ event=%@", connection->logContext(),
                 std::string(paused ? "forwarding_traffic_paused" : "forwarding_traffic_resumed"));
    // Redraws the visible statuses right away, since pausing leaves the connection state itself at
    // connected.
    refreshVisibleConnectionStatuses();
}

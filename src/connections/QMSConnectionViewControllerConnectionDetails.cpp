// The details of a connection in the detail area: header with the primary action, "Edit..." and
// the Actions menu, the preset and user rows, the path diagram and, for forwards and SOCKS
// proxies, the traffic section with the related logs the user can hide (remembered for every
// later connection or proxy server pane). Also the routing of a list item to its pane.

#include "connections/QMSConnectionTunnelPathView.h"
#include "connections/QMSConnectionDetailViews.h"
#include "connections/QMSConnectionViewController.h"
#include "model/QMSLocalization.h"
#include "platform/appkit/Menu.h"
#include "platform/foundation/Dispatch.h"

using namespace appkit;

// --- Routing

void QMSConnectionViewController::showConnectionDetails(const QMSConnection::Pointer &item) {
    // While the editor occupies the detail area, a selection change must not replace its views, so
    // this returns before anything is cleared and detailConnection keeps its value.
    if (isDetailEditorActive()) return;
    // A null item means nothing is selected. Open embedded console tabs then take the detail area,
    // and the empty state appears only when there are none.
    if (!item) {
        if (embeddedConsoleTabCount() > 0)
            consoles->showEmbeddedConsolePane();
        else
            showEmptyConnectionDetails();
        return;
    }
    // The system SSH entry has the host type too, so it is told apart inside this branch. Both
    // host panes build their own content, which is why the function returns before the shared
    // layout below.
    if (item->type() == ConnectionTypeHost) {
        if (QMSIsSystemSSHItem(item))
            showSystemSSHHostDetails(item);
        else
            showHostDetails(item);
        return;
    }
    // The reference taken next needs a container, and every anchor below is relative to it.
    if (!detailContainer) return;
    auto &detail = *detailContainer;
    clearDetailContainer();
    addDetailSeparator();
    // The closures below are kept by views or by the main queue, so they hold the controller
    // weakly and do nothing once it is gone.
    std::weak_ptr<QMSConnectionViewController> weakSelf = sharedAs<QMSConnectionViewController>();
    const auto target = sharedAs<Responder>();

    // --- Header
    auto title = QMSDetailTitleLabel(item->name(), LineBreakMode::ByTruncatingTail);
    auto typeLine = QMSDetailCaptionLabel(QMSConnection::nameforType(item->type()));
    auto primary = Button::withTitle(primaryActionTitleForConnection(item), act("toggleSelectedConnection:", &QMSConnectionViewController::toggleSelectedConnection));
    primary->setBezelStyle(BezelStyle::Push);
    primary->setIdentifier("detailPrimaryButton");
    primary->setTarget(target);
    auto spinner = ProgressIndicator::make();
    spinner->setStyle(ProgressIndicatorStyle::Spinning);
    spinner->setControlSize(ControlSize::Small);
    spinner->setDisplayedWhenStopped(false);
    spinner->setHidden(true);
    auto edit = Button::withTitle(QMSLocalizedString("Edit..."), act("editSelectedConnection:", &QMSConnectionViewController::editSelectedConnection));
    edit->setBezelStyle(BezelStyle::Push);
    edit->setTarget(target);
    // The status is tested as a bit mask, so either flag alone is enough to disable the button,
    // whatever other bits are set.
    edit->setEnabled(!(item->status() & (ConnectionStatusInvalid | ConnectionStatusUpdatingConfig)));
    auto menu = QMSDetailActionsMenu();
    // Managed connections get no Duplicate entry; the rest of the menu is the same for both kinds.
    if (!item->isManaged())
        QMSAddDetailMenuItem(*menu, QMSLocalizedString("Duplicate"), act("duplicateConnection", &QMSConnectionViewController::duplicateConnection),
                             target, "d");
    // Sharing is blocked only during a configuration update. Unlike Edit, it stays enabled for an
    // invalid connection.
    QMSAddDetailQuickShareItem(*menu, item, target)->setEnabled(!(item->status() & ConnectionStatusUpdatingConfig));
    menu->addItem(MenuItem::separator());
    QMSAddDetailMenuItem(*menu, QMSLocalizedString("Delete..."), act("minusClicked:", &QMSConnectionViewController::minusClicked), target);
    auto actions = QMSDetailActionsButton(menu);

    // --- Rows and diagram
    auto preset = detailLabelWithTitle(QMSLocalizedString("Preset Host:"), item->hostProfileDisplayName());
    // A missing preset name and an empty one count the same: both hide the row and select the
    // shorter layout further down.
    const bool presetShown = !item->hostProfileDisplayName().value_or(std::string()).empty();
    preset->setHidden(!presetShown);
    auto userValue = item->effectiveSSHConfigForKey("sshUsername");
    // A value that is not a string gives an empty user name, but the row stays, because the path
    // diagram is anchored below it.
    auto user = detailLabelWithTitle(QMSLocalizedString("SSH Username:"), userValue.isString() ? userValue.stringValue() : std::string());
    auto path = QMSConnectionTunnelPathView::initWithConnection(*item);
    path->setToolTip(item->verboseDescription(false));
    path->setTranslatesAutoresizingMaskIntoConstraints(false);

    // The views must be in the container before the constraints are activated, since Auto Layout
    // requires a common ancestor for the two sides of a constraint.
    QMSAddDetailSubviews(detail, {title, typeLine, primary, spinner, edit, actions, preset, user, path});
    // This marks which connection the pane shows. The double-click and deferred scroll handlers
    // compare against it to detect that they are out of date.
    detailConnection = item;
    detailPrimaryButton = primary;
    detailEditButton = edit;
    detailProgressIndicator = spinner;

    // The header is chained from the right edge: the menu button is 48 wide and inset by 20, so it
    // starts 68 points from the edge, and Edit ends 8 further left at 76. The primary button,
    // spinner and title follow leftwards, so a long title truncates instead of pushing the
    // buttons. Trailing insets are negative because the constant is added to the other anchor.
    std::vector<std::shared_ptr<LayoutConstraint>> layout = {
        title->leadingAnchor().constraintEqualTo(detail.leadingAnchor(), 20),
        title->topAnchor().constraintEqualTo(detail.topAnchor(), 24),
        title->trailingAnchor().constraintLessThanOrEqualTo(spinner->leadingAnchor(), -20),
        typeLine->leadingAnchor().constraintEqualTo(title->leadingAnchor()),
        typeLine->topAnchor().constraintEqualTo(title->bottomAnchor(), 3),
        primary->topAnchor().constraintEqualTo(detail.topAnchor(), 22),
        primary->widthAnchor().constraintEqualToConstant(primaryActionButtonWidth()),
        spinner->widthAnchor().constraintEqualToConstant(16),
        spinner->heightAnchor().constraintEqualToConstant(16),
        spinner->centerYAnchor().constraintEqualTo(primary->centerYAnchor()),
        spinner->trailingAnchor().constraintEqualTo(primary->leadingAnchor(), -6),
        edit->leadingAnchor().constraintEqualTo(primary->trailingAnchor(), 8),
        edit->centerYAnchor().constraintEqualTo(primary->centerYAnchor()),
        actions->widthAnchor().constraintEqualToConstant(48),
        actions->heightAnchor().constraintEqualToConstant(28),
        actions->leadingAnchor().constraintEqualTo(edit->trailingAnchor(), 8),
        actions->centerYAnchor().constraintEqualTo(primary->centerYAnchor()),
        actions->trailingAnchor().constraintEqualTo(detail.trailingAnchor(), -20),
        user->leadingAnchor().constraintEqualTo(title->leadingAnchor()),
        user->trailingAnchor().constraintLessThanOrEqualTo(detail.trailingAnchor(), -20),
        path->leadingAnchor().constraintEqualTo(title->leadingAnchor()),
        path->trailingAnchor().constraintEqualTo(detail.trailingAnchor(), -20),
        path->topAnchor().constraintEqualTo(user->bottomAnchor(), 26),
        path->heightAnchor().constraintEqualToConstant(47),
    };
    // The user row gets exactly one top constraint, 8 below the preset row or 34 below the type
    // line. The hidden preset row gets no constraints, so it leaves no gap.
    if (presetShown) {
        layout.push_back(preset->leadingAnchor().constraintEqualTo(title->leadingAnchor()));
        layout.push_back(preset->trailingAnchor().constraintLessThanOrEqualTo(detail.trailingAnchor(), -20));
        layout.push_back(preset->topAnchor().constraintEqualTo(typeLine->bottomAnchor(), 34));
        layout.push_back(user->topAnchor().constraintEqualTo(preset->bottomAnchor(), 8));
    } else {
        layout.push_back(user->topAnchor().constraintEqualTo(typeLine->bottomAnchor(), 34));
    }
    LayoutConstraint::activate(layout);

    if (showsRelatedLogsForConnection(item)) {
        auto note = QMSDetailStatisticsNote(*item);
        QMSAddDetailSubviews(detail, {note});
        auto traffic = QMSTrafficMonitorView::initWithConnection(item);
        // This must run before setTrafficExpanded below, which returns early until the views and
        // constraints stored here exist.
        installTrafficSection(traffic, path, note);
        // The handler keeps the item it was built for, and the toggle ignores it if another
        // connection is shown by then.
        traffic->doubleClickHandler = [weakSelf, item] {
            if (auto self = weakSelf.lock()) self->toggleTrafficExpandedForConnection(item);
        };
        // The section is installed with the logs visible, so only the remembered hidden state
        // needs a switch.
        if (QMSRelatedLogsHidden()) setTrafficExpanded(true);
        relatedLogs.showConnection(item->logContext());
        applyRelatedLogWrapping();
        reloadDetailLogs();
        std::weak_ptr<TextView> weakText = detailLogTextView;
        // The scroll waits for a later turn of the main queue. By then the user may have selected
        // something else, so the connection must still match; comparing the text view as well
        // catches a pane rebuilt for the same connection.
        foundation::DispatchQueue::main().async([weakSelf, item, weakText] {
            auto self = weakSelf.lock();
            auto text = weakText.lock();
            if (self && text && item == self->detailConnection.lock() && text == self->detailLogTextView.lock())
                self->scrollRelatedLogsToLatestIfAutoScrollEnabled();
        });
    }
    // This runs for every type that reaches this point, with or without a traffic section, after
    // the header views have been stored.
    updatePrimaryActionForConnection(item);
}

// --- The traffic section, shared with the proxy server details

void QMSConnectionViewController::installTrafficSection(const QMSTrafficMonitorView::Pointer &traffic, const std::shared_ptr<View> &above,
                                                        const std::shared_ptr<View> &statisticsNote) {
    // Callers must have checked detailContainer and already added the view passed as above, and
    // the statistics note if there is one, because the constraints here refer to them.
    auto &detail = *detailContainer;
    auto heading = QMSDetailSectionHeading(QMSLocalizedString("Traffic"));
    auto logsHeading = QMSDetailSectionHeading(QMSLocalizedString("Logs"));
    auto panel = makeManualProxyLogsPanel();
    traffic->setIdentifier("detailTrafficView");
    auto menu = Menu::make();
    auto hideItem = menu->addItemWithTitle(QMSLocalizedString("Hide Logs"),
                                           act("toggleRelatedLogsVisibility:", &QMSConnectionViewController::toggleRelatedLogsVisibility));
    hideItem->setTarget(sharedAs<Responder>());
    traffic->setMenu(menu);
    // Direct subviews get the same menu, so a secondary click landing on one of them offers it
    // too. Subviews added later are not covered.
    for (auto &sub : traffic->subviews()) sub->setMenu(menu);
    QMSAddDetailSubviews(detail, {heading, traffic, logsHeading, panel});
    // These members are locked before use elsewhere, so they do not keep the views alive; the view
    // hierarchy does. After the pane is torn down, the toggles find nothing and return.
    trafficMonitorView = traffic;
    trafficVisibilityMenuItem = hideItem;
    relatedLogsLabel = logsHeading;
    relatedLogsPanel = panel;

    // The section ends level with the bottom of scrollView, or at the container's own bottom when
    // there is no scroll view.
    const std::shared_ptr<View> listBottom = scrollView ? std::static_pointer_cast<View>(scrollView) : detailContainer;
    std::vector<std::shared_ptr<LayoutConstraint>> layout = {
        heading->leadingAnchor().constraintEqualTo(detail.leadingAnchor(), 20),
        heading->topAnchor().constraintEqualTo(above->bottomAnchor(), 18),
        traffic->leadingAnchor().constraintEqualTo(detail.leadingAnchor(), 20),
        traffic->trailingAnchor().constraintEqualTo(detail.trailingAnchor(), -20),
        traffic->topAnchor().constraintEqualTo(heading->bottomAnchor(), 7),
        logsHeading->leadingAnchor().constraintEqualTo(detail.leadingAnchor(), 20),
        panel->leadingAnchor().constraintEqualTo(detail.leadingAnchor(), 20),
        panel->trailingAnchor().constraintEqualTo(detail.trailingAnchor(), -20),
    };
    // The note is optional. When given, it shares the heading's line at the right, and the heading
    // must stop 12 points before it.
    if (statisticsNote) {
        layout.push_back(heading->trailingAnchor().constraintLessThanOrEqualTo(statisticsNote->leadingAnchor(), -12));
        layout.push_back(statisticsNote->trailingAnchor().constraintEqualTo(detail.trailingAnchor(), -20));
        layout.push_back(statisticsNote->centerYAnchor().constraintEqualTo(heading->centerYAnchor()));
    }
    // The vertical constraints are stored because setTrafficExpanded swaps them. With logs shown,
    // the graph is 96 high and the panel at least 180; with the gaps of 18 and 7 that takes 301
    // points plus the logs heading.
    trafficDefaultHeightConstraint = traffic->heightAnchor().constraintEqualToConstant(96);
    relatedLogsLabelTopConstraint = logsHeading->topAnchor().constraintEqualTo(traffic->bottomAnchor(), 18);
    relatedLogsPanelTopConstraint = panel->topAnchor().constraintEqualTo(logsHeading->bottomAnchor(), 7);
    relatedLogsPanelBottomConstraint = panel->bottomAnchor().constraintEqualTo(listBottom->bottomAnchor());
    relatedLogsPanelMinimumHeightConstraint = panel->heightAnchor().constraintGreaterThanOrEqualToConstant(180);
    // This one is created but left out of the activated list: pinning the graph to the bottom
    // would conflict with its fixed height of 96.
    trafficExpandedBottomConstraint = traffic->bottomAnchor().constraintEqualTo(listBottom->bottomAnchor());
    layout.insert(layout.end(), {trafficDefaultHeightConstraint, relatedLogsLabelTopConstraint, relatedLogsPanelTopConstraint,
                                 relatedLogsPanelBottomConstraint, relatedLogsPanelMinimumHeightConstraint});
    LayoutConstraint::activate(layout);
}

// Decides whether a connection pane gets the traffic section at all. Null, hosts and any type not
// listed give false, so a new forward type has to be added here.
bool QMSConnectionViewController::showsRelatedLogsForConnection(const QMSConnection::Pointer &connection) const {
    if (!connection) return false;
    switch (connection->type()) {
    case ConnectionTypeLocalForward:
    case ConnectionTypeRemoteForward:
    case ConnectionTypeSOCKSProxy:
    case ConnectionTypeManagedLocalForward:
    case ConnectionTypeManagedRemoteForward:
    case ConnectionTypeManagedSOCKSProxy: return true;
    default: return false;
    }
}

// --- Showing or hiding the logs

void QMSConnectionViewController::toggleTrafficExpandedForConnection(const QMSConnection::Pointer &connection) {
    // Without a live panel there is no traffic section on screen, so neither the stored preference
    // nor the layout changes.
    auto panel = relatedLogsPanel.lock();
    if (!panel) return;
    // A connection must be the one on display. Null stands for the proxy server pane and is
    // accepted only when the logs belong to a named proxy and not to a connection.
    if (connection) {
        if (connection != detailConnection.lock()) return;
    } else if (relatedLogs.isConnectionShown() || relatedLogs.proxyName().empty()) {
        return;
    }
    // This is the new state, not the current one: a visible panel gives true, which is saved for
    // later panes and expands the graph.
    const bool hidden = !panel->isHidden();
    QMSSetRelatedLogsHidden(hidden);
    setTrafficExpanded(hidden);
}

// On a proxy server pane there is no detail connection, so the lock yields null and selects the
// proxy branch of the toggle.
void QMSConnectionViewController::toggleRelatedLogsVisibility(Object *) { toggleTrafficExpandedForConnection(detailConnection.lock()); }

// Switches between the two layouts without touching the saved preference, so it can also apply
// that preference to a new pane. Repeating the same state is harmless.
void QMSConnectionViewController::setTrafficExpanded(bool expanded) {
    auto traffic = trafficMonitorView.lock();
    auto panel = relatedLogsPanel.lock();
    auto label = relatedLogsLabel.lock();
    if (!traffic || !panel || !label) return;
    // The title names what the next click will do, so it is the opposite of the state being set.
    if (auto item = trafficVisibilityMenuItem.lock()) item->setTitle(QMSLocalizedString(expanded ? "Show Logs" : "Hide Logs"));
    traffic->setExpandedDisplay(expanded);
    std::vector<std::shared_ptr<LayoutConstraint>> logsShown;
    // Exactly the constraints that installTrafficSection activates for the logs layout and that
    // must go when the graph expands. A constraint added to one list belongs in the other as well.
    for (auto &c : {trafficDefaultHeightConstraint, relatedLogsLabelTopConstraint, relatedLogsPanelTopConstraint,
                    relatedLogsPanelBottomConstraint, relatedLogsPanelMinimumHeightConstraint})
        if (c) logsShown.push_back(c);
    std::vector<std::shared_ptr<LayoutConstraint>> expandedOnly;
    if (trafficExpandedBottomConstraint) expandedOnly.push_back(trafficExpandedBottomConstraint);
    // Deactivate first, so the two layouts are never active together.
    LayoutConstraint::deactivate(expanded ? logsShown : expandedOnly);
    // Hidden views still take part in Auto Layout, so hiding alone would not free the space; the
    // constraint swap does that.
    label->setHidden(expanded);
    panel->setHidden(expanded);
    LayoutConstraint::activate(expanded ? expandedOnly : logsShown);
}

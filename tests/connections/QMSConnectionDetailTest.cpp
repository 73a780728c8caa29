// The detail area of the connections pane: emptying it, the placeholder, the primary action
// (title, colours, enabled state and spinner over the connection's state, the pending press
// with the real status-menu controller), its width, the forwarding-traffic pause, hiding the
// related logs across connection and proxy server panes, and the connection details.

#include <gtest/gtest.h>

#include <atomic>

#include "connections/QMSConnectionDetailViews.h"
#include "connections/QMSConnectionRowViews.h"
#include "connections/QMSConnectionViewController.h"
#include "model/QMSLog.h"
#include "platform/appkit/Menu.h"
#include "platform/appkit/TextMetrics.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/system/UserNotificationCenter.h"
#include "shell/QMSAppDelegate.h"
#include "support/AppKitDriver.h"
#include "support/TempHome.h"
#include "DetailTestSupport.h"
#include "ViewTestSupport.h"

using namespace appkit;
using foundation::Dictionary;
using foundation::Value;
using namespace detailtest;

namespace {

// --- The primary action

TEST_F(DetailTest, PrimaryButtonFollowsStateReconnectPendingAndUpdatingConfig) {
    auto c = addForward("web");
    load();
    pane->selectConnection(c);
    ASSERT_NE(primary(), nullptr);
    // The bezel colour tells the kind of action: green to connect, orange to retry or cancel a
    // retry, red to disconnect. States without a pressable action have no bezel colour of their
    // own.
    const auto connectColor = Color::sRGB(0.13, 0.51, 0.29), retryColor = Color::sRGB(0.68, 0.35, 0.08),
               disconnectColor = Color::sRGB(0.71, 0.14, 0.10);
    enum Pending { None, Connect, Disconnect };
    // The first three fields are the input and the rest is what the button and spinner must show.
    // A bezel of std::nullopt means that no custom colour is set. Pending outranks the status:
    // Idle with a pending Connect reads "Connecting...", not "Connect".
    struct Case {
        ConnectionStatus status;
        bool reconnecting;
        Pending pending;
        const char *title;
        std::optional<Color> bezel;
        bool enabled, spinning;
    } cases[] = {
        {ConnectionStatusIdle, false, None, "Connect", connectColor, true, false},
        {ConnectionStatusIdle, true, None, "Cancel Retry", retryColor, true, false},
        {ConnectionStatusConnecting, false, None, "Connecting...", std::nullopt, false, true},
        {ConnectionStatusConnected, false, None, "Disconnect", disconnectColor, true, false},
        {ConnectionStatusError, false, None, "Retry", retryColor, true, false},
        {ConnectionStatusError, true, None, "Cancel Retry", retryColor, true, false},
        {ConnectionStatusAuthFailed, false, None, "Connect", connectColor, true, false},
        {ConnectionStatusUnknownHostKey, false, None, "No Actions", std::nullopt, false, false},
        {ConnectionStatusHostKeyChanged, false, None, "No Actions", std::nullopt, false, false},
        {ConnectionStatusInfoReceived, false, None, "No Actions", std::nullopt, false, false},
        {ConnectionStatusIdle, false, Connect, "Connecting...", std::nullopt, false, true},
        {ConnectionStatusConnected, false, Disconnect, "Disconnecting...", std::nullopt, false, true},
        // A pending connect that met an unknown host key no longer sticks as pressable.
        {ConnectionStatusUnknownHostKey, false, Connect, "Connecting...", std::nullopt, false, true},
        {ConnectionStatusConnected | ConnectionStatusUpdatingConfig, false, None, "Disconnect", std::nullopt, false, false},
        {ConnectionStatusInvalid, false, None, "No Actions", std::nullopt, false, false},
    };
    // Connection and pane are reused from row to row, so each pass sets the status, the
    // reconnecting flag and both pending fields. Leaving one out would let the previous row's
    // value leak into the next.
    for (auto &k : cases) {
        SCOPED_TRACE(std::string(k.title) + " status " + std::to_string(k.status) + (k.reconnecting ? " reconnecting" : "") +
                     (k.pending == Connect ? " pending connect" : k.pending == Disconnect ? " pending disconnect" : ""));
        setWord(c, k.status);
        c->setReconnecting(k.reconnecting);
        // The pane holds the pending connection weakly, and an empty pointer means that no press
        // is pending. The separate disconnect flag picks between "Connecting..." and
        // "Disconnecting...".
        pane->pendingPrimaryActionConnection = k.pending == None ? QMSConnection::Pointer() : c;
        pane->pendingPrimaryActionDisconnect = k.pending == Disconnect;
        pane->updatePrimaryActionForConnection(c);
        auto button = primary();
        EXPECT_EQ(button->title(), k.title);
        EXPECT_EQ(button->bezelColor(), k.bezel);
        EXPECT_EQ(button->isEnabled(), k.enabled);
        // A coloured bezel calls for a white title, as for "Retry". Without one the title follows
        // the enabled state, so the disabled "Connecting..." is expected in the disabled text
        // colour.
        Color titleColor = k.bezel ? Color::whiteColor() : k.enabled ? Color::secondaryLabelColor() : Color::disabledControlTextColor();
        EXPECT_EQ(button->attributedTitle().attributesAt(0).foregroundColor, titleColor);
        EXPECT_EQ(button->attributedTitle().attributesAt(0).font, button->font()) << "the button keeps its font";
        auto spinner = pane->detailProgressIndicator.lock();
        EXPECT_EQ(spinner->isAnimating(), k.spinning);
        EXPECT_EQ(spinner->isHidden(), !k.spinning);
        // "Edit..." is disabled while busy or blocked.
        bool blocked = k.status & (ConnectionStatusInvalid | ConnectionStatusUpdatingConfig);
        // Example: Connected with UpdatingConfig does not spin, yet it is blocked, so "Edit..." is
        // disabled along with the primary button. Plain Connected is neither busy nor blocked and
        // can be edited.
        EXPECT_EQ(pane->detailEditButton.lock()->isEnabled(), !k.spinning && !blocked);
    }
}

TEST_F(DetailTest, UpdatingAnotherConnectionOrAClearedPaneChangesNothing) {
    auto c = addForward("web"), other = addForward("db");
    load();
    pane->selectConnection(c);
    setWord(other, ConnectionStatusConnected);
    // The pane shows "web", so an update for "db" must be dropped. Otherwise the button would read
    // "Disconnect" for a connection that is not on view.
    pane->updatePrimaryActionForConnection(other);
    EXPECT_EQ(primary()->title(), "Connect");
    // This strong reference keeps the button alive after the pane drops it, so its title and
    // missing superview can still be checked below.
    auto button = primary();
    pane->clearDetailContainer();
    setWord(c, ConnectionStatusConnected);
    pane->updatePrimaryActionForConnection(c);
    EXPECT_EQ(button->title(), "Connect") << "a cleared pane has no primary button";
    EXPECT_EQ(button->superview(), nullptr);
}

TEST_F(DetailTest, PressingShowsThePendingStateOnceAndTheDeferredCheckRestoresConnect) {
    auto c = addForward("web");
    load();
    pane->selectConnection(c);
    // A scheduled reconnect: the controller's toggle only cancels it and nothing runs.
    c->setReconnecting(true);
    // An idle connection with a reconnect scheduled is offered "Cancel Retry", so the press below
    // starts from that title.
    pane->updatePrimaryActionForConnection(c);
    EXPECT_EQ(primary()->title(), "Cancel Retry");
    primary()->performClick();
    // The pending title appears within the click, before the loop turns, even though the toggle
    // has merely cancelled the reconnect and no start will follow.
    EXPECT_EQ(primary()->title(), "Connecting...");
    EXPECT_FALSE(primary()->isEnabled());
    EXPECT_TRUE(pane->detailProgressIndicator.lock()->isAnimating());
    EXPECT_FALSE(c->isReconnecting()) << "the real controller cancelled the reconnect";
    EXPECT_EQ(runnerOf(c).starts, 0);
    // A second press before the check is ignored.
    pane->toggleSelectedConnection(nullptr);
    EXPECT_EQ(runnerOf(c).starts, 0);
    EXPECT_FALSE(c->isReconnecting());
    // One turn runs the deferred check. It finds the connection still idle, forgets the pending
    // press and brings "Connect" back; without it the button would stay disabled on
    // "Connecting...".
    appkit_test::pumpOnce();
    EXPECT_EQ(pane->pendingPrimaryActionConnection.lock(), nullptr);
    EXPECT_EQ(primary()->title(), "Connect");
    EXPECT_EQ(primary()->bezelColor(), Color::sRGB(0.13, 0.51, 0.29));

    // A real start: a second press while it is pending or connecting starts or stops nothing more.
    const int stops = runnerOf(c).stops;
    // Stops are compared with the count taken just before this press, so whatever the cancelled
    // reconnect did to the counter does not matter here.
    primary()->performClick();
    pane->toggleSelectedConnection(nullptr);
    EXPECT_TRUE(pump([&] { return runnerOf(c).starts == 1; }));
    // By now the runner has started, so this third press meets a connection that is under way. It
    // must neither start it twice nor be taken as a wish to disconnect.
    pane->toggleSelectedConnection(nullptr);
    // The coalesced status refresh (50 ms after the change) sees it connecting.
    EXPECT_TRUE(pump([&] { return pane->pendingPrimaryActionConnection.lock() == nullptr; })) << "the refresh saw it connecting";
    EXPECT_EQ(runnerOf(c).starts, 1);
    EXPECT_EQ(runnerOf(c).stops, stops);
    EXPECT_EQ(primary()->title(), "Connecting...");
}

TEST_F(DetailTest, PressingIgnoresHostsConnectingConnectionsAndNothingSelected) {
    auto c = addForward("web");
    auto host = add("server", ConnectionTypeHost, {{"UUID", "H1"}});
    load();
    // With nothing selected there is no connection to act on, and the action has to return without
    // marking anything as pending.
    pane->toggleSelectedConnection(nullptr);
    pane->selectConnection(host);
    pane->toggleSelectedConnection(nullptr);
    EXPECT_EQ(pane->pendingPrimaryActionConnection.lock(), nullptr);
    pane->selectConnection(c);
    // The status is set directly, with no press before it, so it is the Connecting status and not
    // a pending press that has to stop the toggle.
    setWord(c, ConnectionStatusConnecting);
    pane->toggleSelectedConnection(nullptr);
    EXPECT_EQ(pane->pendingPrimaryActionConnection.lock(), nullptr);
    // Starts and stops are added up, so a single zero shows that the runner was touched in neither
    // direction.
    EXPECT_EQ(runnerOf(c).starts + runnerOf(c).stops, 0);
}

TEST_F(DetailTest, ButtonWidthFromTheWidestLocalisedTitle) {
    // Fake metrics: every title as wide as the table says.
    struct TitleMetrics : FakeTextMetrics {
        double longest = 0, others = 0;
        // "Disconnecting..." gets the width in longest; other texts get others, or the plain fake
        // width while others is 0. The object stays installed while the test changes its fields,
        // so each case takes effect without installing it again.
        double lineWidth(const std::string &text, const Font &font) override {
            return text == "Disconnecting..." ? longest : others ? others : FakeTextMetrics::lineWidth(text, font);
        }
    };
    auto metrics = std::make_shared<TitleMetrics>();
    TextMetrics::install(metrics);
    load();
    struct Case {
        double longest, others, width;
    } cases[] = {{40, 30, 96}, {65.2, 10, 96}, {66.1, 10, 97}, {150.5, 10, 181}, {400, 10, 220}};
    // The expected widths are the widest title plus 30 points, rounded up and held between 96 and
    // 220. So 40 gives 70 and is raised to 96, 65.2 gives 95.2 and rounds to 96, 66.1 gives 96.1
    // and rounds to 97, 150.5 gives 181, and 400 gives 430 and is cut to 220.
    for (auto &k : cases) {
        metrics->longest = k.longest;
        metrics->others = k.others;
        EXPECT_EQ(pane->primaryActionButtonWidth(), k.width) << k.longest;
    }
    // Plain fake metrics: "Disconnecting..." is 16 x 0.6 x 13 = 124.8 points.
    TextMetrics::install(std::make_shared<FakeTextMetrics>());
    // 124.8 plus 30 is 154.8, which rounds up to 155.
    EXPECT_EQ(pane->primaryActionButtonWidth(), 155);
    // The metrics are installed globally, so the fake is taken out again before other tests
    // measure text.
    TextMetrics::install(nullptr);
}

// --- Pausing forwarded traffic

TEST_F(DetailTest, PauseOnlyForConnectedForwardsOnTheInProcessTransport) {
    // Three conditions must hold together: a local, remote or SOCKS forward, a status of exactly
    // Connected, and a runner that reports precise statistics. Each refused row breaks just one of
    // them; Connected with UpdatingConfig, for instance, fails on the status alone.
    struct Case {
        ConnectionType type;
        ConnectionStatus status;
        bool precise, paused;
    } cases[] = {
        {ConnectionTypeLocalForward, ConnectionStatusConnected, true, true},
        {ConnectionTypeRemoteForward, ConnectionStatusConnected, true, true},
        {ConnectionTypeSOCKSProxy, ConnectionStatusConnected, true, true},
        {ConnectionTypeManagedLocalForward, ConnectionStatusConnected, true, false},
        {ConnectionTypeLocalForward, ConnectionStatusConnecting, true, false},
        {ConnectionTypeLocalForward, ConnectionStatusConnected | ConnectionStatusUpdatingConfig, true, false},
        {ConnectionTypeLocalForward, ConnectionStatusConnected, false, false},
    };
    load();
    int i = 0;
    for (auto &k : cases) {
        auto c = add("c" + std::to_string(i++), k.type);
        setWord(c, k.status);
        runnerOf(c).precise = k.precise;
        auto item = MenuItem::make("");
        // The sender carries the connection as its represented object, so the action works on that
        // one although no connection is selected in the pane.
        item->setRepresentedObject(c);
        // Log lines of earlier rows are still there, so only the growth counts: one line for an
        // accepted pause, none for a refused one.
        auto before = logged("forwarding_traffic").size();
        pane->toggleForwardingTrafficPause(item.get());
        EXPECT_EQ(runnerOf(c).paused, k.paused) << c->name();
        EXPECT_EQ(logged("forwarding_traffic").size(), before + (k.paused ? 1 : 0)) << c->name();
    }
}

TEST_F(DetailTest, PauseAndResumeLogOneInfoLineEach) {
    auto c = addForward("web");
    load();
    setWord(c, ConnectionStatusConnected);
    runnerOf(c).precise = true;
    auto item = MenuItem::make("");
    item->setRepresentedObject(c);
    auto before = logged("forwarding_traffic").size();
    // The same action goes both ways: the first call pauses the running traffic, and the second
    // finds it paused and resumes it.
    pane->toggleForwardingTrafficPause(item.get());
    pane->toggleForwardingTrafficPause(item.get());
    auto lines = logged("forwarding_traffic");
    ASSERT_EQ(lines.size(), before + 2);
    EXPECT_EQ(lines[before], c->logContext() + " event=forwarding_traffic_paused");
    EXPECT_EQ(lines[before + 1], c->logContext() + " event=forwarding_traffic_resumed");
    // The text "forwarding_traffic" is part of both event names, so this filter checks the level
    // of the paused and the resumed line alike.
    for (auto &e : QMSRecentLogEntries())
        if (e.string("message").find("forwarding_traffic") != std::string::npos) {
            EXPECT_EQ(e.string("level"), "INFO");
        }
    EXPECT_FALSE(runnerOf(c).paused);
}

// The row buttons send their actions by name; the pane finds the connection through the row.
TEST_F(DetailTest, TheRowButtonsDisconnectAndPauseTheirRowsConnection) {
    auto c = addForward("web");
    load();
    pane->setIndependentGroup(ConnectionTypeLocalForward, true);
    setWord(c, ConnectionStatusConnected);
    // Nothing was started in this test, so the runner is marked as running by hand to match the
    // Connected status.
    runnerOf(c).running = true;
    runnerOf(c).precise = true;
    pane->refreshVisibleConnectionStatuses();
    pane->view()->layoutSubtreeIfNeeded();
    auto outline = pane->outlineViewForConnection(c);
    int row = outline->rowForItem(c);
    // A row below zero would mean that the outline does not list the connection, and the scrolling
    // and cell lookup below need a real row.
    ASSERT_GE(row, 0);
    outline->scrollRowToVisible(row);
    pane->view()->layoutSubtreeIfNeeded();
    // Passing false asks for a cell that already exists and does not create one. That is why the
    // row is scrolled into view and laid out first.
    auto cell = std::dynamic_pointer_cast<QMSConnectionCellView>(outline->viewAtColumn(0, row, false));
    ASSERT_TRUE(cell);
    auto before = logged("forwarding_traffic_paused").size();
    // The button is passed as the sender because the pane works its way from it to the row and so
    // to the connection; nothing is selected here.
    pane->tryToPerform("toggleForwardingTrafficPause:", cell->trafficPauseButton.get());
    EXPECT_TRUE(runnerOf(c).paused);
    EXPECT_EQ(logged("forwarding_traffic_paused").size(), before + 1);

    // Not while an editor is open, nor for a connection that is still connecting.
    editing->active = true;
    // The connection is still Connected at this point, so the open editor is the only reason to
    // refuse. The check for zero stops further down covers this press and the one made while
    // connecting.
    pane->tryToPerform("disconnectConnectionFromRow:", cell->disconnectButton.get());
    editing->active = false;
    setWord(c, ConnectionStatusConnecting);
    pane->tryToPerform("disconnectConnectionFromRow:", cell->disconnectButton.get());
    EXPECT_EQ(runnerOf(c).stops, 0);
    setWord(c, ConnectionStatusConnected);
    pane->tryToPerform("disconnectConnectionFromRow:", cell->disconnectButton.get());
    EXPECT_EQ(runnerOf(c).stops, 1) << "the controller stopped it";
}

// --- Showing or hiding the related logs

TEST_F(DetailTest, DoubleClickingTheTrafficViewHidesTheLogsOfLaterConnectionAndProxyPanes) {
    auto c = addForward("web"), other = addForward("db");
    load();
    pane->selectConnection(c);
    // The view is held strongly so that its stop count can still be read after the pane has moved
    // on to another connection.
    auto traffic = pane->trafficMonitorView.lock();
    ASSERT_TRUE(traffic);
    EXPECT_TRUE(logsShown());
    EXPECT_EQ(pane->trafficVisibilityMenuItem.lock()->title(), "Hide Logs");
    // The handler is called directly in place of a mouse event. One call has to do three things
    // together: store the choice in the defaults, hide the logs and expand the traffic view.
    traffic->doubleClickHandler();
    EXPECT_TRUE(foundation::UserDefaults::standard().boolean("QMSRelatedLogsHidden"));
    EXPECT_TRUE(logsHidden());
    EXPECT_TRUE(traffic->expandedDisplay());
    EXPECT_EQ(pane->trafficVisibilityMenuItem.lock()->title(), "Show Logs");

    // The next connection and the next proxy server open with the logs hidden.
    pane->selectConnection(other);
    EXPECT_EQ(traffic->stopMonitoringCalls(), 1) << "the old pane's monitor stopped once";
    EXPECT_TRUE(logsHidden());
    pane->showManualProxyDetails(Dictionary{{"id", "P1"}, {"name", "office"}, {"host", "10.0.0.1"}, {"type", "SOCKS5"}});
    EXPECT_TRUE(logsHidden());
    EXPECT_EQ(pane->trafficMonitorView.lock()->proxyIdentifier(), "P1");
    // The proxy pane's double click shows them again, for connections too.
    pane->trafficMonitorView.lock()->doubleClickHandler();
    EXPECT_TRUE(logsShown());
    EXPECT_FALSE(foundation::UserDefaults::standard().boolean("QMSRelatedLogsHidden"));
    pane->selectConnection(c);
    EXPECT_TRUE(logsShown());
    // The menu item goes the same way, and so does the related-logs panel's own "Hide Logs".
    auto panelMenu = pane->detailLogTableView.lock()->menu();
    ASSERT_TRUE(panelMenu);
    EXPECT_FALSE(pane->createRelatedRuleMenuItem.lock()->isEnabled());
    // The panel's item hides the logs, and the traffic menu's item then shows and hides them
    // again, so both menus must act on the same stored state.
    panelMenu->itemWithTitle("Hide Logs")->performAction();
    EXPECT_TRUE(logsHidden());
    pane->trafficVisibilityMenuItem.lock()->performAction();
    EXPECT_TRUE(logsShown());
    pane->trafficVisibilityMenuItem.lock()->performAction();
    EXPECT_TRUE(logsHidden());
    window->layoutIfNeeded();
    // Converting to nullptr gives window coordinates, which makes views with different parents
    // comparable. The window is laid out first, since the frames would otherwise date from before
    // the logs were hidden.
    auto listBottom = pane->scrollView->convertRectTo(pane->scrollView->bounds(), nullptr);
    auto trafficFrame = pane->trafficMonitorView.lock()->convertRectTo(pane->trafficMonitorView.lock()->bounds(), nullptr);
    EXPECT_EQ(trafficFrame.minY(), listBottom.minY()) << "the traffic view reaches the bottom of the list area";
}

TEST_F(DetailTest, AStaleDoubleClickOrOneWithoutAShownProxyDoesNothing) {
    auto c = addForward("web"), other = addForward("db");
    load();
    pane->selectConnection(c);
    // A double click can arrive after the selection has moved on, so the action compares its
    // connection with the one on view. Here "db" is not shown, and the null call stands for a
    // click with no connection.
    pane->toggleTrafficExpandedForConnection(other);
    pane->toggleTrafficExpandedForConnection(nullptr);
    EXPECT_TRUE(logsShown());
    // The raw object is read because a boolean would be false for a missing key too. This way the
    // test proves that nothing was stored.
    EXPECT_FALSE(foundation::UserDefaults::standard().object("QMSRelatedLogsHidden"));
}

// --- Emptying the area and the placeholder

TEST_F(DetailTest, ClearingKeepsTheConsolePaneAndHelpPagesAndForgetsTheRest) {
    auto c = addForward("web");
    load();
    // The console and the help page are put into the container by hand, as children that clearing
    // has to spare. The flags below start with values other than their cleared ones, so that the
    // reset can be seen.
    auto console = View::make();
    pane->embeddedConsolePane = console;
    pane->detailContainer->addSubview(console);
    auto help = std::make_shared<WebView>();
    pane->forwardingHelpWebView = help;
    pane->detailContainer->addSubview(help);
    pane->forwardingHelpVisible = true;
    pane->forwardingHelpType = 1;
    pane->groupPaneVisible = true;
    pane->selectConnection(c);
    auto traffic = pane->trafficMonitorView.lock();
    EXPECT_TRUE(console->isHidden());
    EXPECT_EQ(console->superview(), pane->detailContainer);
    EXPECT_EQ(help->superview(), pane->detailContainer);
    EXPECT_FALSE(pane->forwardingHelpVisible);
    // The largest long marks that no help type is shown. The test set 1 before, so a leftover
    // value would be noticed.
    EXPECT_EQ(pane->forwardingHelpType, std::numeric_limits<long>::max());
    EXPECT_FALSE(pane->groupPaneVisible);
    pane->clearDetailContainer();
    EXPECT_EQ(traffic->stopMonitoringCalls(), 1);
    // The two that remain are the console and the help page; the views built for the selected
    // connection are gone.
    EXPECT_EQ(pane->detailContainer->subviews().size(), 2u);
    // The pointers are joined with "or", so a single one that survived the clearing is enough to
    // fail the check.
    EXPECT_FALSE(pane->detailConnection.lock() || pane->detailPrimaryButton.lock() || pane->relatedLogsPanel.lock() ||
                 pane->trafficMonitorView.lock() || pane->detailLogTableView.lock());
    EXPECT_FALSE(pane->trafficExpandedBottomConstraint || pane->relatedLogsPanelBottomConstraint);
    // A pane that goes away stops the monitor of the details it shows, once.
    pane->selectConnection(c);
    auto shown = pane->trafficMonitorView.lock();
    // Teardown runs twice on purpose: the second call finds nothing left to stop, and the count
    // has to stay at one.
    pane->teardown();
    pane->teardown();
    EXPECT_EQ(shown->stopMonitoringCalls(), 1);
}

TEST_F(DetailTest, NothingSelectedShowsThePlaceholderUnlessAnEditorIsOpen) {
    auto c = addForward("web");
    load();
    pane->selectConnection(nullptr);
    EXPECT_TRUE(findLabel("No Item Selected"));
    EXPECT_TRUE(findView("detailSeparator"));
    pane->selectConnection(c);
    EXPECT_FALSE(findLabel("No Item Selected"));
    editing->active = true;
    // While an editor is open, both ways to the empty state must leave the area alone, or the pane
    // being edited would vanish from under the user.
    pane->showEmptyConnectionDetails();
    pane->showConnectionDetails(nullptr);
    EXPECT_TRUE(findLabel("web")) << "the editor's pane stays";
    editing->active = false;
    // With a console tab open, selecting nothing leads to the console pane instead of the
    // placeholder. The count is one because the earlier empty selections were made while there
    // were no tabs or an editor was open.
    consoles->tabs = 1;
    pane->showConnectionDetails(nullptr);
    EXPECT_EQ(consoles->paneShown, 1);
}

// --- Connection details

TEST_F(DetailTest, ConnectionDetailsRowsMenuAndStatisticsNote) {
    // Each connection covers one variant. "linked" has no user name of its own and must show the
    // preset's "hostuser", "plain" has custom SSH options, "office" is managed and "x" is an X11
    // connection without traffic or logs.
    auto preset = add("gateway", ConnectionTypeHost, {{"UUID", "H1"}, {"sshUsername", "hostuser"}});
    auto linked = add("linked", ConnectionTypeLocalForward, {{"hostProfileUUID", "H1"}, {"localBindPort", 8080}});
    auto plain = add("plain", ConnectionTypeRemoteForward, {{"sshUsername", "bob"}, {"addSSHOptions", true}});
    auto managed = add("office", ConnectionTypeManagedLocalForward, {{"sshUsername", "carol"}});
    auto x11 = add("x", ConnectionTypeX11, {{"sshUsername", "dave"}});
    load();
    window->layoutIfNeeded();

    pane->selectConnection(linked);
    window->layoutIfNeeded();
    auto presetRow = findLabel("Preset Host: gateway");
    auto userRow = findLabel("SSH Username: hostuser");
    ASSERT_TRUE(presetRow && userRow);
    // Y grows upwards here, so the lower row has the smaller value: take the preset row's bottom
    // edge, go down 8, then down by the user row's own height to reach its bottom edge.
    EXPECT_EQ(userRow->frame().minY() , presetRow->frame().minY() - 8 - userRow->frame().height()) << "8 below the preset row";
    auto note = std::dynamic_pointer_cast<TextField>(findView("detailStatisticsNote"));
    ASSERT_TRUE(note);
    EXPECT_EQ(note->stringValue(), "Precise statistics") << "it would run on the in-process transport";
    EXPECT_EQ(note->textColor(), Color::tertiaryLabelColor());
    EXPECT_EQ(note->toolTip(), "Traffic shows forwarded payload bytes and excludes SSH protocol overhead.");
    auto titles = actionTitles();
    EXPECT_EQ(titles, (std::vector<std::string>{"", "Duplicate", "Copy One-Hour Share", "", "Delete..."}));
    // Saved with custom options and started again: the OpenSSH client runs it from then on.
    linked->setConfigForKey("addSSHOptions", true);
    linked->setStatus(ConnectionStatusConnecting);
    linked->queueStatusUpdate(ConnectionStatusConnecting);
    // The note fetched earlier is checked again without a new selection, so the status update has
    // to change the text and colour of the view already on screen.
    EXPECT_TRUE(pump([&] { return note->stringValue() == "Estimated statistics"; })) << note->stringValue();
    EXPECT_EQ(note->textColor(), Color::systemOrangeColor());
    linked->setConfigForKey("addSSHOptions", false);

    pane->selectConnection(plain);
    EXPECT_FALSE(findLabel("Preset Host: "));
    note = std::dynamic_pointer_cast<TextField>(findView("detailStatisticsNote"));
    EXPECT_EQ(note->stringValue(), "Estimated statistics");
    EXPECT_EQ(note->textColor(), Color::systemOrangeColor());
    // Searching backwards from position 0 can only match at the start, so this checks how the
    // tooltip begins and leaves the rest of its wording free.
    EXPECT_EQ(note->toolTip().rfind("This connection uses OpenSSH compatibility mode because custom SSH options", 0), 0u);

    pane->selectConnection(managed);
    EXPECT_EQ(actionTitles(), (std::vector<std::string>{"", "Copy One-Hour Share", "", "Delete..."})) << "no Duplicate for managed connections";
    EXPECT_TRUE(pane->trafficMonitorView.lock());

    pane->selectConnection(x11);
    EXPECT_TRUE(findLabel("SSH Username: dave"));
    EXPECT_FALSE(pane->trafficMonitorView.lock());
    EXPECT_FALSE(pane->relatedLogsPanel.lock());
    EXPECT_FALSE(pane->detailLogTableView.lock());
    EXPECT_FALSE(pane->relatedLogs.isItemShown()) << "no related logs are looked for without a panel";
    appkit_test::pumpOnce();
}

TEST_F(DetailTest, ALongNameIsCutAndNeverOverflowsTheHeader) {
    // 300 wide letters are far more than the header can hold, so the title has to give way and not
    // the spinner or the buttons.
    auto c = add(std::string(300, 'w'), ConnectionTypeLocalForward);
    load();
    pane->selectConnection(c);
    window->layoutIfNeeded();
    auto title = std::dynamic_pointer_cast<TextField>(findView("detailTitle"));
    ASSERT_TRUE(title);
    auto spinner = pane->detailProgressIndicator.lock();
    // The title must end at least 20 points before the spinner, whose place counts even while it
    // is hidden.
    EXPECT_LE(title->frame().maxX(), spinner->frame().minX() - 20);
    EXPECT_GE(primary()->frame().width(), 96);
    // The actions button keeps a margin of 20 points to the right edge; the extra 0.5 allows for
    // rounding in the layout.
    EXPECT_LE(findView("detailActionsButton")->frame().maxX(), pane->detailContainer->bounds().width() - 20 + 0.5);
}

TEST_F(DetailTest, HostPresetsAndSystemHostsGoToTheirOwnPanes) {
    auto host = add("server", ConnectionTypeHost, {{"UUID", "H1"}});
    auto system = add("alias", ConnectionTypeHost, {{"UUID", "system-ssh-1"}, {"systemSSHSourceFile", "/x/config"}});
    load();
    pane->selectConnection(host);
    EXPECT_TRUE(findLabel("Host"));
    EXPECT_EQ(pane->detailConnection.lock(), host);
    // A host preset is stored as the shown connection like any other, but it cannot be connected,
    // so its pane has no primary button.
    EXPECT_FALSE(pane->detailPrimaryButton.lock());
    // The list is emptied first so that the comparison below sees only what selecting the system
    // host adds: exactly one entry.
    pane->systemHostsShown.clear();
    pane->selectConnection(system);
    EXPECT_EQ(pane->systemHostsShown, std::vector<QMSConnection::Pointer>{system});
}

}  // namespace

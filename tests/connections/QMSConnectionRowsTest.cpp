// The section lists' rows: connection cells over state, type, pause, managed and registration
// (read from the cells the lists made), host rows with their test result, system host tool tips,
// and the status icon inset under the folders' triangles.

#include <gtest/gtest.h>

#include "connections/QMSConnectionViewController.h"
#include "platform/appkit/Image.h"
#include "platform/appkit/TableView.h"
#include "platform/appkit/accessibility/AccessibleTree.h"
#include "shell/QMSPopoverMessages.h"
#include "support/AppKitDriver.h"
#include "support/TempHome.h"
#include "ViewTestSupport.h"

using namespace appkit;
using foundation::Array;
using foundation::Dictionary;
using foundation::Value;

namespace {

// A runner whose forwarding can be paused.
class PausableRunner : public QMSIdleConnectionRunner {
public:
    // Set by a test before the list is loaded, so that the first cell made for the connection
    // already sees it.
    bool paused = false;
    bool isForwardingTrafficPaused() const override { return paused; }
};

// Registration is a plain flag here. Observers are not kept and get a null token, so changing the
// flag tells nobody: a test has to refresh the rows itself afterwards.
class FixedManager : public QMSConnectionManagerInterface {
public:
    bool registered = false;
    bool isRegistered() const override { return registered; }
    std::shared_ptr<void> observeRegistered(std::function<void(bool)>) override { return nullptr; }
};

// Answers with its own address as the proxy service object, so the pane under test depends on no
// object from outside the test.
class RowsPane : public QMSConnectionViewController {
public:
    const void *proxyServiceObject() const override { return this; }
};

using viewtest::section;

class RowsTest : public ::testing::Test {
protected:
    // The factory has to be in place before a test asks a connection for its runner, because the
    // tests cast that runner to PausableRunner without a check.
    void SetUp() override {
        QMSConnectionRunner::setFactory([](const std::shared_ptr<QMSConnection> &) { return std::make_shared<PausableRunner>(); });
    }
    // The pane goes first, while the window and the factory still exist; resetting the factory
    // keeps these runners from reaching other tests.
    void TearDown() override {
        pane.reset();
        window.reset();
        QMSConnectionRunner::setFactory(nullptr);
    }
    // Links the sections both ways, parent and children, before the pane sees the root. The
    // manager and the expansion rule are set before the contents for the same reason: the rows are
    // built from them.
    void load(std::vector<QMSConnection::Pointer> sections) {
        root = QMSConnections::init();
        for (auto &s : sections) s->setParent(root);
        root->setChildren(sections);
        pane = QMSConnectionViewController::make<RowsPane>();
        pane->connectionManager = manager;
        // Lets several sections stay open together. The tests read cells from all of them, and a
        // closed section would have none to read.
        pane->exclusiveGroupExpansion = false;
        pane->setRootContents(root);
        window = Window::make({0, 0, 900, 600});
        pane->setPrefsWindow(window);
        window->setContentView(pane->view());
        window->makeKeyAndOrderFront();
        // Opens each section by its type; the layout pass after the loop then gives the lists
        // their geometry.
        for (auto &s : sections) pane->setIndependentGroup(QMSListSectionType(s), true);
        pane->view()->layoutSubtreeIfNeeded();
    }
    // Finds the cell that the list itself made for a connection. The last argument of
    // viewAtColumn() asks it not to create one, so the row is first scrolled into view and laid
    // out. Returns null when no list holds the item or when the cell is of another class.
    std::shared_ptr<QMSConnectionCellView> cellOf(const QMSConnection::Pointer &item) {
        auto outline = pane->outlineViewForConnection(item);
        if (!outline) return nullptr;
        int row = outline->rowForItem(item);
        outline->scrollRowToVisible(row);
        pane->view()->layoutSubtreeIfNeeded();
        return std::dynamic_pointer_cast<QMSConnectionCellView>(outline->viewAtColumn(0, row, false));
    }

    // The temporary home comes before the AppKit scope and the pane, so it outlives whatever they
    // read or write while they are torn down.
    testsupport::TempHome home;
    appkit_test::AppKitScope scope;
    std::shared_ptr<FixedManager> manager = std::make_shared<FixedManager>();
    QMSConnections::Pointer root;
    std::shared_ptr<RowsPane> pane;
    std::shared_ptr<Window> window;
};

// Builds one connection per table row, loads them all into one pane, and compares each cell with
// its row of the table.
TEST_F(RowsTest, ConnectionCellsShowStateBadgeBusyButtonsAndManagedMarker) {
    struct Case {
        const char *name;
        ConnectionType type;
        // A word of bits: a state, with flags such as a sync failure or a config update or-ed onto
        // it. Several cases differ from a neighbour by one flag, which shows what that flag alone
        // changes.
        ConnectionStatus status;
        bool paused;
        // An empty badge means that the badge button is hidden. With both an error and a sync
        // failure the error wins: "failed twice" expects "!", not "i".
        std::string icon, toolTip, badge;
        // Shown and enabled are separate. A paused connection hides its disconnect button but
        // leaves it enabled, while an updating one shows it disabled next to the busy indicator.
        bool busy, disconnectShown, disconnectEnabled, pauseShown;
        // The badge normally ends 12 points from the edge. It moves in by another 30, to -42, when
        // the pause button is shown or when a visible badge has to share the row with the
        // disconnect button. "sync warning" has a badge but no button and stays at -12.
        double infoTrailing;
    } cases[] = {
        {"idle", 1, ConnectionStatusIdle, false, "NSStatusNone", "", "", false, false, false, false, -12},
        {"up", 1, ConnectionStatusConnected, false, "NSStatusAvailable", "", "", false, true, true, false, -12},
        {"paused", 2, ConnectionStatusConnected, true, "NSStatusPartiallyAvailable",
         "Forwarding traffic is blocked. Click the icon to resume.", "", false, false, true, true, -42},
        {"socks paused", 3, ConnectionStatusConnected, true, "NSStatusPartiallyAvailable", "SOCKS traffic is blocked. Click the icon to resume.",
         "", false, false, true, true, -42},
        {"failed", 1, ConnectionStatusError, false, "NSStatusUnavailable", "", "!", false, false, false, false, -12},
        {"failed twice", 1, ConnectionStatusError | ConnectionStatusSyncFailure, false, "NSStatusUnavailable", "", "!", false, false, false, false,
         -12},
        {"up with warning", 1, ConnectionStatusConnected | ConnectionStatusSyncFailure, false, "NSStatusAvailable", "", "i", false, true, true,
         false, -42},
        {"sync warning", 1, ConnectionStatusIdle | ConnectionStatusSyncFailure, false, "NSStatusNone", "", "i", false, false, false, false, -12},
        {"updating", 1, ConnectionStatusConnected | ConnectionStatusUpdatingConfig, false, "NSStatusAvailable", "", "", true, true, false, false,
         -12},
        // The Invalid bit is part of the state: no longer connected.
        {"invalid", 1, ConnectionStatusConnected | ConnectionStatusInvalid, false, "NSStopProgressTemplate", "", "", false, false, false, false, -12},
        {"unknown bits", 1, ConnectionStatusIdle | 0x1000000, false, "NSStatusNone", "", "", false, false, false, false, -12},
        {"managed", 9, ConnectionStatusIdle, false, "NSStatusNone", "", "", false, false, false, false, -12},
    };
    // A section holds connections of one type, so the records are grouped by type for loading. The
    // flat list keeps the order of the table, so index i finds both the case and its record.
    std::map<ConnectionType, std::vector<QMSConnection::Pointer>> byType;
    std::vector<QMSConnection::Pointer> records;
    for (auto &k : cases) {
        auto record = viewtest::connection(k.name, k.type, {{"UUID", std::string(k.name)}});
        record->connectionStatus()->setCurrentStatus(k.status);
        // All records get both messages, even the idle ones. A badge that followed the text
        // instead of the status bits would therefore show up in the wrong rows.
        record->setStatusForKey(ConnectionStatusKey::message, "refused\nby peer");
        record->setStatusForKey(ConnectionStatusKey::syncMessage, "stale");
        // The cast relies on the factory installed in SetUp().
        std::static_pointer_cast<PausableRunner>(record->connectionProcess())->paused = k.paused;
        byType[k.type].push_back(record);
        records.push_back(record);
    }
    std::vector<QMSConnection::Pointer> sections;
    // The map is ordered, so the sections come out by ascending type: S1, S2, S3, S9.
    for (auto &[type, items] : byType) sections.push_back(section("S" + std::to_string(type), type, items));
    load(sections);
    for (size_t i = 0; i < std::size(cases); ++i) {
        auto &k = cases[i];
        SCOPED_TRACE(k.name);
        auto cell = cellOf(records[i]);
        ASSERT_TRUE(cell);
        ASSERT_TRUE(cell->statusLight->image());
        EXPECT_EQ(cell->statusLight->image()->name(), k.icon);
        EXPECT_EQ(cell->statusLight->toolTip(), k.toolTip);
        auto badge = std::dynamic_pointer_cast<QMSPopoverButton>(cell->infoPopupButton);
        EXPECT_EQ(badge->isHidden(), k.badge.empty());
        if (!k.badge.empty()) {
            EXPECT_EQ(badge->title(), k.badge);
            EXPECT_EQ(badge->badgeFillColor(), k.badge == "!" ? Color::systemRedColor() : Color::system(SystemColor::Blue));
            // The popover keeps the message whole, line break included, behind a prefix that
            // depends on the kind of badge.
            EXPECT_EQ(badge->popoverMessage(), k.badge == "!" ? "Error: refused\nby peer" : "Warning: stale");
            // The badge carries its connection along. any_cast throws if something else was
            // stored, which also fails the test.
            EXPECT_EQ(std::any_cast<QMSConnection::Pointer>(badge->associatedObject()), records[i]);
        }
        EXPECT_EQ(cell->busyIndicator->isHidden(), !k.busy);
        // Hiding is not enough: an indicator left spinning while hidden would fail here.
        EXPECT_EQ(cell->busyIndicator->isAnimating(), k.busy);
        EXPECT_EQ(cell->disconnectButton->isHidden(), !k.disconnectShown);
        EXPECT_EQ(cell->disconnectButton->isEnabled(), k.disconnectEnabled);
        EXPECT_EQ(cell->trafficPauseButton->isHidden(), !k.pauseShown);
        if (k.pauseShown) {
            EXPECT_EQ(cell->trafficPauseButton->toolTip(), k.toolTip);
        }
        EXPECT_EQ(cell->infoTrailingConstraint->constant(), k.infoTrailing);
    }

    // The managed marker: superscript, in the accent colour only while registered.
    auto managed = records.back();
    // Looks the cell up again on each call, because a refresh may have replaced it. The last
    // character lies inside the MANAGED suffix, so its attributes are the marker's and not the
    // name's.
    auto marker = [&] {
        auto text = cellOf(managed)->connectionName->attributedStringValue();
        EXPECT_EQ(text.string(), "managed MANAGED");
        return text.attributesAt(text.string().size() - 1);
    };
    EXPECT_EQ(marker().superscript, 1);
    EXPECT_EQ(marker().foregroundColor, Color::secondaryLabelColor());
    manager->registered = true;
    // FixedManager notifies nobody, so the new flag reaches the cell only through this refresh.
    pane->refreshVisibleConnectionStatuses();
    EXPECT_EQ(marker().foregroundColor, Color::controlAccentColor());
}

// A screen reader hears each row's state: the status light is named by it (so the row's name says
// it), and the error badge by its message rather than its "!".
TEST_F(RowsTest, ARowSaysItsConnectionsStateToAScreenReader) {
    // The state is what the status light is called; the badge text is empty where no badge is
    // expected. The "stale" case keeps the state "Connected" and leaves the sync warning to the
    // badge.
    struct Case {
        const char *name;
        ConnectionStatus status;
        std::string state, badge;
    } cases[] = {
        {"idle", ConnectionStatusIdle, "Disconnected", ""},
        {"dialing", ConnectionStatusConnecting, "Connecting...", ""},
        {"up", ConnectionStatusConnected, "Connected", ""},
        {"failed", ConnectionStatusError, "Connection Error", "Error: refused"},
        {"stale", ConnectionStatusConnected | ConnectionStatusSyncFailure, "Connected", "Warning: stale"},
    };
    std::vector<QMSConnection::Pointer> records;
    for (auto &k : cases) {
        auto record = viewtest::connection(k.name, 1, {{"UUID", std::string(k.name)}});
        record->connectionStatus()->setCurrentStatus(k.status);
        record->setStatusForKey(ConnectionStatusKey::message, "refused");
        record->setStatusForKey(ConnectionStatusKey::syncMessage, "stale");
        records.push_back(record);
    }
    load({section("Local", 1, records)});
    for (size_t i = 0; i < std::size(cases); ++i) {
        auto &k = cases[i];
        SCOPED_TRACE(k.name);
        auto cell = cellOf(records[i]);
        ASSERT_TRUE(cell);
        EXPECT_EQ(accessibility::nameOf(cell->statusLight), k.state);
        // The row view belongs to the table, not to the cell, so it is found by walking up from
        // the cell.
        auto row = cell->enclosing<TableRowView>();
        ASSERT_TRUE(row);
        const std::string rowName = accessibility::nameOf(row);
        // Searches instead of comparing, since the row's name joins the connection's name with its
        // state and may hold further text.
        EXPECT_NE(rowName.find(k.name), std::string::npos) << rowName;
        EXPECT_NE(rowName.find(k.state), std::string::npos) << rowName;
        if (!k.badge.empty()) {
            // The button's visible title is "!" or "i"; the spoken name has to be the full
            // message, and the role must still tell that it can be pressed.
            EXPECT_EQ(accessibility::nameOf(cell->infoPopupButton), k.badge);
            EXPECT_EQ(accessibility::roleOf(cell->infoPopupButton), accessibility::Role::PushButton);
        }
    }
}

// Checks the second line, the tool tip and the light's tint of host rows, then repeats the tool
// tip checks for a host that comes from an ssh_config file.
TEST_F(RowsTest, HostRowsShowAddressUserAndTestResultAndSystemHostsTheirSource) {
    const double when = 1700000000;
    struct Case {
        const char *name;
        // The port may be a number or a string, and defaults to 22 when absent. A missing server
        // leaves the part before the colon empty, and a user name is appended after a dot.
        Dictionary config;
        std::string subtitle, toolTip;
        // Green or red needs both a result and its time. The "no time" case has a successful
        // result alone and must look like a host that was never tested.
        std::optional<Color> tint;
    } cases[] = {
        {"plain", {{"sshServer", "example.org"}}, "example.org:22", "", Color::secondaryLabelColor()},
        {"user", {{"sshServer", "example.org"}, {"sshPort", std::int64_t(2222)}, {"sshUsername", "ann"}}, "example.org:2222 · ann", "",
         Color::secondaryLabelColor()},
        {"no server", {{"sshPort", "23"}}, ":23", "", Color::secondaryLabelColor()},
        {"tested", {{"hostLastTestResult", "success"}, {"hostLastTestTime", when}}, ":22", "Last SSH test succeeded: ", Color::systemGreenColor()},
        {"failed", {{"hostLastTestResult", "failure"}, {"hostLastTestTime", when}}, ":22", "Last SSH test failed: ", Color::systemRedColor()},
        {"no time", {{"hostLastTestResult", "success"}}, ":22", "", Color::secondaryLabelColor()},
    };
    std::vector<QMSConnection::Pointer> hosts;
    for (auto &k : cases) {
        // Works on a copy, so that the UUID does not end up in the table. The case name serves as
        // UUID, which keeps the hosts distinct.
        Dictionary config = k.config;
        config.set("UUID", std::string(k.name));
        hosts.push_back(viewtest::connection(k.name, ConnectionTypeHost, config));
    }
    load({section("Hosts", 10, hosts)});
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        auto cell = cellOf(hosts[i]);
        ASSERT_TRUE(cell);
        EXPECT_EQ(cell->serverName->stringValue(), cases[i].subtitle);
        EXPECT_EQ(cell->serverName->toolTip(), cases[i].subtitle);
        // Compares just the beginning, which leaves the text after the prefix open. An empty
        // expected text would match anything this way, so the next check requires that both are
        // empty or neither is.
        EXPECT_EQ(cell->statusLight->toolTip().substr(0, cases[i].toolTip.size()), cases[i].toolTip);
        EXPECT_EQ(cell->statusLight->toolTip().empty(), cases[i].toolTip.empty());
        EXPECT_EQ(cell->statusLight->contentTintColor(), cases[i].tint);
        EXPECT_TRUE(cell->disconnectButton->isHidden());
    }

    // A host of the user's ssh_config names its source everywhere.
    auto system = viewtest::connection("alias", ConnectionTypeHost,
                                       {{"UUID", "system-ssh-1"}, {"systemSSHSourceFile", "/home/u/.ssh/config"}, {"systemSSHSourceLine", std::int64_t(12)}});
    // The folder for system hosts is filled by hand. Its child and parent links are both set, then
    // the list is reloaded and the folder expanded, since a host inside a closed folder has no row
    // and so no cell.
    pane->systemSSHFolder->setChildren({system});
    system->setParent(pane->systemSSHFolder);
    auto hostsList = pane->groupOutlineViews->at(10);
    hostsList->reloadData();
    hostsList->expandItem(pane->systemSSHFolder);
    pane->view()->layoutSubtreeIfNeeded();
    auto cell = cellOf(system);
    ASSERT_TRUE(cell);
    // File and line are joined by a colon, and the same text has to appear on the address, the
    // name and the status light.
    EXPECT_EQ(cell->serverName->toolTip(), "Source: /home/u/.ssh/config:12");
    EXPECT_EQ(cell->connectionName->toolTip(), "Source: /home/u/.ssh/config:12");
    EXPECT_EQ(cell->statusLight->toolTip(), "Source: /home/u/.ssh/config:12");
    // The light is also read out by its source, so a screen reader gets what the tool tip shows.
    EXPECT_EQ(cell->statusLight->accessibilityLabel(), "Source: /home/u/.ssh/config:12");
}

// Compares the pane's inset with one worked out from the lists' own geometry, for four positions:
// inside a folder, beside a folder, in a section without folders, and not listed at all.
TEST_F(RowsTest, IconsLineUpUnderTheHostsSectionsLocalSSHConfigTriangle) {
    auto a = viewtest::connection("a", ConnectionTypeLocalForward, {{"UUID", "A"}});
    auto b = viewtest::connection("b", ConnectionTypeLocalForward, {{"UUID", "B"}});
    auto h = viewtest::connection("h", ConnectionTypeHost, {{"UUID", "H"}});
    auto r = viewtest::connection("r", ConnectionTypeRemoteForward, {{"UUID", "R"}});
    // b goes into folder F and a stays at the top level, so one list provides both the nested and
    // the top-level case.
    Array layout{Dictionary{{"kind", "folder"}, {"id", "F"}, {"name", "F"}, {"children", Array{"B"}}},
                 Dictionary{{"kind", "connection"}, {"id", "A"}}};
    load({section("Local", 1, {a, b}, layout), section("Remote", 2, {r}), section("Hosts", 10, {h})});
    auto local = pane->groupOutlineViews->at(1), remote = pane->groupOutlineViews->at(2), hosts = pane->groupOutlineViews->at(10);
    auto folder = pane->listFoldersByID.at("F");
    // b has a row, and with it a cell frame to measure, only while its folder is open.
    local->expandItem(folder);
    pane->view()->layoutSubtreeIfNeeded();

    // A leaf in a folder lines up with its folder's own triangle, 16 points in.
    Rect triangle = local->frameOfOutlineCellAtRow(local->rowForItem(folder));
    // Starts at the triangle's centre, goes 16 points in for the nesting and 8 back, then
    // subtracts the cell's own start, because the inset counts from there. With a triangle from 4
    // to 16 and a cell starting at 12, this is 16 + 4 + 6 - 8 - 12 = 6.
    double expected = 16 + triangle.minX() + triangle.width() / 2 - 8 - local->frameOfCellAtColumn(0, local->rowForItem(b)).minX();
    // An inset never falls below 4 points, however far left the triangle lies.
    EXPECT_DOUBLE_EQ(pane->iconLeadingInsetForItem(b, *local), std::max(4.0, expected));
    // A top-level leaf beside a folder lines up under that folder's triangle.
    expected = triangle.minX() + triangle.width() / 2 - 8 - local->frameOfCellAtColumn(0, local->rowForItem(a)).minX();
    EXPECT_DOUBLE_EQ(pane->iconLeadingInsetForItem(a, *local), std::max(4.0, expected));
    // Without a folder in its section: the hosts section's "Local SSH Config" triangle.
    Rect system = hosts->frameOfOutlineCellAtRow(hosts->rowForItem(pane->systemSSHFolder));
    // An empty rectangle would mean that the folder has no triangle, and the sum below would prove
    // nothing.
    ASSERT_FALSE(system.isEmpty());
    // The triangle is in another list than the row. Adding one list's column start and subtracting
    // the other's carries its position over before the cell's start is taken off.
    expected = system.minX() + system.width() / 2 + remote->rectOfColumn(0).minX() - hosts->rectOfColumn(0).minX() - 8 -
               remote->frameOfCellAtColumn(0, remote->rowForItem(r)).minX();
    EXPECT_DOUBLE_EQ(pane->iconLeadingInsetForItem(r, *remote), std::max(4.0, expected));
    EXPECT_GE(pane->iconLeadingInsetForItem(r, *remote), 4);
    // Not listed: the fallback.
    auto stray = viewtest::connection("s", ConnectionTypeLocalForward, {{"UUID", "S"}});
    // With no row there is nothing to measure, so a fixed inset is returned.
    EXPECT_EQ(pane->iconLeadingInsetForItem(stray, *local), 10);
    // The cells carry the inset.
    auto cell = cellOf(b);
    ASSERT_TRUE(cell);
    // Checks that the inset is really used: the light in b's cell has to start exactly there.
    EXPECT_EQ(cell->statusLight->frame().minX(), pane->iconLeadingInsetForItem(b, *local));
}

}  // namespace

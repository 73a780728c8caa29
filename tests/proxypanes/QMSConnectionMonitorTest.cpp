// The rules pane's connection monitor on the service double: the rows it lists and in which
// order, the header click, the selection across refreshes, title and empty label, colours and
// tips, the "End Connection" menu and the answers to an end request, and its golden image.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RulesPaneFixture.h"
#include "platform/appkit/Application.h"
#include "platform/foundation/Clock.h"

using namespace appkit;
using foundation::Array;
using foundation::Dictionary;
using foundation::Value;

namespace panetest {
namespace {

// Feeds connection rows to the rules pane through the service double and checks what the monitor
// table makes of them. A test shows the pane, hands rows built by flow to setFlows, and reads the
// result from the pane's sorted list, its cells, its menu or the alerts seen. Durations depend on
// a manual clock that stands at kNowMs, so the expected times are exact and move only when a test
// advances the clock. End requests go back to the service double, which can hold its answer or
// return an error.
constexpr double kNowMs = 1.7e12;

class ConnectionMonitorTest : public RulesPaneTest {
protected:
    // The manual clock goes in after the base set-up and before a test shows the pane, so the
    // durations it displays are counted from kNowMs.
    void SetUp() override {
        RulesPaneTest::SetUp();
        foundation::Clock::install(clock);
    }
    // The base tear-down runs first, while the manual clock is still installed; the clock is then
    // taken out so that it does not reach into the next test.
    void TearDown() override {
        RulesPaneTest::TearDown();
        foundation::Clock::install(nullptr);
    }
    // A row of the service: id, status, started ago ms before now, and extra keys.
    static Value flow(const std::string &id, const std::string &status, double ago, Dictionary extra = {}) {
        // startedAtMs is counted back from now: an ago of 1000 gives 1.7e12 - 1000. A closed or
        // failed row needs durationMs in extra, as the defaults hold none.
        Dictionary row{{"flowID", id},       {"status", status},   {"application", "org.example." + id},
                       {"applicationID", "org.example." + id}, {"applicationName", "App " + id}, {"pid", 100},
                       {"host", id + ".example"}, {"port", 443},      {"protocol", "TCP"},
                       {"rule", "Work"},     {"proxy", "Office"},  {"startedAtMs", kNowMs - ago},
                       {"bytesUp", 1500},    {"bytesDown", 2500000}};
        // Applied after the defaults, so a key in extra replaces the default of the same name, as
        // host does in the sorting test, or adds a new one, as durationMs does.
        for (const auto &[key, value] : extra) row.set(key, value);
        return row;
    }
    // Reads the pane's own list and not the service's, so the result has the order in which the
    // table shows the rows.
    std::vector<std::string> shownIDs() const {
        std::vector<std::string> ids;
        for (const auto &row : rules->monitorFlows) ids.push_back(QMSString(*row.asDictionary(), "flowID"));
        return ids;
    }
    // Returns nullptr if the column has no cell view for the row. A cell that is already there
    // keeps the text of the last refresh, which the first test relies on.
    std::shared_ptr<TextField> cellLabel(int row, const std::string &column) {
        auto cell = std::dynamic_pointer_cast<TableCellView>(
            rules->monitorTable->viewAtColumn(rules->monitorTable->columnWithIdentifier(column), row, true));
        return cell ? cell->textField() : nullptr;
    }
    // Right-clicks row (-1: the empty space below the rows) and closes the menu.
    bool rightClick(int row) {
        auto &table = *rules->monitorTable;
        if (row >= 0) return appkit_test::rightClickRowAndPick(table, row, *scope.responder, "");
        // With no rows a flat rectangle at the top stands in for the last row, which puts the
        // click at (50, 10).
        const Rect last = table.numberOfRows() ? table.rectOfRow(table.numberOfRows() - 1) : Rect{0, 0, 100, 0};
        const Point below{last.midX(), last.maxY() + 10};
        // A point that still hits a row, or a table without a window, fails here, so a true result
        // means that the empty space was clicked.
        if (table.rowAtPoint(below) != -1 || !table.window()) return false;
        const int before = table.menu()->openCount();
        // The event takes window coordinates, hence the conversion from the table's own. Success
        // is judged by the menu's open count having grown.
        Application::shared().sendEvent(Event::mouse(EventType::RightMouseDown, table.convertPointTo(below, nullptr), table.window(), 1));
        return table.menu()->openCount() > before;
    }
    // The alerts shown so far.
    std::vector<std::string> alerts() const {
        // The responder's record only grows during a test, so callers compare sizes before and
        // after a step instead of expecting a single entry.
        std::vector<std::string> messages;
        for (const auto &seen : scope.responder->seen())
            if (seen.kind == ModalKind::Alert) messages.push_back(seen.message);
        return messages;
    }

    // The second argument is kNowMs in seconds, 1.7e9, the same moment from which flow counts back
    // its start times.
    std::shared_ptr<foundation::ManualClock> clock = std::make_shared<foundation::ManualClock>(1000.0, kNowMs / 1000);
};

TEST_F(ConnectionMonitorTest, ListsEveryRowLongestFirstAndCountsTheActiveOnes) {
    showRulesPane();
    EXPECT_EQ(rules->monitorTitle->stringValue(), "Active Proxy Connections (0)");
    EXPECT_FALSE(rules->monitorEmptyLabel->isHidden());
    EXPECT_EQ(rules->monitorTable->numberOfRows(), 0);

    // Durations are 3725 s for a, 42 s for c, 2 s for d and 1 s for b. For c and d durationMs
    // counts, not the time since the start: c began 90 s ago but lasted 42 s. Only a and b are
    // connected, which gives the 2 in the title.
    service->setFlows({flow("a", "connected", 3725000), flow("b", "connected", 1000), flow("c", "closed", 90000, {{"durationMs", 42000}}),
                       flow("d", "failed", 5000, {{"durationMs", 2000}})});
    EXPECT_EQ(rules->monitorTitle->stringValue(), "Active Proxy Connections (2)");
    EXPECT_TRUE(rules->monitorEmptyLabel->isHidden());
    EXPECT_EQ(shownIDs(), (std::vector<std::string>{"a", "c", "d", "b"}));
    EXPECT_EQ(rules->monitorTable->numberOfRows(), 4);
    // 3725 s is 1 h, 2 min and 5 s. The sizes use steps of 1000 and no decimals: 1500 bytes are
    // 1.5 KB and show as 2 KB, 2500000 bytes are 2.5 MB and show as 2 MB, so both halves go to the
    // even digit.
    EXPECT_EQ(rules->monitorValuesForRow(0),
              (std::map<std::string, std::string>{{"application", "App a"}, {"pid", "100"}, {"target", "a.example:443"},
                                                  {"protocol", "TCP"}, {"status", "1:02:05"}, {"route", "Work \u00B7 Office"},
                                                  {"sent", "2 KB"}, {"received", "2 MB"}}));
    EXPECT_EQ(rules->monitorValuesForRow(1)["status"], "00:42 Closed");
    // Four rows end at index 3; an index past either end gives an empty map.
    EXPECT_TRUE(rules->monitorValuesForRow(4).empty());
    EXPECT_TRUE(rules->monitorValuesForRow(-1).empty());
    EXPECT_EQ(cellLabel(0, "target")->stringValue(), "a.example:443");
    EXPECT_EQ(rules->monitorTable->viewAtColumn(rules->monitorTable->columnWithIdentifier("spacer"), 0, true), nullptr);

    // Times advance with each refresh only.
    clock->advance(10);
    // The values are computed at the time of the call, 1 s + 10 s = 11 s, while the cell made
    // earlier still shows 00:01.
    EXPECT_EQ(rules->monitorValuesForRow(3)["status"], "00:11");
    EXPECT_EQ(cellLabel(3, "status")->stringValue(), "00:01");
    // The same rows again, only to cause a refresh: b now stands at 11 s and passes d, whose 2 s
    // are fixed.
    service->setFlows(service->monitoredFlows());
    EXPECT_EQ(shownIDs(), (std::vector<std::string>{"a", "c", "b", "d"}));
    EXPECT_EQ(cellLabel(2, "status")->stringValue(), "00:11");

    // Hidden panes do not refresh; the empty label stays hidden while the rules are expanded.
    rules->view()->setHidden(true);
    service->setFlows({});
    EXPECT_EQ(rules->monitorTable->numberOfRows(), 4);
    rules->view()->setHidden(false);
    appkit_test::click(*rules->expandRulesButton);
    // The empty list sent while the pane was hidden was not taken over, so it is sent again now
    // that the pane is visible.
    service->setFlows({});
    EXPECT_EQ(rules->monitorTitle->stringValue(), "Active Proxy Connections (0)");
    EXPECT_TRUE(rules->monitorEmptyLabel->isHidden());
    appkit_test::click(*rules->expandRulesButton);
    EXPECT_FALSE(rules->monitorEmptyLabel->isHidden());
}

TEST_F(ConnectionMonitorTest, HeaderClicksSortAndTiesKeepTheirOrder) {
    showRulesPane();
    // x1, x2 and z all last 5 s. z started 9 s ago and the others 5 s ago, so z comes last of the
    // three; x1 and x2 also share their start and fall back to the id.
    service->setFlows({flow("x2", "connected", 5000, {{"host", "host10.example"}}), flow("x1", "connected", 5000, {{"host", "Host9.example"}}),
                       flow("y", "connecting", 1000, {{"host", "alpha.example"}}), flow("z", "closed", 9000, {{"durationMs", 5000}, {"host", "Beta.example"}})});
    // Equal durations: the later start first, then the lower id.
    EXPECT_EQ(shownIDs(), (std::vector<std::string>{"x1", "x2", "z", "y"}));

    ASSERT_TRUE(appkit_test::clickColumnHeader(*rules->monitorTable, "target"));
    EXPECT_EQ(rules->monitorTable->sortDescriptors().front(), (SortDescriptor{"target", true}));
    // Case is ignored and digits compare as numbers: alpha, Beta, Host9, host10. A plain character
    // comparison would put the capitals first and host10 before host9.
    EXPECT_EQ(shownIDs(), (std::vector<std::string>{"y", "z", "x1", "x2"}));
    ASSERT_TRUE(appkit_test::clickColumnHeader(*rules->monitorTable, "target"));
    EXPECT_EQ(shownIDs(), (std::vector<std::string>{"x2", "x1", "z", "y"}));

    // The status column reverses the durations but not the tie order.
    ASSERT_TRUE(appkit_test::clickColumnHeader(*rules->monitorTable, "status"));
    // The first click on status sorts descending, longest first, whereas target and pid start
    // ascending.
    EXPECT_EQ(rules->monitorTable->sortDescriptors().front(), (SortDescriptor{"status", false}));
    ASSERT_TRUE(appkit_test::clickColumnHeader(*rules->monitorTable, "status"));
    // Ascending puts y with its 1 s first; the three 5 s rows stay x1, x2, z.
    EXPECT_EQ(shownIDs(), (std::vector<std::string>{"y", "x1", "x2", "z"}));
    ASSERT_TRUE(appkit_test::clickColumnHeader(*rules->monitorTable, "pid"));
    EXPECT_EQ(rules->monitorTable->sortDescriptors().front(), (SortDescriptor{"pid", true}));
}

TEST_F(ConnectionMonitorTest, TheSelectionFollowsItsFlow) {
    showRulesPane();
    service->setFlows({flow("a", "connected", 9000), flow("b", "connected", 5000), flow("c", "connected", 1000)});
    rules->monitorTable->selectRowIndexes({1});
    // b becomes the shortest: it moves to the last row and stays selected.
    service->setFlows({flow("a", "connected", 9000), flow("b", "closed", 5000, {{"durationMs", 10}}), flow("c", "connected", 1000)});
    EXPECT_EQ(shownIDs(), (std::vector<std::string>{"a", "c", "b"}));
    EXPECT_EQ(rules->monitorTable->selectedRowIndexes(), IndexSet{2});
    // b is gone: nothing is selected.
    service->setFlows({flow("a", "connected", 9000), flow("c", "connected", 1000), flow("d", "connected", 500)});
    // The table again has three rows, so index 2 exists but now belongs to d. The selection is
    // tied to the flow's id and must not pass to the row that took its place.
    EXPECT_TRUE(rules->monitorTable->selectedRowIndexes().empty());
}

TEST_F(ConnectionMonitorTest, ColoursAndTipsFollowTheStatus) {
    showRulesPane();
    service->setFlows({flow("a", "connecting", 4000), flow("b", "connected", 3000), flow("c", "closed", 2000, {{"durationMs", 1000}}),
                       flow("d", "failed", 1000, {{"durationMs", 100}, {"failureReason", "The proxy refused the connection."}})});
    // The cases below address rows by number, so a different order would make their results
    // meaningless.
    ASSERT_EQ(shownIDs(), (std::vector<std::string>{"a", "b", "c", "d"}));
    struct Case {
        int row;
        Color status, other;
    };
    // Connecting colours only the status cell. Closed greys the whole row, and failed greys all
    // but the status, which turns red.
    const Case cases[] = {
        {0, Color::systemOrangeColor(), Color::labelColor()},
        {1, Color::labelColor(), Color::labelColor()},
        {2, Color::secondaryLabelColor(), Color::secondaryLabelColor()},
        {3, Color::systemRedColor(), Color::secondaryLabelColor()},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(cellLabel(c.row, "status")->textColor(), c.status) << c.row;
        for (const char *column : {"application", "pid", "target", "protocol", "route", "sent", "received"})
            EXPECT_EQ(cellLabel(c.row, column)->textColor(), c.other) << c.row << " " << column;
    }
    EXPECT_EQ(cellLabel(0, "status")->stringValue(), "00:04 Connecting...");
    // 100 ms is less than a full second and shows as 00:00.
    EXPECT_EQ(cellLabel(3, "status")->stringValue(), "00:00 Failed");
    // A failure reason takes the place of the duration text that serves as the tip on row 1.
    EXPECT_EQ(cellLabel(3, "status")->toolTip(), "The proxy refused the connection.");
    EXPECT_EQ(cellLabel(1, "status")->toolTip(), "00:03");
    EXPECT_EQ(cellLabel(1, "target")->toolTip(), "TCP \u00B7 b.example:443");
    EXPECT_EQ(cellLabel(1, "application")->toolTip(), "App b (org.example.b)");
    EXPECT_EQ(cellLabel(1, "sent")->alignment(), TextAlignment::Right);
    EXPECT_EQ(cellLabel(1, "protocol")->alignment(), TextAlignment::Center);
    EXPECT_EQ(cellLabel(1, "route")->lineBreakMode(), LineBreakMode::ByTruncatingMiddle);
}

TEST_F(ConnectionMonitorTest, EndConnectionIsOfferedOnlyForAConnectedRowWithoutAPendingEnd) {
    showRulesPane();
    service->setFlows({flow("a", "connecting", 4000), flow("b", "connected", 3000), flow("c", "closed", 2000, {{"durationMs", 1000}}),
                       flow("d", "failed", 1000, {{"durationMs", 100}})});
    auto item = rules->endMonitorConnectionItem;
    ASSERT_EQ(rules->monitorTable->menu()->items().size(), 1u);
    EXPECT_EQ(item->title(), "End Connection");
    // Rows 0, 2 and 3 are connecting, closed and failed; -1 is the empty space. The item must
    // carry no flow id in these cases, since the action reads its target from there.
    for (int row : {0, 2, 3, -1}) {
        ASSERT_TRUE(rightClick(row)) << row;
        EXPECT_FALSE(item->isEnabled()) << row;
        EXPECT_FALSE(item->representedObject().has_value()) << row;
    }
    EXPECT_TRUE(rules->monitorTable->selectedRowIndexes().empty());

    ASSERT_TRUE(rightClick(1));
    EXPECT_TRUE(item->isEnabled());
    EXPECT_EQ(rules->monitorTable->selectedRowIndexes(), IndexSet{1});

    // The service double now keeps its answer back, so the state between request and answer can be
    // observed.
    service->holdEnds = true;
    ASSERT_TRUE(appkit_test::rightClickRowAndPick(*rules->monitorTable, 1, *scope.responder, "End Connection"));
    EXPECT_EQ(service->endedFlowIDs, std::vector<std::string>{"b"});
    EXPECT_EQ(rules->endingMonitorFlowIDs, std::set<std::string>{"b"});
    ASSERT_TRUE(rightClick(1));
    // Still connected, but its id is in endingMonitorFlowIDs, so a second request for the same
    // flow is not offered.
    EXPECT_FALSE(item->isEnabled());
    // A menu item without an id does nothing.
    rules->endMonitoredConnection(item.get());
    EXPECT_EQ(service->endedFlowIDs.size(), 1u);

    // The answer clears the pending end and refreshes.
    service->monitoredFlows_ = {flow("b", "closed", 3000, {{"durationMs", 3000}})};
    // The closed row was put straight into the service's data without setFlows, so the pane can
    // have learned of it only through the refresh that the answer causes.
    service->heldEnds.front()(std::nullopt);
    EXPECT_TRUE(rules->endingMonitorFlowIDs.empty());
    EXPECT_EQ(shownIDs(), std::vector<std::string>{"b"});
    EXPECT_TRUE(alerts().empty());
}

TEST_F(ConnectionMonitorTest, EndErrorsOtherThanAFlowNoLongerKnownShowAnAlert) {
    showRulesPane();
    service->setFlows({flow("b", "connected", 3000)});
    struct Case {
        long code;
        const char *message;
        bool alert;
    };
    // Codes 2 and 1 carry the same message but differ in the alert, so the decision must rest on
    // the code and not on the text.
    const Case cases[] = {
        {2, "The connection is no longer active.", false},
        {1, "The connection is no longer active.", true},
        {3, "Could not end the connection.", true},
        {4, "Could not end the connection.", true},
    };
    for (const auto &c : cases) {
        scope.responder->clickButton(c.message, "OK");
        const size_t before = alerts().size();
        service->endFlowError = QMSProxyServiceError(c.code, c.message);
        ASSERT_TRUE(appkit_test::rightClickRowAndPick(*rules->monitorTable, 0, *scope.responder, "End Connection")) << c.code;
        drain();
        // An error clears the pending end as well; otherwise the item would stay disabled and the
        // next case could not pick it.
        EXPECT_TRUE(rules->endingMonitorFlowIDs.empty()) << c.code;
        ASSERT_EQ(alerts().size(), before + (c.alert ? 1 : 0)) << c.code;
        if (c.alert) {
            EXPECT_EQ(alerts().back(), c.message);
        }
    }
}

TEST_F(ConnectionMonitorTest, AnAnswerAfterThePaneIsGoneDoesNothing) {
    showRulesPane();
    service->setFlows({flow("b", "connected", 3000)});
    service->holdEnds = true;
    ASSERT_TRUE(appkit_test::rightClickRowAndPick(*rules->monitorTable, 0, *scope.responder, "End Connection"));
    ASSERT_EQ(service->heldEnds.size(), 1u);
    rules->view()->removeFromSuperview();
    // The view leaves the window first, then the fixture drops its reference, so the answer
    // arrives with the pane gone. Code 3 raises an alert on a living pane, which gives the empty
    // list below its meaning.
    rules.reset();
    service->heldEnds.front()(QMSProxyServiceError(3, "Could not end the connection."));
    drain();
    EXPECT_TRUE(alerts().empty());
}

TEST_F(ConnectionMonitorTest, GoldenAConnectingConnectedClosedAndFailedRow) {
    showRulesPane();
    // The rows cover an address with a DNS name, an IPv6 host with a port, empty rule and proxy,
    // zero bytes, and a row without application name or pid. By duration they appear as connected
    // (3725 s), closed (42 s), connecting (7 s) and failed (1.2 s).
    service->setFlows({flow("connecting", "connecting", 7000, {{"applicationName", "Firefox"}, {"host", "203.0.113.7"}, {"dnsName", "www.example.com"}}),
                       flow("connected", "connected", 3725000, {{"applicationName", "curl"}, {"pid", 4242}, {"host", "::1"}, {"port", 8080},
                                                                {"rule", ""}, {"proxy", ""}}),
                       flow("closed", "closed", 60000, {{"durationMs", 42000}, {"protocol", "UDP"}, {"bytesUp", 0}, {"bytesDown", 999}}),
                       flow("failed", "failed", 2000, {{"durationMs", 1200}, {"applicationName", ""}, {"application", ""}, {"pid", 0},
                                                       {"failureReason", "The proxy refused the connection."}})});
    // Row 1 is the closed one, so the image also fixes how a greyed row looks when selected.
    rules->monitorTable->selectRowIndexes({1});
    layOut();
    expectWindowMatchesGolden("connection-monitor.png");
}

}  // namespace
}  // namespace panetest

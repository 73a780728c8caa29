// The related-logs panel of a connection's and a proxy server's details over the real logging
// core: its build and menu, the live append through the table's update history (unsorted and
// sorted, selection and scroll place), the two defaults, saving, copying, hiding and a cleared log.

#include <gtest/gtest.h>

#include <ctime>

#include "connections/QMSConnectionViewController.h"
#include "connections/QMSRelatedLogsViews.h"
#include "logviews/QMSLogEntryFields.h"
#include "model/QMSLog.h"
#include "platform/appkit/Menu.h"
#include "platform/appkit/Pasteboard.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/UserDefaults.h"
#include "DetailTestSupport.h"

#include "support/FileContents.h"

using namespace appkit;
using foundation::Dictionary;
using foundation::Value;
using namespace detailtest;

namespace {

// An owner that is also where new proxy rules open.
class RuleOwner : public Owner, public QMSProxyRuleOpener {
public:
    // Each entry holds application, host and port in that order, and the fourth argument is
    // dropped, so a test reads the port as rules[0][2].
    std::vector<std::vector<std::string>> rules;
    void beginProxyRule(const std::string &application, const std::string &host, const std::string &port,
                        const std::string &) override {
        rules.push_back({application, host, port});
    }
};

// When a line is logged decides what a test exercises. Lines logged before selectConnection are
// listed by a rebuild, which reloads the table and selects the newest entry, while lines about the
// shown connection logged later go through the live append.
class RelatedLogsPanelTest : public EmptyLogRingTest {
protected:
    void SetUp() override {
        EmptyLogRingTest::SetUp();
        // Both defaults are removed so that each test starts from the absent state, which reads as
        // on. Tests that need auto-scroll off set it before the pane is loaded.
        for (const char *key : {"QMSRelatedLogAutoScroll", "QMSRelatedLogWrapLines"}) foundation::UserDefaults::standard().remove(key);
    }

    // Null once the table is gone. It dereferences pane, so a caller that may run before load()
    // has to check pane first, as logAbout does.
    std::shared_ptr<TableView> table() const { return pane->detailLogTableView.lock(); }
    // This is a reference to the current list, not a snapshot. A test that follows an entry across
    // an append copies its LogEntryRef first, because row numbers shift.
    const std::vector<LogEntryRef> &rows() const { return pane->relatedLogs.entries(); }
    std::string rowMessage(int row) const { return rows()[size_t(row)]->string("message"); }
    // Logs count lines about c and waits until the pane heard the last one.
    void logAbout(const QMSConnection::Pointer &c, int count, const char *level = "INFO", const std::string &what = "line") {
        // The counter starts again at 0 on each call, so a test passes a different what to tell
        // its batches apart. A count of 300 gives n=0 to n=299.
        for (int i = 0; i < count; ++i)
            QMSLogMessage(level, "QMSTunnel.cpp", 1, "tunnel", c->logContext() + " " + what + " n=" + std::to_string(i));
        // This must be built exactly like the message in the loop, since the wait compares whole
        // strings. The count has to be at least 1: with 0 it would wait for n=-1, which is not
        // logged.
        const std::string last = c->logContext() + " " + what + " n=" + std::to_string(count - 1);
        // Decided once, before pumping. If the pane shows c, the wait is for the entry to reach
        // its list; otherwise, as before load() or for another connection's line, it can only
        // watch the recent log entries.
        const bool listed = pane && table() && pane->relatedLogs.connectionLogContext() == c->logContext();
        ASSERT_TRUE(pump([&] {
            if (!listed) return QMSRecentLogEntries().back().string("message") == last;
            return !rows().empty() && pane->relatedLogs.newestEntry()->string("message") == last;
        }));
        // The wait ends as soon as the last line is seen. Pumping once more gives the pane time to
        // react, which matters most for a line about another connection, where the wait says
        // nothing about the pane.
        pump();
    }
    // Looks an item up by its action's name, so the titles can change without touching the
    // callers. It gives null when nothing matches, and callers use the result unchecked.
    std::shared_ptr<MenuItem> menuItem(const std::string &action) const {
        for (auto &item : table()->menu()->items())
            if (item->action().name == action) return item;
        return nullptr;
    }
    // Returned by value, so the checks work on a fixed copy even if the table records more
    // updates.
    static std::vector<TableUpdate> updates(const TableView &t) { return t.updateHistory(); }
};

TEST_F(RelatedLogsPanelTest, ThePanelAndItsMenuWithBothDefaultsAbsent) {
    auto c = addForward("web");
    load();
    pane->selectConnection(c);
    auto t = table();
    ASSERT_TRUE(t);
    EXPECT_TRUE(std::dynamic_pointer_cast<QMSRelatedLogsTableView>(t));
    std::vector<std::string> columns;
    for (auto &column : t->tableColumns()) {
        columns.push_back(column->identifier());
        ASSERT_TRUE(column->sortDescriptorPrototype());
        // Key and identifier being equal is what lets the sorted tests name a column directly, as
        // in "level" or "message".
        EXPECT_EQ(column->sortDescriptorPrototype()->key, column->identifier());
    }
    EXPECT_EQ(columns, (std::vector<std::string>{"time", "level", "event", "message"}));
    EXPECT_TRUE(std::dynamic_pointer_cast<QMSTableHoverScrollView>(t->enclosingScrollView()));

    std::vector<std::string> titles;
    for (auto &item : t->menu()->items()) titles.push_back(item->isSeparatorItem() ? "-" : item->title());
    EXPECT_EQ(titles, (std::vector<std::string>{"Create Rule from Log...", "-", "Clear Logs", "Save Logs...", "-", "Copy Selected Log",
                                                "Copy Logs", "-", "Auto-scroll", "Wrap lines", "-", "Hide Logs"}));
    EXPECT_EQ(menuItem("setRelatedLogAutoScroll:")->state(), ControlStateValue::On) << "absent means on";
    EXPECT_EQ(menuItem("setRelatedLogWrapping:")->state(), ControlStateValue::On) << "absent means on";
    EXPECT_TRUE(pane->detailLogTextView.lock()->widthTracksTextView());

    // An empty list.
    EXPECT_EQ(pane->detailLogTextView.lock()->string(), "No related logs.");
    EXPECT_FALSE(pane->createRelatedRuleMenuItem.lock()->isEnabled());
    Pasteboard::general()->clearContents();
    // A marker value: copying an empty list has to replace it with an empty string. A copy that
    // did nothing would leave "before" and fail the check.
    Pasteboard::general()->setString("before");
    pane->tryToPerform("copyRelatedLogs:", nullptr);
    EXPECT_EQ(Pasteboard::general()->stringForType(kPasteboardTypeString), std::optional<std::string>(""));

    // Wrap lines: NO is stored first, then YES.
    auto wrap = menuItem("setRelatedLogWrapping:");
    pane->tryToPerform("setRelatedLogWrapping:", wrap.get());
    // Comparing the optional tells a stored false from an absent key, which would read as on.
    EXPECT_EQ(foundation::UserDefaults::standard().object("QMSRelatedLogWrapLines"), std::optional<Value>(Value(false)));
    EXPECT_EQ(wrap->state(), ControlStateValue::Off);
    EXPECT_FALSE(pane->detailLogTextView.lock()->widthTracksTextView());
    // The table and the details text scroll separately, so the horizontal scroller checked next
    // belongs to the text alone.
    EXPECT_TRUE(t->enclosingScrollView() != pane->detailLogTextView.lock()->enclosingScrollView());
    EXPECT_TRUE(pane->detailLogTextView.lock()->enclosingScrollView()->hasHorizontalScroller());
    pane->tryToPerform("setRelatedLogWrapping:", wrap.get());
    EXPECT_EQ(foundation::UserDefaults::standard().object("QMSRelatedLogWrapLines"), std::optional<Value>(Value(true)));
    EXPECT_EQ(wrap->state(), ControlStateValue::On);
}

TEST_F(RelatedLogsPanelTest, TheFull301stUnsortedRemovesRowZeroAndKeepsTheReadersPlace) {
    // Auto-scroll is off because the test measures the reader's own scroll place, which must not
    // be pulled to the new entry.
    foundation::UserDefaults::standard().set("QMSRelatedLogAutoScroll", Value(false));
    auto c = addForward("web");
    auto other = addForward("web2");
    // Fills the list to its limit of 300 before it is shown, so that the next line about c has to
    // push one out.
    logAbout(c, 300);
    load();
    pane->selectConnection(c);
    window->layoutIfNeeded();
    auto t = table();
    ASSERT_EQ(rows().size(), 300u);
    EXPECT_EQ(t->selectedRow(), 299) << "a rebuild selects the newest entry";
    auto scroll = t->enclosingScrollView();
    ASSERT_TRUE(scroll && scroll->documentVisibleRect().height() > 28);
    // Rows are 28 high here, so this is 2810: row 100 is the first visible one, with its top 10
    // points scrolled out of view.
    scroll->contentView()->scrollToPoint({0, 100 * 28 + 10});
    scroll->reflectScrolledClipView(scroll->contentView());
    t->selectRowIndexes({150}, false);
    // The entries themselves are kept, because removing row 0 moves each one up a row: 150 becomes
    // 149 and 100 becomes 99.
    const LogEntryRef selected = rows()[150], anchor = rows()[100];
    // Drops what the first fill recorded, so that the history checked below holds only the single
    // append.
    t->clearUpdateHistory();

    logAbout(other, 1, "INFO", "unrelated");
    EXPECT_TRUE(updates(*t).empty()) << "another connection's line is not listed";
    logAbout(c, 1, "INFO", "newest");
    auto history = updates(*t);
    // Begin, remove, insert and one closing record, whose kind is not checked. An append that
    // reloaded or touched other rows would not match this shape.
    ASSERT_EQ(history.size(), 4u);
    EXPECT_EQ(history[0].kind, TableUpdate::Kind::BeginUpdates);
    EXPECT_EQ(history[1].kind, TableUpdate::Kind::RemoveRows);
    EXPECT_EQ(history[1].indexes, IndexSet{0});
    EXPECT_EQ(history[2].kind, TableUpdate::Kind::InsertRows);
    // The insert index counts rows after the removal: 300 less one leaves rows 0 to 298, so the
    // new row is 299 and not 300.
    EXPECT_EQ(history[2].indexes, IndexSet{299});
    EXPECT_EQ(t->reloadCount(), 1) << "no reload after the first fill";
    EXPECT_EQ(rows().size(), 300u);
    EXPECT_EQ(rowMessage(299), c->logContext() + " newest n=0");
    EXPECT_EQ(t->selectedRow(), 149) << "the selected entry stays selected";
    EXPECT_EQ(rows()[149], selected);
    EXPECT_EQ(rows()[99], anchor);
    // The offset drops by exactly one row height, from 2810 to 2782, so the same entry stays at
    // the top with the same 10 points hidden.
    EXPECT_DOUBLE_EQ(scroll->documentVisibleRect().minY(), 99 * 28 + 10) << "the first visible entry stays in place";
    // The keys must shrink with the rows: if the dropped entry's key stayed behind, there would be
    // 301.
    EXPECT_EQ(pane->relatedLogs.entryKeys().size(), 300u);
}

TEST_F(RelatedLogsPanelTest, ASortedTablePlacesTheNewEntryAtItsRowAndDropsTheOldestWhereverItIs) {
    foundation::UserDefaults::standard().set("QMSRelatedLogAutoScroll", Value(false));
    auto c = addForward("web");
    // Logged first and at the lowest level, this line is both the oldest by arrival and row 0 once
    // sorted. With the 299 that follow, the list is exactly full.
    logAbout(c, 1, "DEBUG", "oldest");
    logAbout(c, 299, "INFO");
    load();
    pane->selectConnection(c);
    auto t = table();
    t->setSortDescriptors({SortDescriptor{"level", true}});
    ASSERT_EQ(rows().size(), 300u);
    EXPECT_EQ(rowMessage(0), c->logContext() + " oldest n=0") << "DEBUG sorts first";
    t->selectRowIndexes({10}, false);
    const LogEntryRef selected = rows()[10];
    t->clearUpdateHistory();

    // ERROR shows that levels sort by severity and not as text: alphabetically it would come
    // before INFO and land at row 0, but it is expected at 299, below the 299 INFO rows.
    logAbout(c, 1, "ERROR", "failed");
    auto history = updates(*t);
    ASSERT_EQ(history.size(), 4u);
    EXPECT_EQ(history[1].kind, TableUpdate::Kind::RemoveRows);
    EXPECT_EQ(history[1].indexes, IndexSet{0}) << "the oldest by arrival leaves from its sorted row";
    EXPECT_EQ(history[2].kind, TableUpdate::Kind::InsertRows);
    EXPECT_EQ(history[2].indexes, IndexSet{299}) << "ERROR sorts after INFO";
    EXPECT_EQ(rowMessage(299), c->logContext() + " failed n=0");
    EXPECT_EQ(rowMessage(0), c->logContext() + " line n=0") << "equal levels keep arrival order";
    // Row 0 left and the insert came below, so the selected entry moved from row 10 to row 9.
    // Comparing entries checks this without relying on the number.
    EXPECT_EQ(rows()[size_t(t->selectedRow())], selected);
}

TEST_F(RelatedLogsPanelTest, SelectionFollowsOnlyWhenTheNewestWasSelected) {
    auto c = addForward("web");
    logAbout(c, 3);
    load();
    pane->selectConnection(c);
    auto t = table();
    ASSERT_EQ(t->selectedRow(), 2);
    logAbout(c, 1, "INFO", "fourth");
    EXPECT_EQ(t->selectedRow(), 3) << "the newest was selected: the new entry is";
    EXPECT_EQ(pane->detailLogTextView.lock()->string(), QMSLogLine(*rows()[3]));
    t->selectRowIndexes({1}, false);
    logAbout(c, 1, "INFO", "fifth");
    EXPECT_EQ(t->selectedRow(), 1) << "an older entry stays selected";

    // Sorted: the same rule.
    t->setSortDescriptors({SortDescriptor{"message", false}});
    // Newest means last to arrive, whatever row the sort gives it, so the row is looked up from
    // the entry.
    t->selectRowIndexes({IndexSet{pane->relatedLogs.rowOfEntry(pane->relatedLogs.newestEntry())}}, false);
    logAbout(c, 1, "INFO", "sixth");
    EXPECT_EQ(rows()[size_t(t->selectedRow())], pane->relatedLogs.newestEntry());
}

TEST_F(RelatedLogsPanelTest, SaveProposesTheNameAtTheClockTime) {
    std::tm local{};
    // tm counts years from 1900 and months from 0, so this is 2 January 2025, 03:04:05 local time.
    // With tm_isdst at -1, mktime works out daylight saving itself, and the expected name holds in
    // any time zone.
    local.tm_year = 2025 - 1900;
    local.tm_mon = 0;
    local.tm_mday = 2;
    local.tm_hour = 3;
    local.tm_min = 4;
    local.tm_sec = 5;
    local.tm_isdst = -1;
    foundation::ManualClockScope clock(1000, double(std::mktime(&local)));
    auto c = addForward("web");
    load();
    pane->selectConnection(c);
    std::vector<std::string> names, types;
    scope.responder->onRequest = [&](const ModalRequest &r) -> std::optional<ModalAnswer> {
        // Requests without a panel are left unanswered here. The panel gets an empty answer with
        // no path, since this half looks only at what was proposed.
        if (!r.panel) return std::nullopt;
        names.push_back(r.panel->nameFieldStringValue());
        types = r.panel->allowedContentTypes();
        return ModalAnswer{};
    };
    pane->tryToPerform("saveRelatedLogs:", nullptr);
    // The result is not checked here: if no panel came up, names stays empty and the next
    // comparison fails.
    pump([&] { return !names.empty(); });
    EXPECT_EQ(names, std::vector<std::string>{"related-logs_20250102-030405.txt"});
    EXPECT_EQ(types, std::vector<std::string>{"text/plain"});

    // Confirmed: the listed lines in display order are written.
    logAbout(c, 2);
    const std::string path = home.root() + "/saved.txt";
    // The recording handler is taken away so that the path given next answers the panel.
    scope.responder->onRequest = nullptr;
    scope.responder->answerPanels({path});
    pane->tryToPerform("saveRelatedLogs:", nullptr);
    // The two lines are joined with nothing added between them, in the order the rows show.
    const std::string expected = QMSLogLine(*rows()[0]) + QMSLogLine(*rows()[1]);
    std::string written;
    EXPECT_TRUE(pump([&] {
        // The file is read again on each try, so a missing or half-written file just means another
        // turn. On failure the last content read is printed.
        written = testsupport::readFile(path);
        return written == expected;
    })) << written;
}

TEST_F(RelatedLogsPanelTest, ClearLogsHidesForGoodAndAClearedLogEmptiesThePanel) {
    auto c = addForward("web");
    auto other = addForward("db");
    logAbout(c, 2);
    logAbout(other, 1);
    load();
    pane->selectConnection(c);
    ASSERT_EQ(rows().size(), 2u);
    // This hides the entries listed at that moment and does not mute the connection: the later
    // "after" line is still listed. QMSClearLogs at the end empties the log itself.
    pane->tryToPerform("clearRelatedLogs:", menuItem("clearRelatedLogs:").get());
    EXPECT_TRUE(rows().empty());
    EXPECT_EQ(pane->detailLogTextView.lock()->string(), "No related logs.");
    pane->selectConnection(other);
    EXPECT_EQ(rows().size(), 1u) << "only the shown connection's entries were hidden";
    pane->selectConnection(c);
    EXPECT_TRUE(rows().empty()) << "hidden entries stay hidden when the connection shows again";
    logAbout(c, 1, "INFO", "after");
    EXPECT_EQ(rows().size(), 1u) << "a new entry shows up at once";

    QMSClearLogs();
    ASSERT_TRUE(pump([&] { return rows().empty(); })) << "a log cleared elsewhere empties the panel";
}

TEST_F(RelatedLogsPanelTest, CopyAndCreateRuleActOnTheSelectedEntry) {
    auto c = addForward("web");
    // The first line carries the fields a rule is made from; the port is expected as the part of
    // target_endpoint after the colon, 443. The "plain" line after it has none and, being newest,
    // starts selected.
    QMSLogMessage("INFO", "QMSTunnel.cpp", 1, "tunnel",
                  c->logContext() + " app=com.example.browser target_endpoint=www.example.org:443 rule=r1 action=proxy");
    logAbout(c, 1, "INFO", "plain");
    load();
    auto ruleOwner = std::make_shared<RuleOwner>();
    // The new owner takes over what the first one held, and is set before the selection, so the
    // pane shows the same connection while rules go to the recorder.
    ruleOwner->owned = owner->owned;
    pane->setPrefsController(ruleOwner);
    pane->selectConnection(c);
    auto t = table();
    ASSERT_EQ(rows().size(), 2u);
    EXPECT_FALSE(pane->createRelatedRuleMenuItem.lock()->isEnabled()) << "the newest entry has no rule fields";
    // Performing the action directly goes past the disabled menu item, so the action itself has to
    // ignore an entry without rule fields.
    pane->tryToPerform("createRuleFromSelectedRelatedLog:", nullptr);
    EXPECT_TRUE(ruleOwner->rules.empty());

    t->selectRowIndexes({0}, false);
    EXPECT_TRUE(pane->createRelatedRuleMenuItem.lock()->isEnabled());
    pane->tryToPerform("createRuleFromSelectedRelatedLog:", nullptr);
    ASSERT_EQ(ruleOwner->rules.size(), 1u);
    EXPECT_EQ(ruleOwner->rules[0][0], "com.example.browser");
    EXPECT_EQ(ruleOwner->rules[0][2], "443");

    // Command-C in the table copies the selected entry's line.
    Event key = Event::key(EventType::KeyDown, "c", 8, Modifier::Command);
    t->keyDown(key);
    EXPECT_EQ(Pasteboard::general()->stringForType(kPasteboardTypeString), std::optional<std::string>(QMSLogLine(*rows()[0])));
    // Unlike Command-C, this copies all listed lines in display order, though only row 0 is
    // selected.
    pane->tryToPerform("copyRelatedLogs:", nullptr);
    EXPECT_EQ(Pasteboard::general()->stringForType(kPasteboardTypeString),
              std::optional<std::string>(QMSLogLine(*rows()[0]) + QMSLogLine(*rows()[1])));
}

TEST_F(RelatedLogsPanelTest, AProxyServersPanelListsItsFlows) {
    load();
    // Only the name links this record to the lines below, which say proxy=Office and mention
    // neither the id nor the host.
    Dictionary proxy{{"id", "P1"}, {"name", "Office"}, {"host", "10.1.1.1"}, {"port", 1080}, {"type", "SOCKS5"}};
    pane->showManualProxyDetails(proxy);
    ASSERT_TRUE(table());
    // The first line ties flow f1 to the proxy. The second names only the flow and is listed
    // through that tie. The third names both but comes from another source file and function, so
    // it is left out.
    QMSLogMessage("INFO", "QMSProxyFlowLog.cpp", 1, "QMSLogProxyFlowEvent", "Transparent Proxy flow=f1 event=open proxy=Office");
    QMSLogMessage("INFO", "QMSProxyServiceEndFlow.cpp", 1, "endFlow", "Transparent Proxy flow=f1 event=user_closed");
    QMSLogMessage("INFO", "QMSConnection.cpp", 1, "other", "Transparent Proxy flow=f1 event=noise proxy=Office");
    ASSERT_TRUE(pump([&] { return rows().size() == 2; }));
    // The wait ends at two rows, so pumping again gives the third line a chance to appear wrongly
    // before the count is checked.
    pump();
    EXPECT_EQ(rows().size(), 2u) << "the proxy service's lines of the flow, not another logger's";
    EXPECT_EQ(pane->relatedLogs.displayValue(*rows()[1], "event"), "user_closed");
}

}  // namespace

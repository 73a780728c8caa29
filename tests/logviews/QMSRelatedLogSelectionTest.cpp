// Which log entries relate to a shown connection or proxy server, over lines written through the
// real logging core (temp home, manual clock): the relatedness table, the 300-entry cap, unique
// keys, hiding, the bounded flow-id set, the column texts and the display order.

#include "logviews/QMSRelatedLogSelection.h"

#include <gtest/gtest.h>

#include "model/QMSConnection.h"
#include "model/QMSLog.h"
#include "model/QMSLogInternal.h"
#include "proxyservice/QMSProxyFlowLog.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/RunLoop.h"

using foundation::Dictionary;
using foundation::Value;

namespace {

// Most tests write lines to the log, choose the shown proxy or connection, rebuild the selection
// from the log's ring and compare the messages it lists. The shown item has to be set before the
// rebuild, because the rebuild tests each entry against it. Along the way the selection learns the
// flow ids of lines that name the shown proxy, and it keeps the keys of listed and of hidden
// entries, so the order of lines and calls changes the outcome. Other tests hand it entries built
// in memory, or call its text functions directly. A new line joins a built list through admit,
// then append.
constexpr const char *kReference = "0123456789abcdef";

// Each test gets a new selection and a manual clock. The log ring is shared by the whole process,
// so it has to be emptied between tests or lines of an earlier test would be listed too.
class RelatedLogSelectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        QMSResetLoggingForTesting();
        QMSClearLogs();
        QMSWaitForLogFileQueueForTesting();
        // The condition is never true, so the loop runs until its time limit and work already
        // posted to the main loop gets its turn before the test writes its first line.
        foundation::RunLoop::main().runUntil([] { return false; }, 0.01);
        // An empty source keeps the tests independent of flows listed elsewhere.
        // TheFlowIDSetStaysBounded installs its own.
        selection.setMonitoredFlowIDSource([] { return std::vector<std::string>{}; });
    }
    void TearDown() override { QMSResetLoggingForTesting(); }

    // A line of the proxy service, from the file and the plainly named function its flow log writes with.
    static void proxyLine(const std::string &message, const char *level = "INFO") {
        // The file and function mark the line as the proxy service's own. The same text written
        // through otherLine does not relate to a proxy, as row a10 of the table below shows.
        QMSLogMessage(level, "/src/proxyservice/QMSProxyFlowLog.cpp", 10, "QMSLogProxyFlowEvent", message);
    }
    static void otherLine(const std::string &message) { QMSLogMessage("INFO", "QMSConnection.cpp", 10, "statusUpdate", message); }
    // The messages the selection lists after a rebuild over the ring.
    std::vector<std::string> listedMessages() {
        // The ring is read afresh on each call, so lines written since the last call are seen.
        // Without sort descriptors the list is in arrival order, oldest first.
        selection.rebuild(QMSRecentLogEntryRefs(), {});
        std::vector<std::string> out;
        for (const auto &e : selection.entries()) out.push_back(e->string("message"));
        return out;
    }
    // Builds an entry without going through the log; its logger makes it count as a proxy line.
    // Two calls with equal arguments give entries with the same key, so tests that need distinct
    // entries vary the message or the timestamp.
    static LogEntryRef entry(const std::string &message, const std::string &level = "INFO", const std::string &timestamp = "t") {
        return std::make_shared<const LogEntry>(LogEntry{{"timestamp", Value(timestamp)},
                                                         {"thread", Value("main")},
                                                         {"level", Value(level)},
                                                         {"logger", Value("QMSProxyService")},
                                                         {"message", Value(message)}});
    }

    foundation::ManualClockScope clock;
    QMSRelatedLogSelection selection;
};

TEST_F(RelatedLogSelectionTest, ProxyRelatednessTable) {
    struct Case {
        std::string message;
        bool proxyService;
        bool relates;
    };
    const std::string ref = kReference;
    // A reference outranks the name: a1 names Office but carries another reference and is out,
    // while a2 names Elsewhere and is in. With no reference, or an empty one as in a9, the whole
    // name decides, and a tab ends it as a blank does. In a5 the first proxy= counts, not the
    // second. A failover relates if either its proxy or its next proxy matches. Each flow id
    // appears once, so no row can relate through another row's flow.
    const Case cases[] = {
        {"Transparent Proxy flow=a1 event=open proxy=Office proxy_ref=ffffffffffffffff", true, false},
        {"Transparent Proxy flow=a2 event=open proxy=Elsewhere proxy_ref=" + ref, true, true},
        {"Transparent Proxy flow=a3 event=open proxy=Office", true, true},
        {"Transparent Proxy flow=a4 event=open proxy=Office2", true, false},
        {"Transparent Proxy flow=a5 event=open proxy=Office2 proxy=Office", true, false},
        {"Transparent Proxy event=dns proxy=Office\ttab", true, true},
        {"Transparent Proxy flow=a6 event=failover proxy=Other proxy_ref=eeeeeeeeeeeeeeee next_proxy=X next_proxy_ref=" + ref, true,
         true},
        {"Transparent Proxy flow=a7 event=failover proxy=Other next_proxy=Office", true, true},
        {"Transparent Proxy flow=a8 event=failover proxy=Office next_proxy=Other next_proxy_ref=eeeeeeeeeeeeeeee", true, true},
        {"Transparent Proxy flow=a9 event=open proxy=Office proxy_ref= x", true, true},
        {"Transparent Proxy flow=a10 event=open proxy=Office", false, false},
    };
    for (const auto &c : cases) c.proxyService ? proxyLine(c.message) : otherLine(c.message);
    selection.showProxy("Office", kReference);
    std::vector<std::string> expected;
    // The expected messages keep the table's order, so the comparison checks the order of the list
    // as well as its content.
    for (const auto &c : cases)
        if (c.relates) expected.push_back(c.message);
    EXPECT_EQ(listedMessages(), expected);
}

TEST_F(RelatedLogSelectionTest, TheFlowLogsOwnLinesRelateToTheirProxy) {
    // These lines are worded by the real flow log, so the test fails if its format and the
    // selection's reading of it drift apart.
    auto event = [](const char *type, const char *flow, const char *proxy) {
        QMSLogProxyFlowEvent(Dictionary{{"type", Value(type)},
                                        {"flowID", Value(flow)},
                                        {"protocol", Value("TCP")},
                                        {"host", Value("example.com")},
                                        {"port", Value(std::int64_t(443))},
                                        {"proxy", Value(proxy)},
                                        {"timeMillis", Value(std::int64_t(1))}});
    };
    event("decision", "d1", "Office");
    event("connected", "d1", "Office");
    // The closing event names no proxy. It relates only because the earlier lines tied flow d1 to
    // Office, which makes three listed lines with the decision and the connection.
    event("closed", "d1", "");
    event("connected", "d2", "Elsewhere");
    selection.showProxy("Office", kReference);
    auto listed = listedMessages();
    ASSERT_EQ(listed.size(), 3u);
    for (const auto &message : listed) EXPECT_NE(message.find(" flow=d1 "), std::string::npos) << message;
}

TEST_F(RelatedLogSelectionTest, ANameWithBlanksMatchesAsAWhole) {
    proxyLine("Transparent Proxy flow=b1 event=open proxy=Home Office");
    // Without quotes nothing marks where a name ends, so the longer name matches too: "Home
    // Office" is followed by a blank. In b4 a digit follows instead, and the line is left out.
    proxyLine("Transparent Proxy flow=b2 event=open proxy=Home Office Annex");
    proxyLine("Transparent Proxy flow=b3 event=open proxy=Home");
    proxyLine("Transparent Proxy flow=b4 event=open proxy=Home Office2");
    selection.showProxy("Home Office", kReference);
    EXPECT_EQ(listedMessages(), (std::vector<std::string>{"Transparent Proxy flow=b1 event=open proxy=Home Office",
                                                          "Transparent Proxy flow=b2 event=open proxy=Home Office Annex"}))
        << "the whole name followed by a blank or the end matches; a part of it does not";
}

// The flow log quotes a name with blanks: the shown proxy's lines relate by their whole name, a
// longer name that begins the same way no longer does, and the Event column shows the whole
// localized event.
TEST_F(RelatedLogSelectionTest, QuotedNamesFromTheFlowLogRelateWhole) {
    // Every event is given Home Office as its next proxy, yet q2 must stay out below. The next
    // proxy therefore makes a line relate for the failover but not for a plain connection.
    auto event = [](const char *type, const char *flow, const char *proxy) {
        QMSLogProxyFlowEvent(Dictionary{{"type", Value(type)}, {"flowID", Value(flow)}, {"proxy", Value(proxy)},
                                        {"nextProxy", Value("Home Office")}});
    };
    event("connected", "q1", "Home Office");
    event("connected", "q2", "Home Office Annex");
    event("failover", "q3", "Elsewhere");
    event("closed", "q1", "");
    // With an empty reference the lines are matched by name and by flow alone.
    selection.showProxy("Home Office", "");
    const auto listed = listedMessages();
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_NE(listed[0].find(" flow=q1 "), std::string::npos) << listed[0];
    EXPECT_NE(listed[1].find(" flow=q3 "), std::string::npos) << "named as the next proxy: " << listed[1];
    EXPECT_NE(listed[2].find(" flow=q1 "), std::string::npos) << "the flow's closing line: " << listed[2];
    EXPECT_EQ(QMSRelatedLogSelection::relatedLogEventForMessage(listed[0]), "Proxy connected");
    EXPECT_EQ(QMSRelatedLogSelection::proxyFlowIDInLogMessage("a flow=\"x1\" b"), std::optional<std::string_view>("x1"));
    // A quoted id with a blank is rejected as a whole, not cut down to "x".
    EXPECT_EQ(QMSRelatedLogSelection::proxyFlowIDInLogMessage("a flow=\"x y\" b"), std::nullopt) << "flow ids hold no blanks";
}

TEST_F(RelatedLogSelectionTest, AFlowRelatesFromItsFirstNamingLineOn) {
    // The walk goes from oldest to newest and learns c1 at its second line, so the opening line
    // before it is not picked up afterwards. The closing line needs no name, since c1 is known by
    // then. c2 is never named, and the last line has a known flow but does not come from the proxy
    // service.
    proxyLine("Transparent Proxy flow=c1 event=opening");
    proxyLine("Transparent Proxy flow=c1 event=open proxy=Office");
    proxyLine("Transparent Proxy flow=c1 event=closed");
    proxyLine("Transparent Proxy flow=c2 event=closed");
    otherLine("Transparent Proxy flow=c1 event=closed elsewhere");
    selection.showProxy("Office", kReference);
    EXPECT_EQ(listedMessages(), (std::vector<std::string>{"Transparent Proxy flow=c1 event=open proxy=Office",
                                                          "Transparent Proxy flow=c1 event=closed"}));
    // Only flows tied to the shown proxy are remembered; c2 was seen but not added.
    EXPECT_EQ(selection.proxyFlowIDs(), std::unordered_set<std::string>{"c1"});
}

TEST_F(RelatedLogSelectionTest, AConnectionRelatesToItsOwnContextOnly) {
    // The three names all begin with "Office", so a comparison by prefix alone would mix up their
    // lines.
    auto office = QMSConnection::initWithName("Office", ConnectionTypeLocalForward);
    auto office2 = QMSConnection::initWithName("Office2", ConnectionTypeLocalForward);
    auto addressed = QMSConnection::initWithName("Office 10.0.0.5", ConnectionTypeLocalForward);
    QMS_LOG_INFO("%@ event=ssh_hop_connecting", office->logContext());
    QMS_LOG_INFO("%@ event=ssh_hop_connecting", office2->logContext());
    QMS_LOG_INFO("%@ event=forward_ready port=%d", addressed->logContext(), 8080);
    // This line names Office as a proxy. It must not be listed while a connection of that name is
    // shown.
    QMSLogMessage("INFO", "QMSProxyFlowLog.cpp", 1, "QMSProxyService", "Transparent Proxy proxy=Office");

    selection.showConnection(office->logContext());
    auto listed = listedMessages();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0], office->logContext() + " event=ssh_hop_connecting");

    selection.showConnection(addressed->logContext());
    listed = listedMessages();
    ASSERT_EQ(listed.size(), 1u) << "the log keeps the context of a name that holds an address";
    EXPECT_TRUE(listed[0].starts_with(addressed->logContext()));
    EXPECT_EQ(selection.displayValue(*selection.entries()[0], "message"), "event=forward_ready port=8080")
        << "the message column leaves the shown connection's context out";
}

TEST_F(RelatedLogSelectionTest, TheListHoldsTheNewest300UniqueEntries) {
    // The lines run from n=0 to n=300, one more than the cap, so n=0 is the one that drops out.
    for (int i = 0; i < 301; ++i) proxyLine("Transparent Proxy event=open proxy=Office n=" + std::to_string(i));
    selection.showProxy("Office", kReference);
    auto listed = listedMessages();
    ASSERT_EQ(listed.size(), 300u);
    EXPECT_EQ(listed.front(), "Transparent Proxy event=open proxy=Office n=1");
    EXPECT_EQ(listed.back(), "Transparent Proxy event=open proxy=Office n=300");
    EXPECT_EQ(selection.entryKeys().size(), 301u) << "the keys of the walk include the dropped entry";
    EXPECT_EQ(selection.newestEntry(), selection.sourceEntries().back());

    // Equal timestamp, thread, level, logger and message count as one entry.
    auto twin = entry("Transparent Proxy proxy=Office");
    // The copy is a separate object with equal fields, so a comparison by pointer would list both.
    // The first one stays, and admit refuses the copy because its key is already known.
    auto copy = std::make_shared<const LogEntry>(*twin);
    selection.rebuild({twin, copy}, {});
    ASSERT_EQ(selection.entries().size(), 1u);
    EXPECT_EQ(selection.entries()[0], twin);
    EXPECT_FALSE(selection.admit(copy));
}

TEST_F(RelatedLogSelectionTest, HidingCoversTheWholeRingAndOutlivesTheShownItem) {
    // 350 related lines exceed the cap of 300, so hiding just the listed ones would leave 50 free
    // to reappear at the next rebuild.
    for (int i = 0; i < 350; ++i) proxyLine("Transparent Proxy event=open proxy=Office n=" + std::to_string(i));
    proxyLine("Transparent Proxy event=open proxy=Other");
    selection.showProxy("Office", kReference);
    ASSERT_EQ(listedMessages().size(), 300u);
    selection.hideRelated(QMSRecentLogEntryRefs());
    EXPECT_TRUE(selection.entries().empty());
    EXPECT_TRUE(selection.entryKeys().empty());
    EXPECT_EQ(selection.hiddenKeys()->size(), 350u) << "every related ring entry, not only the 300 listed";

    selection.showProxy("Other", kReference);
    // The line of Other was not related when the hiding took place, so it is still listed.
    EXPECT_EQ(listedMessages().size(), 1u);
    selection.clearShownItem();
    selection.showProxy("Office", kReference);
    EXPECT_TRUE(listedMessages().empty()) << "cleared entries stay hidden when the proxy is shown again";

    // The new text gives the entry a key that was not hidden.
    proxyLine("Transparent Proxy event=open proxy=Office n=new");
    auto ring = QMSRecentLogEntryRefs();
    // admit decides whether the entry may join, and append then puts it in the list.
    EXPECT_TRUE(selection.admit(ring.back())) << "a new related entry joins at once";
    selection.append(ring.back(), {});
    EXPECT_EQ(selection.entries().size(), 1u);

    // A later hide forgets the keys of entries that left the ring.
    QMSClearLogs();
    QMSWaitForLogFileQueueForTesting();
    selection.hideRelated(QMSRecentLogEntryRefs());
    EXPECT_TRUE(selection.hiddenKeys()->empty());
}

TEST_F(RelatedLogSelectionTest, TheFlowIDSetStaysBounded) {
    auto kept = entry("Transparent Proxy flow=kept event=open proxy=Office");
    selection.setMonitoredFlowIDSource([] { return std::vector<std::string>{"monitored"}; });
    selection.showProxy("Office", kReference);
    // Asking whether an entry relates has a side effect: a line that names the shown proxy adds
    // its flow id to the set. The monitored flow goes in first, so it is the oldest id when
    // pruning starts.
    EXPECT_TRUE(selection.entryRelatesToCurrentDetail(*entry("Transparent Proxy flow=monitored event=open proxy=Office")));
    size_t largest = 0;
    for (int i = 0; i < 5000; ++i) {
        selection.entryRelatesToCurrentDetail(*entry("Transparent Proxy flow=f" + std::to_string(i) + " event=open proxy=Office"));
        // The size is taken after every call because a peak between two prunings would not show at
        // the end. The set may stand one above the threshold.
        largest = std::max(largest, selection.proxyFlowIDs().size());
    }
    EXPECT_LE(largest, QMSRelatedLogSelection::kFlowIDPruneThreshold + 1);
    EXPECT_TRUE(selection.proxyFlowIDs().count("monitored")) << "flows the monitor still lists stay known";
    EXPECT_TRUE(selection.proxyFlowIDs().count("f4999"));
    // Pruning drops old ids that the source does not list: f10 is gone, while the recent f4999
    // remains.
    EXPECT_FALSE(selection.proxyFlowIDs().count("f10"));
    (void)kept;
}

TEST_F(RelatedLogSelectionTest, FlowIDAndEventTexts) {
    EXPECT_EQ(QMSRelatedLogSelection::proxyFlowIDInLogMessage("a flow=x1 b"), std::optional<std::string_view>("x1"));
    // Unicode blanks end the value too. An ideographic space right after the equals sign gives an
    // empty id, which is not the same as no id. In the last case flow= sits inside a longer word,
    // so there is none.
    EXPECT_EQ(QMSRelatedLogSelection::proxyFlowIDInLogMessage("a flow=\u3000b"), std::optional<std::string_view>(""));
    EXPECT_EQ(QMSRelatedLogSelection::proxyFlowIDInLogMessage("a flow=x\u2028y"), std::optional<std::string_view>("x"));
    EXPECT_EQ(QMSRelatedLogSelection::proxyFlowIDInLogMessage("aflow=x1"), std::nullopt);

    // A DNS answer is named as such even when event= follows. Otherwise the first event= wins,
    // also right after a colon. Without one, the text before the first colon is used if it is
    // short enough: 31 characters pass and 32 give an empty text. A message with neither, or with
    // nothing before the colon, has no event.
    struct Case {
        const char *message, *event;
    } cases[] = {
        {"DNS answer domain=a.example record=A route=proxy event=x", "DNS answer"},
        {"x event=open y event=close", "open"},
        {"prefix:event=tail", "tail"},
        {"123456789: rest", "123456789"},
        {":starts", ""},
        {"0123456789012345678901234567890: rest", "0123456789012345678901234567890"},
        {"01234567890123456789012345678901: rest", ""},
        {"plain", ""},
    };
    for (const auto &c : cases) EXPECT_EQ(QMSRelatedLogSelection::relatedLogEventForMessage(c.message), c.event) << c.message;
}

TEST_F(RelatedLogSelectionTest, ColumnTextsAndWrongTypes) {
    // The time column drops both the date and the zone offset, and a timestamp without a date
    // stays whole. The message loses its outer blanks and line breaks, and the inner line break
    // becomes one blank.
    LogEntry full{{"timestamp", Value("2025-01-02 03:04:05.678+0100")},
                  {"level", Value("WARN")},
                  {"message", Value("\n first\nsecond \n")}};
    EXPECT_EQ(selection.displayValue(full, "time"), "03:04:05.678");
    EXPECT_EQ(selection.displayValue(full, "level"), "WARN");
    EXPECT_EQ(selection.displayValue(full, "message"), "first second");
    EXPECT_EQ(selection.displayValue(LogEntry{{"timestamp", Value("03:04:05")}}, "time"), "03:04:05");

    // The array holds text that would match the shown proxy, so turning values into strings
    // loosely would make this entry relate. Fields of the wrong type must read as empty instead.
    LogEntry wrong{{"timestamp", Value(std::int64_t(5))},
                   {"level", Value(true)},
                   {"logger", Value(Dictionary{})},
                   {"message", Value(foundation::Array{Value("proxy=Office")})},
                   {"source", Value("QMSProxyService.cpp")}};
    selection.showProxy("Office", kReference);
    for (const char *column : {"time", "level", "event", "message"}) EXPECT_EQ(selection.displayValue(wrong, column), "") << column;
    EXPECT_FALSE(selection.entryRelatesToCurrentDetail(wrong));
    EXPECT_FALSE(QMSRelatedLogSelection::entryRelatesToConnection(wrong, "connection=\"Office\""));
}

TEST_F(RelatedLogSelectionTest, SortingByLevelIsStable) {
    // By rank this gives c and f (TRACE), e (INFO), a (ERROR) and d (FATAL). NOTICE and the empty
    // level have no rank, so b and g come last, in the order they arrived.
    std::vector<LogEntryRef> arrival{entry("a", "ERROR"), entry("b", "NOTICE"), entry("c", "TRACE"), entry("d", "FATAL"),
                                     entry("e", "INFO"),  entry("f", "TRACE"),  entry("g", "")};
    auto sorted = selection.sortedEntries(arrival, {appkit::SortDescriptor{"level", true}});
    std::string order;
    for (const auto &e : sorted) order += e->string("message");
    EXPECT_EQ(order, "cfeadbg") << "TRACE first, FATAL last of the six, others after; ties keep arrival order";
    EXPECT_EQ(selection.sortedEntries(arrival, {}), arrival);

    // A sorted append inserts at the sorted row and the oldest leaves from wherever it is.
    selection.showProxy("Office", kReference);
    std::vector<LogEntryRef> ring;
    // The oldest entry is the sole WARN among INFO entries, so sorting by level puts it in the
    // last row, 299. Age and row now differ, which shows that the cap removes by age.
    for (int i = 0; i < 300; ++i) ring.push_back(entry("x proxy=Office n=" + std::to_string(i), i == 0 ? "WARN" : "INFO", std::to_string(i)));
    const std::vector<appkit::SortDescriptor> byLevel{{"level", true}};
    selection.rebuild(ring, byLevel);
    ASSERT_EQ(selection.rowOfEntry(ring[0]), 299);
    auto error = entry("x proxy=Office n=300", "ERROR", "300");
    ASSERT_TRUE(selection.admit(error));
    auto result = selection.append(error, byLevel);
    EXPECT_EQ(result.removed, ring[0]);
    EXPECT_EQ(result.removedRow, 299);
    // The inserted row is counted after the removal. Taking out row 299 leaves rows 0 to 298, so
    // the ERROR entry lands at 299, not 300. A table that follows this result has to remove first
    // and then insert.
    EXPECT_EQ(result.insertedRow, 299);
    EXPECT_EQ(selection.entries().back(), error);
    // Unlike the rebuild above, append also forgets the key of the entry it drops: 300 + 1 - 1.
    EXPECT_EQ(selection.entryKeys().size(), 300u);
}

}  // namespace

// Reading log entries: the message extractors, categories, cells, filters, rule fields, the text
// line and the sort values.

#include "logviews/QMSLogEntryFields.h"

#include <gtest/gtest.h>

#include "model/QMSLog.h"
#include "model/QMSLogInternal.h"
#include "proxyconfig/QMSProxyConfiguration.h"
#include "proxyconfig/QMSProxyRuleEngine.h"
#include "proxyservice/QMSProxyFlowLog.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/RunLoop.h"

using foundation::Dictionary;
using foundation::Value;

namespace {

// Builds an entry with the fields a logged record has, including the nested source object. The
// defaults are neutral: no logger and a source file that belongs to no service, so a category or
// proxy verdict in a test comes from what that test passes in.
LogEntry entry(std::string message, std::string logger = "", std::string level = "INFO",
               std::string timestamp = "2026-03-04T05:06:07.089+01:00") {
    return LogEntry{{"timestamp", Value(timestamp)}, {"thread", Value("main")}, {"level", Value(level)},
                    {"logger", Value(logger)},       {"message", Value(message)},
                    {"source", Value(Dictionary{{"file", Value("X.cpp")}})}};
}

// A quoted value runs to its closing quote, or to the end of the message when none follows. A bare
// one ends at a blank, tab or newline and at nothing else, which is why "(proxy=p1)" gives "p1)"
// with the bracket. A missing key and an empty value both give the empty string, so callers cannot
// tell them apart.
TEST(QMSLogFieldTest, ExtractorsReadQuotedBareAndBetweenKeyValues) {
    struct Case {
        std::string message, key, want;
    } cases[] = {
        // Whole keys only: a longer key ending in the same word is another field.
        {"flow=1 next_proxy=a proxy=b", "proxy", "b"},
        {"event=closed bytes_to_proxy=78 duration_ms=5", "proxy", ""},
        {"error_domain=NSPOSIX domain=example.org", "domain", "example.org"},
        {"proxy=first x=1", "proxy", "first"},
        {"(proxy=p1)", "proxy", "p1)"},
        {"x name=\"Office VPN\" y=1", "name", "Office VPN"},
        {"x name=\"unclosed value", "name", "unclosed value"},
        {"x key=", "key", ""},
        {"x key=a\tb", "key", "a"},
        {"x key=line\nnext", "key", "line"},
        {"nothing here", "key", ""},
        {"", "key", ""},
    };
    for (const auto &c : cases) EXPECT_EQ(QMSLogField(c.message, c.key), c.want) << c.message;

    // For bare values that contain blanks, where QMSLogField would stop at the first one. The
    // value is everything from the key to the named next key, trimmed, so "app= Safari Browser
    // target_endpoint=" gives "Safari Browser". The caller has to know which key the writer puts
    // next.
    EXPECT_EQ(QMSLogFieldBefore("x app= Safari Browser  target_endpoint=h:1", "app", "target_endpoint"), "Safari Browser");
    EXPECT_EQ(QMSLogFieldBefore("app=A target_endpoint=h", "app", "target_endpoint"), "") << "no blank before the key";
    // The rule= in this line stands before app=, so it cannot end the value, and without an end
    // there is no result.
    EXPECT_EQ(QMSLogFieldBefore("x rule=r action=a app=b", "app", "rule"), "") << "next key only before";
    EXPECT_EQ(QMSLogFieldBefore("x app=a", "app", "rule"), "");

    EXPECT_EQ(QMSLogReason("event=fail reason=\"timed out\" duration_ms=5 bytes_to_proxy=1"), "timed out");
    // A quoted value is taken from its quotes, so the same call reads both ways of writing a name.
    EXPECT_EQ(QMSLogFieldBefore("x app=\"Google Chrome\" target_endpoint=h:1", "app", "target_endpoint"), "Google Chrome");
    // With no later field to stop at, a bare reason runs to the end of the message and is trimmed.
    EXPECT_EQ(QMSLogReason("reason= refused by peer "), "refused by peer");
    EXPECT_EQ(QMSLogReason("no reason here"), "");
    // close_reason ends in the same word but is another key, so its eof is passed over.
    EXPECT_EQ(QMSLogReason("close_reason=eof reason=refused"), "refused");
}

// Category and the proxy/DNS flag are separate verdicts, and the table holds rows where they part.
// A flow line without event= falls to "other" but keeps the flag; a logger named QMSDNSProxyThing
// has the flag without the dns category, while QMSDNSResolver is the reverse. A change to one rule
// should be checked against both columns.
TEST(QMSLogCategoryTest, RulesApplyInOrder) {
    struct Case {
        LogEntry e;
        const char *category;
        bool proxyDNS;
    } cases[] = {
        {entry("resolved domain=a.com record=A route=direct"), "dns", true},
        {entry("DNS 查询 a.com"), "dns", true},
        {entry("透明代理流量 flow=1 protocol=tcp event=open"), "proxy", true},
        {entry("透明代理流量 flow=1 protocol=tcp"), "other", true},
        {entry("x flow=1 protocol=tcp event=open", "-[QMSProxyService start]"), "proxy", true},
        {entry("started", "QMSDNSProxyThing"), "other", true},
        {entry("started", "QMSDNSResolver"), "dns", false},
        {entry("x mode=socks", "QMSSSHRunner"), "proxy", false},
        {entry("x type=\"SOCKS Proxy\""), "proxy", false},
        {entry("connection=\"A\" up"), "connection", false},
        {entry("up", "QMSConnectionProcess"), "connection", false},
        {entry("something"), "other", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(QMSLogCategoryForEntry(c.e), c.category) << c.e.string("message");
        EXPECT_EQ(QMSIsProxyDNSLogEntry(c.e), c.proxyDNS) << c.e.string("message");
    }
    LogEntry fromFile = entry("x");
    // Neither the message "x" nor the empty logger says anything here, so the source file alone
    // carries the verdict.
    fromFile.set("source", Value(Dictionary{{"file", Value("QMSProxyService.cpp")}}));
    EXPECT_TRUE(QMSIsProxyDNSLogEntry(fromFile));
    fromFile.set("source", Value("QMSProxyService.cpp"));  // not an object: ignored
    EXPECT_FALSE(QMSIsProxyDNSLogEntry(fromFile));
    // An entry with no fields at all still gets a category, so callers need not check for missing
    // keys first.
    EXPECT_EQ(QMSLogCategoryForEntry(LogEntry{}), "other");
}

TEST(QMSLogCellTest, ColumnsShowTimeObjectEventAndResult) {
    // The rule and proxy names hold blanks and are not quoted. They come back whole only because
    // each is read up to the key that follows it: "Work sites" up to action=, "Office SOCKS" up to
    // occurred_ms=.
    LogEntry decision = entry(
        "透明代理流量 flow=7 app=com.apple.Safari target_endpoint=example.com:443 rule=Work sites action=PROXY "
        "proxy=Office SOCKS occurred_ms=3");
    EXPECT_EQ(QMSLogDisplayValue(decision, "time"), "05:06:07.089");
    // The time column cuts the clock time out of a full timestamp, dropping date and zone offset.
    // This one has no seconds, so it is shown unchanged.
    EXPECT_EQ(QMSLogDisplayValue(entry("x", "", "INFO", "2026-03-04T05:06"), "time"), "2026-03-04T05:06");
    EXPECT_EQ(QMSLogDisplayValue(decision, "level"), "INFO");
    // The message has no event= field, so the category is other; the column shows its title, not
    // the lower-case key.
    EXPECT_EQ(QMSLogDisplayValue(decision, "category"), "Other");
    EXPECT_EQ(QMSLogDisplayValue(decision, "object"), "com.apple.Safari - example.com:443");
    EXPECT_EQ(QMSLogDisplayValue(decision, "event"), "Matched rule: Work sites");
    EXPECT_EQ(QMSLogDisplayValue(decision, "result"), "PROXY: Office SOCKS");
    EXPECT_EQ(QMSLogDisplayValue(decision, "unknown"), "");

    LogEntry dns = entry("DNS 查询 done domain=a.com record=A route=proxy cache=hit result=ok");
    EXPECT_EQ(QMSLogDisplayValue(dns, "object"), "a.com");
    EXPECT_EQ(QMSLogDisplayValue(dns, "event"), "DNS 查询 done");
    EXPECT_EQ(QMSLogDisplayValue(dns, "result"), "ok (Cache hit)");
    // With no words after the DNS title, the title itself is shown by its English name. Above, the
    // extra word "done" makes the column show the message's own words.
    EXPECT_EQ(QMSLogDisplayValue(entry("DNS 查询"), "event"), "DNS query");

    // Holds both a reason and a result. The reason wins in the result column, and it ends before
    // duration_ms although it is not quoted.
    LogEntry plain = entry("connection=\"Home\" event=up reason=refused by peer duration_ms=3 result=x");
    EXPECT_EQ(QMSLogDisplayValue(plain, "object"), "Home");
    EXPECT_EQ(QMSLogDisplayValue(plain, "event"), "up");
    EXPECT_EQ(QMSLogDisplayValue(plain, "result"), "refused by peer");
    EXPECT_EQ(QMSLogDisplayValue(entry("just text"), "event"), "just text");
    // Without an event, a line shows what it says in words: not its record's log context or a
    // session's leading fields (which Object shows), nor the fields after the words.
    struct Case {
        const char *message, *object, *event;
    } cases[] = {
        {"connection=\"Home\" type=\"Local Forward\" start requested auth_method=password", "Home", "start requested"},
        {"libssh2 session=7 mode=sftp ssh_endpoint=127.0.0.1:2222 using jump server hop=1", "127.0.0.1:2222",
         "using jump server"},
        {"connection=\"Home\" type=\"SOCKS Proxy\" ssh_endpoint=h:22 bind_endpoint=\"127.0.0.1:1080\" SOCKS listener ready",
         "Home", "SOCKS listener ready"},
        {"connection=\"Home\" type=\"Local Forward\"", "Home", ""},
        {"connection=\"Home\" status=ok", "Home", "connection=\"Home\" status=ok"},
        {"Socket Error: Connection refused", "", "Socket Error: Connection refused"},
    };
    // Two rows look alike but differ. A line made only of connection= and type= is all context, so
    // its event is empty. In the other, status= is not a context field and no words follow, so the
    // whole message is shown instead of losing the status.
    for (const auto &c : cases) {
        // Names the message for both checks below, since a wrong cell text alone would not tell
        // which row failed.
        SCOPED_TRACE(c.message);
        EXPECT_EQ(QMSLogDisplayValue(entry(c.message), "object"), c.object);
        EXPECT_EQ(QMSLogDisplayValue(entry(c.message), "event"), c.event);
    }
}

TEST(QMSLogFilterTest, CategoryLevelExactAndSearchIgnoringCase) {
    // The second entry has level ERROR but the word WARNING in its message. That separates the
    // exact level filter, which must reject it, from the text search, which must find it.
    LogEntry warn = entry("disk low", "QMSThing", "WARN"), error = entry("Disk WARNING failed", "QMSThing", "ERROR");
    QMSLogFilter filter;
    filter.level = "WARN";
    EXPECT_TRUE(QMSLogEntryMatchesFilter(warn, filter));
    EXPECT_FALSE(QMSLogEntryMatchesFilter(error, filter)) << "the level filter is exact";
    // Starts from an empty filter again, so the checks that follow depend on one criterion and not
    // on the level set before.
    filter = {};
    filter.search = "warn";
    EXPECT_TRUE(QMSLogEntryMatchesFilter(warn, filter)) << "the level is searched";
    EXPECT_TRUE(QMSLogEntryMatchesFilter(error, filter));
    filter.search = "main";  // the thread is not searched
    EXPECT_FALSE(QMSLogEntryMatchesFilter(warn, filter));
    filter = {};
    filter.category = "connection";
    // This entry has no connection field or logger, so its category is other and the filter drops
    // it.
    EXPECT_FALSE(QMSLogEntryMatchesFilter(warn, filter));
    filter = {};
    filter.proxyDNSOnly = true;
    EXPECT_FALSE(QMSLogEntryMatchesFilter(warn, filter));
    EXPECT_TRUE(QMSLogEntryMatchesFilter(entry("DNS 查询"), filter));
}

// The result is all or nothing: if application, host or port fails its check, the map is empty, so
// a rule is never prefilled with part of a target.
TEST(QMSRuleFieldsTest, RuleDecisionsGiveCheckedFields) {
    // Turns a message into a rule decision. The one row written without it has app, endpoint and
    // action but no rule=, and gives no fields.
    const std::string tail = " rule=Default action=DIRECT occurred_ms=1";
    struct Case {
        std::string message;
        RuleFields want;
    } cases[] = {
        {"x app=com.apple.Safari target_endpoint=example.com:443" + tail,
         {{"application", "com.apple.Safari"}, {"host", "example.com"}, {"port", "443"}}},
        {"x app=Safari target_endpoint=example.com:443" + tail, {}},
        {"x app=Safari Browser app_id=org.mozilla.firefox target_endpoint=[2001:db8::1]:8443" + tail,
         {{"application", "org.mozilla.firefox"}, {"host", "2001:db8::1"}, {"port", "8443"}}},
        {"x app=a.b target_endpoint=h:65535" + tail, {{"application", "a.b"}, {"host", "h"}, {"port", "65535"}}},
        {"x app=a.b target_endpoint=h:65536" + tail, {}},
        {"x app=a.b target_endpoint=h:0" + tail, {}},
        {"x app=a.b target_endpoint=h:080" + tail, {}},
        {"x app=a.b target_endpoint=h:+80" + tail, {}},
        {"x app=a.b target_endpoint=h" + tail, {}},
        {"x app=a.b target_endpoint=h,evil:80" + tail, {}},
        {"x app=a.b target_endpoint=h;x:80" + tail, {}},
        {"x app=a.b target_endpoint=a=b:80" + tail, {}},
        {"x app_id=a b target_host=h target_port=80 target_endpoint=h:80" + tail,
         {{"application", "a"}, {"host", "h"}, {"port", "80"}}},
        {"x app=a.b target_endpoint=h:80 action=DIRECT", {}},
        {"x app=a.b target_endpoint=10.0.0.1:22 target_host=named.example target_port=22" + tail,
         {{"application", "a.b"}, {"host", "named.example"}, {"port", "22"}}},
    };
    for (const auto &c : cases) EXPECT_EQ(QMSRuleFieldsForEntry(entry(c.message)), c.want) << c.message;
}

TEST(QMSLogLineTest, LineKeyAndExportForms) {
    LogEntry e = entry("first\nsecond", "QMSThing", "WARN");
    // The level fills five columns: WARN is padded with a blank, and VERBOSE below is cut to
    // VERBO. Further lines of a message are indented by four blanks, so they cannot be taken for
    // the start of a new record.
    EXPECT_EQ(QMSLogLine(e), "2026-03-04T05:06:07.089+01:00 [main] WARN  QMSThing - first\n    second\n");
    EXPECT_EQ(QMSLogLine(LogEntry{{"message", Value("m")}, {"level", Value("VERBOSE")}}), " [] VERBO  - m\n");
    // Missing fields leave their places empty, except the level, which reads DEBUG.
    EXPECT_EQ(QMSLogLine(LogEntry{}), " [] DEBUG  - \n");
    // The key joins timestamp, thread, level, logger and message with newlines and keeps the
    // message as it is, without the indent of the text form.
    EXPECT_EQ(QMSLogEntryKey(e), "2026-03-04T05:06:07.089+01:00\nmain\nWARN\nQMSThing\nfirst\nsecond");

    auto a = std::make_shared<const LogEntry>(e);
    auto b = std::make_shared<const LogEntry>(LogEntry{{"message", Value("m")}});
    // Cuts off as many characters as the export of a alone has, which leaves the line for b. This
    // works because the export is one JSON object per line in the order given, with nothing before
    // or between them.
    EXPECT_EQ(QMSLogJSONLines({a, b}).substr(QMSLogJSONLines({a}).size()), "{\"message\":\"m\"}\n");
    EXPECT_EQ(QMSLogText({a, b}), QMSLogLine(e) + QMSLogLine(*b));
}

// Levels sort by rank, from 0 for TRACE to 5 for FATAL. Unknown and empty levels get the largest
// integer, so they land after every real one. Value compares kinds as well, so a rank returned as
// a real would fail here.
TEST(QMSLogSortValueTest, LevelsByRankUnknownAfterFatal) {
    EXPECT_EQ(QMSLogSortValue(entry("x", "", "TRACE"), "level"), Value(0));
    EXPECT_EQ(QMSLogSortValue(entry("x", "", "FATAL"), "level"), Value(5));
    EXPECT_EQ(QMSLogSortValue(entry("x", "", "NOTICE"), "level"), Value(INT64_MAX));
    EXPECT_EQ(QMSLogSortValue(entry("x", "", ""), "level"), Value(INT64_MAX));
    // Sorting uses the full timestamp; the clock time shown in the column would mix entries of
    // different days.
    EXPECT_EQ(QMSLogSortValue(entry("x"), "time"), Value("2026-03-04T05:06:07.089+01:00"));
    EXPECT_EQ(QMSLogSortValue(entry("event=up"), "event"), Value("up"));
}

}  // namespace

namespace {

// Values with blanks that the flow log writes (names of applications, rules and proxies, localized
// event names, failure messages) come back whole in every column and in the rule fields.
TEST(QMSLogCellTest, FlowLinesReadBackTheirValuesWhole) {
    // The recent entries are shared by the whole process, so lines of earlier tests are dropped
    // first.
    QMSResetLoggingForTesting();
    // Takes the event by value so that it can add the flow and proxy fields without touching the
    // caller's dictionary, logs it and returns the newest entry. If nothing was recorded it
    // returns an empty entry, so the checks fail with a message; calling back() on an empty list
    // would be undefined.
    auto written = [](Dictionary event) {
        event.set("flowID", Value("F1"));
        // The name has both blanks and double quotes. The line quotes the value, so a double quote
        // inside would end it early; the inner ones therefore come back as single quotes in the
        // checks below.
        event.set("proxy", Value("Local \"micro\" socks"));
        event.set("proxyID", Value("p1"));
        QMSLogProxyFlowEvent(event);
        auto entries = QMSRecentLogEntryRefs();
        return entries.empty() ? LogEntry{} : *entries.back();
    };
    const LogEntry decision = written(Dictionary{{"type", Value("decision")}, {"applicationDisplay", Value("Google Chrome")},
                                                 {"application", Value("com.google.Chrome")}, {"host", Value("example.org")},
                                                 {"port", Value(std::int64_t(443))}, {"rule", Value("Work sites")},
                                                 {"action", Value("PROXY")}});
    EXPECT_EQ(QMSLogDisplayValue(decision, "object"), "Google Chrome - example.org:443") << decision.string("message");
    EXPECT_EQ(QMSLogDisplayValue(decision, "event"), "Matched rule: Work sites");
    EXPECT_EQ(QMSLogDisplayValue(decision, "result"), "PROXY: Local 'micro' socks");
    // A proxied flow's line names its proxy too, by the proxy's log reference.
    EXPECT_EQ(QMSRuleFieldsForEntry(decision),
              (RuleFields{{"application", "com.google.Chrome"}, {"host", "example.org"}, {"port", "443"},
                          {"proxyRef", QMSProxyConfiguration::logReferenceForProxyID(Value("p1"))}}));

    const LogEntry connected = written(Dictionary{{"type", Value("connected")}});
    // A connected event carries no target here, so the object column falls back to the proxy's
    // name.
    EXPECT_EQ(QMSLogDisplayValue(connected, "object"), "Local 'micro' socks") << connected.string("message");
    EXPECT_EQ(QMSLogDisplayValue(connected, "event"), "Proxy connected");
    EXPECT_EQ(QMSLogField(connected.string("message"), "proxy"), "Local 'micro' socks");

    // A closed flow names no proxy or domain of its own: its byte counts and error domain are no object.
    for (const char *domain : {"", "NSPOSIXErrorDomain"}) {
        // The field names are the trap: bytes_to_proxy ends in proxy and error_domain ends in
        // domain, and a search by suffix would show 78 or the error domain as the object. The loop
        // covers an empty error domain as well as a set one.
        const LogEntry closed = written(Dictionary{{"type", Value("closed")}, {"errorDomain", Value(domain)},
                                                   {"bytesUp", Value(std::int64_t(78))}, {"bytesDown", Value(std::int64_t(9))}});
        EXPECT_EQ(QMSLogDisplayValue(closed, "object"), "") << closed.string("message");
    }

    const LogEntry failed = written(Dictionary{{"type", Value("failed")}, {"reason", Value("socks_target_rejected")}});
    // The event carries a reason code, but the line holds its sentence. That sentence has blanks,
    // so it must be read as a whole value.
    EXPECT_EQ(QMSLogDisplayValue(failed, "result"), "SOCKS5 server rejected the target connection.")
        << failed.string("message");
    const LogEntry failover = written(Dictionary{{"type", Value("failover")}, {"nextProxy", Value("Home Office")},
                                                 {"reason", Value("proxy_connect_failed")}});
    // The helper sets proxy too, so this line may name two proxies; next_proxy has to give the one
    // being switched to.
    EXPECT_EQ(QMSLogField(failover.string("message"), "next_proxy"), "Home Office") << failover.string("message");
    EXPECT_EQ(QMSLogDisplayValue(failover, "event"), "Automatic Failover");
    EXPECT_EQ(QMSLogDisplayValue(failover, "result"), "Could not connect to SOCKS5 server.");

    const LogEntry hit = written(Dictionary{{"type", Value("dns")}, {"domain", Value("example.org")}, {"recordType", Value("A")},
                                            {"route", Value("PROXY")}, {"cache", Value("hit")}, {"result", Value("NOERROR")}});
    EXPECT_EQ(QMSLogDisplayValue(hit, "result"), "NOERROR (Cache hit)") << hit.string("message");
    EXPECT_EQ(QMSLogDisplayValue(hit, "object"), "example.org");
}

// The proxy service's own rule-decision line, written through the logging core (with its
// redaction), gives the rule fields back.
TEST(QMSRuleFieldsTest, TheProxyServicesDecisionLineThroughTheLogGivesTheFields) {
    // Cleared once is enough: each pass reads the newest entry, which is the line it has just
    // written.
    QMSResetLoggingForTesting();
    struct Case {
        std::string host;
        std::int64_t port;
    } cases[] = {{"db.internal.example", 5432}, {"10.1.2.3", 22}, {"2001:db8::7", 443}};
    // A host name, an IPv4 and an IPv6 address. The last has colons of its own, so splitting it
    // from the port at the wrong colon would break both fields; it has to come back as 2001:db8::7
    // without brackets.
    for (const auto &c : cases) {
        QMSLogProxyFlowEvent(Dictionary{{"type", Value("decision")},
                                        {"flowID", Value("F1")},
                                        {"protocol", Value("TCP")},
                                        {"applicationDisplay", Value("Safari")},
                                        {"application", Value("com.apple.Safari")},
                                        {"host", Value(c.host)},
                                        {"port", Value(c.port)},
                                        {"rule", Value("Work")},
                                        {"action", Value("PROXY")},
                                        {"proxy", Value("Office")},
                                        {"timeMillis", Value(std::int64_t(1))}});
        auto entries = QMSRecentLogEntryRefs();
        ASSERT_FALSE(entries.empty());
        EXPECT_TRUE(QMSIsRuleDecisionLogEntry(*entries.back()));
        // There is no proxyRef in the expected map, because the event names a proxy but gives no
        // proxyID.
        EXPECT_EQ(QMSRuleFieldsForEntry(*entries.back()),
                  (RuleFields{{"application", "com.apple.Safari"}, {"host", c.host}, {"port", std::to_string(c.port)}}))
            << entries.back()->string("message");
    }
}

// A flow of a program named by its path (as every flow on this system is): the decision line,
// through the log and its redaction, still names the program, so the rule made from it matches
// the program's next flows; a path with blanks is quoted and comes back whole.
TEST(QMSRuleFieldsTest, ARuleFromAProgramsDecisionLineMatchesThatProgram) {
    struct Case {
        std::string application, display;
        bool fields;  // a path with blanks is shown whole, but no rule is made from it
    } cases[] = {{"/usr/bin/curl", "curl", true}, {"/opt/My Tools/fetch", "fetch", false}};
    for (const auto &c : cases) {
        // Cleared on each pass, so that a line from the first program can never be read as the
        // second one's.
        QMSResetLoggingForTesting();
        QMSLogProxyFlowEvent(Dictionary{{"type", Value("decision")}, {"flowID", Value("F7")}, {"protocol", Value("TCP")},
                                        {"applicationDisplay", Value(c.display)}, {"application", Value(c.application)},
                                        {"host", Value("198.18.0.2")}, {"port", Value(std::int64_t(8080))}, {"rule", Value("Default")},
                                        {"action", Value("DIRECT")}, {"timeMillis", Value(std::int64_t(1))}});
        auto entries = QMSRecentLogEntryRefs();
        ASSERT_FALSE(entries.empty());
        const std::string message = entries.back()->string("message");
        // Looks for the marker anywhere in the message, so the path must survive in every field
        // that shows it.
        EXPECT_EQ(message.find("<redacted-path>"), std::string::npos) << message;
        EXPECT_EQ(QMSLogField(message, "app_id"), c.application) << message;
        const RuleFields fields = QMSRuleFieldsForEntry(*entries.back());
        // The log shows "/opt/My Tools/fetch" whole, but the rule fields reject an application
        // with a blank, so there is nothing to build a rule from and the pass ends.
        if (!c.fields) {
            EXPECT_TRUE(fields.empty()) << message;
            continue;
        }
        // ASSERT, because fields.at() below throws when a key is missing.
        ASSERT_EQ(fields, (RuleFields{{"application", c.application}, {"host", "198.18.0.2"}, {"port", "8080"}})) << message;
        // Puts the three fields unchanged into a rule, as strings, including the port "8080" that
        // is matched against the number 8080 below. The protocol is ANY, so only program, host and
        // port can decide.
        const Dictionary rule{{"id", "r"}, {"name", "r"}, {"enabled", true}, {"action", "PROXY"}, {"proxyID", "p"},
                              {"applications", foundation::Array{Value(fields.at("application"))}},
                              {"targetHosts", foundation::Array{Value(fields.at("host"))}},
                              {"targetPorts", foundation::Array{Value(fields.at("port"))}}, {"transportProtocol", "ANY"}};
        EXPECT_TRUE(QMSRuleMatches(rule, "198.18.0.2", 8080, c.application, "TCP"));
        // Same host, port and protocol with another program: the rule must not match, which proves
        // that the application field takes part.
        EXPECT_FALSE(QMSRuleMatches(rule, "198.18.0.2", 8080, "/usr/bin/wget", "TCP"));
    }
    // Other paths in a line are still redacted.
    QMSResetLoggingForTesting();
    // Two paths in one message: the one after app= stays, the other is replaced. The exemption
    // belongs to the field, not to the line.
    QMS_LOG_INFO("opened /home/someone/secret.txt for app=/usr/bin/curl");
    auto entries = QMSRecentLogEntryRefs();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back()->string("message"), "opened <redacted-path> for app=/usr/bin/curl");
}

}  // namespace

namespace {

// Every line the proxy service writes belongs to the Proxy › Logs page and to the related logs of
// a proxy server, whatever the language: the flow log's lines (no zh-Hant title in English) and
// the lines of the service's own files, whose functions carry plain names.
TEST(QMSProxyServiceLogEntryTest, FlowLinesAndServiceFilesAreProxyServiceEntries) {
    QMSResetLoggingForTesting();
    for (const char *type : {"decision", "connected", "closed", "failed"}) {
        QMSLogProxyFlowEvent(Dictionary{{"type", Value(type)},
                                        {"flowID", Value("F9")},
                                        {"protocol", Value("TCP")},
                                        {"host", Value("example.com")},
                                        {"port", Value(std::int64_t(443))},
                                        {"proxy", Value("Office")},
                                        {"timeMillis", Value(std::int64_t(1))}});
        auto entries = QMSRecentLogEntryRefs();
        ASSERT_FALSE(entries.empty());
        const LogEntry &written = *entries.back();
        // The English line lacks the title that marks a flow in the category tests, so the checks
        // below show that recognition does not depend on the language of the title.
        EXPECT_FALSE(written.string("message").starts_with("透明代理流量")) << "English title expected";
        EXPECT_TRUE(QMSIsProxyServiceLogEntry(written)) << type;
        EXPECT_TRUE(QMSIsProxyDNSLogEntry(written)) << type;
        // The filter of the proxy page must let through what the predicates accept, so it is
        // checked on the same entry.
        QMSLogFilter proxyPage;
        proxyPage.proxyDNSOnly = true;
        EXPECT_TRUE(QMSLogEntryMatchesFilter(written, proxyPage)) << type;
        EXPECT_EQ(QMSLogCategoryForEntry(written), "proxy") << type;
    }

    // The file decides, not the function: names as plain as start, import or operator() count when
    // the file is one of the service's, while ProxyServiceLike in a tunnel file does not. The
    // first row is this test's own file.
    struct Case {
        const char *file, *function;
        bool service;
    } cases[] = {
        {__FILE__, "TestBody", false},
        {"/src/proxyservice/QMSProxyService.cpp", "start", true},
        {"/src/proxyservice/QMSProxyServiceShutdown.cpp", "operator()", true},
        {"/src/proxyservice/QMSProxyServicePush.cpp", "pushConfiguration", true},
        {"/src/proxyservice/QMSProxyFlowImport.cpp", "import", true},
        {"/src/tunnel/QMSSSHRunner.cpp", "ProxyServiceLike", false},
    };
    for (const auto &c : cases) {
        // The message is the same in each row and itself speaks of a transparent proxy and an
        // event. The first and last rows must still be rejected, so these words alone do not make
        // a service entry.
        QMSLogMessage("INFO", c.file, 1, c.function, "Transparent Proxy event=application_shutdown phase=begin");
        auto entries = QMSRecentLogEntryRefs();
        ASSERT_FALSE(entries.empty());
        EXPECT_EQ(QMSIsProxyServiceLogEntry(*entries.back()), c.service) << c.file;
        EXPECT_EQ(QMSIsProxyDNSLogEntry(*entries.back()), c.service) << c.file;
    }
    // Leaves no entries behind for tests that run later in the same process.
    QMSResetLoggingForTesting();
}

}  // namespace

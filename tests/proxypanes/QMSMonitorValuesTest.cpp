// The connection monitor's texts and order, away from the pane: every cell text from rows as the
// service or a misbehaving extension may send them, and the row order for each sort key and
// direction (the natural order also in a process started under LANG=C).

#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"
#include "proxyconfig/QMSProxySettings.h"
#include "proxypanes/QMSMonitorValues.h"
#include "support/XvfbDisplay.h"

using foundation::Array;
using foundation::Dictionary;
using foundation::Value;

namespace {

// Checks the functions that turn a monitor row, a dictionary whose fields may be missing or of the
// wrong type, into cell texts, tooltips and a row order. Time-dependent results are computed
// against this fixed present in milliseconds, so no clock is read and elapsed times are exact.
// Most checks are tables of named cases. For the sorting tests, flow builds a row that started a
// given time ago, and ids reduces the sorted rows to their flow ids for comparison. The natural
// order is checked twice, in this process and in a child process with another locale.
constexpr double kMonitorNowMs = 1.7e12;
const double kNaN = std::nan(""), kInfinity = std::numeric_limits<double>::infinity();

TEST(MonitorValuesTest, CellTexts) {
    struct Case {
        const char *what;
        // Holds only the fields that matter to the case; everything left out tests the default as
        // well.
        Dictionary row;
        const char *column;
        std::string expected;
    };
    // Elapsed time is cut to whole seconds, so 3599999 ms is 59:59 and 3600000 ms is the first
    // value with an hour part. 97389000 ms is 97389 s, or 27 h and 189 s, hence 27:03:09.
    // durationMs wins over the start when both are present. A start that counts as 0 leaves the
    // whole present, 1700000000 s, which is 472222:13:20. The oversized duration stops at
    // 18446744073709551615 s, the largest unsigned 64-bit number, which is 5124095576030431 h and
    // 15 s.
    const Case cases[] = {
        // Time / Status.
        {"connecting 7 s", {{"status", "connecting"}, {"startedAtMs", kMonitorNowMs - 7000}}, "status", "00:07 Connecting..."},
        {"connected 59:59", {{"status", "connected"}, {"startedAtMs", kMonitorNowMs - 3599999}}, "status", "59:59"},
        {"connected an hour", {{"status", "connected"}, {"startedAtMs", kMonitorNowMs - 3600000}}, "status", "1:00:00"},
        {"27:03:09", {{"status", "connected"}, {"startedAtMs", kMonitorNowMs - 97389000}}, "status", "27:03:09"},
        {"closed takes durationMs", {{"status", "closed"}, {"startedAtMs", kMonitorNowMs - 99000}, {"durationMs", 42000}}, "status", "00:42 Closed"},
        {"failed", {{"status", "failed"}, {"durationMs", 1500}}, "status", "00:01 Failed"},
        {"unknown status reads as connecting", {{"status", "odd"}, {"durationMs", 0}}, "status", "00:00 Connecting..."},
        {"a start in the future", {{"status", "connected"}, {"startedAtMs", kMonitorNowMs + 60000}}, "status", "00:00"},
        {"negative duration", {{"status", "connected"}, {"durationMs", -5000}}, "status", "00:00"},
        {"NaN duration", {{"status", "connected"}, {"durationMs", kNaN}}, "status", "00:00"},
        {"NaN start counts as 0", {{"status", "connected"}, {"startedAtMs", kNaN}}, "status", "472222:13:20"},
        {"infinite start counts as 0", {{"status", "connected"}, {"startedAtMs", -kInfinity}}, "status", "472222:13:20"},
        {"no start", {{"status", "connected"}}, "status", "472222:13:20"},
        {"text duration counts as 0", {{"status", "connected"}, {"durationMs", "9000"}}, "status", "00:00"},
        {"a duration past 64 bits", {{"status", "connected"}, {"durationMs", 1e300}}, "status", "5124095576030431:00:15"},
        // Byte sizes (decimal units).
        {"0 B", {{"bytesUp", 0}}, "sent", "0 B"},
        {"negative", {{"bytesUp", -5}}, "sent", "0 B"},
        {"absent", {}, "sent", "0 B"},
        {"999 B", {{"bytesUp", 999}}, "sent", "999 B"},
        {"1 KB", {{"bytesUp", 1000}}, "sent", "1 KB"},
        {"1500 rounds to even", {{"bytesUp", 1500}}, "sent", "2 KB"},
        {"999999", {{"bytesDown", 999999}}, "received", "1000 KB"},
        {"2500000", {{"bytesDown", 2500000}}, "received", "2 MB"},
        {"2^62", {{"bytesDown", std::int64_t(1) << 62}}, "received", "5 EB"},
        {"a real past 64 bits clamps", {{"bytesDown", 1e30}}, "received", "9 EB"},
        {"a text counts as 0", {{"bytesDown", "5000"}}, "received", "0 B"},
        // PID.
        {"pid 0", {{"pid", 0}}, "pid", "-"},
        {"pid negative", {{"pid", -3}}, "pid", "-"},
        {"pid absent", {}, "pid", "-"},
        {"pid as text", {{"pid", "412"}}, "pid", "-"},
        {"pid 412", {{"pid", 412}}, "pid", "412"},
        // Target.
        {"IPv6 bracketed", {{"host", "::1"}, {"port", 53}}, "target", "[::1]:53"},
        {"DNS name equal to the bracketed host", {{"host", "::1"}, {"dnsName", "[::1]"}, {"port", 53}}, "target", "[::1]:53"},
        {"DNS name and host", {{"host", "203.0.113.5"}, {"dnsName", "example.com"}, {"port", 443}}, "target", "example.com (203.0.113.5):443"},
        {"already bracketed", {{"host", "[2001:db8::1]"}, {"port", 80}}, "target", "[2001:db8::1]:80"},
        {"no host or port", {}, "target", ":0"},
        {"a numeric host counts as absent", {{"host", 12}, {"port", 80}}, "target", ":80"},
        {"control characters and format text stay text", {{"host", "a\tb%@<i>"}, {"port", 1}}, "target", "a\tb%@<i>:1"},
        // Application.
        {"name first", {{"applicationName", "Firefox"}, {"application", "org.mozilla.firefox"}}, "application", "Firefox"},
        {"identifier when no name", {{"applicationName", ""}, {"application", "org.mozilla.firefox"}}, "application", "org.mozilla.firefox"},
        {"unknown", {{"applicationName", 3}}, "application", "Unknown application"},
        // Protocol.
        {"TCP by default", {}, "protocol", "TCP"},
        {"UDP", {{"protocol", "UDP"}}, "protocol", "UDP"},
        // Route.
        {"Default", {{"rule", ""}}, "route", "Default"},
        {"Default with a proxy", {{"proxy", "P"}}, "route", "Default \u00B7 P"},
        {"named rule and proxy", {{"rule", "Work"}, {"proxy", "Office"}}, "route", "Work \u00B7 Office"},
        {"a non-text proxy counts as absent", {{"rule", "Work"}, {"proxy", 1}}, "route", "Work"},
        {"unknown column", {{"rule", "Work"}}, "spacer", ""},
    };
    // Sizes are rounded to whole units with halves going to the even number: 1500 bytes are 1.5 KB
    // and read 2 KB, while 2500000 are 2.5 MB and also read 2 MB. 999999 bytes round to 1000 KB
    // without moving up to MB. The size of 1e30 is clamped to the signed 64-bit maximum, about
    // 9.22e18, hence 9 EB.
    for (const auto &c : cases) EXPECT_EQ(QMSMonitorCellValue(c.row, c.column, kMonitorNowMs), c.expected) << c.what;
    // An empty row still yields a text for each of the eight columns, so a caller never meets a
    // gap.
    EXPECT_EQ(QMSMonitorCellValues({}, kMonitorNowMs).size(), 8u);
}

TEST(MonitorValuesTest, SortTextsAndToolTips) {
    const Dictionary row{{"application", "Firefox"}, {"applicationID", "org.mozilla.firefox"}, {"host", "::1"},
                         {"dnsName", "localhost"}, {"port", 8080}, {"protocol", "UDP"}, {"rule", ""}};
    EXPECT_EQ(QMSMonitorSortText(row, "application"), "Firefox");
    // Sorting uses the DNS name and port alone; the cell text would also show the host in
    // parentheses.
    EXPECT_EQ(QMSMonitorSortText(row, "target"), "localhost:8080");
    EXPECT_EQ(QMSMonitorSortText(row, "protocol"), "UDP");
    // The separator stays even without a proxy, although the cell drops it. The route order below
    // relies on this.
    EXPECT_EQ(QMSMonitorSortText(row, "route"), "Default \u00B7 ");
    // Byte columns are ordered by number, so they have no sort text.
    EXPECT_EQ(QMSMonitorSortText(row, "sent"), "");

    struct Case {
        const char *what;
        Dictionary row;
        const char *column;
        // The text is what the cell already shows and is passed in by the caller. The tooltip
        // extends it and does not work it out again from the row, so the two need not agree here.
        std::string text, expected;
    };
    // An application tooltip adds in parentheses whatever the cell does not show yet: normally the
    // identifier, or the name when the cell already shows the identifier. If that would only
    // repeat the cell text, the parentheses are left out.
    const Case cases[] = {
        {"failure reason on the status cell", {{"failureReason", "Proxy refused"}}, "status", "00:01 Failed", "Proxy refused"},
        {"no reason", {{"failureReason", ""}}, "status", "00:01 Failed", "00:01 Failed"},
        {"target names its protocol", {{"protocol", "UDP"}}, "target", "[::1]:53", "UDP \u00B7 [::1]:53"},
        {"target of a row without protocol", {}, "target", "a:1", "TCP \u00B7 a:1"},
        {"application identifier", {{"application", "Firefox"}, {"applicationID", "org.mozilla.firefox"}}, "application", "Firefox",
         "Firefox (org.mozilla.firefox)"},
        {"identifier shown in the cell", {{"application", "Firefox"}, {"applicationID", "org.mozilla.firefox"}}, "application",
         "org.mozilla.firefox", "org.mozilla.firefox (Firefox)"},
        {"no identifier: the service's name", {{"application", "Firefox"}}, "application", "Mozilla Firefox", "Mozilla Firefox (Firefox)"},
        {"nothing else to say", {{"application", "Firefox"}}, "application", "Firefox", "Firefox"},
        {"other cells", {{"failureReason", "x"}}, "route", "Default", "Default"},
    };
    for (const auto &c : cases) EXPECT_EQ(QMSMonitorToolTip(c.row, c.column, c.text), c.expected) << c.what;
}

// The flow ids of rows in order.
std::vector<std::string> ids(const Array &rows) {
    std::vector<std::string> out;
    // A row that is not a dictionary becomes a question mark, so its place in the order can be
    // checked as well.
    for (const auto &row : rows) out.push_back(row.asDictionary() ? QMSString(*row.asDictionary(), "flowID") : "?");
    return out;
}

Value flow(const std::string &id, double startedAgoMs, Dictionary extra = {}) {
    Dictionary row{{"flowID", id}, {"status", "connected"}, {"startedAtMs", kMonitorNowMs - startedAgoMs}};
    // The extras are applied last, so they can replace the default status or start time as well as
    // add fields.
    for (const auto &[key, value] : extra) row.set(key, value);
    return row;
}

TEST(MonitorValuesTest, RowOrder) {
    // b and c run alike (c started later); d ended after the same 5 s; e and f tie completely.
    const Array rows{flow("a", 1000), flow("b", 5000), flow("c", 9000, {{"durationMs", 5000}}),
                     flow("d", 20000, {{"durationMs", 5000}}), flow("f", 3000), flow("e", 3000), Value("not a row")};
    struct Case {
        const char *key;
        bool ascending;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        // Longest first; ties: later start first, then the lower id, in either direction. The
        // row that is not a dictionary started at 0, so it has run longest.
        {"status", false, {"?", "b", "c", "d", "e", "f", "a"}},
        {"status", true, {"a", "e", "f", "b", "c", "d", "?"}},
    };
    // The direction turns only the comparison of run times. The ascending list is therefore not
    // the descending one reversed: b, c, d and e, f keep their inner order in both.
    for (const auto &c : cases) EXPECT_EQ(ids(QMSMonitorSortedRows(rows, c.key, c.ascending, kMonitorNowMs)), c.expected) << c.key << c.ascending;

    const Array numbers{flow("a", 1, {{"bytesUp", 10}, {"bytesDown", 1}, {"pid", 30}}),
                        flow("b", 2, {{"bytesUp", 9}, {"bytesDown", "50"}, {"pid", 4}}),
                        flow("c", 3, {{"bytesUp", 1e30}, {"bytesDown", 2}})};
    // Compared as numbers, 10 comes before 9 in descending order; compared as text it would be the
    // other way round.
    EXPECT_EQ(ids(QMSMonitorSortedRows(numbers, "sent", false, kMonitorNowMs)), (std::vector<std::string>{"c", "a", "b"}));
    // The text 50 counts as 0, so b ends up last behind 2 and 1.
    EXPECT_EQ(ids(QMSMonitorSortedRows(numbers, "received", false, kMonitorNowMs)), (std::vector<std::string>{"c", "a", "b"}));
    // c has no pid and counts as 0, so it leads the ascending order, followed by 4 and 30.
    EXPECT_EQ(ids(QMSMonitorSortedRows(numbers, "pid", true, kMonitorNowMs)), (std::vector<std::string>{"c", "b", "a"}));

    // c names the rule Default outright and b gets it by having no rule, so both start with the
    // same text and only the proxy part separates them.
    const Array routes{flow("a", 1, {{"rule", "Work"}}), flow("b", 2, {{"proxy", "Office"}}), flow("c", 3, {{"rule", "Default"}})};
    // "Default · " sorts before "Default · Office" with the separator in both.
    EXPECT_EQ(ids(QMSMonitorSortedRows(routes, "route", true, kMonitorNowMs)), (std::vector<std::string>{"c", "b", "a"}));
    EXPECT_TRUE(QMSMonitorSortedRows({}, "status", false, kMonitorNowMs).empty());
}

// Targets in the natural order: letter case ignored, digit runs by value.
void expectNaturalTargetOrder() {
    // The rows are listed in the reverse of the ascending order, so returning them unsorted fails
    // the first check.
    const Array rows{flow("1", 1, {{"host", "host10.example"}, {"port", 80}}), flow("2", 2, {{"host", "Host9.example"}, {"port", 80}}),
                     flow("3", 3, {{"host", "beta.example"}, {"port", 443}}), flow("4", 4, {{"host", "Alpha.example"}, {"port", 443}}),
                     flow("5", 5, {{"host", "alpha.example"}, {"port", 80}})};
    // The two alpha hosts differ only in letter case and so are ordered by port, 80 before 443. 9
    // comes before 10 by value, where a plain text comparison would put host10 first.
    EXPECT_EQ(ids(QMSMonitorSortedRows(rows, "target", true, kMonitorNowMs)), (std::vector<std::string>{"5", "4", "3", "2", "1"}));
    // No two targets tie, so here the descending order is the exact reverse.
    EXPECT_EQ(ids(QMSMonitorSortedRows(rows, "target", false, kMonitorNowMs)), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
}

TEST(MonitorValuesTest, TargetsSortInTheNaturalOrder) { expectNaturalTargetOrder(); }

// Run by the next test in a process of its own started under LANG=C.
TEST(MonitorValuesTest, DISABLED_TargetsSortInTheNaturalOrderInThisProcess) { expectNaturalTargetOrder(); }

// The locale comes from the environment a process starts with, so the check needs a new process
// and cannot just change a variable in this one.
TEST(MonitorValuesTest, TargetsSortInTheNaturalOrderUnderTheCLocale) {
    char self[PATH_MAX] = {};
    // readlink adds no terminating zero. The zeroed buffer and the one byte held back guarantee
    // one.
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    // LC_ALL and LC_COLLATE take priority over LANG, so they are removed; otherwise a value
    // inherited from the caller could still decide the sort order. The quotes keep a path with
    // spaces in one piece. The flag for disabled tests is needed because GoogleTest skips names
    // that start with DISABLED_, and the filter limits the child to that one test, so it does not
    // start this one again.
    const std::string command = std::string("env -u LC_ALL -u LC_COLLATE -u LANGUAGE LANG=C '") + self +
                                "' --gtest_also_run_disabled_tests --gtest_filter=MonitorValuesTest.DISABLED_TargetsSortInTheNaturalOrderInThisProcess";
    EXPECT_TRUE(testsupport::runCommandPumping(command, 60).has_value());
}

}  // namespace

#pragma once
// What the log views read from a log entry: the fields inside its message, its category and
// proxy/DNS membership, the cell texts of the log table, the filters, the fields of a new proxy
// rule, its one-line text, its identity text, the export forms and the sort values. Everything
// here is a pure function of the entry (and of the filter given), safe on any thread, and never
// fails on malformed messages: the result is then empty or "other".

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "model/QMSLog.h"
#include "platform/foundation/Value.h"

// The value after key and "=" (the first occurrence anywhere, so "proxy" also matches inside
// "next_proxy="): the text inside double quotes (to the end when unclosed), else up to the first
// white space; "" when absent.
std::string QMSLogField(std::string_view message, std::string_view key);
// The trimmed text between " key=" and the next " nextKey=" after it, without the double quotes
// around a quoted value; "" when either is absent.
std::string QMSLogFieldBefore(std::string_view message, std::string_view key, std::string_view nextKey);
// After the first "reason=": a quoted value's text inside its quotes, else the trimmed text cut
// at the first proxy metric field; "" when absent.
std::string QMSLogReason(std::string_view message);

// The category words and their display keys.
namespace LogCategory {
inline constexpr const char *Connection = "connection";
inline constexpr const char *Proxy = "proxy";
inline constexpr const char *DNS = "dns";
inline constexpr const char *Other = "other";
}  // namespace LogCategory

// True for entries written by the proxy service: its logger names the service, or the source file
// is one of the service's (QMSProxyService*) or its flow log's (QMSProxyFlow*).
bool QMSIsProxyServiceLogEntry(const LogEntry &entry);
// True for entries of the transparent proxy or the DNS proxy (the proxy service's entries among them).
bool QMSIsProxyDNSLogEntry(const LogEntry &entry);
// "connection", "proxy", "dns" or "other".
std::string QMSLogCategoryForEntry(const LogEntry &entry);
// The localized display name of a category word.
std::string QMSLogCategoryDisplayName(std::string_view category);
// True when the message holds " app=", " target_endpoint=", " rule=" and " action=".
bool QMSIsRuleDecisionLogEntry(const LogEntry &entry);

// The log table's columns, in order, with their title keys and widths.
struct QMSLogColumn {
    const char *identifier;
    const char *titleKey;
    double width;
};
const std::vector<QMSLogColumn> &QMSLogColumns();
// The cell text of a column ("" for an unknown identifier).
std::string QMSLogDisplayValue(const LogEntry &entry, std::string_view columnIdentifier);

// The viewer's filter controls: category and level words ("" for all) and the search text.
struct QMSLogFilter {
    bool proxyDNSOnly = false;
    std::string category;
    std::string level;
    std::string search;
    // "category|level|search": equal signatures filter alike.
    std::string signature() const { return category + "|" + level + "|" + search; }
};
bool QMSLogEntryMatchesFilter(const LogEntry &entry, const QMSLogFilter &filter);

// {"application", "host", "port"} of a new proxy rule read from a rule-decision entry, or empty
// when the entry names no usable bundle identifier, host and canonical port 1-65535; with
// "proxyRef" too (the line's proxy_ref, which names the proxy by its log reference) when the
// decision sent the flow through a proxy.
using RuleFields = std::map<std::string, std::string>;
RuleFields QMSRuleFieldsForEntry(const LogEntry &entry);

// "timestamp [thread] LEVEL logger - message\n", the level padded or cut to 5 characters and the
// message's continuation lines indented by four blanks.
std::string QMSLogLine(const LogEntry &entry);
// The identity text: timestamp, thread, level, logger and message joined by line feeds.
std::string QMSLogEntryKey(const LogEntry &entry);
// Export forms: the entries as one compact JSON object per line, or their LogLines.
std::string QMSLogJSONLines(const std::vector<LogEntryRef> &entries);
std::string QMSLogText(const std::vector<LogEntryRef> &entries);

// The log table's sort value of an entry for a column: the raw timestamp for "time", the level's
// position among TRACE..FATAL for "level" (unknown levels after FATAL), else the cell text.
foundation::Value QMSLogSortValue(const LogEntry &entry, std::string_view key);

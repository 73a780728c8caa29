/*
 * Turns one monitored flow, a dictionary in which any key may be missing, into the cell texts,
 * tool tips and sort values of the monitor table. Small readers at the top supply the defaults,
 * and the cell and sort functions share those for protocol, rule and port. The current time comes
 * in as nowMs and no clock is read here, so rows computed with one nowMs agree with each other.
 * Sorting runs on indexes and pointers into the caller's array and copies rows only when it builds
 * the result.
 */
#include "proxypanes/QMSMonitorValues.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <numeric>
#include <vector>
#include <algorithm>

#include "model/QMSLocalization.h"
#include "proxyconfig/QMSProxySettings.h"
#include "shell/QMSSortedTableEntries.h"

using foundation::Dictionary;
using foundation::Value;

namespace {

// A number of the row as a finite double; anything else is 0.
double finiteNumber(const Dictionary &row, std::string_view key) {
    // NaN compares false with everything, itself included, which would break the strict ordering
    // that the start-time sort in QMSMonitorSortedRows needs.
    const double value = row.real(key);
    return std::isfinite(value) ? value : 0;
}

// key's string, or fallback when it is missing, not a string or empty.
std::string nonEmpty(const Dictionary &row, std::string_view key, const std::string &fallback = {}) {
    const std::string &text = QMSString(row, key);
    return text.empty() ? fallback : text;
}

std::string protocolOf(const Dictionary &row) {
    // Only a missing or non-string protocol becomes TCP. An empty string stays empty, unlike the
    // values read through nonEmpty.
    const Value *protocol = row.find("protocol");
    return protocol && protocol->isString() ? *protocol->asString() : std::string("TCP");
}

std::string ruleOf(const Dictionary &row) { return nonEmpty(row, "rule", "Default"); }

// The destination host as the target column writes it: an IPv6 literal in brackets.
std::string bracketedHost(const Dictionary &row) {
    std::string host = QMSString(row, "host");
    // An empty host has no colon, so front() is not reached for it. "::1" becomes "[::1]", while
    // "[::1]" stays as it is.
    if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
    return host;
}

std::string portText(const Dictionary &row) { return std::to_string(row.integer("port")); }

}  // namespace

double QMSMonitorDurationMs(const Dictionary &row, double nowMs) {
    // A null durationMs counts as absent, so the flow is treated as still open and timed against
    // nowMs. A start later than nowMs gives a negative difference, which ends as 0.
    const Value *ended = row.find("durationMs");
    const double duration = ended && !ended->isNull() ? finiteNumber(row, "durationMs") : nowMs - finiteNumber(row, "startedAtMs");
    return std::isfinite(duration) && duration > 0 ? duration : 0;
}

std::string QMSMonitorSortText(const Dictionary &row, const std::string &key) {
    if (key == "application") return nonEmpty(row, "applicationName", QMSString(row, "application"));
    // Sorts by one name only, without the brackets or the address in parentheses that the cell
    // adds.
    if (key == "target") return nonEmpty(row, "dnsName", QMSString(row, "host")) + ":" + portText(row);
    if (key == "protocol") return protocolOf(row);
    if (key == "route") return ruleOf(row) + " \u00B7 " + QMSString(row, "proxy");
    return {};
}

std::string QMSMonitorByteSize(const Value &value) {
    const std::int64_t bytes = value.isNumber() ? value.integerValue() : 0;
    if (bytes < 1) return "0 B";
    if (bytes < 1000) return std::to_string(bytes) + " B";
    static constexpr const char *kUnits[] = {"B", "KB", "MB", "GB", "TB", "PB", "EB"};
    // At least one division runs, since values below 1000 have returned already. 1500000 goes to
    // 1500, then 1.5, and prints as "2 MB". The limit of 6 keeps the index inside kUnits; the
    // largest 64-bit count, about 9.2e18, ends at "9 EB".
    double q = double(bytes);
    int divisions = 0;
    do {
        q /= 1000;
        ++divisions;
    } while (q >= 1000 && divisions < 6);
    char text[64];
    std::snprintf(text, sizeof text, "%.0f %s", q, kUnits[divisions]);
    return text;
}

std::string QMSMonitorDurationText(double durationMs) {
    // Part seconds are dropped, so 1999 ms shows as "00:01". Negative and non-finite durations
    // show as "00:00". The clamp below is needed because converting a double that the integer type
    // cannot hold is undefined.
    const double wholeSeconds = std::isfinite(durationMs) && durationMs > 0 ? std::trunc(durationMs / 1000) : 0;
    // 2^64 and above clamp to the largest count.
    const unsigned long long seconds = wholeSeconds >= 18446744073709551616.0 ? std::numeric_limits<unsigned long long>::max()
                                                                              : static_cast<unsigned long long>(wholeSeconds);
    char text[64];
    // 3599 seconds print as "59:59" and 3661 as "1:01:01"; the hours are not padded and may grow
    // to any length.
    if (seconds < 3600) std::snprintf(text, sizeof text, "%02llu:%02llu", seconds / 60, seconds % 60);
    else std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", seconds / 3600, seconds / 60 % 60, seconds % 60);
    return text;
}

std::string QMSMonitorCellValue(const Dictionary &row, const std::string &identifier, double nowMs) {
    if (identifier == "application")
        return nonEmpty(row, "applicationName", nonEmpty(row, "application", QMSLocalizedString("Unknown application")));
    if (identifier == "pid") {
        const std::int64_t pid = row.integer("pid");
        return pid >= 1 ? std::to_string(pid) : std::string("-");
    }
    if (identifier == "target") {
        const std::string host = bracketedHost(row), &dnsName = QMSString(row, "dnsName");
        if (dnsName.empty() || dnsName == host) return host + ":" + portText(row);
        return dnsName + " (" + host + "):" + portText(row);
    }
    if (identifier == "protocol") return protocolOf(row);
    if (identifier == "status") {
        const std::string duration = QMSMonitorDurationText(QMSMonitorDurationMs(row, nowMs));
        const std::string &status = QMSString(row, "status");
        if (status == "connected") return duration;
        // Any status other than "connected", "closed" and "failed", a missing one included, reads
        // as connecting. QMSMonitorRowIsActive counts the same rows as active.
        const char *word = status == "closed"   ? QMS_LOCALIZABLE("Closed")
                           : status == "failed" ? QMS_LOCALIZABLE("Failed")
                                                : QMS_LOCALIZABLE("Connecting...");
        return duration + " " + QMSLocalizedString(word);
    }
    if (identifier == "route") {
        const std::string &proxy = QMSString(row, "proxy");
        return proxy.empty() ? ruleOf(row) : ruleOf(row) + " \u00B7 " + proxy;
    }
    if (identifier == "sent") return QMSMonitorByteSize(row["bytesUp"]);
    if (identifier == "received") return QMSMonitorByteSize(row["bytesDown"]);
    return {};
}

std::map<std::string, std::string> QMSMonitorCellValues(const Dictionary &row, double nowMs) {
    std::map<std::string, std::string> values;
    for (const char *identifier : kMonitorColumnIdentifiers) values[identifier] = QMSMonitorCellValue(row, identifier, nowMs);
    return values;
}

// A failure reason replaces the status text whatever the status is. Without one the status falls
// through to the plain text at the end.
std::string QMSMonitorToolTip(const Dictionary &row, const std::string &identifier, const std::string &text) {
    if (identifier == "status")
        if (const std::string &reason = QMSString(row, "failureReason"); !reason.empty()) return reason;
    if (identifier == "target") return protocolOf(row) + " \u00B7 " + text;
    if (identifier == "application") {
        // The identifying text: the application's identifier where the service knows one that
        // the cell does not already show, else what the service names the application by.
        const std::string &applicationID = QMSString(row, "applicationID");
        const std::string &identifying = !applicationID.empty() && applicationID != text ? applicationID : QMSString(row, "application");
        if (!identifying.empty() && identifying != text) return text + " (" + identifying + ")";
    }
    return text;
}

// Sorts twice: first all rows into the tie order, then that sequence by the column. Only the
// second sort sees the ascending flag, which is why ties keep their order when the direction
// flips.
foundation::Array QMSMonitorSortedRows(const foundation::Array &rows, const std::string &key, bool ascending, double nowMs) {
    static const Dictionary none;
    struct TieKey {
        const Dictionary *record;
        double start;
        const std::string *flowID;
    };
    // The entries point into rows, so rows must not change until the result is built. An entry
    // that is not a dictionary gets the shared empty record, which keeps keys and rows at the same
    // indexes.
    std::vector<TieKey> keys;
    keys.reserve(rows.size());
    for (const Value &row : rows) {
        const Dictionary *record = row.asDictionary() ? row.asDictionary() : &none;
        keys.push_back({record, finiteNumber(*record, "startedAtMs"), &QMSString(*record, "flowID")});
    }

    // The tie order first: the column sort below keeps it for rows that compare equal.
    std::vector<size_t> byStart(rows.size());
    std::iota(byStart.begin(), byStart.end(), size_t(0));
    std::stable_sort(byStart.begin(), byStart.end(), [&](size_t a, size_t b) {
        if (keys[a].start != keys[b].start) return keys[a].start > keys[b].start;
        return *keys[a].flowID < *keys[b].flowID;
    });

    const char *numberKey = key == "sent" ? "bytesUp" : key == "received" ? "bytesDown" : key == "pid" ? "pid" : nullptr;
    // Here i is a position in byStart, not in rows. For starts 10, 30, 20, byStart is 1, 2, 0, so
    // i = 0 means rows[1]. For an unknown key every row yields the same empty text and the tie
    // order stands.
    const auto order = QMSSortedTableOrder(rows.size(), {appkit::SortDescriptor{key, ascending}}, [&](size_t i, const std::string &) {
        const Dictionary &row = *keys[byStart[i]].record;
        if (key == "status") return Value(QMSMonitorDurationMs(row, nowMs));
        if (numberKey) return Value(row.integer(numberKey));
        return Value(QMSMonitorSortText(row, key));
    });
    foundation::Array sorted;
    sorted.reserve(rows.size());
    // The returned positions also refer to byStart, so they are mapped through it once more to
    // reach the caller's rows.
    for (size_t i : order) sorted.push_back(rows[byStart[i]]);
    return sorted;
}

bool QMSMonitorRowIsActive(const Dictionary &row) {
    const std::string &status = QMSString(row, "status");
    return status != "closed" && status != "failed";
}

/*
 * Turns log entries into what a log view needs: column texts, categories, filter answers, rule
 * fields, sort values and exported text. Almost everything is read from the message, where facts
 * stand as key=value fields; the small parsers at the top find them, and the classifiers above the
 * public functions decide from them what kind of line it is. The column text builds on both, and
 * sorting builds on the column text. Nothing here changes an entry or keeps state beyond a
 * constant column table, and a missing or non-text field reads as empty text.
 */
#include "logviews/QMSLogEntryFields.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <limits>

#include "model/QMSLocalization.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/JSON.h"
#include "platform/foundation/Text.h"

namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Compares plain ASCII blanks and ignores the locale. Bytes of multi-byte UTF-8 characters do not
// match, so Chinese text is not cut inside a character.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string trimmed(std::string_view text) {
    // For blank text the two ends meet, and the result is empty.
    size_t b = 0, e = text.size();
    while (b < e && isSpace(text[b])) ++b;
    while (e > b && isSpace(text[e - 1])) --e;
    return std::string(text.substr(b, e - b));
}

// A value the writer put between double quotes (because it holds blanks), without them.
std::string unquoted(std::string value) {
    // The size check keeps a lone quote from being taken for both ends. Quotes inside the value
    // stay, and no escapes are resolved.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') return value.substr(1, value.size() - 2);
    return value;
}

// The message without a record's leading log context (connection="..." type="..."), which the
// Object column shows already; other messages as they are.
std::string withoutLogContext(std::string_view message) {
    constexpr std::string_view kConnection = "connection=\"", kType = " type=\"";
    if (!message.starts_with(kConnection)) return std::string(message);
    const size_t nameEnd = message.find('"', kConnection.size());
    // Both parts must follow each other exactly, otherwise the message is returned whole. From
    // connection="web" type="SSH" opened only the word opened remains.
    if (nameEnd == std::string_view::npos || message.compare(nameEnd + 1, kType.size(), kType) != 0) return std::string(message);
    const size_t typeEnd = message.find('"', nameEnd + 1 + kType.size());
    if (typeEnd == std::string_view::npos) return std::string(message);
    return trimmed(message.substr(typeEnd + 1));
}

// Whether text starts with a field "key=": a key of letters, digits and underscores.
size_t fieldKeyLength(std::string_view text) {
    // Returns the key's length, or 0 when there is no key or no "=" directly after it. The cast
    // matters because std::isalnum is undefined for negative char values, which UTF-8 bytes can
    // be.
    size_t i = 0;
    while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '_')) ++i;
    return i > 0 && i < text.size() && text[i] == '=' ? i : 0;
}

// The length of the field at the start of text ("key=value" or key="quoted value"), 0 when
// text does not start with one.
size_t fieldLength(std::string_view text) {
    const size_t key = fieldKeyLength(text);
    if (key == 0) return 0;
    size_t i = key + 1;
    // A quoted value may hold blanks and runs to its closing quote; if that is missing, the field
    // takes the rest of the text. For mode=fast next the length is 9, and for a="b c" d it is 7.
    if (i < text.size() && text[i] == '"') {
        const size_t close = text.find('"', i + 1);
        return close == std::string_view::npos ? text.size() : close + 1;
    }
    while (i < text.size() && !isSpace(text[i])) ++i;
    return i;
}

// What a line without an event says in words: the message without its record's log context,
// without the fields that lead it (a session's "libssh2 session=… mode=…" and endpoints, which
// Object shows) and without the fields that follow the words. A line of fields only, or one
// with no words before its first field, stays as it is.
std::string eventWords(std::string_view message) {
    // The views below point into rest, so it has to live until the function returns.
    const std::string rest = withoutLogContext(message);
    std::string_view text = rest;
    constexpr std::string_view kSession = "libssh2 ";
    // The prefix goes only when a field follows it. In a sentence such as "libssh2 failed to
    // start" it belongs to the words and stays.
    if (text.starts_with(kSession) && fieldKeyLength(text.substr(kSession.size())) > 0) text.remove_prefix(kSession.size());
    // Each round removes at least a key and its "=", so the loop ends. From session=1 mode=x
    // Opened channel host=a it leaves Opened channel host=a.
    for (size_t n; (n = fieldLength(text)) > 0;) {
        text.remove_prefix(n);
        while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    }
    size_t end = text.size();
    // The words end at the first blank that a field follows directly, so the example above becomes
    // Opened channel. An "=" standing alone between blanks does not end them.
    for (size_t i = 0; i + 1 < text.size(); ++i)
        if (isSpace(text[i]) && fieldKeyLength(text.substr(i + 1)) > 0) {
            end = i;
            break;
        }
    std::string words = trimmed(text.substr(0, end));
    return words.empty() ? rest : words;
}

std::string fieldOf(const LogEntry &entry, std::string_view key) {
    const foundation::Value *v = entry.find(key);
    return v && v->isString() ? *v->asString() : std::string();
}

// The file name sits one level down, in a dictionary under "source". An entry whose source is
// missing or not a dictionary gives an empty name, which no file prefix matches.
std::string sourceFile(const LogEntry &entry) {
    const foundation::Value *source = entry.find("source");
    if (!source || !source->asDictionary()) return {};
    const foundation::Value *file = source->asDictionary()->find("file");
    return file && file->isString() ? *file->asString() : std::string();
}

bool isDNSResolutionRecord(std::string_view m) {
    // The blank before each key keeps longer keys such as subdomain= from counting. It also means
    // that a field at the very start of the message is not seen. All three must be there, in any
    // order.
    return contains(m, " domain=") && contains(m, " record=") && contains(m, " route=");
}

bool isRuleDecision(std::string_view m) {
    return contains(m, " app=") && contains(m, " target_endpoint=") && contains(m, " rule=") && contains(m, " action=");
}

// The proxy service logs from plainly named functions, so its lines are known by the files it is
// built from (the service's files and the flow log it writes through), in every language.
bool isProxyServiceSource(std::string_view logger, std::string_view file) {
    // The logger may hold the name anywhere, while the file must begin with it.
    return contains(logger, "QMSProxyService") || file.starts_with("QMSProxyService") || file.starts_with("QMSProxyFlow");
}

// Proxy/DNS membership from the three fields it reads.
bool isProxyDNS(std::string_view m, std::string_view logger, std::string_view file) {
    // The Chinese prefixes are compared with the message byte for byte. They are matching text,
    // not display text, so translating them here would stop those lines from being recognised.
    return m.starts_with("透明代理流量") || m.starts_with("DNS 查询") || isDNSResolutionRecord(m) ||
           isProxyServiceSource(logger, file) || contains(logger, "QMSDNSProxy");
}

bool isBundleIdentifier(std::string_view text) {
    static constexpr std::string_view allowed =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_";
    // The dot tells an identifier from a plain name: com.example.app passes, Finder does not, and
    // neither does a name with a blank.
    return contains(text, ".") && text.find_first_not_of(allowed) == std::string_view::npos;
}

bool isCanonicalPort(const std::string &text) {
    // At most five digits keeps std::stoi from overflowing, and 99999 then fails the range check.
    // A leading zero is refused, so 0 and 080 are not ports here.
    if (text.empty() || text.size() > 5 || text[0] == '0') return false;
    if (text.find_first_not_of("0123456789") != std::string::npos) return false;
    int value = std::stoi(text);
    return value >= 1 && value <= 65535;
}

bool isKeyCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
}

// Where the first "<key>=" stands as a whole key (not the end of a longer one such as
// "bytes_to_proxy=" for "proxy"): the position of its "=", or npos.
size_t wholeKeyAt(std::string_view message, std::string_view key) {
    // In bytes_to_proxy=5 proxy=B the first match for proxy is at 9, after an underscore, and is
    // passed over. The next is at 17, so the result is 22, the position of its "=".
    const std::string needle = std::string(key) + "=";
    for (size_t at = message.find(needle); at != std::string_view::npos; at = message.find(needle, at + 1))
        if (at == 0 || !isKeyCharacter(message[at - 1])) return at + key.size();
    return std::string_view::npos;
}

}  // namespace

// The value ends at the first blank, or at the closing quote if it is quoted. A missing key and an
// empty value both give empty text. An unquoted value with blanks is cut, so proxy=My Server
// yields My; QMSLogFieldBefore serves such fields.
std::string QMSLogField(std::string_view message, std::string_view key) {
    if (key.empty()) return {};
    size_t equals = wholeKeyAt(message, key);
    if (equals == std::string_view::npos) return {};
    size_t start = equals + 1;
    if (start >= message.size()) return {};
    if (message[start] == '"') {
        size_t close = message.find('"', start + 1);
        // An opening quote that is never closed gives everything after it.
        return std::string(message.substr(start + 1, close == std::string_view::npos ? std::string_view::npos : close - start - 1));
    }
    size_t end = start;
    while (end < message.size() && !isSpace(message[end])) ++end;
    return std::string(message.substr(start, end - start));
}

// Reads an unquoted value that may hold blanks by ending it where the next known field begins.
// From " app=My App target_endpoint=h:53" it takes My App. The two fields must come in this order:
// if nextKey does not follow, the result is empty rather than a guess at the end.
std::string QMSLogFieldBefore(std::string_view message, std::string_view key, std::string_view nextKey) {
    std::string first = " " + std::string(key) + "=";
    size_t at = message.find(first);
    if (at == std::string_view::npos) return {};
    size_t start = at + first.size();
    // The search starts directly after the "=", so an empty value, whose following blank already
    // belongs to the next key, gives empty text and not the next field's value.
    size_t next = message.find(" " + std::string(nextKey) + "=", start);
    if (next == std::string_view::npos) return {};
    return unquoted(trimmed(message.substr(start, next - start)));
}

std::string QMSLogReason(std::string_view message) {
    size_t equals = wholeKeyAt(message, "reason");
    if (equals == std::string_view::npos) return {};
    std::string_view rest = message.substr(equals + 1);
    // A quoted reason ends at its closing quote, whatever fields follow.
    if (rest.starts_with('"')) {
        size_t close = rest.find('"', 1);
        return std::string(rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    }
    size_t cut = rest.size();
    // An unquoted reason may hold blanks, so only these fields end it, whichever comes first. A
    // stop that is absent gives npos and leaves the cut alone. From reason=timed out
    // duration_ms=40 this takes timed out; a field not listed here would stay in the reason.
    for (std::string_view stop : {" socks_reply_code=", " bytes_to_proxy=", " bytes_from_proxy=", " duration_ms=", " occurred_ms="})
        cut = std::min(cut, rest.find(stop));
    return trimmed(rest.substr(0, cut));
}

bool QMSIsProxyServiceLogEntry(const LogEntry &entry) {
    return isProxyServiceSource(fieldOf(entry, "logger"), sourceFile(entry));
}

bool QMSIsProxyDNSLogEntry(const LogEntry &entry) {
    return isProxyDNS(fieldOf(entry, "message"), fieldOf(entry, "logger"), sourceFile(entry));
}

bool QMSIsRuleDecisionLogEntry(const LogEntry &entry) { return isRuleDecision(fieldOf(entry, "message")); }

// The order of the tests decides, as one line can meet several. Resolution records come first,
// then the proxy and DNS group, which is settled completely before the looser tests on logger
// names.
std::string QMSLogCategoryForEntry(const LogEntry &entry) {
    const std::string m = fieldOf(entry, "message"), l = fieldOf(entry, "logger");
    if (isDNSResolutionRecord(m)) return LogCategory::DNS;
    if (isProxyDNS(m, l, sourceFile(entry))) {
        if (m.starts_with("DNS 查询")) return LogCategory::DNS;
        // Within the group only a line with flow, protocol and event counts as Proxy. Other lines
        // of the proxy service become Other here, although their logger name would pass the Proxy
        // test further down.
        if (contains(m, " flow=") && contains(m, " protocol=") && contains(m, " event=")) return LogCategory::Proxy;
        return LogCategory::Other;
    }
    // Only entries outside the group arrive here. DNS is tested before Proxy, so a logger named
    // DNSProxyHelper counts as DNS.
    if (m.starts_with("DNS 查询") || contains(l, "DNS")) return LogCategory::DNS;
    // Must stay ahead of the connection test: a SOCKS line usually names its connection too and
    // would otherwise be filed under Connection.
    if (m.starts_with("透明代理流量") || contains(l, "Proxy") || contains(l, "SOCKS") || contains(m, "mode=socks") ||
        contains(m, "type=\"SOCKS Proxy\""))
        return LogCategory::Proxy;
    if (contains(m, "connection=") || contains(l, "Connection") || contains(l, "SSH")) return LogCategory::Connection;
    return LogCategory::Other;
}

// For display only. Filters compare the untranslated category, so a translated name must not be
// passed back as one. An unknown category reads as Other.
std::string QMSLogCategoryDisplayName(std::string_view category) {
    if (category == LogCategory::Connection) return QMSLocalizedString("Connections");
    if (category == LogCategory::Proxy) return QMSLocalizedString("Proxy");
    if (category == LogCategory::DNS) return QMSLocalizedString("DNS");
    return QMSLocalizedString("Other");
}

const std::vector<QMSLogColumn> &QMSLogColumns() {
    // The first text of each column is the key QMSLogDisplayValue compares with. A column added
    // here without a branch there would show empty cells.
    static const std::vector<QMSLogColumn> columns{
        {"time", QMS_LOCALIZABLE("Time"), 100},         {"level", QMS_LOCALIZABLE("Level"), 62},
        {"category", QMS_LOCALIZABLE("Category"), 92},  {"object", QMS_LOCALIZABLE("Object"), 300},
        {"event", QMS_LOCALIZABLE("Event"), 170},       {"result", QMS_LOCALIZABLE("Result"), 135}};
    return columns;
}

std::string QMSLogDisplayValue(const LogEntry &entry, std::string_view column) {
    const std::string m = fieldOf(entry, "message");
    if (column == "time") {
        std::string t = fieldOf(entry, "timestamp");
        // A full stamp such as YYYY-MM-DD hh:mm:ss.mmm has 23 characters, and the 12 from position
        // 11 are the time of day. Shorter stamps are shown whole.
        return t.size() > 22 ? t.substr(11, 12) : t;
    }
    if (column == "level") return fieldOf(entry, "level");
    if (column == "category") return QMSLogCategoryDisplayName(QMSLogCategoryForEntry(entry));
    const bool decision = isRuleDecision(m);
    if (column == "object") {
        // Application names can hold blanks, so both parts are read up to the field after them. If
        // either is empty, the general list below decides.
        if (decision) {
            std::string a = QMSLogFieldBefore(m, "app", "target_endpoint");
            std::string t = QMSLogFieldBefore(m, "target_endpoint", "rule");
            if (!a.empty() && !t.empty()) return a + " - " + t;
        }
        // The first field with a value wins, so the target of a line is preferred to the
        // connection or proxy that carried it.
        for (const char *key : {"target_endpoint", "domain", "connection", "proxy", "ssh_endpoint"})
            if (std::string v = QMSLogField(m, key); !v.empty()) return v;
        return {};
    }
    if (column == "event") {
        if (decision) {
            std::string rule = QMSLogFieldBefore(m, "rule", "action");
            if (!rule.empty()) return foundation::QMSFormat(QMSLocalizedString("Matched rule: %@"), rule);
        }
        std::string value = QMSLogField(m, "event");
        const bool dns = QMSLogCategoryForEntry(entry) == LogCategory::DNS;
        // A DNS line without an event shows the text before its domain field. If that is empty
        // too, a general name is used.
        if (value.empty() && dns) {
            if (size_t at = m.find(" domain="); at != std::string::npos) value = m.substr(0, at);
        }
        // A line without an event shows what it says, not the name of its record again.
        if (value.empty()) value = dns ? QMSLocalizedString("DNS query") : eventWords(m);
        return value;
    }
    if (column == "result") {
        std::string value;
        bool proxied = false;
        if (decision) {
            std::string action = QMSLogFieldBefore(m, "action", "proxy");
            // The proxy's name, without the reference the service writes after it.
            std::string proxy = QMSLogFieldBefore(m, "proxy", "proxy_ref");
            // Lines without proxy_ref still name the proxy; there the name runs up to occurred_ms.
            if (proxy.empty()) proxy = QMSLogFieldBefore(m, "proxy", "occurred_ms");
            // A PROXY decision without a readable name is left to the fallbacks, so the cell does
            // not show a prefix with nothing after it.
            if (action == "PROXY" && !proxy.empty()) {
                value = "PROXY: " + proxy;
                proxied = true;
            }
        }
        // The fallbacks go from the most telling to the plainest: a DIRECT decision with neither
        // reason nor result simply shows DIRECT.
        if (!proxied) {
            value = QMSLogReason(m);
            if (value.empty()) value = QMSLogField(m, "result");
            if (value.empty()) value = QMSLogField(m, "action");
        }
        // A quoted result may carry the note already.
        const std::string cacheHit = " (" + QMSLocalizedString("Cache hit") + ")";
        if (!value.empty() && contains(m, " domain=") && contains(m, " record=") && QMSLogField(m, "cache") == "hit" &&
            !value.ends_with(cacheHit))
            value += cacheHit;
        return value;
    }
    return {};
}

// Every condition that is set must hold, and an empty one does not restrict. The level has to
// match exactly, while the search ignores case.
bool QMSLogEntryMatchesFilter(const LogEntry &entry, const QMSLogFilter &filter) {
    if (filter.proxyDNSOnly && !QMSIsProxyDNSLogEntry(entry)) return false;
    if (!filter.category.empty() && QMSLogCategoryForEntry(entry) != filter.category) return false;
    if (!filter.level.empty() && fieldOf(entry, "level") != filter.level) return false;
    if (!filter.search.empty()) {
        // The four fields are joined by blanks, so a search can span two of them, such as a level
        // followed by a logger name. The thread is not searched.
        std::string text = fieldOf(entry, "timestamp") + " " + fieldOf(entry, "level") + " " + fieldOf(entry, "logger") +
                           " " + fieldOf(entry, "message");
        if (!foundation::text::containsCaseInsensitive(text, filter.search)) return false;
    }
    return true;
}

// Gives either application, host and port together or nothing at all, so a caller only has to test
// for an empty result. The proxy reference is an extra whose absence does not void the rest.
RuleFields QMSRuleFieldsForEntry(const LogEntry &entry) {
    const std::string m = fieldOf(entry, "message");
    if (!contains(m, " target_endpoint=") || !contains(m, " rule=") || !contains(m, " action=")) return {};
    std::string application = QMSLogField(m, "app_id"), host = QMSLogField(m, "target_host"),
                port = QMSLogField(m, "target_port");
    if (application.empty() && contains(m, " app=")) {
        std::string candidate = QMSLogFieldBefore(m, "app", "target_endpoint");
        // The app field may hold a display name. It serves as the application only when it looks
        // like an identifier, otherwise the entry yields no rule fields.
        if (isBundleIdentifier(candidate)) application = candidate;
    }
    // If one of the two is missing, both are taken from the endpoint, so that they belong
    // together.
    if (host.empty() || port.empty()) {
        std::string endpoint = QMSLogFieldBefore(m, "target_endpoint", "rule");
        // The last colon separates the port, because an IPv6 host has colons of its own. From
        // [::1]:443 this gives the host ::1, without brackets, and the port 443.
        if (size_t colon = endpoint.rfind(':'); colon != std::string::npos) {
            host = endpoint.substr(0, colon);
            port = endpoint.substr(colon + 1);
            if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
        }
    }
    static constexpr std::string_view forbidden = " \t\r\n,;=";
    if (application.empty() || host.empty() || port.empty()) return {};
    // Values with blanks or separators are refused, not escaped or shortened.
    if (application.find_first_of(forbidden) != std::string::npos || host.find_first_of(forbidden) != std::string::npos)
        return {};
    if (!isCanonicalPort(port)) return {};
    RuleFields fields{{"application", application}, {"host", host}, {"port", port}};
    const std::string proxyReference = QMSLogField(m, "proxy_ref");
    // Only lower-case hexadecimal digits are taken as a reference. Anything else is left out, and
    // the other three fields are still returned.
    if (QMSLogField(m, "action") == "PROXY" && !proxyReference.empty() &&
        proxyReference.find_first_not_of("0123456789abcdef") == std::string::npos)
        fields["proxyRef"] = proxyReference;
    return fields;
}

std::string QMSLogLine(const LogEntry &entry) {
    std::string level = fieldOf(entry, "level");
    if (level.empty()) level = "DEBUG";
    // Padded or cut to five characters (counted as code points; the level words are ASCII).
    size_t characters = 0, cut = 0;
    // Each round takes one lead byte and its UTF-8 continuation bytes, so the cut does not split a
    // character. INFO gets one blank and WARNING becomes WARNI. The count stops at 5, so the
    // unsigned subtraction for the padding cannot wrap.
    while (cut < level.size() && characters < 5) {
        ++cut;
        while (cut < level.size() && (static_cast<unsigned char>(level[cut]) & 0xC0) == 0x80) ++cut;
        ++characters;
    }
    level = level.substr(0, cut) + std::string(5 - characters, ' ');
    std::string message;
    // Further lines of a message are indented by four blanks, which sets them apart from the first
    // line of the next entry.
    for (char c : fieldOf(entry, "message")) {
        message.push_back(c);
        if (c == '\n') message += "    ";
    }
    return fieldOf(entry, "timestamp") + " [" + fieldOf(entry, "thread") + "] " + level + " " + fieldOf(entry, "logger") +
           " - " + message + "\n";
}

// Entries that agree in these five texts get the same key, even if their other fields differ.
std::string QMSLogEntryKey(const LogEntry &entry) {
    // One pass over the entry (the related logs key every related ring entry at each rebuild).
    static constexpr std::string_view names[5] = {"timestamp", "thread", "level", "logger", "message"};
    // The parts are views into the entry's own strings. The loop must therefore go over the entry
    // by reference; views into copied values would dangle.
    std::string_view parts[5];
    for (const auto &[key, value] : entry) {
        const std::string *text = value.asString();
        if (!text) continue;
        for (size_t i = 0; i < 5; ++i)
            if (key == names[i]) parts[i] = *text;
    }
    std::string out;
    out.reserve(parts[0].size() + parts[1].size() + parts[2].size() + parts[3].size() + parts[4].size() + 4);
    for (size_t i = 0; i < 5; ++i) {
        // The separator is written even around an empty part, so a text missing from one field
        // cannot make the key equal to that of an entry missing another. The four separators are
        // the 4 in the reservation.
        if (i) out += '\n';
        out += parts[i];
    }
    return out;
}

// Every entry, the last included, ends with a newline, so two results can simply be joined. An
// empty list gives empty text, and the references must not be null.
std::string QMSLogJSONLines(const std::vector<LogEntryRef> &entries) {
    std::string out;
    for (const auto &e : entries) {
        out += foundation::toJSON(foundation::Value(*e));
        out += '\n';
    }
    return out;
}

std::string QMSLogText(const std::vector<LogEntryRef> &entries) {
    std::string out;
    for (const auto &e : entries) out += QMSLogLine(*e);
    return out;
}

// Time sorts by the full timestamp and not by the shortened cell, so entries of different days
// keep their order. The remaining columns sort by the text shown, which for categories depends on
// the language.
foundation::Value QMSLogSortValue(const LogEntry &entry, std::string_view key) {
    if (key == "time") return foundation::Value(fieldOf(entry, "timestamp"));
    if (key == "level") {
        static constexpr std::array<std::string_view, 6> levels{"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"};
        const std::string level = fieldOf(entry, "level");
        auto it = std::find(levels.begin(), levels.end(), level);
        // Levels sort by severity and not by alphabet: INFO is 2 and ERROR is 4. A missing or
        // unknown level gets the largest value and comes last in ascending order.
        return foundation::Value(it == levels.end() ? std::numeric_limits<std::int64_t>::max()
                                                    : std::int64_t(it - levels.begin()));
    }
    return foundation::Value(QMSLogDisplayValue(entry, key));
}

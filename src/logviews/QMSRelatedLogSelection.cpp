/*
 * Filters log entries down to those about one shown connection or proxy server and keeps them as a
 * bounded list. rebuild scans a whole ring, while admit followed by append adds a single entry;
 * both decide through entryRelatesToCurrentDetail. That check also learns flow ids from lines
 * naming the proxy, so entries must come oldest first. sourceEntries_ holds arrival order and
 * entries_ the same records in display order, while keys_ stops duplicates and hiddenKeys_ keeps
 * cleared entries out.
 */
#include "logviews/QMSRelatedLogSelection.h"

#include <algorithm>

#include "logviews/QMSLogEntryFields.h"
#include "platform/foundation/Text.h"
#include "proxyservice/QMSProxyFlowLog.h"
#include "proxyservice/QMSProxyService.h"
#include "shell/QMSSortedTableEntries.h"

namespace {

namespace text = foundation::text;

// A text field of the entry; missing or not a text reads as "".
std::string_view fieldViewOf(const LogEntry &entry, std::string_view key) {
    const foundation::Value *v = entry.find(key);
    const std::string *s = v ? v->asString() : nullptr;
    return s ? std::string_view(*s) : std::string_view();
}

// The code point starting at i (invalid bytes read as one non-space unit) and its length.
char32_t codePointAt(std::string_view s, size_t i, size_t &length) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    length = 1;
    if (b0 < 0x80) return b0;
    // The lead byte gives the number of continuation bytes, and 0x3F >> need masks its payload
    // bits. For E3 80 80, need is 2 and the payload 3, which becomes 0xC0 and then 0x3000, the
    // ideographic space, with length 3. A sequence cut off by the end, or holding a bad
    // continuation byte, leaves length at 1, so a scan resumes at the very next byte.
    size_t need = b0 >= 0xF0 ? 3 : b0 >= 0xE0 ? 2 : b0 >= 0xC0 ? 1 : 0;
    if (need == 0 || i + need >= s.size()) return 0xFFFD;
    char32_t c = b0 & (0x3F >> need);
    for (size_t k = 1; k <= need; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0xFFFD;
        c = (c << 6) | (b & 0x3F);
    }
    length = need + 1;
    return c;
}

bool isBreak(char32_t c) {
    if (c < 0x80) return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    return text::isWhitespaceOrNewline(c);
}

// The end of the token starting at from: the first white space or line break, or the end.
size_t tokenEnd(std::string_view s, size_t from) {
    size_t i = from;
    while (i < s.size()) {
        size_t length = 1;
        if (isBreak(codePointAt(s, i, length))) return i;
        i += length;
    }
    return s.size();
}

// The value after the first occurrence of pattern: inside its double quotes when quoted (to the
// end when unclosed), else up to white space or the end; nullopt when the pattern does not occur.
std::optional<std::string_view> valueAfter(std::string_view message, std::string_view pattern) {
    // The result is a view into message, which must outlive it. For the pattern " flow=", the text
    // ' flow="a b" x' gives a b, and ' flow=7 x' gives 7.
    size_t at = message.find(pattern);
    if (at == std::string_view::npos) return std::nullopt;
    size_t start = at + pattern.size();
    if (start < message.size() && message[start] == '"') {
        size_t close = message.find('"', start + 1);
        return message.substr(start + 1, close == std::string_view::npos ? std::string_view::npos : close - start - 1);
    }
    return message.substr(start, tokenEnd(message, start) - start);
}

// Whether " field=value" occurs first in message at a place where it ends the message or is
// followed by white space.
bool namesAsWholeValue(std::string_view message, std::string_view field, std::string_view value) {
    std::string pattern;
    pattern.reserve(field.size() + value.size() + 2);
    // The leading space keeps " proxy=" from matching inside "next_proxy=". With the value home, "
    // proxy=home2" fails because a 2 follows the match.
    pattern.append(" ").append(field).append("=").append(value);
    size_t at = message.find(pattern);
    if (at == std::string_view::npos) return false;
    size_t after = at + pattern.size();
    if (after >= message.size()) return true;
    size_t length = 1;
    return isBreak(codePointAt(message, after, length));
}

bool containsText(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

std::vector<std::string> sharedServiceFlowIDs() {
    std::vector<std::string> ids;
    auto service = QMSProxyService::sharedService();
    if (!service) return ids;
    for (const auto &row : service->monitoredFlows()) {
        const foundation::Dictionary *flow = row.asDictionary();
        const foundation::Value *id = flow ? flow->find("flowID") : nullptr;
        if (id && id->asString()) ids.push_back(*id->asString());
    }
    return ids;
}

}  // namespace

// --- The shown item

void QMSRelatedLogSelection::showConnection(std::string logContext) {
    // Clearing first drops a proxy shown before and leaves the list empty until the next rebuild.
    // The by-value parameter lets a caller pass the context now shown, since its copy survives the
    // clearing.
    clearShownItem();
    connectionContext_ = std::move(logContext);
}

void QMSRelatedLogSelection::showProxy(std::string name, std::string reference) {
    clearShownItem();
    proxyName_ = std::move(name);
    proxyReference_ = std::move(reference);
}

void QMSRelatedLogSelection::clearShownItem() {
    connectionContext_.reset();
    proxyName_.clear();
    proxyReference_.clear();
    flowIDs_.clear();
    resetList();
}

const std::string &QMSRelatedLogSelection::connectionLogContext() const {
    static const std::string none;
    return connectionContext_ ? *connectionContext_ : none;
}

// --- Relatedness

bool QMSRelatedLogSelection::entryRelatesToConnection(const LogEntry &entry, std::string_view logContext) {
    std::string_view message = fieldViewOf(entry, "message");
    // An empty context would be found in every message, hence the explicit test.
    return !message.empty() && !logContext.empty() && containsText(message, logContext);
}

std::optional<std::string_view> QMSRelatedLogSelection::proxyFlowIDInLogMessage(std::string_view message) {
    // The service's flow ids hold no white space; a quoted value that does is outside text.
    auto flow = valueAfter(message, " flow=");
    if (flow && flow->find_first_of(" \t\r\n") != std::string_view::npos) return std::nullopt;
    return flow;
}

bool QMSRelatedLogSelection::logMessageMatchesProxyField(std::string_view message, std::string_view field) const {
    const std::string referenceField = field == "next_proxy" ? " next_proxy_ref=" : " proxy_ref=";
    // A non-empty reference settles the match even when the name disagrees or agrees, which tells
    // apart proxies sharing a name. An empty one falls through to the name.
    if (auto reference = valueAfter(message, referenceField); reference && !reference->empty())
        return *reference == proxyReference_;
    if (proxyName_.empty()) return false;
    // The service quotes a name with blanks; lines written before it did hold the name bare.
    const std::string quoted = QMSProxyLogQuoted(proxyName_);
    return (quoted != proxyName_ && namesAsWholeValue(message, field, quoted)) ||
           namesAsWholeValue(message, field, proxyName_);
}

bool QMSRelatedLogSelection::isProxyServiceEntry(const LogEntry &entry) { return QMSIsProxyServiceLogEntry(entry); }

// Not const, because it learns. A proxy service line with " proxy=home flow=7" relates by name and
// records 7; a later one with only " flow=7" then relates through the set. The same line met
// before the naming one is refused.
bool QMSRelatedLogSelection::entryRelatesToCurrentDetail(const LogEntry &entry) {
    if (connectionContext_) return entryRelatesToConnection(entry, *connectionContext_);
    if (proxyName_.empty()) return false;
    if (!isProxyServiceEntry(entry)) return false;
    std::string_view message = fieldViewOf(entry, "message");
    const bool names = logMessageMatchesProxyField(message, "proxy") || logMessageMatchesProxyField(message, "next_proxy");
    std::string_view flow = proxyFlowIDInLogMessage(message).value_or(std::string_view());
    if (names && !flow.empty()) {
        flowIDs_.emplace(flow);
        // The id just learned is passed along so that pruning keeps it even if neither the ring
        // nor the monitor lists it.
        if (flowIDs_.size() > kFlowIDPruneThreshold) pruneFlowIDs(flow);
    }
    if (names) return true;
    return !flow.empty() && flowIDs_.count(std::string(flow)) > 0;
}

void QMSRelatedLogSelection::pruneFlowIDs(std::string_view keep) {
    // Gathers the ids still in use, whichever proxy they belong to. They only decide what stays:
    // nothing is added to flowIDs_ here.
    std::unordered_set<std::string> present;
    present.emplace(keep);
    for (const auto &entry : QMSRecentLogEntryRefs())
        if (auto flow = proxyFlowIDInLogMessage(fieldViewOf(*entry, "message"))) present.emplace(*flow);
    for (auto &id : monitoredFlowIDs_ ? monitoredFlowIDs_() : sharedServiceFlowIDs()) present.insert(std::move(id));
    std::erase_if(flowIDs_, [&](const std::string &id) { return !present.count(id); });
}

// --- Texts

std::string QMSRelatedLogSelection::relatedLogEventForMessage(std::string_view message) {
    // All three fields must occur: "answer domain=a record=b route=c" gives "answer".
    if (containsText(message, " domain=") && containsText(message, " record=") && containsText(message, " route="))
        return std::string(message.substr(0, message.find(" domain=")));
    if (auto event = valueAfter(message, "event=")) return std::string(*event);
    size_t colon = message.find(':');
    // The limit counts UTF-16 units before the colon, not bytes, so non-ASCII text gets the same
    // room. "tunnel: up" gives "tunnel"; a first colon beyond 31 units gives "".
    if (colon != std::string_view::npos && text::utf16OffsetForUTF8(message, colon) <= 31)
        return std::string(message.substr(0, colon));
    return {};
}

std::string QMSRelatedLogSelection::displayValue(const LogEntry &entry, std::string_view columnIdentifier) const {
    if (columnIdentifier == "time") {
        std::string_view timestamp = fieldViewOf(entry, "timestamp");
        if (text::utf16Length(timestamp) < 23) return std::string(timestamp);
        // Takes units 11 to 22, which for a stamp shaped YYYY-MM-DD HH:MM:SS.mmm leaves
        // HH:MM:SS.mmm. The offsets are converted because substr counts bytes.
        size_t from = text::utf8OffsetForUTF16(timestamp, 11), to = text::utf8OffsetForUTF16(timestamp, 23);
        return std::string(timestamp.substr(from, to - from));
    }
    if (columnIdentifier == "level") return std::string(fieldViewOf(entry, "level"));
    if (columnIdentifier == "event") return relatedLogEventForMessage(fieldViewOf(entry, "message"));
    std::string message(fieldViewOf(entry, "message"));
    std::replace(message.begin(), message.end(), '\n', ' ');
    message = text::trim(message);
    const std::string &context = connectionLogContext();
    // The trim above comes first so that leading blanks cannot hide the context. Only a context at
    // the start is dropped; elsewhere in the message it stays.
    if (!context.empty() && message.starts_with(context)) message = text::trim(std::string_view(message).substr(context.size()));
    return message;
}

foundation::Value QMSRelatedLogSelection::sortValue(const LogEntry &entry, std::string_view key) const {
    if (key == "time" || key == "level") return QMSLogSortValue(entry, key);
    // Sorting by the cell text keeps the order in line with what the row shows, for instance with
    // the connection context already stripped.
    return foundation::Value(displayValue(entry, key));
}

std::vector<LogEntryRef> QMSRelatedLogSelection::sortedEntries(const std::vector<LogEntryRef> &entries,
                                                               const std::vector<appkit::SortDescriptor> &descriptors) const {
    return QMSSortedTableEntries(entries, descriptors,
                                 [this](const LogEntryRef &entry, const std::string &key) { return sortValue(*entry, key); });
}

// --- The list

int QMSRelatedLogSelection::rowOfEntry(const LogEntryRef &entry) const {
    if (!entry) return -1;
    auto at = std::find(entries_.begin(), entries_.end(), entry);
    return at == entries_.end() ? -1 : int(at - entries_.begin());
}

void QMSRelatedLogSelection::resetList() {
    entries_.clear();
    sourceEntries_.clear();
    keys_.clear();
}

void QMSRelatedLogSelection::rebuildKeysFromSource() {
    keys_.clear();
    for (const auto &entry : sourceEntries_) keys_.insert(QMSLogEntryKey(*entry));
}

void QMSRelatedLogSelection::rebuild(const std::vector<LogEntryRef> &ring, const std::vector<appkit::SortDescriptor> &descriptors) {
    if (!isItemShown()) return;
    flowIDs_.clear();
    std::vector<LogEntryRef> accepted;
    std::unordered_set<std::string> keys;
    keys.reserve(ring.size());
    for (const auto &entry : ring) {
        // The relation test runs before the hidden-key test, so a hidden line still teaches its
        // flow id and later lines of that flow are found.
        if (!entry || !entryRelatesToCurrentDetail(*entry)) continue;
        std::string key = QMSLogEntryKey(*entry);
        if (hiddenKeys_ && hiddenKeys_->count(key)) continue;
        if (!keys.insert(std::move(key)).second) continue;
        accepted.push_back(entry);
    }
    // Only the list is cut, not the keys: 350 accepted entries leave 300 listed but 350 keys, so
    // admit refuses the 50 dropped ones until an append renews the key set.
    if (accepted.size() > kMaximumEntries) accepted.erase(accepted.begin(), accepted.end() - kMaximumEntries);
    // Sorting reads accepted, so it has to come before the move below.
    entries_ = sortedEntries(accepted, descriptors);
    sourceEntries_ = std::move(accepted);
    keys_ = std::move(keys);
}

void QMSRelatedLogSelection::hideRelated(const std::vector<LogEntryRef> &ring) {
    if (!hiddenKeys_) hiddenKeys_.emplace();
    std::unordered_set<std::string> ringKeys;
    for (const auto &entry : ring)
        if (entry) ringKeys.insert(QMSLogEntryKey(*entry));
    // Dropping keys that left the ring keeps the hidden set from growing without end. The learned
    // flow ids are not cleared here, so later lines of those flows can still be admitted.
    std::erase_if(*hiddenKeys_, [&](const std::string &key) { return !ringKeys.count(key); });
    for (const auto &entry : ring)
        if (entry && entryRelatesToCurrentDetail(*entry)) hiddenKeys_->insert(QMSLogEntryKey(*entry));
    resetList();
}

bool QMSRelatedLogSelection::admit(const LogEntryRef &entry) {
    if (!entry || !isItemShown() || !entryRelatesToCurrentDetail(*entry)) return false;
    std::string key = QMSLogEntryKey(*entry);
    if (hiddenKeys_ && hiddenKeys_->count(key)) return false;
    // The insert fails for a key already recorded. On success the key stays, so an entry admitted
    // but not appended would be refused the next time.
    return keys_.insert(std::move(key)).second;
}

QMSRelatedLogSelection::Append QMSRelatedLogSelection::append(const LogEntryRef &entry,
                                                              const std::vector<appkit::SortDescriptor> &descriptors) {
    Append result;
    sourceEntries_.push_back(entry);
    if (sourceEntries_.size() > kMaximumEntries) {
        result.removed = sourceEntries_.front();
        sourceEntries_.erase(sourceEntries_.begin());
        // Looked up before entries_ changes, so this row belongs to the old list, while
        // insertedRow counts after the removal. With 300 unsorted entries the oldest leaves row 0
        // and the new one lands in row 299.
        result.removedRow = rowOfEntry(result.removed);
    }
    // Without descriptors entries_ is extended as it stands, not sorted again, so it must already
    // be in arrival order.
    if (descriptors.empty()) {
        if (result.removedRow >= 0) entries_.erase(entries_.begin() + result.removedRow);
        entries_.push_back(entry);
        result.insertedRow = int(entries_.size()) - 1;
    } else {
        entries_ = sortedEntries(sourceEntries_, descriptors);
        result.insertedRow = rowOfEntry(entry);
    }
    if (result.removed) {
        // The keys are those of the listed entries (distinct) plus the removed one's: dropping
        // that key is the rebuild. Keys a full rebuild kept of entries it dropped need the rebuild.
        if (keys_.size() == sourceEntries_.size() + 1) keys_.erase(QMSLogEntryKey(*result.removed));
        // Normally 300 listed entries plus the admitted one make 301 keys, and dropping one gives
        // 300. After a rebuild that kept 350 keys, admit makes 351; the single erase is skipped
        // and the set is built anew.
        if (keys_.size() != sourceEntries_.size()) rebuildKeysFromSource();
    }
    return result;
}

#pragma once
// Which recent log entries concern the connection or proxy server whose details are shown, kept
// as a list of at most 300 unique entries in arrival and display order, with the entries the user
// cleared hidden for as long as the owner lives. UI-free; main thread only. Entries are the
// logging core's shared records and are compared by identity.
//
// A connection relates to the entries whose message contains its log context. A proxy server
// relates to the proxy service's entries that name it (by reference, else by name, in the
// "proxy" or "next_proxy" fields) and to the later lines of every flow such an entry named.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "model/QMSLog.h"
#include "platform/appkit/TableView.h"
#include "platform/foundation/Value.h"

class QMSRelatedLogSelection {
public:
    // The list holds at most this many entries; the flow-id set is pruned past the other.
    static constexpr size_t kMaximumEntries = 300;
    static constexpr size_t kFlowIDPruneThreshold = 4000;

    // The flow ids the proxy service's connection monitor lists (asked only when the flow-id set
    // is pruned). By default the shared proxy service's monitored flows.
    using FlowIDSource = std::function<std::vector<std::string>()>;
    void setMonitoredFlowIDSource(FlowIDSource source) { monitoredFlowIDs_ = std::move(source); }

    // --- The shown item
    // A connection with its log context: only the connection rule applies.
    void showConnection(std::string logContext);
    // A proxy server with its shown name (may be empty) and log reference; the flow ids start empty.
    void showProxy(std::string name, std::string reference);
    // Nothing shown: the shown item and the list are reset; hidden keys stay.
    void clearShownItem();
    bool isConnectionShown() const { return connectionContext_.has_value(); }
    // A connection, or a proxy server with a non-empty name.
    bool isItemShown() const { return connectionContext_ || !proxyName_.empty(); }
    const std::string &connectionLogContext() const;
    const std::string &proxyName() const { return proxyName_; }
    const std::string &proxyReference() const { return proxyReference_; }
    const std::unordered_set<std::string> &proxyFlowIDs() const { return flowIDs_; }

    // --- Relatedness
    // The message contains the non-empty log context.
    static bool entryRelatesToConnection(const LogEntry &entry, std::string_view logContext);
    // The value after the first " flow=" (inside its quotes when quoted, else up to white space or
    // a line break); nullopt without one.
    static std::optional<std::string_view> proxyFlowIDInLogMessage(std::string_view message);
    // Whether field ("proxy" or "next_proxy") names the shown proxy server: its reference field
    // when present and non-empty decides alone, else the name (whole word).
    bool logMessageMatchesProxyField(std::string_view message, std::string_view field) const;
    // Whether entry relates to the shown item; a proxy line that names the shown proxy teaches
    // the set its flow id. Examine entries oldest first.
    bool entryRelatesToCurrentDetail(const LogEntry &entry);
    // Whether entry was written by the proxy service.
    static bool isProxyServiceEntry(const LogEntry &entry);

    // --- Texts
    // The Event column: a DNS answer's title, else the "event=" value (whole when quoted), else
    // the text before a colon among the first 32 characters, else "".
    static std::string relatedLogEventForMessage(std::string_view message);
    // The cell text of "time", "level", "event" or (any other identifier) "message".
    std::string displayValue(const LogEntry &entry, std::string_view columnIdentifier) const;
    // The sort value under a descriptor key: the timestamp, the level's rank, else the cell text.
    foundation::Value sortValue(const LogEntry &entry, std::string_view key) const;
    // entries (arrival order) in display order for descriptors; stable.
    std::vector<LogEntryRef> sortedEntries(const std::vector<LogEntryRef> &entries,
                                           const std::vector<appkit::SortDescriptor> &descriptors) const;

    // --- The list
    // Display order (the table's rows) and arrival order, oldest first.
    const std::vector<LogEntryRef> &entries() const { return entries_; }
    const std::vector<LogEntryRef> &sourceEntries() const { return sourceEntries_; }
    const std::unordered_set<std::string> &entryKeys() const { return keys_; }
    // nullopt until the first hide.
    const std::optional<std::unordered_set<std::string>> &hiddenKeys() const { return hiddenKeys_; }
    // The row of entry in display order (by identity), or -1.
    int rowOfEntry(const LogEntryRef &entry) const;
    // The newest listed entry (last by arrival), or nullptr.
    LogEntryRef newestEntry() const { return sourceEntries_.empty() ? nullptr : sourceEntries_.back(); }

    // Rebuilds the list from ring (oldest first): the flow ids start afresh, every related entry
    // that is neither hidden nor already accepted is accepted, the newest 300 are listed.
    // Nothing happens while no item is shown.
    void rebuild(const std::vector<LogEntryRef> &ring, const std::vector<appkit::SortDescriptor> &descriptors);
    // Hides every related entry of ring (hidden keys are first pruned to ring's entries) and
    // empties the list.
    void hideRelated(const std::vector<LogEntryRef> &ring);
    // A new entry joins when it relates and its key is neither hidden nor listed; its key is then
    // recorded. The caller appends it next.
    bool admit(const LogEntryRef &entry);
    // Where an append went, in display rows: the row removed from the old list (-1: none) and
    // the row inserted into the new one.
    struct Append {
        int removedRow = -1;
        int insertedRow = -1;
        LogEntryRef removed;
    };
    // Appends an admitted entry: unsorted (no descriptors) at the end, the oldest leaving from
    // row 0 when full; sorted at its sorted row, the oldest by arrival leaving wherever it is.
    Append append(const LogEntryRef &entry, const std::vector<appkit::SortDescriptor> &descriptors);
    // Empties the list (not the hidden keys).
    void resetList();

private:
    // The flow-id set shrinks to the ids still in the ring or the connection monitor (and keep).
    void pruneFlowIDs(std::string_view keep);
    void rebuildKeysFromSource();

    std::optional<std::string> connectionContext_;
    std::string proxyName_, proxyReference_;
    std::unordered_set<std::string> flowIDs_;
    std::vector<LogEntryRef> entries_, sourceEntries_;
    std::unordered_set<std::string> keys_;
    std::optional<std::unordered_set<std::string>> hiddenKeys_;
    FlowIDSource monitoredFlowIDs_;
};

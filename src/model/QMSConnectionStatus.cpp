/*
 * Stores the status of a connection as a dictionary, with a queue of pending updates inside it,
 * and counts the changes that matter to error displays. Each record guards its dictionary with
 * dataMutex_ and mirrors the status word in an atomic, so the status can be read without the lock.
 * Every write of the status changes both copies under the mutex and raises the process-wide
 * counter when the error bit flips. Updates are appended at the end of the queue and taken from
 * its front.
 */
#include "model/QMSConnectionStatus.h"

#include <atomic>

#include "model/QMSConnectionErrorState.h"
#include "platform/foundation/Text.h"

using foundation::Array;
using foundation::Dictionary;
using foundation::Value;

// A status with state bits replaces the old state and adds its other bits to the old ones; one
// without keeps the state and replaces all other bits. Were the mask 0x0F, old 0x12 with new 0x01
// would give 0x11, and with new 0x20 it would give 0x22.
ConnectionStatus QMSCombineConnectionStatus(ConnectionStatus oldStatus, ConnectionStatus newStatus) {
    if (newStatus & ConnectionStatusStateMask) return (oldStatus & ~ConnectionStatusStateMask) | newStatus;
    return (oldStatus & ConnectionStatusStateMask) | newStatus;
}

namespace {

std::atomic<std::uint64_t> errorStateGeneration{0}, treeGeneration{0};

bool errorBitChanged(ConnectionStatus oldStatus, ConnectionStatus newStatus) {
    return ((oldStatus ^ newStatus) & ConnectionStatusError) != 0;
}

}  // namespace

std::uint64_t QMSConnectionErrorStateGeneration() { return errorStateGeneration.load(); }

std::uint64_t QMSConnectionTreeGeneration() { return treeGeneration.load(); }

void QMSNoteConnectionErrorStateChange() { errorStateGeneration.fetch_add(1); }

void QMSNoteConnectionTreeChange() {
    // Raised first, so whoever sees the new error count and then reads the tree count finds that
    // one raised too.
    treeGeneration.fetch_add(1);
    errorStateGeneration.fetch_add(1);
}

StatusUpdate QMSMakeStatusUpdate(ConnectionStatus status, std::optional<std::string> data,
                                 std::optional<std::string> args) {
    // The platform's default date description: always UTC, so the offset is constant.
    static const foundation::DateFormatter formatter("yyyy-MM-dd HH:mm:ss '+0000'", "en_US_POSIX", "UTC");
    StatusUpdate update;
    update.set(StatusUpdateKey::status, Value(status));
    update.set(StatusUpdateKey::timestamp, formatter.format(foundation::Date::now()));
    // Absent data and args become empty strings, so an update carries all four keys.
    update.set(StatusUpdateKey::data, data.value_or(std::string()));
    update.set(StatusUpdateKey::args, args.value_or(std::string()));
    return update;
}

QMSConnectionStatusRecord::QMSConnectionStatusRecord() {
    record_.set(ConnectionStatusKey::currentStatus, Value(ConnectionStatusIdle));
    record_.set(ConnectionStatusKey::statusMessages, Array{});
}

Dictionary QMSConnectionStatusRecord::dictionary() const {
    std::lock_guard lock(dataMutex_);
    return record_;
}

Value QMSConnectionStatusRecord::valueForKey(std::string_view key) const {
    std::lock_guard lock(dataMutex_);
    const Value *value = record_.find(key);
    return value ? *value : Value();
}

void QMSConnectionStatusRecord::setValueForKey(std::string_view key, Value value) {
    std::lock_guard lock(dataMutex_);
    // A new message of a connection in error is a new error to show.
    if (key == ConnectionStatusKey::message && (statusWord_.load() & ConnectionStatusError)) {
        const Value *old = record_.find(key);
        // Setting an equal message again, or removing one that was never there, counts as no
        // change. The counter rises before the write but under dataMutex_, so a reader who sees
        // the new count and asks for the message waits until it is stored.
        if (old ? !(*old == value) : !value.isNull()) QMSNoteConnectionErrorStateChange();
    }
    if (value.isNull()) {
        record_.erase(key);
    } else {
        record_.set(key, std::move(value));
    }
    if (key == ConnectionStatusKey::currentStatus) {
        const Value *word = record_.find(key);
        // Removing the status key makes the mirrored word 0.
        ConnectionStatus status = word ? word->integerValue() : 0;
        if (errorBitChanged(statusWord_.exchange(status), status)) QMSNoteConnectionErrorStateChange();
    }
}

ConnectionStatus QMSConnectionStatusRecord::currentStatus() const { return statusWord_.load(); }

void QMSConnectionStatusRecord::setCurrentStatus(ConnectionStatus status) {
    std::lock_guard lock(dataMutex_);
    record_.set(ConnectionStatusKey::currentStatus, Value(status));
    if (errorBitChanged(statusWord_.exchange(status), status)) QMSNoteConnectionErrorStateChange();
}

std::pair<ConnectionStatus, ConnectionStatus> QMSConnectionStatusRecord::combineStatus(ConnectionStatus status) {
    std::lock_guard lock(dataMutex_);
    ConnectionStatus oldStatus = record_[ConnectionStatusKey::currentStatus].integerValue();
    ConnectionStatus newStatus = QMSCombineConnectionStatus(oldStatus, status);
    record_.set(ConnectionStatusKey::currentStatus, Value(newStatus));
    statusWord_.store(newStatus);
    if (errorBitChanged(oldStatus, newStatus)) QMSNoteConnectionErrorStateChange();
    // Both words come from one locked step, so the caller can judge the transition without a
    // second read that might see a later change.
    return {oldStatus, newStatus};
}

void QMSConnectionStatusRecord::appendUpdate(StatusUpdate update) {
    std::lock_guard lock(dataMutex_);
    Value &messages = record_[ConnectionStatusKey::statusMessages];
    // setValueForKey can put any value under this key; anything but an array is replaced by an
    // empty queue.
    if (!messages.isArray()) messages = Array{};
    messages.asArray()->push_back(Value(std::move(update)));
}

std::optional<StatusUpdate> QMSConnectionStatusRecord::takeOldestUpdate() {
    std::lock_guard lock(dataMutex_);
    Value *messages = record_.find(ConnectionStatusKey::statusMessages);
    if (!messages || !messages->isArray() || messages->asArray()->empty()) return std::nullopt;
    Array &list = *messages->asArray();
    Value first = std::move(list.front());
    list.erase(list.begin());
    if (const Dictionary *update = first.asDictionary()) return *update;
    // An entry that is not a dictionary is still removed and gives an empty update. Only nullopt
    // means that nothing is queued, so a caller draining the queue does not stop early.
    return StatusUpdate{};
}

size_t QMSConnectionStatusRecord::pendingUpdateCount() const {
    std::lock_guard lock(dataMutex_);
    const Array *messages = record_.array(ConnectionStatusKey::statusMessages);
    return messages ? messages->size() : 0;
}

#pragma once
// The status word of a connection, the updates that change it and the record that holds both.
//
// A status word has two halves. The low 16 bits hold exactly one state (idle, connecting,
// connected, error ...); the high bits hold the managed-connection synchronisation events.
// Producers never change the word directly: they queue a StatusUpdate on the connection
// (QMSConnection::queueStatusUpdate), which is applied on the main thread in queueing order.

#include <cstdint>
#include <memory>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/foundation/Value.h"

class QMSConnection;

using ConnectionStatus = std::int64_t;

// States (low half; exactly one at a time).
inline constexpr ConnectionStatus ConnectionStatusIdle = 1;
inline constexpr ConnectionStatus ConnectionStatusConnecting = 2;
inline constexpr ConnectionStatus ConnectionStatusConnected = 4;
inline constexpr ConnectionStatus ConnectionStatusError = 8;
inline constexpr ConnectionStatus ConnectionStatusAuthFailed = 16;
inline constexpr ConnectionStatus ConnectionStatusUnknownHostKey = 32;
inline constexpr ConnectionStatus ConnectionStatusHostKeyChanged = 64;
inline constexpr ConnectionStatus ConnectionStatusInvalid = 128;
inline constexpr ConnectionStatus ConnectionStatusInfoReceived = 256;

// Managed-connection synchronisation events (high half).
inline constexpr ConnectionStatus ConnectionStatusGeneralConfigChanged = 65536;
inline constexpr ConnectionStatus ConnectionStatusConfigInvalidated = 131072;
inline constexpr ConnectionStatus ConnectionStatusUpdatingConfig = 262144;
inline constexpr ConnectionStatus ConnectionStatusSyncFailure = 524288;
inline constexpr ConnectionStatus ConnectionStatusSyncOK = 1048576;
inline constexpr ConnectionStatus ConnectionStatusNetworkConfigChanged = 2097152;
inline constexpr ConnectionStatus ConnectionStatusConfigRevalidated = 4194304;
inline constexpr ConnectionStatus ConnectionStatusSyncConflict = 8388608;

// Mask of the state half.
inline constexpr ConnectionStatus ConnectionStatusStateMask = 0xFFFF;

// The word that results from storing newStatus over oldStatus: a value with a state replaces the
// state and keeps the synchronisation bits; a value without one keeps the state and replaces the
// synchronisation bits.
ConnectionStatus QMSCombineConnectionStatus(ConnectionStatus oldStatus, ConnectionStatus newStatus);

// Posted asynchronously on the main queue when the state half of a connection's word changes;
// object is the QMSConnection, no user info.
inline constexpr const char *QMSConnectionStatusDidChangeNotification = "QMSConnectionStatusDidChangeNotification";

// Keys of the status record dictionary.
namespace ConnectionStatusKey {
inline constexpr const char *currentStatus = "currentStatus";  // number: the status word
inline constexpr const char *statusMessages = "statusMessages";  // list of StatusUpdate, oldest first
inline constexpr const char *message = "message";              // text of the last applied state update
inline constexpr const char *syncMessage = "syncMessage";      // text of the last applied sync event
inline constexpr const char *PID = "PID";                      // written by the external runner
inline constexpr const char *SPID = "SPID";                    // written by the external runner
}  // namespace ConnectionStatusKey

// One queued report: a dictionary with exactly "status" (number), "timestamp", "data" and "args"
// (texts; "" when none).
using StatusUpdate = foundation::Dictionary;

namespace StatusUpdateKey {
inline constexpr const char *status = "status";
inline constexpr const char *timestamp = "timestamp";
inline constexpr const char *data = "data";
inline constexpr const char *args = "args";
}  // namespace StatusUpdateKey

// A StatusUpdate stamped with the current time ("2024-05-01 12:00:00 +0000", UTC).
StatusUpdate QMSMakeStatusUpdate(ConnectionStatus status, std::optional<std::string> data = std::nullopt,
                                 std::optional<std::string> args = std::nullopt);

// The status record of a connection: the status word, the queue of pending updates and the last
// messages, behind one recursive lock. The object is shared: when an edit replaces a connection the
// new record takes over the old one's status record, so status and queue survive.
class QMSConnectionStatusRecord {
public:
    // A record with status 1 (idle) and an empty queue.
    QMSConnectionStatusRecord();

    // The connection's "statusLock": held while an update is queued and announced, so queueing,
    // announcing and applying form one step per update. Recursive: the announcement re-enters it
    // on the same thread. The accessors below do not need it: they are safe on their own, so a
    // worker reading the status never waits for a nested announcement on the main thread.
    std::recursive_mutex &lock() const { return statusLock_; }

    // A copy of the whole record.
    foundation::Dictionary dictionary() const;
    // One key of the record; a null value when absent.
    foundation::Value valueForKey(std::string_view key) const;
    // Writes one key; a null value removes it.
    void setValueForKey(std::string_view key, foundation::Value value);

    // "currentStatus" as an integer.
    ConnectionStatus currentStatus() const;
    void setCurrentStatus(ConnectionStatus status);
    // Stores QMSCombineConnectionStatus(current, status) in one step; returns {old word, new word}.
    std::pair<ConnectionStatus, ConnectionStatus> combineStatus(ConnectionStatus status);

    // Appends update at the end of the queue.
    void appendUpdate(StatusUpdate update);
    // Removes and returns the oldest update; nullopt when the queue is empty.
    std::optional<StatusUpdate> takeOldestUpdate();
    // Number of updates not yet taken.
    size_t pendingUpdateCount() const;

private:
    mutable std::recursive_mutex statusLock_;
    mutable std::mutex dataMutex_;  // leaf lock of record_
    foundation::Dictionary record_;
    // "currentStatus" of record_, written with it under dataMutex_: the status is read far more
    // often than written (every row and every pane refresh reads it), so reading takes no lock.
    std::atomic<ConnectionStatus> statusWord_{ConnectionStatusIdle};
};

// Told synchronously, once per queued update, that a connection has queued one. The connection
// tree implements it to collect the connections with pending updates and announce them to the
// status-menu controller, which applies exactly one update per announcement, nested inside the
// queueing call. Called on the main thread with the connection's status lock held.
class QMSConnectionStatusListener {
public:
    virtual ~QMSConnectionStatusListener() = default;
    // connection has appended one update to its queue.
    virtual void connectionDidQueueStatusUpdate(const std::shared_ptr<QMSConnection> &connection) = 0;
};

// The status light of a state: a named image of the UI toolkit and whether it is drawn as a template.
struct QMSStatusImage {
    std::string name;         // the toolkit's image name: "NSStatusNone", "NSStatusAvailable" ...
    bool isTemplate = false;  // drawn as a template (tinted) rather than in colour

    bool operator==(const QMSStatusImage &) const = default;
};

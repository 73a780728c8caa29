#pragma once
// The application's one logging call. Each call becomes one LogEntry: the message is formatted,
// shortened to 4096 UTF-16 units, redacted (passwords, hosts, users, addresses, paths, ids),
// its level partly inferred from the text, then kept in an in-memory ring of the newest 2000
// entries, appended as one JSON line to "tallowgate.jsonl" in the log folder and announced on
// the main queue with QMSLogDidAppendNotification. Callable from any thread; never fails
// towards the caller.
//
// Use the macros, which pass the call site's file, line and function:
//     QMS_LOG_INFO("%@ event=ssh_hop_connecting port=%d", context, port);
// Format texts are printf-style as understood by foundation::QMSFormat ("%@", "%d", "%%" ...).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Value.h"

// Name of the notification posted on the main queue once per new entry (user info holds the
// entry under QMSLogEntryUserInfoKey) and once without user info after QMSClearLogs.
inline constexpr const char *QMSLogDidAppendNotification = "QMSLogDidAppendNotification";
// User-info key of the entry in QMSLogDidAppendNotification.
inline constexpr const char *QMSLogEntryUserInfoKey = "entry";

// One log record: "timestamp", "timeMillis", "thread", "level", "logger", "message", "source".
using LogEntry = foundation::Dictionary;
// The ring's own record of an entry: the same object for as long as the ring keeps the entry, so
// readers compare entries by identity (address), never by content.
using LogEntryRef = std::shared_ptr<const LogEntry>;

// Logs an already formatted message (the macros and QMSLog end here). level, file and function
// may be null.
void QMSLogMessage(const char *level, const char *file, int line, const char *function, std::string message);

// Formats format with args (foundation::QMSFormat) and logs the result.
template <class... Args>
void QMSLog(const char *level, const char *file, int line, const char *function, std::string_view format,
            const Args &...args) {
    QMSLogMessage(level, file, line, function, foundation::QMSFormat(format, args...));
}

#define QMS_LOG_DEBUG(fmt, ...) ::QMSLog("DEBUG", __FILE__, __LINE__, __func__, fmt __VA_OPT__(, ) __VA_ARGS__)
#define QMS_LOG_INFO(fmt, ...) ::QMSLog("INFO", __FILE__, __LINE__, __func__, fmt __VA_OPT__(, ) __VA_ARGS__)
#define QMS_LOG_WARN(fmt, ...) ::QMSLog("WARN", __FILE__, __LINE__, __func__, fmt __VA_OPT__(, ) __VA_ARGS__)
#define QMS_LOG_ERROR(fmt, ...) ::QMSLog("ERROR", __FILE__, __LINE__, __func__, fmt __VA_OPT__(, ) __VA_ARGS__)

// Processes that must not write the application's log (the network extension, the cleanup
// guardian) switch this on: every call then writes one line to standard error instead, with the
// same formatting, redaction and level inference, and touches no ring, file or notification.
void QMSSetLogToStandardError(bool enabled);
// Whether calls currently go to standard error.
bool QMSIsLoggingToStandardError();
// Standard error as above, and each line also to the system log under tag (the program's
// name; see QMSSystemLog.h).
void QMSSetLogToSystemLog(const std::string &tag);

// Runs the one-time initialisation (creates the log folder, loads the newest 2000 entries of the
// current file into the ring) unless it already ran. Call early on a background queue.
void QMSPrepareLogging();

// A copy of the ring, oldest first.
std::vector<LogEntry> QMSRecentLogEntries();
// The ring's shared records, oldest first. Each record is made once, on first request, and stays
// the same object until the ring drops the entry.
std::vector<LogEntryRef> QMSRecentLogEntryRefs();
// The part of the ring newer than a record a reader already holds, so a reader that follows the
// log takes only what was appended: found says whether known is still in the ring (entries is
// empty otherwise), ringCount is the ring's size.
struct QMSLogEntryRefsTail {
    std::vector<LogEntryRef> entries;
    size_t ringCount = 0;
    bool found = false;
};
QMSLogEntryRefsTail QMSRecentLogEntryRefsAfter(const LogEntryRef &known);
// The ring's record carried by a QMSLogDidAppendNotification (the same object
// QMSRecentLogEntryRefs hands out), or nullptr for the notification of a clear.
LogEntryRef QMSLogEntryFromNotification(const foundation::Notification &notification);

// Writes all pending bytes on the log-file queue, then calls completion on the main queue with
// the log file's path and the flush error (nullopt on success).
void QMSFlushLogsWithCompletion(std::function<void(const std::string &logPath,
                                                   const std::optional<foundation::Error> &error)> completion);

// Writes all pending bytes now and returns once they are written (waits for the log-file queue);
// does nothing in a process that never started its log file. For the last moment of a process,
// when no queued flush will run any more: safe in an exit handler (it never touches the calling
// thread's thread-local state). Never call it from a block on the log-file queue.
void QMSFlushLogsNow();

// Flushes pending bytes and reads the whole current log file (not the previous one). Returns
// nullopt on failure; error, when given, then receives the flush or read error.
std::optional<foundation::Data> QMSReadLogData(foundation::Error *error = nullptr);

// Empties the ring, the pending bytes and the current log file (the previous file stays), then
// posts QMSLogDidAppendNotification without user info on the main queue.
void QMSClearLogs();

// The current log file's path ("<application support>/Logs/tallowgate.jsonl").
std::string QMSLogFilePath();

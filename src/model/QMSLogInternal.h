#pragma once
// Internals of the logging core that tests drive directly: the process-wide state can be
// re-initialised against the current HOME/XDG folders, and the log-file queue's buffer rules
// are reachable with exact byte counts. Not for application code.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Replaces every match of pattern in text by templ ("$1", "$2" are groups), using the compiled
// pattern cache; a pattern that does not compile leaves text unchanged and is not cached.
std::string QMSReplaceMatches(std::string_view text, std::string_view pattern, std::string_view templ);
// The message after line-end normalisation, shortening and the redaction patterns.
std::string QMSRedactLogMessage(std::string message);
// The level stored for a redacted message logged at level (null or empty: "DEBUG").
std::string QMSInferLogLevel(std::string_view redactedMessage, const char *level);

// Pending-buffer cap: when pending holds more than 1 MiB, drops whole lines from its front so
// that at most 1 MiB of the newest whole lines remain. Returns the number of bytes dropped.
size_t QMSTrimPendingLogData(std::string &pending);
// True when a file of fileSize bytes plus pendingLength bytes must be rotated before writing.
bool QMSLogNeedsRotation(std::uint64_t fileSize, std::uint64_t pendingLength);
// The previous file's path for a log file path ("x/tallowgate.jsonl" -> "x/tallowgate.previous.jsonl").
std::string QMSPreviousLogPath(const std::string &logPath);

// Waits for the log-file queue, discards its pending bytes and scheduled flush, empties the
// ring and marks logging uninitialised, so that the next call initialises it again against the
// environment of that moment. Also switches standard-error mode off.
void QMSResetLoggingForTesting();
// Runs the append step for one serialised line (without its line feed) on the log-file queue
// and waits for it. isError makes it an "ERROR" entry (flushed at once).
void QMSAppendLogLineForTesting(std::string line, bool isError);
// Bytes waiting on the log-file queue (waits for the queue first).
size_t QMSPendingLogLengthForTesting();
// Waits until every block already submitted to the log-file queue has run.
void QMSWaitForLogFileQueueForTesting();
// Pattern-cache statistics: compilations so far (a cached pattern is compiled once).
size_t QMSLogPatternCompilationsForTesting();
// The redaction patterns and their templates, in the order they are applied.
std::vector<std::pair<std::string, std::string>> QMSLogRedactionPatternsForTesting();

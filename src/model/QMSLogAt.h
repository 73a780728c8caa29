#pragma once
// A log entry stamped with the time of what it tells rather than the time of the call.

#include <cstdint>
#include <string>

// Logs an already formatted message as QMSLogMessage does, stamped with millis (milliseconds since
// 1970) instead of now: a line about something that happened a while ago elsewhere (a flow event
// the extension kept until the application fetched it) shows when it happened. level, file and
// function may be null.
void QMSLogMessageAt(std::int64_t millis, const char *level, const char *file, int line, const char *function, std::string message);

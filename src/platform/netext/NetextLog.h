#pragma once
// The own lines of the broker, the root helper and the interception layer: each goes to standard
// error ("<prefix>: text") and to the system log under the program's tag, so that a refused or
// failed interception leaves a trace for a program started from the desktop.

#include <string>

namespace netext {

// Names this program's lines: prefix on standard error; with a tag, also opens the system log
// under it (without one, the lines go to whatever system log the program opened itself).
void openNetextLog(const std::string &prefix, const std::string &tag = {});
// One line at a level word ("ERROR", "WARN", "INFO", "DEBUG").
void netextLog(const char *level, const char *format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace netext

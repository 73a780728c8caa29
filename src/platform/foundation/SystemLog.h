#pragma once
// The system log of the programs that do not keep the application's log (the network extension,
// its broker and root helper, the cleanup guardian): syslog datagrams on the local socket
// /dev/log, which journald serves, so `journalctl -t <tag>` shows a program's lines even after it
// crashed. Each message reads "<priority>Mmm dd hh:mm:ss tag[pid]: text" (facility daemon). A
// message is never waited for: when the socket is missing or full it is dropped (standard error
// still has the line).
//
// Tests point the programs at a socket of their own with TALLOWGATE_TEST_SYSLOG_SOCKET; it is
// only followed to a socket that belongs to the program's own user.

#include <string>

namespace foundation {

inline constexpr const char *kSystemLogSocketVariable = "TALLOWGATE_TEST_SYSLOG_SOCKET";

// Starts writing under tag (the program's name). Callable once per program, before logging.
void openSystemLog(const std::string &tag);
// Whether openSystemLog ran.
bool isSystemLogOpen();
// One message at the syslog severity of a level word ("ERROR", "WARN", "INFO", anything else
// debug). Does nothing before openSystemLog. Callable from any thread.
void writeSystemLog(const std::string &level, const std::string &text);
// The syslog priority (facility daemon) of a level word.
int systemLogPriority(const std::string &level);

// Test support: the socket the next message goes to (empty: /dev/log or the variable), and
// closes the system log so that the next test opens it again.
void setSystemLogSocketPathForTesting(const std::string &path);
void closeSystemLogForTesting();

}  // namespace foundation

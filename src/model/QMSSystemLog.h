#pragma once
// The system log of the programs that do not keep the application's log (the network extension,
// the cleanup guardian): syslog datagrams on the local socket /dev/log, which journald serves,
// so `journalctl -t <tag>` shows a program's lines even after it crashed. Each message reads
// "<priority>Mmm dd hh:mm:ss tag[pid]: text" (facility daemon). A message is never waited for:
// when the socket is missing or full it is dropped (standard error still has the line).
//
// Tests point the programs at a socket of their own with TALLOWGATE_TEST_SYSLOG_SOCKET; it is
// only followed to a socket that belongs to the program's own user.

#include <string>

inline constexpr const char *QMSSystemLogSocketVariable = "TALLOWGATE_TEST_SYSLOG_SOCKET";
// The programs' tags.
inline constexpr const char *QMSExtensionSystemLogTag = "tallowgate-proxy-extension";
inline constexpr const char *QMSGuardianSystemLogTag = "tallowgate-network-guardian";

// Starts writing under tag (the program's name). Callable once per program, before logging.
void QMSOpenSystemLog(const std::string &tag);
// Whether QMSOpenSystemLog ran.
bool QMSIsSystemLogOpen();
// One message at the syslog severity of a level word ("ERROR", "WARN", "INFO", anything else
// debug). Does nothing before QMSOpenSystemLog. Callable from any thread.
void QMSWriteSystemLog(const std::string &level, const std::string &text);
// The syslog priority (facility daemon) of a level word.
int QMSSystemLogPriority(const std::string &level);

// Test support: the socket the next message goes to (empty: /dev/log or the variable), and
// closes the system log so that the next test opens it again.
void QMSSetSystemLogSocketPathForTesting(const std::string &path);
void QMSCloseSystemLogForTesting();

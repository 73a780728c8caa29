#pragma once
// The system log of the programs that do not keep the application's log (the network extension,
// the cleanup guardian): the names these programs use for foundation's system log
// (platform/foundation/SystemLog.h), where the messages and their format are described.

#include <string>

#include "platform/foundation/SystemLog.h"

inline constexpr const char *QMSSystemLogSocketVariable = foundation::kSystemLogSocketVariable;
// The programs' tags.
inline constexpr const char *QMSExtensionSystemLogTag = "tallowgate-proxy-extension";
inline constexpr const char *QMSGuardianSystemLogTag = "tallowgate-network-guardian";

inline void QMSOpenSystemLog(const std::string &tag) { foundation::openSystemLog(tag); }
inline bool QMSIsSystemLogOpen() { return foundation::isSystemLogOpen(); }
inline void QMSWriteSystemLog(const std::string &level, const std::string &text) { foundation::writeSystemLog(level, text); }
inline int QMSSystemLogPriority(const std::string &level) { return foundation::systemLogPriority(level); }
inline void QMSSetSystemLogSocketPathForTesting(const std::string &path) { foundation::setSystemLogSocketPathForTesting(path); }
inline void QMSCloseSystemLogForTesting() { foundation::closeSystemLogForTesting(); }

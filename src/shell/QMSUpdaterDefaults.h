#pragma once
// The self-update framework's three defaults in the standard user defaults. Set-up writes each
// only when it has no value: checks every 3600 seconds, no automatic installation, automatic
// checks on. The updater reads them under these keys.

inline constexpr const char *QMSUpdaterScheduledCheckIntervalKey = "SUScheduledCheckInterval";
inline constexpr const char *QMSUpdaterAutomaticallyUpdatesKey = "SUAutomaticallyUpdate";
inline constexpr const char *QMSUpdaterEnableAutomaticChecksKey = "SUEnableAutomaticChecks";

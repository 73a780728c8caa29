#pragma once
// The self-update framework's three defaults in the standard user defaults. Set-up writes each
// only when it has no value: checks every 3600 seconds, no automatic installation, automatic
// checks on. The updater reads them under these keys, and writes the time of its last check
// under QMSUpdaterLastCheckTimeKey; the feed address stored under QMSUpdaterFeedURLKey is
// removed when the General pane wakes (the pane supplies the feed).

inline constexpr const char *QMSUpdaterScheduledCheckIntervalKey = "SUScheduledCheckInterval";
inline constexpr const char *QMSUpdaterAutomaticallyUpdatesKey = "SUAutomaticallyUpdate";
inline constexpr const char *QMSUpdaterEnableAutomaticChecksKey = "SUEnableAutomaticChecks";
inline constexpr const char *QMSUpdaterLastCheckTimeKey = "SULastCheckTime";
inline constexpr const char *QMSUpdaterFeedURLKey = "SUFeedURL";

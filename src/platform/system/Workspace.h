#pragma once
// The workspace's own notification centre (apart from the default centre), with the system's
// sleep and wake notifications. Wake is detected without a session manager: the time the
// machine spent suspended (CLOCK_BOOTTIME minus CLOCK_MONOTONIC) is checked every second, and a
// growth of more than 2 s since the previous check posts the wake notification on the main queue.

#include <functional>

#include "platform/foundation/NotificationCenter.h"

namespace sys {

inline constexpr const char *kWorkspaceWillSleepNotification = "NSWorkspaceWillSleepNotification";
inline constexpr const char *kWorkspaceDidWakeNotification = "NSWorkspaceDidWakeNotification";

class Workspace {
public:
    // The workspace notification centre; the first call starts the wake detector.
    static foundation::NotificationCenter &notificationCenter();

    // Compares the suspended time with the previous check and posts the wake notification when
    // it grew by more than 2 s (the detector's timer calls it; tests call it directly).
    static void checkForWake();
    // Replaces the suspended-time reading (seconds); nullptr restores the clocks (tests). The
    // next check only records the new reading.
    static void setSuspendedTimeSourceForTesting(std::function<double()> source);
    // While off, the detector keeps its readings but posts nothing: another wake source (logind)
    // is watched, and one wake must post once. On by default.
    static void setWakeDetectorEnabled(bool enabled);
};

}  // namespace sys

#pragma once
// Single instance: while the setting singleInstanceOnly is on, one copy of the application runs
// per user. It holds an exclusive advisory lock on "instance.lock" in the data folder for its
// whole life; a later copy finds the lock taken, tells the running copy over the distributed
// notification centre to show its main window, asks for it to be activated and exits with 0.
// Main thread only; the descriptor is process-wide.

#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>

inline constexpr const char *QMSInstanceHandoffNotification = "net.quillmoor.Tallowgate.instanceHandoff";
inline constexpr const char *QMSInstanceLockFileName = "instance.lock";

class QMSInstanceGuard {
public:
    enum class Claim { Held, Refused, Failed };

    // The value of singleInstanceOnly read from the settings file now; false when the file or
    // the key is missing, unreadable or not a boolean.
    static bool isPreferenceEnabled();
    // The lock file's path; nullopt when the data folder cannot be determined.
    static std::optional<std::string> lockFilePath();
    // Takes the lock unless this process holds it. Held: this process holds it. Refused:
    // another process holds it. Failed: the folder or file could not be made or opened, or the
    // lock call failed otherwise; logged at ERROR with the path and the reason.
    static Claim tryToClaimGuard();
    static void releaseGuard();
    // When the setting is on, tries to claim (the result is kept for ownsTheGuard). It listens
    // for the hand-off before it claims: a copy that finds the lock held can always reach the
    // holder, even while the holder is still starting and has not loaded its interface.
    static void claimGuardAtLaunch();
    // Whether a hand-off arrived between claimGuardAtLaunch and now; stops that early listening.
    // The interface asks once, right after it observes the hand-off itself.
    static bool takeHandoffReceivedBeforeInterface();
    // True while this process holds the lock, when the setting is off, or when the last claim
    // failed for a reason other than another copy holding the lock (this copy then runs on).
    static bool ownsTheGuard();
    static bool holdsLock();
    // The other running copy to hand off to: a process of this user running this executable,
    // not a zombie, not this process, with the lowest process id.
    static std::optional<pid_t> runningInstanceToHandOffTo();
    // The same search for any executable (a full path as /proc/<pid>/exe shows it).
    static std::optional<pid_t> lowestRunningInstanceOf(const std::string &executable);
    // Posts the hand-off notification, asks for the other copy to be activated, runs the main
    // run loop for 0.2 s and exits with status 0 (through the exit handler).
    static void handOffToRunningInstanceAndTerminate();
    // true: claim (the result is not used); false: release.
    static void applySingleInstancePreference(bool enabled);

    // Activating another process has no headless counterpart: the hand-off reports the pid here
    // (default: an INFO log line). A presenter uses it for xdg-activation.
    static void setActivationHandler(std::function<void(pid_t)> handler);
    // How the hand-off ends the process (default: std::exit). Tests replace it.
    static void setExitHandler(std::function<void(int)> handler);
    // Tests: releases the lock and forgets the last claim and the handlers.
    static void resetForTesting();
};

#pragma once
// Sleep and wake from logind: PrepareForSleep(true) on the system bus, from
// org.freedesktop.login1 only, posts the workspace's will-sleep notification on the main queue,
// and PrepareForSleep(false) its did-wake notification. While watching, the suspended-time wake
// detector posts nothing, so one wake is announced once.
//
// While an inhibitor is wanted (the application restarts connections after wake), a delay
// inhibitor for "sleep" is held: the machine waits for us (up to logind's InhibitDelayMaxSec)
// until the will-sleep observers have run (they stop connections without waiting); then the
// inhibitor is closed and sleep goes ahead. After wake a new one is taken.
//
// One monitor per process; every member is safe from any thread.

#include <functional>
#include <string>

namespace sys {

class LogindSleepMonitor {
public:
    // Told on the main queue how a start ended: watching, or not with the reason.
    using Outcome = std::function<void(bool watching, const std::string &reason)>;
    // Starts watching the bus at address (the system bus when empty) without waiting for it: the
    // bus is reached and logind looked for on the bus thread, which a bus that does not answer
    // does not hold up. Watching begins once org.freedesktop.login1 is found to own its name;
    // outcome is told either way (not watching: no bus, or nobody owns the name; the wake
    // detector then stays the only wake source). Calling it again, or stop(), drops a start
    // still on its way (its outcome is not told). Calling it while watching restarts on the new
    // bus.
    static void start(const std::string &address = {}, Outcome outcome = {});
    // Stops watching, closes any inhibitor and turns the wake detector back on.
    static void stop();
    // True from the moment a start found logind until stop().
    static bool isWatching();

    // Whether a delay inhibitor should be held; takes one (when watching and awake) or closes it.
    static void setInhibitorWanted(bool wanted);
    // The held inhibitor's descriptor, -1 when none (tests).
    static int inhibitorDescriptor();
    // True while an Inhibit call is on its way (tests wait for it to settle).
    static bool isInhibitPending();
};

}  // namespace sys

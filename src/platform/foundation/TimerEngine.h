#pragma once
// Implementation detail of the dispatch runtime (not for code outside src/platform).
// The one timer engine of the process: every TimerSource, run-loop Timer, asyncAfter and
// time-out is an entry here. Under the system clock its thread sleeps until the earliest
// deadline; under a ManualClock, ManualClock::advance fires what falls due.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace foundation {
class Clock;
}

namespace foundation::detail {

class TimerEngine {
public:
    // Called with the deadline it fell due at (on the engine thread or in ManualClock::advance).
    // Returns the next deadline of a repeating entry, or a negative value to end it. It must
    // only hand work off (queue a block, set a flag), never block.
    using Fire = std::function<double(double deadline)>;

    static TimerEngine &shared();

    // Adds an entry due at deadline (uptime on the process clock); returns its id (never 0).
    uint64_t schedule(double deadline, Fire fire);
    // Removes the entry; a repeating entry that is firing right now is not rescheduled.
    void cancel(uint64_t id);
    // Entries waiting to fall due.
    size_t pendingCount() const;

    // Fires every entry due at or before upTo, earliest first. step (may be empty) is told
    // each deadline before its entry fires so a manual clock reads that time meanwhile.
    void fireDue(double upTo, const std::function<void(double)> &step);
    // Switches the process clock, moving every deadline so the time left stays the same.
    void installClock(Clock *clock, const std::function<void()> &publish);
    // Lets the engine thread re-check the clock (after a manual clock moved).
    void poke();

private:
    TimerEngine();
    void threadMain();

    using Key = std::pair<double, uint64_t>;  // deadline, sequence number
    struct Entry {
        uint64_t id;
        Fire fire;
    };

    mutable std::mutex m_;
    std::condition_variable cv_;
    std::map<Key, Entry> entries_;
    std::unordered_map<uint64_t, Key> keys_;
    uint64_t nextId_ = 1;
    uint64_t nextSeq_ = 1;
    uint64_t firingId_ = 0;
    bool firingCancelled_ = false;
    bool changed_ = false;
    // Held by whoever fires entries, so deadlines fire in order and one at a time.
    std::mutex fireMutex_;
};

// Waits on cv (with lk held on its mutex) until pred() or timeoutSeconds on the process clock
// passed (<0: forever). keepAlive owns the mutex and the condition variable. Returns pred().
bool timedWait(const std::shared_ptr<void> &keepAlive, std::unique_lock<std::mutex> &lk,
               std::condition_variable &cv, double timeoutSeconds, const std::function<bool()> &pred);

}  // namespace foundation::detail

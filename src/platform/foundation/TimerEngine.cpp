/*
 * Runs one-shot and repeating callbacks from a map ordered by deadline and then sequence number,
 * while a second map leads from an id to its key for cancellation. Both maps are guarded by m_. A
 * detached thread sleeps until the first deadline and passes the clock's reading to fireDue, which
 * runs callbacks with m_ released but fireMutex_ held, so they can schedule and cancel. Where both
 * locks are needed, fireMutex_ is taken first.
 */
#include "platform/foundation/TimerEngine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "platform/foundation/Clock.h"
#include "platform/foundation/DispatchInternal.h"

namespace foundation::detail {

namespace {
// The longest single sleep of the engine thread; it re-reads the clock afterwards.
constexpr double kMaxSleep = 3600;
// A repeating entry never fires twice at the same instant.
constexpr double kMinRepeat = 1e-4;
}  // namespace

TimerEngine &TimerEngine::shared() {
    // Never destroyed: detached threads use it until the process exits.
    static TimerEngine *engine = [] {
        auto *e = new TimerEngine;
        std::thread([e] { e->threadMain(); }).detach();
        return e;
    }();
    return *engine;
}

TimerEngine::TimerEngine() = default;

uint64_t TimerEngine::schedule(double deadline, Fire fire) {
    // A NaN would break the ordering of the entries: such an entry never falls due.
    if (std::isnan(deadline)) deadline = std::numeric_limits<double>::infinity();
    std::lock_guard lk(m_);
    uint64_t id = nextId_++;
    // The sequence number breaks ties, so entries with equal deadlines fire in the order they were
    // queued.
    Key key{deadline, nextSeq_++};
    bool earliest = entries_.empty() || key < entries_.begin()->first;
    entries_.emplace(key, Entry{id, std::move(fire)});
    keys_[id] = key;
    if (earliest) {
        changed_ = true;
        cv_.notify_all();
    }
    return id;
}

void TimerEngine::cancel(uint64_t id) {
    Fire dead;  // destroyed after the lock is released: it may own objects whose teardown re-enters
    std::lock_guard lk(m_);
    // A firing entry has already left both maps, so this flag is what keeps it from being queued
    // again; cancel does not wait for its callback to finish.
    if (id != 0 && id == firingId_) firingCancelled_ = true;
    auto k = keys_.find(id);
    if (k == keys_.end()) return;
    auto e = entries_.find(k->second);
    dead = std::move(e->second.fire);
    entries_.erase(e);
    keys_.erase(k);
}

size_t TimerEngine::pendingCount() const {
    std::lock_guard lk(m_);
    return entries_.size();
}

void TimerEngine::fireDue(double upTo, const std::function<void(double)> &step) {
    std::lock_guard firing(fireMutex_);
    std::unique_lock lk(m_);
    // The first entry is looked up afresh each round because callbacks may change the map. One due
    // at 10 that repeats every second fires at 10, 11 and 12 for upTo 12.5, then stays queued for
    // 13.
    while (!entries_.empty() && entries_.begin()->first.first <= upTo) {
        auto it = entries_.begin();
        double deadline = it->first.first;
        Entry entry = std::move(it->second);
        keys_.erase(entry.id);
        entries_.erase(it);
        firingId_ = entry.id;
        firingCancelled_ = false;
        lk.unlock();

        if (step) step(deadline);
        double next = entry.fire(deadline);

        lk.lock();
        bool cancelled = firingCancelled_;
        firingId_ = 0;
        if (!cancelled && next >= 0) {
            // A callback returns its next absolute deadline, or a negative number to stop; one
            // that does not advance would otherwise keep this loop at the same instant.
            if (!(next > deadline)) next = deadline + kMinRepeat;
            Key key{next, nextSeq_++};
            entries_.emplace(key, Entry{entry.id, std::move(entry.fire)});
            keys_[entry.id] = key;
        } else {
            lk.unlock();
            entry.fire = nullptr;
            lk.lock();
        }
    }
}

void TimerEngine::installClock(Clock *clock, const std::function<void()> &publish) {
    std::lock_guard firing(fireMutex_);
    std::lock_guard lk(m_);
    double oldNow = Clock::current().uptime();
    publish();
    // Remaining time is preserved: if uptime goes from 100 to 20, the shift is -80 and an entry
    // due at 105 moves to 25, still 5 s away.
    double shift = clock->uptime() - oldNow;
    if (shift != 0) {
        std::map<Key, Entry> moved;
        for (auto &[key, entry] : entries_) {
            Key k{key.first + shift, key.second};
            keys_[entry.id] = k;
            moved.emplace(k, std::move(entry));
        }
        entries_.swap(moved);
    }
    changed_ = true;
    cv_.notify_all();
}

void TimerEngine::poke() {
    std::lock_guard lk(m_);
    changed_ = true;
    cv_.notify_all();
}

void TimerEngine::threadMain() {
    setThreadName("tg.timers");
    std::unique_lock lk(m_);
    for (;;) {
        // Cleared under the lock before the clock and entries are read, so a later change still
        // ends the wait below.
        changed_ = false;
        Clock &clock = Clock::current();
        double now = clock.uptime();
        if (!entries_.empty() && entries_.begin()->first.first <= now) {
            lk.unlock();
            fireDue(now, {});
            lk.lock();
            continue;
        }
        if (entries_.empty() || clock.isManual()) {
            cv_.wait(lk, [this] { return changed_; });
        } else {
            double wait = std::min(entries_.begin()->first.first - now, kMaxSleep);
            cv_.wait_for(lk, std::chrono::duration<double>(wait), [this] { return changed_; });
        }
    }
}

// The caller holds lk. A negative timeout waits without limit and zero only tests pred. keepAlive
// must own the mutex and condition variable, because the timer callback holds raw pointers to them
// and may still be running after cancel returns.
bool timedWait(const std::shared_ptr<void> &keepAlive, std::unique_lock<std::mutex> &lk,
               std::condition_variable &cv, double timeoutSeconds, const std::function<bool()> &pred) {
    if (pred()) return true;
    if (timeoutSeconds < 0) {
        cv.wait(lk, pred);
        return true;
    }
    if (timeoutSeconds == 0) return false;
    auto expired = std::make_shared<std::atomic<bool>>(false);
    std::mutex *mutex = lk.mutex();
    std::condition_variable *condition = &cv;
    auto &engine = TimerEngine::shared();
    uint64_t id = engine.schedule(Clock::current().uptime() + timeoutSeconds,
                                  [keepAlive, expired, mutex, condition](double) {
                                      expired->store(true);
                                      { std::lock_guard g(*mutex); }  // the waiter is inside wait()
                                      condition->notify_all();
                                      return -1.0;
                                  });
    cv.wait(lk, [&] { return pred() || expired->load(); });
    engine.cancel(id);
    // Testing pred again lets a condition that came true together with the timeout count as
    // success.
    return pred();
}

}  // namespace foundation::detail

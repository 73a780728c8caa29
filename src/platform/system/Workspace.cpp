#include "platform/system/Workspace.h"

#include <mutex>
#include <optional>
#include <time.h>

#include "platform/foundation/Dispatch.h"

namespace sys {

namespace {

constexpr double kWakeThreshold = 2.0;

double seconds(clockid_t id) {
    timespec ts{};
    ::clock_gettime(id, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double systemSuspendedTime() { return seconds(CLOCK_BOOTTIME) - seconds(CLOCK_MONOTONIC); }

struct WakeState {
    std::mutex mutex;
    std::function<double()> source;
    std::optional<double> last;
    std::optional<foundation::TimerSource> timer;
    bool enabled = true;
};

WakeState &wakeState() {
    static WakeState *state = new WakeState();
    return *state;
}

}  // namespace

foundation::NotificationCenter &Workspace::notificationCenter() {
    static foundation::NotificationCenter *center = new foundation::NotificationCenter();
    static foundation::OnceFlag once;
    foundation::dispatchOnce(once, [] {
        auto &state = wakeState();
        std::lock_guard lock(state.mutex);
        state.timer.emplace(foundation::DispatchQueue::serial("sys.wake-detector", foundation::QoS::Utility));
        state.timer->schedule(1, 1, 0.25);
        state.timer->setEventHandler([] { checkForWake(); });
        state.timer->resume();
    });
    return *center;
}

void Workspace::checkForWake() {
    auto &state = wakeState();
    bool woke = false;
    {
        std::lock_guard lock(state.mutex);
        double now = state.source ? state.source() : systemSuspendedTime();
        woke = state.enabled && state.last && now - *state.last > kWakeThreshold;
        state.last = now;
    }
    if (woke) notificationCenter().postOnMain(kWorkspaceDidWakeNotification);
}

void Workspace::setSuspendedTimeSourceForTesting(std::function<double()> source) {
    auto &state = wakeState();
    std::lock_guard lock(state.mutex);
    state.source = std::move(source);
    state.last.reset();
}

void Workspace::setWakeDetectorEnabled(bool enabled) {
    auto &state = wakeState();
    std::lock_guard lock(state.mutex);
    state.enabled = enabled;
}

}  // namespace sys

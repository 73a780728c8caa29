#include "platform/system/Workspace.h"

#include <mutex>
#include <optional>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>

#include "platform/foundation/Dispatch.h"

namespace sys {

namespace {

constexpr double kWakeThreshold = 2.0;
// The kernel reports a resume as a change of the real-time clock: it cancels every timerfd armed
// with TFD_TIMER_CANCEL_ON_SET, which makes the descriptor readable. The detector waits for that
// and checks the suspended time then; a slow timer checks too, for a kernel that does not report.
constexpr double kBackstopInterval = 60;
// How far ahead the clock-change timer is armed; when it is reached it is armed again.
constexpr time_t kClockTimerSpan = 365L * 24 * 3600;

double seconds(clockid_t id) {
    timespec ts{};
    ::clock_gettime(id, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double systemSuspendedTime() { return seconds(CLOCK_BOOTTIME) - seconds(CLOCK_MONOTONIC); }

// Arms fd to be cancelled by the next change of the real-time clock (a resume is one).
void armClockChangeTimer(int fd) {
    itimerspec spec{};
    spec.it_value.tv_sec = ::time(nullptr) + kClockTimerSpan;
    ::timerfd_settime(fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &spec, nullptr);
}

struct WakeState {
    std::mutex mutex;
    std::function<double()> source;
    std::optional<double> last;
    std::optional<foundation::TimerSource> timer;
    std::optional<foundation::ReadSource> clockChange;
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
        auto queue = foundation::DispatchQueue::serial("sys.wake-detector", foundation::QoS::Utility);
        state.timer.emplace(queue);
        state.timer->schedule(kBackstopInterval, kBackstopInterval, 5);
        state.timer->setEventHandler([] { checkForWake(); });
        int fd = ::timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK);
        if (fd >= 0) {
            armClockChangeTimer(fd);
            state.clockChange.emplace(fd, queue);
            state.clockChange->setEventHandler([fd] {
                std::uint64_t expirations = 0;
                // ECANCELED after a clock change, 8 bytes when the far date was reached.
                (void)!::read(fd, &expirations, sizeof expirations);
                armClockChangeTimer(fd);
                checkForWake();
            });
        }
        // Under logind the detector is off from the start: no timer runs.
        if (state.enabled) {
            state.timer->resume();
            if (state.clockChange) state.clockChange->resume();
        }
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
    if (state.enabled == enabled) return;
    state.enabled = enabled;
    // While off nothing needs the detector's wake-ups. Back on, it reads afresh: a suspend
    // meanwhile was reported by the other source.
    if (enabled) state.last = state.source ? state.source() : systemSuspendedTime();
    if (state.timer) {
        if (enabled)
            state.timer->resume();
        else
            state.timer->suspend();
    }
    if (state.clockChange) {
        if (enabled)
            state.clockChange->resume();
        else
            state.clockChange->suspend();
    }
}

}  // namespace sys

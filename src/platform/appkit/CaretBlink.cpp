#include "platform/appkit/CaretBlink.h"

#include <algorithm>
#include <cmath>

#include "platform/appkit/View.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/RunLoop.h"

namespace appkit {

namespace {
struct BlinkState {
    // GTK's defaults for Net/CursorBlinkTime (ms) and Net/CursorBlinkTimeout (s).
    double period = 1.2, timeout = 10;
    double start = -1;  // uptime of the last restart; before the first one the caret shows
    std::weak_ptr<View> pendingView;
    std::shared_ptr<foundation::Timer> timer;
};
BlinkState &state() {
    static BlinkState s;
    return s;
}
// Seconds since the last restart, or a negative number before the first one.
double sinceRestart() { return state().start < 0 ? -1 : foundation::uptime() - state().start; }
}  // namespace

double caretBlinkPeriod() { return state().period; }
void setCaretBlinkPeriod(double seconds) { state().period = std::max(0.0, seconds); }
double caretBlinkTimeout() { return state().timeout; }
void setCaretBlinkTimeout(double seconds) { state().timeout = std::max(0.0, seconds); }

void restartCaretBlink() { state().start = foundation::uptime(); }

bool isCaretBlinkShown() {
    const BlinkState &s = state();
    double t = sinceRestart();
    if (s.period <= 0 || t < 0 || t >= s.timeout) return true;
    return std::fmod(t, s.period) < s.period / 2;
}

void scheduleCaretBlink(View &view) {
    BlinkState &s = state();
    double t = sinceRestart();
    if (s.period <= 0 || t < 0 || t >= s.timeout) return;
    auto pending = s.pendingView.lock();
    if (pending.get() == &view && s.timer && s.timer->isValid()) return;
    // The next phase change: the half period boundary after now (or the time-out).
    double half = s.period / 2;
    double next = std::min((std::floor(t / half) + 1) * half, s.timeout);
    s.pendingView = view.sharedAs<View>();
    if (s.timer) s.timer->invalidate();
    s.timer = foundation::Timer::scheduled(std::max(0.01, next - t), false, [](foundation::Timer &) {
        BlinkState &st = state();
        auto v = st.pendingView.lock();
        st.pendingView.reset();
        if (v) v->setNeedsDisplay();
    }, foundation::commonModes());
}

}  // namespace appkit

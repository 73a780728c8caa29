#include "platform/appkit/LayerAnimation.h"

#include <algorithm>
#include <cmath>

namespace appkit {

namespace {
// The y of the cubic Bézier from (0,0) to (1,1) with control points (x1,y1) (x2,y2) at x.
double cubicAt(double x1, double y1, double x2, double y2, double x) {
    auto coordinate = [](double p1, double p2, double s) {
        const double u = 1 - s;
        return 3 * u * u * s * p1 + 3 * u * s * s * p2 + s * s * s;
    };
    // x grows with s on these curves: bisection finds s for x.
    double lo = 0, hi = 1, s = x;
    for (int i = 0; i < 40; ++i) {
        s = (lo + hi) / 2;
        (coordinate(x1, x2, s) < x ? lo : hi) = s;
    }
    return coordinate(y1, y2, s);
}
}  // namespace

double timingProgress(TimingFunction timing, double t) {
    // The ends are exact, so an animation starts and ends on its values.
    if (t <= 0) return 0;
    if (t >= 1) return 1;
    switch (timing) {
    case TimingFunction::Linear: return t;
    case TimingFunction::EaseIn: return cubicAt(0.42, 0, 1, 1, t);
    case TimingFunction::EaseOut: return cubicAt(0, 0, 0.58, 1, t);
    case TimingFunction::EaseInEaseOut: return cubicAt(0.42, 0, 0.58, 1, t);
    case TimingFunction::Default: break;
    }
    return cubicAt(0.25, 0.1, 0.25, 1, t);
}

double BasicAnimation::valueAt(double uptime) const {
    const double elapsed = std::max(0.0, uptime - beginTime);
    if (duration <= 0 || elapsed >= activeDuration()) return autoreverses ? fromValue : toValue;
    const double cycle = duration * (autoreverses ? 2 : 1);
    double t = std::fmod(elapsed, cycle) / duration;
    if (t > 1) t = 2 - t;
    return fromValue + (toValue - fromValue) * timingProgress(timingFunction, t);
}

}  // namespace appkit

#pragma once
// A layer's basic animation of one numeric key path ("position.y", "opacity"). The layer keeps
// the animations added under their keys, and an animation that ends (its duration times its
// repeats, doubled when it auto-reverses, by the process clock) is removed when it is removed on
// completion. Animations change only what is drawn (the presentation): the property itself keeps
// the value it was set to, so code and tests read the final state at once.

#include <limits>
#include <string>

#include "platform/appkit/AnimationContext.h"

namespace appkit {

struct BasicAnimation {
    // Repeats forever.
    static constexpr double kRepeatForever = std::numeric_limits<double>::infinity();

    std::string keyPath;
    double fromValue = 0, toValue = 0;
    double duration = 0.25;  // seconds of one pass
    bool autoreverses = false;
    double repeatCount = 0;  // 0 and 1 both run once
    TimingFunction timingFunction = TimingFunction::Default;
    bool removedOnCompletion = true;
    // Set by the layer when the animation is added: the process uptime then.
    double beginTime = 0;

    static BasicAnimation withKeyPath(std::string path) {
        BasicAnimation a;
        a.keyPath = std::move(path);
        return a;
    }
    // Seconds from the start to the end of the last pass; infinite when it repeats forever.
    double activeDuration() const {
        if (repeatCount == kRepeatForever) return std::numeric_limits<double>::infinity();
        double passes = repeatCount > 1 ? repeatCount : 1;
        return duration * passes * (autoreverses ? 2 : 1);
    }
    // The animated value at uptime (the end value once it ended; an auto-reversing one ends
    // where it started).
    double valueAt(double uptime) const;
    bool hasEndedAt(double uptime) const { return uptime >= beginTime + activeDuration(); }
    bool operator==(const BasicAnimation &) const = default;
};

// The share of the change that timing has made at t (0..1) of a pass: the platform's cubic
// curves (ease-in 0.42,0 1,1; ease-out 0,0 0.58,1; ease-in-ease-out 0.42,0 0.58,1; the default
// 0.25,0.1 0.25,1).
double timingProgress(TimingFunction timing, double t);

}  // namespace appkit

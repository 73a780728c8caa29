#pragma once
// A layer's basic animation of one numeric key path ("position.y", "opacity"). Headless, nothing
// moves: the layer keeps the animations added under their keys, and an animation that ends
// (its duration times its repeats, doubled when it auto-reverses, by the process clock) is
// removed when it is removed on completion.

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
    bool operator==(const BasicAnimation &) const = default;
};

}  // namespace appkit

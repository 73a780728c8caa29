#pragma once
// The QR scanner's scan-line sweep, for the toolkit's animation tests.

#include "platform/appkit/LayerAnimation.h"

namespace appkit_test {

// "position.y" from from to to in 2.4 s, auto-reversing, forever, eased in and out.
inline appkit::BasicAnimation scanSweep(double from, double to) {
    auto sweep = appkit::BasicAnimation::withKeyPath("position.y");
    sweep.fromValue = from;
    sweep.toValue = to;
    sweep.duration = 2.4;
    sweep.autoreverses = true;
    sweep.repeatCount = appkit::BasicAnimation::kRepeatForever;
    sweep.timingFunction = appkit::TimingFunction::EaseInEaseOut;
    return sweep;
}

}  // namespace appkit_test

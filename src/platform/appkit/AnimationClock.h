#pragma once
// What moves on screen, and when it must be drawn again. A view animates while its layer holds
// running animations (added under a key, or made by the changes of an animation group) and
// while a progress indicator runs. The drawing asks where such a view stands now by the process
// clock (a test's manual clock moves it); a display backend's frame clock asks when the next
// frame is due and marks the views whose look changed for display. Nothing ticks while nothing
// shown animates, and nothing moves while the desktop asks to reduce motion.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/appkit/Geometry.h"

namespace appkit {

class View;
class ProgressIndicator;
class Window;

// The frame clock's pace: at most 60 frames a second.
inline constexpr double kAnimationFrameInterval = 1.0 / 60;
// A spinning indicator turns once in this many seconds, in twelve steps.
inline constexpr double kSpinnerPeriod = 1.0;
// An indeterminate bar's band crosses the track in this many seconds.
inline constexpr double kIndeterminateBarPeriod = 1.5;

// Where view is drawn now: its frame with its running frame and position animations applied.
Rect presentationFrame(const View &view);
// How opaque view is drawn now: its alpha value times its layer's opacity, as animated now.
double presentationAlpha(const View &view);
// The step (0 to 11) a spinning indicator shows now: 0 while it is stopped or motion is reduced.
int spinnerPhase(const ProgressIndicator &indicator);
// How far (0 to 1) an indeterminate bar's band has come now; nullopt while it stands still.
std::optional<double> indeterminateBarPhase(const ProgressIndicator &indicator);

// view animates from now on (its layer got an animation, an indicator started); views that stop
// animating drop out by themselves.
void noteViewAnimates(View &view);
// When (uptime) the next frame is due: now while something shown moves smoothly, the next step
// of a spinner; nullopt when nothing shown animates or motion is reduced.
std::optional<double> nextAnimationFrame(double now);
// What one frame changes in a window: the rect (window coordinates) to draw again.
struct AnimationDamage {
    std::shared_ptr<Window> window;
    Rect rect;
};
// One frame: the areas of every shown animating view whose look differs from its last frame
// (and once more of those whose animations just ended): where it was drawn last and where it is
// drawn now, one rect per window. A display draws just these; the views are not marked for
// display, so nothing else is drawn again.
std::vector<AnimationDamage> advanceAnimationFrame(double now);
// window was drawn whole: its animating views are where they are drawn now, so the next frame's
// areas start from there.
void noteWindowDrawn(const Window &window);
// Frames that marked a view since the process started (benchmarks).
std::uint64_t animationFrameCount();

}  // namespace appkit

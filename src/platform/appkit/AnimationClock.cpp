/*
 * Keeps one process-wide list of the views that may be moving and works out which window areas
 * each frame must draw again. A view joins the list through noteViewAnimates. nextAnimationFrame
 * drops the views that have finished and says when a frame is due, and advanceAnimationFrame
 * compares the shown ones with what their last frame recorded. The presentation and phase
 * functions compute the animated look from the process clock, so drawing and damage agree without
 * stored positions. The list has no lock, so calls must stay on one thread.
 */
#include "platform/appkit/AnimationClock.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "platform/appkit/Accessibility.h"
#include "platform/appkit/ValueControls.h"
#include "platform/appkit/View.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/NotificationCenter.h"

namespace appkit {

namespace {

struct Animating {
    // Weak, so being listed does not keep a view alive; nextAnimationFrame drops the entry once
    // the view is gone.
    std::weak_ptr<View> view;
    // Used only to compare addresses, never dereferenced. A new view can get the address of a dead
    // one, so a match counts only while the weak pointer is alive.
    const View *key = nullptr;
    bool drewAnimations = false;  // the last frame drew layer animations
    // -1 matches no phase (0 to 11), so a spinner's first frame always counts as a change.
    int spinnerStep = -1;         // the spinner step the last frame drew
    std::optional<Rect> drawnAt;  // where the last frame drew it (window coordinates)
};

struct Registry {
    std::vector<Animating> views;
    std::uint64_t frames = 0;
    foundation::ObserverToken reduceMotionObserver;
};

Registry &registry() {
    static Registry r;
    return r;
}

bool isShown(const View &view) {
    auto window = view.window();
    return window && window->isVisible() && !window->isMiniaturized() && !view.isHiddenOrHasHiddenAncestor();
}

bool runsIndicator(const View &view) {
    auto *indicator = dynamic_cast<const ProgressIndicator *>(&view);
    return indicator && indicator->isAnimating() && (indicator->style() == ProgressIndicatorStyle::Spinning || indicator->isIndeterminate());
}

// Layer animations still moving (one kept after its end stands still at its end value).
bool hasRunningAnimations(const View &view) {
    const Layer &layer = view.layer();
    if (!layer.hasAnimations()) return false;
    const double now = foundation::uptime();
    for (const auto &key : layer.animationKeys())
        if (const BasicAnimation *animation = layer.animationForKey(key); animation && !animation->hasEndedAt(now)) return true;
    return false;
}

// A change of the setting shows at once: what animated is drawn still, or moving again.
void watchReduceMotion(Registry &r) {
    // An active token means the observer is in place, so repeated calls do not stack observers.
    if (r.reduceMotionObserver.isActive()) return;
    r.reduceMotionObserver = foundation::NotificationCenter::defaultCenter().addObserver(
        kAccessibilityDisplayOptionsDidChangeNotification, nullptr, [](const foundation::Notification &) {
            for (auto &entry : registry().views)
                if (auto view = entry.view.lock()) view->setNeedsDisplay();
        });
}

// Where view is drawn now in its window's coordinates, with a margin for anti-aliasing and its
// shadow.
Rect drawnArea(const View &view) {
    const Layer &layer = view.layer();
    const Size offset = layer.shadowOffset();
    // With a shadow of radius 10 and offset (0, -3) the margin is 2 + 10 + 3 = 15 on each side;
    // without a shadow it is 2.
    const double margin = 2 + (layer.shadowOpacity() > 0 ? layer.shadowRadius() + std::max(std::abs(offset.width), std::abs(offset.height)) : 0);
    const Rect frame = presentationFrame(view).insetBy(-margin, -margin);
    auto superview = view.superview();
    return superview ? superview->convertRectTo(frame, nullptr) : frame;
}
}  // namespace

void noteWindowDrawn(const Window &window) {
    // Only the area is updated. The spinner step and the animation flag stay, so the next frame
    // still decides for itself whether the look changed.
    for (auto &entry : registry().views)
        if (auto view = entry.view.lock(); view && view->window().get() == &window) entry.drawnAt = drawnArea(*view);
}

Rect presentationFrame(const View &view) {
    Rect frame = view.frame();
    const Layer &layer = view.layer();
    if (!layer.hasAnimations()) return frame;
    // Origin and size come before position because the position steps use the animated width and
    // height: with a width of 60 now and position.x at 50, x becomes 50 - 30 = 20. Without a
    // position animation the fallback is the frame's own centre, which gives the same origin back.
    frame.origin.x = layer.presentationValue("frame.origin.x", frame.origin.x);
    frame.origin.y = layer.presentationValue("frame.origin.y", frame.origin.y);
    frame.size.width = layer.presentationValue("frame.size.width", frame.size.width);
    frame.size.height = layer.presentationValue("frame.size.height", frame.size.height);
    // The layer's position is its centre in the superview's space.
    frame.origin.x = layer.presentationValue("position.x", frame.midX()) - frame.width() / 2;
    frame.origin.y = layer.presentationValue("position.y", frame.midY()) - frame.height() / 2;
    return frame;
}

double presentationAlpha(const View &view) {
    const Layer &layer = view.layer();
    return layer.presentationValue("alphaValue", view.alphaValue()) * layer.presentationValue("opacity", layer.opacity());
}

int spinnerPhase(const ProgressIndicator &indicator) {
    if (!indicator.isAnimating() || Accessibility::shouldReduceMotion()) return 0;
    // At uptime 2.3 this is floor(27.6) = 27, and 27 mod 12 shows step 3.
    const double steps = std::floor(foundation::uptime() / kSpinnerPeriod * 12);
    return int(std::fmod(steps, 12.0));
}

std::optional<double> indeterminateBarPhase(const ProgressIndicator &indicator) {
    if (!indicator.isAnimating() || !indicator.isIndeterminate() || Accessibility::shouldReduceMotion()) return std::nullopt;
    // At uptime 4.0 with a period of 1.5 the remainder is 1.0, so the band is about 0.67 of the
    // way across.
    return std::fmod(foundation::uptime(), kIndeterminateBarPeriod) / kIndeterminateBarPeriod;
}

void noteViewAnimates(View &view) {
    Registry &r = registry();
    watchReduceMotion(r);
    // A live entry is kept as it is, because its last area and step are what the next frame
    // compares with.
    for (auto &entry : r.views)
        if (entry.key == &view && !entry.view.expired()) return;
    auto shared = view.sharedAs<View>();
    if (!shared) return;  // a view no one holds is never drawn
    std::erase_if(r.views, [&](const Animating &entry) { return entry.key == &view; });
    Animating entry;
    entry.view = shared;
    entry.key = &view;
    r.views.push_back(std::move(entry));
}

std::optional<double> nextAnimationFrame(double now) {
    Registry &r = registry();
    // A view whose animation has just ended stays while drewAnimations is set, so one more frame
    // can draw its end state. Hidden views stay too, as long as they animate.
    std::erase_if(r.views, [](const Animating &entry) {
        auto view = entry.view.lock();
        return !view || (!entry.drewAnimations && !hasRunningAnimations(*view) && !runsIndicator(*view));
    });
    // Checked after the pruning, so finished views leave the list even while motion is reduced.
    if (Accessibility::shouldReduceMotion()) return std::nullopt;
    std::optional<double> next;
    auto due = [&next](double when) { next = next ? std::min(*next, when) : when; };
    for (const auto &entry : r.views) {
        auto view = entry.view.lock();
        // The lock is not checked because the erase above has just dropped the expired entries.
        if (!isShown(*view)) continue;
        if (entry.drewAnimations || hasRunningAnimations(*view)) {
            due(now);
        } else if (auto *indicator = dynamic_cast<const ProgressIndicator *>(view.get()); indicator && runsIndicator(*indicator)) {
            // At now = 2.3 the next step is (27 + 1) / 12, about 2.333, so a spinner alone needs
            // only twelve frames a second.
            if (indicator->style() == ProgressIndicatorStyle::Spinning)
                due((std::floor(now / kSpinnerPeriod * 12) + 1) * kSpinnerPeriod / 12);
            else
                due(now);
        }
    }
    return next;
}

std::vector<AnimationDamage> advanceAnimationFrame(double now) {
    (void)now;  // the drawing reads the process clock itself
    Registry &r = registry();
    std::vector<AnimationDamage> damage;
    for (auto &entry : r.views) {
        auto view = entry.view.lock();
        if (!view || !isShown(*view)) continue;
        bool changed = false;
        // Reduced motion counts as not running. A view that moved in the last frame still gets one
        // final frame through drewAnimations, which is then cleared.
        const bool running = hasRunningAnimations(*view) && !Accessibility::shouldReduceMotion();
        if (running || entry.drewAnimations) changed = true;
        entry.drewAnimations = running;
        if (auto *indicator = dynamic_cast<const ProgressIndicator *>(view.get()); indicator && runsIndicator(*indicator)) {
            if (indicator->style() != ProgressIndicatorStyle::Spinning) {
                changed = changed || indeterminateBarPhase(*indicator).has_value();
            } else if (const int step = spinnerPhase(*indicator); step != entry.spinnerStep) {
                entry.spinnerStep = step;
                changed = true;
            }
        }
        if (!changed) continue;
        // Joining the old and new areas also clears what the view leaves behind: a move from x 10
        // to x 14 at width 20 redraws from 10 to 34.
        const Rect shown = drawnArea(*view);
        const Rect area = entry.drawnAt ? shown.unionWith(*entry.drawnAt) : shown;
        entry.drawnAt = shown;
        auto window = view->window();
        auto same = std::find_if(damage.begin(), damage.end(), [&](const AnimationDamage &d) { return d.window == window; });
        if (same != damage.end())
            same->rect = same->rect.unionWith(area);
        else
            damage.push_back({window, area});
    }
    if (!damage.empty()) ++r.frames;
    return damage;
}

std::uint64_t animationFrameCount() { return registry().frames; }

}  // namespace appkit

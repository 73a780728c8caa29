#pragma once
// Animation groups. The changes apply their final values at once; frame, alpha and layer
// opacity changes made inside a group of some duration are drawn moving there over the group's
// duration (layer animations, AnimationClock.h). The completion runs afterwards on the main
// queue (never inside runAnimationGroup, as on the platform): once the group's duration has
// passed when it animated something, else at once; so code that sets state after starting a
// group sees it in the completion. While the desktop asks to reduce motion nothing animates.
// Animator proxies (View::animator()) are the objects themselves.

#include <functional>
#include <vector>

namespace appkit {

enum class TimingFunction { Default, Linear, EaseIn, EaseOut, EaseInEaseOut };

class AnimationContext {
public:
    // The innermost group being built (a default group outside of any).
    static AnimationContext &current();
    // Runs changes inside a new group (they may set duration and the rest on the context), then
    // queues completion on the main queue.
    static void runAnimationGroup(const std::function<void(AnimationContext &)> &changes, std::function<void()> completion = {});
    // Opens and closes a group by hand (completionHandler of the group runs on end).
    static void beginGrouping();
    static void endGrouping();
    // How many groups ran (tests).
    static int groupCount();
    // The durations of the latest groups that ended (at most 64), in the order they ended (tests).
    static const std::vector<double> &recordedDurations();
    static void clearRecordedDurations();
    // The innermost group being built, or nullptr outside of any.
    static const AnimationContext *openGroup();
    // A change inside the open group made an animation: its completion waits for the duration.
    static void noteGroupAnimated();

    double duration() const { return duration_; }
    void setDuration(double seconds) { duration_ = seconds; }
    bool allowsImplicitAnimation() const { return allowsImplicitAnimation_; }
    void setAllowsImplicitAnimation(bool allows) { allowsImplicitAnimation_ = allows; }
    TimingFunction timingFunction() const { return timing_; }
    void setTimingFunction(TimingFunction timing) { timing_ = timing; }
    // Runs when the group ends (on the main queue).
    void setCompletionHandler(std::function<void()> handler) { completion_ = std::move(handler); }

private:
    double duration_ = 0.25;
    bool allowsImplicitAnimation_ = false, animated_ = false;
    TimingFunction timing_ = TimingFunction::Default;
    std::function<void()> completion_;
};

}  // namespace appkit

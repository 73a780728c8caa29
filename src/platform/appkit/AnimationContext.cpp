#include "platform/appkit/AnimationContext.h"

#include <deque>

#include "platform/foundation/Dispatch.h"

namespace appkit {

namespace {
// A deque: references to outer groups stay valid while inner ones are pushed.
std::deque<AnimationContext> &stack() {
    static std::deque<AnimationContext> s;
    return s;
}
int &groups() {
    static int n = 0;
    return n;
}
std::vector<double> &durations() {
    static std::vector<double> d;
    return d;
}
}  // namespace

AnimationContext &AnimationContext::current() {
    static AnimationContext outside;
    return stack().empty() ? outside : stack().back();
}

void AnimationContext::beginGrouping() {
    stack().emplace_back();
    ++groups();
}

void AnimationContext::endGrouping() {
    if (stack().empty()) return;
    // The record is for inspection and keeps only the latest groups, so it stays small in a
    // long-running process.
    constexpr size_t kRecordedDurations = 64;
    auto &recorded = durations();
    if (recorded.size() >= kRecordedDurations) recorded.erase(recorded.begin());
    recorded.push_back(stack().back().duration_);
    auto completion = std::move(stack().back().completion_);
    // The completion follows the group's animations; a group that moved nothing completes at once.
    const double wait = stack().back().animated_ ? stack().back().duration_ : 0;
    stack().pop_back();
    if (!completion) return;
    if (wait > 0)
        foundation::DispatchQueue::main().asyncAfter(wait, std::move(completion));
    else
        foundation::DispatchQueue::main().async(std::move(completion));
}

void AnimationContext::runAnimationGroup(const std::function<void(AnimationContext &)> &changes, std::function<void()> completion) {
    beginGrouping();
    AnimationContext &group = stack().back();
    group.completion_ = std::move(completion);
    if (changes) changes(group);
    endGrouping();
}

int AnimationContext::groupCount() { return groups(); }

const AnimationContext *AnimationContext::openGroup() { return stack().empty() ? nullptr : &stack().back(); }

void AnimationContext::noteGroupAnimated() {
    // An outer group waits for what its inner groups animate as well.
    for (auto &group : stack()) group.animated_ = true;
}

const std::vector<double> &AnimationContext::recordedDurations() { return durations(); }

void AnimationContext::clearRecordedDurations() { durations().clear(); }

}  // namespace appkit

// Layer animations kept by key: add, replace, look up, remove one or all, the end of an
// animation that is removed on completion, by the process clock, and a moving view kept out of a
// see-through window's areas.

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/appkit/AnimationClock.h"
#include "platform/appkit/SeeThroughWindow.h"
#include "platform/appkit/View.h"
#include "platform/foundation/Clock.h"

using namespace appkit;

namespace {

BasicAnimation sweep(double from, double to, double duration) {
    auto a = BasicAnimation::withKeyPath("position.y");
    a.fromValue = from;
    a.toValue = to;
    a.duration = duration;
    return a;
}

// Counts the reported "layer.animations" changes.
class AnimationChanges : public ChangeObserver {
public:
    AnimationChanges() { addChangeObserver(this); }
    ~AnimationChanges() override { removeChangeObserver(this); }
    void objectDidChange(Object &, std::string_view property) override {
        if (property == "layer.animations") ++count;
    }
    int count = 0;
};

}  // namespace

TEST(LayerAnimationTest, AnimationsAreKeptReplacedAndRemovedByKey) {
    foundation::ManualClockScope clock;
    AnimationChanges changes;
    View view;
    view.setWantsLayer(true);
    Layer &layer = view.layer();
    EXPECT_EQ(layer.animationForKey("scan"), nullptr);

    auto forever = sweep(10, 90, 2.4);
    forever.autoreverses = true;
    forever.repeatCount = BasicAnimation::kRepeatForever;
    forever.timingFunction = TimingFunction::EaseInEaseOut;
    layer.addAnimation(forever, "scan");
    const BasicAnimation *held = layer.animationForKey("scan");
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->keyPath, "position.y");
    EXPECT_EQ(held->fromValue, 10);
    EXPECT_EQ(held->toValue, 90);
    EXPECT_TRUE(held->autoreverses);
    EXPECT_EQ(held->timingFunction, TimingFunction::EaseInEaseOut);
    EXPECT_EQ(held->beginTime, clock->uptime());

    // The same key replaces; another key adds; an empty key gets a key of its own.
    clock->advance(1);
    auto replacement = sweep(20, 80, 2.4);
    replacement.repeatCount = BasicAnimation::kRepeatForever;
    layer.addAnimation(replacement, "scan");
    ASSERT_NE(layer.animationForKey("scan"), nullptr);
    EXPECT_EQ(layer.animationForKey("scan")->fromValue, 20);
    EXPECT_EQ(layer.animationForKey("scan")->beginTime, clock->uptime());
    layer.addAnimation(sweep(0, 1, 1000), "fade");
    layer.addAnimation(sweep(0, 1, 1000), "");
    layer.addAnimation(sweep(0, 1, 1000), "");
    EXPECT_EQ(layer.animationKeys().size(), 4u);
    EXPECT_NE(layer.animationForKey("fade"), nullptr);

    layer.removeAnimation("fade");
    layer.removeAnimation("missing");
    EXPECT_EQ(layer.animationForKey("fade"), nullptr);
    EXPECT_EQ(layer.animationKeys().size(), 3u);
    layer.removeAllAnimations();
    EXPECT_TRUE(layer.animationKeys().empty());
    EXPECT_EQ(layer.animationForKey("scan"), nullptr);
    // Seven changes: two adds under "scan", three more adds, one removal, one clear. Removing a
    // key that is not there and clearing an empty layer change nothing.
    layer.removeAllAnimations();
    EXPECT_EQ(changes.count, 7);
}

TEST(LayerAnimationTest, AFiniteAnimationEndsByTheClockUnlessItIsKept) {
    foundation::ManualClockScope clock;
    View view;
    view.setWantsLayer(true);
    Layer &layer = view.layer();
    // Two auto-reversed passes of 0.5 s last 2 s.
    auto twice = sweep(0, 1, 0.5);
    twice.autoreverses = true;
    twice.repeatCount = 2;
    EXPECT_DOUBLE_EQ(twice.activeDuration(), 2);
    layer.addAnimation(twice, "pulse");
    auto kept = sweep(0, 1, 0.5);
    kept.removedOnCompletion = false;
    layer.addAnimation(kept, "kept");
    auto forever = sweep(0, 1, 0.5);
    forever.repeatCount = BasicAnimation::kRepeatForever;
    layer.addAnimation(forever, "forever");

    clock->advance(1.99);
    EXPECT_NE(layer.animationForKey("pulse"), nullptr);
    clock->advance(0.01);
    EXPECT_EQ(layer.animationForKey("pulse"), nullptr);
    EXPECT_NE(layer.animationForKey("kept"), nullptr);
    clock->advance(1e6);
    EXPECT_NE(layer.animationForKey("forever"), nullptr);
    EXPECT_EQ(layer.animationKeys(), (std::vector<std::string>{"forever", "kept"}));
}

// A view kept over a see-through window's areas takes its pixels out of them wherever it is
// drawn now: a sweeping line leaves a band of its height that follows it by the clock, a hidden
// one leaves none, and the areas the window was given stay as they were.
TEST(LayerAnimationTest, AViewSweepingOverASeeThroughAreaIsLeftOutOfItWhereItIsNow) {
    foundation::ManualClockScope clock;
    auto window = SeeThroughWindow::make({0, 0, 300, 300});
    auto content = View::make({0, 0, 300, 300});
    window->setContentView(content);
    const Rect square{50, 50, 200, 200};
    window->setTransparentRegion({square});
    auto line = View::make({54, 150, 192, 2});
    line->setWantsLayer(true);
    content->addSubview(line);
    window->setViewsOverTransparentRegion({line});

    auto covers = [&](Point p) {
        const auto region = window->effectiveTransparentRegion();
        return std::any_of(region.begin(), region.end(),
                           [&](const Rect &r) { return p.x >= r.minX() && p.x < r.maxX() && p.y >= r.minY() && p.y < r.maxY(); });
    };
    EXPECT_FALSE(covers({150, 151}));
    EXPECT_TRUE(covers({150, 149}));
    EXPECT_TRUE(covers({150, 153}));
    EXPECT_TRUE(covers({52, 151}));   // left of the line
    EXPECT_TRUE(covers({248, 151}));  // right of it

    line->layer().addAnimation(sweep(60, 240, 2), "scan");
    clock->advance(1);  // halfway: centre at 150 again, then on to the top
    clock->advance(0.5);
    const double y = presentationFrame(*line).midY();
    ASSERT_GT(y, 180);
    EXPECT_FALSE(covers({150, y}));
    EXPECT_TRUE(covers({150, 151}));
    line->setHidden(true);
    EXPECT_TRUE(covers({150, y}));
    EXPECT_EQ(window->transparentRegion(), std::vector<Rect>{square});
}

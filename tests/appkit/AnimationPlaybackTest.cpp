// Animations play by the process clock: a layer's basic animations and the changes made inside an
// animation group are drawn moving while the properties hold their final values; spinners turn;
// the frame clock's schedule asks for frames only while something shown moves; reduced motion
// stands everything still. A manual clock makes every frame reproducible.

#include <gtest/gtest.h>

#include <cmath>

#include "platform/appkit/Accessibility.h"
#include "platform/appkit/AnimationClock.h"
#include "platform/appkit/AnimationContext.h"
#include "platform/appkit/CairoGraphicsContext.h"
#include "platform/appkit/ValueControls.h"
#include "platform/appkit/View.h"
#include "platform/appkit/Window.h"
#include "platform/appkit/WindowRenderer.h"
#include "platform/foundation/Clock.h"
#include "support/AppKitDriver.h"
#include "support/ScanSweep.h"

using namespace appkit;

namespace {

// Switches the process-wide setting for one scope. The destructor sets it to false instead of
// restoring the earlier value, so a nested guard would end the outer one's effect too.
struct ReducedMotion {
    explicit ReducedMotion(bool on) { Accessibility::setShouldReduceMotion(on); }
    ~ReducedMotion() { Accessibility::setShouldReduceMotion(false); }
};

// A red square view of side 20 at (10, 10) in a 40 x 40 container.
struct Scene {
    std::shared_ptr<View> root = View::make({0, 0, 40, 40});
    std::shared_ptr<View> square = View::make({10, 10, 20, 20});
    Scene() {
        // Flipping makes y grow downwards, so view coordinates agree with the pixel rows that
        // redAt reads.
        root->setFlipped(true);
        square->setWantsLayer(true);
        square->layer().setBackgroundColor(Color::sRGB(1, 0, 0));
        root->addSubview(square);
    }
    // The red channel (0..255) drawn at (x, y) now.
    int redAt(int x, int y) {
        // Each reading draws into a fresh context, so it shows the state at the current clock time
        // with nothing left from an earlier frame.
        CairoGraphicsContext ctx(40, 40);
        drawViewHierarchy(*root, ctx);
        std::uint32_t pixel = ctx.pixel(x, y);
        // The top byte is alpha and the next one red. Weighting red by alpha makes a fade visible:
        // red 255 at alpha 128 gives 128, and a transparent pixel gives 0.
        return int((pixel >> 16) & 0xff) * int(pixel >> 24) / 255;
    }
};

}  // namespace

TEST(AnimationPlaybackTest, ABasicAnimationsValueFollowsItsTimingRepeatsAndReversal) {
    auto linear = BasicAnimation::withKeyPath("position.y");
    linear.fromValue = 0;
    linear.toValue = 100;
    linear.duration = 2;
    linear.timingFunction = TimingFunction::Linear;
    linear.beginTime = 10;
    // The copy runs forward from 10 to 12 and back from 12 to 14, a cycle of 4 seconds. Time 1013
    // is 1003 seconds in, which leaves 3 after 250 cycles: halfway back, so 50.
    auto sweep = linear;
    sweep.autoreverses = true;
    sweep.repeatCount = BasicAnimation::kRepeatForever;
    sweep.timingFunction = TimingFunction::EaseInEaseOut;
    const struct {
        const BasicAnimation *animation;
        double at, value;
    } cases[] = {
        {&linear, 9, 0},  {&linear, 10, 0},  {&linear, 11, 50}, {&linear, 11.5, 75}, {&linear, 12, 100}, {&linear, 30, 100},
        {&sweep, 11, 50}, {&sweep, 12, 100}, {&sweep, 13, 50},  {&sweep, 14, 0},     {&sweep, 1013, 50},
    };
    for (const auto &c : cases) EXPECT_NEAR(c.animation->valueAt(c.at), c.value, 1e-6) << "at " << c.at;
    // Easing starts and ends slowly.
    EXPECT_LT(sweep.valueAt(10.5), 25);
    // A linear curve would give exactly 75 here, three quarters through the forward leg.
    EXPECT_GT(sweep.valueAt(11.5), 75);
    // The end is inclusive: begin 10 plus duration 2.
    EXPECT_TRUE(linear.hasEndedAt(12));
    EXPECT_FALSE(sweep.hasEndedAt(1e9));
}

TEST(AnimationPlaybackTest, AGroupsAlphaAndFrameChangesAreDrawnMovingWhileThePropertiesHoldTheirFinalValues) {
    foundation::ManualClockScope clock;
    Scene scene;
    bool completed = false;
    AnimationContext::runAnimationGroup(
        [&](AnimationContext &context) {
            context.setDuration(0.2);
            context.setTimingFunction(TimingFunction::Linear);
            // The animator stores the final value in the property at once; only the presentation
            // functions and the drawing show the values in between.
            scene.square->animator().setAlphaValue(0);
            scene.square->animator().setFrame({20, 10, 10, 20});
        },
        [&] { completed = true; });
    EXPECT_EQ(scene.square->alphaValue(), 0);
    EXPECT_EQ(scene.square->frame(), (Rect{20, 10, 10, 20}));
    EXPECT_DOUBLE_EQ(presentationAlpha(*scene.square), 1);
    EXPECT_EQ(presentationFrame(*scene.square), (Rect{10, 10, 20, 20}));
    // x 12 lies inside the starting frame, which spans 10 to 30, but outside the final one, which
    // starts at 20.
    EXPECT_EQ(scene.redAt(12, 20), 255);

    clock->advance(0.1);
    EXPECT_NEAR(presentationAlpha(*scene.square), 0.5, 1e-9);
    // Half of 0.2 seconds has passed on a linear curve, so x is (10 + 20) / 2 = 15 and the width
    // is (20 + 10) / 2 = 15. The right edge stays at 30.
    const Rect halfway = presentationFrame(*scene.square);
    EXPECT_NEAR(halfway.minX(), 15, 1e-9);
    EXPECT_NEAR(halfway.width(), 15, 1e-9);
    EXPECT_EQ(halfway.minY(), 10);
    EXPECT_NEAR(scene.redAt(20, 20), 128, 2);
    EXPECT_EQ(scene.redAt(12, 20), 0) << "the left edge has moved on";
    // Runs the queue once, so a completion posted too early would show up in the next check.
    appkit_test::pumpOnce();
    EXPECT_FALSE(completed) << "the completion waits for the animations";

    clock->advance(0.1);
    EXPECT_EQ(presentationAlpha(*scene.square), 0);
    // x 25 is inside the final frame, so the missing red comes from the alpha and not from the
    // move.
    EXPECT_EQ(scene.redAt(25, 20), 0);
    EXPECT_TRUE(appkit_test::pump([&] { return completed; }));
    EXPECT_TRUE(scene.square->layer().animationKeys().empty());
}

TEST(AnimationPlaybackTest, LayerOpacityFadesAndAChangeOutsideAGroupShowsAtOnce) {
    foundation::ManualClockScope clock;
    Scene scene;
    // Set outside a group, so it applies without a fade and gives the group its starting value of
    // 0.
    scene.square->layer().setOpacity(0);
    AnimationContext::runAnimationGroup([&](AnimationContext &context) {
        context.setDuration(0.16);
        scene.square->layer().setOpacity(1);
    });
    EXPECT_EQ(scene.redAt(20, 20), 0);
    clock->advance(0.08);
    // The group sets no timing function, so the checks accept a broad middle range instead of an
    // exact value.
    const int halfway = scene.redAt(20, 20);
    EXPECT_GT(halfway, 20);
    EXPECT_LT(halfway, 235);
    // Set again without a group, the new value shows at once: the fade is over.
    scene.square->layer().setOpacity(0.25);
    EXPECT_DOUBLE_EQ(presentationAlpha(*scene.square), 0.25);
    EXPECT_TRUE(scene.square->layer().animationKeys().empty());
}

TEST(AnimationPlaybackTest, WithMotionReducedGroupsApplyAtOnceAndCompleteWithoutWaiting) {
    foundation::ManualClockScope clock;
    // Must be in force before the group runs, because the test expects the group to attach no
    // animation at all. The clock is never advanced here.
    ReducedMotion reduced(true);
    Scene scene;
    bool completed = false;
    AnimationContext::runAnimationGroup(
        [&](AnimationContext &context) {
            context.setDuration(0.5);
            scene.square->animator().setAlphaValue(0);
        },
        [&] { completed = true; });
    EXPECT_EQ(presentationAlpha(*scene.square), 0);
    EXPECT_TRUE(scene.square->layer().animationKeys().empty());
    EXPECT_TRUE(appkit_test::pump([&] { return completed; })) << "the clock stood still";
}

TEST(AnimationPlaybackTest, APositionAnimationMovesTheLayerUntilMotionIsReduced) {
    foundation::ManualClockScope clock;
    Scene scene;
    scene.square->setFrame({10, 0, 20, 4});  // a line near the top
    // The line is 4 high and centred at y 2, the sweep's first position. At 38 it covers rows 36
    // to 40, and at 20 rows 18 to 22, which is why those pixels are read.
    scene.square->layer().addAnimation(appkit_test::scanSweep(2, 38), "scan");
    EXPECT_EQ(scene.redAt(20, 1), 255);
    clock->advance(2.4);
    EXPECT_EQ(scene.redAt(20, 1), 0);
    EXPECT_EQ(scene.redAt(20, 38), 255) << "at the bottom after one pass";
    clock->advance(1.2);
    EXPECT_EQ(scene.redAt(20, 20), 255) << "halfway back";
    {
        // The sweep stays attached; the inner scope shows that drawing falls back to the view's
        // own frame while motion is reduced.
        ReducedMotion reduced(true);
        EXPECT_EQ(scene.redAt(20, 1), 255) << "still, where the layer itself is";
    }
}

TEST(AnimationPlaybackTest, ASpinnerTurnsAStepATwelfthOfASecondAndStandsStillWhenStoppedOrReduced) {
    foundation::ManualClockScope clock(12.0, 1.7e9);
    auto spinner = ProgressIndicator::make({0, 0, 32, 32});
    spinner->setStyle(ProgressIndicatorStyle::Spinning);
    auto draw = [&] {
        CairoGraphicsContext ctx(32, 32);
        drawViewHierarchy(*spinner, ctx);
        std::vector<std::uint32_t> pixels;
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 32; ++x) pixels.push_back(ctx.pixel(x, y));
        return pixels;
    };
    EXPECT_EQ(spinnerPhase(*spinner), 0);
    const auto stopped = draw();
    // 0.26 seconds is 3.12 steps of a twelfth, so later readings fall clear of a step boundary,
    // where rounding could tip them.
    clock->advance(0.26);
    EXPECT_EQ(draw(), stopped) << "a stopped spinner does not turn";
    spinner->startAnimation();
    // The phase is already 3 right after the start: it follows the clock and not the time since
    // startAnimation.
    EXPECT_EQ(spinnerPhase(*spinner), 3);
    const auto first = draw();
    EXPECT_NE(first, stopped);
    clock->advance(1.0 / 24);
    EXPECT_EQ(draw(), first) << "within a step nothing changes";
    clock->advance(1.0 / 24);
    EXPECT_EQ(spinnerPhase(*spinner), 4);
    EXPECT_NE(draw(), first);
    // Eight more steps take phase 4 to 12, which wraps to 0.
    clock->advance(8.0 / 12);
    EXPECT_EQ(spinnerPhase(*spinner), 0) << "a turn a second";
    ReducedMotion reduced(true);
    // Three steps' worth of time, which would give phase 3 if the spinner were still turning.
    clock->advance(0.25);
    EXPECT_EQ(spinnerPhase(*spinner), 0);
    EXPECT_EQ(draw(), stopped);
}

TEST(AnimationPlaybackTest, TheFrameClockIsAskedForFramesOnlyWhileSomethingShownMoves) {
    appkit_test::AppKitScope scope;
    foundation::ManualClockScope clock(100.0, 1.7e9);
    auto window = Window::make({0, 0, 200, 100});
    auto content = View::make({0, 0, 200, 100});
    window->setContentView(content);
    auto spinner = ProgressIndicator::make({10, 10, 32, 32});
    spinner->setStyle(ProgressIndicatorStyle::Spinning);
    content->addSubview(spinner);
    auto line = View::make({60, 10, 100, 2});
    content->addSubview(line);
    const double now = foundation::uptime();
    EXPECT_FALSE(nextAnimationFrame(now)) << "nothing animates";

    spinner->startAnimation();
    EXPECT_FALSE(nextAnimationFrame(now)) << "the window is not shown";
    window->orderFront();
    ASSERT_TRUE(nextAnimationFrame(now));
    // Uptime 100 falls exactly on a step, so the next one is a full twelfth away.
    EXPECT_NEAR(*nextAnimationFrame(now), now + 1.0 / 12, 1e-9) << "the spinner's next step";
    // A frame draws the spinner's area alone (with a margin), once per step.
    auto frame = advanceAnimationFrame(now);
    ASSERT_EQ(frame.size(), 1u);
    EXPECT_EQ(frame[0].window, window);
    // The spinner's frame of 10, 10, 32, 32 grown by 2 on each side.
    EXPECT_EQ(frame[0].rect, (Rect{8, 8, 36, 36}));
    EXPECT_TRUE(advanceAnimationFrame(now).empty()) << "the same step is not drawn twice";

    auto sweep = BasicAnimation::withKeyPath("position.y");
    // 11 is the centre of the line, which is 2 high at y 10, so the sweep starts where the line
    // rests.
    sweep.fromValue = 11;
    sweep.toValue = 91;
    sweep.duration = 0.5;
    sweep.timingFunction = TimingFunction::Linear;
    line->layer().addAnimation(sweep, "sweep");
    EXPECT_DOUBLE_EQ(*nextAnimationFrame(now), now) << "a smooth animation wants every frame";
    frame = advanceAnimationFrame(now);
    ASSERT_EQ(frame.size(), 1u);
    EXPECT_EQ(frame[0].rect, (Rect{58, 8, 104, 6})) << "the line where it starts";
    clock->advance(0.25);
    frame = advanceAnimationFrame(foundation::uptime());
    ASSERT_EQ(frame.size(), 1u);
    // Halfway the centre is at 51, so the line with its margin spans y 48 to 54. Joined with its
    // old area from y 8 and the spinner's from x 8, this gives x 8 to 162 and y 8 to 54.
    EXPECT_EQ(frame[0].rect, (Rect{8, 8, 154, 46})) << "the line from where it was drawn to where it is, and the spinner's step";
    // This brings the sweep to 0.6 seconds, past its duration of 0.5.
    clock->advance(0.35);
    // The sweep ended: one last frame puts the line back where it stays.
    const double later = foundation::uptime();
    ASSERT_TRUE(nextAnimationFrame(later));
    EXPECT_DOUBLE_EQ(*nextAnimationFrame(later), later);
    frame = advanceAnimationFrame(later);
    ASSERT_EQ(frame.size(), 1u);
    EXPECT_EQ(frame[0].rect, (Rect{8, 8, 154, 46})) << "the spinner's next step and the line from the middle back to its place";
    // The ended sweep no longer asks for every frame. At 100.6 the spinner is 0.2 of a step in, so
    // its next step is still ahead.
    EXPECT_GT(*nextAnimationFrame(later), later) << "then only the spinner";
    // One kept after its end stands still there: no more frames for it either.
    auto kept = BasicAnimation::withKeyPath("opacity");
    kept.duration = 0.1;
    kept.removedOnCompletion = false;
    line->layer().addAnimation(kept, "kept");
    // One frame is drawn at the start and another after the end, so the final value has been shown
    // before the schedule is checked.
    advanceAnimationFrame(later);
    clock->advance(0.2);
    advanceAnimationFrame(foundation::uptime());
    EXPECT_GT(*nextAnimationFrame(foundation::uptime()), foundation::uptime());
    // With removedOnCompletion off the animation stays attached, so its presence alone must not
    // keep the frame clock busy.
    EXPECT_NE(line->layer().animationForKey("kept"), nullptr);

    {
        ReducedMotion reduced(true);
        EXPECT_FALSE(nextAnimationFrame(later)) << "nothing moves while motion is reduced";
    }
    // The spinner is still started here, so hiding alone must silence it. It is shown again before
    // stopAnimation so that the last check depends on the stop alone.
    spinner->setHidden(true);
    EXPECT_FALSE(nextAnimationFrame(later));
    spinner->setHidden(false);
    spinner->stopAnimation();
    EXPECT_FALSE(nextAnimationFrame(later));
}

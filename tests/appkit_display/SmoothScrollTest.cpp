// Smooth scrolling from XInput 2 scroll valuators, as the X11 display counts it: valuator changes
// over the increment are notches (fractions too, both ways, both axes), and the core wheel buttons
// the server emulates from them are dropped while a plain wheel's buttons are not.

#include "platform/appkit/display/X11SmoothScroll.h"

#include <gtest/gtest.h>

using namespace appkit::display;

namespace {
// A touchpad as libinput describes it: vertical valuator 2 and horizontal valuator 3, 15 per notch.
constexpr int kTouchpad = 11;
SmoothScroll touchpadScroll() {
    SmoothScroll s;
    s.setDevice(kTouchpad, {{2, false, 15}, {3, true, 15}});
    return s;
}
}  // namespace

TEST(SmoothScrollTest, ValuatorChangesOverTheIncrementAreNotchesBothWaysOnBothAxes) {
    SmoothScroll s = touchpadScroll();
    EXPECT_FALSE(s.motion(kTouchpad, {{2, 100}, {3, 40}})) << "the first positions only set where the valuators stand";
    struct Case {
        double vertical, horizontal;  // the new positions
        double dy, dx;                // notches: up and left positive, as wheel buttons 4 and 6
    } cases[] = {
        {107.5, 40, -0.5, 0},  // down half a notch
        {137.5, 40, -2, 0},    // down two
        {130, 40, 0.5, 0},     // back up half
        {130, 55, 0, -1},      // right one notch
        {130, 47.5, 0, 0.5},   // left half
        {145, 32.5, -1, 1},    // both at once
    };
    for (const Case &c : cases) {
        auto n = s.motion(kTouchpad, {{2, c.vertical}, {3, c.horizontal}});
        ASSERT_TRUE(n) << c.vertical << " " << c.horizontal;
        EXPECT_DOUBLE_EQ(n->dy, c.dy) << c.vertical;
        EXPECT_DOUBLE_EQ(n->dx, c.dx) << c.horizontal;
    }
    // The pointer's own axes (0 and 1) and a device without scroll valuators scroll nothing.
    EXPECT_FALSE(s.motion(kTouchpad, {{0, 500}, {1, 300}}));
    EXPECT_FALSE(s.motion(kTouchpad + 1, {{2, 999}}));
    // A negative increment (natural scrolling) turns the direction round.
    s.setDevice(kTouchpad, {{2, false, -10}});
    EXPECT_FALSE(s.motion(kTouchpad, {{2, 0}}));
    EXPECT_DOUBLE_EQ(s.motion(kTouchpad, {{2, 10}})->dy, 1);
}

TEST(SmoothScrollTest, PositionsStartAnewWhenThePointerComesBack) {
    SmoothScroll s = touchpadScroll();
    s.motion(kTouchpad, {{2, 100}});
    s.resetPositions();
    // Scrolled over another window meanwhile: that jump is no scroll here.
    EXPECT_FALSE(s.motion(kTouchpad, {{2, 400}}));
    EXPECT_DOUBLE_EQ(s.motion(kTouchpad, {{2, 415}})->dy, -1);
}

TEST(SmoothScrollTest, EmulatedWheelButtonsOfScrollsTakenSmoothlyAreDropped) {
    SmoothScroll s = touchpadScroll();
    // A plain wheel (no valuators) keeps every button.
    for (int button : {4, 5, 6, 7}) EXPECT_TRUE(s.takesWheelButton(button)) << button;

    s.motion(kTouchpad, {{2, 0}, {3, 0}});
    s.motion(kTouchpad, {{2, 7.5}});
    EXPECT_TRUE(s.takesWheelButton(5)) << "half a notch: the server emulates no button yet";
    s.motion(kTouchpad, {{2, 37.5}});  // two and a half notches down in all
    EXPECT_FALSE(s.takesWheelButton(5));
    EXPECT_FALSE(s.takesWheelButton(5));
    EXPECT_TRUE(s.takesWheelButton(5)) << "a third down button is a wheel's own";
    EXPECT_TRUE(s.takesWheelButton(4)) << "the other way matches nothing";

    s.motion(kTouchpad, {{3, -15}});  // one notch left
    EXPECT_TRUE(s.takesWheelButton(7));
    EXPECT_FALSE(s.takesWheelButton(6));
    EXPECT_TRUE(s.takesWheelButton(6));
}

// Steppers and combo boxes operated as a user does: clicks on their arrows, a held arrow that
// repeats, arrow keys, and the combo box's list window.

#include <gtest/gtest.h>

#include "platform/appkit/TextFieldVariants.h"
#include "platform/appkit/ValueControls.h"
#include "platform/foundation/Clock.h"
#include "support/AppKitDriver.h"

using namespace appkit;

namespace {

// A key window holding one stepper, with a count of the actions it sends. Tests either click an
// arrow in one go or use press and release separately, to hold an arrow down while time passes.
// The action captures this, so an instance must stay where it was constructed: a copy's stepper
// would still count into the original.
struct StepperWindow {
    std::shared_ptr<Window> window = Window::make({0, 0, 200, 100});
    std::shared_ptr<Stepper> stepper = Stepper::make({100, 30, 15, 24});
    int actions = 0;
    StepperWindow() {
        window->setContentView(View::make({0, 0, 200, 100}));
        window->contentView()->addSubview(stepper);
        stepper->setAction({"step:", [this](Object *) { ++actions; }});
        window->makeKeyAndOrderFront();
    }
    // The stepper is 24 points high and its y runs downwards, so 4 falls in the upper half and 20
    // in the lower. Converting to nullptr gives window coordinates, which mouse events expect.
    Point upper() const { return stepper->convertPointTo({7, 4}, nullptr); }
    Point lower() const { return stepper->convertPointTo({7, 20}, nullptr); }
    void press(Point p) { Application::shared().sendEvent(Event::mouse(EventType::LeftMouseDown, p, window)); }
    void release(Point p) { Application::shared().sendEvent(Event::mouse(EventType::LeftMouseUp, p, window)); }
};

}  // namespace

TEST(StepperTest, ArrowsStepWithinTheRangeWrappingOrStopping) {
    appkit_test::AppKitScope scope;
    StepperWindow w;
    w.stepper->setMinValue(1);
    w.stepper->setMaxValue(3);
    w.stepper->setIncrement(2);
    w.stepper->setValueWraps(false);
    w.stepper->setDoubleValue(1);
    struct Step {
        bool up;
        double expected;
    };
    // With a range of 1 to 3 and steps of 2, the value goes from 1 to 3, stays at 3, returns to 1
    // and stays at 1. The second click of each pair tests the stop at the end.
    for (auto [up, expected] : {Step{true, 3}, Step{true, 3}, Step{false, 1}, Step{false, 1}}) {
        appkit_test::clickAt(w.window, up ? w.upper() : w.lower());
        EXPECT_EQ(w.stepper->doubleValue(), expected) << (up ? "up" : "down");
    }
    EXPECT_EQ(w.actions, 4) << "every click sends the action, also at an end";
    w.stepper->setValueWraps(true);
    // One step down from 1 would be -1, below the minimum, so the value goes round to 3.
    appkit_test::clickAt(w.window, w.lower());
    EXPECT_EQ(w.stepper->doubleValue(), 3) << "wraps to the other end";

    w.window->makeFirstResponder(w.stepper);
    appkit_test::pressKey(Key::DownArrow, 0, w.window);
    EXPECT_EQ(w.stepper->doubleValue(), 1) << "arrow keys step when it has the focus";
    appkit_test::pressKey(Key::UpArrow, 0, w.window);
    EXPECT_EQ(w.stepper->doubleValue(), 3);

    w.stepper->setEnabled(false);
    appkit_test::clickAt(w.window, w.upper());
    EXPECT_EQ(w.stepper->doubleValue(), 3);
    // Four clicks in the loop, one that wrapped and two arrow keys make 7; the click on the
    // disabled stepper adds none.
    EXPECT_EQ(w.actions, 7);
}

TEST(StepperTest, AHeldArrowRepeatsUntilReleased) {
    appkit_test::AppKitScope scope;
    // Time stands still except when the test advances it. The scope is set up before the stepper
    // so that its repeat is timed by this clock.
    foundation::ManualClockScope clock;
    StepperWindow w;
    w.stepper->setMaxValue(100);
    w.press(w.upper());
    // The press itself steps, from the initial 0 to 1, before any time has passed.
    EXPECT_EQ(w.stepper->doubleValue(), 1);
    EXPECT_EQ(w.stepper->pressedArrow(), 1);
    clock->advance(Stepper::kRepeatDelay - 0.05);
    appkit_test::pumpOnce();
    EXPECT_EQ(w.stepper->doubleValue(), 1) << "no repeat before the pause";
    // This completes the delay, and the first repeat takes the value to 2.
    clock->advance(0.05);
    appkit_test::pumpOnce();
    // The queue is pumped after every interval, so each repeat runs at its own time: 2 becomes 3,
    // 4 and then 5.
    for (int i = 0; i < 3; ++i) {
        clock->advance(Stepper::kRepeatInterval);
        appkit_test::pumpOnce();
    }
    EXPECT_EQ(w.stepper->doubleValue(), 5) << "one step on the press, one after the pause, one per interval";
    w.release(w.upper());
    clock->advance(1);
    appkit_test::pumpOnce();
    EXPECT_EQ(w.stepper->doubleValue(), 5) << "released: no more steps";
    EXPECT_EQ(w.stepper->pressedArrow(), 0);

    w.stepper->setAutorepeat(false);
    // Held for a full second, the lower arrow still takes only the one step of the press, from 5
    // to 4.
    w.press(w.lower());
    clock->advance(1);
    appkit_test::pumpOnce();
    w.release(w.lower());
    EXPECT_EQ(w.stepper->doubleValue(), 4) << "without autorepeat a press steps once";
}

namespace {
// A key window with a three-item combo box and a count of its actions. As the action captures
// this, an instance must not be copied or moved.
struct ComboWindow {
    std::shared_ptr<Window> window = Window::make({100, 300, 300, 120});
    std::shared_ptr<ComboBox> combo = ComboBox::make({20, 80, 200, 24});
    int actions = 0;
    ComboWindow() {
        window->setContentView(View::make({0, 0, 300, 120}));
        window->contentView()->addSubview(combo);
        combo->addItemsWithObjectValues({"alpha", "beta", "gamma"});
        combo->setAction({"choose:", [this](Object *) { ++actions; }});
        window->makeKeyAndOrderFront();
    }
    // Eight points in from the right edge, at mid-height, which is inside the arrow.
    Point arrow() const { return combo->convertPointTo({combo->bounds().maxX() - 8, combo->bounds().midY()}, nullptr); }
};
TEST(StepperTest, SteppersAndControlsSizeToFit) {
    appkit_test::AppKitScope scope;
    auto stepper = Stepper::make({40, 50, 3, 3});
    // The stepper starts at 3 x 3, so each size must come from the control size and not from the
    // frame it had; the origin {40, 50} must not move.
    const std::pair<ControlSize, Size> sizes[] = {
        {ControlSize::Regular, {19, 27}}, {ControlSize::Small, {15, 22}}, {ControlSize::Mini, {13, 15}}};
    for (auto &[size, expected] : sizes) {
        stepper->setControlSize(size);
        stepper->sizeToFit();
        EXPECT_EQ(stepper->frame(), (Rect{{40, 50}, expected}));
    }
    // A label takes its text's width; a control without a natural width keeps its own.
    auto label = TextField::labelWithString("A longer label");
    label->setFrame({5, 5, 1, 1});
    label->sizeToFit();
    EXPECT_EQ(label->frame().size, label->intrinsicContentSize());
    EXPECT_GT(label->frame().width(), 1);
    auto slider = Slider::make(0, 0, 1);
    slider->setFrame({0, 0, 120, 40});
    slider->sizeToFit();
    EXPECT_EQ(slider->frame().width(), 120);
}

}  // namespace

TEST(ComboBoxTest, TheArrowOpensTheListAsAWindowBelowAndARowClickChooses) {
    appkit_test::AppKitScope scope;
    ComboWindow c;
    appkit_test::clickAt(c.window, c.arrow());
    ASSERT_TRUE(c.combo->isListShown());
    // Kept in a local because the combo box returns no list window once a row is chosen, while the
    // test still has to ask whether this one is visible.
    auto list = c.combo->listWindow();
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->isVisible());
    // Both rectangles are in screen coordinates with y upwards, so the list's top edge (maxY) has
    // to meet the field's bottom edge (minY).
    Rect field = c.combo->convertRectToScreen(c.combo->bounds());
    EXPECT_NEAR(list->frame().maxY(), field.minY(), 0.5) << "the list hangs below the field";
    // Three rows plus one point at the top and one at the bottom; the row position below subtracts
    // that top point before counting one and a half rows down.
    EXPECT_NEAR(list->frame().height(), 3 * c.combo->itemHeight() + 2, 0.5);
    // The second row, in the list window's own coordinates (y up from its bottom).
    Point row{20, list->frame().height() - 1 - 1.5 * c.combo->itemHeight()};
    appkit_test::moveMouse(list, row);
    EXPECT_EQ(c.combo->highlightedIndex(), 1);
    appkit_test::clickAt(list, row);
    EXPECT_EQ(c.combo->stringValue(), "beta");
    EXPECT_EQ(c.combo->indexOfSelectedItem(), 1);
    EXPECT_EQ(c.actions, 1);
    EXPECT_FALSE(c.combo->isListShown());
    EXPECT_FALSE(list->isVisible()) << "choosing closes the list window";
    EXPECT_EQ(c.combo->listWindow(), nullptr);
    // The first click opens the list again and the second closes it.
    appkit_test::clickAt(c.window, c.arrow());
    appkit_test::clickAt(c.window, c.arrow());
    EXPECT_FALSE(c.combo->isListShown()) << "the arrow toggles";
}

TEST(ComboBoxTest, TypingCompletesAndKeysPickFromTheList) {
    appkit_test::AppKitScope scope;
    ComboWindow c;
    c.combo->setCompletes(true);
    ASSERT_TRUE(appkit_test::focus(*c.combo));
    appkit_test::typeText("ga");
    // While the combo box is being edited, the window's first responder is the field editor, so
    // the completed text and its selection are read there.
    auto editor = std::dynamic_pointer_cast<FieldEditor>(c.window->firstResponder());
    ASSERT_TRUE(editor);
    EXPECT_EQ(editor->string(), "gamma");
    // Location 2 and length 3 cover "mma", so typing on would replace the suggestion and keep the
    // "ga" already typed.
    EXPECT_EQ(editor->selectedRange(), (TextRange{2, 3})) << "the completed part is selected";
    appkit_test::pressKey(Key::DownArrow, 0, c.window);
    EXPECT_TRUE(c.combo->isListShown()) << "Down opens the list";
    appkit_test::pressKey(Key::DownArrow, 0, c.window);
    appkit_test::pressKey(Key::DownArrow, 0, c.window);
    EXPECT_EQ(c.combo->highlightedIndex(), 1);
    // Return takes the highlighted row, and "beta" replaces the completed "gamma" in the field.
    appkit_test::pressKey(Key::Return, 0, c.window);
    EXPECT_EQ(c.combo->stringValue(), "beta");
    EXPECT_FALSE(c.combo->isListShown());
    // Return closed the list, so Down opens it once more to give Escape something to close.
    appkit_test::pressKey(Key::DownArrow, 0, c.window);
    appkit_test::pressKey(Key::Escape, 0, c.window);
    EXPECT_FALSE(c.combo->isListShown()) << "Escape closes the list";
}

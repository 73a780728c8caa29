/*
 * Checks where a pop-up button's menu opens and how the button behaves while it is open. The
 * placement rule is tested first as a plain function over rectangles, with no window involved. The
 * other tests put a real button in a window and open its menu through a scripted responder, whose
 * onMenu callback runs while the menu is up. State that lasts only that long, such as the
 * highlight, is recorded there and compared after the menu has closed.
 */
#include "shell/QMSAnchoredPopUpButton.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "platform/appkit/Screen.h"
#include "platform/appkit/TextMetrics.h"
#include "platform/foundation/NotificationCenter.h"
#include "support/AppKitDriver.h"

using namespace appkit;

namespace {

// The expected point is the menu's top left corner, in coordinates that grow upwards, so a menu
// hanging below a button at y = 500 has its top at 496.
TEST(AnchoredMenuOriginTest, PlacesTheMenuByTheRoomAroundTheButton) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Rect screen{0, 0, 1440, 900};
    // The rectangles are the button, the screen's visible frame and the window's content area, in
    // one coordinate space. An empty expected value means that no menu may be shown.
    struct Case {
        const char *name;
        Rect button, visible, content;
        Size menu;
        int items;
        bool pullsDown;
        std::optional<Point> expected;
    };
    // The menu opens below when the room there is at least the smaller of its height plus 4 and
    // the room above. In "opens above" that is 30 against min(204, 850), so it goes up: the
    // button's top at 50, plus 4, plus the height of 200 gives 254.
    const std::vector<Case> cases = {
        // Room 0..180, button at 100 (20 high), menu 300 high: opens below, then T is clamped to 176.
        {"clamped below", {50, 100, 80, 20}, {0, 0, 1000, 180}, {0, 0, 1000, 180}, {120, 300}, 5, false, Point{50, 176}},
        // More room above: the menu's bottom 4 points above the button's top.
        {"opens above", {100, 30, 80, 20}, screen, screen, {100, 200}, 5, false, Point{100, 254}},
        // Equal room: below wins (min(MH + 4, above) = below).
        {"tie opens below", {100, 104, 80, 20}, {0, 0, 1440, 228}, {0, 0, 1440, 228}, {100, 100}, 3, false, Point{100, 104}},
        // Pull-down: right edges aligned, kept 4 points inside the left edge.
        {"pull-down right aligned", {300, 400, 60, 20}, screen, screen, {200, 100}, 3, true, Point{160, 396}},
        {"pull-down pushed right", {10, 400, 60, 20}, screen, screen, {200, 100}, 3, true, Point{4, 396}},
        // The content area is too small for the menu: the screen's visible frame decides.
        {"content too small", {520, 550, 60, 20}, screen, {500, 500, 100, 100}, {150, 100}, 3, false, Point{520, 546}},
        // The content area holds the menu: it stays inside it, 4 points from its right edge.
        {"inside content", {850, 500, 40, 20}, screen, {500, 300, 400, 400}, {150, 100}, 3, false, Point{746, 496}},
        // Unusable menu sizes: 28 points per item and the button's width.
        {"estimated size", {100, 500, 80, 20}, screen, screen, {nan, 0}, 3, false, Point{100, 496}},
        {"estimated size, pull-down", {100, 60, 80, 20}, screen, screen, {-1, nan}, 0, true, Point{100, 56}},
        // Unusable geometry shows nothing.
        {"zero width", {100, 500, 0, 20}, screen, screen, {100, 100}, 3, false, std::nullopt},
        {"nan origin", {nan, 500, 80, 20}, screen, screen, {100, 100}, 3, false, std::nullopt},
        {"no screen", {100, 500, 80, 20}, {}, screen, {100, 100}, 3, false, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto origin = QMSAnchoredMenuOrigin(c.button, c.visible, c.content, c.menu, c.items, c.pullsDown);
        // Stops here when only one side has a point, so the comparisons below can read both.
        ASSERT_EQ(origin.has_value(), c.expected.has_value());
        if (origin) {
            EXPECT_DOUBLE_EQ(origin->x, c.expected->x);
            EXPECT_DOUBLE_EQ(origin->y, c.expected->y);
        }
    }
}

// Shows a button 140 points wide with three items in a window, under an AppKit scope that answers
// its menus. The scope is declared first, so it is destroyed after the window and the button.
class AnchoredPopUpTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Fake metrics go in before any control is made, so sizes do not depend on the machine's
        // fonts.
        TextMetrics::install(std::make_shared<FakeTextMetrics>());
        window = Window::make({100, 100, 400, 300});
        window->setContentView(View::make({0, 0, 400, 300}));
        button = QMSAnchoredPopUpButton::regularSelectionPopUpButton();
        // The factory hands out buttons set up for constraints. Switching the translation back on
        // lets the frame set next decide the size.
        button->setTranslatesAutoresizingMaskIntoConstraints(true);
        button->setFrame({20, 200, 140, 24});
        button->addItemsWithTitles({"One", "Two", "Three"});
        window->contentView()->addSubview(button);
        window->orderFront();
    }
    void TearDown() override { TextMetrics::install(nullptr); }

    appkit_test::AppKitScope scope;
    std::shared_ptr<Window> window;
    std::shared_ptr<QMSAnchoredPopUpButton> button;
};

// The caller's class inherits the constructors, which lets the factory build that class with the
// same settings as the plain button.
TEST_F(AnchoredPopUpTest, TheFactoryMakesARegularPopUpOfTheCallersClass) {
    struct Choice : QMSAnchoredPopUpButton {
        using QMSAnchoredPopUpButton::QMSAnchoredPopUpButton;
    };
    auto choice = QMSAnchoredPopUpButton::regularSelectionPopUpButton<Choice>();
    EXPECT_FALSE(choice->pullsDown());
    EXPECT_EQ(choice->controlSize(), ControlSize::Regular);
    EXPECT_EQ(choice->font().pointSize(), Font::systemFontSize());
    EXPECT_EQ(choice->alignment(), TextAlignment::Center);
    EXPECT_EQ(choice->lineBreakMode(), LineBreakMode::ByTruncatingTail);
    EXPECT_FALSE(choice->translatesAutoresizingMaskIntoConstraints());
}

TEST_F(AnchoredPopUpTest, OpensTheMenuUnderTheButtonAndAppliesTheChoice) {
    int willPopUp = 0;
    auto token = foundation::NotificationCenter::defaultCenter().addObserver(
        QMSPopUpButtonWillPopUpNotification, button.get(), [&](const foundation::Notification &) { ++willPopUp; });
    bool trackingSeen = false, highlightedSeen = false;
    double minimumWidth = 0;
    // Tracking and highlight are true only while the menu is open, so they are read in the
    // callback. The checks after the choice expect both to be off again.
    scope.responder->onMenu = [&](Menu &menu) {
        trackingSeen = button->isTrackingAnchoredMenu();
        highlightedSeen = button->isHighlighted();
        minimumWidth = menu.minimumWidth();
    };
    EXPECT_TRUE(appkit_test::choosePopUpItem(*button, *scope.responder, "Two"));
    EXPECT_EQ(button->titleOfSelectedItem(), "Two");
    EXPECT_EQ(willPopUp, 1);
    EXPECT_TRUE(trackingSeen);
    EXPECT_TRUE(highlightedSeen);
    // The menu may not be narrower than the button, whose frame is 140 wide.
    EXPECT_DOUBLE_EQ(minimumWidth, 140);
    EXPECT_FALSE(button->isTrackingAnchoredMenu());
    EXPECT_FALSE(button->isHighlighted());

    const Rect b = window->convertRectToScreen(button->convertRectTo(button->bounds(), nullptr));
    const Point at = button->itemMenu()->lastPopUpLocation();
    EXPECT_DOUBLE_EQ(at.x, b.minX());
    EXPECT_DOUBLE_EQ(at.y, b.minY() - 4);
    // The menu is opened at a screen point and not relative to a view, which is why its location
    // is compared with the button's screen rectangle.
    EXPECT_FALSE(button->itemMenu()->lastPopUpView());
    EXPECT_GE(button->itemMenu()->size().width, 140);
}

TEST_F(AnchoredPopUpTest, TheChosenRowOpensHighlightedSoTheArrowsGoOnFromIt) {
    button->selectItemAtIndex(1);
    // The starting text differs from every title, so a menu opened without a positioning item
    // fails the check.
    std::string highlighted = "(none)";
    scope.responder->onMenu = [&](Menu &menu) {
        if (auto item = menu.positioningItem()) highlighted = item->title();
    };
    EXPECT_TRUE(appkit_test::choosePopUpItem(*button, *scope.responder, "Three"));
    EXPECT_EQ(highlighted, "Two");
    // Still hanging from the button, not moved to put the row over it.
    const Rect b = window->convertRectToScreen(button->convertRectTo(button->bounds(), nullptr));
    EXPECT_DOUBLE_EQ(button->itemMenu()->lastPopUpLocation().y, b.minY() - 4);
}

TEST_F(AnchoredPopUpTest, DisabledButtonsAndEmptyMenusDoNothing) {
    button->setEnabled(false);
    EXPECT_FALSE(button->performClick());
    // A click can arrive by performClick or by a mouse event, and a disabled button must ignore
    // both. The point lies inside the button's frame, so a miss cannot explain the closed menu.
    button->mouseDown(Event::mouse(EventType::LeftMouseDown, {30, 210}, window));
    EXPECT_EQ(button->itemMenu()->openCount(), 0);
    button->setEnabled(true);
    // The button is enabled again first, so the lack of items is the only reason left for not
    // opening.
    button->removeAllItems();
    EXPECT_FALSE(button->performClick());
    EXPECT_EQ(button->itemMenu()->openCount(), 0);
    EXPECT_FALSE(button->isHighlighted());
    EXPECT_FALSE(button->isTrackingAnchoredMenu());
    EXPECT_TRUE(scope.responder->menusSeen().empty());
}

TEST_F(AnchoredPopUpTest, APullDownHidesItsTitleItemOnlyWhileOpen) {
    button->setPullsDown(true);
    // Runs with the title item shown and hidden beforehand. Closing must bring back the earlier
    // state, and simply showing the item would fail the second run.
    for (bool hiddenBefore : {false, true}) {
        SCOPED_TRACE(hiddenBefore);
        button->itemAtIndex(0)->setHidden(hiddenBefore);
        bool hiddenWhileOpen = false;
        scope.responder->onMenu = [&](Menu &menu) { hiddenWhileOpen = menu.itemAt(0)->isHidden(); };
        button->performClick();
        EXPECT_TRUE(hiddenWhileOpen);
        EXPECT_EQ(button->itemAtIndex(0)->isHidden(), hiddenBefore);
    }
}

}  // namespace

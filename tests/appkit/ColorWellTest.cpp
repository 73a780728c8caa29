// Colour wells and the colour panel they open, operated headless like any window.

#include <gtest/gtest.h>

#include "platform/appkit/ColorPanel.h"
#include "platform/appkit/ValueControls.h"
#include "support/AppKitDriver.h"

using namespace appkit;

namespace {
// A key window with two wells, where only the first has an action, so the counter tells nothing
// about the second.
struct Wells {
    std::shared_ptr<Window> window = Window::make({0, 0, 200, 80});
    std::shared_ptr<ColorWell> first = ColorWell::make({20, 20, 44, 24});
    std::shared_ptr<ColorWell> second = ColorWell::make({100, 20, 44, 24});
    int actions = 0;
    Wells() {
        window->setContentView(View::make({0, 0, 200, 80}));
        window->contentView()->addSubview(first);
        window->contentView()->addSubview(second);
        // The action captures this, so a Wells has to stay where it was built; a copy would count
        // into the original.
        first->setAction({"colour:", [this](Object *) { ++actions; }});
        window->makeKeyAndOrderFront();
    }
    ~Wells() {
        // The panel is shared, so its target and visibility would carry over into the next test if
        // they were not reset here.
        ColorPanel::shared()->setTarget(nullptr);
        ColorPanel::shared()->orderOut();
    }
    // {22, 12} is the middle of a 44 by 24 well, converted to the window coordinates that clickAt
    // takes.
    void click(ColorWell &well) { appkit_test::clickAt(window, well.convertPointTo({22, 12}, nullptr)); }
};

// Compares the resolved red, green and blue to within 0.01; alpha is not compared.
bool near(const Color &a, const Color &b) {
    ColorComponents x = a.resolved(), y = b.resolved();
    return std::abs(x.red - y.red) < 0.01 && std::abs(x.green - y.green) < 0.01 && std::abs(x.blue - y.blue) < 0.01;
}
}  // namespace

TEST(ColorWellTest, AClickOpensThePanelWhosePaletteSetsTheWell) {
    appkit_test::AppKitScope scope;
    Wells w;
    w.first->setColor(Color::sRGB(0, 0, 1));
    w.click(*w.first);
    auto panel = ColorPanel::shared();
    ASSERT_TRUE(w.first->isActive());
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(panel->target(), w.first);
    // Pure blue lies at 240 degrees on the hue circle.
    EXPECT_EQ(panel->hueField()->stringValue(), "240") << "the panel shows the well's colour";
    // A click on the first swatch (red), in the panel window's coordinates.
    Rect swatch = panel->swatchRect(0);
    Point at = panel->contentView()->convertPointTo({swatch.midX(), swatch.midY()}, nullptr);
    appkit_test::clickAt(panel, at);
    EXPECT_TRUE(near(w.first->color(), Color::systemRedColor()));
    // Two clicks have been made by now but one action sent: opening the panel is no change of
    // colour, choosing the swatch is.
    EXPECT_EQ(w.actions, 1);

    w.click(*w.second);
    EXPECT_FALSE(w.first->isActive()) << "one well at a time";
    EXPECT_TRUE(w.second->isActive());
    w.click(*w.second);
    EXPECT_FALSE(w.second->isActive()) << "a second click lets go";
    w.first->setEnabled(false);
    w.click(*w.first);
    EXPECT_FALSE(w.first->isActive());
}

TEST(ColorWellTest, HueSaturationAndBrightnessFieldsSetTheColour) {
    appkit_test::AppKitScope scope;
    Wells w;
    w.click(*w.first);
    auto panel = ColorPanel::shared();
    panel->makeKeyWindow();
    // Setting these two strings from code sends nothing. Return in the brightness field then
    // applies all three at once, which is why a single action is expected below.
    panel->hueField()->setStringValue("120");
    panel->saturationField()->setStringValue("100");
    ASSERT_TRUE(appkit_test::focus(*panel->brightnessField()));
    appkit_test::pressKey("\x7f", 0, panel);  // clears the selected text
    appkit_test::typeText("50", panel);
    appkit_test::pressKey(Key::Return, 0, panel);
    // Hue 120 is green, and at full saturation with brightness 50 percent it gives (0, 0.5, 0).
    EXPECT_TRUE(near(w.first->color(), Color::sRGB(0, 0.5, 0))) << w.first->color().resolved().green;
    EXPECT_EQ(w.actions, 1);

    struct Case {
        Color color;
        double hue, saturation, brightness;
    };
    // For (0.5, 0.25, 0.5) the largest part is 0.5 and the spread 0.25, so saturation is 0.25 /
    // 0.5 = 0.5, and red tied with blue gives hue 300. A grey has no hue, and 0 is reported for
    // it.
    for (auto c : {Case{Color::sRGB(1, 0, 0), 0, 1, 1}, Case{Color::sRGB(0.5, 0.25, 0.5), 300, 0.5, 0.5}, Case{Color::white(0.4), 0, 0, 0.4}}) {
        HSB h = hsbOf(c.color);
        EXPECT_NEAR(h.hue, c.hue, 0.5);
        EXPECT_NEAR(h.saturation, c.saturation, 0.01);
        EXPECT_NEAR(h.brightness, c.brightness, 0.01);
        // Converting back must give the starting colour, so the two functions are checked as
        // inverses too.
        EXPECT_TRUE(near(colorWithHSB(h), c.color));
    }
}

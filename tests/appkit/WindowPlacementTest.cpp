// Windows placed by centring, cascading, a top-left point or a saved frame land on the visible
// frame of a screen: none opens partly off screen or under a panel.

#include <gtest/gtest.h>

#include "platform/appkit/Screen.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/UserDefaults.h"
#include "support/AppKitDriver.h"
#include "support/ViewRecording.h"

using namespace appkit;

namespace {

// One 1280 x 800 screen with a 24-pixel panel at its top.
class WindowPlacementTest : public ::testing::Test {
protected:
    void SetUp() override {
        viewtest::useOnlyScreen(std::make_shared<Screen>(Rect{0, 0, 1280, 800}, visible, 1.0, 7, "Test"));
    }
    void TearDown() override { Screen::resetScreens(); }
    bool onVisibleFrame(const Rect &f) const {
        return f.minX() >= visible.minX() && f.maxX() <= visible.maxX() && f.minY() >= visible.minY() && f.maxY() <= visible.maxY();
    }
    const Rect visible{0, 0, 1280, 776};
    appkit_test::AppKitScope scope;
};

}  // namespace

TEST_F(WindowPlacementTest, ConstrainedFramesLieOnTheVisibleFrame) {
    auto w = Window::make({0, 0, 400, 300});
    w->setMinSize({200, 150});
    struct Case {
        const char *what;
        Rect in, out;
    };
    const Case cases[] = {
        {"inside stays", {100, 100, 400, 328}, {100, 100, 400, 328}},
        {"below the bottom", {100, -200, 400, 328}, {100, 0, 400, 328}},
        {"under the panel", {100, 700, 400, 328}, {100, 448, 400, 328}},
        {"off the right", {1100, 100, 400, 328}, {880, 100, 400, 328}},
        {"off the left", {-50, 100, 400, 328}, {0, 100, 400, 328}},
        {"taller than the screen", {100, 100, 400, 900}, {100, 0, 400, 776}},
        {"wider and taller", {-10, -10, 2000, 2000}, {0, 0, 1280, 776}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Rect got = w->constrainFrameRect(c.in);
        EXPECT_EQ(got, c.out);
    }
    // Larger than the visible frame even at its minimum size: the top-left corner stays on it.
    w->setMinSize({1500, 900});
    Rect big = w->constrainFrameRect({300, 300, 1600, 1000});
    EXPECT_EQ(big.size, (Size{1500, 900})) << "shrunk to the minimum size";
    EXPECT_DOUBLE_EQ(big.minX(), 0);
    EXPECT_DOUBLE_EQ(big.maxY(), 776);
}

TEST_F(WindowPlacementTest, CentringCascadingTopLeftAndSavedFramesOpenOnScreen) {
    // The main window's size: 920 x 715 of content, a toolbar band and the title bar.
    auto main = Window::make({0, 0, 920, 715});
    main->setContentMinSize({920, 600});
    main->center();
    EXPECT_TRUE(onVisibleFrame(main->frame())) << main->frame().minY() << " " << main->frame().maxY();

    auto other = Window::make({0, 0, 400, 300});
    other->setFrameTopLeftPoint({1200, 2000});
    EXPECT_TRUE(onVisibleFrame(other->frame()));
    EXPECT_DOUBLE_EQ(other->frame().maxY(), 776);

    // A cascade steps down and to the right and starts over at the top-left corner.
    Point next{100, 700};
    for (int i = 0; i < 40; ++i) {
        auto w = Window::make({0, 0, 400, 300});
        next = w->cascadeTopLeftFromPoint(next);
        ASSERT_TRUE(onVisibleFrame(w->frame())) << i;
    }

    // A frame saved on a larger screen.
    foundation::UserDefaults::standard().set("NSWindow Frame Saved", foundation::Value(std::string("1800 900 700 500")));
    auto saved = Window::make({0, 0, 300, 200});
    EXPECT_TRUE(saved->setFrameAutosaveName("Saved"));
    EXPECT_EQ(saved->frame().size, (Size{700, 500}));
    EXPECT_TRUE(onVisibleFrame(saved->frame()));
}

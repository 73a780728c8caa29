// Where a window with a saved frame opens under a window manager (openbox on Xvfb): moved and
// resized by the user, given a larger pane, closed and made again as a relaunch makes it, it
// opens at the same place and size on the display.

#include <gtest/gtest.h>

#include <string>

#include "DisplayTestSupport.h"
#include "platform/appkit/Window.h"
#include "platform/appkit/display/DisplayBackend.h"
#include "platform/foundation/UserDefaults.h"
#include "support/XvfbDisplay.h"

using namespace appkit;
using namespace displaytest;

namespace {

// Where the server shows a window: its root position and size.
struct Placement {
    int x, y, width, height;
    bool operator==(const Placement &) const = default;
};

std::ostream &operator<<(std::ostream &out, const Placement &p) {
    return out << p.x << "," << p.y << " " << p.width << "x" << p.height;
}

class WindowFramePeerTest : public OpenboxDisplayFixture {
protected:
    static Placement placementOf(std::uint32_t id) {
        return {windowInfo(id, "Absolute upper-left X"), windowInfo(id, "Absolute upper-left Y"), windowInfo(id, "Width"),
                windowInfo(id, "Height")};
    }
    // A resizable window as the main window is made on each launch: content 500 x 300 at the
    // top-left, its frame saved under "Relaunch".
    static std::shared_ptr<Window> launchWindow() {
        auto w = Window::make({0, 0, 500, 300}, WindowStyle::Standard);
        w->setTitle("Relaunch");
        w->setContentView(View::make({0, 0, 500, 300}));
        if (!w->setFrameAutosaveName("Relaunch")) w->center();
        return w;
    }
    // Orders window front (the window manager gives the focus as it likes) and waits until the
    // server maps it; its native window, 0 when it never did.
    std::uint32_t mapped(const std::shared_ptr<Window> &window) {
        window->orderFront();
        std::uint32_t id = 0;
        pumpUntil([&] { return (id = backend->nativeWindow(*window)) != 0 && windowProperty(id, "WM_STATE").find("Normal") != std::string::npos; });
        return id;
    }
};

}  // namespace

TEST_F(WindowFramePeerTest, ARelaunchedWindowOpensWhereAndAsLargeAsTheUserLeftIt) {
    ASSERT_TRUE(startOpenbox());
    ASSERT_TRUE(connect());
    foundation::UserDefaults::standard().remove("NSWindow Frame Relaunch");

    auto first = launchWindow();
    const std::uint32_t id = mapped(first);
    ASSERT_NE(id, 0u);
    // The user moves and resizes it.
    xdotool("windowmove " + std::to_string(id) + " 210 160");
    xdotool("windowsize " + std::to_string(id) + " 640 420");
    ASSERT_TRUE(pumpUntil([&] {
        auto p = placementOf(id);
        return p.width == 640 && p.height == 420 && first->contentView()->frame().size == Size{640, 420};
    })) << placementOf(id);
    // A pane that needs 900 points is swapped in: the window stays as the user left it.
    auto pane = View::make({0, 0, 640, 420});
    auto wide = View::make({0, 0, 10, 10});
    wide->setTranslatesAutoresizingMaskIntoConstraints(false);
    pane->addSubview(wide);
    LayoutConstraint::activate({wide->widthAnchor().constraintEqualToConstant(880), wide->heightAnchor().constraintEqualToConstant(20),
                                wide->leadingAnchor().constraintEqualTo(pane->leadingAnchor(), 10),
                                pane->trailingAnchor().constraintGreaterThanOrEqualTo(wide->trailingAnchor(), 10),
                                wide->topAnchor().constraintEqualTo(pane->topAnchor(), 10)});
    first->setContentView(pane);
    pumpUntil([] { return false; }, 0.5);
    const Placement left = placementOf(id);
    const Rect frame = first->frame();
    EXPECT_EQ(left.width, 640);
    EXPECT_EQ(left.height, 420);
    first->close();
    first.reset();
    pumpUntil([] { return false; }, 0.2);

    // The next launch makes the window again: same frame, same place on the display.
    auto again = launchWindow();
    EXPECT_EQ(again->frame(), frame);
    const std::uint32_t second = mapped(again);
    ASSERT_NE(second, 0u);
    ASSERT_TRUE(pumpUntil([&] { return placementOf(second) == left; }, 5)) << placementOf(second) << " after " << left;
    EXPECT_EQ(again->frame(), frame);
}

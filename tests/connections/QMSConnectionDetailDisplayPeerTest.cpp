// The connection details on a real X display (Xvfb, xdotool): an idle local forward's details in
// a window, and a click on "Connect" that shows the pending "Connecting..." with its spinner.

#include <gtest/gtest.h>

#include "DetailTestSupport.h"
#include "PaneDisplaySupport.h"

using namespace appkit;
using namespace detailtest;

namespace {

class DetailDisplayPeerTest : public DetailTest {};

TEST_F(DetailDisplayPeerTest, ClickingConnectShowsConnectingWithTheSpinner) {
    viewtest::PaneOnDisplay display;
    ASSERT_TRUE(display.start());
    auto c = addForward("web");
    makePane();
    std::uint32_t id = display.show(pane, window);
    ASSERT_NE(id, 0u);
    pane->selectConnection(c);
    pane->view()->layoutSubtreeIfNeeded();
    display.backend().paintPending();

    auto button = primary();
    ASSERT_TRUE(button);
    EXPECT_EQ(button->title(), "Connect");
    EXPECT_TRUE(findLabel("web"));
    EXPECT_TRUE(findLabel("SSH Username: alice"));
    Rect bounds = button->bounds();
    ASSERT_GT(bounds.width(), 0);
    ASSERT_TRUE(display.actAt(id, *button, {bounds.midX(), bounds.midY()}, "click 1"));
    EXPECT_TRUE(display.pump([&] { return runnerOf(c).starts == 1; }));
    auto spinner = pane->detailProgressIndicator.lock();
    EXPECT_EQ(button->title(), "Connecting...");
    EXPECT_FALSE(button->isEnabled());
    EXPECT_TRUE(spinner->isAnimating());
    EXPECT_FALSE(spinner->isHiddenOrHasHiddenAncestor());
}

}  // namespace

// The tag-group pane on a real X display: xdotool clicks a group's "Connect All"; its idle
// members start through the status-menu controller and the button turns disabled.

#include <gtest/gtest.h>

#include "connections/QMSConnectionViewController.h"
#include "support/QMSControllerTestSupport.h"
#include "support/ControllerPaneSupport.h"
#include "PaneDisplaySupport.h"

using namespace appkit;
using controller_test::runnerOf;

namespace {

// Runs a single click through the real window system. Two connections sharing one tag go into the
// tree, the pane is shown in a window on the display and switched to group mode, and the pointer
// is then sent to the middle of the section's first button. The outcome is read from both ends:
// the start counts of the runners and the enabled state of the buttons.
class DisplayGroupPane : public QMSConnectionViewController {
public:
    const void *proxyServiceObject() const override { return this; }
};

class GroupPaneDisplayPeerTest : public controller_test::ControllerTest {};

TEST_F(GroupPaneDisplayPeerTest, ClickingConnectAllStartsTheIdleMembers) {
    viewtest::PaneOnDisplay display;
    ASSERT_TRUE(display.start());
    auto web = add("web", ConnectionTypeLocalForward, {{"UUID", "WEB"}, {"tags", foundation::Array{"office"}}});
    auto db = add("db", ConnectionTypeLocalForward, {{"UUID", "DB"}, {"tags", foundation::Array{"office"}}});
    auto owner = std::make_shared<viewtest::ControllerOwner>(controller);
    auto pane = QMSConnectionViewController::make<DisplayGroupPane>();
    pane->setPrefsController(owner);
    pane->setRootContents(tree);
    std::shared_ptr<Window> window;
    std::uint32_t id = display.show(pane, window);
    ASSERT_NE(id, 0u);
    pane->toggleGroupMode(nullptr);
    // Layout has to run before the button's bounds are read below, because the click is aimed at
    // their midpoint.
    pane->view()->layoutSubtreeIfNeeded();
    display.backend().paintPending();
    // Both members carry the tag "office", so there is one section with one pair of buttons:
    // connect at index 0, disconnect at index 1.
    ASSERT_EQ(pane->groupActionButtons.size(), 2u);
    auto connectAll = pane->groupActionButtons[0];
    ASSERT_EQ(connectAll->title(), "Connect All");
    ASSERT_TRUE(connectAll->isEnabled());

    Rect b = connectAll->bounds();
    ASSERT_TRUE(display.actAt(id, *connectAll, {b.midX(), b.midY()}, "click 1"));
    EXPECT_TRUE(display.pump([&] { return runnerOf(web).starts == 1 && runnerOf(db).starts == 1; }));
    EXPECT_FALSE(connectAll->isEnabled());
    EXPECT_TRUE(pane->groupActionButtons[1]->isEnabled()) << "Disconnect All";
    window->close();
}

}  // namespace

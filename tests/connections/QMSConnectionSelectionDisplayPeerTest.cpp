// Selecting on a real X display: xdotool clicks a connection row, then the empty space below the
// last row.

#include <gtest/gtest.h>

#include "connections/QMSConnectionViewController.h"
#include "platform/foundation/UserDefaults.h"
#include "support/AppKitDriver.h"
#include "support/TempHome.h"
#include "PaneDisplaySupport.h"
#include "ViewTestSupport.h"

using namespace appkit;
using foundation::Dictionary;

namespace {

// Stands in with its own address as proxy service object, so no outside object is needed.
class SelectionQuietPane : public QMSConnectionViewController {
public:
    const void *proxyServiceObject() const override { return this; }
};

TEST(ConnectionSelectionDisplayPeerTest, AClickSelectsARowAndAClickBelowTheRowsClearsIt) {
    testsupport::TempHome home;
    appkit_test::AppKitScope scope;
    viewtest::PaneOnDisplay display;
    ASSERT_TRUE(display.start());

    auto record = viewtest::connection("web", ConnectionTypeLocalForward, {{"UUID", "WEB"}});
    auto root = QMSConnections::init();
    auto container = viewtest::section("Local Forwards", 1, {record});
    container->setParent(root);
    root->setChildren({container});
    auto pane = QMSConnectionViewController::make<SelectionQuietPane>();
    pane->setRootContents(root);
    std::shared_ptr<Window> window;
    std::uint32_t id = display.show(pane, window);
    ASSERT_NE(id, 0u);
    // Clears whatever loading may have selected, so that only the click can make the first check
    // pass.
    pane->selectConnection(nullptr);
    pane->setIndependentGroup(ConnectionTypeLocalForward, true);
    pane->view()->layoutSubtreeIfNeeded();
    // Finishes layout and painting first, so the coordinates computed below match what is on the
    // display.
    display.backend().paintPending();

    auto outline = pane->groupOutlineViews->at(1);
    int row = outline->rowForItem(record);
    ASSERT_GE(row, 0);
    Rect r = outline->rectOfRow(row);
    ASSERT_TRUE(display.actAt(id, *outline, {r.midX(), r.midY()}, "click 1"));
    // The click travels through the X server and arrives later, so events are pumped until the
    // selection changes or the wait ends.
    EXPECT_TRUE(display.pump([&] { return pane->selectedConnection == record; }));
    EXPECT_EQ(outline->selectedRow(), row);
    EXPECT_EQ(foundation::UserDefaults::standard().string("QMSLastSelectedConnectionUUID"), "WEB");

    Rect last = outline->rectOfRow(outline->numberOfRows() - 1);
    // Without more than 10 points of list below the last row, the second click would land outside
    // the list and say nothing about clearing.
    ASSERT_GT(outline->bounds().height(), last.maxY() + 10);
    ASSERT_TRUE(display.actAt(id, *outline, {last.midX(), last.maxY() + 10}, "click 1"));
    // The pane's selection and the list's highlight are separate, so both are checked after the
    // click.
    EXPECT_TRUE(display.pump([&] { return pane->selectedConnection == nullptr; }));
    EXPECT_EQ(outline->selectedRow(), -1);
}

}  // namespace

// A pinned traffic panel of the status menu's controller, holding the real traffic view through
// the shell's factory, on a real X display: a double click on the chart (xdotool) switches it to
// the detailed scale.

#include <gtest/gtest.h>

#include <string>

#include "PinnedTrafficPanel.h"
#include "model/QMSConnection.h"
#include "support/AppKitDriver.h"
#include "support/ToolkitOnXvfb.h"

using namespace appkit;

namespace {

TEST(TrafficMonitorDisplayPeerTest, ADoubleClickOnThePinnedPanelsChartShowsTheDetailedScale) {
    appkit_test::AppKitScope scope;
    testsupport::ToolkitOnXvfb x;
    ASSERT_TRUE(x.start());

    logviewstest::PinnedTrafficPanel pinned(QMSConnection::makeRecord("Office tunnel", ConnectionTypeLocalForward, {}));
    ASSERT_TRUE(pinned.panel);
    ASSERT_TRUE(pinned.monitor) << "the factory made the real view";
    auto &panel = pinned.panel;
    auto &monitor = pinned.monitor;
    auto &controller = pinned.controller;
    EXPECT_FALSE(monitor->chartView->showsDetailedScale());

    const std::uint32_t id = x.show(panel);
    ASSERT_NE(id, 0u);

    const Rect chart = monitor->chartView->bounds();
    // Clear of the status text centred over the chart.
    const Point p = monitor->chartView->convertPointTo({chart.width() * 0.2, chart.height() * 0.2}, nullptr);
    const double contentHeight = panel->contentView()->frame().height();
    ASSERT_TRUE(x.xdotool("mousemove --window " + std::to_string(id) + " " + std::to_string(int(p.x)) + " " +
                          std::to_string(int(contentHeight - p.y)) + " click --repeat 2 --delay 80 1"));
    EXPECT_TRUE(x.pump([&] { return monitor->chartView->showsDetailedScale(); }));
    EXPECT_TRUE(controller->pinnedTrafficExpanded().begin()->second);

    panel->close();
    EXPECT_EQ(monitor->stopMonitoringCalls(), 1);
}

}  // namespace

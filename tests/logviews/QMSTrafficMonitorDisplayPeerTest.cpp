// A pinned traffic panel of the status menu's controller, holding the real traffic view through
// the shell's factory, on a real X display: a double click on the chart (xdotool) switches it to
// the detailed scale.

#include <gtest/gtest.h>

#include <string>

#include "logviews/QMSTrafficMonitor.h"
#include "model/QMSConnection.h"
#include "platform/appkit/display/DisplayBackend.h"
#include "platform/foundation/RunLoop.h"
#include "shell/QMSAppDelegate.h"
#include "shell/QMSController.h"
#include "support/AppKitDriver.h"
#include "support/XvfbDisplay.h"

using namespace appkit;

namespace {

TEST(TrafficMonitorDisplayPeerTest, ADoubleClickOnThePinnedPanelsChartShowsTheDetailedScale) {
    testsupport::XvfbDisplay xvfb;
    ASSERT_TRUE(xvfb.start());
    appkit_test::AppKitScope scope;
    auto backend = display::connectDisplay(xvfb.name());
    ASSERT_TRUE(backend);
    auto pump = [&](const std::function<bool()> &pred, double seconds = 15) {
        return foundation::RunLoop::main().runUntil([&] {
            backend->processEvents();
            return pred();
        }, seconds);
    };

    QMSInstallTrafficMonitorFactory();
    auto delegate = std::make_shared<QMSAppDelegate>();
    delegate->makeStatusMenu();
    auto controller = QMSController::initWithDelegate(delegate);
    auto connection = QMSConnection::makeRecord("Office tunnel", ConnectionTypeLocalForward, {});
    controller->pinTrafficForConnection(connection, {100, 100, 360, 150});
    ASSERT_EQ(controller->pinnedTrafficPanels().size(), 1u);
    auto panel = controller->pinnedTrafficPanels().begin()->second;
    std::shared_ptr<QMSLiveTrafficMonitorView> monitor;
    for (const auto &sub : panel->contentView()->subviews())
        if (auto live = std::dynamic_pointer_cast<QMSLiveTrafficMonitorView>(sub)) monitor = live;
    ASSERT_TRUE(monitor) << "the factory made the real view";
    EXPECT_FALSE(monitor->chartView->showsDetailedScale());

    std::uint32_t id = 0;
    ASSERT_TRUE(pump([&] { return (id = backend->nativeWindow(*panel)) != 0; }));
    backend->paintPending();
    testsupport::runCommandPumping("timeout 10 xdotool search --sync --onlyvisible --name '^Office tunnel$'");

    const Rect chart = monitor->chartView->bounds();
    // Clear of the status text centred over the chart.
    const Point p = monitor->chartView->convertPointTo({chart.width() * 0.2, chart.height() * 0.2}, nullptr);
    const double contentHeight = panel->contentView()->frame().height();
    ASSERT_TRUE(testsupport::runCommandPumping("timeout 20 xdotool mousemove --window " + std::to_string(id) + " " +
                                               std::to_string(int(p.x)) + " " + std::to_string(int(contentHeight - p.y)) +
                                               " click --repeat 2 --delay 80 1"));
    EXPECT_TRUE(pump([&] { return monitor->chartView->showsDetailedScale(); }));
    EXPECT_TRUE(controller->pinnedTrafficExpanded().begin()->second);

    panel->close();
    EXPECT_EQ(monitor->stopMonitoringCalls(), 1);
    QMSTrafficMonitorView::setFactory(nullptr);
    backend->disconnect();
}

}  // namespace

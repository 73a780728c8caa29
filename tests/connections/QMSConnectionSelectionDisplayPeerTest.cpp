// Selecting on a real X display: xdotool clicks a connection row, then the empty space below the
// last row.

#include <gtest/gtest.h>

#include "connections/QMSConnectionViewController.h"
#include "platform/appkit/display/DisplayBackend.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/UserDefaults.h"
#include "support/AppKitDriver.h"
#include "support/TempHome.h"
#include "support/XvfbDisplay.h"
#include "ViewTestSupport.h"

using namespace appkit;
using foundation::Dictionary;

namespace {

class QuietPane : public QMSConnectionViewController {
public:
    const void *proxyServiceObject() const override { return this; }
};

TEST(ConnectionSelectionDisplayPeerTest, AClickSelectsARowAndAClickBelowTheRowsClearsIt) {
    testsupport::TempHome home;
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

    auto record = viewtest::connection("web", ConnectionTypeLocalForward, {{"UUID", "WEB"}});
    auto container = viewtest::connection("Local Forwards", ConnectionTypeContainer, {{"folderSectionType", std::int64_t(1)}});
    record->setParent(container);
    container->setChildren({record});
    auto root = QMSConnections::init();
    container->setParent(root);
    root->setChildren({container});
    auto pane = QMSConnectionViewController::make<QuietPane>();
    pane->setRootContents(root);
    auto window = Window::make({50, 50, 900, 600});
    window->setTitle("Connections");
    pane->setPrefsWindow(window);
    window->setContentView(pane->view());
    window->makeKeyAndOrderFront();
    std::uint32_t id = 0;
    ASSERT_TRUE(pump([&] { return (id = backend->nativeWindow(*window)) != 0; }));
    pane->selectConnection(nullptr);
    pane->setIndependentGroup(ConnectionTypeLocalForward, true);
    pane->view()->layoutSubtreeIfNeeded();
    backend->paintPending();
    testsupport::runCommandPumping("timeout 10 xdotool search --sync --onlyvisible --maxdepth 1 --name '^Connections$'");

    auto outline = pane->groupOutlineViews->at(1);
    int row = outline->rowForItem(record);
    ASSERT_GE(row, 0);
    auto clickAt = [&](Point inOutline) {
        Point p = outline->convertPointTo(inOutline, nullptr);
        int x = int(p.x), y = int(window->contentView()->frame().height() - p.y);
        return testsupport::runCommandPumping("timeout 20 xdotool mousemove --window " + std::to_string(id) + " " + std::to_string(x) + " " +
                                              std::to_string(y) + " click 1");
    };
    Rect r = outline->rectOfRow(row);
    ASSERT_TRUE(clickAt({r.midX(), r.midY()}));
    EXPECT_TRUE(pump([&] { return pane->selectedConnection == record; }));
    EXPECT_EQ(outline->selectedRow(), row);
    EXPECT_EQ(foundation::UserDefaults::standard().string("QMSLastSelectedConnectionUUID"), "WEB");

    Rect last = outline->rectOfRow(outline->numberOfRows() - 1);
    ASSERT_GT(outline->bounds().height(), last.maxY() + 10);
    ASSERT_TRUE(clickAt({last.midX(), last.maxY() + 10}));
    EXPECT_TRUE(pump([&] { return pane->selectedConnection == nullptr; }));
    EXPECT_EQ(outline->selectedRow(), -1);
    backend->disconnect();
}

}  // namespace

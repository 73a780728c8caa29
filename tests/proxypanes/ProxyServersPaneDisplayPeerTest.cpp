// The proxy servers pane on a real X display (Xvfb): the pane and the controls strip in a host
// window, a click on a row selects it, a click on "Start Proxy" starts the proxy once.

#include <gtest/gtest.h>

#include <string>

#include "ProxyPaneFixture.h"
#include "platform/appkit/display/DisplayBackend.h"
#include "support/XvfbDisplay.h"

using namespace appkit;

namespace panetest {
namespace {

class ProxyServersPaneDisplayPeerTest : public ProxyPaneTest {};

TEST_F(ProxyServersPaneDisplayPeerTest, ClicksSelectARowAndStartTheProxy) {
    testsupport::XvfbDisplay xvfb;
    ASSERT_TRUE(xvfb.start());
    auto backend = display::connectDisplay(xvfb.name());
    ASSERT_TRUE(backend);
    auto pump = [&](const std::function<bool()> &pred, double seconds = 15) {
        return foundation::RunLoop::main().runUntil([&] {
            backend->processEvents();
            return pred();
        }, seconds);
    };
    service->extensionState_ = QMSProxyExtensionStateEnabled;
    tree->addContainer(ConnectionTypeSOCKSProxy, {"u1"});
    store({linked("l1", "u1"), manual("a"), manual("b"), manual("c")});

    window->setTitle("Proxy Servers");
    showPane();
    auto strip = pane->proxyControlsView();
    strip->setFrame({560, 724, 380, 30});
    window->contentView()->addSubview(strip);
    pane->view()->layoutSubtreeIfNeeded();
    strip->layoutSubtreeIfNeeded();
    std::uint32_t id = 0;
    ASSERT_TRUE(pump([&] { return (id = backend->nativeWindow(*window)) != 0; }));
    backend->paintPending();
    testsupport::runCommandPumping("timeout 10 xdotool search --sync --onlyvisible --maxdepth 1 --name '^Proxy Servers$'");
    const double contentHeight = window->contentView()->frame().height();
    auto click = [&](const std::shared_ptr<View> &view, const Rect &rect) {
        Rect inWindow = view->convertRectTo(rect, nullptr);
        return testsupport::runCommandPumping("timeout 20 xdotool mousemove --window " + std::to_string(id) + " " +
                                              std::to_string(int(inWindow.midX())) + " " + std::to_string(int(contentHeight - inWindow.midY())) +
                                              " click 1");
    };

    // Row 2 is the second of the user's proxies (b): Move Up becomes available.
    ASSERT_TRUE(click(pane->table, pane->table->rectOfRow(2)));
    ASSERT_TRUE(pump([&] { return pane->table->selectedRow() == 2; })) << pane->table->selectedRow();
    EXPECT_TRUE(pane->upMenuItem->isEnabled());

    ASSERT_TRUE(pane->startButton->isEnabled());
    ASSERT_TRUE(click(pane->startButton, pane->startButton->bounds()));
    ASSERT_TRUE(pump([&] { return service->count("start") == 1 && service->isRunning(); }));
    drain();
    EXPECT_EQ(service->count("start"), 1u);
    backend->disconnect();
}

}  // namespace
}  // namespace panetest

// The proxy servers pane on a real X display (Xvfb): the pane and the controls strip in a host
// window, a click on a row selects it, a click on "Start Proxy" starts the proxy once.

#include <gtest/gtest.h>

#include "ProxyPaneDisplayFixture.h"

using namespace appkit;

namespace panetest {
namespace {

class ProxyServersPaneDisplayPeerTest : public ProxyPaneDisplayTest {};

TEST_F(ProxyServersPaneDisplayPeerTest, ClicksSelectARowAndStartTheProxy) {
    service->extensionState_ = QMSProxyExtensionStateEnabled;
    tree->addContainer(ConnectionTypeSOCKSProxy, {"u1"});
    store({linked("l1", "u1"), manual("a"), manual("b"), manual("c")});
    showPane();
    auto strip = pane->proxyControlsView();
    strip->setFrame({560, 724, 380, 30});
    window->contentView()->addSubview(strip);
    window->contentView()->layoutSubtreeIfNeeded();
    std::uint32_t id = showOnDisplay(window, "Proxy Servers");
    ASSERT_NE(id, 0u);

    // Row 2 is the second of the user's proxies (b): Move Up becomes available.
    ASSERT_TRUE(clickOnDisplay(id, pane->table, pane->table->rectOfRow(2)));
    ASSERT_TRUE(pump([&] { return pane->table->selectedRow() == 2; })) << pane->table->selectedRow();
    EXPECT_TRUE(pane->upMenuItem->isEnabled());

    ASSERT_TRUE(pane->startButton->isEnabled());
    ASSERT_TRUE(clickOnDisplay(id, pane->startButton, pane->startButton->bounds()));
    ASSERT_TRUE(pump([&] { return service->count("start") == 1 && service->isRunning(); }));
    drain();
    EXPECT_EQ(service->count("start"), 1u);
}

}  // namespace
}  // namespace panetest

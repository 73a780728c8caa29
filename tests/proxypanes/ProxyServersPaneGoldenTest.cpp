// The proxy servers pane drawn from the sampler's fixture document: two linked and four of the
// user's proxy servers in two categories, one selected, with the controls strip above.

#include <gtest/gtest.h>

#include "ProxyPanesSampleWindow.h"
#include "platform/appkit/WindowRenderer.h"
#include "platform/netext/BrokerClient.h"
#include "support/AppKitDriver.h"
#include "support/GoldenImage.h"
#include "support/TempHome.h"

namespace {

TEST(ProxyServersPaneGoldenTest, TheFixturePaneLight) {
    testsupport::TempHome home;
    netext::BrokerClient::setLaunchAllowed(false);
    appkit_test::AppKitScope scope;
    auto sample = sample::makeProxyPanesSampleWindow();
    appkit_test::expectWindowMatchesGolden(*sample.window, std::string(PROXYPANES_GOLDEN_DIR) + "/servers-pane-light.png");
}

}  // namespace

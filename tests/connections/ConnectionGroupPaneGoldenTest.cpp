// The tag-group pane drawn in the light appearance: three tag groups and the untagged one, with
// members connected, connecting, failed, waiting to retry and idle. Regenerate only on purpose
// (tests/support/GoldenImage.h):
//   TALLOWGATE_REGENERATE_GOLDEN=1 build/tests/connections_tests --gtest_filter='ConnectionGroupPaneGoldenTest.*'

#include <gtest/gtest.h>

#include "ViewTestSupport.h"
#include "connections/QMSConnectionViewController.h"
#include "platform/appkit/WindowRenderer.h"
#include "platform/foundation/UserDefaults.h"
#include "shell/QMSToolbarImages.h"
#include "support/GoldenImage.h"

using namespace appkit;
using foundation::Array;

namespace {

// Builds a connection tree in memory, gives it to a real pane controller, switches the pane to
// group mode and compares the window with a stored PNG. The records get their statuses set
// directly, and the test itself starts no connection. User defaults and the image catalog are
// shared by the whole process, so they are prepared before the pane is made and cleared after the
// comparison.
class GroupGoldenPane : public QMSConnectionViewController {
public:
    const void *proxyServiceObject() const override { return this; }
};

TEST(ConnectionGroupPaneGoldenTest, ThreeGroupsLight) {
    appkit_test::AppKitScope scope;
    foundation::UserDefaults::standard().set("QMSExclusiveGroupExpansion", foundation::Value(false));
    ImageCatalog::shared().reset();
    QMSLoadToolbarImages(CONNECTIONS_IMAGES_DIR);
    auto make = [](const std::string &name, ConnectionType type, Array tags, ConnectionStatus status, bool reconnecting = false) {
        auto c = viewtest::connection(name, type, {{"UUID", name}, {"tags", tags}});
        c->connectionStatus()->setCurrentStatus(status);
        c->setReconnecting(reconnecting);
        return c;
    };
    auto root = QMSConnections::init();
    // The tags in use are Production, Databases, staging and production. They make three groups
    // only if office's lower-case tag joins the group of postgres and grafana. postgres has two
    // tags and so belongs to two groups, while scratch has none and falls to the untagged one.
    std::vector<QMSConnection::Pointer> sections = {
        viewtest::section("Local Forwards", 1,
                          {make("postgres", ConnectionTypeLocalForward, {"Production", "Databases"}, ConnectionStatusConnected),
                           make("redis", ConnectionTypeLocalForward, {"Databases"}, ConnectionStatusError),
                           make("grafana", ConnectionTypeLocalForward, {"Production"}, ConnectionStatusConnecting),
                           make("scratch", ConnectionTypeLocalForward, {}, ConnectionStatusIdle)}),
        viewtest::section("Remote Forwards", 2, {make("webhook", ConnectionTypeRemoteForward, {"staging"}, ConnectionStatusError, true)}),
        viewtest::section("SOCKS Proxies", 3, {make("office", ConnectionTypeSOCKSProxy, {"production"}, ConnectionStatusIdle)}),
    };
    for (auto &s : sections) s->setParent(root);
    root->setChildren(sections);
    auto pane = QMSConnectionViewController::make<GroupGoldenPane>();
    pane->setRootContents(root);
    auto window = Window::make({100, 100, 900, 640});
    window->setAppearance(Appearance::aqua());
    window->setContentView(pane->view());
    // A toggle depends on the mode the pane came up in, so the assertion below confirms that the
    // group pane is the one showing before pixels are compared.
    pane->toggleGroupMode(nullptr);
    pane->view()->layoutSubtreeIfNeeded();
    ASSERT_TRUE(pane->groupPaneVisible);

    appkit_test::expectWindowMatchesGolden(*window, std::string(CONNECTIONS_GOLDEN_DIR) + "/group-pane-light.png");
    // The group-mode key is cleared although the test does not set it by hand, so that a mode
    // remembered from the toggle does not carry over to a later test.
    for (const char *key : {"QMSExclusiveGroupExpansion", "QMSLastConnectionPanelGroupMode"})
        foundation::UserDefaults::standard().set(key, foundation::Value());
    ImageCatalog::shared().reset();
}

}  // namespace

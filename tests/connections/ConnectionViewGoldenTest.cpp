// The connections pane drawn whole, pinned in the light appearance and collapsed to its rail in
// the dark one. Regenerate only on purpose (tests/support/GoldenImage.h):
//   TALLOWGATE_REGENERATE_GOLDEN=1 build/tests/connections_tests --gtest_filter='ConnectionViewGoldenTest.*'

#include <gtest/gtest.h>

#include <string>

#include "ViewTestSupport.h"
#include "connections/QMSConnectionViewController.h"
#include "platform/appkit/WindowRenderer.h"
#include "platform/foundation/UserDefaults.h"
#include "shell/QMSToolbarImages.h"
#include "support/GoldenImage.h"

using namespace appkit;

namespace {

class QuietPane : public QMSConnectionViewController {
public:
    const void *proxyServiceObject() const override { return this; }
};

QMSConnection::Pointer section(const std::string &name, long type, std::vector<std::string> items) {
    auto c = viewtest::connection(name, ConnectionTypeContainer, {{"folderSectionType", foundation::Value(std::int64_t(type))}});
    std::vector<QMSConnection::Pointer> children;
    for (auto &n : items) {
        auto child = viewtest::connection(n, ConnectionType(type), {{"UUID", foundation::Value(n)}});
        child->setParent(c);
        children.push_back(child);
    }
    c->setChildren(children);
    return c;
}

void compareWithGolden(const Appearance &appearance, bool collapsed, const std::string &goldenName) {
    appkit_test::AppKitScope scope;
    for (const char *key : {"QMSNavigationCollapsed", "QMSConnectionGroupExpandedStates", "QMSExclusiveGroupExpansion"})
        foundation::UserDefaults::standard().set(key, foundation::Value());
    foundation::UserDefaults::standard().set("QMSExclusiveGroupExpansion", foundation::Value(false));
    foundation::UserDefaults::standard().set("QMSNavigationCollapsed", foundation::Value(collapsed));
    ImageCatalog::shared().reset();
    QMSLoadToolbarImages(CONNECTIONS_IMAGES_DIR);

    auto root = QMSConnections::init();
    std::vector<QMSConnection::Pointer> sections = {section("My Hosts", 10, {"build-server", "staging"}),
                                                    section("Local Forwards", 1, {"postgres"}),
                                                    section("Remote Forwards", 2, {}), section("SOCKS Proxies", 3, {"office"})};
    for (auto &s : sections) s->setParent(root);
    root->setChildren(sections);
    auto pane = QMSConnectionViewController::make<QuietPane>();
    pane->setRootContents(root);
    auto window = Window::make({100, 100, 900, 600});
    window->setAppearance(appearance);
    window->setContentView(pane->view());
    pane->view()->layoutSubtreeIfNeeded();

    std::string fresh = appkit_test::snapshotTempPath("connections-pane-" + goldenName);
    std::string error;
    ASSERT_TRUE(snapshot(*window, fresh, &error)) << error;
    appkit_test::expectMatchesGolden(fresh, std::string(CONNECTIONS_GOLDEN_DIR) + "/" + goldenName);
    for (const char *key : {"QMSNavigationCollapsed", "QMSConnectionGroupExpandedStates", "QMSExclusiveGroupExpansion"})
        foundation::UserDefaults::standard().set(key, foundation::Value());
    ImageCatalog::shared().reset();
}

TEST(ConnectionViewGoldenTest, PinnedLight) { compareWithGolden(Appearance::aqua(), false, "pane-pinned-light.png"); }

TEST(ConnectionViewGoldenTest, CollapsedDark) { compareWithGolden(Appearance::darkAqua(), true, "pane-collapsed-dark.png"); }

}  // namespace

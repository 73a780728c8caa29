// The connections pane drawn whole, pinned in the light appearance and collapsed to its rail in
// the dark one, and a list of rows in every state. Regenerate only on purpose (tests/support/GoldenImage.h):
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

// Draws the connections pane from trees built in memory and compares the window with stored PNGs.
// Two tests share compareViewWithGolden and differ in appearance, collapsed flag and file name;
// the row test builds its own tree because its records need statuses, folders and a special
// runner. Both paths keep one order: defaults and images, then the tree, the pane, the window's
// appearance and layout, and last the comparison. Defaults and the image catalog are process-wide,
// so each path resets them at the end.
class ViewGoldenPane : public QMSConnectionViewController {
public:
    const void *proxyServiceObject() const override { return this; }
};

// The number serves twice: it is stored as the container's folderSectionType and cast to the type
// of each child. With type 1 and "postgres" the result is a container of section type 1 holding
// one child of ConnectionType(1). A child's name is also its UUID, so names have to be unique
// within a tree.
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

void compareViewWithGolden(const Appearance &appearance, bool collapsed, const std::string &goldenName) {
    appkit_test::AppKitScope scope;
    // Clears all three keys first, so that values left by an earlier test do not shape the
    // picture. QMSConnectionGroupExpandedStates then stays empty, which leaves the groups without
    // remembered states.
    for (const char *key : {"QMSNavigationCollapsed", "QMSConnectionGroupExpandedStates", "QMSExclusiveGroupExpansion"})
        foundation::UserDefaults::standard().set(key, foundation::Value());
    foundation::UserDefaults::standard().set("QMSExclusiveGroupExpansion", foundation::Value(false));
    // The stored default is the one way the collapsed flag reaches the pane here, so it has to be
    // written before the pane is made.
    foundation::UserDefaults::standard().set("QMSNavigationCollapsed", foundation::Value(collapsed));
    ImageCatalog::shared().reset();
    QMSLoadToolbarImages(CONNECTIONS_IMAGES_DIR);

    auto root = QMSConnections::init();
    // Remote Forwards has no items, so the picture also covers an empty section.
    std::vector<QMSConnection::Pointer> sections = {section("My Hosts", 10, {"build-server", "staging"}),
                                                    section("Local Forwards", 1, {"postgres"}),
                                                    section("Remote Forwards", 2, {}), section("SOCKS Proxies", 3, {"office"})};
    for (auto &s : sections) s->setParent(root);
    root->setChildren(sections);
    auto pane = QMSConnectionViewController::make<ViewGoldenPane>();
    pane->setRootContents(root);
    auto window = Window::make({100, 100, 900, 600});
    window->setAppearance(appearance);
    window->setContentView(pane->view());
    pane->view()->layoutSubtreeIfNeeded();

    appkit_test::expectWindowMatchesGolden(*window, std::string(CONNECTIONS_GOLDEN_DIR) + "/" + goldenName);
    for (const char *key : {"QMSNavigationCollapsed", "QMSConnectionGroupExpandedStates", "QMSExclusiveGroupExpansion"})
        foundation::UserDefaults::standard().set(key, foundation::Value());
    ImageCatalog::shared().reset();
}

TEST(ConnectionViewGoldenTest, PinnedLight) { compareViewWithGolden(Appearance::aqua(), false, "pane-pinned-light.png"); }

TEST(ConnectionViewGoldenTest, CollapsedDark) { compareViewWithGolden(Appearance::darkAqua(), true, "pane-collapsed-dark.png"); }

// A runner whose forwarding is paused.
class PausedRunner : public QMSIdleConnectionRunner {
public:
    // Fixed at true, so a record can have the connected status and paused traffic at the same time
    // without anything being started.
    bool isForwardingTrafficPaused() const override { return true; }
};

TEST(ConnectionViewGoldenTest, RowsLight) {
    appkit_test::AppKitScope scope;
    foundation::UserDefaults::standard().set("QMSExclusiveGroupExpansion", foundation::Value(false));
    ImageCatalog::shared().reset();
    QMSLoadToolbarImages(CONNECTIONS_IMAGES_DIR);
    // Port and message are the same on every record whatever its status, so the rows differ by
    // name, type, status and runner. The name doubles as the UUID, which the folder layout below
    // uses to refer to records.
    auto make = [](const std::string &name, ConnectionType type, ConnectionStatus status) {
        auto c = viewtest::connection(name, type, {{"UUID", name}, {"localPort", std::int64_t(8080)}});
        c->connectionStatus()->setCurrentStatus(status);
        c->setStatusForKey(ConnectionStatusKey::message, "Connection refused");
        return c;
    };
    auto connected = make("web", ConnectionTypeLocalForward, ConnectionStatusConnected);
    auto failed = make("db", ConnectionTypeLocalForward, ConnectionStatusError);
    auto idle = make("mail", ConnectionTypeLocalForward, ConnectionStatusIdle);
    // The factory is a process-wide setting, so it is swapped in for one record: socks is made
    // between the two calls, and the factory is cleared again before office is made.
    QMSConnectionRunner::setFactory([](const std::shared_ptr<QMSConnection> &) { return std::make_shared<PausedRunner>(); });
    auto paused = make("socks", ConnectionTypeSOCKSProxy, ConnectionStatusConnected);
    QMSConnectionRunner::setFactory(nullptr);
    auto managed = make("office", ConnectionTypeManagedSOCKSProxy, ConnectionStatusConnected);
    // The children are UUIDs: F1 takes web and db, F2 is an empty folder, and mail is named by
    // neither and so stays outside the folders.
    foundation::Array layout{
        foundation::Dictionary{{"kind", "folder"}, {"id", "F1"}, {"name", "Production"}, {"color", "#D04030"}, {"children", foundation::Array{"web", "db"}}},
        foundation::Dictionary{{"kind", "folder"}, {"id", "F2"}, {"name", "Staging"}, {"color", "#3070D0"}, {"children", foundation::Array{}}}};
    auto root = QMSConnections::init();
    std::vector<QMSConnection::Pointer> sections = {viewtest::section("Local Forwards", 1, {connected, failed, idle}, layout),
                                                    viewtest::section("SOCKS Proxies", 3, {paused}),
                                                    viewtest::section("Managed", ConnectionTypeManagedSOCKSProxy, {managed})};
    for (auto &s : sections) s->setParent(root);
    root->setChildren(sections);
    auto pane = QMSConnectionViewController::make<ViewGoldenPane>();
    pane->setRootContents(root);
    auto window = Window::make({100, 100, 900, 600});
    window->setAppearance(Appearance::aqua());
    window->setContentView(pane->view());
    // The three numbers are the section types given above. The view has been handed to the window
    // by now, and the outline view of section 1 is looked up on the next line.
    for (long type : {1L, 3L, long(ConnectionTypeManagedSOCKSProxy)}) pane->setIndependentGroup(type, true);
    // The 1 is the section type of Local Forwards, whose layout holds F1. Expanding comes before
    // the layout pass so that web and db have their rows when the window is drawn.
    pane->groupOutlineViews->at(1)->expandItem(pane->listFoldersByID.at("F1"));
    pane->view()->layoutSubtreeIfNeeded();

    appkit_test::expectWindowMatchesGolden(*window, std::string(CONNECTIONS_GOLDEN_DIR) + "/rows-light.png");
    foundation::UserDefaults::standard().set("QMSExclusiveGroupExpansion", foundation::Value());
    ImageCatalog::shared().reset();
}

}  // namespace

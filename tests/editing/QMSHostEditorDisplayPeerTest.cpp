// The inline host editor on a real X display: "New Host..." picked from the drawn add menu opens
// it in the detail pane, the fields are typed and the drawn Add button stores and lists the host.

#include <gtest/gtest.h>

#include "HostEditorFixture.h"
#include "platform/appkit/display/DisplayBackend.h"
#include "support/XvfbDisplay.h"

using namespace appkit;

namespace {

TEST(HostEditorDisplayPeerTest, ANewHostTypedAndAddedWithRealInputIsStoredAndListed) {
    testsupport::XvfbDisplay xvfb;
    ASSERT_TRUE(xvfb.start());
    appkit_test::AppKitScope scope;
    scope.responder->deferKind(ModalKind::Sheet);
    auto backend = display::connectDisplay(xvfb.name());
    ASSERT_TRUE(backend);
    auto pump = [&](const std::function<bool()> &pred, double seconds = 20) {
        return foundation::RunLoop::main().runUntil([&] {
            backend->processEvents();
            return pred();
        }, seconds);
    };

    ASSERT_TRUE(foundation::paths::createDirectories(foundation::paths::preferences()).ok());
    std::remove(QMSConnections::connectionsFilePath().c_str());
    auto root = QMSConnections::init();
    ASSERT_TRUE(root->loadConnections());
    auto owner = std::make_shared<editortest::OwnerDouble>();
    auto window = Window::make({40, 40, 1000, 700});
    window->setTitle("Connections");
    auto pane = editortest::showPaneWithEditors(root, owner, window);
    auto editors = std::dynamic_pointer_cast<QMSConnectionEditors>(pane->editing);
    ASSERT_TRUE(editors);
    std::uint32_t id = 0;
    ASSERT_TRUE(pump([&] { return (id = backend->nativeWindow(*window)) != 0; }));
    backend->paintPending();
    ASSERT_TRUE(testsupport::runCommandPumping("timeout 10 xdotool search --sync --onlyvisible --maxdepth 1 --name '^Connections$'"));

    auto xdotool = [&](const std::string &arguments) { return testsupport::runCommandPumping("timeout 20 xdotool " + arguments); };
    // Clicks the middle of view on the display, then types keys.
    auto clickAndType = [&](View &view, const std::string &keys) {
        window->contentView()->layoutSubtreeIfNeeded();
        backend->paintPending();
        const Point inWindow = view.convertPointTo({view.bounds().midX(), view.bounds().midY()}, nullptr);
        const int x = int(inWindow.x), y = int(window->contentView()->frame().height() - inWindow.y);
        return xdotool("mousemove --window " + std::to_string(id) + " " + std::to_string(x) + " " + std::to_string(y) + " click 1" +
                       (keys.empty() ? "" : " sleep 0.3 " + keys));
    };
    auto reveal = [&](View &view) {
        window->contentView()->layoutSubtreeIfNeeded();
        view.scrollRectToVisible(view.bounds());
        window->contentView()->layoutSubtreeIfNeeded();
    };

    // The add menu's first item is "New Host...".
    ASSERT_TRUE(pane->navigationAddButton);
    ASSERT_TRUE(clickAndType(*pane->navigationAddButton, "key --delay 200 Down Return"));
    ASSERT_TRUE(pump([&] { return pane->hostEditorActive; }));

    struct Entry {
        std::weak_ptr<TextField> field;
        std::string text;
    };
    for (const auto &entry : {Entry{pane->hostNameField, "Display Box"}, Entry{pane->hostAddressField, "box.example"},
                              Entry{pane->hostUserField, "tester"}}) {
        SCOPED_TRACE(entry.text);
        auto field = entry.field.lock();
        ASSERT_TRUE(field);
        reveal(*field);
        ASSERT_TRUE(clickAndType(*field, "type --delay 40 '" + entry.text + "'"));
        ASSERT_TRUE(pump([&] { return field->stringValue() == entry.text; })) << field->stringValue();
    }
    auto footer = editortest::HostEditorFixture::findView<View>(*pane->detailContainer, [](View &v) { return v.identifier() == "hostEditorFooter"; });
    ASSERT_TRUE(footer);
    auto add = editortest::HostEditorFixture::findView<Button>(*footer, [](Button &b) { return b.title() == "Add"; });
    ASSERT_TRUE(add);
    ASSERT_TRUE(clickAndType(*add, ""));
    ASSERT_TRUE(pump([&] { return root->getConnectionByName("Display Box", ConnectionTypeHost) != nullptr; }));
    EXPECT_FALSE(pane->hostEditorActive);
    auto stored = root->getConnectionByName("Display Box", ConnectionTypeHost);
    EXPECT_EQ(stored->connectionConfig().string("sshServer"), "box.example");
    EXPECT_EQ(stored->connectionConfig().string("sshUsername"), "tester");
    EXPECT_TRUE(pane->lastConnectionWriteSucceeded);
    auto list = pane->outlineViewForConnection(stored);
    ASSERT_TRUE(list);
    EXPECT_GE(list->rowForItem(stored), 0) << "the new host is listed";
    backend->disconnect();
}

}  // namespace

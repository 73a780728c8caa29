// The connections pane on a real X display: "New Local Forward..." picked from the drawn add
// menu embeds the editor, the fields are typed and the drawn Add button stores the record.

#include <gtest/gtest.h>

#include "PaneFixture.h"
#include "platform/appkit/display/DisplayBackend.h"
#include "support/XvfbDisplay.h"

using namespace appkit;

namespace {

TEST(ConnectionAddDisplayPeerTest, ALocalForwardAddedWithRealInputIsStored) {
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

    // The toolbar's add button opens the add menu, which tracks inside the click: the keys pass
    // "New Host..." and choose "New Local Forward...".
    ASSERT_TRUE(pane->navigationAddButton);
    int menusShown = 0;
    auto menuObserver = foundation::NotificationCenter::defaultCenter().addObserver(
        MenuDidBeginTrackingNotification, nullptr, [&](const foundation::Notification &) { ++menusShown; });
    ASSERT_TRUE(clickAndType(*pane->navigationAddButton, "key --delay 200 Down Down Return"));
    ASSERT_TRUE(pump([&] { return pane->activeEditorController != nullptr; })) << menusShown << " menus shown";
    EXPECT_EQ(menusShown, 1);
    auto editor = editors->editorForType(ConnectionTypeLocalForward);
    ASSERT_EQ(pane->activeEditorController, editor);

    struct Entry {
        std::shared_ptr<TextField> field;
        std::string text;
    };
    for (const auto &entry : {Entry{editor->nameField, "Display Web"}, Entry{editor->sshServerField, "127.0.0.1"},
                              Entry{editor->sshUsernameField, "tester"}, Entry{editor->sshPasswordField, "pw"},
                              Entry{editor->remoteHostField, "intranet.example"}, Entry{editor->remoteHostPortField, "8080"}}) {
        SCOPED_TRACE(entry.text);
        reveal(*entry.field);
        ASSERT_TRUE(clickAndType(*entry.field, "type --delay 40 '" + entry.text + "'"));
        ASSERT_TRUE(pump([&] { return entry.field->stringValue() == entry.text; })) << entry.field->stringValue();
    }
    ASSERT_TRUE(pump([&] { return editor->addButton->isEnabled(); }));
    ASSERT_TRUE(clickAndType(*editor->addButton, ""));
    ASSERT_TRUE(pump([&] { return root->getConnectionByName("Display Web", ConnectionTypeLocalForward) != nullptr; }));
    EXPECT_EQ(pane->activeEditorController, nullptr);
    auto stored = root->getConnectionByName("Display Web", ConnectionTypeLocalForward);
    EXPECT_EQ(stored->connectionConfig().string("remoteHost"), "intranet.example");
    EXPECT_TRUE(pane->lastConnectionWriteSucceeded);
    backend->disconnect();
}

}  // namespace

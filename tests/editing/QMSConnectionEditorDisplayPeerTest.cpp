// A grouped connection editor lent to a window on a real X display: typed text reaches its fields
// and its config, a refused port shows its marker and turns Add off, a page further down is
// scrolled to and its check box answers a click, a stepper's arrow steps its number, the socket
// field's arrow opens the path menu whose first preset and then a history row the keyboard picks,
// and the drawn Cancel button ends the presentation.

#include <gtest/gtest.h>

#include "EditorFixture.h"
#include "editing/QMSConnectionEditorWindow.h"
#include "editing/QMSEditorLayoutViews.h"
#include "platform/appkit/display/DisplayBackend.h"
#include "support/ToolkitOnXvfb.h"
#include "support/XvfbDisplay.h"

using namespace appkit;

namespace {

TEST(ConnectionEditorDisplayPeerTest, TheGroupedEditorIsOperableOnTheDisplay) {
    testsupport::XvfbDisplay xvfb;
    ASSERT_TRUE(xvfb.start());
    appkit_test::AppKitScope scope;
    scope.responder->deferKind(ModalKind::Alert);
    scope.responder->deferKind(ModalKind::Sheet);
    auto backend = display::connectDisplay(xvfb.name());
    ASSERT_TRUE(backend);
    auto pump = [&](const std::function<bool()> &pred, double seconds = 15) {
        return foundation::RunLoop::main().runUntil([&] {
            backend->processEvents();
            return pred();
        }, seconds);
    };

    auto owner = std::make_shared<editortest::OwnerDouble>();
    auto pane = QMSConnectionViewController::make();
    pane->setRootContents(QMSConnections::init());
    pane->setPrefsController(owner);
    auto editor = QMSConnectionWindowController::make<QMSLocalForwardWindowController>();
    editor->user = editortest::userInGroups({"users"});
    editor->connectionController = pane;
    std::vector<EditorResponse> responses;
    auto window = Window::make({60, 60, QMSEditorWindowWidth, 640});
    window->setTitle("Connection Editor");
    window->setContentView(editor->embeddedEditorViewForHostWindow(window, [&](EditorResponse r) { responses.push_back(r); }));
    editor->initWithConnection(nullptr);
    window->makeKeyAndOrderFront();
    std::uint32_t id = 0;
    ASSERT_TRUE(pump([&] { return (id = backend->nativeWindow(*window)) != 0; }));
    backend->paintPending();
    ASSERT_TRUE(testsupport::runCommandPumping("timeout 10 xdotool search --sync --onlyvisible --maxdepth 1 --name '^Connection Editor$'"));

    // Runs xdotool with arguments against the window.
    auto xdotool = [&](const std::string &arguments) {
        return testsupport::runCommandPumping("timeout 20 xdotool " + arguments);
    };
    // Clicks the point p of view (the middle when none) on the display, then types keys.
    auto clickAndType = [&](View &view, const std::string &keys, std::optional<Point> p = std::nullopt) {
        window->contentView()->layoutSubtreeIfNeeded();
        backend->paintPending();
        const Point inView = p ? *p : Point{view.bounds().midX(), view.bounds().midY()};
        const Point inWindow = view.convertPointTo(inView, nullptr);
        const int x = int(inWindow.x), y = int(window->contentView()->frame().height() - inWindow.y);
        return xdotool("mousemove --window " + std::to_string(id) + " " + std::to_string(x) + " " + std::to_string(y) + " click 1" +
                       (keys.empty() ? "" : " sleep 0.3 " + keys));
    };
    // Scrolls the grouped column so view is in sight.
    auto reveal = [&](View &view) {
        window->contentView()->layoutSubtreeIfNeeded();
        view.scrollRectToVisible(view.bounds());
        window->contentView()->layoutSubtreeIfNeeded();
    };

    ASSERT_TRUE(clickAndType(*editor->nameField, "type --delay 40 'Web'"));
    ASSERT_TRUE(pump([&] { return editor->nameField->stringValue() == "Web"; })) << editor->nameField->stringValue();
    EXPECT_EQ(editor->config.string("name"), "Web");

    ASSERT_TRUE(clickAndType(*editor->localPortField, "type --delay 40 '80'"));
    ASSERT_TRUE(pump([&] { return !editor->localPortField->isButtonHidden(); }));
    EXPECT_EQ(editor->localPortField->popoverType(), 1);
    EXPECT_FALSE(editor->addButton->isEnabled());

    // The advanced group lies further down the column.
    reveal(*editor->useScriptBox);
    ASSERT_TRUE(clickAndType(*editor->useScriptBox, ""));
    ASSERT_TRUE(pump([&] { return editor->config.integer("useScriptForHostname") == 1; }));
    EXPECT_FALSE(editor->sshServerField->isEnabled());

    // The keep-alive stepper's upper arrow counts up from the shown default.
    reveal(*editor->aliveIntervalStepper);
    const std::string before = editor->sshServerAliveInterval->placeholderString();
    ASSERT_TRUE(clickAndType(*editor->aliveIntervalStepper, "", Point{7, 4}));
    ASSERT_TRUE(pump([&] { return !editor->sshServerAliveInterval->stringValue().empty(); }));
    EXPECT_EQ(editor->sshServerAliveInterval->stringValue(), std::to_string(std::stoi(before) + 1));
    EXPECT_EQ(editor->config.integer("sshServerAliveInterval"), std::stoi(before) + 1);

    // The socket field's arrow area opens the path menu; Down and Return take the first preset.
    editor->forwardEndpointRows.front().picker->selectItemAtIndex(1);
    editor->forwardEndpointSelectorChanged(editor->forwardEndpointRows.front().picker.get());
    auto socket = editor->forwardEndpointRows.front().socket;
    reveal(*socket);
    int menusShown = 0;
    auto menuObserver = foundation::NotificationCenter::defaultCenter().addObserver(
        MenuDidBeginTrackingNotification, nullptr, [&](const foundation::Notification &) { ++menusShown; });
    // Keys go to the menu only once it shows: sent earlier they reach the window, and the menu waits.
    const Point arrow{socket->bounds().width() - 12, socket->bounds().midY()};
    auto openPathMenuAndType = [&](const std::string &keys) {
        return testsupport::typeIntoMenuOnceOpen(*backend, [&] { return bool(clickAndType(*socket, "", arrow)); }, keys);
    };
    ASSERT_TRUE(openPathMenuAndType("--delay 150 Down Return"));
    ASSERT_TRUE(pump([&] { return socket->stringValue() == "/var/run/docker.sock"; })) << socket->stringValue();
    EXPECT_EQ(editor->config.string("remoteTargetSocketPath"), "/var/run/docker.sock");
    EXPECT_EQ(menusShown, 1);
    EXPECT_FALSE(editor->activeSocketPathMenu);
    // A history row (a view of its own in the menu) answers the keyboard after the seven presets.
    QMSConnection::rememberSocketPath(std::string("/srv/display.sock"), ConnectionTypeLocalForward);
    ASSERT_TRUE(openPathMenuAndType("--delay 120 Down Down Down Down Down Down Down Down Return"));
    ASSERT_TRUE(pump([&] { return socket->stringValue() == "/srv/display.sock"; })) << socket->stringValue();
    EXPECT_EQ(menusShown, 2);
    EXPECT_FALSE(editor->activeSocketPathMenu);
    QMSConnection::forgetSocketPath("/srv/display.sock", ConnectionTypeLocalForward);

    ASSERT_TRUE(clickAndType(*editor->cancelButton, ""));
    ASSERT_TRUE(pump([&] { return !responses.empty(); }));
    EXPECT_EQ(responses, std::vector<EditorResponse>{EditorResponseDiscard});
    editor->endEmbeddedPresentation();
    backend->disconnect();
}

}  // namespace

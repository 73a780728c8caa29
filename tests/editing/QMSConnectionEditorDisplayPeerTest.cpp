// A connection editor lent to a window on a real X display: typed text reaches its fields and
// its config, a refused port shows its marker and turns Add off, a tab leads to another page whose
// check box answers a click, and the drawn Cancel button ends the presentation.

#include <gtest/gtest.h>

#include "EditorFixture.h"
#include "editing/QMSConnectionEditorWindow.h"
#include "platform/appkit/display/DisplayBackend.h"
#include "support/XvfbDisplay.h"

using namespace appkit;

namespace {

TEST(ConnectionEditorDisplayPeerTest, TypingAndCancelOnTheDisplay) {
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
    auto window = Window::make({60, 60, QMSEditorPageWidth, QMSEditorPageHeight + 96});
    window->setTitle("Connection Editor");
    window->setContentView(editor->embeddedEditorViewForHostWindow(window, [&](EditorResponse r) { responses.push_back(r); }));
    editor->initWithConnection(nullptr);
    window->makeKeyAndOrderFront();
    std::uint32_t id = 0;
    ASSERT_TRUE(pump([&] { return (id = backend->nativeWindow(*window)) != 0; }));
    backend->paintPending();
    ASSERT_TRUE(testsupport::runCommandPumping("timeout 10 xdotool search --sync --onlyvisible --maxdepth 1 --name '^Connection Editor$'"));

    // Clicks the middle of r (window coordinates) on the display, then types keys (xdotool arguments).
    auto clickAt = [&](Rect r, const std::string &keys) {
        const int x = int(r.midX()), y = int(window->contentView()->frame().height() - r.midY());
        return testsupport::runCommandPumping("timeout 20 xdotool mousemove --window " + std::to_string(id) + " " + std::to_string(x) + " " +
                                              std::to_string(y) + " click 1" + (keys.empty() ? "" : " sleep 0.3 " + keys));
    };
    // Clicks the middle of view on the display, then types keys.
    auto clickAndType = [&](View &view, const std::string &keys) {
        window->contentView()->layoutSubtreeIfNeeded();
        backend->paintPending();
        return clickAt(view.convertRectTo(view.bounds(), nullptr), keys);
    };

    ASSERT_TRUE(clickAndType(*editor->nameField, "type --delay 40 'Web'"));
    ASSERT_TRUE(pump([&] { return editor->nameField->stringValue() == "Web"; })) << editor->nameField->stringValue();
    EXPECT_EQ(editor->config.string("name"), "Web");

    ASSERT_TRUE(clickAndType(*editor->localPortField, "type --delay 40 '80'"));
    ASSERT_TRUE(pump([&] { return !editor->localPortField->isButtonHidden(); }));
    EXPECT_EQ(editor->localPortField->popoverType(), 1);
    EXPECT_FALSE(editor->addButton->isEnabled());
    // The marker is drawn inside the field, where the user can click it.
    Rect markerFrame = editor->localPortField->popoverButton()->frame();
    EXPECT_LE(markerFrame.maxX(), editor->localPortField->bounds().width());

    // The other pages are reached through their tabs.
    ASSERT_TRUE(clickAt(editor->tabView->convertRectTo(editor->tabView->rectOfTabAt(2), nullptr), ""));
    ASSERT_TRUE(pump([&] { return editor->tabView->indexOfSelectedTabViewItem() == 2; }));
    ASSERT_TRUE(clickAndType(*editor->useScriptBox, ""));
    ASSERT_TRUE(pump([&] { return editor->config.integer("useScriptForHostname") == 1; }));
    EXPECT_FALSE(editor->sshServerField->isEnabled());

    ASSERT_TRUE(clickAndType(*editor->cancelButton, ""));
    ASSERT_TRUE(pump([&] { return !responses.empty(); }));
    EXPECT_EQ(responses, std::vector<EditorResponse>{EditorResponseDiscard});
    editor->endEmbeddedPresentation();
    backend->disconnect();
}

}  // namespace

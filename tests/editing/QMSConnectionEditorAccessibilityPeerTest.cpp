// The connection editor read as a screen reader reads it (pyatspi on a private accessibility bus,
// the editor on Xvfb): every field has a name of its own, the ports among them saying whose port
// they are, and a placeholder is no description.

#include <gtest/gtest.h>

#include "EditorFixture.h"
#include "editing/QMSConnectionEditorWindow.h"
#include "platform/appkit/accessibility/AccessibilityBridge.h"
#include "platform/appkit/display/DisplayBackend.h"
#include "support/AccessibilityBusFixture.h"
#include "support/ToolkitOnXvfb.h"
#include "support/XvfbDisplay.h"

using namespace appkit;
using testsupport::AccessibilityBusFixture;

namespace {

// Builds the name under which the probe looks up this process: the program's short name with its
// first letter in upper case, so "editor_tests" gives "Editor_tests". The cast matters because
// std::toupper is undefined for negative char values.
std::string editorApplicationName() {
    std::string name = program_invocation_short_name;
    name[0] = char(std::toupper(static_cast<unsigned char>(name[0])));
    return name;
}

// The display and the bus are started before the toolkit scope exists. The inner block then
// destroys window, backend and scope before bus.stop(), so nothing made in it outlives the bus.
TEST(ConnectionEditorAccessibilityPeerTest, EveryFieldOfTheEditorHasANameOfItsOwn) {
    testsupport::XvfbDisplay xvfb;
    ASSERT_TRUE(xvfb.start());
    AccessibilityBusFixture bus;
    ASSERT_TRUE(bus.start());
    {
        appkit_test::AppKitScope scope;
        auto backend = display::connectDisplay(xvfb.name());
        ASSERT_TRUE(backend);
        // Handles pending display events before every check of pred, so a condition that depends
        // on the display can come true while the loop runs.
        auto pump = [&](const std::function<bool()> &pred, double seconds = 20) {
            return foundation::RunLoop::main().runUntil([&] {
                backend->processEvents();
                return pred();
            }, seconds);
        };
        // Waits for either outcome, so that a missing bus ends the wait early instead of using up
        // the 20 seconds. The next line then tells which one it was.
        ASSERT_TRUE(pump([] { return accessibility::Bridge::isRegistered() || accessibility::Bridge::foundNoBus(); }));
        ASSERT_TRUE(accessibility::Bridge::isRegistered());

        auto owner = std::make_shared<editortest::OwnerDouble>();
        auto pane = QMSConnectionViewController::make();
        pane->setRootContents(QMSConnections::init());
        pane->setPrefsController(owner);
        auto editor = QMSConnectionWindowController::make<QMSLocalForwardWindowController>();
        editor->user = editortest::userInGroups({"users"});
        editor->connectionController = pane;
        auto window = Window::make({60, 60, QMSEditorWindowWidth, 640});
        window->setTitle("Connection Editor");
        window->setContentView(editor->embeddedEditorViewForHostWindow(window, [](EditorResponse) {}));
        editor->initWithConnection(nullptr);
        window->makeKeyAndOrderFront();
        // The window needs its native counterpart before the tree is read.
        ASSERT_TRUE(pump([&] { return backend->nativeWindow(*window) != 0; }));

        auto out = AccessibilityBusFixture::probe("tree " + editorApplicationName(), 60);
        ASSERT_TRUE(out.has_value());
        auto t = testsupport::parseProbedTree(*out);
        const std::string all = testsupport::describeProbedTree(t);
        // A field may be exposed as plain text or as a combo box, so either role counts, but the
        // name must match. A miss prints the whole tree.
        for (const char *name : {"SSH server port", "Local port", "Remote host", "Remote port", "Identity file",
                                 "Seconds before reconnecting", "Bonjour name", "Server script", "HTTP proxy host", "HTTP proxy port",
                                 "Custom SSH options"})
            EXPECT_TRUE(testsupport::findProbed(t, "text", name) || testsupport::findProbed(t, "combo box", name))
                << name << "\n" << all;
        // Covers the fields not listed above, password fields included. A bare ":" or "Port:"
        // counts as unnamed, since several ports would read alike.
        for (auto &a : t) {
            if (a.role != "text" && a.role != "password text" && a.role != "combo box") continue;
            EXPECT_FALSE(a.name.empty() || a.name == ":" || a.name == "Port:") << "an unnamed or ambiguous field\n" << all;
        }
        window->close();
    }
    bus.stop();
}

}  // namespace

#pragma once
// The connections pane with its installed editors in a window titled "Connections" on a real X
// display (Xvfb), over a fresh connections file, with helpers that click and type through
// xdotool. Sheets stay up until a test answers them.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "PaneFixture.h"
#include "platform/appkit/display/DisplayBackend.h"
#include "support/ToolkitOnXvfb.h"
#include "support/XvfbDisplay.h"

namespace editortest {

class DisplayPaneFixture : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_TRUE(xvfb.start());
        scope = std::make_unique<appkit_test::AppKitScope>();
        scope->responder->deferKind(appkit::ModalKind::Sheet);
        backend = appkit::display::connectDisplay(xvfb.name());
        ASSERT_TRUE(backend);
        ASSERT_TRUE(foundation::paths::createDirectories(foundation::paths::preferences()).ok());
        std::remove(QMSConnections::connectionsFilePath().c_str());
        root = QMSConnections::init();
        ASSERT_TRUE(root->loadConnections());
        window = appkit::Window::make({40, 40, 1000, 700});
        window->setTitle("Connections");
        pane = showPaneWithEditors(root, owner, window);
        editors = std::dynamic_pointer_cast<QMSConnectionEditors>(pane->editing);
        ASSERT_TRUE(editors);
        ASSERT_TRUE(pump([&] { return (id = backend->nativeWindow(*window)) != 0; }));
        backend->paintPending();
        ASSERT_TRUE(testsupport::runCommandPumping("timeout 10 xdotool search --sync --onlyvisible --maxdepth 1 --name '^Connections$'"));
    }
    void TearDown() override {
        if (backend) backend->disconnect();
    }

    // Runs the main loop, feeding X events, until pred holds; false after seconds.
    bool pump(const std::function<bool()> &pred, double seconds = 20) {
        return foundation::RunLoop::main().runUntil([&] {
            backend->processEvents();
            return pred();
        }, seconds);
    }
    bool xdotool(const std::string &arguments) { return bool(testsupport::runCommandPumping("timeout 20 xdotool " + arguments)); }
    // Clicks the middle of view (in the main window, or in shown) on the display, then types keys.
    bool clickAndType(appkit::View &view, const std::string &keys) { return clickAndType(*window, view, keys); }
    bool clickAndType(appkit::Window &shown, appkit::View &view, const std::string &keys) {
        shown.contentView()->layoutSubtreeIfNeeded();
        backend->paintPending();
        const appkit::Point inWindow = view.convertPointTo({view.bounds().midX(), view.bounds().midY()}, nullptr);
        const int x = int(inWindow.x), y = int(shown.contentView()->frame().height() - inWindow.y);
        return xdotool("mousemove --window " + std::to_string(backend->nativeWindow(shown)) + " " + std::to_string(x) + " " +
                       std::to_string(y) + " click 1" + (keys.empty() ? "" : " sleep 0.3 " + keys));
    }
    // Clicks the middle of view, which opens a menu, and types keys (xdotool key arguments) into
    // the menu once it shows.
    bool clickAndTypeIntoMenu(appkit::View &view, const std::string &keys) {
        return testsupport::typeIntoMenuOnceOpen(*backend, [&] { return clickAndType(view, ""); }, keys);
    }
    void reveal(appkit::View &view) {
        window->contentView()->layoutSubtreeIfNeeded();
        view.scrollRectToVisible(view.bounds());
        window->contentView()->layoutSubtreeIfNeeded();
    }

    testsupport::XvfbDisplay xvfb;
    std::unique_ptr<appkit_test::AppKitScope> scope;
    std::shared_ptr<appkit::display::DisplayBackend> backend;
    QMSConnections::Pointer root;
    std::shared_ptr<OwnerDouble> owner = std::make_shared<OwnerDouble>();
    std::shared_ptr<appkit::Window> window;
    std::shared_ptr<QMSConnectionViewController> pane;
    std::shared_ptr<QMSConnectionEditors> editors;
    std::uint32_t id = 0;
};

}  // namespace editortest

// A user folder renamed on a real X display: right click, "Edit Category", a typed name and Return.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "connections/QMSConnectionViewController.h"
#include "platform/appkit/display/DisplayBackend.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/RunLoop.h"
#include "support/AppKitDriver.h"
#include "support/TempHome.h"
#include "support/XvfbDisplay.h"

using namespace appkit;
using foundation::Array;
using foundation::Dictionary;
using foundation::Value;

namespace {

const char *const kFile = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict><key>Local Forwards</key><dict><key>type</key><integer>100</integer>
<key>config</key><dict><key>folderLayoutV1</key><array><dict><key>kind</key><string>folder</string>
<key>id</key><string>F1</string><key>name</key><string>Old</string><key>children</key><array><string>A</string></array></dict></array></dict>
<key>children</key><dict><key>a</key><dict><key>type</key><integer>1</integer><key>config</key><dict><key>UUID</key><string>A</string></dict></dict></dict>
</dict></dict></plist>
)";

std::string storedFolderName() {
    auto root = QMSConnections::init();
    if (!root->loadConnections()) return {};
    for (auto &child : root->children()) {
        Dictionary config = child->connectionConfig();
        const Array *layout = config.array(ConnectionConfigKey::folderLayoutV1);
        if (layout && !layout->empty() && layout->front().asDictionary()) return layout->front().asDictionary()->string("name");
    }
    return {};
}

TEST(ConnectionFoldersDisplayPeerTest, EditCategoryFromTheContextMenuRenamesTheStoredFolder) {
    testsupport::TempHome home;
    ASSERT_TRUE(foundation::paths::createDirectories(foundation::paths::preferences()).ok());
    std::ofstream(QMSConnections::connectionsFilePath()) << kFile;
    testsupport::XvfbDisplay xvfb;
    ASSERT_TRUE(xvfb.start());
    appkit_test::AppKitScope scope;
    // The sheet and the menu are answered on the display, not by the script.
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

    auto root = QMSConnections::init();
    ASSERT_TRUE(root->loadConnections());
    auto pane = QMSConnectionViewController::make();
    pane->setRootContents(root);
    auto window = Window::make({50, 50, 900, 600});
    window->setTitle("Connections");
    pane->setPrefsWindow(window);
    window->setContentView(pane->view());
    window->makeKeyAndOrderFront();
    std::uint32_t id = 0;
    ASSERT_TRUE(pump([&] { return (id = backend->nativeWindow(*window)) != 0; }));
    backend->paintPending();
    testsupport::runCommandPumping("timeout 10 xdotool search --sync --onlyvisible --maxdepth 1 --name '^Connections$'");

    pane->setIndependentGroup(ConnectionTypeLocalForward, true);
    pane->view()->layoutSubtreeIfNeeded();
    backend->paintPending();
    auto folder = pane->listFoldersByID.at("F1");
    auto outline = pane->groupOutlineViews->at(1);
    int row = outline->rowForItem(folder);
    ASSERT_GE(row, 0);
    Rect inWindow = outline->convertRectTo(outline->rectOfRow(row), nullptr);
    int x = int(inWindow.midX()), y = int(window->contentView()->frame().height() - inWindow.midY());
    ASSERT_TRUE(testsupport::runCommandPumping("timeout 20 xdotool mousemove --window " + std::to_string(id) + " " + std::to_string(x) + " " +
                                              std::to_string(y) + " click 3 sleep 0.5 key --delay 80 Down Down Return"));
    ASSERT_TRUE(pump([&] { return pane->folderAlert != nullptr; }));
    auto sheet = pane->folderAlert;
    backend->paintPending();
    ASSERT_TRUE(pump([&] { return backend->nativeWindow(*sheet->window()) != 0; }));
    // The sheet takes the keyboard with its name field: replace the name and press Return for "Save".
    std::shared_ptr<TextField> nameField;
    for (auto &v : sheet->accessoryView()->subviews())
        if (auto f = std::dynamic_pointer_cast<TextField>(v)) nameField = f;
    ASSERT_TRUE(nameField);
    ASSERT_TRUE(pump([&] { return sheet->window()->focusedView() == nameField; }));
    ASSERT_TRUE(testsupport::runCommandPumping("timeout 20 xdotool sleep 0.3 key ctrl+a type --delay 40 'Servers'"));
    EXPECT_EQ(nameField->stringValue(), "Servers");
    ASSERT_TRUE(testsupport::runCommandPumping("timeout 20 xdotool sleep 0.3 key Return"));
    EXPECT_TRUE(pump([&] { return storedFolderName() == "Servers"; })) << storedFolderName();
    EXPECT_EQ(folder->name(), "Servers");
    backend->disconnect();
}

}  // namespace

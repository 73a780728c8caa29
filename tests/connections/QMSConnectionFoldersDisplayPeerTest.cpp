// A user folder renamed on a real X display: right click, "Edit Category", a typed name and Return.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "connections/QMSConnectionViewController.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/RunLoop.h"
#include "support/AppKitDriver.h"
#include "support/TempHome.h"
#include "support/XvfbDisplay.h"
#include "PaneDisplaySupport.h"

using namespace appkit;
using foundation::Array;
using foundation::Dictionary;
using foundation::Value;

namespace {

// The container "Local Forwards" (type 100) holds one connection, "a", with the UUID "A". Its
// stored layout holds one folder, with the id "F1" and the name "Old", which has that connection
// as its member. The test finds the folder by "F1".
const char *const kFile = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict><key>Local Forwards</key><dict><key>type</key><integer>100</integer>
<key>config</key><dict><key>folderLayoutV1</key><array><dict><key>kind</key><string>folder</string>
<key>id</key><string>F1</string><key>name</key><string>Old</string><key>children</key><array><string>A</string></array></dict></array></dict>
<key>children</key><dict><key>a</key><dict><key>type</key><integer>1</integer><key>config</key><dict><key>UUID</key><string>A</string></dict></dict></dict>
</dict></dict></plist>
)";

// Loads the file into a new tree on every call, so the answer comes from the disk and not from the
// pane's objects. A failed load, a missing layout or a first entry that is no dictionary ends in
// an empty string, so a polling caller can simply ask again.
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
    // Declared first and therefore destroyed last, after the pane, the display and the scope that
    // work inside this home.
    testsupport::TempHome home;
    ASSERT_TRUE(foundation::paths::createDirectories(foundation::paths::preferences()).ok());
    std::ofstream(QMSConnections::connectionsFilePath()) << kFile;
    appkit_test::AppKitScope scope;
    viewtest::PaneOnDisplay display;
    ASSERT_TRUE(display.start());
    // The sheet and the menu are answered on the display, not by the script.
    scope.responder->deferKind(ModalKind::Alert);
    scope.responder->deferKind(ModalKind::Sheet);

    auto root = QMSConnections::init();
    ASSERT_TRUE(root->loadConnections());
    auto pane = QMSConnectionViewController::make();
    pane->setRootContents(root);
    std::shared_ptr<Window> window;
    std::uint32_t id = display.show(pane, window);
    ASSERT_NE(id, 0u);

    // The group is switched on, laid out and painted before the row's rectangle is read, because
    // the place of the real click is computed from that rectangle.
    pane->setIndependentGroup(ConnectionTypeLocalForward, true);
    pane->view()->layoutSubtreeIfNeeded();
    display.backend().paintPending();
    auto folder = pane->listFoldersByID.at("F1");
    auto outline = pane->groupOutlineViews->at(1);
    int row = outline->rowForItem(folder);
    ASSERT_GE(row, 0);
    Rect r = outline->rectOfRow(row);
    // The second Down reaches "Edit Category", which follows "New Category" in a folder's menu.
    ASSERT_TRUE(display.openMenuAt(id, *outline, {r.midX(), r.midY()}, "--delay 80 Down Down Return"));
    ASSERT_TRUE(display.pump([&] { return pane->folderAlert != nullptr; }));
    auto sheet = pane->folderAlert;
    display.backend().paintPending();
    // The alert object alone is not enough: xdotool sends its keys through the X server, so the
    // sheet needs a native window first.
    ASSERT_TRUE(display.pump([&] { return display.backend().nativeWindow(*sheet->window()) != 0; }));
    // The sheet takes the keyboard with its name field: replace the name and press Return for "Save".
    std::shared_ptr<TextField> nameField;
    for (auto &v : sheet->accessoryView()->subviews())
        if (auto f = std::dynamic_pointer_cast<TextField>(v)) nameField = f;
    ASSERT_TRUE(nameField);
    ASSERT_TRUE(display.pump([&] { return sheet->window()->focusedView() == nameField; }));
    // Selecting everything first makes the typed text replace "Old" instead of being added to it.
    ASSERT_TRUE(testsupport::runCommandPumping("timeout 20 xdotool sleep 0.3 key ctrl+a type --delay 40 'Servers'"));
    EXPECT_EQ(nameField->stringValue(), "Servers");
    ASSERT_TRUE(testsupport::runCommandPumping("timeout 20 xdotool sleep 0.3 key Return"));
    // The file is polled because the save follows the key press at its own time. On failure the
    // name found last is printed.
    EXPECT_TRUE(display.pump([&] { return storedFolderName() == "Servers"; })) << storedFolderName();
    EXPECT_EQ(folder->name(), "Servers");
}

}  // namespace

// The WebDAV backup on a real X display: the General tab's fields filled, a click on the drawn
// "Backup" button, the password typed twice into the prompt sheet with xdotool and "Continue"
// clicked: the rclone folder holds both files and a success toast shows.

#include <gtest/gtest.h>

#include "BackupTestSupport.h"
#include "preferences/QMSBackupSection.h"
#include "preferences/QMSGeneralViewController.h"
#include "preferences/QMSWebDAVTransport.h"
#include "shell/QMSToast.h"
#include "support/AppKitDriver.h"
#include "support/ToolkitOnXvfb.h"
#include "support/WebDAVServerFixture.h"

using namespace backuptest;
using namespace appkit;

namespace {

// The point of view's middle in its window's X coordinates (y from the top).
std::string xPointOf(View &view) {
    // The view must already be in a window. Converting to nullptr gives window coordinates with y
    // counted from the bottom, while X counts from the top: in a content view 700 high, a y of 650
    // becomes 50. The result has the "x y" form that xdotool's mousemove takes.
    auto window = view.window();
    const Point p = view.convertPointTo({view.bounds().midX(), view.bounds().midY()}, nullptr);
    return std::to_string(int(p.x)) + " " + std::to_string(int(window->contentView()->frame().height() - p.y));
}

// Searches depth first and returns the first match, or null. The view passed in is not checked
// itself, only what lies below it.
std::shared_ptr<Button> buttonTitled(const View &view, const std::string &title) {
    for (auto &v : view.subviews()) {
        if (auto button = std::dynamic_pointer_cast<Button>(v); button && button->title() == title) return button;
        if (auto inner = buttonTitled(*v, title)) return inner;
    }
    return nullptr;
}

// Appends to out without clearing it, in the order of the view tree.
void secureFields(const View &view, std::vector<std::shared_ptr<SecureTextField>> &out) {
    for (auto &v : view.subviews()) {
        if (auto field = std::dynamic_pointer_cast<SecureTextField>(v)) out.push_back(field);
        secureFields(*v, out);
    }
}

class BackupSectionDisplayPeerTest : public BackupTest {};

TEST_F(BackupSectionDisplayPeerTest, BackupClickAndTypedPasswordUploadBothFiles) {
    testsupport::WebDAVServerFixture server({.kind = testsupport::WebDAVServerKind::Rclone, .user = "dav", .password = "dav-pw"});
    ASSERT_TRUE(server.start());
    appkit_test::AppKitScope scope;
    // The password prompt has to stay open as a sheet, because the test types into it and clicks
    // its button.
    scope.responder->deferKind(ModalKind::Alert);
    testsupport::ToolkitOnXvfb x;
    ASSERT_TRUE(x.start(1280, 1024));
    auto &backend = x.backend();

    auto config = std::make_shared<QMSAppConfig>();
    auto pane = QMSGeneralViewController::make();
    pane->setAppConfig(config);
    pane->setConnections(tree);
    auto window = Window::make({40, 40, 920, 715});
    window->setTitle("General");
    pane->windowProvider = [window] { return window; };
    window->setContentView(pane->view());
    auto section = pane->backupSection();
    // These fields are set directly; only the prompt's password goes through real key events.
    section->webDAVURLField->setStringValue(server.folderURL());
    section->webDAVUsernameField->setStringValue("dav");
    section->webDAVPasswordField->setStringValue("dav-pw");
    const std::uint32_t id = x.show(window);
    ASSERT_NE(id, 0u);
    // The button's position is read from its bounds, so layout has to be done before the click
    // point is worked out.
    window->contentView()->layoutSubtreeIfNeeded();
    backend.paintPending();
    ASSERT_TRUE(x.xdotool("mousemove --window " + std::to_string(id) + " " + xPointOf(*section->webDAVBackupButton) + " click 1"));

    std::shared_ptr<Window> sheet;
    std::uint32_t sheetId = 0;
    // The sheet can be attached before it has an X window, so the wait needs both. The condition
    // also stores the sheet and its id for the steps below.
    ASSERT_TRUE(x.pump([&] { return (sheet = window->attachedSheet()) && (sheetId = backend.nativeWindow(*sheet)) != 0; }, 60));
    sheet->contentView()->layoutSubtreeIfNeeded();
    backend.paintPending();
    std::vector<std::shared_ptr<SecureTextField>> fields;
    secureFields(*sheet->contentView(), fields);
    ASSERT_EQ(fields.size(), 2u);
    for (const auto &field : fields) {
        ASSERT_TRUE(appkit_test::focus(*field));
        ASSERT_TRUE(testsupport::runCommandPumping("timeout 30 xdotool sleep 0.2 type --delay 40 'typed pw'"));
        // While a field is being edited its text is in the field editor, so that is read first.
        // Waiting here keeps late keystrokes from landing in the next field.
        ASSERT_TRUE(x.pump([&] {
            auto editor = field->currentEditor();
            return (editor ? editor->string() : field->stringValue()) == "typed pw";
        }, 30));
    }
    auto continueButton = buttonTitled(*sheet->contentView(), "Continue");
    ASSERT_TRUE(continueButton);
    backend.paintPending();
    // The point is relative to the sheet, so the sheet's window id is used and not that of the
    // main window.
    ASSERT_TRUE(x.xdotool("mousemove --window " + std::to_string(sheetId) + " " + xPointOf(*continueButton) + " click 1"));

    // The files can be on the server before the section has dropped its transport. Waiting for
    // both lets the checks of the toast and the button see the finished state.
    ASSERT_TRUE(x.pump([&] { return server.fileNames().size() == 2 && !section->webDAVTransport(); }, 90)) << server.log();
    // Index 1 exists because the wait ended with exactly two names.
    EXPECT_EQ(server.fileNames()[1], QMSWebDAVLatestBackupFilename);
    auto toast = QMSCurrentToast(*window->contentView());
    ASSERT_TRUE(toast);
    EXPECT_EQ(toast->kind(), QMSToastKindSuccess);
    EXPECT_TRUE(section->webDAVBackupButton->isEnabled());
    // The typed password opens the uploaded backup.
    EXPECT_TRUE(QMSBackupService::validateBackupPassword(std::string("typed pw"), *server.fileContents(QMSWebDAVLatestBackupFilename)));
}

}  // namespace

// Restoring a share on the real connections pane, as the application builds it (installed editors
// and sharing): the pane's "Restore Connection Share..." action reaches the restore flow, and the
// restored record is stored in the pane's tree and shown by its list.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>

#include "connections/QMSConnectionViewController.h"
#include "editing/QMSConnectionEditors.h"
#include "RestoreTestSupport.h"
#include "platform/appkit/Pasteboard.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/security/Keychain.h"
#include "sharing/QMSConnectionPaneSharing.h"
#include "support/AppKitDriver.h"
#include "support/TempHome.h"

namespace ConfigKey = ConnectionConfigKey;

namespace {

constexpr const char *kPanePassword = restoretest::kSharePassword;

class ShareRestorePaneTest : public testsupport::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        ASSERT_TRUE(foundation::paths::createDirectories(foundation::paths::preferences()).ok());
        std::remove(QMSConnections::connectionsFilePath().c_str());
        foundation::UserDefaults::resetForTesting();
        security::Keychain::setBackend(std::make_shared<security::MemoryKeychainStore>());
        appkit::Pasteboard::resetAll();
        scope_.emplace();
        root_ = QMSConnections::init();
        ASSERT_TRUE(root_->loadConnections());
        // The pane as the application makes it: editors and sharing come when its view loads.
        QMSConnectionEditors::install();
        QMSInstallSharingOnConnectionPanes();
        window_ = appkit::Window::make({0, 0, 1000, 640});
        pane_ = QMSConnectionViewController::make();
        pane_->setRootContents(root_);
        pane_->setPrefsWindow(window_);
        window_->setContentView(pane_->view());
        window_->makeKeyAndOrderFront();
        QMSConnectionViewController::setConnectionEditingFactory(nullptr);
        QMSConnectionViewController::setSharingFactory(nullptr);
    }
    void TearDown() override {
        pane_.reset();
        window_.reset();
        scope_.reset();
        security::Keychain::setBackend(nullptr);
        foundation::UserDefaults::resetForTesting();
        TempHomeTest::TearDown();
    }

    std::optional<appkit_test::AppKitScope> scope_;
    QMSConnections::Pointer root_;
    std::shared_ptr<appkit::Window> window_;
    std::shared_ptr<QMSConnectionViewController> pane_;
};

TEST_F(ShareRestorePaneTest, ARestoredShareIsStoredInThePanesTreeAndShownInItsList) {
    const std::string text = restoretest::shareOf(restoretest::hostPayload());
    ASSERT_FALSE(text.empty());
    appkit::Pasteboard::general()->setString(text);

    // The paste dialog comes filled in from the clipboard; the password is typed and Continue
    // clicked, then Restore.
    scope_->responder->onRequest = [&](const appkit::ModalRequest &r) -> std::optional<appkit::ModalAnswer> {
        if (r.messageText != "Restore Connection Share" || !r.alert) return std::nullopt;
        for (const auto &view : r.alert->accessoryView()->subviews())
            if (auto field = std::dynamic_pointer_cast<appkit::SecureTextField>(view)) field->setStringValue(kPanePassword);
        return appkit::ModalAnswer{appkit::Response::AlertFirstButton, {}, {}};
    };
    scope_->responder->clickButton("Restore Connection?", "Restore");
    auto item = appkit::MenuItem::make("Restore Connection Share...", appkit::Action("contextRestoreShare:"));
    ASSERT_TRUE(pane_->tryToPerform("contextRestoreShare:", item.get()));

    auto container = root_->getContainerForConnectionType(ConnectionTypeHost);
    ASSERT_TRUE(container);
    ASSERT_EQ(container->children().size(), 1u);
    auto restored = container->children()[0];
    EXPECT_EQ(restored->name(), "Bastion");
    EXPECT_EQ(restored->storedConfigForKey(ConfigKey::sshServer).stringValue(), "bastion.example");
    EXPECT_TRUE(pane_->lastConnectionWriteSucceeded);
    auto reread = QMSConnections::init();
    ASSERT_TRUE(reread->loadConnections());
    auto stored = reread->getContainerForConnectionType(ConnectionTypeHost);
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->children().size(), 1u);
    EXPECT_EQ(stored->children()[0]->name(), "Bastion");

    // The list shows it: its section's children hold it and its outline has a row for it.
    const auto &listed = pane_->listChildrenByType[ConnectionTypeHost];
    EXPECT_NE(std::find(listed.begin(), listed.end(), restored), listed.end());
    auto outline = pane_->outlineViewForConnection(restored);
    ASSERT_TRUE(outline);
    EXPECT_GE(outline->rowForItem(restored), 0);
}

}  // namespace

// The pane's editing interface: installed editors replace the pane's stub when its view loads,
// one editor per forwarding type, and an editor lent to the detail pane is the active one.

#include "EditorFixture.h"

#include "editing/QMSConnectionEditors.h"

#include <fstream>

using namespace appkit;

namespace {

// Follows the factory from install() through the loading of the pane's view to the lending of one
// editor, and ends with a pane that has no factory.
TEST(ConnectionEditorsTest, InstalledEditorsReplaceThePanesStubAndKnowThePane) {
    appkit_test::AppKitScope scope;
    // Has to come before pane->view(), because the stub is replaced when the view loads.
    QMSConnectionEditors::install();
    auto owner = std::make_shared<editortest::OwnerDouble>();
    auto pane = QMSConnectionViewController::make();
    pane->setRootContents(QMSConnections::init());
    pane->setPrefsController(owner);
    pane->view();
    // Clears the global factory once this pane has its editors, so the plain pane below, and later
    // tests, start without it.
    QMSConnectionViewController::setConnectionEditingFactory(nullptr);

    auto editors = std::dynamic_pointer_cast<QMSConnectionEditors>(pane->editing);
    ASSERT_TRUE(editors);
    auto local = editors->editorForType(ConnectionTypeLocalForward);
    ASSERT_TRUE(local);
    EXPECT_EQ(local->type, ConnectionTypeLocalForward);
    EXPECT_EQ(editors->editorForType(ConnectionTypeRemoteForward)->type, ConnectionTypeRemoteForward);
    // Both SOCKS types share one editor object: the pointers themselves are compared. Hosts have
    // no editor here and give null.
    EXPECT_EQ(editors->editorForType(ConnectionTypeSOCKSProxy), editors->editorForType(ConnectionTypeManagedSOCKSProxy));
    EXPECT_EQ(editors->editorForType(ConnectionTypeHost), nullptr);
    EXPECT_EQ(local->connectionController.lock(), pane);
    // Made once: a second set-up keeps them.
    pane->setupConnectionWindowControllers();
    EXPECT_EQ(editors->editorForType(ConnectionTypeLocalForward), local);

    EXPECT_FALSE(pane->isDetailEditorActive());
    auto host = Window::make({0, 0, 700, 560});
    // Lending the view is what makes the editor the active one, even before a connection is
    // loaded. endEmbeddedPresentation() undoes it.
    local->embeddedEditorViewForHostWindow(host, [](EditorResponse) {});
    EXPECT_TRUE(pane->isDetailEditorActive());
    EXPECT_EQ(editors->connectionEditorController(), local);
    // The pane hands the editor its application settings at every load.
    local->initWithConnection(nullptr);
    // Compares pointers: the editor works on the owner's own settings object, not on a copy.
    EXPECT_EQ(local->appConfig, owner->config);
    // A value the pane sets (the tags field) goes into the lent editor's settings.
    editors->setEditorConfigValue("tags", foundation::Value(foundation::Array{foundation::Value("prod")}));
    ASSERT_TRUE(local->config.array("tags"));
    EXPECT_EQ(local->config.array("tags")->size(), 1u);
    local->endEmbeddedPresentation();
    EXPECT_FALSE(pane->isDetailEditorActive());
    editors->setEditorConfigValue("tags", foundation::Value("ignored"));  // no editor lent: nothing

    // A pane made without the factory keeps its stub.
    auto plain = QMSConnectionViewController::make();
    plain->view();
    EXPECT_TRUE(std::dynamic_pointer_cast<QMSNoConnectionEditing>(plain->editing));
}

// The hint depends on showPasswordDialog, so it is set to true first. Ticking the sheet's box and
// confirming must turn it off, both in the owner's settings and in the store.
TEST(ConnectionEditorsTest, TheIdentityHintOffersNotToAskAgain) {
    appkit_test::AppKitScope scope;
    // Keeps the sheet open, so the test can inspect it and click its controls itself.
    scope.responder->deferKind(ModalKind::Sheet);
    auto owner = std::make_shared<editortest::OwnerDouble>();
    owner->config->setConfigForKey("showPasswordDialog", true);
    auto pane = QMSConnectionViewController::make();
    pane->setPrefsController(owner);
    auto editor = QMSConnectionWindowController::make<QMSProxyWindowController>();
    editor->user = editortest::userInGroups({"users"});
    editor->connectionController = pane;
    auto host = Window::make({0, 0, 700, 560});
    host->setContentView(editor->embeddedEditorViewForHostWindow(host, [](EditorResponse) {}));
    editor->initWithConnection(nullptr);
    appkit_test::click(*editor->useCustomIDBox);
    auto sheet = editor->confirmSheet;
    ASSERT_TRUE(sheet);
    EXPECT_EQ(host->attachedSheet(), sheet->window());
    EXPECT_TRUE(sheet->cancelButton()->isHidden());
    ASSERT_TRUE(sheet->showAgainBox());
    EXPECT_FALSE(sheet->showAgainBox()->isHidden());
    appkit_test::click(*sheet->showAgainBox());
    appkit_test::click(*sheet->confirmButton());
    EXPECT_FALSE(owner->config->configForKey("showPasswordDialog").boolValue());
    // Stored at once.
    EXPECT_FALSE(QMSAppConfig().configForKey("showPasswordDialog").boolValue());
    // The first click turns the custom identity off, the second turns it on again. That second
    // click would bring the hint back if the setting were still true.
    appkit_test::click(*editor->useCustomIDBox);
    appkit_test::click(*editor->useCustomIDBox);
    EXPECT_EQ(host->attachedSheet(), nullptr);
    editor->endEmbeddedPresentation();
}

TEST(ConnectionEditorsTest, PickersWriteTheChosenFile) {
    appkit_test::AppKitScope scope;
    auto editor = QMSConnectionWindowController::make<QMSLocalForwardWindowController>();
    editor->user = editortest::userInGroups({"users"});
    auto host = Window::make({0, 0, 700, 560});
    host->setContentView(editor->embeddedEditorViewForHostWindow(host, [](EditorResponse) {}));
    editor->initWithConnection(nullptr);
    const std::string key = foundation::paths::home() + "/id_test";
    // The temporary stream closes at the end of the statement, so the key file is complete before
    // the panel returns its path.
    std::ofstream(key) << "key";
    scope.responder->answerPanels({key});
    std::vector<std::string> folders;
    // Only records the folder each panel starts in. Returning nullopt leaves the answer to the one
    // queued by answerPanels.
    scope.responder->onRequest = [&](const ModalRequest &r) -> std::optional<ModalAnswer> {
        if (r.panel) folders.push_back(r.panel->directoryURL());
        return std::nullopt;
    };
    appkit_test::click(*editor->useCustomIDBox);
    appkit_test::click(*editor->selectIDButton);
    // The choice arrives through the run loop, not within the click, so the test waits up to 10
    // seconds for the field to show it.
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return editor->sshIdentityField->stringValue() == key; }, 10));
    EXPECT_EQ(editor->config.string("sshIdentityFile"), key);
    EXPECT_TRUE(editor->sshIdentityField->isButtonHidden());
    // Comparing the whole list also proves that exactly one panel was opened so far.
    EXPECT_EQ(folders, std::vector<std::string>{foundation::paths::home() + "/.ssh"});

    // Cancel changes nothing.
    scope.responder->cancelPanels();
    appkit_test::click(*editor->selectIDButton);
    // A cancelled panel leaves no changed value to wait for, so the cleared delegate marks its
    // end. Without this wait the next check could pass while the panel was still open.
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return editor->delegate == nullptr; }, 10));
    EXPECT_EQ(editor->config.string("sshIdentityFile"), key);
    editor->endEmbeddedPresentation();
}

}  // namespace

// The connections pane on a real X display: "New Local Forward..." picked from the drawn add
// menu embeds the editor, the fields are typed and the drawn Add button stores the record.

#include <gtest/gtest.h>

#include "DisplayPaneFixture.h"

using namespace appkit;

namespace {

using ConnectionAddDisplayPeerTest = editortest::DisplayPaneFixture;

TEST_F(ConnectionAddDisplayPeerTest, ALocalForwardAddedWithRealInputIsStored) {
    // The toolbar's add button opens the add menu, which tracks inside the click: the keys pass
    // "New Host..." and choose "New Local Forward...".
    ASSERT_TRUE(pane->navigationAddButton);
    int menusShown = 0;
    auto menuObserver = foundation::NotificationCenter::defaultCenter().addObserver(
        MenuDidBeginTrackingNotification, nullptr, [&](const foundation::Notification &) { ++menusShown; });
    ASSERT_TRUE(clickAndTypeIntoMenu(*pane->navigationAddButton, "--delay 200 Down Down Return"));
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
}

}  // namespace

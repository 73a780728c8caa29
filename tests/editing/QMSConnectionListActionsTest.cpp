// The pane's list actions: duplicate naming, delete with its question, the container that goes
// with its last item and the SOCKS refusal, the double click, and failed writes that must be
// reported.

#include <unistd.h>

#include <fstream>

#include "PaneFixture.h"

#include "model/QMSKeychain.h"
#include "model/QMSLog.h"
#include "model/QMSSSHConfig.h"
#include "platform/foundation/UserDefaults.h"
#include "proxyconfig/QMSProxyConfiguration.h"

using namespace appkit;
using foundation::Array;
using foundation::Dictionary;
using foundation::Value;

namespace {

bool fileExists(const std::string &path) { return ::access(path.c_str(), F_OK) == 0; }

class ListActionsTest : public editortest::PaneFixture {
public:
    void TearDown() override {
        foundation::UserDefaults suite(QMSProxyAppGroupIdentifier);
        suite.remove(QMSProxyConfigurationKey);
        (void)suite.synchronize();
        editortest::PaneFixture::TearDown();
    }
    // Writes a proxy settings document whose server "p1" comes from uuid; usedByRule: a rule
    // sends traffic to it.
    void writeProxyDocument(const std::string &uuid, bool usedByRule) {
        Dictionary proxy{{"id", "p1"}, {"name", "tunnel"}, {"sourceUUID", uuid}};
        Array rules;
        if (usedByRule) rules.emplace_back(Dictionary{{"id", "r1"}, {"proxyID", "p1"}});
        foundation::UserDefaults suite(QMSProxyAppGroupIdentifier);
        suite.set(QMSProxyConfigurationKey, Value(Dictionary{{"proxies", Array{Value(proxy)}}, {"rules", rules}}));
        ASSERT_TRUE(suite.synchronize().ok());
    }
    // Deletes item through the question, answered with the confirm button.
    void deleteConfirmed(const QMSConnection::Pointer &item) {
        pane->selectConnection(item);
        pane->minusClicked(nullptr);
        auto sheet = confirmSheet();
        ASSERT_TRUE(sheet);
        appkit_test::click(*sheet->confirmButton());
    }
    // A double click on item's row in its section list.
    void doubleClick(const QMSConnection::Pointer &item) {
        auto outline = pane->outlineViewForConnection(item);
        ASSERT_TRUE(outline);
        int row = outline->rowForItem(item);
        ASSERT_GE(row, 0);
        outline->selectRowIndexes({row});
        editors->doubleClickRow(outline.get());
    }
};

TEST_F(ListActionsTest, DuplicateNamesCountOnlyTheSameType) {
    struct Case {
        std::vector<std::string> existing;  // local forwards besides "web"
        std::vector<std::string> otherType; // remote forwards
        std::string expected;
    };
    for (const auto &c : {Case{{"web Copy", "web Copy 2"}, {}, "web Copy 3"}, Case{{"web Copy 2"}, {}, "web Copy"},
                          Case{{}, {"web Copy"}, "web Copy"}}) {
        SCOPED_TRACE(c.expected);
        for (auto &child : root->children()) root->removeConnection(child);
        auto web = add("web", ConnectionTypeLocalForward, Dictionary{{"remoteHost", "intranet"}});
        for (auto &name : c.existing) add(name, ConnectionTypeLocalForward);
        for (auto &name : c.otherType) add(name, ConnectionTypeRemoteForward);
        EXPECT_EQ(editors->duplicateNameForConnection(web), c.expected);
    }
    auto web = root->getConnectionByName("web", ConnectionTypeLocalForward);
    pane->selectConnection(web);
    pane->duplicateConnection(nullptr);
    auto copy = root->getConnectionByName("web Copy", ConnectionTypeLocalForward);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->connectionConfig().string("remoteHost"), "intranet");
    EXPECT_NE(copy->connectionConfig().string("UUID"), web->connectionConfig().string("UUID"));
    EXPECT_EQ(pane->selectedConnection, copy);
    EXPECT_EQ(toastText(), "") << "a stored copy gets no toast";
}

TEST_F(ListActionsTest, ADuplicateThatCannotBeWrittenSaysSoAndStaysInTheList) {
    auto web = add("web", ConnectionTypeLocalForward);
    pane->selectConnection(web);
    makeSavingFail();
    pane->duplicateConnection(nullptr);
    EXPECT_TRUE(root->getConnectionByName("web Copy", ConnectionTypeLocalForward));
    EXPECT_EQ(toastText(), "Could not save settings.");
}

TEST_F(ListActionsTest, DeletingTheLastItemRemovesItsContainerUnlessItIsKept) {
    // The last local forward: its section container goes too.
    auto web = add("web", ConnectionTypeLocalForward);
    pane->selectConnection(web);
    pane->minusClicked(nullptr);
    auto sheet = confirmSheet();
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->confirmationTextField()->stringValue(), "Are you sure you want to delete the local forward named \"web\"?");
    appkit_test::click(*sheet->confirmButton());
    EXPECT_FALSE(root->getConnectionByName("web", ConnectionTypeLocalForward));
    EXPECT_FALSE(root->indexForConnectionTypeContainer(ConnectionTypeLocalForward));
    EXPECT_EQ(pane->selectedConnection, nullptr);
    EXPECT_FALSE(pane->minusButton->isEnabled());
    EXPECT_TRUE(storedNamesOfType(ConnectionTypeLocalForward).empty());

    // The last host preset: the hosts section stays.
    auto host = add("jump", ConnectionTypeHost);
    deleteConfirmed(host);
    EXPECT_TRUE(root->indexForConnectionTypeContainer(ConnectionTypeHost));

    // A section with a user folder stays, even when empty.
    auto remote = add("r", ConnectionTypeRemoteForward);
    root->getContainerForConnectionType(ConnectionTypeRemoteForward)
        ->setConfigForKey("folderLayoutV1", Value(Array{Value(Dictionary{{"kind", "folder"}, {"id", "F1"}, {"name", "Work"}, {"children", Array{}}})}));
    deleteConfirmed(remote);
    EXPECT_TRUE(root->indexForConnectionTypeContainer(ConnectionTypeRemoteForward));

    // Cancel keeps the item.
    auto socks = add("s", ConnectionTypeSOCKSProxy);
    pane->selectConnection(socks);
    pane->minusClicked(nullptr);
    appkit_test::click(*confirmSheet()->cancelButton());
    EXPECT_TRUE(root->getConnectionByName("s", ConnectionTypeSOCKSProxy));
}

TEST_F(ListActionsTest, ADeleteThatCannotBeWrittenSaysSoAndKeepsWhatTheFileStillNeeds) {
    auto web = add("web", ConnectionTypeLocalForward, Dictionary{{"UUID", "WEB-1"}});
    auto other = add("other", ConnectionTypeLocalForward, Dictionary{{"UUID", "OTHER-1"}});
    ASSERT_TRUE(root->saveConnections());
    QMSKeychain::setConnectionPassword("web-secret", "WEB-1", ConnectionSecretKind::ssh);
    QMSKeychain::setConnectionPassword("other-secret", "OTHER-1", ConnectionSecretKind::ssh);
    makeSavingFail();
    deleteConfirmed(web);
    EXPECT_FALSE(root->getConnectionByName("web", ConnectionTypeLocalForward));
    EXPECT_EQ(toastText(), "Could not save settings.");
    // The file still lists it: its password stays for the next launch.
    restoreSaving();
    EXPECT_EQ(storedNamesOfType(ConnectionTypeLocalForward), (std::vector<std::string>{"other", "web"}));
    EXPECT_EQ(QMSKeychain::connectionPasswordForUUID("WEB-1", ConnectionSecretKind::ssh).value_or(""), "web-secret");
    EXPECT_TRUE(fileExists(QMSSSHConfigFilePath("WEB-1")));
    // A delete that is written takes the password with it, and so does the earlier one the same
    // write makes true: the file written without "other" lacks "web" as well.
    deleteConfirmed(other);
    EXPECT_EQ(storedNamesOfType(ConnectionTypeLocalForward), std::vector<std::string>{});
    EXPECT_FALSE(QMSKeychain::connectionPasswordForUUID("OTHER-1", ConnectionSecretKind::ssh).value_or("").size());
    EXPECT_FALSE(QMSKeychain::connectionPasswordForUUID("WEB-1", ConnectionSecretKind::ssh).has_value());
    EXPECT_FALSE(fileExists(QMSSSHConfigFilePath("WEB-1")));
    EXPECT_EQ(root->pendingStoredItemRemovalCount(), 0u);
}

// A removal kept after a failed write waits for a write that still calls for it: a record that
// is back in the tree (a reload of the old file) keeps everything, an emptied password typed
// again keeps the new one.
TEST_F(ListActionsTest, KeptRemovalsOnlyHappenWhenTheWrittenTreeStillCallsForThem) {
    auto web = add("web", ConnectionTypeLocalForward, Dictionary{{"UUID", "WEB-2"}});
    ASSERT_TRUE(root->saveConnections());
    QMSKeychain::setConnectionPassword("web-secret", "WEB-2", ConnectionSecretKind::ssh);
    makeSavingFail();
    deleteConfirmed(web);
    restoreSaving();
    ASSERT_EQ(root->pendingStoredItemRemovalCount(), 1u);
    // The old file, read again, lists it: its items stay and the removal is dropped.
    ASSERT_TRUE(root->reloadConnections());
    EXPECT_EQ(root->pendingStoredItemRemovalCount(), 0u);
    ASSERT_TRUE(root->getConnectionByName("web", ConnectionTypeLocalForward));
    EXPECT_EQ(QMSKeychain::connectionPasswordForUUID("WEB-2", ConnectionSecretKind::ssh).value_or(""), "web-secret");
    EXPECT_TRUE(fileExists(QMSSSHConfigFilePath("WEB-2")));

    // A password emptied in a save that fails, then typed again: the next save keeps the new one.
    auto emptied = root->getConnectionByName("web", ConnectionTypeLocalForward)->connectionConfig();
    emptied.set("sshPassword", "");
    makeSavingFail();
    editors->finishAddEditConnection(1, ConnectionTypeLocalForward, "web", emptied);
    EXPECT_FALSE(pane->lastConnectionWriteSucceeded);
    restoreSaving();
    EXPECT_EQ(QMSKeychain::connectionPasswordForUUID("WEB-2", ConnectionSecretKind::ssh).value_or(""), "web-secret");
    emptied.set("sshPassword", "typed-again");
    ASSERT_TRUE(editors->finishAddEditConnection(1, ConnectionTypeLocalForward, "web", emptied));
    ASSERT_TRUE(pane->lastConnectionWriteSucceeded);
    EXPECT_EQ(QMSKeychain::connectionPasswordForUUID("WEB-2", ConnectionSecretKind::ssh).value_or(""), "typed-again");
    EXPECT_EQ(root->pendingStoredItemRemovalCount(), 0u);
}

// Turning host-key checking off drops the known hosts of the old mode, but only with a file
// that says so.
TEST_F(ListActionsTest, AHostKeyModeChangeThatCannotBeWrittenKeepsTheKnownHostsUntilAWriteDoes) {
    auto web = add("web", ConnectionTypeLocalForward, Dictionary{{"UUID", "WEB-3"}, {"strictHostKeys", true}});
    ASSERT_TRUE(root->saveConnections());
    const std::string knownHosts = QMSKnownHostsFilePath("WEB-3");
    std::ofstream(knownHosts) << "web-3 ssh-ed25519 AAAA\n";
    ASSERT_TRUE(fileExists(knownHosts));
    auto relaxed = web->connectionConfig();
    relaxed.set("strictHostKeys", false);
    makeSavingFail();
    editors->finishAddEditConnection(1, ConnectionTypeLocalForward, "web", relaxed);
    EXPECT_FALSE(pane->lastConnectionWriteSucceeded);
    restoreSaving();
    EXPECT_TRUE(fileExists(knownHosts)) << "the file on disk still asks for strict checking";
    ASSERT_TRUE(root->saveConnections());
    EXPECT_FALSE(fileExists(knownHosts));
}

TEST_F(ListActionsTest, ASOCKSProxyThatARuleUsesIsRefusedBeforeAndAfterTheQuestion) {
    auto socks = add("tunnel", ConnectionTypeSOCKSProxy, Dictionary{{"UUID", "SOCKS-1"}});
    const std::string refusal = "Remove rules that use this server first.";
    writeProxyDocument("SOCKS-1", true);
    EXPECT_EQ(editors->deletionBlockReasonForSOCKSConnection(socks), refusal);
    pane->selectConnection(socks);
    pane->minusClicked(nullptr);
    EXPECT_EQ(confirmSheet(), nullptr) << "refused before the question";
    EXPECT_EQ(toastText(), refusal);

    // A rule that appears while the question is up refuses after it.
    clearToast();
    writeProxyDocument("SOCKS-1", false);
    EXPECT_FALSE(editors->deletionBlockReasonForSOCKSConnection(socks));
    pane->minusClicked(nullptr);
    ASSERT_TRUE(confirmSheet());
    writeProxyDocument("SOCKS-1", true);
    appkit_test::click(*confirmSheet()->confirmButton());
    EXPECT_TRUE(root->getConnectionByName("tunnel", ConnectionTypeSOCKSProxy));
    EXPECT_EQ(toastText(), refusal);

    // Another server's source, or a local forward, is never refused.
    writeProxyDocument("OTHER", true);
    EXPECT_FALSE(editors->deletionBlockReasonForSOCKSConnection(socks));
    EXPECT_FALSE(editors->deletionBlockReasonForSOCKSConnection(add("web", ConnectionTypeLocalForward, Dictionary{{"UUID", "SOCKS-1"}})));
}

TEST_F(ListActionsTest, DoubleClickConnectsIdleForwardsOpensHostConsolesAndBeepsForInvalidItems) {
    auto idle = add("idle", ConnectionTypeLocalForward);
    auto connected = add("connected", ConnectionTypeLocalForward);
    connected->setStatus(ConnectionStatusConnected);
    auto host = add("jump", ConnectionTypeHost);
    auto invalid = add("broken", ConnectionTypeRemoteForward);
    invalid->setStatus(ConnectionStatusIdle | ConnectionStatusInvalid);

    doubleClick(idle);
    ASSERT_EQ(pane->toggled.size(), 1u);
    EXPECT_EQ(pane->toggled[0], idle);

    doubleClick(connected);
    EXPECT_EQ(pane->selectedConnection, connected);
    EXPECT_EQ(pane->toggled.size(), 1u) << "a connected forward is only selected";

    doubleClick(host);
    ASSERT_EQ(consoles->opened.size(), 1u);
    EXPECT_EQ(consoles->opened[0].first, host);
    EXPECT_TRUE(consoles->opened[0].second);

    const int beeps = Application::shared().beepCount();
    doubleClick(invalid);
    EXPECT_EQ(Application::shared().beepCount(), beeps + 1);
    EXPECT_EQ(pane->toggled.size(), 1u);
}

TEST_F(ListActionsTest, DoubleClickWhileEditingAsksBeforeLeavingTheEditor) {
    auto a = add("a", ConnectionTypeLocalForward);
    auto b = add("b", ConnectionTypeLocalForward);
    pane->selectConnection(a);
    pane->editSelectedConnection(nullptr);
    ASSERT_TRUE(pane->isDetailEditorActive());
    auto editor = std::dynamic_pointer_cast<QMSConnectionWindowController>(pane->activeEditorController);
    ASSERT_TRUE(editor);
    ASSERT_TRUE(appkit_test::typeText(*editor->remoteHostField, "db.internal"));
    doubleClick(b);
    EXPECT_TRUE(pane->switchConfirmationVisible);
    EXPECT_TRUE(pane->toggled.empty());
}

// Ctrl+D, which the connection's context menu shows beside Duplicate, duplicates the connection
// a click selected in the list, whether the keyboard is on the list or nowhere (as after the
// click went to the details), also when the details list the connection's log lines with the
// newest selected: the copy is listed, selected and written.
TEST_F(ListActionsTest, CtrlDDuplicatesTheConnectionSelectedInTheList) {
    auto web = add("web", ConnectionTypeLocalForward, Dictionary{{"remoteHost", "intranet"}});
    add("db", ConnectionTypeLocalForward);
    pane->setIndependentGroup(ConnectionTypeLocalForward, true);
    window->layoutIfNeeded();
    const auto clickRowOf = [&](const QMSConnection::Pointer &item) {
        auto outline = pane->outlineViewForConnection(item);
        ASSERT_TRUE(outline);
        const Rect row = outline->rectOfRow(outline->rowForItem(item));
        appkit_test::clickAt(window, outline->convertPointTo({row.midX(), row.midY()}, nullptr));
        ASSERT_EQ(pane->selectedConnection, item);
    };
    struct Case {
        const char *keyboard;
        bool onList;
        bool logged;  // a line about the connection is logged before the click
        const char *copy;
    };
    for (const Case &c : {Case{"nowhere", false, false, "web Copy"}, Case{"nowhere, its log lines listed", false, true, "web Copy 2"},
                          Case{"on the list, its log lines listed", true, true, "web Copy 3"}}) {
        SCOPED_TRACE(c.keyboard);
        if (c.logged) QMS_LOG_WARN("%@ event=ssh_hop_failed", web->logContext());
        clickRowOf(web);
        if (c.logged) {
            ASSERT_TRUE(foundation::RunLoop::main().runUntil(
                [&] {
                    auto logs = pane->detailLogTableView.lock();
                    return logs && logs->selectedRow() >= 0;
                },
                10));
        }
        if (c.onList) ASSERT_TRUE(window->makeFirstResponder(pane->outlineViewForConnection(web)));
        else window->makeFirstResponder(nullptr);
        appkit_test::pressKey("d", Modifier::Command, window);
        auto copy = root->getConnectionByName(c.copy, ConnectionTypeLocalForward);
        ASSERT_TRUE(copy);
        EXPECT_EQ(copy->connectionConfig().string("remoteHost"), "intranet");
        EXPECT_EQ(pane->selectedConnection, copy);
        const auto stored = storedNamesOfType(ConnectionTypeLocalForward);
        EXPECT_NE(std::find(stored.begin(), stored.end(), c.copy), stored.end());
    }
    EXPECT_EQ(namesOfType(ConnectionTypeLocalForward).size(), 5u) << "one copy per key press";
}

TEST_F(ListActionsTest, ContextActionsActOnTheRowsItem) {
    auto web = add("web", ConnectionTypeLocalForward);
    auto item = MenuItem::make("Duplicate");
    item->setRepresentedObject(web);
    editors->contextDuplicateConnection(item.get());
    EXPECT_TRUE(root->getConnectionByName("web Copy", ConnectionTypeLocalForward));

    item->setRepresentedObject(web);
    editors->contextEditConnection(item.get());
    EXPECT_EQ(pane->activeEditorController, editors->editorForType(ConnectionTypeLocalForward));
    // No other context action while the editor is open.
    editors->contextDeleteConnection(item.get());
    EXPECT_EQ(confirmSheet(), nullptr);
    editors->cancelActiveEditor();

    editors->contextDeleteConnection(item.get());
    ASSERT_TRUE(confirmSheet());
    EXPECT_EQ(pane->selectedConnection, web);
}

}  // namespace

// The inline host editor: its form in the detail pane, the checks before anything is stored,
// Add/Apply through the one store road, Save in place, Cancel, and the keychain for the password.

#include <fstream>

#include "HostEditorFixture.h"
#include "platform/appkit/WindowRenderer.h"
#include "support/FileContents.h"
#include "support/GoldenImage.h"

using namespace appkit;
using foundation::Dictionary;
using foundation::Value;

namespace {

using HostEditorTest = editortest::HostEditorFixture;

// The padding in the typed values is deliberate. Name, address, port and user must come back
// trimmed, so " 2222 " is stored as "2222", while password and notes must keep their spaces and
// line ends. Trimming is therefore a per-field rule and can't be moved to one pass over the whole
// form.
TEST_F(HostEditorTest, NewHostFromTheAddMenuStoresTrimmedValuesAndKeepsThePasswordInTheKeychain) {
    auto item = pane->addButton->itemMenu()->findItem("New Host...");
    ASSERT_TRUE(item);
    ASSERT_TRUE(item->performAction());
    ASSERT_TRUE(pane->hostEditorActive);
    EXPECT_TRUE(pane->isDetailEditorActive());
    // The add button is locked for as long as the form is open and must be released on closing.
    // The matching check after Add catches a close path that forgets it.
    EXPECT_FALSE(pane->addButton->isEnabled());
    EXPECT_EQ(titleText(), "New Host");
    EXPECT_TRUE(button("Add"));
    EXPECT_TRUE(button("Save")->isHidden()) << "a new host has no Save";
    EXPECT_TRUE(button("Test Connection")->isHidden());
    EXPECT_EQ(field(pane->hostPortField)->stringValue(), "22");
    EXPECT_EQ(field(pane->hostTrustStatusLabel)->stringValue(), "Not trusted yet");
    EXPECT_FALSE(pane->hostTrustResetButton.lock()->isEnabled());
    // The name field takes the focus on the next turn.
    foundation::RunLoop::main().runUntil([&] { return focused() == pane->hostNameField.lock(); }, 5);
    // The wait above also returns when its five seconds run out and its result is dropped, so this
    // line is what reports a focus that never arrived.
    EXPECT_EQ(focused(), pane->hostNameField.lock());

    // The password field offers no completion and takes one-time codes.
    EXPECT_EQ(field(pane->hostPasswordField)->contentType(), "oneTimeCode");
    EXPECT_FALSE(field(pane->hostPasswordField)->isAutomaticTextCompletionEnabled());
    // The order is name, address, port, user. The trailing newline on the address stands for
    // pasted text and has to be trimmed like a space.
    fill({" Build box ", " 127.0.0.1\n", " 2222 ", " dev "});
    field(pane->hostPasswordField)->setStringValue(" s3cret-pw ");
    pane->hostNotesView.lock()->setString("  rack 4\n");
    button("Add")->performClick();

    EXPECT_FALSE(pane->hostEditorActive);
    EXPECT_TRUE(pane->addButton->isEnabled());
    EXPECT_EQ(toastText(), "") << "a new host stored gets no toast";
    ASSERT_EQ(storedNamesOfType(ConnectionTypeHost), std::vector<std::string>{"Build box"});
    auto host = root->getConnectionByName("Build box", ConnectionTypeHost);
    ASSERT_TRUE(host);
    EXPECT_EQ(pane->selectedConnection, host);
    auto settings = host->connectionConfig();
    EXPECT_EQ(settings.string("sshServer"), "127.0.0.1");
    // The port is read through a text helper because hosts in this suite hold it both as a string
    // and as an integer. A plain string read would tie the check to one of the two.
    EXPECT_EQ(QMSHostValueText(settings, "sshPort"), "2222");
    EXPECT_EQ(settings.string("sshUsername"), "dev");
    EXPECT_EQ(settings.string("notes"), "  rack 4\n") << "notes are stored as typed";
    EXPECT_EQ(host->configForKey("sshPassword").stringValue(), " s3cret-pw ") << "the password is stored as typed";
    // The search text leaves out the surrounding spaces, so it would find the password in the file
    // whether it was written as typed or trimmed.
    EXPECT_EQ(testsupport::readFile(QMSConnections::connectionsFilePath()).find("s3cret-pw"), std::string::npos) << "the password stays out of the connections file";
}

TEST_F(HostEditorTest, FormChecksRefuseBadValuesAtTheirFieldAndStoreNothing) {
    // This host exists for the duplicate-name row at the end of the table. It is known to the name
    // check, yet the stored names are still expected to be empty in each round, so add() alone
    // puts nothing where storedNamesOfType looks.
    add("Other", ConnectionTypeHost, Dictionary{{"sshServer", "10.0.0.1"}, {"sshUsername", "x"}});
    struct Case {
        std::vector<std::string> values;  // name, address, port, user
        std::string message;
        // A pointer to member is kept instead of a field because each round opens a new form. It
        // is applied to the pane after opening, and so gives the field that is on screen at that
        // moment.
        std::weak_ptr<TextField> QMSConnectionViewController::*focus;
    };
    const std::string required = "Name, IP / domain, and user are required.";
    const std::string badAddress = "Enter a valid IP address or domain name.";
    const std::string badPort = "Enter a port from 1 to 65535.";
    // Each row spoils one value and leaves the other three valid, which ties the message and the
    // focus to that field. Blanks count as empty, so " " gives the "required" text and not the
    // address text. For the port, 0 and 65536 lie just outside the range, and "022" is refused for
    // its leading zero although it would read as 22.
    const std::vector<Case> cases = {
        {{"", "h.example", "22", "u"}, required, &QMSConnectionViewController::hostNameField},
        {{"n", " ", "22", "u"}, required, &QMSConnectionViewController::hostAddressField},
        {{"n", "-a", "22", "u"}, badAddress, &QMSConnectionViewController::hostAddressField},
        {{"n", "a_b", "22", "u"}, badAddress, &QMSConnectionViewController::hostAddressField},
        {{"n", "a b", "22", "u"}, badAddress, &QMSConnectionViewController::hostAddressField},
        {{"n", "h.example", "0", "u"}, badPort, &QMSConnectionViewController::hostPortField},
        {{"n", "h.example", "022", "u"}, badPort, &QMSConnectionViewController::hostPortField},
        {{"n", "h.example", "65536", "u"}, badPort, &QMSConnectionViewController::hostPortField},
        {{"n", "h.example", "22", "  "}, required, &QMSConnectionViewController::hostUserField},
        {{"Other", "h.example", "22", "u"}, "A host with this name already exists.", &QMSConnectionViewController::hostNameField},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.values[0] + "|" + c.values[1] + "|" + c.values[2] + "|" + c.values[3]);
        editors->addHost(nullptr);
        ASSERT_TRUE(pane->hostEditorActive);
        fill(c.values);
        // Neighbouring rows expect the same message, so a toast left from the round before would
        // let a round pass that showed none.
        clearToast();
        button("Add")->performClick();
        EXPECT_TRUE(pane->hostEditorActive) << "the form stays as typed";
        auto error = field(pane->hostEditorErrorLabel);
        EXPECT_EQ(error->stringValue(), c.message);
        EXPECT_FALSE(error->isHidden());
        EXPECT_EQ(toastText(), c.message);
        // The member pointer yields a weak pointer, which is locked here to compare the field
        // itself with the focused view. Comparing texts could confuse two fields with equal
        // content.
        EXPECT_EQ(focused(), (pane.get()->*c.focus).lock());
        EXPECT_EQ(storedNamesOfType(ConnectionTypeHost), std::vector<std::string>{});
        // Closing the form gives the next row an empty one and keeps this row's bad value out of
        // it.
        editors->cancelHostEditor(nullptr);
    }
    // An identity that is switched on needs a file.
    editors->addHost(nullptr);
    // All four text values are valid here, so the check gets as far as the identity. The box is
    // then switched on and its path left empty.
    fill({"n", "h.example", "22", "u"});
    pane->hostUseIdentityCheckbox.lock()->performClick();
    button("Add")->performClick();
    EXPECT_EQ(field(pane->hostEditorErrorLabel)->stringValue(), "Select an identity file.");
}

TEST_F(HostEditorTest, ApplyKeepsOwnNameAndOtherKeysAndAFailedWriteClosesWithTheErrorToast) {
    // The form has no control for includeInMenu or UUID. Apply must therefore start from the
    // host's existing settings and lay the form's values over them; building the settings from the
    // form alone would drop both keys.
    auto host = add("Box", ConnectionTypeHost,
                    Dictionary{{"sshServer", "10.0.0.1"}, {"sshUsername", "x"}, {"includeInMenu", 1}, {"UUID", "AAAA-1"}});
    pane->selectConnection(host);
    editors->editConnection(host);
    ASSERT_TRUE(pane->hostEditorActive);
    EXPECT_EQ(titleText(), "Edit Host");
    EXPECT_FALSE(button("Save")->isHidden());
    // The name stays "Box" on purpose: the duplicate check has to leave out the host being edited,
    // or no host could be applied without renaming it.
    fill({"Box", "10.0.0.2", "22", "x"});
    button("Apply")->performClick();
    EXPECT_FALSE(pane->hostEditorActive);
    EXPECT_EQ(toastText(), "Applied successfully");
    // The host is looked up again by name rather than read through the old pointer, so the checks
    // look at what the store holds now, even if it put a new object in place of the old one.
    auto stored = root->getConnectionByName("Box", ConnectionTypeHost);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->connectionConfig().string("sshServer"), "10.0.0.2");
    EXPECT_EQ(stored->connectionConfig().integer("includeInMenu"), 1) << "keys the form does not show pass through";
    EXPECT_EQ(stored->connectionConfig().string("UUID"), "AAAA-1");

    clearToast();
    editors->editConnection(stored);
    fill({"Box 2", "10.0.0.3", "22", "x"});
    // Saving is broken after the form is filled and just before Apply, so the failure can come
    // from this one write. The editor still closes, unlike the case of a host that is gone, where
    // it stays open with the input.
    makeSavingFail();
    button("Apply")->performClick();
    EXPECT_FALSE(pane->hostEditorActive) << "Apply closes whatever the store gave";
    EXPECT_EQ(toastText(), "Could not save settings.");
}

TEST_F(HostEditorTest, ApplyOnAHostThatIsGoneKeepsTheEditorAndTheInput) {
    auto host = add("Box", ConnectionTypeHost, Dictionary{{"sshServer", "10.0.0.1"}, {"sshUsername", "x"}});
    editors->editConnection(host);
    fill({"Box", "10.0.0.9", "22", "x"});
    // The host disappears while its form is open. Apply then has nothing to replace, and must
    // report failure instead of falling back to adding the values as a new host.
    root->removeConnection(host);
    button("Apply")->performClick();
    EXPECT_TRUE(pane->hostEditorActive);
    EXPECT_EQ(toastText(), "Could not save settings.");
    EXPECT_EQ(pane->hostAddressField.lock()->stringValue(), "10.0.0.9");
    EXPECT_FALSE(root->getConnectionByName("Box", ConnectionTypeHost)) << "nothing new is added in its place";
}

TEST_F(HostEditorTest, SaveStaysOpenOnTheStoredHostAndCancelLeavesItAsItWas) {
    auto host = add("Box", ConnectionTypeHost, Dictionary{{"sshServer", "10.0.0.1"}, {"sshUsername", "x"}});
    pane->selectConnection(host);
    editors->editConnection(host);
    fill({" Box renamed ", "10.0.0.1", "22", "x"});
    // The box is switched on so that the path can be entered and then off again, which disables
    // the field but must not clear it. The path and the switch are stored separately, so the user
    // can turn the identity back on later without choosing the file again.
    pane->hostUseIdentityCheckbox.lock()->performClick();
    field(pane->hostIdentityField)->setStringValue("/tmp/id_test");
    pane->hostUseIdentityCheckbox.lock()->performClick();
    EXPECT_FALSE(field(pane->hostIdentityField)->isEnabled());
    button("Save")->performClick();
    EXPECT_TRUE(pane->hostEditorActive);
    EXPECT_EQ(toastText(), "Saved successfully");
    auto stored = root->getConnectionByName("Box renamed", ConnectionTypeHost);
    ASSERT_TRUE(stored);
    // After a rename the editor must follow the stored host. If it still held the old one, the
    // next Save or Apply would look for a host that is no longer there under that name.
    EXPECT_EQ(pane->editingHost.lock(), stored);
    EXPECT_EQ(pane->selectedConnection, stored);
    EXPECT_EQ(field(pane->hostNameField)->stringValue(), "Box renamed");
    EXPECT_EQ(stored->connectionConfig().string("sshIdentityFile"), "/tmp/id_test") << "an unchecked identity keeps its path";
    // The default of 7 tells a stored 0 from a missing key. With the usual default of 0 both would
    // look alike.
    EXPECT_EQ(stored->connectionConfig().integer("useCustomIdentity", 7), 0);
    EXPECT_EQ(storedNamesOfType(ConnectionTypeHost), std::vector<std::string>{"Box renamed"});

    // These edits come after a Save, so Cancel has to fall back to the saved state: the name stays
    // "Box renamed" and does not return to "Box".
    fill({"Changed", "10.9.9.9", "22", "x"});
    button("Cancel")->performClick();
    EXPECT_FALSE(pane->hostEditorActive);
    EXPECT_EQ(stored->connectionConfig().string("sshServer"), "10.0.0.1");
    EXPECT_EQ(storedNamesOfType(ConnectionTypeHost), std::vector<std::string>{"Box renamed"});
    EXPECT_EQ(pane->detailConnection.lock(), stored) << "the details show again";
}

// The footer buttons take the common width at least and widen to a longer title ("Cancel" is
// already wider than that width in English; translations more so), side by side in the footer.
TEST_F(HostEditorTest, TheFooterButtonsAreWideEnoughForTheirTitles) {
    auto host = add("Box", ConnectionTypeHost, Dictionary{{"sshServer", "10.0.0.1"}, {"sshUsername", "x"}});
    pane->selectConnection(host);
    editors->editConnection(host);
    // Frames are read below, so a layout pass has to run first; until then they need not reflect
    // the titles.
    window->layoutIfNeeded();
    auto cancel = button("Cancel"), save = button("Save"), apply = button("Apply");
    ASSERT_TRUE(cancel && save && apply);
    for (const auto &b : {cancel, save, apply}) {
        // The half point allows for rounding of frames to pixels and is too small to hide a title
        // that is really cut off.
        EXPECT_LE(b->intrinsicContentSize().width, b->frame().width() + 0.5) << "\"" << b->title() << "\" is wider than its button";
        EXPECT_GE(b->frame().width(), 64);
    }
    // Left to right the order is Cancel, Save, Apply. Edges may touch, since the comparison allows
    // equality, but may not overlap, and the last button has to end inside the footer.
    EXPECT_LE(cancel->frame().maxX(), save->frame().minX());
    EXPECT_LE(save->frame().maxX(), apply->frame().minX());
    EXPECT_LE(apply->frame().maxX(), apply->superview()->bounds().maxX());
}

TEST_F(HostEditorTest, ATestOfBadValuesStartsNothingAndNamesTheProblem) {
    auto host = add("Box", ConnectionTypeHost, Dictionary{{"sshServer", "10.0.0.1"}, {"sshUsername", "x"}});
    pane->selectConnection(host);
    editors->editConnection(host);
    fill({"Box", "10.0.0.1", "0", "x"});
    button("Test Connection")->performClick();
    // No transport object means the check ran before any connection was set up. The test button
    // thus applies the same port rule and message as Add, and also moves the focus to the field.
    EXPECT_EQ(pane->hostTestTransport, nullptr);
    EXPECT_EQ(field(pane->hostEditorErrorLabel)->stringValue(), "Enter a port from 1 to 65535.");
    EXPECT_EQ(focused(), field(pane->hostPortField));
    editors->cancelHostEditor(nullptr);

    // From the list, a stored host with a bad address only toasts.
    auto broken = add("Broken", ConnectionTypeHost, Dictionary{{"sshServer", "-a"}, {"sshUsername", "x"}});
    clearToast();
    auto item = MenuItem::make("Test Connection");
    // The list's menu command has no form to read from; it takes the host from the represented
    // object of the item that sent it.
    item->setRepresentedObject(broken);
    editors->contextTestHostConnection(item.get());
    EXPECT_EQ(pane->hostTestTransport, nullptr);
    EXPECT_EQ(toastText(), "Enter a valid IP address or domain name.");
}

TEST_F(HostEditorTest, TheIdentityChooserOpensInTheSSHFolderAndFillsTheFieldOnlyWhenConfirmed) {
    editors->addHost(nullptr);
    pane->hostUseIdentityCheckbox.lock()->performClick();
    std::vector<std::string> folders;
    // The hook records the start folder of each file panel. Returning no answer leaves the reply
    // to the answers queued with answerPanels or cancelPanels.
    scope.responder->onRequest = [&](const ModalRequest &r) -> std::optional<ModalAnswer> {
        if (r.panel) folders.push_back(r.panel->directoryURL());
        return std::nullopt;
    };
    const std::string key = foundation::paths::home() + "/id_host";
    std::ofstream(key) << "key";
    scope.responder->answerPanels({key});
    button("Choose...")->performClick();
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return field(pane->hostIdentityField)->stringValue() == key; }, 10));
    EXPECT_EQ(folders, std::vector<std::string>{foundation::paths::home() + "/.ssh"});

    scope.responder->cancelPanels();
    button("Choose...")->performClick();
    // A cancelled chooser leaves the field alone, so there is no change in it to wait for. The
    // wait is for the second request to be recorded and the sheet to be gone; checking earlier
    // would pass before the cancel had been handled.
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return folders.size() == 2 && !window->attachedSheet(); }, 10));
    EXPECT_EQ(field(pane->hostIdentityField)->stringValue(), key) << "a cancelled chooser keeps the file";
}

TEST_F(HostEditorTest, OpensOnlyWhenNoOtherEditorOccupiesTheDetailPane) {
    editors->addLocalForward(nullptr);
    ASSERT_TRUE(pane->activeEditorController);
    editors->addHost(nullptr);
    EXPECT_FALSE(pane->hostEditorActive);
    editors->cancelActiveEditor();

    // A draft (the language refresh) shows its values, including a typed password.
    auto host = add("Box", ConnectionTypeHost, Dictionary{{"sshServer", "10.0.0.1"}, {"sshUsername", "x"}});
    editors->editConnection(host);
    fill({"Box", "typed.example", "22", "x"});
    field(pane->hostPasswordField)->setStringValue("typed");
    auto draft = editors->currentHostEditorValues();
    editors->endHostEditor();
    editors->presentHostEditorForHost(host, draft, std::string("Something went wrong."));
    EXPECT_EQ(field(pane->hostAddressField)->stringValue(), "typed.example");
    EXPECT_EQ(field(pane->hostPasswordField)->stringValue(), "typed");
    EXPECT_EQ(field(pane->hostEditorErrorLabel)->stringValue(), "Something went wrong.");
    EXPECT_FALSE(field(pane->hostEditorErrorLabel)->isHidden());
    EXPECT_EQ(titleText(), "Edit Host");
}

TEST_F(HostEditorTest, TheEditorOfAnExistingHostLooksAsBefore) {
    // The visible values are part of the reference picture, so changing one of them means making
    // host-editor.png anew.
    auto host = add("Build box", ConnectionTypeHost,
                    Dictionary{{"UUID", "GOLDEN-1"}, {"sshServer", "build.example"}, {"sshPort", "2222"}, {"sshUsername", "dev"},
                               {"useCustomIdentity", 1}, {"sshIdentityFile", "/home/dev/.ssh/id_ed25519"}, {"compressData", 1},
                               {"notes", "Rack 4, second shelf."}});
    pane->selectConnection(host);
    editors->editConnection(host);
    ASSERT_TRUE(pane->hostEditorActive);
    window->contentView()->layoutSubtreeIfNeeded();
    appkit_test::expectWindowMatchesGolden(*window, std::string(EDITING_GOLDEN_DIR) + "/host-editor.png");
}

}  // namespace

namespace {

// Leaving the host editor asks to discard changes only when something was changed since it
// opened or was saved; unchanged, it closes and the other item shows.
TEST_F(HostEditorTest, LeavingAnUnchangedHostEditorAsksNothing) {
    // One host holds its port as a number and the other as a string. The form shows both as text,
    // and that difference in type must not count as a change, or merely opening host "a" would
    // bring up the question.
    auto a = add("a", ConnectionTypeHost, Dictionary{{"UUID", "H-A"}, {"sshServer", "10.0.0.1"}, {"sshPort", Value(std::int64_t(22))}, {"sshUsername", "ops"}});
    auto b = add("b", ConnectionTypeHost, Dictionary{{"UUID", "H-B"}, {"sshServer", "10.0.0.2"}, {"sshPort", "2222"}, {"sshUsername", "dev"}, {"compressData", Value(std::int64_t(1))}});
    pane->selectConnection(a);
    pane->editSelectedConnection(nullptr);
    ASSERT_TRUE(pane->hostEditorActive);
    pane->confirmEditorSwitchToConnection(b);
    EXPECT_FALSE(confirmSheet()) << "nothing was changed";
    EXPECT_FALSE(pane->isDetailEditorActive());
    EXPECT_EQ(pane->selectedConnection, b);

    pane->editSelectedConnection(nullptr);
    ASSERT_TRUE(pane->hostEditorActive);
    field(pane->hostAddressField)->setStringValue("10.0.0.");
    ASSERT_TRUE(appkit_test::typeText(*field(pane->hostAddressField), "3"));
    pane->confirmEditorSwitchToConnection(a);
    ASSERT_TRUE(confirmSheet()) << "a changed address is not dropped without a question";
    EXPECT_EQ(confirmSheet()->confirmationTextField()->stringValue(), "Discard changes to \"b\" and switch to another connection?");
    // Cancelling the question leaves the editor open with its input, which is why the Save that
    // follows stores 10.0.0.3. Save also becomes the new point of comparison for later changes.
    appkit_test::click(*confirmSheet()->cancelButton());
    // Saved, the editor has nothing to lose again.
    button("Save")->performClick();
    ASSERT_TRUE(pane->hostEditorActive);
    pane->confirmEditorSwitchToConnection(a);
    EXPECT_FALSE(confirmSheet());
    EXPECT_EQ(pane->selectedConnection, a);
    EXPECT_EQ(root->getConnectionByName("b", ConnectionTypeHost)->connectionConfig().string("sshServer"), "10.0.0.3");

    // A new host with nothing typed asks nothing either; with a name typed it asks.
    auto item = pane->addButton->itemMenu()->findItem("New Host...");
    ASSERT_TRUE(item && item->performAction());
    pane->confirmEditorSwitchToConnection(b);
    EXPECT_FALSE(confirmSheet());
    EXPECT_EQ(pane->selectedConnection, b);
    ASSERT_TRUE(item->performAction());
    ASSERT_TRUE(appkit_test::typeText(*field(pane->hostNameField), "new one"));
    pane->confirmEditorSwitchToConnection(a);
    ASSERT_TRUE(confirmSheet());
    // The question uses the form's title, not the typed "new one", because no host of that name
    // has been stored yet.
    EXPECT_EQ(confirmSheet()->confirmationTextField()->stringValue(), "Discard changes to \"New Host\" and switch to another connection?");
}

}  // namespace

// Submitting an editor: the authentication question, the reserved LocalCommand option, the
// confirmation for an active connection, one completion per presentation, saving in place, the
// sheet form, and the dictionary handed back for storing.

#include "EditorFixture.h"

#include "model/QMSConnectionStatus.h"
#include "platform/appkit/Menu.h"
#include "platform/system/InterfaceAddresses.h"
#include "support/PeerProcess.h"

#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>

using namespace appkit;
using editortest::EditorFixture;
using foundation::Dictionary;
using foundation::Value;

namespace {

// This text is used twice: as the key under which a test scripts the button to click, and as the
// message the question must show. If the wording changes in the editor, the scripted answers and
// the comparison depend on this one constant.
const char *const kAuthMessage = "No SSH authentication method selected";

using LocalSubmitTest = EditorFixture<QMSLocalForwardWindowController>;
using RemoteSubmitTest = EditorFixture<QMSRemoteForwardWindowController>;
using ProxySubmitTest = EditorFixture<QMSProxyWindowController>;

// Works on the fixture's embedded editor, whose responses collect in completions. The tests either
// check that list right after a click or, when a question comes first, wait for it through
// waitForResponses.
class SubmitTest : public LocalSubmitTest {
protected:
    // Leaves the password and identity file alone, so a click on Add after this alone raises the
    // authentication question; tests that want no question type a password as well. Call it after
    // initWithConnection. The ASSERT at its end leaves just this helper, not the calling test,
    // when Add is still disabled.
    void fillRequired() {
        type(*editor->nameField, "Web");
        type(*editor->sshServerField, "ssh.example.org");
        type(*editor->sshUsernameField, "alice");
        type(*editor->remoteHostField, "10.0.0.5");
        ASSERT_TRUE(editor->addButton->isEnabled());
    }
    // Turns the main run loop until at least count responses have arrived, and returns false if
    // the limit of 10 runs out first. It compares with >=, so a caller that cares about extra
    // responses must compare the whole list afterwards.
    bool waitForResponses(size_t count) {
        return foundation::RunLoop::main().runUntil([&] { return completions->responses.size() >= count; }, 10);
    }
};

TEST_F(SubmitTest, WithoutAuthenticationContinueStoresAndBackKeepsEditing) {
    editor->initWithConnection(nullptr);
    fillRequired();
    // The answer is scripted before the click, because the question is answered while the run loop
    // turns and no test code runs at that moment.
    scope.responder->clickButton(kAuthMessage, "Back");
    appkit_test::click(*editor->addButton);
    // The question is answered once the run loop turns; Back ends its sheet.
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return !scope.responder->seen().empty() && !host->attachedSheet(); }, 10));
    ASSERT_EQ(scope.responder->seen().size(), 1u);
    EXPECT_EQ(scope.responder->seen()[0].message, kAuthMessage);
    EXPECT_TRUE(scope.responder->seen()[0].asSheet);
    // Back must end the question without using up the presentation: no response was sent, so the
    // handler is still there for the second click below.
    EXPECT_TRUE(completions->responses.empty());
    // Empty shown fields now hold the defaults their placeholders showed, and config has them.
    EXPECT_EQ(editor->localAddressField->stringValue(), "localhost");
    EXPECT_EQ(editor->config.string("localBindAddress"), "localhost");
    EXPECT_EQ(editor->config.string("sshPort"), "22");
    // The port field was left empty, so the editor picked a port itself. The bounds are the
    // dynamic port range, 49152 to 65535. std::stol throws on an empty string, so a missing port
    // also fails the test here.
    const long port = std::stol(editor->config.string("localBindPort"));
    EXPECT_GE(port, 49152);
    EXPECT_LE(port, 65535);
    EXPECT_EQ(editor->config.string("name"), "Web");

    // The same form is submitted again with nothing retyped; the other answer alone decides
    // between staying open and storing.
    scope.responder->clickButton(kAuthMessage, "Continue");
    appkit_test::click(*editor->addButton);
    ASSERT_TRUE(waitForResponses(1));
    EXPECT_EQ(completions->responses, std::vector<EditorResponse>{EditorResponseStore});
    EXPECT_FALSE(editor->hasCompletionHandler());
}

TEST_F(SubmitTest, APasswordOrAnIdentityFileSkipsTheQuestion) {
    editor->initWithConnection(nullptr);
    fillRequired();
    // Blanks and a line break do not count as a password, so a field that merely looks filled
    // still leads to the question.
    type(*editor->sshPasswordField, "  \n");
    EXPECT_FALSE(editor->hasConfiguredSSHAuthentication());
    type(*editor->sshPasswordField, "secret");
    EXPECT_TRUE(editor->hasConfiguredSSHAuthentication());
    appkit_test::click(*editor->addButton);
    // Checked without turning the run loop: when no question is needed, the response arrives
    // during the click itself.
    EXPECT_EQ(completions->responses, std::vector<EditorResponse>{EditorResponseStore});
    EXPECT_TRUE(scope.responder->seen().empty());
}

TEST_F(SubmitTest, TheIdentityFileNeverEnablesAddPastTheOtherRules) {
    testsupport::TempFolder folder{"tallowgate-identity"};
    const std::string key = folder.file("id_test");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the editor is given its path.
    std::ofstream(key) << "key\n";
    owner->config->setConfigForKey("showPasswordDialog", false);
    editor->initWithConnection(nullptr);
    ASSERT_FALSE(editor->addButton->isEnabled());
    // Ticking, unticking and choosing a file on an empty form.
    appkit_test::click(*editor->useCustomIDBox);
    EXPECT_FALSE(editor->addButton->isEnabled());
    appkit_test::click(*editor->useCustomIDBox);
    EXPECT_FALSE(editor->addButton->isEnabled());
    appkit_test::click(*editor->useCustomIDBox);
    // The file panel's answer has to be queued before the button that opens the panel is clicked.
    // The chosen path reaches the field on a later turn of the run loop, hence the wait before Add
    // is checked.
    scope.responder->answerPanels({key});
    appkit_test::click(*editor->selectIDButton);
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return editor->sshIdentityField->stringValue() == key; }, 10));
    EXPECT_FALSE(editor->addButton->isEnabled());
    // With the required fields it is on; a taken name turns it off whatever the identity does.
    fillRequired();
    // The record is added after the form was filled, so typing the name again is what makes the
    // editor notice the clash.
    addConnection("Taken", Dictionary{});
    type(*editor->nameField, "Taken");
    EXPECT_FALSE(editor->addButton->isEnabled());
    // The box is on at this point, so this click turns it off and the next one turns it on again.
    // Add must stay disabled in both states, because the duplicate name is independent of the
    // identity.
    appkit_test::click(*editor->useCustomIDBox);
    EXPECT_FALSE(editor->addButton->isEnabled());
    appkit_test::click(*editor->useCustomIDBox);
    EXPECT_FALSE(editor->addButton->isEnabled());
}

TEST_F(SubmitTest, ALocalCommandOptionIsRefusedButTheBareKeywordIsNot) {
    // options goes into the custom SSH options text; refused tells whether submitting must be
    // blocked. The refused cases cover a keyword on a later, indented line, any letter case, and a
    // value set off by a space or by an equals sign. The accepted ones have no value after the
    // keyword, or mention it inside a comment line.
    struct Case {
        std::string options;
        bool refused;
    } cases[] = {
        {"Compression yes\n  localcommand = touch /tmp/x\n", true},
        {"LocalCommand echo hi", true},
        {"LOCALCOMMAND=id", true},
        {"LocalCommand", false},
        {"LocalCommand   \t", false},
        {"# no LocalCommand here: ServerAliveInterval 5", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options);
        // Responses of an earlier accepted case would otherwise make a refused case look stored.
        completions->responses.clear();
        editor->initWithConnection(nullptr);
        fillRequired();
        // With a password there is no authentication question, so a missing response can be put
        // down to the refused option.
        type(*editor->sshPasswordField, "pw");
        showPageOf(*editor->useCustomSSHOptionsBox);
        // A click toggles the box, so it is clicked only when off; otherwise the options would be
        // switched off again.
        if (!editor->useCustomSSHOptionsBox->isOn()) appkit_test::click(*editor->useCustomSSHOptionsBox);
        // Selecting everything first makes the inserted text replace what the view holds instead
        // of adding to it.
        editor->customSSHOptions->selectAll();
        editor->customSSHOptions->insertText(c.options);
        // The text reaches config unchanged as it is inserted, even when it will be refused; the
        // refusal comes at submission.
        EXPECT_EQ(editor->config.string("customSSHOptions"), c.options);
        appkit_test::click(*editor->addButton);
        EXPECT_EQ(completions->responses.empty(), c.refused);
        if (c.refused) {
            EXPECT_EQ(toastText(), "OpenSSH LocalCommand is reserved for connection detection. Use Local Script instead.");
        }
        // Each case needs a new editor: an accepted one has used up its completion handler, and a
        // refused one still holds its text. The user is carried over from the old editor.
        makeEditor(editor->user);
    }
}

TEST_F(SubmitTest, AnActiveConnectionAsksBeforeApplying) {
    // Deferred sheets stay open instead of being answered by the responder, so the test can
    // inspect the confirmation and click its buttons itself.
    scope.responder->deferKind(ModalKind::Sheet);
    // The stored password keeps the authentication question out of the way, leaving the active
    // status set below as the one reason to ask.
    auto web = addConnection("Web", Dictionary{{"sshServer", "h.example"}, {"sshUsername", "u"}, {"remoteHost", "db"},
                                               {"sshPassword", "pw"}});
    web->setStatus(ConnectionStatusConnected);
    editor->initWithConnection(web);
    EXPECT_EQ(editor->addButton->title(), "Apply");
    appkit_test::click(*editor->addButton);
    auto sheet = editor->confirmSheet;
    ASSERT_TRUE(sheet);
    EXPECT_EQ(host->attachedSheet(), sheet->window());
    EXPECT_EQ(sheet->confirmationTextField()->stringValue(),
              "The connection \"Web\" is currently active. You must reconnect it for any network related changes to take effect.");
    // Cancelling the confirmation returns to the editor with its record still loaded, so Apply can
    // be clicked again and must put up a sheet once more.
    appkit_test::click(*sheet->cancelButton());
    EXPECT_TRUE(completions->responses.empty());
    EXPECT_EQ(editor->connection, web);

    appkit_test::click(*editor->addButton);
    ASSERT_TRUE(editor->confirmSheet);
    appkit_test::click(*editor->confirmSheet->confirmButton());
    EXPECT_EQ(completions->responses, std::vector<EditorResponse>{EditorResponseStore});
    // After a confirmed store the editor lets go of the record, unlike after the cancelled
    // confirmation above.
    EXPECT_EQ(editor->connection, nullptr);
}

TEST_F(SubmitTest, TheCompletionRunsOnceWhicheverPathEndsFirst) {
    auto web = addConnection("Web", Dictionary{{"sshPassword", "pw"}, {"sshServer", "h"}, {"sshUsername", "u"}, {"remoteHost", "db"}});
    editor->initWithConnection(web);
    // The first click ends the presentation with Store. The Cancel and Apply clicks after it find
    // no handler left, so neither a Discard nor a second Store may be added.
    appkit_test::click(*editor->addButton);
    appkit_test::click(*editor->cancelButton);
    appkit_test::click(*editor->addButton);
    EXPECT_EQ(completions->responses, std::vector<EditorResponse>{EditorResponseStore});

    // A handler that ends the presentation itself still runs once.
    std::vector<EditorResponse> seen;
    // The handler calls cancelWindow while it is itself running. The editor must have given up its
    // handler before calling it, or this would call it again and seen would hold more than one
    // entry.
    auto view = editor->embeddedEditorViewForHostWindow(host, [&](EditorResponse r) {
        seen.push_back(r);
        editor->cancelWindow(nullptr);
    });
    EXPECT_EQ(view, host->contentView());  // still lent: the same view
    editor->initWithConnection(web);
    appkit_test::click(*editor->cancelButton);
    EXPECT_EQ(seen, std::vector<EditorResponse>{EditorResponseDiscard});
}

TEST_F(SubmitTest, SaveKeepsTheEditorOpenAndLaterSavesReferToTheStoredRecord) {
    auto web = addConnection("Web", Dictionary{{"sshPassword", "pw"}, {"sshServer", "h"}, {"sshUsername", "u"}, {"remoteHost", "db"}});
    editor->initWithConnection(web);
    EXPECT_FALSE(editor->saveButton->isHidden());
    QMSConnection::Pointer stored;
    int saves = 0;
    // Stands in for the pane's storing step: it builds a new record from configurationForSave and
    // returns it. The editor adopts the returned record as its connection, while a null pointer
    // means that storing failed.
    editor->saveInPlaceHandler = [&] {
        ++saves;
        stored = QMSConnection::initWithName(editor->configurationForSave().string("name"), ConnectionTypeLocalForward,
                                             editor->configurationForSave());
        return stored;
    };
    type(*editor->nameField, "Renamed");
    appkit_test::click(*editor->saveButton);
    EXPECT_EQ(saves, 1);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->name(), "Renamed");
    EXPECT_EQ(editor->connection, stored);
    // Save must not end the presentation, so it reports nothing to the completion handler.
    EXPECT_TRUE(completions->responses.empty());
    // The renamed record's own name is no duplicate of itself.
    type(*editor->nameField, "Renamed");
    EXPECT_FALSE(marker(*editor->nameField));

    // A failed store leaves the record as it was.
    editor->saveInPlaceHandler = [&] { return QMSConnection::Pointer(); };
    appkit_test::click(*editor->saveButton);
    EXPECT_EQ(editor->connection, stored);

    // A new connection has no Save.
    editor->initWithConnection(nullptr);
    EXPECT_TRUE(editor->saveButton->isHidden());
    EXPECT_EQ(editor->addButton->title(), "Add");
    EXPECT_FALSE(editor->addButton->isEnabled());
    EXPECT_FALSE(editor->isConnectionEdit);
    EXPECT_EQ(editor->nameField->stringValue(), "");
}

TEST_F(SubmitTest, AsASheetTheResponseEndsTheSheet) {
    // This editor is made outside the fixture's embedded host, so the user and the pane that the
    // fixture would supply are set by hand.
    auto sheetEditor = QMSConnectionWindowController::make<QMSLocalForwardWindowController>();
    sheetEditor->user = editor->user;
    sheetEditor->connectionController = pane;
    auto parent = Window::make({0, 0, 800, 600});
    parent->makeKeyAndOrderFront();
    scope.responder->deferKind(ModalKind::Sheet);
    // Empty until the sheet ends, which keeps "not ended yet" apart from every response value.
    std::optional<ModalResponse> ended;
    ASSERT_TRUE(parent->beginSheet(sheetEditor->window(), [&](ModalResponse r) { ended = r; }));
    sheetEditor->initWithConnection(nullptr);
    // As a sheet, the editor presents from its own window, and the parent is the window the sheet
    // hangs on. Ending the sheet clears that parent, as checked after the Cancel click.
    EXPECT_EQ(sheetEditor->myParent(), parent);
    EXPECT_EQ(sheetEditor->presentationWindow(), sheetEditor->window());
    appkit_test::click(*sheetEditor->cancelButton);
    // The editor's response is passed on as the sheet's modal response code, so whoever began the
    // sheet can tell Discard from Store.
    EXPECT_EQ(ended, std::optional<ModalResponse>(EditorResponseDiscard));
    EXPECT_EQ(sheetEditor->myParent(), nullptr);
    // Without a parent, ending does nothing.
    sheetEditor->completePresentationWithResponse(EditorResponseStore);
}

TEST_F(SubmitTest, EndingTheEmbeddedPresentationGivesTheContentBack) {
    auto lent = editor->embeddedEditorView();
    ASSERT_TRUE(lent);
    EXPECT_EQ(editor->embeddedHostWindow(), host);
    // Set here just so that the check below can show that ending the presentation drops it along
    // with the completion handler.
    editor->saveInPlaceHandler = [] { return QMSConnection::Pointer(); };
    editor->endEmbeddedPresentation();
    // The very view that was lent to the host goes back into the editor's own window; it is not
    // rebuilt, so the pointer taken earlier must match.
    EXPECT_EQ(editor->window()->contentView(), lent);
    EXPECT_EQ(editor->embeddedEditorView(), nullptr);
    EXPECT_EQ(editor->embeddedHostWindow(), nullptr);
    EXPECT_FALSE(editor->saveInPlaceHandler);
    EXPECT_FALSE(editor->hasCompletionHandler());
    EXPECT_EQ(editor->presentationWindow(), editor->window());
}

// --- The dictionary handed back

template <class Fixture>
void expectRoundTrip(Fixture &f, const Dictionary &stored, const std::vector<std::pair<std::shared_ptr<TextField>, std::string>> &typed,
                     const Dictionary &expected) {
    // Callers must put a UUID and notesFromElsewhere = "kept" into stored, since both are checked
    // below. typed holds field pointers that are dereferenced here, so none may be null.
    auto record = f.addConnection("Round", stored);
    f.editor->initWithConnection(record);
    for (auto &[field, text] : typed) f.type(*field, text);
    Dictionary saved = f.editor->configurationForSave();
    // Compares just the keys named in expected; other keys in the saved dictionary are allowed,
    // and a failure names its key.
    for (auto &[key, value] : expected) EXPECT_EQ(saved[key], value) << key;
    // Keys the editor does not know pass through.
    EXPECT_EQ(saved.string("UUID"), stored.string("UUID"));
    EXPECT_EQ(saved.string("notesFromElsewhere"), "kept");
    // None of the callers stores this key, so its value has to be filled in on the way from the
    // stored dictionary to the saved one.
    EXPECT_EQ(saved.string("lastRevisionBy"), "INSTANCE-1");
}

TEST_F(LocalSubmitTest, RoundTripOfALocalForward) {
    // Called before the argument list below copies the editor's field pointers; a pointer copied
    // while still null would be dereferenced in expectRoundTrip.
    editor->window();
    expectRoundTrip(*this, Dictionary{{"UUID", "L-1"}, {"notesFromElsewhere", "kept"}, {"remoteHost", "db"}, {"remotePort", "5432"}},
                    {{editor->localPortField, "15432"}, {editor->localAddressField, "127.0.0.1"}, {editor->sshServerField, "jump.example"}},
                    Dictionary{{"localBindPort", "15432"}, {"localBindAddress", "127.0.0.1"}, {"remoteHost", "db"},
                               {"remotePort", "5432"}, {"sshServer", "jump.example"}});
    showPageOf(*editor->startOnLaunchBox);
    appkit_test::click(*editor->startOnLaunchBox);
    // The click turns the box on, and the state is stored as the integer 1, which is what the
    // comparison with Value(1) requires.
    EXPECT_EQ(editor->configurationForSave()["startOnLaunch"], Value(1));
}

TEST_F(LocalSubmitTest, AnEditShowsTheRecordsNameWhenItsSettingsHaveNone) {
    // Built directly, with settings that have no name key, so the name exists on the record alone.
    // Saving must then write it into the dictionary.
    auto record = QMSConnection::initWithName("Tree Name", ConnectionTypeLocalForward, Dictionary{{"remoteHost", "db"}});
    root->addRootConnection(record);
    editor->initWithConnection(record);
    EXPECT_EQ(editor->nameField->stringValue(), "Tree Name");
    EXPECT_EQ(editor->configurationForSave().string("name"), "Tree Name");
}

TEST_F(RemoteSubmitTest, RoundTripOfARemoteForward) {
    editor->window();
    // The port fields map to other keys than in a local forward: here remoteHostPortField is the
    // listening side and saves as remoteBindPort, while localPortField is the target and saves as
    // localHostPort. In a local forward, localPortField saves as localBindPort.
    expectRoundTrip(*this, Dictionary{{"UUID", "R-1"}, {"notesFromElsewhere", "kept"}, {"localHost", "printer"}},
                    {{editor->remoteHostPortField, "8443"}, {editor->localPortField, "443"}},
                    Dictionary{{"localHost", "printer"}, {"localHostPort", "443"}, {"remoteBindPort", "8443"}});
}

TEST_F(ProxySubmitTest, RoundTripOfASOCKSProxy) {
    editor->window();
    // The asterisk must be saved as typed, not turned into an address or replaced by the default.
    expectRoundTrip(*this, Dictionary{{"UUID", "S-1"}, {"notesFromElsewhere", "kept"}, {"localBindPort", "1080"}},
                    {{editor->localAddressField, "*"}},
                    Dictionary{{"localBindPort", "1080"}, {"localBindAddress", "*"}});
}

TEST_F(LocalSubmitTest, ALinkedConnectionStoresItsOwnServerPortAndUserAndNoPassword) {
    // hostProfileUUID is what links this record to a preset. It has no sshPort, so its own port is
    // the default, and it does hold a password, so the check that saving removes it means
    // something.
    auto record = addConnection("Linked", Dictionary{{"hostProfileUUID", "P-1"}, {"sshServer", "own.example"}, {"sshUsername", "me"},
                                                     {"sshPassword", "pw"}, {"compressData", 1}, {"sshIdentityFile", "~/.ssh/own"},
                                                     {"useCustomIdentity", 1}});
    editor->initWithConnection(record);
    // The preset's values as the picker would show them.
    type(*editor->sshServerField, "preset.example");
    type(*editor->sshPortField, "2200");
    type(*editor->sshUsernameField, "shared");
    Dictionary saved = editor->configurationForSave();
    EXPECT_EQ(saved.string("sshServer"), "own.example");
    // Neither the typed 2200 nor an empty text: the record stored no port of its own, so the
    // default 22 is saved.
    EXPECT_EQ(saved.string("sshPort"), "22");
    EXPECT_EQ(saved.string("sshUsername"), "me");
    EXPECT_FALSE(saved.contains("sshPassword"));
    EXPECT_EQ(saved.integer("useCustomIdentity"), 1);
    EXPECT_EQ(saved.string("sshIdentityFile"), "~/.ssh/own");

    // A compression click is an override of its own.
    showPageOf(*editor->compressDataBox);
    // compressData was 1, so one click makes it 0. The override flag must be saved with it, to
    // mark the 0 as this connection's own choice and not the preset's.
    appkit_test::click(*editor->compressDataBox);
    saved = editor->configurationForSave();
    EXPECT_EQ(saved.integer("compressData"), 0);
    EXPECT_TRUE(saved.boolean("hostCompressionOverride"));
}

// --- The bind device

TEST_F(LocalSubmitTest, TheBindDeviceStoresNoOrTheInterfaceTitleAndShowsStoredValues) {
    // Three addresses go in and one comes out as an item: the loopback address and the IPv6
    // address of eth0 are left out, and "No" is placed in front. The source is shared by the whole
    // process, so it is reset at the end of the test.
    sys::setInterfaceAddressSource([] {
        return std::optional<std::vector<sys::InterfaceAddress>>(
            {{"lo", AF_INET, "127.0.0.1"}, {"eth0", AF_INET, "192.0.2.7"}, {"eth0", AF_INET6, "fe80::1"}});
    });
    // The fixture built its editor before the source was replaced, so a new one is made to list
    // these addresses.
    makeEditor(editor->user);
    std::vector<std::string> titles;
    for (auto &item : editor->bindToDevice->itemMenu()->items()) titles.push_back(item->title());
    EXPECT_EQ(titles, (std::vector<std::string>{"No", "(eth0) 192.0.2.7"}));

    // An older file's localised "No" shows and stores as "No".
    auto old = addConnection("Old", Dictionary{{"bindToDevice", "Nein"}});
    editor->initWithConnection(old);
    EXPECT_EQ(editor->bindToDevice->indexOfSelectedItem(), 0);
    // Selecting an item in code does not run the control's action, so it is sent by hand to make
    // the editor write the choice to config.
    editor->bindToDevice->selectItemAtIndex(1);
    editor->bindToDevice->sendAction();
    EXPECT_EQ(editor->config.string("bindToDevice"), "(eth0) 192.0.2.7");
    editor->bindToDevice->selectItemAtIndex(0);
    editor->bindToDevice->sendAction();
    EXPECT_EQ(editor->config.string("bindToDevice"), "No");

    // A stored interface is selected by its value; one that is gone keeps an item of its own.
    auto bound = addConnection("Bound", Dictionary{{"bindToDevice", "(eth0) 192.0.2.7"}});
    editor->initWithConnection(bound);
    EXPECT_EQ(editor->bindToDevice->titleOfSelectedItem(), "(eth0) 192.0.2.7");
    auto gone = addConnection("Gone", Dictionary{{"bindToDevice", "(wlan0) 10.0.0.9"}});
    editor->initWithConnection(gone);
    EXPECT_EQ(editor->bindToDevice->titleOfSelectedItem(), "(wlan0) 10.0.0.9");
    EXPECT_EQ(editor->configurationForSave().string("bindToDevice"), "(wlan0) 10.0.0.9");

    // Rescanning rebuilds the items from the same source, which has no wlan0. The selected device
    // must survive that, or a rescan would silently change the connection's setting.
    editor->rescanDevices(nullptr);
    EXPECT_EQ(editor->bindToDevice->itemMenu()->items().front()->title(), "No");
    EXPECT_EQ(editor->bindToDevice->titleOfSelectedItem(), "(wlan0) 10.0.0.9");
    sys::setInterfaceAddressSource(nullptr);
}

TEST_F(LocalSubmitTest, TheBonjourNameFollowsThePortsUntilTheUserDecides) {
    editor->initWithConnection(nullptr);
    showPageOf(*editor->remoteHostPortField);
    type(*editor->remoteHostPortField, "22");
    EXPECT_EQ(editor->bonjourServiceField->stringValue(), "ssh");
    type(*editor->remoteHostPortField, "80");
    EXPECT_EQ(editor->config.string("bonjourServiceName"), "http");
    // No service is known for 49999, so the name is taken from the local port instead once that is
    // 22.
    type(*editor->remoteHostPortField, "49999");
    type(*editor->localPortField, "22");
    EXPECT_EQ(editor->config.string("bonjourServiceName"), "ssh");  // the local port, as the remote one has none

    // A stored useBonjour, even 0, together with a stored name counts as the user's decision:
    // typing 22 must not turn "mine" into "ssh".
    auto decided = addConnection("Decided", Dictionary{{"useBonjour", 0}, {"remotePort", "80"}, {"bonjourServiceName", "mine"}});
    editor->initWithConnection(decided);
    type(*editor->remoteHostPortField, "22");
    EXPECT_EQ(editor->config.string("bonjourServiceName"), "mine");

    auto undecided = addConnection("Undecided", Dictionary{{"remotePort", "80"}});
    editor->initWithConnection(undecided);
    // Nothing was typed here. With neither Bonjour key stored, loading the record is enough to
    // derive "http" from its port 80.
    EXPECT_EQ(editor->config.string("bonjourServiceName"), "http");
}

}  // namespace

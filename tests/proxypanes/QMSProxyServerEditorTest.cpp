// The proxy server editor sheet and the operations on one server: adding and editing through
// the form, the password in the keychain, duplicating, removing, and the proxy test's callers
// where they need no proxy program.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ProxyPaneFixture.h"
#include "SilentListener.h"
#include "support/SOCKSServerFixture.h"
#include "support/WaitingKeychainStore.h"
#include "platform/foundation/RunLoop.h"
#include "platform/appkit/TextView.h"
#include "platform/foundation/Identifiers.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/netext/NetworkTypes.h"
#include "shell/QMSToast.h"

using namespace appkit;
using foundation::Array;
using foundation::Dictionary;
using foundation::Value;

namespace panetest {
namespace {

// Drives the editor sheet through the pane's own buttons and fields, then checks the three places
// where a save can leave a trace: the stored document, the keychain and the pane's messages. The
// helpers read the document afresh instead of asking the pane, so a result that exists only in the
// pane's memory does not pass. Answers to sheets come from the scope's responder, which tests
// change when a question has to be agreed to.
class ProxyServerEditorTest : public ProxyPaneTest {
protected:
    void SetUp() override {
        ProxyPaneTest::SetUp();
        // The editor sheet stays open until the pane ends it.
        scope.responder->deferKind(ModalKind::Sheet);
    }
    // The test target and the keychain faults are set through static calls and not on the pane, so
    // they would reach into the next test. That matters most for failAlways, which one failure
    // does not use up.
    void TearDown() override {
        QMSSetProxyTestTargetForTesting(std::nullopt);
        security::Keychain::clearFaults();
        ProxyPaneTest::TearDown();
    }

    // Picks the type pop-up's item at index as a click on it would.
    void choose(int index) {
        // Selecting an item in code does not send the control's action. It is sent by hand because
        // the pane adjusts the port in response to it.
        pane->typePopup->selectItemAtIndex(index);
        pane->typePopup->sendAction();
    }
    // Compared with the editor itself, so another sheet, such as the question before a removal,
    // does not count as an open editor.
    bool sheetOpen() const { return window->attachedSheet() == pane->serverEditor; }
    std::string message() const { return pane->editorMessageLabel->stringValue(); }
    std::string toastText() const {
        auto toast = QMSCurrentToast(*window->contentView());
        // Empty when there is no toast, so a check for some text also proves that a toast is
        // there.
        return toast ? toast->accessibilityLabel() : std::string();
    }
    long toastKind() const {
        auto toast = QMSCurrentToast(*window->contentView());
        // -1 stands for no toast and differs from the kinds the tests look for.
        return toast ? toast->kind() : -1;
    }
    // The stored record of id (empty when none).
    static Dictionary storedProxy(const std::string &id) {
        auto document = QMSProxyConfiguration::load();
        const Dictionary *proxy = document ? ProxySettingsReader(*document).proxyWithID(id) : nullptr;
        // The record belongs to the local document, so it is returned as a copy and not by
        // pointer.
        return proxy ? *proxy : Dictionary{};
    }
    static std::string password(const std::string &id) { return QMSProxyConfiguration::passwordForProxyID(id).value_or("<none>"); }
    // Opens the add sheet with the pane's Add button and fills name, host and port.
    void openAddSheet(const std::string &name, const std::string &host, const std::string &port) {
        // A failed assertion in a helper ends the helper and not the test that called it, so a
        // failure here can be followed by more failures in the caller.
        ASSERT_TRUE(appkit_test::click(*pane->addButton));
        ASSERT_TRUE(sheetOpen());
        pane->nameField->setStringValue(name);
        pane->hostField->setStringValue(host);
        pane->portField->setStringValue(port);
    }
    void setAuthentication(const std::string &user, const std::string &secret) {
        // setOn() sends no action, so authenticationChanged() is called to bring the dependent
        // fields up to date before they are filled.
        pane->authenticationButton->setOn(true);
        pane->authenticationChanged();
        pane->usernameField->setStringValue(user);
        pane->passwordField->setStringValue(secret);
    }
    // A document the validator refuses (a DNS pattern in upper case) with proxies, written
    // straight into the shared file.
    void storeRefusedDocument(Array proxies) {
        // QMSProxyConfiguration::save() would refuse this document, so it goes into the defaults
        // directly and the pane is told to reload. From then on any save by the pane fails with
        // "Invalid DNS list.", however correct the edited server is, because the document is
        // checked as a whole.
        auto document = QMSProxyConfiguration::emptyConfiguration();
        document.set("proxies", std::move(proxies));
        document.set("dnsListPatterns", Array{Value("UPPER.example")});
        auto &suite = foundation::UserDefaults::suite(QMSProxyAppGroupIdentifier);
        suite.set(QMSProxyConfigurationKey, document);
        ASSERT_TRUE(suite.synchronize().ok());
        pane->reloadConfiguration();
    }
    // Stores document (servers "a" and "b", "b" in use), selects "b" and picks Remove in the
    // pane's menu: the user hears why it stays, and nothing is removed.
    void expectRemovalFromTheMenuRefused(Dictionary document) {
        auto saved = QMSProxyConfiguration::save(document);
        ASSERT_TRUE(saved.ok()) << saved.error().localizedDescription();
        showPane();
        // Replaces the deferral from SetUp with agreement. If the pane asked anyway, the answer
        // would be OK and "b" would go, so the unchanged ids below show that the refusal comes
        // first.
        scope.responder->answerKind(ModalKind::Sheet, ModalAnswer{Response::OK, {}, {}});
        pane->table->selectRowIndexes({1});
        // The item stays enabled for a server in use, so that choosing it can tell the user the
        // reason.
        ASSERT_TRUE(pane->removeMenuItem->isEnabled());
        ASSERT_TRUE(appkit_test::choosePopUpItem(*pane->moreButton, *scope.responder, pane->removeMenuItem->title()));
        drain();
        EXPECT_EQ(toastText(), "Remove rules that use this server first.");
        EXPECT_EQ(toastKind(), QMSToastKindError);
        EXPECT_EQ(storedIDs(), (std::vector<std::string>{"a", "b"}));
    }
    // The host is made from the id, "a" giving "a.example". Flags are stored as the integers 1 and
    // 0 on purpose: the form writes booleans, so the stored type shows whether a record was
    // written again.
    static Value server(const std::string &id, const std::string &name, bool auth = false) {
        return Dictionary{{"id", id},  {"name", name}, {"type", "SOCKS5"}, {"host", id + ".example"}, {"port", 1080},
                          {"authEnabled", auth ? 1 : 0}, {"trafficPaused", 0}, {"username", auth ? "u" : ""}, {"notes", ""}};
    }
};

// Follows one new server from the empty form to storage, then checks how the status line changes
// when that server is saved again and when the rules are saved.
TEST_F(ProxyServerEditorTest, AddStoresTheNineKeyRecord) {
    showPane();
    ASSERT_TRUE(appkit_test::click(*pane->addButton));
    ASSERT_TRUE(sheetOpen());
    EXPECT_EQ(pane->serverEditor->title(), "Add Proxy Server");
    EXPECT_TRUE(pane->autoConnectRow->isHidden());
    EXPECT_EQ(pane->portField->stringValue(), "1080");
    // A text field being edited hands the focus to its field editor, so the window's first
    // responder is that editor and not the field.
    EXPECT_EQ(pane->serverEditor->firstResponder(), pane->nameField->currentEditor());
    // The type moves a default port along; a typed one stays.
    choose(1);
    EXPECT_EQ(pane->portField->stringValue(), "443");
    EXPECT_EQ(pane->hostField->placeholderString(), "proxy.example.com");
    // The spaces must survive the change of type, since the text is the user's. The save turns it
    // into the integer 8443.
    pane->portField->setStringValue(" 8443 ");
    choose(0);
    EXPECT_EQ(pane->portField->stringValue(), " 8443 ");
    choose(1);
    // The three padded texts are treated differently: the name keeps its spaces, while host and
    // notes are stored trimmed.
    pane->nameField->setStringValue(" Office ");
    pane->hostField->setStringValue("  proxy.example \n");
    pane->notesField->setStringValue(" note ");
    pane->usernameField->setStringValue("left over");  // authentication is off
    ASSERT_TRUE(appkit_test::click(*pane->saveButton));
    EXPECT_FALSE(sheetOpen()) << message();

    ASSERT_EQ(storedIDs().size(), 1u);
    const std::string id = storedIDs()[0];
    // The id is made during the save, so the test can check only its form and must read it back
    // from storage.
    EXPECT_TRUE(foundation::isUUID(id));
    // The whole record is compared, so an extra key fails as well. The username is empty because
    // authentication is off, whatever the field holds.
    EXPECT_EQ(storedProxy(id), (Dictionary{{"id", id}, {"name", " Office "}, {"type", "HTTPS"}, {"host", "proxy.example"},
                                           {"port", 8443}, {"authEnabled", false}, {"trafficPaused", false}, {"username", ""},
                                           {"notes", "note"}}));
    EXPECT_EQ(pane->statusLabel->stringValue(), "Proxy server saved.");
    EXPECT_EQ(pane->table->selectedRow(), 0);

    // Why the machine's traffic is not intercepted stays on the status line after the save's word.
    service->interceptionUnavailable_ = netext::interceptionError(netext::kVPNErrorDomain, 0, netext::interception_reason::kNotInitialized,
                                                                  "", "English");
    // Nothing is changed in the form, yet the save still closes the sheet and reports, now with
    // the notice after its message.
    pane->beginEditingServerWithID(id, window);
    ASSERT_TRUE(sheetOpen());
    ASSERT_TRUE(appkit_test::click(*pane->saveButton));
    EXPECT_FALSE(sheetOpen()) << message();
    EXPECT_EQ(pane->statusLabel->stringValue(),
              "Proxy server saved. The machine's traffic is not intercepted yet: initialize the system extension first.");
    // The notice decides the colour: the line is red although the save itself succeeded.
    EXPECT_EQ(pane->statusLabel->textColor(), appkit::Color::systemRedColor());

    // The rules saved afterwards: the line says the proxy's state, no longer the server's save.
    auto document = QMSProxyConfiguration::load();
    ASSERT_TRUE(document);
    document->set(proxykeys::kRules, foundation::Array{});
    // Saved past the pane. The change reaches it when the loop is drained, and the pane then
    // replaces "Proxy server saved." with the service's own status.
    ASSERT_TRUE(QMSProxyConfiguration::save(*document));
    drain();
    EXPECT_EQ(pane->statusLabel->stringValue(),
              QMSProxyService::sharedService()->statusText() +
                  " The machine's traffic is not intercepted yet: initialize the system extension first.");
}

// One rule serves both Save and Test Connection, so each row is tried with both buttons and must
// give the same message.
TEST_F(ProxyServerEditorTest, BadHostsAndPortsKeepTheSheetOpen) {
    showPane();
    // Ports 0 and 65536 lie just outside 1 to 65535, and "80a" must not be read as 80. The hosts
    // carry things a bare host may not have: a scheme, path, query, fragment, user, brackets,
    // space, control character, port or percent escape. "127.1" is a shortened address and "1:2:3"
    // no complete IPv6 one.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "1080"},         {"  ", "1080"},   {"h", "0"},       {"h", "65536"},        {"h", "80a"},         {"h", ""},
        {"http://h", "443"},  {"h/x", "1080"},  {"h?x", "1080"},  {"h#x", "1080"},       {"u@h", "1080"},      {"[::1]", "1080"},
        {"h x", "1080"},      {"h\x01", "1080"}, {"h:1", "1080"}, {"1:2:3", "1080"},  {"127.1", "1080"},     {"h%41", "1080"},
    };
    for (const auto &[host, port] : cases) {
        openAddSheet("x", host, port);
        ASSERT_TRUE(appkit_test::click(*pane->saveButton));
        EXPECT_TRUE(sheetOpen()) << host;
        EXPECT_EQ(message(), "Enter a valid host and port.") << host << " " << port;
        EXPECT_EQ(pane->editorMessageLabel->textColor(), Color::systemRedColor());
        // Test Connection refuses the same form before any network access.
        ASSERT_TRUE(appkit_test::click(*pane->testButton));
        EXPECT_EQ(message(), "Enter a valid host and port.") << host << " " << port;
        // A running test disables this button. It is still enabled, so the refusal came before a
        // test was started.
        EXPECT_TRUE(pane->testButton->isEnabled());
        // Closes the sheet so that the next row can open a fresh one with the Add button.
        ASSERT_TRUE(appkit_test::click(*pane->cancelButton));
    }
    // Not one of the refused rows may leave a record behind.
    EXPECT_TRUE(storedIDs().empty());
}

TEST_F(ProxyServerEditorTest, CredentialsAreCheckedAndKeptInTheKeychain) {
    showPane();
    // Exactly at the limit of 255 bytes; the rows with 256 are the first lengths past it.
    const std::string longest(255, 'u');
    struct Case {
        // Rows with one part empty are refused too, because authentication needs both a username
        // and a password.
        std::string user, secret;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"", "pw", false},
        {"u", "", false},
        {std::string(256, 'u'), "pw", false},
        {"u", std::string(256, 'p'), false},
        // 253 ASCII bytes and one two-byte character: 255 bytes; another makes 257.
        {std::string(253, 'u') + "\u00e9", "pw", true},
        {std::string(253, 'u') + "\u00e9\u00e9", "pw", false},
        {longest, std::string(255, 'p'), true},
    };
    for (const Case &c : cases) {
        openAddSheet("n", "h.example", "1080");
        setAuthentication(c.user, c.secret);
        ASSERT_TRUE(appkit_test::click(*pane->saveButton));
        // An accepted save closes the sheet and a refused one keeps it, so the sheet's state is
        // the verdict.
        EXPECT_EQ(sheetOpen(), !c.accepted) << c.user.size() << " " << c.secret.size();
        if (!c.accepted) {
            EXPECT_EQ(message(), "Enter a username and password (each at most 255 UTF-8 bytes).");
            ASSERT_TRUE(appkit_test::click(*pane->cancelButton));
        }
    }
    // Two of the seven rows are accepted. New servers go to the end, so index 1 is the one with
    // 255 bytes in both fields.
    ASSERT_EQ(storedIDs().size(), 2u);
    const std::string id = storedIDs()[1];
    EXPECT_EQ(password(id), std::string(255, 'p'));
    EXPECT_EQ(QMSString(storedProxy(id), "username"), longest);

    // Saving with authentication off deletes the stored password and the username.
    pane->beginEditingServerWithID(id, window);
    ASSERT_TRUE(sheetOpen());
    // The password is not part of the document, so the form must have fetched it from the
    // keychain.
    EXPECT_EQ(pane->passwordField->stringValue(), std::string(255, 'p'));
    pane->authenticationButton->setOn(false);
    pane->authenticationChanged();
    EXPECT_FALSE(pane->usernameField->isEnabled());
    // The caption at index 6 is disabled together with the username field, which ties this check
    // to the order of formLabels.
    EXPECT_FALSE(pane->formLabels[6]->isEnabled());
    ASSERT_TRUE(appkit_test::click(*pane->saveButton));
    EXPECT_FALSE(sheetOpen());
    // Both traces of the login must go: the keychain item and the name in the record.
    EXPECT_EQ(password(id), "<none>");
    EXPECT_EQ(QMSString(storedProxy(id), "username"), "");
    EXPECT_EQ(pane->statusLabel->stringValue(), "Proxy server saved.");
}

// Shows that the password and the document are written independently, each only when it has
// changed, and that the notification tells the two cases apart.
TEST_F(ProxyServerEditorTest, APasswordOnlyChangeAnnouncesCredentialsWithoutWritingTheDocument) {
    // Stored flags as numbers: the form's booleans equal them by value.
    store({server("a", "A", true)});
    ASSERT_TRUE(QMSProxyConfiguration::setPassword("old", "a"));
    showPane();
    std::vector<foundation::Dictionary> notes;
    // Keeps the user info of each posting, so both the number of notifications and their content
    // can be checked.
    auto token = foundation::NotificationCenter::defaultCenter().addObserver(
        QMSProxyConfigurationDidChangeNotification, nullptr, [&](const foundation::Notification &note) { notes.push_back(note.userInfo); });
    pane->beginEditingServerWithID("a", window);
    ASSERT_TRUE(sheetOpen());
    EXPECT_EQ(pane->serverEditor->title(), "A");
    pane->passwordField->setStringValue("new");
    ASSERT_TRUE(appkit_test::click(*pane->saveButton));
    drain();
    EXPECT_FALSE(sheetOpen()) << message();
    EXPECT_EQ(password("a"), "new");
    ASSERT_EQ(notes.size(), 1u);
    // The whole dictionary is compared: a change of password alone carries this key and nothing
    // else.
    EXPECT_EQ(notes[0], (Dictionary{{QMSProxyConfigurationCredentialsChangedKey, true}}));
    // The form would have written a boolean. The integer from server() is still there, so the
    // record was left alone.
    EXPECT_EQ(storedProxy("a").find("authEnabled")->isInteger(), true) << "the document was rewritten";
    EXPECT_EQ(pane->statusLabel->stringValue(), "Proxy server saved.");

    // The same password again writes nothing to the keychain; a changed host writes the document.
    notes.clear();
    pane->beginEditingServerWithID("a", window);
    // Each keychain update fails from here on. The save can succeed only if the unchanged password
    // is not written at all.
    security::Keychain::failAlways(security::Keychain::Operation::Update, security::errSecIO);
    pane->hostField->setStringValue("other.example");
    ASSERT_TRUE(appkit_test::click(*pane->saveButton));
    drain();
    EXPECT_FALSE(sheetOpen()) << message();
    EXPECT_EQ(QMSString(storedProxy("a"), "host"), "other.example");
    ASSERT_EQ(notes.size(), 1u);
    // Without the key, listeners can take this for a change of the document and not of the
    // credentials.
    EXPECT_FALSE(notes[0].contains(QMSProxyConfigurationCredentialsChangedKey));
}

// With a keyring that must ask the user first, the password waits on the keychain's queue: the
// editor stays open, says so and refuses a second save meanwhile. A keyring that stays locked is
// told with its reason and nothing is saved; once the keyring took the password the server is
// saved with it and the editor closes.
TEST_F(ProxyServerEditorTest, APasswordThatWaitsForTheKeyringKeepsTheEditorAndSaysTheOutcome) {
    // Stands in for the keychain and holds a write back until the test answers it, which makes the
    // moment of waiting visible.
    auto keyring = std::make_shared<testsupport::WaitingKeychainStore>();
    security::Keychain::setBackend(keyring);
    showPane();
    openAddSheet("n", "h.example", "1080");
    setAuthentication("u", "pw");
    // Both rounds use the same open sheet. The first answer fails and must leave the typed values
    // in place, since the second round saves them without filling the form again.
    for (const security::OSStatus answer : {security::errSecInteractionNotAllowed, security::errSecSuccess}) {
        // Closed again in each round, because the first round ends with the store open.
        keyring->close();
        ASSERT_TRUE(appkit_test::click(*pane->saveButton));
        // The write runs on another queue, so the main loop is run until the call has arrived at
        // the store.
        ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return keyring->waiting() == 1; }, 10));
        EXPECT_TRUE(sheetOpen());
        EXPECT_TRUE(pane->isPasswordSaveWaiting());
        EXPECT_EQ(message(), "Waiting for the keyring\u2026");
        EXPECT_FALSE(pane->saveButton->isEnabled());
        // The button is disabled, so the method is called directly to reach its own check against
        // a second save.
        pane->saveServer();
        EXPECT_EQ(message(), "The last save is still waiting for the keyring. Answer its prompt first.");
        // Still one: the refused save must not have queued another write behind the first.
        EXPECT_EQ(keyring->waiting(), 1);
        keyring->open(answer);
        // First the waiting has to end, then drain() lets the remaining work of the main loop
        // finish before the outcome is read.
        ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return !pane->isPasswordSaveWaiting(); }, 10));
        drain();
        EXPECT_TRUE(pane->saveButton->isEnabled());
        // The password is written before the document, so a locked keyring stops the save with
        // nothing stored.
        if (answer != security::errSecSuccess) {
            EXPECT_TRUE(sheetOpen());
            EXPECT_EQ(message(), "Could not save proxy password in Keychain. The keychain is locked or not available. "
                                 "Unlock it and try again.");
            EXPECT_TRUE(storedIDs().empty());
        }
    }
    // Checked after the second round, whose answer was success.
    EXPECT_FALSE(sheetOpen()) << message();
    const auto ids = storedIDs();
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(password(ids[0]), "pw");
    EXPECT_EQ(pane->statusLabel->stringValue(), "Proxy server saved.");
}

// A save touches two stores, the password first and the document second. A failure in the first
// must stop the save, and a failure in the second must undo the first.
TEST_F(ProxyServerEditorTest, KeychainAndStoreFaultsLeaveBothAsTheyWere) {
    showPane();
    // A keychain write fault: the message, nothing stored.
    openAddSheet("n", "h.example", "1080");
    setAuthentication("u", "pw");
    // The fault is put on Update although the server is new, and the save fails, so writing a
    // password starts with an update even for an account that has no item yet.
    security::Keychain::failNext(security::Keychain::Operation::Update, security::errSecIO);
    ASSERT_TRUE(appkit_test::click(*pane->saveButton));
    EXPECT_TRUE(sheetOpen());
    EXPECT_EQ(message(), "Could not save proxy password in Keychain.");
    EXPECT_TRUE(storedIDs().empty());
    ASSERT_TRUE(appkit_test::click(*pane->cancelButton));

    // A refused save puts the old password back (and removes a new server's).
    ASSERT_TRUE(QMSProxyConfiguration::setPassword("old", "a"));
    storeRefusedDocument({server("a", "A", true)});
    pane->beginEditingServerWithID("a", window);
    ASSERT_TRUE(sheetOpen());
    pane->passwordField->setStringValue("new");
    // Needed for the refusal: a change of the password alone would not write the document, and the
    // save would succeed.
    pane->notesField->setStringValue("a document change too");
    ASSERT_TRUE(appkit_test::click(*pane->saveButton));
    EXPECT_TRUE(sheetOpen());
    EXPECT_EQ(message(), "Invalid DNS list.");
    // "new" had already been written when the document was refused, so "old" here means it was put
    // back.
    EXPECT_EQ(password("a"), "old");
    ASSERT_TRUE(appkit_test::click(*pane->cancelButton));

    openAddSheet("n", "h.example", "1080");
    setAuthentication("u", "pw");
    ASSERT_TRUE(appkit_test::click(*pane->saveButton));
    EXPECT_EQ(message(), "Invalid DNS list.");
    EXPECT_EQ(storedIDs(), (std::vector<std::string>{"a"}));
    // The new server's id is not known to the test, so all accounts are listed. Only "a" may be
    // there; another entry would be a password without a server.
    auto accounts = security::Keychain::accounts(QMSProxyPasswordService);
    ASSERT_TRUE(accounts.ok());
    EXPECT_EQ(accounts.value(), std::vector<std::string>{"a"});
}

TEST_F(ProxyServerEditorTest, AServerRemovedWhileEditedIsReported) {
    store({server("a", "A")});
    showPane();
    pane->beginEditingServerWithID("a", window);
    ASSERT_TRUE(sheetOpen());
    // Takes the server away under the open sheet. Save must look the id up again instead of
    // trusting the row it was opened with.
    store({});
    ASSERT_TRUE(appkit_test::click(*pane->saveButton));
    EXPECT_TRUE(sheetOpen());
    EXPECT_EQ(message(), "Proxy server no longer exists.");
    ASSERT_TRUE(appkit_test::click(*pane->cancelButton));
    pane->beginEditingServerWithID("a", window);
    EXPECT_FALSE(sheetOpen());
    // With no sheet open its message label cannot be seen, so the same text comes as a toast.
    EXPECT_EQ(toastText(), "Proxy server no longer exists.");
}

// A linked server takes its name, address and login from elsewhere, so the form locks those fields
// and the save leaves them out.
TEST_F(ProxyServerEditorTest, ALinkedServerSavesOnlyItsAutoFields) {
    // Gives the tree the item with the id "u1", which the linked record refers to.
    tree->addContainer(ConnectionTypeSOCKSProxy, {"u1"});
    store({linked("l1", "u1")});
    showPane();
    pane->beginEditingServerWithID("l1", window);
    ASSERT_TRUE(sheetOpen());
    // The row is hidden while a server is being added and shown for a linked one.
    EXPECT_FALSE(pane->autoConnectRow->isHidden());
    for (auto control : std::vector<std::shared_ptr<Control>>{pane->nameField, pane->typePopup, pane->hostField, pane->portField,
                                                              pane->authenticationButton, pane->usernameField, pane->passwordField,
                                                              pane->notesField})
        EXPECT_FALSE(control->isEnabled());
    EXPECT_EQ(pane->idleDisconnectField->stringValue(), "300");
    // The controls depend on each other in a chain: auto-connect enables auto-disconnect, which in
    // turn enables the idle time.
    EXPECT_FALSE(pane->autoDisconnectButton->isEnabled());
    // 30 is below the lower limit of 60. It is refused even though auto-disconnect is off and the
    // field is disabled.
    pane->idleDisconnectField->setStringValue("30");
    ASSERT_TRUE(appkit_test::click(*pane->saveButton));
    EXPECT_EQ(message(), "Enter an idle timeout between 60 and 3600 seconds.");

    pane->autoConnectButton->setOn(true);
    // As with authentication, setOn() does not run the handler, so the next control in the chain
    // would stay disabled without this call.
    pane->autoConnectChanged();
    EXPECT_TRUE(pane->autoDisconnectButton->isEnabled());
    pane->autoDisconnectButton->setOn(true);
    pane->autoDisconnectChanged();
    EXPECT_TRUE(pane->idleDisconnectField->isEnabled());
    pane->idleDisconnectField->setStringValue(" 120 ");
    // Text set from code gets into a disabled field too. It must not reach the stored record,
    // which the comparison below shows.
    pane->hostField->setStringValue("changed.example");
    const std::string status = pane->statusLabel->stringValue();
    ASSERT_TRUE(appkit_test::click(*pane->saveButton));
    EXPECT_FALSE(sheetOpen()) << message();
    // Starts from the untouched record and changes three keys, so any other difference fails. "
    // 120 " is stored as the number 120, and the flags match the integers by value.
    Dictionary expected = *linked("l1", "u1").asDictionary();
    expected.set("autoConnect", 1);
    expected.set("autoDisconnect", 1);
    expected.set("idleDisconnectSeconds", 120);
    EXPECT_EQ(storedProxy("l1"), expected);
    EXPECT_EQ(pane->statusLabel->stringValue(), status) << "no status line for a linked server";
}

// The password moves between a secure and a plain field, of which one is hidden at a time. The
// move has to carry the text, the focus and the selection, and leave nothing behind in the field
// it came from.
TEST_F(ProxyServerEditorTest, VisibilityKeepsTextAndSelectionAndClosingEmptiesBothFields) {
    store({server("a", "A", true)});
    ASSERT_TRUE(QMSProxyConfiguration::setPassword("secret", "a"));
    showPane();
    pane->beginEditingServerWithID("a", window);
    ASSERT_TRUE(sheetOpen());
    // A field has an editor, and with it a selection, only while it is being edited, so it needs
    // the focus first.
    ASSERT_TRUE(pane->serverEditor->makeFirstResponder(pane->passwordField));
    auto editor = pane->passwordField->currentEditor();
    ASSERT_TRUE(editor);
    editor->setSelectedRange({1, 3});
    ASSERT_TRUE(appkit_test::click(*pane->passwordVisibilityButton));
    EXPECT_TRUE(pane->passwordVisible);
    EXPECT_FALSE(pane->visiblePasswordField->isHidden());
    EXPECT_TRUE(pane->passwordField->isHidden());
    EXPECT_EQ(pane->passwordField->stringValue(), "") << "one field holds the password";
    // currentPassword() reads whichever field is in use, so callers need not know which one is
    // shown.
    EXPECT_EQ(pane->currentPassword(), "secret");
    EXPECT_EQ(pane->passwordVisibilityButton->toolTip(), "Hide input");
    auto plainEditor = pane->visiblePasswordField->currentEditor();
    // A non-null editor shows that the focus moved along with the text.
    ASSERT_TRUE(plainEditor);
    EXPECT_EQ(plainEditor->selectedRange(), (TextRange{1, 3}));
    ASSERT_TRUE(appkit_test::click(*pane->passwordVisibilityButton));
    EXPECT_FALSE(pane->passwordVisible);
    EXPECT_EQ(pane->visiblePasswordField->stringValue(), "");
    EXPECT_EQ(pane->currentPassword(), "secret");
    EXPECT_EQ(pane->passwordVisibilityButton->accessibilityLabel(), "Show input");
    ASSERT_TRUE(pane->passwordField->currentEditor());
    EXPECT_EQ(pane->passwordField->currentEditor()->selectedRange(), (TextRange{1, 3}));

    // Shown again before closing, so that Cancel is tested while the plain field holds the
    // password. Closing has to empty both fields and return to the hidden state.
    ASSERT_TRUE(appkit_test::click(*pane->passwordVisibilityButton));
    ASSERT_TRUE(appkit_test::click(*pane->cancelButton));
    EXPECT_FALSE(sheetOpen());
    EXPECT_EQ(pane->passwordField->stringValue(), "");
    EXPECT_EQ(pane->visiblePasswordField->stringValue(), "");
    EXPECT_FALSE(pane->passwordVisible);

    // A stored server whose password is gone says so in the field.
    ASSERT_TRUE(QMSProxyConfiguration::removePasswordForProxyID("a"));
    pane->beginEditingServerWithID("a", window);
    EXPECT_EQ(pane->passwordField->placeholderString(), "Password unavailable - enter it again");
    // Both fields carry the hint, since either one can be visible.
    EXPECT_EQ(pane->visiblePasswordField->placeholderString(), "Password unavailable - enter it again");
}

// Copies three different sources, then tries two that cannot be copied. A copy is a new record
// with its own id and keychain item, so each part has to be carried over separately.
TEST_F(ProxyServerEditorTest, DuplicatesTakeAFreeNameThePasswordAndTheCategory) {
    Value office = server("o", "Office", true);
    Dictionary paused = *office.asDictionary();
    // The pause belongs to the source: the copy has to start unpaused.
    paused.set("trafficPaused", 1);
    // "office copy" is there to occupy the first name in another letter case, and "n" has no name
    // at all.
    store({Value(paused), server("c", "office copy"), Value(Dictionary{{"id", "n"}, {"type", "SOCKS5"}, {"host", "h.example"}, {"port", 1080}})},
          Dictionary{{"categories", Array{category("k")}}, {"assignments", Dictionary{{"o", "k"}}}});
    ASSERT_TRUE(QMSProxyConfiguration::setPassword("pw", "o"));
    showPane();

    std::optional<std::string> copy = pane->duplicateServerWithID("o", window);
    ASSERT_TRUE(copy);
    EXPECT_EQ(toastText(), "Proxy server saved.");
    // The copy goes directly behind its source and not to the end, which also makes it row 1 in
    // the table.
    EXPECT_EQ(storedIDs(), (std::vector<std::string>{"o", *copy, "c", "n"}));
    Dictionary record = storedProxy(*copy);
    // "Office Copy" counts as taken because of "office copy", as case is ignored, so the number 2
    // is added.
    EXPECT_EQ(QMSString(record, "name"), "Office Copy 2");
    EXPECT_FALSE(QMSBool(record, "trafficPaused"));
    EXPECT_EQ(password(*copy), "pw");
    auto document = QMSProxyConfiguration::load();
    // The category is kept outside the record, in the assignments by id, so the copy needs an
    // entry of its own.
    EXPECT_EQ(QMSString(*document->dictionary("proxyOrganizationV1")->dictionary("assignments"), *copy), "k");
    EXPECT_EQ(pane->table->selectedRow(), 1);

    std::optional<std::string> third = pane->duplicateServerWithID("o", window);
    ASSERT_TRUE(third);
    // By now both "Office Copy" and "Office Copy 2" are taken.
    EXPECT_EQ(QMSString(storedProxy(*third), "name"), "Office Copy 3");
    std::optional<std::string> nameless = pane->duplicateServerWithID("n", window);
    ASSERT_TRUE(nameless);
    // Without a name the host is used as the base.
    EXPECT_EQ(QMSString(storedProxy(*nameless), "name"), "h.example Copy");

    // Without the source's password nothing is copied.
    ASSERT_TRUE(QMSProxyConfiguration::removePasswordForProxyID("o"));
    // The source has authentication on, so a copy without the password would be unusable. The
    // method returns nothing and says why.
    EXPECT_FALSE(pane->duplicateServerWithID("o", window));
    EXPECT_EQ(toastText(), "Password unavailable - enter it again");
    EXPECT_FALSE(pane->duplicateServerWithID("gone", window));
    EXPECT_EQ(toastText(), "Proxy server no longer exists.");
    // Three servers at the start and three copies; the two refused calls added none.
    EXPECT_EQ(storedIDs().size(), 6u);
}

// The check whether a server is in use comes before the question, so the user is not asked to
// confirm something that will then be refused.
TEST_F(ProxyServerEditorTest, RemovalAsksFirstAndABlockedOneAsksNothing) {
    store({server("a", "A", true), server("b", "")});
    ASSERT_TRUE(QMSProxyConfiguration::setPassword("pw", "a"));
    {
        auto stored = *QMSProxyConfiguration::load();
        // The default action now sends traffic to "b", which makes "b" a server in use.
        stored.set("defaultAction", "PROXY");
        stored.set("defaultProxyID", "b");
        ASSERT_TRUE(QMSProxyConfiguration::save(stored).ok());
    }
    showPane();
    // Sheets are answered with OK from here on, so only the check itself can keep "b".
    scope.responder->answerKind(ModalKind::Sheet, ModalAnswer{Response::OK, {}, {}});

    pane->confirmRemovingServerWithID("b", window);
    drain();
    // The responder has seen no question at all, so the refusal did not depend on an answer.
    EXPECT_TRUE(scope.responder->seen().empty());
    EXPECT_EQ(toastKind(), QMSToastKindError);
    EXPECT_FALSE(toastText().empty());
    EXPECT_EQ(storedIDs().size(), 2u);

    pane->confirmRemovingServerWithID("a", window);
    drain();
    ASSERT_EQ(scope.responder->seen().size(), 1u);
    EXPECT_EQ(storedIDs(), (std::vector<std::string>{"b"}));
    // The keychain item goes together with the record; a later look at the accounts would find no
    // leftover.
    EXPECT_EQ(password("a"), "<none>");
    EXPECT_EQ(pane->table->selectedRow(), -1);
}

// Edit and Remove act on the selected row: the pane reloads its document on the way, so the id
// they work with must survive that reload.
TEST_F(ProxyServerEditorTest, EditButtonOpensTheSelectedServer) {
    store({server("a", "Alpha"), server("b", "Bravo")});
    showPane();
    // Row 1 and not row 0, so that a fallback to the first server would show up as "Alpha".
    pane->table->selectRowIndexes({1});
    ASSERT_TRUE(appkit_test::click(*pane->editButton));
    ASSERT_TRUE(sheetOpen()) << toastText();
    EXPECT_EQ(pane->nameField->stringValue(), "Bravo");
    EXPECT_EQ(pane->hostField->stringValue(), "b.example");
    EXPECT_EQ(pane->serverEditor->title(), "Bravo");
    // No toast at all: the id taken from the selection was still found after the reload.
    EXPECT_EQ(toastKind(), -1);
}

TEST_F(ProxyServerEditorTest, RemovingAServerARuleUsesFromTheMenuSaysWhy) {
    store({server("a", "Alpha"), server("b", "Bravo")});
    auto document = *QMSProxyConfiguration::load();
    // The array may be absent from a stored document, in which case the rules start out empty.
    Array rules = document.array("rules") ? *document.array("rules") : Array{};
    // The rule refers to the server by its id in proxyID, and this reference is what blocks the
    // removal.
    rules.emplace_back(Dictionary{{"id", "r1"}, {"action", "PROXY"}, {"kind", "domain"}, {"pattern", "example.org"}, {"proxyID", "b"}});
    document.set("rules", std::move(rules));
    expectRemovalFromTheMenuRefused(std::move(document));
}

TEST_F(ProxyServerEditorTest, RemovingTheDefaultRulesServerFromTheMenuSaysWhy) {
    store({server("a", "Alpha"), server("b", "Bravo")});
    auto document = *QMSProxyConfiguration::load();
    // No rule names "b" here. Being the server of the default action counts as use just the same.
    document.set("defaultAction", "PROXY");
    document.set("defaultProxyID", "b");
    expectRemovalFromTheMenuRefused(std::move(document));
}

// The Connections tab's sidebar asks while the Proxy tab is not shown: the pane's views are in no
// window, so its messages go to the window the sidebar passed.
TEST_F(ProxyServerEditorTest, MessagesOfTheSidebarsRequestsShowInTheCallersWindowWhileThePaneIsOffScreen) {
    store({server("a", "A"), server("b", "B")});
    {
        auto stored = *QMSProxyConfiguration::load();
        stored.set("defaultAction", "PROXY");
        stored.set("defaultProxyID", "b");
        ASSERT_TRUE(QMSProxyConfiguration::save(stored).ok());
    }
    showPane();
    pane->view()->removeFromSuperview();
    // The precondition of the whole test: if the pane still had a window, its messages could
    // rightly go there.
    ASSERT_EQ(pane->view()->window(), nullptr);
    auto connectionsWindow = Window::make({100, 100, 960, 760});
    connectionsWindow->setContentView(View::make({0, 0, 960, 760}));
    // Like toastText() and toastKind(), but for the caller's window. The kind is converted to long
    // so that both branches give the same pair type.
    auto shownToast = [&]() -> std::pair<std::string, long> {
        auto toast = QMSCurrentToast(*connectionsWindow->contentView());
        return toast ? std::pair{toast->accessibilityLabel(), long(toast->kind())} : std::pair{std::string(), -1L};
    };

    pane->confirmRemovingServerWithID("b", connectionsWindow);
    drain();
    // The blocked removal asks nothing here either; only the place of the message differs.
    EXPECT_TRUE(scope.responder->seen().empty()) << "a server the default rule uses is not deleted";
    EXPECT_FALSE(shownToast().first.empty());
    EXPECT_EQ(shownToast().second, QMSToastKindError);

    pane->beginEditingServerWithID("gone", connectionsWindow);
    drain();
    EXPECT_EQ(shownToast(), (std::pair<std::string, long>{"Proxy server no longer exists.", QMSToastKindError}));
    // An unknown id must not open the editor over the caller's window.
    EXPECT_EQ(connectionsWindow->attachedSheet(), nullptr);
}

// The server is in no use and the user agrees, so the removal gets as far as the store and fails
// there.
TEST_F(ProxyServerEditorTest, AFailedRemovalShowsTheStoresReason) {
    showPane();
    storeRefusedDocument({server("a", "A")});
    scope.responder->answerKind(ModalKind::Sheet, ModalAnswer{Response::OK, {}, {}});
    pane->confirmRemovingServerWithID("a", window);
    drain();
    // The store's own words appear in the status line and in the toast.
    EXPECT_EQ(pane->statusLabel->stringValue(), "Invalid DNS list.");
    EXPECT_EQ(toastText(), "Invalid DNS list.");
    // The failed removal must leave the record where it was.
    EXPECT_EQ(storedIDs(), (std::vector<std::string>{"a"}));
}

// Stored data may hold any type under any key. Reading it has to give a usable default instead of
// failing, and the checks made before a save or a test then refuse it.
TEST_F(ProxyServerEditorTest, OddStoredServersNeverCrashEditTestOrDuplicate) {
    showPane();
    // Each value has a type the form does not expect, and 1e300 is far beyond any integer. The
    // neighbours are a string in place of a record and a record without an id, which the search
    // for "odd" has to pass over.
    storeUnchecked({Value(Dictionary{{"id", "odd"}, {"name", 5}, {"type", 7}, {"host", Array{}}, {"port", "x"}, {"authEnabled", "yes"},
                                     {"idleDisconnectSeconds", 1e300}}),
                    Value("not a record"), Value(Dictionary{{"name", "no id"}})},
                   Value("not an organization"));
    pane->beginEditingServerWithID("odd", window);
    ASSERT_TRUE(sheetOpen());
    // The port's text is shown as stored, while the number given as a name becomes empty.
    EXPECT_EQ(pane->portField->stringValue(), "x");
    EXPECT_EQ(pane->nameField->stringValue(), "");
    ASSERT_TRUE(appkit_test::click(*pane->saveButton));
    EXPECT_EQ(message(), "Enter a valid host and port.");
    ASSERT_TRUE(appkit_test::click(*pane->cancelButton));
    pane->testServerWithID("odd", window);
    // The name is put before the colon. It is empty here, so the message starts with the colon
    // itself.
    EXPECT_EQ(toastText(), ": Invalid proxy configuration.");
    EXPECT_FALSE(pane->duplicateServerWithID("odd", window));
    EXPECT_FALSE(toastText().empty());
}

// The listener counts connections, so the test can show that a refused server causes no network
// access and not just an error message.
TEST_F(ProxyServerEditorTest, ASavedServerWithoutItsPasswordIsNotTested) {
    SilentListener counting;
    // Without a real port the count at the end would be 0 for the wrong reason.
    ASSERT_NE(counting.port(), 0);
    Dictionary record = *server("a", "Office", true).asDictionary();
    record.set("host", "127.0.0.1");
    record.set("port", counting.port());
    // Authentication is on and no password was put in the keychain, so this server cannot be
    // tested as configured.
    store({Value(record)});
    showPane();
    pane->testServerWithID("a", window);
    EXPECT_EQ(toastText(), "Office: Invalid proxy configuration.");
    EXPECT_EQ(toastKind(), QMSToastKindError);
    pane->testServerWithID("gone", window);
    EXPECT_EQ(toastText(), "Proxy server no longer exists.");
    // A stored host libcurl would read as a URL of its own.
    Dictionary bad = *server("b", "Bad").asDictionary();
    // Points at the same listener, so a connection made by reading the host as a URL would be
    // counted as well.
    bad.set("host", "http://127.0.0.1:" + std::to_string(counting.port()));
    storeUnchecked({Value(record), Value(bad)}, Value(Dictionary{}));
    pane->testServerWithID("b", window);
    EXPECT_EQ(toastText(), "Bad: Invalid proxy configuration.");
    // Gives work still queued on the main loop a chance to run before the connections are counted.
    drain();
    EXPECT_EQ(counting.connectionCount(), 0);
}

// A test belongs to the sheet that started it. Closing the sheet has to cancel it, so that its
// result does not appear in the next form.
TEST_F(ProxyServerEditorTest, ClosingTheEditorDropsItsRunningTest) {
    SilentListener silentProxy, target;
    QMSSetProxyTestTargetForTesting(QMSProxyTestTarget{"127.0.0.1", target.port(), 400, 800});
    showPane();
    // The proxy accepts the connection but gives no answer, which keeps the test running until it
    // is cancelled or times out.
    openAddSheet("n", "127.0.0.1", std::to_string(silentProxy.port()));
    ASSERT_TRUE(appkit_test::click(*pane->testButton));
    EXPECT_EQ(message(), "Testing proxy...");
    EXPECT_EQ(pane->editorMessageLabel->textColor(), Color::secondaryLabelColor());
    EXPECT_FALSE(pane->testButton->isEnabled());
    // A reference of the test's own: the pane lets go of its cancellation object when a test is
    // over, and the flag has to be read after that.
    auto dropped = pane->proxyTestCancellation;
    ASSERT_TRUE(dropped);
    // Waits until the connection has been made, so that Cancel meets a test in progress and not
    // one that has yet to start.
    ASSERT_TRUE(appkit_test::pump([&] { return silentProxy.connectionCount() == 1; }, 10));
    ASSERT_TRUE(appkit_test::click(*pane->cancelButton));
    EXPECT_TRUE(dropped->isCancelled());
    // Closing the sheet also enables the button again, or the next form could not start a test.
    EXPECT_TRUE(pane->testButton->isEnabled());

    // The next test runs to its time-out; the dropped one never reports.
    openAddSheet("n", "127.0.0.1", std::to_string(silentProxy.port()));
    ASSERT_TRUE(appkit_test::click(*pane->testButton));
    ASSERT_TRUE(appkit_test::pump([&] { return message() != "Testing proxy..."; }, 20));
    // The first message after "Testing proxy..." must be that of the second test.
    EXPECT_EQ(message(), "Proxy test timed out.");
    EXPECT_EQ(pane->editorMessageLabel->textColor(), Color::systemRedColor());
    EXPECT_TRUE(pane->testButton->isEnabled());
    // Cleared when the test has ended, so nothing is left for a later close to cancel.
    EXPECT_FALSE(pane->proxyTestCancellation);
}

// The editor's and the saved server's tests against microsocks demanding a login.
class ProxyServerEditorPeerTest : public ProxyServerEditorTest {};

// Runs the same login through both ways of testing: first with the values in the form, then with
// the stored server and its password from the keychain.
TEST_F(ProxyServerEditorPeerTest, TestsUseTheFormOrTheStoredServer) {
    SilentListener target;
    QMSSetProxyTestTargetForTesting(QMSProxyTestTarget{"127.0.0.1", target.port(), 5000, 10000});
    testsupport::MicrosocksFixture socks({.username = "alice", .password = "s3cret"});
    ASSERT_TRUE(socks.start());
    showPane();
    openAddSheet("Office", "127.0.0.1", std::to_string(socks.port()));
    // The button is disabled from the click until the result is there, so its enabled state marks
    // the end of a test.
    auto finished = [&] { return pane->testButton->isEnabled(); };
    // Authentication off: the username's text is not sent.
    pane->usernameField->setStringValue("alice");
    ASSERT_TRUE(appkit_test::click(*pane->testButton));
    ASSERT_TRUE(appkit_test::pump(finished, 20));
    // The server demands a login and none was sent, so the handshake fails although the username
    // field has text.
    EXPECT_EQ(message(), "SOCKS5 handshake or authentication failed.");
    setAuthentication("alice", "s3cret");
    ASSERT_TRUE(appkit_test::click(*pane->testButton));
    ASSERT_TRUE(appkit_test::pump(finished, 20));
    EXPECT_EQ(message(), "Proxy test succeeded.");
    EXPECT_EQ(pane->editorMessageLabel->textColor(), Color::secondaryLabelColor());
    // A successful test saves nothing and leaves the sheet open.
    EXPECT_TRUE(sheetOpen());

    // Puts the record in the document and the password in the keychain, where testServerWithID()
    // has to find them.
    ASSERT_TRUE(appkit_test::click(*pane->saveButton));
    ASSERT_EQ(storedIDs().size(), 1u);
    pane->testServerWithID(storedIDs()[0], window);
    EXPECT_EQ(toastText(), "Office: Testing proxy...");
    // The progress toast is of the information kind. The wait ends when the result replaces it
    // with another kind, whether success or error.
    ASSERT_TRUE(appkit_test::pump([&] { return toastKind() != QMSToastKindInformation; }, 20));
    EXPECT_EQ(toastText(), "Office: Proxy test succeeded.");
    EXPECT_EQ(toastKind(), QMSToastKindSuccess);
}

}  // namespace
}  // namespace panetest

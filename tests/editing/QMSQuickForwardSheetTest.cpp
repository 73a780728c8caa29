// The quick-forward sheet: its generated name, the field checks, the settings it hands over per
// authentication mode, the confirming state, and the presenter's road from a host preset's
// context item to a stored, started connection with its password in the keychain only.

#include "PaneFixture.h"

#include <filesystem>
#include <fstream>

#include "editing/QMSQuickForwardSheet.h"
#include "editing/QMSTypeEditorSupport.h"
#include "platform/appkit/Screen.h"
#include "platform/appkit/WindowRenderer.h"
#include "support/FileContents.h"
#include "support/GoldenImage.h"
#include "model/QMSKeychain.h"
#include "platform/security/Keychain.h"

using namespace appkit;
using foundation::Dictionary;
using foundation::Value;

namespace {

// Drives the sheet in two ways: standaloneSheet replaces the presenter with callbacks that record
// what is handed over, and contextSheet goes through the pane and its editors. The first suits
// checks of the sheet alone, the second checks of storing and starting.
class QuickForwardTest : public editortest::PaneFixture {
public:
    void SetUp() override {
        editortest::PaneFixture::SetUp();
        host = add("jump", ConnectionTypeHost,
                   Dictionary{{"UUID", "HOST-1"}, {"sshServer", "10.1.2.3"}, {"sshPort", 2222}, {"sshUsername", "deploy"}});
    }
    void TearDown() override {
        // Keychain faults are shared by the process and outlast a test that stops early, so they
        // are cleared before anything else.
        security::Keychain::clearFaults();
        // A test may drop the pane itself, and the base clean-up is then left out.
        if (pane) editortest::PaneFixture::TearDown();
    }
    // A sheet of type on the host, shown on the main window, whose confirmation is recorded and
    // answered by answer (nothing: it stays pending).
    std::shared_ptr<QMSQuickForwardSheet> standaloneSheet(ConnectionType type) {
        auto sheet = QMSQuickForwardSheet::initWithHost(host, type);
        sheet->isNameAvailable = [this, type](const std::string &name) {
            return !name.empty() && !root->checkDuplicateName(name, type);
        };
        sheet->onConfirm = [this](const Dictionary &settings, std::function<void(bool, bool)> completion) {
            confirmed.push_back(settings);
            // Keeps only the latest completion; each further save replaces it, so a test has to
            // save again before it answers again.
            pendingCompletion = completion;
        };
        sheet->onCancel = [this] { ++cancels; };
        sheet->presentInWindow(window);
        return sheet;
    }
    std::shared_ptr<QMSQuickForwardSheet> contextSheet(ConnectionType type) {
        return editortest::openQuickForwardSheet(*editors, *pane, window, host, type);
    }
    // Picks mode in the sign-in control as a click does.
    static void selectAuthMode(QMSQuickForwardSheet &sheet, QMSQuickForwardSheet::QuickAuthMode mode) {
        sheet.authModeControl->setSelectedSegment(mode);
        sheet.authModeChanged(nullptr);
    }
    void fillDestination(QMSQuickForwardSheet &sheet) {
        // Not for a SOCKS sheet, whose targetHostCombo is null.
        sheet.targetHostCombo->setStringValue("intranet.example.com");
        sheet.targetPortField->setStringValue("80");
    }
    std::string connectionsFileText() const { return testsupport::readFile(QMSConnections::connectionsFilePath()); }

    // The accounts of the connections' keychain items.
    static std::vector<std::string> sshAccounts() {
        auto accounts = security::Keychain::accounts(QMSKeychain::kConnectionService);
        return accounts ? accounts.value() : std::vector<std::string>{};
    }

    QMSConnection::Pointer host;
    std::vector<Dictionary> confirmed;
    // The first flag says that the connection was saved, the second that the keychain refused the
    // password; the second picks the error text when the first is false.
    std::function<void(bool, bool)> pendingCompletion;
    int cancels = 0;
};

TEST_F(QuickForwardTest, TheNameFollowsThePortUntilTheUserTypesOne) {
    add("Local Forward 8080", ConnectionTypeLocalForward);
    add("Local Forward 9090", ConnectionTypeRemoteForward);  // another type does not count
    auto sheet = standaloneSheet(ConnectionTypeLocalForward);
    EXPECT_EQ(sheet->window()->title(), "Local Forward");
    // The default port 8080 gives a name that is already taken for this type, so a 2 is added.
    EXPECT_EQ(sheet->nameField->stringValue(), "Local Forward 8080 2");
    sheet->bindPortField->setStringValue("9090");
    sheet->quickFieldChanged(sheet->bindPortField.get());
    EXPECT_EQ(sheet->nameField->stringValue(), "Local Forward 9090");
    sheet->bindPortField->setStringValue("  ");
    sheet->quickFieldChanged(nullptr);
    EXPECT_EQ(sheet->nameField->stringValue(), "Local Forward");

    // Typing in the name field stops all renaming.
    ASSERT_TRUE(appkit_test::replaceText(*sheet->nameField, "mine"));
    EXPECT_TRUE(sheet->nameCustomized);
    ASSERT_TRUE(appkit_test::replaceText(*sheet->bindPortField, "7000"));
    EXPECT_EQ(sheet->nameField->stringValue(), "mine");

    // The other types' defaults, the SOCKS sheet without a destination and its diagram's line.
    auto remote = standaloneSheet(ConnectionTypeRemoteForward);
    EXPECT_EQ(remote->nameField->stringValue(), "Remote Forward 9000");
    EXPECT_EQ(remote->bindAddressCombo->stringValue(), "localhost");
    EXPECT_TRUE(remote->diagram->flowsRightToLeft);
    auto socks = standaloneSheet(ConnectionTypeSOCKSProxy);
    EXPECT_EQ(socks->nameField->stringValue(), "SOCKS Proxy 1080");
    EXPECT_FALSE(socks->targetHostCombo);
    ASSERT_EQ(socks->diagram->nodeRects().size(), 3u);
    auto line = socks->diagram->mappingLineEnds();
    ASSERT_TRUE(line);
    EXPECT_EQ(line->first, socks->diagram->nodeRects()[1].midX()) << "from the server";
    EXPECT_EQ(line->second, socks->diagram->nodeRects()[0].midX()) << "to the local node";
}

// Each refused row breaks one field and leaves the others good, so the error can be traced to that
// field. A row with an empty error must reach onConfirm once and leave the sheet confirming.
TEST_F(QuickForwardTest, EveryFieldIsCheckedBeforeAnythingIsHandedOver) {
    struct Case {
        std::string bindAddress, bindPort, targetHost, targetPort, name;
        std::string error;  // "" : accepted
    };
    const std::string badAddress = "Enter a valid IP address or domain name.", badPort = "Enter a port from 1 to 65535.";
    const std::vector<Case> cases{
        {"0.0.0.0", "8080", "intranet", "80", "a", ""},
        {"localhost", "8080", "intranet", "80", "b", ""},
        {"300.1.1.1", "8080", "intranet", "80", "c", ""},
        {"a..b", "8080", "intranet", "80", "d", badAddress},
        {"a b", "8080", "intranet", "80", "e", badAddress},
        {"host-", "8080", "intranet", "80", "f", badAddress},
        {"127.0.0.1", "0", "intranet", "80", "g", badPort},
        {"127.0.0.1", "65536", "intranet", "80", "h", badPort},
        {"127.0.0.1", "08080", "intranet", "80", "i", badPort},
        {"127.0.0.1", "", "intranet", "80", "j", badPort},
        {"127.0.0.1", "8080", "", "80", "k", "Enter a destination host."},
        {"127.0.0.1", "8080", "bad host", "80", "l", badAddress},
        {"127.0.0.1", "8080", "intranet", "", "m", badPort},
        {"127.0.0.1", "8080", "intranet", "80", "  ", "Name:"},
        {"127.0.0.1", "8080", "intranet", "80", "taken", "A connection with this name already exists."},
    };
    add("taken", ConnectionTypeLocalForward);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bindAddress + "|" + c.bindPort + "|" + c.targetHost + "|" + c.targetPort + "|" + c.name);
        confirmed.clear();
        auto sheet = QMSQuickForwardSheet::initWithHost(host, ConnectionTypeLocalForward);
        sheet->isNameAvailable = [this](const std::string &name) { return !root->checkDuplicateName(name, ConnectionTypeLocalForward); };
        // The completion is dropped, so an accepted row stays confirming to the end, which the
        // last check of the loop relies on.
        sheet->onConfirm = [this](const Dictionary &settings, std::function<void(bool, bool)>) { confirmed.push_back(settings); };
        sheet->bindAddressCombo->setStringValue(c.bindAddress);
        sheet->bindPortField->setStringValue(c.bindPort);
        sheet->targetHostCombo->setStringValue(c.targetHost);
        sheet->targetPortField->setStringValue(c.targetPort);
        sheet->nameField->setStringValue(c.name);
        sheet->handleSave(nullptr);
        EXPECT_EQ(sheet->errorLabel->stringValue(), c.error);
        EXPECT_EQ(sheet->errorLabel->isHidden(), c.error.empty());
        EXPECT_EQ(confirmed.size(), c.error.empty() ? 1u : 0u);
        EXPECT_EQ(sheet->confirming, c.error.empty());
    }
    // An identity mode without a file focuses "Choose...".
    auto sheet = standaloneSheet(ConnectionTypeLocalForward);
    fillDestination(*sheet);
    selectAuthMode(*sheet, QMSQuickForwardSheet::IdentityFile);
    confirmed.clear();
    sheet->handleSave(nullptr);
    EXPECT_EQ(sheet->errorLabel->stringValue(), "Select an identity file.");
    EXPECT_TRUE(confirmed.empty());
}

TEST_F(QuickForwardTest, AnErrorToastLeavesTheHostHeaderInSight) {
    // A host whose header reaches across the top of the sheet.
    host = add("build-server-eu-west-1.example.internal", ConnectionTypeHost,
               Dictionary{{"UUID", "HOST-2"}, {"sshServer", "10.1.2.4"}, {"sshUsername", "deployment-automation"}});
    auto sheet = standaloneSheet(ConnectionTypeLocalForward);
    fillDestination(*sheet);
    sheet->bindPortField->setStringValue("0");
    sheet->handleSave(nullptr);
    auto content = sheet->window()->contentView();
    auto toast = QMSCurrentToast(*content);
    ASSERT_TRUE(toast);
    EXPECT_EQ(toast->accessibilityLabel(), "Enter a port from 1 to 65535.");
    // The toast was just added, so a layout pass settles the frames before they are measured.
    sheet->window()->layoutIfNeeded();
    std::shared_ptr<View> header;
    // A depth-first search with the vector as its stack; it ends at the first view whose label
    // begins with the host, or with header still null when no views are left.
    std::vector<std::shared_ptr<View>> pending{content};
    while (!pending.empty() && !header) {
        auto v = pending.back();
        pending.pop_back();
        if (v->accessibilityLabel().starts_with("Host: build-server")) header = v;
        pending.insert(pending.end(), v->subviews().begin(), v->subviews().end());
    }
    ASSERT_TRUE(header);
    // A null target converts to window coordinates, which makes rectangles from different parents
    // comparable.
    const Rect headerRect = header->convertRectTo(header->bounds(), nullptr);
    const Rect toastRect = toast->convertRectTo(toast->bounds(), nullptr);
    EXPECT_FALSE(toastRect.intersects(headerRect)) << "toast " << toString(toastRect) << " over the header " << toString(headerRect);
}

// Host credentials hand over a reference to the preset, while password mode copies server, port
// and user and drops the reference. The two halves check that the forms do not mix.
TEST_F(QuickForwardTest, TheModesHandOverALinkOrCopiedCredentials) {
    auto sheet = standaloneSheet(ConnectionTypeLocalForward);
    fillDestination(*sheet);
    sheet->handleSave(nullptr);
    ASSERT_EQ(confirmed.size(), 1u);
    // This reference into the vector is good only until the next dictionary is recorded, as growth
    // may move the elements; its last use is before the second save.
    const Dictionary &linked = confirmed[0];
    EXPECT_EQ(linked.string("hostProfileUUID"), "HOST-1");
    EXPECT_EQ(linked.string("hostProfileName"), "jump");
    EXPECT_FALSE(linked.contains("sshPassword"));
    EXPECT_NE(linked.string("sshServer"), "10.1.2.3");
    EXPECT_EQ(linked.string("localBindAddress"), "127.0.0.1");
    EXPECT_EQ(linked.string("localBindPort"), "8080");
    EXPECT_EQ(linked.string("remoteHost"), "intranet.example.com");
    EXPECT_EQ(linked.string("remotePort"), "80");

    auto withPassword = standaloneSheet(ConnectionTypeRemoteForward);
    fillDestination(*withPassword);
    selectAuthMode(*withPassword, QMSQuickForwardSheet::Password);
    EXPECT_EQ(withPassword->authDetailStack->arrangedSubviews().size(), 1u);
    withPassword->handleSave(nullptr);
    ASSERT_EQ(confirmed.size(), 2u);
    const Dictionary &copied = confirmed[1];
    EXPECT_FALSE(copied.contains("hostProfileUUID"));
    EXPECT_EQ(copied.string("sshServer"), "10.1.2.3");
    EXPECT_EQ(copied.string("sshPort"), "2222");
    EXPECT_EQ(copied.string("sshUsername"), "deploy");
    // The fallback "missing" tells an absent key from an empty value.
    EXPECT_EQ(copied.string("sshPassword", "missing"), "") << "an empty password is handed over";
    // A remote forward swaps the sides: it listens under remoteBindPort and its destination is
    // localHost, where the local forward uses localBindPort and remoteHost.
    EXPECT_EQ(copied.string("remoteBindPort"), "9000");
    EXPECT_EQ(copied.string("localHost"), "intranet.example.com");
}

// The host is checked at save time, both in the mode that links to it and in one that copies from
// it, so neither hands over settings of a removed preset.
TEST_F(QuickForwardTest, AHostDeletedWhileTheSheetIsOpenIsRefused) {
    for (auto mode : {QMSQuickForwardSheet::HostCredentials, QMSQuickForwardSheet::Password}) {
        auto sheet = standaloneSheet(ConnectionTypeLocalForward);
        fillDestination(*sheet);
        selectAuthMode(*sheet, mode);
        root->removeConnection(host);
        sheet->handleSave(nullptr);
        EXPECT_TRUE(confirmed.empty());
        EXPECT_EQ(sheet->errorLabel->stringValue(), "The selected host no longer exists.");
        // Put back so that the next mode starts with a host that exists.
        root->addRootConnection(host);
    }
}

TEST_F(QuickForwardTest, TheIdentityChooserFillsTheFieldOnlyWhenConfirmed) {
    auto sheet = standaloneSheet(ConnectionTypeLocalForward);
    selectAuthMode(*sheet, QMSQuickForwardSheet::IdentityFile);
    const std::string keys = foundation::paths::home() + "/keys";
    std::filesystem::create_directories(keys);
    const std::string key = keys + "/id_quick";
    std::ofstream(key) << "key";
    std::vector<std::string> startFolders;
    // Looks at each request on its way and notes a panel's start folder. Returning nothing leaves
    // the answer to what answerPanels or cancelPanels has set up.
    scope.responder->onRequest = [&](const appkit::ModalRequest &r) -> std::optional<appkit::ModalAnswer> {
        if (r.panel) startFolders.push_back(r.panel->directoryURL());
        return std::nullopt;
    };
    scope.responder->answerPanels({key});
    sheet->identityChooseButton->performClick();
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return sheet->identityField->stringValue() == key; }, 10));
    // The first chooser opens in ~/.ssh, the next one in the chosen file's folder.
    EXPECT_EQ(startFolders, std::vector<std::string>{foundation::paths::home() + "/.ssh"});

    scope.responder->cancelPanels();
    sheet->identityChooseButton->performClick();
    // A cancel changes no text to wait for, so the wait is for the second panel to have been seen
    // and its sheet to be gone.
    ASSERT_TRUE(foundation::RunLoop::main().runUntil(
        [&] { return scope.responder->panelsSeen().size() == 2 && !sheet->window()->attachedSheet(); }, 10));
    EXPECT_EQ(sheet->identityField->stringValue(), key) << "a cancelled chooser keeps the file";
    ASSERT_EQ(startFolders.size(), 2u);
    EXPECT_EQ(startFolders[1], keys);
    // A file whose folder is gone opens ~/.ssh again.
    EXPECT_EQ(QMSIdentityFileStartFolder("/nonexistent/folder/id"), foundation::paths::home() + "/.ssh");
    // The tilde is expanded and the file name dropped: ~/keys/id_quick gives the keys folder made
    // above.
    EXPECT_EQ(QMSIdentityFileStartFolder("~/keys/id_quick"), keys);
}

// Holds the confirmation open and tries the ways out, then answers it three times: keychain
// failure, other failure, saved. Closing the window itself is tried last, on a sheet without a
// parent.
TEST_F(QuickForwardTest, EscapeAndReturnDoNothingWhileConfirming) {
    auto sheet = standaloneSheet(ConnectionTypeSOCKSProxy);
    // A SOCKS proxy needs no destination, so the untouched sheet can be saved at once.
    sheet->handleSave(nullptr);
    ASSERT_TRUE(sheet->confirming);
    EXPECT_FALSE(sheet->saveButton.lock()->isEnabled());
    EXPECT_FALSE(sheet->windowShouldClose(*sheet->window()));
    appkit_test::pressKey("\x1b", 0, sheet->window());
    appkit_test::pressKey("\r", 0, sheet->window());
    // Calling the handlers directly passes by the disabled button, so they must refuse on their
    // own while confirming is set.
    sheet->handleCancel(nullptr);
    sheet->handleSave(nullptr);
    EXPECT_EQ(confirmed.size(), 1u);
    EXPECT_EQ(cancels, 0);
    EXPECT_EQ(window->attachedSheet(), sheet->window());

    // A failed confirmation returns to editing with the text shown; a saved one closes.
    pendingCompletion(false, true);
    EXPECT_FALSE(sheet->confirming);
    EXPECT_TRUE(sheet->saveButton.lock()->isEnabled());
    EXPECT_EQ(sheet->errorLabel->stringValue(), "The password could not be saved to Keychain.");
    // The failure ended the confirming state, so this save goes through and records a fresh
    // completion to answer.
    sheet->handleSave(nullptr);
    pendingCompletion(false, false);
    EXPECT_EQ(sheet->errorLabel->stringValue(), "An unknown error occurred.");
    sheet->handleSave(nullptr);
    pendingCompletion(true, false);
    EXPECT_EQ(window->attachedSheet(), nullptr);
    EXPECT_EQ(cancels, 0);

    // On its own, the window's close button cancels, but not while confirming.
    auto alone = QMSQuickForwardSheet::initWithHost(host, ConnectionTypeSOCKSProxy);
    alone->onConfirm = [](const Dictionary &, std::function<void(bool, bool)>) {};
    alone->onCancel = [this] { ++cancels; };
    // Without a parent the sheet is a window of its own, and its close button is held back by the
    // same confirming state.
    alone->presentInWindow(nullptr);
    alone->handleSave(nullptr);
    EXPECT_FALSE(alone->window()->performClose());
    // The callback above drops its completion, so the state is ended by hand.
    alone->confirming = false;
    EXPECT_TRUE(alone->window()->performClose());
    EXPECT_EQ(cancels, 1);
}

// Goes through the presenter and then looks at each place the save touches: the keychain item
// under the connection's UUID, the connections file and the pane's record of started connections.
TEST_F(QuickForwardTest, SaveAndConnectStoresStartsAndKeepsThePasswordInTheKeychainOnly) {
    auto sheet = contextSheet(ConnectionTypeLocalForward);
    ASSERT_TRUE(sheet);
    fillDestination(*sheet);
    selectAuthMode(*sheet, QMSQuickForwardSheet::Password);
    sheet->passwordField->setStringValue("s3cret-pass");
    sheet->handleSave(nullptr);
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return window->attachedSheet() == nullptr; }, 10));

    auto stored = root->getConnectionByName("Local Forward 8080", ConnectionTypeLocalForward);
    ASSERT_TRUE(stored);
    const std::string uuid = stored->connectionConfig().string("UUID");
    EXPECT_FALSE(uuid.empty());
    EXPECT_EQ(QMSKeychain::connectionPasswordForUUID(uuid, "ssh"), "s3cret-pass");
    EXPECT_EQ(connectionsFileText().find("s3cret-pass"), std::string::npos);
    ASSERT_EQ(pane->toggled.size(), 1u) << "the new connection is started";
    EXPECT_EQ(pane->toggled[0], stored);
    EXPECT_EQ(pane->activeQuickForwardSheet, nullptr);
    EXPECT_EQ(toastText(), "");
}

// The password is stored before the connection: when the keychain refuses, no connection is added,
// nothing is started and the sheet stays open for another try.
TEST_F(QuickForwardTest, AKeychainFailureAddsNothing) {
    auto sheet = contextSheet(ConnectionTypeSOCKSProxy);
    ASSERT_TRUE(sheet);
    selectAuthMode(*sheet, QMSQuickForwardSheet::Password);
    sheet->passwordField->setStringValue("pw");
    // Both operations fail, so it makes no difference whether a store adds a new item or updates
    // one.
    security::Keychain::failAlways(security::Keychain::Operation::Add, -25308);
    security::Keychain::failAlways(security::Keychain::Operation::Update, -25308);
    sheet->handleSave(nullptr);
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return !sheet->confirming; }, 10));
    EXPECT_EQ(sheet->errorLabel->stringValue(), "The password could not be saved to Keychain.");
    EXPECT_TRUE(namesOfType(ConnectionTypeSOCKSProxy).empty());
    EXPECT_TRUE(pane->toggled.empty());
    EXPECT_EQ(window->attachedSheet(), sheet->window());
    // Cancel forgets the sheet.
    security::Keychain::clearFaults();
    sheet->handleCancel(nullptr);
    EXPECT_EQ(pane->activeQuickForwardSheet, nullptr);
}

// The password reaches the keychain first, so a later failure has to take it out again. The
// account list before and after must be the same.
TEST_F(QuickForwardTest, AStoreThatFailsRemovesTheStoredPasswordAgain) {
    auto sheet = contextSheet(ConnectionTypeLocalForward);
    ASSERT_TRUE(sheet);
    fillDestination(*sheet);
    selectAuthMode(*sheet, QMSQuickForwardSheet::Password);
    sheet->passwordField->setStringValue("orphan-pass");
    const auto before = sshAccounts();
    // The pane goes away while the keychain write runs: nothing can be stored.
    sheet->handleSave(nullptr);
    // The weak pointer proves that the pane is really gone: with one more owner left, the
    // presenter could still store the connection.
    std::weak_ptr<QMSConnectionViewController> weakPane = pane;
    editors.reset();
    pane.reset();
    ASSERT_TRUE(weakPane.expired());
    // The error may show before the removal is done, so the account list gets a wait of its own
    // below.
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return !sheet->confirming; }, 10));
    EXPECT_EQ(sheet->errorLabel->stringValue(), "An unknown error occurred.");
    // The secret stored for the connection is removed again.
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return sshAccounts() == before; }, 10));
}

// Measures the menu's place on a screen of known size, then opens the menu by a click. The screens
// are shared by the process, so they are reset at the end for the tests that follow.
TEST_F(QuickForwardTest, TheAddressPresetMenuOpensWhereThereIsRoomAndItsChoiceRenames) {
    Screen::resetScreens();
    // One screen of 1200 by 800 points replaces the front one, so the room below the box depends
    // only on where the window is put.
    Screen::removeScreen(Screen::screens().front()->displayID());
    Screen::addScreen(std::make_shared<Screen>(Rect{0, 0, 1200, 800}, Rect{0, 0, 1200, 780}, 1, 7));
    auto sheet = QMSQuickForwardSheet::initWithHost(host, ConnectionTypeLocalForward);
    sheet->presentInWindow(nullptr);
    // The sheet updates its size later on the run loop; measured sooner, the box's offset could be
    // out of date.
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return !sheet->contentSizeUpdatePending; }, 10));
    sheet->window()->contentView()->layoutSubtreeIfNeeded();
    auto box = sheet->bindAddressCombo;
    const double boxInWindow = box->convertRectTo(box->bounds(), nullptr).minY();
    const double h = 100;
    // The box's bottom 400 points above the screen's bottom, then 30 points above it.
    for (double room : {400.0, 30.0}) {
        SCOPED_TRACE(room);
        sheet->window()->setFrameOrigin({100, room - boxInWindow});
        const Rect screenBox = box->convertRectToScreen(box->bounds());
        ASSERT_NEAR(screenBox.minY(), room, 1);
        const Point origin = box->presetMenuOrigin(h);
        EXPECT_EQ(origin.x, screenBox.minX());
        // The origin is the menu's top edge. With 400 points of room the 108 needed fit, so the
        // menu hangs 8 below the box, at about 392. With 30 they do not, so its top goes 8 + 100
        // above the box's top, and its lower edge clears the box by 8.
        EXPECT_EQ(origin.y, room < h + 8 ? screenBox.maxY() + 8 + h : screenBox.minY() - 8);
    }
    sheet->window()->close();

    // A click on the arrow area opens the menu; its choice goes into the box and renames.
    sheet = QMSQuickForwardSheet::initWithHost(host, ConnectionTypeLocalForward);
    box = sheet->bindAddressCombo;
    sheet->presentInWindow(window);
    // Queued before the click, because the menu runs inside mouseDown and is over when that
    // returns.
    scope.responder->chooseMenuItems({"0.0.0.0"});
    // No quickFieldChanged call follows: the menu's choice is what must bring the name up to date.
    sheet->bindPortField->setStringValue("5000");
    const Point arrow = box->convertPointTo({box->bounds().width() - 10, box->bounds().midY()}, nullptr);
    box->mouseDown(Event::mouse(EventType::LeftMouseDown, arrow, sheet->window()));
    ASSERT_TRUE(box->lastPresetMenu);
    EXPECT_EQ(box->lastPresetMenu->numberOfItems(), 3);
    EXPECT_FALSE(box->trackingPresetMenu);
    EXPECT_EQ(box->stringValue(), "0.0.0.0");
    EXPECT_EQ(sheet->nameField->stringValue(), "Local Forward 5000");
    Screen::resetScreens();
}

// Compares the whole window with a stored picture, so a wanted change of the sheet's look needs a
// new golden image.
TEST_F(QuickForwardTest, ALocalForwardSheetLooksAsBefore) {
    auto sheet = QMSQuickForwardSheet::initWithHost(host, ConnectionTypeLocalForward);
    sheet->presentInWindow(nullptr);
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return !sheet->contentSizeUpdatePending; }, 10));
    sheet->window()->contentView()->layoutSubtreeIfNeeded();
    EXPECT_EQ(sheet->window()->contentView()->frame().width(), 540);
    appkit_test::expectWindowMatchesGolden(*sheet->window(), std::string(EDITING_GOLDEN_DIR) + "/quick-local-forward.png");
    sheet->window()->close();
}

}  // namespace

// Walks the keyboard order forwards and back: destination port, sign-in choice, password, name.
TEST_F(QuickForwardTest, TabGoesThroughTheSignInChoiceToTheDisplayName) {
    auto sheet = standaloneSheet(ConnectionTypeLocalForward);
    auto panel = sheet->window();
    ASSERT_TRUE(appkit_test::focus(*sheet->targetPortField));
    appkit_test::pressTab(false, panel);
    ASSERT_EQ(panel->focusedView(), sheet->authModeControl) << "the sign-in choice takes the keyboard";
    // The arrows choose the mode as a click does: the password field comes into the loop.
    appkit_test::pressKey(Key::RightArrow, 0, panel);
    EXPECT_EQ(sheet->authMode(), QMSQuickForwardSheet::Password);
    appkit_test::pressTab(false, panel);
    EXPECT_EQ(appkit_test::focusedField(panel), sheet->passwordField);
    appkit_test::pressTab(false, panel);
    EXPECT_EQ(appkit_test::focusedField(panel), sheet->nameField);
    // Tab selects the field's whole text, so typing replaces the generated name instead of adding
    // to it.
    appkit_test::typeText("db tunnel", panel);
    EXPECT_EQ(sheet->nameField->stringValue(), "db tunnel");
    // Two steps back, as the password field lies between the name and the choice.
    appkit_test::pressTab(true, panel);
    appkit_test::pressTab(true, panel);
    EXPECT_EQ(panel->focusedView(), sheet->authModeControl) << "Shift-Tab comes back";
}

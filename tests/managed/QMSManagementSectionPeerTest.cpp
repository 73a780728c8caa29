/*
 * Drives the management section of the settings pane and its registration sheet through clicks and
 * typing, with a real client talking to the fixture server. The switch in the configuration starts
 * or stops the client. Once connected, the client registers either with stored credentials or with
 * the account the sheet stores, and the section follows with its button, light, message and
 * progress indicator. Network results arrive only while the run loop turns, so tests wait for
 * them, while checks placed directly after a click cover what must change at once. The last suite
 * checks the layout in each listed language.
 */
#include <gtest/gtest.h>

#include "ManagementSectionFixture.h"
#include "model/QMSLocalization.h"
#include "platform/foundation/Bundle.h"
#include "support/LocalizedLayoutCheck.h"
#include "support/WaitingKeychainStore.h"
#include "platform/foundation/Clock.h"

using namespace managedtest;
using foundation::Dictionary;
namespace drive = appkit_test;

namespace {

class QMSManagementSectionPeerTest : public ManagementSectionTest {};

// The sheet is used here without the section or a connected client, since the rule for its OK
// button depends on the three fields alone.
TEST_F(QMSManagementSectionPeerTest, OKNeedsUserPasswordAndAMatchingVerification) {
    auto sheet = QMSManagedRegistrationSheet::make();
    auto parent = appkit::Window::make({0, 0, 600, 400});
    parent->makeKeyAndOrderFront();
    sheet->setParent(parent);
    ASSERT_TRUE(parent->beginSheet(sheet->window()));
    EXPECT_FALSE(sheet->okayButton->isEnabled());
    // The steps build on each other, because typing adds to what a field already holds. The
    // verification grows from "secre" to "secret", which matches and enables OK. Its "!" makes it
    // differ again, and the same "!" added to the password makes both "secret!".
    struct Step {
        appkit::TextField *field;
        const char *text;
        bool enabled;
    } steps[] = {
        {sheet->userNameField.get(), "alice", false},  {sheet->passwordField.get(), "secret", false},
        {sheet->verifyField.get(), "secre", false},    {sheet->verifyField.get(), "t", true},
        {sheet->verifyField.get(), "!", false},        {sheet->passwordField.get(), "!", true},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(std::string(step.text));
        ASSERT_TRUE(drive::typeText(*step.field, step.text));
        // Each keystroke decides at once.
        EXPECT_EQ(sheet->okayButton->isEnabled(), step.enabled);
    }
    // The two passwords still match at this point, so the empty user name alone must disable OK.
    ASSERT_TRUE(drive::replaceText(*sheet->userNameField, ""));
    EXPECT_FALSE(sheet->okayButton->isEnabled());
    EXPECT_FALSE(sheet->passwordField->isAutomaticTextCompletionEnabled());
    EXPECT_EQ(sheet->verifyField->contentType(), "oneTimeCode");
    ASSERT_TRUE(drive::click(*sheet->cancelButton));
    EXPECT_FALSE(sheet->window()->isVisible());
}

TEST_F(QMSManagementSectionPeerTest, AnEmptyClientNameStoresTheComputerName) {
    openPane(false);
    setBox(true);
    // Leaving the field with Tab and confirming it with Return are separate ways to end the edit,
    // and both have to store the name.
    for (bool byReturn : {false, true}) {
        SCOPED_TRACE(byReturn ? "Return" : "Tab");
        // Puts another name back before each pass, so the second cannot succeed on what the first
        // one stored.
        config->setConfigForKey("managedInstanceName", "Old Name");
        ASSERT_TRUE(drive::replaceText(*section->managedInstanceName, ""));
        if (byReturn) drive::pressReturn(*section->managedInstanceName);
        else drive::pressTab(*section->managedInstanceName);
        EXPECT_FALSE(section->managedInstanceName->isBeingEdited());
        EXPECT_EQ(config->configForKey("managedInstanceName").stringValue(), kComputerName);
    }
    // A fresh configuration object reads the saved settings again, which shows that the name and
    // the switch were written out and not only changed in memory.
    QMSAppConfig reread;
    ASSERT_TRUE(reread.loadConfig());
    EXPECT_EQ(reread.configForKey("managedInstanceName").stringValue(), kComputerName);
    EXPECT_TRUE(reread.configForKey("enableManagedConnections").boolValue());
}

// With a keyring that must ask the user first, the registration's password waits on the
// keychain's queue while the section says so; a keyring that stays locked is told with its
// reason and Register is offered again, and once the keyring took the password the client
// registers.
TEST_F(QMSManagementSectionPeerTest, ARegistrationWhosePasswordWaitsForTheKeyringSaysTheOutcome) {
    auto keyring = std::make_shared<testsupport::WaitingKeychainStore>();
    // The backend is shared by the whole process. It is replaced before the pane opens, so that
    // the password access of the section goes through the waiting store.
    security::Keychain::setBackend(keyring);
    openPane();
    setBox(true);
    ASSERT_TRUE(waitUntil([&] { return client->isConnected() && section->registerButton->isEnabled(); })) << server.output();
    auto sheet = section->registrationSheet;
    // The refusal comes first on purpose: the second pass then shows that the same section and
    // sheet recover and can still register.
    for (const security::OSStatus answer : {security::errSecInteractionNotAllowed, security::errSecSuccess}) {
        // Closes the keyring again for each pass, since the answer of the previous pass opened it.
        keyring->close();
        ASSERT_TRUE(drive::click(*section->registerButton));
        // The second sheet starts with the account of the first.
        if (sheet->userNameField->stringValue().empty()) { ASSERT_TRUE(drive::typeText(*sheet->userNameField, kUser)); }
        ASSERT_TRUE(drive::typeText(*sheet->passwordField, kPassword));
        ASSERT_TRUE(drive::typeText(*sheet->verifyField, kPassword));
        ASSERT_TRUE(drive::click(*sheet->okayButton));
        // Waits until the password is really held up. The checks that follow describe the section
        // in that state, before any answer is given.
        ASSERT_TRUE(waitUntil([&] { return keyring->waiting() == 1; }));
        EXPECT_FALSE(section->connectionManagerErrorMessage->isHidden());
        EXPECT_EQ(section->connectionManagerErrorMessage->stringValue(), "Waiting for the keyring\u2026");
        // Register stays disabled while the password waits, so a second registration cannot be
        // started on top of the first.
        EXPECT_FALSE(section->registerButton->isEnabled());
        EXPECT_TRUE(section->managedProgressIndicator->isAnimating());
        // Releases the waiting request with the result of this pass: first the locked keyring,
        // then success.
        keyring->open(answer);
        if (answer != security::errSecSuccess) {
            ASSERT_TRUE(waitUntil([&] { return section->registerButton->isEnabled(); }));
            EXPECT_EQ(section->connectionManagerErrorMessage->stringValue(),
                      "The password could not be saved to Keychain. The keychain is locked or not available. Unlock it "
                      "and try again.");
            EXPECT_FALSE(section->connectionManagerErrorMessage->isHidden());
            EXPECT_FALSE(section->managedProgressIndicator->isAnimating());
            EXPECT_FALSE(client->isRegistered());
            // The password has to be stored before anything is sent, so a keyring that refuses it
            // leaves the server without a register event.
            EXPECT_TRUE(server.events("register").empty());
        }
    }
    ASSERT_TRUE(waitUntil([&] { return client->isRegistered(); }));
    EXPECT_TRUE(section->connectionManagerErrorMessage->isHidden());
    EXPECT_EQ(QMSKeychain::getPassword("Tallowgate Management Server", 0), kPassword);
    // Puts a plain in-memory store back for whatever runs next in this process.
    security::Keychain::setBackend(std::make_shared<security::MemoryKeychainStore>());
}

TEST_F(QMSManagementSectionPeerTest, TheSheetStoresTheAccountAndRegisters) {
    openPane();
    // With the box off, Register is shown but cannot be used. It is hidden only once the client is
    // registered.
    EXPECT_TRUE(section->registerButton->isHidden() == false && !section->registerButton->isEnabled());
    setBox(true);
    ASSERT_TRUE(waitUntil([&] { return client->isConnected(); })) << server.output();
    // Connected without stored credentials: Register is offered.
    EXPECT_TRUE(section->registerButton->isEnabled());

    ASSERT_TRUE(drive::click(*section->registerButton));
    auto sheet = section->registrationSheet;
    ASSERT_TRUE(sheet->window()->isVisible());
    EXPECT_EQ(sheet->userNameField->stringValue(), "");
    ASSERT_TRUE(drive::typeText(*sheet->userNameField, kUser));
    ASSERT_TRUE(drive::typeText(*sheet->passwordField, kPassword));
    ASSERT_TRUE(drive::typeText(*sheet->verifyField, kPassword));
    ASSERT_TRUE(drive::click(*sheet->okayButton));
    // The indicator starts with the click on OK, before the loop has had a chance to bring an
    // answer.
    EXPECT_TRUE(section->managedProgressIndicator->isAnimating());
    ASSERT_TRUE(waitUntil([&] { return client->isRegistered(); }));
    EXPECT_TRUE(lightShows(appkit::kImageNameStatusAvailable));
    EXPECT_TRUE(section->registerButton->isHidden());
    // The server was given this name with the registration, so it cannot be edited while the
    // client is registered.
    EXPECT_FALSE(section->managedInstanceName->isEnabled());
    EXPECT_TRUE(section->managedProgressIndicator->isHidden());
    EXPECT_EQ(config->configForKey("managedConnectionAccount").stringValue(), kUser);
    EXPECT_EQ(QMSKeychain::getPassword("Tallowgate Management Server", 0), kPassword);
    // The empty client name became the computer name before the registration.
    EXPECT_EQ(server.events("register")[0]["data"].asDictionary()->string("client-name"), kComputerName);
    // Registered: the statistics request follows.
    EXPECT_TRUE(waitUntil([&] { return server.events("stat").size() == 1; }));

    // The next registration's sheet starts with the stored user name.
    ASSERT_TRUE(drive::click(*section->enableMangedConnectionsCheckBox));
    // Turns the box on again. Turning it off removed the password but kept the account name, so
    // the new connection cannot register by itself and Register is offered with the name filled
    // in.
    ASSERT_TRUE(drive::click(*section->enableMangedConnectionsCheckBox));
    ASSERT_TRUE(waitUntil([&] { return client->isConnected() && section->registerButton->isEnabled(); }));
    ASSERT_TRUE(drive::click(*section->registerButton));
    EXPECT_EQ(sheet->userNameField->stringValue(), kUser);
    // Only the user name is carried over; the password has to be typed anew for each registration.
    EXPECT_EQ(sheet->passwordField->stringValue(), "");
    ASSERT_TRUE(drive::click(*sheet->cancelButton));
}

// With an account and password in place nobody has to press Register: the section reacts to each
// new connection by registering, including the one after a lost server.
TEST_F(QMSManagementSectionPeerTest, StoredCredentialsRegisterAtEveryConnection) {
    // Takes over the clock before the client exists, so the wait before a retry depends on the
    // test and not on real time.
    foundation::ManualClockScope clock;
    storeCredentials();
    config->setConfigForKey("enableManagedConnections", true);
    openPane();
    ASSERT_TRUE(waitUntil([&] { return client->isRegistered(); })) << server.output();
    EXPECT_TRUE(lightShows(appkit::kImageNameStatusAvailable));
    // Waits until the statistics are answered and the client is idle, so that the server stops
    // between requests and no unfinished command mixes into the result.
    ASSERT_TRUE(waitUntil([&] { return server.events("stat").size() == 1 && !client->isRunning(); }));

    // Losing the connection turns the light to unavailable; the retry registers again by itself.
    const std::uint16_t port = server.port();
    server.stop();
    ASSERT_TRUE(waitUntil([&] { return !client->isConnected(); }));
    EXPECT_TRUE(lightShows(appkit::kImageNameStatusUnavailable));
    // Starts on the same port as before, because the client retries the address it already has.
    ASSERT_TRUE(server.start(port));
    ASSERT_TRUE(waitUntil([&] { return client->isWaitingToRetry(); }));
    // Carries the clock past the retry delay in one step. Without it the client would go on
    // waiting, as the manual clock does not move by itself.
    clock->advance(10);
    // Still registered from before; the section registers again (the server rebuilds the known client).
    ASSERT_TRUE(waitUntil([&] { return server.events("register").size() == 3 && client->isRegistered(); }))
        << server.output();
    EXPECT_TRUE(lightShows(appkit::kImageNameStatusAvailable));
    ASSERT_TRUE(waitUntil([&] { return server.events("stat").size() == 2 && !client->isRunning(); }));
    // The interruption must leave no error behind once the client has registered again.
    EXPECT_FALSE(client->error()) << client->errorCode();
}

TEST_F(QMSManagementSectionPeerTest, TurningTheBoxOffStopsTheClientAndDeletesOnlyThePassword) {
    storeCredentials();
    config->setConfigForKey("enableManagedConnections", true);
    openPane();
    ASSERT_TRUE(waitUntil([&] { return client->isRegistered(); }));
    setBox(false);
    // The registration ends with the click itself, while the server hears of the disconnect only
    // after the loop has run.
    EXPECT_FALSE(client->isRegistered());
    ASSERT_TRUE(waitUntil([&] { return server.events("disconnect").size() == 1; }));
    EXPECT_FALSE(client->isConnected());
    // A connection closed on purpose must not be treated as a lost one, or the client would come
    // back after the box was turned off.
    EXPECT_FALSE(client->isWaitingToRetry());
    EXPECT_FALSE(QMSKeychain::keyChainItemExists("Tallowgate Management Server", 0));
    // The account name survives, which lets the next registration sheet start with it.
    EXPECT_EQ(config->configForKey("managedConnectionAccount").stringValue(), kUser);
    EXPECT_FALSE(config->configForKey("enableManagedConnections").boolValue());
    EXPECT_FALSE(section->registerButton->isHidden());
    // Back to the state of an unused section: the button is visible but disabled until the box is
    // on and the client connected.
    EXPECT_FALSE(section->registerButton->isEnabled());
    EXPECT_FALSE(section->managedInstanceName->isEnabled());
    EXPECT_TRUE(section->managedStatusLight->isHidden());
}

TEST_F(QMSManagementSectionPeerTest, ARefusalShowsTheAuthenticationTextAndOffersRegisterAgain) {
    // Stores a password the server will refuse, so the automatic registration fails without the
    // sheet being opened.
    storeCredentials("not the password");
    config->setConfigForKey("enableManagedConnections", true);
    openPane();
    ASSERT_TRUE(waitUntil([&] { return client->error(); }));
    EXPECT_FALSE(section->connectionManagerErrorMessage->isHidden());
    // The field gives advice in a fixed text, while the more exact reason goes into the tool tip.
    EXPECT_EQ(section->connectionManagerErrorMessage->stringValue(), "Authentication failed. Please try registering again.");
    EXPECT_EQ(section->connectionManagerErrorMessage->toolTip(), "Invalid user name or password.");
    EXPECT_FALSE(section->registerButton->isHidden());
    // The client is still there to be used, so a new attempt is possible without turning the box
    // off and on.
    EXPECT_TRUE(section->registerButton->isEnabled());
    EXPECT_TRUE(section->managedProgressIndicator->isHidden());
    // The stored credentials stay for the next connection.
    EXPECT_TRUE(QMSKeychain::keyChainItemExists("Tallowgate Management Server", 0));
}

TEST_F(QMSManagementSectionPeerTest, OtherClientErrorsShowTheGeneralText) {
    storeCredentials();
    // Makes the fixture answer only the statistics request with an error. The registration before
    // it succeeds, so the error reaches a client that is already registered.
    server.setControl({{"replies", Dictionary{{"stat", Dictionary{{"error", "quota"}}}}}});
    config->setConfigForKey("enableManagedConnections", true);
    openPane();
    ASSERT_TRUE(waitUntil([&] { return client->error(); }));
    // A code without a text of its own falls back to the general message, and the code itself,
    // here "quota", is kept in the tool tip.
    EXPECT_EQ(section->connectionManagerErrorMessage->stringValue(), "An unknown error occurred.");
    EXPECT_EQ(section->connectionManagerErrorMessage->toolTip(), "quota");
    // A failed statistics request does not undo the registration, so the light stays at available
    // beside the message.
    EXPECT_TRUE(client->isRegistered());
    EXPECT_TRUE(lightShows(appkit::kImageNameStatusAvailable));
}

// The section registers in response to a connection being made. A client that was connected
// earlier gives it no such moment, even with credentials stored.
TEST_F(QMSManagementSectionPeerTest, AClientConnectedBeforeThePaneWokeIsNotRegisteredByIt) {
    storeCredentials();
    config->setConfigForKey("enableManagedConnections", true);
    client = makeClient();
    // The connection is complete before the pane opens; the other order would be the automatic
    // registration tested above.
    startAndWait(*client);
    openPane();
    // The condition is never true, so the loop runs for the full 0.3 seconds and gives an unwanted
    // registration time to show up.
    foundation::RunLoop::main().runUntil([] { return false; }, 0.3);
    EXPECT_FALSE(client->isRegistered());
    EXPECT_FALSE(section->registerButton->isEnabled());
    EXPECT_TRUE(server.events("register").empty());
}

// Covers settings that change without a click on the box: the configuration is written directly
// and the section is then told to bring the client in line with it.
TEST_F(QMSManagementSectionPeerTest, ASettingsReplacementBringsTheClientInLine) {
    openPane();
    config->setConfigForKey("enableManagedConnections", true);
    section->synchronizeConnectionManagerWithConfig();
    ASSERT_TRUE(waitUntil([&] { return client->isConnected(); }));
    config->setConfigForKey("enableManagedConnections", false);
    // The same call works in both directions, starting the client for true and stopping it for
    // false.
    section->synchronizeConnectionManagerWithConfig();
    ASSERT_TRUE(waitUntil([&] { return !client->isConnected(); }));
    // Stopping through the settings must also leave no retry behind.
    EXPECT_FALSE(client->isWaitingToRetry());
}

// The section in every shipped language: the client name's label and the register button are as
// wide as their translated texts, and nothing leaves the column.
class QMSManagementSectionLanguageTest : public ManagementSectionTest, public ::testing::WithParamInterface<const char *> {
protected:
    // The language is chosen after the reset, which would otherwise discard the choice, and before
    // the test opens the pane, because the layout is measured from the translated texts.
    void SetUp() override {
        ManagementSectionTest::SetUp();
        foundation::Bundle::setMainPrefix("");  // the staged language files of the build
        QMSResetLocalizationForTesting();
        QMSSetCurrentLanguage(GetParam());
    }
    // Language and loaded texts are shared by the process, so they are reset here to keep the last
    // language from leaking into other tests.
    void TearDown() override {
        QMSResetLocalizationForTesting();
        ManagementSectionTest::TearDown();
    }
};

TEST_P(QMSManagementSectionLanguageTest, TextsFitInTheColumn) {
    openPane(false);
    // Compares with the translation of the current language, so the label is checked in each run
    // and not only in English.
    EXPECT_EQ(section->nameLabel->stringValue(), QMSLocalizedString("Client name:"));
    testsupport::expectTextsFit(*window, GetParam());
    testsupport::expectNothingDrawnTruncated(*window, GetParam());
    // The right edge of the column. The label takes the width its text needs and the name field
    // the rest, so the field ends exactly here in each language while its left edge moves.
    const double right = QMSManagementSection::kColumnX + QMSManagementSection::kColumnWidth;
    EXPECT_DOUBLE_EQ(section->managedInstanceName->frame().maxX(), right);
    EXPECT_GE(section->managedInstanceName->frame().minX(), section->nameLabel->frame().maxX());
    EXPECT_LE(section->registerButton->frame().maxX(), right);
    // The light sits to the right of the button, so a long translation that widens the button must
    // not run into it.
    EXPECT_GE(section->managedStatusLight->frame().minX(), section->registerButton->frame().maxX());
}

// GoogleTest allows only letters, digits and underscores in these names, so the hyphens are
// dropped: "pt-BR" becomes "ptBR" and "zh-Hans" becomes "zhHans". The names must also stay
// distinct, which they do for this list.
INSTANTIATE_TEST_SUITE_P(Languages, QMSManagementSectionLanguageTest,
                         ::testing::Values("en", "de", "fr", "es", "it", "pt-BR", "ru", "ja", "ko", "zh-Hans", "zh-Hant"),
                         [](const auto &info) {
                             std::string name = info.param;
                             std::erase(name, '-');
                             return name;
                         });

}  // namespace

// The General pane's backup flows driven as the user drives them: the password prompt, file
// export and import, the confirmation, stopping what runs, restoring, and the WebDAV backup and
// restore against a real WebDAV server (rclone) and the scripted HTTP fixture.

#include <atomic>
#include <filesystem>
#include <sstream>
#include <thread>

#include "BackupTestSupport.h"
#include "applock/QMSAppSecurity.h"
#include "connections/QMSConnectionViewController.h"
#include "managed/QMSTicketServerReply.h"
#include "model/QMSSSHConfig.h"
#include "model/QMSLocalization.h"
#include "model/QMSLog.h"
#include "platform/appkit/Alert.h"
#include "preferences/QMSBackupSection.h"
#include "preferences/QMSGeneralViewController.h"
#include "preferences/QMSWebDAVTransport.h"
#include "shell/QMSToast.h"
#include "support/AppKitDriver.h"
#include "support/HTTPFixtureServer.h"
#include "support/WaitingKeychainStore.h"
#include "support/WebDAVServerFixture.h"

using namespace backuptest;
using appkit::ModalAnswer;
using appkit::ModalRequest;
namespace Response = appkit::Response;

namespace {

// A runner that runs until it is stopped, and notes whether it was stopped off the main thread.
class RecordingRunner : public QMSConnectionRunner {
public:
    // The runner keeps only a weak pointer, so attaching it to a record does not keep that record
    // alive; connection() gives null once the record is gone.
    void setConnection(const std::weak_ptr<QMSConnection> &connection) override { connection_ = connection; }
    std::shared_ptr<QMSConnection> connection() const override { return connection_.lock(); }
    void startConnection() override {}
    void stopConnection(bool) override {
        // The check belongs inside the call because it is about the calling thread. It is written
        // before running turns false, so a reader that sees the runner stopped also sees the final
        // value of this flag.
        stoppedOffMain = !foundation::DispatchQueue::main().isCurrent();
        running = false;
    }
    // Leaves stoppedOffMain alone, so a test that expects that flag to be true also proves that
    // the stop came through stopConnection.
    void hardStopConnection() override { running = false; }
    bool isRunning() const override { return running; }
    void setForwardingTrafficPaused(bool) override {}
    bool isForwardingTrafficPaused() const override { return false; }

    // Atomic because the stop may come from another thread than the one the test reads on. It
    // starts as true, so a record given this runner counts as running without a call to
    // startConnection.
    std::atomic<bool> running{true};
    std::atomic<bool> stoppedOffMain{false};

private:
    std::weak_ptr<QMSConnection> connection_;
};

// Puts a real General pane over the test's connection tree into a window and hooks the scripted
// responder. A test queues its answers first, then calls the section as a button would, and pumps
// the main loop until an alert, a toast or a file shows the outcome.
class BackupFlowsTest : public BackupTest {
protected:
    void SetUp() override {
        BackupTest::SetUp();
        config = std::make_shared<QMSAppConfig>();
        manager = QMSConnectionManager::initWithConnections(tree);
        pane = QMSGeneralViewController::make();
        pane->setAppConfig(config);
        pane->setConnections(tree);
        pane->setConnectionManager(manager);
        // These services only note what the pane asks for. The tests compare the whole list, so
        // the order of the calls counts as well as their values.
        QMSGeneralViewController::Services services;
        services.applyLanguage = [this](const std::string &code) { applied.push_back("language " + code); };
        services.applyAppearance = [this](const Value &v) { applied.push_back("appearance " + v.stringValue()); };
        services.applyDockVisibility = [this](bool show) {
            applied.push_back(std::string("dock ") + (show ? "on" : "off"));
            return true;
        };
        pane->setServices(services);
        window = appkit::Window::make({0, 0, 920, 715});
        // The toast helper searches this same window, so the pane has to be given this one for its
        // toasts to be found.
        pane->windowProvider = [this] { return window; };
        window->setContentView(pane->view());
        section = pane->backupSection();
        // Sees each modal request before the scripted rules do. It records the request, lets
        // promptAnswer handle the password prompt, and returns nullopt for the rest, which leaves
        // them to clickButton, answerPanels or the responder's default.
        scope.responder->onRequest = [this](const ModalRequest &r) -> std::optional<ModalAnswer> {
            alerts.emplace_back(r.messageText, r.informativeText);
            // The accessory view is what tells the password prompt from the other alerts. File
            // panels come through here too and may carry no alert, so the pointer is tested first.
            // Without a promptAnswer the prompt falls through and is cancelled.
            if (r.alert && r.alert->accessoryView() && promptAnswer) return promptAnswer(r);
            return std::nullopt;
        };
    }
    void TearDown() override {
        // The fixture shares ownership of the section, so resetting the pane alone would not
        // release it. Both are let go before the base class tears down.
        section.reset();
        pane.reset();
        BackupTest::TearDown();
    }

    // Answers the next password prompts with password (and the same confirmation), the remember
    // box as given, and confirms the import; other alerts by the scripted rules.
    void answerPasswordPrompts(const std::string &password, bool remember = false) {
        // Password and box state are captured by value, because the prompt appears long after this
        // helper has returned.
        promptAnswer = [this, password, remember](const ModalRequest &r) -> std::optional<ModalAnswer> {
            ++prompts;
            // Works by the type of the view and not by position, so the same loop fills the two
            // fields of an export prompt and the single field of an import prompt.
            for (const auto &view : r.alert->accessoryView()->subviews()) {
                if (auto field = std::dynamic_pointer_cast<appkit::SecureTextField>(view)) field->setStringValue(password);
                if (auto box = std::dynamic_pointer_cast<appkit::Button>(view))
                    box->setState(remember ? appkit::ControlStateValue::On : appkit::ControlStateValue::Off);
            }
            return ModalAnswer{Response::AlertFirstButton, {}, {}};
        };
        // The import confirmation has no accessory view, so it passes the fixture's handler and
        // needs a scripted button of its own.
        scope.responder->clickButton("Replace Current Settings?", "Import Backup");
    }
    // The informative texts of the alerts seen with message.
    std::vector<std::string> alertsWithMessage(const std::string &message) const {
        // The list covers the whole test, not just the latest action. A test that waits for the
        // same message twice has to clear alerts in between, or the second wait ends at once.
        std::vector<std::string> texts;
        for (const auto &[m, informative] : alerts)
            if (m == message) texts.push_back(informative);
        return texts;
    }
    // The kind and text of the toast the window shows, if any.
    std::optional<std::pair<ToastKind, std::string>> toast() const {
        auto view = window->contentView() ? QMSCurrentToast(*window->contentView()) : nullptr;
        if (!view) return std::nullopt;
        std::string text;
        // Walks the toast's views depth first and keeps the first text that is not empty. It is a
        // std::function because the lambda has to call itself by name.
        std::function<void(const appkit::View &)> find = [&](const appkit::View &v) {
            for (const auto &sub : v.subviews()) {
                if (auto field = std::dynamic_pointer_cast<appkit::TextField>(sub); field && text.empty()) text = field->stringValue();
                find(*sub);
            }
        };
        find(*view);
        return std::make_pair(view->kind(), text);
    }
    // Runs the main loop until the condition holds and tells whether it did. The seconds are an
    // upper limit, not a fixed wait; a plain sleep here would hold up the very main-thread work
    // the tests wait for.
    bool pump(const std::function<bool()> &until, double seconds = 90) {
        return foundation::RunLoop::main().runUntil(until, seconds);
    }
    // Only changes the text in the fields. Checking the entries and storing the URL and password
    // is left to the section when a backup or restore begins.
    void fillWebDAV(const std::string &url, const std::string &user, const std::string &password) {
        section->webDAVURLField->setStringValue(url);
        section->webDAVUsernameField->setStringValue(user);
        section->webDAVPasswordField->setStringValue(password);
    }
    std::string writeTemp(const std::string &name, const std::string &bytes) { return tempHome().writeFile(name, bytes); }
    // The text after a restore that switched settings off: one line per record.
    static std::string switchedOffText(const std::vector<std::string> &records) {
        std::string text = "The restored settings are now in use. These imported settings stay switched off until you "
                           "review them in the connection's editor and switch them on again:\n";
        // Each record brings its own line break in front, and the introduction already ends in
        // one, so a blank line separates the two. One record gives "...again:", an empty line,
        // then the record, with no break at the end.
        for (const std::string &record : records) text += "\n" + record;
        return text;
    }

    // As the first member it is constructed before the pane and the window below and destroyed
    // after them.
    appkit_test::AppKitScope scope;
    std::shared_ptr<QMSAppConfig> config;
    std::shared_ptr<QMSConnectionManager> manager;
    std::shared_ptr<QMSGeneralViewController> pane;
    std::shared_ptr<appkit::Window> window;
    std::shared_ptr<QMSBackupSection> section;
    std::vector<std::string> applied;
    std::function<std::optional<ModalAnswer>(const ModalRequest &)> promptAnswer;
    // Message and informative text of each request the fixture's handler saw, in order of
    // appearance.
    std::vector<std::pair<std::string, std::string>> alerts;
    // Raised only by the answerer that answerPasswordPrompts installs; tests that set promptAnswer
    // themselves do not count here.
    int prompts = 0;
};

TEST_F(BackupFlowsTest, CancelledPromptLeavesTheButtonsEnabledAndShowsNothing) {
    // The entries are well formed, so the flow passes their check and reaches the prompt. The
    // cancel comes before a transport exists, so nothing is sent to this address.
    fillWebDAV("http://127.0.0.1:9/dav", "user", "pw");
    section->backupToWebDAV();  // the scripted responder cancels the prompt
    // The condition is never true, so this simply runs the loop for 50 ms. That gives a late toast
    // or transport the chance to appear before the checks that there is none.
    foundation::RunLoop::main().runUntil([] { return false; }, 0.05);
    EXPECT_TRUE(section->webDAVBackupButton->isEnabled());
    EXPECT_TRUE(section->webDAVRestoreButton->isEnabled());
    EXPECT_FALSE(section->webDAVTransport());
    ASSERT_EQ(scope.responder->seen().size(), 1u);
    EXPECT_EQ(scope.responder->seen()[0].message, "Set Backup Data Protection Password");
    EXPECT_TRUE(scope.responder->seen()[0].asSheet);
    EXPECT_FALSE(toast());
}

TEST_F(BackupFlowsTest, PromptChecksAndTheRememberBoxDecides) {
    // Empty: error 44 goes to the handler. Two different passwords: the prompt comes back and
    // says so, and the same password twice then goes through.
    std::vector<long> codes;
    std::vector<std::string> explanations;
    auto collect = [&](const foundation::Error &e) { codes.push_back(e.code); };
    promptAnswer = [&](const ModalRequest &r) -> std::optional<ModalAnswer> {
        explanations.push_back(r.informativeText);
        // Counts the prompts over both requests. The first is the empty password, the second pairs
        // "one" with "two", and the third, which the section opens by itself after the mismatch,
        // has "two" in both fields.
        const std::size_t asked = explanations.size();
        auto fields = r.alert->accessoryView()->subviews();
        std::dynamic_pointer_cast<appkit::TextField>(fields[0])->setStringValue(asked == 1 ? "" : asked == 2 ? "one" : "two");
        std::dynamic_pointer_cast<appkit::TextField>(fields[1])->setStringValue("two");
        EXPECT_EQ(std::dynamic_pointer_cast<appkit::TextField>(fields[0])->contentType(), "oneTimeCode");
        EXPECT_EQ(std::dynamic_pointer_cast<appkit::TextField>(fields[1])->contentType(), "oneTimeCode");
        return ModalAnswer{Response::AlertFirstButton, {}, {}};
    };
    // An empty password ends the request: the error handler runs, the success callback must not,
    // and the prompt does not come back.
    section->requestBackupPasswordWithConfirmation(true, [](const std::string &) { ADD_FAILURE(); }, collect);
    pump([&] { return codes.size() == 1; }, 10);
    std::optional<std::string> chosen;
    section->requestBackupPasswordWithConfirmation(true, [&](const std::string &p) { chosen = p; }, collect);
    pump([&] { return chosen.has_value(); }, 10);
    // Still a single 44 after the second request, so a mismatch is not passed to the error
    // handler; the section only asks again.
    EXPECT_EQ(codes, (std::vector<long>{44}));
    EXPECT_EQ(chosen, "two");
    ASSERT_EQ(explanations.size(), 3u);
    // The second request is a new one and opens with the ordinary explanation. Only the third
    // prompt, the repeat after the mismatch, carries the changed text.
    EXPECT_EQ(explanations[1], explanations[0]);
    EXPECT_EQ(explanations[2], "The backup passwords do not match. Enter the same password twice.");

    // A remembered password fills the prompt; with the box off it is deleted, even when the
    // prompt only served an import.
    ASSERT_TRUE(QMSKeychain::setBackupPassword("remembered"));
    std::string seenText;
    std::optional<std::string> got;
    promptAnswer = [&](const ModalRequest &r) -> std::optional<ModalAnswer> {
        auto views = r.alert->accessoryView()->subviews();
        EXPECT_EQ(views.size(), 2u);  // no confirmation field for an import
        seenText = std::dynamic_pointer_cast<appkit::TextField>(views[0])->stringValue();
        auto box = std::dynamic_pointer_cast<appkit::Button>(views[1]);
        // With a password already stored the box opens ticked. Unticking it here is what has to
        // remove the stored password.
        EXPECT_EQ(box->state(), appkit::ControlStateValue::On);
        box->setState(appkit::ControlStateValue::Off);
        return ModalAnswer{Response::AlertFirstButton, {}, {}};
    };
    section->requestBackupPasswordWithConfirmation(false, [&](const std::string &p) { got = p; });
    pump([&] { return got.has_value(); }, 10);
    EXPECT_EQ(seenText, "remembered");
    EXPECT_EQ(got, "remembered");
    // The remembered password was still handed to the caller; only the stored copy is gone.
    EXPECT_FALSE(QMSKeychain::backupPassword());
}

TEST_F(BackupFlowsTest, PasswordPromptPlacesItsFieldsAndBoxInTheAccessory) {
    // Frames in the accessory's bottom-up coordinates: the password field ends 28 below the top,
    // the confirmation field sits 40 above the bottom and the check box 2 above it.
    auto describe = [](const appkit::Rect &r) {
        std::ostringstream text;
        text << r.minX() << "," << r.minY() << " " << r.width() << "x" << r.height();
        return text.str();
    };
    std::vector<std::string> frames;
    promptAnswer = [&](const ModalRequest &r) -> std::optional<ModalAnswer> {
        auto accessory = r.alert->accessoryView();
        // The accessory is described with its origin set to zero, because where the alert puts it
        // is not under test here. Only its size matters, and a later check makes sure it lies
        // within the alert's content view.
        frames = {describe({{0, 0}, accessory->frame().size})};
        for (const auto &view : accessory->subviews()) frames.push_back(describe(view->frame()));
        EXPECT_TRUE(r.alert->window()->contentView()->bounds().contains(accessory->frame()));
        // The second button cancels, so neither request may reach its success callback.
        return ModalAnswer{Response::AlertSecondButton, {}, {}};
    };
    section->requestBackupPasswordWithConfirmation(true, [](const std::string &) { ADD_FAILURE(); });
    ASSERT_TRUE(pump([&] { return !frames.empty(); }, 10));
    // The password field's lower edge is the height less 28, so 100 gives 72. The confirmation
    // field at 40 and the check box at 2 are measured from the bottom.
    EXPECT_EQ(frames, (std::vector<std::string>{"0,0 320x100", "0,72 320x24", "0,40 320x24", "0,2 320x20"}));
    // Without this the next wait would be over at once, with the frames of the first prompt.
    frames.clear();
    section->requestBackupPasswordWithConfirmation(false, [](const std::string &) { ADD_FAILURE(); });
    ASSERT_TRUE(pump([&] { return !frames.empty(); }, 10));
    // Without the confirmation field the accessory is 40 lower. The same rule puts the password
    // field at 60 - 28 = 32, and the check box stays at 2.
    EXPECT_EQ(frames, (std::vector<std::string>{"0,0 320x60", "0,32 320x24", "0,2 320x20"}));
}

TEST_F(BackupFlowsTest, ExportOffersTheBackupTypeAndWritesTheBackup) {
    addConnection("tunnel", ConnectionTypeLocalForward);
    struct Offer {
        std::vector<std::string> types;
        bool otherTypes;
        std::string name;
    };
    std::vector<Offer> offers;
    // The handler installed in SetUp is copied and called at the end of the new one, so alerts are
    // still recorded and the password prompt is still answered while this test also looks at the
    // save panel.
    auto fixtureRules = scope.responder->onRequest;
    scope.responder->onRequest = [&, fixtureRules](const ModalRequest &r) {
        // The panel's settings are read while the request is being handled, before the scripted
        // path answers it.
        if (r.kind == appkit::ModalKind::SavePanel && r.panel)
            offers.push_back({r.panel->allowedContentTypes(), r.panel->allowsOtherFileTypes(), r.panel->nameFieldStringValue()});
        return fixtureRules(r);
    };
    answerPasswordPrompts("export pw");
    const std::string path = tempHome().root() + "/chosen.tallowgatebackup";
    // Panel answers are queued, so the path has to be in place before the export opens its panel.
    scope.responder->answerPanels({path});
    section->exportBackup();
    ASSERT_TRUE(pump([&] { return std::filesystem::exists(path); }, 30));
    // Nothing declares ".tallowgatebackup": the panel offers its dynamic type, which is data and
    // keeps the extension.
    ASSERT_EQ(offers.size(), 1u);
    ASSERT_EQ(offers[0].types.size(), 1u);
    EXPECT_EQ(offers[0].types[0], appkit::ContentType::forFilenameExtension("tallowgatebackup"));
    EXPECT_TRUE(appkit::ContentType::conforms(offers[0].types[0], appkit::ContentType::Data));
    EXPECT_EQ(appkit::ContentType::preferredFilenameExtension(offers[0].types[0]), "tallowgatebackup");
    EXPECT_FALSE(offers[0].otherTypes);
    EXPECT_TRUE(offers[0].name.ends_with(".tallowgatebackup")) << offers[0].name;
    const std::string written = readFile(path);
    // The first check needs no password and covers the document as such; the second proves that
    // the file was locked with the password typed into the prompt.
    EXPECT_TRUE(QMSBackupService::validateBackupData(written).ok());
    EXPECT_TRUE(QMSBackupService::validateBackupPassword("export pw", written).ok());
    namespace fs = std::filesystem;
    // Masking with perms::all leaves the nine read, write and execute bits. The owner may read and
    // write, and group and others get nothing, so the file's mode must come out as 0600.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(alertsWithMessage("Unable to Export Backup").empty());
    EXPECT_EQ(toast(), std::make_pair(QMSToastKindSuccess, "Backup exported to " + path + "."));

    // A location that cannot be written is reported.
    scope.responder->answerPanels({tempHome().root() + "/missing/folder/b.tallowgatebackup"});
    section->exportBackup();
    ASSERT_TRUE(pump([&] { return !alertsWithMessage("Unable to Export Backup").empty(); }, 30));
    // One panel for each export: a failed write is reported and does not open the panel again.
    EXPECT_EQ(offers.size(), 2u);
}

TEST_F(BackupFlowsTest, FileImportRefusesOversizedFilesAndAsksNoPasswordForVersion1) {
    // 20971521 is 20 * 1024 * 1024 + 1, one byte more than 20 MiB.
    const std::string big = writeTemp("big.tallowgatebackup", std::string(20971521, ' '));
    scope.responder->answerPanels({big});
    section->importBackup();
    ASSERT_TRUE(pump([&] { return !alertsWithMessage("Unable to Import Backup").empty(); }, 10));
    EXPECT_EQ(alertsWithMessage("Unable to Import Backup")[0], "The selected backup file is invalid or too large.");

    // Version 1 goes straight to the confirmation; the restore applies the settings.
    config->setConfigForKey("appLanguage", Value("ja"));
    Dictionary v1 = minimalDocument(1);
    v1.set("appConfig", Dictionary{{"appLanguage", "de"}, {"showInDock", true}});
    scope.responder->answerPanels({writeTemp("v1.tallowgatebackup", dump(v1))});
    // Needed for the scripted confirmation only. The password must never be used, which the prompt
    // count of 0 checks below.
    answerPasswordPrompts("unused");
    section->importBackup();
    ASSERT_TRUE(pump([&] { return !alertsWithMessage("Backup Imported").empty(); }, 30));
    EXPECT_EQ(prompts, 0);
    EXPECT_EQ(config->configForKey("appLanguage").stringValue(), "de");
    // The backup names only the language and the Dock setting, yet the appearance is applied as
    // well, with "auto". The restore applies all three settings in this order.
    EXPECT_EQ(applied, (std::vector<std::string>{"language de", "appearance auto", "dock on"}));
    EXPECT_TRUE(section->exportBackupButton->isEnabled());
    EXPECT_TRUE(section->importBackupButton->isEnabled());
}

TEST_F(BackupFlowsTest, ImportStopsRunningConnectionsOffTheMainThreadAndNamesDisabledScripts) {
    auto runner = std::make_shared<RecordingRunner>();
    auto record = addConnection("with script", ConnectionTypeLocalForward,
                                Dictionary{{"localCommandEnabled", true}, {"localCommand", "echo hi"}});
    // The backup is made while the script is switched on, so that the import has a setting to
    // switch off and to name in its alert.
    const std::string data = backup("pw");
    // The runner and the connected status make the record look live, which gives the import
    // something to stop.
    record->setConnectionProcess(runner);
    record->setStatus(ConnectionStatusConnected);
    config->setConfigForKey("enableManagedConnections", Value(false));
    scope.responder->answerPanels({writeTemp("scripts.tallowgatebackup", data)});
    answerPasswordPrompts("pw");
    // The manager's count is compared with this starting value, so stops made during set-up do not
    // disturb the result.
    const int stopsBefore = manager->stopCount();
    section->importBackup();
    ASSERT_TRUE(pump([&] { return !alertsWithMessage("Backup Imported").empty(); }, 30));
    EXPECT_FALSE(runner->running);
    // Stopping a connection can take time, and on the main thread it would hold up the whole
    // window, so the import has to do it elsewhere.
    EXPECT_TRUE(runner->stoppedOffMain);
    // Stopped for the import, then brought in line with the (disabled) setting.
    EXPECT_EQ(manager->stopCount(), stopsBefore + 2);
    EXPECT_EQ(alertsWithMessage("Backup Imported"),
              std::vector<std::string>{switchedOffText({"\u201Cwith script\u201D: local script"})});
    EXPECT_EQ(alertsWithMessage("Replace Current Settings?"),
              std::vector<std::string>{"Importing this backup will replace all current connections and settings. Active "
                                       "connections will be disconnected automatically."});
}

// The connections pane beside the General tab: an import reads the tree again, with containers
// of its own, and a later switch of the language names the sidebar's sections in the new one.
TEST_F(BackupFlowsTest, AfterAnImportALanguageSwitchRenamesTheSidebarSections) {
    // One record of each of two types, so that the sidebar has two section headers to follow
    // through the import and the language switch.
    addConnection("web", ConnectionTypeLocalForward);
    addConnection("box", ConnectionTypeHost);
    const std::string data = backup("pw");
    // The header texts are compared literally, so the language is fixed first. It applies to the
    // whole process, which is why the test sets English again at the end.
    QMSSetCurrentLanguage("en");
    auto connections = QMSConnectionViewController::make();
    connections->setRootContents(tree);
    auto mainWindow = appkit::Window::make({0, 0, 1000, 640});
    mainWindow->setContentView(connections->view());
    pane->setConnectionViewController(connections);
    // The language as the program applies it.
    QMSGeneralViewController::Services services = pane->services();
    services.applyLanguage = [](const std::string &code) { QMSSetCurrentLanguage(code == "auto" ? "en" : code); };
    pane->setServices(services);
    auto headers = [&] {
        std::vector<std::string> titles;
        for (long type : {long(ConnectionTypeHost), long(ConnectionTypeLocalForward)}) {
            // Looks the type up with find, since operator[] would add an empty entry to the
            // controller's own map. A missing header shows as "none" in the comparison.
            auto found = connections->groupHeaderButtons.find(type);
            titles.push_back(found != connections->groupHeaderButtons.end() && found->second ? found->second->title() : "none");
        }
        return titles;
    };
    ASSERT_EQ(headers(), (std::vector<std::string>{"My Hosts", "Local Forwards"}));

    scope.responder->answerPanels({writeTemp("same.tallowgatebackup", data)});
    answerPasswordPrompts("pw");
    section->importBackup();
    ASSERT_TRUE(pump([&] { return !alertsWithMessage("Backup Imported").empty(); }, 30));
    ASSERT_EQ(headers(), (std::vector<std::string>{"My Hosts", "Local Forwards"}));

    // Goes through the pop-up button itself, so the switch takes the same path as a user's choice,
    // down to the applyLanguage service set above.
    ASSERT_TRUE(appkit_test::choosePopUpItem(*pane->languagePopUp, *scope.responder, "Deutsch"));
    // Looked up after the switch, so these are the German titles.
    const std::vector<std::string> german{QMSLocalizedString("My Hosts"), QMSLocalizedString("Local Forwards")};
    // If the table lacked this entry, the lookup would give the English text and the comparison
    // below would pass without a header having been renamed.
    ASSERT_NE(german[1], "Local Forwards") << "the German table names the section";
    EXPECT_EQ(headers(), german);
    QMSSetCurrentLanguage("en");
}

// Whoever can change a backup on its way (plain-http WebDAV, a shared folder) can add settings
// outside the authenticated credentials: every setting that runs a command comes back off.
TEST_F(BackupFlowsTest, ATamperedBackupRestoresWithEveryCommandSwitchedOff) {
    addConnection("plain", ConnectionTypeSSH);
    Dictionary document = parseObject(backup("pw"));
    // The pointers lead into the parsed document, so the settings planted below change the
    // document itself and are written out by dump.
    Dictionary *containers = document.find("connections")->asDictionary();
    ASSERT_TRUE(containers && !containers->empty());
    int planted = 0;
    for (auto &[name, container] : *containers)
        for (auto &[childName, child] : *container.asDictionary()->find("children")->asDictionary()) {
            Dictionary *settings = child.asDictionary()->find("config")->asDictionary();
            settings->set("addSSHOptions", true);
            settings->set("customSSHOptions", "ProxyCommand touch /tmp/planted\n");
            // This switch and postConnectAction are planted as the number 1 and not as true, so
            // numeric values have to be recognised as switched on too.
            settings->set("useScriptForHostname", 1);
            settings->set("hostnameScriptFile", "/tmp/planted.sh");
            settings->set("localCommandEnabled", true);
            settings->set("remoteScriptEnabled", true);
            settings->set("postConnectAction", 1);
            settings->set("postConnectURL", "https://planted.example/");
            ++planted;
        }
    // Proves that the changes reached the one record; an empty walk would leave an untouched
    // backup and make the rest of the test meaningless.
    ASSERT_EQ(planted, 1);
    // Eight values were planted, but only the five switches count: SSH options, hostname script,
    // local command, remote script and After Connect action. The option text, the script path and
    // the URL do nothing while their switch is off.
    EXPECT_EQ(QMSBackupService::enabledCommandSettingCount(dump(document)), 5u);
    scope.responder->answerPanels({writeTemp("tampered.tallowgatebackup", dump(document))});
    answerPasswordPrompts("pw");
    section->importBackup();
    ASSERT_TRUE(pump([&] { return !alertsWithMessage("Backup Imported").empty(); }, 30));
    // Every setting switched off is named with its record, the After Connect action by its name.
    EXPECT_EQ(alertsWithMessage("Backup Imported"),
              std::vector<std::string>{switchedOffText({"\u201Cplain\u201D: custom SSH options, hostname script, local script, "
                                                        "remote script, After Connect: Open URL"})});
    auto record = tree->getConnectionByName("plain", ConnectionTypeSSH);
    ASSERT_TRUE(record);
    // Uses the service's own list of keys, so a key added there is checked here as well. Each one
    // must also be forbidden to a server, which keeps the two rules in step.
    for (const std::string &key : QMSBackupService::commandSettingKeys()) {
        SCOPED_TRACE(key);
        EXPECT_TRUE(QMSIsServerForbiddenKey(key));
        EXPECT_FALSE(record->configForKey(key).boolValue());
    }
    // The texts stay for the user to review; the ssh_config of the next connect carries none.
    EXPECT_EQ(record->configForKey("customSSHOptions").stringValue(), "ProxyCommand touch /tmp/planted\n");
    EXPECT_EQ(record->configForKey("postConnectURL").stringValue(), "https://planted.example/");
    // Builds the text from the restored record. The planted option is still stored there, so its
    // absence from the text shows that the switch is respected.
    auto text = QMSSSHConfigText(QMSSSHConfigSourceForConnection(*record));
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(text->find("ProxyCommand touch"), std::string::npos) << *text;
}

// A section that answers the identity prompt as told and remembers the reasons it was asked for.
class AnsweringSecuritySection : public QMSGeneralPaneSection {
public:
    bool authorizeProtectedAction(const std::string &reason, std::function<void(bool)> &completion) override {
        reasons.push_back(reason);
        // Answers at once, before the call returns. Returning true tells the pane that this
        // section has taken the question, so no further section is asked.
        completion(answer);
        return true;
    }
    bool answer = false;
    std::vector<std::string> reasons;
};

TEST_F(BackupFlowsTest, WithAMasterPasswordTheLockSettingsChangeOnlyAfterTheIdentityPrompt) {
    // A low iteration count keeps setting the master password quick. It is a static setting that
    // outlasts the test object, so the last line of the test sets it again.
    QMSAppSecurity::setIterationsForTesting(1000);
    // The current settings are the strict ones: authentication required and a lock after 300
    // seconds. The backup turns the first off and raises the second to 86400 seconds, a whole day.
    config->setConfigForKey("securityRequireConsoleAuthentication", Value(true));
    config->setConfigForKey("securityLockTimeoutSeconds", Value(300));
    ASSERT_TRUE(config->saveConfig());
    Dictionary weaker = minimalDocument(1);
    weaker.set("appConfig", Dictionary{{"appLanguage", "de"},
                                       {"securityRequireConsoleAuthentication", false},
                                       {"securityLockTimeoutSeconds", 86400}});
    const std::string file = writeTemp("weaker.tallowgatebackup", dump(weaker));
    // The pane asks its sections in order and the first that can prompt answers: one section,
    // added once a master password exists, told each time what to answer.
    std::shared_ptr<AnsweringSecuritySection> security;
    // Runs one import and returns the reasons asked for during it. nullopt means that no section
    // may exist yet; the first true or false adds the section, and later calls reuse it with a new
    // answer.
    auto importAnswering = [&](std::optional<bool> answer) {
        if (answer && !security) pane->addSection(security = std::make_shared<AnsweringSecuritySection>());
        if (security) {
            security->answer = answer.value_or(false);
            security->reasons.clear();
        }
        // Alerts pile up over the test, so the wait below would otherwise end with the alert of
        // the previous import.
        alerts.clear();
        scope.responder->answerPanels({file});
        answerPasswordPrompts("unused");
        section->importBackup();
        EXPECT_TRUE(pump([&] { return !alertsWithMessage("Backup Imported").empty(); }, 30));
        return security ? security->reasons : std::vector<std::string>{};
    };

    // Without a master password there is nobody to ask.
    EXPECT_TRUE(importAnswering(std::nullopt).empty());
    EXPECT_FALSE(config->configForKey("securityRequireConsoleAuthentication").boolValue());
    // The first import has just weakened the settings, so they are made strict again. The language
    // becomes "ja" so that the next import has a visible change that does not depend on the
    // prompt.
    config->setConfigForKey("securityRequireConsoleAuthentication", Value(true));
    config->setConfigForKey("securityLockTimeoutSeconds", Value(300));
    config->setConfigForKey("appLanguage", Value("ja"));
    ASSERT_TRUE(config->saveConfig());

    ASSERT_TRUE(QMSAppSecurity::setMasterPassword("correct horse battery", std::nullopt));
    // A refusal holds back the lock settings only. The language is restored all the same, while
    // authentication stays required and the timeout stays at 300.
    EXPECT_EQ(importAnswering(false), std::vector<std::string>{"To restore the backup's security settings"});
    EXPECT_EQ(config->configForKey("appLanguage").stringValue(), "de");
    EXPECT_TRUE(config->configForKey("securityRequireConsoleAuthentication").boolValue());
    EXPECT_EQ(config->configForKey("securityLockTimeoutSeconds").integerValue(), 300);

    // The refused import left the strict values in place, so this one starts from the same state
    // and differs only in the answer.
    EXPECT_EQ(importAnswering(true), std::vector<std::string>{"To restore the backup's security settings"});
    EXPECT_FALSE(config->configForKey("securityRequireConsoleAuthentication").boolValue());
    EXPECT_EQ(config->configForKey("securityLockTimeoutSeconds").integerValue(), 86400);

    // A backup whose lock settings are the current ones restores without asking.
    EXPECT_TRUE(importAnswering(false).empty());
    EXPECT_EQ(config->configForKey("securityLockTimeoutSeconds").integerValue(), 86400);
    QMSAppSecurity::setIterationsForTesting(0);
}

TEST_F(BackupFlowsTest, RestoreWhoseCredentialsFailRollsBackAndLeavesConnectionsStopped) {
    auto runner = std::make_shared<RecordingRunner>();
    auto record = addConnection("kept", ConnectionTypeLocalForward);
    ASSERT_TRUE(QMSKeychain::setWebDAVPassword("before"));
    Dictionary doc = minimalDocument(2);
    // The encrypted part carries another WebDAV password than the stored one, so the restore has a
    // keychain write to make, and a later "before" shows that it did not last.
    doc.set("encryptedCredentials", encrypt(R"({"connectionPasswords":[],"proxyPasswords":[],"webDAVPassword":"after"})", "pw"));
    record->setConnectionProcess(runner);
    config->setConfigForKey("enableManagedConnections", Value(true));
    ASSERT_TRUE(config->saveConfig());
    // The whole file is compared after the failure, so the rollback has to bring back the same
    // bytes and not just equal values.
    const std::string settingsBefore = readFile(QMSAppConfig::configFilePath());
    // Set only after the password "before" is stored, which would fail otherwise. Both updating
    // and adding are made to fail, so the restore cannot get its credentials in either way.
    security::Keychain::failAlways(security::Keychain::Operation::Update, -25308);
    security::Keychain::failAlways(security::Keychain::Operation::Add, -25308);
    scope.responder->answerPanels({writeTemp("v2.tallowgatebackup", dump(doc))});
    answerPasswordPrompts("pw");
    const int startsBefore = manager->startCount();
    section->importBackup();
    // The wait asks for exactly one failure alert.
    ASSERT_TRUE(pump([&] { return alertsWithMessage("Unable to Import Backup").size() == 1; }, 30));
    security::Keychain::clearFaults();
    EXPECT_FALSE(runner->running);
    EXPECT_EQ(QMSKeychain::webDAVPassword(), "before");
    EXPECT_TRUE(tree->getConnectionByName("kept", ConnectionTypeLocalForward));
    EXPECT_EQ(readFile(QMSAppConfig::configFilePath()), settingsBefore);
    // Stopped for the import and started again to match the unchanged setting.
    EXPECT_EQ(manager->startCount(), startsBefore + 1);
    EXPECT_TRUE(section->importBackupButton->isEnabled());
}

TEST_F(BackupFlowsTest, UnusableWebDAVEntriesAreRefusedAndNothingIsStored) {
    // Row by row: a query, a fragment, a user with and without a password inside the URL, another
    // scheme than http, a colon, a tab and nothing as user name, a missing scheme and a missing
    // host. The colon is refused because HTTP Basic authentication joins name and password with
    // one, so "us:er" would be read as user "us".
    const struct {
        const char *url;
        const char *user;
    } cases[] = {
        {"https://dav.example.test/f?x=1", "user"}, {"https://dav.example.test/f#top", "user"},
        {"https://me:pw@dav.example.test/f", "user"}, {"https://me@dav.example.test/f", "user"},
        {"ftp://dav.example.test/f", "user"},        {"https://dav.example.test/f", "us:er"},
        {"https://dav.example.test/f", "us\ter"},    {"https://dav.example.test/f", ""},
        {"dav.example.test/f", "user"},               {"https:///f", "user"},
    };
    for (const auto &c : cases) {
        fillWebDAV(c.url, c.user, "pw");
        section->backupToWebDAV();
        // Checked without pumping the loop: the refusal happens within the call, before the URL or
        // the password is stored.
        EXPECT_FALSE(foundation::UserDefaults::standard().object(QMSWebDAVBackupURLKey)) << c.url << " " << c.user;
        EXPECT_FALSE(QMSKeychain::webDAVPassword()) << c.url << " " << c.user;
    }
    EXPECT_TRUE(scope.responder->seen().empty());  // never got as far as the password prompt
    // Blanks and line breaks around the URL, as pasting often leaves them, are not refused; the
    // stored value is the trimmed one.
    fillWebDAV(" https://dav.example.test/f \n", "user", "pw");
    bool ran = false;
    section->withStoredWebDAVFolder("backup", [&](const QMSBackupSection::WebDAVFolder &) { ran = true; });
    // With a keychain that answers at once the action runs before the call returns, so no pump is
    // needed here.
    EXPECT_TRUE(ran);
    EXPECT_EQ(foundation::UserDefaults::standard().string(QMSWebDAVBackupURLKey), "https://dav.example.test/f");
    EXPECT_EQ(QMSKeychain::webDAVPassword(), "pw");
}

// With a keyring that must ask the user first, the WebDAV password waits on the keychain's
// queue: the main loop goes on, the buttons wait and the pane says why; a keyring that stays
// locked is told with its reason and nothing is stored, an unlocked one lets the backup go on.
TEST_F(BackupFlowsTest, TheWebDAVPasswordWaitsForTheKeyringWithoutHoldingTheMainThread) {
    auto keyring = std::make_shared<testsupport::WaitingKeychainStore>();
    security::Keychain::setBackend(keyring);
    fillWebDAV("https://dav.example.test/f", "user", "pw");
    // The refusal has to come first: it checks that nothing is stored, and the second round stores
    // both the URL and the password.
    for (const security::OSStatus answer : {security::errSecInteractionNotAllowed, security::errSecSuccess}) {
        keyring->close();
        bool ran = false;
        section->withStoredWebDAVFolder("backup", [&](const QMSBackupSection::WebDAVFolder &folder) {
            ran = true;
            EXPECT_EQ(folder.password, "pw");
        });
        // Waits until one keychain call is held at the closed keyring. The checks that follow
        // describe the state during the wait, before any answer.
        ASSERT_TRUE(pump([&] { return keyring->waiting() == 1; }, 10));
        EXPECT_FALSE(ran);
        EXPECT_FALSE(section->webDAVBackupButton->isEnabled());
        EXPECT_FALSE(section->webDAVRestoreButton->isEnabled());
        EXPECT_EQ(toast(), std::make_pair(QMSToastKindInformation, std::string("Waiting for the keyring\u2026")));
        bool fired = false;
        // A timer fires only if the main loop keeps turning, so this shows that the held keychain
        // call is not blocking the main thread.
        auto timer = foundation::Timer::scheduled(0.01, false, [&](foundation::Timer &) { fired = true; });
        EXPECT_TRUE(pump([&] { return fired; }, 5)) << "a timer waited for the keyring";

        keyring->open(answer);
        // The buttons come back after success and after failure alike, which makes them the common
        // sign that the attempt is over. Only then does it mean anything to look at ran.
        ASSERT_TRUE(pump([&] { return section->webDAVBackupButton->isEnabled(); }, 10));
        EXPECT_EQ(ran, answer == security::errSecSuccess);
        if (answer != security::errSecSuccess) {
            EXPECT_EQ(toast(), std::make_pair(QMSToastKindError,
                                              std::string("The WebDAV password could not be saved to Keychain. The keychain is "
                                                          "locked or not available. Unlock it and try again.")));
            EXPECT_FALSE(QMSKeychain::webDAVPassword());
            // URL and password are stored together or not at all, so a refused password must leave
            // no URL behind.
            EXPECT_FALSE(foundation::UserDefaults::standard().object(QMSWebDAVBackupURLKey));
        } else {
            EXPECT_EQ(QMSKeychain::webDAVPassword(), "pw");
            EXPECT_EQ(foundation::UserDefaults::standard().string(QMSWebDAVBackupURLKey), "https://dav.example.test/f");
        }
    }

    // A pane opened while the keyring is locked fills the WebDAV password once it answered.
    keyring->close();
    auto other = QMSGeneralViewController::make();
    other->setAppConfig(config);
    other->setConnections(tree);
    other->setConnectionManager(manager);
    (void)other->view();
    auto field = other->backupSection()->webDAVPasswordField;
    ASSERT_TRUE(pump([&] { return keyring->waiting() == 1; }, 10));
    EXPECT_EQ(field->stringValue(), "");
    keyring->open();
    EXPECT_TRUE(pump([&] { return field->stringValue() == "pw"; }, 10));
}

// The same fixture under another name, which puts the tests that talk to a server into a suite of
// their own that a test filter can select.
class BackupFlowsPeerTest : public BackupFlowsTest {};

TEST_F(BackupFlowsPeerTest, FailedTimestampedUploadLeavesTheLatestFileAlone) {
    testsupport::HTTPFixtureServer server;
    ASSERT_TRUE(server.start());
    // The pattern matches the timestamped name, whose timestamp starts with the digit 2, but not
    // "Tallowgate-latest". The latest file would be accepted with 201, so a client that went on
    // after the failure would show up as a second request.
    server.setRoute("PUT /dav/Tallowgate-2*", Dictionary{{"status", 507}});
    server.setRoute("PUT /dav/Tallowgate-latest.tallowgatebackup", Dictionary{{"status", 201}});
    fillWebDAV(server.baseURL() + "/dav", "user", "pw");
    answerPasswordPrompts("backup pw");
    section->backupToWebDAV();
    // No transport and an enabled button also describe the moment before the upload starts. The
    // recorded request is what tells a finished backup from one not yet begun.
    ASSERT_TRUE(pump([&] { return !section->webDAVTransport() && section->webDAVBackupButton->isEnabled() && !server.requests().empty(); }, 60));
    const auto requests = server.requests();
    // The timestamped file goes first, and the latest file is touched only after that upload
    // worked. After a 507 there is therefore a single request.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].string("path").find("/dav/Tallowgate-2"), std::string::npos);
    EXPECT_EQ(toast(), std::make_pair(QMSToastKindError, std::string("WebDAV server returned HTTP 507.")));
}


// A wrong WebDAV password is told as such, and the log says so in its own words.
TEST_F(BackupFlowsPeerTest, AWrongWebDAVPasswordIsToldAsRefused) {
    testsupport::WebDAVServerFixture server({.kind = testsupport::WebDAVServerKind::Rclone, .user = "dav-user", .password = "right"});
    ASSERT_TRUE(server.start());
    fillWebDAV(server.folderURL(), "dav-user", "wrong");
    answerPasswordPrompts("backup pw");
    section->backupToWebDAV();
    ASSERT_TRUE(pump([&] { return !section->webDAVTransport() && section->webDAVBackupButton->isEnabled() && toast(); }, 60));
    EXPECT_EQ(toast(), std::make_pair(QMSToastKindError, std::string("The WebDAV server refused the user name or password (HTTP 401).")));
    EXPECT_EQ(server.fileNames(), std::vector<std::string>{});
    std::string line;
    // Keeps the last match, since the recent entries may also hold lines from earlier backups in
    // the same process.
    for (const auto &entry : QMSRecentLogEntries())
        if (entry.string("message").find("WebDAV operation=backup") != std::string::npos) line = entry.string("message");
    EXPECT_NE(line.find("result=error http_status=401"), std::string::npos) << line;

    // Failures of the transfer itself are logged without words of another platform.
    for (const long code : {sys::kURLErrorUserCancelledAuthentication, sys::kURLErrorTimedOut, sys::kURLErrorCannotConnectToHost,
                            sys::kURLErrorServerCertificateUntrusted, sys::kURLErrorUnknown}) {
        const std::string reason = QMSBackupSection::webDAVReason(sys::makeURLError(code));
        EXPECT_EQ(reason.find("NSURL"), std::string::npos) << code << " " << reason;
        // Only lower-case letters and underscores are allowed, so a reason stays a single word in
        // a log line made of key=value pairs.
        EXPECT_EQ(reason.find_first_not_of("abcdefghijklmnopqrstuvwxyz_"), std::string::npos) << reason;
    }
}

TEST_F(BackupFlowsPeerTest, WebDAVBackupAndRestoreRoundTripThroughRclone) {
    testsupport::WebDAVServerFixture server({.kind = testsupport::WebDAVServerKind::Rclone, .user = "dav-user", .password = "dav pw"});
    ASSERT_TRUE(server.start());
    // From here to the log-wrap default, one value goes into each kind of store a backup covers:
    // connections, connection passwords, proxies with their passwords, app settings and user
    // defaults. Each is looked at again after the restore.
    auto record = addConnection("tunnel", ConnectionTypeLocalForward, Dictionary{{"sshServer", "example.test"}});
    const std::string uuid = uuidOf(record);
    ASSERT_TRUE(QMSKeychain::setConnectionPassword(std::string("ssh-secret"), uuid, "ssh"));
    saveProxies(Array{proxyServer("P1")});
    ASSERT_TRUE(QMSProxyConfiguration::setPassword("proxy-secret", "P1"));
    config->setConfigForKey("appLanguage", Value("fr"));
    config->setConfigForKey("showInDock", Value(false));
    ASSERT_TRUE(config->saveConfig());
    foundation::UserDefaults::standard().set("QMSLogWrapLines", Value(false));
    fillWebDAV(server.folderURL(), "dav-user", "dav pw");
    answerPasswordPrompts("backup pw");
    section->backupToWebDAV();
    // Two files on the server are not enough, as the client may still be waiting for the last
    // reply; the transport must be gone too.
    ASSERT_TRUE(pump([&] { return server.fileNames().size() == 2 && !section->webDAVTransport(); }));
    const auto names = server.fileNames();
    // The checks by index rely on sorted names: after the common "Tallowgate-" the digit 2 sorts
    // before the "l" of "latest".
    EXPECT_EQ(names[1], QMSWebDAVLatestBackupFilename);
    EXPECT_EQ(names[0].rfind("Tallowgate-2", 0), 0u);
    EXPECT_EQ(server.fileContents(names[0]), server.fileContents(names[1]));
    EXPECT_EQ(toast(), std::make_pair(QMSToastKindSuccess, std::string("The timestamped backup and latest backup were uploaded.")));
    // Taken after the upload, so that it includes the WebDAV password the backup stored on its
    // way.
    const auto keychainBefore = keychainItems();

    // Wipe every store, then restore from the folder with the fields as typed again.
    tree->removeConnection(tree->getConnectionByName("tunnel", ConnectionTypeLocalForward));
    ASSERT_TRUE(tree->saveConnections());
    saveProxies(Array{});
    // A fresh, empty backend drops all stored secrets at once, so whatever the keychain holds at
    // the end was put there by the restore.
    security::Keychain::setBackend(std::make_shared<security::MemoryKeychainStore>());
    foundation::UserDefaults::standard().remove("QMSLogWrapLines");
    // The fields still hold their text, and the restore has to store the URL again from them,
    // which is checked further down.
    foundation::UserDefaults::standard().remove(QMSWebDAVBackupURLKey);
    config->setConfigForKey("appLanguage", Value("it"));
    ASSERT_TRUE(config->saveConfig());
    applied.clear();
    section->restoreFromWebDAV();
    // The toast of the upload may still be showing, so waiting for just any toast could end too
    // early. Only the restore's own text counts.
    ASSERT_TRUE(pump([&] {
        auto t = toast();
        return t && t->second.rfind("The restored settings are now in use.", 0) == 0;
    }));
    EXPECT_EQ(toast()->first, QMSToastKindSuccess);
    auto restored = tree->getConnectionByName("tunnel", ConnectionTypeLocalForward);
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->configForKey("sshServer").stringValue(), "example.test");
    EXPECT_EQ(keychainItems(), keychainBefore);
    EXPECT_EQ(QMSProxyConfiguration::load()->find("proxies")->asArray()->size(), 1u);
    EXPECT_EQ(config->configForKey("appLanguage").stringValue(), "fr");
    // The fallback is true, so a missing entry would read as true; false can only come from the
    // restored value.
    EXPECT_FALSE(foundation::UserDefaults::standard().boolean("QMSLogWrapLines", true));
    EXPECT_EQ(foundation::UserDefaults::standard().string(QMSWebDAVBackupURLKey), server.folderURL());
    EXPECT_EQ(applied, (std::vector<std::string>{"language fr", "appearance auto", "dock off"}));
    EXPECT_TRUE(section->webDAVRestoreButton->isEnabled());

    // The log names operation and phase, never the folder or the user.
    int lines = 0;
    for (const auto &entry : QMSRecentLogEntries()) {
        const std::string message = entry.string("message");
        if (message.find("WebDAV operation=") == std::string::npos) continue;
        ++lines;
        EXPECT_EQ(message.find("dav-user"), std::string::npos) << message;
        EXPECT_EQ(message.find("127.0.0.1"), std::string::npos) << message;
    }
    // At least one line for the backup and one for the restore. Without this count the loop would
    // also pass if nothing had been logged.
    EXPECT_GE(lines, 2);
}

}  // namespace

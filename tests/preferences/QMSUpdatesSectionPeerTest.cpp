// The General pane's Updates section against a local HTTPS update server with signed packages:
// what "Check Now" announces, the reminder for scheduled finds and the status menu's way to the
// waiting update, the update window's install button (only verified packages reach the
// installer), the silent abort codes, update windows above a main window kept on top, and the
// last check time in the interface language's locale.

#include <gtest/gtest.h>

#include "model/QMSAppConfig.h"
#include "model/QMSLocalization.h"
#include "model/QMSLog.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/UserDefaults.h"
#include "preferences/QMSGeneralViewController.h"
#include "preferences/QMSUpdateWindowController.h"
#include "preferences/QMSUpdatesSection.h"
#include "shell/QMSUpdaterDefaults.h"
#include "support/AppKitDriver.h"
#include "support/TempHome.h"
#include "support/UpdateFeedFixture.h"

using namespace appkit;

namespace {

// Runs the pane's updates section with a real updater against a local update server and checks
// what reaches the user, the stored defaults and the installer. A test publishes a feed or stores
// defaults first, then calls makePane, which installs the shared updater before it builds the pane
// on top of it. The section's three service callbacks only record into notifications, pending and
// reminder, and the tests read those back. Checks and installs finish while the event loop runs,
// so a test waits with pumpUntil for a visible sign before it looks at results. The updater and
// the defaults are shared by the process, so both are reset around each test.
class UpdatesSectionPeerTest : public testsupport::TempHomeTest {
protected:
    // The base class is set up first and torn down last, so the temporary home is there for as
    // long as the defaults, the feed and the updater are in use.
    void SetUp() override {
        TempHomeTest::SetUp();
        foundation::UserDefaults::resetForTesting();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with a
        // feed that did not start or with an empty package.
        ASSERT_TRUE(feed.start());
        package = feed.debianPackage("2.1.0");
    }
    void TearDown() override {
        // The pane goes while its updater is still installed. section and mainWindow hold
        // references of their own and last until the fixture is destroyed.
        pane.reset();
        sys::Updater::setShared(nullptr);
        // Keys written by one test, such as the last notified version or the last check time,
        // would otherwise change what the next one sees.
        foundation::UserDefaults::resetForTesting();
        TempHomeTest::TearDown();
    }
    // A pane whose updater talks to the fixture (none: no updater installed).
    void makePane(bool withUpdater = true) {
        // The updater must be in place before the pane is made. It runs as version 2.0.0, so the
        // 2.1.0 and 2.2.0 items of the tests count as updates and the 1.0 item does not. With
        // false, the shared updater is cleared instead.
        sys::Updater::setShared(withUpdater ? sys::Updater::make(feed.configuration("2.0.0")) : nullptr);
        config = std::make_shared<QMSAppConfig>();
        pane = QMSGeneralViewController::make();
        pane->setAppConfig(config);
        // The default services are kept except for applyLanguage, which does nothing here, so a
        // language change in a test has no effect through that service.
        auto services = pane->defaultServices();
        services.applyLanguage = [](const std::string &) {};
        pane->setServices(services);
        mainWindow = Window::make({0, 0, 920, 715});
        // The lambda reads the member at each call through this, so it must not outlive the
        // fixture; TearDown drops the pane before that.
        pane->windowProvider = [this] { return mainWindow; };
        section = pane->updatesSection();
        section->setFeedURL(feed.feedURL());
        // The callbacks are given by position. A notification is recorded as "title: body", a
        // pending update as "build/display", for example "2.1.0/2.1", and the reminder as the
        // version shown or the word "hidden".
        section->setServices({[this](const std::string &title, const std::string &body) { notifications.push_back(title + ": " + body); },
                              [this](const std::string &build, const std::string &display) { pending.push_back(build + "/" + display); },
                              [this](bool visible, const std::string &version) { reminder = visible ? version : "hidden"; }});
        // The result is dropped: the call is there so that the view exists before the tests click
        // the pane's controls.
        pane->view();
    }
    // Returns whether the condition came true within the limit. Callers wrap it in ASSERT_TRUE,
    // because the lines after it use windows and results that exist only once the wait has
    // succeeded.
    bool pumpUntil(const std::function<bool()> &condition) { return appkit_test::pump(condition, 60); }
    std::shared_ptr<QMSUpdateWindowController> updateWindow() { return section->updateWindowController(); }
    // isWindowLoaded is asked first, so merely asking about visibility does not request the window
    // from a controller that has not loaded it.
    bool updateWindowVisible() { return updateWindow()->isWindowLoaded() && updateWindow()->window()->isVisible(); }
    // Counts exact matches over everything recorded so far. The list keeps growing during a test
    // unless the test clears it, so 1 after several checks means the text was not repeated.
    size_t count(const std::string &notification) { return std::count(notifications.begin(), notifications.end(), notification); }

    // Members are destroyed in reverse order, so scope, declared first, outlives the feed, the
    // pane, the section and the window.
    appkit_test::AppKitScope scope;
    testsupport::UpdateFeedFixture feed;
    std::shared_ptr<QMSAppConfig> config;
    std::shared_ptr<QMSGeneralViewController> pane;
    std::shared_ptr<QMSUpdatesSection> section;
    std::shared_ptr<Window> mainWindow;
    std::vector<std::string> notifications, pending;
    // Empty means that the callback has not run since the start or since the last clear();
    // "hidden" means that it ran and took the reminder away.
    std::string reminder;
    std::string package;
};

TEST_F(UpdatesSectionPeerTest, CheckNowShowsTheUpdateAndInstallsTheVerifiedPackage) {
    feed.publish({{"2.1.0", "2.1", package}});
    makePane();
    appkit_test::click(*pane->checkNowButton);
    // This click comes while the first check is still running. The request count below shows that
    // it started no check of its own.
    appkit_test::click(*pane->checkNowButton);
    EXPECT_FALSE(pane->checkNowButton->isEnabled());
    EXPECT_EQ(pane->checkNowButton->title(), "Checking...");
    EXPECT_TRUE(section->updateCheckProgressIndicator->isAnimating());
    ASSERT_TRUE(pumpUntil([&] { return updateWindowVisible(); }));
    EXPECT_EQ(feed.requestCount("/api/v1/updates/appcast.xml"), 1u) << "a second press during a check starts nothing";
    EXPECT_TRUE(pane->checkNowButton->isEnabled());
    EXPECT_EQ(pane->checkNowButton->title(), "Check Now");
    // The whole list is compared, so an extra, repeated or reordered notification fails here,
    // which count() alone would not show.
    EXPECT_EQ(notifications, (std::vector<std::string>{"Tallowgate: Checking for updates…", "Tallowgate: Version 2.1 is available."}));
    EXPECT_TRUE(QMSUpdatesSection::isUpdaterWindow(*updateWindow()->window()));
    EXPECT_FALSE(QMSUpdatesSection::isUpdaterWindow(*mainWindow));
    EXPECT_NE(updateWindow()->messageLabel->stringValue().find("2.1"), std::string::npos);

    appkit_test::click(*updateWindow()->installButton);
    // The window closing marks the end of the install, so the installer's calls are read only
    // after it.
    ASSERT_TRUE(pumpUntil([&] { return !updateWindowVisible(); }));
    // Fatal on purpose: the next line indexes the first call and needs it to exist.
    ASSERT_EQ(feed.installerCalls().size(), 1u);
    EXPECT_EQ(feed.installerCalls()[0], feed.installerCall(package));
    // The pending callback gets the build first and the display version second.
    EXPECT_EQ(pending, std::vector<std::string>{"2.1.0/2.1"});
    EXPECT_EQ(count("Tallowgate: Downloading version 2.1…"), 1u);
    EXPECT_EQ(count("Tallowgate: Version 2.1 downloaded and ready to install."), 1u);
    EXPECT_EQ(count("Tallowgate: Installing version 2.1…"), 1u);
    EXPECT_FALSE(section->updaterSessionActive());
}

TEST_F(UpdatesSectionPeerTest, ABadSignatureNeverReachesTheInstaller) {
    // Only the fourth value sets this item apart from the good one in the test before. It is
    // enough to make the install end in a failure notice, with neither the installer nor the
    // pending callback reached.
    feed.publish({{"2.1.0", "2.1", package, std::string("other bytes")}});
    makePane();
    appkit_test::click(*pane->checkNowButton);
    // The find itself still succeeds and the window opens; the failure shows up only after the
    // install button is pressed.
    ASSERT_TRUE(pumpUntil([&] { return updateWindowVisible(); }));
    appkit_test::click(*updateWindow()->installButton);
    ASSERT_TRUE(pumpUntil([&] { return !updateWindowVisible(); }));
    EXPECT_EQ(count("Tallowgate: The update failed. Try again later."), 1u);
    EXPECT_TRUE(feed.installerCalls().empty());
    EXPECT_TRUE(pending.empty());
}

TEST_F(UpdatesSectionPeerTest, EachVersionIsAnnouncedOnce) {
    feed.publish({{"2.1.0", "2.1", package}});
    makePane();
    // Both rounds find the same version and open the window, but only the first may announce it.
    for (int round = 0; round < 2; ++round) {
        appkit_test::click(*pane->checkNowButton);
        ASSERT_TRUE(pumpUntil([&] { return updateWindowVisible(); }));
        appkit_test::click(*updateWindow()->laterButton);
        // Waits for the check to end as well as for the window to close, since a click on Check
        // Now during a running check starts nothing.
        ASSERT_TRUE(pumpUntil([&] { return !updateWindowVisible() && !section->updateCheckInProgress(); }));
    }
    EXPECT_EQ(count("Tallowgate: Version 2.1 is available."), 1u);
    // The same package serves for 2.2.0, because this test only looks at the announcement and
    // installs nothing.
    feed.publish({{"2.2.0", "2.2", package}});
    appkit_test::click(*pane->checkNowButton);
    ASSERT_TRUE(pumpUntil([&] { return updateWindowVisible(); }));
    EXPECT_EQ(count("Tallowgate: Version 2.2 is available."), 1u);
    // The stored value is the build, "2.2.0", not the display version "2.2" used in the
    // notification.
    EXPECT_EQ(foundation::UserDefaults::standard().string(QMSLastNotifiedUpdateVersionKey), "2.2.0");
}

TEST_F(UpdatesSectionPeerTest, AScheduledFindShowsTheReminderAndTheStatusMenuOpensIt) {
    // The manual clock is in place before the updater is made, so the scheduled check falls due
    // when the test advances the clock and not by real waiting.
    foundation::ManualClockScope clock;
    feed.publish({{"2.1.0", "2.1", package}});
    makePane();
    clock->advance(3601);
    ASSERT_TRUE(pumpUntil([&] { return reminder == "2.1"; }));
    // The condition never holds, so this runs the loop for the full time. Without it the next
    // check could pass merely because a wrongly opened window had not appeared yet.
    appkit_test::pump([] { return false; }, 0.2);
    EXPECT_FALSE(updateWindowVisible()) << "a scheduled find opens no window";
    EXPECT_EQ(count("Tallowgate: Version 2.1 is available."), 1u);
    ASSERT_TRUE(section->pendingScheduledUpdate());

    // A language refresh shows the reminder again.
    reminder.clear();
    // reminder was emptied just before, so "2.1" can only come from this refresh.
    pane->refreshLocalizedContent();
    EXPECT_EQ(reminder, "2.1");

    EXPECT_TRUE(pane->presentPendingUpdateFromStatusMenu());
    ASSERT_TRUE(pumpUntil([&] { return updateWindowVisible(); }));
    EXPECT_EQ(reminder, "hidden") << "the user's attention clears the reminder";
    EXPECT_FALSE(section->pendingScheduledUpdate());
    // The first call used up the waiting find, so a second one has nothing to present and says so.
    EXPECT_FALSE(pane->presentPendingUpdateFromStatusMenu());
    // Still the one request of the scheduled check: opening the waiting update does not read the
    // feed again.
    EXPECT_EQ(feed.requestCount("/api/v1/updates/appcast.xml"), 1u);
}

TEST_F(UpdatesSectionPeerTest, NoUpdatesIsSaidOnlyForCheckNow) {
    foundation::ManualClockScope clock;
    // 1.0 is older than the running 2.0.0, so the feed is read successfully and offers nothing.
    feed.publish({{"1.0", "1.0", "old"}});
    makePane();
    EXPECT_EQ(pane->lastCheckDateField->stringValue(), "Never");
    clock->advance(3601);
    // A scheduled check without a find announces nothing, so the changed date field is the sign
    // that it has finished.
    ASSERT_TRUE(pumpUntil([&] { return pane->lastCheckDateField->stringValue() != "Never"; }));
    EXPECT_TRUE(notifications.empty()) << testing::PrintToString(notifications);

    appkit_test::click(*pane->checkNowButton);
    ASSERT_TRUE(pumpUntil([&] { return !section->updateCheckInProgress(); }));
    // This also proves that the click started a check: the wait above would end at once if none
    // had begun.
    EXPECT_EQ(notifications, (std::vector<std::string>{"Tallowgate: Checking for updates…", "Tallowgate: No updates are available."}));
    EXPECT_FALSE(section->updaterSessionActive());
}

TEST_F(UpdatesSectionPeerTest, AbortsOfCheckNowAreReportedExceptTheQuietCodes) {
    makePane();
    // The flag tells whether the user hears of the code after a Check Now.
    const std::pair<long, bool> codes[] = {{sys::kUpdaterNoUpdateError, false},
                                           {sys::kUpdaterInstallationCancelledError, false},
                                           {sys::kUpdaterInstallationRefusedError, false},
                                           {sys::kUpdaterAppcastError, true},
                                           {sys::kUpdaterInstallationError, true}};
    for (const auto &[code, reported] : codes) {
        notifications.clear();
        // Stands in for a pressed Check Now, so the abort can be handed to the section directly
        // and no feed is needed.
        section->setUpdateCheckInProgress(true);
        section->didAbortWithError(foundation::Error(sys::kUpdaterErrorDomain, code));
        EXPECT_EQ(notifications.size(), reported ? 1u : 0u) << code;
        EXPECT_FALSE(section->updateCheckInProgress());
        // Scheduled checks (nothing in progress) abort silently whatever the code.
        section->didAbortWithError(foundation::Error(sys::kUpdaterErrorDomain, code));
        // The count must not have moved. For kUpdaterAppcastError it is 1 after the first abort
        // and still 1 after the second; for the quiet codes it stays 0.
        EXPECT_EQ(notifications.size(), reported ? 1u : 0u) << code;
    }
}

TEST_F(UpdatesSectionPeerTest, KeepOnTopRaisesTheUpdateWindowAndRestoresIt) {
    feed.publish({{"2.1.0", "2.1", package}});
    makePane();
    appkit_test::click(*pane->checkNowButton);
    ASSERT_TRUE(pumpUntil([&] { return updateWindowVisible(); }));
    // Lets events that are still due run before the window's own level is read as the reference.
    appkit_test::pump([] { return false; }, 0.1);
    auto window = updateWindow()->window();
    const int ownLevel = window->level();
    // If both levels were equal, the comparisons below could not tell a raised window from a
    // restored one.
    EXPECT_NE(ownLevel, QMSUpdatesSection::kRaisedUpdaterWindowLevel) << "without keep-on-top the window keeps its level";

    appkit_test::click(*pane->keepPreferencesWindowOnTopCheckBox);
    EXPECT_EQ(mainWindow->level(), WindowLevel::Floating);
    EXPECT_EQ(window->level(), QMSUpdatesSection::kRaisedUpdaterWindowLevel);
    appkit_test::click(*pane->keepPreferencesWindowOnTopCheckBox);
    EXPECT_EQ(window->level(), ownLevel);

    // On again, then the session ends: the level comes back too.
    appkit_test::click(*pane->keepPreferencesWindowOnTopCheckBox);
    EXPECT_EQ(window->level(), QMSUpdatesSection::kRaisedUpdaterWindowLevel);
    // Keep-on-top is still switched on here, so the level comes back because the session ended and
    // not because of the check box.
    appkit_test::click(*updateWindow()->laterButton);
    EXPECT_EQ(window->level(), ownLevel);
}

// A "Check Now" that cannot read the feed says so in the window (not only in a notification, which
// a desktop without a notification server never shows) and in the log, and is not the last check;
// the next check that reads the feed brings the last-check row back.
TEST_F(UpdatesSectionPeerTest, AFailedCheckNowIsSaidInTheWindowAndTheLogAndDoesNotCount) {
    makePane();
    EXPECT_TRUE(section->updateCheckFailureField->isHidden());
    // Waits for the end of the check, not for success, so it serves the failing and the working
    // feed alike.
    auto checkNow = [&] {
        appkit_test::click(*pane->checkNowButton);
        return pumpUntil([&] { return !section->updateCheckInProgress(); });
    };
    // No route to the feed: nothing listens at its port.
    section->setFeedURL("https://127.0.0.1:" + std::to_string(testsupport::freeTCPPort()) + "/api/v1/updates/appcast.xml");
    ASSERT_TRUE(checkNow());
    EXPECT_FALSE(section->updateCheckFailureField->isHidden());
    EXPECT_EQ(section->updateCheckFailureField->stringValue(), "Check failed: update server not reachable.");
    // The last-check row is hidden while the failure shows, so the tool tip carries its text.
    EXPECT_EQ(section->updateCheckFailureField->toolTip(), "Last check: Never");
    EXPECT_TRUE(pane->lastCheckLabel->isHidden());
    EXPECT_TRUE(pane->lastCheckDateField->isHidden());
    EXPECT_FALSE(foundation::UserDefaults::standard().object(sys::Updater::kLastCheckTimeKey)) << "the failed check counted";
    const auto entries = QMSRecentLogEntries();
    // Searches for a part of the message, so other text around it and other entries in the log do
    // not matter.
    EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [](const LogEntry &e) {
        return e.string("message").find("Updates event=aborted code=1000 check=user") != std::string::npos;
    })) << "the failure is not in the log";
    // It fits its row in every shipped language.
    for (const std::string &language : QMSSupportedLanguages()) {
        // English is left out because the next comparison wants a text that differs from the
        // English one.
        if (language == "en") continue;
        QMSSetCurrentLanguage(language);
        pane->refreshLocalizedContent();
        EXPECT_NE(section->updateCheckFailureField->stringValue(), "Check failed: update server not reachable.") << language;
        // Compares the width the text needs with the width its frame has; a longer translation
        // would not fit.
        EXPECT_LE(section->updateCheckFailureField->intrinsicContentSize().width, section->updateCheckFailureField->frame().width())
            << language << ": " << section->updateCheckFailureField->stringValue();
    }
    // The texts expected below are English.
    QMSSetCurrentLanguage("en");
    pane->refreshLocalizedContent();

    // A server that answers with something else than a feed.
    feed.publishFeed("not a feed");
    // The feed URL still points at the dead port and has to be set back to the fixture.
    section->setFeedURL(feed.feedURL());
    ASSERT_TRUE(checkNow());
    EXPECT_EQ(section->updateCheckFailureField->stringValue(), "Check failed: no valid update feed.");
    EXPECT_FALSE(foundation::UserDefaults::standard().object(sys::Updater::kLastCheckTimeKey));

    // A check that reads the feed.
    feed.publish({{"1.0", "1.0", "old"}});
    // A feed without a newer version still counts as a successful check, so the failure goes and
    // the date is set.
    ASSERT_TRUE(checkNow());
    EXPECT_TRUE(section->updateCheckFailureField->isHidden());
    EXPECT_FALSE(pane->lastCheckLabel->isHidden());
    EXPECT_NE(pane->lastCheckDateField->stringValue(), "Never");
}

// Before any check has finished the field says "Never" (in the interface language), not nothing.
TEST_F(UpdatesSectionPeerTest, NoCheckYetShowsNever) {
    // Removed before makePane, so the pane is built with no last check stored.
    foundation::UserDefaults::standard().remove(sys::Updater::kLastCheckTimeKey);
    makePane();
    EXPECT_EQ(pane->lastCheckDateField->stringValue(), "Never");
    QMSSetCurrentLanguage("ja");
    pane->refreshLocalizedContent();
    EXPECT_EQ(pane->lastCheckDateField->stringValue(), "なし");
    // The language is set through a free function and not through the fixture, so it has to be put
    // back for the tests that follow.
    QMSSetCurrentLanguage("en");
}

TEST_F(UpdatesSectionPeerTest, TheLastCheckFollowsTheInterfaceLanguage) {
    const foundation::Date checked{1.7e9};
    // Stored before makePane, so the date is there when the pane is built.
    foundation::UserDefaults::standard().set(sys::Updater::kLastCheckTimeKey, foundation::Value(checked));
    makePane();
    EXPECT_EQ(section->lastCheckDateLocale(), "en_US");
    EXPECT_EQ(pane->lastCheckDateField->stringValue(),
              foundation::text::formatDate(checked, foundation::text::DateStyle::Medium, foundation::text::DateStyle::Medium, "en_US"));
    // Selecting an item from code only changes the selection, so the action is called by hand on
    // the next line.
    pane->languagePopUp->selectItemWithTag(4);  // 日本語
    pane->changeLanguage();
    EXPECT_EQ(section->lastCheckDateLocale(), "ja_JP");
    EXPECT_EQ(pane->lastCheckDateField->stringValue(),
              foundation::text::formatDate(checked, foundation::text::DateStyle::Medium, foundation::text::DateStyle::Medium, "ja_JP"));
}

TEST_F(UpdatesSectionPeerTest, SettingsAndTheCheckWithoutAnUpdater) {
    foundation::UserDefaults::standard().set(sys::Updater::kScheduledCheckIntervalKey, foundation::Value(26298000));
    makePane(false);
    EXPECT_EQ(pane->updateCheckInterval->selectedTag(), 26298000) << "Monthly";
    appkit_test::click(*pane->checkForUpdatesAutomaticCheckBox);
    // The fallback passed here is true, so false can only come from a value that the click has
    // stored.
    EXPECT_FALSE(foundation::UserDefaults::standard().boolean(sys::Updater::kEnableAutomaticChecksKey, true));
    EXPECT_FALSE(pane->installAutomaticCheckBox->isEnabled());
    EXPECT_FALSE(pane->updateCheckInterval->isEnabled());
    // Automatic checks go on again first, because the install box clicked below is disabled
    // without them.
    appkit_test::click(*pane->checkForUpdatesAutomaticCheckBox);
    EXPECT_TRUE(pane->updateCheckInterval->isEnabled());
    appkit_test::click(*pane->installAutomaticCheckBox);
    EXPECT_TRUE(foundation::UserDefaults::standard().boolean(sys::Updater::kAutomaticallyUpdateKey));

    // With no updater the click leaves everything as it was: no check in progress, the button
    // still enabled and nothing announced.
    appkit_test::click(*pane->checkNowButton);
    EXPECT_FALSE(section->updateCheckInProgress());
    EXPECT_TRUE(pane->checkNowButton->isEnabled());
    EXPECT_TRUE(notifications.empty());
}

// Launch writes the updater's defaults and backups carry them under the shell's names: they are
// the keys the updater reads.
TEST(UpdaterDefaultsTest, TheShellsKeysAreTheUpdaters) {
    // STREQ compares the text and not the pointers, as each side has its own constants. If one
    // changed alone, the shell would store a setting under a key the updater does not look at.
    EXPECT_STREQ(QMSUpdaterScheduledCheckIntervalKey, sys::Updater::kScheduledCheckIntervalKey);
    EXPECT_STREQ(QMSUpdaterAutomaticallyUpdatesKey, sys::Updater::kAutomaticallyUpdateKey);
    EXPECT_STREQ(QMSUpdaterEnableAutomaticChecksKey, sys::Updater::kEnableAutomaticChecksKey);
    EXPECT_STREQ(QMSUpdaterLastCheckTimeKey, sys::Updater::kLastCheckTimeKey);
    EXPECT_STREQ(QMSUpdaterFeedURLKey, sys::Updater::kFeedURLKey);
}

}  // namespace

// The General pane: its build (rows measured from the top, the tagged pop-ups), the language and
// theme choices with what they store, apply and post, the Behavior boxes, the sections attached
// through the section seam, and settings of the wrong type.

#include <fstream>
#include <sstream>
#include <tuple>

#include <gtest/gtest.h>

#include "model/QMSAppConfig.h"
#include "model/QMSKeychain.h"
#include "model/QMSLocalization.h"
#include "platform/appkit/Menu.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/security/Keychain.h"
#include "preferences/QMSBackupSection.h"
#include "preferences/QMSCommandLineToolSection.h"
#include "preferences/QMSGeneralViewController.h"
#include "shell/QMSUpdaterDefaults.h"
#include "support/AppKitDriver.h"
#include "support/LocalizedLayoutCheck.h"
#include "support/TempHome.h"

using namespace appkit;

namespace {

// Records the calls the pane makes to an attached section, in order, so the tests can check the
// sequence. It does no layout or security work of its own.
class Section : public QMSGeneralPaneSection {
public:
    std::vector<std::string> calls;
    std::shared_ptr<Button> ownBox = Button::checkbox("Enable");
    void awakeFromNib() override { calls.push_back("awake"); }
    void buildInPane(View &pane) override {
        calls.push_back("build");
        pane.addSubview(ownBox);
    }
    void layoutInPane(View &) override { calls.push_back("layout"); }
    void refreshLocalizedContent() override { calls.push_back("refresh"); }
    void refreshSecurityControls() override { calls.push_back("security"); }
    bool beginMasterPasswordSetup() override {
        calls.push_back("setup");
        return true;
    }
    // Claims its own box by identity and turns down any other sender, which leaves those to the
    // pane.
    bool checkAction(Object &sender) override { return &sender == ownBox.get(); }
};

// Runs the real pane with most of its outside effects replaced by recorders that append to calls.
// Settings still go through the real configuration object and its file, so a test can tell a value
// in memory from a saved one.
class GeneralPaneTest : public testsupport::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        foundation::UserDefaults::resetForTesting();
        // Keychain items stay in memory for the test. The backend is shared by the process, so
        // TearDown takes it out again.
        keychain = std::make_shared<security::MemoryKeychainStore>();
        security::Keychain::setBackend(keychain);
        config = std::make_shared<QMSAppConfig>();
        pane = QMSGeneralViewController::make();
        pane->setAppConfig(config);
        QMSGeneralViewController::Services s;
        s.applyLanguage = [this](const std::string &code) { calls.push_back("language " + code); };
        s.applyAppearance = [this](const foundation::Value &v) { calls.push_back("appearance " + v.stringValue()); };
        // The return value plays the desktop's answer: with dockAccepted false the change is
        // refused and the pane has to undo its box.
        s.applyDockVisibility = [this](bool show) {
            calls.push_back(std::string("dock ") + (show ? "on" : "off"));
            return dockAccepted;
        };
        // Reads the settings file at the moment of the call. A pane that claimed the lock first
        // and saved afterwards would be recorded as "unsaved".
        s.applySingleInstance = [this](bool on) {
            calls.push_back(std::string("single ") + (on ? "on" : "off") + (savedBool("singleInstanceOnly") ? " saved" : " unsaved"));
        };
        s.setSleepInhibitorWanted = [this](bool on) { calls.push_back(std::string("inhibitor ") + (on ? "on" : "off")); };
        // The one service kept from the defaults, so that the password test deletes for real, in
        // the memory keychain set above.
        s.removeSavedAdminPassword = QMSGeneralViewController::defaultServices().removeSavedAdminPassword;
        s.computerName = [] { return std::string("Build Box"); };
        pane->setServices(s);
        // Attached before a test calls view(), so the section takes part in the build from its
        // first step.
        pane->addSection(section);
        window = Window::make({0, 0, 920, 715});
        // The pane asks for its window through this function. Tests then read the level and
        // visibility from the same window.
        pane->windowProvider = [this] { return window; };
    }
    void TearDown() override {
        security::Keychain::setBackend(nullptr);
        foundation::UserDefaults::resetForTesting();
        TempHomeTest::TearDown();
    }
    // A setting as the settings file holds it.
    bool savedBool(const char *key) {
        // Reads the file anew on each call and not the configuration in memory, so a value that
        // was set but not saved does not show up here.
        auto file = foundation::readPropertyListFile(QMSAppConfig::configFilePath());
        if (!file || !file->isDictionary()) return false;
        const foundation::Value *v = file->asDictionary()->find(key);
        // A missing file, a missing key and a stored false all give false. To prove that a false
        // was really saved, a test has to see true first.
        return v && v->boolValue();
    }
    // Gives an empty string when the file or the key is missing or the value is not a string.
    std::string savedString(const char *key) {
        auto file = foundation::readPropertyListFile(QMSAppConfig::configFilePath());
        if (!file || !file->isDictionary()) return {};
        const foundation::Value *v = file->asDictionary()->find(key);
        return v && v->asString() ? *v->asString() : std::string();
    }
    void click(const std::shared_ptr<Button> &box) { box->performClick(); }

    appkit_test::AppKitScope scope;
    std::shared_ptr<security::MemoryKeychainStore> keychain;
    std::shared_ptr<QMSAppConfig> config;
    std::shared_ptr<QMSGeneralViewController> pane;
    std::shared_ptr<Section> section = std::make_shared<Section>();
    std::shared_ptr<Window> window;
    std::vector<std::string> calls;
    bool dockAccepted = true;
};

}  // namespace

TEST_F(GeneralPaneTest, TheBuildPlacesRowsFromTheTopAndCallsTheSectionsInStep) {
    auto view = pane->view();
    const double height = view->frame().height();
    EXPECT_DOUBLE_EQ(height, 715);
    // Refresh comes twice, before the build and after the layout. A section must therefore cope
    // with a refresh while its controls are not yet in the pane.
    EXPECT_EQ(section->calls, (std::vector<std::string>{"awake", "refresh", "build", "layout", "refresh"}));
    EXPECT_EQ(pane->defaultName(), "Build Box");

    // Y grows upwards, so this is the distance from the pane's top to the lower edge of the
    // control. The language pop-up at 54 has its minY at 715 - 54 = 661.
    auto bottomDistance = [&](const std::shared_ptr<View> &v) { return height - v->frame().minY(); };
    EXPECT_DOUBLE_EQ(bottomDistance(pane->languagePopUp), 54);
    EXPECT_DOUBLE_EQ(pane->languagePopUp->frame().minX(), 223);
    EXPECT_DOUBLE_EQ(bottomDistance(pane->themeSegmentedControl), 89);
    EXPECT_DOUBLE_EQ(bottomDistance(pane->consoleThemeSegmentedControl), 125);
    EXPECT_DOUBLE_EQ(pane->themeSegmentedControl->frame().maxX(), pane->checkNowButton->frame().maxX());
    const std::vector<std::shared_ptr<Button>> boxes{
        pane->loginLaunchCheckBox,          pane->useNotificationCenterCheckBox,     pane->allowSavePasswordCheckBox,
        pane->reconnectAtLoginCheckBox,     pane->keepPreferencesWindowOnTopCheckBox, pane->showPreferencesOnLaunchCheckBox,
        pane->showInDockCheckBox,           pane->allowSingleInstanceCheckBox};
    // The boxes share a row step of 28: the first ends at 159, the second at 187 and the eighth at
    // 159 + 7 * 28 = 355. The order of the list above is the order on screen.
    for (size_t i = 0; i < boxes.size(); ++i) EXPECT_DOUBLE_EQ(bottomDistance(boxes[i]), 159 + 28.0 * double(i)) << i;
    EXPECT_DOUBLE_EQ(bottomDistance(pane->updateCheckInterval), 463);
    EXPECT_DOUBLE_EQ(pane->languageLabel->frame().midY(), pane->languagePopUp->frame().midY());
    EXPECT_DOUBLE_EQ(pane->appearanceSectionLabel->frame().minY(), pane->languageLabel->frame().minY());

    // The tagged pop-ups and their titles.
    ASSERT_EQ(pane->languagePopUp->numberOfItems(), 12);
    // Item 0 follows the system, and the other 11 are languages shown under their own names. The
    // tests below select by tag: 0 for the system, 4 for Japanese, 6 for German.
    EXPECT_EQ(pane->languagePopUp->itemAtIndex(0)->title(), "Follow System");
    EXPECT_EQ(pane->languagePopUp->itemAtIndex(11)->tag(), 11);
    EXPECT_EQ(pane->languagePopUp->itemAtIndex(2)->title(), "简体中文");
    ASSERT_EQ(pane->updateCheckInterval->numberOfItems(), 4);
    EXPECT_EQ(pane->updateCheckInterval->itemAtIndex(3)->tag(), 26298000);
    EXPECT_EQ(pane->checkNowButton->title(), "Check Now");
    EXPECT_EQ(pane->themeSegmentedControl->labelForSegment(2), "Dark");
    EXPECT_EQ(pane->allowSingleInstanceCheckBox->title(), "Allow only one instance at a time");
    EXPECT_FALSE(pane->allowSingleInstanceCheckBox->toolTip().empty());

    // Forwarded operations reach the sections.
    pane->refreshSecurityControls();
    pane->beginMasterPasswordSetup();
    EXPECT_EQ(section->calls.back(), "setup");
    // Together with the check above this shows that both calls were passed on once and in the
    // order they were made.
    EXPECT_EQ(section->calls[section->calls.size() - 2], "security");
}

// A taller or shorter pane (a resized window) keeps each heading beside its row: the WebDAV
// heading stays centred on the URL field, clear of the Command-Line Tool heading below it.
TEST_F(GeneralPaneTest, HeadingsFollowTheirRowsWhenThePaneIsResized) {
    auto view = pane->view();
    auto backup = pane->backupSection();
    auto tool = pane->commandLineToolSection();
    ASSERT_TRUE(backup && tool);
    // One taller pane, one shorter, then the original height again. The last step would show an
    // offset that builds up over several resizes.
    for (double height : {900.0, 600.0, 715.0}) {
        view->setFrameSize({view->frame().width(), height});
        // A tolerance of one point leaves room for rounding when the heading and the field differ
        // in height.
        EXPECT_NEAR(backup->webDAVSectionLabel->frame().midY(), backup->webDAVURLField->frame().midY(), 1) << height;
        EXPECT_FALSE(backup->webDAVSectionLabel->frame().intersects(tool->commandLineSectionLabel->frame())) << height;
    }
}

TEST_F(GeneralPaneTest, SettingsOfTheWrongTypeShowAutomaticAndFollowSystem) {
    // Three kinds of bad value: a number where a string belongs, a string that names no theme, and
    // a language code that is not offered. They are set before view(), so the build itself has to
    // cope with them.
    config->setConfigForKey("appAppearance", foundation::Value(std::int64_t(2)));
    config->setConfigForKey("consoleAppearance", foundation::Value(std::string("sepia")));
    config->setConfigForKey("appLanguage", foundation::Value(std::string("xx-YY")));
    pane->view();
    EXPECT_EQ(pane->themeSegmentedControl->selectedSegment(), 0);
    EXPECT_EQ(pane->consoleThemeSegmentedControl->selectedSegment(), 0);
    EXPECT_EQ(pane->languagePopUp->selectedTag(), 0);
    config->setConfigForKey("appLanguage", foundation::Value(std::string("ja")));
    config->setConfigForKey("consoleAppearance", foundation::Value(std::string("light")));
    // Setting a value in the configuration does not move the controls of a built pane. This call
    // reads the settings again and selects the matching items.
    pane->refreshLocalizedContent();
    EXPECT_EQ(pane->languagePopUp->selectedTag(), 4);
    EXPECT_EQ(pane->consoleThemeSegmentedControl->selectedSegment(), 1);
}

TEST_F(GeneralPaneTest, TheSameLanguageAgainChangesNothingAndFollowSystemStoresAuto) {
    config->setConfigForKey("appLanguage", foundation::Value(std::string("de")));
    pane->view();
    int posts = 0;
    const void *poster = nullptr;
    auto token = foundation::NotificationCenter::defaultCenter().addObserver(
        QMSLanguageDidChangeNotification, nullptr, [&](const foundation::Notification &n) {
            ++posts;
            poster = n.object;
        });
    // Set in memory but not saved. A save during the next steps would write it to the file along
    // with everything else, so its absence there proves that nothing was saved.
    config->setConfigForKey("unsavedMarker", foundation::Value(true));
    // Tag 6 is German, the language already stored, so the choice is not a change. The action is
    // called by hand.
    pane->languagePopUp->selectItemWithTag(6);
    pane->changeLanguage();
    EXPECT_EQ(posts, 0);
    EXPECT_TRUE(calls.empty());
    EXPECT_FALSE(savedBool("unsavedMarker")) << "nothing was saved";

    pane->languagePopUp->selectItemWithTag(0);
    // Goes through the pop-up's own action this time, which also checks that the control is wired
    // to the pane.
    pane->languagePopUp->sendAction();
    // Follow System is stored as the word "auto" and not by removing the key. It is checked in
    // memory here and in the file on the next line.
    EXPECT_EQ(config->configForKey("appLanguage").stringValue(), "auto");
    EXPECT_EQ(savedString("appLanguage"), "auto");
    EXPECT_EQ(calls, std::vector<std::string>{"language auto"});
    EXPECT_EQ(posts, 1);
    EXPECT_EQ(poster, pane.get());
}

TEST_F(GeneralPaneTest, ThemesStoreTheirValueTheAppThemeAppliesAndTheConsoleThemePosts) {
    pane->view();
    std::string posted;
    auto token = foundation::NotificationCenter::defaultCenter().addObserver(
        QMSConsoleAppearanceDidChange, nullptr,
        [&](const foundation::Notification &n) { posted = n.userInfo.find(QMSConsoleAppearanceKey)->stringValue(); });
    // Segment 0 is automatic, 1 is light and 2 is dark, and the value is stored as a word.
    pane->themeSegmentedControl->setSelectedSegment(2);
    pane->changeAppearance();
    EXPECT_EQ(savedString("appAppearance"), "dark");
    EXPECT_EQ(calls, std::vector<std::string>{"appearance dark"});
    // The app theme must not send the console's notification, so the observer's text is still
    // empty.
    EXPECT_EQ(posted, "");

    pane->consoleThemeSegmentedControl->setSelectedSegment(1);
    pane->changeConsoleAppearance();
    EXPECT_EQ(savedString("consoleAppearance"), "light");
    EXPECT_EQ(posted, "light");
    EXPECT_EQ(calls.size(), 1u) << "the console theme applies nothing itself";

    // Segment -1 means that nothing is selected. The action has to leave the stored theme alone
    // and not turn it into a value.
    pane->themeSegmentedControl->setSelectedSegment(-1);
    pane->changeAppearance();
    EXPECT_EQ(savedString("appAppearance"), "dark");
}

TEST_F(GeneralPaneTest, BehaviorBoxesSaveAndApplyTheirSetting) {
    pane->view();
    // Keep on top: level 3, then 0.
    click(pane->keepPreferencesWindowOnTopCheckBox);
    EXPECT_EQ(window->level(), WindowLevel::Floating);
    EXPECT_TRUE(savedBool("keepPreferencesWindowOnTop"));
    click(pane->keepPreferencesWindowOnTopCheckBox);
    EXPECT_EQ(window->level(), WindowLevel::Normal);
    // The file held true a moment ago, so this false was really written.
    EXPECT_FALSE(savedBool("keepPreferencesWindowOnTop"));

    // Single instance: saved before the lock is claimed.
    click(pane->allowSingleInstanceCheckBox);
    EXPECT_EQ(calls.back(), "single on saved");

    // Relaunch on wake: saved, and the inhibitor follows.
    click(pane->reconnectAtLoginCheckBox);
    EXPECT_TRUE(savedBool("relaunchOnWake"));
    EXPECT_EQ(calls.back(), "inhibitor on");

    // The Dock: a refusal puts the box back and keeps showInDock.
    ASSERT_TRUE(pane->showInDockCheckBox->isOn());
    // First a refusal, then consent. The same click is tried twice so that both outcomes start
    // from a ticked box.
    dockAccepted = false;
    click(pane->showInDockCheckBox);
    EXPECT_EQ(calls.back(), "dock off");
    EXPECT_TRUE(pane->showInDockCheckBox->isOn());
    // A refused change must not reach the configuration, or the next launch would hide the icon
    // after all.
    EXPECT_TRUE(config->configForKey("showInDock").boolValue());
    dockAccepted = true;
    click(pane->showInDockCheckBox);
    EXPECT_FALSE(pane->showInDockCheckBox->isOn());
    EXPECT_FALSE(savedBool("showInDock"));
    // The test does not show the window itself, so it is on screen because of what the pane did.
    EXPECT_TRUE(window->isVisible());

    // Show at startup, and a section's own box, which the pane leaves to it.
    click(pane->showPreferencesOnLaunchCheckBox);
    EXPECT_FALSE(savedBool("showPreferencesOnLaunch"));
    // Puts true into memory while the file still says false. If the pane handled the section's box
    // as its own and saved, the file would turn true.
    config->setConfigForKey("showPreferencesOnLaunch", foundation::Value(true));
    // Sent to the pane, as an action from the control would be. The section claims the box by
    // identity, so the pane has to stop there.
    pane->checkAction(section->ownBox.get());
    EXPECT_FALSE(savedBool("showPreferencesOnLaunch"));
}

TEST_F(GeneralPaneTest, TurningSavedAdministratorPasswordsOffDeletesTheItemAndOnBringsNothingBack) {
    ASSERT_TRUE(QMSKeychain::addKeyChainItem("Tallowgate", "admin", std::string("secret"), 0));
    // Confirms that the item is there beforehand; otherwise its absence after the click would
    // prove nothing.
    ASSERT_TRUE(QMSKeychain::keyChainItemExists("Tallowgate", 0));
    pane->view();
    ASSERT_TRUE(pane->allowSavePasswordCheckBox->isOn());
    click(pane->allowSavePasswordCheckBox);
    EXPECT_FALSE(QMSKeychain::keyChainItemExists("Tallowgate", 0));
    EXPECT_FALSE(savedBool("allowSavePassword"));
    click(pane->allowSavePasswordCheckBox);
    // Ticking the box again allows saving from now on. The deleted password is gone, and the user
    // has to enter it once more.
    EXPECT_FALSE(QMSKeychain::keyChainItemExists("Tallowgate", 0));
    EXPECT_TRUE(savedBool("allowSavePassword"));
}

// The pane in every shipped language: its headings wrap where the translation is long, and no
// one-line label or button is narrower than its text, the last check's date (a long month, in the
// language's own format) included.
class GeneralPaneLanguageTest : public GeneralPaneTest, public ::testing::WithParamInterface<const char *> {
protected:
    void SetUp() override {
        GeneralPaneTest::SetUp();
        foundation::Bundle::setMainPrefix("");  // the staged language files of the build
        QMSResetLocalizationForTesting();
        QMSSetCurrentLanguage(GetParam());
        // Keeps the stored setting in step with the language in use, so the pop-up selects the
        // language the pane is shown in.
        config->setConfigForKey("appLanguage", foundation::Value(std::string(GetParam())));
        // Set before the pane is built, so the last-check field has text to measure. An empty
        // field would pass the width checks without testing anything.
        foundation::UserDefaults::standard().set(QMSUpdaterLastCheckTimeKey, foundation::Value(foundation::Date{1790812799}));  // 2026-09-30
    }
    void TearDown() override {
        // The language in use is shared by the process, so it is reset before the base class takes
        // its own parts down. Otherwise the next test would start in this language.
        QMSResetLocalizationForTesting();
        GeneralPaneTest::TearDown();
    }
};

TEST_P(GeneralPaneLanguageTest, TextsFitAndLongHeadingsWrapBelowTheirTop) {
    // The checks below work on a window, so the pane becomes its content first.
    window->setContentView(pane->view());
    testsupport::expectTextsFit(*window, GetParam());
    // What the toolkit draws: no label, button or segment cut off (wrapping check boxes included).
    testsupport::expectNothingDrawnTruncated(*window, GetParam());
    for (const auto &heading : {pane->appearanceSectionLabel, pane->behaviorSectionLabel, pane->updatesSectionLabel,
                                pane->backupSection()->backupSectionLabel,
                                pane->commandLineToolSection()->commandLineSectionLabel}) {
        SCOPED_TRACE(heading->stringValue());
        // The width the heading would need on a single line: the measured text plus the label's
        // padding on both sides.
        const double needed = TextMetrics::shared().lineWidth(heading->stringValue(), heading->font()) +
                              2 * ControlMetrics::LabelPadding;
        // Half a point of slack absorbs rounding. In a label 120 wide, text that needs 120.4 still
        // counts as one line, while 120.6 counts as wrapped.
        const bool wraps = needed > heading->frame().width() + 0.5;
        // A single line keeps the designed height of 17. A wrapped heading must have exactly the
        // height its text asks for.
        EXPECT_EQ(heading->frame().height(), wraps ? heading->intrinsicContentSize().height : 17);
        EXPECT_LE(heading->intrinsicContentSize().height, heading->frame().height());
    }
    ASSERT_FALSE(pane->lastCheckDateField->stringValue().empty());

    // Back in English, the controls a translation widened have the frames of a pane built in English.
    QMSSetCurrentLanguage("en");
    pane->refreshLocalizedContent();
    // Built with the same configuration, so a difference between the two panes comes from the
    // earlier translation and not from the settings.
    auto english = QMSGeneralViewController::make();
    english->setAppConfig(config);
    english->view();
    // Plain pointers are enough here because both panes own their controls and outlive the table.
    const std::tuple<const char *, View *, View *> widened[] = {
        {"theme", pane->themeLabel.get(), english->themeLabel.get()},
        {"console theme", pane->consoleThemeLabel.get(), english->consoleThemeLabel.get()},
        {"interval", pane->updateIntervalLabel.get(), english->updateIntervalLabel.get()},
        {"interval pop-up", pane->updateCheckInterval.get(), english->updateCheckInterval.get()},
        {"check now", pane->checkNowButton.get(), english->checkNowButton.get()},
        {"last check", pane->lastCheckLabel.get(), english->lastCheckLabel.get()},
        {"date", pane->lastCheckDateField.get(), english->lastCheckDateField.get()}};
    // Compares the left edge as well as the width, since a control that grows can push its
    // neighbour aside. Both have to return to the English value, not just the size.
    for (const auto &[name, shown, built] : widened) {
        EXPECT_DOUBLE_EQ(shown->frame().minX(), built->frame().minX()) << name;
        EXPECT_DOUBLE_EQ(shown->frame().width(), built->frame().width()) << name;
    }
}

// Runs the suite once for each of the 11 languages, the same number the language pop-up offers
// besides Follow System.
INSTANTIATE_TEST_SUITE_P(Languages, GeneralPaneLanguageTest,
                         ::testing::Values("en", "de", "fr", "es", "it", "pt-BR", "ru", "ja", "ko", "zh-Hans",
                                           "zh-Hant"),
                         [](const auto &info) {
                             // GoogleTest does not accept a hyphen in a test name, so the codes
                             // lose theirs: "pt-BR" becomes ptBR and "zh-Hans" becomes zhHans. The
                             // names stay distinct, which is required as well.
                             std::string name = info.param;
                             std::erase(name, '-');
                             return name;
                         });

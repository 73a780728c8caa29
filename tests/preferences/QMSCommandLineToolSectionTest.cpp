// The Command-Line Tool section and the login-item box of the General pane: where tgcli is
// linked, what counts as installed, which files install and uninstall may replace or remove
// (only links to our tool), the privileged command and its cancel, and the alerts the user sees.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "model/QMSAppConfig.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Process.h"
#include "platform/foundation/UserDefaults.h"
#include "PrefsWindowTestSupport.h"
#include "platform/system/LoginItems.h"
#include "preferences/QMSCommandLineToolSection.h"
#include "preferences/QMSGeneralViewController.h"
#include "support/AppKitDriver.h"
#include "support/FileContents.h"
#include "support/TempHome.h"

using namespace appkit;

namespace {

// Reads the path stored in the link without following it. A missing name or a regular file gives
// an empty string instead of an exception, so a comparison with an expected target simply fails.
std::string linkTarget(const std::string &path) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(path, ec);
    return ec ? std::string() : target.string();
}

// Uses lstat, so a link counts as present even when its target is gone. With stat, a leftover link
// to a deleted file would look like a successful removal.
bool exists(const std::string &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Builds the General pane over folders below the temporary home's root, which play the parts of
// the user's and the system's bin folders. Two lists record what a test can't read from the
// folders: the privileged commands asked for and the informative text of each modal request, both
// in order.
class CommandLineToolTest : public testsupport::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        foundation::UserDefaults::resetForTesting();
        const std::string root = tempHome().root();
        // An application folder with a blank and a quote in its name.
        tool = tempHome().writeFile("Tallow gate's \"app\"/bin/tgcli", "#!/bin/sh\necho tgcli\n", 0755);
        userBin = tempHome().home() + "/.local/bin";
        usrLocalBin = root + "/usr-local-bin";
        usrBin = root + "/usr-bin";
        // These two folders exist from the start. The user's bin folder is left out on purpose,
        // because the first test checks that the install creates it and with which mode.
        std::filesystem::create_directories(usrLocalBin);
        std::filesystem::create_directories(usrBin);
        // The first candidate does not exist, so the section has to pass over it and settle on the
        // second.
        places.bundled = {root + "/missing/tgcli", tool};
        // The order matters: an install tries the user's folder first and moves on to the next
        // when the name is taken there by something it may not replace.
        places.linkFolders = {userBin, usrLocalBin};
        // Wider than linkFolders by usrBin. A link to our tool found there counts as installed and
        // is removed by uninstall, although the install does not try that folder.
        places.installedFolders = {userBin, usrLocalBin, usrBin};
        places.privilegedFolder = usrLocalBin;
        // Same order as a shell's PATH, so a tgcli in userBin hides one in usrLocalBin. The
        // message shown after an install depends on this.
        places.searchPath = userBin + ":" + usrLocalBin + ":" + usrBin;

        pane = QMSGeneralViewController::make();
        pane->setAppConfig(std::make_shared<QMSAppConfig>());
        section = pane->commandLineToolSection();
        // Places, runner and alert responder are set before view() below builds the pane, so the
        // buttons get their first state from the test folders.
        section->setPlaces(places);
        // A pkexec double: runs what it is given, or ends as a dismissed prompt does (126).
        const std::string launcher = tempHome().writeFile(
            "pkexec", "#!/bin/sh\n[ -e \"$0.dismiss\" ] && exit 126\nexec \"$@\"\n", 0755);
        // The lambda reads dismissPrompt on each run, so a test can dismiss one prompt and accept
        // the next without setting a new runner. The command is recorded before it runs, so
        // dismissed ones are in the list too.
        section->setPrivilegedRunner([this, launcher, run = QMSPrivilegedShellRunner(launcher)](const std::string &command) {
            privileged.push_back(command);
            // The script looks for its own path plus ".dismiss". The marker is written beside it
            // to make it exit with 126, and has to be unlinked otherwise, or an earlier dismissal
            // would carry over into this run.
            if (dismissPrompt) tempHome().writeFile("pkexec.dismiss", "");
            else ::unlink((launcher + ".dismiss").c_str());
            return run(command);
        });
        // Answers each modal request at once, so no test blocks on an alert. The text is stored
        // before the answer is given, which means a cancelled confirmation is recorded as well.
        scope.responder->onRequest = [this](const ModalRequest &r) -> std::optional<ModalAnswer> {
            alerts.push_back(r.informativeText);
            // More than one button means the uninstall confirmation: the first button goes ahead,
            // the second cancels. Alerts with a single button are acknowledged below.
            if (r.buttonTitles.size() > 1) return ModalAnswer{confirmUninstall ? Response::AlertFirstButton : Response::AlertSecondButton, {}, {}};
            return ModalAnswer{Response::AlertFirstButton, {}, {}};
        };
        pane->view();
    }
    void TearDown() override {
        // The fixture drops its pane while the defaults and the temporary folders it was built on
        // still exist.
        pane.reset();
        foundation::UserDefaults::resetForTesting();
        TempHomeTest::TearDown();
    }
    // Clears the old alerts first, so a test compares only what this install shows. It waits for
    // an alert and therefore does not suit a dismissed prompt, which shows none. The ASSERT leaves
    // this helper but not the calling test.
    void install() {
        alerts.clear();
        ASSERT_TRUE(section->installCommandLineButton->isEnabled());
        appkit_test::click(*section->installCommandLineButton);
        appkit_test::pump([&] { return !alerts.empty(); });
    }
    // Waits for two alerts, the confirmation and the result, so confirmUninstall has to be true. A
    // cancelled uninstall yields one alert and is driven by hand in its test.
    void uninstall() {
        alerts.clear();
        appkit_test::click(*section->uninstallCommandLineButton);
        appkit_test::pump([&] { return alerts.size() >= 2; });
    }
    // Makes the folders tried without administrator rights unusable: a file stands where the
    // user's bin folder would be created.
    void onlyPrivileged() {
        // The whole list is replaced, which also drops usrLocalBin. That folder is writable here
        // and would otherwise take the link without a prompt. It stays the privilegedFolder, so
        // the command still has somewhere to link.
        places.linkFolders = {tempHome().writeFile("not-a-folder", "") + "/bin"};
        section->setPlaces(places);
    }

    // Declared before the pane and the section, so it is destroyed after them: members go in
    // reverse order of declaration.
    appkit_test::AppKitScope scope;
    std::string tool, userBin, usrLocalBin, usrBin;
    QMSCommandLineToolPlaces places;
    std::shared_ptr<QMSGeneralViewController> pane;
    std::shared_ptr<QMSCommandLineToolSection> section;
    std::vector<std::string> privileged, alerts;
    bool dismissPrompt = false, confirmUninstall = true;
};

// The message for a link that the search path finds first. A link hidden by another tgcli, or in a
// folder outside the path, gets a longer message with the full path to run.
const std::string kInstalled = "tgcli is now installed. Run tgcli --help in a new terminal window.";

TEST_F(CommandLineToolTest, InstallLinksIntoTheUsersBinFolderWithoutPrompt) {
    EXPECT_EQ(section->bundledCommandLineToolPath(), tool);
    EXPECT_FALSE(section->uninstallCommandLineButton->isEnabled());
    install();
    // Comparing the whole list also proves that no second alert appeared.
    EXPECT_EQ(alerts, std::vector<std::string>{kInstalled});
    EXPECT_EQ(linkTarget(userBin + "/tgcli"), tool);
    struct stat st {};
    ASSERT_EQ(::stat(userBin.c_str(), &st), 0);
    // The mask drops the file type and keeps the permission bits together with setuid, setgid and
    // sticky, so a stray special bit would fail the check too.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_TRUE(privileged.empty());
    EXPECT_FALSE(section->installCommandLineButton->isEnabled());
    EXPECT_TRUE(section->uninstallCommandLineButton->isEnabled());
}

TEST_F(CommandLineToolTest, LinkToAGoneTargetIsNotInstalledAndIsReplaced) {
    std::filesystem::create_directories(userBin);
    // The name is taken, but the link leads nowhere. Creating a symbolic link fails on an existing
    // name, so the install has to clear this one away before it can link to the tool.
    std::filesystem::create_symlink(tempHome().root() + "/gone/tgcli", userBin + "/tgcli");
    // The link was made after the pane was built, so the buttons have to read the folders again.
    section->refreshCommandLineToolControls();
    EXPECT_FALSE(section->isCommandLineToolInstalledGlobally());
    EXPECT_FALSE(section->uninstallCommandLineButton->isEnabled());
    install();
    EXPECT_EQ(linkTarget(userBin + "/tgcli"), tool);
    EXPECT_EQ(alerts, std::vector<std::string>{kInstalled});
}

TEST_F(CommandLineToolTest, AnotherProgramsTgcliIsNeitherCountedNorReplacedNorRemoved) {
    // A program of its own in /usr/bin and a link to another copy in ~/.local/bin.
    const std::string foreign = tempHome().writeFile("usr-bin/tgcli", "#!/bin/sh\necho other\n", 0755);
    const std::string otherCopy = tempHome().writeFile("other/tgcli", "#!/bin/sh\n", 0755);
    std::filesystem::create_directories(userBin);
    // Unlike a dangling link, this one leads to a file that exists. It has the right name but the
    // wrong target, so it must survive both install and uninstall.
    std::filesystem::create_symlink(otherCopy, userBin + "/tgcli");
    section->refreshCommandLineToolControls();
    EXPECT_FALSE(section->isCommandLineToolInstalledGlobally()) << "only our tool counts";
    EXPECT_FALSE(section->uninstallCommandLineButton->isEnabled());

    // Install links into the next folder and says that the other tgcli comes first on PATH.
    install();
    EXPECT_EQ(linkTarget(usrLocalBin + "/tgcli"), tool);
    // The search path is userBin, usrLocalBin, usrBin. The new link is in the second folder and
    // the other copy in the first, so a plain tgcli would start the other one and the message
    // names both paths. The program in usrBin comes later and is not mentioned.
    EXPECT_EQ(alerts, std::vector<std::string>{"tgcli is now installed in " + usrLocalBin + ", but another tgcli at " + userBin +
                                               "/tgcli comes first on your PATH. Run " + usrLocalBin +
                                               "/tgcli --help, or remove the other tgcli."});
    EXPECT_EQ(linkTarget(userBin + "/tgcli"), otherCopy);
    EXPECT_TRUE(exists(foreign));
    EXPECT_FALSE(section->installCommandLineButton->isEnabled());
    EXPECT_TRUE(section->uninstallCommandLineButton->isEnabled());

    // Uninstall removes our link only, says so, and the buttons follow at once.
    uninstall();
    EXPECT_EQ(alerts, (std::vector<std::string>{"tgcli will no longer be available in the terminal. Tallowgate is not affected.",
                                                "tgcli has been uninstalled."}));
    EXPECT_FALSE(exists(usrLocalBin + "/tgcli"));
    EXPECT_TRUE(exists(foreign));
    EXPECT_EQ(linkTarget(userBin + "/tgcli"), otherCopy);
    EXPECT_TRUE(privileged.empty());
    EXPECT_TRUE(section->installCommandLineButton->isEnabled());
    EXPECT_FALSE(section->uninstallCommandLineButton->isEnabled());

    // With only the privileged folder left, and a file of its own there, nothing is installed.
    const std::string local = tempHome().writeFile("usr-local-bin/tgcli", "other\n", 0755);
    // userBin still holds the link to the other copy, and usrLocalBin now holds a regular file, so
    // neither link folder can take our link.
    install();
    EXPECT_EQ(alerts, std::vector<std::string>{"tgcli could not be installed."});
    EXPECT_EQ(linkTarget(userBin + "/tgcli"), otherCopy);
    EXPECT_FALSE(std::filesystem::is_symlink(local));
    // Covers the whole test: the user is not asked for administrator rights when the name in the
    // privileged folder belongs to another program.
    EXPECT_TRUE(privileged.empty());
}

TEST_F(CommandLineToolTest, AFolderNotYetOnThePathIsNamedWithTheCommandToRun) {
    // ~/.local/bin is made by the install: the session's PATH does not hold it before the next login.
    places.searchPath = usrLocalBin + ":" + usrBin;
    section->setPlaces(places);
    install();
    EXPECT_EQ(linkTarget(userBin + "/tgcli"), tool);
    // The link is in userBin, but the search path holds only usrLocalBin and usrBin. A plain tgcli
    // would not be found yet, hence the full path in the message.
    EXPECT_EQ(alerts, std::vector<std::string>{"tgcli is now installed in " + userBin +
                                               ". That folder joins your PATH at your next login; until then run " + userBin +
                                               "/tgcli --help."});
}

TEST_F(CommandLineToolTest, PrivilegedInstallQuotesThePathAndDismissingIsSilent) {
    onlyPrivileged();
    dismissPrompt = true;
    // Clicks directly because install() waits for an alert, and none is expected here.
    appkit_test::click(*section->installCommandLineButton);
    appkit_test::pumpOnce();
    // Shows that the prompt was reached. Without this, the empty alert list below would also pass
    // if the click had done nothing.
    ASSERT_EQ(privileged.size(), 1u);
    EXPECT_TRUE(alerts.empty()) << "a dismissed prompt shows nothing";
    EXPECT_TRUE(section->installCommandLineButton->isEnabled());

    dismissPrompt = false;
    install();
    ASSERT_EQ(privileged.size(), 2u);
    // Entry 0 is the dismissed command, entry 1 the accepted one. The tool's path holds a blank, a
    // single quote and double quotes, so an unquoted path would break up in the shell. The link
    // target checked next shows that it arrived unchanged.
    EXPECT_NE(privileged[1].find(QMSShellSingleQuoted(tool)), std::string::npos) << privileged[1];
    EXPECT_EQ(linkTarget(usrLocalBin + "/tgcli"), tool);
    EXPECT_EQ(alerts, std::vector<std::string>{kInstalled});

    // A privileged command that fails is reported by what the folders hold afterwards.
    std::filesystem::remove(usrLocalBin + "/tgcli");
    // This runner returns a failure and touches no folder. It does not record the command either,
    // so the privileged list stays at two entries.
    section->setPrivilegedRunner([](const std::string &) { return 1; });
    // The link was removed behind the section's back. Until the controls are refreshed the install
    // button is still off, and install() asserts that it is on.
    section->refreshCommandLineToolControls();
    install();
    EXPECT_EQ(alerts, std::vector<std::string>{"tgcli could not be installed."});
}

TEST_F(CommandLineToolTest, UninstallRemovesOurLinksEverywhereAfterConfirmation) {
    std::filesystem::create_directories(userBin);
    std::filesystem::create_symlink(tool, userBin + "/tgcli");
    // This folder is not among linkFolders, so the link stands for one made by other means.
    // Uninstall reaches it through installedFolders.
    std::filesystem::create_symlink(tool, usrBin + "/tgcli");
    section->refreshCommandLineToolControls();

    confirmUninstall = false;
    alerts.clear();
    appkit_test::click(*section->uninstallCommandLineButton);
    appkit_test::pump([&] { return !alerts.empty(); });
    // One more turn of the event loop gives an unwanted second alert the chance to appear before
    // the count is checked.
    appkit_test::pumpOnce();
    EXPECT_EQ(alerts.size(), 1u) << "Cancel stops after the confirmation";
    EXPECT_TRUE(exists(userBin + "/tgcli"));

    confirmUninstall = true;
    uninstall();
    EXPECT_EQ(alerts.back(), "tgcli has been uninstalled.");
    EXPECT_FALSE(exists(userBin + "/tgcli"));
    EXPECT_FALSE(exists(usrBin + "/tgcli"));
    // Removal must take the links and leave the file they lead to.
    EXPECT_TRUE(exists(tool));
    EXPECT_TRUE(section->installCommandLineButton->isEnabled());
    EXPECT_FALSE(section->uninstallCommandLineButton->isEnabled());
}

TEST_F(CommandLineToolTest, ToolMissingFromTheApplication) {
    // Two ways for a candidate to fail: the first path does not exist, the second is a file
    // without the execute bit.
    places.bundled = {tempHome().root() + "/missing/tgcli", tempHome().writeFile("not-executable/tgcli", "x", 0644)};
    section->setPlaces(places);
    section->refreshCommandLineToolControls();
    EXPECT_FALSE(section->installCommandLineButton->isEnabled());
    // The button is off, so the method is called directly. It has to find out for itself that the
    // tool is missing and report it.
    section->performCommandLineToolInstall();
    appkit_test::pump([&] { return !alerts.empty(); });
    EXPECT_EQ(alerts, std::vector<std::string>{"The tgcli command-line tool is not included in this copy of Tallowgate."});
}

TEST_F(CommandLineToolTest, ButtonsSitSideBySideOnTheSectionLabel) {
    const auto &install = *section->installCommandLineButton, &remove = *section->uninstallCommandLineButton;
    const Rect label = section->commandLineSectionLabel->frame();
    // The heading's first line sits on row 669 (a second line, when the text wraps, goes below).
    EXPECT_EQ(pane->view()->frame().height() - label.maxY(), 669 - 17);
    EXPECT_EQ(install.frame().minX(), 158);
    EXPECT_GE(install.frame().width(), 160);
    EXPECT_EQ(install.frame().height(), 32);
    EXPECT_EQ(remove.frame().width(), install.frame().width());
    // The second button follows the first with a gap of 8. At the minimum width of 160 it would
    // start at 158 + 160 + 8 = 326.
    EXPECT_EQ(remove.frame().minX(), 158 + install.frame().width() + 8);
    // The button is 32 high, so minY + 16 is its centre. It has to match the centre of the whole
    // label, also when the heading wraps to a second line.
    EXPECT_DOUBLE_EQ(install.frame().minY() + 16, label.minY() + label.height() / 2);
    EXPECT_EQ(install.accessibilityLabel(), "Install tgcli");
}

TEST(ShellSingleQuotedTest, WordsSurviveTheShell) {
    for (const std::string word : {"plain", "it's", "two  blanks", "a\"b", "back\\slash", "'", "''x'", "$HOME `id`", ""}) {
        // A real shell undoes the quoting. The printf format has no newline, so the output can be
        // compared with the word byte for byte.
        auto result = foundation::runProcess("/bin/sh", {"-c", "printf '%s' " + QMSShellSingleQuoted(word)}, std::nullopt, 60);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->standardOutput, word);
    }
    // Without the C++ escapes the result is 'it'\''s': close the quoted part, add an escaped
    // quote, open a new quoted part. Nothing can be escaped inside single quotes in a shell.
    EXPECT_EQ(QMSShellSingleQuoted("it's"), "'it'\\''s'");
}

class LoginItemBoxTest : public testsupport::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        foundation::UserDefaults::resetForTesting();
        // The application now counts as installed under this prefix, so its login entry is
        // expected to start prefix/bin/tallowgate. The setting is shared by the whole process and
        // has to be cleared in TearDown.
        foundation::Bundle::setMainPrefix(tempHome().root() + "/prefix");
    }
    void TearDown() override {
        foundation::Bundle::setMainPrefix("");
        foundation::UserDefaults::resetForTesting();
        TempHomeTest::TearDown();
    }
    appkit_test::AppKitScope scope;
};

TEST_F(LoginItemBoxTest, BoxRegistersTheApplicationAndRemovesLegacyEntries) {
    // A second view of the login item, apart from the pane, so the tests can compare the box with
    // what was really written.
    sys::LoginItems items(foundation::kMainBundleIdentifier);
    const std::string legacy = tempHome().writeFile("config/autostart/tallowgate.desktop",
                                                    "[Desktop Entry]\nType=Application\nName=T\nExec=" + tempHome().root() +
                                                        "/prefix/bin/tallowgate\n");
    // Differs from the older entry in the program name alone. Matching entries by the prefix
    // folder would delete this one as well.
    const std::string neighbour = tempHome().writeFile("config/autostart/editor.desktop",
                                                       "[Desktop Entry]\nType=Application\nName=E\nExec=" + tempHome().root() +
                                                           "/prefix/bin/editor\n");
    auto pane = QMSGeneralViewController::make();
    pane->setAppConfig(std::make_shared<QMSAppConfig>());
    pane->view();
    EXPECT_TRUE(pane->loginLaunchCheckBox->isOn()) << "the older entry starts the application at login";

    // Off removes the older entry too; on writes the application's own.
    appkit_test::click(*pane->loginLaunchCheckBox);
    EXPECT_FALSE(pane->loginLaunchCheckBox->isOn());
    EXPECT_FALSE(exists(legacy));
    EXPECT_FALSE(pane->isLoginItemEnabled());
    appkit_test::click(*pane->loginLaunchCheckBox);
    EXPECT_EQ(items.status(), sys::LoginItems::kStatusEnabled);
    EXPECT_TRUE(exists(neighbour)) << "another program of the same prefix keeps its entry";
    // The Exec value is split into arguments before the comparison, so the check does not depend
    // on how the entry quotes the path. A missing key gives an empty value and a failed check.
    const auto exec = sys::desktopEntryValue(testsupport::readFile(items.entryPath()), "Exec");
    EXPECT_EQ(sys::desktopEntryExecArguments(exec.value_or("")), std::vector<std::string>{tempHome().root() + "/prefix/bin/tallowgate"});
    // The desktop shows the entry with the icon the install puts in the icon theme.
    EXPECT_EQ(sys::desktopEntryValue(testsupport::readFile(items.entryPath()), "Icon").value_or(""),
              std::filesystem::path(INSTALLED_ICON_FILE).stem().string());

    auto again = QMSGeneralViewController::make();
    again->view();
    EXPECT_TRUE(again->loginLaunchCheckBox->isOn()) << "the box reads the entry when the pane wakes";

    appkit_test::click(*pane->loginLaunchCheckBox);
    EXPECT_EQ(items.status(), sys::LoginItems::kStatusNotRegistered);

    // A folder that cannot hold the entry: the box shows the real state again.
    tempHome().writeFile("config/autostart-blocker", "");
    ::setenv("XDG_CONFIG_HOME", (tempHome().root() + "/config/autostart-blocker").c_str(), 1);
    // The configuration folder is now a regular file, so no entry can be created below it. The
    // click ticks the box first; after the failed registration it has to go back to off.
    appkit_test::click(*pane->loginLaunchCheckBox);
    EXPECT_FALSE(pane->loginLaunchCheckBox->isOn());
}

// The box shows what starts at login: a disabled older entry does not tick it, and an entry changed
// while the tab was hidden shows when the General tab is shown again.
class LoginItemTabTest : public prefstest::PrefsWindowTest {
protected:
    void SetUp() override {
        PrefsWindowTest::SetUp();
        foundation::Bundle::setMainPrefix(tempHome().root() + "/prefix");
    }
    void TearDown() override {
        foundation::Bundle::setMainPrefix("");
        PrefsWindowTest::TearDown();
    }
    // Performs the toolbar item's own action, so the tab changes by the same route as a click on
    // it.
    void show(const char *identifier) { prefs->window()->toolbar()->itemWithIdentifier(identifier)->performAction(); }
};

TEST_F(LoginItemTabTest, BoxFollowsWhatStartsAtLoginWheneverTheTabIsShown) {
    // Hidden=true marks a desktop entry as deleted, so the desktop does not start it although the
    // file exists and names our program.
    const std::string legacy = tempHome().writeFile("config/autostart/tallowgate.desktop",
                                                    "[Desktop Entry]\nType=Application\nName=T\nExec=" + tempHome().root() +
                                                        "/prefix/bin/tallowgate\nHidden=true\n");
    prefs = makePrefs();
    prefs->showWindow();
    show("TOOLBAR_GENERAL");
    // The same pane is kept for the rest of the test. Later changes of the box therefore come from
    // showing the tab again, not from building a new pane.
    auto pane = prefs->generalViewController;
    ASSERT_TRUE(pane && pane->loginLaunchCheckBox);
    EXPECT_FALSE(pane->loginLaunchCheckBox->isOn()) << "a disabled older entry starts nothing";

    show("TOOLBAR_INFO");
    // Writes the same file again without the Hidden line, which makes it an active entry.
    tempHome().writeFile("config/autostart/tallowgate.desktop",
                         "[Desktop Entry]\nType=Application\nName=T\nExec=" + tempHome().root() + "/prefix/bin/tallowgate\n");
    show("TOOLBAR_GENERAL");
    EXPECT_TRUE(pane->loginLaunchCheckBox->isOn()) << "the entry was switched on while the tab was hidden";

    show("TOOLBAR_INFO");
    ::unlink(legacy.c_str());
    show("TOOLBAR_GENERAL");
    EXPECT_FALSE(pane->loginLaunchCheckBox->isOn());
}

}  // namespace

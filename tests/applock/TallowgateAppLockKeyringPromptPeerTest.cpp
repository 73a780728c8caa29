// The staged application program with a master password set, launched while the login keyring
// is locked, with gnome-keyring's own prompter on a private bus (its window and ours on a virtual
// display under openbox, with a tray). The status menu opens without asking the keyring, and
// the unlock panel shows; a click on Unlock has the keyring ask the user
// to unlock it, and while that prompt is up the program answers tgcli and its panel repaints;
// once the prompt is dismissed the panel says in words that the keyring did not unlock and has
// the keyboard back, and a second try whose prompt the user answers unlocks the app.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

#include "applock/QMSAppSecurity.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Process.h"
#include "platform/security/Keychain.h"
#include "platform/security/SecretServiceKeychainStore.h"
#include "support/FileContents.h"
#include "support/HelperProcess.h"
#include "support/OpenboxWindowManager.h"
#include "support/PeerProcess.h"
#include "support/SecretServiceFixture.h"
#include "support/StagedTgcli.h"
#include "support/TempHome.h"
#include "support/WaitFor.h"
#include "support/XvfbDisplay.h"

namespace {

const std::string kMasterPassword = "correct horse battery";
// The private bus a helper process finds the keyring on.
constexpr const char *kBusVariable = "TALLOWGATE_TEST_KEYRING_BUS";

testsupport::StagedTgcliAnswer askTgcli(std::vector<std::string> args) {
    return testsupport::runStagedTgcli(TALLOWGATE_STAGE_BIN, std::move(args));
}

std::string shell(const std::string &command) { return testsupport::runCommandPumping("timeout 20 " + command, 25).value_or(""); }

// The pixels of an X window (ImageMagick), or "" when it cannot be read.
std::string windowPixels(const std::string &window) { return shell("import -window " + window + " rgb:-"); }

// The geometry of an X window: x, y, width and height on the screen.
struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
};
Geometry windowGeometry(const std::string &window) {
    Geometry g;
    const std::string out = shell("xdotool getwindowgeometry --shell " + window);
    auto value = [&](const std::string &key) {
        auto at = out.find(key + "=");
        return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + key.size() + 1);
    };
    g.x = value("X");
    g.y = value("Y");
    g.width = value("WIDTH");
    g.height = value("HEIGHT");
    return g;
}

// The pop-up menus now on the screen (X ids, one a line): top-level windows shown past the
// window manager (override-redirect) and larger than the 1x1 helper windows some programs keep.
std::string shownMenus() {
    const std::string listing = shell("xwininfo -root -children");
    std::string menus;
    for (std::size_t at = listing.find("\n     0x"); at != std::string::npos; at = listing.find("\n     0x", at + 1)) {
        const std::string id = listing.substr(at + 6, listing.find_first_of(" \n", at + 6) - (at + 6));
        const std::string info = shell("xwininfo -id " + id);
        auto number = [&](const std::string &key) {
            auto p = info.find(key);
            return p == std::string::npos ? 0 : std::atoi(info.c_str() + p + key.size());
        };
        if (info.find("Map State: IsViewable") != std::string::npos && info.find("Override Redirect State: yes") != std::string::npos &&
            number("Width: ") > 20 && number("Height: ") > 20)
            menus += id + "\n";
    }
    return menus;
}

// The status item's icon docked in the tray (xdotool's id), or "".
std::string dockedIcon() {
    const std::string out = shell("xdotool search --classname '^tallowgate$'");
    for (std::size_t at = 0; at < out.size();) {
        std::size_t end = out.find('\n', at);
        const std::string id = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? out.size() : end + 1;
        if (id.empty()) continue;
        const std::string tree = shell("xwininfo -children -id " + id);
        auto parent = tree.find("Parent window id:");
        if (parent != std::string::npos && tree.find("(the root window)", parent) > tree.find('\n', parent)) {
            const std::string info = shell("xwininfo -id " + id);
            if (info.find("IsViewable") != std::string::npos) return id;
        }
    }
    return "";
}

class TallowgateAppLockKeyringPromptPeerTest : public testsupport::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        ASSERT_TRUE(display_.start(1024, 768));
        ASSERT_TRUE(wm_.start(display_.name())) << "openbox (package openbox) did not manage the display";
        ASSERT_TRUE(keyring_.start([] { return security::SecretServiceKeychainStore::available(1); }));
        // A tray, so the status item shows and its menu can be opened.
        ASSERT_TRUE(tray_.launch("/usr/bin/trayer", {"--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24",
                                                     "--SetDockType", "false", "--transparent", "false", "--expand", "false"}))
            << "the Debian package trayer is needed";
    }
    void TearDown() override {
        if (app_ && app_->isRunning()) {
            app_->kill();
            app_->waitUntilExit(5);
        }
        app_.reset();
        tray_.stop();
        EXPECT_TRUE(testsupport::killProcessesWithEnvironmentEntry("XDG_RUNTIME_DIR=" + tempHome().runtimeDir(), "netext-broker"));
        keyring_.stop();
        wm_.stop();
        display_.stop();
        TempHomeTest::TearDown();
    }
    std::string log() { return testsupport::readFile(tempHome().dataHome() + "/tallowgate/Logs/tallowgate.jsonl"); }

    testsupport::XvfbDisplay display_;
    testsupport::OpenboxWindowManager wm_;
    testsupport::SecretServiceFixture keyring_;
    testsupport::PeerProcess tray_;
    std::unique_ptr<foundation::Process> app_;
};

TEST_F(TallowgateAppLockKeyringPromptPeerTest, TheLockedAppAnswersWhileTheKeyringAsksAndSaysWhenItDidNotUnlock) {
    // The master password, set (in a process of its own) while the keyring was open; then a new
    // session finds the keyring locked.
    pid_t setter = testsupport::spawnHelper("TallowgateAppLockMasterPasswordHelper.DISABLED_SetsTheMasterPassword",
                                            {std::string(kBusVariable) + "=" + keyring_.address()});
    ASSERT_GT(setter, 0);
    ASSERT_EQ(testsupport::waitForExit(setter, 60), 0);
    ASSERT_TRUE(keyring_.restart(false, [] { return security::SecretServiceKeychainStore::available(1); }));
    ASSERT_TRUE(keyring_.startPrompter());

    app_ = std::make_unique<foundation::Process>(TALLOWGATE_APP_PROGRAM, std::vector<std::string>{});
    app_->setStandardInput(foundation::ProcessStream::nullDevice());
    app_->setStandardOutput(foundation::ProcessStream::nullDevice());
    app_->setStandardError(foundation::ProcessStream::nullDevice());
    ASSERT_TRUE(app_->launch());
    const std::string socket = tempHome().runtimeDir() + "/tallowgate/command.sock";
    ASSERT_TRUE(testsupport::waitFor([&] { return ::access(socket.c_str(), F_OK) == 0; }, 60, 0.05));

    // Locked at launch: the main window gives the unlock panel, and nothing has asked the keyring.
    EXPECT_EQ(askTgcli({"show"}).output.find("rror"), std::string::npos);
    std::string panel;
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            panel = shell("xdotool search --onlyvisible --name '^Tallowgate$'");
            if (auto end = panel.find('\n'); end != std::string::npos) panel.erase(end);
            return !panel.empty();
        },
        60, 0.1))
        << "the unlock panel never showed\n" << log();
    EXPECT_EQ(testsupport::SecretServiceFixture::promptWindow(), "") << "a prompt came up before the user asked";

    // The status menu opens and closes without asking the keyring anything.
    std::string icon;
    ASSERT_TRUE(testsupport::waitFor([&] { return !(icon = dockedIcon()).empty(); }, 30, 0.2)) << "the status item never docked";
    ASSERT_EQ(shownMenus(), "");
    shell("xdotool mousemove --window " + icon + " --sync 8 8 click 1");
    EXPECT_TRUE(testsupport::waitFor([&] { return !shownMenus().empty(); }, 10, 0.1)) << "the status menu did not open";
    if (const char *shots = std::getenv("TALLOWGATE_TEST_SCREENSHOTS")) shell("import -window root " + std::string(shots) + "/menu.png");
    EXPECT_LT(askTgcli({"status"}).seconds, 5) << "the open status menu kept tgcli waiting";
    EXPECT_EQ(testsupport::SecretServiceFixture::promptWindow(), "") << "opening the status menu asked the keyring";
    shell("xdotool key Escape");
    EXPECT_TRUE(testsupport::waitFor([&] { return shownMenus().empty(); }, 10, 0.1)) << "the status menu stayed open";
    EXPECT_EQ(testsupport::SecretServiceFixture::promptWindow(), "") << "opening the status menu asked the keyring";

    // The master password typed into the panel, then a click on Unlock (the bottom-right button).
    ASSERT_NE(shell("xdotool windowactivate --sync " + panel + " && echo ok"), "");
    const Geometry at = windowGeometry(panel);
    ASSERT_GT(at.width, 0);
    auto typeAndClickUnlock = [&](bool clickField) {
        // (A click into the password field,) the field's text typed, then a click on Unlock.
        if (clickField)
            shell("xdotool mousemove --window " + panel + " --sync " + std::to_string(at.width / 2) + " " +
                  std::to_string(at.height - 115) + " click 1");
        shell("xdotool sleep 0.5 type --delay 30 '" + kMasterPassword + "'");
        std::string typed = windowPixels(panel);
        shell("xdotool mousemove --window " + panel + " --sync " + std::to_string(286 + 55) + " " + std::to_string(at.height - 31) +
              " sleep 0.2 mousedown 1 sleep 0.1 mouseup 1");
        return typed;
    };
    const std::string panelTyped = typeAndClickUnlock(true);
    std::string prompt;
    ASSERT_TRUE(testsupport::waitFor([&] { return !(prompt = testsupport::SecretServiceFixture::promptWindow()).empty(); }, 30, 0.1))
        << "the keyring's unlock prompt never came up\n" << log();

    // While the prompt is up the program answers at once, and the panel repaints: it says that it
    // waits for the keyring, with its field emptied.
    for (int i = 0; i < 3; ++i) {
        auto status = askTgcli({"status"});
        EXPECT_LT(status.seconds, 5) << "tgcli waited for the keyring's prompt";
        EXPECT_EQ(status.output.find("(tgcli failed"), std::string::npos);
    }
    std::string panelWaiting;
    EXPECT_TRUE(testsupport::waitFor([&] { return (panelWaiting = windowPixels(panel)) != panelTyped; }, 10, 0.2))
        << "the panel did not repaint while the prompt was up";

    // Dismissed (the prompt holds the keyboard while it is up), the prompt goes away; the check
    // ends as the keyring not unlocked, which the panel says in words, and the app stays locked.
    shell("xdotool sleep 0.3 key Escape");
    ASSERT_TRUE(testsupport::waitFor([&] { return testsupport::SecretServiceFixture::promptWindow().empty(); }, 10, 0.1));
    EXPECT_TRUE(testsupport::waitFor(
        [&] { return log().find("app_lock event=unlock_unavailable") != std::string::npos; }, 10, 0.1))
        << log();
    EXPECT_TRUE(testsupport::waitFor([&] { return windowPixels(panel) != panelWaiting; }, 10, 0.2))
        << "the panel did not say that the keyring did not unlock";
    if (const char *shots = std::getenv("TALLOWGATE_TEST_SCREENSHOTS")) shell("import -window root " + std::string(shots) + "/dismissed.png");
    EXPECT_EQ(log().find("app_lock event=unlock_failed"), std::string::npos) << "a refused keyring counted as a wrong password";
    // The prompt held the keyboard; the panel has it again for the next try.
    EXPECT_TRUE(testsupport::waitFor([&] { return shell("xdotool getactivewindow") == panel + "\n"; }, 10, 0.1))
        << "the panel did not take the keyboard back: " << shell("xdotool getactivewindow");
    EXPECT_LT(askTgcli({"status"}).seconds, 5);
    EXPECT_NE(shell("xdotool search --onlyvisible --name '^Tallowgate$'"), "");
    EXPECT_EQ(log().find("app_lock event=unlocked"), std::string::npos);

    // A second try asks again; the keyring's password typed into its prompt unlocks the keyring,
    // and the master password waiting in the check then unlocks the app. (The prompter, started
    // by hand rather than by the bus, ends a few seconds after its last prompt: it starts again.)
    ASSERT_TRUE(keyring_.startPrompter());
    typeAndClickUnlock(true);
    ASSERT_TRUE(testsupport::waitFor([&] { return !(prompt = testsupport::SecretServiceFixture::promptWindow()).empty(); }, 30, 0.1))
        << "a second try did not ask the keyring again\n" << log();
    shell("xdotool sleep 0.3 type --delay 30 '" + std::string(testsupport::SecretServiceFixture::kPassword) + "'");
    shell("xdotool sleep 0.2 key Return");
    EXPECT_TRUE(testsupport::waitFor([&] { return testsupport::SecretServiceFixture::promptWindow().empty(); }, 10, 0.1));
    EXPECT_TRUE(testsupport::waitFor([&] { return log().find("app_lock event=unlocked") != std::string::npos; }, 20, 0.1)) << log();

    ASSERT_TRUE(app_->isRunning());
    EXPECT_EQ(askTgcli({"quit"}).output, "Exit requested.");
    EXPECT_TRUE(app_->waitUntilExit(30));
}

// Sets the master password in a process of its own, on the keyring of the test that started it.
class TallowgateAppLockMasterPasswordHelper : public testsupport::TempHomeTest {};

TEST_F(TallowgateAppLockMasterPasswordHelper, DISABLED_SetsTheMasterPassword) {
    const char *bus = std::getenv(kBusVariable);
    ASSERT_NE(bus, nullptr);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus, 1);
    security::Keychain::setBackend(std::make_shared<security::SecretServiceKeychainStore>());
    EXPECT_TRUE(QMSAppSecurity::setMasterPassword(kMasterPassword, std::nullopt));
    security::Keychain::setBackend(nullptr);
}

}  // namespace

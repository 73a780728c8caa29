// The staged application program with a master password set, launched while the login keyring
// is locked, with gnome-keyring's own prompter on a private bus (its window and ours on a virtual
// display under openbox). The unlock panel shows; a click on Unlock has the keyring ask the user
// to unlock it, and while that prompt is up the program answers tgcli and its panel repaints;
// once the prompt is dismissed the panel says in words that the keyring did not unlock, and a
// second try whose prompt the user answers unlocks the app.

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
#include "support/SecretServiceFixture.h"
#include "support/TempHome.h"
#include "support/WaitFor.h"
#include "support/XvfbDisplay.h"

namespace {

const std::string kMasterPassword = "correct horse battery";

struct TgcliAnswer {
    std::string output;
    double seconds = 0;
};

TgcliAnswer askTgcli(std::vector<std::string> args) {
    const double started = foundation::uptime();
    auto result = foundation::runProcess(std::string(TALLOWGATE_STAGE_BIN) + "/tgcli", std::move(args), std::nullopt, 40);
    TgcliAnswer answer{result ? result->standardOutput : "(tgcli failed to run)", foundation::uptime() - started};
    while (!answer.output.empty() && answer.output.back() == '\n') answer.output.pop_back();
    return answer;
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

class TallowgateAppLockKeyringPromptPeerTest : public testsupport::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        ASSERT_TRUE(display_.start(1024, 768));
        ASSERT_TRUE(wm_.start(display_.name())) << "openbox (package openbox) did not manage the display";
        ASSERT_TRUE(keyring_.start([] { return security::SecretServiceKeychainStore::available(1); }));
    }
    void TearDown() override {
        if (app_ && app_->isRunning()) {
            app_->kill();
            app_->waitUntilExit(5);
        }
        app_.reset();
        security::Keychain::setBackend(nullptr);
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
    std::unique_ptr<foundation::Process> app_;
};

TEST_F(TallowgateAppLockKeyringPromptPeerTest, TheLockedAppAnswersWhileTheKeyringAsksAndSaysWhenItDidNotUnlock) {
    // The master password, set while the keyring was open; then a new session finds it locked.
    security::Keychain::setBackend(std::make_shared<security::SecretServiceKeychainStore>());
    ASSERT_TRUE(QMSAppSecurity::setMasterPassword(kMasterPassword, std::nullopt));
    security::Keychain::setBackend(nullptr);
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

    // The master password typed into the panel, then a click on Unlock (the bottom-right button).
    ASSERT_NE(shell("xdotool windowactivate --sync " + panel + " && echo ok"), "");
    const Geometry at = windowGeometry(panel);
    ASSERT_GT(at.width, 0);
    auto typeAndClickUnlock = [&] {
        // A click into the password field, the field's text typed, then a click on Unlock.
        shell("xdotool mousemove --window " + panel + " --sync " + std::to_string(at.width / 2) + " " + std::to_string(at.height - 115) +
              " click 1");
        shell("xdotool sleep 0.5 type --delay 30 '" + kMasterPassword + "'");
        std::string typed = windowPixels(panel);
        shell("xdotool mousemove --window " + panel + " --sync " + std::to_string(286 + 55) + " " + std::to_string(at.height - 31) +
              " sleep 0.2 mousedown 1 sleep 0.1 mouseup 1");
        return typed;
    };
    const std::string panelTyped = typeAndClickUnlock();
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
    EXPECT_LT(askTgcli({"status"}).seconds, 5);
    EXPECT_NE(shell("xdotool search --onlyvisible --name '^Tallowgate$'"), "");
    EXPECT_EQ(log().find("app_lock event=unlocked"), std::string::npos);

    // A second try asks again; the keyring's password typed into its prompt unlocks the keyring,
    // and the master password waiting in the check then unlocks the app.
    ASSERT_NE(shell("xdotool windowactivate --sync " + panel + " && echo ok"), "");
    typeAndClickUnlock();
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

}  // namespace

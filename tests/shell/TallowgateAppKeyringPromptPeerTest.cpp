// The staged application program while gnome-keyring's own prompter asks the user (on a private
// bus, its window on a virtual display): the keyring is new and the file store holds an item, so
// the first use of the keychain has the user create the keyring. While that prompt is up the
// program goes on: tgcli is answered, a connection whose server is killed turns to error and
// comes back once the server is up again, and a quit ends the program at once.

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "platform/foundation/Clock.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/Process.h"
#include "platform/foundation/PropertyList.h"
#include "platform/security/Keychain.h"
#include "platform/security/SecretServiceKeychainStore.h"
#include "support/FileContents.h"
#include "support/HelperProcess.h"
#include "support/SSHServerFixture.h"
#include "support/SecretServiceFixture.h"
#include "support/StagedTgcli.h"
#include "support/TempHome.h"
#include "support/WaitFor.h"
#include "support/XvfbDisplay.h"

namespace {

using foundation::Dictionary;
using foundation::Value;

testsupport::StagedTgcliAnswer askTgcli(std::vector<std::string> args) {
    return testsupport::runStagedTgcli(TALLOWGATE_STAGE_BIN, std::move(args));
}

class TallowgateAppKeyringPromptPeerTest : public testsupport::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        ASSERT_TRUE(display_.start(1024, 768));
        ASSERT_TRUE(keyring_.start([] { return security::SecretServiceKeychainStore::available(1); }, false));
        ASSERT_TRUE(keyring_.startPrompter());
    }
    void TearDown() override {
        if (app_ && app_->isRunning()) {
            app_->kill();
            app_->waitUntilExit(5);
        }
        app_.reset();
        EXPECT_TRUE(testsupport::killProcessesWithEnvironmentEntry("XDG_RUNTIME_DIR=" + tempHome().runtimeDir(), "netext-broker"));
        keyring_.stop();
        display_.stop();
        TempHomeTest::TearDown();
    }
    std::string log() { return testsupport::readFile(tempHome().dataHome() + "/tallowgate/Logs/tallowgate.jsonl"); }

    testsupport::XvfbDisplay display_;
    testsupport::SecretServiceFixture keyring_;
    std::unique_ptr<foundation::Process> app_;
};

TEST_F(TallowgateAppKeyringPromptPeerTest, TheProgramGoesOnWhileTheKeyringsPromptIsUp) {
    // An item of the file store, which the first use of the keychain moves into the new keyring.
    security::FileKeychainStore file;
    security::KeychainItem item;
    item.service = "net.quillmoor.Tallowgate.webdav";
    item.account = "credentials";
    item.data = foundation::Data{'d', 'a', 'v'};
    ASSERT_EQ(file.add(item), security::errSecSuccess);

    // A SOCKS connection to our own sshd that retries every 2 s.
    testsupport::SSHServerFixture server;
    ASSERT_TRUE(server.start());
    Dictionary config = server.loginSettings(testsupport::freeTCPPort());
    config.set("autoReconnect", Value(std::int64_t(1)));
    config.set("reconnectInterval", Value(std::int64_t(2)));
    Dictionary proxy{{"type", Value(std::int64_t(3))}, {"config", Value(config)}};
    Dictionary container{{"type", Value(std::int64_t(100))}, {"children", Value(Dictionary{{"Proxy", Value(proxy)}})}};
    ASSERT_TRUE(foundation::paths::createDirectories(tempHome().configHome() + "/tallowgate"));
    ASSERT_TRUE(foundation::writePropertyListFile(tempHome().configHome() + "/tallowgate/net.quillmoor.connections.plist",
                                                  Value(Dictionary{{"SOCKS Proxies", Value(container)}})));

    app_ = std::make_unique<foundation::Process>(TALLOWGATE_APP_PROGRAM, std::vector<std::string>{});
    app_->setStandardInput(foundation::ProcessStream::nullDevice());
    app_->setStandardOutput(foundation::ProcessStream::nullDevice());
    app_->setStandardError(foundation::ProcessStream::nullDevice());
    ASSERT_TRUE(app_->launch());
    const std::string socket = tempHome().runtimeDir() + "/tallowgate/command.sock";
    ASSERT_TRUE(testsupport::waitFor([&] { return ::access(socket.c_str(), F_OK) == 0; }, 60, 0.05));
    std::string window;
    ASSERT_TRUE(testsupport::waitFor([&] { return !(window = testsupport::SecretServiceFixture::promptWindow()).empty(); }, 60, 0.1))
        << "the keyring's prompt never came up\n" << log();

    // The program answers at once while the prompt waits for the user.
    auto listed = askTgcli({"list"});
    EXPECT_EQ(listed.output, "Proxy (SOCKS Proxy)");
    EXPECT_LT(listed.seconds, 5) << "tgcli waited for the prompt";

    EXPECT_EQ(askTgcli({"connect", "Proxy"}).output.find("rror"), std::string::npos);
    EXPECT_TRUE(testsupport::waitFor([&] { return askTgcli({"status", "Proxy"}).output == "connected"; }, 30, 0.1))
        << askTgcli({"status", "Proxy"}).output << "\n" << log();

    // The server goes away while the prompt is up: the connection turns to error at once and
    // comes back at a retry once the server is there again.
    server.killAll();
    std::string seen;
    EXPECT_TRUE(testsupport::waitFor([&] { return (seen = askTgcli({"status", "Proxy"}).output) != "connected"; }, 10, 0.05));
    EXPECT_EQ(seen, "error");
    ASSERT_TRUE(server.restart());
    EXPECT_TRUE(testsupport::waitFor([&] { return askTgcli({"status", "Proxy"}).output == "connected"; }, 30, 0.1))
        << askTgcli({"status", "Proxy"}).output << "\n" << log();
    EXPECT_EQ(testsupport::SecretServiceFixture::promptWindow(), window) << "the prompt went away before the quit";

    // A quit with the prompt still up ends the program at once.
    const double quitAt = foundation::uptime();
    EXPECT_EQ(askTgcli({"quit"}).output, "Exit requested.");
    ASSERT_TRUE(app_->waitUntilExit(30));
    EXPECT_LT(foundation::uptime() - quitAt, 2.0) << "the quit waited for the prompt\n" << log();
    EXPECT_EQ(app_->terminationStatus(), 0);
    // The first use came from the main thread, which left the prompt to the keychain's queue.
    EXPECT_NE(log().find("items move into the Secret Service once the keyring is open"), std::string::npos) << log();
    // Nobody answered: the item stays in the file.
    auto left = file.allItems();
    ASSERT_TRUE(left.ok());
    EXPECT_EQ(left->size(), 1u);
}

}  // namespace

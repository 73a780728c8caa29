// "Configure system proxy automatically": while a SOCKS proxy with the option is connected the
// desktop's proxy (GSettings on a keyfile backend in the test's home, read back with the gsettings
// tool; KDE's kioslaverc) names its listener; the user's own settings come back when it
// disconnects, at quit, and at the next launch after a program that was killed.

#include "support/QMSControllerTestSupport.h"

#include <filesystem>

#include "platform/foundation/FileWriting.h"
#include "platform/foundation/Process.h"
#include "platform/system/DesktopProxySettings.h"
#include "shell/QMSSystemProxyConfigurator.h"
#include "support/TempHome.h"

using namespace controller_test;

namespace {

class ControllerSystemProxyTest : public ControllerTest {
protected:
    void SetUp() override {
        home.emplace();
        ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
        gsettingsTool = testsupport::requireProgram("gsettings", "libglib2.0-bin");
        ASSERT_FALSE(gsettingsTool.empty());
        ASSERT_TRUE(sys::DesktopProxySettings::hasGSettings()) << "install gsettings-desktop-schemas";
        // The user's own settings before anything connects.
        set("org.gnome.system.proxy", "mode", "'auto'");
        set("org.gnome.system.proxy.socks", "host", "'socks.corp.example'");
        set("org.gnome.system.proxy.socks", "port", "1088");
        ControllerTest::SetUp();
    }
    void TearDown() override {
        ControllerTest::TearDown();
        ::unsetenv("GSETTINGS_BACKEND");
        home.reset();
    }

    std::string get(const char *schema, const char *key) {
        auto r = foundation::runProcess(gsettingsTool, {"get", schema, key}, std::nullopt, 10);
        if (!r) return "<failed>";
        std::string out = r->standardOutput;
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
    void set(const char *schema, const char *key, const char *value) {
        auto r = foundation::runProcess(gsettingsTool, {"set", schema, key, value}, std::nullopt, 10);
        ASSERT_TRUE(r && r->exitStatus == 0) << (r ? r->standardError : r.error().localizedDescription());
    }
    // mode, SOCKS host and port as the desktop's programs read them.
    std::string desktopProxy() {
        return get("org.gnome.system.proxy", "mode") + " " + get("org.gnome.system.proxy.socks", "host") + " " +
               get("org.gnome.system.proxy.socks", "port");
    }
    QMSConnection::Pointer socks(const std::string &name, const char *port, bool autoConfig = true) {
        return add(name, ConnectionTypeSOCKSProxy,
                   {{"localBindAddress", "127.0.0.1"}, {"localBindPort", port}, {"autoConfigProxy", autoConfig}});
    }
    void report(const QMSConnection::Pointer &record, ConnectionStatus status) {
        record->queueStatusUpdate(status);
        pump([&] { return (record->status() & ConnectionStatusStateMask) == status; });
    }

    std::optional<testsupport::TempHome> home;
    std::string gsettingsTool;
    const std::string userSettings = "'auto' 'socks.corp.example' 1088";
};

TEST_F(ControllerSystemProxyTest, SetWhileConnectedAndTheUsersSettingsBackAfterTheLastDisconnects) {
    auto first = socks("Office", "1080");
    auto second = socks("Lab", "1081");
    auto plain = socks("Plain", "1082", false);

    report(plain, ConnectionStatusConnected);
    EXPECT_EQ(desktopProxy(), userSettings) << "a proxy without the option changes nothing";

    report(first, ConnectionStatusConnected);
    EXPECT_EQ(desktopProxy(), "'manual' '127.0.0.1' 1080");
    EXPECT_TRUE(foundation::readFile(QMSSystemProxyConfigurator::stateFilePath()).ok());
    report(second, ConnectionStatusConnected);
    EXPECT_EQ(desktopProxy(), "'manual' '127.0.0.1' 1081") << "the latest connection is the proxy";

    report(second, ConnectionStatusError);
    EXPECT_EQ(desktopProxy(), "'manual' '127.0.0.1' 1080") << "the one still connected takes over";
    report(first, ConnectionStatusIdle);
    EXPECT_EQ(desktopProxy(), userSettings);
    EXPECT_FALSE(std::filesystem::exists(QMSSystemProxyConfigurator::stateFilePath()));
}

TEST_F(ControllerSystemProxyTest, QuitPutsTheUsersSettingsBack) {
    auto office = socks("Office", "1080");
    report(office, ConnectionStatusConnected);
    ASSERT_EQ(desktopProxy(), "'manual' '127.0.0.1' 1080");
    controller->fastStopAllConnections();
    EXPECT_EQ(desktopProxy(), userSettings);
}

TEST_F(ControllerSystemProxyTest, AKilledProgramsNextLaunchPutsTheUsersSettingsBack) {
    auto office = socks("Office", "1080");
    report(office, ConnectionStatusConnected);
    ASSERT_EQ(desktopProxy(), "'manual' '127.0.0.1' 1080");

    // The program ends without a stop or a quit: nothing restores, the saved state stays on disk.
    controller.reset();
    EXPECT_EQ(desktopProxy(), "'manual' '127.0.0.1' 1080");

    // The next launch.
    controller = QMSController::initWithDelegate(delegate);
    EXPECT_EQ(desktopProxy(), userSettings);
    EXPECT_FALSE(std::filesystem::exists(QMSSystemProxyConfigurator::stateFilePath()));
}

TEST_F(ControllerSystemProxyTest, KDEsProxySettingsFollowAndComeBackAsTheyWere) {
    const std::string kioslaverc = sys::DesktopProxySettings::kioslavercPath();
    const std::string before = "[General]\nOther=1\n\n[Proxy Settings]\nProxyType=0\nNoProxyFor=localhost\n";
    ASSERT_TRUE(foundation::writeFileAtomically(kioslaverc, before).ok());

    auto office = socks("Office", "1080");
    report(office, ConnectionStatusConnected);
    EXPECT_EQ(*foundation::readFile(kioslaverc),
              "[General]\nOther=1\n\n[Proxy Settings]\nProxyType=1\nNoProxyFor=localhost\nsocksProxy=socks://127.0.0.1 1080\n");
    report(office, ConnectionStatusIdle);
    EXPECT_EQ(*foundation::readFile(kioslaverc), before);
    EXPECT_EQ(desktopProxy(), userSettings);
}

}  // namespace

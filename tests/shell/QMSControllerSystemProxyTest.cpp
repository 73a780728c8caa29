// "Configure system proxy automatically": while a SOCKS proxy with the option is connected the
// desktop's proxy (GSettings on a keyfile backend in the test's home, read back with the gsettings
// tool; KDE's kioslaverc) names its listener; the user's own settings come back when it
// disconnects, at quit, and at the next launch after a program that was killed, but not while
// another instance that set it still runs, and not at all while they cannot be written (then they
// stay saved). A session bus that never answers (GLib's default dconf backend writes through it)
// holds up neither the main thread nor the quit for long.

#include "support/QMSControllerTestSupport.h"

#include <filesystem>

#include <unistd.h>

#include "platform/foundation/FileWriting.h"
#include "platform/foundation/Process.h"
#include "platform/foundation/PropertyList.h"
#include "platform/security/Keychain.h"
#include "platform/system/DesktopProxySettings.h"
#include "shell/QMSSystemProxyConfigurator.h"
#include "support/TempHome.h"
#include "support/UnansweringSocket.h"
#include "support/WaitFor.h"

using namespace controller_test;

namespace {

bool stateFileExists() { return std::filesystem::exists(QMSSystemProxyConfigurator::stateFilePath()); }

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
        EXPECT_TRUE(QMSSystemProxyConfigurator::waitUntilIdle(10));
    }
    // The next launch of the program.
    void relaunch() {
        controller.reset();
        controller = QMSController::initWithDelegate(delegate);
        EXPECT_TRUE(QMSSystemProxyConfigurator::waitUntilIdle(10));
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
    EXPECT_TRUE(stateFileExists());
    report(second, ConnectionStatusConnected);
    EXPECT_EQ(desktopProxy(), "'manual' '127.0.0.1' 1081") << "the latest connection is the proxy";

    report(second, ConnectionStatusError);
    EXPECT_EQ(desktopProxy(), "'manual' '127.0.0.1' 1080") << "the one still connected takes over";
    report(first, ConnectionStatusIdle);
    EXPECT_EQ(desktopProxy(), userSettings);
    EXPECT_FALSE(stateFileExists());
}

TEST_F(ControllerSystemProxyTest, QuitPutsTheUsersSettingsBack) {
    auto office = socks("Office", "1080");
    report(office, ConnectionStatusConnected);
    ASSERT_EQ(desktopProxy(), "'manual' '127.0.0.1' 1080");
    controller->fastStopAllConnections();
    EXPECT_EQ(desktopProxy(), userSettings);
}

TEST_F(ControllerSystemProxyTest, AKilledProgramsNextLaunchPutsTheUsersSettingsBack) {
    // The instance that sets the proxy is one that has ended by the next launch (a process that
    // had this pid before: another start time).
    const auto me = QMSSystemProxyConfigurator::currentInstance();
    QMSSystemProxyConfigurator::setCurrentInstanceForTesting(QMSSystemProxyConfigurator::Instance{me.pid, me.started + 1});
    auto office = socks("Office", "1080");
    report(office, ConnectionStatusConnected);
    ASSERT_EQ(desktopProxy(), "'manual' '127.0.0.1' 1080");

    // The program ends without a stop or a quit: nothing restores, the saved state stays on disk.
    controller.reset();
    EXPECT_EQ(desktopProxy(), "'manual' '127.0.0.1' 1080");

    // The next launch.
    QMSSystemProxyConfigurator::setCurrentInstanceForTesting(std::nullopt);
    relaunch();
    EXPECT_EQ(desktopProxy(), userSettings);
    EXPECT_FALSE(stateFileExists());
}

// The program that set the proxy still runs: a second instance's launch leaves its proxy alone,
// and the first one's quit puts the user's settings back.
TEST_F(ControllerSystemProxyTest, ASecondInstanceLeavesTheFirstInstancesProxyAlone) {
    auto office = socks("Office", "1080");
    report(office, ConnectionStatusConnected);
    ASSERT_EQ(desktopProxy(), "'manual' '127.0.0.1' 1080");

    const auto first = QMSSystemProxyConfigurator::currentInstance();
    // A second instance (another pid) starts and quits while the first runs.
    QMSSystemProxyConfigurator::setCurrentInstanceForTesting(QMSSystemProxyConfigurator::Instance{first.pid + 1, 1});
    auto secondDelegate = std::make_shared<QMSAppDelegate>();
    auto second = QMSController::initWithDelegate(secondDelegate);
    EXPECT_TRUE(QMSSystemProxyConfigurator::waitUntilIdle(10));
    EXPECT_EQ(desktopProxy(), "'manual' '127.0.0.1' 1080") << "the launch undid the running instance's proxy";
    second->fastStopAllConnections();
    EXPECT_EQ(desktopProxy(), "'manual' '127.0.0.1' 1080") << "the quit undid the running instance's proxy";
    EXPECT_TRUE(stateFileExists());
    second.reset();
    QMSSystemProxyConfigurator::setCurrentInstanceForTesting(std::nullopt);

    EXPECT_TRUE(QMSSystemProxyConfigurator::restoreUserSettings());
    EXPECT_EQ(desktopProxy(), userSettings);
    EXPECT_FALSE(stateFileExists());
}

// Settings that cannot be written are not reported as put back, and stay saved: the next launch
// that can write them does.
TEST_F(ControllerSystemProxyTest, AFailedRestoreKeepsTheSavedSettingsForTheNextLaunch) {
    auto office = socks("Office", "1080");
    report(office, ConnectionStatusConnected);
    ASSERT_EQ(desktopProxy(), "'manual' '127.0.0.1' 1080");

    // Neither a backend nor a session bus: GSettings cannot be reached.
    ::unsetenv("GSETTINGS_BACKEND");
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    EXPECT_FALSE(QMSSystemProxyConfigurator::restoreUserSettings());
    EXPECT_TRUE(stateFileExists()) << "the saved settings were thrown away";
    ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
    EXPECT_EQ(desktopProxy(), "'manual' '127.0.0.1' 1080");

    relaunch();
    EXPECT_EQ(desktopProxy(), userSettings);
    EXPECT_FALSE(stateFileExists());
}

// A damaged state file whose list holds something other than a connection: that entry is
// dropped, and the last connection's disconnect still puts the user's settings back.
TEST_F(ControllerSystemProxyTest, AnEntryThatNamesNoConnectionIsDropped) {
    auto office = socks("Office", "1080");
    report(office, ConnectionStatusConnected);
    const std::string path = QMSSystemProxyConfigurator::stateFilePath();
    auto state = foundation::readPropertyListFile(path);
    ASSERT_TRUE(state && state->isDictionary());
    foundation::Dictionary damaged = *state->asDictionary();
    ASSERT_NE(damaged.array("active"), nullptr);
    foundation::Array active = *damaged.array("active");
    active.push_back(foundation::Value(std::string("damaged")));
    damaged.set("active", foundation::Value(std::move(active)));
    ASSERT_TRUE(foundation::writePropertyListFile(path, foundation::Value(damaged)).ok());

    report(office, ConnectionStatusIdle);
    EXPECT_EQ(desktopProxy(), userSettings);
    EXPECT_FALSE(stateFileExists());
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

// GLib's default backend (dconf, never pinned here) on a session bus that takes the connection and
// never answers: the writes wait on it, the main thread does not, and the quit waits a few seconds
// at most, keeping the saved settings for the next launch.
class ControllerSystemProxyHungBusTest : public ControllerTest {
protected:
    void SetUp() override {
        home.emplace();
        ::unsetenv("GSETTINGS_BACKEND");
        hung.emplace(home->root() + "/bus", 30);
        ASSERT_TRUE(hung->isListening());
        ::setenv("DBUS_SESSION_BUS_ADDRESS", hung->address().c_str(), 1);
        ASSERT_TRUE(sys::DesktopProxySettings::hasGSettings()) << "install gsettings-desktop-schemas";
        // The keychain's choice of store would ask the hung bus too: not what this test is about.
        security::Keychain::setBackend(std::make_shared<security::MemoryKeychainStore>());
        ControllerTest::SetUp();
        // The bound of the quit is a real one: the process clock runs.
        foundation::Clock::install(nullptr);
    }
    void TearDown() override {
        ControllerTest::TearDown();
        security::Keychain::setBackend(nullptr);
        hung->release();  // which ends the writes still waiting
        EXPECT_TRUE(QMSSystemProxyConfigurator::waitUntilIdle(30));
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        hung.reset();
        home.reset();
    }
    std::optional<testsupport::TempHome> home;
    std::optional<testsupport::UnansweringSocket> hung;
};

TEST_F(ControllerSystemProxyHungBusTest, ASessionBusThatDoesNotAnswerHoldsUpNeitherTheMainThreadNorTheQuit) {
    auto office = add("Office", ConnectionTypeSOCKSProxy,
                      {{"localBindAddress", "127.0.0.1"}, {"localBindPort", "1080"}, {"autoConfigProxy", true}});
    const double before = foundation::uptime();
    office->queueStatusUpdate(ConnectionStatusConnected);
    EXPECT_TRUE(pump([&] { return (office->status() & ConnectionStatusStateMask) == ConnectionStatusConnected; }));
    EXPECT_TRUE(testsupport::waitFor([&] { return hung->hasWaitingConnection(); }, 10)) << "the write goes to the bus";
    EXPECT_FALSE(QMSSystemProxyConfigurator::waitUntilIdle(0.5)) << "the write did not wait on the bus";
    EXPECT_LT(foundation::uptime() - before, 5) << "the main thread waited on the bus";

    const double quitting = foundation::uptime();
    controller->fastStopAllConnections();
    EXPECT_LT(foundation::uptime() - quitting, QMSSystemProxyConfigurator::kQuitWaitSeconds + 2) << "the quit waited on the bus";
    EXPECT_TRUE(stateFileExists()) << "the saved settings are kept";
    EXPECT_FALSE(hung->releasedByDeadline());
}

}  // namespace

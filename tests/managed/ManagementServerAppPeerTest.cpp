// The staged application program with managed connections enabled: at launch the status-menu
// controller's client (the real one the program installs) connects to the management server.

#include <gtest/gtest.h>

#include "ManagementServerTestSupport.h"
#include "platform/foundation/Process.h"
#include "platform/foundation/PropertyList.h"
#include "support/HelperProcess.h"
#include "support/WaitFor.h"

using namespace managedtest;

namespace {

class ManagementServerAppPeerTest : public ManagementServerTest {
protected:
    void TearDown() override {
        if (app && app->isRunning()) {
            app->kill();
            app->waitUntilExit(5);
        }
        // The application's broker goes while this test's folders still exist.
        testsupport::killProcessesWithEnvironmentEntry("XDG_RUNTIME_DIR=" + tempHome().runtimeDir(), "netext-broker");
        ManagementServerTest::TearDown();
    }
    std::unique_ptr<foundation::Process> app;
};

TEST_F(ManagementServerAppPeerTest, TheApplicationConnectsAtLaunchWhenManagedConnectionsAreOn) {
    foundation::Dictionary settings{{"enableManagedConnections", true},
                                    {"defaultManagedConnectionServer", server.url()},
                                    {"instanceUUID", kInstanceUUID}};
    ASSERT_TRUE(foundation::paths::createDirectories(tempHome().configHome() + "/tallowgate"));
    ASSERT_TRUE(foundation::writePropertyListFile(tempHome().configHome() + "/tallowgate/net.quillmoor-config.plist",
                                                  foundation::Value(settings)));
    app = std::make_unique<foundation::Process>(TALLOWGATE_APP_PROGRAM, std::vector<std::string>{});
    app->setStandardInput(foundation::ProcessStream::nullDevice());
    app->setStandardOutput(foundation::ProcessStream::nullDevice());
    app->setStandardError(foundation::ProcessStream::nullDevice());
    ASSERT_TRUE(app->launch());
    EXPECT_TRUE(testsupport::waitFor([&] { return !server.events("connect").empty(); }, 60)) << server.output();
    EXPECT_TRUE(app->isRunning());
    // Nothing is registered before the General pane is shown.
    EXPECT_TRUE(server.events("register").empty());
}

}  // namespace

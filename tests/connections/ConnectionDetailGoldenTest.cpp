// The detail area drawn whole in the light appearance: an idle local forward's connection
// details, and a host preset's details. Regenerate only on purpose (tests/support/GoldenImage.h):
//   TALLOWGATE_REGENERATE_GOLDEN=1 build/tests/connections_tests --gtest_filter='ConnectionDetailGoldenTest.*'

#include <gtest/gtest.h>

#include "platform/appkit/WindowRenderer.h"
#include "shell/QMSToolbarImages.h"
#include "support/GoldenImage.h"
#include "DetailTestSupport.h"

using namespace appkit;
using foundation::Array;
using namespace detailtest;

namespace {

// Each test adds its connections, loads them, selects one and compares the whole window with a
// stored picture, so a change anywhere in the window can fail it.
class ConnectionDetailGoldenTest : public DetailTest {
protected:
    void SetUp() override {
        DetailTest::SetUp();
        // The image catalog is shared by the whole process, so it is emptied before the toolbar
        // images load and again in TearDown; otherwise images could carry over between tests.
        ImageCatalog::shared().reset();
        QMSLoadToolbarImages(CONNECTIONS_IMAGES_DIR);
    }
    void TearDown() override {
        ImageCatalog::shared().reset();
        DetailTest::TearDown();
    }
    // Appearance and layout must be settled before the comparison, since both change the pixels
    // drawn.
    void expectGolden(const std::string &goldenName) {
        window->setAppearance(Appearance::aqua());
        pane->view()->layoutSubtreeIfNeeded();
        appkit_test::expectWindowMatchesGolden(*window, std::string(CONNECTIONS_GOLDEN_DIR) + "/" + goldenName);
    }
};

TEST_F(ConnectionDetailGoldenTest, ConnectionDetailsLight) {
    add("gateway", ConnectionTypeHost, {{"UUID", "H1"}, {"sshServer", "gateway.example"}, {"sshUsername", "deploy"}});
    // The forward refers to the gateway host through H1. Its ports differ (15432 local, 5432
    // remote), so a mix-up of the two would show in the picture.
    auto c = add("postgres", ConnectionTypeLocalForward,
                 {{"hostProfileUUID", "H1"}, {"localBindPort", 15432}, {"remoteHost", "db.internal"}, {"remotePort", 5432},
                  {"useCustomIdentity", true}});
    load();
    pane->selectConnection(c);
    expectGolden("connection-details-light.png");
}

TEST_F(ConnectionDetailGoldenTest, HostDetailsLight) {
    // Exists only as the target of JA in the build server's jump host list; it is never selected.
    add("bastion", ConnectionTypeHost, {{"UUID", "JA"}});
    auto host = add("build-server", ConnectionTypeHost,
                    {{"UUID", "H2"}, {"sshServer", "build.example"}, {"sshPort", 2222}, {"sshUsername", "ci"},
                     {"useCustomIdentity", true}, {"sshIdentityFile", "~/.ssh/id_ed25519"}, {"compressData", true},
                     {"jumpHostUUIDs", Array{"JA"}}, {"jumpHostsEnabled", true}, {"notes", "Rack 4, second shelf."}});
    load();
    pane->selectConnection(host);
    expectGolden("host-details-light.png");
}

}  // namespace

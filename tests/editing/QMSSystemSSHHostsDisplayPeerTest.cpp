// One check on a real X display: a host of the user's ssh configuration, right-clicked in the
// hosts section and copied with "Copy as Host Preset", becomes a stored host preset.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "DisplayPaneFixture.h"
#include "support/ToolkitOnXvfb.h"

namespace fs = std::filesystem;
using namespace editortest;

namespace {

// Drives the context menu with real X input: it writes an ssh config, waits for the scan,
// right-clicks the host's row through xdotool and picks the menu item by keyboard. The new preset
// is then checked in the live tree, in the outline and in a fresh load from storage. The row must
// be expanded, revealed and painted before its position is turned into pointer coordinates.
class QMSSystemSSHHostsDisplayPeerTest : public DisplayPaneFixture {
protected:
    void TearDown() override {
        // The watch stops before the folder is deleted, so the deletion cannot set off another
        // scan.
        if (editors) editors->stopSystemSSHFileEvents();
        fs::remove_all(foundation::paths::home() + "/.ssh");
        DisplayPaneFixture::TearDown();
    }
};

TEST_F(QMSSystemSSHHostsDisplayPeerTest, CopyAsHostPresetFromTheContextMenu) {
    const std::string ssh = foundation::paths::home() + "/.ssh";
    fs::create_directories(ssh);
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // scan reads it.
    std::ofstream(ssh + "/config") << "Host db\n  HostName db.example.org\n  User dba\n";
    root->addContainerForConnectionType(ConnectionTypeHost);
    pane->reloadConnectionListPreservingSelection();
    editors->refreshSystemSSHHosts();
    ASSERT_TRUE(pump([&] { return pane->systemSSHScanCompleted && !pane->systemSSHFolder->children().empty(); }));

    pane->setIndependentGroup(ConnectionTypeHost, true);
    auto outline = pane->groupOutlineViews->at(ConnectionTypeHost);
    // A child of a collapsed folder has no row, and rowForItem below would find none.
    outline->expandItem(pane->systemSSHFolder);
    auto db = pane->systemSSHFolder->children().front();
    const int row = outline->rowForItem(db);
    ASSERT_GE(row, 0);
    reveal(*outline);
    backend->paintPending();
    const appkit::Rect r = outline->rectOfRow(row);
    const appkit::Point p = outline->convertPointTo({r.midX(), r.midY()}, nullptr);
    // View coordinates grow upwards from the bottom, X coordinates downwards from the top, hence
    // height minus y: in a 600 high view, y 580 becomes 20.
    const std::string move = "mousemove --window " + std::to_string(id) + " " + std::to_string(int(p.x)) + " " +
                             std::to_string(int(window->contentView()->frame().height() - p.y));
    // Open Console, Open Console (Window), Open SFTP, (separator), Copy as Host Preset.
    ASSERT_TRUE(testsupport::typeIntoMenuOnceOpen(*backend, [&] { return xdotool(move + " click 3"); },
                                                  "--delay 80 Down Down Down Down Return"));
    // The keys reach the menu through the X server, so the copy happens some time after they are
    // sent.
    ASSERT_TRUE(pump([&] {
        auto hosts = root->getContainerForConnectionType(ConnectionTypeHost);
        return hosts && !hosts->children().empty();
    }));
    auto preset = root->getContainerForConnectionType(ConnectionTypeHost)->children().front();
    EXPECT_EQ(preset->name(), "db");
    EXPECT_EQ(preset->connectionConfig().string("sshServer"), "db.example.org");
    EXPECT_GE(outline->rowForItem(preset), 0) << "the preset is listed in the hosts section";

    // A second QMSConnections loads from storage, which shows that the preset was saved and not
    // just added to the tree in memory.
    auto reread = QMSConnections::init();
    ASSERT_TRUE(reread->loadConnections());
    auto stored = reread->getContainerForConnectionType(ConnectionTypeHost);
    ASSERT_TRUE(stored && stored->children().size() == 1);
    EXPECT_EQ(stored->children().front()->name(), "db");
    EXPECT_EQ(stored->children().front()->connectionConfig().string("sshUsername"), "dba");
}

}  // namespace

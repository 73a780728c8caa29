// The SFTP browser and a file manager on the same X display (Xvfb), the file manager's part of
// XDND played by a raw xcb client of the test, against sshd: files dropped from it on the
// remote list are uploaded, the local list refuses them, and a remote file dragged out to it is
// downloaded where it asks (direct save).

#include <filesystem>

#include "QMSSFTPBrowserTestSupport.h"
#include "console/QMSSFTPIcon.h"
#include "platform/appkit/DraggingSession.h"
#include "platform/appkit/Pasteboard.h"
#include "support/ToolkitOnXvfb.h"
#include "support/XdndPeer.h"

using namespace sftptest;
using appkit::Rect;
namespace fs = std::filesystem;

namespace {

// Runs the real browser window on an X display and checks what dragging does by looking at files
// on disk and at the client's list of transfers. Each test calls showBrowser first, because it
// starts the display and sets the window id that the pointer commands and the peer's messages are
// aimed at. Row rectangles are then turned into window points for xdotool or root points for the
// peer. When a peer takes part, pumpWith drives the browser's event loop and the peer together
// until the expected answer or file turns up.
class SFTPBrowserXdndPeerTest : public SFTPBrowserTest {
protected:
    // Shows the browser in its own window on the display; false when it did not show.
    bool showBrowser() {
        if (!x.start(1600, 1000)) return false;
        QMSLoadSFTPImages(CONSOLE_IMAGES_DIR);
        openBrowser();
        browser->window->setTitle("SFTP Drag Check");
        browser->window->setFrameOrigin({40, 200});
        id = x.show(browser->window);
        // The tests read row rectangles and the content height straight after this, so layout has
        // to be settled before they compute any point.
        browser->window->contentView()->layoutSubtreeIfNeeded();
        x.backend().paintPending();
        return id != 0;
    }
    // The point of rect of view in the X window's coordinates (y from the top), and on the root.
    std::pair<int, int> windowPoint(appkit::View &view, Rect rect) {
        // A null target view converts to window coordinates, whose y grows upward from the bottom
        // edge.
        Rect inWindow = view.convertRectTo(rect, nullptr);
        const double height = browser->window->contentView()->frame().height();
        // Flips y for X: with a content height of 600 and a middle at 450, the point lies 150
        // below the top. Fractions are cut off.
        return {int(inWindow.midX()), int(height - inWindow.midY())};
    }
    std::pair<int, int> rootPoint(appkit::View &view, Rect rect) {
        auto [wx, wy] = windowPoint(view, rect);
        // xwininfo is asked on every call, so the result follows the window's actual place. With
        // the upper-left corner at 50, 300, the window point 120, 80 becomes 170, 380 on the root.
        auto left = testsupport::commandOutput("xwininfo -display " + x.name() + " -id " + std::to_string(id) +
                                               " | sed -n 's/.*Absolute upper-left X: *//p'");
        auto top = testsupport::commandOutput("xwininfo -display " + x.name() + " -id " + std::to_string(id) +
                                              " | sed -n 's/.*Absolute upper-left Y: *//p'");
        return {std::atoi(left.c_str()) + wx, std::atoi(top.c_str()) + wy};
    }
    bool pumpWith(testsupport::XdndPeer &peer, const std::function<bool()> &pred, double seconds = 30) {
        // The peer is polled before each check, so both ends of the handshake advance in one loop
        // and pred sees the peer's latest state.
        return x.pump([&] {
            peer.poll();
            return pred();
        }, seconds);
    }

    testsupport::ToolkitOnXvfb x;
    // Stays 0 until the window is shown, which is what showBrowser reports as failure.
    std::uint32_t id = 0;
};

TEST_F(SFTPBrowserXdndPeerTest, FilesDroppedFromAFileManagerOnTheRemoteListAreUploadedAndTheLocalListRefusesThem) {
    ASSERT_TRUE(showBrowser());
    testsupport::TempFolder outside{"tallowgate-file-manager"};
    const std::string report = outside.write("report.txt", "report"), notes = outside.write("notes.md", "notes");
    testsupport::XdndPeer peer(x.name());
    ASSERT_TRUE(peer.isConnected());
    // A text/uri-list ends each entry with CR LF, the last one included.
    peer.uriList = appkit::fileURLForPath(report) + "\r\n" + appkit::fileURLForPath(notes) + "\r\n";
    auto &remoteTable = *browser->remoteTable;
    auto &localTable = *browser->localTable;

    // Over the local list: refused (only promised files are taken there).
    auto [localX, localY] = rootPoint(localTable, localTable.rectOfRow(rowOf(localTable, "file9.txt")));
    peer.enter(id, {"text/uri-list"});
    peer.position(id, localX, localY);
    ASSERT_TRUE(pumpWith(peer, [&] { return peer.status.has_value(); }));
    EXPECT_FALSE(peer.status->accepted);

    // Onto the remote folder row "Docs": uploaded into that folder.
    auto [docsX, docsY] = rootPoint(remoteTable, remoteTable.rectOfRow(rowOf(remoteTable, "Docs")));
    // No new enter: the same drag moves on, so the browser has to change its refusal into an
    // acceptance when the list under the pointer changes.
    peer.position(id, docsX, docsY);
    ASSERT_TRUE(pumpWith(peer, [&] { return peer.status.has_value(); }));
    EXPECT_TRUE(peer.status->accepted);
    EXPECT_EQ(peer.status->action, "XdndActionCopy");
    peer.drop(id);
    ASSERT_TRUE(pumpWith(peer, [&] { return peer.finished.has_value(); }));
    EXPECT_TRUE(peer.finished->accepted);
    // The finished message answers the drop and need not mean that the data has arrived, so the
    // files are waited for separately.
    EXPECT_TRUE(pumpWith(peer, [&] { return fs::exists(remote.file("Docs/report.txt")) && fs::exists(remote.file("Docs/notes.md")); }))
        << browser->statusField->stringValue();
    EXPECT_TRUE(pumpWith(peer, [&] { return browser->client->transfers().size() == 2 && readFile(remote.file("Docs/notes.md")) == "notes"; }));
    EXPECT_EQ(readFile(remote.file("Docs/report.txt")), "report");

    // Dropped on the local list: nothing happens, and the file manager hears it was refused.
    peer.finished.reset();
    peer.enter(id, {"text/uri-list"});
    peer.position(id, localX, localY);
    ASSERT_TRUE(pumpWith(peer, [&] { return peer.status.has_value(); }));
    // Dropped without looking at the status, so the refusal has to hold for the drop itself too.
    peer.drop(id);
    ASSERT_TRUE(pumpWith(peer, [&] { return peer.finished.has_value(); }));
    EXPECT_FALSE(peer.finished->accepted);
    // Still the two uploads from the first drop.
    EXPECT_EQ(browser->client->transfers().size(), 2u);
}

TEST_F(SFTPBrowserXdndPeerTest, ARemoteFileDraggedOutToAFileManagerIsDownloadedWhereItSaves) {
    ASSERT_TRUE(showBrowser());
    testsupport::TempFolder outside{"tallowgate-file-manager"};
    testsupport::XdndPeer peer(x.name());
    ASSERT_TRUE(peer.isConnected());
    // Covers 1300 to 1550 across and 100 to 400 down, so the pointer's last stop at 1400, 200
    // falls inside.
    peer.makeTarget(1300, 100, 250, 300);
    const std::string saveAs = outside.file("zeta.txt");
    peer.directSaveURI = appkit::fileURLForPath(saveAs);
    auto &remoteTable = *browser->remoteTable;
    auto [rowX, rowY] = windowPoint(remoteTable, remoteTable.rectOfRow(rowOf(remoteTable, "zeta.txt")));
    const std::string win = std::to_string(id);
    // The press and the 20 pixel move, which turns it into a drag, are relative to the browser
    // window; the last mousemove has no --window and so uses root coordinates.
    ASSERT_TRUE(x.xdotool("mousemove --window " + win + " " + std::to_string(rowX) + " " + std::to_string(rowY) +
                          " mousedown 1 mousemove --window " + win + " " + std::to_string(rowX + 20) + " " + std::to_string(rowY) +
                          " mousemove 1400 200"));
    // Waits until the drag has reached the target, since releasing the button earlier could end it
    // elsewhere.
    ASSERT_TRUE(pumpWith(peer, [&] { return peer.target.positions > 0; }));
    ASSERT_FALSE(peer.target.types.empty());
    EXPECT_EQ(peer.target.types.front(), "XdndDirectSave0");
    ASSERT_TRUE(x.xdotool("mouseup 1"));
    ASSERT_TRUE(pumpWith(peer, [&] { return peer.target.finishedSent; }));
    // In the direct save protocol the source answers "S" for success.
    EXPECT_EQ(peer.target.saved, "S");
    EXPECT_TRUE(pumpWith(peer, [&] { return readFile(saveAs) == "zeta"; })) << browser->statusField->stringValue();
    ASSERT_EQ(browser->client->transfers().size(), 1u) << "one download, shown in the transfers table";
    // The promise may be cleared a little after the file is complete, hence another wait.
    EXPECT_TRUE(pumpWith(peer, [&] { return browser->filePromises.empty(); })) << "the promise was kept";
}

// The file already exists on this machine, so its URL is enough and no transfer may appear.
TEST_F(SFTPBrowserXdndPeerTest, ALocalFileDraggedOutToAFileManagerIsHandedOverAsItsOwnURL) {
    ASSERT_TRUE(showBrowser());
    testsupport::XdndPeer peer(x.name());
    ASSERT_TRUE(peer.isConnected());
    peer.makeTarget(1300, 100, 250, 300);
    auto &localTable = *browser->localTable;
    auto [rowX, rowY] = windowPoint(localTable, localTable.rectOfRow(rowOf(localTable, "A.txt")));
    const std::string win = std::to_string(id);
    ASSERT_TRUE(x.xdotool("mousemove --window " + win + " " + std::to_string(rowX) + " " + std::to_string(rowY) +
                          " mousedown 1 mousemove --window " + win + " " + std::to_string(rowX + 20) + " " + std::to_string(rowY) +
                          " mousemove 1400 200"));
    ASSERT_TRUE(pumpWith(peer, [&] { return peer.target.positions > 0; }));
    EXPECT_EQ(peer.target.types.front(), "text/uri-list");
    ASSERT_TRUE(x.xdotool("mouseup 1"));
    ASSERT_TRUE(pumpWith(peer, [&] { return peer.target.finishedSent; }));
    EXPECT_EQ(peer.target.data, appkit::fileURLForPath(local + "/A.txt") + "\r\n");
    EXPECT_TRUE(browser->client->transfers().empty()) << "nothing to fetch";
}

// Inside the browser: a local row dragged onto the remote list is uploaded there.
TEST_F(SFTPBrowserXdndPeerTest, ALocalRowDraggedOntoTheRemoteListIsUploaded) {
    ASSERT_TRUE(showBrowser());
    auto &localTable = *browser->localTable;
    auto &remoteTable = *browser->remoteTable;
    auto [rowX, rowY] = windowPoint(localTable, localTable.rectOfRow(rowOf(localTable, "A.txt")));
    // Needs at least one row in the remote list.
    Rect below = remoteTable.rectOfRow(remoteTable.numberOfRows() - 1);
    // With the last row at y 100 and a height of 20, the rectangle moves to 160 and its middle to
    // 170, well past the row's lower edge at 120.
    below.origin.y += below.size.height * 3;  // under the last row: the current folder
    auto [toX, toY] = windowPoint(remoteTable, below);
    const std::string win = std::to_string(id);
    // Both ends lie in the browser window, so every move is window-relative. The pause before the
    // release gives the browser time to see the pointer over the remote list.
    ASSERT_TRUE(x.xdotool("mousemove --window " + win + " " + std::to_string(rowX) + " " + std::to_string(rowY) +
                          " mousedown 1 mousemove --window " + win + " " + std::to_string(rowX + 20) + " " + std::to_string(rowY) +
                          " mousemove --window " + win + " " + std::to_string(toX) + " " + std::to_string(toY) + " sleep 0.3 mouseup 1"));
    // No peer takes part, so pumping the browser alone is enough.
    EXPECT_TRUE(x.pump([&] { return readFile(remote.file("A.txt")) == "A"; }, 30)) << browser->statusField->stringValue();
}

}  // namespace

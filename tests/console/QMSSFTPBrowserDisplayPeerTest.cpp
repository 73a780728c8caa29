// The SFTP browser as the user sees it: a golden snapshot of its window with fixed listings,
// and its own window on a real X display (Xvfb) against sshd, driven with xdotool: a
// double-click opens a remote folder, and a file selected there is downloaded with "Download".

#include <filesystem>

#include "QMSSFTPBrowserTestSupport.h"
#include "console/QMSSFTPIcon.h"
#include "platform/appkit/WindowRenderer.h"
#include "platform/appkit/display/DisplayBackend.h"
#include "shell/QMSThinScroller.h"
#include "support/GoldenImage.h"
#include "support/XvfbDisplay.h"

using namespace sftptest;
using appkit::Rect;
namespace fs = std::filesystem;

namespace {

// Drives the SFTP browser at two levels: one test replaces its listings and compares the rendered
// window with a stored image, the other sends real mouse input through an X server. Both open the
// browser through the shared fixture, which also supplies the local and remote folders. In the
// display test the run loop must keep turning while it waits, because clicks, listings and the
// download all arrive through it. Each step therefore waits for a visible state before the next
// click.
class SFTPBrowserDisplayPeerTest : public SFTPBrowserTest {};

TEST_F(SFTPBrowserDisplayPeerTest, GoldenBrowserWindowWithFixedListings) {
    ASSERT_GT(QMSLoadSFTPImages(CONSOLE_IMAGES_DIR), 0);
    QMSThinScroller::registerClass();
    openBrowser();
    // Fixed listings in place of the temp folders' names.
    testsupport::TempFolder shown;
    // The files exist with a fixed size of 2048 bytes, while localPath below is only the text
    // shown in the path bar.
    for (const char *name : {"notes.txt", "photo.png", "README"}) writeFile(shown.file(name), std::string(2048, 'x'));
    fs::create_directories(shown.file("Projects"));
    browser->localPath = "/home/alex";
    browser->localFiles = {shown.file("notes.txt"), shown.file("photo.png"), shown.file("Projects"), shown.file("README")};
    browser->updatePathBarForLocal(true);
    browser->localTable->reloadData();
    browser->remotePath = "/srv/www/site";
    // The fields are name, path, folder flag, link flag, size and octal mode. The mode's leading
    // digits agree with the flags: 040 is a folder, 0100 a regular file and 0120 a symbolic link.
    browser->remoteFiles = {{"assets", "/srv/www/site/assets", true, false, 0, 040755},
                            {"index.html", "/srv/www/site/index.html", false, false, 5120, 0100644},
                            {"latest", "/srv/www/site/latest", false, true, 0, 0120777}};
    browser->updatePathBarForLocal(false);
    browser->remoteTable->reloadData();
    browser->window->setTitle("SFTP - Web Server");
    browser->window->contentView()->layoutSubtreeIfNeeded();
    appkit_test::expectWindowMatchesGolden(*browser->window, std::string(CONSOLE_GOLDEN_DIR) + "/sftp-browser.png");
}

TEST_F(SFTPBrowserDisplayPeerTest, OnADisplayADoubleClickOpensARemoteFolderAndDownloadFetchesTheSelectedFile) {
    testsupport::XvfbDisplay xvfb;
    ASSERT_TRUE(xvfb.start(1280, 900));
    auto backend = appkit::display::connectDisplay(xvfb.name());
    ASSERT_TRUE(backend);
    // Hands pending X events to the application before each check of the condition. Without
    // processEvents the clicks made by xdotool would stay in the connection's queue.
    auto pump = [&](const std::function<bool()> &pred, double seconds = 30) {
        return foundation::RunLoop::main().runUntil([&] {
            backend->processEvents();
            return pred();
        }, seconds);
    };
    ASSERT_TRUE(QMSLoadSFTPImages(CONSOLE_IMAGES_DIR) > 0);
    // Removed before the browser opens, so that the file's later presence proves the download.
    fs::remove(local + "/b.txt");
    openBrowser();
    browser->window->setTitle("SFTP Display Check");
    browser->showWindow();
    std::uint32_t id = 0;
    // The window id is 0 until the native window exists. The condition stores it in id, which
    // clickAt later uses.
    ASSERT_TRUE(pump([&] { return (id = backend->nativeWindow(*browser->window)) != 0; }));
    browser->window->contentView()->layoutSubtreeIfNeeded();
    backend->paintPending();
    ASSERT_TRUE(testsupport::runCommandPumping("timeout 10 xdotool search --sync --onlyvisible --maxdepth 1 --name '^SFTP Display Check$'"));
    // A point of a view in the X window's coordinates (y from the top).
    auto pointOf = [&](appkit::View &view, Rect rect) {
        // View coordinates grow upwards and X coordinates downwards. In a content view 600 high, a
        // midpoint at y 450 becomes 150.
        Rect inWindow = view.convertRectTo(rect, nullptr);
        const double height = browser->window->contentView()->frame().height();
        return std::to_string(int(inWindow.midX())) + " " + std::to_string(int(height - inWindow.midY()));
    };
    auto clickAt = [&](const std::string &point, int clicks) {
        // Two clicks 80 ms apart count as a double-click; with clicks at 1 the same command just
        // selects.
        return testsupport::runCommandPumping("timeout 20 xdotool mousemove --window " + std::to_string(id) + " " + point +
                                              " sleep 0.2 click --repeat " + std::to_string(clicks) + " --delay 80 1");
    };
    auto &remoteTable = *browser->remoteTable;
    ASSERT_TRUE(clickAt(pointOf(remoteTable, remoteTable.rectOfRow(rowOf(remoteTable, "beta"))), 2));
    // Waits for the path and both entries, since the row of b.txt is looked up in the new listing.
    ASSERT_TRUE(pump([&] { return browser->remotePath == remote.file("beta") && browser->remoteFiles.size() == 2; }))
        << browser->remotePath << " " << browser->statusField->stringValue();
    auto segments = browser->remotePathScroll->documentView()->subviews();
    auto last = std::dynamic_pointer_cast<appkit::Button>(segments.back());
    ASSERT_TRUE(last);
    EXPECT_EQ(last->title(), "beta");
    EXPECT_EQ(last->identifier(), remote.file("beta"));
    backend->paintPending();

    ASSERT_TRUE(clickAt(pointOf(remoteTable, remoteTable.rectOfRow(rowOf(remoteTable, "b.txt"))), 1));
    // The selection must have arrived before the button is pressed, as the download takes the
    // selected file.
    ASSERT_TRUE(pump([&] { return remoteTable.selectedRowIndexes() == appkit::IndexSet{rowOf(remoteTable, "b.txt")}; }));
    auto download = browser->rootView()->viewWithIdentifier("Download");
    ASSERT_TRUE(download);
    ASSERT_TRUE(clickAt(pointOf(*download, download->bounds()), 1));
    ASSERT_TRUE(pump([&] { return fs::exists(local + "/b.txt"); }));
    EXPECT_EQ(readFile(local + "/b.txt"), "b");
    // The local table has to pick up the new file by itself; the test does not reload it.
    EXPECT_TRUE(pump([&] { return rowOf(*browser->localTable, "b.txt") >= 0; }));
    backend->disconnect();
}

}  // namespace

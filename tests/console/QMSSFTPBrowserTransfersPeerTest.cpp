// The SFTP browser's transfers against a real sshd: uploads with the question for an existing
// destination, drops of file URLs, remote rows dragged to the local table through file promises,
// the refreshes a finished transfer causes, the transfer actions, and a lost session.

#include <chrono>
#include <filesystem>
#include <thread>

#include "QMSSFTPBrowserTestSupport.h"
#include "console/QMSSSHConsoleWindow.h"
#include "model/QMSConnectionLifecycle.h"
#include "platform/foundation/NotificationCenter.h"
#include "support/ShippedLanguages.h"
#include "support/TempHome.h"
#include "platform/appkit/Pasteboard.h"
#include "platform/foundation/Clock.h"
#include "model/QMSLocalization.h"
#include "platform/appkit/CairoGraphicsContext.h"
#include "platform/appkit/TextMetrics.h"
#include "platform/appkit/TextTruncation.h"
#include "platform/appkit/WindowRenderer.h"
#include "platform/foundation/Bundle.h"

using namespace sftptest;
namespace fs = std::filesystem;
using foundation::Error;

namespace {

class SFTPBrowserTransfersPeerTest : public SFTPBrowserTest {
protected:
    // Waits (without running the main loop, so no change reaches the browser meanwhile) until
    // every task has ended; the browser then hears of them all in its next change.
    bool tasksEndUnseen(double seconds = 60) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            auto tasks = browser->client->transfers();
            if (std::all_of(tasks.begin(), tasks.end(), [](auto &t) { return t->state() >= SFTPTransferStateCompleted; }))
                return true;
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // Runs the main loop until every request asked before now has been answered.
    bool drainRequests() {
        bool done = false;
        browser->client->currentDirectory([&](auto &, auto &) { done = true; });
        return waitFor([&] { return done; });
    }
    std::shared_ptr<appkit::Pasteboard> fileURLs(const std::vector<std::string> &urls) {
        auto pasteboard = appkit::Pasteboard::withUniqueName();
        std::vector<appkit::PasteboardItem> items(urls.size());
        for (size_t i = 0; i < urls.size(); ++i) items[i].setString(urls[i], appkit::kPasteboardTypeFileURL);
        pasteboard->writeObjects(items);
        return pasteboard;
    }
    std::vector<std::string> transferStatuses() {
        std::vector<std::string> out;
        for (int row = 0; row < browser->numberOfRows(*browser->transferTable); ++row)
            out.push_back(browser->objectValueFor(*browser->transferTable, "Status", row));
        return out;
    }
};

TEST_F(SFTPBrowserTransfersPeerTest, SkipLeavesOutTheExistingFileAndCancelStopsTheRestOfTheBatch) {
    for (const char *name : {"x1", "x2", "x3"}) writeFile(local + "/" + name, std::string("new ") + name);
    writeFile(remote.file("x2"), "old x2");
    openBrowser();
    browser->localTable->selectRowIndexes({rowOf(*browser->localTable, "x1"), rowOf(*browser->localTable, "x2"),
                                           rowOf(*browser->localTable, "x3")});
    scope.responder->clickButton(QMSSFTPDestinationExistsText, "Skip");
    run(&QMSSFTPWindowController::uploadSelected);
    ASSERT_TRUE(waitFor([&] { return fs::exists(remote.file("x1")) && fs::exists(remote.file("x3")); }));
    ASSERT_TRUE(drainRequests());
    EXPECT_EQ(readFile(remote.file("x2")), "old x2");
    EXPECT_EQ(readFile(remote.file("x3")), "new x3");
    EXPECT_EQ(browser->client->transfers().size(), 2u);

    // Again into a folder where x2 exists: "Cancel" keeps the answers that came before it.
    fs::create_directories(remote.file("Docs"));
    writeFile(remote.file("Docs/x2"), "old x2");
    browser->navigateRemote(remote.file("Docs"), true);
    ASSERT_TRUE(waitFor([&] { return browser->remoteFiles.size() == 1; }));
    scope.responder->clickButton(QMSSFTPDestinationExistsText, "Cancel");
    run(&QMSSFTPWindowController::uploadSelected);
    ASSERT_TRUE(waitFor([&] { return fs::exists(remote.file("Docs/x1")); }));
    ASSERT_TRUE(tasksEndUnseen());
    ASSERT_TRUE(drainRequests());
    EXPECT_TRUE(browser->uploadBatchCancelled);
    EXPECT_FALSE(fs::exists(remote.file("Docs/x3")));
    EXPECT_EQ(browser->client->transfers().size(), 3u);
}

TEST_F(SFTPBrowserTransfersPeerTest, DroppedFileURLsUploadIntoTheFolderRowOrTheCurrentFolder) {
    writeFile(local + "/drop1.txt", "one");
    writeFile(local + "/drop2.txt", "two");
    openBrowser();
    auto &remoteTable = *browser->remoteTable;
    // Other URLs are ignored: a pasteboard of them is refused.
    auto web = fileURLs({"https://example.com/drop1.txt"});
    EXPECT_FALSE(remoteTable.dropPasteboard(web, 0, appkit::DropOperation::Above).accepted);
    // Dropped on the folder row: into that folder (the validation keeps the drop on it).
    auto result = remoteTable.dropPasteboard(fileURLs({appkit::fileURLForPath(local + "/drop1.txt"), "https://example.com/x"}),
                                             rowOf(remoteTable, "beta"), appkit::DropOperation::Above);
    EXPECT_TRUE(result.accepted);
    EXPECT_EQ(result.dropOperation, appkit::DropOperation::On);
    // Between rows: into the current folder.
    EXPECT_TRUE(remoteTable.dropPasteboard(fileURLs({appkit::fileURLForPath(local + "/drop2.txt")}), rowOf(remoteTable, "zeta.txt"),
                                           appkit::DropOperation::Above)
                    .accepted);
    ASSERT_TRUE(waitFor([&] { return fs::exists(remote.file("beta/drop1.txt")) && fs::exists(remote.file("drop2.txt")); }));
    EXPECT_EQ(readFile(remote.file("beta/drop1.txt")), "one");
    // The local table takes no file URLs: only promised files.
    EXPECT_FALSE(browser->localTable->dropPasteboard(fileURLs({appkit::fileURLForPath(remote.file("zeta.txt"))}), 0,
                                                     appkit::DropOperation::Above)
                     .accepted);
}

TEST_F(SFTPBrowserTransfersPeerTest, ARemoteRowDraggedOntoTheLocalTableDownloadsThroughAPromise) {
    openBrowser();
    auto &remoteTable = *browser->remoteTable;
    auto result = remoteTable.dragRowsTo(*browser->localTable, {rowOf(remoteTable, "beta"), rowOf(remoteTable, "zeta.txt")},
                                         rowOf(*browser->localTable, "Downloads"), appkit::DropOperation::Above);
    EXPECT_TRUE(result.accepted);
    ASSERT_TRUE(waitFor([&] { return fs::exists(local + "/Downloads/zeta.txt") && fs::exists(local + "/Downloads/beta/inner/deep.txt"); }));
    EXPECT_EQ(readFile(local + "/Downloads/beta/inner/deep.txt"), "deep");
    ASSERT_TRUE(waitFor([&] { return browser->filePromises.empty(); }));

    // The promise's completion runs once, with the task's end.
    int calls = 0;
    std::optional<Error> given = Error("unset", 0);
    auto provider = appkit::FilePromiseProvider::make(appkit::kContentTypeData, browser);
    provider->setUserInfo(remote.file("Alpha.bin"));
    EXPECT_EQ(browser->fileNameForType(*provider, appkit::kContentTypeData), "Alpha.bin");
    browser->writePromiseTo(*provider, local + "/promised.bin", [&](const std::optional<Error> &error) {
        ++calls;
        given = error;
    });
    ASSERT_TRUE(waitFor([&] { return calls == 1; }));
    ASSERT_TRUE(drainRequests());
    browser->refreshTransfers();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(given, std::nullopt);
    EXPECT_EQ(readFile(local + "/promised.bin").size(), 1500u);
    // A promised file whose destination exists fails with the client's error.
    browser->writePromiseTo(*provider, local + "/promised.bin", [&](const std::optional<Error> &error) {
        ++calls;
        given = error;
    });
    ASSERT_TRUE(waitFor([&] { return calls == 2; }));
    ASSERT_TRUE(given);
    EXPECT_EQ(given->localizedDescription(), QMSSFTPDestinationExistsText);
}

TEST_F(SFTPBrowserTransfersPeerTest, FinishedTransfersRefreshTheSideTheyWroteTo) {
    writeFile(local + "/up1", "u1");
    writeFile(local + "/up2", "u2");
    openBrowser();
    // Two downloads: the local listing is read once for each.
    const int localReloads = browser->localTable->reloadCount();
    browser->remoteTable->selectRowIndexes({rowOf(*browser->remoteTable, "zeta.txt"), rowOf(*browser->remoteTable, "Alpha.bin")});
    run(&QMSSFTPWindowController::downloadSelected);
    ASSERT_TRUE(tasksEndUnseen());
    ASSERT_TRUE(drainRequests());
    EXPECT_EQ(browser->localTable->reloadCount() - localReloads, 2);
    EXPECT_GE(rowOf(*browser->localTable, "zeta.txt"), 0);
    // Two uploads that end before the browser hears of either: one remote listing.
    const int remoteReloads = browser->remoteTable->reloadCount();
    browser->client->enqueueUpload(local + "/up1", remote.file("up1"));
    browser->client->enqueueUpload(local + "/up2", remote.file("up2"));
    ASSERT_TRUE(tasksEndUnseen());
    ASSERT_TRUE(drainRequests());
    ASSERT_TRUE(drainRequests());
    EXPECT_EQ(browser->remoteTable->reloadCount() - remoteReloads, 1);
    EXPECT_GE(rowOf(*browser->remoteTable, "up2"), 0);
    // The transfers table, in row order: a download names its source and destination.
    auto &transfers = *browser->transferTable;
    EXPECT_EQ(browser->objectValueFor(transfers, "Name", 0), "Alpha.bin");
    EXPECT_EQ(browser->objectValueFor(transfers, "Progress", 0), "2 KB / 2 KB");
    EXPECT_EQ(browser->objectValueFor(transfers, "Direction", 1), "Download");
    EXPECT_EQ(browser->objectValueFor(transfers, "Source Path", 1), remote.file("zeta.txt"));
    EXPECT_EQ(browser->objectValueFor(transfers, "Destination Path", 1), local + "/zeta.txt");
    EXPECT_EQ(browser->objectValueFor(transfers, "Direction", 2), "Upload");
    EXPECT_EQ(transferStatuses(), (std::vector<std::string>{"Completed", "Completed", "Completed", "Completed"}));
    // A download onto an existing file fails in its row.
    run(&QMSSFTPWindowController::downloadSelected);
    ASSERT_TRUE(tasksEndUnseen());
    ASSERT_TRUE(drainRequests());
    EXPECT_EQ(transferStatuses().back(), QMSSFTPDestinationExistsText);
    // "Cancel" on a completed row changes nothing; "Clear Completed" keeps failed rows.
    browser->transferTable->selectRowIndexes({0});
    run(&QMSSFTPWindowController::cancelTransfer);
    ASSERT_TRUE(drainRequests());
    EXPECT_EQ(browser->client->transfers()[0]->state(), SFTPTransferStateCompleted);
    run(&QMSSFTPWindowController::clearCompleted);
    EXPECT_EQ(browser->client->transfers().size(), 2u);
}

TEST_F(SFTPBrowserTransfersPeerTest, RemovePendingActsOnlyOnQueuedRowsAndClosingFailsWaitingPromises) {
    writeFile(remote.file("big.bin"), std::string(8 << 20, 'z'));
    openBrowser();
    // The server stops answering: the first download stays running, the rest stay queued.
    server->pause();
    auto running = browser->client->enqueueDownload(remote.file("big.bin"), local + "/big.bin");
    ASSERT_TRUE(waitFor([&] { return running->state() == SFTPTransferStateRunning; }));
    int promiseCalls = 0;
    std::vector<std::optional<Error>> promiseErrors;
    auto provider = appkit::FilePromiseProvider::make(appkit::kContentTypeData, browser);
    for (const char *name : {"zeta.txt", "Alpha.bin"}) {
        provider->setUserInfo(remote.file(name));
        browser->writePromiseTo(*provider, local + "/" + name, [&](const std::optional<Error> &error) {
            ++promiseCalls;
            promiseErrors.push_back(error);
        });
    }
    ASSERT_TRUE(waitFor([&] { return browser->filePromises.size() == 2; }));
    browser->transferTable->reloadData();
    browser->transferTable->selectRowIndexes({0});
    run(&QMSSFTPWindowController::removePending);
    EXPECT_EQ(browser->client->transfers().size(), 3u);
    EXPECT_EQ(running->state(), SFTPTransferStateRunning);
    // The queued promise row: removed, its promise cancelled.
    browser->transferTable->selectRowIndexes({1});
    run(&QMSSFTPWindowController::removePending);
    EXPECT_EQ(browser->client->transfers().size(), 2u);
    ASSERT_EQ(promiseErrors.size(), 1u);
    EXPECT_EQ(promiseErrors[0]->code, foundation::kUserCancelledError);
    // "Cancel" with no row chosen stops the transfer that runs, and only that one.
    browser->transferTable->deselectAll();
    const auto queued = browser->client->transfers()[1];
    ASSERT_EQ(queued->state(), SFTPTransferStateQueued);
    run(&QMSSFTPWindowController::cancelTransfer);
    EXPECT_TRUE(running->isCancelled());
    EXPECT_FALSE(queued->isCancelled());
    // Closing (twice) fails the other once.
    browser->closeEmbedded();
    browser->closeEmbedded();
    server->resume();
    EXPECT_TRUE(browser->client->isClosed());
    ASSERT_EQ(promiseCalls, 2);
    EXPECT_EQ(promiseErrors[1]->domain, foundation::kCocoaErrorDomain);
    EXPECT_EQ(promiseErrors[1]->code, foundation::kUserCancelledError);
    EXPECT_TRUE(browser->filePromises.empty());
}

// Quitting with a connected forward, a console and an SFTP tab whose upload is under way: the
// termination stops the forward, and the quit that follows ends the console and the SFTP session
// (the upload ends as a cancel does), so the program's wait for the sessions before it exits is
// over at once instead of running out.
TEST_F(SFTPBrowserTransfersPeerTest, QuittingEndsTheForwardTheConsoleAndTheSFTPSession) {
    QMSLibSSH2Transport::install();
    foundation::Dictionary d = endpoint(*server, server->userName(), true);
    d.set(ConnectionConfigKey::localBindAddress, "127.0.0.1");
    d.set(ConnectionConfigKey::localBindPort, std::to_string(testsupport::freeTCPPort()));
    d.set(ConnectionConfigKey::remoteHost, "127.0.0.1");
    d.set(ConnectionConfigKey::remotePort, "9");
    auto forward = addRecord(ConnectionTypeLocalForward, d);
    QMSConnectionLifecycle::startConnection(forward);
    ASSERT_TRUE(waitForState(forward, ConnectionStatusConnected, 30)) << appliedSummary();

    auto console = QMSSSHConsoleWindow::initWithConfiguration(
        foundation::Dictionary{{"local", foundation::Value(true)}, {"title", foundation::Value("Local Shell")}}, true);
    console->openEmbedded();
    ASSERT_TRUE(waitFor([&] { return console->process()->isRunning(); }));

    writeFile(local + "/big.bin", std::string(64 << 20, 'q'));
    openBrowser(true);
    auto task = browser->client->enqueueUpload(local + "/big.bin", remote.file("big.bin"));
    ASSERT_TRUE(waitFor([&] { return task->transferredBytes() > 0; }));

    // What the termination does: every connection stopped without waiting, then the quit.
    tree->fastStopActiveConnections();
    foundation::NotificationCenter::defaultCenter().post(appkit::kApplicationWillTerminateNotification,
                                                         &appkit::Application::shared());
    EXPECT_TRUE(QMSLibSSH2Transport::waitForRunsToEnd(5));
    EXPECT_FALSE(browser->client->transport()->isRunning());
    EXPECT_EQ(task->state(), SFTPTransferStateCancelled);
    EXPECT_FALSE(fs::exists(remote.file("big.bin")));
    for (const auto &entry : fs::directory_iterator(remote.path()))
        EXPECT_EQ(entry.path().filename().string().find(QMSSFTPPartialFileMarker), std::string::npos) << entry.path();
    EXPECT_TRUE(waitFor([&] { return !console->process()->isRunning(); }, 10));
    EXPECT_TRUE(waitForState(forward, ConnectionStatusIdle, 5)) << appliedSummary();
    console->closeEmbedded();
}

TEST_F(SFTPBrowserTransfersPeerTest, ALostSessionShowsItsErrorAndLaterActionsFailAtOnce) {
    foundation::ManualClockScope clock(foundation::uptime(), foundation::wallTime());
    // Keepalives find an idle session gone (libssh2 sends one once its interval has passed).
    foundation::Dictionary settings = endpoint(*server, server->userName(), true);
    settings.set(ConnectionConfigKey::sshServerAliveInterval, 1);
    record = addRecord(ConnectionTypeLocalForward, settings);
    openBrowser();
    const int beeps = appkit::Application::shared().beepCount();
    server->killAll();
    for (int i = 0; i < 10 && !browser->client->isEnded(); ++i) {
        clock->advance(31);
        waitFor([&] { return browser->client->isEnded(); }, 1.5);
    }
    ASSERT_TRUE(browser->client->isEnded());
    ASSERT_TRUE(waitFor([&] { return appkit::Application::shared().beepCount() > beeps; }));
    EXPECT_NE(browser->statusField->stringValue(), "Connected");
    EXPECT_EQ(browser->statusLocalizationKey, std::nullopt);
    EXPECT_TRUE(browser->remoteLoadingOverlay->isHidden());
    // Navigation reports the closed session at once.
    const int after = appkit::Application::shared().beepCount();
    run(&QMSSFTPWindowController::refreshRemoteAction);
    ASSERT_TRUE(waitFor([&] { return appkit::Application::shared().beepCount() > after; }));
    EXPECT_EQ(browser->statusField->stringValue(), QMSSFTPConnectionClosedText);
    // A new transfer fails at once rather than staying pending.
    selectRemote("zeta.txt");
    run(&QMSSFTPWindowController::downloadSelected);
    ASSERT_TRUE(waitFor([&] { return !transferStatuses().empty() && transferStatuses().back() != "Pending"; }));
    EXPECT_EQ(transferStatuses().back(), QMSSFTPConnectionClosedText);
}

}  // namespace

namespace {

// The window as the display draws it: the texts it drew cut off.
std::vector<std::string> textsDrawnCut(appkit::Window &window) {
    window.layoutIfNeeded();
    appkit::prepareWindowForDrawing(window);
    const appkit::Rect frame = window.frame();
    appkit::CairoGraphicsContext context(int(frame.width()), int(frame.height()));
    appkit::TextTruncationRecorder recorder;
    appkit::drawWindow(window, context);
    std::vector<std::string> cut;
    for (const auto &text : recorder.texts()) cut.push_back(text.text);
    return cut;
}

}  // namespace

// In a window with room to spare, the path bars' segments, a file's name in the file lists and the
// transfers table, a transfer's error and the transfers table's titles are drawn whole in English,
// German and Russian, also after a change of language: segments, cells and columns take the width
// their texts need there, not the one of English texts or of the column when its cell was made.
TEST_F(SFTPBrowserTransfersPeerTest, PathSegmentsFileNamesErrorsAndTitlesAreDrawnWhole) {
    testsupport::ShippedLanguage english("en");
    const std::string name = "upload-of-the-weekly-report-small.txt";
    writeFile(local + "/" + name, "report");
    openBrowser();
    browser->client->enqueueUpload(local + "/" + name, remote.file(name));
    ASSERT_TRUE(tasksEndUnseen());
    // A download onto an existing file fails with "The destination already exists." in its row.
    browser->remoteTable->selectRowIndexes({rowOf(*browser->remoteTable, "zeta.txt")});
    writeFile(local + "/zeta.txt", "here");
    run(&QMSSFTPWindowController::downloadSelected);
    ASSERT_TRUE(tasksEndUnseen());
    ASSERT_TRUE(drainRequests());
    browser->refreshTransfers();
    browser->showWindow();
    // A window with room to spare: every text checked below fits in it (a folder's name within
    // the path bar's 170-point limit for a segment).
    browser->window->setContentSize({1500, 760});
    browser->window->layoutIfNeeded();
    const std::string folder = "quarterly-reports";
    fs::create_directories(remote.file(folder));
    browser->navigateRemote(remote.file(folder), true);
    ASSERT_TRUE(waitFor([&] { return browser->remotePath == remote.file(folder) && browser->remoteFiles.empty(); }));

    for (const char *language : {"en", "de", "ru"}) {
        SCOPED_TRACE(language);
        QMSSetCurrentLanguage(language);
        foundation::NotificationCenter::defaultCenter().post(QMSLanguageDidChangeNotification);
        ASSERT_TRUE(drainRequests());
        std::vector<std::string> whole{name, QMSLocalizedString(QMSSFTPDestinationExistsText)};
        ASSERT_EQ(transferStatuses().back(), whole.back());
        for (auto &column : browser->transferTable->tableColumns()) whole.push_back(column->title());
        // A segment is at most 170 points wide: a longer name (the test's temporary folders) is
        // cut in the middle by design. And a bar shows the path's end: segments scrolled out at
        // its left are clipped by the bar, not cut (the same name may show whole in the other bar).
        std::vector<std::string> segments, scrolledOut;
        for (auto &bar : {browser->localPathScroll, browser->remotePathScroll})
            for (auto &v : bar->documentView()->subviews())
                if (auto segment = std::dynamic_pointer_cast<appkit::Button>(v)) {
                    const appkit::Rect shown = bar->documentVisibleRect(), frame = segment->frame();
                    const bool inView = frame.minX() >= shown.minX() && frame.maxX() <= shown.maxX();
                    if (!inView) scrolledOut.push_back(segment->title());
                    else if (appkit::TextMetrics::shared().lineWidth(segment->title(), segment->font()) + 20 <= 170)
                        segments.push_back(segment->title());
                }
        for (const auto &title : segments)
            if (std::find(scrolledOut.begin(), scrolledOut.end(), title) == scrolledOut.end()) whole.push_back(title);
        const auto cut = textsDrawnCut(*browser->window);
        for (const auto &text : whole) EXPECT_EQ(std::count(cut.begin(), cut.end(), text), 0) << "\"" << text << "\" is drawn cut off";
    }
}

// The SFTP browser against a real sshd: start-up, listings and their order, navigation history,
// file operations on both sides, and the checks of what the user types.

#include <filesystem>

#include "QMSSFTPBrowserTestSupport.h"
#include "platform/appkit/Pasteboard.h"
#include "tunnel/QMSLibSSH2Authentication.h"

using namespace sftptest;
namespace Response = appkit::Response;
namespace fs = std::filesystem;

namespace {

// Works the browser's tables, menus and actions on a local folder and on a folder served by a test
// sshd, then compares rows, status line, history and the files on disk. A typical test calls
// openBrowser, sets the answer for the coming dialog, selects rows by name and calls an action
// through run. Local actions are finished when run returns and are checked at once; remote ones
// need a round trip, so waitFor watches for new rows or a beep. Rows are looked up by name each
// time, because a refresh can move them.
class SFTPBrowserPeerTest : public SFTPBrowserTest {};

TEST_F(SFTPBrowserPeerTest, StartsConnectingThenListsTheRemoteStartFolderAndTheLocalHome) {
    // Created directly and not through openBrowser, so the state before the connection is up can
    // be seen. Nothing up to the first waitFor runs the event loop.
    browser = QMSSFTPWindowController::initWithConnection(record);
    EXPECT_EQ(browser->statusField->stringValue(), "Connecting...");
    EXPECT_FALSE(browser->remoteLoadingOverlay->isHidden());
    EXPECT_TRUE(browser->remoteLoadingIndicator->isAnimating());
    // The local side is listed at once: dot files hidden, folders and files mixed in Finder
    // order (file9 before file10, "b" after "A").
    EXPECT_EQ(namesIn(*browser, *browser->localTable),
              (std::vector<std::string>{"A.txt", "b.txt", "Downloads", "file9.txt", "file10.txt"}));
    ASSERT_TRUE(waitFor([&] { return browser->remoteFiles.size() == 5; })) << browser->statusField->stringValue();
    EXPECT_EQ(browser->statusField->stringValue(), "Connected");
    EXPECT_TRUE(browser->remoteLoadingOverlay->isHidden());
    EXPECT_EQ(browser->remotePath, remote.path());
    // The start folder is itself the first history entry, so Back has somewhere to return to after
    // the first folder is opened.
    EXPECT_EQ(browser->remoteHistory, std::vector<std::string>{remote.path()});
    // Remote: folders first, dot files shown.
    EXPECT_EQ(namesIn(*browser, *browser->remoteTable),
              (std::vector<std::string>{"beta", "Docs", ".profile", "Alpha.bin", "zeta.txt"}));
    auto &table = *browser->remoteTable;
    // Folders have an empty size cell, as the check on beta shows.
    EXPECT_EQ(browser->objectValueFor(table, "Size", rowOf(table, "Alpha.bin")), "2 KB");
    EXPECT_EQ(browser->objectValueFor(table, "Size", rowOf(table, "beta")), "");
    // The remote path bar ends with the start folder's name; segments carry the path so far.
    auto segments = browser->remotePathScroll->documentView()->subviews();
    // The cast gives null if the last view in the bar is not a button, and the ASSERT then stops
    // the test before it is used.
    auto last = std::dynamic_pointer_cast<appkit::Button>(segments.back());
    ASSERT_TRUE(last);
    EXPECT_EQ(last->title(), fs::path(remote.path()).filename().string());
    // The title is just the last part of the path; the identifier holds the full path up to that
    // segment.
    EXPECT_EQ(last->identifier(), remote.path());
}

TEST_F(SFTPBrowserPeerTest, LocalHistoryGoesBackAndForwardAndSkipsAVanishedFolder) {
    openBrowser();
    fs::create_directories(local + "/Downloads/one");
    fs::create_directories(local + "/Other");
    run(&QMSSFTPWindowController::localBack);  // at the first entry: nothing
    EXPECT_EQ(browser->localPath, local);
    EXPECT_EQ(browser->localHistoryIndex, 0);
    browser->localTable->clickRow(rowOf(*browser->localTable, "Downloads"), 0, 2);
    EXPECT_EQ(browser->localPath, local + "/Downloads");
    browser->localTable->clickRow(rowOf(*browser->localTable, "one"), 0, 2);
    // The history is now the home folder, Downloads and one, with the index at 2. Two steps back
    // bring it to 0.
    run(&QMSSFTPWindowController::localBack);
    run(&QMSSFTPWindowController::localBack);
    EXPECT_EQ(browser->localPath, local);
    // Opening another folder drops the forward entries.
    browser->navigateLocal(local + "/Other", true);
    // There is nothing ahead any more: navigateLocal cut Downloads and one from the list before
    // adding Other, so Forward does nothing.
    run(&QMSSFTPWindowController::localForward);
    EXPECT_EQ(browser->localPath, local + "/Other");
    EXPECT_EQ(browser->localHistory, (std::vector<std::string>{local, local + "/Other"}));
    // Back to a folder that is gone: the index moves, the listing stays.
    run(&QMSSFTPWindowController::localUp);
    EXPECT_EQ(browser->localPath, local);
    fs::remove_all(local + "/Other");
    const auto before = namesIn(*browser, *browser->localTable);
    // Going up added an entry, so the history is home, Other, home with the index at 2. Back moves
    // it to 1, where Other is gone, and so the path and the rows stay those of home.
    run(&QMSSFTPWindowController::localBack);
    EXPECT_EQ(browser->localHistoryIndex, 1);
    EXPECT_EQ(browser->localPath, local);
    EXPECT_EQ(namesIn(*browser, *browser->localTable), before);
}

// Rows are picked by path: opening another folder leaves nothing selected there (an upload,
// download or delete would otherwise take the rows at the old positions), a refresh of the same
// folder keeps the picked items wherever they move.
TEST_F(SFTPBrowserPeerTest, AFolderChangeClearsTheSelectionAndARefreshKeepsItByName) {
    // Both target folders get three files so that the row numbers selected before the change also
    // exist after it. In an empty folder a stale selection could vanish by itself and prove
    // nothing.
    for (const char *name : {"d1.txt", "d2.txt", "d3.txt"}) {
        writeFile(local + "/Downloads/" + name, name);
        writeFile(remote.file(std::string("Docs/") + name), name);
    }
    openBrowser();
    auto selectedNames = [&](appkit::TableView &table) {
        const auto names = namesIn(*browser, table);
        std::vector<std::string> picked;
        // at() throws if a selected row lies beyond the end of the names, so a stale index fails
        // the test.
        for (int row : table.selectedRowIndexes()) picked.push_back(names.at(size_t(row)));
        return picked;
    };
    auto &localTable = *browser->localTable;
    // These are rows 0 and 1, and Downloads has rows with those numbers as well.
    localTable.selectRowIndexes({rowOf(localTable, "A.txt"), rowOf(localTable, "b.txt")});
    localTable.clickRow(rowOf(localTable, "Downloads"), 0, 2);
    ASSERT_EQ(browser->localPath, local + "/Downloads");
    EXPECT_TRUE(localTable.selectedRowIndexes().empty());
    selectLocal("d2.txt");
    run(&QMSSFTPWindowController::localBack);
    EXPECT_TRUE(localTable.selectedRowIndexes().empty());
    selectLocal("b.txt");
    // The new file sorts first and pushes b.txt from row 1 to row 2. A selection kept by number
    // would now sit on A.txt.
    writeFile(local + "/0first.txt", "0");
    run(&QMSSFTPWindowController::refreshLocalAction);
    EXPECT_EQ(rowOf(localTable, "0first.txt"), 0);
    EXPECT_EQ(selectedNames(localTable), std::vector<std::string>{"b.txt"});

    auto &remoteTable = *browser->remoteTable;
    // Rows 0, 1 and 2 at the remote start folder; in Docs the same numbers belong to d1.txt,
    // d2.txt and d3.txt.
    remoteTable.selectRowIndexes({rowOf(remoteTable, "beta"), rowOf(remoteTable, "Docs"), rowOf(remoteTable, ".profile")});
    remoteTable.clickRow(rowOf(remoteTable, "Docs"), 0, 2);
    // The old rows stay until the server answers, so the selection is looked at only once a name
    // from the new folder is there.
    ASSERT_TRUE(waitFor([&] { return rowOf(remoteTable, "d3.txt") >= 0; }));
    EXPECT_TRUE(remoteTable.selectedRowIndexes().empty());
    selectRemote("d1.txt");
    run(&QMSSFTPWindowController::remoteUp);
    ASSERT_TRUE(waitFor([&] { return rowOf(remoteTable, "zeta.txt") >= 0; }));
    EXPECT_TRUE(remoteTable.selectedRowIndexes().empty());
    selectRemote("zeta.txt");
    // Sorts before zeta.txt and moves it from row 4 to row 5, so keeping the row number would
    // select a different file.
    writeFile(remote.file("aaa.txt"), "a");
    run(&QMSSFTPWindowController::refreshRemoteAction);
    ASSERT_TRUE(waitFor([&] { return rowOf(remoteTable, "aaa.txt") >= 0; }));
    EXPECT_EQ(selectedNames(remoteTable), std::vector<std::string>{"zeta.txt"});
}

// Entering another folder shows its first rows, on both sides; a refresh of the same folder keeps
// the place the user scrolled to.
TEST_F(SFTPBrowserPeerTest, EnteringAFolderScrollsToTheTopAndARefreshKeepsThePlace) {
    for (int i = 0; i < 120; ++i) {
        // Names run from f1000.txt to f1119.txt. The equal length gives the same order whether
        // names are compared as text or by number, and puts f1119.txt last.
        const std::string name = "f" + std::to_string(1000 + i) + ".txt";
        writeFile(local + "/Many/" + name, "x");
        writeFile(remote.file("many/" + name), "x");
        writeFile(local + "/Many/Inner/" + name, "x");
        writeFile(remote.file("many/inner/" + name), "x");
    }
    openBrowser();
    auto window = browser->presentingWindow();
    ASSERT_TRUE(window);
    // The tables need a real size before they can scroll, so the window is given one and laid out
    // by hand.
    window->setContentSize({1100, 700});
    window->contentView()->layoutSubtreeIfNeeded();
    auto top = [](appkit::TableView &table) { return table.enclosingScrollView()->documentVisibleRect().minY(); };
    auto scrollDown = [](appkit::TableView &table) {
        auto scroll = table.enclosingScrollView();
        scroll->scrollToPoint({0, table.rectOfRow(90).minY()});
        // Returns the offset actually reached and not the one asked for, since a scroll view may
        // stop short at the end of its content.
        return scroll->documentVisibleRect().minY();
    };

    auto &localTable = *browser->localTable;
    localTable.clickRow(rowOf(localTable, "Many"), 0, 2);
    ASSERT_EQ(browser->localPath, local + "/Many");
    ASSERT_GT(localTable.enclosingScrollView()->documentVisibleRect().height(), 40) << "the table has room to scroll";
    const double scrolled = scrollDown(localTable);
    // Without a clear distance from the top, the refresh check below would pass even if the table
    // had jumped back to 0.
    ASSERT_GT(scrolled, 100);
    run(&QMSSFTPWindowController::refreshLocalAction);
    EXPECT_EQ(top(localTable), scrolled) << "a refresh keeps the place";
    localTable.clickRow(rowOf(localTable, "Inner"), 0, 2);
    ASSERT_EQ(browser->localPath, local + "/Many/Inner");
    EXPECT_EQ(top(localTable), 0) << "another folder starts at the top";
    // Scrolls away again so that Back has to bring the table to the top; it would otherwise still
    // be there.
    scrollDown(localTable);
    run(&QMSSFTPWindowController::localBack);
    EXPECT_EQ(top(localTable), 0);

    auto &remoteTable = *browser->remoteTable;
    remoteTable.clickRow(rowOf(remoteTable, "many"), 0, 2);
    ASSERT_TRUE(waitFor([&] { return rowOf(remoteTable, "f1119.txt") >= 0; }));
    const double remoteScrolled = scrollDown(remoteTable);
    ASSERT_GT(remoteScrolled, 100);
    run(&QMSSFTPWindowController::refreshRemoteAction);
    ASSERT_TRUE(waitFor([&] { return !browser->remoteLoadingOverlay || browser->remoteLoadingOverlay->isHidden(); }));
    // The condition is never true, so this runs the loop for the full 0.3 seconds and lets late
    // reloads reach the table before the offset is compared.
    foundation::RunLoop::main().runUntil([] { return false; }, 0.3);
    EXPECT_EQ(top(remoteTable), remoteScrolled) << "a refresh keeps the place";
    remoteTable.clickRow(rowOf(remoteTable, "inner"), 0, 2);
    // many has 121 entries, the 120 files and inner, while inner has just the files. The file
    // names are the same in both, so the count and the missing inner row are what tell the new
    // listing from the old.
    ASSERT_TRUE(waitFor([&] { return browser->remoteFiles.size() == 120 && rowOf(remoteTable, "inner") < 0; }));
    EXPECT_EQ(top(remoteTable), 0) << "another folder starts at the top";
}

TEST_F(SFTPBrowserPeerTest, AnUnlistableRemoteFolderShowsItsErrorAndRefreshRetries) {
    openBrowser();
    // Removed behind the browser's back, so the row is still there to be opened.
    fs::remove_all(remote.file("beta"));
    // The beep count belongs to the shared application, so failures are detected as a rise over
    // this starting value and not as a fixed number.
    const int beeps = appkit::Application::shared().beepCount();
    browser->remoteTable->clickRow(rowOf(*browser->remoteTable, "beta"), 0, 2);
    // The path bar and the history show the new folder at once.
    EXPECT_EQ(browser->remotePath, remote.file("beta"));
    EXPECT_EQ(browser->remoteHistory.back(), remote.file("beta"));
    ASSERT_TRUE(waitFor([&] { return appkit::Application::shared().beepCount() > beeps; }));
    EXPECT_EQ(browser->statusField->stringValue(), "There is no such file or folder on the server.");
    // The text comes from an error and has no localization key to go with it.
    EXPECT_EQ(browser->statusLocalizationKey, std::nullopt);
    EXPECT_EQ(browser->remoteFiles.size(), 5u);  // the previous rows stay
    // Creates beta again with a single file, so one row means that the refresh listed beta and not
    // the start folder.
    writeFile(remote.file("beta/back.txt"), "again");
    run(&QMSSFTPWindowController::refreshRemoteAction);
    ASSERT_TRUE(waitFor([&] { return browser->remoteFiles.size() == 1; }));
    EXPECT_EQ(browser->remoteFiles[0].name, "back.txt");
    // Remote history: back, then a new folder drops the forward entry.
    run(&QMSSFTPWindowController::remoteBack);
    ASSERT_TRUE(waitFor([&] { return browser->remoteFiles.size() == 5; }));
    browser->remoteTable->clickRow(rowOf(*browser->remoteTable, "Docs"), 0, 2);
    // Opening Docs replaced the entry for beta, so Forward has nowhere to go. The path changes as
    // soon as a folder is opened, which is why it is checked without waiting.
    run(&QMSSFTPWindowController::remoteForward);
    EXPECT_EQ(browser->remotePath, remote.file("Docs"));
    EXPECT_EQ(browser->remoteHistory, (std::vector<std::string>{remote.path(), remote.file("Docs")}));
    // A file row opens nothing.
    run(&QMSSFTPWindowController::remoteUp);
    ASSERT_TRUE(waitFor([&] { return browser->remoteFiles.size() == 5 && browser->remotePath == remote.path(); }));
    browser->remoteTable->clickRow(rowOf(*browser->remoteTable, "zeta.txt"), 0, 2);
    EXPECT_EQ(browser->remotePath, remote.path());
}

TEST_F(SFTPBrowserPeerTest, PermissionAnswersOfThreeOrFourOctalDigitsAreApplied) {
    openBrowser();
    const std::string file = remote.file("zeta.txt");
    struct Case {
        const char *answer;
        // The order of the cases matters. The first three are applied in turn, and the refused
        // ones after them expect 04755, the mode left by the third. "75" is too short, "7777x" too
        // long, and "0x1F", " 755" and "0649" have the right length but hold a character that is
        // not an octal digit.
        mode_t expected;
    } cases[] = {{"0755", 0755}, {"644", 0644}, {"4755", 04755}, {"75", 04755}, {"7777x", 04755}, {"0x1F", 04755},
                 {" 755", 04755}, {"0649", 04755}};
    for (const auto &c : cases) {
        selectRemote("zeta.txt");
        // Set before the action, because the dialog is answered while chmodRemote is still
        // running.
        answerText(c.answer);
        run(&QMSSFTPWindowController::chmodRemote);
        // A request after it: when it is answered, the change (if any) is on disk.
        bool done = false;
        // The callback writes to done, a local of this loop pass, so the wait below must see it
        // called before the pass ends.
        browser->client->currentDirectory([&](auto &, auto &) { done = true; });
        ASSERT_TRUE(waitFor([&] { return done; }));
        EXPECT_EQ(modeOf(file), c.expected) << c.answer;
    }
    // The question shows the current bits as three octal digits.
    std::string asked;
    scope.responder->onRequest = [&](const appkit::ModalRequest &r) -> std::optional<appkit::ModalAnswer> {
        // The typed value lives in the alert's accessory field. It is read here, before the second
        // button dismisses the question without a change.
        if (auto field = std::dynamic_pointer_cast<appkit::TextField>(r.alert->accessoryView())) asked = field->stringValue();
        return appkit::ModalAnswer{Response::AlertSecondButton, {}, {}};
    };
    ASSERT_TRUE(waitFor([&] { return browser->remoteFiles.size() == 5; }));
    selectRemote("zeta.txt");
    run(&QMSSFTPWindowController::chmodRemote);
    // The file's mode is 04755 at this point. The question leaves out the set-user-ID bit and
    // shows only the lower nine bits, 0755.
    EXPECT_EQ(asked, "755");
}

TEST_F(SFTPBrowserPeerTest, RemoteDeleteAsksFirstAndNeverDeletesRecursively) {
    openBrowser();
    selectRemote("zeta.txt");
    scope.responder->clickButton("Delete zeta.txt?", "Cancel");
    run(&QMSSFTPWindowController::deleteRemote);
    EXPECT_TRUE(fs::exists(remote.file("zeta.txt")));
    // The same question as before, now answered with the deleting button; it replaces the Cancel
    // scripted above.
    scope.responder->clickButton("Delete zeta.txt?", "Delete");
    run(&QMSSFTPWindowController::deleteRemote);
    ASSERT_TRUE(waitFor([&] { return browser->remoteFiles.size() == 4; }));
    EXPECT_FALSE(fs::exists(remote.file("zeta.txt")));
    // A folder that is not empty: the server's refusal reaches the status line.
    selectRemote("beta");
    scope.responder->clickButton("Delete beta?", "Delete");
    const int beeps = appkit::Application::shared().beepCount();
    run(&QMSSFTPWindowController::deleteRemote);
    ASSERT_TRUE(waitFor([&] { return appkit::Application::shared().beepCount() > beeps; }));
    // The folder's content must have survived too: a recursive delete would have removed b.txt
    // before the folder.
    EXPECT_TRUE(fs::exists(remote.file("beta/b.txt")));
    // The server says only "failure": the status line adds why.
    EXPECT_EQ(browser->statusField->stringValue(), "The folder is not empty.");
    // The next operation that succeeds takes the failure out of the status line.
    selectRemote("beta");
    answerText("gamma");
    run(&QMSSFTPWindowController::renameRemote);
    ASSERT_TRUE(waitFor([&] { return rowOf(*browser->remoteTable, "gamma") >= 0; }));
    // The rename of beta is the success that clears the message, so the status goes back to the
    // text of a working connection.
    EXPECT_EQ(browser->statusField->stringValue(), "Connected");
}

TEST_F(SFTPBrowserPeerTest, RemoteFoldersAndRenames) {
    openBrowser();
    answerText("made");
    run(&QMSSFTPWindowController::createRemoteFolder);
    ASSERT_TRUE(waitFor([&] { return browser->remoteFiles.size() == 6; }));
    EXPECT_TRUE(fs::is_directory(remote.file("made")));
    // A slash would reach into another folder, and "." and ".." name existing ones. No wait
    // follows, since a refused name gives nothing to wait for; the count of six after the rename
    // below covers all four.
    for (const char *refused : {"a/b", ".", "..", ""}) {
        answerText(std::string(refused));
        run(&QMSSFTPWindowController::createRemoteFolder);
    }
    selectRemote("zeta.txt");
    answerText("omega.txt");
    run(&QMSSFTPWindowController::renameRemote);
    ASSERT_TRUE(waitFor([&] { return rowOf(*browser->remoteTable, "omega.txt") >= 0; }));
    EXPECT_EQ(readFile(remote.file("omega.txt")), "zeta");
    EXPECT_EQ(browser->remoteFiles.size(), 6u);  // nothing made of the refused names
    // A rename onto a name taken is refused in words, as on the local side.
    const int beeps = appkit::Application::shared().beepCount();
    selectRemote("omega.txt");
    // The name of the folder created above, so the target exists and is of another kind than the
    // file.
    answerText("made");
    run(&QMSSFTPWindowController::renameRemote);
    ASSERT_TRUE(waitFor([&] { return appkit::Application::shared().beepCount() > beeps; }));
    EXPECT_EQ(browser->statusField->stringValue(), "An item named “made” already exists.");
    // The refused rename must leave the source in place under its old name with its content.
    EXPECT_EQ(readFile(remote.file("omega.txt")), "zeta");
}

TEST_F(SFTPBrowserPeerTest, LocalFoldersRenamesTrashAndTheChecksOfTypedNames) {
    openBrowser();
    for (const char *refused : {"x/y", ".", ".."}) {
        answerText(std::string(refused));
        run(&QMSSFTPWindowController::createLocalFolder);
    }
    // No text at all, unlike an empty answer. The count of five below covers this case and the
    // three refused names together.
    answerText(std::nullopt);
    run(&QMSSFTPWindowController::createLocalFolder);
    EXPECT_EQ(namesIn(*browser, *browser->localTable).size(), 5u);
    answerText("New");
    run(&QMSSFTPWindowController::createLocalFolder);
    EXPECT_TRUE(fs::is_directory(local + "/New"));
    // Sorted after file10.txt, the last of the five original rows at index 4.
    EXPECT_EQ(rowOf(*browser->localTable, "New"), 5);
    // A second folder of that name fails in the status line.
    const int beeps = appkit::Application::shared().beepCount();
    // No new answer is set: the earlier "New" still applies, so the same name is asked for twice.
    run(&QMSSFTPWindowController::createLocalFolder);
    EXPECT_EQ(appkit::Application::shared().beepCount(), beeps + 1);

    selectLocal("b.txt");
    // The slash makes this a path out of the folder, so b.txt has to keep its name.
    answerText("../escaped.txt");
    run(&QMSSFTPWindowController::renameLocal);
    EXPECT_TRUE(fs::exists(local + "/b.txt"));
    answerText("A.txt");  // taken: not replaced
    run(&QMSSFTPWindowController::renameLocal);
    EXPECT_EQ(readFile(local + "/A.txt"), "A");
    // One beep came from the second "New" folder, so the two refused renames added just one
    // between them.
    EXPECT_EQ(appkit::Application::shared().beepCount(), beeps + 2);
    EXPECT_EQ(browser->statusField->stringValue(), "An item named “A.txt” already exists.");
    answerText("c.txt");
    run(&QMSSFTPWindowController::renameLocal);
    EXPECT_EQ(readFile(local + "/c.txt"), "b");

    browser->localTable->selectRowIndexes({rowOf(*browser->localTable, "A.txt"), rowOf(*browser->localTable, "c.txt")});
    run(&QMSSFTPWindowController::trashLocal);
    // The workspace records what it was asked to do, and the test compares those records. Each
    // selected file makes a request of its own, in row order.
    EXPECT_EQ(sys::Workspace::fileRequestsForTesting(),
              (std::vector<sys::Workspace::FileRequest>{{"trash", {local + "/A.txt"}}, {"trash", {local + "/c.txt"}}}));
    browser->localTable->selectRowIndexes({});
    run(&QMSSFTPWindowController::revealLocal);
    // With nothing selected the action falls back to the folder being shown.
    EXPECT_EQ(sys::Workspace::fileRequestsForTesting().back(), (sys::Workspace::FileRequest{"reveal", {local}}));
    browser->localTable->clickRow(rowOf(*browser->localTable, "file9.txt"), 0, 2);
    EXPECT_EQ(sys::Workspace::fileRequestsForTesting().back(), (sys::Workspace::FileRequest{"open", {local + "/file9.txt"}}));
}

TEST_F(SFTPBrowserPeerTest, PropertiesAndCopiedPaths) {
    ::chmod(remote.file("Alpha.bin").c_str(), 0640);
    // The remote file's mode is changed before this, so the first listing already carries 640. The
    // local file is changed after its listing, and its properties must still show the new 600.
    openBrowser();
    std::vector<std::pair<std::string, std::string>> shown;
    // Notes the text of each alert and returns nullopt, which leaves the answering to the
    // responder's usual handling.
    scope.responder->onRequest = [&](const appkit::ModalRequest &r) -> std::optional<appkit::ModalAnswer> {
        shown.push_back({r.messageText, r.informativeText});
        return std::nullopt;
    };
    selectRemote("Alpha.bin");
    run(&QMSSFTPWindowController::showRemoteProperties);
    selectLocal("file10.txt");
    ::chmod((local + "/file10.txt").c_str(), 0600);
    run(&QMSSFTPWindowController::showLocalProperties);
    // The informative text has three lines: full path, size and the permission bits in octal.
    EXPECT_EQ(shown, (std::vector<std::pair<std::string, std::string>>{
                         {"Alpha.bin", remote.file("Alpha.bin") + "\n2 KB\n640"},
                         {"file10.txt", local + "/file10.txt\n2 bytes\n600"}}));
    run(&QMSSFTPWindowController::copySelectedLocalPath);
    EXPECT_EQ(appkit::Pasteboard::general()->stringForType(), local + "/file10.txt");
    browser->remoteTable->selectRowIndexes({});
    run(&QMSSFTPWindowController::copySelectedRemotePath);
    // An empty selection copies the path of the open folder, in the same way that reveal falls
    // back to it on the local side.
    EXPECT_EQ(appkit::Pasteboard::general()->stringForType(), remote.path());
}

TEST_F(SFTPBrowserPeerTest, ContextMenusFollowTheSelection) {
    openBrowser();
    auto enabled = [&](appkit::Menu &menu) {
        // Menu items are brought up to date by this call. No menu is opened on screen here, so the
        // test has to make it before reading which items are enabled.
        browser->menuNeedsUpdate(menu);
        std::vector<std::string> on;
        for (auto &item : menu.items())
            if (!item->isSeparatorItem() && item->isEnabled()) on.push_back(item->title());
        return on;
    };
    // With two rows selected, the actions that need exactly one item are off: Open, Rename,
    // Delete, Permissions and Properties.
    browser->remoteTable->selectRowIndexes({rowOf(*browser->remoteTable, "beta"), rowOf(*browser->remoteTable, "Docs")});
    EXPECT_EQ(enabled(*browser->remoteContextMenu),
              (std::vector<std::string>{"Download", "New Folder", "Copy Path", "Refresh"}));
    selectRemote("beta");
    EXPECT_EQ(enabled(*browser->remoteContextMenu),
              (std::vector<std::string>{"Open", "Download", "New Folder", "Rename", "Delete", "Permissions", "Properties",
                                        "Copy Path", "Refresh"}));
    browser->localTable->selectRowIndexes({});
    EXPECT_EQ(enabled(*browser->localContextMenu),
              (std::vector<std::string>{"New Folder", "Show in File Manager", "Copy Path", "Refresh"}));
    // A right click on an unselected row selects only it; below the rows, nothing.
    auto window = browser->window;
    // Row rectangles are used as click positions below, so the window must be shown and laid out
    // first.
    window->makeKeyAndOrderFront();
    window->contentView()->layoutSubtreeIfNeeded();
    auto &table = *browser->localTable;
    selectLocal("A.txt");
    auto click = [&](appkit::Point inTable) {
        // Converting to nullptr gives window coordinates, which is what a mouse event carries.
        auto event = appkit::Event::mouse(appkit::EventType::RightMouseDown, table.convertPointTo(inTable, nullptr), window, 1);
        return table.menuForEvent(event);
    };
    // Row 2 is Downloads, while A.txt in row 0 is the one selected, so the click has to move the
    // selection.
    EXPECT_EQ(click({20, table.rectOfRow(2).midY()}), browser->localContextMenu);
    EXPECT_EQ(table.selectedRowIndexes(), appkit::IndexSet{2});
    // Row 4 is the last of the five, so 30 points under its lower edge there is no row to hit.
    click({20, table.rectOfRow(4).maxY() + 30});
    EXPECT_TRUE(table.selectedRowIndexes().empty());
}

}  // namespace

namespace {

// Where libssh2 cannot sign with a security key, the browser says that it is the browser that
// cannot, and that the connection's forwards still run.
TEST_F(SFTPBrowserPeerTest, ASecurityKeyOnAnOldLibSSH2IsNamedAsTheBrowsersLimit) {
    // The message under test appears only where the library lacks this support, so the test is
    // skipped elsewhere.
    if (QMSLibSSH2SupportsSecurityKeys()) GTEST_SKIP() << "this libssh2 signs in with security keys";
    // The content is deliberately not a key. The expected message must therefore come from the
    // public key's type and not from reading this file.
    const std::string key = tempHome().writeFile("sk_key", "not an OpenSSH container\n", 0600);
    tempHome().writeFile("sk_key.pub", "sk-ssh-ed25519@openssh.com AAAAGnNrLXNzaC1lZDI1NTE5QG9wZW5zc2guY29t\n");
    // Set before the browser is created, since it starts connecting with the record's settings at
    // that point.
    record->setConfigForKey(ConnectionConfigKey::sshIdentityFile, key);
    browser = QMSSFTPWindowController::initWithConnection(record);
    // Waits for any error and not for the wording, so a different failure shows up as a text
    // mismatch below and not as a timeout.
    ASSERT_TRUE(waitFor([&] { return browser->statusShowsError; })) << browser->statusField->stringValue();
    EXPECT_EQ(browser->statusField->stringValue(),
              "The SFTP browser cannot sign in with a security key: the installed libssh2 is older than 1.11. The "
              "connection's forwards run through the OpenSSH client, which can.");
}

}  // namespace

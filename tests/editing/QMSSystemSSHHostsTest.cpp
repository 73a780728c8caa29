// The hosts of the user's ssh configuration in the pane: scans fill the "Local SSH Config"
// folder, keep the selection and rebuild nothing for an equal result; the folder watch rescans
// once after a burst of edits and finds a re-created ~/.ssh again; the details and the copy as a
// host preset.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "HostEditorFixture.h"
#include "platform/appkit/GridView.h"
#include "platform/foundation/Bookmark.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/system/FileEventStream.h"

namespace fs = std::filesystem;
using namespace editortest;

namespace {

class QMSSystemSSHHostsTest : public HostEditorFixture {
protected:
    void SetUp() override {
        HostEditorFixture::SetUp();
        ssh = fs::canonical(foundation::paths::home()).string() + "/.ssh";
        fs::remove_all(ssh);
        fs::create_directories(ssh);
        root->addContainerForConnectionType(ConnectionTypeHost);
        pane->reloadConnectionListPreservingSelection();
        ASSERT_TRUE(pane->systemSSHFolder);
    }
    void TearDown() override {
        editors->stopSystemSSHFileEvents();
        fs::remove_all(ssh);
        HostEditorFixture::TearDown();
    }
    void writeConfig(const std::string &text, const std::string &name = "config") {
        fs::create_directories(fs::path(ssh + "/" + name).parent_path());
        std::ofstream(ssh + "/" + name) << text;
    }
    // Requests a scan and waits until it is applied.
    void rescan() {
        editors->refreshSystemSSHHosts();
        waitForScan();
    }
    void waitForScan() {
        ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return pane->systemSSHScanCompleted; }, 20));
    }
    std::vector<std::string> folderNames(const QMSConnection::Pointer &folder) const {
        std::vector<std::string> names;
        for (const auto &child : folder->children()) names.push_back(child->name());
        return names;
    }
    QMSConnection::Pointer systemHost(const std::string &name) const {
        for (const auto &child : pane->systemSSHFolder->children()) {
            if (child->name() == name && child->type() == ConnectionTypeHost) return child;
            for (const auto &inner : child->children())
                if (inner->name() == name) return inner;
        }
        return nullptr;
    }
    std::string ssh;
};

TEST_F(QMSSystemSSHHostsTest, AScanFillsTheFolderKeepsTheSelectionAndAnEqualResultRebuildsNothing) {
    writeConfig("Host web db\n  HostName web.example.org\nInclude conf.d/*\n");
    writeConfig("Host work\n", "conf.d/work.conf");
    rescan();
    EXPECT_EQ(folderNames(pane->systemSSHFolder), (std::vector<std::string>{"work", "web", "db"}));
    EXPECT_EQ(folderNames(pane->systemSSHFolder->children()[0]), std::vector<std::string>{"work"});

    pane->selectConnection(systemHost("db"));
    const auto children = pane->systemSSHFolder->children();
    rescan();
    EXPECT_EQ(pane->systemSSHFolder->children(), children) << "an equal scan keeps the items";

    writeConfig("Host web db extra\n");
    const auto before = pane->selectedConnection;
    rescan();
    EXPECT_EQ(folderNames(pane->systemSSHFolder), (std::vector<std::string>{"web", "db", "extra"}));
    ASSERT_TRUE(pane->selectedConnection);
    EXPECT_NE(pane->selectedConnection, before);
    EXPECT_EQ(pane->selectedConnection->name(), "db");

    // A stale result is dropped: only the latest request counts.
    writeConfig("Host only\n");
    editors->refreshSystemSSHHosts();
    const auto generation = pane->systemSSHScanGeneration;
    editors->applySystemSSHScan(QMSRunSystemSSHScan(ssh, {}), generation - 1);
    EXPECT_EQ(folderNames(pane->systemSSHFolder), (std::vector<std::string>{"web", "db", "extra"}));
    waitForScan();
    EXPECT_EQ(folderNames(pane->systemSSHFolder), std::vector<std::string>{"only"});
}

TEST_F(QMSSystemSSHHostsTest, ABurstOfEditsRescansOnceAfterTheLastEvent) {
    // Hidden while the file is written and shown again, the pane watches a folder whose only
    // change is the burst below, with no rescan of an earlier event still to come.
    pane->viewDidDisappear();
    writeConfig("Host a\n");
    pane->viewDidAppear();
    ASSERT_TRUE(pane->systemSSHWatchingEnabled) << "the shown pane watches";
    waitForScan();
    auto stream = std::static_pointer_cast<sys::FileEventStream>(pane->systemSSHEventStream);
    ASSERT_TRUE(stream);
    EXPECT_EQ(pane->systemSSHWatchDirectories, std::vector<std::string>{ssh});
    EXPECT_EQ(folderNames(pane->systemSSHFolder), std::vector<std::string>{"a"});

    // Each edit is saved as editors do, by renaming a finished file into place: one event, read
    // from the kernel at once, where a plain write gives several that may be read in two batches.
    const std::string staging = fs::path(ssh).parent_path().string() + "/config.new";
    auto save = [&](const std::string &text) {
        std::ofstream(staging) << text;
        fs::rename(staging, ssh + "/config");
    };
    // The clock stands still between the steps below: the waits are on the watch's own events,
    // and every step of the clock goes well past the deadline it is meant to reach, since a
    // deadline and the sum of the clock's steps round differently.
    foundation::ManualClockScope clock(foundation::uptime(), foundation::wallTime());
    const auto scans = pane->systemSSHScanGeneration;
    const auto events = pane->systemSSHEventGeneration;
    save("Host a b\n");
    // The first event of a quiet time is delivered at once and schedules a rescan 0.4 s later.
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return pane->systemSSHEventGeneration > events; }, 20));
    const auto afterFirst = pane->systemSSHEventGeneration;
    const double firstEvent = foundation::uptime();
    clock->advance(0.1);
    save("Host a b c\n");
    // Within the stream's latency (0.2 s) the next edit's event is read and held back.
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return !stream->pendingEvents().empty(); }, 20));
    EXPECT_EQ(pane->systemSSHEventGeneration, afterFirst);
    clock->advance(0.15);
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return pane->systemSSHEventGeneration > afterFirst; }, 20));
    const double lastEvent = foundation::uptime();
    // The first event's rescan falls due and finds itself superseded by the later event's.
    clock->advance(firstEvent + 0.45 - foundation::uptime());
    ASSERT_LT(foundation::uptime(), lastEvent + 0.4);
    appkit_test::pumpOnce();
    EXPECT_EQ(pane->systemSSHScanGeneration, scans) << "the first rescan was superseded; none before 0.4 s after the last event";
    clock->advance(lastEvent + 0.45 - foundation::uptime());
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return pane->systemSSHScanGeneration == scans + 1; }, 20));
    waitForScan();
    EXPECT_EQ(folderNames(pane->systemSSHFolder), (std::vector<std::string>{"a", "b", "c"}));

    // Hidden, the pane ignores events.
    pane->viewDidDisappear();
    EXPECT_FALSE(pane->systemSSHEventStream);
    EXPECT_TRUE(pane->systemSSHWatchDirectories.empty());
}

TEST_F(QMSSystemSSHHostsTest, ADeletedAndRecreatedSSHFolderIsWatchedAgain) {
    writeConfig("Host a\n");
    rescan();
    ASSERT_EQ(pane->systemSSHWatchDirectories, std::vector<std::string>{ssh});
    const std::string home = fs::path(ssh).parent_path().string();

    fs::remove_all(ssh);
    ASSERT_TRUE(foundation::RunLoop::main().runUntil(
        [&] { return pane->systemSSHScanCompleted && pane->systemSSHWatchDirectories == std::vector<std::string>{home}; }, 20));
    EXPECT_TRUE(pane->systemSSHFolder->children().empty());

    writeConfig("Host back\n");
    ASSERT_TRUE(foundation::RunLoop::main().runUntil(
        [&] { return pane->systemSSHScanCompleted && pane->systemSSHWatchDirectories == std::vector<std::string>{ssh}; }, 20));
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return folderNames(pane->systemSSHFolder) == std::vector<std::string>{"back"}; }, 20));
}

TEST_F(QMSSystemSSHHostsTest, TheDetailsShowTheParsedValuesAndTheSource) {
    writeConfig("Host db\n  HostName db.example.org\n  Port 2200\n  User dba\n  ProxyJump gate\n"
                "  LocalForward 5432 localhost:5432\n  LocalForward 6000 localhost:6000\n");
    rescan();
    auto db = systemHost("db");
    ASSERT_TRUE(db);
    pane->showSystemSSHHostDetails(db);
    auto grid = std::dynamic_pointer_cast<appkit::GridView>(pane->detailContainer->viewWithIdentifier("systemSSHHostDetailsGrid"));
    ASSERT_TRUE(grid);
    std::vector<std::pair<std::string, std::string>> rows;
    for (int r = 0; r < grid->numberOfRows(); ++r)
        rows.emplace_back(std::dynamic_pointer_cast<appkit::TextField>(grid->cellView(r, 0))->stringValue(),
                          std::dynamic_pointer_cast<appkit::TextField>(grid->cellView(r, 1))->stringValue());
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"IP / Domain:", "db.example.org"},
        {"Port:", "2200"},
        {"User:", "dba"},
        {"Use SSH identity file", ""},
        {"Jump host", "gate"},
        {"Local Forward", "5432 localhost:5432\n6000 localhost:6000"},
        {"Source", ssh + "/config:1"},
    };
    EXPECT_EQ(rows, expected);
    EXPECT_EQ(pane->detailConnection.lock(), db);
    EXPECT_FALSE(pane->detailEditButton.lock());
}

TEST_F(QMSSystemSSHHostsTest, CopiesAsHostPresetsAreNamedLikeDuplicates) {
    std::ofstream(ssh + "/id_db") << "key";
    writeConfig("Host db\n  HostName db.example.org\n  User dba\n  Port 2200\n  IdentityFile ~/.ssh/id_db\n");
    rescan();
    auto db = systemHost("db");
    ASSERT_TRUE(db);
    auto item = appkit::MenuItem::make("Copy as Host Preset");
    item->setRepresentedObject(db);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(pane->tryToPerform("copySystemSSHHostAsPreset:", item.get()));
        EXPECT_EQ(toastText(), "Saved successfully");
        clearToast();
    }
    EXPECT_EQ(namesOfType(ConnectionTypeHost), (std::vector<std::string>{"db", "db Copy", "db Copy 2"}));
    EXPECT_EQ(storedNamesOfType(ConnectionTypeHost), (std::vector<std::string>{"db", "db Copy", "db Copy 2"}));
    auto copy = root->getContainerForConnectionType(ConnectionTypeHost)->children().front();
    auto config = copy->connectionConfig();
    EXPECT_EQ(config.string("sshServer"), "db.example.org");
    EXPECT_EQ(config.string("sshUsername"), "dba");
    EXPECT_EQ(config.string("sshIdentityFile"), ssh + "/id_db");
    EXPECT_EQ(config.integer("useCustomIdentity"), 1);
    EXPECT_FALSE(QMSIsSystemSSHItem(copy));

    makeSavingFail();
    pane->tryToPerform("copySystemSSHHostAsPreset:", item.get());
    EXPECT_EQ(toastText(), "Could not save settings.");
}

// The "Local SSH Config" folder is read-only: a host added after a click on it (with the folder
// open) goes into the hosts section, beside the folder, and stays out of it across a rescan.
TEST_F(QMSSystemSSHHostsTest, AHostAddedAfterAClickOnTheSystemFolderGoesIntoTheSection) {
    writeConfig("Host web db\n  HostName web.example.org\n");
    rescan();
    auto folder = pane->systemSSHFolder;
    auto outline = pane->outlineViewForConnection(folder);
    ASSERT_TRUE(outline);
    outline->expandItem(folder);
    const std::vector<std::string> systemHosts = folderNames(folder);
    // The user clicks the folder's row: the click selects no connection and closes the open
    // folder; a second one opens it again.
    for (int i = 0; i < 2; ++i) {
        const appkit::Rect r = outline->rectOfRow(outline->rowForItem(folder));
        appkit_test::clickAt(window, outline->convertPointTo({r.midX(), r.midY()}, nullptr));
    }
    ASSERT_TRUE(outline->isItemExpanded(folder));
    EXPECT_FALSE(pane->selectedConnection);

    ASSERT_TRUE(pane->addButton->itemMenu()->findItem("New Host...")->performAction());
    fill({"Build box", "127.0.0.1", "22", "dev"});
    button("Add")->performClick();
    auto added = root->getConnectionByName("Build box", ConnectionTypeHost);
    ASSERT_TRUE(added);
    auto section = pane->listSectionForType(ConnectionTypeHost);
    EXPECT_EQ(pane->displayParentForListItem(added), section);
    EXPECT_EQ(folderNames(folder), systemHosts);
    const int row = outline->rowForItem(added);
    ASSERT_GE(row, 0);
    EXPECT_EQ(outline->levelForRow(row), 0) << "listed beside the folder, not in it";
    EXPECT_FALSE(outline->parentForItem(added));
    // Its icon lines up under the folder's triangle, left of the folder's own hosts.
    auto iconX = [&](const QMSConnection::Pointer &item) {
        return outline->frameOfCellAtColumn(0, outline->rowForItem(item)).minX() + pane->iconLeadingInsetForItem(item, *outline);
    };
    EXPECT_LT(iconX(added), iconX(systemHost("web")));

    rescan();
    EXPECT_EQ(folderNames(pane->systemSSHFolder), systemHosts);
    EXPECT_EQ(pane->displayParentForListItem(added), section);
    EXPECT_EQ(storedNamesOfType(ConnectionTypeHost), std::vector<std::string>{"Build box"});
}

}  // namespace

namespace {

TEST_F(QMSSystemSSHHostsTest, AGrantedFolderIsBookmarkedAndRescanned) {
    auto &defaults = foundation::UserDefaults::standard();
    defaults.set("QMSSystemSSHDirectoryBookmark", foundation::Array{"not data"});
    const std::string granted = fs::path(ssh).parent_path().string() + "/granted";
    fs::create_directories(granted);
    // The panel runs as a sheet (deferred by the fixture): the chosen folder is answered here.
    std::string chosen = granted;
    std::vector<std::string> folders;
    std::vector<bool> choosesDirectories;
    scope.responder->onRequest = [&](const appkit::ModalRequest &r) -> std::optional<appkit::ModalAnswer> {
        if (auto *panel = dynamic_cast<appkit::OpenPanel *>(r.panel)) {
            folders.push_back(panel->directoryURL());
            choosesDirectories.push_back(panel->canChooseDirectories() && !panel->canChooseFiles());
            return appkit::ModalAnswer{appkit::Response::OK, {chosen}, {}};
        }
        return std::nullopt;
    };
    const auto scans = pane->systemSSHScanGeneration;
    ASSERT_TRUE(pane->tryToPerform("grantSystemSSHAccess:", nullptr));
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return pane->systemSSHScanGeneration > scans; }, 10));
    EXPECT_EQ(folders, std::vector<std::string>{ssh});
    EXPECT_EQ(choosesDirectories, std::vector<bool>{true});
    auto stored = defaults.object("QMSSystemSSHDirectoryBookmark");
    ASSERT_TRUE(stored && stored->isArray() && stored->asArray()->size() == 2);
    auto resolved = foundation::Bookmark::resolve(*stored->asArray()->at(1).asData());
    ASSERT_TRUE(resolved.ok());
    EXPECT_EQ(resolved->path, granted);
    waitForScan();

    // Cancelled, nothing is stored and nothing rescanned.
    chosen.clear();
    scope.responder->onRequest = [&](const appkit::ModalRequest &r) -> std::optional<appkit::ModalAnswer> {
        if (r.panel) return appkit::ModalAnswer{appkit::Response::Cancel, {}, {}};
        return std::nullopt;
    };
    const auto before = pane->systemSSHScanGeneration;
    pane->tryToPerform("grantSystemSSHAccess:", nullptr);
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return !window->attachedSheet(); }, 10));
    EXPECT_EQ(pane->systemSSHScanGeneration, before);
    EXPECT_EQ(defaults.object("QMSSystemSSHDirectoryBookmark")->asArray()->size(), 2u);
    defaults.set("QMSSystemSSHDirectoryBookmark", nullptr);
}

}  // namespace

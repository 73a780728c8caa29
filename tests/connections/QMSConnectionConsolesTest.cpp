// The consoles and SFTP browsers the pane opened (as the proxy service asks about them), the
// managed update timer on a manual clock, and the lock on protected console items.

#include <gtest/gtest.h>

#include "connections/QMSConnectionPaneConsoleRegistry.h"
#include "connections/QMSConnectionViewController.h"
#include "platform/appkit/Menu.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/Clock.h"
#include "support/AppKitDriver.h"
#include "support/ControllerPaneSupport.h"
#include "support/TempHome.h"
#include "ViewTestSupport.h"

using namespace appkit;
using foundation::Dictionary;

namespace {

// A console or SFTP browser: what it was told.
class Console : public Object {
public:
    // The connection the console was opened for; null for a local console.
    QMSConnection::Pointer connection;
    // Read through isEmbeddedSFTP, and so decides whether a browser is closed as a tab or as a
    // window. Plain consoles are told apart by the registry they are in, not by this flag.
    bool embedded = false;
    // How the console was closed ("window", "embedded", "sftp-tab" or "sftp-window"); empty while
    // it is open.
    std::string closedAs;
};

// Closing removes the entry from the pane's registries, as the console windows do.
class ConsolesDouble : public QMSConnectionConsoles {
public:
    // Raw: the pane also closes its consoles while it is destroyed.
    QMSConnectionViewController *pane = nullptr;
    int embeddedConsoleTabCount() const override { return 0; }
    bool embeddedConsolePaneHidden() const override { return true; }
    void consoleDuplicateRequested(const void *) override {}
    // The closing is recorded before the entry is erased, because the registry may hold the last
    // reference and the console would then be gone. Erasing happens while the pane is still
    // closing its consoles, so the pane cannot rely on iterators into the live container.
    void closeConsoleWindow(Object &console) override {
        close(console, "window");
        std::erase_if(pane->consoleWindows, [&](auto &c) { return c.get() == &console; });
    }
    // The map is keyed by a string, but the caller has just the console, so the entry is found by
    // the address of its value.
    void closeEmbeddedConsole(Object &console) override {
        close(console, "embedded");
        std::erase_if(pane->embeddedConsolesByUUID, [&](auto &e) { return e.second.get() == &console; });
    }
    // The cast is unchecked, here and in the methods below: whatever a test puts into the pane's
    // registries has to be a Console.
    QMSConnection::Pointer sftpConnection(const Object &browser) const override { return static_cast<const Console &>(browser).connection; }
    bool isEmbeddedSFTP(const Object &browser) const override { return static_cast<const Console &>(browser).embedded; }
    // The pane drops an embedded browser's entries itself.
    void closeSFTPEmbedded(Object &browser) override { close(browser, "sftp-tab"); }
    void closeSFTPWindow(Object &browser) override { closeSFTP(browser, "sftp-window"); }

private:
    void close(Object &console, const char *how) { static_cast<Console &>(console).closedAs = how; }
    // Removes every entry that holds this browser, whatever its key. The tab route above skips
    // this step, so an emptied sftpWindows shows that the pane did its own part.
    void closeSFTP(Object &browser, const char *how) {
        close(browser, how);
        std::erase_if(pane->sftpWindows, [&](auto &e) { return e.second.get() == &browser; });
    }
};

// The editing interface as the update check uses it: an editor may be open; saves are recorded
// and replace the record in the tree.
class EditingDouble : public QMSNoConnectionEditing {
public:
    bool editorOpen = false;
    int resets = 0;
    std::vector<std::pair<std::string, Dictionary>> saves;
    bool isDetailEditorActive() const override { return editorOpen; }
    void resetConnectionWindowControllers() override { ++resets; }
    // A response other than 1 gives null and records nothing. For 1 the result is a new record
    // under the old name, so the pane receives two distinct objects with equal names, and
    // managedConfigurationDidUpdate notes them as "m<-m".
    QMSConnection::Pointer finishAddEditConnection(int response, ConnectionType type, const std::string &oldName,
                                                   const Dictionary &config) override {
        if (response != 1) return nullptr;
        saves.emplace_back(oldName, config);
        return viewtest::connection(oldName, type, config);
    }
};

class LockDouble : public QMSDefaultAppLock {
public:
    LockDouble() : QMSDefaultAppLock({}) {}
    bool master = true;
    // Holds record pointers, so a copy of a record with the same UUID does not count as unlocked.
    std::set<QMSConnection::Pointer> unlocked;
    // The store's answer; the lock's cached flag stays off, as it is before its change notice.
    bool masterPasswordConfigured() const override { return false; }
    // Differs from the cached flag above on purpose of the tests: items are expected to show a
    // lock while that flag is false, so the pane has to ask this method.
    bool hasMasterPassword() const override { return master; }
    bool isConsoleOrSFTPUnlockedForConnection(const QMSConnection::Pointer &c) const override { return unlocked.contains(c); }
    // Records each prompt; the test answers through its completion.
    void authorizeConsoleOrSFTPForConnection(const QMSConnection::Pointer &c, const std::shared_ptr<appkit::Window> &window,
                                             const std::string &reason, ProtectedActionCompletion completion) override {
        // The completion is kept and not called, so a request stays undecided until the test
        // answers it.
        prompts.push_back({c, window, reason, std::move(completion)});
    }
    struct Prompt {
        QMSConnection::Pointer connection;
        std::shared_ptr<appkit::Window> window;
        std::string reason;
        ProtectedActionCompletion completion;
    };
    std::vector<Prompt> prompts;
};

// The managed check answers through the completions the test holds.
class Pane : public QMSConnectionViewController {
public:
    // One entry for each check the pane has started, so the size counts the rounds. A test answers
    // with a configuration for one record, or with nullopt to end the round.
    std::vector<ManagedUpdateCompletion> checks;
    std::vector<std::string> updated;
    std::shared_ptr<LockDouble> lock = std::make_shared<LockDouble>();
    void checkManagedConnectionsForUpdates(ManagedUpdateCompletion completion) override { checks.push_back(std::move(completion)); }
    void managedConfigurationDidUpdate(const QMSConnection::Pointer &record, const QMSConnection::Pointer &old) override {
        updated.push_back(record->name() + "<-" + old->name());
    }
    std::shared_ptr<QMSAppLockInterface> appLock() const override { return lock; }
    const void *proxyServiceObject() const override { return this; }
};

class ConsolesTest : public ::testing::Test {
protected:
    // Gives the pane its collaborators and its tree before asking for the view, so that the set-up
    // finds them in place. Settings that matter to the set-up, such as the update interval, have
    // to be in the owner's config before this call. It may be called again in one test to start
    // over with a new pane.
    void load(std::vector<QMSConnection::Pointer> sections) {
        root = QMSConnections::init();
        for (auto &s : sections) s->setParent(root);
        root->setChildren(sections);
        pane = QMSConnectionViewController::make<Pane>();
        pane->editing = editing;
        // The pointer is raw, so it has to be renewed on every load; otherwise the double would
        // edit the registries of a pane that no longer exists.
        consoles->pane = pane.get();
        pane->consoles = consoles;
        pane->setPrefsController(owner);
        pane->setPrefsWindow(window);
        pane->setRootContents(root);
        pane->view();
    }
    std::shared_ptr<Console> console(const QMSConnection::Pointer &source) {
        auto c = std::make_shared<Console>();
        c->connection = source;
        return c;
    }
    // Lets the main loop run what is due on the manual clock.
    void advance(double seconds) {
        (*clock).advance(seconds);
        // Moving the clock fires nothing by itself; the timers run in this loop. The predicate
        // stays false, so the loop runs for its full time limit and handles everything that is
        // due, not just the first item.
        foundation::RunLoop::main().runUntil([] { return false; }, 0.05);
    }

    // Members are destroyed in reverse order, so the fixture lets go of the pane first, while the
    // consoles double, the window, the clock and the temporary home still exist. The pane closes
    // its remaining consoles at that point and needs the double.
    testsupport::TempHome home;
    appkit_test::AppKitScope scope;
    foundation::ManualClockScope clock;
    std::shared_ptr<viewtest::ConfigOwner> owner = std::make_shared<viewtest::ConfigOwner>();
    std::shared_ptr<Window> window = Window::make({0, 0, 900, 600});
    std::shared_ptr<EditingDouble> editing = std::make_shared<EditingDouble>();
    std::shared_ptr<ConsolesDouble> consoles = std::make_shared<ConsolesDouble>();
    QMSConnections::Pointer root;
    std::shared_ptr<Pane> pane;
};

// Two routes lead to a yes: the open console belongs to the record itself, or to one with the same
// hostProfileUUID. Here a and b both name P, the UUID of preset, while lone names no preset and
// stands for the records that must stay unaffected.
TEST_F(ConsolesTest, ConsolesCountForConnectionsSharingTheirHostPreset) {
    auto preset = viewtest::connection("preset", ConnectionTypeHost, {{"UUID", "P"}});
    auto a = viewtest::connection("a", ConnectionTypeLocalForward, {{"UUID", "A"}, {"hostProfileUUID", "P"}});
    auto b = viewtest::connection("b", ConnectionTypeLocalForward, {{"UUID", "B"}, {"hostProfileUUID", "P"}});
    auto lone = viewtest::connection("lone", ConnectionTypeRemoteForward, {{"UUID", "L"}});
    load({viewtest::section("Hosts", 10, {preset}), viewtest::section("Local", 1, {a, b}), viewtest::section("Remote", 2, {lone})});
    EXPECT_FALSE(pane->hasOpenConsoleOrSFTPForConnection(nullptr));
    EXPECT_FALSE(pane->hasOpenConsoleOrSFTPForConnection(a));

    // The local console (no source connection) never counts.
    auto local = console(nullptr);
    pane->consoleWindows.insert(local);
    EXPECT_FALSE(pane->hasOpenConsoleOrSFTPForConnection(a));
    EXPECT_FALSE(pane->hasOpenConsoleOrSFTPForConnection(preset));

    // A console of a counts for its sibling on the preset, not for the preset itself.
    auto ofA = console(a);
    // A console needs two steps: the registry entry, and its source connection told to the pane
    // separately. An SFTP browser needs just the entry, because the pane can ask the consoles
    // interface for its connection.
    pane->embeddedConsolesByUUID["k"] = ofA;
    pane->setConsoleSourceConnection(ofA, a);
    EXPECT_TRUE(pane->hasOpenConsoleOrSFTPForConnection(a));
    EXPECT_TRUE(pane->hasOpenConsoleOrSFTPForConnection(b));
    EXPECT_FALSE(pane->hasOpenConsoleOrSFTPForConnection(preset));
    EXPECT_FALSE(pane->hasOpenConsoleOrSFTPForConnection(lone));
    // The map is a second owner of the console, so it is cleared as well; with either reference
    // left, the console and its source entry would live on.
    pane->embeddedConsolesByUUID.clear();
    ofA.reset();  // the weak key goes with the console
    EXPECT_FALSE(pane->hasOpenConsoleOrSFTPForConnection(b));

    // An SFTP browser on the preset counts for every connection using it.
    pane->sftpWindows["P"] = console(preset);
    EXPECT_TRUE(pane->hasOpenConsoleOrSFTPForConnection(a));
    EXPECT_TRUE(pane->hasOpenConsoleOrSFTPForConnection(b));
    EXPECT_TRUE(pane->hasOpenConsoleOrSFTPForConnection(preset));
    EXPECT_FALSE(pane->hasOpenConsoleOrSFTPForConnection(lone));
    // A record with the same UUID (a replaced copy) counts too.
    pane->sftpWindows.clear();
    // A different object from lone with the same UUID "L", so the match has to be made by UUID and
    // not by pointer.
    pane->sftpWindows["L"] = console(viewtest::connection("lone copy", ConnectionTypeRemoteForward, {{"UUID", "L"}}));
    EXPECT_TRUE(pane->hasOpenConsoleOrSFTPForConnection(lone));

    // The installed registry asks the pane its provider finds at each question (the main
    // window's, while it exists).
    std::weak_ptr<QMSConnectionViewController> weakPane = pane;
    // The provider holds the pane weakly. A strong capture would keep the pane alive past the
    // reset at the end, and the last question would still be answered with yes.
    QMSConnectionPaneConsoleRegistry registry([weakPane] { return weakPane.lock(); });
    EXPECT_TRUE(registry.hasOpenConsoleOrSFTPForConnection(lone));
    std::shared_ptr<QMSConnectionViewController> shown;
    // Captures shown by reference, so the registry sees each later assignment: null gives no, the
    // pane gives yes.
    QMSConnectionPaneConsoleRegistry provided([&] { return shown; });
    EXPECT_FALSE(provided.hasOpenConsoleOrSFTPForConnection(lone));
    shown = pane;
    EXPECT_TRUE(provided.hasOpenConsoleOrSFTPForConnection(lone));
    // Has to go before the pane is reset, since shown is another owner and would keep the pane
    // alive for the last question.
    shown.reset();
    pane.reset();
    EXPECT_FALSE(registry.hasOpenConsoleOrSFTPForConnection(lone));
}

TEST_F(ConsolesTest, ClosingAllClosesEveryKindWhileEntriesVanish) {
    load({});
    // The test keeps its own references, so closedAs can still be read after the registries have
    // dropped their entries.
    auto window1 = console(nullptr), window2 = console(nullptr), embedded = console(nullptr);
    auto tab = console(nullptr), browser = console(nullptr);
    tab->embedded = true;
    pane->consoleWindows = {window1, window2};
    pane->embeddedConsolesByUUID = {{"e", embedded}};
    pane->sftpWindows = {{"t", tab}, {"w", browser}};
    // Three of the four close routes erase entries during this call, and the tab route leaves its
    // entry to the pane. The checks below therefore cover both that nothing is skipped while the
    // containers shrink and that the pane removes the tab itself.
    pane->closeAllConsoleWindows();
    EXPECT_EQ(window1->closedAs, "window");
    EXPECT_EQ(window2->closedAs, "window");
    EXPECT_EQ(embedded->closedAs, "embedded");
    EXPECT_EQ(tab->closedAs, "sftp-tab");
    EXPECT_EQ(browser->closedAs, "sftp-window");
    EXPECT_TRUE(pane->consoleWindows.empty());
    EXPECT_TRUE(pane->embeddedConsolesByUUID.empty());
    EXPECT_TRUE(pane->sftpWindows.empty());

    // The teardown closes them too.
    auto late = console(nullptr);
    pane->consoleWindows.insert(late);
    pane->teardown();
    EXPECT_EQ(late->closedAs, "window");
}

TEST_F(ConsolesTest, ResetRemakesTheEditorControllers) {
    load({});
    // Set by hand to stand for a pending reload; the reset has to clear it as well as call the
    // editing interface once.
    pane->editorControllersNeedReload = true;
    pane->resetConnectionWindowControllers();
    EXPECT_EQ(editing->resets, 1);
    EXPECT_FALSE(pane->editorControllersNeedReload);
}

class UpdateTimerTest : public ConsolesTest {
protected:
    // The interval is written before load, because the timer is armed during the set-up and takes
    // its length from the config.
    void loadManaged(double interval = 60) {
        owner->config->setConfigForKey("managedConnectionUpdateInterval", interval);
        managed = viewtest::connection("m", ConnectionTypeManagedSOCKSProxy, {{"UUID", "M"}, {"managedConnection", true}});
        load({viewtest::section("Managed", 9, {managed})});
    }
    QMSConnection::Pointer managed;
};

TEST_F(UpdateTimerTest, SetUpArmsTheTimerForManagedConnectionsThatFiresAtTheInterval) {
    loadManaged(60);
    ASSERT_TRUE(pane->updateTimer);
    EXPECT_EQ(pane->updateInterval, 60);
    // The boundary is exact: nothing at 59 seconds, and one check when the clock reaches 60.
    advance(59);
    EXPECT_TRUE(pane->checks.empty());
    advance(1);
    EXPECT_EQ(pane->checks.size(), 1u);

    // Without managed connections the set-up arms nothing.
    load({viewtest::section("Local", 1, {viewtest::connection("a", ConnectionTypeLocalForward)})});
    EXPECT_FALSE(pane->updateTimer);
}

TEST_F(UpdateTimerTest, AnEditorOrASheetPostponesTheCheckByOneInterval) {
    loadManaged(60);
    editing->editorOpen = true;
    // Firings at 60 and 120 seconds find the editor open, and the one at 180 finds the sheet. Each
    // starts no check but arms the timer again, so the first check comes at 240, one interval
    // after the last postponement.
    advance(60);
    advance(60);
    EXPECT_TRUE(pane->checks.empty());
    editing->editorOpen = false;
    ASSERT_TRUE(window->attachSheet(Window::make({0, 0, 200, 100}), {}));
    advance(60);
    EXPECT_TRUE(pane->checks.empty());
    window->endSheet(window->attachedSheet());
    advance(60);
    EXPECT_EQ(pane->checks.size(), 1u);
}

TEST_F(UpdateTimerTest, TheChainEndsWithoutManagedConnectionsAndRestartsWhenOneIsAdded) {
    loadManaged(60);
    advance(60);
    ASSERT_EQ(pane->checks.size(), 1u);
    // Without this answer the round stays open. The assertion that follows needs a pending timer,
    // because the next step is about a firing that finds no managed records.
    pane->checks[0](std::nullopt);  // the round is over
    ASSERT_TRUE(pane->updateTimer);
    // The last managed connection is deleted: the next firing ends the chain.
    root->setChildren({});
    advance(60);
    EXPECT_EQ(pane->checks.size(), 1u);
    EXPECT_FALSE(pane->updateTimer);
    // Ten intervals with no further check, so the chain has really ended and is not just
    // postponed.
    advance(600);
    EXPECT_EQ(pane->checks.size(), 1u);
    // Adding one arms it again (as the add path does).
    auto section = viewtest::section("Managed", 9, {managed});
    section->setParent(root);
    // The parent link and the child list are both set before the timer is armed, so that the pane
    // finds the managed record in its tree again.
    root->setChildren({section});
    pane->armUpdateTimer();
    advance(60);
    EXPECT_EQ(pane->checks.size(), 2u);
}

TEST_F(UpdateTimerTest, UpdatesReplaceTheirRecordsAndLeaveOnePendingTimer) {
    loadManaged(60);
    advance(60);
    ASSERT_EQ(pane->checks.size(), 1u);
    // A copy, so it stays callable even if a new round adds to checks and the vector moves its
    // elements.
    auto done = pane->checks[0];
    // One round may deliver several configurations, each saved on its own, even for the same
    // record. The closing nullopt saves nothing, hence two saves from three calls.
    done(Dictionary{{"UUID", "M"}, {"remoteHost", "new.example"}});
    done(Dictionary{{"UUID", "M"}, {"remoteHost", "newer.example"}});
    done(std::nullopt);
    ASSERT_EQ(editing->saves.size(), 2u);
    EXPECT_EQ(editing->saves[0].first, "m");
    // The answer carried no managedConnection key, so the pane has to supply it before saving;
    // without it the saved record would lose its managed mark.
    EXPECT_TRUE(editing->saves[0].second.boolean("managedConnection"));
    EXPECT_EQ(pane->updated, (std::vector<std::string>{"m<-m", "m<-m"}));
    // Three arms, one timer: the next round comes one interval later, once.
    advance(60);
    // One check from the first round and one from the next make 2. Had each of the three answers
    // left its own timer, the count would be 4.
    EXPECT_EQ(pane->checks.size(), 2u);
}

TEST_F(UpdateTimerTest, UpdatesForRemovedOrUnnamedRecordsAreDropped) {
    loadManaged(60);
    advance(60);
    ASSERT_EQ(pane->checks.size(), 1u);
    // The user deleted the record while the check ran: saving would add it back.
    pane->checks[0](Dictionary{{"UUID", "GONE"}, {"remoteHost", "x"}});
    // An answer without a UUID cannot be matched to a record, so it is dropped just like one for
    // an unknown UUID.
    pane->checks[0](Dictionary{{"remoteHost", "x"}});
    // A UUID of the wrong type, here the number 7, is treated as missing and not turned into text.
    pane->checks[0](Dictionary{{"UUID", 7}, {"remoteHost", "x"}});
    EXPECT_TRUE(editing->saves.empty());
    EXPECT_TRUE(pane->updated.empty());
    // The chain goes on.
    advance(60);
    // No nullopt was sent in this test, so the next round also shows that dropped answers do not
    // stall the chain.
    EXPECT_EQ(pane->checks.size(), 2u);
}

TEST_F(UpdateTimerTest, TheTimerWaitsWhileAMenuTracks) {
    loadManaged(60);
    (*clock).advance(60);
    // The timer is already due, but the loop runs in the mode used while a menu tracks, and the
    // timer is not served there. The 0.2 seconds give it a chance to fire wrongly.
    foundation::RunLoop::main().runInMode(foundation::RunLoopMode::EventTracking, [] { return false; }, 0.2);
    EXPECT_TRUE(pane->checks.empty());
    // Back in the ordinary mode the overdue timer fires, and just once. The loop stops as soon as
    // the check arrives; the 5 seconds are a limit, not a wait.
    foundation::RunLoop::main().runUntil([&] { return !pane->checks.empty(); }, 5);
    EXPECT_EQ(pane->checks.size(), 1u);
}

TEST_F(ConsolesTest, ConsolesOfProtectedConnectionsOpenOnlyAfterTheIdentityPrompt) {
    auto a = viewtest::connection("a", ConnectionTypeLocalForward, {{"UUID", "A"}});
    load({viewtest::section("Local", 1, {a})});
    // Hides the fixture's window of the same name. The pane was loaded with that other one, so the
    // comparison below shows that the prompt uses the window set last.
    auto window = appkit::Window::make({0, 0, 400, 300});
    pane->setPrefsWindow(window);
    std::vector<bool> answers;
    // The callback writes to answers by reference, also when a held prompt is completed later, so
    // answers has to outlive the stored completions.
    auto ask = [&] { pane->authorizeConsoleOrSFTPForConnection(a, "To open a's console", [&](bool ok) { answers.push_back(ok); }); };

    // Not protected, or unlocked already: at once, no prompt.
    owner->config->setConfigForKey("securityRequireConsoleAuthentication", false);
    // The record is not unlocked at this point, so the setting being off is enough to allow the
    // console. The second request turns the setting on and passes because of the unlocked record
    // instead.
    ask();
    owner->config->setConfigForKey("securityRequireConsoleAuthentication", true);
    pane->lock->unlocked.insert(a);
    ask();
    EXPECT_EQ(answers, (std::vector<bool>{true, true}));
    EXPECT_TRUE(pane->lock->prompts.empty());

    // Protected: the lock's prompt over the pane's window decides.
    pane->lock->unlocked.clear();
    ask();
    ASSERT_EQ(pane->lock->prompts.size(), 1u);
    EXPECT_EQ(pane->lock->prompts[0].connection, a);
    EXPECT_EQ(pane->lock->prompts[0].window, window);
    EXPECT_EQ(pane->lock->prompts[0].reason, "To open a's console");
    // Still the two earlier answers: the callback waits for the prompt, and the refusal below then
    // arrives as the third, false.
    EXPECT_EQ(answers.size(), 2u);
    pane->lock->prompts[0].completion(false);
    EXPECT_EQ(answers, (std::vector<bool>{true, true, false}));
}

TEST_F(ConsolesTest, ProtectedItemsShowTheirLockState) {
    auto a = viewtest::connection("a", ConnectionTypeLocalForward, {{"UUID", "A"}});
    load({viewtest::section("Local", 1, {a})});
    // Makes a new item on every call, so each expectation sees the decoration for the current
    // setting and lock state and nothing left from the call before.
    auto decorated = [&] {
        auto item = MenuItem::make("Open Console");
        pane->decorateProtectedMenuItem(*item, a);
        return item;
    };
    // Untouched without the setting or without a master password.
    owner->config->setConfigForKey("securityRequireConsoleAuthentication", false);
    EXPECT_FALSE(decorated()->attributedTitle());
    EXPECT_FALSE(pane->requiresProtectedConsoleAuthenticationForConnection(a));
    owner->config->setConfigForKey("securityRequireConsoleAuthentication", true);
    // The setting is on now, so the missing master password alone keeps the item plain and the
    // authentication off.
    pane->lock->master = false;
    EXPECT_FALSE(decorated()->attributedTitle());
    EXPECT_FALSE(pane->requiresProtectedConsoleAuthenticationForConnection(a));

    pane->lock->master = true;
    EXPECT_TRUE(pane->requiresProtectedConsoleAuthenticationForConnection(a));
    auto locked = decorated();
    ASSERT_TRUE(locked->attributedTitle());
    // The title is kept, followed by two spaces and the one character that stands for the attached
    // image.
    EXPECT_EQ(locked->attributedTitle()->string(), std::string("Open Console  ") + AttributedString::kAttachmentCharacter);
    auto attachments = locked->attributedTitle()->attachments();
    ASSERT_EQ(attachments.size(), 1u);
    // The icon is 18 points high and starts 3 below the baseline, so it reaches from -3 to 15.
    EXPECT_EQ(attachments[0]->bounds, (Rect{0, -3, 18, 18}));
    ASSERT_TRUE(attachments[0]->image);
    EXPECT_EQ(attachments[0]->image->symbolName(), "lock");

    // Unlocking ends the need for a prompt but not the decoration: the item keeps an attachment,
    // with the open lock in place of the closed one.
    pane->lock->unlocked.insert(a);
    EXPECT_FALSE(pane->requiresProtectedConsoleAuthenticationForConnection(a));
    auto open = decorated();
    ASSERT_TRUE(open->attributedTitle());
    ASSERT_TRUE(open->attributedTitle()->attachments()[0]->image);
    EXPECT_EQ(open->attributedTitle()->attachments()[0]->image->symbolName(), "lock.open");
}

TEST_F(ConsolesTest, ContextMenusBelongToForwardsProxiesAndHostPresets) {
    load({});
    // The managed proxy is refused although the ordinary SOCKS proxy is accepted, so the answer
    // depends on the exact type. The type is streamed into the failure message because every case
    // uses the same record name.
    for (auto [type, supported] : {std::pair{ConnectionTypeLocalForward, true}, {ConnectionTypeRemoteForward, true},
                                   {ConnectionTypeSOCKSProxy, true}, {ConnectionTypeHost, true}, {ConnectionTypeManagedSOCKSProxy, false},
                                   {ConnectionTypeContainer, false}})
        EXPECT_EQ(pane->supportsConnectionContextMenu(viewtest::connection("x", type)), supported) << type;
    EXPECT_FALSE(pane->supportsConnectionContextMenu(nullptr));
}

}  // namespace

// Uses the plain controller, since the Pane double above replaces the very method under test. The
// root has no children, so there is no record to ask about.
TEST(ManagedUpdateRoundTest, ThePlainPaneAsksTheConnectionsRootAndARoundWithoutManagedRecordsEndsAtOnce) {
    appkit_test::AppKitScope scope;
    auto root = QMSConnections::init();
    auto pane = QMSConnectionViewController::make();
    pane->setRootContents(root);
    std::vector<std::optional<foundation::Dictionary>> answers;
    pane->checkManagedConnectionsForUpdates([&](const std::optional<foundation::Dictionary> &config) { answers.push_back(config); });
    // The main loop is not run after the request, so the single answer has to arrive before the
    // call returns.
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_FALSE(answers[0]) << "the round ended with no configuration";
}

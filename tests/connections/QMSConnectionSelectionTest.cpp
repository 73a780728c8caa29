// The pane's selection and status following: one coalesced row refresh per burst of status
// changes (manual clock), the pending primary action, error toasts, selecting an item from code
// and clicks in a section list.

#include <gtest/gtest.h>

#include "connections/QMSConnectionViewController.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/UserDefaults.h"
#include "shell/QMSToast.h"
#include "support/AppKitDriver.h"
#include "support/TempHome.h"
#include "ViewTestSupport.h"

using namespace appkit;
using foundation::Array;
using foundation::Dictionary;
using foundation::Value;

namespace {

// The pane with the detail pane, the action menu and the host test recorded.
class StatusPane : public QMSConnectionViewController {
public:
    // The tests read refreshes as the number of row refreshes, counted through the update of the
    // primary action that each refresh makes.
    int refreshes = 0, hostTestStops = 0;
    // Runs inside the refresh, after the count went up, so a test can make a change arrive at that
    // very moment.
    std::function<void()> onRefresh;
    // Both lists keep the order of the calls and also take null, which is how a cleared selection
    // shows up in them.
    std::vector<QMSConnection::Pointer> detailsShown, menus;
    void updatePrimaryActionForConnection(const QMSConnection::Pointer &) override {
        ++refreshes;
        if (onRefresh) onRefresh();
    }
    void showConnectionDetails(const QMSConnection::Pointer &item) override { detailsShown.push_back(item); }
    void setMenuforConnection(const QMSConnection::Pointer &item) override { menus.push_back(item); }
    void stopHostTest() override { ++hostTestStops; }
    const void *proxyServiceObject() const override { return this; }
};

// Without a UUID the configuration stays empty, so the connection has no identity that could be
// stored.
QMSConnection::Pointer record(const std::string &name, ConnectionType type, std::optional<std::string> uuid = std::nullopt) {
    return viewtest::connection(name, type, uuid ? Dictionary{{"UUID", *uuid}} : Dictionary{});
}

using viewtest::section;

// Keeps building the connections apart from loading the pane, so that a test can change a status
// or replace the clock before the pane sees anything.
class SelectionTest : public ::testing::Test {
protected:
    // Touches neither the pane nor the window. One test relies on that and calls it a second time
    // to get a new root while the pane stays.
    void SetUp() override {
        a = record("a", ConnectionTypeLocalForward, "A");
        b = record("b", ConnectionTypeLocalForward, "B");
        c = record("c", ConnectionTypeLocalForward, "C");
        r = record("r", ConnectionTypeRemoteForward, "R");
        h = record("h", ConnectionTypeHost, "H");
        root = QMSConnections::init();
        // Local forwards a, folder F {b}, c; remote forward r; host h.
        Array layout{Dictionary{{"kind", "connection"}, {"id", "A"}},
                     Dictionary{{"kind", "folder"}, {"id", "F"}, {"name", "F"}, {"children", Array{"B"}}}};
        // c belongs to the section but is not named in its layout; the tests count on finding it
        // after the folder.
        std::vector<QMSConnection::Pointer> sections{section("Local", 1, {a, b, c}, layout), section("Remote", 2, {r}),
                                                     section("Hosts", 10, {h})};
        for (auto &s : sections) s->setParent(root);
        root->setChildren(sections);
    }
    // The window has to be on screen, because error toasts are not shown for a hidden pane.
    void load() {
        pane = QMSConnectionViewController::make<StatusPane>();
        pane->setRootContents(root);
        window = Window::make({0, 0, 900, 600});
        pane->setPrefsWindow(window);
        window->setContentView(pane->view());
        window->makeKeyAndOrderFront();
        pane->view()->layoutSubtreeIfNeeded();
    }
    // The key is the section's type: 1 for local forwards, 2 for remote forwards, 10 for hosts.
    std::shared_ptr<OutlineView> list(long type) { return pane->groupOutlineViews->at(type); }
    // A closed section keeps its list and just hides the scroll view around it.
    bool open(long type) { return !pane->groupScrollViews.at(type)->isHidden(); }
    // The text of a toast shown since the last call ("" when none).
    std::string takeToast() {
        auto toast = QMSCurrentToast(*window->contentView());
        // Compares the toast object and not its text. One that is still up from before counts as
        // none, while a new one with the same words is reported.
        if (!toast || toast == lastToast) return {};
        lastToast = toast;
        return toast->accessibilityLabel();
    }
    // Replaces the whole status word without telling the root, so the pane hears nothing until
    // setStatusUpdated() is called.
    static void setWord(const QMSConnection::Pointer &item, ConnectionStatus status) { item->connectionStatus()->setCurrentStatus(status); }
    // Status and message must both be in place before the root is notified, because the errors are
    // looked at during that notification.
    void fail(const QMSConnection::Pointer &item, const std::string &message) {
        setWord(item, ConnectionStatusError);
        item->setStatusForKey(ConnectionStatusKey::message, message);
        root->setStatusUpdated(true);
    }
    // Clicks at a point of a list row (the row's middle when x is not given).
    void clickRow(OutlineView &outline, int row, std::optional<double> x = std::nullopt) {
        Rect r = outline.rectOfRow(row);
        // Converting to a null view gives window coordinates, which is what the simulated click
        // takes.
        Point p = outline.convertPointTo({x ? *x : r.midX(), r.midY()}, nullptr);
        appkit_test::clickAt(window, p);
    }

    testsupport::TempHome home;
    appkit_test::AppKitScope scope;
    QMSConnection::Pointer a, b, c, r, h;
    QMSConnections::Pointer root;
    std::shared_ptr<StatusPane> pane;
    std::shared_ptr<Window> window;
    // Holding on to the last toast keeps its address from being reused, so comparing pointers in
    // takeToast() stays reliable.
    std::shared_ptr<View> lastToast;
};

// --- Coalesced refresh

TEST_F(SelectionTest, ABurstOfStatusChangesRefreshesTheRowsOnce50msAfterItsFirstChange) {
    // Replaced before loading, so that the pane's timers run on the manual clock from the start.
    foundation::ManualClockScope clock;
    load();
    const int before = pane->refreshes;
    // Ten changes 4 ms apart take 40 ms. With the 9 ms after the loop this makes 49 ms since the
    // first change, and the 2 ms after that cross the limit at 50. A delay restarted by each
    // change would not be due yet.
    for (int i = 0; i < 10; ++i) {
        root->setStatusUpdated(true);
        clock->advance(0.004);
        appkit_test::pumpOnce();
    }
    clock->advance(0.009);
    appkit_test::pumpOnce();
    EXPECT_EQ(pane->refreshes, before) << "49 ms after the first change";
    clock->advance(0.002);
    appkit_test::pumpOnce();
    EXPECT_EQ(pane->refreshes, before + 1);
    EXPECT_FALSE(pane->statusRefreshScheduled);
    // A long wait shows that the other nine changes left no refresh of their own behind.
    clock->advance(1);
    appkit_test::pumpOnce();
    EXPECT_EQ(pane->refreshes, before + 1);

    // A change that arrives while the refresh runs queues the next refresh.
    pane->onRefresh = [&] {
        pane->onRefresh = nullptr;
        root->setStatusUpdated(true);
    };
    root->setStatusUpdated(true);
    clock->advance(0.05);
    appkit_test::pumpOnce();
    EXPECT_EQ(pane->refreshes, before + 2);
    // The flag must already be down when the refresh runs. If it were cleared afterwards, this
    // change would be lost.
    EXPECT_TRUE(pane->statusRefreshScheduled);
    clock->advance(0.05);
    appkit_test::pumpOnce();
    EXPECT_EQ(pane->refreshes, before + 3);
}

// Runs each status against a pending connect and a pending disconnect. A connect is let go once
// the state shows progress or failure, a disconnect once the connection is no longer up or on its
// way. An unknown host key keeps the connect pending, and a sync failure flag changes nothing.
TEST_F(SelectionTest, ARefreshReleasesThePendingActionOnceTheConnectionReacted) {
    load();
    struct Case {
        ConnectionStatus status;
        bool connectReleased, disconnectReleased;
    } cases[] = {
        {ConnectionStatusIdle, false, true},       {ConnectionStatusConnecting, true, false},
        {ConnectionStatusConnected, true, false},  {ConnectionStatusError, true, true},
        {ConnectionStatusAuthFailed, true, true},  {ConnectionStatusUnknownHostKey, false, true},
        {ConnectionStatusConnected | ConnectionStatusSyncFailure, true, false},
    };
    for (auto &k : cases) {
        for (bool disconnect : {false, true}) {
            setWord(a, k.status);
            pane->pendingPrimaryActionConnection = a;
            pane->pendingPrimaryActionDisconnect = disconnect;
            // Calls the refresh directly, so no timer is involved and the result can be read at
            // once.
            pane->refreshConnectionStatusesAfterCoalescing();
            // The pending connection is held weakly. The fixture keeps a alive, so an expired
            // reference here can only mean that the pane let go of it.
            bool released = pane->pendingPrimaryActionConnection.expired();
            EXPECT_EQ(released, disconnect ? k.disconnectReleased : k.connectReleased) << k.status << (disconnect ? " disconnect" : " connect");
        }
    }
}

TEST_F(SelectionTest, ARowRefreshReloadsConnectionRowsAndSelectsTheLostSelectionAgain) {
    load();
    pane->selectConnection(a);
    auto outline = list(1);
    // Takes away the list's highlight, so the refresh has to bring it back from the connection the
    // pane has selected.
    outline->deselectAll();
    pane->refreshVisibleConnectionStatuses();
    EXPECT_EQ(outline->selectedRow(), outline->rowForItem(a));
}

// --- Error toasts

TEST_F(SelectionTest, ErrorsToastOncePerNewErrorAndNeverWhileHiddenOrBeforeTheRootWasTaken) {
    // In error before the pane takes the root: known, never toasted.
    setWord(c, ConnectionStatusError);
    c->setStatusForKey(ConnectionStatusKey::message, "old");
    load();
    // Even when asked to show new errors the pane stays quiet, because it noted this error when it
    // took the root.
    pane->updateConnectionErrorToastsShowingNewErrors(true);
    EXPECT_EQ(takeToast(), "");

    // The steps build on one another. A repeated error is silent, a connected state in between
    // makes the same text count as new, another message toasts even without a reconnect, and an
    // empty message gets a default text.
    struct Step {
        std::function<void()> change;
        std::string toast;
    } steps[] = {
        {[&] { fail(a, "refused"); }, "a\nrefused"},
        {[&] { root->setStatusUpdated(true); }, ""},
        {[&] { fail(a, "refused"); }, ""},
        {[&] {
             setWord(a, ConnectionStatusConnected);
             root->setStatusUpdated(true);
         },
         ""},
        {[&] { fail(a, "refused"); }, "a\nrefused"},
        {[&] { fail(a, "timed out\nagain"); }, "a\ntimed out\nagain"},
        {[&] { fail(b, ""); }, "b\nAn unknown error occurred."},
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        steps[i].change();
        EXPECT_EQ(takeToast(), steps[i].toast) << "step " << i;
    }
    // A record without a UUID never toasts.
    a->setConnectionConfig({});
    fail(a, "other");
    EXPECT_EQ(takeToast(), "");

    // Hidden: nothing shown or recorded; shown again, the error toasts.
    window->orderOut();
    // From here on the pane is hidden. The failure must not be noted as presented, or it would
    // never be shown later.
    fail(r, "down");
    EXPECT_EQ(takeToast(), "");
    EXPECT_FALSE(pane->presentedConnectionErrors.find("R"));
    window->makeKeyAndOrderFront();
    // Showing the window is followed by an explicit check, which finds the error still
    // unpresented.
    pane->updateConnectionErrorToastsShowingNewErrors(true);
    EXPECT_EQ(takeToast(), "r\ndown");
    EXPECT_EQ(pane->presentedConnectionErrors.string("R"), "down");
}

// Most changes of a burst cannot change the errors and are checked without a scan; every change
// that can is still seen at the notification that follows it.
TEST_F(SelectionTest, ErrorsArrivingInABurstOfOtherChangesToastAtOnce) {
    load();
    // The burst around each step: a and r connect again and again.
    auto burst = [&] {
        // Four notifications from two healthy connections, half of them setting a status that is
        // already there. None of them may toast, or hide an error that comes in between.
        for (auto &item : {a, r, a, r}) {
            setWord(item, ConnectionStatusConnected);
            root->setStatusUpdated(true);
        }
    };
    // The steps run in order on the same records, and some need what an earlier one left behind.
    struct Step {
        std::string what;
        std::function<void()> change;
        std::string toast;
    } steps[] = {
        {"an error", [&] { fail(b, "refused"); }, "b\nrefused"},
        {"the same error again", [&] { fail(b, "refused"); }, ""},
        {"a new message while in error", [&] {
             // Only the message changes while the status word stays the same, so watching the word
             // alone would miss it.
             b->setStatusForKey(ConnectionStatusKey::message, "reset by peer");
             root->setStatusUpdated(true);
         }, "b\nreset by peer"},
        {"a record added in error", [&] {
             auto late = record("late", ConnectionTypeLocalForward, "LATE");
             setWord(late, ConnectionStatusError);
             auto local = root->children().front();
             // Changes a copy of the children and sets it back, so the new record arrives through
             // setChildren() and is already failing when the root is notified.
             auto children = local->children();
             children.push_back(late);
             local->setChildren(children);
             root->setStatusUpdated(true);
         }, "late\nAn unknown error occurred."},
        {"a failing record under another UUID", [&] {
             // Picks up the record added by the step before, which is the last child. Errors are
             // remembered by UUID, so under a new one the same failure counts as new.
             auto late = root->children().front()->children().back();
             late->setConfigForKey("UUID", foundation::Value("LATER"));
             late->setName("later");
             root->setStatusUpdated(true);
         }, "later\nAn unknown error occurred."},
        {"a failing status record taken over", [&] {
             auto failing = std::make_shared<QMSConnectionStatusRecord>();
             failing->setCurrentStatus(ConnectionStatusError);
             failing->setValueForKey(ConnectionStatusKey::message, foundation::Value("taken over"));
             // The whole status record is exchanged for one already in error, so c's former record
             // never reports a change.
             c->setConnectionStatus(failing);
             root->setStatusUpdated(true);
         }, "c\ntaken over"},
        {"the same error after a reconnect", [&] {
             // The connected state has to be notified on its own, so that the pane forgets the
             // error before the same text returns.
             setWord(b, ConnectionStatusConnected);
             root->setStatusUpdated(true);
             fail(b, "reset by peer");
         }, "b\nreset by peer"},
    };
    for (auto &step : steps) {
        // Bursts on both sides tie the toast to the step alone. No clock is moved and no event
        // pumped, so it must appear during the notification itself.
        burst();
        EXPECT_EQ(takeToast(), "") << "before " << step.what;
        step.change();
        EXPECT_EQ(takeToast(), step.toast) << step.what;
        burst();
        EXPECT_EQ(takeToast(), "") << "after " << step.what;
    }
    // Only connections still in error remain. The entry under LATE went away with its UUID, and a
    // and r never failed.
    EXPECT_EQ(pane->presentedConnectionErrors,
              (Dictionary{{"B", "reset by peer"}, {"C", "taken over"}, {"LATER", "An unknown error occurred."}}));
}

TEST_F(SelectionTest, ANewRootReplacesTheObservationOfTheOld) {
    load();
    auto old = root;
    // Makes a second root with new connections; the old root is kept alive above so that it can
    // still send changes.
    SetUp();
    pane->setRootContents(root);
    int before = pane->refreshes;
    old->setStatusUpdated(true);
    // The old root's change must not even schedule a refresh, so the check can follow without
    // waiting.
    EXPECT_FALSE(pane->statusRefreshScheduled);
    root->setStatusUpdated(true);
    EXPECT_TRUE(pane->statusRefreshScheduled);
    // This test runs on the real clock, so it pumps events until the delayed refresh has happened.
    EXPECT_TRUE(appkit_test::pump([&] { return pane->refreshes == before + 1; }));
}

// --- Selecting

TEST_F(SelectionTest, SelectingAnItemInAFolderOfAClosedSectionOpensItAloneWithItsFolder) {
    load();
    // Opens another section first, so that there is one to be closed by the selection that
    // follows.
    pane->selectConnection(r);
    ASSERT_TRUE(open(2));
    EXPECT_FALSE(open(1));
    pane->selectConnection(b);
    EXPECT_TRUE(open(1));
    EXPECT_FALSE(open(2));
    EXPECT_FALSE(open(10));
    // The open state is stored per section, under the section's type written as a string.
    auto states = foundation::UserDefaults::standard().object("QMSConnectionGroupExpandedStates");
    ASSERT_TRUE(states && states->isDictionary());
    EXPECT_EQ(states->asDictionary()->find("1")->boolValue(), true);
    EXPECT_EQ(states->asDictionary()->find("2")->boolValue(), false);
    auto outline = list(1);
    // b is inside F, so the folder has to be opened as well, or b would have no row to select.
    EXPECT_TRUE(outline->isItemExpanded(pane->listFoldersByID.at("F")));
    int row = outline->rowForItem(b);
    ASSERT_GE(row, 0);
    EXPECT_EQ(outline->selectedRow(), row);
    // The row must also be brought into view, not just highlighted.
    EXPECT_EQ(outline->lastScrolledRow(), row);
    EXPECT_EQ(list(2)->selectedRow(), -1);
    EXPECT_EQ(pane->selectedConnection, b);
    EXPECT_EQ(foundation::UserDefaults::standard().string("QMSLastSelectedConnectionUUID"), "B");
    // The selection is stored twice: as a bare UUID, and as an item that also names its kind.
    EXPECT_EQ(foundation::UserDefaults::standard().object("QMSLastSelectedNavigationItem"), Value(Dictionary{{"kind", "connection"}, {"id", "B"}}));
    EXPECT_EQ(pane->detailsShown.back(), b);
    EXPECT_EQ(pane->menus.back(), b);
}

// A config update alone disables the row buttons, while the same flag on a connected state leaves
// them enabled. The second half selects nothing and checks what is cleared and what is kept.
TEST_F(SelectionTest, RowButtonsFollowTheSelectedStatusAndNothingClearsEveryList) {
    load();
    struct Case {
        ConnectionStatus status;
        bool enabled;
    } cases[] = {{ConnectionStatusUpdatingConfig, false}, {ConnectionStatusUpdatingConfig | ConnectionStatusConnected, true}, {ConnectionStatusIdle, true}};
    for (auto &k : cases) {
        setWord(a, k.status);
        pane->selectConnection(a);
        EXPECT_EQ(pane->minusButton->isEnabled(), k.enabled) << k.status;
        EXPECT_EQ(pane->actionButton->isEnabled(), k.enabled) << k.status;
    }
    // A host of the user's ssh_config offers no row actions.
    auto systemHost = viewtest::connection("s", ConnectionTypeHost, {{"UUID", "system-ssh-1"}, {"systemSSHSourceFile", "/c"}});
    pane->selectConnection(systemHost);
    EXPECT_FALSE(pane->minusButton->isEnabled());

    pane->selectConnection(a);
    // Set by hand to show that selecting nothing also drops a selected manual proxy.
    pane->selectedManualProxyID = "p";
    pane->selectConnection(nullptr);
    for (auto &[type, outline] : *pane->groupOutlineViews) EXPECT_EQ(outline->selectedRow(), -1) << type;
    EXPECT_FALSE(pane->minusButton->isEnabled());
    EXPECT_FALSE(pane->actionButton->isEnabled());
    EXPECT_FALSE(pane->selectedManualProxyID);
    // The last stored UUID is a's, as a was selected again after the system host.
    EXPECT_EQ(foundation::UserDefaults::standard().string("QMSLastSelectedConnectionUUID"), "A") << "nothing is remembered for nil";
    EXPECT_EQ(pane->detailsShown.back(), nullptr);
}

TEST_F(SelectionTest, AHostTestOfAnotherSourceStopsWhenTheSelectionMoves) {
    load();
    // Stands for a running test. The pane only needs it to be non-null: no object is behind it, so
    // nothing may dereference it, and the deleter does nothing.
    pane->hostTestTransport = std::shared_ptr<QMSLibSSH2Transport>(reinterpret_cast<QMSLibSSH2Transport *>(1), [](QMSLibSSH2Transport *) {});
    pane->hostTestSource = h;
    // The test belongs to the host being selected, so it goes on.
    pane->selectConnection(h);
    EXPECT_EQ(pane->hostTestStops, 0);
    pane->hostEditorActive = true;
    pane->selectConnection(a);
    EXPECT_EQ(pane->hostTestStops, 0) << "the open host editor keeps its test";
    pane->hostEditorActive = false;
    // a is already selected, yet selecting it again still checks the running test, now that the
    // editor is closed.
    pane->selectConnection(a);
    EXPECT_EQ(pane->hostTestStops, 1);
    // Dropped before the fixture goes, so the pane is destroyed without a transport.
    pane->hostTestTransport.reset();
}

// Goes through one list with real clicks. Each click starts from the state the one before left, so
// the order of the blocks matters.
TEST_F(SelectionTest, ClicksSelectRowsToggleFolderBodiesAndClearBelowTheLastRow) {
    load();
    // Opens the section and gives the first click on the folder a selection to clear.
    pane->selectConnection(a);
    auto outline = list(1);
    auto folder = pane->listFoldersByID.at("F");
    // Starts from a closed folder, so the first toggle has to open it.
    outline->collapseItem(folder);
    pane->view()->layoutSubtreeIfNeeded();
    int folderRow = outline->rowForItem(folder);
    ASSERT_GE(folderRow, 0);

    // The body of a folder's row toggles it and clears the selection.
    clickRow(*outline, folderRow);
    EXPECT_TRUE(outline->isItemExpanded(folder));
    EXPECT_EQ(pane->selectedConnection, nullptr);
    clickRow(*outline, folderRow);
    EXPECT_FALSE(outline->isItemExpanded(folder));
    // Its triangle is the outline view's alone: one toggle.
    clickRow(*outline, folderRow, outline->frameOfOutlineCellAtRow(folderRow).midX());
    // If the pane toggled the folder as well, the two toggles would cancel out and leave it
    // closed. It also has to be open for the click on b that follows.
    EXPECT_TRUE(outline->isItemExpanded(folder));

    // A row selects its item; below the last row clears.
    clickRow(*outline, outline->rowForItem(b));
    EXPECT_EQ(pane->selectedConnection, b);
    EXPECT_EQ(outline->selectedRow(), outline->rowForItem(b));
    Rect last = outline->rectOfRow(outline->numberOfRows() - 1);
    // Opening the folder moved the last row down, so the free space is checked again at this
    // point.
    ASSERT_GT(outline->bounds().height(), last.maxY() + 4) << "the list has room below its rows";
    appkit_test::clickAt(window, outline->convertPointTo({last.midX(), last.maxY() + 4}, nullptr));
    EXPECT_EQ(pane->selectedConnection, nullptr);
    EXPECT_EQ(outline->selectedRow(), -1);
}

TEST_F(SelectionTest, TheArrowKeysSelectAsClicksDoAndTheDetailsFollow) {
    load();
    pane->selectConnection(a);
    auto outline = list(1);
    outline->expandItem(pane->listFoldersByID.at("F"));
    pane->view()->layoutSubtreeIfNeeded();
    // Keys go to the first responder, and selecting from code is not relied on to move the
    // keyboard to the list.
    ASSERT_TRUE(window->makeFirstResponder(outline));
    // Forgets the calls made by loading and by selecting a, so that what is recorded below comes
    // from the keys.
    pane->detailsShown.clear();
    auto down = [&] { appkit_test::pressKey(Key::DownArrow, 0, window, KeyCode::DownArrow); };
    auto up = [&] { appkit_test::pressKey(Key::UpArrow, 0, window, KeyCode::UpArrow); };

    // a, then the folder's row (no connection: nothing selected), b inside it, c.
    down();
    EXPECT_EQ(pane->selectedConnection, nullptr);
    down();
    EXPECT_EQ(outline->selectedRow(), outline->rowForItem(b));
    // The highlight moving is not enough: the pane's own selection and the details must follow it.
    EXPECT_EQ(pane->selectedConnection, b) << "the pane acts on the highlighted connection";
    ASSERT_FALSE(pane->detailsShown.empty());
    EXPECT_EQ(pane->detailsShown.back(), b);
    down();
    EXPECT_EQ(pane->selectedConnection, c);
    EXPECT_EQ(pane->detailsShown.back(), c);
    up();
    EXPECT_EQ(pane->selectedConnection, b);
    EXPECT_EQ(pane->detailsShown.back(), b);
}

// Here no test code moves the keyboard focus; the click alone has to give it to the list, and the
// keys must go on from the clicked row.
TEST_F(SelectionTest, AfterAClickOnARowTheArrowKeysMoveOnFromIt) {
    load();
    auto outline = list(1);
    outline->expandItem(pane->listFoldersByID.at("F"));
    pane->view()->layoutSubtreeIfNeeded();
    auto down = [&] { appkit_test::pressKey(Key::DownArrow, 0, window, KeyCode::DownArrow); };
    auto up = [&] { appkit_test::pressKey(Key::UpArrow, 0, window, KeyCode::UpArrow); };

    clickRow(*outline, outline->rowForItem(b));
    ASSERT_EQ(pane->selectedConnection, b);
    ASSERT_EQ(window->firstResponder(), outline) << "the click gave the list the keyboard";
    down();
    EXPECT_EQ(outline->selectedRow(), outline->rowForItem(c));
    EXPECT_EQ(pane->selectedConnection, c);
    EXPECT_EQ(pane->detailsShown.back(), c);
    // Two steps up from c: the first reaches b, the second the folder's row, which stands for no
    // connection and clears the selection.
    up();
    up();
    EXPECT_EQ(outline->selectedRow(), outline->rowForItem(b) - 1) << "the folder's row";
    EXPECT_EQ(pane->selectedConnection, nullptr);
    up();
    EXPECT_EQ(pane->selectedConnection, a);
    EXPECT_EQ(pane->detailsShown.back(), a);
    // What acts on "the row" afterwards (toolbar buttons, the action menu) finds the highlighted one.
    EXPECT_EQ(outline->clickedRow(), -1);
}

}  // namespace

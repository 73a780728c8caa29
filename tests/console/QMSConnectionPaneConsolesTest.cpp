// The pane's console launch and console tabs: reuse and anchors, refusals, the app lock's prompt,
// the checks' toasts, the end of a console, and the tab strip (widths, buttons, menu, drops).
// Consoles are real objects that are never started: a recording starter stands in for open.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "connections/QMSConnectionViewController.h"
#include "console/QMSConnectionPaneConsoles.h"
#include "console/QMSSSHConsoleWindow.h"
#include "platform/appkit/ContainerViews.h"
#include "platform/appkit/Menu.h"
#include "platform/appkit/Pasteboard.h"
#include "platform/appkit/Button.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/TextMetrics.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/Identifiers.h"
#include "shell/QMSAppLockInterface.h"
#include "shell/QMSToast.h"
#include "platform/appkit/WindowRenderer.h"
#include "support/AppKitDriver.h"
#include "support/ControllerPaneSupport.h"
#include "support/FileContents.h"
#include "support/GoldenImage.h"
#include "support/XvfbDisplay.h"
#include "platform/appkit/display/DisplayBackend.h"
#include "support/MachineLock.h"
#include "support/SSHServerFixture.h"
#include "support/SSHTestUser.h"
#include "support/TempHome.h"
#include "model/QMSKeychain.h"
#include "model/QMSSSHConfig.h"
#include "platform/foundation/Paths.h"

using namespace appkit;
using foundation::Dictionary;
using foundation::Value;

namespace {

// The name goes in apart from the configuration, so two records may share a name and still differ
// by the "UUID" in their config. A key left out of the dictionary stays unset, which tests use for
// a missing port or user.
QMSConnection::Pointer record(const std::string &name, ConnectionType type, const Dictionary &config) {
    auto c = QMSConnection::initWithName(name, type);
    c->setConnectionConfig(config);
    return c;
}

// Builds a folder and links it both ways: the children learn their parent, then the folder takes
// the list. The loop has to run before the move, because the vector is handed over there and can
// no longer be walked.
QMSConnection::Pointer section(const std::string &name, long type, std::vector<QMSConnection::Pointer> children) {
    auto c = record(name, ConnectionTypeContainer, Dictionary{{"folderSectionType", std::int64_t(type)}});
    for (auto &child : children) child->setParent(c);
    c->setChildren(std::move(children));
    return c;
}

// A lock with a master password set and no connection unlocked, so a protected console has to ask
// for authorization. It keeps the questions instead of answering them; reasons[i] and
// completions[i] belong to the same request.
class LockDouble : public QMSDefaultAppLock {
public:
    LockDouble() : QMSDefaultAppLock({}) {}
    bool masterPasswordConfigured() const override { return true; }
    bool isConsoleOrSFTPUnlockedForConnection(const QMSConnection::Pointer &) const override { return false; }
    // Returns without calling the completion. The request stays pending until the test calls the
    // stored completion with true or false, which lets a test change the tabs between question and
    // answer.
    void authorizeConsoleOrSFTPForConnection(const QMSConnection::Pointer &, const std::shared_ptr<Window> &, const std::string &reason,
                                             ProtectedActionCompletion completion) override {
        reasons.push_back(reason);
        completions.push_back(std::move(completion));
    }
    std::vector<std::string> reasons;
    std::vector<ProtectedActionCompletion> completions;
};

// Reports an open detail editor on demand. The flag starts false, so consoles open normally until
// a test sets it.
class Editing : public QMSNoConnectionEditing {
public:
    bool editorOpen = false;
    bool isDetailEditorActive() const override { return editorOpen; }
};

// The pane under test with two seams: it hands out the lock double, and it records each connection
// whose details are shown. The details still go on to the base class, so the pane behaves as
// usual.
class Pane : public QMSConnectionViewController {
public:
    std::shared_ptr<LockDouble> lock = std::make_shared<LockDouble>();
    std::vector<QMSConnection::Pointer> detailsShown;
    std::shared_ptr<QMSAppLockInterface> appLock() const override { return lock; }
    void showConnectionDetails(const QMSConnection::Pointer &item) override {
        detailsShown.push_back(item);
        QMSConnectionViewController::showConnectionDetails(item);
    }
};

// Returns the text of the toast now shown in the window. The result is empty when there is no
// content view, no toast, or no text field with text in it, so a comparison with "" means that no
// message can be seen.
std::string toastText(const Window &window) {
    auto toast = window.contentView() ? QMSCurrentToast(*window.contentView()) : nullptr;
    if (!toast) return {};
    // Searches depth first and takes the first field with text. A std::function is used because
    // the lambda calls itself by name for the subviews; an empty result from one branch lets the
    // search go on with the next sibling.
    std::function<std::string(const View &)> find = [&](const View &v) -> std::string {
        if (auto *field = dynamic_cast<const TextField *>(&v)) return field->stringValue();
        for (auto &sub : v.subviews())
            if (auto text = find(*sub); !text.empty()) return text;
        return {};
    };
    return find(*toast);
}

// The real component, counting the focus it gives each console.
class RecordingConsoles : public QMSConnectionPaneConsoles {
public:
    using QMSConnectionPaneConsoles::QMSConnectionPaneConsoles;
    // Notes the console's address before the real focusing runs. The addresses are there to be
    // compared with the consoles of the tabs, and they don't keep a console alive.
    void focusEmbeddedConsole(Object &console) override {
        focused.push_back(&console);
        QMSConnectionPaneConsoles::focusEmbeddedConsole(console);
    }
    std::vector<const Object *> focused;
};

// Builds a pane with one "Hosts" section holding Web and Bastion, and swaps the console starter
// for a recorder. Members are constructed in declaration order and destroyed in reverse, so the
// temporary home and the AppKit scope exist before the window and pane and outlive them.
class PaneConsolesTest : public ::testing::Test {
protected:
    void SetUp() override {
        host = record("Web", ConnectionTypeHost,
                      {{"UUID", "AAAA-1"}, {"sshServer", "127.0.0.1"}, {"sshPort", "2222"}, {"sshUsername", "deploy"}, {"sshPassword", "pw"}});
        // Bastion has no port and no password. Its UUID, BBBB-2, is what the tests put into
        // jumpHostUUIDs to route Web through it.
        jump = record("Bastion", ConnectionTypeHost, {{"UUID", "BBBB-2"}, {"sshServer", "127.0.0.2"}, {"sshUsername", "j"}});
        root = QMSConnections::init();
        std::vector<QMSConnection::Pointer> sections = {section("Hosts", ConnectionTypeHost, {host, jump})};
        for (auto &s : sections) s->setParent(root);
        root->setChildren(sections);
        window->setContentView(View::make({0, 0, 900, 600}));
        // With authentication off, consoles open without asking the lock. The app lock test
        // switches it back on for itself.
        owner->config->setConfigForKey("securityRequireConsoleAuthentication", false);
        pane = QMSConnectionViewController::make<Pane>();
        pane->editing = editing;
        pane->setPrefsController(owner);
        pane->setPrefsWindow(window);
        pane->setRootContents(root);
        consoles = std::make_shared<RecordingConsoles>(pane);
        // The real starter has to be saved before the next line replaces it; the login test
        // through a jump host puts it back to run ssh for real.
        realStarter = consoles->consoleStarter;
        // Records which console would have been started and whether it was meant for a tab (true)
        // or a window (false). The list just grows, so started.size() counts the launches of the
        // whole test, local consoles and duplicates included.
        consoles->consoleStarter = [this](QMSSSHConsoleWindow &console, bool embedded) { started.emplace_back(&console, embedded); };
        pane->consoles = consoles;
        // The view is asked for after the data, the window and the recording component are in
        // place. The tests then use the tab view and the strip directly.
        pane->view();
    }
    int tabs() const { return consoles->embeddedConsoleTabCount(); }
    // There is no range check here, so callers first assert the number of tabs. A negative index
    // would turn into a huge size_t.
    std::shared_ptr<TabViewItem> tab(int i) const { return pane->embeddedConsoleTabs->tabViewItems()[size_t(i)]; }
    // Gives null when the tab's object is not a console, for example an SFTP browser.
    QMSSSHConsoleWindow *consoleOf(int i) const { return dynamic_cast<QMSSSHConsoleWindow *>(tab(i)->identifierObject().get()); }
    // Plays the end of a console by posting its finish notification with the console as sender.
    // The message has three cases: left out, the end is silent; empty, the pane shows its general
    // connection error; with text, the pane shows that text.
    void finish(QMSSSHConsoleWindow *console, std::optional<std::string> message = std::nullopt) {
        Dictionary info;
        if (message) info.set(QMSSSHConsoleWindow::kMessageKey, *message);
        foundation::NotificationCenter::defaultCenter().post(QMSSSHConsoleWindow::kDidFinishNotification, console, info);
    }
    // The predicate is never true, so the main run loop turns for the full 0.05 seconds. This
    // gives work put off to a later turn, such as focusing a new console, the time to run.
    void pump() { foundation::RunLoop::main().runUntil([] { return false; }, 0.05); }

    testsupport::TempHome home;
    appkit_test::AppKitScope scope;
    std::shared_ptr<viewtest::ConfigOwner> owner = std::make_shared<viewtest::ConfigOwner>();
    std::shared_ptr<Window> window = Window::make({0, 0, 900, 600});
    std::shared_ptr<Editing> editing = std::make_shared<Editing>();
    QMSConnection::Pointer host, jump;
    QMSConnections::Pointer root;
    std::shared_ptr<Pane> pane;
    std::shared_ptr<RecordingConsoles> consoles;
    std::vector<std::pair<QMSSSHConsoleWindow *, bool>> started;
    std::function<void(QMSSSHConsoleWindow &, bool)> realStarter;
};

TEST_F(PaneConsolesTest, OpenConsolesAreReusedAndAnchorsOpenNewOnesToTheirRight) {
    consoles->openConsoleForConnection(host, true);
    ASSERT_EQ(tabs(), 1);
    ASSERT_EQ(started.size(), 1u);
    // The second value is the embedded flag passed to the starter: true for a tab, false for a
    // window console.
    EXPECT_TRUE(started[0].second);
    EXPECT_EQ(tab(0)->label(), "Web");
    EXPECT_EQ(pane->embeddedConsolesByUUID.at("AAAA-1").get(), tab(0)->identifierObject().get());
    EXPECT_EQ(pane->consoleSourceConnection(*tab(0)->identifierObject()), host);
    EXPECT_FALSE(consoles->embeddedConsolePaneHidden());
    // The console is built from the host's values.
    auto *first = consoleOf(0);
    EXPECT_EQ(first->executable(), QMSConsoleSSHPath);

    // Again as a tab: the open one is selected, nothing new.
    consoles->openConsoleForConnection(host, true);
    EXPECT_EQ(tabs(), 1);
    EXPECT_EQ(started.size(), 1u);

    // A window request ignores the tab and opens a window console.
    consoles->openConsoleForConnection(host, false);
    ASSERT_EQ(started.size(), 2u);
    EXPECT_FALSE(started[1].second);
    EXPECT_EQ(pane->consoleWindows.size(), 1u);
    EXPECT_EQ(tabs(), 1);

    // An anchor always opens a new console right of it, under a fresh key.
    consoles->openConsoleForConnection(jump, true);
    ASSERT_EQ(tabs(), 2);
    // The tabs are Web, Bastion; with tab 0 as anchor they become Web, new Web, Bastion. The first
    // console keeps its place and its key AAAA-1, Bastion moves to index 2, and the new one at
    // index 1 is selected.
    consoles->openConsoleForConnection(host, true, tab(0));
    ASSERT_EQ(tabs(), 3);
    EXPECT_EQ(consoleOf(0), first);
    EXPECT_EQ(pane->consoleSourceConnection(*tab(1)->identifierObject()), host);
    EXPECT_EQ(tab(2)->label(), "Bastion");
    EXPECT_EQ(pane->embeddedConsolesByUUID.size(), 3u);
    EXPECT_EQ(pane->embeddedConsoleTabs->indexOfSelectedTabViewItem(), 1);
    // The registry maps keys to consoles, so the key of the new console is found by searching the
    // values. It has to be a generated UUID, since AAAA-1 still belongs to the first console.
    std::string freshKey;
    for (auto &[key, console] : pane->embeddedConsolesByUUID)
        if (console.get() == consoleOf(1)) freshKey = key;
    EXPECT_TRUE(foundation::isUUID(freshKey)) << freshKey;

    // Refused silently: types without the context menu, an open editor.
    for (ConnectionType type : {4, 5, 6, 7, 8, 9}) consoles->openConsoleForConnection(record("x", type, {{"UUID", "T"}}), true);
    editing->editorOpen = true;
    consoles->openConsoleForConnection(jump, false);
    // Four launches so far: Web in a tab, Web in a window, Bastion in a tab and Web beside its
    // anchor. The six refused types and the request under an open editor add none, and no toast
    // explains them.
    EXPECT_EQ(started.size(), 4u);
    EXPECT_EQ(toastText(*window), "");
}

TEST_F(PaneConsolesTest, TheAppLockDecidesProtectedConsoles) {
    owner->config->setConfigForKey("securityRequireConsoleAuthentication", true);
    consoles->openConsoleForConnection(host, true);
    // The question has been asked but not answered, so no tab exists yet. The reason names the
    // connection, as the user is to read it.
    ASSERT_EQ(pane->lock->reasons.size(), 1u);
    EXPECT_EQ(pane->lock->reasons[0], "To open Web's console");
    EXPECT_EQ(tabs(), 0);
    pane->lock->completions[0](false);
    EXPECT_EQ(tabs(), 0);
    // The refusal is not remembered: the same request asks again, and its completion lands at
    // index 1. Answering that one with true opens the console.
    consoles->openConsoleForConnection(host, true);
    pane->lock->completions[1](true);
    ASSERT_EQ(tabs(), 1);

    // YES after the anchor closed opens nothing.
    consoles->openConsoleForConnection(host, true, tab(0));
    ASSERT_EQ(pane->lock->completions.size(), 3u);
    finish(consoleOf(0));
    EXPECT_EQ(tabs(), 0);
    pane->lock->completions[2](true);
    EXPECT_EQ(tabs(), 0);
    // The one launch is the second request's; neither the refused request nor the one with the
    // closed anchor reached the starter.
    EXPECT_EQ(started.size(), 1u);
}

TEST_F(PaneConsolesTest, ChecksRefuseWithTheirToastAndLeaveNothing) {
    // The path starts at the fixture's root, so "home/keys/id_ed25519" is what the connection
    // writes as "~/keys/id_ed25519". The content is no real key, yet the console opens with it:
    // the check asks whether the file can be read, not what is in it.
    const std::string key = home.writeFile("home/keys/id_ed25519", "key", 0600);
    // One row of the table: settings laid over a target that is valid without them, and the toast
    // they must lead to.
    struct Case {
        Dictionary change;
        std::string toast;  // empty: the console opens
    };
    // The last row puts a line break into the port. With jump hosts the settings go through a
    // generated ssh configuration file, where the text after the break would be a directive of its
    // own, so the port check has to refuse the value as a whole.
    const std::vector<Case> cases = {
        {{{"sshServer", "bad host!"}}, "Enter a valid IP address or domain name."},
        {{{"sshPort", "70000"}}, "Enter a port from 1 to 65535."},
        {{{"sshUsername", "  "}}, "Name, IP / domain, and user are required."},
        {{{"useCustomIdentity", true}, {"sshIdentityFile", ""}}, "Select an identity file."},
        {{{"useCustomIdentity", true}, {"sshIdentityFile", "~/keys/missing"}}, "The selected private key cannot be read."},
        // A key under the home folder written with "~" is the file ssh reads.
        {{{"useCustomIdentity", true}, {"sshIdentityFile", "~/keys/id_ed25519"}}, ""},
        {{{"jumpHostsEnabled", true}, {"jumpHostUUIDs", foundation::Array{Value("BBBB-2")}}, {"addSSHOptions", true}},
         "Jump hosts cannot be combined with these SSH options"},
        {{{"jumpHostsEnabled", true}, {"jumpHostUUIDs", foundation::Array{Value("GONE")}}},
         "A selected jump host is unavailable. Edit this connection and choose the host again."},
        {{{"jumpHostsEnabled", true}, {"jumpHostUUIDs", foundation::Array{Value("BBBB-2")}}, {"sshPort", " 22\nProxyCommand x"}},
         "Enter a port from 1 to 65535."},
    };
    for (const auto &c : cases) {
        // A fresh target for each row, so a change made by one row can't reach the next. Server
        // and user are valid and the port is left out, so a refusal comes from the row's own
        // change.
        auto target = record("Target", ConnectionTypeHost, Dictionary{{"UUID", "CCCC-3"}, {"sshServer", "127.0.0.1"}, {"sshUsername", "u"}});
        for (const auto &[k, v] : c.change) target->setConfigForKey(k, v);
        // The list of launches grows across the rows, so each row compares with the count taken
        // just before its request: one more when the console opens, the same when it is refused.
        const size_t before = started.size();
        consoles->openConsoleForConnection(target, false);
        if (c.toast.empty()) {
            EXPECT_EQ(started.size(), before + 1);
        } else {
            EXPECT_EQ(started.size(), before) << c.toast;
            // Neighbouring rows expect different texts, so a toast left over from the row before
            // would not pass here.
            EXPECT_EQ(toastText(*window), c.toast);
        }
        // Walks a copy of the set, because ending a console takes it out of pane->consoleWindows
        // and would invalidate the iterator. The copy also shares ownership, so each console lives
        // until its notification has been handled.
        for (auto &console : std::set(pane->consoleWindows)) finish(static_cast<QMSSSHConsoleWindow *>(console.get()));
    }
    EXPECT_EQ(tabs(), 0);
    // The list holds weak references next to their connections. An entry may outlast its console,
    // but then its reference has to be expired.
    EXPECT_TRUE(pane->consoleSourceConnections.empty() || pane->consoleSourceConnections.front().first.expired());
}

TEST_F(PaneConsolesTest, JumpHostsGoThroughThePrivateConfigurationFile) {
    host->setConfigForKey("jumpHostsEnabled", true);
    host->setConfigForKey("jumpHostUUIDs", foundation::Array{Value("BBBB-2")});
    // Asks for the configuration directly, without opening a console, so the values can be read as
    // they would be handed over.
    auto configuration = consoles->consoleConfigurationForConnection(host);
    ASSERT_TRUE(configuration.ok()) << configuration.error().localizedDescription();
    const std::string path = configuration->string("sshConfigPath");
    EXPECT_TRUE(path.starts_with(home.runtimeDir())) << path;
    // The alias is the connection's UUID in lower case: AAAA-1 gives "aaaa-1". Host keys are
    // stored under this name, not under the address.
    EXPECT_EQ(configuration->string("hostKeyAlias"), "aaaa-1");
    const auto *jumps = configuration->array("jumpHosts");
    // The array comes back as a pointer that may be null, so that is tested before the size.
    ASSERT_TRUE(jumps && jumps->size() == 1);
    EXPECT_EQ(jumps->front().asDictionary()->string("name"), "Bastion");
    // Switched on with an empty list: no file.
    host->setConfigForKey("jumpHostUUIDs", foundation::Array{});
    EXPECT_FALSE(consoles->consoleConfigurationForConnection(host)->contains("sshConfigPath"));
}

TEST_F(PaneConsolesTest, AHostOfTheUsersSSHConfigurationRunsFromTheConfigurationTheListReads) {
    // The record has no sshServer. Its folder marks it as a host of the user's own ssh
    // configuration, so its name, "web-1", is passed as the host for ssh to look up there.
    auto system = record("web-1", ConnectionTypeHost,
                         Dictionary{{"folderID", Value("system-ssh-hosts")}, {"sshUsername", Value("deploy")}});
    auto configuration = consoles->consoleConfigurationForConnection(system);
    ASSERT_TRUE(configuration.ok()) << configuration.error().localizedDescription();
    EXPECT_EQ(configuration->string("host"), "web-1");
    EXPECT_EQ(configuration->string("username"), "deploy");
    // The file the scan of the list reads: under the home the program runs with.
    EXPECT_EQ(configuration->string("systemSSHConfigPath"), home.home() + "/.ssh/config");
    // No private configuration file is generated for such a host; ssh gets the user's own file
    // instead.
    EXPECT_FALSE(configuration->contains("sshConfigPath"));
}

TEST_F(PaneConsolesTest, FinishedConsolesLeaveEveryRegistry) {
    consoles->openConsoleForConnection(host, true);
    // The second console shares the connection but gets a key of its own. When the first one ends,
    // the registry can then hold the survivor twice: under AAAA-1 and under its own key.
    consoles->openConsoleForConnection(host, true, tab(0));
    ASSERT_EQ(tabs(), 2);
    auto *duplicate = consoleOf(1);
    // The console under the UUID ends: its duplicate takes the UUID over.
    finish(consoleOf(0), "");
    EXPECT_EQ(toastText(*window), "Unable to connect to remote host.");
    ASSERT_EQ(tabs(), 1);
    ASSERT_TRUE(pane->embeddedConsolesByUUID.contains("AAAA-1"));
    EXPECT_EQ(pane->embeddedConsolesByUUID.at("AAAA-1").get(), duplicate);
    EXPECT_EQ(pane->embeddedConsolesByUUID.size(), 2u);  // it keeps its own key too
    // A console's own message is shown as it is; the last tab gone brings the details back.
    pane->detailsShown.clear();
    finish(duplicate, "Connection refused");
    EXPECT_EQ(toastText(*window), "Connection refused");
    EXPECT_EQ(tabs(), 0);
    EXPECT_TRUE(pane->embeddedConsolesByUUID.empty());
    EXPECT_EQ(pane->detailsShown.size(), 1u);
}

TEST_F(PaneConsolesTest, WindowAndLocalConsolesLeaveTheirListsAndANormalEndIsSilent) {
    consoles->openConsoleForConnection(jump, false);
    pane->openLocalConsoleEmbedded(true);
    ASSERT_EQ(pane->consoleWindows.size(), 1u);
    ASSERT_EQ(tabs(), 1);
    // These copies keep the two consoles alive after the pane has let go of them; the windowed one
    // is still looked up further down.
    auto windowed = *pane->consoleWindows.begin();
    auto local = tab(0)->identifierObject();
    consoles->openConsoleForConnection(host, true);
    // The local console holds tab 0, so tab 1 is Web's. Its failed end puts up a toast that the
    // following silent ends must leave alone.
    finish(consoleOf(1), "");
    EXPECT_EQ(toastText(*window), "Unable to connect to remote host.");
    // The toast object itself is kept, not its text. A second toast with the same words would be
    // another object and fail the comparisons below.
    const auto toast = QMSCurrentToast(*window->contentView());
    finish(static_cast<QMSSSHConsoleWindow *>(windowed.get()));
    finish(static_cast<QMSSSHConsoleWindow *>(local.get()));
    EXPECT_TRUE(pane->consoleWindows.empty());
    EXPECT_EQ(tabs(), 0);
    EXPECT_TRUE(pane->embeddedConsolesByUUID.empty());
    EXPECT_EQ(pane->consoleSourceConnection(*windowed), nullptr);
    // No message: no toast. A console that is none of the pane's changes nothing.
    EXPECT_EQ(QMSCurrentToast(*window->contentView()), toast);
    // Made directly and never handed to the pane, so it is in none of its lists. Its end carries
    // an empty message, which would raise the general error for a console of the pane's own.
    auto stranger = QMSSSHConsoleWindow::initWithConfiguration(Dictionary{{"local", true}}, true);
    finish(stranger.get(), "");
    EXPECT_EQ(QMSCurrentToast(*window->contentView()), toast);
}

TEST_F(PaneConsolesTest, DuplicatesOpenRightOfTheirTabAndAWindowedConsoleOnlyComesForward) {
    // Posts the request with the asking console as sender; nothing else says which console is to
    // be duplicated.
    auto requestDuplicate = [](const Object *console) {
        foundation::NotificationCenter::defaultCenter().post(QMSConnectionViewController::kSSHConsoleDuplicateRequested, console);
    };
    // A local console's duplicate is a new local console right after its tab.
    pane->openLocalConsoleEmbedded(true);
    consoles->openConsoleForConnection(host, true);
    ASSERT_EQ(tabs(), 2);
    auto *local = consoleOf(0);
    // The tabs go from Local, Web to Local, new Local, Web. Web is now at index 2, which is why
    // its menu is asked for there below.
    requestDuplicate(local);
    ASSERT_EQ(tabs(), 3);
    ASSERT_NE(consoleOf(1), local);
    EXPECT_TRUE(consoleOf(1)->isLocalConsole());
    EXPECT_EQ(tab(1)->label(), "Local Console");
    EXPECT_EQ(pane->embeddedConsolesByUUID.at(tab(1)->identifier()).get(), consoleOf(1));
    EXPECT_EQ(pane->embeddedConsoleTabs->indexOfSelectedTabViewItem(), 1);

    // A remote console's, from its tab's menu: the same connection under a fresh key, right after it.
    auto menu = consoles->contextMenuForEmbeddedConsoleTab(tab(2), 2);
    ASSERT_EQ(menu->items()[0]->title(), "Duplicate");
    EXPECT_EQ(menu->items()[0]->keyEquivalentText(),
              "Ctrl+Shift+D")
        << "the menu shows the key the console's view answers";
    menu->items()[0]->performAction();
    ASSERT_EQ(tabs(), 4);
    EXPECT_EQ(pane->consoleSourceConnection(*tab(3)->identifierObject()), host);
    EXPECT_TRUE(foundation::isUUID(tab(3)->identifier()));
    // The duplicate must not take over the connection's UUID while the original is still open.
    EXPECT_EQ(pane->embeddedConsolesByUUID.at("AAAA-1").get(), consoleOf(2));
    ASSERT_EQ(started.size(), 4u);

    // Consoles with their own window (two local ones, one remote): the asking console's own
    // window comes forward, even behind another of its kind, and nothing new opens.
    pane->openLocalConsoleEmbedded(false);
    pane->openLocalConsoleEmbedded(false);
    consoles->openConsoleForConnection(jump, false);
    ASSERT_EQ(started.size(), 7u);
    auto *first = started[4].first, *second = started[5].first, *remote = started[6].first;
    // The window brought forward last is the key window, so this leaves the second local console
    // in front of the first. The request from the first must raise that very window; picking just
    // any local console would leave the wrong one in front.
    for (auto *c : {first, remote, second}) c->window()->makeKeyAndOrderFront();
    requestDuplicate(first);
    EXPECT_TRUE(first->window()->isKeyWindow());
    requestDuplicate(remote);
    EXPECT_TRUE(remote->window()->isKeyWindow());
    EXPECT_EQ(started.size(), 7u);
    EXPECT_EQ(tabs(), 4);
    EXPECT_EQ(pane->consoleWindows.size(), 3u);
}

TEST_F(PaneConsolesTest, OnlyTheLastOfTwoQuickSelectionsIsFocused) {
    // The pane's view goes into the window so that a terminal can become the window's first
    // responder.
    window->setContentView(pane->view());
    consoles->openConsoleForConnection(host, true);
    consoles->openConsoleForConnection(jump, true);
    pump();
    // Two tabs opened in one turn count as two quick selections too.
    ASSERT_EQ(consoles->focused, std::vector<const Object *>{consoleOf(1)});
    consoles->focused.clear();
    pane->embeddedConsoleTabs->selectTabViewItemAt(0);
    pane->embeddedConsoleTabs->selectTabViewItemAt(1);
    pump();
    // Comparing the whole list shows that tab 0 was passed over altogether, not focused for a
    // moment and then left.
    EXPECT_EQ(consoles->focused, std::vector<const Object *>{consoleOf(1)});
    EXPECT_EQ(window->firstResponder(), consoleOf(1)->terminalView);
}

TEST_F(PaneConsolesTest, TheStripFollowsTheTabs) {
    // Installs fixed text metrics of 7.2 points a character, so the widths don't depend on the
    // machine's fonts. The metrics are shared by the whole process and are therefore reset at the
    // end of the test.
    TextMetrics::install(std::make_shared<FakeTextMetrics>());
    EXPECT_EQ(QMSConnectionPaneConsoles::tabWidthForLabel(""), 96);
    EXPECT_EQ(QMSConnectionPaneConsoles::tabWidthForLabel("abcdefg"), 96);  // 7 x 7.2 + 44 = 94.4
    // 13 x 7.2 + 44 = 137.6 lies between the bounds and is used as it is.
    EXPECT_DOUBLE_EQ(QMSConnectionPaneConsoles::tabWidthForLabel("abcdefghijklm"), 13 * 7.2 + 44);
    // 40 x 7.2 + 44 = 332, which is cut to the upper bound of 190.
    EXPECT_EQ(QMSConnectionPaneConsoles::tabWidthForLabel(std::string(40, 'x')), 190);

    consoles->openConsoleForConnection(host, true);
    EXPECT_FALSE(pane->embeddedConsolePreviousButton->isEnabled());
    EXPECT_FALSE(pane->embeddedConsoleNextButton->isEnabled());
    auto menu = consoles->contextMenuForEmbeddedConsoleTab(tab(0), 0);
    std::map<std::string, bool> enabled;
    for (auto &item : menu->items()) enabled[item->title()] = item->isEnabled();
    EXPECT_TRUE(enabled["Duplicate"]);
    EXPECT_FALSE(enabled["Close Other Consoles"]);
    EXPECT_FALSE(enabled["Close Consoles to the Left"]);
    EXPECT_FALSE(enabled["Close Consoles to the Right"]);

    // Three tabs; the strip holds one group per tab, side by side.
    consoles->openConsoleForConnection(jump, true);
    // The SFTP tab is put together by hand, browser entry and tab, so no connection is needed. The
    // strip is then refreshed explicitly, since the tab was added behind the component's back.
    auto sftp = std::make_shared<QMSPaneSFTPBrowser>(nullptr);
    pane->sftpWindows["AAAA-1"] = sftp;
    // Its key is the host's UUID, as the Web console's is.
    auto sftpTab = std::make_shared<TabViewItem>("AAAA-1");
    sftpTab->setIdentifierObject(sftp);
    sftpTab->setLabel("SFTP · Web");
    pane->embeddedConsoleTabs->addTabViewItem(sftpTab);
    consoles->refreshEmbeddedConsoleTabStrip();
    // Found by its object, not by the key it shares with the Web console's tab.
    pane->openSFTPForConnection(host);
    EXPECT_EQ(pane->embeddedConsoleTabs->indexOfSelectedTabViewItem(), 2);
    const auto &groups = pane->embeddedConsoleTabStrip->subviews();
    ASSERT_EQ(groups.size(), 3u);
    // The second group starts where the first ends, with no gap, and the strip is as wide as the
    // right edge of its last group. The drop positions below rely on this.
    EXPECT_EQ(groups[1]->frame().minX(), groups[0]->frame().width());
    EXPECT_EQ(pane->embeddedConsoleTabStrip->frame().width(), groups[2]->frame().maxX());
    EXPECT_EQ(consoles->contextMenuForEmbeddedConsoleTab(sftpTab, 2)->items().size(), 1u);

    // Drops: the dragged first tab lands where the pointer's half says.
    auto strip = pane->embeddedConsoleTabStrip;
    // Describes a drag at x in the strip's own coordinates, converted to the window's, which a
    // dragging location uses. The string on the pasteboard is the same for each drop; which tab
    // moves is told by draggingEmbeddedTabItem.
    auto info = [&](double x) {
        DraggingInfo drag;
        drag.pasteboard = Pasteboard::withUniqueName();
        PasteboardItem item;
        item.setString("id", QMSEmbeddedTabPasteboardType);
        drag.pasteboard->writeObjects({item});
        drag.draggingLocation = strip->convertPointTo({x, 14}, nullptr);
        return drag;
    };
    // The widths are copied as numbers before the drops begin to rearrange the strip. They stay
    // valid because each drop starts again from Web, Bastion, SFTP.
    const double w0 = groups[0]->frame().width(), w1 = groups[1]->frame().width();
    struct Drop {
        double x;
        std::vector<std::string> order;
    };
    // A drop in a group's left half goes before that tab, in its right half after it. At w0 + w1 /
    // 4 Web would go before Bastion, where it already is, so nothing changes; at w0 + w1 * 3 / 4
    // it goes behind Bastion.
    const std::vector<Drop> drops = {
        {w0 / 2, {"Web", "Bastion", "SFTP · Web"}},               // its own group
        {w0 + w1 / 4, {"Web", "Bastion", "SFTP · Web"}},          // left half of its neighbour
        {w0 + w1 * 3 / 4, {"Bastion", "Web", "SFTP · Web"}},      // right half of its neighbour
        {strip->frame().width() + 50, {"Bastion", "SFTP · Web", "Web"}},  // past the last
    };
    for (const auto &drop : drops) {
        // Looks the position up anew on each call, because both the reset and the drop move the
        // tab.
        auto webIndex = [&] {
            for (int i = 0; i < tabs(); ++i)
                if (tab(i)->label() == "Web") return i;
            return -1;
        };
        pane->draggingEmbeddedTabItem = tab(webIndex());
        // Start each case from Web first.
        if (webIndex() != 0) {
            // Comes into play before the fourth drop: the third left Bastion, Web, SFTP, and
            // moving Web to index 0 restores the starting order. The local pointer keeps the tab
            // alive while it is in no tab view, and the refresh brings the strip back in step
            // before the pointer position is judged.
            auto item = tab(webIndex());
            pane->embeddedConsoleTabs->removeTabViewItem(item);
            pane->embeddedConsoleTabs->insertTabViewItem(item, 0);
            consoles->refreshEmbeddedConsoleTabStrip();
        }
        auto d = info(drop.x);
        EXPECT_EQ(consoles->draggingUpdated(d), DragOperation::Move);
        EXPECT_TRUE(consoles->performDragOperation(d));
        std::vector<std::string> order;
        for (int i = 0; i < tabs(); ++i) order.push_back(tab(i)->label());
        EXPECT_EQ(order, drop.order) << drop.x;
    }
    // A dragged tab gone meanwhile is refused; without a drag nothing is possible.
    pane->draggingEmbeddedTabItem = std::make_shared<TabViewItem>("gone");
    auto d = info(10);
    EXPECT_FALSE(consoles->performDragOperation(d));
    pane->draggingEmbeddedTabItem.reset();
    EXPECT_EQ(consoles->draggingEntered(d), DragOperation::None);

    // "Close Other Consoles" on a console tab closes the SFTP tab too.
    int web = 0;
    while (tab(web)->label() != "Web") ++web;
    auto other = consoles->contextMenuForEmbeddedConsoleTab(tab(web), web);
    for (auto &item : other->items())
        if (item->title() == "Close Other Consoles") item->performAction();
    EXPECT_EQ(tabs(), 1);
    EXPECT_TRUE(pane->sftpWindows.empty());
    TextMetrics::install(nullptr);
}

TEST_F(PaneConsolesTest, ATabDraggedOutOfTheStripGetsItsOwnWindow) {
    window->setContentView(pane->view());
    window->makeKeyAndOrderFront();
    consoles->openConsoleForConnection(host, true);
    consoles->openConsoleForConnection(jump, true);
    ASSERT_EQ(tabs(), 2);
    auto *moving = consoleOf(1);
    // The first subview of a tab's group is its title button, the part that is dragged.
    auto titleOf = [&](int i) { return std::dynamic_pointer_cast<Button>(pane->embeddedConsoleTabStrip->subviews()[size_t(i)]->subviews()[0]); };
    auto title = titleOf(1);
    const Point from = window->convertPointToScreen(title->convertPointTo({20, 13}, nullptr));

    // A pan under 10 points starts nothing.
    appkit_test::dragMouse(window, from, {{from.x + 4, from.y}, {from.x + 6, from.y + 3}});
    EXPECT_EQ(tabs(), 2);
    EXPECT_FALSE(pane->draggingEmbeddedTabItem);

    // Released far below the strip: the console leaves for a window of its own at that point.
    const Point release{from.x + 40, from.y - 300};
    // The first step of 12 points starts the drag. Screen y grows upwards, so from.y - 300 is
    // below the strip.
    appkit_test::dragMouse(window, from, {{from.x + 12, from.y}, {from.x + 30, from.y - 100}, release});
    EXPECT_EQ(tabs(), 1);
    EXPECT_EQ(consoleOf(0)->defaultTitle(), "Web");
    EXPECT_TRUE(pane->consoleWindows.contains(moving->shared_from_this()));
    // The console must be gone from the tab registry under any key, or the same object would count
    // as a tab and as a window.
    for (auto &[key, console] : pane->embeddedConsolesByUUID) EXPECT_NE(console.get(), moving);
    EXPECT_FALSE(pane->draggingEmbeddedTabItem);
    // Whatever the drag did to the title and the cursor has to be undone once the tab has left:
    // full opacity, and no cursor still pushed.
    EXPECT_EQ(title->alphaValue(), 1);
    EXPECT_EQ(pushedCursor(), std::nullopt);
    EXPECT_FALSE(moving->isEmbedded() && !moving->window());
    // A window request for that connection now finds it.
    EXPECT_EQ(pane->firstWindowConsoleForConnection(jump, false).get(), moving);
}

TEST_F(PaneConsolesTest, ADetachedSFTPBrowserIsForgottenWhenItsWindowCloses) {
    consoles->openConsoleForConnection(host, true);
    pane->openSFTPForConnection(host);
    ASSERT_EQ(tabs(), 2);
    auto browser = pane->sftpWindows.at("AAAA-1");
    // As long as the browser sits in a tab it has no window of its own, so the lookup gives null.
    EXPECT_EQ(consoles->sftpWindow(*browser), nullptr);
    consoles->detachEmbeddedTabAtIndex(1, {300, 500});
    EXPECT_EQ(tabs(), 1);
    // This local hides the fixture's window of the same name: the close below shuts the browser's
    // own window, not the pane's.
    auto window = consoles->sftpWindow(*browser);
    ASSERT_TRUE(window && window->isVisible());
    // Still the connection's browser: "Open SFTP" brings its window forward.
    EXPECT_EQ(pane->sftpWindows.at("AAAA-1"), browser);
    window->close();
    // Closing the detached window ends the browser's entry, so a later request for this host no
    // longer finds it. Web's console tab is not touched.
    EXPECT_FALSE(pane->sftpWindows.contains("AAAA-1"));
    EXPECT_EQ(tabs(), 1);
}

// Two SFTP tabs of hosts with the same name read alike ("SFTP · behind"); each tab's title tells
// its server on hover, with the user and port it signs in with.
TEST_F(PaneConsolesTest, SFTPTabsOfEquallyNamedHostsNameTheirServersInTheirToolTips) {
    auto first = record("behind", ConnectionTypeHost, {{"UUID", "CCCC-3"}, {"sshServer", "10.0.0.7"}, {"sshPort", "2222"}, {"sshUsername", "deploy"}});
    auto second = record("behind", ConnectionTypeHost, {{"UUID", "DDDD-4"}, {"sshServer", "::1"}});
    pane->openSFTPForConnection(first);
    pane->openSFTPForConnection(second);
    ASSERT_EQ(tabs(), 2);
    const auto groups = pane->embeddedConsoleTabStrip->subviews();
    ASSERT_EQ(groups.size(), 2u);
    // The second host has no user and no port: the "user@" part is dropped, the port falls back to
    // 22, and the IPv6 address gets brackets so that its colons stay apart from the port's.
    const std::vector<std::string> expected{"deploy@10.0.0.7:2222", "[::1]:22"};
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(tab(i)->label(), "SFTP · behind");
        auto title = std::dynamic_pointer_cast<Button>(groups[size_t(i)]->subviews().front());
        ASSERT_TRUE(title);
        EXPECT_EQ(title->title(), "SFTP · behind");
        EXPECT_EQ(title->toolTip(), expected[size_t(i)]);
    }
    // A console tab's title still shows its label as its tool tip.
    consoles->openConsoleForConnection(host, true);
    // The strip is read again here, because groups is a copy taken before this tab was opened.
    auto consoleTitle = std::dynamic_pointer_cast<Button>(pane->embeddedConsoleTabStrip->subviews().back()->subviews().front());
    ASSERT_TRUE(consoleTitle);
    EXPECT_EQ(consoleTitle->toolTip(), "Web");
}

// A console through a jump host, both real sshd on loopback, signing in with the test account's
// password: ssh runs with the generated configuration file, the jump host's prompt carries the
// preset's name and waits for the user, and the target's saved password is typed for them.
TEST_F(PaneConsolesTest, ALoginThroughAJumpHostAsksForTheJumpPasswordAndAnswersTheSavedOne) {
    SKIP_UNLESS_ROOT("password sign-in uses a local test account");
    ASSERT_TRUE(testsupport::ensureSSHTestUser());
    testsupport::SSHServerFixture bastion({.passwordAuthentication = true}), target({.passwordAuthentication = true});
    ASSERT_TRUE(bastion.start());
    ASSERT_TRUE(target.start());
    const std::string user = testsupport::kSSHTestUserName, password = testsupport::sshTestUserPassword();
    jump->setConfigForKey("sshPort", std::to_string(bastion.port()));
    jump->setConfigForKey("sshUsername", user);
    jump->setConfigForKey("sshServer", "127.0.0.1");
    host->setConfigForKey("sshPort", std::to_string(target.port()));
    host->setConfigForKey("sshUsername", user);
    // Stored for the target alone. Bastion has no saved password, so its prompt has to wait for
    // the user.
    ASSERT_TRUE(QMSKeychain::setConnectionPassword(password, "AAAA-1", ConnectionSecretKind::ssh));
    host->setConfigForKey("jumpHostsEnabled", true);
    host->setConfigForKey("jumpHostUUIDs", foundation::Array{Value("BBBB-2")});
    // Each host's key is known under its alias in its own known-hosts file.
    auto seed = [](const std::string &uuid, const std::string &alias, const testsupport::SSHServerFixture &server) {
        const std::string key = testsupport::readFile(server.hostPublicKeyPath(testsupport::SSHKeyType::Ed25519));
        ASSERT_TRUE(foundation::paths::createDirectories(std::filesystem::path(QMSKnownHostsFilePath(uuid)).parent_path()).ok());
        std::ofstream(QMSKnownHostsFilePath(uuid)) << alias << " " << key;
    };
    seed("AAAA-1", "aaaa-1", target);
    seed("BBBB-2", "bbbb-2", bastion);
    // From here on openConsoleForConnection really runs ssh. The starter has to be back before the
    // console is opened, as that is when it is called.
    consoles->consoleStarter = realStarter;
    window->setContentView(pane->view());
    consoles->openConsoleForConnection(host, true);
    ASSERT_EQ(tabs(), 1);
    auto *console = consoleOf(0);
    // Turns the run loop, so that output can arrive, until the terminal shows the text; gives
    // false after 60 seconds.
    auto shows = [&](const std::string &text) {
        return foundation::RunLoop::main().runUntil([&] { return console->terminalView->text().find(text) != std::string::npos; }, 60);
    };
    auto type = [&](const std::string &text) {
        console->terminalView->keyDown(Event::key(EventType::KeyDown, text));
        console->terminalView->keyDown(Event::key(EventType::KeyDown, Key::Return));
    };
    ASSERT_TRUE(shows(user + "@Bastion's password:")) << console->terminalView->text() << bastion.log();
    // Checked before anything is typed: the target's saved password must not have been sent to the
    // jump host's prompt.
    EXPECT_EQ(bastion.log().find("Accepted password"), std::string::npos);
    EXPECT_TRUE(console->outputFilter().isAnswering());
    type(password);
    ASSERT_TRUE(shows(user + "@Web's password:")) << console->terminalView->text() << bastion.log();
    // The saved password goes in unasked; the shell's prompt follows.
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return target.log().find("Accepted password") != std::string::npos; }, 60))
        << console->terminalView->text() << target.log();
    // The typed line echoes with the formula in it, so "through-the-jump-42" can appear only after
    // a shell has worked out 6*7 and printed the result.
    type("echo through-the-jump-$((6*7))");
    ASSERT_TRUE(shows("through-the-jump-42")) << console->terminalView->text() << target.log();
    EXPECT_NE(bastion.log().find("Accepted password for " + user), std::string::npos) << bastion.log();
    EXPECT_NE(target.log().find("Accepted password for " + user), std::string::npos) << target.log();
    // The saved password must be right at the first try; a wrong one sent before it would leave
    // this line in the target's log.
    EXPECT_EQ(target.log().find("Failed password"), std::string::npos) << target.log();
    EXPECT_EQ(console->terminalView->text().find("Are you sure"), std::string::npos) << console->terminalView->text();
    consoles->closeEmbeddedConsole(*console);
    EXPECT_EQ(tabs(), 0);
}

TEST_F(PaneConsolesTest, ThePaneWithThreeTabsAsDrawn) {
    window->setContentView(pane->view());
    consoles->openConsoleForConnection(host, true);
    consoles->openConsoleForConnection(jump, true);
    consoles->openConsoleForConnection(host, true, tab(0));
    ASSERT_EQ(tabs(), 3);
    // The order is Web, new Web, Bastion, and the new one at index 1 is selected. No process runs
    // behind it, so the text is fed straight into its terminal to give the picture some content.
    consoleOf(1)->terminalView->feed("deploy@web:~$ ");
    pump();
    appkit_test::expectWindowMatchesGolden(*window, std::string(CONSOLE_GOLDEN_DIR) + "/console-pane-three-tabs.png");
}

// The same move as the drag test above, but with real pointer events from an X server, so the
// display backend's event handling and window creation take part.
TEST_F(PaneConsolesTest, ATabTitleDraggedOutOnTheDisplayOpensItsWindowThere) {
    testsupport::XvfbDisplay xvfb;
    ASSERT_TRUE(xvfb.start());
    auto backend = appkit::display::connectDisplay(xvfb.name());
    ASSERT_TRUE(backend);
    // Handles the display's waiting events each time the condition is tried; without that the
    // presses and moves sent by xdotool would not reach the window while the loop waits.
    auto pumpUntil = [&](const std::function<bool()> &pred, double seconds = 30) {
        return foundation::RunLoop::main().runUntil([&] {
            backend->processEvents();
            return pred();
        }, seconds);
    };
    window->setContentView(pane->view());
    consoles->openConsoleForConnection(host, true);
    consoles->openConsoleForConnection(jump, true);
    ASSERT_EQ(tabs(), 2);
    auto *moving = consoleOf(1);
    window->setTitle("Consoles");
    window->makeKeyAndOrderFront();
    std::uint32_t id = 0;
    // The assignment inside the condition is meant: the id stays 0 until the window exists on the
    // display, and the loop ends with the id kept for the commands below.
    ASSERT_TRUE(pumpUntil([&] { return (id = backend->nativeWindow(*window)) != 0; }));
    backend->paintPending();
    ASSERT_TRUE(testsupport::runCommandPumping("timeout 10 xdotool search --sync --onlyvisible --maxdepth 1 --name '^Consoles$'"));
    const double contentHeight = window->contentView()->frame().height();
    auto title = pane->embeddedConsoleTabStrip->subviews()[1]->subviews()[0];
    const Point start = title->convertPointTo({20, 13}, nullptr);
    // Window coordinates grow upwards and X's grow downwards, so y is flipped by the content
    // height: at a height of 600, y = 590 becomes 10. Fractions are cut off, as the command gets
    // whole pixels.
    auto at = [&](Point p) { return std::to_string(int(p.x)) + " " + std::to_string(int(contentHeight - p.y)); };
    const std::string win = std::to_string(id);
    // The --window option makes the position relative to that window. The button stays down over
    // the following moves until the mouseup.
    ASSERT_TRUE(testsupport::runCommandPumping("timeout 20 xdotool mousemove --window " + win + " " + at(start) + " mousedown 1"));
    // The first step is 10 across and 15 down, about 18 points, and so passes the 10 points needed
    // to start a drag. The last is 200 below the title, well outside the strip, and the release
    // there detaches the tab.
    for (double dy : {-15.0, -60.0, -200.0})
        ASSERT_TRUE(testsupport::runCommandPumping("timeout 20 xdotool mousemove --window " + win + " " + at({start.x + 10, start.y + dy})));
    ASSERT_TRUE(testsupport::runCommandPumping("timeout 20 xdotool mouseup 1"));
    ASSERT_TRUE(pumpUntil([&] { return tabs() == 1; }));
    EXPECT_EQ(consoleOf(0)->defaultTitle(), "Web");
    EXPECT_TRUE(pane->consoleWindows.contains(moving->shared_from_this()));
    // The move between the pane's lists comes first; the native window may follow some turns
    // later, so it is waited for separately.
    ASSERT_TRUE(pumpUntil([&] { return moving->window() && moving->window()->isVisible() && backend->nativeWindow(*moving->window()) != 0; }));
    backend->disconnect();
}

}  // namespace

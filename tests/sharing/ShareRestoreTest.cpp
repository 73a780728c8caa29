// Restoring shares on a connection tree and a stored proxy configuration in temp homes: the
// confirmation, the new records and their names, the category folders, and the merge of proxy
// bundles with its SSH SOCKS connections and its all-or-nothing failure.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>

#include "RestorePane.h"
#include "RestoreTestSupport.h"
#include "ShareDialogSupport.h"
#include "ShareTestPane.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/appkit/Pasteboard.h"
#include "platform/security/Keychain.h"
#include "proxyconfig/QMSProxyConfiguration.h"
#include "sharing/QMSShareActions.h"
#include "sharing/QMSShareHooks.h"
#include "sharing/QMSShareRestoreActions.h"
#include "support/AppKitDriver.h"
#include "support/TempHome.h"

using foundation::Array;
using foundation::Dictionary;
using foundation::Value;
using restoretest::RestorePane;
namespace ConfigKey = ConnectionConfigKey;

namespace {

// Every share in these tests is restored with this password, except where one test passes "111111"
// to be turned down before any confirmation appears.
constexpr const char *kRestorePassword = restoretest::kSharePassword;
using restoretest::hostPayload;

using sharingtest::proxy;
using sharingtest::rule;

// A proxy as a bundle carries it (only the keys a share may hold).
Dictionary sharedProxy(const std::string &id, bool viaSSH = false) {
    // There is no name here on purpose of the naming check: a merge that has to create a
    // connection for a nameless proxy falls back to "SOCKS".
    Dictionary p{{"id", Value(id)}, {"type", Value("SOCKS5")}, {"host", Value("127.0.0.1")}, {"port", Value(1080)}};
    // The sshConfig entry is what makes a merge create an SSH SOCKS connection. A proxy without it
    // is merged as a plain entry and leaves the connection tree alone.
    if (viaSSH)
        p.set("sshConfig", Dictionary{{ConfigKey::sshServer, Value("g.example")}, {ConfigKey::sshPort, Value(22)},
                                      {ConfigKey::localBindPort, Value(1080)}});
    return p;
}

// Builds on the empty configuration, so only the proxies and rules differ from a fresh one, and
// goes through the real save with its validation. ASSERT_TRUE may stand only in a function
// returning void. When it fails it leaves this helper, not the calling test.
void storeProxies(Array proxies, Array rules) {
    Dictionary document = QMSProxyConfiguration::emptyConfiguration();
    document.set("proxies", Value(std::move(proxies)));
    document.set("rules", Value(std::move(rules)));
    auto saved = QMSProxyConfiguration::save(document);
    ASSERT_TRUE(saved.ok()) << saved.error().localizedDescription();
}

// A load that fails reads as an empty dictionary, so comparisons fail on missing content and the
// helper itself never stops a test.
Dictionary storedProxies() { return QMSProxyConfiguration::load().value_or(Dictionary{}); }

// Tests join this UUID to "ssh-socks:" to get the id of the proxy that a SOCKS connection
// provides, and compare it with a proxy's sourceUUID.
std::string uuidOf(const QMSConnection::Pointer &c) { return c->storedConfigForKey(ConfigKey::UUID).stringValue(); }

// Adds a record at the top level of its type's section and returns it, so that the test can ask
// for its UUID later.
QMSConnection::Pointer addRecord(QMSConnections &root, const std::string &name, ConnectionType type, Dictionary config) {
    auto record = QMSConnection::initWithName(name, type, config);
    // The section is made only when the tree has none of this type, so a second SOCKS record joins
    // the section made for the first.
    if (!root.getContainerForConnectionType(type)) root.addContainerForConnectionType(type);
    root.addRootConnection(record);
    return record;
}

// A share of payload made the way the share dialog makes it (the real key derivation).
std::string checkedShareOf(const Dictionary &payload, std::int64_t hours = 2) {
    // EXPECT is used because the function returns a value, where ASSERT does not compile. An empty
    // text is thus reported here, at its source, and still handed to the caller.
    std::string text = restoretest::shareOf(payload, hours);
    EXPECT_FALSE(text.empty());
    return text;
}

// Gives each test its own temp home, in-memory keychain, scripted dialogs, pane and restore
// actions. A test drives restore_, the responder in scope_ answers the dialogs it raises, and the
// results are read back from pane_ or from the files in the home.
class ShareRestoreTest : public ::testing::Test {
protected:
    // The home comes first, because the preferences folder is created at a path taken from it and
    // the user defaults are reset only once it stands. The actions come last, since they are built
    // over the pane.
    void SetUp() override {
        home_.emplace();
        ASSERT_TRUE(foundation::paths::createDirectories(foundation::paths::preferences()).ok());
        foundation::UserDefaults::resetForTesting();
        // Keeps the keychain in memory, so a run neither reads nor changes the account's own
        // keychain.
        security::Keychain::setBackend(std::make_shared<security::MemoryKeychainStore>());
        scope_.emplace();
        pane_ = std::make_shared<RestorePane>();
        restore_ = std::make_shared<QMSShareRestoreActions>(pane_);
    }
    // Undoes SetUp from the top down: the actions go before the pane they work on, the pane before
    // the AppKit scope, and the home goes last, once nothing built over it remains.
    void TearDown() override {
        restore_.reset();
        pane_.reset();
        scope_.reset();
        security::Keychain::setBackend(nullptr);
        foundation::UserDefaults::resetForTesting();
        home_.reset();
    }
    // A new empty home, tree and pane (the receiving Mac).
    void moveToNewHome() {
        // Only the home, defaults, pane and actions are replaced. The scope and the keychain store
        // stay, so scripted answers and the alerts already seen carry over the move. A share text
        // or a sender's tree held by the test also survives it.
        restore_.reset();
        pane_.reset();
        home_.reset();
        home_.emplace();
        ASSERT_TRUE(foundation::paths::createDirectories(foundation::paths::preferences()).ok());
        foundation::UserDefaults::resetForTesting();
        pane_ = std::make_shared<RestorePane>();
        restore_ = std::make_shared<QMSShareRestoreActions>(pane_);
    }
    appkit_test::ScriptedResponder &responder() { return *scope_->responder; }
    // Lists the message of each modal request in the order it was raised. Confirmations are
    // included, so the list also shows how far a restore got before it stopped.
    std::vector<std::string> alertMessages() const {
        std::vector<std::string> messages;
        for (const auto &seen : scope_->responder->seen()) messages.push_back(seen.message);
        return messages;
    }
    // Bundle merges report their failures as a toast on the pane's window, so those tests read
    // this where others read the alerts.
    std::string toast() const { return sharingtest::toastText(pane_->window); }

    std::optional<testsupport::TempHome> home_;
    std::optional<appkit_test::AppKitScope> scope_;
    std::shared_ptr<RestorePane> pane_;
    std::shared_ptr<QMSShareRestoreActions> restore_;
};

}  // namespace

// A name already taken gets "Copy" first and a number only from the next one on: the runs i = 0,
// 1, 2 and 3 give "X", "X Copy", "X Copy 2" and "X Copy 3".
TEST_F(ShareRestoreTest, RestoringOneShareFourTimesNamesTheCopies) {
    const std::string text = checkedShareOf(hostPayload("X"));
    // One scripted click answers the confirmation of all four restores, as the answer stays in
    // force for every request with this message.
    responder().clickButton("Restore Connection?", "Restore");
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(restore_->restoreShareText(text, kRestorePassword, 0));
    EXPECT_EQ(pane_->namesOfType(ConnectionTypeHost), (std::vector<std::string>{"X", "X Copy", "X Copy 2", "X Copy 3"}));
    auto restored = pane_->root->getConnectionByName("X", ConnectionTypeHost);
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->configForKey(ConfigKey::sshServer), Value("bastion.example"));
    EXPECT_EQ(restored->configForKey(ConfigKey::strictHostKeys).boolValue(), true);
    // The argument is the value used when the key is missing. With true there, an absent key fails
    // the check and only a stored false passes it.
    EXPECT_EQ(restored->configForKey(ConfigKey::useCustomIdentity).boolValue(true), false);

    // Stored: a new tree read from the home has them.
    auto reread = QMSConnections::init();
    ASSERT_TRUE(reread->loadConnections());
    EXPECT_TRUE(reread->getConnectionByName("X Copy 3", ConnectionTypeHost));
}

TEST_F(ShareRestoreTest, FailuresShowTheirAlertsAndChangeNothing) {
    const std::string text = checkedShareOf(hostPayload());
    // Wrong password, wrong type, cancelled confirmation, failed save.
    EXPECT_FALSE(restore_->restoreShareText(text, "111111", 0));
    // The password is right this time, but type 1 asks for a Local Forward share while the text
    // holds a host.
    EXPECT_FALSE(restore_->restoreShareText(text, kRestorePassword, 1));
    // No answer has been scripted yet, so the confirmation counts as cancelled.
    EXPECT_FALSE(restore_->restoreShareText(text, kRestorePassword, 0));  // "Restore Connection?" cancelled
    EXPECT_TRUE(pane_->namesOfType(ConnectionTypeHost).empty());
    // Three calls give three messages, and the confirmation appears only for the last. The
    // password and the type are therefore checked before the user is asked anything.
    EXPECT_EQ(alertMessages(), (std::vector<std::string>{"Cannot restore share", "Cannot restore share", "Restore Connection?"}));
    EXPECT_EQ(scope_->responder->seen()[0].kind, appkit::ModalKind::Alert);

    responder().clickButton("Restore Connection?", "Restore");
    // From here on the pane refuses to write. The record has joined the tree by the time the save
    // fails, so the call returns false and "Bastion" still stays in the list.
    pane_->failWrites = true;
    EXPECT_FALSE(restore_->restoreShareText(text, kRestorePassword, 0));
    EXPECT_EQ(alertMessages().back(), "Cannot restore share");
    EXPECT_EQ(pane_->namesOfType(ConnectionTypeHost), std::vector<std::string>{"Bastion"}) << "nothing is undone";

    // Expired: a one-hour share read two hours later.
    restore_->setClock([] { return std::int64_t(foundation::Clock::current().wallTime() * 1000) + 2 * 3600000; });
    // The share lasts 1 hour, or 3,600,000 ms, and the clock above runs 7,200,000 ms ahead, so it
    // is read about an hour after its end. The password, the type and the scripted answer are all
    // good, which leaves expiry as the cause.
    EXPECT_FALSE(restore_->restoreShareText(checkedShareOf(hostPayload(), 1), kRestorePassword, 0));
    EXPECT_EQ(alertMessages().back(), "Share expired");
}

// The pane keeps its visible list for each type in lists, apart from the connection tree in root.
// The three restores cover a folder that exists, a folder that has to be made, and a list that is
// gone.
TEST_F(ShareRestoreTest, CategoryJoinsItsFolderOrMakesOne) {
    pane_->root->addContainerForConnectionType(ConnectionTypeHost);
    pane_->lists[ConnectionTypeHost] = {};
    auto section = pane_->root->getContainerForConnectionType(ConnectionTypeHost);
    // The folder is an ordinary container record marked by its folderID. Its folderConnectionType
    // is the same 10 that the restore writes into the folder it makes for a host further down.
    auto existing = QMSConnection::initWithName("Work", ConnectionTypeContainer,
                                                Dictionary{{"folderID", Value("f1")}, {"folderConnectionType", Value(10)}});
    // Starts the folder empty, so the one child counted later can only be the restored record.
    existing->setChildren({});
    pane_->lists[ConnectionTypeHost].push_back(existing);
    responder().clickButton("Restore Connection?", "Restore");

    // The category name equals that of the existing folder, so "A" must land in that very object
    // and no second "Work" may appear.
    Dictionary work = hostPayload("A");
    work.set("category", Dictionary{{"name", Value("Work")}});
    ASSERT_TRUE(restore_->restoreShareText(checkedShareOf(work), kRestorePassword, 0));
    ASSERT_EQ(existing->children().size(), 1u);
    EXPECT_EQ(existing->children()[0]->name(), "A");

    Dictionary lab = hostPayload("B");
    // No folder is called "Lab", so one has to be made, and the colour in the category becomes the
    // new folder's colour.
    lab.set("category", Dictionary{{"name", Value("Lab")}, {"color", Value("#336699")}});
    ASSERT_TRUE(restore_->restoreShareText(checkedShareOf(lab), kRestorePassword, 0));
    // This refers into the pane's own map, so it must not be used once the lists are cleared near
    // the end of the test.
    auto &items = pane_->lists[ConnectionTypeHost];
    // The two items are "Work" and "Lab". "A" and "B" were moved out of the top level into them.
    ASSERT_EQ(items.size(), 2u) << "only the folders stay at the top level";
    auto made = items[1];
    EXPECT_EQ(made->name(), "Lab");
    EXPECT_EQ(made->connectionConfig()["color"], Value("#336699"));
    EXPECT_EQ(made->connectionConfig()["folderConnectionType"].integerValue(), 10);
    // The new folder must also be registered under the folderID written in its own config, and
    // lead to the same object as the list item.
    EXPECT_EQ(pane_->folders.at(made->connectionConfig().string("folderID")), made);
    ASSERT_EQ(made->children().size(), 1u);
    EXPECT_EQ(made->children()[0]->name(), "B");
    // Each of the two restores reveals its result once. The second entry names the folder that now
    // holds "B".
    ASSERT_EQ(pane_->revealed.size(), 2u);
    EXPECT_EQ(pane_->revealed[1].second, made);
    (void)section;

    // A missing section: the toast, and the connection is kept.
    pane_->lists.clear();
    Dictionary lost = hostPayload("C");
    lost.set("category", Dictionary{{"name", Value("Work")}});
    // The connection is already in the tree when the folder step finds no list to work on. The
    // restore therefore still returns true, and the problem shows only as a toast.
    EXPECT_TRUE(restore_->restoreShareText(checkedShareOf(lost), kRestorePassword, 0));
    EXPECT_EQ(toast(), "Could not save settings.");
    EXPECT_TRUE(pane_->root->getConnectionByName("C", ConnectionTypeHost));
}

TEST_F(ShareRestoreTest, SOCKSShareWithRulesCarriedToAnotherHome) {
    // The sending Mac: a SOCKS connection whose proxy is used by a rule with a fallback provided
    // by another SSH SOCKS connection.
    auto sender = std::make_shared<sharingtest::TreePane>();
    // Connection records hold their ports as strings, while the proxy entries compared further
    // down hold them as integers.
    Dictionary socksConfig{{ConfigKey::sshServer, Value("gateway.example")}, {ConfigKey::sshPort, Value("22")},
                           {ConfigKey::sshUsername, Value("dana")},          {ConfigKey::localBindAddress, Value("127.0.0.1")},
                           {ConfigKey::localBindPort, Value("1080")}};
    auto office = addRecord(*sender->root, "SOCKS", ConnectionTypeSOCKSProxy, socksConfig);
    // The backup differs from the first connection in server and local port, which lets the checks
    // tell whose settings arrived.
    Dictionary backupConfig = socksConfig;
    backupConfig.set(ConfigKey::sshServer, Value("backup.example"));
    backupConfig.set(ConfigKey::localBindPort, Value("1081"));
    auto backup = addRecord(*sender->root, "Backup", ConnectionTypeSOCKSProxy, backupConfig);
    // A proxy provided by an SSH SOCKS connection is tied to it twice, by this id and by its
    // sourceUUID. Both have to be rewritten when the share reaches another tree.
    const std::string own = "ssh-socks:" + uuidOf(office), spare = "ssh-socks:" + uuidOf(backup);
    storeProxies({Value(proxy(own, uuidOf(office))), Value(proxy(spare, uuidOf(backup)))},
                 {Value(rule("corp", own, {Value(spare)}))});
    QMSShareActions actions(sender);
    // The payload takes in the rule because it uses this connection's proxy, and through the
    // rule's fallback it also takes in the backup proxy.
    auto payload = actions.sharePayloadForConnection(office);
    ASSERT_TRUE(payload);
    ASSERT_TRUE(payload->contains("proxyRules"));
    const std::string text = checkedShareOf(*payload);

    // The receiving Mac, with a connection listening on a port and one proxy of its own.
    moveToNewHome();
    // Occupies port 40000 in the receiving tree, which the port given to the added SOCKS
    // connection must avoid.
    auto listed = addRecord(*pane_->root, "Listed", ConnectionTypeLocalForward,
                            {{ConfigKey::sshServer, Value("x.example")}, {ConfigKey::localBindPort, Value("40000")}});
    // A proxy that has nothing to do with the share, used to show that a merge appends and leaves
    // existing entries in place.
    storeProxies({Value(proxy("mine"))}, {});
    std::string information;
    // Only notes the confirmation's text. Returning nullopt gives no answer, which leaves the
    // request to the scripted click below.
    responder().onRequest = [&](const appkit::ModalRequest &r) -> std::optional<appkit::ModalAnswer> {
        if (r.messageText == "Restore Connection?") information = r.informativeText;
        return std::nullopt;
    };
    responder().clickButton("Restore Connection?", "Restore");
    ASSERT_TRUE(restore_->restoreShareText(text, kRestorePassword, 0));
    EXPECT_NE(information.find("1 associated rules"), std::string::npos) << information;
    // Just the backup counts as added. The shared connection is the one being restored, not an
    // extra.
    EXPECT_NE(information.find("This also adds 1 SSH SOCKS connections."), std::string::npos) << information;

    auto restored = pane_->root->getConnectionByName("SOCKS", ConnectionTypeSOCKSProxy);
    ASSERT_TRUE(restored);
    const std::string restoredID = "ssh-socks:" + uuidOf(restored);
    // The added connection takes its name from the proxy entry, which is the sender's proxy id
    // followed by " server". The sender's connection name "Backup" does not appear.
    auto made = pane_->root->getConnectionByName("ssh-socks:" + uuidOf(backup) + " server", ConnectionTypeSOCKSProxy);
    ASSERT_TRUE(made) << ::testing::PrintToString(pane_->namesOfType(ConnectionTypeSOCKSProxy));
    EXPECT_EQ(made->configForKey(ConfigKey::sshServer), Value("backup.example"));
    EXPECT_EQ(made->configForKey(ConfigKey::localBindAddress), Value("127.0.0.1"));
    // The exact port is left open. The test asks only that it is positive, differs from 40000 and,
    // further down, matches the merged proxy's port.
    const long port = made->configForKey(ConfigKey::localBindPort).integerValue();
    EXPECT_GT(port, 0);
    EXPECT_NE(port, 40000);
    EXPECT_FALSE(made->configForKey(ConfigKey::startOnLaunch).boolValue(true));

    Dictionary stored = storedProxies();
    // This and the references taken below point into stored, so they hold only until stored is
    // assigned again.
    const Array &proxies = *stored.array("proxies");
    // One proxy was there before, one belongs to the restored connection and one is the fallback,
    // in that order.
    ASSERT_EQ(proxies.size(), 3u);
    EXPECT_EQ(proxies[0].asDictionary()->string("id"), "mine");
    const Dictionary &primary = *proxies[1].asDictionary();
    EXPECT_EQ(primary.string("id"), restoredID);
    EXPECT_EQ(primary.string("sourceUUID"), uuidOf(restored));
    EXPECT_EQ(primary.integer("port"), 1080);
    const Dictionary &merged = *proxies[2].asDictionary();
    // The fallback's "ssh-socks:" id is replaced by a new UUID. Its link to the connection that
    // provides it is kept in sourceUUID alone.
    EXPECT_TRUE(foundation::isUUID(merged.string("id")));
    EXPECT_EQ(merged.string("sourceUUID"), uuidOf(made));
    EXPECT_EQ(merged.string("host"), "127.0.0.1");
    // The proxy must point at the port its connection listens on, or traffic sent to the fallback
    // would find nothing there.
    EXPECT_EQ(merged.integer("port"), port);
    // The SSH settings now live in the connection record, so the stored proxy no longer carries
    // them.
    EXPECT_FALSE(merged.contains("sshConfig"));
    EXPECT_TRUE(merged.boolean("autoConnect"));
    EXPECT_FALSE(merged.boolean("ready", true));
    const Array &rules = *stored.array("rules");
    ASSERT_EQ(rules.size(), 1u);
    const Dictionary &corp = *rules[0].asDictionary();
    EXPECT_NE(corp.string("id"), "corp");
    // Rules from a share arrive switched off, although the sender's rule was on. The fallback true
    // makes a missing key fail as well.
    EXPECT_FALSE(corp.boolean("enabled", true));
    // The rule named the sender's proxy ids. Both its main proxy and its fallback have to be
    // mapped to the ids given here, or it would point at nothing.
    EXPECT_EQ(corp.string("proxyID"), restoredID);
    EXPECT_EQ(corp["fallbackProxyIDs"], Value(Array{Value(merged.string("id"))}));

    // Again: "SOCKS Copy", no second entry for an existing source, everything merged twice with
    // new ids; the SSH SOCKS connection is named with "Copy 2".
    ASSERT_TRUE(restore_->restoreShareText(text, kRestorePassword, 0));
    EXPECT_TRUE(pane_->root->getConnectionByName("SOCKS Copy", ConnectionTypeSOCKSProxy));
    EXPECT_TRUE(pane_->root->getConnectionByName("ssh-socks:" + uuidOf(backup) + " server Copy 2", ConnectionTypeSOCKSProxy));
    stored = storedProxies();
    // The second restore adds two more proxies and one more rule: 3 + 2 = 5 and 1 + 1 = 2.
    EXPECT_EQ(stored.array("proxies")->size(), 5u);
    EXPECT_EQ(stored.array("rules")->size(), 2u);
    EXPECT_NE((*stored.array("rules"))[0].asDictionary()->string("id"), (*stored.array("rules"))[1].asDictionary()->string("id"));
    (void)listed;
}

TEST_F(ShareRestoreTest, AFailedMergeRemovesWhatItMadeAndKeepsTheProxySettings) {
    // The bundle's proxyID names the entry in its own proxies list. The entry has SSH settings, so
    // the merge creates a connection before it reaches the save, which gives the failure something
    // to take back.
    Dictionary bundle{{"version", Value(1)},
                      {"proxyID", Value("000")},
                      {"proxies", Value(Array{Value(sharedProxy("000", true))})},
                      {"rules", Value(Array{})}};
    storeProxies({Value(proxy("mine"))}, {});
    const Dictionary before = storedProxies();
    // A configuration that the merged document's validation refuses (a rule naming no proxy).
    Dictionary broken = before;
    // This document is only passed in as the configuration to merge into, and is never stored
    // itself. The dangling rule is carried into the merged document, where validation turns it
    // down.
    broken.set("rules", Value(Array{Value(rule("dangling", "no-such-proxy"))}));
    std::string primary;
    EXPECT_FALSE(restore_->restoreProxyBundle(bundle, broken, std::nullopt, &primary));
    EXPECT_TRUE(pane_->namesOfType(ConnectionTypeSOCKSProxy).empty()) << "the SOCKS connection made by the merge is gone";
    // Compares the whole stored document, so a partial write of the proxy or of any rule would
    // show.
    EXPECT_EQ(storedProxies(), before);
    EXPECT_EQ(toast(), "Cannot restore share");
    EXPECT_GE(pane_->reloads, 1);

    // A proxy without a name gives "SOCKS", then "SOCKS Copy 2"; the out id is optional.
    EXPECT_TRUE(restore_->restoreProxyBundle(bundle, before, std::nullopt, &primary));
    // Reads the configuration again so that this merge builds on the one before. It passes no out
    // id, so primary still holds the value from the previous call.
    EXPECT_TRUE(restore_->restoreProxyBundle(bundle, storedProxies(), std::nullopt, nullptr));
    EXPECT_EQ(pane_->namesOfType(ConnectionTypeSOCKSProxy), (std::vector<std::string>{"SOCKS", "SOCKS Copy 2"}));
    // The out id is the one given in this home, not the bundle's "000".
    EXPECT_TRUE(foundation::isUUID(primary));
}

TEST_F(ShareRestoreTest, ASaveErrorsDescriptionIsTheToast) {
    storeProxies({Value(proxy("mine"))}, {});
    const Dictionary before = storedProxies();
    // The proxy has no SSH settings, so no connection is made and the save is the step that fails.
    Dictionary bundle{{"version", Value(1)},
                      {"proxyID", Value("000")},
                      {"proxies", Value(Array{Value(sharedProxy("000"))})},
                      {"rules", Value(Array{})}};
    // A file stands where the shared settings folder must be: the save fails with its own error.
    const std::string container = foundation::paths::groupContainer(QMSProxyAppGroupIdentifier);
    // The folder has to go first, since a plain file can take its path only when nothing is there.
    // With the file in place the folder cannot be created again.
    std::filesystem::remove_all(container);
    std::FILE *blocker = std::fopen(container.c_str(), "w");
    ASSERT_NE(blocker, nullptr);
    std::fclose(blocker);
    // Saving directly yields the very error the restore should meet, so the expected text is not
    // written into the test.
    auto failed = QMSProxyConfiguration::save(before);
    ASSERT_FALSE(failed.ok());
    std::string primary;
    EXPECT_FALSE(restore_->restoreProxyBundle(bundle, before, std::nullopt, &primary));
    EXPECT_EQ(toast(), failed.error().localizedDescription());
    // The general message belongs to a merged document that validation refuses, as in the test
    // before. Here the save's own description must come through.
    EXPECT_NE(toast(), "Cannot restore share");
}

TEST_F(ShareRestoreTest, ProxyServerShareSelectsTheMergedProxy) {
    storeProxies({Value(proxy("office"))}, {Value(rule("r1", "office"))});
    // The sender's tree stays empty, because a proxy server is shared from the stored
    // configuration by its id and needs no connection.
    QMSShareActions actions(std::make_shared<sharingtest::TreePane>());
    auto payload = actions.sharePayloadForConnection(std::string("office"));
    ASSERT_TRUE(payload);
    const std::string text = checkedShareOf(*payload);
    moveToNewHome();
    std::string information;
    responder().onRequest = [&](const appkit::ModalRequest &r) -> std::optional<appkit::ModalAnswer> {
        if (r.messageText == "Restore Proxy Server?") information = r.informativeText;
        return std::nullopt;
    };
    responder().clickButton("Restore Proxy Server?", "Restore");
    // The type is still 0, as for a host, yet a proxy server share is accepted and asks under its
    // own title.
    ASSERT_TRUE(restore_->restoreShareText(text, kRestorePassword, 0));
    // The proxy has no SSH connection behind it, so the confirmation must not announce any and
    // none may appear in the tree.
    EXPECT_EQ(information.find("This also adds"), std::string::npos);
    EXPECT_TRUE(pane_->namesOfType(ConnectionTypeSOCKSProxy).empty());
    Dictionary stored = storedProxies();
    ASSERT_EQ(stored.array("proxies")->size(), 1u);
    ASSERT_EQ(pane_->selectedProxies.size(), 1u);
    // The pane must select the proxy by the id it was stored under in this home.
    EXPECT_EQ(pane_->selectedProxies[0], (*stored.array("proxies"))[0].asDictionary()->string("id"));
    EXPECT_FALSE(stored.array("rules")->back().asDictionary()->boolean("enabled", true));
    EXPECT_EQ(stored.array("rules")->back().asDictionary()->string("proxyID"), pane_->selectedProxies[0]);
}

TEST_F(ShareRestoreTest, PasteDialogPrefillsShareTextsOnlyAndRestoresWithItsType) {
    const std::string text = checkedShareOf(hostPayload());
    auto board = appkit::Pasteboard::general();
    board->clearContents();
    board->setString("just a note");
    // The pasteboard text is not a share, so the field stays empty.
    EXPECT_EQ(restore_->makePasteDialog().textView->string(), "");
    board->clearContents();
    board->setString(text);
    auto dialog = restore_->makePasteDialog();
    EXPECT_EQ(dialog.textView->string(), text);
    EXPECT_EQ(dialog.alert->buttonTitles(), (std::vector<std::string>{"Continue", "Cancel"}));

    // Through the menu item's action: the password typed into the dialog's field.
    responder().onRequest = [&](const appkit::ModalRequest &r) -> std::optional<appkit::ModalAnswer> {
        // Answers the paste dialog alone. Any other request gets nullopt and falls through to the
        // scripted click, which confirms the restore.
        if (r.messageText != "Restore Connection Share" || !r.alert) return std::nullopt;
        // The password field is found by its class among the accessory's subviews, so the test
        // does not depend on their order.
        for (const auto &view : r.alert->accessoryView()->subviews())
            if (auto field = std::dynamic_pointer_cast<appkit::SecureTextField>(view)) field->setStringValue(kRestorePassword);
        // The first button is "Continue", as the titles checked above show.
        return appkit::ModalAnswer{appkit::Response::AlertFirstButton, {}, {}};
    };
    responder().clickButton("Restore Connection?", "Restore");
    // The action takes the wanted type from the item's tag, so one item serves all three cases.
    // Each dialog is filled again from the pasteboard, which still holds the share.
    auto item = appkit::MenuItem::make("Restore Connection Share...", appkit::Action("contextRestoreShare:"));
    item->setTag(1);  // Local Forward only: the host share is refused
    restore_->contextRestoreShare(item.get());
    EXPECT_TRUE(pane_->namesOfType(ConnectionTypeHost).empty());
    item->setTag(0);
    restore_->contextRestoreShare(item.get());
    EXPECT_EQ(pane_->namesOfType(ConnectionTypeHost), std::vector<std::string>{"Bastion"});
    item->setTag(4242);  // a type that cannot be shared: nothing happens
    // The count is taken just before the call, so an unchanged count means that not even the paste
    // dialog was opened.
    const auto seen = alertMessages().size();
    restore_->contextRestoreShare(item.get());
    EXPECT_EQ(alertMessages().size(), seen);
}

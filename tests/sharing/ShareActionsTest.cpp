// The share builders over a connection tree and a stored proxy configuration in a temp home,
// and the share dialog's new-password action.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "model/QMSConnections.h"
#include "platform/appkit/Application.h"
#include "platform/appkit/Button.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/security/Keychain.h"
#include "proxyconfig/QMSProxyConfiguration.h"
#include "sharing/QMSProxyShare.h"
#include "sharing/QMSShareActions.h"
#include "sharing/QMSSharePassword.h"
#include "support/TempHome.h"
#include "ShareTestPane.h"

using foundation::Array;
using foundation::Dictionary;
using foundation::Value;
namespace ConfigKey = ConnectionConfigKey;

namespace {

// Records the regenerations the new-password action starts.
class RecordingShareActions : public QMSShareActions {
public:
    using QMSShareActions::QMSShareActions;
    // Stands in for the real regeneration with a counter, so a test can see whether the password
    // action asked for a new share, and on whose behalf, without one being built.
    void regenerateShare(appkit::Object *sender) override {
        ++regenerations;
        lastSender = sender;
    }
    int regenerations = 0;
    // Borrowed pointer that is just compared, not dereferenced; the test must keep the button
    // alive until it has checked it.
    appkit::Object *lastSender = nullptr;
};

using sharingtest::proxy;
using sharingtest::rule;

// Searches the bundle's "proxies" array in order and returns a reference into the bundle, so the
// bundle must outlive the result and must have that array. A missing ID is recorded as a failure
// here, because callers that check for an absent key would otherwise pass on the empty dictionary
// they get back.
const Dictionary &proxyIn(const Dictionary &bundle, const std::string &id) {
    for (const Value &p : *bundle.array("proxies"))
        if ((*p.asDictionary())["id"] == Value(id)) return *p.asDictionary();
    // Static because a reference to it leaves the function.
    static const Dictionary none;
    ADD_FAILURE() << "no proxy " << id;
    return none;
}

class ShareActionsTest : public testsupport::TempHomeTest {
protected:
    // The base class goes first so that the temp home is in place before defaults and keychain are
    // replaced. The pane is made before the actions, whose constructor takes it.
    void SetUp() override {
        TempHomeTest::SetUp();
        foundation::UserDefaults::resetForTesting();
        security::Keychain::setBackend(std::make_shared<security::MemoryKeychainStore>());
        pane_ = std::make_shared<sharingtest::TreePane>();
        // The actions object needs a pane that exists only from here on, which is why the member
        // is an optional filled in place instead of a plain object.
        actions_.emplace(pane_);
    }
    // Undoes SetUp from the inside out: the actions go before the pane they were given, and the
    // temp home goes last.
    void TearDown() override {
        actions_.reset();
        pane_.reset();
        // The condition never holds, so the loop turns for the full 0.02 seconds. Work still
        // queued by a test gets its turn here, before the in-memory keychain and the temp home are
        // taken away.
        foundation::RunLoop::main().runUntil([] { return false; }, 0.02);
        security::Keychain::setBackend(nullptr);
        foundation::UserDefaults::resetForTesting();
        TempHomeTest::TearDown();
    }

    // Puts a record into the pane's tree, making the container for its type when the first record
    // of that type arrives. The returned pointer is the record in the tree, so a test can change
    // its config afterwards and the next payload sees the change. The name is passed on unchecked,
    // which lets a test add an empty or overlong one.
    QMSConnection::Pointer add(const std::string &name, ConnectionType type, Dictionary config) {
        auto record = QMSConnection::initWithName(name, type, config);
        if (!pane_->root->getContainerForConnectionType(type)) pane_->root->addContainerForConnectionType(type);
        pane_->root->addRootConnection(record);
        return record;
    }
    QMSConnection::Pointer socks(const std::string &name, Dictionary extra = {}) {
        Dictionary config{{ConfigKey::sshServer, Value("gateway.example")}, {ConfigKey::sshPort, Value("22")},
                          {ConfigKey::sshUsername, Value("dana")},          {ConfigKey::localBindAddress, Value("127.0.0.1")},
                          {ConfigKey::localBindPort, Value("1080")}};
        config.merge(extra);
        return add(name, ConnectionTypeSOCKSProxy, config);
    }
    // Makes a folder record without adding it to the tree. A test ties it to a connection through
    // the pane's folderOf map.
    QMSConnection::Pointer folder(const std::string &name, Dictionary config) {
        return QMSConnection::initWithName(name, ConnectionTypeContainer, config);
    }
    // No config in these tests sets a UUID, so this reads the one the record got when it was made.
    // Proxies refer to their SSH source by this value.
    static std::string uuidOf(const QMSConnection::Pointer &c) { return c->storedConfigForKey(ConfigKey::UUID).stringValue(); }

    // Saves a proxy configuration built on the empty one, so fields a test does not mention keep
    // their initial values. The extra entries are merged last and can therefore override them, as
    // the default-rule test does with defaultAction and defaultProxyID.
    void storeProxies(Array proxies, Array rules, Dictionary extra = {}) {
        Dictionary document = QMSProxyConfiguration::emptyConfiguration();
        document.set("proxies", Value(std::move(proxies)));
        document.set("rules", Value(std::move(rules)));
        document.merge(extra);
        auto saved = QMSProxyConfiguration::save(document);
        // A failed assertion leaves this helper but not the calling test, which runs on with the
        // failure already recorded.
        ASSERT_TRUE(saved.ok()) << saved.error().localizedDescription();
    }

    std::shared_ptr<sharingtest::TreePane> pane_;
    std::optional<RecordingShareActions> actions_;
};

}  // namespace

// A forward linked to a host preset takes server, port, user name and compression from the preset,
// so bastion.example wins over the forward's own own.example. Bind address, local port and remote
// end stay the forward's own.
TEST_F(ShareActionsTest, LocalForwardSharesPresetValuesAndOnlySettingsInUse) {
    // The password and the identity file path are there to be left out; the exact comparison at
    // the end fails if either reaches the payload.
    auto preset = add("Bastion", ConnectionTypeHost,
                      {{ConfigKey::sshServer, Value("bastion.example")}, {ConfigKey::sshPort, Value("2222")},
                       {ConfigKey::sshUsername, Value("carol")}, {ConfigKey::compressData, Value(true)},
                       {ConfigKey::sshPassword, Value("never-shared")}, {ConfigKey::sshIdentityFile, Value("/home/c/.ssh/id")}});
    // Several entries here belong to features that are not in use: a proxy host without
    // useHTTPProxy and a Bonjour name without useBonjour. The post-connect action and scheme come
    // with a URL, which keeps all three back. The script text must not travel either.
    auto web = add("Intranet", ConnectionTypeLocalForward,
                   {{ConfigKey::hostProfileUUID, Value(uuidOf(preset))},
                    {ConfigKey::sshServer, Value("own.example")},
                    {ConfigKey::localBindAddress, Value("127.0.0.1")},
                    {ConfigKey::localBindPort, Value("8080")},
                    {ConfigKey::remoteHost, Value("intranet.lan")},
                    {ConfigKey::remotePort, Value("80")},
                    {ConfigKey::remoteScriptText, Value("rm -rf /")},
                    {ConfigKey::httpProxyHost, Value("proxy.lan")},
                    {ConfigKey::bonjourServiceName, Value("intranet")},
                    {ConfigKey::postConnectURL, Value("http://127.0.0.1:8080/")},
                    {ConfigKey::postConnectAction, Value(1)},
                    {ConfigKey::postConnectScheme, Value("http")},
                    {ConfigKey::tags, Value(Array{Value(" prod "), Value("Prod"), Value("eu"), Value(7)})}});
    // The map is keyed by the record's raw pointer, so the entry counts for this very record and
    // not for an equal copy.
    pane_->folderOf[web.get()] = folder("Work", {{"folderID", Value("f1")}, {"color", Value("#336699")}});

    auto payload = actions_->sharePayloadForConnection(web);
    ASSERT_TRUE(payload);
    Dictionary expectedConfig{{ConfigKey::sshServer, Value("bastion.example")}, {ConfigKey::sshPort, Value("2222")},
                              {ConfigKey::sshUsername, Value("carol")},         {ConfigKey::compressData, Value(true)},
                              {ConfigKey::localBindAddress, Value("127.0.0.1")}, {ConfigKey::localBindPort, Value("8080")},
                              {ConfigKey::remoteHost, Value("intranet.lan")},    {ConfigKey::remotePort, Value("80")}};
    // Most of these values are not stored in the record; the builder fills them in, such as 30 for
    // the reconnect interval. The tags show the cleaning: " prod " is trimmed to "prod", "Prod" is
    // dropped as a repeat that differs only in case, and the number 7 is dropped because it is not
    // text, which leaves "prod" and "eu".
    Dictionary expectedSettings{{ConfigKey::includeInMenu, Value(1)},          {ConfigKey::startOnLaunch, Value(0)},
                                {ConfigKey::autoReconnect, Value(0)},          {ConfigKey::reconnectInterval, Value(30)},
                                {ConfigKey::sshServerAliveInterval, Value(30)}, {ConfigKey::sshServerAliveCountMax, Value(5)},
                                {ConfigKey::tags, Value(Array{Value("prod"), Value("eu")})},
                                {ConfigKey::useHTTPProxy, Value(0)}};
    // The category carries the folder's name and colour, while its folderID stays behind.
    Dictionary expected{{"type", Value(1)},
                        {"name", Value("Intranet")},
                        {"config", Value(expectedConfig)},
                        {"settings", Value(expectedSettings)},
                        {"category", Value(Dictionary{{"name", Value("Work")}, {"color", Value("#336699")}})}};
    // Comparing whole dictionaries also catches keys that should not be there, which checks of
    // single keys would miss.
    EXPECT_EQ(*payload, expected);
    EXPECT_EQ(actions_->shareGenerationProblem(), "");
}

// Starts with an empty postConnectURL, which counts as no URL, so the post-connect settings
// travel. Changing the action to 2 then holds back the whole group, scheme and reopen flag
// included.
TEST_F(ShareActionsTest, PostConnectSettingsTravelOnlyWithoutURLAndVNC) {
    Dictionary post{{ConfigKey::postConnectAction, Value(1)},
                    {ConfigKey::postConnectScheme, Value("https")},
                    {ConfigKey::postConnectOpenOnReconnect, Value(true)},
                    {ConfigKey::postConnectBrowserBundleID, Value("")}};
    // The config is built in a lambda called on the spot because merge changes a dictionary in
    // place and the result is needed as one argument.
    auto shown = add("Shown", ConnectionTypeLocalForward,
                     [&] {
                         Dictionary c{{ConfigKey::sshServer, Value("h.example")}, {ConfigKey::sshPort, Value(22)},
                                      {ConfigKey::localBindPort, Value(8443)}, {ConfigKey::remoteHost, Value("web")},
                                      {ConfigKey::remotePort, Value(443)}, {ConfigKey::postConnectURL, Value("")}};
                         c.merge(post);
                         return c;
                     }());
    auto payload = actions_->sharePayloadForConnection(shown);
    ASSERT_TRUE(payload);
    const Dictionary *settings = payload->dictionary("settings");
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ((*settings)[ConfigKey::postConnectAction], Value(1));
    EXPECT_EQ((*settings)[ConfigKey::postConnectScheme], Value("https"));
    EXPECT_EQ((*settings)[ConfigKey::postConnectOpenOnReconnect], Value(true));
    EXPECT_FALSE(settings->contains(ConfigKey::postConnectBrowserBundleID)) << "empty texts stay behind";

    shown->setConfigForKey(ConfigKey::postConnectAction, Value(2));
    // Assigning a new payload ends the dictionary that settings points into, so the pointer has to
    // be fetched again before its next use.
    payload = actions_->sharePayloadForConnection(shown);
    ASSERT_TRUE(payload);
    settings = payload->dictionary("settings");
    ASSERT_NE(settings, nullptr);
    for (const char *key : {ConfigKey::postConnectAction, ConfigKey::postConnectScheme, ConfigKey::postConnectOpenOnReconnect})
        EXPECT_FALSE(settings->contains(key)) << key << " with a VNC viewer";
}

// With useHTTPProxy and useBonjour on, the proxy's host and port and the service name are shared,
// but the proxy's user name and password are not.
TEST_F(ShareActionsTest, HTTPProxyAndBonjourTravelWhileTheyAreOn) {
    auto c = add("Printer", ConnectionTypeLocalForward,
                 {{ConfigKey::sshServer, Value("h.example")}, {ConfigKey::sshPort, Value(22)}, {ConfigKey::localBindPort, Value(631)},
                  {ConfigKey::remoteHost, Value("printer")}, {ConfigKey::remotePort, Value(631)}, {ConfigKey::useHTTPProxy, Value(true)},
                  {ConfigKey::httpProxyHost, Value("proxy.lan")}, {ConfigKey::httpProxyPort, Value("3128")},
                  {ConfigKey::httpProxyUsername, Value("eve")}, {ConfigKey::httpProxyPassword, Value("secret")},
                  {ConfigKey::useBonjour, Value(1)}, {ConfigKey::bonjourServiceName, Value("office-printer")}});
    auto payload = actions_->sharePayloadForConnection(c);
    ASSERT_TRUE(payload);
    const Dictionary &settings = *payload->dictionary("settings");
    EXPECT_EQ(settings[ConfigKey::httpProxyHost], Value("proxy.lan"));
    EXPECT_EQ(settings[ConfigKey::httpProxyPort], Value("3128"));
    // The record does not set this flag. The payload states 0 outright and does not derive a 1
    // from the stored password.
    EXPECT_EQ(settings[ConfigKey::httpProxyNeedsPassword], Value(0));
    EXPECT_EQ(settings[ConfigKey::bonjourServiceName], Value("office-printer"));
    EXPECT_FALSE(settings.contains(ConfigKey::httpProxyUsername));
    EXPECT_FALSE(settings.contains(ConfigKey::httpProxyPassword));

    // A proxy in use without a port cannot travel: the settings would not restore.
    c->setConfigForKey(ConfigKey::httpProxyPort, Value());
    EXPECT_FALSE(actions_->sharePayloadForConnection(c));
}

// Each refusal gives an empty result and leaves the problem text empty, so the caller cannot tell
// the reasons apart by that text.
TEST_F(ShareActionsTest, WhatCannotBeShared) {
    Dictionary forward{{ConfigKey::sshServer, Value("h.example")}, {ConfigKey::sshPort, Value(22)}, {ConfigKey::localBindPort, Value(1)},
                       {ConfigKey::remoteHost, Value("web")}, {ConfigKey::remotePort, Value(80)}};
    EXPECT_FALSE(actions_->sharePayloadForConnection(add("", ConnectionTypeLocalForward, forward))) << "no name";
    // The name limit is 120 characters: 121 are refused, and the next line shows that exactly 120
    // still pass with the same config.
    EXPECT_FALSE(actions_->sharePayloadForConnection(add(std::string(121, 'n'), ConnectionTypeLocalForward, forward)));
    EXPECT_TRUE(actions_->sharePayloadForConnection(add(std::string(120, 'n'), ConnectionTypeLocalForward, forward)));
    // The config is one that a local forward can be shared with, as the 120-character case shows;
    // under these types it gives nothing.
    for (ConnectionType type : {4, 5, 7, 8, 9}) {
        EXPECT_FALSE(actions_->sharePayloadForConnection(add("T" + std::to_string(type), type, forward))) << type;
    }
    EXPECT_FALSE(actions_->sharePayloadForConnection(folder("Work", {{"folderID", Value("f")}})));
    EXPECT_FALSE(actions_->sharePayloadForConnection(QMSConnection::Pointer()));
    // The string is made explicit because a proxy server is asked for by its ID as a std::string,
    // while a connection is asked for by its record.
    EXPECT_FALSE(actions_->sharePayloadForConnection(std::string("no-such-proxy")));
    EXPECT_EQ(actions_->shareGenerationProblem(), "");
}

// A folder whose ID starts with "system-ssh-file:" gives no category, though the host in it is
// still shared.
TEST_F(ShareActionsTest, OnlyUserFoldersBecomeCategories) {
    auto host = add("Box", ConnectionTypeHost, {{ConfigKey::sshServer, Value("box.example")}});
    pane_->folderOf[host.get()] = folder("Imported", {{"folderID", Value("system-ssh-file:/etc/ssh/ssh_config")}});
    auto payload = actions_->sharePayloadForConnection(host);
    ASSERT_TRUE(payload);
    EXPECT_FALSE(payload->contains("category"));

    // "teal" is not in the "#336699" form that the forward test passes through, so the colour is
    // dropped while the folder's name is kept.
    pane_->folderOf[host.get()] = folder("Home lab", {{"folderID", Value("f2")}, {"color", Value("teal")}});
    payload = actions_->sharePayloadForConnection(host);
    ASSERT_TRUE(payload);
    EXPECT_EQ((*payload)["category"], Value(Dictionary{{"name", Value("Home lab")}})) << "an unusable colour stays behind";
    // The host stores no port, and the payload supplies "22" as text.
    EXPECT_EQ((*payload)["config"], Value(Dictionary{{ConfigKey::sshServer, Value("box.example")}, {ConfigKey::sshPort, Value("22")}}));
}

// Sharing a SOCKS connection also brings the rules that go through its proxy and the proxies those
// rules fall back on. A fallback fed by another SSH connection needs a snapshot of that
// connection's settings, since the receiver does not have the record.
TEST_F(ShareActionsTest, SOCKSConnectionSharesItsProxyRulesWithFallbackSnapshots) {
    auto self = socks("Office SOCKS");
    auto fallbackSource = socks("Backup SOCKS", {{ConfigKey::sshServer, Value("backup.example")},
                                                 {ConfigKey::localBindAddress, Value("0.0.0.0")},
                                                 {ConfigKey::localBindPort, Value("1081")},
                                                 {ConfigKey::compressData, Value(true)}});
    // The proxy's ID is built from the connection's UUID, and the same UUID is stored as the
    // proxy's SSH source. The bundle is found through this link.
    const std::string own = "ssh-socks:" + uuidOf(self);
    const std::string backup = "ssh-socks:" + uuidOf(fallbackSource);
    // The "corp" rule uses the shared proxy with the backup as fallback. The "other" rule and its
    // proxy have no tie to either and must be missing from the bundle.
    storeProxies({Value(proxy(own, uuidOf(self))), Value(proxy(backup, uuidOf(fallbackSource))),
                  Value(proxy("unrelated", "", "HTTPS"))},
                 {Value(rule("corp", own, {Value(backup)})), Value(rule("other", "unrelated"))});

    auto payload = actions_->sharePayloadForConnection(self);
    ASSERT_TRUE(payload);
    const Dictionary *bundle = payload->dictionary("proxyRules");
    ASSERT_NE(bundle, nullptr);
    EXPECT_EQ((*bundle)["proxyID"], Value(own));
    ASSERT_EQ(bundle->array("rules")->size(), 1u);
    EXPECT_EQ((*(*bundle->array("rules"))[0].asDictionary())["id"], Value("corp"));
    ASSERT_EQ(bundle->array("proxies")->size(), 2u);
    EXPECT_FALSE(proxyIn(*bundle, own).contains("sshConfig")) << "the shared connection is the record itself";
    EXPECT_FALSE(proxyIn(*bundle, own).contains("ready")) << "state fields stay behind";
    EXPECT_EQ(proxyIn(*bundle, backup)["sshConfig"],
              Value(Dictionary{{ConfigKey::sshServer, Value("backup.example")}, {ConfigKey::sshPort, Value(22)},
                               {ConfigKey::sshUsername, Value("dana")}, {ConfigKey::compressData, Value(true)},
                               {ConfigKey::localBindAddress, Value("127.0.0.1")}, {ConfigKey::localBindPort, Value(1081)}}));

    // The packed form carries the snapshot too.
    auto packed = QMSProxySharePack(Value(*bundle));
    ASSERT_TRUE(packed);
    EXPECT_TRUE(QMSProxyShareUnpack(Value(*packed)));
}

// A stored proxy alone is not enough for a bundle. With no rule using it the connection is still
// shared, just without the proxyRules key.
TEST_F(ShareActionsTest, SOCKSConnectionWithoutRulesSharesNoBundle) {
    auto self = socks("Office SOCKS");
    storeProxies({Value(proxy("ssh-socks:" + uuidOf(self), uuidOf(self)))}, {});
    auto payload = actions_->sharePayloadForConnection(self);
    ASSERT_TRUE(payload);
    EXPECT_FALSE(payload->contains("proxyRules"));
}

// Two kinds of SSH source cannot be turned into a snapshot: one that uses jump hosts, and one
// whose UUID matches no connection. Either one stops the share and sets the problem text.
TEST_F(ShareActionsTest, UnavailableSSHSourcesGiveTheProblemText) {
    auto jumping = socks("Through jump", {{ConfigKey::jumpHostsEnabled, Value(true)},
                                         {ConfigKey::jumpHostUUIDs, Value(Array{Value("J")})}});
    // The proxy "corp" has no SSH source itself. It fails because its rule falls back on "jumped",
    // so an obstacle anywhere among the proxies that travel counts for the whole bundle.
    storeProxies({Value(proxy("corp", "", "HTTPS")), Value(proxy("jumped", uuidOf(jumping))),
                  Value(proxy("orphan", "DELETED-UUID"))},
                 {Value(rule("via-jump", "corp", {Value("jumped")})), Value(rule("via-orphan", "orphan"))});

    EXPECT_FALSE(actions_->sharePayloadForConnection(std::string("corp")));
    EXPECT_EQ(actions_->shareGenerationProblem(), QMSShareUnavailableSSHSourceProblem);
    EXPECT_FALSE(actions_->sharePayloadForConnection(std::string("orphan")));
    EXPECT_EQ(actions_->shareGenerationProblem(), QMSShareUnavailableSSHSourceProblem);

    // The connection that provides the proxy shares it itself: its jump hosts are no obstacle
    // to the bundle (it travels as the shared record), and the problem text is cleared.
    auto bundle = actions_->shareProxyBundleForID("jumped", uuidOf(jumping));
    ASSERT_TRUE(bundle);
    EXPECT_FALSE(proxyIn(*bundle, "jumped").contains("sshConfig"));
    auto plain = add("Plain", ConnectionTypeHost, {{ConfigKey::sshServer, Value("plain.example")}});
    // A successful share after the failures must leave no old problem text behind, or the dialog
    // would show a reason that no longer applies.
    EXPECT_TRUE(actions_->sharePayloadForConnection(plain));
    EXPECT_EQ(actions_->shareGenerationProblem(), "");
}

// When the default action is to use this very proxy, the default is written out as an ordinary
// rule, because the receiver's own default may differ.
TEST_F(ShareActionsTest, ProxyServerPayloadWithTheSharedDefaultRule) {
    Dictionary unnamed = proxy("corp", "", "HTTPS");
    // Without a stored name the payload falls back on "Proxy".
    unnamed.erase("name");
    storeProxies({Value(unnamed), Value(proxy("spare"))}, {Value(rule("corp-rule", "corp", {Value("spare")}))},
                 {{"defaultAction", Value("PROXY")}, {"defaultProxyID", Value("corp")}});

    auto payload = actions_->sharePayloadForConnection(std::string("corp"));
    ASSERT_TRUE(payload);
    EXPECT_EQ((*payload)["type"], Value(1001));
    EXPECT_EQ((*payload)["name"], Value("Proxy"));
    const Dictionary &bundle = *(*payload->dictionary("config")).dictionary("bundle");
    const Array &rules = *bundle.array("rules");
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ((*rules[0].asDictionary())["id"], Value("corp-rule"));
    // The written-out default comes after the stored rule. Its wildcards match every application
    // and host, so placed first it would take traffic meant for corp-rule if rules are tried in
    // order.
    EXPECT_EQ(rules[1], Value(Dictionary{{"id", Value("shared-default")},
                                         {"name", Value("Default")},
                                         {"enabled", Value(true)},
                                         {"applications", Value(Array{Value("*")})},
                                         {"targetHosts", Value(Array{Value("*")})},
                                         {"targetPorts", Value(Array{})},
                                         {"action", Value("PROXY")},
                                         {"proxyID", Value("corp")},
                                         {"dnsRoute", Value("ruleProxy")},
                                         {"dnsCacheEnabled", Value(true)}}));
    EXPECT_EQ(bundle.array("proxies")->size(), 2u) << "the fallback proxy travels along";

    auto spare = actions_->sharePayloadForConnection(std::string("spare"));
    ASSERT_TRUE(spare);
    EXPECT_EQ((*spare)["name"], Value("spare server"));
    // The one rule left is corp-rule, which names spare as its fallback; being a fallback is
    // enough for a rule to travel with a proxy.
    EXPECT_EQ((*(*spare->dictionary("config")).dictionary("bundle")).array("rules")->size(), 1u)
        << "the default rule goes through corp, not spare";
}

TEST_F(ShareActionsTest, SnapshotBindAddresses) {
    struct Case {
        Value bind;  // null: no bind address stored
        // No value means that the whole bundle is refused, not that the address is left out.
        std::optional<std::string> shared;
    };
    const std::vector<Case> cases = {{Value(), "127.0.0.1"},         {Value(""), "127.0.0.1"},
                                     {Value("0.0.0.0"), "127.0.0.1"}, {Value("*"), "127.0.0.1"},
                                     {Value("10.1.2.3"), "10.1.2.3"}, {Value("::"), std::nullopt}};
    auto source = socks("Source");
    storeProxies({Value(proxy("shared")), Value(proxy("from-ssh", uuidOf(source)))},
                 {Value(rule("r", "shared", {Value("from-ssh")}))});
    for (const Case &c : cases) {
        // One record is changed in place for every case, so the stored proxies and rules stay as
        // they are and just the bind address varies.
        source->setConfigForKey(ConfigKey::localBindAddress, c.bind);
        // Passing no connection UUID means that no source counts as the shared record itself, so
        // from-ssh has to get a snapshot.
        auto bundle = actions_->shareProxyBundleForID("shared", std::nullopt);
        // Also checked for the refused :: case, which therefore gives no bundle and no problem
        // text either.
        EXPECT_EQ(actions_->shareGenerationProblem(), "");
        if (!c.shared) {
            EXPECT_FALSE(bundle) << "an IPv6 bind cannot travel";
            continue;
        }
        ASSERT_TRUE(bundle) << c.bind.description();
        EXPECT_EQ((*proxyIn(*bundle, "from-ssh").dictionary("sshConfig"))[ConfigKey::localBindAddress], Value(*c.shared));
    }
}

// Walks the action through its three outcomes: nothing without consent, a new password with one
// regeneration, and a beep when no different password can be found.
TEST_F(ShareActionsTest, NewPasswordNeedsConsentAndRegeneratesTheShare) {
    actions_->setShareCode("271828");
    actions_->randomizeShareCode(nullptr);
    EXPECT_EQ(actions_->shareCode(), "271828") << "no consent yet";
    EXPECT_EQ(actions_->regenerations, 0);

    actions_->setShareAcknowledged(true);
    // Kept in a local so that the button is still alive when its address is compared with the
    // recorded sender.
    auto sender = appkit::Button::withTitle("New Password");
    actions_->randomizeShareCode(sender.get());
    EXPECT_NE(actions_->shareCode(), "271828");
    EXPECT_TRUE(QMSShareNontrivialCode(actions_->shareCode()));
    EXPECT_EQ(actions_->regenerations, 1);
    EXPECT_EQ(actions_->lastSender, sender.get());

    const std::string current = actions_->shareCode();
    // Every draw now yields the number of the current password, whatever bound is asked for. The
    // action must give up after a finite number of draws instead of looping. The lambda holds
    // current by reference, so current has to stay in scope while the action may draw.
    actions_->setRandomSource([&](std::uint32_t) { return static_cast<std::uint32_t>(std::stoul(current)); });
    int beeps = appkit::Application::shared().beepCount();
    actions_->randomizeShareCode(nullptr);
    EXPECT_EQ(actions_->shareCode(), current) << "only the current password came up";
    // Still 1 from the earlier success: a failed change must not rebuild the share.
    EXPECT_EQ(actions_->regenerations, 1);
    EXPECT_EQ(appkit::Application::shared().beepCount(), beeps + 1);
}

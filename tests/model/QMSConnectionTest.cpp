// The connection record: defaults, identity, host-preset inheritance, jump hosts, UDP consent,
// forwarding settings, validators, tags and texts.

#include "model/QMSConnection.h"
#include "model/QMSUser.h"

#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "ConnectionTestSupport.h"
#include "model/QMSKeychain.h"
#include "platform/foundation/Identifiers.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/UserDefaults.h"

using connectiontest::ConnectionTest;
using connectiontest::FakeTree;
using connectiontest::RecordingRunner;
using foundation::Array;
using foundation::Dictionary;
using foundation::Value;
namespace Key = ConnectionConfigKey;

namespace {

// A sorted set lets the tests compare key names whatever order the dictionary keeps.
std::set<std::string> keysOf(const Dictionary &d) {
    auto keys = d.keys();
    return {keys.begin(), keys.end()};
}

// The defaults shared by the types other than a host preset. "UUID" is absent because it is made
// when a record is created, not taken from the defaults.
const std::set<std::string> kCommonDefaults = {
    "autoReconnect", "compressData",     "dirty",           "httpProxyNeedsPassword", "includeInMenu",
    "managedConnection", "reconnectInterval", "sshServerAliveCountMax", "sshServerAliveInterval", "startOnLaunch",
    "strictHostKeys", "useCustomIdentity", "useHTTPProxy",  "useScriptForHostname"};

// base is taken by value, so the shared constant stays as it is.
std::set<std::string> plus(std::set<std::string> base, std::initializer_list<std::string> more) {
    base.insert(more.begin(), more.end());
    return base;
}

}  // namespace

// ---- Defaults and creation ----------------------------------------------------------------------

TEST(QMSConnectionDefaults, KeysPerType) {
    struct Case {
        ConnectionType type;
        std::set<std::string> keys;
    };
    // Forwards and SOCKS proxies add tags and the two jump host keys to the common set.
    const std::set<std::string> forwardKeys = plus(kCommonDefaults, {"tags", "jumpHostUUIDs", "jumpHostsEnabled"});
    // A managed SOCKS proxy gets neither "autoConfigProxy" nor the jump host keys, unlike the
    // plain one. A host preset has a small set of its own, without "compressData"; the inheritance
    // of compression depends on that absence.
    const Case cases[] = {
        {ConnectionTypeLocalForward, forwardKeys},
        {ConnectionTypeRemoteForward, forwardKeys},
        {ConnectionTypeSOCKSProxy, plus(forwardKeys, {"autoConfigProxy"})},
        {ConnectionTypeSSH, kCommonDefaults},
        {ConnectionTypeManaged, kCommonDefaults},
        {ConnectionTypeManagedSOCKSProxy, kCommonDefaults},
        {ConnectionTypeContainer, kCommonDefaults},
        {ConnectionTypeHost, {"includeInMenu", "notes", "sshPort", "startOnLaunch"}},
    };
    // The sets must match exactly, so a default that is added or removed has to be changed in this
    // table too.
    for (const auto &c : cases) {
        EXPECT_EQ(keysOf(QMSConnection::defaultConfigForType(c.type)), c.keys) << "type " << c.type;
    }
}

TEST(QMSConnectionDefaults, Values) {
    Dictionary socks = QMSConnection::defaultConfigForType(ConnectionTypeSOCKSProxy);
    // The stored kinds matter as well as the values: intervals and counts are numbers, while the
    // preset's port below is the text "22".
    EXPECT_EQ(socks["reconnectInterval"], Value(30));
    EXPECT_EQ(socks["sshServerAliveCountMax"], Value(5));
    EXPECT_EQ(socks["sshServerAliveInterval"], Value(30));
    EXPECT_EQ(socks["strictHostKeys"], Value(1));
    EXPECT_EQ(socks["dirty"], Value(1));
    EXPECT_EQ(socks["includeInMenu"], Value(1));
    EXPECT_EQ(socks["managedConnection"], Value(0));
    EXPECT_EQ(socks["autoConfigProxy"], Value(0));
    EXPECT_EQ(socks["tags"], Value(Array{}));
    EXPECT_EQ(socks["jumpHostsEnabled"], Value(false));
    // The managed type marks its records as managed through the defaults; for the SOCKS proxy
    // above the same key is 0.
    EXPECT_EQ(QMSConnection::defaultConfigForType(ConnectionTypeManaged)["managedConnection"], Value(1));

    Dictionary host = QMSConnection::defaultConfigForType(ConnectionTypeHost);
    EXPECT_EQ(host["sshPort"], Value("22"));
    EXPECT_EQ(host["notes"], Value(""));
    EXPECT_EQ(host["includeInMenu"], Value(false));
    EXPECT_EQ(host["startOnLaunch"], Value(false));
}

TEST_F(ConnectionTest, CreationFillsMissingDefaultsAndKeepsGivenValues) {
    // The given interval 5 must survive although the default is 30; keys the caller left out are
    // filled in.
    auto record = QMSConnection::initWithName("Web", ConnectionTypeLocalForward,
                                              Dictionary{{"reconnectInterval", Value(5)}, {"remoteHost", Value("db")}});
    Dictionary config = record->connectionConfig();
    EXPECT_EQ(config["reconnectInterval"], Value(5));
    EXPECT_EQ(config["remoteHost"], Value("db"));
    EXPECT_EQ(config["strictHostKeys"], Value(1));
    EXPECT_EQ(config["jumpHostUUIDs"], Value(Array{}));
    EXPECT_EQ(record->status(), ConnectionStatusIdle);
    EXPECT_EQ(record->name(), "Web");
}

TEST_F(ConnectionTest, UUIDIsMadeForRecordsButNotForContainers) {
    auto record = QMSConnection::initWithName("a", ConnectionTypeSOCKSProxy, Dictionary{});
    // A new record gets a UUID in upper case. A UUID passed in is kept as it stands, even
    // "KEEP-ME", which is not in UUID form.
    std::string uuid = record->storedConfigForKey(Key::UUID).stringValue();
    EXPECT_TRUE(foundation::isUUID(uuid));
    EXPECT_EQ(uuid, foundation::text::uppercase(uuid));

    auto kept = QMSConnection::initWithName("b", ConnectionTypeSOCKSProxy, Dictionary{{"UUID", Value("KEEP-ME")}});
    EXPECT_EQ(kept->storedConfigForKey(Key::UUID), Value("KEEP-ME"));

    // A container gets no UUID, and the key is absent rather than present with a null value.
    auto container = QMSConnection::initWithName("c", ConnectionTypeContainer, Dictionary{});
    EXPECT_TRUE(container->storedConfigForKey(Key::UUID).isNull());
    EXPECT_FALSE(container->connectionConfig().contains(Key::UUID)) << "no null entry: a property list cannot hold it";
    EXPECT_TRUE(container->isContainer());
}

TEST_F(ConnectionTest, BareRecordHasNoSettings) {
    // Without a settings argument the record has no dictionary at all, not even the defaults.
    // Writing a key does not create one: the value is dropped. The runner is made all the same.
    auto bare = QMSConnection::initWithName("bare", ConnectionTypeLocalForward);
    EXPECT_FALSE(bare->hasConnectionConfig());
    EXPECT_TRUE(bare->configForKey(Key::sshServer).isNull());
    bare->setConfigForKey(Key::sshServer, Value("x"));
    EXPECT_FALSE(bare->hasConnectionConfig());
    EXPECT_NE(bare->connectionProcess(), nullptr);
}

TEST_F(ConnectionTest, ManagedTypeIsMappedByManagedType) {
    struct Case {
        std::optional<std::string> managedType;
        ConnectionType expected;
    };
    // The general managed type is replaced at creation by the specific one that the settings name;
    // with no name given it becomes a managed local forward.
    const Case cases[] = {{"SOCKS Proxy", ConnectionTypeManagedSOCKSProxy},
                          {"Remote Forward", ConnectionTypeManagedRemoteForward},
                          {"Local Forward", ConnectionTypeManagedLocalForward},
                          {std::nullopt, ConnectionTypeManagedLocalForward}};
    for (const auto &c : cases) {
        Dictionary config;
        // The key is left out altogether for the absent case.
        if (c.managedType) config.set(Key::managedType, *c.managedType);
        auto record = QMSConnection::initWithName("m", ConnectionTypeManaged, config);
        EXPECT_EQ(record->type(), c.expected) << c.managedType.value_or("(absent)");
        EXPECT_TRUE(record->isManaged());
        // The defaults are those of the type given, so a managed record is marked managed.
        EXPECT_EQ(record->storedConfigForKey(Key::managedConnection), Value(1));
    }
    // A plain type is not managed by itself, but the flag in the settings makes it so.
    EXPECT_FALSE(QMSConnection::initWithName("p", ConnectionTypeLocalForward, Dictionary{})->isManaged());
    EXPECT_TRUE(QMSConnection::initWithName("p", ConnectionTypeLocalForward,
                                            Dictionary{{Key::managedConnection, Value(true)}})
                    ->isManaged());
}

TEST_F(ConnectionTest, ObsoleteVNCPasswordIsRemovedWithItsKeychainItem) {
    // The keychain item is stored under the UUID the record is about to get. Creating the record
    // has to remove both the setting and that item, so no unused secret remains.
    ASSERT_TRUE(QMSKeychain::setConnectionPassword("vnc-secret", "U-1", ConnectionSecretKind::vnc));
    auto record = QMSConnection::initWithName(
        "v", ConnectionTypeLocalForward, Dictionary{{"UUID", Value("U-1")}, {Key::vncPassword, Value("old")}});
    EXPECT_FALSE(record->connectionConfig().contains(Key::vncPassword));
    EXPECT_EQ(QMSKeychain::connectionPasswordForUUID("U-1", ConnectionSecretKind::vnc), std::nullopt);
}

TEST_F(ConnectionTest, RunnerIsMadeByTheInstalledFactoryAndBoundToTheRecord) {
    std::shared_ptr<RecordingRunner> made;
    // The factory runs inside initWithName, so made is set when that call returns, and the new
    // runner already points back to its record.
    QMSConnectionRunner::setFactory([&made](const std::shared_ptr<QMSConnection> &) {
        made = std::make_shared<RecordingRunner>();
        return made;
    });
    auto record = QMSConnection::initWithName("r", ConnectionTypeLocalForward, Dictionary{});
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(record->connectionProcess(), made);
    EXPECT_EQ(made->connection(), record);

    // Handing the runner to a replacement record rebinds it.
    auto replacement = QMSConnection::initWithName("r", ConnectionTypeLocalForward, Dictionary{});
    replacement->setConnectionProcess(record->connectionProcess());
    EXPECT_EQ(made->connection(), replacement);
}

TEST_F(ConnectionTest, MakeRecordUsesTheManagedFactoryForManagedSettings) {
    int managedMade = 0;
    // This factory is used by makeRecord when the settings carry the managed flag; the plain
    // record above it leaves the count at 0.
    QMSConnection::setManagedConnectionFactory(
        [&managedMade](const std::string &name, ConnectionType type, const Dictionary &config) {
            ++managedMade;
            return QMSConnection::initWithName(name, type, config);
        });
    QMSConnection::makeRecord("plain", ConnectionTypeLocalForward, Dictionary{});
    EXPECT_EQ(managedMade, 0);
    auto managed = QMSConnection::makeRecord("m", ConnectionTypeManaged, Dictionary{{Key::managedConnection, Value(1)}});
    EXPECT_EQ(managedMade, 1);
    // The factory passes the type on unchanged; initWithName then turns it into the managed local
    // forward, because no managed type is named.
    EXPECT_EQ(managed->type(), ConnectionTypeManagedLocalForward);
    // Taken out again because the lambda refers to a local variable of this test.
    QMSConnection::setManagedConnectionFactory(nullptr);
}

// ---- Children lookups ---------------------------------------------------------------------------

TEST_F(ConnectionTest, ChildLookups) {
    auto container = QMSConnection::initWithName("Local", ConnectionTypeContainer, Dictionary{});
    auto a = QMSConnection::initWithName("Alpha", ConnectionTypeLocalForward, Dictionary{{"UUID", Value("A")}});
    auto b = QMSConnection::initWithName("beta", ConnectionTypeLocalForward, Dictionary{{"UUID", Value("B")}});
    // Has no settings and so no UUID. Looking for an empty UUID must return nothing instead of
    // this record.
    auto noUUID = QMSConnection::initWithName("none", ConnectionTypeLocalForward);
    container->setChildren({a, b, noUUID});
    b->setStatus(ConnectionStatusConnected);

    EXPECT_EQ(container->findConnectionWithName("Alpha"), a);
    // Names are matched with regard to case.
    EXPECT_EQ(container->findConnectionWithName("alpha"), nullptr);
    EXPECT_EQ(container->findConnectionWithUUID("B"), b);
    EXPECT_EQ(container->findConnectionWithUUID(""), nullptr);
    // The argument is a mask: 4 + 2 = 6 finds children in either state, here beta, which is
    // connected.
    EXPECT_EQ(container->findConnectionsWithStatus(ConnectionStatusConnected | ConnectionStatusConnecting),
              std::vector<QMSConnection::Pointer>{b});
    EXPECT_TRUE(b->isActive());
    EXPECT_FALSE(a->isActive());
}

// ---- Host presets -------------------------------------------------------------------------------

class HostPresetTest : public ConnectionTest {
protected:
    // Preset and connection hold different values for the same SSH keys, so each result shows
    // which of the two it came from.
    void SetUp() override {
        ConnectionTest::SetUp();
        tree = FakeTree::make();
        preset = QMSConnection::initWithName("Bastion", ConnectionTypeHost,
                                             Dictionary{{"UUID", Value("P")},
                                                        {Key::sshServer, Value("bastion.example")},
                                                        {Key::sshPort, Value("2222")},
                                                        {Key::sshUsername, Value("ops")},
                                                        {Key::useCustomIdentity, Value(1)},
                                                        {Key::sshIdentityFile, Value("/keys/ops")}});
        // compressData is set here and not on the preset, because the preset's defaults lack it;
        // the compression test starts from that difference.
        connection = QMSConnection::initWithName("Web", ConnectionTypeLocalForward,
                                                 Dictionary{{"UUID", Value("C")},
                                                            {Key::hostProfileUUID, Value("P")},
                                                            {Key::sshServer, Value("own.example")},
                                                            {Key::sshPort, Value("22")},
                                                            {Key::sshUsername, Value("me")},
                                                            {Key::useCustomIdentity, Value(0)},
                                                            {Key::sshIdentityFile, Value("/keys/me")},
                                                            {Key::compressData, Value(1)},
                                                            {Key::localBindPort, Value("8080")}});
        // Both records have to be in the tree: the link is just a UUID, and it is looked up there.
        tree->add(preset);
        tree->add(connection);
    }

    std::shared_ptr<FakeTree> tree;
    QMSConnection::Pointer preset;
    QMSConnection::Pointer connection;
};

TEST_F(HostPresetTest, InheritsTheSevenKeysFromThePreset) {
    // The connection stores the UUID "P"; the lookup through the tree turns it into the preset
    // itself.
    EXPECT_EQ(connection->resolvedHostProfile(), preset);
    // The connection's own value for this key is still stored. The effective getter puts the
    // preset's value before it without changing the settings.
    EXPECT_EQ(connection->effectiveSSHConfigForKey(Key::sshServer), Value("bastion.example"));
    EXPECT_EQ(connection->effectiveSSHConfigForKey(Key::sshPort), Value("2222"));
    EXPECT_EQ(connection->effectiveSSHConfigForKey(Key::sshUsername), Value("ops"));
    EXPECT_EQ(connection->effectiveSSHConfigForKey(Key::useCustomIdentity), Value(1));
    EXPECT_EQ(connection->effectiveSSHConfigForKey(Key::sshIdentityFile), Value("/keys/ops"));
    // Other keys are the connection's own.
    EXPECT_EQ(connection->effectiveSSHConfigForKey(Key::localBindPort), Value("8080"));
    EXPECT_EQ(connection->hostProfileDisplayName(), "Bastion");
}

TEST_F(HostPresetTest, IdentityOverrideKeepsTheConnectionsIdentity) {
    // The override covers the identity flag and the identity file together. The server still comes
    // from the preset, so the connection uses its own key on the preset's host.
    connection->setConfigForKey(Key::hostIdentityOverride, Value(true));
    EXPECT_EQ(connection->effectiveSSHConfigForKey(Key::useCustomIdentity), Value(0));
    EXPECT_EQ(connection->effectiveSSHConfigForKey(Key::sshIdentityFile), Value("/keys/me"));
    EXPECT_EQ(connection->effectiveSSHConfigForKey(Key::sshServer), Value("bastion.example"));
}

TEST_F(HostPresetTest, CompressionFollowsThePresetOnlyWhenThePresetStoresIt) {
    // The host defaults carry no "compressData": the connection's own value stands.
    EXPECT_EQ(connection->effectiveSSHConfigForKey(Key::compressData), Value(1));
    // A stored 0 counts as a value: the preset now switches compression off although the
    // connection has 1. The override then brings the connection's 1 back.
    preset->setConfigForKey(Key::compressData, Value(0));
    EXPECT_EQ(connection->effectiveSSHConfigForKey(Key::compressData), Value(0));
    connection->setConfigForKey(Key::hostCompressionOverride, Value(true));
    EXPECT_EQ(connection->effectiveSSHConfigForKey(Key::compressData), Value(1));
}

TEST_F(HostPresetTest, PasswordComesFromThePresetsRuntimePasswordThenItsKeychainItem) {
    // Each secret is stored under its record's UUID: "P" for the preset and "C" for the
    // connection.
    ASSERT_TRUE(QMSKeychain::setConnectionPassword("preset-secret", "P", ConnectionSecretKind::ssh));
    ASSERT_TRUE(QMSKeychain::setConnectionPassword("own-secret", "C", ConnectionSecretKind::ssh));
    EXPECT_EQ(connection->effectiveSSHConfigForKey(Key::sshPassword), Value("preset-secret"));
    // A password typed for the connection itself does not count while a preset is linked.
    connection->setRuntimeSSHPassword("typed-own");
    EXPECT_EQ(connection->effectiveSSHConfigForKey(Key::sshPassword), Value("preset-secret"));
    // A password typed for the preset goes ahead of the preset's keychain item.
    preset->setRuntimeSSHPassword("typed-preset");
    EXPECT_EQ(connection->effectiveSSHConfigForKey(Key::sshPassword), Value("typed-preset"));
    // configForKey ignores the link to the preset. It returns the connection's own keychain item,
    // and not the password typed for it above.
    EXPECT_EQ(connection->configForKey(Key::sshPassword), Value("own-secret"));
}

TEST_F(HostPresetTest, DanglingPresetFallsBackToOwnSettings) {
    // No record has this UUID, so the own server counts again, and the stored preset name is what
    // remains to display. Without that name there is nothing to show.
    connection->setConfigForKey(Key::hostProfileUUID, Value("GONE"));
    connection->setConfigForKey(Key::hostProfileName, Value("Old Bastion"));
    EXPECT_EQ(connection->resolvedHostProfile(), nullptr);
    EXPECT_EQ(connection->effectiveSSHConfigForKey(Key::sshServer), Value("own.example"));
    EXPECT_EQ(connection->hostProfileDisplayName(), "Old Bastion");
    connection->setConfigForKey(Key::hostProfileName, Value());
    EXPECT_EQ(connection->hostProfileDisplayName(), std::nullopt);
}

TEST_F(HostPresetTest, PresetIsResolvedOnlyInsideTheTreeAndOnlyWhenItIsAHost) {
    // This record is not added to the tree, so there is nowhere to look the UUID up, although it
    // is the right one.
    auto outside = QMSConnection::initWithName("x", ConnectionTypeLocalForward, Dictionary{{Key::hostProfileUUID, Value("P")}});
    EXPECT_EQ(outside->resolvedHostProfile(), nullptr);

    auto notAHost = QMSConnection::initWithName("y", ConnectionTypeSOCKSProxy, Dictionary{{"UUID", Value("S")}});
    tree->add(notAHost);
    // The UUID leads to a record that exists in the tree but is a SOCKS proxy, so it is not
    // accepted as a preset.
    connection->setConfigForKey(Key::hostProfileUUID, Value("S"));
    EXPECT_EQ(connection->resolvedHostProfile(), nullptr);
    connection->setConfigForKey(Key::hostProfileUUID, Value(""));
    EXPECT_EQ(connection->resolvedHostProfile(), nullptr);
}

TEST_F(HostPresetTest, JumpHostsFollowThePresetUnlessOverridden) {
    // The hosts are set on the preset only, to begin with. The connection's default empty list
    // means "no choice made", not "no jump hosts".
    preset->setConfigForKey(Key::jumpHostUUIDs, Value(Array{Value("J1"), Value("J2")}));
    // The connection's defaults: empty list and false, which do not override.
    EXPECT_FALSE(connection->overridesPresetJumpHosts());
    EXPECT_EQ(connection->effectiveJumpHostUUIDs(), (std::vector<std::string>{"J1", "J2"}));
    EXPECT_TRUE(connection->jumpHostsEnabled());  // the preset has no flag: a non-empty list enables

    // An explicit flag on the preset goes before the rule that a filled list enables jump hosts.
    preset->setConfigForKey(Key::jumpHostsEnabled, Value(false));
    EXPECT_FALSE(connection->jumpHostsEnabled());

    // A filled list of the connection's own is enough to override the preset, without the override
    // flag. From then on the connection's list and its enabled flag are both used.
    connection->setConfigForKey(Key::jumpHostUUIDs, Value(Array{Value("OWN")}));
    EXPECT_TRUE(connection->overridesPresetJumpHosts());
    EXPECT_EQ(connection->effectiveJumpHostUUIDs(), std::vector<std::string>{"OWN"});
    EXPECT_FALSE(connection->jumpHostsEnabled());  // its own "jumpHostsEnabled" false from the defaults

    connection->setConfigForKey(Key::jumpHostUUIDs, Value(Array{}));
    // With the override flag an empty list is a choice: the connection uses no jump hosts,
    // although the preset still lists J1 and J2.
    connection->setConfigForKey(Key::jumpHostOverridesPreset, Value(true));
    EXPECT_TRUE(connection->effectiveJumpHostUUIDs().empty());
}

TEST_F(ConnectionTest, JumpHostsOfARecordWithoutPreset) {
    // The defaults of this type hold no jump host keys, so whether they are enabled follows from
    // the list: empty is off, filled is on.
    auto record = QMSConnection::initWithName("j", ConnectionTypeSSH, Dictionary{});
    EXPECT_TRUE(record->effectiveJumpHostUUIDs().empty());
    EXPECT_FALSE(record->jumpHostsEnabled());
    // The number 3 is skipped and the strings around it keep their order.
    record->setConfigForKey(Key::jumpHostUUIDs, Value(Array{Value("A"), Value(3), Value("B")}));
    EXPECT_EQ(record->effectiveJumpHostUUIDs(), (std::vector<std::string>{"A", "B"}));
    EXPECT_TRUE(record->jumpHostsEnabled());
    // Text in place of a list reads as an empty list.
    record->setConfigForKey(Key::jumpHostUUIDs, Value("not a list"));
    EXPECT_TRUE(record->effectiveJumpHostUUIDs().empty());
}

// ---- SOCKS and UDP consent ----------------------------------------------------------------------

TEST_F(ConnectionTest, SOCKSSessionLimit) {
    struct Case {
        ConnectionType type;
        Value count;
        int limit;
    };
    // The counts 1, 2, 4, 6 and 8 are kept in mind as limits only where a row shows it: here 1, 2,
    // 6 and 8 pass unchanged, while an unset count, 3, 16 and the text "8" give 4. A local forward
    // and a managed SOCKS proxy get 1, whatever the setting says.
    const Case cases[] = {
        {ConnectionTypeSOCKSProxy, Value(), 4},    {ConnectionTypeSOCKSProxy, Value(1), 1},
        {ConnectionTypeSOCKSProxy, Value(2), 2},   {ConnectionTypeSOCKSProxy, Value(3), 4},
        {ConnectionTypeSOCKSProxy, Value(6), 6},   {ConnectionTypeSOCKSProxy, Value(8), 8},
        {ConnectionTypeSOCKSProxy, Value(16), 4},  {ConnectionTypeSOCKSProxy, Value("8"), 4},
        {ConnectionTypeLocalForward, Value(8), 1}, {ConnectionTypeManagedSOCKSProxy, Value(8), 1},
    };
    for (const auto &c : cases) {
        Dictionary config;
        // A null count means the key is left out, which is how an unset count looks in the
        // settings.
        if (!c.count.isNull()) config.set(Key::socksSessionCount, c.count);
        auto record = QMSConnection::initWithName("s", c.type, config);
        EXPECT_EQ(record->socksSessionLimit(), c.limit) << c.type << " " << c.count.description();
    }
}

class UDPConsentTest : public ConnectionTest {
protected:
    void SetUp() override {
        ConnectionTest::SetUp();
        // UDP is on, but its stored permission names the host "old" while the proxy uses "srv".
        // The relay is therefore off, and this is the state in which asking for consent makes
        // sense.
        proxy = QMSConnection::initWithName(
            "Proxy", ConnectionTypeSOCKSProxy,
            Dictionary{{Key::sshServer, Value("srv")}, {Key::sshPort, Value("22")}, {Key::sshUsername, Value("u")},
                       // UDP turned on, its consent given for another endpoint.
                       {Key::socksUDPEnabled, Value(true)},
                       {Key::socksUDPAuthorizedEndpoint, Value(Dictionary{{"host", Value("old")}, {"port", Value(22)}, {"user", Value("u")}})}});
        // Listens to this proxy alone and collects the revision sent with each request, so the
        // tests can tell both how many were posted and which.
        token = foundation::NotificationCenter::defaultCenter().addObserver(
            QMSUDPRelayConsentRequestedNotification, proxy.get(),
            [this](const foundation::Notification &n) { revisions.push_back(n.userInfo["revision"].integerValue()); });
    }
    void TearDown() override {
        // The observer captures this fixture, so it is removed before the rest is torn down.
        token.reset();
        ConnectionTest::TearDown();
    }
    // Runs the main loop until a marker placed at the end of its queue has executed; a
    // notification queued before that has been delivered by then.
    void drainMain() {
        bool done = false;
        foundation::DispatchQueue::main().async([&done] { done = true; });
        foundation::RunLoop::main().runUntil([&done] { return done; });
    }

    QMSConnection::Pointer proxy;
    foundation::ObserverToken token;
    std::vector<std::int64_t> revisions;
};

TEST_F(UDPConsentTest, EndpointAndPermanentPermission) {
    Dictionary endpoint = proxy->socksUDPEndpoint();
    // The endpoint holds the port as a number although the setting is the text "22". A stored
    // permission is compared in this form.
    EXPECT_EQ(endpoint, (Dictionary{{"host", Value("srv")}, {"port", Value(22)}, {"user", Value("u")}}));
    EXPECT_FALSE(proxy->socksUDPRelayEnabled());

    proxy->setConfigForKey(Key::socksUDPEnabled, Value(true));
    // The permission counts because it equals the current endpoint; a stored endpoint is not a
    // general approval.
    proxy->setConfigForKey(Key::socksUDPAuthorizedEndpoint, Value(endpoint));
    EXPECT_TRUE(proxy->socksUDPRelayEnabled());
    // A new user name is a new endpoint: the permission is withdrawn.
    proxy->setConfigForKey(Key::sshUsername, Value("other"));
    EXPECT_FALSE(proxy->socksUDPRelayEnabled());
    // A permission for the running program works like the stored one and also has to match the
    // current endpoint. The stored one still names the user "u" and no longer fits.
    proxy->setSocksUDPRuntimeAuthorizedEndpoint(proxy->socksUDPEndpoint());
    EXPECT_TRUE(proxy->socksUDPRelayEnabled());

    auto local = QMSConnection::initWithName("L", ConnectionTypeLocalForward, Dictionary{});
    // Even with a matching permission a local forward has no UDP relay, because the relay belongs
    // to SOCKS proxies.
    local->setSocksUDPRuntimeAuthorizedEndpoint(local->socksUDPEndpoint());
    EXPECT_FALSE(local->socksUDPRelayEnabled());
}

TEST_F(UDPConsentTest, OneRequestIsPostedOnMainWhilePending) {
    EXPECT_TRUE(proxy->requestSOCKSUDPRelayConsent());
    EXPECT_TRUE(proxy->socksUDPConsentPending());
    EXPECT_EQ(proxy->socksUDPConsentRevision(), 1u);
    EXPECT_TRUE(revisions.empty());  // asynchronous
    // While a request is pending, a second one also answers true but does not raise the revision
    // or post again. The user is asked once, however many callers need the answer.
    EXPECT_TRUE(proxy->requestSOCKSUDPRelayConsent());
    EXPECT_EQ(proxy->socksUDPConsentRevision(), 1u);
    drainMain();
    EXPECT_EQ(revisions, std::vector<std::int64_t>{1});
}

TEST_F(UDPConsentTest, RequestFromAWorkerThreadPostsOnMain) {
    std::atomic<bool> answer{false};
    // The worker gets its answer at once and does not wait for the main thread; the notification
    // is delivered when the main queue runs.
    std::thread worker([&] { answer = proxy->requestSOCKSUDPRelayConsent(); });
    worker.join();
    EXPECT_TRUE(answer.load());
    drainMain();
    EXPECT_EQ(revisions, std::vector<std::int64_t>{1});
}

TEST_F(UDPConsentTest, AnsweredBeforeThePostRunsNothingIsPosted) {
    EXPECT_TRUE(proxy->requestSOCKSUDPRelayConsent());
    // The request has been queued but not yet posted. The posting step finds that nothing is
    // pending any more and stays silent.
    proxy->setSocksUDPConsentPending(false);
    drainMain();
    EXPECT_TRUE(revisions.empty());
}

TEST_F(UDPConsentTest, UDPTheUserNeverTurnedOnIsNotAskedAbout) {
    // A missing value, false and 0 all count as turned off. The permission stored for another
    // endpoint does not lead to a question by itself.
    for (const Value &enabled : {Value(), Value(false), Value(0)}) {
        proxy->setConfigForKey(Key::socksUDPEnabled, enabled);
        EXPECT_FALSE(proxy->requestSOCKSUDPRelayConsent());
    }
    EXPECT_EQ(proxy->socksUDPConsentRevision(), 0u);
    drainMain();
    EXPECT_TRUE(revisions.empty());
}

TEST_F(UDPConsentTest, NoRequestWhenAllowedDeniedOrDismissed) {
    proxy->setSocksUDPConsentDenied(true);
    EXPECT_FALSE(proxy->requestSOCKSUDPRelayConsent());
    // Each reason is undone before the next is set, so every refusal has a single cause.
    proxy->setSocksUDPConsentDenied(false);

    // A dismissal is stored with the endpoint it was given for, here the current one.
    proxy->setConfigForKey(Key::socksUDPDismissedEndpoint, Value(proxy->socksUDPEndpoint()));
    EXPECT_FALSE(proxy->requestSOCKSUDPRelayConsent());
    proxy->setConfigForKey(Key::socksUDPDismissedEndpoint, Value());

    // With the relay already allowed there is nothing to ask. None of the three refusals has
    // raised the revision.
    proxy->setSocksUDPRuntimeAuthorizedEndpoint(proxy->socksUDPEndpoint());
    EXPECT_FALSE(proxy->requestSOCKSUDPRelayConsent());
    EXPECT_EQ(proxy->socksUDPConsentRevision(), 0u);
    drainMain();
    EXPECT_TRUE(revisions.empty());
}

// ---- Forwarding settings ------------------------------------------------------------------------

TEST_F(ConnectionTest, NeedsAdministratorRights) {
    struct Case {
        ConnectionType type;
        const char *port;
        bool autoConfig;
        bool expected;
    };
    // The expected values are for a process that may not bind ports below 1024 itself. A remote
    // forward with port 80 needs no rights, because it does not listen on the local bind port; for
    // a SOCKS proxy 1023 needs them and 1080 does not.
    const Case cases[] = {
        {ConnectionTypeLocalForward, "80", false, true},    {ConnectionTypeLocalForward, "8080", false, false},
        // Setting the desktop's proxy needs no administrator on Linux.
        {ConnectionTypeSOCKSProxy, "1080", true, false},    {ConnectionTypeSOCKSProxy, "1080", false, false},
        {ConnectionTypeSOCKSProxy, "1023", true, true},
        {ConnectionTypeManagedSOCKSProxy, "443", false, true}, {ConnectionTypeRemoteForward, "80", false, false},
    };
    // A process that may bind no port below 1024 itself, then one that may (root, or one holding
    // CAP_NET_BIND_SERVICE): that one needs no administrator for any port.
    for (bool privileged : {false, true}) {
        // Replaces the real check, so the result does not depend on the account that runs the
        // tests.
        QMSUser::currentUser()->setPortBindingCheck([privileged](long port) { return privileged || port >= 1024; });
        for (const auto &c : cases) {
            auto record = QMSConnection::initWithName(
                "a", c.type, Dictionary{{Key::localBindPort, Value(c.port)}, {Key::autoConfigProxy, Value(c.autoConfig)}});
            // A process allowed to bind low ports needs no administrator in any row, so the
            // expectation becomes false for all of them.
            EXPECT_EQ(record->needsAdministratorRights(), c.expected && !privileged) << c.type << " " << c.port;
            EXPECT_FALSE(record->needsSavedAdministratorPasswd());
        }
    }
    // The current user object is shared, so the real check is put back for later tests.
    QMSUser::currentUser()->setPortBindingCheck(&QMSUser::processMayBindPort);
}

// Root may bind any port; others below the kernel's first unprivileged port only with
// CAP_NET_BIND_SERVICE (bit 10 of the effective set) in /proc/self/status.
TEST(QMSUserPortBinding, RootOrTheCapabilityMayBindPortsBelowTheFirstUnprivilegedOne) {
    const std::string without = "Name:\tx\nCapInh:\t0000000000000000\nCapEff:\t0000000000000000\n";
    // Bit 10 has the value 1 << 10 = 1024, which is 400 in hexadecimal.
    const std::string with = "Name:\tx\nCapEff:\t0000000000000400\n";
    EXPECT_FALSE(QMSUser::mayBindPort(80, 1000, without, 1024));
    // User id 0 is enough, even without the capability.
    EXPECT_TRUE(QMSUser::mayBindPort(80, 0, without, 1024));
    EXPECT_TRUE(QMSUser::mayBindPort(80, 1000, with, 1024));
    // The last argument is the first unprivileged port, and that port itself is already free for
    // everyone. With 0 as the limit, port 80 is free too.
    EXPECT_TRUE(QMSUser::mayBindPort(1024, 1000, without, 1024));
    EXPECT_TRUE(QMSUser::mayBindPort(80, 1000, without, 0));
    // A value that is not hexadecimal counts as no capability instead of granting the right.
    EXPECT_FALSE(QMSUser::mayBindPort(80, 1000, "CapEff:\tzz\n", 1024));
    // This process as it is: as root it may.
    if (::geteuid() == 0) {
        // Checked for root only; for other users the answer depends on the system the tests run
        // on.
        EXPECT_TRUE(QMSUser::processMayBindPort(80));
    }
}

TEST(QMSConnectionSocketPath, ValidationTable) {
    // The slash and 99 letters make exactly 100 bytes, the longest path allowed; the next one is a
    // byte too long.
    const std::string exactly100 = "/" + std::string(99, 'a');
    const std::string bytes101 = "/" + std::string(100, 'a');
    // The limit counts bytes: 5 + 47 + 4 + 43 = 99. The two accented letters take two bytes each,
    // so the path has 97 characters.
    const std::string multibyte = "/tmp/" + std::string(47, 'x') + "\xC3\xA9\xC3\xA9" + std::string(43, 'y');  // 99 bytes
    struct Case {
        std::string path;
        bool valid;
    };
    const Case cases[] = {
        {"/var/run/docker.sock", true}, {exactly100, true},   {bytes101, false},      {multibyte, true},
        {"relative.sock", false},       {"", false},          {"/a b.sock", false},   {"/a\\b", false},
        {"/a\"b", false},               {"/a'b", false},      {"/a#b", false},        {"/a\tb", false},
        {"/a\nb", false},               {"/a\xE2\x80\x8B" "b", false},  // zero-width space (format character)
    };
    // Guards the byte count above, which was worked out by hand.
    ASSERT_EQ(multibyte.size(), 99u);
    for (ConnectionType type : {ConnectionTypeLocalForward, ConnectionTypeRemoteForward}) {
        // A local forward ends on the remote side and a remote forward on the local side, so each
        // direction reads its own pair of keys. The same table must hold for both.
        const char *kindKey = type == ConnectionTypeLocalForward ? Key::remoteTargetEndpointType : Key::localTargetEndpointType;
        const char *pathKey = type == ConnectionTypeLocalForward ? Key::remoteTargetSocketPath : Key::localTargetSocketPath;
        for (const auto &c : cases) {
            Dictionary config{{kindKey, Value("unix")}, {pathKey, Value(c.path)}};
            auto error = QMSConnection::forwardSocketConfigurationErrorForType(type, config);
            EXPECT_EQ(!error.has_value(), c.valid) << type << " " << c.path;
            if (error) {
                EXPECT_EQ(*error, "Enter an absolute Unix socket path without spaces or quotes (maximum 100 UTF-8 bytes).");
            }
        }
        // Without the "unix" kind, or with a path that is not text, the kind decides.
        EXPECT_FALSE(QMSConnection::forwardSocketConfigurationErrorForType(type, Dictionary{{pathKey, Value("bad path")}}));
        // The kind says Unix socket but there is no path, which is an error just like an empty
        // path.
        EXPECT_TRUE(QMSConnection::forwardSocketConfigurationErrorForType(type, Dictionary{{kindKey, Value("unix")}}));
    }
    // A SOCKS proxy has no fixed target, so the setting is ignored.
    EXPECT_FALSE(QMSConnection::forwardSocketConfigurationErrorForType(
        ConnectionTypeSOCKSProxy, Dictionary{{Key::remoteTargetEndpointType, Value("unix")}}));
}

TEST_F(ConnectionTest, UnixSocketForwardingAndOwnConfigurationError) {
    auto local = QMSConnection::initWithName(
        "l", ConnectionTypeLocalForward,
        Dictionary{{Key::remoteTargetEndpointType, Value("unix")}, {Key::remoteTargetSocketPath, Value("no/slash")}});
    EXPECT_TRUE(local->usesUnixSocketForwarding());
    EXPECT_TRUE(local->forwardSocketConfigurationError().has_value());
    // The key belongs to the other direction: for a remote forward the local target decides, so
    // this does not turn on socket forwarding.
    auto remote = QMSConnection::initWithName("r", ConnectionTypeRemoteForward,
                                              Dictionary{{Key::remoteTargetEndpointType, Value("unix")}});
    EXPECT_FALSE(remote->usesUnixSocketForwarding());
}

TEST_F(ConnectionTest, SocketPathHistory) {
    EXPECT_EQ(QMSConnection::socketPathPresets().size(), 7u);
    EXPECT_EQ(QMSConnection::socketPathPresets().front(), "/var/run/docker.sock");
    EXPECT_TRUE(QMSConnection::socketPathHistoryForType(ConnectionTypeLocalForward).empty());

    // New paths go to the front. After a and b the list is b, a, and a repeated a does not move. A
    // preset, an invalid path and a value that is not text are not added.
    QMSConnection::rememberSocketPath(Value("/tmp/a.sock"), ConnectionTypeLocalForward);
    QMSConnection::rememberSocketPath(Value("/tmp/b.sock"), ConnectionTypeLocalForward);
    QMSConnection::rememberSocketPath(Value("/tmp/a.sock"), ConnectionTypeLocalForward);  // stays in place
    QMSConnection::rememberSocketPath(Value("/var/run/docker.sock"), ConnectionTypeLocalForward);  // preset
    QMSConnection::rememberSocketPath(Value("bad path"), ConnectionTypeLocalForward);
    QMSConnection::rememberSocketPath(Value(42), ConnectionTypeLocalForward);
    EXPECT_EQ(QMSConnection::socketPathHistoryForType(ConnectionTypeLocalForward),
              (std::vector<std::string>{"/tmp/b.sock", "/tmp/a.sock"}));
    // Remote forwards keep their own list.
    EXPECT_TRUE(QMSConnection::socketPathHistoryForType(ConnectionTypeRemoteForward).empty());
    // The history is named after the side the socket is on: paths of local forwards are remote
    // targets, so they are kept under the remote key.
    EXPECT_EQ(foundation::UserDefaults::standard().array(QMSRemoteSocketPathHistory)->size(), 2u);

    QMSConnection::forgetSocketPath("/tmp/b.sock", ConnectionTypeLocalForward);
    EXPECT_EQ(QMSConnection::socketPathHistoryForType(ConnectionTypeLocalForward), std::vector<std::string>{"/tmp/a.sock"});

    // A stored list is read without presets, repeats and non-strings.
    foundation::UserDefaults::standard().set(
        QMSLocalSocketPathHistory,
        Value(Array{Value("/x"), Value("/run/php/php-fpm.sock"), Value(1), Value("/x"), Value("/y")}));
    // Remote forwards read the local key. Of the five stored entries the php path is dropped as a
    // preset, 1 as no string and the second "/x" as a repeat, which leaves two.
    EXPECT_EQ(QMSConnection::socketPathHistoryForType(ConnectionTypeRemoteForward), (std::vector<std::string>{"/x", "/y"}));
    foundation::UserDefaults::standard().set(QMSLocalSocketPathHistory, Value("not a list"));
    EXPECT_TRUE(QMSConnection::socketPathHistoryForType(ConnectionTypeSOCKSProxy).empty());
}

TEST(QMSConnectionWebURL, Table) {
    struct Case {
        std::string address;
        std::int64_t port;
        std::string scheme;
        std::optional<std::string> url;
    };
    // A wildcard or empty bind address cannot be opened in a browser, so the loopback address
    // stands in. Surrounding white space is trimmed, an IPv6 address is put in brackets and the
    // scheme is lowered. Ports outside 1 to 65535 and schemes other than http and https give no
    // URL.
    const Case cases[] = {
        {"*", 8080, "http", "http://127.0.0.1:8080"},
        {"", 443, "HTTPS", "https://127.0.0.1:443"},
        {"  10.0.0.5\n", 80, "http", "http://10.0.0.5:80"},
        {"::1", 8080, "http", "http://[::1]:8080"},
        {"localhost", 0, "http", std::nullopt},
        {"localhost", 65536, "http", std::nullopt},
        {"localhost", 65535, "http", "http://localhost:65535"},
        {"localhost", 21, "ftp", std::nullopt},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(QMSConnection::localForwardWebURLForAddress(c.address, c.port, c.scheme), c.url) << c.address;
    }
}

// ---- Validators ---------------------------------------------------------------------------------

TEST(QMSConnectionValidators, Port) {
    // Accepted are plain decimal numbers from 1 to 65535. The whole text has to match, so a sign,
    // a space, a trailing letter or a leading zero as in "022" makes it invalid.
    const std::pair<const char *, bool> cases[] = {
        {"1", true},   {"22", true},    {"65535", true}, {"65536", false}, {"99999", false}, {"0", false},
        {"022", false}, {"", false},    {"-1", false},   {"80a", false},   {" 80", false},   {"123456", false},
    };
    for (const auto &[text, valid] : cases) EXPECT_EQ(QMSConnection::isValidPort(text), valid) << text;
}

TEST(QMSConnectionValidators, IP) {
    // Four decimal numbers from 0 to 255, without leading zeros or surrounding space. IPv6
    // addresses are not accepted here.
    const std::pair<const char *, bool> cases[] = {
        {"127.0.0.1", true},   {"0.0.0.0", true},  {"255.255.255.255", true}, {"256.1.1.1", false},
        {"01.2.3.4", false},   {"1.2.3", false},   {"1.2.3.4.5", false},      {"", false},
        {"1.2.3.4 ", false},   {"a.b.c.d", false}, {"::1", false},
    };
    for (const auto &[text, valid] : cases) EXPECT_EQ(QMSConnection::isValidIP(text), valid) << text;
}

TEST(QMSConnectionValidators, Host) {
    const std::pair<const char *, bool> cases[] = {
        {"example.com", true},  {"EXAMPLE.com", true}, {"a", true},       {"a-b.c", true},
        {"999.1.1.1", true},    {"-a.com", false},     {"a-.com", false}, {"a..b", false},
        {"a.", false},          {"", false},           {"a b", false},    {"::1", false},
        {"under_score", false},
    };
    for (const auto &[text, valid] : cases) EXPECT_EQ(QMSConnection::isValidHost(text), valid) << text;
}

// ---- Tags ---------------------------------------------------------------------------------------

TEST(QMSConnectionTags, Normalisation) {
    const std::string long50(50, 't');
    Array fifteen;
    for (int i = 0; i < 15; ++i) fifteen.push_back(Value("tag" + std::to_string(i)));
    struct Case {
        Value input;
        std::vector<std::string> expected;
    };
    // Tags are trimmed, and blank or non-text entries are skipped. A tag differing only in case
    // from an earlier one is dropped, so "web" gives way to "Web", and this holds for "Ä" too.
    // Long tags are cut from 50 to 40 characters, and of fifteen tags the first twelve stay.
    const Case cases[] = {
        {Value("single string"), {}},
        {Value(), {}},
        {Value(Array{Value("  Web \n"), Value(""), Value("   "), Value(5), Value("web"), Value("DB")}), {"Web", "DB"}},
        {Value(Array{Value(long50)}), {std::string(40, 't')}},
        {Value(fifteen), {"tag0", "tag1", "tag2", "tag3", "tag4", "tag5", "tag6", "tag7", "tag8", "tag9", "tag10", "tag11"}},
        {Value(Array{Value("Ärger"), Value("ärger")}), {"Ärger"}},
    };
    for (const auto &c : cases) EXPECT_EQ(QMSConnection::normalizedTagsFromValue(c.input), c.expected) << c.input.description();
}

TEST_F(ConnectionTest, NormalizedTagsOfARecord) {
    // The record applies the same rules to its stored list: "A" repeats "a", and the first
    // spelling is kept.
    auto record = QMSConnection::initWithName("t", ConnectionTypeLocalForward,
                                              Dictionary{{Key::tags, Value(Array{Value("a"), Value("A"), Value("b")})}});
    EXPECT_EQ(record->normalizedTags(), (std::vector<std::string>{"a", "b"}));
}

// ---- Texts --------------------------------------------------------------------------------------

TEST_F(ConnectionTest, LogContext) {
    struct Case {
        std::string name;
        ConnectionType type;
        std::string expected;
    };
    const std::string long130(130, 'n');
    // The name must fit on one log line between double quotes. Carriage return and line feed each
    // become a space, which gives two spaces in "a  b", and double quotes become single ones. A
    // name of 130 characters is cut to 120 and marked with dots.
    const Case cases[] = {
        {"Web", ConnectionTypeLocalForward, "connection=\"Web\" type=\"Local Forward\""},
        {"", ConnectionTypeHost, "connection=\"Unnamed\" type=\"Host\""},
        {"a\r\nb \"q\"", ConnectionTypeContainer, "connection=\"a  b 'q'\" type=\"Group\""},
        {long130, ConnectionTypeManagedSOCKSProxy,
         "connection=\"" + std::string(120, 'n') + "...\" type=\"Managed SOCKS Proxy\""},
        {"x", 42, "connection=\"x\" type=\"Unknown\""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(QMSConnection::initWithName(c.name, c.type)->logContext(), c.expected) << c.name;
    }
}

TEST(QMSConnectionTexts, TypeNames) {
    // The managed types 7, 8 and 9 share their names with the plain types 1, 2 and 3, so this text
    // does not tell them apart. Type 6 has no name here, but the log name below does know it.
    const std::pair<ConnectionType, const char *> cases[] = {
        {1, "Local Forward"}, {7, "Local Forward"}, {2, "Remote Forward"}, {8, "Remote Forward"}, {3, "SOCKS Proxy"},
        {9, "SOCKS Proxy"},   {10, "Host"},         {4, "Unknown"},        {6, "Unknown"},        {100, "Unknown"},
    };
    for (const auto &[type, name] : cases) EXPECT_EQ(QMSConnection::nameforType(type), name) << type;
    EXPECT_EQ(QMSConnection::logNameForType(6), "Managed");
    EXPECT_EQ(QMSConnection::logNameForType(5), "X11");
}

TEST_F(ConnectionTest, VerboseDescriptionPerType) {
    // Holds the keys for both directions and both target kinds, so one base serves all types and
    // each description picks its own. The remote port is a number and the others are text; both
    // have to print alike.
    const Dictionary common{{Key::localBindAddress, Value("127.0.0.1")}, {Key::localBindPort, Value("8080")},
                            {Key::sshServer, Value("srv")},             {Key::sshPort, Value("22")},
                            {Key::remoteHost, Value("db")},             {Key::remotePort, Value(5432)},
                            {Key::remoteBindAddress, Value("0.0.0.0")}, {Key::remoteBindPort, Value("9000")},
                            {Key::localHost, Value("localhost")},       {Key::localHostPort, Value("3000")},
                            {Key::remoteTargetSocketPath, Value("/r.sock")},
                            {Key::localTargetSocketPath, Value("/l.sock")}};
    auto make = [&](ConnectionType type, Dictionary extra = {}) {
        // Works on a copy, and the extra keys are merged over it, so one call does not affect the
        // next.
        Dictionary config = common;
        config.merge(extra);
        return QMSConnection::initWithName("Named", type, config);
    };
    EXPECT_EQ(make(1)->verboseDescription(), "Local bind 127.0.0.1:8080 forwards to db:5432 via srv:22");
    EXPECT_EQ(make(7)->verboseDescription(), "Local bind 127.0.0.1:8080 forwards to db:5432 via srv:22");
    // The socket path is already in the common settings; it is used only once the target kind is
    // "unix", and the host and port are then left out.
    EXPECT_EQ(make(1, {{Key::remoteTargetEndpointType, Value("unix")}})->verboseDescription(),
              "Local bind 127.0.0.1:8080 via SSH srv:22 to Unix socket /r.sock");
    EXPECT_EQ(make(2)->verboseDescription(), "Remote bind 0.0.0.0:9000 on srv:22 forwards to localhost:3000");
    EXPECT_EQ(make(2, {{Key::localTargetEndpointType, Value("unix")}})->verboseDescription(),
              "Unix socket /l.sock via SSH srv:22 to remote bind 0.0.0.0:9000");
    EXPECT_EQ(make(3)->verboseDescription(), "Local bind 127.0.0.1:8080 proxys through srv:22");
    // For a managed connection in the invalid state the status decides the text, and the complete
    // address settings are not shown.
    auto invalid = make(9);
    invalid->setStatus(ConnectionStatusInvalid);
    EXPECT_EQ(invalid->verboseDescription(), "This connection's ticket is no longer valid.");
    // Missing server and user print as empty text, while the port 22 comes from the preset's
    // defaults.
    EXPECT_EQ(QMSConnection::initWithName("H", ConnectionTypeHost, Dictionary{})->verboseDescription(), ":22 as ");
    EXPECT_EQ(make(10, {{Key::sshUsername, Value("ops")}})->verboseDescription(), "srv:22 as ops");
    // A type without a description of its own falls back to the record's name.
    EXPECT_EQ(make(4)->verboseDescription(), "Named");
    // Unset or empty addresses read as the addresses the forward binds, never "(null)".
    auto unset = [&](ConnectionType type) {
        Dictionary config = common;
        // Covers both forms of "not set": the two bind addresses are missing from the settings,
        // and the local host is present but empty.
        for (const char *key : {Key::localBindAddress, Key::remoteBindAddress}) config.erase(key);
        config.set(Key::localHost, Value(""));
        return QMSConnection::initWithName("Named", type, config)->verboseDescription();
    };
    EXPECT_EQ(unset(1), "Local bind 127.0.0.1:8080 forwards to db:5432 via srv:22");
    EXPECT_EQ(unset(3), "Local bind 127.0.0.1:8080 proxys through srv:22");
    EXPECT_EQ(unset(2), "Remote bind 0.0.0.0:9000 on srv:22 forwards to 127.0.0.1:3000");
}

// ---- Settings across threads --------------------------------------------------------------------

TEST_F(ConnectionTest, SettingsAreSafeToReadAndWriteFromWorkerThreads) {
    auto record = QMSConnection::initWithName("w", ConnectionTypeSOCKSProxy, Dictionary{{Key::sshServer, Value("a")}});
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        // The readers go through different getters, so reads of the settings and of the name
        // overlap with the writes below. The server is always one of the two written texts, so a
        // half-written value would fail the check.
        readers.emplace_back([&] {
            while (!stop) {
                std::string server = record->effectiveSSHConfigForKey(Key::sshServer).stringValue();
                EXPECT_TRUE(server == "a" || server == "b");
                (void)record->logContext();
                (void)record->socksUDPEndpoint();
            }
        });
    }
    for (int i = 0; i < 2000; ++i) {
        // Even rounds write "b" and odd rounds "a", so the two values alternate under the readers.
        record->setConfigForKey(Key::sshServer, Value(i % 2 ? "a" : "b"));
        // Changes a second key through the update callback, in turn with setConfigForKey, so both
        // ways of writing are exercised against the readers.
        record->updateConnectionConfig([i](Dictionary &config) { config.set(Key::notes, Value(std::to_string(i))); });
        // Renames the record in every hundredth round, while the readers build log texts from the
        // name.
        if (i % 100 == 0) record->setName("w" + std::to_string(i));
    }
    // Must be set before the joins, because the readers loop until they see it.
    stop = true;
    for (auto &t : readers) t.join();
    // The last round has i = 1999, so its note must have survived.
    EXPECT_EQ(record->storedConfigForKey(Key::notes), Value("1999"));
}

// Connection-derived proxies, protected endpoints, on-demand starts, idle stops and traffic totals,
// on a small connection tree with a scripted controller, console registry and resolver.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>

#include "model/QMSConnectionRunner.h"
#include "model/QMSConnections.h"
#include "model/QMSLog.h"
#include "proxyconfig/QMSProxyConfiguration.h"
#include "proxyservice/QMSProxyConnectionController.h"
#include "ProxyServiceFixture.h"

using foundation::Array;
using foundation::Date;
using foundation::Dictionary;
using foundation::Value;

namespace proxytest {
namespace {

// Opens the service's bookkeeping of owned connections, start requests, open flows and endpoint
// resolution to the tests. They assert on these maps directly, because a connection that was
// forgotten and one that was kept can look the same from the controller's side.
class ConnService : public TestService {
public:
    using QMSProxyService::activeFlowProxies_;
    using QMSProxyService::autoConnectRequests_;
    using QMSProxyService::lastMatchedTraffic_;
    using QMSProxyService::ownedAutoConnections_;
    using QMSProxyService::ownedConnectionGenerations_;
    using QMSProxyService::protectedEndpointResolutionPending_;
    using QMSProxyService::protectedEndpointSpecs_;
    using QMSProxyService::protectedEndpointsResolvedAt_;
    using QMSProxyService::stopping_;
};

// Stands in for the engine behind a connection. The generation names the running session and
// changes when the connection is started again; a client count of -1 means unknown, which is
// different from 0, no clients. Tests write both fields directly.
class FakeRunner : public QMSIdleConnectionRunner {
public:
    std::uint64_t generation = 0;
    std::int64_t clients = -1;
    std::uint64_t trafficSessionGeneration() const override { return generation; }
    std::int64_t activeSOCKSClientCount() const override { return clients; }
};

// Records start and stop requests by connection name instead of running anything. A successful
// start sets the start time and a status but does not connect; a test does that itself through
// connect().
class FakeController : public QMSProxyConnectionController {
public:
    QMSConnection::Pointer root;
    std::vector<std::string> started, stopped;
    bool fail = false;
    std::string failMessage;
    QMSConnection::Pointer connections() const override { return root; }
    bool startConnectionForScripting(const QMSConnection::Pointer &c, std::string *message) override {
        started.push_back(c->name());
        // The name is recorded before the failure is reported, so a refused attempt still counts
        // in started. failMessage is empty unless set, which leads the service to log "unknown
        // error".
        if (fail) {
            *message = failMessage;
            return false;
        }
        c->setLastStartTime(Date::now());
        c->setStatus(2);
        return true;
    }
    void stopConnectionForScripting(const QMSConnection::Pointer &c) override {
        stopped.push_back(c->name());
        c->setStatus(1);
    }
};

// Consoles are matched by connection name: a test inserts the name to make one appear open.
class FakeConsoles : public QMSConsoleRegistry {
public:
    std::set<std::string> open;
    bool hasOpenConsoleOrSFTPForConnection(const QMSConnection::Pointer &c) const override {
        return open.count(c->name()) > 0;
    }
};

class ConnectionProxiesTest : public ProxyServiceTest {
protected:
    // The document, controller, console registry and resolver are installed before init(), so the
    // service finds the fakes from its first access on. The base fixture's service_ is pointed at
    // the same object.
    void SetUp() override {
        ProxyServiceTest::SetUp();
        ASSERT_TRUE(QMSProxyConfiguration::save(QMSProxyConfiguration::emptyConfiguration()));
        root_ = QMSConnections::init();
        // The connections hang below a group rather than directly under the root, so the service
        // has to descend the tree to find them.
        container_ = QMSConnection::initWithName("Group", ConnectionTypeContainer, Dictionary{});
        container_->setChildren({});
        root_->setChildren({container_});
        controller_ = std::make_shared<FakeController>();
        controller_->root = root_;
        QMSProxyConnectionController::install(controller_);
        consoles_ = std::make_shared<FakeConsoles>();
        QMSConsoleRegistry::install(consoles_);
        // Counts each lookup and answers from dns_. A host without an entry yields an empty list,
        // which is how the tests play a failed resolution. The mutex lets a test change dns_ while
        // a lookup runs on another thread.
        QMSSetProxyEndpointResolver([this](const std::string &host) {
            ++resolutions_;
            std::lock_guard lock(resolverMutex_);
            auto found = dns_.find(host);
            return found == dns_.end() ? std::vector<std::string>{} : found->second;
        });
        conn_ = std::make_shared<ConnService>();
        conn_->init();
        service_ = conn_;
        drain();
    }
    // The resolver captures the fixture, so it is taken out before the members it reads are
    // destroyed.
    void TearDown() override {
        QMSSetProxyEndpointResolver(nullptr);
        QMSProxyConnectionController::install(nullptr);
        QMSConsoleRegistry::install(nullptr);
        conn_.reset();
        ProxyServiceTest::TearDown();
    }

    // Works on a copy of the children and sets it back. New connections go last, and the tests
    // rely on derived entries and endpoints following this order.
    QMSConnection::Pointer add(const std::string &name, ConnectionType type, Dictionary config) {
        auto c = QMSConnection::initWithName(name, type, config);
        auto children = container_->children();
        children.push_back(c);
        container_->setChildren(children);
        return c;
    }
    // The port is a Value so that tests can store it as text or as a number. An empty bind address
    // leaves the key out of the configuration rather than storing an empty string.
    QMSConnection::Pointer socks(const std::string &name, const std::string &uuid, Value port,
                                 const std::string &bind = "") {
        Dictionary config{{"UUID", Value(uuid)}, {"localBindPort", port}, {"sshServer", Value("ssh.example.test")}};
        if (!bind.empty()) config.set("localBindAddress", bind);
        return add(name, ConnectionTypeSOCKSProxy, config);
    }
    Dictionary document() { return QMSProxyConfiguration::load().value_or(Dictionary()); }
    Array proxies() { return listOf("proxies"); }
    // Returns a copy, since the loaded document is local to the call. A missing list reads as
    // empty.
    Array listOf(const std::string &key) {
        Dictionary d = document();
        const Array *a = d.array(key);
        return a ? *a : Array{};
    }
    Dictionary proxy(const std::string &id) {
        for (const Value &p : proxies())
            if (p.asDictionary()->string("id") == id) return *p.asDictionary();
        return {};
    }
    // Loads, changes and saves the document through the validating store, so a change must leave a
    // valid document. A failed assertion here ends this helper only; the calling test goes on.
    void store(const std::function<void(Dictionary &)> &change) {
        Dictionary d = document();
        change(d);
        ASSERT_TRUE(QMSProxyConfiguration::save(d));
    }
    // Resolution finishes through the main loop, so the loop is pumped until the pending flag
    // drops.
    void waitForResolution() {
        ASSERT_TRUE(pumpUntil([&] { return !conn_->protectedEndpointResolutionPending_; }));
    }
    void setDNS(const std::string &host, std::vector<std::string> addresses) {
        std::lock_guard lock(resolverMutex_);
        dns_[host] = std::move(addresses);
    }
    // The rule is disabled on purpose: naming a proxy is enough to count as a reference to it,
    // whether or not the rule is active.
    static Dictionary rule(const std::string &proxyID) {
        return Dictionary{{"id", Value("r1")}, {"name", Value("r")}, {"enabled", Value(false)},
                          {"action", Value("PROXY")}, {"proxyID", Value(proxyID)}, {"kind", Value("any")}};
    }

    std::shared_ptr<ConnService> conn_;
    QMSConnections::Pointer root_;
    QMSConnection::Pointer container_;
    std::shared_ptr<FakeController> controller_;
    std::shared_ptr<FakeConsoles> consoles_;
    std::mutex resolverMutex_;
    std::map<std::string, std::vector<std::string>> dns_;
    std::atomic<int> resolutions_{0};
};

TEST_F(ConnectionProxiesTest, DerivesOneEntryPerSOCKSConnectionWithListeningAddress) {
    struct Case {
        std::string bind;
        std::string host;
    } cases[] = {{"", "127.0.0.1"}, {"0.0.0.0", "127.0.0.1"}, {"*", "127.0.0.1"}, {"::", "::1"}, {"10.1.2.3", "10.1.2.3"}};
    int n = 0;
    for (const Case &c : cases) {
        // The port is stored as text here and must still come out as the integer 1080.
        socks("S" + std::to_string(n), "U" + std::to_string(n), Value("1080"), c.bind);
        ++n;
    }
    // A local forward is no SOCKS server: the tree holds six connections, but the list must have
    // five entries.
    add("Local", ConnectionTypeLocalForward, {{"UUID", Value("L")}, {"localBindPort", Value(2000)}});
    conn_->synchronizeConnectionProxies();
    // The SSH server's name has to be known as a local bootstrap name once the list is derived.
    EXPECT_TRUE(QMSProxyConfiguration::isLocalDNSBootstrapName(Value("ssh.example.test")));
    Array list = proxies();
    ASSERT_EQ(list.size(), std::size(cases));
    for (size_t i = 0; i < list.size(); ++i) {
        const Dictionary &p = *list[i].asDictionary();
        SCOPED_TRACE(cases[i].bind);
        EXPECT_EQ(p.string("id"), "ssh-socks:U" + std::to_string(i));
        EXPECT_EQ(p.string("host"), cases[i].host);
        EXPECT_EQ(p.integer("port"), 1080);
        EXPECT_EQ(p.string("type"), "SOCKS5");
        EXPECT_TRUE(p.boolean("autoConnect"));
        EXPECT_FALSE(p.boolean("autoDisconnect"));
        EXPECT_EQ(p.integer("idleDisconnectSeconds"), 300);
        EXPECT_EQ(p.integer("ready"), 0);
    }
}

TEST_F(ConnectionProxiesTest, RenameKeepsIdAndSettingsAndConnectedIsReady) {
    auto c = socks("Before", "U1", Value(1080));
    conn_->synchronizeConnectionProxies();
    // Gives the stored entry an id that does not follow the derived pattern, so the next
    // synchronization can find it only by its source connection. The name is no help either, since
    // it changes below.
    store([](Dictionary &d) {
        Array list = *d.array("proxies");
        Dictionary p = *list[0].asDictionary();
        p.set("id", "custom-id");
        p.set("autoConnect", false);
        list[0] = p;
        d.set("proxies", list);
    });
    c->setName("After");
    c->setStatus(ConnectionStatusConnected);
    conn_->synchronizeConnectionProxies();
    Dictionary p = proxy("custom-id");
    EXPECT_EQ(p.string("name"), "After");
    // The default is true, so a dropped setting fails here just as an overwritten one does.
    EXPECT_FALSE(p.boolean("autoConnect", true));
    EXPECT_EQ(p.integer("ready"), 1);
    EXPECT_EQ(proxies().size(), 1u);
}

TEST_F(ConnectionProxiesTest, InvalidPortDropsOrMarksUnavailableWhileReferenced) {
    // One port below and one above the valid range of 1 to 65535.
    for (Value port : {Value(0), Value(70000)}) {
        SCOPED_TRACE(port.description());
        // Starts each round from an empty group. Otherwise U1 and U2 would exist twice in the
        // second round.
        container_->setChildren({});
        auto used = socks("Used", "U1", Value(1080));
        auto unused = socks("Unused", "U2", Value(1081));
        conn_->synchronizeConnectionProxies();
        // Only U1 is referenced. After its port goes bad the entry stays, marked unavailable, so
        // the rule still points at something; the unreferenced U2 entry is removed.
        store([](Dictionary &d) { d.set("rules", Array{Value(rule("ssh-socks:U1"))}); });
        used->setConfigForKey("localBindPort", port);
        unused->setConfigForKey("localBindPort", port);
        conn_->synchronizeConnectionProxies();
        Array list = proxies();
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].asDictionary()->string("id"), "ssh-socks:U1");
        EXPECT_TRUE(list[0].asDictionary()->boolean("unavailable"));
        // With true as the default, this requires an explicit false in the entry.
        EXPECT_FALSE(list[0].asDictionary()->boolean("ready", true));
        // Once the rule goes, so does the entry.
        store([](Dictionary &d) { d.set("rules", Array{}); });
        conn_->synchronizeConnectionProxies();
        EXPECT_TRUE(proxies().empty());
    }
}

TEST_F(ConnectionProxiesTest, DuplicateStoredEntriesKeepOneAndManualProxiesStay) {
    socks("S", "U1", Value(1080));
    Dictionary manual{{"id", Value("manual")}, {"name", Value("M")}, {"type", Value("SOCKS5")},
                      {"host", Value("proxy.example.test")}, {"port", Value(1080)}};
    Dictionary stale{{"id", Value("dup")}, {"sourceUUID", Value("U1")}, {"name", Value("x")},
                     {"type", Value("SOCKS5")}, {"host", Value("127.0.0.1")}, {"port", Value(9)}};
    // Two entries claim the same source U1 under different ids, with the manual proxy between
    // them. One of the two survives and its port is brought from 9 to 1080; the manual entry must
    // come through equal in every key.
    Dictionary stale2 = stale;
    stale2.set("id", "dup2");
    store([&](Dictionary &d) { d.set("proxies", Array{Value(stale), Value(manual), Value(stale2)}); });
    conn_->synchronizeConnectionProxies();
    Array list = proxies();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].asDictionary()->string("sourceUUID"), "U1");
    EXPECT_EQ(list[0].asDictionary()->integer("port"), 1080);
    EXPECT_EQ(*list[1].asDictionary(), manual);
}

TEST_F(ConnectionProxiesTest, UnchangedTreeSavesNothing) {
    socks("S", "U1", Value(1080));
    conn_->synchronizeConnectionProxies();
    // A resolution result may itself save the document, so it has to be in before saves are
    // counted.
    waitForResolution();
    int saves = 0;
    auto token = foundation::NotificationCenter::defaultCenter().addObserver(
        QMSProxyConfigurationDidChangeNotification, nullptr, [&](const foundation::Notification &) { ++saves; });
    for (int i = 0; i < 3; ++i) conn_->synchronizeConnectionProxies();
    drain();
    EXPECT_EQ(saves, 0);
}

TEST_F(ConnectionProxiesTest, FailedSaveWarnsOncePerDistinctMessage) {
    // Collects the matching log lines with their level in front, so the assertions check level and
    // text together.
    auto warnings = [] {
        std::vector<std::string> out;
        for (const auto &e : QMSRecentLogEntries())
            if (e.string("message").rfind("Connection proxies could not be saved", 0) == 0)
                out.push_back(e.string("level") + " " + e.string("message"));
        return out;
    };
    // The log may hold warnings from earlier tests, so only lines past this starting count are
    // looked at. The min() below keeps the range valid if the log has become shorter in the
    // meantime.
    const std::vector<std::string> before = warnings();
    auto newWarnings = [&] {
        std::vector<std::string> all = warnings();
        return std::vector<std::string>(all.begin() + std::ptrdiff_t(std::min(before.size(), all.size())), all.end());
    };
    // Another writer leaves a document the validator refuses: every save of the list fails.
    auto storeRaw = [&](const std::string &key, Value value) {
        // Writes through the settings suite directly, because save() would refuse the invalid
        // document this test needs to have stored.
        Dictionary d = document();
        d.set(key, value);
        foundation::UserDefaults suite(QMSProxyAppGroupIdentifier);
        suite.set(QMSProxyConfigurationKey, Value(d));
        ASSERT_TRUE(suite.synchronize().ok());
    };
    auto c = socks("S", "U1", Value(1080));
    storeRaw("dnsMode", Value("magic"));
    // Three ports give three different lists, so a save is tried each time. All three fail with
    // the same message and only the first is logged.
    for (int port : {1081, 1082, 1083}) {
        c->setConfigForKey("localBindPort", Value(port));
        conn_->synchronizeConnectionProxies();
    }
    EXPECT_TRUE(proxies().empty()) << "nothing was saved";
    EXPECT_EQ(newWarnings(), (std::vector<std::string>{"WARN Connection proxies could not be saved: Invalid DNS mode."}));

    // A different fault is a new message; the same one again stays quiet.
    storeRaw("dnsMode", Value("automatic"));
    // The DNS mode was made valid again first, so that this is the one remaining fault and its
    // message is the one reported.
    storeRaw("defaultAction", Value("bogus"));
    conn_->synchronizeConnectionProxies();
    conn_->synchronizeConnectionProxies();
    ASSERT_EQ(newWarnings().size(), 2u);
    EXPECT_EQ(newWarnings()[1], "WARN Connection proxies could not be saved: Invalid default rule.");

    // A save that works clears the memory: the first fault after it is logged again.
    storeRaw("defaultAction", Value("DIRECT"));
    // The port is still 1083 from the loop, and this time the derived entry is stored.
    conn_->synchronizeConnectionProxies();
    EXPECT_EQ(proxies().size(), 1u);
    storeRaw("defaultAction", Value("bogus"));
    // The list has just been saved, and an unchanged list is not saved again. A new port is needed
    // to cause another attempt.
    c->setConfigForKey("localBindPort", Value(1084));
    conn_->synchronizeConnectionProxies();
    // The third warning has the same fault as the second; it is logged because a successful save
    // lay between them.
    EXPECT_EQ(newWarnings().size(), 3u);
}

TEST_F(ConnectionProxiesTest, EndpointSpecsAreUniqueTrimmedAndFiltered) {
    // Same host and port as connection A, which has no sshPort and so counts as 22. The names
    // differ in case only, so they share one endpoint, and the spelling met first is kept.
    Dictionary manual{{"id", Value("manual")}, {"name", Value("M")}, {"type", Value("SOCKS5")},
                      {"host", Value("Shared.Example.test")}, {"port", Value(22)}};
    store([&](Dictionary &d) { d.set("proxies", Array{Value(manual)}); });
    add("A", ConnectionTypeLocalForward, {{"UUID", Value("A")}, {"sshServer", Value("shared.example.test")}});
    // The spaces and the line break around the host are trimmed and the text port is read as 2222.
    // Connection C then names the same endpoint in lower case and adds just its HTTP proxy.
    add("B", ConnectionTypeLocalForward, {{"UUID", Value("B")}, {"sshServer", Value("  Other.Example.test\n")},
                                          {"sshPort", Value("2222")}});
    add("C", ConnectionTypeLocalForward, {{"UUID", Value("C")}, {"sshServer", Value("other.example.test")},
                                          {"sshPort", Value("2222")}, {"useHTTPProxy", Value(1)},
                                          {"httpProxyHost", Value("192.0.2.7")}, {"httpProxyPort", Value("3128")}});
    // Hosts the document cannot hold are left out instead of failing every save.
    add("D", ConnectionTypeLocalForward, {{"UUID", Value("D")}, {"sshServer", Value("b\xc3\xa4r.example.test")}});
    // A DNS label holds at most 63 characters; this one has 64.
    add("E", ConnectionTypeLocalForward, {{"UUID", Value("E")}, {"sshServer", Value(std::string(64, 'a') + ".test")}});
    add("F", ConnectionTypeLocalForward, {{"UUID", Value("F")}, {"sshServer", Value("zero.example.test")},
                                          {"sshPort", Value("0")}});
    conn_->synchronizeConnectionProxies();
    Array expected;
    // Manual proxies come first, then the connections in tree order. D, E and F add nothing,
    // because of a non-ASCII name, an overlong label and port 0.
    for (auto [host, port] : std::vector<std::pair<std::string, int>>{
             {"Shared.Example.test", 22}, {"Other.Example.test", 2222}, {"192.0.2.7", 3128}})
        expected.push_back(Value(Dictionary{{"host", Value(host)}, {"port", Value(port)}}));
    EXPECT_EQ(conn_->protectedEndpointSpecs_, expected);
    EXPECT_EQ(listOf("protectedEndpoints").size(), 3u);
}

TEST_F(ConnectionProxiesTest, ResolutionKeepsAddressesRefreshesAfterIntervalAndDropsStaleResults) {
    setDNS("ssh.example.test", {"192.0.2.1", "fe80::1%eth0", "not-an-address", "192.0.2.1", "2001:db8::1"});
    socks("S", "U1", Value(1080));
    conn_->synchronizeConnectionProxies();
    waitForResolution();
    auto endpointAddresses = [&](const std::string &host) {
        for (const Value &e : listOf("protectedEndpoints"))
            if (e.asDictionary()->string("host") == host) {
                const Array *a = e.asDictionary()->array("addresses");
                return a ? *a : Array{};
            }
        return Array{};
    };
    EXPECT_EQ(endpointAddresses("ssh.example.test"), (Array{Value("192.0.2.1"), Value("2001:db8::1")}));
    int before = resolutions_.load();
    conn_->synchronizeConnectionProxies();
    drain();
    EXPECT_EQ(resolutions_.load(), before);  // unchanged and fresh
    // The host stops resolving: once the interval passed it is asked again and keeps its addresses.
    setDNS("ssh.example.test", {});
    // Moves the test clock past the refresh interval. The empty answer that follows must not wipe
    // the stored addresses, or a passing DNS failure would leave the endpoint unprotected.
    clock_->advance(301);
    conn_->synchronizeConnectionProxies();
    waitForResolution();
    EXPECT_GT(resolutions_.load(), before);
    EXPECT_EQ(endpointAddresses("ssh.example.test"), (Array{Value("192.0.2.1"), Value("2001:db8::1")}));

    // A result for a list that changed meanwhile is dropped.
    std::vector<std::string> many;
    // Twenty answers, more than the 16 addresses kept for one endpoint, as the last check shows.
    for (int i = 1; i <= 20; ++i) many.push_back("198.51.100." + std::to_string(i));
    setDNS("new.example.test", many);
    // The time of the last accepted result. It staying the same is the proof that the dropped
    // result was not recorded.
    auto resolvedAt = conn_->protectedEndpointsResolvedAt_;
    add("N", ConnectionTypeLocalForward, {{"UUID", Value("N")}, {"sshServer", Value("new.example.test")}});
    conn_->synchronizeConnectionProxies();
    ASSERT_TRUE(conn_->protectedEndpointResolutionPending_);
    // The list changes while the lookup for the previous one is still pending, so that lookup's
    // result no longer fits when it arrives.
    add("M", ConnectionTypeLocalForward, {{"UUID", Value("M")}, {"sshServer", Value("m.example.test")}});
    conn_->synchronizeConnectionProxies();
    waitForResolution();
    EXPECT_EQ(conn_->protectedEndpointsResolvedAt_, resolvedAt);
    EXPECT_TRUE(endpointAddresses("new.example.test").empty());
    // Since the newest list now reads as unchanged, it waits for the interval.
    conn_->synchronizeConnectionProxies();
    conn_->synchronizeConnectionProxies();
    EXPECT_FALSE(conn_->protectedEndpointResolutionPending_);
    clock_->advance(301);
    conn_->synchronizeConnectionProxies();
    waitForResolution();
    EXPECT_EQ(endpointAddresses("new.example.test").size(), 16u);
}

// ---- On-demand

class OnDemandTest : public ConnectionProxiesTest {
protected:
    // The entry has to be derived and stored before autoDisconnect can be switched on, since
    // derived entries start with it off. Waiting for the resolution first keeps its save from
    // mixing with the edit. The runner is attached so that the service can read the session and
    // client count.
    void SetUp() override {
        ConnectionProxiesTest::SetUp();
        connection_ = socks("Tunnel", "U1", Value(1080));
        runner_ = std::make_shared<FakeRunner>();
        connection_->setConnectionProcess(runner_);
        conn_->synchronizeConnectionProxies();
        waitForResolution();
        setProxy("autoDisconnect", Value(true));
        conn_->wantsRunning_ = true;
    }
    // Edits the first stored proxy, which is the derived one as long as the fixture's single SOCKS
    // connection is the only source.
    void setProxy(const std::string &key, Value value) {
        store([&](Dictionary &d) {
            Array list = *d.array("proxies");
            Dictionary p = *list[0].asDictionary();
            p.set(key, value);
            list[0] = p;
            d.set("proxies", list);
        });
    }
    // The connection comes up with a new engine session.
    void connect(std::uint64_t generation) {
        runner_->generation = generation;
        connection_->setStatus(ConnectionStatusConnected);
    }
    std::vector<std::string> logLines(const std::string &needle) {
        std::vector<std::string> out;
        for (const auto &e : QMSRecentLogEntries())
            if (e.string("message").find(needle) != std::string::npos) out.push_back(e.string("level") + " " + e.string("message"));
        return out;
    }

    QMSConnection::Pointer connection_;
    std::shared_ptr<FakeRunner> runner_;
    const std::string id_ = "ssh-socks:U1";
};

TEST_F(OnDemandTest, RequestsAreThrottledAndNeedAutoConnect) {
    conn_->startConnectionForProxyID(Value(id_));
    ASSERT_EQ(controller_->started.size(), 1u);
    EXPECT_EQ(conn_->ownedAutoConnections_.string(id_), "U1");
    // A connection still starting could block the second request by itself. Setting the status
    // back leaves the throttle as the reason: 10 seconds after the first request nothing starts,
    // at 16 seconds it does.
    connection_->setStatus(1);  // the start failed on its own
    clock_->advance(10);
    conn_->startConnectionForProxyID(Value(id_));
    EXPECT_EQ(controller_->started.size(), 1u);
    clock_->advance(6);
    conn_->startConnectionForProxyID(Value(id_));
    EXPECT_EQ(controller_->started.size(), 2u);

    store([&](Dictionary &d) {
        Array list = *d.array("proxies");
        Dictionary p = *list[0].asDictionary();
        p.set("autoConnect", false);
        p.set("autoDisconnect", false);
        list[0] = p;
        d.set("proxies", list);
    });
    // Well past the throttle time, so the missing start can only come from autoConnect being off.
    clock_->advance(20);
    connection_->setStatus(1);
    conn_->startConnectionForProxyID(Value(id_));
    EXPECT_EQ(controller_->started.size(), 2u);
}

TEST_F(OnDemandTest, MissingSourceAndFailedStartAreLogged) {
    // Adds a copy of the entry whose source is not in the tree. The list is not synchronized
    // afterwards, so the request meets the entry as stored.
    store([&](Dictionary &d) {
        Array list = *d.array("proxies");
        Dictionary p = *list[0].asDictionary();
        p.set("sourceUUID", "GONE");
        p.set("id", "gone");
        list.push_back(p);
        d.set("proxies", list);
    });
    conn_->startConnectionForProxyID(Value("gone"));
    EXPECT_FALSE(logLines("reason=source_connection_missing").empty());
    EXPECT_TRUE(controller_->started.empty());

    controller_->fail = true;
    conn_->startConnectionForProxyID(Value(id_));
    EXPECT_FALSE(logLines("could not start: unknown error").empty());
    // A refused start must not leave ownership behind, or a later stop could end a connection the
    // service never started.
    EXPECT_TRUE(conn_->ownedAutoConnections_.empty());
}

TEST_F(OnDemandTest, IdleStopAfterIdleTimeWithWholeSeconds) {
    conn_->startConnectionForProxyID(Value(id_));
    connect(7);
    runner_->clients = 0;
    // The first check after connecting records generation 7 and starts the idle time. At 299.5
    // seconds the 300-second limit is not reached, so nothing stops.
    conn_->stopIdleAutoConnections();  // learns the session
    EXPECT_EQ(conn_->ownedConnectionGenerations_.integer(id_), 7);
    clock_->advance(299.5);
    conn_->stopIdleAutoConnections();
    EXPECT_TRUE(controller_->stopped.empty());
    // Open clients restart the idle time.
    runner_->clients = 1;
    // A check that sees a client restarts the idle time. From here 299 seconds are too few, and
    // 299 + 1.7 = 300.7 seconds are enough; the log gives them as whole seconds, 300.
    conn_->stopIdleAutoConnections();
    runner_->clients = 0;
    clock_->advance(299);
    conn_->stopIdleAutoConnections();
    EXPECT_TRUE(controller_->stopped.empty());
    clock_->advance(1.7);
    conn_->stopIdleAutoConnections();
    EXPECT_EQ(controller_->stopped, std::vector<std::string>{"Tunnel"});
    EXPECT_TRUE(conn_->ownedAutoConnections_.empty());
    EXPECT_FALSE(logLines("Auto-disconnected idle SOCKS proxy connection=Tunnel idle_seconds=300").empty());
}

TEST_F(OnDemandTest, UnknownClientCountNeverStopsAndOpenFlowsKeepItAlive) {
    conn_->startConnectionForProxyID(Value(id_));
    connect(1);
    // An unknown count must not be taken for idle, even after 1000 seconds.
    runner_->clients = -1;
    conn_->stopIdleAutoConnections();
    clock_->advance(1000);
    conn_->stopIdleAutoConnections();
    EXPECT_TRUE(controller_->stopped.empty());

    runner_->clients = 0;
    Dictionary configuration = document();
    // A PROXY decision ties flow f1 to the proxy until a closed event arrives. The 42 is no
    // dictionary and has to be skipped without disturbing the event before it.
    conn_->recordProxyTrafficEvents(
        Array{Value(Dictionary{{"type", Value("decision")}, {"action", Value("PROXY")}, {"proxyID", Value(id_)},
                               {"flowID", Value("f1")}, {"port", Value(443)}}),
              Value(42)},
        configuration);
    EXPECT_EQ(conn_->activeFlowProxies_.string("f1"), id_);
    // The client count is 0 throughout, so the open flow alone keeps the connection up.
    clock_->advance(1000);
    conn_->stopIdleAutoConnections();
    EXPECT_TRUE(controller_->stopped.empty());
    conn_->recordProxyTrafficEvents(Array{Value(Dictionary{{"type", Value("closed")}, {"flowID", Value("f1")}})},
                                    configuration);
    EXPECT_TRUE(conn_->activeFlowProxies_.empty());
    // The idle time runs from the moment the flow was last open, and exactly 300 seconds are
    // enough.
    clock_->advance(300);
    conn_->stopIdleAutoConnections();
    EXPECT_EQ(controller_->stopped.size(), 1u);
}

TEST_F(OnDemandTest, UserRestartIsForgottenNotStopped) {
    conn_->startConnectionForProxyID(Value(id_));
    connect(3);
    runner_->clients = 0;
    conn_->stopIdleAutoConnections();
    // The recorded generation is 3, so 4 means a session the service did not start. It gives up
    // ownership, and after that neither the idle check nor the owned stop touches the connection.
    runner_->generation = 4;  // stopped and started again by the user
    conn_->stopIdleAutoConnections();
    EXPECT_TRUE(conn_->ownedAutoConnections_.empty());
    clock_->advance(1000);
    conn_->stopIdleAutoConnections();
    conn_->stopOwnedAutoConnections();
    EXPECT_TRUE(controller_->stopped.empty());
}

TEST_F(OnDemandTest, StartThatNeverConnectsIsGivenUp) {
    conn_->startConnectionForProxyID(Value(id_));
    // A start may take up to 120 seconds. At 121 the service forgets it, but sends no stop, as the
    // connection was never seen connected.
    clock_->advance(120);
    conn_->stopIdleAutoConnections();
    EXPECT_FALSE(conn_->ownedAutoConnections_.empty());
    clock_->advance(1);
    conn_->stopIdleAutoConnections();
    EXPECT_TRUE(conn_->ownedAutoConnections_.empty());
    EXPECT_TRUE(controller_->stopped.empty());
}

TEST_F(OnDemandTest, OwnedStopSparesOpenConsoleAndStopsTheRest) {
    conn_->startConnectionForProxyID(Value(id_));
    connect(2);
    // An open console spares the connection, and ownership is kept so that a later call can still
    // stop it once the console is closed.
    consoles_->open.insert("Tunnel");
    conn_->stopOwnedAutoConnections();
    EXPECT_TRUE(controller_->stopped.empty());
    EXPECT_EQ(conn_->ownedAutoConnections_.string(id_), "U1");
    consoles_->open.clear();
    conn_->stopOwnedAutoConnections();
    EXPECT_EQ(controller_->stopped, std::vector<std::string>{"Tunnel"});
    EXPECT_TRUE(conn_->ownedAutoConnections_.empty());
    EXPECT_TRUE(conn_->lastMatchedTraffic_.empty());
}

TEST_F(OnDemandTest, OwnedStopLeavesAConnectionStartedAgainByTheUser) {
    conn_->startConnectionForProxyID(Value(id_));
    connect(2);
    clock_->advance(5);
    // No idle check has run, so no generation was recorded to compare with. The changed start time
    // is what shows that this is no longer the service's own start.
    connection_->setLastStartTime(Date::now());
    conn_->stopOwnedAutoConnections();
    EXPECT_TRUE(controller_->stopped.empty());
    EXPECT_TRUE(conn_->ownedAutoConnections_.empty());
}

TEST_F(ConnectionProxiesTest, TrafficTotalsAddGrowthAndRestartedCounters) {
    auto row = [](const std::string &flow, const std::string &proxy, std::int64_t up, std::int64_t down) {
        return Value(Dictionary{{"flowID", Value(flow)}, {"proxyID", Value(proxy)}, {"bytesUp", Value(up)},
                                {"bytesDown", Value(down)}});
    };
    auto totals = [](std::int64_t up, std::int64_t down) {
        return Dictionary{{"up", Value(up)}, {"down", Value(down)}};
    };
    // An unknown proxy has zero totals, not an empty dictionary.
    EXPECT_EQ(conn_->trafficTotalsForProxyID("unknown"), totals(0, 0));
    // Rows without a flow or proxy id are ignored, so p holds 100 up and 1000 down. The next
    // report adds the growth of f1, 50 and 200, which gives 150 and 1200.
    conn_->accumulateProxyTrafficTotals(Array{row("f1", "p", 100, 1000), row("", "p", 5, 5), row("f2", "", 5, 5)});
    conn_->accumulateProxyTrafficTotals(Array{row("f1", "p", 150, 1200)});
    EXPECT_EQ(conn_->trafficTotalsForProxyID("p"), totals(150, 1200));
    // Up fell from 150 to 40, so both counters are taken as started again and count in full: 150 +
    // 40 = 190 and 1200 + 1300 = 2500, although down alone had grown by just 100.
    conn_->accumulateProxyTrafficTotals(Array{row("f1", "p", 40, 1300)});  // counters went back
    EXPECT_EQ(conn_->trafficTotalsForProxyID("p"), totals(190, 2500));
    // The flow moves to another proxy while its counters go on. Only the growth since the last
    // report goes to q, 50 - 40 = 10 up and 0 down; p keeps what it carried.
    conn_->accumulateProxyTrafficTotals(Array{row("f1", "q", 50, 1300)});  // failover
    EXPECT_EQ(conn_->trafficTotalsForProxyID("q"), totals(10, 0));
    EXPECT_EQ(conn_->trafficTotalsForProxyID("p"), totals(190, 2500));
}

}  // namespace
}  // namespace proxytest

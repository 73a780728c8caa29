// The DNS proxy set-up: its signature, the guardian wait, proxy resolution and the DNS manager.

#include "ProxyServiceFixture.h"

#include <atomic>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "model/QMSLog.h"
#include "proxyservice/QMSProxyBootstrapResolver.h"

using foundation::Array;
using foundation::Dictionary;
using foundation::Error;
using namespace proxytest;

namespace {

Dictionary dnsProxy(const std::string &id, const std::string &host) {
    return Dictionary{{"id", id}, {"name", id}, {"type", "SOCKS5"}, {"host", host}, {"port", 1080}};
}

Dictionary proxyRule(const std::string &id, const std::string &proxyID, Array fallbacks = {}) {
    Dictionary r{{"id", id}, {"enabled", 1}, {"action", "PROXY"}, {"proxyID", proxyID}};
    if (!fallbacks.empty()) {
        r.set("failoverEnabled", 1);
        r.set("fallbackProxyIDs", fallbacks);
    }
    return r;
}

std::vector<std::string> sortedKeys(const Dictionary &d) {
    auto k = d.keys();
    std::sort(k.begin(), k.end());
    return k;
}

std::vector<std::string> keys(std::initializer_list<const char *> list) {
    std::vector<std::string> k(list.begin(), list.end());
    std::sort(k.begin(), k.end());
    return k;
}

class ProxyServiceDNSTest : public ProxyServiceTest {
protected:
    void TearDown() override {
        *release_ = true;
        QMSSetProxyBootstrapResolverForTesting(nullptr);
        ProxyServiceTest::TearDown();
    }

    // Launches the guardian and waits (real time) until it reported ready.
    void readyGuardian() {
        ASSERT_FALSE(service_->ensureOwnerServer());
        ASSERT_TRUE(pumpUntil([&] { return service_->networkCleanupGuardianReady_; }, 10));
    }

    std::optional<std::optional<Error>> configure(const Dictionary &document) {
        std::optional<std::optional<Error>> result;
        service_->configureDNSForConfiguration(document, [&](std::optional<Error> e) { result = e; });
        pumpUntil([&] { return result.has_value(); });
        return result;
    }

    size_t saves() const {
        auto ops = system_->operations();
        return size_t(std::count(ops.begin(), ops.end(), "saveDNS"));
    }

    // A resolver that never answers until the test ends, counting its calls. Its look-ups end
    // on the resolution queue's threads after the test, so they share the flags, not the fixture.
    void installHangingResolver() {
        auto release = release_;
        auto lookups = lookups_;
        QMSSetProxyBootstrapResolverForTesting([release, lookups](const std::string &) -> std::optional<std::string> {
            ++*lookups;
            while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return std::nullopt;
        });
    }

    std::shared_ptr<std::atomic<bool>> release_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<int>> lookups_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace

TEST_F(ProxyServiceDNSTest, SignatureKeysByMode) {
    start();
    Dictionary withProxy{{"proxies", Array{dnsProxy("p1", "127.0.0.1")}}};
    struct Case {
        Dictionary document;
        std::vector<std::string> keys;
    };
    std::vector<Case> cases;
    cases.push_back({Dictionary{}, keys({"mode"})});
    cases.push_back({Dictionary{{"dnsMode", "proxy"}, {"dnsProxyID", "missing"}}, keys({"mode", "proxyID"})});
    Dictionary proxyMode = withProxy;
    proxyMode.set("dnsMode", "proxy");
    proxyMode.set("dnsProxyID", "p1");
    cases.push_back({proxyMode, keys({"mode", "servers", "proxies", "credentialRevision", "rules", "proxyID", "host", "port", "dnsList"})});
    Dictionary none = withProxy;
    none.set("dnsMode", "none");
    auto other = keys({"mode", "proxies", "dnsList", "credentialRevision", "ruleDNS", "rules", "defaultAction", "defaultProxyID", "servers"});
    cases.push_back({none, other});
    Dictionary ruleDNS = withProxy;
    ruleDNS.set("defaultAction", "PROXY");
    ruleDNS.set("defaultProxyID", "p1");
    cases.push_back({ruleDNS, other});
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        EXPECT_EQ(sortedKeys(service_->dnsSignatureForConfiguration(cases[i].document)), cases[i].keys);
    }

    Dictionary s = service_->dnsSignatureForConfiguration(proxyMode);
    EXPECT_EQ(s.string("host"), "127.0.0.1");
    EXPECT_EQ(s.integer("port"), 1080);
    Dictionary n = service_->dnsSignatureForConfiguration(Dictionary{{"dnsMode", "none"}, {"proxies", Array{Dictionary{{"id", "x"}}, "junk"}}});
    EXPECT_EQ(n.string("defaultAction"), "DIRECT");
    EXPECT_EQ(*n.dictionary("dnsList"), (Dictionary{{"listMode", "exclude"}, {"patterns", Array{}}, {"localhost", true},
                                                    {"computerName", true}, {"simpleHostnames", true}, {"localDomains", true}}));
    EXPECT_EQ(*n.array("proxies"), (Array{Array{"x", "", 0, "", false, "", false, false, false},
                                          Array{"", "", 0, "", false, "", false, false, false}}));

    // Non-string DNS servers are carried as they are and compare stably.
    Dictionary odd{{"dnsMode", "none"}, {"dnsServers", Array{1, "1.1.1.1", Dictionary{}}}};
    EXPECT_EQ(service_->dnsSignatureForConfiguration(odd), service_->dnsSignatureForConfiguration(odd));
    EXPECT_EQ(service_->dnsSignatureForConfiguration(odd).array("servers")->size(), 3u);

    // A new credential revision is a new signature.
    Dictionary before = service_->dnsSignatureForConfiguration(none);
    ++service_->dnsCredentialRevision_;
    EXPECT_NE(service_->dnsSignatureForConfiguration(none), before);
}

TEST_F(ProxyServiceDNSTest, AutomaticDisablesWithoutWaitingForTheGuardian) {
    system_->setDNSProxyRecord(ownedProtocol(), true);
    QMSProxyService::setGuardianExecutableForTesting(guardianScript(""));
    start();
    auto result = configure(Dictionary{{"dnsMode", "automatic"}});
    ASSERT_TRUE(result);
    EXPECT_FALSE(*result);
    EXPECT_FALSE(system_->dnsProxyRecord()->boolean("enabled"));
    EXPECT_FALSE(service_->networkCleanupGuardian_);
    EXPECT_EQ(service_->dnsSettingsSnapshot_, (Dictionary{{"mode", "automatic"}}));
    EXPECT_EQ(service_->dnsConfigurationOperations_, 0u);

    // Already disabled: only the snapshot changes.
    service_->dnsSettingsSnapshot_.reset();
    size_t before = saves();
    configure(Dictionary{});
    EXPECT_EQ(saves(), before);
    EXPECT_TRUE(service_->dnsSettingsSnapshot_.has_value());
}

TEST_F(ProxyServiceDNSTest, SameSignatureSavesAgainANewOneDisablesFirst) {
    start();
    readyGuardian();
    Dictionary document{{"dnsMode", "proxy"}, {"dnsProxyID", "p1"}, {"proxies", Array{dnsProxy("p1", "::1")}}};
    installHangingResolver();

    auto result = configure(document);
    ASSERT_TRUE(result);
    EXPECT_FALSE(*result);
    EXPECT_EQ(*lookups_, 0);  // an IPv6 literal is its own address
    auto record = system_->dnsProxyRecord();
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->boolean("enabled"));
    EXPECT_EQ(record->string("localizedDescription"), "Tallowgate DNS Proxy");
    auto protocol = netext::TunnelProviderProtocol::fromDictionary(*record->dictionary("protocol"));
    EXPECT_EQ(protocol.providerBundleIdentifier, QMSProxyExtensionBundleIdentifier);
    EXPECT_EQ(protocol.providerConfiguration.string("bootstrapAddress"), "::1");
    EXPECT_EQ(protocol.providerConfiguration.string("ownerEndpoint"), service_->ownerServer()->endpoint());
    EXPECT_EQ(*protocol.providerConfiguration.dictionary("configuration"), document);
    EXPECT_EQ(QMSProxyConfiguration::dnsBootstrapAddress(), std::optional<std::string>("::1"));
    EXPECT_EQ(QMSProxyConfiguration::proxyBootstrapAddresses(), (Dictionary{{"p1", "::1"}}));
    EXPECT_EQ(saves(), 1u);

    // The same signature: saved again, never disabled in between.
    configure(document);
    EXPECT_EQ(saves(), 2u);

    // A password change makes a new signature: disable, save, then enable.
    ++service_->dnsCredentialRevision_;
    system_->clearOperations();
    result = configure(document);
    EXPECT_FALSE(*result);
    EXPECT_EQ(system_->operations(), (std::vector<std::string>{"loadDNS", "saveDNS", "loadDNS", "saveDNS"}));
    EXPECT_TRUE(system_->dnsProxyRecord()->boolean("enabled"));
}

// The running DNS provider takes the rules from the transparent proxy's push: a rule toggled or
// added (a new proxy to resolve included) saves the DNS proxy again without stopping it, while a
// new DNS mode or DNS proxy still starts it again.
TEST_F(ProxyServiceDNSTest, ARuleChangeNeverStopsTheDNSProviderANewModeDoes) {
    start();
    readyGuardian();
    Dictionary document{{"dnsMode", "none"}, {"proxies", Array{dnsProxy("p1", "::1"), dnsProxy("p2", "127.0.0.2")}},
                        {"rules", Array{proxyRule("r1", "p1")}}};
    auto result = configure(document);
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    ASSERT_TRUE(system_->dnsProxyRecord()->boolean("enabled"));

    Dictionary toggled = proxyRule("r1", "p1");
    toggled.set("enabled", 0);
    const std::vector<Array> ruleChanges{Array{toggled}, Array{proxyRule("r1", "p1"), proxyRule("r2", "p2")}, Array{}};
    for (const Array &rules : ruleChanges) {
        SCOPED_TRACE(rules.size());
        Dictionary changed = document;
        changed.set("rules", rules);
        system_->clearOperations();
        result = configure(changed);
        ASSERT_TRUE(result);
        EXPECT_FALSE(*result);
        EXPECT_EQ(system_->operations(), (std::vector<std::string>{"loadDNS", "saveDNS"}));
        EXPECT_TRUE(system_->dnsProxyRecord()->boolean("enabled"));
        EXPECT_EQ(service_->dnsSettingsSnapshot_, service_->dnsSignatureForConfiguration(changed));
    }
    EXPECT_EQ(QMSProxyConfiguration::proxyBootstrapAddresses(), (Dictionary{}));

    // Another mode: stopped and started again.
    Dictionary viaProxy = document;
    viaProxy.set("dnsMode", "proxy");
    viaProxy.set("dnsProxyID", "p1");
    system_->clearOperations();
    result = configure(viaProxy);
    EXPECT_FALSE(*result);
    EXPECT_EQ(system_->operations(), (std::vector<std::string>{"loadDNS", "saveDNS", "loadDNS", "saveDNS"}));
}

TEST_F(ProxyServiceDNSTest, UnresolvableDNSProxyFailsAfterEightSeconds) {
    start();
    readyGuardian();
    installHangingResolver();
    std::optional<std::optional<Error>> result;
    Dictionary document{{"dnsMode", "proxy"}, {"dnsProxyID", "p1"}, {"proxies", Array{dnsProxy("p1", "proxy.example")}}};
    service_->configureDNSForConfiguration(document, [&](std::optional<Error> e) { result = e; });
    ASSERT_TRUE(pumpUntil([&] { return *lookups_ == 1; }));
    advance(7.5);
    EXPECT_FALSE(result);
    advance(0.6);
    ASSERT_TRUE(result);
    ASSERT_TRUE(*result);
    EXPECT_EQ((*result)->domain, "QMSProxyService");
    EXPECT_EQ((*result)->code, 6);
    EXPECT_EQ((*result)->localizedDescription(), "Could not resolve a required proxy server before enabling this DNS mode.");
    EXPECT_EQ(saves(), 0u);
    EXPECT_EQ(service_->dnsConfigurationOperations_, 0u);
}

// Look-ups that hang (the network changed under them) fill the four-wide queue; once their
// resolution has timed out, its look-ups still queued must not run and hang in turn, or the next
// resolution would wait behind them.
TEST_F(ProxyServiceDNSTest, QueuedLookUpsOfATimedOutResolutionNeverRun) {
    // Shared with the resolution threads, which may outlive this test's frame.
    struct Lookups {
        std::mutex m;
        std::set<std::string> released, called;
    };
    auto state = std::make_shared<Lookups>();
    // The fixture's release flag lets every look-up go at the end.
    QMSSetProxyBootstrapResolverForTesting([state, release = release_](const std::string &host) -> std::optional<std::string> {
        {
            std::lock_guard lock(state->m);
            state->called.insert(host);
        }
        if (host == "next.example") return std::string("192.0.2.9");
        for (;;) {
            {
                std::lock_guard lock(state->m);
                if (*release || state->released.count(host)) return std::nullopt;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    auto calls = [&] {
        std::lock_guard lock(state->m);
        return state->called.size();
    };
    Array stale;
    for (int i = 0; i < 8; ++i) stale.push_back(dnsProxy("s" + std::to_string(i), "stale" + std::to_string(i) + ".example"));
    std::optional<Dictionary> first;
    QMSResolveProxyBootstrapAddresses(stale, [&](Dictionary d) { first = d; });
    ASSERT_TRUE(pumpUntil([&] { return calls() == 4; }));
    advance(8.1);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->keys().empty());

    // The four hanging look-ups give up; the four queued behind them would hang again, were they run.
    {
        std::lock_guard lock(state->m);
        for (int i = 0; i < 4; ++i) state->released.insert("stale" + std::to_string(i) + ".example");
    }
    std::optional<Dictionary> next;
    QMSResolveProxyBootstrapAddresses(Array{dnsProxy("n", "next.example")}, [&](Dictionary d) { next = d; });
    ASSERT_TRUE(pumpUntil([&] { return next.has_value(); }));
    EXPECT_EQ(*next, (Dictionary{{"n", "192.0.2.9"}}));
    std::lock_guard lock(state->m);
    EXPECT_EQ(state->called, (std::set<std::string>{"stale0.example", "stale1.example", "stale2.example",
                                                    "stale3.example", "next.example"}));
}

TEST_F(ProxyServiceDNSTest, RequiredProxiesAreCountedOnce) {
    start();
    readyGuardian();
    QMSSetProxyBootstrapResolverForTesting([](const std::string &host) -> std::optional<std::string> {
        if (host == "good.example") return std::string("192.0.2.7");
        return std::nullopt;
    });
    Dictionary base{{"proxies", Array{dnsProxy("a", "good.example"), dnsProxy("b", "192.0.2.8"), dnsProxy("bad", "bad.example")}}};
    struct Case {
        std::string mode;
        Array rules;
        long code;  // 0: success
    };
    std::vector<Case> cases = {
        // The same proxy named by two rules, and by a rule and its fallback: all resolved.
        {"none", Array{proxyRule("r1", "a"), proxyRule("r2", "a", Array{"b", "a"})}, 0},
        // A required proxy without an address blocks mode none.
        {"none", Array{proxyRule("r1", "a"), proxyRule("r2", "bad")}, 6},
        // A rule naming a proxy that does not exist lacks an address too.
        {"none", Array{proxyRule("r1", "gone")}, 6},
        // With rule DNS only, an unresolved proxy is only a warning.
        {"automatic", Array{proxyRule("r1", "bad")}, 0},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        Dictionary document = base;
        document.set("dnsMode", cases[i].mode);
        document.set("rules", cases[i].rules);
        auto result = configure(document);
        ASSERT_TRUE(result);
        if (cases[i].code == 0) EXPECT_FALSE(*result) << (*result)->localizedDescription();
        else {
            ASSERT_TRUE(*result);
            EXPECT_EQ((*result)->code, cases[i].code);
        }
        // The stored table holds exactly the addresses found (no entry for an absent DNS proxy).
        if (i == 0) {
            EXPECT_EQ(QMSProxyConfiguration::proxyBootstrapAddresses(), (Dictionary{{"a", "192.0.2.7"}, {"b", "192.0.2.8"}}));
        }
    }
    bool warned = false;
    for (const auto &e : QMSRecentLogEntries())
        if (e.string("message").find("DNS bootstrap event=proxy_unresolved") != std::string::npos &&
            e.string("message").find("startup_blocked=0") != std::string::npos)
            warned = true;
    EXPECT_TRUE(warned);
}

TEST_F(ProxyServiceDNSTest, TheWaitForTheGuardianEndsOnItsReport) {
    // A guardian that reports only once the test opens its gate, as a slow start on a busy
    // machine would: the set-up waits for the report well past a few seconds, then goes on.
    const std::string gate = tempHome().root() + "/guardian-gate";
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    QMSProxyService::setGuardianExecutableForTesting(
        tempHome().writeFile("slow-guardian.sh", "#!/bin/sh\nread line < '" + gate + "'\nprintf R\nexec sleep 60\n", 0755));
    start();
    std::optional<std::optional<Error>> result;
    service_->configureDNSForConfiguration(Dictionary{{"dnsMode", "none"}}, [&](std::optional<Error> e) { result = e; });
    advance(20);
    EXPECT_FALSE(result);
    EXPECT_FALSE(service_->networkCleanupGuardianReady_);

    // The guardian holds the gate open for reading once its script runs.
    int fd = -1;
    ASSERT_TRUE(pumpUntil([&] { return (fd = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }, 20));
    ASSERT_EQ(::write(fd, "go\n", 3), 3);
    ::close(fd);
    ASSERT_TRUE(pumpUntil([&] { return service_->networkCleanupGuardianReady_; }, 20));
    advance(0.1);
    ASSERT_TRUE(pumpUntil([&] { return result.has_value(); }));
    EXPECT_FALSE(*result) << (*result)->localizedDescription();
    EXPECT_EQ(saves(), 1u);
}

TEST_F(ProxyServiceDNSTest, AGuardianThatStaysSilentOrReportsOtherwiseEndsTheWait) {
    // Silent: the wait ends 30 s after the launch.
    QMSProxyService::setGuardianExecutableForTesting(guardianScript(""));
    start();
    std::optional<std::optional<Error>> result;
    service_->configureDNSForConfiguration(Dictionary{{"dnsMode", "none"}}, [&](std::optional<Error> e) { result = e; });
    EXPECT_TRUE(service_->networkCleanupGuardian_);
    advance(29.5);
    EXPECT_FALSE(result);
    advance(0.6);
    ASSERT_TRUE(result);
    ASSERT_TRUE(*result);
    EXPECT_EQ((*result)->domain, foundation::kPOSIXErrorDomain);
    EXPECT_EQ((*result)->code, ETIMEDOUT);
    EXPECT_EQ((*result)->localizedDescription(), "the cleanup guardian did not report ready within 30 s of its launch");

    // A stop while waiting cancels the wait.
    service_->lastGuardianLaunchUptime_ = foundation::uptime();
    result.reset();
    service_->configureDNSForConfiguration(Dictionary{{"dnsMode", "none"}}, [&](std::optional<Error> e) { result = e; });
    ++service_->lifecycleIntentRevision_;
    advance(0.1);
    ASSERT_TRUE(result);
    ASSERT_TRUE(*result);
    EXPECT_EQ((*result)->code, foundation::kUserCancelledError);
    service_->networkCleanupGuardian_->kill();
    service_->networkCleanupGuardian_->waitUntilExit(5);
    service_.reset();

    // A first output other than the readiness byte is a report that the guardian does not
    // watch: the wait ends as soon as it arrives.
    QMSProxyService::setGuardianExecutableForTesting(guardianScript("X"));
    start();
    result.reset();
    service_->configureDNSForConfiguration(Dictionary{{"dnsMode", "none"}}, [&](std::optional<Error> e) { result = e; });
    ASSERT_TRUE(pumpUntil([&] { return service_->networkCleanupGuardianReported_; }, 20));
    EXPECT_FALSE(result);
    advance(0.1);
    ASSERT_TRUE(result);
    ASSERT_TRUE(*result);
    EXPECT_EQ((*result)->code, ETIMEDOUT);
    EXPECT_EQ((*result)->localizedDescription(), "the cleanup guardian reported that it could not watch the application");
    EXPECT_EQ(saves(), 0u);
}

TEST_F(ProxyServiceDNSTest, GuardianReadinessIsExactlyOneR) {
    for (const auto &[output, ready] : std::vector<std::pair<std::string, bool>>{{"R", true}, {"RR", false}, {"X", false}}) {
        SCOPED_TRACE(output);
        QMSProxyService::setGuardianExecutableForTesting(guardianScript(output));
        start();
        ASSERT_FALSE(service_->ensureOwnerServer());
        // A guardian launched less than 5 s ago that still runs is reused, not relaunched.
        auto first = service_->networkCleanupGuardian_;
        ASSERT_FALSE(service_->ensureOwnerServer());
        EXPECT_EQ(service_->networkCleanupGuardian_, first);
        if (ready) EXPECT_TRUE(pumpUntil([&] { return service_->networkCleanupGuardianReady_; }, 10));
        else {
            pumpUntil([] { return false; }, 0.5);
            EXPECT_FALSE(service_->networkCleanupGuardianReady_);
        }
        first->kill();
        first->waitUntilExit(5);
        // A dead guardian is relaunched only 5 s after the last launch.
        auto again = service_->ensureOwnerServer();
        ASSERT_TRUE(again);
        EXPECT_EQ(again->code, EAGAIN);
        service_.reset();
    }
}

TEST_F(ProxyServiceDNSTest, NoGroupContainerIsNoSuchFile) {
    // A file where the container should be: it cannot be created.
    std::string container = foundation::paths::groupContainer(QMSProxyAppGroupIdentifier);
    std::filesystem::remove_all(container);
    std::ofstream(container) << "not a folder";
    start();
    auto error = service_->ensureOwnerServer();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, foundation::kPOSIXErrorDomain);
    EXPECT_EQ(error->code, ENOENT);
}

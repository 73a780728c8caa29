// The network-extension layer's proxy preferences as the cleanup guardian uses them.

#include "ProxyServiceFixture.h"

#include "proxyconfig/QMSProxyCleanupGuardian.h"
#include "proxyservice/QMSNetextNetworkPreferences.h"

using foundation::Dictionary;
using foundation::Error;
using netext::VPNStatus;
using namespace proxytest;

// The steps follow one another on the same in-process system: load the DNS manager, test whose it
// is, disable and save it, then load the tunnels, stop the owned one, and last make a load fail.
TEST_F(ProxyServiceTest, NetextPreferencesLoadDisableAndStopOwnedManagers) {
    auto owned = ownedProtocol();
    // Ownership hangs on this endpoint: the same protocol is owned for "o-1234-abcd" and not for
    // "o-9999-abcd".
    owned.providerConfiguration = Dictionary{{"ownerEndpoint", "o-1234-abcd"}};
    system_->setDNSProxyRecord(owned, true);
    std::string tunnel = system_->addTransparentProxyManager(owned, true, VPNStatus::Connected);
    system_->addTransparentProxyManager(otherProtocol(), true, VPNStatus::Connected);
    QMSNetextNetworkPreferences preferences;

    QMSNetworkPreferenceManagerRef dns;
    preferences.loadDNSProxyManager([&](QMSNetworkPreferenceManagerRef m, std::optional<Error> e) {
        EXPECT_FALSE(e);
        dns = m;
    });
    // The callback fills dns by reference, so the test must pump until it has run; the ASSERT ends
    // the test before a null manager is used below.
    ASSERT_TRUE(pumpUntil([&] { return dns != nullptr; }));
    EXPECT_EQ(dns->protocol().kind, QMSProviderProtocol::Kind::DNSProxy);
    EXPECT_TRUE(QMSGuardianOwnsProtocol(dns->protocol(), "o-1234-abcd"));
    EXPECT_FALSE(QMSGuardianOwnsProtocol(dns->protocol(), "o-9999-abcd"));
    dns->setEnabled(false);
    bool saved = false;
    dns->saveToPreferences([&](std::optional<Error> e) {
        EXPECT_FALSE(e);
        saved = true;
    });
    ASSERT_TRUE(pumpUntil([&] { return saved; }));
    EXPECT_FALSE(system_->dnsProxyRecord()->boolean("enabled"));

    std::vector<QMSNetworkPreferenceManagerRef> tunnels;
    bool loaded = false;
    preferences.loadAllTransparentProxyManagers([&](auto list, std::optional<Error> e) {
        EXPECT_FALSE(e);
        tunnels = list;
        loaded = true;
    });
    ASSERT_TRUE(pumpUntil([&] { return loaded; }));
    // Loading returns the foreign manager too, so a caller has to ask QMSGuardianOwnsProtocol
    // about each manager before it stops one.
    ASSERT_EQ(tunnels.size(), 2u);
    EXPECT_EQ(tunnels[0]->protocol().kind, QMSProviderProtocol::Kind::Tunnel);
    EXPECT_TRUE(QMSGuardianOwnsProtocol(tunnels[0]->protocol(), "o-1234-abcd"));
    EXPECT_FALSE(QMSGuardianOwnsProtocol(tunnels[1]->protocol(), "o-1234-abcd"));
    tunnels[0]->stopTunnel();
    // Nothing is pumped between the stop and this check, so the in-process system must show the
    // new status at once.
    EXPECT_EQ(system_->status(tunnel), VPNStatus::Disconnected);

    // A load error reaches the guardian as an error without a manager.
    system_->failNext("loadDNS", netext::vpnError(netext::kVPNErrorConfigurationReadWriteFailed));
    // The outer optional tells that the callback ran, the inner one holds its error.
    std::optional<std::optional<Error>> failed;
    preferences.loadDNSProxyManager([&](QMSNetworkPreferenceManagerRef m, std::optional<Error> e) {
        EXPECT_FALSE(m);
        failed = e;
    });
    ASSERT_TRUE(pumpUntil([&] { return failed.has_value(); }));
    EXPECT_TRUE(*failed);
}

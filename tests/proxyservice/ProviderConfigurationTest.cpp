// The provider configuration and start options the application builds, read back the way the
// extension reads them.

#include <gtest/gtest.h>

#include "extension/QMSProxyStartOptions.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/security/Keychain.h"
#include "proxyconfig/QMSProxyConfiguration.h"
#include "proxyservice/QMSProxyProviderConfiguration.h"
#include "support/TempHome.h"

using foundation::Array;
using foundation::Dictionary;

namespace {

class ProviderConfigurationTest : public testsupport::TempHomeTest {
protected:
    // The temporary home comes first, then the defaults are reset and an in-memory keychain put in
    // place, so passwords set in one test reach neither the next test nor the real keychain.
    // TearDown takes the keychain backend away before the home goes.
    void SetUp() override {
        TempHomeTest::SetUp();
        foundation::UserDefaults::resetForTesting();
        security::Keychain::setBackend(std::make_shared<security::MemoryKeychainStore>());
    }
    void TearDown() override {
        security::Keychain::setBackend(nullptr);
        TempHomeTest::TearDown();
    }
};

// Without auth the authEnabled and username keys are left out altogether, not set to false or
// empty.
Dictionary proxy(const std::string &id, bool auth) {
    Dictionary d{{"id", id}, {"name", id}, {"type", "SOCKS5"}, {"host", "127.0.0.1"}, {"port", 1080}};
    if (auth) {
        d.set("authEnabled", 1);
        d.set("username", "u");
    }
    return d;
}

}  // namespace

TEST_F(ProviderConfigurationTest, PasswordsOnlyForAuthenticatedProxiesWithAStoredPassword) {
    ASSERT_TRUE(QMSProxyConfiguration::setPassword("pw-a", "a"));
    ASSERT_TRUE(QMSProxyConfiguration::setPassword("pw-c", "c"));
    // Each record but "a" fails for one reason: "b" has no stored password, "c" has one but no
    // authentication, the next has an empty id, then comes a numeric id, and the last is no
    // dictionary. None of them may disturb the entry for "a".
    Dictionary settings{{"proxies", Array{proxy("a", true), proxy("b", true), proxy("c", false), proxy("", true),
                                          Dictionary{{"id", 7}, {"authEnabled", 1}}, "not a record"}}};
    EXPECT_EQ(QMSProxyPasswordsForConfiguration(settings), (Dictionary{{"a", "pw-a"}}));
    EXPECT_TRUE(QMSProxyPasswordsForConfiguration(Dictionary{{"proxies", Array{proxy("c", false)}}}).empty());
    EXPECT_TRUE(QMSProxyPasswordsForConfiguration(Dictionary{}).empty());
}

TEST_F(ProviderConfigurationTest, BuiltRecordsReadBackInTheExtension) {
    ASSERT_TRUE(QMSProxyConfiguration::setPassword("secret", "a"));
    QMSProxyConfiguration::setDNSBootstrapAddress("10.0.0.53");
    QMSProxyConfiguration::setProxyBootstrapAddresses(Dictionary{{"a", "192.0.2.1"}});
    Dictionary settings = QMSProxyConfiguration::emptyConfiguration();
    settings.set("proxies", Array{proxy("a", true)});
    Dictionary owner{{"ownerEndpoint", "net.quillmoor.tallowgate.owner"}, {"ownerDirectory", "/tmp/group"}};

    Dictionary providerConfiguration = QMSMakeProxyProviderConfiguration(owner, settings);
    EXPECT_EQ(providerConfiguration.string("ownerEndpoint"), "net.quillmoor.tallowgate.owner");
    EXPECT_EQ(providerConfiguration.string("ownerDirectory"), "/tmp/group");
    // The two owner keys plus one for the settings; a further key added by the builder would fail
    // here.
    EXPECT_EQ(providerConfiguration.size(), 3u);
    EXPECT_EQ(QMSProviderConfigurationSettings(providerConfiguration), settings);

    Dictionary options = QMSMakeProxyStartOptions(settings);
    // The preference flag, the passwords, the DNS bootstrap address and the proxy bootstrap
    // addresses, each read back below through its own reader.
    EXPECT_EQ(options.size(), 4u);
    EXPECT_TRUE(QMSStartOptionPreferProtocolConfiguration(options));
    EXPECT_EQ(QMSStartOptionProxyPasswords(options), (Dictionary{{"a", "secret"}}));
    // This reader returns a Value and not a string, so a missing address can be told as null, as
    // the test of wrong types checks.
    EXPECT_EQ(QMSStartOptionDNSBootstrapAddress(options), foundation::Value("10.0.0.53"));
    EXPECT_EQ(QMSStartOptionProxyBootstrapAddresses(options), (Dictionary{{"a", "192.0.2.1"}}));
}

TEST_F(ProviderConfigurationTest, AbsentStoreValuesGiveEmptyOptions) {
    Dictionary options = QMSMakeProxyStartOptions(Dictionary{});
    // The fallback text separates the two cases: a missing key would give "<absent>", while a key
    // stored with an empty string gives "". The builder must write the key even when no address is
    // stored, and likewise write empty dictionaries below.
    EXPECT_EQ(options.string("dnsBootstrapAddress", "<absent>"), "");
    ASSERT_TRUE(options.dictionary("proxyBootstrapAddresses"));
    EXPECT_TRUE(options.dictionary("proxyBootstrapAddresses")->empty());
    ASSERT_TRUE(options.dictionary("proxyPasswords"));
    EXPECT_TRUE(options.dictionary("proxyPasswords")->empty());
}

TEST(StartOptionsReadingTest, WrongTypesReadAsAbsent) {
    Dictionary options{{"preferProtocolConfiguration", "YES"},
                       {"proxyPasswords", Array{"a"}},
                       {"proxyBootstrapAddresses", "192.0.2.1"}};
    // The string "YES" does not count as true, whereas the number 1 in the last check does.
    EXPECT_FALSE(QMSStartOptionPreferProtocolConfiguration(options));
    EXPECT_TRUE(QMSStartOptionProxyPasswords(options).empty());
    EXPECT_TRUE(QMSStartOptionProxyBootstrapAddresses(options).empty());
    EXPECT_TRUE(QMSStartOptionDNSBootstrapAddress(options).isNull());
    // The settings must be a dictionary under "configuration"; a string there reads as no settings
    // at all.
    EXPECT_FALSE(QMSProviderConfigurationSettings(Dictionary{{"configuration", "x"}}));
    EXPECT_TRUE(QMSStartOptionPreferProtocolConfiguration(Dictionary{{"preferProtocolConfiguration", 1}}));
}

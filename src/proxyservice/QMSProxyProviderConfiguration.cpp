/*
 * Builds the dictionaries that hand settings, proxy passwords and bootstrap addresses to the proxy
 * at a start. Passwords are chosen by the settings passed in, whereas bootstrap addresses come
 * from the configuration store.
 */
#include "proxyservice/QMSProxyProviderConfiguration.h"

#include "proxyconfig/QMSProxyConfiguration.h"
#include "proxyconfig/QMSProxySettings.h"

foundation::Dictionary QMSMakeProxyProviderConfiguration(const foundation::Dictionary &ownerConfiguration,
                                                         const foundation::Dictionary &settings) {
    // Changes a copy, so the caller's dictionary stays as it was; a "configuration" entry already
    // in it is replaced.
    foundation::Dictionary configuration = ownerConfiguration;
    configuration.set(proxyprovider::kConfiguration, settings);
    return configuration;
}

foundation::Dictionary QMSMakeProxyStartOptions(const foundation::Dictionary &settings) {
    return foundation::Dictionary{
        {proxyprovider::kPreferProtocolConfiguration, true},
        {proxyprovider::kProxyPasswords, QMSProxyPasswordsForConfiguration(settings)},
        {proxyprovider::kDNSBootstrapAddress, QMSProxyConfiguration::dnsBootstrapAddress().value_or("")},
        {proxyprovider::kProxyBootstrapAddresses, QMSProxyConfiguration::proxyBootstrapAddresses()},
    };
}

foundation::Dictionary QMSProxyPasswordsForConfiguration(const foundation::Dictionary &settings) {
    foundation::Dictionary passwords;
    const foundation::Array *proxies = settings.array(proxykeys::kProxies);
    // Settings without a proxy list give an empty dictionary, not an error.
    if (!proxies) return passwords;
    for (const auto &entry : *proxies) {
        const foundation::Dictionary *record = entry.asDictionary();
        if (!record || !ProxyServer(*record).isAuthEnabled()) continue;
        const std::string &id = QMSString(*record, proxykeys::kID);
        if (id.empty()) continue;
        // The password is not read from the proxy's record but looked up by ID, so a record with
        // an empty ID is skipped first.
        std::optional<std::string> password = QMSProxyConfiguration::passwordForProxyID(id);
        if (password && !password->empty()) passwords.set(id, *password);
    }
    return passwords;
}

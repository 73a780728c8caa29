/*
 * Reads typed values out of the provider configuration and start option dictionaries, returning
 * copies so that results do not depend on the dictionaries passed in.
 */
#include "extension/QMSProxyStartOptions.h"

#include "proxyconfig/QMSProxySettings.h"

std::optional<foundation::Dictionary> QMSProviderConfigurationSettings(const foundation::Dictionary &providerConfiguration) {
    const foundation::Dictionary *settings = providerConfiguration.dictionary(proxystartkeys::kConfiguration);
    // An absent configuration stays distinct from an empty one here, while the password and
    // bootstrap address readers turn absence into an empty dictionary.
    if (!settings) return std::nullopt;
    return *settings;
}

bool QMSStartOptionPreferProtocolConfiguration(const foundation::Dictionary &options) {
    return QMSBool(options, proxystartkeys::kPreferProtocolConfiguration);
}

foundation::Dictionary QMSStartOptionProxyPasswords(const foundation::Dictionary &options) {
    const foundation::Dictionary *d = options.dictionary(proxystartkeys::kProxyPasswords);
    return d ? *d : foundation::Dictionary();
}

foundation::Value QMSStartOptionDNSBootstrapAddress(const foundation::Dictionary &options) {
    // Uses the untyped find, so a value of another type reaches the caller instead of reading as
    // absent.
    const foundation::Value *v = options.find(proxystartkeys::kDNSBootstrapAddress);
    return v ? *v : foundation::Value();
}

foundation::Dictionary QMSStartOptionProxyBootstrapAddresses(const foundation::Dictionary &options) {
    const foundation::Dictionary *d = options.dictionary(proxystartkeys::kProxyBootstrapAddresses);
    return d ? *d : foundation::Dictionary();
}

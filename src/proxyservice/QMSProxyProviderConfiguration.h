#pragma once
// The application's side of the two records with which it hands the transparent proxy its
// configuration at a start: the provider configuration of the owned transparent proxy manager
// (ProxyProviderConfiguration) and the options of the tunnel start (ProxyStartOptions), plus
// the proxy passwords that the start options and the configure message carry. Both records are
// property-list dictionaries that the extension copies.

#include "platform/foundation/Value.h"

namespace proxyprovider {
// ProxyProviderConfiguration: the owner configuration's ownerEndpoint and ownerDirectory, plus:
inline constexpr const char *kConfiguration = "configuration";
// ProxyStartOptions.
inline constexpr const char *kPreferProtocolConfiguration = "preferProtocolConfiguration";
inline constexpr const char *kProxyPasswords = "proxyPasswords";
inline constexpr const char *kDNSBootstrapAddress = "dnsBootstrapAddress";
inline constexpr const char *kProxyBootstrapAddresses = "proxyBootstrapAddresses";
}  // namespace proxyprovider

// A copy of the owner server's ownerConfiguration with the whole settings document added
// under "configuration".
foundation::Dictionary QMSMakeProxyProviderConfiguration(const foundation::Dictionary &ownerConfiguration,
                                                         const foundation::Dictionary &settings);

// The start options for settings: preferProtocolConfiguration YES, the proxy passwords of
// settings, the store's DNS bootstrap address ("" when absent) and proxy bootstrap addresses
// (empty when absent).
foundation::Dictionary QMSMakeProxyStartOptions(const foundation::Dictionary &settings);

// Proxy id to password for every proxy of settings with authEnabled whose id and keychain
// password are non-empty strings; the others are left out (the result may be empty).
foundation::Dictionary QMSProxyPasswordsForConfiguration(const foundation::Dictionary &settings);

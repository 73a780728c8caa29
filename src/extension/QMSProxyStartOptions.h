#pragma once
// The extension's reading of what the application hands it at a tunnel start: the provider
// configuration of the transparent proxy manager (ProxyProviderConfiguration) and the start
// options (ProxyStartOptions). Both are property-list dictionaries; a value of the wrong type
// reads as absent.

#include <optional>

#include "platform/foundation/Value.h"

namespace proxystartkeys {
// ProxyProviderConfiguration (besides ownerEndpoint and ownerDirectory of the owner configuration).
inline constexpr const char *kConfiguration = "configuration";
// ProxyStartOptions.
inline constexpr const char *kPreferProtocolConfiguration = "preferProtocolConfiguration";
inline constexpr const char *kProxyPasswords = "proxyPasswords";
inline constexpr const char *kDNSBootstrapAddress = "dnsBootstrapAddress";
inline constexpr const char *kProxyBootstrapAddresses = "proxyBootstrapAddresses";
}  // namespace proxystartkeys

// The ProxySettings document in the provider configuration, when it is a dictionary.
std::optional<foundation::Dictionary> QMSProviderConfigurationSettings(const foundation::Dictionary &providerConfiguration);
// Whether the settings of the provider configuration come before the application-group suite's.
bool QMSStartOptionPreferProtocolConfiguration(const foundation::Dictionary &options);
// Proxy id to password; empty when absent or not a dictionary.
foundation::Dictionary QMSStartOptionProxyPasswords(const foundation::Dictionary &options);
// The DNS bootstrap address exactly as given (null when absent); passed on unchecked.
foundation::Value QMSStartOptionDNSBootstrapAddress(const foundation::Dictionary &options);
// Proxy id to resolved proxy address; empty when absent or not a dictionary.
foundation::Dictionary QMSStartOptionProxyBootstrapAddresses(const foundation::Dictionary &options);

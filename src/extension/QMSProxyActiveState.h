#pragma once
// The process-wide tables that the transparent proxy provider publishes for the DNS side of the
// extension: the authenticated owner configuration, the proxy passwords in force and the DNS
// settings in force. Every read and write holds the process-wide lock
// (QMSProxyConfiguration::classLock()); every function here may be called from any thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/foundation/Value.h"

// The ProviderConfiguration of the running transparent provider once its owner is authenticated
// (nothing before, and after owner loss, a failed apply or stop).
std::optional<foundation::Dictionary> QMSAuthenticatedOwnerConfiguration();
void QMSSetAuthenticatedOwnerConfiguration(std::optional<foundation::Dictionary> configuration);

// Stores a copy of passwords (proxy id to password); when it differs from the stored table (a
// table never stored counts as different), the DNS optimization state is cleared first.
void QMSSetActiveProxyPasswords(const foundation::Dictionary &passwords);
// The stored passwords; nothing before the first QMSSetActiveProxyPasswords.
std::optional<foundation::Dictionary> QMSActiveProxyPasswords();

// Stores copies of the ProxySettings in force, the DNS proxy server's resolved address and the
// proxy id to resolved address table (each may be nothing). When any of the three differs from
// the stored one (nothing never equals anything), the DNS optimization state is cleared first.
void QMSSetActiveDNSSettings(std::optional<foundation::Dictionary> configuration, std::optional<std::string> bootstrapAddress,
                             std::optional<foundation::Dictionary> proxyBootstrapAddresses);
// Changes with every QMSSetActiveDNSSettings (read without the lock): a value kept from the
// three tables stays good while this is unchanged.
std::uint64_t QMSActiveDNSSettingsGeneration();
std::optional<foundation::Dictionary> QMSActiveDNSConfiguration();
std::optional<std::string> QMSActiveDNSBootstrapAddress();
std::optional<foundation::Dictionary> QMSActiveProxyBootstrapAddresses();

// Clears the DNS optimization state (caches, in-flight queries, idle sockets): runs the handler
// installed by the DNS side, if any, under the process-wide lock, and counts the call.
void QMSClearDNSOptimizationState();
// Installs the work QMSClearDNSOptimizationState does (nullptr: none).
void QMSSetDNSOptimizationStateClearHandler(std::function<void()> handler);
// How many times the DNS optimization state was cleared in this process.
std::uint64_t QMSDNSOptimizationClearCount();

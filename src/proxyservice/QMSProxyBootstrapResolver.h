#pragma once
// Resolution of proxy hosts to numeric addresses before the DNS proxy is enabled (the DNS proxy
// cannot ask itself for the address of the proxy it sends queries through).

#include <functional>
#include <optional>
#include <string>

#include "platform/foundation/Value.h"

// Resolves the host of every entry of proxies that has an id and a host: a numeric IPv4 or IPv6
// host is its own address, any other host is looked up on the bootstrap resolution queue (four
// at a time). completion runs once on the main queue with id -> address of those found, when all
// look-ups are done or 8 s after the start, whichever comes first; later results are dropped and
// look-ups still queued then never run (blocked look-ups must not hold up the next resolution).
void QMSResolveProxyBootstrapAddresses(const foundation::Array &proxies, std::function<void(foundation::Dictionary)> completion);

// Replaces the host look-up (host -> first numeric address, or nothing); nullptr restores the
// system resolver (tests).
void QMSSetProxyBootstrapResolverForTesting(std::function<std::optional<std::string>(const std::string &host)> resolver);

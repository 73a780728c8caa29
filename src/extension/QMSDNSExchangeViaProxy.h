#pragma once
// One DNS query through one proxy to one upstream DNS server over TCP: a SOCKS5 CONNECT, or an
// HTTPS CONNECT inside TLS to the proxy, to the upstream's DNS port, then the 2-byte length
// framed exchange. Idle SOCKS5 connections are kept per (generation, proxy, proxy address,
// upstream) and reused; proxies that stand for SSH SOCKS forwards of the application are started
// on demand; at most 64 exchanges run at once. No caching here.
//
// The process-wide state (optimisation generation, idle-socket table) is guarded by the
// process-wide lock (QMSProxyConfiguration::classLock()), which is never held during network
// I/O. Every function may be called from any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/Value.h"

// Concurrent exchanges, and how long one waits for its turn.
inline constexpr int kQMSDNSProxyQuerySlots = 64;
inline constexpr double kQMSDNSProxyQuerySlotWait = 10.0;
// Parked SOCKS5 sockets in all, and under one key.
inline constexpr size_t kQMSDNSIdleSocketLimit = 24;
inline constexpr size_t kQMSDNSIdleSocketsPerKey = 8;
// How long a linked proxy may take to come up on demand.
inline constexpr double kQMSDNSLinkedProxyStartWait = 20.0;

// Proxy liveness values of an exchange.
inline constexpr const char *kQMSDNSProxyAliveTrue = "true";
inline constexpr const char *kQMSDNSProxyAliveFalse = "false";
inline constexpr const char *kQMSDNSProxyAliveUnknown = "unknown";

// Sends query (1 to 65535 bytes) through proxy (a ProxyServer record; nullptr when missing) with
// password to upstream's DNS port, reaching the proxy at proxyAddress. proxyAddress and
// upstream must be numeric addresses. generation is the optimisation generation the caller's
// cache key was built with; a socket of an older generation is never parked. Answers the
// matching reply or nothing; *failureStage is "" on success, else why it failed
// ("invalid_dns_query", "invalid_proxy_dns_endpoint", "dns_capacity_timeout",
// "proxy_connect_failed", "linked_proxy_auto_connect_disabled", "linked_proxy_start_timeout",
// "dns_exchange_failed" or the proxy client's failure reason); *proxyAlive is "true", "false" or
// "unknown". Either out pointer may be null.
std::optional<foundation::Data> QMSDNSQueryViaProxyUncached(const foundation::Data &query, const foundation::Dictionary *proxy,
                                                            const std::optional<std::string> &password,
                                                            const std::string &proxyAddress, const std::string &upstream,
                                                            std::uint64_t generation, std::string *failureStage,
                                                            std::string *proxyAlive);

// The idle-socket key: [generation, id, host, port, proxyAddress, upstream, username,
// authEnabled], a missing text as "", a missing port as 0, a missing authEnabled as NO.
foundation::Array QMSDNSIdleSocketKey(const foundation::Dictionary &proxy, const std::string &proxyAddress,
                                      const std::string &upstream, std::uint64_t generation);

// Parks the connected SOCKS5 socket fd under key for reuse, or closes it when no key is given,
// the key's generation is no longer current, 24 sockets are parked in all or 8 under this key.
void QMSDNSReturnIdleSocket(int fd, const std::optional<foundation::Array> &key);

// The current optimisation generation (starts at 0).
std::uint64_t QMSDNSOptimizationGeneration();
// Increments the optimisation generation and closes every parked socket. Part of clearing the
// DNS optimisation state; answers the new generation.
std::uint64_t QMSDNSAdvanceOptimizationGeneration();
// Closes every parked socket and empties the idle-socket table.
void QMSDNSCloseIdleSockets();

// How many sockets are parked in all.
size_t QMSDNSIdleSocketCount();
// How many sockets are parked under key.
size_t QMSDNSIdleSocketCountForKey(const foundation::Array &key);

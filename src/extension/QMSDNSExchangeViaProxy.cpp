/*
 * Carries one DNS query to an upstream server through a SOCKS5 or HTTPS proxy and reports why it
 * failed and whether the proxy seemed alive. The main function validates its input, takes a query
 * slot, tries a parked SOCKS5 connection, and otherwise connects, does the handshake and runs the
 * framed exchange. After a successful SOCKS5 exchange the socket goes back to the idle table,
 * while HTTPS tunnels are closed each time. The table and the generation share one lock; advancing
 * the generation empties the table and makes keys built earlier unfit for parking.
 */
#include "extension/QMSDNSExchangeViaProxy.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <semaphore>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "extension/QMSDNSExchange.h"
#include "extension/QMSDNSMessage.h"
#include "extension/QMSHTTPSProxyClient.h"
#include "extension/QMSOnDemandProxy.h"
#include "extension/QMSProxySockets.h"
#include "extension/QMSProxyTLSTunnel.h"
#include "extension/QMSSOCKSClient.h"
#include "platform/foundation/Clock.h"
#include "proxyconfig/QMSProxyConfiguration.h"
#include "proxyconfig/QMSProxySettings.h"

namespace {

namespace stage {
constexpr const char *kInvalidQuery = "invalid_dns_query";
constexpr const char *kInvalidEndpoint = "invalid_proxy_dns_endpoint";
constexpr const char *kCapacityTimeout = "dns_capacity_timeout";
constexpr const char *kConnectFailed = "proxy_connect_failed";
constexpr const char *kAutoConnectDisabled = "linked_proxy_auto_connect_disabled";
constexpr const char *kStartTimeout = "linked_proxy_start_timeout";
constexpr const char *kExchangeFailed = "dns_exchange_failed";
}  // namespace stage

// Connect limits: a linked proxy is local and answers at once when its forward runs.
constexpr int kLinkedConnectTimeout = 1;
constexpr int kSOCKSConnectTimeout = 3;
constexpr int kHTTPSConnectTimeout = 8;
// Socket time-outs while the SOCKS5 handshake runs, its overall limit, and each read or write of
// the DNS exchange.
constexpr double kHandshakeSocketTimeout = 32;
constexpr double kSOCKSHandshakeLimit = 12;
constexpr double kExchangeSocketTimeout = 5;

// Created on first use and shared by all threads, so the limit holds for the whole process and not
// per proxy.
std::counting_semaphore<kQMSDNSProxyQuerySlots> &querySlots() {
    static std::counting_semaphore<kQMSDNSProxyQuerySlots> slots(kQMSDNSProxyQuerySlots);
    return slots;
}

// A query slot held by one exchange; given back exactly once (at the latest when it goes).
class QuerySlot {
public:
    QuerySlot() = default;
    ~QuerySlot() { release(); }
    QuerySlot(const QuerySlot &) = delete;
    QuerySlot &operator=(const QuerySlot &) = delete;

    // Calling it while a slot is held changes nothing, so one object never takes two. After
    // release() it may be called again, which the on-demand start below relies on.
    bool acquire() {
        if (held_) return true;
        held_ = querySlots().try_acquire_for(std::chrono::duration<double>(kQMSDNSProxyQuerySlotWait));
        return held_;
    }
    void release() {
        if (!held_) return;
        // Cleared first, so the destructor does nothing after an early release.
        held_ = false;
        querySlots().release();
    }

private:
    bool held_ = false;
};

// The optimisation generation and the parked sockets; guarded by the process-wide lock. The
// table stays small (at most 24 sockets), so keys are found by a linear search.
struct IdleState {
    std::uint64_t generation = 0;
    // Two rules hold whenever the lock is free: no list in the table is empty, and total is the
    // sum of the list sizes. Each descriptor here is owned by the table until it is popped or
    // closed.
    std::vector<std::pair<foundation::Array, std::vector<int>>> table;
    size_t total = 0;
};

IdleState &idleState() {
    static IdleState s;
    return s;
}

// The lock has to be recursive: QMSDNSAdvanceOptimizationGeneration holds it while calling
// QMSDNSCloseIdleSockets, which takes it again.
std::recursive_mutex &processLock() { return QMSProxyConfiguration::classLock(); }

// Call with the lock held. The pointer leads into the table and is good only until the table
// changes or the lock is released.
std::vector<int> *listForKey(IdleState &s, const foundation::Array &key) {
    for (auto &[k, list] : s.table)
        if (k == key) return &list;
    return nullptr;
}

// The last parked socket of key, removed from the table (the list goes when it empties); -1
// when none is parked.
int popIdleSocket(const foundation::Array &key) {
    std::lock_guard lock(processLock());
    IdleState &s = idleState();
    for (auto it = s.table.begin(); it != s.table.end(); ++it) {
        if (it->first != key) continue;
        // back() needs a non-empty list, which the erase below guarantees for the next caller.
        // From here on the caller owns fd.
        int fd = it->second.back();
        it->second.pop_back();
        --s.total;
        if (it->second.empty()) s.table.erase(it);
        return fd;
    }
    return -1;
}

// A parked socket is alive when a non-blocking peek would block: pending data (a stray reply),
// end of stream or an error all mean it cannot carry a new exchange.
bool idleSocketIsAlive(int fd) {
    std::uint8_t byte;
    ssize_t n;
    do {
        // Peeking leaves a waiting byte in the stream, and MSG_DONTWAIT keeps the test from
        // blocking. A result of 0 means the peer has closed.
        n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// A live parked socket of key, closing the dead ones found on the way; -1 when none is left.
int takeLiveIdleSocket(const foundation::Array &key) {
    for (;;) {
        // The lock is held only inside the pop, so testing and closing sockets does not hold up
        // other threads.
        int fd = popIdleSocket(key);
        if (fd < 0) return -1;
        if (idleSocketIsAlive(fd)) return fd;
        ::close(fd);
    }
}

// Connects to an HTTPS proxy within timeout seconds; -1 with the client's reason otherwise.
int connectHTTPS(const ProxyServer &proxy, const std::string &proxyAddress, const std::string &upstream,
                 const std::string &password, int timeout, std::shared_ptr<QMSProxyTLSTunnel> *tunnel, std::string *reason) {
    return QMSHTTPSConnect(proxyAddress, proxy.host(), proxy.port(), upstream, QMSDNSServerPort(), proxy.dictionary(),
                           password, timeout, tunnel, reason);
}

}  // namespace

std::optional<foundation::Data> QMSDNSQueryViaProxyUncached(const foundation::Data &query, const foundation::Dictionary *proxyRecord,
                                                            const std::optional<std::string> &password,
                                                            const std::string &proxyAddress, const std::string &upstream,
                                                            std::uint64_t generation, std::string *failureStage,
                                                            std::string *proxyAlive) {
    std::string why = stage::kInvalidQuery;
    std::string alive = kQMSDNSProxyAliveUnknown;
    // Captures by reference, so it reports the values at the moment of return. The code below
    // therefore sets why before each step it may fail in.
    auto finish = [&](std::optional<foundation::Data> reply) {
        if (failureStage) *failureStage = why;
        if (proxyAlive) *proxyAlive = alive;
        return reply;
    };

    if (query.empty() || query.size() > kQMSDNSMaxMessageLength) return finish(std::nullopt);
    why = stage::kInvalidEndpoint;
    if (!proxyRecord || !QMSIsNumericHost(proxyAddress) || !QMSIsNumericHost(upstream)) return finish(std::nullopt);

    // Taken after the input checks, so a malformed request fails at once instead of waiting for a
    // turn. The destructor gives the slot back on every return path.
    QuerySlot slot;
    if (!slot.acquire()) {
        why = stage::kCapacityTimeout;
        return finish(std::nullopt);
    }

    const ProxyServer proxy(*proxyRecord);
    const bool https = proxy.isHTTPS();
    const bool linked = proxy.isSSHLinked();
    const std::string pass = password.value_or("");
    const int upstreamPort = QMSDNSServerPort();

    std::optional<foundation::Array> key;
    // HTTPS connections are not parked, so key stays empty for them and no lookup is made.
    if (!https) {
        key = QMSDNSIdleSocketKey(*proxyRecord, proxyAddress, upstream, generation);
        int fd = takeLiveIdleSocket(*key);
        if (fd >= 0) {
            QMSSetSocketTimeouts(fd, kExchangeSocketTimeout);
            why = stage::kExchangeFailed;
            // A parked connection has already been through its SOCKS5 handshake, so the query can
            // go out directly.
            if (auto reply = QMSDNSExchange(fd, query)) {
                alive = kQMSDNSProxyAliveTrue;
                why.clear();
                // Ownership of fd passes on here: it is either parked or closed, and must not be
                // touched afterwards.
                QMSDNSReturnIdleSocket(fd, key);
                slot.release();
                return finish(std::move(reply));
            }
            // The proxy or upstream dropped the parked connection: start afresh below.
            ::close(fd);
        }
    }

    why = stage::kConnectFailed;
    int fd = -1;
    std::shared_ptr<QMSProxyTLSTunnel> tunnel;
    std::string clientWhy;
    if (https)
        fd = connectHTTPS(proxy, proxyAddress, upstream, pass, kHTTPSConnectTimeout, &tunnel, &clientWhy);
    else
        fd = QMSConnectHostWithTimeout(proxyAddress, proxy.port(), linked ? kLinkedConnectTimeout : kSOCKSConnectTimeout);

    // A failed connect to a linked proxy is taken to mean that its forward is not running. With
    // auto-connect off, only the reason changes and the fd < 0 branch below returns.
    if (fd < 0 && linked) {
        if (!proxy.isAutoConnect()) {
            why = stage::kAutoConnectDisabled;
        } else {
            // No slot is held while the application starts the forward.
            slot.release();
            // One deadline covers the start, the second wait for a slot and the new connect. If
            // the start takes 12 s and the slot 5 s, 3 s are left for connecting.
            const double deadline = foundation::uptime() + kQMSDNSLinkedProxyStartWait;
            if (!QMSWaitForOnDemandProxy(proxy.id(), proxyAddress, proxy.port(), [] { return false; }, deadline)) {
                why = stage::kStartTimeout;
                return finish(std::nullopt);
            }
            if (!slot.acquire()) {
                why = stage::kCapacityTimeout;
                return finish(std::nullopt);
            }
            if (https) {
                // A linked proxy of HTTPS type still needs its TLS and CONNECT: a bare TCP
                // connection would send the query to the proxy port in the clear.
                double remaining = QMSRemainingTime(deadline);
                // Rounded up to whole seconds and capped: 2.3 s left gives 3, 15 s gives 8. With
                // no time left the result is not positive and no connect is tried.
                int timeout = int(std::min(std::ceil(remaining), double(kHTTPSConnectTimeout)));
                if (timeout > 0) fd = connectHTTPS(proxy, proxyAddress, upstream, pass, timeout, &tunnel, &clientWhy);
            } else {
                fd = QMSConnectHostBeforeDeadline(proxyAddress, proxy.port(), kSOCKSConnectTimeout, deadline);
            }
            if (fd < 0) why = stage::kStartTimeout;
        }
    }

    if (fd < 0) {
        // A failed HTTPS connect leaves liveness unknown. The client's own reason is used only for
        // an unlinked HTTPS proxy; a linked one keeps the reason set above.
        if (!https) alive = kQMSDNSProxyAliveFalse;
        else if (!linked && !clientWhy.empty()) why = clientWhy;
        return finish(std::nullopt);
    }

    // Set once connected, so a later handshake or exchange failure still reports the proxy as
    // alive.
    alive = kQMSDNSProxyAliveTrue;
    QMSSetSocketTimeouts(fd, kHandshakeSocketTimeout);
    if (!https) {
        std::string socksWhy;
        if (!QMSSOCKSRequest(fd, upstream, upstreamPort, *proxyRecord, pass, kQMSSOCKSCommandConnect,
                             foundation::uptime() + kSOCKSHandshakeLimit, nullptr, nullptr, &socksWhy, nullptr)) {
            why = socksWhy.empty() ? std::string(stage::kConnectFailed) : socksWhy;
            ::close(fd);
            return finish(std::nullopt);
        }
    }

    QMSSetSocketTimeouts(fd, kExchangeSocketTimeout);
    why = stage::kExchangeFailed;
    auto reply = QMSDNSExchange(fd, query);
    // A SOCKS5 socket is parked only after a complete, matching reply. After a failure, unread
    // bytes could be taken for the answer to the next query.
    if (https)
        QMSCloseHTTPSProxy(fd, tunnel);
    else if (reply)
        QMSDNSReturnIdleSocket(fd, key);
    else
        ::close(fd);
    slot.release();
    if (reply) why.clear();
    return finish(std::move(reply));
}

foundation::Array QMSDNSIdleSocketKey(const foundation::Dictionary &proxyRecord, const std::string &proxyAddress,
                                      const std::string &upstream, std::uint64_t generation) {
    const ProxyServer proxy(proxyRecord);
    // The generation must stay first, because QMSDNSReturnIdleSocket reads element 0. The other
    // elements keep a connection from being reused for a different proxy, upstream or user name.
    return foundation::Array{foundation::Value(static_cast<unsigned long long>(generation)),
                             foundation::Value(proxy.id()),
                             foundation::Value(proxy.host()),
                             foundation::Value(int(proxy.port())),
                             foundation::Value(proxyAddress),
                             foundation::Value(upstream),
                             foundation::Value(proxy.username()),
                             foundation::Value(proxy.isAuthEnabled())};
}

void QMSDNSReturnIdleSocket(int fd, const std::optional<foundation::Array> &key) {
    if (fd < 0) return;
    {
        // The inner scope ends the lock before the close at the bottom, which handles every socket
        // that was not parked.
        std::lock_guard lock(processLock());
        IdleState &s = idleState();
        // An exchange that began before the generation advanced still carries the old number, so
        // its socket is closed instead of joining the new table.
        if (key && !key->empty() && (*key)[0].isInteger() &&
            std::uint64_t((*key)[0].integerValue()) == s.generation && s.total < kQMSDNSIdleSocketLimit) {
            std::vector<int> *list = listForKey(s, *key);
            // A new list has size 0 and passes the per-key check below, so it never remains empty.
            // Three keys with 8 sockets each reach the total limit of 24.
            if (!list) list = &s.table.emplace_back(*key, std::vector<int>{}).second;
            if (list->size() < kQMSDNSIdleSocketsPerKey) {
                list->push_back(fd);
                ++s.total;
                return;
            }
        }
    }
    ::close(fd);
}

std::uint64_t QMSDNSOptimizationGeneration() {
    std::lock_guard lock(processLock());
    return idleState().generation;
}

std::uint64_t QMSDNSAdvanceOptimizationGeneration() {
    std::lock_guard lock(processLock());
    // The increment and the closing happen under one hold of the lock, so no socket of the old
    // generation can be parked between them.
    ++idleState().generation;
    QMSDNSCloseIdleSockets();
    return idleState().generation;
}

void QMSDNSCloseIdleSockets() {
    std::lock_guard lock(processLock());
    IdleState &s = idleState();
    for (auto &[key, list] : s.table)
        for (int fd : list) ::close(fd);
    // The descriptors are closed already, so the entries must go before the lock is released, or a
    // later pop would hand out a closed number.
    s.table.clear();
    s.total = 0;
}

size_t QMSDNSIdleSocketCount() {
    std::lock_guard lock(processLock());
    return idleState().total;
}

size_t QMSDNSIdleSocketCountForKey(const foundation::Array &key) {
    std::lock_guard lock(processLock());
    const std::vector<int> *list = listForKey(idleState(), key);
    return list ? list->size() : 0;
}

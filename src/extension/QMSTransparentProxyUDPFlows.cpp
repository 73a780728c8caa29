// UDP flow handling of the transparent proxy provider: the decision for each offered UDP flow,
// DNS flows handed to a QMSProxyDNSUDPBridge, and the establishment of a SOCKS5 UDP association
// (control connection, relay socket) with failover and one retry of a linked proxy, ending in a
// QMSProxyUDPBridge and the action that reports its end.

#include <cmath>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include "extension/QMSFlowEventQueue.h"
#include "platform/netext/Interception.h"
#include "proxyconfig/QMSFlowFailureReason.h"
#include "extension/QMSFlowIdentification.h"
#include "extension/QMSOnDemandProxy.h"
#include "extension/QMSProxyDNSUDPBridge.h"
#include "extension/QMSProxyError.h"
#include "extension/QMSProxyFailureCooldown.h"
#include "extension/QMSProxySockets.h"
#include "extension/QMSProxyUDPBridge.h"
#include "extension/QMSSOCKSClient.h"
#include "extension/QMSTransparentProxyProvider.h"
#include "model/QMSLog.h"
#include "platform/foundation/Clock.h"
#include "proxyconfig/QMSProxyConfiguration.h"

using foundation::Dictionary;
using foundation::Error;
namespace ev = flowevent;
namespace reason = flowreason;

// What the establishment of one UDP flow's association needs, taken when the flow was decided.
struct QMSTransparentProxyProvider::UDPFlowContext : ProxyChoice {
    // The worker works on this flow after handleNewUDPFlow has returned true, so whoever holds the
    // context must either close the flow or hand it to a bridge.
    std::shared_ptr<netext::AppProxyUDPFlow> flow;
    Dictionary info;
    std::string application;
    // The rule set as it stood at the decision. Later endpoints of the same flow are judged by it
    // too, even if the provider has been configured anew since.
    std::shared_ptr<const QMSProxyRuleSet> rules;
    double startedAt = 0;  // seconds since 1970
};

namespace {

// Ends both directions with the same error. The error may be empty: the open callback passes none
// when the provider stopped although the flow opened normally.
void closeUDPFlow(const std::shared_ptr<netext::AppProxyFlow> &flow, std::optional<Error> error) {
    flow->closeReadWithError(error);
    flow->closeWriteWithError(error);
}

// Publishes the failure before closing the flow. The callers then return true, since a flow that
// has been closed here can no longer be left to the system.
void failUDPFlow(const std::shared_ptr<netext::AppProxyFlow> &flow, const Dictionary &info, const char *why,
              const std::string &message) {
    QMSPublishFlowEvent(info, ev::kFailed, Dictionary{{ev::kReason, why}});
    closeUDPFlow(flow, QMSProxyError(message));
}

std::int64_t millisecondsSince(double startedAt) {
    // A wall clock set back during the flow would give a negative duration, so it is held at 0.
    // For example, a start at 100.0 and an end at 101.25 give 1250 ms.
    return std::int64_t(std::max(0.0, foundation::wallTime() - startedAt) * 1000.0);
}

// A UDP socket connected to the first address of host:port that accepts a connect; -1 when none.
int connectRelaySocket(const std::string &host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *list = nullptr;
    // The lookup is synchronous and has no deadline of its own, so this belongs on a worker
    // thread. An empty host is refused first, because a relay reply without a usable address
    // arrives here as an empty string.
    if (host.empty() || ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0) return -1;
    int fd = -1;
    for (addrinfo *a = list; a && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        // The mark is set before connect, so the socket is at no time connected without it.
        netext::interception::markOwnSocket(fd);
        // Connecting a UDP socket sends nothing. It only fixes the peer and fails when the address
        // cannot be used, so success does not show that a relay answers there.
        if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            ::close(fd);
            // Without this reset the loop would stop on a closed descriptor and return it to the
            // caller.
            fd = -1;
        }
    }
    ::freeaddrinfo(list);
    return fd;
}

}  // namespace

// Returning false leaves the flow to the system, which is possible only while nothing here has
// opened or closed it. Every path after a refusal, a bridge or an open returns true. The checks go
// from cheap to costly, and each failing one publishes its own reason.
bool QMSTransparentProxyProvider::handleNewUDPFlow(std::shared_ptr<netext::AppProxyUDPFlow> flow,
                                                   netext::Endpoint initialRemoteEndpoint) {
    if (!flow) return false;
    {
        // The lock is held only for the check, not while events are published or the flow is
        // closed. A stop that comes later is caught by the open callback for proxied flows and by
        // the bridge registration for DNS flows.
        std::lock_guard lock(mutex_);
        if (!acceptingFlows_) return false;
    }
    Dictionary info = QMSMakeFlowInfo(flow->metaData(), "UDP");
    // A flow refused before its endpoint was understood reports only its id and protocol.
    const Dictionary reducedInfo{{ev::kFlowID, info[ev::kFlowID]}, {ev::kProtocol, "UDP"}};
    if (!initialRemoteEndpoint.isHostEndpoint()) {
        failUDPFlow(flow, reducedInfo, reason::kUnsupportedDestination, "Unsupported UDP destination.");
        return true;
    }
    const std::string host = initialRemoteEndpoint.hostname();
    const int port = initialRemoteEndpoint.portNumber();
    // The range is checked before the port is cast to unsigned for the rules, so a negative value
    // cannot turn into a huge one.
    if (host.empty() || port < 1 || port > 65535) {
        failUDPFlow(flow, reducedInfo, reason::kInvalidDestination, "Invalid UDP destination.");
        return true;
    }
    info.set(ev::kHost, host);
    info.set(ev::kPort, port);

    std::shared_ptr<const QMSProxyRuleSet> rules;
    Dictionary passwords, bootstrapAddresses;
    {
        std::lock_guard lock(mutex_);
        // The three values are copied in one hold of the lock, so no writer holding it can come
        // between them. The flow then keeps these copies whatever the provider is given later.
        rules = ruleSet_;
        passwords = proxyPasswords_;
        bootstrapAddresses = proxyBootstrapAddresses_;
    }
    if (!rules) {
        failUDPFlow(flow, info, reason::kInvalidConfiguration, "Proxy configuration is unavailable.");
        return true;
    }

    const std::string application = QMSString(info, ev::kApplication);
    // The rules' answer passes through QMSDirectForProxyServer together with the flow's metadata,
    // and only its result counts below. Branching on the bare rule answer would skip that step.
    RuleDecision decision = QMSDirectForProxyServer(rules->decisionForUDPHost(host, unsigned(port), application), flow->metaData());
    const Dictionary *primary = decision.proxy();
    // The name and id are copied as strings because primary points to data reached through the
    // local decision, while the open callback runs after this function may have returned.
    std::string proxyName = primary ? ProxyServer(*primary).displayName() : std::string();
    std::string proxyID = primary ? ProxyServer(*primary).id() : std::string();
    // Published before the branches, so direct and denied flows are reported as well. That is why
    // the deny branch closes the flow without a failure event of its own.
    QMSPublishDecisionEvent(info, decision);

    if (decision.is(kRuleActionDirect)) return false;
    if (decision.is(kRuleActionDeny)) {
        closeUDPFlow(flow, QMSProxyError("UDP connection denied by rule."));
        return true;
    }
    // A DNS decision counts only for port 53. For port 5353 the same decision reaches the next
    // check, is not PROXY, and ends the flow with kMissingProxy.
    if (decision.is(kRuleActionDNS) && port == 53) return startDNSUDPBridge(flow, info, rules, passwords, bootstrapAddresses);
    if (!decision.is(kRuleActionProxy) || !primary) {
        failUDPFlow(flow, info, reason::kMissingProxy, "Proxy rule has no server.");
        return true;
    }

    auto context = std::make_shared<UDPFlowContext>();
    context->flow = flow;
    context->info = info;
    context->application = application;
    context->rules = rules;
    context->take(decision, *rules);
    context->passwords = passwords;
    context->bootstrapAddresses = bootstrapAddresses;
    context->startedAt = foundation::wallTime();

    // The callback holds the provider weakly, so a flow that is slow to open does not keep a
    // discarded provider alive.
    std::weak_ptr<QMSTransparentProxyProvider> weak = self();
    flow->open(std::nullopt, [weak, context, proxyName, proxyID](std::optional<Error> error) {
        auto provider = weak.lock();
        if (!error && provider && provider->isAcceptingFlows()) {
            // The establishment blocks on lookups and sockets, so it moves to the utility queue
            // instead of holding up the thread that delivers the open result.
            QMSProxyUtilityQueue().async([weak, context] { runUDPRelayEstablishment(weak, context); });
            return;
        }
        // Two cases end here: the open failed, or it succeeded after the provider stopped or went
        // away. In the second the error is empty, so the event carries an empty domain and code 0.
        QMSPublishFlowEvent(context->info, ev::kFailed,
                            Dictionary{{ev::kReason, error ? udpreason::kFlowOpenFailed : reason::kProxyStopped},
                                       {ev::kProxy, proxyName},
                                       {ev::kProxyID, proxyID},
                                       {ev::kErrorDomain, error ? error->domain : std::string()},
                                       {ev::kErrorCode, error ? error->code : 0L},
                                       {ev::kDurationMs, millisecondsSince(context->startedAt)}});
        closeUDPFlow(context->flow, error);
    });
    return true;
}

// Configures the bridge completely, registers it, and only then starts it. It returns true on both
// paths, because the flow is either served by the bridge or ended by it.
bool QMSTransparentProxyProvider::startDNSUDPBridge(const std::shared_ptr<netext::AppProxyUDPFlow> &flow,
                                                    const Dictionary &info,
                                                    const std::shared_ptr<const QMSProxyRuleSet> &rules,
                                                    const Dictionary &passwords, const Dictionary &bootstrapAddresses) {
    auto bridge = QMSProxyDNSUDPBridge::make(flow);
    bridge->setPasswords(passwords);
    bridge->setBootstrapAddresses(bootstrapAddresses);
    // The document may list entries that are not addresses at all; the bridge gets only text.
    foundation::Array servers;
    for (const auto &server : QMSProxyConfiguration::dnsServersForConfiguration(rules->document()))
        if (server.isString()) servers.push_back(server);
    bridge->setServers(std::move(servers));
    bridge->setContext(info);
    bridge->setConfiguration(rules->document());
    const std::string application = QMSString(info, ev::kApplication);
    // One UDP flow can address several endpoints, so each is put to the rules again. An endpoint
    // on port 53 whose host the rules send to a proxy is not accepted, even though the flow began
    // as a DNS flow.
    bridge->setAcceptEndpoint([rules, application](const netext::Endpoint &endpoint) {
        const int port = endpoint.portNumber();
        return port == 53 && rules->decisionForUDPHost(endpoint.hostname(), unsigned(port), application).is(kRuleActionDNS);
    });
    // The provider's set owns the bridge, so a strong reference back from the bridge's callback
    // would keep both alive for good.
    std::weak_ptr<QMSTransparentProxyProvider> weak = self();
    bridge->setOnFinish([weak](QMSProxyDNSUDPBridge &finished) {
        if (auto provider = weak.lock()) provider->removeBridge(&finished);
    });
    bool added = false;
    {
        std::lock_guard lock(mutex_);
        // The empty optional stands for a stopped provider. Registration comes before start, so a
        // bridge that finishes at once is already in the set when its callback removes it.
        if (bridges_) added = bridges_->insert(bridge).second;
    }
    if (!added) {
        // Stopped since the decision: the flow ends like every other flow of a stopping provider.
        bridge->finishWithReason(std::string(reason::kProxyStopped));
        return true;
    }
    bridge->start();
    return true;
}

// Tries the candidates in list order, each with its own deadline and at most two attempts, and
// returns as soon as a bridge has taken or ended the flow. If none does, the last candidate's
// reason goes into the final failure event. The provider is held weakly between steps, so a long
// connect does not keep it alive.
void QMSTransparentProxyProvider::runUDPRelayEstablishment(std::weak_ptr<QMSTransparentProxyProvider> weak,
                                                           std::shared_ptr<UDPFlowContext> context) {
    const auto &candidates = context->candidates;
    // The budget applies to each candidate, not to the whole list: with 10 s and three candidates
    // the flow can wait about 30 s.
    const double budget = double(context->failoverTimeoutSeconds);
    std::string why;
    std::uint8_t socksReplyCode = 0;

    // A provider that is gone counts as cancelled. The on-demand wait receives this check too, so
    // it can notice a stop before its deadline.
    auto cancelled = [weak] {
        auto provider = weak.lock();
        return !provider || !provider->isAcceptingFlows();
    };
    // Reads the pause from the configuration in force now, whereas proxy.isTrafficPaused() reads
    // the record copied at the decision. A missing provider counts as paused, which rules out a
    // retry.
    auto pausedInForce = [weak](const std::string &id) {
        auto provider = weak.lock();
        if (!provider) return true;
        std::lock_guard lock(provider->mutex_);
        return provider->proxyConfiguration_ && QMSProxyTrafficPaused(id, *provider->proxyConfiguration_);
    };

    for (size_t i = 0; i < candidates.size(); ++i) {
        const Dictionary &record = candidates[i];
        ProxyServer proxy(record);
        const bool last = i + 1 == candidates.size();
        // The deadline uses uptime, so setting the wall clock does not move it. The retry shares
        // it and gets only the time the first attempt left.
        const double deadline = foundation::uptime() + budget;
        const std::string name = proxy.displayName();
        const std::string id = proxy.id();
        // Cleared for each candidate, so one that is skipped without a connection does not report
        // the SOCKS code of the one before it.
        socksReplyCode = 0;
        why = reason::kUDPAssociateFailed;

        // The checks before any connection; false with why set when the candidate is skipped.
        std::string password, connectHost;
        auto usable = [&]() -> bool {
            // In these returns the comma sets why first and then yields false. The last candidate
            // is tried despite a recent failure, as nothing is left to fall back on: with two
            // candidates cooling down, the first is skipped and the second is attempted.
            if (!last && QMSProxyInFailureCooldown(id)) return why = reason::kProxyRecentFailure, false;
            if (proxy.isTrafficPaused()) return why = reason::kProxyTrafficPaused, false;
            if (proxy.isUnavailable()) return why = reason::kLinkedProxyUnavailable, false;
            if (proxy.isHTTPS()) return why = reason::kHTTPSUDPUnsupported, false;
            if (proxy.isAuthEnabled()) {
                // The stored password wins over the one copied from the provider. An empty
                // password counts as missing in both places, so the proxy is not contacted without
                // its credentials.
                password = QMSProxyConfiguration::passwordForProxyID(id).value_or("");
                if (password.empty()) password = context->passwords.string(id);
                if (password.empty()) return why = reason::kSOCKSCredentialsMissing, false;
            }
            const std::string bootstrap = context->bootstrapAddresses.string(id);
            connectHost = bootstrap.empty() ? proxy.host() : bootstrap;
            // Without DNS the proxy's host must not be looked up, so a candidate that has no
            // bootstrap address is given up before any connect.
            if (context->dnsModeNone && bootstrap.empty()) return why = reason::kProxyConnectFailed, false;
            return true;
        };

        // One association attempt; true when the bridge took the flow (or ended it).
        auto attempt = [&]() -> bool {
            // The retry calls this lambda again, so a code left by the first attempt must not be
            // taken for the second one's. Until the bridge is made, every failing path has to
            // close the sockets opened so far.
            socksReplyCode = 0;
            const int port = proxy.port();
            int control = QMSConnectHostBeforeDeadline(connectHost, port, proxy.isSSHLinked() ? 1 : 8, deadline);
            // A refused connect is not final for an SSH-linked proxy that connects on demand. If
            // the wait succeeds, one more connect is made under the same deadline.
            if (control < 0 && proxy.isSSHLinked() && proxy.isAutoConnect() &&
                QMSWaitForOnDemandProxy(id, connectHost, port, cancelled, deadline))
                control = QMSConnectHostBeforeDeadline(connectHost, port, 1, deadline);
            if (control < 0) return why = reason::kProxyConnectFailed, false;
            const double remaining = QMSRemainingTime(deadline);
            // The connect may have used up the whole budget. A time-out of 0 means no limit, as
            // the later call on this socket relies on, so it must not be set from an exhausted
            // deadline.
            if (remaining <= 0) {
                ::close(control);
                return why = reason::kProxyConnectTimeout, false;
            }
            QMSSetSocketTimeouts(control, remaining);
            std::optional<std::string> boundHost;
            int boundPort = 0;
            std::string socksReason;
            // The zero address and port say that the sending address is not known yet, as SOCKS5
            // allows. The reply names the relay in boundHost and boundPort, and the control
            // connection must stay open for as long as the association is used.
            if (!QMSSOCKSRequest(control, "0.0.0.0", 0, record, password, kQMSSOCKSCommandUDPAssociate, deadline, &boundHost,
                                 &boundPort, &socksReason, &socksReplyCode)) {
                ::close(control);
                // Once the deadline has passed, the time-out is reported instead of the SOCKS
                // reason it caused. This also keeps such a failure from being retried.
                why = QMSRemainingTime(deadline) <= 0 ? std::string(reason::kProxyConnectTimeout) : socksReason;
                return false;
            }
            // A relay that names no address of its own ("any") is reached at the proxy's address.
            std::string relayHost = boundHost.value_or("");
            if (relayHost == "0.0.0.0" || relayHost == "::") relayHost = connectHost;
            // A reply of "::" with port 40000 leads to port 40000 on connectHost. Port 0 names no
            // relay and fails without a lookup.
            const int relay = boundPort == 0 ? -1 : connectRelaySocket(relayHost, boundPort);
            if (relay < 0) {
                ::close(control);
                return why = reason::kUDPRelayUnavailable, false;
            }
            // The control connection is only watched from now on; no time-out applies to it.
            QMSSetSocketTimeouts(control, 0);

            auto provider = weak.lock();
            if (!provider) {
                ::close(relay);
                ::close(control);
                return why = reason::kUDPRelayUnavailable, false;
            }
            // From here on both sockets are the bridge's concern, and no path below closes them
            // directly.
            auto bridge = QMSProxyUDPBridge::make(context->flow, control, relay);
            bridge->setFlowOpened(true);
            bridge->setMonitorFlowID(QMSString(context->info, ev::kFlowID));
            bridge->setProxyID(id);
            auto rules = context->rules;
            // An endpoint is accepted only if its own decision is PROXY and this proxy stands
            // anywhere in its list. With the flow on proxy B, an endpoint listed for A and B
            // passes, while one for A alone or a direct one does not.
            bridge->setAcceptEndpoint([rules, application = context->application, id](const netext::Endpoint &endpoint) {
                RuleDecision d = rules->decisionForHost(endpoint.hostname(), unsigned(endpoint.portNumber()), application, "UDP");
                if (!d.is(kRuleActionProxy)) return false;
                for (size_t k = 0; k < d.proxies.size(); ++k)
                    if (ProxyServer(*d.proxies[k]).id() == id) return true;
                return false;
            });
            // Captures single values rather than the context, which would keep the passwords and
            // the flow alive with the bridge. No reason means an ordinary end and a closed event;
            // a reason gives a failed event with the proxy and the error added.
            bridge->setOnFinish([weak, info = context->info, startedAt = context->startedAt, name,
                                 id](QMSProxyUDPBridge &finished, const std::optional<std::string> &finishReason) {
                Dictionary fields{{ev::kBytesUp, finished.bytesUp()},
                                  {ev::kBytesDown, finished.bytesDown()},
                                  {ev::kDurationMs, millisecondsSince(startedAt)}};
                if (finishReason) {
                    std::optional<Error> error = finished.terminalError();
                    fields.set(ev::kReason, *finishReason);
                    fields.set(ev::kProxy, name);
                    fields.set(ev::kProxyID, id);
                    fields.set(ev::kErrorDomain, error ? error->domain : std::string());
                    fields.set(ev::kErrorCode, error ? error->code : 0L);
                    QMSPublishFlowEvent(info, ev::kFailed, fields);
                } else {
                    QMSPublishFlowEvent(info, ev::kClosed, fields);
                }
                if (auto p = weak.lock()) p->removeBridge(&finished);
            });

            const char *refusal = nullptr;
            {
                // The establishment may have taken many seconds, so stop and pause are checked
                // again. Check and insertion share one hold of the lock: a stop either finds the
                // bridge in the set or makes it refused here.
                std::lock_guard lock(provider->mutex_);
                if (!provider->acceptingFlows_ || !provider->bridges_) refusal = reason::kProxyStopped;
                else if (provider->proxyConfiguration_ && QMSProxyTrafficPaused(id, *provider->proxyConfiguration_))
                    refusal = reason::kProxyTrafficPaused;
                else provider->bridges_->insert(bridge);
            }
            if (refusal) {
                // Done after the lock is released. The result is true although the proxy was
                // refused, because the flow has ended and must not be offered to the next
                // candidate.
                bridge->finishWithReason(std::string(refusal));
                return true;
            }
            // Published before start, so the connected event precedes whatever the running bridge
            // reports.
            QMSPublishFlowEvent(context->info, ev::kConnected, Dictionary{{ev::kProxy, name}, {ev::kProxyID, id}});
            QMSRecordProxyAttempt(id, "");
            bridge->start();
            return true;
        };

        if (usable()) {
            // The second attempt below is for early SOCKS failures only: a failed greeting or
            // reply with code 0, or kUDPRelayUnavailable with code 1. The same relay reason with
            // code 0 goes straight to failover.
            if (attempt()) return;
            // A freshly started SSH forward may drop its first association: one more try.
            const bool retryable = (socksReplyCode == 1 && why == reason::kUDPRelayUnavailable) ||
                                   (socksReplyCode == 0 && (why == reason::kSOCKSConnectReplyFailed ||
                                                            why == reason::kSOCKSGreetingFailed));
            // A second attempt needs at least 3 s. If the budget is 10 s and the first attempt
            // took 8 s, the remaining 2 s are given up and the next candidate starts with a fresh
            // deadline.
            const double remaining = QMSRemainingTime(deadline);
            if (retryable && !cancelled() && !pausedInForce(id) && proxy.isSSHLinked() && !proxy.isTrafficPaused() &&
                !proxy.isUnavailable() && remaining >= 3) {
                QMS_LOG_INFO("Tallowgate UDP event=relay_establishment_retry proxy_ref=%@ attempt=2 reason=%@ remaining_ms=%lld",
                             QMSProxyConfiguration::logReferenceForProxyID(foundation::Value(id)), why,
                             (long long)(remaining * 1000.0));
                if (attempt()) return;
            }
        }

        if (why.empty()) why = reason::kUDPAssociateFailed;
        // Skipped candidates are recorded as well as failed ones, each under the reason set by
        // usable or attempt.
        QMSRecordProxyAttempt(id, why);
        // With candidates A, B and C all failing, the flow reports a failover from A to B, one
        // from B to C, and then the single failure below for C.
        if (!last) {
            ProxyServer next(candidates[i + 1]);
            QMSPublishFlowEvent(context->info, ev::kFailover,
                                Dictionary{{ev::kProxy, name},
                                           {ev::kNextProxy, next.displayName()},
                                           {ev::kNextProxyID, next.id()},
                                           {ev::kReason, why},
                                           {ev::kSOCKSReplyCode, int(socksReplyCode)}});
        }
    }

    std::string lastName, lastID;
    // An empty list skips the loop. The event then has an empty proxy name and id, and the default
    // reason set just below.
    if (!candidates.empty()) {
        ProxyServer lastProxy(candidates.back());
        lastName = lastProxy.displayName();
        lastID = lastProxy.id();
    }
    if (why.empty()) why = reason::kUDPAssociateFailed;
    QMSPublishFlowEvent(context->info, ev::kFailed,
                        Dictionary{{ev::kReason, why},
                                   {ev::kProxy, lastName},
                                   {ev::kProxyID, lastID},
                                   {ev::kSOCKSReplyCode, int(socksReplyCode)},
                                   {ev::kDurationMs, millisecondsSince(context->startedAt)}});
    closeUDPFlow(context->flow, QMSProxyError(why.empty() ? std::string("UDP proxy failed.") : why));
}

// TCP flow handling of the transparent proxy provider: the decision for each offered flow, the
// proxy worker with failover, failure cooldown and on-demand wait, and the registration of the
// relay with the action that reports its end.

#include <cmath>
#include <unistd.h>

#include "extension/QMSFlowEventQueue.h"
#include "proxyconfig/QMSFlowFailureReason.h"
#include "extension/QMSFlowIdentification.h"
#include "extension/QMSHTTPSProxyClient.h"
#include "extension/QMSOnDemandProxy.h"
#include "extension/QMSProxyError.h"
#include "extension/QMSProxyFailureCooldown.h"
#include "extension/QMSProxySockets.h"
#include "extension/QMSSOCKSClient.h"
#include "extension/QMSTransparentProxyProvider.h"
#include "platform/foundation/Clock.h"
#include "proxyconfig/QMSProxyConfiguration.h"

using foundation::Dictionary;
using foundation::Error;
using foundation::Value;
namespace ev = flowevent;
namespace reason = flowreason;

// What the worker of one proxied flow needs, taken when the flow was decided.
struct QMSTransparentProxyProvider::FlowContext : ProxyChoice {
    // Held strongly, so the flow lives until the worker has closed it or passed it to a bridge.
    std::shared_ptr<netext::AppProxyTCPFlow> flow;
    // Sent with each event about this flow, so that they can be matched to one another.
    Dictionary info;
    std::string host;
    int port = 0;
};

// Copies the records the decision points to, so the worker does not depend on those pointers
// later. Their order is kept, because it is the order of failover.
void QMSTransparentProxyProvider::ProxyChoice::take(const RuleDecision &decision, const QMSProxyRuleSet &rules) {
    for (size_t i = 0; i < decision.proxies.size(); ++i) candidates.push_back(*decision.proxies[i]);
    failoverTimeoutSeconds = long(decision.failoverTimeoutSeconds);
    dnsModeNone = ProxySettingsReader(rules.document()).dnsMode() == kDNSModeNone;
}

namespace {

// Ends both directions with the same error and publishes nothing; a caller that wants an event
// publishes it itself.
void closeFlow(const std::shared_ptr<netext::AppProxyFlow> &flow, const std::string &message) {
    Error error = QMSProxyError(message);
    flow->closeReadWithError(error);
    flow->closeWriteWithError(error);
}

// The event gets the short code in why, the application's side gets message as its error. Used for
// refusals made before a worker exists.
void failFlow(const std::shared_ptr<netext::AppProxyFlow> &flow, const Dictionary &info, const char *why,
              const std::string &message) {
    QMSPublishFlowEvent(info, ev::kFailed, Dictionary{{ev::kReason, why}});
    closeFlow(flow, message);
}

// The codes are compared only within the flow error domain, since the same number in another
// domain means something else.
bool isTearDownError(const Error &error) {
    bool flowDomain = error.domain == netext::kAppProxyFlowErrorDomain;
    return flowDomain && (error.code == netext::kAppProxyFlowErrorNotConnected ||
                          error.code == netext::kAppProxyFlowErrorPeerReset || error.code == netext::kAppProxyFlowErrorAborted);
}

}  // namespace


// Answers true when the provider has taken the flow over, even if only to close it, and false when
// it leaves the flow alone, as for a direct rule. A flow that was closed here must therefore be
// answered with true.
bool QMSTransparentProxyProvider::handleNewFlow(std::shared_ptr<netext::AppProxyFlow> offered) {
    auto flow = std::dynamic_pointer_cast<netext::AppProxyTCPFlow>(offered);
    if (!flow) return false;
    {
        std::lock_guard lock(mutex_);
        // Only a first check: the provider may stop while a worker is connecting, so
        // registerBridge looks again before it keeps the relay.
        if (!acceptingFlows_) return false;
    }
    // Built before the destination is checked, so that the failure events below can identify the
    // flow too.
    Dictionary info = QMSMakeFlowInfo(flow->metaData(), "TCP");
    const netext::Endpoint &remote = flow->remoteEndpoint();
    if (!remote.isHostEndpoint()) {
        failFlow(flow, info, reason::kUnsupportedDestination, "Unsupported TCP destination.");
        return true;
    }
    const std::string host = remote.hostname();
    const int port = remote.portNumber();
    info.set(ev::kHost, host);
    info.set(ev::kPort, port);
    if (host.empty() || port < 1 || port > 65535) {
        failFlow(flow, info, reason::kInvalidDestination, "Invalid TCP destination.");
        return true;
    }

    std::shared_ptr<const QMSProxyRuleSet> rules;
    auto context = std::make_shared<FlowContext>();
    {
        // Taken in one locked step, so no change made under the lock falls between them. The
        // shared pointer keeps the rule set alive while it is used without the lock.
        std::lock_guard lock(mutex_);
        rules = ruleSet_;
        context->passwords = proxyPasswords_;
        context->bootstrapAddresses = proxyBootstrapAddresses_;
    }
    if (!rules) {
        failFlow(flow, info, reason::kInvalidConfiguration, "Proxy configuration is unavailable.");
        return true;
    }

    const std::string &application = QMSString(info, ev::kApplication);
    // The event and the action both follow this adjusted decision, not the bare rule result;
    // handleDirectTCPFlow adjusts its decision in the same way.
    RuleDecision decision = QMSDirectForProxyServer(rules->decisionForHost(host, unsigned(port), application), flow->metaData());
    const Dictionary *primary = decision.proxy();
    std::string proxyName = primary ? ProxyServer(*primary).displayName() : std::string();
    std::string proxyID = primary ? ProxyServer(*primary).id() : std::string();
    // Published before the branches, so direct and denied flows are reported as well. A denied
    // flow gets no failed event on top of it.
    QMSPublishDecisionEvent(info, decision);

    if (decision.is(kRuleActionDirect)) return false;
    if (decision.is(kRuleActionDeny)) {
        closeFlow(flow, "TCP connection denied by rule.");
        return true;
    }
    if (!decision.is(kRuleActionProxy)) {
        failFlow(flow, info, reason::kMissingProxy, "Proxy rule has no server.");
        return true;
    }

    context->flow = flow;
    context->info = info;
    context->host = host;
    context->port = port;
    context->take(decision, *rules);
    // The queued work holds the provider weakly, so a slow connect does not keep a stopped
    // provider alive.
    std::weak_ptr<QMSTransparentProxyProvider> weak = self();
    // Connecting can block for the whole failover budget, so it runs on the queue and the caller
    // gets its answer at once.
    QMSProxyUtilityQueue().async([weak, context] { runProxyWorker(weak, context); });
    return true;
}

// Null means either that no flows are accepted or that there are no rules; callers decline in both
// cases.
std::shared_ptr<const QMSProxyRuleSet> QMSTransparentProxyProvider::rulesWhileAccepting() const {
    std::lock_guard lock(mutex_);
    return acceptingFlows_ ? ruleSet_ : nullptr;
}

namespace {

// The same limits as in handleNewFlow, but an unusable destination only makes the callers decline
// here, without closing a flow or publishing an event.
bool usableTCPDestination(const netext::Endpoint &remote) {
    const int port = remote.portNumber();
    return remote.isHostEndpoint() && !remote.hostname().empty() && port >= 1 && port <= 65535;
}

}  // namespace

// Needs no application and publishes nothing. False does not mean "not direct"; it also covers an
// unusable destination, missing rules and a stopped provider.
bool QMSTransparentProxyProvider::isTCPFlowDirectForEveryApplication(const netext::Endpoint &remote) {
    if (!usableTCPDestination(remote)) return false;
    auto rules = rulesWhileAccepting();
    return rules && rules->isDirectForEveryApplication(remote.hostname(), unsigned(remote.portNumber()), "TCP");
}

// Publishes only when the decision is direct. After false nothing has been reported, so handling
// the flow in full later does not produce a second decision event.
bool QMSTransparentProxyProvider::handleDirectTCPFlow(const netext::Endpoint &remote, const netext::FlowMetadata &metadata) {
    if (!usableTCPDestination(remote)) return false;
    auto rules = rulesWhileAccepting();
    if (!rules) return false;
    const int port = remote.portNumber();
    RuleDecision decision =
        QMSDirectForProxyServer(rules->decisionForHost(remote.hostname(), unsigned(port), metadata.sourceAppSigningIdentifier), metadata);
    if (!decision.is(kRuleActionDirect)) return false;
    Dictionary info = QMSMakeFlowInfo(metadata, "TCP");
    info.set(ev::kHost, remote.hostname());
    info.set(ev::kPort, port);
    QMSPublishDecisionEvent(info, decision);
    return true;
}

// Tries the candidates in order until one connects, then hands its socket to registerBridge; if
// none does, it reports the last candidate's reason and closes the flow. It locks the provider
// only briefly, so each use has to cope with its being gone.
void QMSTransparentProxyProvider::runProxyWorker(std::weak_ptr<QMSTransparentProxyProvider> weak,
                                                 std::shared_ptr<FlowContext> context) {
    const double flowStart = foundation::uptime();
    const auto &candidates = context->candidates;
    const double budget = double(context->failoverTimeoutSeconds);
    std::string why = reason::kProxyConnectFailed;
    std::uint8_t socksReplyCode = 0;

    // Lets the on-demand wait end early once the provider is gone or has stopped accepting flows.
    auto cancelled = [weak] {
        auto provider = weak.lock();
        return !provider || !provider->isAcceptingFlows();
    };

    for (size_t i = 0; i < candidates.size(); ++i) {
        const Dictionary &record = candidates[i];
        ProxyServer proxy(record);
        const bool last = i + 1 == candidates.size();
        // Each candidate gets the full budget anew: with 10 seconds and three candidates, the
        // attempts may take about 30 seconds together.
        const double deadline = foundation::uptime() + budget;
        // Cleared so that a code from an earlier proxy is not reported with this one.
        socksReplyCode = 0;
        why.clear();
        const std::string name = proxy.displayName();
        const std::string id = proxy.id();
        int fd = -1;
        std::shared_ptr<QMSProxyTLSTunnel> tunnel;

        auto candidate = [&]() -> bool {  // true when connected (fd, tunnel set)
            // The comma sets why and then returns false. The last candidate skips the cooldown
            // check, so a recent failure alone cannot use up the whole list.
            if (!last && QMSProxyInFailureCooldown(id)) return why = reason::kProxyRecentFailure, false;
            if (proxy.isTrafficPaused()) return why = reason::kProxyTrafficPaused, false;
            if (proxy.isUnavailable()) return why = reason::kLinkedProxyUnavailable, false;
            std::string password;
            if (proxy.isAuthEnabled()) {
                password = QMSProxyConfiguration::passwordForProxyID(id).value_or("");
                // The password captured with the flow is the fallback when the lookup by id gives
                // none.
                if (password.empty()) password = context->passwords.string(id);
                if (password.empty())
                    return why = proxy.isHTTPS() ? reason::kHTTPSCredentialsMissing : reason::kSOCKSCredentialsMissing, false;
            }
            const std::string bootstrap = context->bootstrapAddresses.string(id);
            const std::string connectHost = bootstrap.empty() ? proxy.host() : bootstrap;
            // In this mode a candidate is used only with a bootstrap address; falling back to its
            // host name is ruled out.
            if (context->dnsModeNone && bootstrap.empty()) return why = reason::kProxyBootstrapMissing, false;
            const int port = proxy.port();

            if (proxy.isHTTPS()) {
                double remaining = QMSRemainingTime(deadline);
                if (remaining > 0) {
                    // Whole seconds, rounded up and capped: 2.3 left gives 3, 20 left gives 8.
                    // Rounding up keeps a short remainder from becoming 0.
                    int timeout = int(std::min(std::ceil(remaining), 8.0));
                    std::string httpsReason;
                    // The address to connect to and the proxy's own host are passed separately,
                    // because the first may be the bootstrap address.
                    fd = QMSHTTPSConnect(connectHost, proxy.host(), port, context->host, context->port, record, password,
                                         timeout, &tunnel, &httpsReason);
                    if (fd >= 0) return true;
                    why = httpsReason;
                } else {
                    why = reason::kHTTPSTLSFailed;
                }
                // Once the budget is spent, the timeout replaces the more specific reason.
                if (QMSRemainingTime(deadline) <= 0) why = reason::kProxyConnectTimeout;
                return false;
            }

            const int limit = proxy.isSSHLinked() ? 1 : 8;
            fd = QMSConnectHostBeforeDeadline(connectHost, port, limit, deadline);
            // An SSH-linked proxy with auto-connect gets a second try after the wait. Both share
            // the candidate's deadline, so the wait does not extend the budget.
            if (fd < 0 && proxy.isSSHLinked() && proxy.isAutoConnect() &&
                QMSWaitForOnDemandProxy(id, connectHost, port, cancelled, deadline))
                fd = QMSConnectHostBeforeDeadline(connectHost, port, 1, deadline);
            if (fd < 0) {
                why = QMSRemainingTime(deadline) <= 0 ? reason::kProxyConnectTimeout : reason::kProxyConnectFailed;
                return false;
            }
            double remaining = QMSRemainingTime(deadline);
            // The connect may succeed just as time runs out. No one else owns the socket yet, so
            // it must be closed here.
            if (remaining <= 0) {
                ::close(fd);
                fd = -1;
                return why = reason::kProxyConnectTimeout, false;
            }
            // Covers the handshake only; the limits are set to 0 again before the relay takes the
            // socket.
            QMSSetSocketTimeouts(fd, remaining);
            std::string socksReason;
            if (QMSSOCKSRequest(fd, context->host, context->port, record, password, kQMSSOCKSCommandConnect, deadline, nullptr,
                                nullptr, &socksReason, &socksReplyCode))
                return true;
            ::close(fd);
            fd = -1;
            why = socksReason;
            if (QMSRemainingTime(deadline) <= 0) why = reason::kProxyConnectTimeout;
            return false;
        };

        // From here on fd is open and tunnel is set if the proxy uses one; each path below must
        // pass them on or close them.
        if (candidate()) {
            QMSRecordProxyAttempt(id, "");
            // Reports the proxy connection; registration can still refuse it, and a failed event
            // then follows this one.
            QMSPublishFlowEvent(context->info, ev::kConnected, Dictionary{{ev::kProxy, name}, {ev::kProxyID, id}});
            // The handshake's limits must not carry over, or a quiet but healthy connection could
            // time out in the relay.
            QMSSetSocketTimeouts(fd, 0);
            auto provider = weak.lock();
            if (!provider) {
                // A socket with a tunnel is closed together with it; a plain one needs only close.
                if (tunnel) QMSCloseHTTPSProxy(fd, tunnel);
                else ::close(fd);
                QMSPublishFlowEvent(context->info, ev::kFailed, Dictionary{{ev::kReason, reason::kProxyStopped}});
                // The system's flow is closed too, so that nothing waits on it.
                closeFlow(context->flow, reason::kProxyStopped);
                return;
            }
            provider->registerBridge(context, fd, tunnel, name, id);
            return;
        }

        // Keeps the recorded attempt and the events from carrying an empty reason when a client
        // gave none.
        if (why.empty()) why = reason::kProxyConnectFailed;
        QMSRecordProxyAttempt(id, why);
        if (!last) {
            // Published before the next proxy is tried, so this event says where the flow goes
            // next, not that it got there.
            ProxyServer next(candidates[i + 1]);
            QMSPublishFlowEvent(context->info, ev::kFailover,
                                Dictionary{{ev::kProxy, name},
                                           {ev::kNextProxy, next.displayName()},
                                           {ev::kNextProxyID, next.id()},
                                           {ev::kReason, why},
                                           {ev::kSOCKSReplyCode, int(socksReplyCode)}});
        }
    }

    if (why.empty()) why = reason::kProxyConnectFailed;
    std::string lastName, lastID;
    // With no candidates the names stay empty and why keeps its initial value.
    if (!candidates.empty()) {
        ProxyServer lastProxy(candidates.back());
        lastName = lastProxy.displayName();
        lastID = lastProxy.id();
    }
    // Counted from the start of the worker, so it includes the failed candidates before the last:
    // 1.25 seconds gives 1250.
    const auto durationMs = std::int64_t((foundation::uptime() - flowStart) * 1000.0);
    QMSPublishFlowEvent(context->info, ev::kFailed,
                        Dictionary{{ev::kReason, why},
                                   {ev::kProxy, lastName},
                                   {ev::kProxyID, lastID},
                                   {ev::kSOCKSReplyCode, int(socksReplyCode)},
                                   {ev::kDurationMs, durationMs}});
    closeFlow(context->flow, "TCP connection failed.");
}

// Wraps the connected socket in a bridge and either starts it or refuses it. The ids, tunnel and
// finish action are set before the bridge enters the shared set, where other threads may reach it.
void QMSTransparentProxyProvider::registerBridge(const std::shared_ptr<FlowContext> &context, int socket,
                                                 std::shared_ptr<QMSProxyTLSTunnel> tunnel, const std::string &proxyName,
                                                 const std::string &proxyID) {
    auto bridge = QMSProxyFlowBridge::make(context->flow, socket);
    bridge->setMonitorFlowID(QMSString(context->info, ev::kFlowID));
    bridge->setProxyID(proxyID);
    bridge->setTLSTunnel(tunnel);
    const double createdAt = foundation::wallTime();
    std::weak_ptr<QMSTransparentProxyProvider> weak = self();
    // Captures copies, because the action runs long after this call has returned. The bridge comes
    // in as an argument; capturing its shared pointer would make it own itself and never be freed.
    bridge->setOnFinish([createdAt, proxyName, proxyID, info = context->info, weak](QMSProxyFlowBridge &finished) {
        // The wall clock can be set back while the relay runs, so a negative span becomes 0.
        const double seconds = std::max(0.0, foundation::wallTime() - createdAt);
        Dictionary fields{{ev::kBytesUp, finished.bytesUp()},
                          {ev::kBytesDown, finished.bytesDown()},
                          {ev::kDurationMs, std::int64_t(seconds * 1000.0)}};
        std::optional<Error> error = finished.terminalError();
        const bool traffic = finished.bytesUp() + finished.bytesDown() > 0;
        // A connection torn down after data has passed is an ordinary end: a peer reset after 500
        // bytes is reported as closed, the same reset after 0 bytes as failed.
        if (!error || (traffic && isTearDownError(*error))) {
            fields.set(ev::kProxyID, proxyID);
            fields.set(ev::kErrorDomain, error ? error->domain : std::string());
            fields.set(ev::kErrorCode, error ? error->code : 0L);
            QMSPublishFlowEvent(info, ev::kClosed, fields);
        } else {
            // A pause of the proxy's traffic has its own error domain, which tells it apart from a
            // broken connection.
            fields.set(ev::kReason, error->domain == kQMSProxyTrafficPausedErrorDomain ? reason::kProxyTrafficPaused
                                                                                       : reason::kFlowError);
            fields.set(ev::kProxy, proxyName);
            fields.set(ev::kProxyID, proxyID);
            fields.set(ev::kErrorDomain, error->domain);
            fields.set(ev::kErrorCode, error->code);
            QMSPublishFlowEvent(info, ev::kFailed, fields);
        }
        // Comes last, once the counters and the error have been read from the bridge.
        if (auto provider = weak.lock()) provider->removeBridge(&finished);
    });

    const char *refusal = nullptr;
    {
        std::lock_guard lock(mutex_);
        // The provider may have stopped, or the proxy been paused, during the connect. Checking
        // and inserting under one lock leaves no gap in which a stop could miss the new bridge.
        if (!acceptingFlows_ || !bridges_) refusal = reason::kProxyStopped;
        else if (proxyConfiguration_ && QMSProxyTrafficPaused(proxyID, *proxyConfiguration_)) refusal = reason::kProxyTrafficPaused;
        else bridges_->insert(bridge);
    }
    // Started only after the lock is released, and with the bridge already in the set, so its
    // finish action finds it there to remove.
    if (!refusal) return bridge->start();
    // The bridge never ran: ending it closes the socket, stops the tunnel and closes the flow
    // with the refusal; the one failed event is this one, not the bridge's.
    bridge->setOnFinish(nullptr);
    QMSPublishFlowEvent(context->info, ev::kFailed, Dictionary{{ev::kReason, refusal}});
    bridge->finishWithError(QMSProxyError(refusal));
}

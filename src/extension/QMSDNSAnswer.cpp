/*
 * Answers one DNS query: reads the question name, asks the rules for a decision, takes the local,
 * direct, deny or proxy route, and ends with an answer and a "dns" event. answerQuery creates a
 * Run, the route functions fill it in, and completeRun turns a missing answer into SERVFAIL. An
 * offline run either completes from what is at hand, stops with needsNetwork, or becomes a
 * QMSDNSDeferredAnswer whose exchanges the caller makes before calling finish. The test hook is
 * shared by all runs and guarded by hookMutex.
 */
#include "extension/QMSDNSAnswer.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "extension/QMSDNSCache.h"
#include "extension/QMSDNSExchange.h"
#include "extension/QMSDNSExchangeViaProxy.h"
#include "extension/QMSDNSMessage.h"
#include "extension/QMSFlowEventQueue.h"
#include "proxyconfig/QMSFlowFailureReason.h"
#include "extension/QMSProxyActiveState.h"
#include "extension/QMSProxyFailureCooldown.h"
#include "platform/foundation/Clock.h"
#include "proxyconfig/QMSProxyConfiguration.h"
#include "proxyconfig/QMSProxyRuleEngine.h"
#include "proxyconfig/QMSProxySettings.h"

using foundation::Array;
using foundation::Data;
using foundation::Dictionary;
using foundation::Value;

namespace {

std::mutex &hookMutex() {
    static std::mutex m;
    return m;
}

QMSDNSDirectExchange &directHook() {
    static QMSDNSDirectExchange hook;
    return hook;
}

std::optional<Data> queryDirect(const Data &query, const std::string &server) {
    QMSDNSDirectExchange hook;
    {
        std::lock_guard guard(hookMutex());
        // Copied under the lock and called after it is released, so a slow exchange does not block
        // other queries and the hook may be replaced meanwhile.
        hook = directHook();
    }
    if (hook) return hook(query, server);
    return QMSDNSQueryDirect(query, server);
}

// The working values of one run, which end up in the "dns" event.
struct RunValues {
    bool provider = false;
    // Wall-clock seconds. A deferred run keeps the value, so its reported duration includes the
    // wait for the caller's exchanges.
    double startTime = 0;
    std::string name;
    // Set while the name is read and used later to find the record type; 0 when the question is
    // unreadable.
    size_t questionEnd = 0;
    std::string route;
    std::string rule;
    std::string proxyDisplay;
    std::string proxyID;
    // The server asked last, which after a success is the one that answered.
    std::string upstream;
    std::string proxyAlive = dnsroute::kLivenessNotApplicable;
    std::string cacheStatus = dnscache::kBypass;
    std::string failureStage;
    // Servers in the order they were asked, failed ones included; answers from a cache add nothing
    // here.
    std::vector<std::string> tried;
    std::optional<Data> answer;
    // A run that may not use the network stops where it would, with needsNetwork set.
    bool offline = false;
    // Such a run ends without an answer, an event or a recorded proxy attempt, so the caller can
    // repeat it with the network.
    bool needsNetwork = false;
    // An offline run whose only network need is direct exchanges with these servers, asked in
    // order until one answers (the direct and local routes): finished by the caller
    // (QMSDNSDeferredAnswer::finish).
    bool deferDirect = false;
    std::vector<std::string> deferredServers;
};

// Refers to the request without owning it, so the request must outlive the run. The values sit in
// a base of their own so that they can be copied into a run bound to another request.
struct Run : RunValues {
    const QMSDNSAnswerRequest &request;

    explicit Run(const QMSDNSAnswerRequest &r) : request(r) { provider = r.variant == QMSDNSAnswerVariant::provider; }
    // A run of its own request (a copy of r) that goes on from where values left it.
    Run(const QMSDNSAnswerRequest &r, const RunValues &values) : RunValues(values), request(r) {}

    // The source is called only when a route needs the server, so queries on other routes do not
    // pay for it.
    std::optional<std::string> originalServer() const {
        return request.originalServerSource ? request.originalServerSource() : request.originalServer;
    }
    std::vector<std::string> localServers() const {
        return request.localServersSource ? request.localServersSource() : request.localServers;
    }

    // The settings in force: the snapshot's when the request carries one.
    const QMSDNSSettings &settings() const { return request.snapshot ? request.snapshot->settings : request.settings; }

    // One direct exchange with server, recorded as an attempt.
    std::optional<Data> direct(const std::string &server) {
        upstream = server;
        // Recorded before the exchange, so a server that never replies counts as an attempt too.
        tried.push_back(server);
        return queryDirect(request.query, server);
    }
};

std::string joined(const std::vector<std::string> &items, const char *separator) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += separator;
        out += items[i];
    }
    return out;
}

// The response code is the low four bits of the fourth header byte: 0x83 gives 3, NXDOMAIN. There
// is no length check here, so callers first make sure that a full header is present.
std::uint8_t rcodeOf(const Data &answer) { return answer[3] & 0x0f; }

// An offline run hands its direct exchanges to the caller (servers asked in order) unless a
// test replaced the exchange; then it stops for the network.
bool deferDirect(Run &run, std::vector<std::string> servers) {
    {
        // A true result tells the route function to return at once, whether the run was deferred
        // or stopped for the network.
        std::lock_guard guard(hookMutex());
        if (directHook()) {
            run.needsNetwork = true;
            return true;
        }
    }
    if (servers.empty()) return false;  // nothing is sent: the run completes offline
    run.deferDirect = true;
    run.deferredServers = std::move(servers);
    return true;
}

// The direct route: the flow's own DNS server (provider) or the datagram's server (bridge).
void answerDirect(Run &run, const std::string &rule) {
    run.route = dnsroute::kDirect;
    run.rule = rule;
    run.cacheStatus = dnscache::kBypass;
    run.proxyAlive = dnsroute::kLivenessNotApplicable;
    if (run.provider) {
        // Asked for once and kept, so the server that is deferred or queried is also the one
        // reported. When it is empty nothing is sent, and the run ends as a failed direct
        // exchange.
        run.upstream = run.originalServer().value_or("");
        if (run.offline && deferDirect(run, run.upstream.empty() ? std::vector<std::string>{} : std::vector{run.upstream})) return;
        if (!run.upstream.empty()) run.answer = run.direct(run.upstream);
    } else {
        if (run.offline && deferDirect(run, {run.request.endpointHost})) return;
        run.answer = run.direct(run.request.endpointHost);
    }
    if (!run.answer) run.failureStage = dnsroute::kDirectDNSExchangeFailed;
}

// Local bootstrap names: the system's own DNS servers. This always asks the network (unless no
// server is known), so an offline run defers it like the direct route.
void answerLocal(Run &run) {
    run.route = dnsroute::kLocal;
    run.rule = dnsroute::kRuleLocal;
    run.cacheStatus = dnscache::kBypass;
    run.proxyAlive = dnsroute::kLivenessNotApplicable;
    if (run.provider) {
        // Read once, so the list handed to the caller and the list asked here cannot differ.
        const std::vector<std::string> servers = run.localServers();
        if (run.offline && deferDirect(run, servers)) return;
        for (const auto &server : servers) {
            run.answer = run.direct(server);
            // Any reply ends the loop, whatever its response code; only silence moves on to the
            // next server. If the first of two stays silent, both are in tried and the second is
            // the upstream.
            if (run.answer) break;
        }
    } else {
        if (run.offline && deferDirect(run, {run.request.endpointHost})) return;
        run.answer = run.direct(run.request.endpointHost);
    }
    if (!run.answer) run.failureStage = dnsroute::kDirectDNSExchangeFailed;
}

// The display name of a proxy record: its name, else its host, else empty.
std::string displayName(const Dictionary *proxy) { return proxy ? ProxyServer(*proxy).displayName() : std::string(); }

struct Candidate {
    std::string id;
    // Borrowed from the settings reader, not owned. Null when the id names no proxy, which only a
    // provider run keeps as a candidate.
    const Dictionary *proxy = nullptr;
};

// The password of a candidate, or nothing.
std::optional<std::string> passwordFor(const Run &run, const Candidate &candidate) {
    if (run.provider) {
        // Only a proxy with authentication ever sends a password; skipping the keychain for the
        // others keeps a file read off every answer, cached ones included.
        if (candidate.proxy && !ProxyServer(*candidate.proxy).isAuthEnabled()) return std::nullopt;
        // A provider run prefers the active passwords and then asks the stored ones. The bridge
        // below goes the other way round: stored first, then those sent with the request.
        if (auto active = QMSActiveProxyPasswords()) {
            const std::string &password = QMSString(*active, candidate.id);
            if (!password.empty()) return password;
        }
        return QMSProxyConfiguration::passwordForProxyID(candidate.id);
    }
    // The proxy is not null here, since bridge runs drop unknown ids before they become
    // candidates.
    if (!ProxyServer(*candidate.proxy).isAuthEnabled()) return std::nullopt;
    if (auto stored = QMSProxyConfiguration::passwordForProxyID(candidate.id)) return stored;
    const std::string &password = QMSString(run.request.passwords, candidate.id);
    if (!password.empty()) return password;
    return std::nullopt;
}

// The numeric address at which a candidate is reached, or empty.
std::string addressFor(const Run &run, const Candidate &candidate, const Dictionary &bootstrap) {
    const ProxyServer server(*candidate.proxy);
    // The bootstrap table comes first, then for a provider's DNS proxy the single bootstrap
    // address, then the proxy's own host if it is already numeric. A host name is not looked up;
    // the empty result makes the caller report a missing bootstrap address.
    std::string address = QMSString(bootstrap, candidate.id);
    if (address.empty() && run.provider && candidate.id == ProxySettingsReader(run.settings().configuration).dnsProxyID())
        address = run.settings().bootstrapAddress;
    if (address.empty() && QMSIsNumericHost(server.host())) address = server.host();
    return address;
}

// Why a candidate is skipped before any exchange, or empty when it may be tried.
std::string candidateCheck(const Run &run, const Candidate &candidate, bool last) {
    auto paused = [&] { return candidate.proxy && ProxyServer(*candidate.proxy).isTrafficPaused(); };
    auto unavailable = [&] {
        const ProxyServer server(*candidate.proxy);
        // An unavailable proxy is still tried when it has a source and connects automatically.
        return server.isUnavailable() && (server.sourceUUID().empty() || !server.isAutoConnect());
    };
    // The last candidate is exempt from the cooldown; otherwise a query could fail without a
    // single attempt when all its proxies had failed recently.
    auto cooling = [&] { return !last && QMSProxyInFailureCooldown(candidate.id); };
    if (run.provider) {
        if (paused()) return flowreason::kProxyTrafficPaused;
        // Must come before unavailable(), which dereferences the proxy.
        if (!candidate.proxy) return flowreason::kLinkedProxyUnavailable;
        if (unavailable()) return flowreason::kLinkedProxyUnavailable;
        if (cooling()) return flowreason::kProxyRecentFailure;
    } else {
        // The order decides which reason is reported: a paused proxy that is also cooling down
        // gives the recent failure here, but the pause in a provider run.
        if (cooling()) return flowreason::kProxyRecentFailure;
        if (paused()) return flowreason::kProxyTrafficPaused;
        if (unavailable()) return flowreason::kLinkedProxyUnavailable;
    }
    return {};
}

// Tries one candidate over every upstream server; true when an answer was accepted.
bool tryCandidate(Run &run, const Candidate &candidate, bool last, const Dictionary &bootstrap,
                  const Array &servers, bool cacheEnabled) {
    // Set before the checks, so the failover and "dns" events can name a candidate that was
    // skipped.
    run.proxyDisplay = displayName(candidate.proxy);
    run.proxyID = candidate.id;
    if (std::string skip = candidateCheck(run, candidate, last); !skip.empty()) {
        // Failing over publishes events and may reach the next candidate's network.
        if (run.offline) run.needsNetwork = true;
        run.failureStage = skip;
        return false;
    }
    // Safe to dereference: the check above has already turned away a candidate without a proxy.
    const ProxyServer server(*candidate.proxy);
    std::optional<std::string> password = passwordFor(run, candidate);
    std::string address = addressFor(run, candidate, bootstrap);
    if (run.offline) {
        // Only the caches of the first upstream server, and only an answer the exchange below
        // would accept from them.
        std::optional<Data> cached;
        // Later servers are not looked up, because a networked run would ask the first one before
        // them.
        if (cacheEnabled && !address.empty() && !servers.empty())
            cached = QMSDNSCachedReplyViaProxy(run.request.query, *candidate.proxy, password, address, QMSString(servers.front()));
        // The length is tested first, since the flag and response code tests read header bytes.
        // Truncated replies and codes other than NOERROR and NXDOMAIN are left to the networked
        // run, which may get a better answer elsewhere.
        if (!cached || cached->size() < kQMSDNSHeaderLength || ((*cached)[2] & kQMSDNSFlagTC) ||
            (rcodeOf(*cached) != kQMSDNSRcodeNoError && rcodeOf(*cached) != kQMSDNSRcodeNXDomain)) {
            run.needsNetwork = true;
            return false;
        }
        run.upstream = QMSString(servers.front());
        run.cacheStatus = dnscache::kHit;
        run.failureStage.clear();
        run.answer = std::move(cached);
        return true;
    }
    if (address.empty()) {
        run.failureStage = flowreason::kProxyBootstrapMissing;
        return false;
    }
    if (server.isAuthEnabled() && (!password || password->empty())) {
        run.failureStage = dnsroute::kProxyCredentialsMissing;
        return false;
    }
    for (const auto &entry : servers) {
        const std::string &upstream = QMSString(entry);
        run.upstream = upstream;
        // The exchange updates these three by reference. Liveness starts as unknown for each
        // server, while the stage and cache status start from the run's values.
        std::string stage = run.failureStage;
        std::string alive = kQMSDNSProxyAliveUnknown;
        std::string cache = run.cacheStatus;
        auto answer = QMSDNSQueryViaProxy(run.request.query, *candidate.proxy, password, address, upstream,
                                          cacheEnabled, stage, alive, cache);
        run.cacheStatus = cache;
        run.failureStage = stage;
        // A hit or a shared result sent nothing for this run, so it does not count as an attempt.
        if (cache != dnscache::kHit && cache != dnscache::kShared) run.tried.push_back(upstream);
        // One live result settles it for the whole run, across servers and candidates: false then
        // true gives true, and true then false stays true. A false only replaces unknown.
        if (alive == kQMSDNSProxyAliveTrue) run.proxyAlive = kQMSDNSProxyAliveTrue;
        else if (alive == kQMSDNSProxyAliveFalse && run.proxyAlive == kQMSDNSProxyAliveUnknown)
            run.proxyAlive = kQMSDNSProxyAliveFalse;
        if (!answer || answer->size() < kQMSDNSHeaderLength) continue;
        // A truncated reply is not passed on; the next server is asked instead.
        if ((*answer)[2] & kQMSDNSFlagTC) {
            run.failureStage = dnsroute::kTruncatedDNSResponse;
            continue;
        }
        std::uint8_t rcode = rcodeOf(*answer);
        // NXDOMAIN is a real answer and ends the search. A code such as SERVFAIL from the first
        // server lets the second one be asked.
        if (rcode == kQMSDNSRcodeNoError || rcode == kQMSDNSRcodeNXDomain) {
            run.answer = std::move(answer);
            return true;
        }
        run.failureStage = dnsroute::kUpstreamDNSError;
    }
    return false;
}

void answerThroughProxies(Run &run, const std::vector<std::string> &ids, bool cacheEnabled) {
    const Dictionary &configuration = run.settings().configuration;
    const ProxySettingsReader reader(configuration);
    run.route = dnsroute::kProxy;
    // The proxy route starts from unknown rather than not applicable, because tryCandidate
    // replaces only unknown with a dead result.
    run.proxyAlive = kQMSDNSProxyAliveUnknown;
    run.cacheStatus = dnscache::kBypass;
    run.failureStage.clear();

    const QMSDNSConfigurationSnapshot *snapshot = run.request.snapshot.get();
    // These two own the tables read when there is no snapshot; the references below point at them,
    // so they must live until the loop is done.
    Dictionary bootstrapRead;
    Array serversRead;
    if (!snapshot) {
        if (run.provider) {
            // For a provider an empty table means that none was handed over, so the shared one is
            // read; the bridge uses its request's table even when it is empty.
            bootstrapRead = run.request.settings.proxyBootstrapAddresses.empty() ? QMSProxyConfiguration::proxyBootstrapAddresses()
                                                                                 : run.request.settings.proxyBootstrapAddresses;
        } else {
            bootstrapRead = run.request.settings.proxyBootstrapAddresses;
        }
        serversRead = (!run.provider && run.request.servers) ? *run.request.servers
                                                             : QMSProxyConfiguration::dnsServersForConfiguration(configuration);
    }
    const Dictionary &bootstrap = snapshot ? snapshot->proxyBootstrapAddresses : bootstrapRead;
    const Array &servers = snapshot ? snapshot->servers : serversRead;

    std::vector<Candidate> candidates;
    for (const auto &id : ids) {
        const Dictionary *proxy = reader.proxyWithID(id);
        // The bridge leaves out unknown ids, while a provider keeps them so that they are reported
        // as unavailable and take part in failover.
        if (!proxy && !run.provider) continue;
        candidates.push_back({id, proxy});
    }
    for (size_t i = 0; i < candidates.size(); ++i) {
        const Candidate &candidate = candidates[i];
        // Counted after unknown ids were dropped, so it means the last candidate that can really
        // be tried.
        bool last = i + 1 == candidates.size();
        if (tryCandidate(run, candidate, last, bootstrap, servers, cacheEnabled)) {
            // An accepted answer is recorded with an empty reason, a cached one included.
            QMSRecordProxyAttempt(candidate.id, "");
            return;
        }
        // Before the attempt is recorded: an offline stop says nothing about the proxy and must
        // not count as its failure.
        if (run.needsNetwork) return;
        QMSRecordProxyAttempt(candidate.id, run.failureStage);
        // There is nothing to fail over to. Three failing candidates a, b and c publish two
        // events, a to b and b to c.
        if (last) continue;
        const Candidate &next = candidates[i + 1];
        std::string nextName = displayName(next.proxy);
        // An unknown proxy has no display name, so a provider's event shows its id instead.
        if (nextName.empty() && run.provider) nextName = next.id;
        Dictionary context = run.provider ? Dictionary{{flowevent::kProtocol, "DNS"}} : run.request.context;
        QMSPublishFlowEvent(context, flowevent::kFailover,
                            {{flowevent::kProxy, run.proxyDisplay},
                             {flowevent::kNextProxy, nextName},
                             {flowevent::kReason, run.failureStage.empty() ? std::string(flowreason::kProxyConnectFailed)
                                                                           : run.failureStage}});
    }
}

void publishDNSEvent(const Run &run, const Data &answer) {
    Dictionary fields;
    fields.set(flowevent::kDomain, run.name);
    if (run.provider) {
        fields.set(flowevent::kApplication, run.request.application);
        fields.set(flowevent::kApplicationDisplay, run.request.applicationDisplay);
    }
    fields.set(dnsroute::kRecordType, QMSDNSRecordType(run.request.query, run.questionEnd));
    fields.set(dnsroute::kRoute, run.route);
    fields.set(flowevent::kRule, run.rule);
    // The proxy fields stay empty on the other routes.
    bool proxied = run.route == dnsroute::kProxy;
    fields.set(flowevent::kProxy, proxied ? run.proxyDisplay : std::string());
    fields.set(flowevent::kProxyID, proxied ? run.proxyID : std::string());
    fields.set(dnsroute::kUpstream, run.upstream);
    std::string result = QMSDNSResult(answer);
    fields.set(dnsroute::kResult, result);
    fields.set(dnsroute::kResolved, QMSDNSAnswerSummary(answer));
    fields.set(dnsroute::kProxyAlive, run.proxyAlive);
    fields.set(dnsroute::kCache, run.cacheStatus);
    // Earlier servers or candidates may have left a stage behind although a later one answered, so
    // it is reported only when the result is SERVFAIL.
    fields.set(dnsroute::kFailureStage, result == "SERVFAIL" ? run.failureStage : std::string());
    fields.set(dnsroute::kTriedUpstreams, joined(run.tried, ","));
    fields.set(dnsroute::kAttempts, std::uint64_t(run.tried.size()));
    // The answer count is the big-endian number in header bytes 6 and 7: 00 02 gives 2. A shorter
    // reply counts as 0.
    std::uint64_t answerCount = answer.size() < 8 ? 0 : std::uint64_t((answer[6] << 8) | answer[7]);
    fields.set(dnsroute::kAnswerCount, answerCount);
    double elapsed = (foundation::wallTime() - run.startTime) * 1000;
    // The wall clock can be set back during a run, which would make the difference negative.
    if (run.provider) elapsed = std::max(0.0, elapsed);
    fields.set(flowevent::kDurationMs, std::int64_t(std::trunc(elapsed)));
    QMSPublishFlowEvent(run.provider ? Dictionary{} : run.request.context, flowevent::kDNS, std::move(fields));
}

}  // namespace

QMSDNSSettings QMSCurrentDNSSettings() {
    // Held over all three reads, so a writer that takes the same lock cannot change one of them in
    // between.
    std::lock_guard guard(QMSProxyConfiguration::classLock());
    return {QMSActiveDNSConfiguration().value_or(Dictionary{}), QMSActiveDNSBootstrapAddress().value_or(""),
            QMSActiveProxyBootstrapAddresses().value_or(Dictionary{})};
}

bool QMSIsUsableDNSConfiguration(const Value &configuration) {
    const Dictionary *document = configuration.asDictionary();
    // A result from validate means that the configuration was rejected.
    if (!document || QMSProxyConfiguration::validate(configuration)) return false;
    std::string_view mode = ProxySettingsReader(*document).dnsMode();
    if (mode == kDNSModeProxy || mode == kDNSModeNone) return true;
    // Automatic mode is usable only when some rule needs DNS to go through a proxy.
    return mode == kDNSModeAutomatic && QMSProxyConfiguration::requiresDNSProxyForRuleRouting(*document);
}

QMSDNSSettings QMSChooseDNSSettings(const QMSDNSSettings &providerSettings) {
    QMSDNSSettings current = QMSCurrentDNSSettings();
    // The choice is all or nothing: the configuration and its bootstrap addresses come from the
    // same settings and are never mixed.
    if (QMSIsUsableDNSConfiguration(Value(current.configuration))) return current;
    return providerSettings;
}

std::shared_ptr<const QMSDNSConfigurationSnapshot> QMSMakeDNSConfigurationSnapshot(QMSDNSSettings settings) {
    auto snapshot = std::make_shared<QMSDNSConfigurationSnapshot>();
    if (settings.proxyBootstrapAddresses.empty()) {
        // The stamp first: a write after it shows as a new stamp, never as a stale table.
        snapshot->bootstrapFromSharedSuite = true;
        snapshot->sharedSuiteStamp = QMSProxyConfiguration::sharedPreferencesStamp();
        snapshot->proxyBootstrapAddresses = QMSProxyConfiguration::proxyBootstrapAddresses();
    } else {
        snapshot->proxyBootstrapAddresses = settings.proxyBootstrapAddresses;
    }
    snapshot->servers = QMSProxyConfiguration::dnsServersForConfiguration(settings.configuration);
    // Built once here, so answerQuery can take its decisions from this set instead of passing the
    // configuration to the rule engine for each query.
    snapshot->rules = std::make_shared<const QMSProxyRuleSet>(settings.configuration);
    // Moved last, because the servers and rules above are still read from its configuration.
    snapshot->settings = std::move(settings);
    return snapshot;
}

void QMSSetDNSDirectExchangeForTesting(QMSDNSDirectExchange exchange) {
    std::lock_guard guard(hookMutex());
    // An empty function brings back the real exchange, since queryDirect uses the hook only when
    // it is set.
    directHook() = std::move(exchange);
}

// A run that waits for its direct exchanges: it keeps its own copy of the request.
struct QMSDNSDeferredAnswer::State {
    // Must stay declared before run: members are initialised in declaration order, and run binds
    // its reference to this copy. For the same reason a State stays in one place, behind a
    // unique_ptr.
    QMSDNSAnswerRequest request;
    Run run;
    State(const QMSDNSAnswerRequest &r, const RunValues &values) : request(r), run(request, values) {
        // Taken already; what they hold need not live on with the waiting run.
        request.originalServerSource = nullptr;
        request.localServersSource = nullptr;
    }
};

QMSDNSDeferredAnswer::QMSDNSDeferredAnswer(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here because deleting the State needs its full definition, which the header does not
// have.
QMSDNSDeferredAnswer::~QMSDNSDeferredAnswer() = default;

const Data &QMSDNSDeferredAnswer::query() const { return state_->request.query; }

// Not empty, since a run without servers is never deferred. The reference is valid as long as this
// object lives.
const std::vector<std::string> &QMSDNSDeferredAnswer::servers() const { return state_->run.deferredServers; }

namespace {

// The end of every completed run: SERVFAIL when there is no answer, then the "dns" event.
std::optional<Data> completeRun(Run &run) {
    if (!run.answer) run.answer = QMSDNSResponse(run.request.query, kQMSDNSRcodeServFail);
    // When not even a SERVFAIL can be built from the query, nothing is returned and no event is
    // published.
    if (!run.answer) return std::nullopt;
    publishDNSEvent(run, *run.answer);
    return run.answer;
}

}  // namespace

// Meant to be called once, after the exchanges: each call adds to the attempts and publishes an
// event. With three servers of which the second replied, serversAsked is 2, so two attempts are
// listed and the second server is the upstream.
std::optional<Data> QMSDNSDeferredAnswer::finish(std::optional<Data> reply, size_t serversAsked) {
    Run &run = state_->run;
    const std::vector<std::string> &servers = run.deferredServers;
    // The servers asked count as attempts, the last of them as the upstream, as when the run
    // made the exchanges itself.
    for (size_t i = 0; i < serversAsked && i < servers.size(); ++i) {
        run.upstream = servers[i];
        run.tried.push_back(servers[i]);
    }
    run.answer = std::move(reply);
    if (!run.answer) run.failureStage = dnsroute::kDirectDNSExchangeFailed;
    return completeRun(run);
}

namespace {

// An empty result has several meanings when offline: with *deferred set the caller makes the
// exchanges and calls finish; without it the query usually has to be repeated with the network.
std::optional<Data> answerQuery(const QMSDNSAnswerRequest &request, bool offline, std::unique_ptr<QMSDNSDeferredAnswer> *deferred) {
    Run run(request);
    run.offline = offline;
    run.startTime = foundation::wallTime();
    const Data &query = request.query;
    const Dictionary &configuration = run.settings().configuration;
    const QMSProxyRuleSet *rules = request.snapshot ? request.snapshot->rules.get() : nullptr;

    auto name = QMSDNSQuestionName(query, &run.questionEnd);
    if (!name) {
        // A query without a readable question can get no answer that matches it.
        if (run.provider) return QMSDNSResponse(query, kQMSDNSRcodeServFail);
        run.questionEnd = 0;
    }
    run.name = name.value_or("");

    const Dictionary decision = rules ? rules->decisionForDNSName(run.name, request.application).dictionary()
                                      : QMSProxyRuleEngine::decisionForDNSName(run.name, request.application, configuration);
    const bool shouldProxy =
        rules ? rules->shouldProxyDNSName(run.name) : QMSProxyConfiguration::shouldProxyDNSName(run.name, configuration);
    const std::string decisionRule = decision.string(decisionkeys::kRuleName);
    const bool proxyAction = decision.string(decisionkeys::kAction) == kRuleActionProxy;
    // All three must hold for the rule's own proxies to be used; otherwise the DNS mode decides
    // below.
    const bool ruleProxyRoute =
        shouldProxy && proxyAction && decision.string(decisionkeys::kDNSRoute) == kDNSRouteRuleProxy;
    // A decision that says nothing about the cache leaves it on.
    const bool cacheEnabled = decision.boolean(decisionkeys::kDNSCacheEnabled, true);
    // The bridge's direct routes name an unreadable (or root) query in the rule.
    auto directRule = [&](const std::string &rule) {
        if (!run.provider && run.name.empty()) return std::string(dnsroute::kRuleInvalidQuery);
        return rule;
    };

    // Tested before the exclusions, the DNS mode and the rules, so a bootstrap name is never
    // denied or sent through a proxy.
    if (QMSProxyConfiguration::isLocalDNSBootstrapName(Value(run.name))) {
        answerLocal(run);
    } else if (!shouldProxy) {
        answerDirect(run, directRule(dnsroute::kRuleDNSExclusion));
    } else if (!ruleProxyRoute) {
        std::string_view mode = ProxySettingsReader(configuration).dnsMode();
        if (mode == kDNSModeNone) {
            run.route = dnsroute::kDeny;
            run.rule = dnsroute::kRuleDNSMode;
            run.proxyAlive = dnsroute::kLivenessNotApplicable;
            run.cacheStatus = dnscache::kBypass;
            run.upstream.clear();
            run.failureStage.clear();
            // Built from the query itself without asking a server, so an offline run can complete
            // this route.
            run.answer = QMSDNSResponse(query, kQMSDNSRcodeNXDomain);
        } else if (mode == kDNSModeAutomatic || !proxyAction) {
            answerDirect(run, directRule(decisionRule));
        } else {
            run.rule = decisionRule;
            // As the only candidate this proxy is also the last, so a recent failure does not keep
            // it from being tried and no failover event follows.
            answerThroughProxies(run, {ProxySettingsReader(configuration).dnsProxyID()}, cacheEnabled);
        }
    } else {
        run.rule = decisionRule;
        std::vector<std::string> ids;
        // A decision without a list leaves ids empty: no proxy is tried and the run ends in
        // SERVFAIL.
        if (const Array *list = decision.array(decisionkeys::kProxyIDs))
            for (const auto &id : *list) ids.push_back(QMSString(id));
        answerThroughProxies(run, ids, cacheEnabled);
    }

    // Leaves before completeRun, so the repeated run publishes the only "dns" event for this
    // query.
    if (run.needsNetwork) return std::nullopt;
    if (run.deferDirect) {
        *deferred = std::unique_ptr<QMSDNSDeferredAnswer>(
            new QMSDNSDeferredAnswer(std::make_unique<QMSDNSDeferredAnswer::State>(request, run)));
        return std::nullopt;
    }
    return completeRun(run);
}

}  // namespace

// The null pointer is never written through, because only an offline run can set deferDirect.
std::optional<Data> QMSDNSAnswerQuery(const QMSDNSAnswerRequest &request) { return answerQuery(request, false, nullptr); }

std::optional<Data> QMSDNSAnswerQueryWithoutNetwork(const QMSDNSAnswerRequest &request,
                                                   std::unique_ptr<QMSDNSDeferredAnswer> &deferred) {
    // Cleared first, so that an object left from an earlier query is not taken for this one's.
    deferred.reset();
    return answerQuery(request, true, &deferred);
}

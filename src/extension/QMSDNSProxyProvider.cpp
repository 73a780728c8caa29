/*
 * Answers the DNS queries of UDP and TCP flows and runs the start, fallback and stop around that.
 * A start looks for an authenticated owner, sets a watchdog on it and then settles on a
 * configuration; when no owner turns up in time, flows are accepted in direct fallback, which asks
 * the local servers. UDP queries first try answerWithoutBlocking, and what it leaves goes to
 * answerForQuery on the DNS work queue; a TCP bridge is given both. mutex_ guards the settings,
 * the flow sets and the accepting switch, while ownerStartGeneration_ lets late callbacks notice
 * that a newer start or a stop has replaced theirs.
 */
#include "extension/QMSDNSProxyProvider.h"

#include "extension/QMSDNSDirectRound.h"
#include "extension/QMSDNSExchange.h"
#include "extension/QMSDNSMessage.h"
#include "extension/QMSDNSWorkQueue.h"
#include "extension/QMSFlowIdentification.h"
#include "extension/QMSProxyActiveState.h"
#include "extension/QMSProxyError.h"
#include "model/QMSLog.h"
#include "platform/foundation/Clock.h"
#include "proxyconfig/QMSProxyConfiguration.h"
#include "proxyconfig/QMSProxySettings.h"

using foundation::Data;
using foundation::Dictionary;
using foundation::Error;
using foundation::Value;

namespace {

// Settings may be taken as they are when the configuration is usable and, in "proxy" mode, the
// DNS proxy's address is known.
bool settingsAreComplete(const Value &configuration, const std::string &bootstrapAddress) {
    // Has to come first, because the next line dereferences the dictionary without checking it.
    if (!QMSIsUsableDNSConfiguration(configuration)) return false;
    return ProxySettingsReader(*configuration.asDictionary()).dnsMode() != "proxy" || !bootstrapAddress.empty();
}

// A missing value and one that is not a string both give "", which settingsAreComplete treats as
// an unknown address.
std::string stringOf(const Value *value) {
    if (!value) return {};
    if (const std::string *s = value->asString()) return *s;
    return {};
}

}  // namespace

// The object has to be held by a shared_ptr from the beginning, since self() and the weak
// references in the callbacks depend on shared_from_this.
std::shared_ptr<QMSDNSProxyProvider> QMSDNSProxyProvider::make() {
    return std::shared_ptr<QMSDNSProxyProvider>(new QMSDNSProxyProvider());
}

// The callbacks given to the watchdog hold weak references, so none of them can reach the provider
// any more at this point.
QMSDNSProxyProvider::~QMSDNSProxyProvider() {
    if (ownerWatchdog_) ownerWatchdog_->stop();
}

std::shared_ptr<QMSDNSProxyProvider> QMSDNSProxyProvider::self() {
    return std::static_pointer_cast<QMSDNSProxyProvider>(shared_from_this());
}

// ---- State

std::shared_ptr<QMSProxyOwnerWatchdog> QMSDNSProxyProvider::ownerWatchdog() const {
    std::lock_guard lock(mutex_);
    return ownerWatchdog_;
}

bool QMSDNSProxyProvider::isAcceptingFlows() const {
    std::lock_guard lock(mutex_);
    return acceptingFlows_;
}

std::optional<Dictionary> QMSDNSProxyProvider::dnsConfiguration() const {
    std::lock_guard lock(mutex_);
    return dnsConfiguration_;
}

std::string QMSDNSProxyProvider::bootstrapAddress() const {
    std::lock_guard lock(mutex_);
    return bootstrapAddress_;
}

Dictionary QMSDNSProxyProvider::proxyBootstrapAddresses() const {
    std::lock_guard lock(mutex_);
    return proxyBootstrapAddresses_;
}

size_t QMSDNSProxyProvider::udpFlowCount() const {
    std::lock_guard lock(mutex_);
    return udpFlows_.size();
}

size_t QMSDNSProxyProvider::tcpBridgeCount() const {
    std::lock_guard lock(mutex_);
    return tcpBridges_.size();
}

// All three values are copied under one lock, so a configuration is not paired with the bootstrap
// addresses of another. Without a configuration that field keeps its default.
QMSDNSSettings QMSDNSProxyProvider::startSettings() const {
    std::lock_guard lock(mutex_);
    QMSDNSSettings settings;
    if (dnsConfiguration_) settings.configuration = *dnsConfiguration_;
    settings.bootstrapAddress = bootstrapAddress_;
    settings.proxyBootstrapAddresses = proxyBootstrapAddresses_;
    return settings;
}

void QMSDNSProxyProvider::setAnswerer(Answerer answerer) {
    std::lock_guard lock(mutex_);
    answerer_ = std::move(answerer);
}

// The pointer is taken out under the lock and stopped after it is released, so stop() does not run
// with mutex_ held. Of two concurrent callers just one gets the watchdog; the other finds nothing
// to stop.
void QMSDNSProxyProvider::stopWatchdog() {
    std::shared_ptr<QMSProxyOwnerWatchdog> watchdog;
    {
        std::lock_guard lock(mutex_);
        watchdog = std::exchange(ownerWatchdog_, nullptr);
    }
    if (watchdog) watchdog->stop();
}

// ---- Start

void QMSDNSProxyProvider::startProxyWithOptions(Dictionary, StartCompletion completion) {
    // The former owner's watchdog goes first, so that it cannot release the network during the new
    // start. New flows are then refused until the start has a configuration or falls back.
    stopWatchdog();
    {
        std::lock_guard lock(mutex_);
        acceptingFlows_ = false;
    }
    // From here on, waiting callbacks of an earlier start see a different generation and end with
    // the superseded error.
    const std::uint64_t generation = ++ownerStartGeneration_;
    startWithAuthenticatedOwnerGeneration(generation, foundation::uptime() + kQMSDNSOwnerWaitSeconds, std::move(completion));
}

// One attempt of a start. The owner is read on the calling thread and the result handled on the
// main queue; without an owner the attempt repeats itself until the deadline, which stays the same
// across retries so that the total wait is bounded.
void QMSDNSProxyProvider::startWithAuthenticatedOwnerGeneration(std::uint64_t generation, double deadline,
                                                               StartCompletion completion) {
    std::optional<Dictionary> owner = QMSAuthenticatedOwnerConfiguration();
    std::weak_ptr<QMSDNSProxyProvider> weak = self();
    foundation::DispatchQueue::main().async([weak, generation, deadline, completion, owner] {
        auto provider = weak.lock();
        // A start or stop may have come between queueing this block and running it. The completion
        // is still called, so the caller of the replaced start gets an answer.
        if (!provider || provider->ownerStartGeneration() != generation) return completion(QMSSupersededStartError());

        if (!owner) {
            // The start ends without an error here: the provider runs on, answering through local
            // servers instead of the configured route.
            if (foundation::uptime() >= deadline) {
                QMS_LOG_WARN("%@", "Tallowgate owner protection provider=dns event=direct_fallback reason=no_authenticated_owner");
                provider->enterDirectFallback();
                return completion(std::nullopt);
            }
            // The generation is passed on unchanged instead of being read again, so the check at
            // the top of the next attempt can still tell that this start was replaced.
            foundation::DispatchQueue::main().asyncAfter(kQMSDNSStartRetryInterval, [weak, generation, deadline, completion] {
                auto provider = weak.lock();
                if (!provider) return completion(QMSSupersededStartError());
                provider->startWithAuthenticatedOwnerGeneration(generation, deadline, completion);
            });
            return;
        }

        auto watchdog = QMSProxyOwnerWatchdog::make(*owner);
        {
            // Stored before it is started, so that a stop arriving meanwhile finds the watchdog
            // and stops it.
            std::lock_guard lock(provider->mutex_);
            provider->ownerWatchdog_ = watchdog;
        }
        // The first callback reports that the owner was lost, the second whether monitoring could
        // begin. Both check the generation, since either may come after the start they belong to
        // was replaced.
        watchdog->start(
            [weak, generation](const std::string &reason) {
                auto provider = weak.lock();
                if (!provider || provider->ownerStartGeneration() != generation) return;
                QMS_LOG_WARN("Tallowgate owner protection provider=dns event=release_network reason=%@", reason);
                // Fallback comes before the cancellation, so the old flows are closed and the
                // owner's settings dropped by the time the provider cancels itself.
                provider->enterDirectFallback();
                provider->cancelProxyWithError(std::nullopt);
            },
            [weak, generation, completion, owner](bool monitoring) {
                auto provider = weak.lock();
                if (!provider || provider->ownerStartGeneration() != generation) return completion(QMSSupersededStartError());
                if (!monitoring) {
                    QMS_LOG_WARN("%@", "Tallowgate owner protection provider=dns event=direct_fallback reason=owner_unavailable");
                    provider->enterDirectFallback();
                    return completion(std::nullopt);
                }
                // Must be cleared before configureStartup, because finishStartingWithConfiguration
                // refuses to go on while isDirectFallback() holds. It may still be set from an
                // earlier fallback.
                provider->directFallback_ = false;
                provider->configureStartup(*owner, completion);
            });
    });
}

// Closes the existing flows, forgets the configuration and then accepts flows again. The flag is
// raised first, so queries arriving from now on are sent to the local servers by answerForQuery.
void QMSDNSProxyProvider::enterDirectFallback() {
    directFallback_ = true;
    // The stop also moves the generation on and drops the watchdog; its completion is not needed.
    stopProxyWithReason(netext::ProviderStopReason::ProviderFailed, nullptr);
    // Taken only now, since stopProxyWithReason locks mutex_ itself.
    std::lock_guard lock(mutex_);
    dnsConfiguration_.reset();
    bootstrapAddress_.clear();
    proxyBootstrapAddresses_ = Dictionary();
    // Makes dnsSnapshot discard the snapshot built from the dropped settings.
    ++settingsGeneration_;
    udpFlows_.clear();
    tcpBridges_.clear();
    // Undoes the refusal set by the stop above; without this the fallback would take no flows.
    acceptingFlows_ = true;
}

// Picks the first complete source: the owner's configuration, then the stored one. Configuration,
// bootstrap address and address table are taken from the same source and not mixed. If neither is
// complete, nothing is passed on and finishStartingWithConfiguration waits for published settings.
void QMSDNSProxyProvider::configureStartup(const Dictionary &ownerConfiguration, StartCompletion completion) {
    std::optional<Dictionary> configuration;
    std::string bootstrap;
    Value table;
    const Value *ownerSettings = ownerConfiguration.find("configuration");
    const std::string ownerBootstrap = stringOf(ownerConfiguration.find("bootstrapAddress"));
    // In "proxy" mode a configuration without a bootstrap address counts as incomplete, so the
    // stored settings get their turn even though the owner sent some.
    if (ownerSettings && settingsAreComplete(*ownerSettings, ownerBootstrap)) {
        configuration = *ownerSettings->asDictionary();
        bootstrap = ownerBootstrap;
        if (const Value *v = ownerConfiguration.find("proxyBootstrapAddresses")) table = *v;
    } else {
        std::optional<Dictionary> stored = QMSProxyConfiguration::load();
        std::string storedBootstrap = QMSProxyConfiguration::dnsBootstrapAddress().value_or("");
        if (stored && settingsAreComplete(Value(*stored), storedBootstrap)) {
            configuration = stored;
            bootstrap = storedBootstrap;
            table = Value(QMSProxyConfiguration::proxyBootstrapAddresses());
        }
    }
    finishStartingWithConfiguration(std::move(configuration), std::move(bootstrap), std::move(table),
                                    foundation::uptime() + kQMSDNSSettingsWaitSeconds, std::move(completion));
}

void QMSDNSProxyProvider::finishStartingWithConfiguration(std::optional<Dictionary> configuration, std::string bootstrapAddress,
                                                          Value proxyBootstrapAddresses, double deadline,
                                                          StartCompletion completion) {
    // A stop or a fallback may have happened since the caller's check. Both drop the watchdog, so
    // its absence means that this start is over.
    if (isDirectFallback() || !ownerWatchdog()) return completion(QMSSupersededStartError());

    QMSDNSSettings published = QMSCurrentDNSSettings();
    // Complete published settings win over those passed in, on the first attempt as well as on
    // retries.
    if (settingsAreComplete(Value(published.configuration), published.bootstrapAddress)) {
        configuration = published.configuration;
        bootstrapAddress = published.bootstrapAddress;
        proxyBootstrapAddresses = Value(published.proxyBootstrapAddresses);
    }

    if (configuration) {
        std::lock_guard lock(mutex_);
        dnsConfiguration_ = std::move(configuration);
        bootstrapAddress_ = std::move(bootstrapAddress);
        // A value that is not a dictionary, such as the empty one a retry passes, becomes an empty
        // table.
        const Dictionary *table = proxyBootstrapAddresses.asDictionary();
        proxyBootstrapAddresses_ = table ? *table : Dictionary();
        // Raised in the same locked section as the settings, so a snapshot built from the former
        // ones no longer matches.
        ++settingsGeneration_;
        udpFlows_.clear();
        tcpBridges_.clear();
        acceptingFlows_ = true;
        return completion(std::nullopt);
    }

    // Checked after the settings, so settings published just before the deadline still complete
    // the start.
    if (foundation::uptime() >= deadline) {
        QMS_LOG_ERROR("%@", "Tallowgate DNS startup rejected: no valid provider or active proxy configuration");
        return completion(QMSProxyError(kQMSDNSConfigurationUnavailableMessage));
    }
    // Only the transparent provider's published settings can still complete the start. A retry
    // of a start that a newer start or a stop has replaced ends with the superseded error.
    const std::uint64_t generation = ownerStartGeneration();
    std::weak_ptr<QMSDNSProxyProvider> weak = self();
    foundation::DispatchQueue::main().asyncAfter(kQMSDNSStartRetryInterval, [weak, generation, deadline, completion] {
        auto provider = weak.lock();
        if (!provider || provider->ownerStartGeneration() != generation) return completion(QMSSupersededStartError());
        // Passes no settings, because the given ones were already found missing. The deadline is
        // kept, which ends the retries.
        provider->finishStartingWithConfiguration(std::nullopt, std::string(), Value(), deadline, completion);
    });
}

// ---- Stop

void QMSDNSProxyProvider::stopProxyWithReason(netext::ProviderStopReason, std::function<void()> completion) {
    // Comes first, so that retries and watchdog callbacks still waiting find themselves replaced
    // and do not bring the provider up again.
    ++ownerStartGeneration_;
    stopWatchdog();
    std::set<std::shared_ptr<netext::AppProxyUDPFlow>> flows;
    std::set<std::shared_ptr<QMSDNSQueryTCPBridge>> bridges;
    {
        std::lock_guard lock(mutex_);
        acceptingFlows_ = false;
        // The sets are emptied under the same lock that refuses new flows, so no flow can slip in
        // between. Closing happens after the lock is released, because the bridges' finish
        // callback takes mutex_ too.
        flows.swap(udpFlows_);
        bridges.swap(tcpBridges_);
    }
    for (const auto &flow : flows) {
        flow->closeReadWithError(std::nullopt);
        flow->closeWriteWithError(std::nullopt);
    }
    for (const auto &bridge : bridges) bridge->finishWithError(std::nullopt);
    // enterDirectFallback passes no completion.
    if (completion) completion();
}

// ---- DNS servers and answers

std::vector<std::string> QMSDNSProxyProvider::systemServers() const {
    std::vector<std::string> servers;
    // Entries that are not numeric addresses are left out, since resolving a server's name would
    // itself need DNS.
    for (const auto &server : systemDNSSettings().servers)
        if (QMSIsNumericHost(server)) servers.push_back(server);
    return servers;
}

// Prefers the server the application addressed. When the endpoint is not a numeric host, the first
// numeric system server stands in, and nothing is returned if there is none.
std::optional<std::string> QMSDNSProxyProvider::originalDNSServerForEndpoint(const netext::Endpoint &endpoint) const {
    if (endpoint.isHostEndpoint() && QMSIsNumericHost(endpoint.hostname())) return endpoint.hostname();
    std::vector<std::string> servers = systemServers();
    if (!servers.empty()) return servers.front();
    return std::nullopt;
}

std::vector<std::string> QMSDNSProxyProvider::localDNSServersForEndpoint(const netext::Endpoint &endpoint) const {
    std::vector<std::string> servers;
    auto add = [&](const std::string &server) {
        if (servers.size() >= kQMSDNSLocalServerLimit) return;
        for (const auto &s : servers)
            if (s == server) return;
        servers.push_back(server);
    };
    if (auto original = originalDNSServerForEndpoint(endpoint)) add(*original);
    for (const auto &server : systemServers()) add(server);
    return servers;
}

// Blocks while the servers are asked in turn. If none answers, the application gets SERVFAIL
// instead of running into its own timeout; nothing is returned when the query has no readable
// question.
std::optional<Data> QMSDNSProxyProvider::directAnswerForQuery(const Data &query, const netext::Endpoint &endpoint) const {
    size_t asked = 0;
    if (auto answer = QMSDNSQueryDirectInTurn(query, localDNSServersForEndpoint(endpoint), 0, &asked)) return answer;
    return QMSDNSResponse(query, kQMSDNSRcodeServFail);
}

std::shared_ptr<const QMSDNSConfigurationSnapshot> QMSDNSProxyProvider::dnsSnapshot() {
    // Generations first: a change after reading them makes the next query build again.
    const std::uint64_t active = QMSActiveDNSSettingsGeneration();
    const std::uint64_t own = settingsGeneration_.load();
    std::shared_ptr<const QMSDNSConfigurationSnapshot> kept;
    {
        std::lock_guard lock(snapshotMutex_);
        // Both generations must match: one changes with the active published settings, the other
        // with this provider's own.
        if (snapshot_ && snapshotActiveGeneration_ == active && snapshotSettingsGeneration_ == own) kept = snapshot_;
    }
    // A bootstrap address taken from the shared suite can change without either generation moving,
    // so the suite's stamp is compared as well. This is done outside snapshotMutex_.
    if (kept && (!kept->bootstrapFromSharedSuite || kept->sharedSuiteStamp == QMSProxyConfiguration::sharedPreferencesStamp()))
        return kept;
    // Built without holding the lock, so other threads are not kept waiting. Two threads may build
    // at the same time; the later one to store replaces the other, and each returns its own.
    auto snapshot = QMSMakeDNSConfigurationSnapshot(QMSChooseDNSSettings(startSettings()));
    std::lock_guard lock(snapshotMutex_);
    snapshot_ = snapshot;
    snapshotActiveGeneration_ = active;
    snapshotSettingsGeneration_ = own;
    return snapshot;
}

// Gives an answer made from memory, or fills deferred when a direct exchange with servers is still
// needed. With neither, the query has to go through answerForQuery.
std::optional<Data> QMSDNSProxyProvider::answerWithoutNetwork(const Data &query, const netext::Endpoint &endpoint,
                                                              const std::string &application,
                                                              const std::string &applicationDisplay,
                                                              std::unique_ptr<QMSDNSDeferredAnswer> &deferred) {
    deferred.reset();
    if (isDirectFallback()) return std::nullopt;
    {
        std::lock_guard lock(mutex_);
        // A set answerer has to see the queries itself, and it is called by answerForQuery alone.
        if (answerer_) return std::nullopt;
    }
    QMSDNSAnswerRequest request;
    request.variant = QMSDNSAnswerVariant::provider;
    request.query = query;
    request.snapshot = dnsSnapshot();
    request.application = application;
    request.applicationDisplay = applicationDisplay;
    // The direct and local routes ask for their servers; answers from memory never do.
    request.originalServerSource = [this, &endpoint] { return originalDNSServerForEndpoint(endpoint); };
    // Both sources hold the endpoint by reference and the provider by plain pointer, so they may
    // be called only while this call lasts.
    request.localServersSource = [this, &endpoint] { return localDNSServersForEndpoint(endpoint); };
    return QMSDNSAnswerQueryWithoutNetwork(request, deferred);
}

std::optional<Data> QMSDNSProxyProvider::answerWithoutBlocking(const Data &query, const netext::Endpoint &endpoint,
                                                               const std::string &application,
                                                               const std::string &applicationDisplay, bool *taken,
                                                               std::function<void(std::optional<Data>)> done) {
    *taken = false;
    std::unique_ptr<QMSDNSDeferredAnswer> deferred;
    // Three outcomes follow. A returned answer is final and done is not called; nothing with
    // *taken true means done delivers the answer later; nothing with *taken false leaves the query
    // to the caller, who should use answerForQuery.
    auto offline = answerWithoutNetwork(query, endpoint, application, applicationDisplay, deferred);
    if (offline) return offline;
    if (!deferred) return std::nullopt;
    *taken = true;
    // Shared rather than unique, because finish is copied into std::function objects and the work
    // queue operation needs the same object.
    std::shared_ptr<QMSDNSDeferredAnswer> run = std::move(deferred);
    // Turns the raw reply, or its absence, into the final answer, along with the number of servers
    // asked.
    auto finish = [run, done](std::optional<Data> reply, size_t serversAsked) { done(run->finish(std::move(reply), serversAsked)); };
    // On true the exchange is under way and finish will be called by it. On false it was not
    // accepted, and the code below has to see to the answer.
    if (QMSDNSQueryDirectLater(run->query(), run->servers(), finish)) return std::nullopt;
    // Too many exchanges wait already: this one blocks a DNS worker like any other.
    QMSDNSWorkQueue().addOperation([run, finish] {
        size_t asked = 0;
        std::optional<Data> reply = QMSDNSQueryDirectInTurn(run->query(), run->servers(), 0, &asked);
        finish(std::move(reply), asked);
    });
    return std::nullopt;
}

// The blocking route. It looks up the servers before asking, whereas answerWithoutNetwork hands
// over functions that are called on demand.
QMSDNSProxyProvider::Answerer QMSDNSProxyProvider::defaultAnswerer() {
    return [](QMSDNSProxyProvider &provider, const Data &query, const netext::Endpoint &endpoint, const std::string &application,
              const std::string &applicationDisplay) {
        QMSDNSAnswerRequest request;
        request.variant = QMSDNSAnswerVariant::provider;
        request.query = query;
        request.snapshot = provider.dnsSnapshot();
        request.application = application;
        request.applicationDisplay = applicationDisplay;
        request.originalServer = provider.originalDNSServerForEndpoint(endpoint);
        request.localServers = provider.localDNSServersForEndpoint(endpoint);
        return QMSDNSAnswerQuery(request);
    };
}

// May block, so flows call it from the DNS work queue rather than from a read completion. Direct
// fallback takes precedence even over a set answerer.
std::optional<Data> QMSDNSProxyProvider::answerForQuery(const Data &query, const netext::Endpoint &endpoint,
                                                        const std::string &application, const std::string &applicationDisplay) {
    if (isDirectFallback()) return directAnswerForQuery(query, endpoint);
    Answerer answerer;
    {
        // Copied under the lock and called without it, since an answerer can take long and the
        // default one locks mutex_ through dnsSnapshot.
        std::lock_guard lock(mutex_);
        answerer = answerer_;
    }
    if (!answerer) answerer = defaultAnswerer();
    return answerer(*this, query, endpoint, application, applicationDisplay);
}

// ---- Flows

bool QMSDNSProxyProvider::handleNewFlow(std::shared_ptr<netext::AppProxyFlow> offered) {
    // Called on any thread (takesNewFlowsOnAnyThread): whether flows are taken is decided under
    // the lock that keeps them, so a stop either finds the flow among them or it is not taken.
    if (auto udp = std::dynamic_pointer_cast<netext::AppProxyUDPFlow>(offered)) {
        // Its read completions only answer from memory, send and hand off: they never block.
        udp->setReadCompletionsNeverBlock(true);
        {
            // The flow is kept before it is opened, because readUDPFlow gives up on a flow that is
            // not in the set.
            std::lock_guard lock(mutex_);
            if (!acceptingFlows_) return false;
            udpFlows_.insert(udp);
        }
        std::weak_ptr<QMSDNSProxyProvider> weak = self();
        // The completion holds the flow itself but the provider weakly, so an opening flow does
        // not keep a released provider alive.
        udp->open(std::nullopt, [weak, udp](std::optional<Error> error) {
            auto provider = weak.lock();
            if (!provider) return;
            if (error) {
                std::lock_guard lock(provider->mutex_);
                provider->udpFlows_.erase(udp);
                return;
            }
            provider->readUDPFlow(udp);
        });
        return true;
    }
    // Flows that are neither UDP nor TCP are refused with false.
    if (auto tcp = std::dynamic_pointer_cast<netext::AppProxyTCPFlow>(offered)) return startTCPFlow(std::move(tcp));
    return false;
}

bool QMSDNSProxyProvider::startTCPFlow(std::shared_ptr<netext::AppProxyTCPFlow> flow) {
    // Read once per connection and copied into the callbacks, as is the remote endpoint, so
    // answering a query needs no access to the flow.
    const std::string application = flow->metaData().sourceAppSigningIdentifier;
    const std::string display = QMSFlowApplicationForLog(flow->metaData());
    auto bridge = QMSDNSQueryTCPBridge::make(flow);
    std::weak_ptr<QMSDNSProxyProvider> weak = self();
    bridge->setAnswerForQuery([weak, endpoint = flow->remoteEndpoint(), application, display](const Data &query) -> std::optional<Data> {
        auto provider = weak.lock();
        if (!provider) return std::nullopt;
        return provider->answerForQuery(query, endpoint, application, display);
    });
    bridge->setAnswerWithoutBlocking([weak, endpoint = flow->remoteEndpoint(), application, display](
                                         const Data &query, bool *taken,
                                         std::function<void(std::optional<Data>)> done) -> std::optional<Data> {
        *taken = false;
        auto provider = weak.lock();
        if (!provider) return std::nullopt;
        return provider->answerWithoutBlocking(query, endpoint, application, display, taken, std::move(done));
    });
    // The bridge arrives as a plain reference while the set holds shared pointers, hence the
    // search by address. After a stop the set is already empty and nothing is found.
    bridge->setOnFinish([weak](QMSDNSQueryTCPBridge &finished) {
        auto provider = weak.lock();
        if (!provider) return;
        std::lock_guard lock(provider->mutex_);
        for (auto it = provider->tcpBridges_.begin(); it != provider->tcpBridges_.end(); ++it)
            if (it->get() == &finished) {
                provider->tcpBridges_.erase(it);
                return;
            }
    });
    {
        // Kept only when the callbacks are in place, and before start(), so a bridge that finishes
        // at once still finds itself in the set and is removed. If flows are refused by now, the
        // bridge is dropped unstarted.
        std::lock_guard lock(mutex_);
        if (!acceptingFlows_) return false;
        tcpBridges_.insert(bridge);
    }
    bridge->start();
    return true;
}

// Leaves the set first, which keeps readUDPFlow from reading the flow again, and is closed outside
// the lock. Without an error both directions close normally.
void QMSDNSProxyProvider::removeUDPFlow(const std::shared_ptr<netext::AppProxyUDPFlow> &flow, std::optional<Error> error) {
    {
        std::lock_guard lock(mutex_);
        udpFlows_.erase(flow);
    }
    flow->closeReadWithError(error);
    flow->closeWriteWithError(error);
}

// answers[i] goes to endpoints[i], so both lists must have the same length. A failed write removes
// the whole flow, not just the one answer.
void QMSDNSProxyProvider::writeUDPAnswers(const std::shared_ptr<netext::AppProxyUDPFlow> &flow, std::vector<Data> answers,
                                          std::vector<netext::Endpoint> endpoints) {
    std::weak_ptr<QMSDNSProxyProvider> weak = self();
    flow->writeDatagramsNow(std::move(answers), std::move(endpoints), [weak, flow](std::optional<Error> error) {
        if (!error) return;
        if (auto provider = weak.lock()) provider->removeUDPFlow(flow, error);
    });
}

void QMSDNSProxyProvider::readUDPFlow(std::shared_ptr<netext::AppProxyUDPFlow> flow) {
    {
        // Ends the read loop: after a stop or removeUDPFlow no further read is asked for.
        std::lock_guard lock(mutex_);
        if (!acceptingFlows_ || !udpFlows_.count(flow)) return;
    }
    const std::string application = flow->metaData().sourceAppSigningIdentifier;
    const std::string display = QMSFlowApplicationForLog(flow->metaData());
    std::weak_ptr<QMSDNSProxyProvider> weak = self();
    // One read is outstanding at a time, since the next is asked for at the end of this handler.
    flow->readDatagrams([weak, flow, application, display](std::vector<Data> datagrams, std::vector<netext::Endpoint> endpoints,
                                                           std::optional<Error> error) {
        auto provider = weak.lock();
        if (!provider) return;
        // No datagrams and no error means the flow has ended, so it is removed without an error.
        // The size check allows both lists to be indexed together below.
        if (error || datagrams.empty() || datagrams.size() != endpoints.size()) return provider->removeUDPFlow(flow, error);
        // Answers that need no network are made and sent here, on the reading thread. A query
        // that only waits for a direct exchange is sent from here too, and its answer is written
        // by the thread that receives the reply. Only queries whose answering blocks (proxied
        // exchanges) go to the DNS work queue.
        std::vector<Data> ready;
        std::vector<netext::Endpoint> readyFor;
        for (size_t i = 0; i < datagrams.size(); ++i) {
            bool taken = false;
            auto offline = provider->answerWithoutBlocking(
                datagrams[i], endpoints[i], application, display, &taken, [weak, flow, endpoint = endpoints[i]](std::optional<Data> answer) {
                    // May run much later and on another thread, so the provider and its accepting
                    // state are checked again before writing.
                    auto provider = weak.lock();
                    if (!provider || !answer || !provider->isAcceptingFlows()) return;
                    provider->writeUDPAnswers(flow, {std::move(*answer)}, {endpoint});
                });
            // Tested before the answer, because a query in progress also returns nothing and would
            // otherwise be queued and answered twice.
            if (taken) continue;
            if (auto answer = std::move(offline)) {
                ready.push_back(std::move(*answer));
                readyFor.push_back(endpoints[i]);
                continue;
            }
            // The datagram can be moved away, as this is the last use of it in the loop. The
            // operation owns all it needs and does not depend on this handler's lists.
            QMSDNSWorkQueue().addOperation([weak, flow, application, display, query = std::move(datagrams[i]), endpoint = endpoints[i]] {
                auto provider = weak.lock();
                if (!provider) return;
                std::optional<Data> answer = provider->answerForQuery(query, endpoint, application, display);
                if (!answer || !provider->isAcceptingFlows()) return;
                // Sent from this thread, which has the answer, rather than handed to the write queue.
                provider->writeUDPAnswers(flow, {std::move(*answer)}, {endpoint});
            });
        }
        // The answers found at once are sent together in a single write, after the whole batch has
        // been looked at.
        if (!ready.empty() && provider->isAcceptingFlows()) provider->writeUDPAnswers(flow, std::move(ready), std::move(readyFor));
        // Reading goes on at once; the answers come back in whatever order they are ready.
        provider->readUDPFlow(flow);
    });
}

#pragma once
// DNS answering: the one procedure that turns a DNS query the extension answers itself into an
// answer. It reads the question, asks the rule engine how the name is to be resolved, answers
// LOCAL (the system's own DNS servers), DIRECT (a DNS server without proxy), DENY (NXDOMAIN) or
// PROXY (an ordered list of proxies and upstream servers with failover and cooldown), and
// publishes one "dns" flow event telling how the answer came about. Two callers: the DNS proxy
// provider (per query of the system's DNS flows) and the transparent proxy's DNS bridge (per
// datagram of a UDP flow to port 53); QMSDNSAnswerRequest::variant selects their differences.
// Runs block their thread for the whole exchange and may run concurrently on any thread; a
// provider run of the direct or local route can instead be handed its direct exchanges
// (QMSDNSDeferredAnswer) so that no thread waits for the server.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"

// Route values of the "dns" event.
namespace dnsroute {
inline constexpr const char *kLocal = "LOCAL";
inline constexpr const char *kDirect = "DIRECT";
inline constexpr const char *kDeny = "DENY";
inline constexpr const char *kProxy = "PROXY";
// Fixed rule values of the "dns" event.
inline constexpr const char *kRuleLocal = "LOCAL";
inline constexpr const char *kRuleDNSMode = "DNS_MODE";
inline constexpr const char *kRuleDNSExclusion = "DNS_EXCLUSION";
inline constexpr const char *kRuleInvalidQuery = "INVALID_QUERY";
// Failure stages set by the answering.
inline constexpr const char *kDirectDNSExchangeFailed = "direct_dns_exchange_failed";
inline constexpr const char *kTruncatedDNSResponse = "truncated_dns_response";
inline constexpr const char *kUpstreamDNSError = "upstream_dns_error";
inline constexpr const char *kProxyCredentialsMissing = "proxy_credentials_missing";
// Field keys of the "dns" event that QMSFlowEvents.h does not name.
inline constexpr const char *kRecordType = "recordType";
inline constexpr const char *kRoute = "route";
inline constexpr const char *kUpstream = "upstream";
inline constexpr const char *kResult = "result";
inline constexpr const char *kResolved = "resolved";
inline constexpr const char *kProxyAlive = "proxyAlive";
inline constexpr const char *kCache = "cache";
inline constexpr const char *kFailureStage = "failureStage";
inline constexpr const char *kTriedUpstreams = "triedUpstreams";
inline constexpr const char *kAttempts = "attempts";
inline constexpr const char *kAnswerCount = "answerCount";
// Liveness value when no proxy is on the route.
inline constexpr const char *kLivenessNotApplicable = "n/a";
}  // namespace dnsroute

// The DNS settings in force: a ProxySettings document, the resolved address of the proxy named
// by its dnsProxyID, and proxy id to resolved numeric address.
struct QMSDNSSettings {
    foundation::Dictionary configuration;
    std::string bootstrapAddress;
    foundation::Dictionary proxyBootstrapAddresses;
};

// The settings the transparent provider published (read under the process-wide lock): the
// active DNS configuration (or an empty dictionary), bootstrap address (or "") and proxy
// bootstrap addresses (or an empty dictionary).
QMSDNSSettings QMSCurrentDNSSettings();
// Whether configuration is a dictionary that validates and whose dnsMode is "proxy" or "none",
// or "automatic" while a rule needs the DNS proxy for routing.
bool QMSIsUsableDNSConfiguration(const foundation::Value &configuration);
// The provider's choice per query: QMSCurrentDNSSettings when usable, else providerSettings.
QMSDNSSettings QMSChooseDNSSettings(const QMSDNSSettings &providerSettings);

class QMSProxyRuleSet;

// What answering needs of one set of DNS settings, prepared once per change of the settings and
// shared read-only by every query made under them.
struct QMSDNSConfigurationSnapshot {
    QMSDNSSettings settings;
    // The rules of settings.configuration, prepared.
    std::shared_ptr<const QMSProxyRuleSet> rules;
    // The upstream servers of settings.configuration.
    foundation::Array servers;
    // Proxy id to numeric address for the proxied route.
    foundation::Dictionary proxyBootstrapAddresses;
    // proxyBootstrapAddresses came from the shared suite (settings carried none), read when the
    // suite's file had this stamp.
    bool bootstrapFromSharedSuite = false;
    std::string sharedSuiteStamp;
};

// The provider's snapshot of settings: the prepared rules and servers, and for the proxy
// bootstrap table settings' own or, when that is empty, the shared suite's.
std::shared_ptr<const QMSDNSConfigurationSnapshot> QMSMakeDNSConfigurationSnapshot(QMSDNSSettings settings);

// Which caller runs the procedure.
enum class QMSDNSAnswerVariant {
    provider,          // the DNS proxy provider
    transparentProxy,  // the transparent proxy's DNS bridge
};

// One answering run.
struct QMSDNSAnswerRequest {
    QMSDNSAnswerVariant variant = QMSDNSAnswerVariant::provider;
    // The query as received.
    foundation::Data query;
    // Provider: the chosen settings (QMSChooseDNSSettings). Bridge: its configuration and its
    // bootstrapAddresses as proxyBootstrapAddresses (bootstrapAddress is not read).
    QMSDNSSettings settings;

    // Provider: when given, the prepared form of settings (which may then be left empty).
    std::shared_ptr<const QMSDNSConfigurationSnapshot> snapshot;

    // The querying app's signing identifier (may be empty): the rule decision uses it in both
    // variants; only the provider's "dns" event carries it.
    std::string application;

    // ---- Provider ----
    // The querying app's display form (may be empty).
    std::string applicationDisplay;
    // originalDNSServerForEndpoint: the flow's DNS server, or nothing.
    std::optional<std::string> originalServer;
    // localDNSServersForEndpoint: at most 3 numeric servers for local bootstrap names.
    std::vector<std::string> localServers;
    // When set, they give originalServer and localServers, asked only by a run that takes the
    // direct or local route (finding the host's servers may read a file).
    std::function<std::optional<std::string>()> originalServerSource;
    std::function<std::vector<std::string>()> localServersSource;

    // ---- Transparent proxy bridge ----
    // The host of the datagram's endpoint (the DNS server the app addressed).
    std::string endpointHost;
    // The flow's event context, used for every event of the run.
    foundation::Dictionary context;
    // The bridge's proxy passwords (proxy id to password).
    foundation::Dictionary passwords;
    // The bridge's upstream servers (taken at creation); when absent the configuration's.
    std::optional<foundation::Array> servers;
};

// Answers one query; publishes the "dns" event (and "failover" events between candidates).
// Nothing only when no answer can be built: the provider gets SERVFAIL for a query without a
// readable question, the bridge gets nothing (and no event) for such a query.
std::optional<foundation::Data> QMSDNSAnswerQuery(const QMSDNSAnswerRequest &request);

// A run of the direct or local route that waits for its direct exchanges, made by the caller
// (QMSDNSQueryDirectLater) without holding a thread. Any thread.
class QMSDNSDeferredAnswer {
public:
    ~QMSDNSDeferredAnswer();
    QMSDNSDeferredAnswer(const QMSDNSDeferredAnswer &) = delete;
    QMSDNSDeferredAnswer &operator=(const QMSDNSDeferredAnswer &) = delete;

    const foundation::Data &query() const;
    // The servers to ask in order until one answers, each as QMSDNSQueryDirect asks it.
    const std::vector<std::string> &servers() const;
    // Completes the run with the reply of the last server asked (nothing when none answered)
    // after the first serversAsked servers were asked: the same answer and "dns" event the
    // blocking run gives. Call once.
    std::optional<foundation::Data> finish(std::optional<foundation::Data> reply, size_t serversAsked);

    // Made by QMSDNSAnswerQueryWithoutNetwork only (State is its own).
    struct State;
    explicit QMSDNSDeferredAnswer(std::unique_ptr<State> state);

private:
    std::unique_ptr<State> state_;
};

// The answer when it needs no network: a query without a readable question, a DENY by the DNS
// mode, or a proxied query whose first candidate answers it from the caches. The run is then
// complete (its "dns" event published) exactly as QMSDNSAnswerQuery would make it. Nothing
// when the answer has to wait on the network; nothing was published then. When the run only
// waits for direct exchanges (the direct and local routes), deferred is set and the caller makes
// the exchanges and finishes the run with QMSDNSDeferredAnswer::finish; otherwise the query is
// answered with QMSDNSAnswerQuery.
std::optional<foundation::Data> QMSDNSAnswerQueryWithoutNetwork(const QMSDNSAnswerRequest &request,
                                                               std::unique_ptr<QMSDNSDeferredAnswer> &deferred);

// The two exchanges the procedure makes, replaceable by tests. Direct: query, numeric server.
using QMSDNSDirectExchange =
    std::function<std::optional<foundation::Data>(const foundation::Data &query, const std::string &server)>;
// Tests: replaces QMSDNSQueryDirect for the answering (nullptr restores it).
void QMSSetDNSDirectExchangeForTesting(QMSDNSDirectExchange exchange);

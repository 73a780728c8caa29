#pragma once
// QMSDNSProxyProvider: the extension's DNS proxy provider. The system hands it every DNS flow
// of the host, over UDP and TCP, and it answers each query with the DNS answering procedure.
// It proxies DNS only while the transparent provider of the same process has authenticated its
// owner and published the owner configuration; without an owner (none within 15 s of the start,
// an owner that cannot be reached, or an owner lost later) it answers every query directly with
// the host's own DNS servers and publishes no "dns" events ("direct fallback").
//
// Start, retries, watchdog callbacks and owner loss run on the main queue. Answers that need no
// network are made and written on the thread that read the query; queries of the direct and
// local routes are sent from there and answered on the thread that receives the reply
// (QMSDNSQueryDirectLater). Other UDP queries are answered on QMSDNSWorkQueue, other TCP
// queries on the global utility queue; both block there.
// Locks: the provider's own lock (accepting flag, flow sets, settings) may be held while taking
// the process-wide lock (QMSProxyConfiguration::classLock()), never the reverse.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "extension/QMSDNSAnswer.h"
#include "extension/QMSDNSQueryTCPBridge.h"
#include "platform/foundation/Value.h"
#include "platform/netext/Provider.h"
#include "proxyconfig/QMSProxyOwnerMonitor.h"

// Seconds a start waits for the transparent provider's authenticated owner before direct fallback.
inline constexpr double kQMSDNSOwnerWaitSeconds = 15;
// Seconds a start waits for usable DNS settings once the owner is known.
inline constexpr double kQMSDNSSettingsWaitSeconds = 8;
// Seconds between two looks at the published owner configuration or settings while waiting.
inline constexpr double kQMSDNSStartRetryInterval = 0.1;
// At most this many of the host's DNS servers are asked by a direct answer.
inline constexpr size_t kQMSDNSLocalServerLimit = 3;
// The start's error when no usable settings came within 8 s (QMSProxyError text).
inline constexpr const char *kQMSDNSConfigurationUnavailableMessage = "DNS proxy configuration is unavailable or invalid.";

class QMSDNSProxyProvider : public netext::DNSProxyProvider {
public:
    // Answers one query in the serving state (not in direct fallback) for the provider: the query,
    // the endpoint the application addressed, its signing identifier and display form. Nothing
    // when there is no answer. Blocks.
    using Answerer = std::function<std::optional<foundation::Data>(
        QMSDNSProxyProvider &provider, const foundation::Data &query, const netext::Endpoint &endpoint,
        const std::string &application, const std::string &applicationDisplay)>;

    static std::shared_ptr<QMSDNSProxyProvider> make();
    ~QMSDNSProxyProvider() override;

    // ---- Platform operations
    // Waits up to 15 s for an authenticated owner, then serves with usable settings (or fails
    // after 8 s without them), or falls back to direct answers. Options are not read.
    // Completion: nothing on success or fallback; NSCocoaErrorDomain 3072 when a newer start or
    // stop superseded it; QMSProxyError("DNS proxy configuration is unavailable or invalid.").
    void startProxyWithOptions(foundation::Dictionary options, StartCompletion completion) override;
    // Stops the watchdog, stops accepting flows, closes every UDP flow and finishes every TCP
    // bridge, then completes.
    void stopProxyWithReason(netext::ProviderStopReason reason, std::function<void()> completion) override;
    // Takes UDP and TCP flows while accepting flows; true when it took the flow.
    bool handleNewFlow(std::shared_ptr<netext::AppProxyFlow> flow) override;
    // Flows are taken under the provider's lock: hosts offer them on any thread.
    bool takesNewFlowsOnAnyThread() const override { return true; }

    // ---- Steps of the start (public for the owner loss path and tests)
    // Looks for the authenticated owner configuration; see startProxyWithOptions.
    void startWithAuthenticatedOwnerGeneration(std::uint64_t generation, double deadline, StartCompletion completion);
    // From now on every query is answered directly and no events are published.
    void enterDirectFallback();
    // Chooses the settings from the owner configuration, else the stored settings, and finishes.
    void configureStartup(const foundation::Dictionary &ownerConfiguration, StartCompletion completion);
    // Takes the published settings when complete, else the given ones; retries every 100 ms
    // until deadline (system uptime) without any.
    void finishStartingWithConfiguration(std::optional<foundation::Dictionary> configuration, std::string bootstrapAddress,
                                         foundation::Value proxyBootstrapAddresses, double deadline,
                                         StartCompletion completion);

    // ---- DNS servers and answers
    // The endpoint's host when it is a numeric address, else the first numeric address of the
    // host's DNS servers, else nothing.
    std::optional<std::string> originalDNSServerForEndpoint(const netext::Endpoint &endpoint) const;
    // The original server followed by the host's numeric DNS servers, without repeats, at most 3.
    std::vector<std::string> localDNSServersForEndpoint(const netext::Endpoint &endpoint) const;
    // The first answer of the local servers asked in order; SERVFAIL when none answers (nothing
    // when the query has no readable question).
    std::optional<foundation::Data> directAnswerForQuery(const foundation::Data &query, const netext::Endpoint &endpoint) const;
    // The answer to one query: direct in fallback, else the answering procedure. Blocks.
    std::optional<foundation::Data> answerForQuery(const foundation::Data &query, const netext::Endpoint &endpoint,
                                                   const std::string &application, const std::string &applicationDisplay);
    // The answer without blocking the calling thread: made at once when it needs no network;
    // else, for a query that only waits for direct exchanges, *taken is set, the query is sent
    // from here and done gets the answer (nothing when there is none) on the thread that has
    // it. Nothing with *taken clear: answer it with answerForQuery.
    std::optional<foundation::Data> answerWithoutBlocking(const foundation::Data &query, const netext::Endpoint &endpoint,
                                                          const std::string &application, const std::string &applicationDisplay,
                                                          bool *taken, std::function<void(std::optional<foundation::Data>)> done);
    // The settings chosen at start, as the answering procedure takes them.
    QMSDNSSettings startSettings() const;
    // The prepared settings the answering uses: made again only when the transparent provider's
    // published settings, the settings chosen at start or (for a bootstrap table read from the
    // shared suite) the suite's file changed since the last one was made.
    std::shared_ptr<const QMSDNSConfigurationSnapshot> dnsSnapshot();

    // Replaces the answering procedure of the serving state (tests); nullptr restores the default.
    void setAnswerer(Answerer answerer);
    // The answering procedure used when none was set.
    static Answerer defaultAnswerer();

    // ---- State
    bool isDirectFallback() const { return directFallback_.load(); }
    std::uint64_t ownerStartGeneration() const { return ownerStartGeneration_.load(); }
    std::shared_ptr<QMSProxyOwnerWatchdog> ownerWatchdog() const;
    bool isAcceptingFlows() const;
    // The settings chosen at start (empty in direct fallback and before a start).
    std::optional<foundation::Dictionary> dnsConfiguration() const;
    std::string bootstrapAddress() const;
    foundation::Dictionary proxyBootstrapAddresses() const;
    // How many UDP flows and TCP bridges are being served.
    size_t udpFlowCount() const;
    size_t tcpBridgeCount() const;

protected:
    QMSDNSProxyProvider() = default;

private:
    std::shared_ptr<QMSDNSProxyProvider> self();
    void stopWatchdog();
    void readUDPFlow(std::shared_ptr<netext::AppProxyUDPFlow> flow);
    void removeUDPFlow(const std::shared_ptr<netext::AppProxyUDPFlow> &flow, std::optional<foundation::Error> error);
    // Writes answers to flow from the calling thread (see writeDatagramsNow); a flow that cannot
    // take them is removed.
    void writeUDPAnswers(const std::shared_ptr<netext::AppProxyUDPFlow> &flow, std::vector<foundation::Data> answers,
                         std::vector<netext::Endpoint> endpoints);
    // The answer when it needs no network (see QMSDNSAnswerQueryWithoutNetwork), made on the
    // calling thread; a query of the direct or local route sets deferred instead. Nothing in
    // direct fallback, with a replaced answering procedure, or when the query has to wait on
    // the network (answerForQuery then answers it).
    std::optional<foundation::Data> answerWithoutNetwork(const foundation::Data &query, const netext::Endpoint &endpoint,
                                                         const std::string &application, const std::string &applicationDisplay,
                                                         std::unique_ptr<QMSDNSDeferredAnswer> &deferred);
    // False when the provider no longer takes flows (it stopped meanwhile).
    bool startTCPFlow(std::shared_ptr<netext::AppProxyTCPFlow> flow);
    std::vector<std::string> systemServers() const;

    std::atomic<bool> directFallback_{false};
    std::atomic<std::uint64_t> ownerStartGeneration_{0};
    // Moves on whenever the settings chosen at start change.
    std::atomic<std::uint64_t> settingsGeneration_{0};

    std::mutex snapshotMutex_;
    // Guarded by snapshotMutex_: the last snapshot and the generations it was made under.
    std::shared_ptr<const QMSDNSConfigurationSnapshot> snapshot_;
    std::uint64_t snapshotActiveGeneration_ = 0;
    std::uint64_t snapshotSettingsGeneration_ = 0;

    mutable std::recursive_mutex mutex_;
    // Guarded by mutex_.
    std::shared_ptr<QMSProxyOwnerWatchdog> ownerWatchdog_;
    std::optional<foundation::Dictionary> dnsConfiguration_;
    std::string bootstrapAddress_;
    foundation::Dictionary proxyBootstrapAddresses_;
    std::set<std::shared_ptr<netext::AppProxyUDPFlow>> udpFlows_;
    std::set<std::shared_ptr<QMSDNSQueryTCPBridge>> tcpBridges_;
    bool acceptingFlows_ = false;
    Answerer answerer_;
};

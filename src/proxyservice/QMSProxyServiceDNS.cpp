// The DNS proxy set-up: the signature of a document's DNS-relevant parts and bringing the
// system's DNS proxy manager in line with a document.

#include <cerrno>
#include <set>
#include <string>

#include "model/QMSLocalization.h"
#include "model/QMSLog.h"
#include "platform/foundation/Clock.h"
#include "proxyconfig/QMSProxyConfiguration.h"
#include "proxyconfig/QMSProxySettings.h"
#include "proxyservice/QMSProxyBootstrapResolver.h"
#include "proxyservice/QMSProxyService.h"

using foundation::Array;
using foundation::Dictionary;
using foundation::DispatchQueue;
using foundation::Error;
using foundation::Value;
namespace keys = proxykeys;

namespace {

// The guardian reports once, by its first output, whether its watch runs. Starting it (a copy of
// this large program) can take seconds on a busy machine, so the wait ends on that report and
// gives up on a guardian that stays silent only after this long.
constexpr double kGuardianReportTimeout = 30.0;
// Seconds between looks at the guardian's state; with the 30 s limit above, a silent guardian is
// looked at some 600 times at most.
constexpr double kGuardianPollInterval = 0.05;

// An empty mode is read as automatic here, so that the signature, the wait and the set-up all
// judge such a document alike.
std::string modeOf(const Dictionary &configuration) {
    const std::string &mode = QMSString(configuration, keys::kDNSMode);
    return mode.empty() ? std::string(kDNSModeAutomatic) : mode;
}

// A port that is no number becomes 0, which keeps the signature's value an integer whatever the
// record holds.
std::int64_t portOf(const Dictionary &record) {
    const Value &v = record[keys::kPort];
    return v.isNumber() ? v.integerValue() : 0;
}

// Turns each proxy into a row of nine values in a fixed order, so two documents compare equal only
// if their proxies match in content and in sequence. Ready, unavailable and paused are in the row
// as well: dnsRestartSignature keeps "proxies", so a flip of one of these flags restarts a running
// DNS provider.
Array proxiesSignature(const Dictionary &configuration) {
    Array out;
    if (const Array *proxies = configuration.array(keys::kProxies))
        for (const auto &entry : *proxies) {
            // An entry that is no dictionary still gives a row, filled from this empty record, so
            // rows and document entries keep the same positions. It is static because p is a
            // reference to it.
            static const Dictionary empty;
            const Dictionary &p = entry.asDictionary() ? *entry.asDictionary() : empty;
            // Built value by value: GCC 12 misreads the copies out of an initializer list of
            // Values as reads of uninitialised memory.
            Array row;
            row.reserve(9);
            row.emplace_back(QMSString(p, keys::kID));
            row.emplace_back(QMSString(p, keys::kHost));
            row.emplace_back(portOf(p));
            row.emplace_back(QMSString(p, keys::kType));
            row.emplace_back(QMSBool(p, keys::kAuthEnabled));
            row.emplace_back(QMSString(p, keys::kUsername));
            row.emplace_back(QMSBool(p, keys::kReady));
            row.emplace_back(QMSBool(p, keys::kUnavailable));
            row.emplace_back(QMSBool(p, keys::kTrafficPaused));
            out.push_back(std::move(row));
        }
    return out;
}

// Fills unset options with their defaults (exclude, and true for the four switches), so a document
// that leaves them out and one that spells them out give the same signature and cause no restart.
Dictionary dnsListSignature(const Dictionary &configuration) {
    const std::string &listMode = QMSString(configuration, keys::kDNSListMode);
    const Array *patterns = configuration.array(keys::kDNSListPatterns);
    return Dictionary{{"listMode", listMode.empty() ? std::string(kDNSListModeExclude) : listMode},
                      {"patterns", patterns ? *patterns : Array{}},
                      {"localhost", QMSBool(configuration, keys::kDNSLocalhost, true)},
                      {"computerName", QMSBool(configuration, keys::kDNSComputerName, true)},
                      {"simpleHostnames", QMSBool(configuration, keys::kDNSSimpleHostnames, true)},
                      {"localDomains", QMSBool(configuration, keys::kDNSLocalDomains, true)}};
}

// Returns the first proxy with this id, or null. The pointer leads into the configuration passed
// in, so it may be used only while that dictionary lives unchanged.
const Dictionary *findProxy(const Dictionary &configuration, const std::string &id) {
    if (const Array *proxies = configuration.array(keys::kProxies))
        for (const auto &entry : *proxies)
            if (const Dictionary *p = entry.asDictionary(); p && QMSString(*p, keys::kID) == id) return p;
    return nullptr;
}

// The proxy ids whose addresses the set-up needs (required) and those whose unresolved address
// is worth a warning (rule DNS). Ids are kept once each: a proxy named by two rules, or by a
// rule and its fallback, is one proxy to resolve.
struct ProxyIDs {
    std::set<std::string> required;
    // A subset of required, as each id put in here is put in there too.
    std::set<std::string> ruleDNS;
};

// Collects ids from the default action, the enabled proxy rules and, in proxy mode, the DNS proxy.
// Example: a rule with proxy A, failover to B and the global provider's DNS route gives required
// {A, B} and an empty ruleDNS; a second rule with proxy B and another route then makes ruleDNS
// {B}, while required stays {A, B}.
ProxyIDs proxyIDsToResolve(const Dictionary &configuration, const std::string &mode) {
    ProxyIDs ids;
    // Unset ids are dropped here; kept, an empty id could never be resolved and would block the
    // set-up in mode none.
    auto add = [](std::set<std::string> &set, const std::string &id) {
        if (!id.empty()) set.insert(id);
    };
    if (QMSString(configuration, keys::kDefaultAction) == kProxyActionProxy) {
        add(ids.required, QMSString(configuration, keys::kDefaultProxyID));
        add(ids.ruleDNS, QMSString(configuration, keys::kDefaultProxyID));
    }
    if (const Array *rules = configuration.array(keys::kRules))
        for (const auto &entry : *rules) {
            const Dictionary *rule = entry.asDictionary();
            // A rule that is disabled or has another action sends nothing to a proxy, so its ids
            // must not hold up the set-up.
            if (!rule || !QMSBool(*rule, keys::kEnabled) || QMSString(*rule, keys::kAction) != kProxyActionProxy) continue;
            std::vector<std::string> ruleIDs{QMSString(*rule, keys::kProxyID)};
            // Fallback ids may remain in a rule whose failover is off; they count only while it is
            // on.
            if (QMSBool(*rule, keys::kFailoverEnabled))
                if (const Array *fallbacks = rule->array(keys::kFallbackProxyIDs))
                    for (const auto &f : *fallbacks) ruleIDs.push_back(QMSString(f));
            // Any route but the global provider counts, an unset one included.
            bool ruleDNS = QMSString(*rule, keys::kDNSRoute) != kDNSRouteGlobalProvider;
            for (const auto &id : ruleIDs) {
                add(ids.required, id);
                if (ruleDNS) add(ids.ruleDNS, id);
            }
        }
    // Added to required alone: when this proxy stays unresolved, setUpDNS refuses the whole
    // set-up, so no rule warning is needed for it.
    if (mode == kDNSModeProxy) add(ids.required, QMSString(configuration, keys::kDNSProxyID));
    return ids;
}

// The part of a DNS signature that only a new start brings to a running DNS provider. The rules,
// and the default rule, reach it through the transparent proxy's configuration push (both
// providers run in one extension, and the DNS provider takes the document the push applied), so a
// rule toggled, added or removed needs no stop and start of the DNS provider; the addresses the
// rules need are resolved and pushed all the same.
Dictionary dnsRestartSignature(const Dictionary &signature) {
    // What remains is the mode, the servers, the proxies, the credential revision, the DNS list
    // and, in proxy mode, the DNS proxy's id, host and port. Two signatures that differ only in
    // "rules" therefore give equal parts, while a changed proxy host shows up in "proxies" and
    // makes them differ.
    Dictionary part = signature;
    for (const char *pushed : {"rules", "ruleDNS", "defaultAction", "defaultProxyID"}) part.erase(pushed);
    return part;
}

}  // namespace

// Describes a document by the values that matter to the DNS proxy; applyDNS compares the result
// with dnsSettingsSnapshot_. A value that has to restart the provider must be in here and must not
// be among the keys dnsRestartSignature erases.
Dictionary QMSProxyService::dnsSignatureForConfiguration(const Dictionary &configuration) const {
    std::string mode = modeOf(configuration);
    bool ruleDNS = QMSProxyConfiguration::requiresDNSProxyForRuleRouting(configuration);
    // The DNS proxy is off for such a document, so the mode alone describes it and edits to
    // proxies or rules leave the signature unchanged.
    if (mode == kDNSModeAutomatic && !ruleDNS) return Dictionary{{"mode", mode}};
    const Array *rules = configuration.array(keys::kRules);
    Array rulesValue = rules ? *rules : Array{};
    // The proxy rows hold a username but no password, so this number is what can tell apart two
    // documents whose rows are equal.
    auto credentialRevision = std::int64_t(dnsCredentialRevision_);
    if (mode == kDNSModeProxy) {
        const std::string &proxyID = QMSString(configuration, keys::kDNSProxyID);
        const Dictionary *proxy = findProxy(configuration, proxyID);
        // The DNS proxy's id names no proxy of the document. The short form differs from the full
        // one below, so the signature changes once that proxy appears.
        if (!proxy) return Dictionary{{"mode", mode}, {"proxyID", proxyID}};
        return Dictionary{{"mode", mode},
                          {"servers", QMSProxyConfiguration::dnsServersForConfiguration(configuration)},
                          {"proxies", proxiesSignature(configuration)},
                          {"credentialRevision", credentialRevision},
                          {"rules", rulesValue},
                          {"proxyID", proxyID},
                          {"host", QMSString(*proxy, keys::kHost)},
                          {"port", portOf(*proxy)},
                          {"dnsList", dnsListSignature(configuration)}};
    }
    // An empty default action is written as direct below, so leaving it out and stating it compare
    // equal.
    const std::string &defaultAction = QMSString(configuration, keys::kDefaultAction);
    return Dictionary{{"mode", mode},
                      {"proxies", proxiesSignature(configuration)},
                      {"dnsList", dnsListSignature(configuration)},
                      {"credentialRevision", credentialRevision},
                      {"ruleDNS", ruleDNS},
                      {"rules", rulesValue},
                      {"defaultAction", defaultAction.empty() ? std::string(kProxyActionDirect) : defaultAction},
                      {"defaultProxyID", QMSString(configuration, keys::kDefaultProxyID)},
                      {"servers", QMSProxyConfiguration::dnsServersForConfiguration(configuration)}};
}

// Takes the lifecycle revision at the time of the call; the wait is cancelled if the revision
// moves on before the guardian is ready.
void QMSProxyService::configureDNSForConfiguration(const Dictionary &configuration, ErrorCompletion completion) {
    waitForGuardianThenConfigureDNS(configuration, std::move(completion), lifecycleIntentRevision_);
}

// Calls itself through the main queue until the guardian is ready, then goes on to setUpDNS. A
// refusal, a timeout or a changed intent ends the wait with an error instead. During a shutdown
// there is no wait at all, so that turning the proxy off is not held up.
void QMSProxyService::waitForGuardianThenConfigureDNS(Dictionary configuration, ErrorCompletion completion, std::uint64_t revision) {
    if (!shuttingDown_) {
        std::string mode = modeOf(configuration);
        // Automatic mode without rule DNS only turns the DNS proxy off, and that needs neither the
        // owner server nor the guardian.
        bool needed = mode == kDNSModeProxy || mode == kDNSModeNone ||
                      QMSProxyConfiguration::requiresDNSProxyForRuleRouting(configuration);
        if (needed) {
            if (auto error = ensureOwnerServer()) return completion(error);
            if (!networkCleanupGuardianReady_) {
                // A guardian that has reported without being ready has given its final answer, so
                // waiting longer would bring nothing.
                if (networkCleanupGuardianReported_)
                    return completion(Error::posix(ETIMEDOUT, "the cleanup guardian reported that it could not watch the application"));
                // The limit runs from the guardian's launch, not from this call: with a launch at
                // uptime 100 and a call at 120, the wait ends at 130, after 10 s.
                if (foundation::uptime() - lastGuardianLaunchUptime_ >= kGuardianReportTimeout)
                    return completion(Error::posix(ETIMEDOUT, "the cleanup guardian did not report ready within " +
                                                                  std::to_string(int(kGuardianReportTimeout)) + " s of its launch"));
                // Weak, so that a pending poll does not keep the service alive.
                std::weak_ptr<QMSProxyService> weak = weakSelf();
                DispatchQueue::main().asyncAfter(kGuardianPollInterval, [weak, configuration, completion, revision] {
                    auto self = weak.lock();
                    if (!self) return;
                    if (self->lifecycleIntentRevision_ != revision || self->shuttingDown_)
                        return completion(Error(foundation::kCocoaErrorDomain, foundation::kUserCancelledError));
                    // Hands on the first call's revision, not the current one, so the check above
                    // covers the whole wait and not just the last interval.
                    self->waitForGuardianThenConfigureDNS(configuration, completion, revision);
                });
                return;
            }
        }
    }
    setUpDNS(std::move(configuration), std::move(completion));
}

// Decides whether the document wants a DNS proxy, resolves the proxies it needs and passes the
// outcome to applyDNS. From here on each way out goes through done.
void QMSProxyService::setUpDNS(Dictionary configuration, ErrorCompletion completion) {
    changeDNSOperations(+1);
    std::weak_ptr<QMSProxyService> weak = weakSelf();
    // Pairs the +1 above with one -1, so each path must call done exactly once; a missed call
    // would leave the operation counted for good. An empty completion is allowed.
    ErrorCompletion done = [weak, completion](std::optional<Error> error) {
        if (auto self = weak.lock()) self->changeDNSOperations(-1);
        if (completion) completion(error);
    };
    std::string mode = modeOf(configuration);
    bool ruleDNS = QMSProxyConfiguration::requiresDNSProxyForRuleRouting(configuration);
    // Made before the addresses are known and without them, so a proxy that merely resolves to a
    // new address is saved in place, with no restart of the provider.
    Dictionary signature = dnsSignatureForConfiguration(configuration);
    bool wanted = mode != kDNSModeAutomatic || ruleDNS;
    // Nothing has to be resolved for turning the proxy off, hence the empty address and table.
    if (!wanted) return applyDNS(configuration, signature, false, {}, {}, done);

    std::uint64_t revision = lifecycleIntentRevision_;
    ProxyIDs ids = proxyIDsToResolve(configuration, mode);
    // Holds the whole records of the required proxies. An id that matches no proxy is not in the
    // list, gets no address and so counts as unresolved below.
    Array toResolve;
    if (const Array *proxies = configuration.array(keys::kProxies))
        for (const auto &entry : *proxies)
            if (const Dictionary *p = entry.asDictionary(); p && ids.required.count(QMSString(*p, keys::kID))) toResolve.push_back(*p);

    QMSResolveProxyBootstrapAddresses(toResolve, [weak, configuration, signature, mode, ids, revision, done](Dictionary addresses) {
        auto self = weak.lock();
        if (!self) return done(Error(foundation::kCocoaErrorDomain, foundation::kUserCancelledError));
        // Resolving takes time; a start, stop or shutdown in between makes this document's result
        // outdated, so it must not be applied.
        if (self->lifecycleIntentRevision_ != revision || self->shuttingDown_)
            return done(Error(foundation::kCocoaErrorDomain, foundation::kUserCancelledError));
        // Read through a const view: a lookup must never add an entry to the table.
        const Dictionary &found = addresses;
        std::string address = QMSString(found[QMSString(configuration, keys::kDNSProxyID)]);
        // Mode none needs an address for each required proxy, mode proxy only for the DNS proxy,
        // and automatic is never blocked. Example: with A resolved and its fallback B not, mode
        // none refuses the set-up, while mode proxy with A as the DNS proxy goes ahead.
        bool blocked = false;
        if (mode == kDNSModeNone)
            for (const auto &id : ids.required)
                if (QMSString(found[id]).empty()) blocked = true;
        if (mode == kDNSModeProxy && address.empty()) blocked = true;
        // Runs after blocked is settled, because the warning states it. An unresolved rule proxy
        // alone does not stop the set-up in the automatic and proxy modes.
        for (const auto &id : ids.ruleDNS)
            if (QMSString(found[id]).empty())
                QMS_LOG_WARN("DNS bootstrap event=proxy_unresolved proxy_ref=%@ startup_blocked=%d",
                             QMSProxyConfiguration::logReferenceForProxyID(Value(id)), blocked ? 1 : 0);
        if (blocked) return done(QMSProxyServiceError(6, QMS_LOCALIZABLE("Could not resolve a required proxy server before enabling this DNS mode.")));
        self->applyDNS(configuration, signature, true, address, addresses, done);
    });
}

// Loads the stored settings first, since the decision rests on whether the DNS proxy is enabled
// now. It then saves the new document in place, disables the proxy and sets it up afresh, or
// leaves it off.
void QMSProxyService::applyDNS(Dictionary configuration, Dictionary signature, bool wanted, std::string address, Dictionary addresses,
                               ErrorCompletion done) {
    auto dns = netext::DNSProxyManager::shared();
    std::weak_ptr<QMSProxyService> weak = weakSelf();
    dns->loadFromPreferences([weak, dns, configuration, signature, wanted, address, addresses, done](std::optional<Error> error) {
        auto self = weak.lock();
        if (!self) return done(Error(foundation::kCocoaErrorDomain, foundation::kUserCancelledError));
        if (error) return done(error);
        // Waits for a successful load, so a failed one leaves the earlier addresses in use.
        QMSProxyConfiguration::setProxyBootstrapAddresses(addresses);
        // A shutdown takes the turn-off path below even if the document wants the proxy.
        if (!self->shuttingDown_ && wanted) {
            // Without a snapshot it is unknown which document the enabled proxy runs with, so that
            // case restarts it as well.
            if (dns->isEnabled() &&
                (!self->dnsSettingsSnapshot_ || dnsRestartSignature(*self->dnsSettingsSnapshot_) != dnsRestartSignature(signature))) {
                // A new document the running provider cannot take as it runs: disable first so
                // that it starts again with it.
                dns->setEnabled(false);
                dns->saveToPreferences([weak, dns, configuration, signature, address, addresses, done](std::optional<Error> saveError) {
                    if (saveError) return done(saveError);
                    // Loads again after the disabling save, so that the enabling save starts from
                    // the settings as now stored.
                    dns->loadFromPreferences([weak, configuration, signature, address, addresses, done](std::optional<Error> loadError) {
                        auto self = weak.lock();
                        if (!self) return done(Error(foundation::kCocoaErrorDomain, foundation::kUserCancelledError));
                        if (loadError) return done(loadError);
                        self->saveDNSProtocol(configuration, signature, address, addresses, done);
                    });
                });
                return;
            }
            // Reached when the proxy is off or when only pushed parts changed; a single save is
            // enough for both.
            return self->saveDNSProtocol(configuration, signature, address, addresses, done);
        }
        // Already off: the snapshot can be set at once and no save is made.
        if (!dns->isEnabled()) {
            self->dnsSettingsSnapshot_ = signature;
            return done(std::nullopt);
        }
        dns->setEnabled(false);
        // The snapshot follows only a save that succeeded; the error, if there is one, goes to
        // done even if the service is gone by then.
        dns->saveToPreferences([weak, signature, done](std::optional<Error> saveError) {
            auto self = weak.lock();
            if (self && !saveError) self->dnsSettingsSnapshot_ = signature;
            done(saveError);
        });
    });
}

// Last step of both set-up paths in applyDNS: builds the provider's configuration, enables the
// manager and saves.
void QMSProxyService::saveDNSProtocol(Dictionary configuration, Dictionary signature, std::string address, Dictionary addresses,
                                      ErrorCompletion done) {
    // Checked again because the disabling save and the reload before it take time; a shutdown
    // begun meanwhile would otherwise end with the DNS proxy switched back on.
    if (shuttingDown_) return done(Error(foundation::kCocoaErrorDomain, foundation::kUserCancelledError));
    QMSProxyConfiguration::setDNSBootstrapAddress(address);
    auto server = ownerServer();
    // Begins with the owner server's entries and then sets the three document keys, so these win
    // over an owner entry of the same name. Without a server only the three keys are sent.
    Dictionary providerConfiguration = server ? server->ownerConfiguration() : Dictionary{};
    providerConfiguration.set("configuration", configuration);
    providerConfiguration.set("bootstrapAddress", address);
    providerConfiguration.set("proxyBootstrapAddresses", addresses);
    netext::TunnelProviderProtocol protocol;
    protocol.providerBundleIdentifier = QMSProxyExtensionBundleIdentifier;
    protocol.providerConfiguration = providerConfiguration;
    auto dns = netext::DNSProxyManager::shared();
    dns->setProviderProtocol(protocol);
    dns->setLocalizedDescription("Tallowgate DNS Proxy");
    dns->setEnabled(true);
    std::weak_ptr<QMSProxyService> weak = weakSelf();
    // Recorded only after a successful save. After a failed one the old snapshot stays, so the
    // next applyDNS still sees what changed since the last document that was saved.
    dns->saveToPreferences([weak, signature, done](std::optional<Error> error) {
        auto self = weak.lock();
        if (self && !error) self->dnsSettingsSnapshot_ = signature;
        done(error);
    });
}

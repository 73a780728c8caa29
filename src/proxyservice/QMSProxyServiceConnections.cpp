// Connection-derived proxies: the SOCKS connections of the tree as proxy servers of the settings
// document, the protected endpoints the proxied traffic depends on, on-demand starts and idle
// stops of those connections, and the per-proxy traffic totals.

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "model/QMSConnectionRunner.h"
#include "model/QMSConnectionStatus.h"
#include "model/QMSLocalization.h"
#include "model/QMSLog.h"
#include "platform/foundation/Format.h"
#include "proxyconfig/QMSProxyConfiguration.h"
#include "proxyconfig/QMSProxySettings.h"
#include "proxyconfig/QMSProxyValidation.h"
#include "proxyservice/QMSProxyConnectionController.h"
#include "proxyservice/QMSProxyService.h"

using foundation::Array;
using foundation::Date;
using foundation::Dictionary;
using foundation::DispatchQueue;
using foundation::Value;
namespace k = proxykeys;

// ---- Installed collaborators

namespace {

// Guards the three collaborators below. They can be installed from one thread while another reads
// them, so the accessors copy under the lock and hand out the copy.
std::mutex gInstallMutex;
std::shared_ptr<QMSProxyConnectionController> gController;
std::shared_ptr<QMSConsoleRegistry> gConsoles;
QMSProxyEndpointResolver gEndpointResolver;

// These three are in seconds. The resolution interval is how long resolved addresses stand while
// the endpoint list is unchanged, the throttle spaces start requests for one proxy ID, and the
// last is how long an owned connection may stay unconnected without matched traffic before its
// ownership is dropped.
constexpr double kResolutionInterval = 300;
constexpr double kRequestThrottle = 15;
constexpr double kStartGiveUp = 120;
constexpr size_t kMaxAddresses = 16;
// The most protected endpoints the document holds.
constexpr size_t kMaxEndpoints = 1024;

// Returns the numeric addresses in the order getaddrinfo lists them, or an empty vector when the
// lookup fails. The stream hint keeps an address from being repeated once per socket type. The
// call blocks for as long as the lookup takes.
std::vector<std::string> systemResolve(const std::string &host) {
    std::vector<std::string> out;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *list = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || !list) return out;
    for (addrinfo *ai = list; ai; ai = ai->ai_next) {
        char text[NI_MAXHOST];
        if (getnameinfo(ai->ai_addr, ai->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0)
            out.emplace_back(text);
    }
    freeaddrinfo(list);
    return out;
}

}  // namespace

void QMSProxyConnectionController::install(std::shared_ptr<QMSProxyConnectionController> controller) {
    std::lock_guard lock(gInstallMutex);
    gController = std::move(controller);
}

// Returning a shared_ptr by value keeps the controller alive for the caller even if another one is
// installed in the meantime.
std::shared_ptr<QMSProxyConnectionController> QMSProxyConnectionController::installed() {
    std::lock_guard lock(gInstallMutex);
    return gController;
}

void QMSConsoleRegistry::install(std::shared_ptr<QMSConsoleRegistry> registry) {
    std::lock_guard lock(gInstallMutex);
    gConsoles = std::move(registry);
}

std::shared_ptr<QMSConsoleRegistry> QMSConsoleRegistry::installed() {
    std::lock_guard lock(gInstallMutex);
    return gConsoles;
}

// Answers false when no registry is installed or the connection is null. Both stop paths below ask
// this first, so a connection with an open session is not pulled away from its user.
bool QMSConsoleRegistry::hasOpenConsoleOrSFTP(const QMSConnection::Pointer &connection) {
    auto registry = installed();
    return registry && connection && registry->hasOpenConsoleOrSFTPForConnection(connection);
}

// An empty resolver is accepted and puts the system lookup back in use.
void QMSSetProxyEndpointResolver(QMSProxyEndpointResolver resolver) {
    std::lock_guard lock(gInstallMutex);
    gEndpointResolver = std::move(resolver);
}

// Turns a host into at most 16 distinct address texts, keeping the order of the lookup. An empty
// result means that nothing usable was found, and the background resolution then falls back on the
// addresses it had before.
std::vector<std::string> QMSResolveProxyEndpointAddresses(const std::string &host) {
    QMSProxyEndpointResolver resolver;
    {
        // Only the copy is made under the lock. The lookup can block for a long time, and holding
        // the mutex through it would stall every install and installed call.
        std::lock_guard lock(gInstallMutex);
        resolver = gEndpointResolver;
    }
    std::vector<std::string> raw = resolver ? resolver(host) : systemResolve(host);
    std::vector<std::string> out;
    for (const std::string &text : raw) {
        // Drop scoped or otherwise non-plain forms: only texts that parse as addresses count.
        if (!QMSValidIPAddress(text)) continue;
        if (std::find(out.begin(), out.end(), text) != out.end()) continue;
        out.push_back(text);
        if (out.size() >= kMaxAddresses) break;
    }
    return out;
}

// ---- Helpers

namespace {

const std::string &str(const Dictionary &d, std::string_view key) { return QMSString(d[key]); }

std::string trimmed(std::string_view text) {
    const char *ws = " \t\r\n\v\f";
    size_t b = text.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    size_t e = text.find_last_not_of(ws);
    return std::string(text.substr(b, e - b + 1));
}

// The integer value of a number or numeric string; 0 otherwise.
std::int64_t portValue(const Value &v) {
    // The range check comes before the cast because converting an out-of-range double to an
    // integer is undefined in C++. Fractions are cut off, so 1080.9 gives 1080. The 0 for unusable
    // input falls outside the 1 to 65535 range that callers test for.
    if (v.isString() || v.isNumber()) {
        double d = v.doubleValue(0);
        if (!std::isfinite(d) || d < -1e12 || d > 1e12) return 0;
        return std::int64_t(d);
    }
    return 0;
}

// Only the low 16 bits of the status hold the state, so any higher bits must be masked off before
// comparing. A null connection gives 0, which is neither connecting nor connected.
int stateOf(const QMSConnection::Pointer &c) { return c ? int(c->status() & 0xffff) : 0; }
constexpr int kConnecting = 2;
constexpr int kConnected = 4;

// A key without a date counts as 0 seconds ago, so a proxy with no recorded traffic looks freshly
// used rather than endlessly idle.
double secondsSince(const Dictionary &dates, const std::string &key, Date now) {
    auto d = dates.date(key);
    return d ? now.secondsSince1970 - d->secondsSince1970 : 0;
}

// The bootstrap names and endpoint specifications of one run, in collection order.
struct EndpointCollector {
    // Names and specs follow different rules: names keep repeats and are only checked for being
    // non-empty strings, while specs are trimmed, validated, capped and unique by host and port.
    Array names;
    Array specs;
    std::set<std::string> seen;

    void addName(const Value &v) {
        if (v.isString() && !v.asString()->empty()) names.push_back(v);
    }
    void addSpec(const Value &hostValue, const Value &portValue_) {
        std::string host = trimmed(QMSString(hostValue));
        std::int64_t port = portValue(portValue_);
        if (host.empty() || port < 1 || port > 65535 || specs.size() >= kMaxEndpoints) return;
        // Only hosts the document accepts: a name the extension can resolve, or an address.
        if (!QMSNormalizedDNSBootstrapName(Value(host)) && !QMSValidIPAddress(host)) return;
        // The key ignores letter case, so "Host.example" and "host.example" on port 22 make one
        // spec, which keeps the spelling met first. The same host on port 1080 is a separate spec.
        std::string key = foundation::QMSFormat("%@:%ld", QMSASCIILowercase(host), long(port));
        if (!seen.insert(key).second) return;
        Dictionary spec;
        spec.set(k::kHost, host);
        spec.set(k::kPort, port);
        specs.push_back(Value(std::move(spec)));
    }
};

// Tells whether the default proxy, a rule or a rule's fallback list still points at this ID.
// Synchronization uses it to decide whether an entry whose connection has gone must stay in the
// document.
bool referenced(const Dictionary &document, const std::string &id) {
    // Without this test an empty ID could match a default or rule that names no proxy.
    if (id.empty()) return false;
    if (str(document, k::kDefaultProxyID) == id) return true;
    if (const Array *rules = document.array(k::kRules)) {
        for (const Value &r : *rules) {
            const Dictionary *rule = r.asDictionary();
            if (!rule) continue;
            if (str(*rule, k::kProxyID) == id) return true;
            if (const Array *fallbacks = rule->array(k::kFallbackProxyIDs))
                for (const Value &f : *fallbacks)
                    if (QMSString(f) == id) return true;
        }
    }
    return false;
}

// Carries a setting over from the stored entry so that rebuilding the entry does not reset it. A
// missing or non-numeric value gives the fallback.
Value keptNumber(const Dictionary *existing, std::string_view key, Value fallback) {
    if (existing)
        if (const Value *v = existing->find(key); v && v->isNumber()) return *v;
    return fallback;
}

// Finds stored addresses by exact host text and port. The port goes through portValue, so one
// stored as a numeric string still matches. An endpoint without an address list is passed over and
// the search goes on. The result points into the given array and lives no longer than it does.
const Array *addressesOf(const Array *endpoints, const Dictionary &spec) {
    if (!endpoints) return nullptr;
    for (const Value &e : *endpoints) {
        const Dictionary *endpoint = e.asDictionary();
        if (!endpoint) continue;
        const Value *host = endpoint->find(k::kHost);
        if (!host || !host->isString() || *host->asString() != str(spec, k::kHost)) continue;
        if (portValue((*endpoint)[k::kPort]) != spec.integer(k::kPort)) continue;
        if (const Array *a = endpoint->array(k::kAddresses)) return a;
    }
    return nullptr;
}

}  // namespace

// ---- Connection-derived proxies

void QMSProxyService::synchronizeConnectionProxies() {
    // With no controller or no tree the method leaves at once. Going on with an empty list of
    // connections would make every derived proxy look deleted and drop those that nothing refers
    // to.
    auto controller = QMSProxyConnectionController::installed();
    QMSConnection::Pointer root = controller ? controller->connections() : nullptr;
    if (!root) return;
    std::optional<Dictionary> loaded = QMSProxyConfiguration::load();
    if (!loaded) return;
    Dictionary document = std::move(*loaded);

    // The stored list is read in place: the document keeps it until the merged list replaces it.
    static const Array noProxies;
    const Array *storedList = document.array(k::kProxies);
    const Array &existing = storedList ? *storedList : noProxies;
    // These pointers lead into the document, so it must not be modified until the merge is
    // finished. If two stored entries share a source UUID, the later one supplies the ID and
    // settings.
    std::map<std::string, const Dictionary *> existingByUUID;
    for (const Value &e : existing)
        if (const Dictionary *entry = e.asDictionary())
            if (const Value *uuid = entry->find(k::kSourceUUID); uuid && uuid->isString())
                existingByUUID[*uuid->asString()] = entry;

    // Walk the two levels of the tree once.
    std::vector<QMSConnection::Pointer> connections;
    // Connections are expected exactly two levels down, as children of the root's containers.
    // Nothing deeper is visited.
    for (const auto &container : root->children())
        for (const auto &connection : container->children()) connections.push_back(connection);

    std::map<std::string, Dictionary> derived;
    std::vector<std::string> derivedOrder;
    for (const auto &connection : connections) {
        ConnectionType type = connection->type();
        if (type != ConnectionTypeSOCKSProxy && type != ConnectionTypeManagedSOCKSProxy) continue;
        std::string uuid = QMSString(connection->configForKey("UUID"));
        // The first connection with a given UUID wins, and one without a UUID is skipped because
        // the UUID is the only link between a connection and its stored entry.
        if (uuid.empty() || derived.count(uuid)) continue;
        const Value portConfig = connection->configForKey("localBindPort");
        std::int64_t port = portValue(portConfig);
        if (port < 1 || port > 65535) continue;
        std::string host = QMSString(connection->configForKey("localBindAddress"));
        // A wildcard bind address says where to listen and is not a destination to connect to, so
        // it becomes the loopback address of the same family. A specific address stays as
        // configured.
        if (host.empty() || host == "0.0.0.0" || host == "*") host = "127.0.0.1";
        else if (host == "::") host = "::1";
        auto found = existingByUUID.find(uuid);
        const Dictionary *old = found == existingByUUID.end() ? nullptr : found->second;
        std::string oldID = old ? str(*old, k::kID) : std::string();
        std::string name = connection->name();

        Dictionary entry;
        // An existing ID is reused because rules and the default proxy refer to it. Only a
        // connection seen for the first time gets one made from its UUID, such as "ssh-socks:"
        // followed by the UUID.
        entry.set(k::kID, oldID.empty() ? "ssh-socks:" + uuid : oldID);
        entry.set(k::kSourceUUID, uuid);
        entry.set(k::kType, "SOCKS5");
        entry.set(k::kName, name.empty() ? std::string("SOCKS5") : name);
        entry.set(k::kHost, host);
        entry.set(k::kPort, port);
        entry.set(k::kAuthEnabled, false);
        entry.set(k::kUsername, std::string());
        entry.set(k::kNotes, QMSString(connection->configForKey("notes")));
        // Readiness mirrors the live state, so a connection going up or down makes the merged list
        // differ from the stored one and leads to a save.
        entry.set(k::kReady, std::int64_t(stateOf(connection) == kConnected ? 1 : 0));
        entry.set(k::kAutoConnect, keptNumber(old, k::kAutoConnect, true));
        entry.set(k::kAutoDisconnect, keptNumber(old, k::kAutoDisconnect, false));
        entry.set(k::kTrafficPaused, keptNumber(old, k::kTrafficPaused, false));
        entry.set(k::kIdleDisconnectSeconds, keptNumber(old, k::kIdleDisconnectSeconds, std::int64_t(300)));
        derived.emplace(uuid, std::move(entry));
        derivedOrder.push_back(uuid);
    }

    Array merged;
    std::set<std::string> placed;
    // Merging keeps the stored order. Take a manual proxy A, then B and C from connections, where
    // C's connection is gone but a rule names it, and a new connection D. The result is A
    // unchanged, B rebuilt in place, C marked unavailable, then D at the end. Had no rule,
    // fallback or default named C, it would be dropped.
    for (const Value &e : existing) {
        const Dictionary *entry = e.asDictionary();
        const std::string uuid = entry ? str(*entry, k::kSourceUUID) : std::string();
        if (uuid.empty()) {
            merged.push_back(e);
            continue;
        }
        auto d = derived.find(uuid);
        if (d != derived.end()) {
            // The insert into placed is what guards the move: a second stored entry with the same
            // UUID is dropped instead of being filled from a derived entry that has already been
            // moved out.
            if (placed.insert(uuid).second) merged.push_back(Value(std::move(d->second)));
            continue;
        }
        if (referenced(document, str(*entry, k::kID))) {
            // Keeping the entry keeps its ID. When a connection with this UUID shows up again, the
            // entry is rebuilt under the same ID without the unavailable mark, and the rules that
            // name it work again.
            Dictionary copy = *entry;
            copy.set(k::kUnavailable, true);
            copy.set(k::kReady, false);
            merged.push_back(Value(std::move(copy)));
        }
    }
    for (const std::string &uuid : derivedOrder)
        if (!placed.count(uuid)) merged.push_back(Value(std::move(derived[uuid])));

    EndpointCollector collect;
    // This covers the merged list, so manual proxies and unavailable ones count as well as those
    // with a live connection.
    for (const Value &e : merged) {
        const Dictionary *entry = e.asDictionary();
        if (!entry) continue;
        collect.addName((*entry)[k::kHost]);
        collect.addSpec((*entry)[k::kHost], (*entry)[k::kPort]);
    }
    // All connections take part here, not just the SOCKS ones.
    for (const auto &connection : connections) {
        Value server = connection->effectiveSSHConfigForKey("sshServer");
        Value sshPort = connection->effectiveSSHConfigForKey("sshPort");
        collect.addName(server);
        // An unset SSH port means the standard port 22. A port that is set but invalid is not
        // replaced; addSpec rejects it.
        collect.addSpec(server, sshPort.isNull() ? Value(std::int64_t(22)) : sshPort);
        collect.addName(connection->configForKey("remoteHost"));
        collect.addName(connection->configForKey("localHost"));
        if (connection->configForKey("useHTTPProxy").boolValue(false)) {
            Value proxyHost = connection->configForKey("httpProxyHost");
            collect.addName(proxyHost);
            collect.addSpec(proxyHost, connection->configForKey("httpProxyPort"));
        }
    }
    // Publishing normalises and writes the shared suite; only this service writes the list, so an
    // unchanged list needs no second write.
    if (publishedLocalDNSBootstrapNames_ != collect.names) {
        QMSProxyConfiguration::setLocalDNSBootstrapNames(collect.names);
        publishedLocalDNSBootstrapNames_ = collect.names;
    }

    // The comparison must be made before the member is overwritten. Its result decides further
    // down whether the resolution interval applies.
    const bool specsUnchanged = collect.specs == protectedEndpointSpecs_;
    if (!specsUnchanged) protectedEndpointSpecs_ = collect.specs;

    const Array *storedEndpoints = document.array(k::kProtectedEndpoints);
    // The stored addresses by host and port, looked up once per spec instead of a scan each.
    std::map<std::pair<std::string_view, std::int64_t>, const Array *> storedAddresses;
    // The keys are views into strings owned by the document, and the values point to its arrays.
    // The map may therefore be used only until the document is modified below. For repeated
    // endpoints emplace keeps the first.
    if (storedEndpoints)
        for (const Value &e : *storedEndpoints) {
            const Dictionary *endpoint = e.asDictionary();
            if (!endpoint) continue;
            const Value *host = endpoint->find(k::kHost);
            const Array *addresses = endpoint->array(k::kAddresses);
            if (!host || !host->isString() || !addresses) continue;
            storedAddresses.emplace(std::pair{std::string_view(*host->asString()), portValue((*endpoint)[k::kPort])}, addresses);
        }
    Array endpoints;
    endpoints.reserve(collect.specs.size());
    // Addresses already known are carried into the new list, so a save made now does not lose them
    // while a fresh resolution is still to come. A new endpoint has no address list yet.
    for (const Value &s : collect.specs) {
        Dictionary endpoint = *s.asDictionary();
        auto found = storedAddresses.find({std::string_view(str(endpoint, k::kHost)), endpoint.integer(k::kPort)});
        if (found != storedAddresses.end()) endpoint.set(k::kAddresses, *found->second);
        endpoints.push_back(Value(std::move(endpoint)));
    }

    const Value *storedProxies = document.find(k::kProxies);
    const Array *storedProxiesList = storedProxies ? storedProxies->asArray() : nullptr;
    const bool proxiesChanged = !storedProxiesList || *storedProxiesList != merged;
    const bool endpointsChanged = !storedEndpoints || *storedEndpoints != endpoints;
    if (proxiesChanged || endpointsChanged) {
        // From here on the pointers and views taken from the stored lists are no longer valid. The
        // merged list can be moved because it is done with, but endpoints is copied because the
        // background task needs it as its earlier state.
        document.set(k::kProxies, std::move(merged));
        document.set(k::kProtectedEndpoints, endpoints);
        saveConnectionProxyDocument(document);
    }

    // Only one resolution runs at a time. If the specs change while it runs, its result is
    // recognised as outdated when it arrives and is not stored.
    if (protectedEndpointResolutionPending_ || collect.specs.empty()) return;
    const Date now = Date::now();
    // With unchanged specs a result stands for 300 seconds: a call 120 seconds later stops here,
    // while one after 301 seconds resolves again. Changed specs skip the wait.
    if (specsUnchanged && protectedEndpointsResolvedAt_ &&
        now.secondsSince1970 - *protectedEndpointsResolvedAt_ <= kResolutionInterval)
        return;
    protectedEndpointResolutionPending_ = true;
    Array specs = collect.specs;
    Array previous = endpoints;
    // The weak pointer lets the service go away during a slow lookup; the result is then
    // discarded. The task works on copies of the lists and touches no member of the service.
    std::weak_ptr<QMSProxyService> weak = weakSelf();
    DispatchQueue::global(foundation::QoS::Utility).async([weak, specs, previous] {
        std::map<std::string, std::vector<std::string>> table;
        Array result;
        for (const Value &s : specs) {
            Dictionary endpoint = *s.asDictionary();
            std::string lower = QMSASCIILowercase(str(endpoint, k::kHost));
            // The table holds one lookup per host for this run, so a server listed with ports 22
            // and 1080 is resolved once. Failed lookups are remembered too and not repeated.
            auto found = table.find(lower);
            if (found == table.end()) found = table.emplace(lower, QMSResolveProxyEndpointAddresses(lower)).first;
            Array addresses;
            for (const std::string &a : found->second) addresses.push_back(Value(a));
            // A failed lookup keeps the addresses known before, so a passing DNS outage does not
            // empty the protected list.
            if (addresses.empty())
                if (const Array *old = addressesOf(&previous, endpoint)) addresses = *old;
            endpoint.set(k::kAddresses, addresses);
            result.push_back(Value(std::move(endpoint)));
        }
        // The members are updated back on the main queue, not on the worker.
        DispatchQueue::main().async([weak, specs, result] {
            if (auto self = weak.lock()) self->applyProtectedEndpointResolution(specs, result);
        });
    });
}

void QMSProxyService::applyProtectedEndpointResolution(const Array &specs, const Array &result) {
    // The flag is cleared before any early return. Left set after an outdated result, it would
    // block all later resolutions.
    protectedEndpointResolutionPending_ = false;
    if (protectedEndpointSpecs_ != specs) return;
    // The time is noted before loading and saving, so a failure there also waits for the interval
    // instead of starting new lookups on each synchronization.
    protectedEndpointsResolvedAt_ = Date::now().secondsSince1970;
    // The document is loaded afresh because it may have been changed during the lookup. Only the
    // endpoint list is replaced.
    std::optional<Dictionary> document = QMSProxyConfiguration::load();
    if (!document) return;
    const Value *stored = document->find(k::kProtectedEndpoints);
    if (stored && *stored == Value(result)) return;
    document->set(k::kProtectedEndpoints, result);
    saveConnectionProxyDocument(*document);
}

void QMSProxyService::saveConnectionProxyDocument(const Dictionary &document) {
    auto saved = QMSProxyConfiguration::save(document);
    // Repeated saves can fail for the same reason, so an identical message is logged once. A
    // success clears the memory, and the same failure is then logged again if it returns.
    if (saved) {
        lastConnectionProxiesSaveError_.reset();
        return;
    }
    std::string message = saved.error().localizedDescription();
    if (lastConnectionProxiesSaveError_ == message) return;
    lastConnectionProxiesSaveError_ = message;
    QMS_LOG_WARN("Connection proxies could not be saved: %@", message);
}

// ---- On-demand connections

namespace {

// The result points into the given document, which must stay alive and unmodified while it is
// used.
const Dictionary *proxyWithID(const Dictionary &document, const std::string &id) {
    if (const Array *proxies = document.array(k::kProxies))
        for (const Value &p : *proxies)
            if (const Dictionary *proxy = p.asDictionary(); proxy && str(*proxy, k::kID) == id) return proxy;
    return nullptr;
}

QMSConnection::Pointer connectionWithUUID(const std::string &uuid) {
    auto controller = QMSProxyConnectionController::installed();
    QMSConnection::Pointer root = controller ? controller->connections() : nullptr;
    if (!root || uuid.empty()) return nullptr;
    return root->findConnectionWithUUID(uuid);
}

// Gives 0 when there is no connection or runner. The ownership code reads 0 as "session not known
// yet", not as a session number.
std::uint64_t sessionCounter(const QMSConnection::Pointer &connection) {
    auto runner = connection ? connection->connectionProcess() : nullptr;
    return runner ? runner->trafficSessionGeneration() : 0;
}

}  // namespace

void QMSProxyService::startConnectionForProxyID(const Value &proxyIDValue) {
    if (!proxyIDValue.isString() || stopping_ || shuttingDown_) return;
    // On-demand starts count only while the proxy service is wanted or its manager is already
    // connected.
    if (!wantsRunning_ && statusOfManager() != netext::VPNStatus::Connected) return;
    const std::string id = *proxyIDValue.asString();
    std::optional<Dictionary> document = QMSProxyConfiguration::load();
    if (!document) return;
    const Dictionary *proxy = nullptr;
    // An entry matches only if it also has auto-connect on, so a request for a proxy without it
    // ends quietly below.
    if (const Array *proxies = document->array(k::kProxies))
        for (const Value &p : *proxies)
            if (const Dictionary *d = p.asDictionary(); d && str(*d, k::kID) == id && QMSBool(*d, k::kAutoConnect)) {
                proxy = d;
                break;
            }
    if (!proxy) return;
    const std::string uuid = str(*proxy, k::kSourceUUID);
    QMSConnection::Pointer connection = connectionWithUUID(uuid);
    if (!connection) {
        QMS_LOG_WARN("On-demand SOCKS event=start_skipped proxy_ref=%@ reason=source_connection_missing",
                     QMSProxyConfiguration::logReferenceForProxyID(Value(id)));
        return;
    }
    int state = stateOf(connection);
    // A connection that is already up or coming up is left alone and not recorded as owned. That
    // is why idle stops do not touch connections started some other way.
    if (state == kConnecting || state == kConnected) return;
    if (!autoConnectRequests_) autoConnectRequests_.emplace();
    const Date now = Date::now();
    if (auto last = autoConnectRequests_->date(id); last && now.secondsSince1970 - last->secondsSince1970 < kRequestThrottle)
        return;
    // The time is stored before the attempt, so a failing start is throttled as well: a request 10
    // seconds later is ignored, and one after 15 seconds tries again.
    autoConnectRequests_->set(id, now);
    QMS_LOG_INFO("On-demand SOCKS event=start_requested proxy_ref=%@",
                 QMSProxyConfiguration::logReferenceForProxyID(Value(id)));
    auto controller = QMSProxyConnectionController::installed();
    std::string message;
    if (!controller || !controller->startConnectionForScripting(connection, &message)) {
        QMS_LOG_WARN("On-demand SOCKS connection could not start: %@", message.empty() ? std::string("unknown error") : message);
        return;
    }
    // Ownership is recorded only after the start was accepted. Generation 0 means that the session
    // number is still to be learned, the start time identifies this run, and the traffic date
    // starts both the give-up and the idle clock.
    ownedAutoConnections_.set(id, uuid);
    ownedConnectionGenerations_.set(id, std::int64_t(0));
    if (auto started = connection->lastStartTime()) ownedConnectionStartTimes_.set(id, *started);
    else ownedConnectionStartTimes_.erase(id);
    lastMatchedTraffic_.set(id, Date::now());
}

void QMSProxyService::recordProxyTrafficEvents(const Array &events, const Dictionary &configuration) {
    // Collects the proxies that can be stopped for idleness: auto-connect and auto-disconnect both
    // on, with an ID and a source connection. Traffic of other proxies is not tracked.
    std::set<std::string> idle;
    if (const Array *proxies = configuration.array(k::kProxies))
        for (const Value &p : *proxies)
            if (const Dictionary *d = p.asDictionary())
                if (QMSBool(*d, k::kAutoDisconnect) && QMSBool(*d, k::kAutoConnect) && !str(*d, k::kSourceUUID).empty() &&
                    !str(*d, k::kID).empty())
                    idle.insert(str(*d, k::kID));
    if (idle.empty()) {
        activeFlowProxies_.clear();
        return;
    }
    // Settings may have changed since the last batch, so flows of proxies that no longer qualify
    // are dropped.
    for (const std::string &flow : activeFlowProxies_.keys())
        if (!idle.count(QMSString(activeFlowProxies_[flow]))) activeFlowProxies_.erase(flow);
    const Date now = Date::now();
    for (const Value &e : events) {
        const Dictionary *event = e.asDictionary();
        if (!event) continue;
        const std::string &type = str(*event, "type");
        const std::string &flow = str(*event, "flowID");
        const std::string &proxy = str(*event, k::kProxyID);
        const bool known = idle.count(proxy) > 0;
        // Flows to port 53 are never entered as open flows, so they cannot hold a connection open.
        // A decision for one still refreshes the traffic date.
        const bool dnsPort = portValue((*event)["port"]) == 53;
        if (type == "decision") {
            if (str(*event, k::kAction) != "PROXY" || !known) continue;
            lastMatchedTraffic_.set(proxy, now);
            if (!flow.empty() && !dnsPort) activeFlowProxies_.set(flow, proxy);
        } else if (type == "connected") {
            if (flow.empty()) continue;
            // The old mapping goes first because the flow may have connected through another proxy
            // than the one decided on, or through none that is tracked.
            activeFlowProxies_.erase(flow);
            if (known && !dnsPort) {
                activeFlowProxies_.set(flow, proxy);
                lastMatchedTraffic_.set(proxy, now);
            }
        } else if (type == "dns") {
            if (str(*event, "route") == "PROXY" && known) lastMatchedTraffic_.set(proxy, now);
        } else if (type == "closed" || type == "failed") {
            if (flow.empty()) continue;
            // The proxy comes from the stored mapping, not from the event. Setting the date here
            // makes the idle time run from the end of the flow rather than from its start.
            const std::string mapped = QMSString(activeFlowProxies_[flow]);
            if (!mapped.empty()) lastMatchedTraffic_.set(mapped, now);
            activeFlowProxies_.erase(flow);
        }
    }
}

// Ends the ownership only. The connection keeps running, and the traffic and request dates stay.
void QMSProxyService::forgetOwnedProxy(const std::string &id) {
    ownedAutoConnections_.erase(id);
    ownedConnectionGenerations_.erase(id);
    ownedConnectionStartTimes_.erase(id);
}

void QMSProxyService::stopIdleAutoConnections() {
    if (ownedAutoConnections_.empty()) return;
    Dictionary document = QMSProxyConfiguration::load().value_or(Dictionary());
    const Date now = Date::now();
    auto controller = QMSProxyConnectionController::installed();
    for (const std::string &id : ownedAutoConnections_.keys()) {
        const std::string uuid = QMSString(ownedAutoConnections_[id]);
        const Dictionary *proxy = proxyWithID(document, id);
        QMSConnection::Pointer connection = connectionWithUUID(uuid);
        const int state = stateOf(connection);
        const std::uint64_t counter = sessionCounter(connection);
        const std::uint64_t owned = std::uint64_t(ownedConnectionGenerations_.integer(id, 0));
        // Ownership ends without a stop when the proxy or connection is gone, the proxy belongs to
        // another source, or the known session is over. If session 7 was recorded and the counter
        // now reads 8, someone restarted the connection and it is no longer ours to stop.
        if (!proxy || !connection || str(*proxy, k::kSourceUUID) != uuid ||
            (owned != 0 && ((state != kConnected && state != kConnecting) || counter != owned))) {
            forgetOwnedProxy(id);
            continue;
        }
        // Still waiting for the first connect. The wait is measured from the last matched traffic,
        // so it ends once more than 120 seconds pass without any.
        if (owned == 0 && state != kConnected) {
            if (secondsSince(lastMatchedTraffic_, id, now) > kStartGiveUp) forgetOwnedProxy(id);
            continue;
        }
        if (owned == 0) {
            // Connected, but the session has no number yet, so the decision is left to a later
            // pass. Once there is one it is adopted, and a later change reveals a restart.
            if (counter == 0) continue;
            ownedConnectionGenerations_.set(id, std::int64_t(counter));
        }
        if (QMSBool(*proxy, k::kTrafficPaused) || !QMSBool(*proxy, k::kAutoDisconnect) || state != kConnected ||
            QMSConsoleRegistry::hasOpenConsoleOrSFTP(connection))
            continue;
        auto runner = connection->connectionProcess();
        const std::int64_t clients = runner ? runner->activeSOCKSClientCount() : -1;
        // A count of -1 means the number of clients is unknown, and an unknown count must not be
        // taken for idle.
        if (clients == -1) continue;
        bool openFlow = false;
        for (const auto &[flow, p] : activeFlowProxies_)
            if (QMSString(p) == id) openFlow = true;
        // Both views must agree: no client on the SOCKS port and no tracked flow. With the default
        // limit of 300, an idle time of 299.5 seconds keeps the connection and 300 stops it.
        if (clients == 0 && !openFlow) {
            const double idle = secondsSince(lastMatchedTraffic_, id, now);
            const Value *limitValue = proxy->find(k::kIdleDisconnectSeconds);
            const std::int64_t limit = limitValue && limitValue->isNumber() ? limitValue->integerValue(300) : 300;
            if (idle >= double(limit)) {
                forgetOwnedProxy(id);
                if (controller) controller->stopConnectionForScripting(connection);
                QMS_LOG_INFO("%@ connection=%@ idle_seconds=%ld", QMSLocalizedString("Auto-disconnected idle SOCKS proxy"),
                             str(*proxy, k::kName), long(idle));
            }
        } else {
            // Activity seen in this pass restarts the idle clock, which also covers clients that
            // produce no traffic events.
            lastMatchedTraffic_.set(id, now);
        }
    }
}

void QMSProxyService::stopOwnedAutoConnections() {
    std::set<std::string> stopped;
    std::vector<std::string> forget;
    auto controller = QMSProxyConnectionController::installed();
    for (const std::string &id : ownedAutoConnections_.keys()) {
        const std::string uuid = QMSString(ownedAutoConnections_[id]);
        // Two proxy IDs can share one connection. After it has been stopped for the first, the
        // second only needs its ownership removed.
        if (stopped.count(uuid)) {
            forget.push_back(id);
            continue;
        }
        QMSConnection::Pointer connection = connectionWithUUID(uuid);
        if (connection) {
            const int state = stateOf(connection);
            const std::uint64_t owned = std::uint64_t(ownedConnectionGenerations_.integer(id, 0));
            // The connection is stopped only if it is still the run that was started here: same
            // start time, still up or connecting, and the same session where one was recorded.
            // Otherwise just the ownership is dropped.
            const bool sameRun = connection->lastStartTime() == ownedConnectionStartTimes_.date(id) &&
                                 (state == kConnected || state == kConnecting) &&
                                 (owned == 0 || owned == sessionCounter(connection));
            if (sameRun) {
                // Skipping the rest of the loop leaves this ID owned, so a later call can still
                // stop the connection once its consoles are closed.
                if (QMSConsoleRegistry::hasOpenConsoleOrSFTP(connection)) continue;
                stopped.insert(uuid);
                if (controller) controller->stopConnectionForScripting(connection);
            }
        }
        forget.push_back(id);
    }
    for (const std::string &id : forget) forgetOwnedProxy(id);
    if (autoConnectRequests_) autoConnectRequests_->clear();
    lastMatchedTraffic_.clear();
    activeFlowProxies_.clear();
}

// ---- Traffic totals

Dictionary QMSProxyService::trafficTotalsForProxyID(const std::string &proxyID) const {
    // A proxy without recorded traffic gets both counters as 0, so callers find the same two keys
    // either way.
    if (const Dictionary *totals = proxyTrafficTotalsByID_.dictionary(proxyID)) return *totals;
    Dictionary zero;
    zero.set("down", std::int64_t(0));
    zero.set("up", std::int64_t(0));
    return zero;
}

namespace {

// Negative, infinite and non-numeric input becomes 0, which keeps the unsigned arithmetic on the
// totals from starting with a huge value.
std::uint64_t counterValue(const Value &v) {
    if (const std::int64_t *i = v.asInteger()) return *i < 0 ? 0 : std::uint64_t(*i);
    double d = v.doubleValue(0);
    return d > 0 && std::isfinite(d) ? std::uint64_t(d) : 0;
}

Value counter(std::uint64_t n) { return Value(std::int64_t(n)); }

// The "up" and "down" counters stored under key, made (both 0) when missing.
Dictionary &countersFor(Dictionary &table, const std::string &key) {
    Value &entry = table[key];
    if (!entry.asDictionary()) entry = Value(Dictionary{{"down", std::int64_t(0)}, {"up", std::int64_t(0)}});
    return *entry.asDictionary();
}

}  // namespace

// The pointers lead into rows and are used only during this call.
void QMSProxyService::accumulateProxyTrafficTotals(const Array &rows) {
    std::vector<const Dictionary *> list;
    list.reserve(rows.size());
    for (const Value &r : rows)
        if (const Dictionary *row = r.asDictionary()) list.push_back(row);
    accumulateProxyTrafficTotals(list);
}

void QMSProxyService::accumulateProxyTrafficTotals(const std::vector<const Dictionary *> &rows) {
    // Runs over every stored monitor row once a second: the counters are updated in place.
    for (const Dictionary *row : rows) {
        const std::string &flow = str(*row, "flowID");
        const std::string &proxy = str(*row, k::kProxyID);
        if (flow.empty() || proxy.empty()) continue;
        const std::uint64_t up = counterValue((*row)["bytesUp"]);
        const std::uint64_t down = counterValue((*row)["bytesDown"]);
        // The two references stay usable while the totals are looked up because those live in a
        // different table. countersFor has already created both keys, so the lookups below add
        // nothing.
        Dictionary &last = countersFor(lastTrafficByFlowID_, flow);
        // This function is the only writer of these entries: they hold the two counters.
        Value &lastUp = last["up"], &lastDown = last["down"];
        std::uint64_t baseUp = counterValue(lastUp), baseDown = counterValue(lastDown);
        // Rows carry running counts, so only the growth is added: 1000 and then 1500 bytes add
        // 1000 and then 500. If either count falls, the flow has started over and both bases
        // become 0, so a following 200 is added in full.
        if (up < baseUp || down < baseDown) baseUp = baseDown = 0;
        Dictionary &totals = countersFor(proxyTrafficTotalsByID_, proxy);
        Value &totalUp = totals["up"], &totalDown = totals["down"];
        totalUp = counter(counterValue(totalUp) + (up - baseUp));
        totalDown = counter(counterValue(totalDown) + (down - baseDown));
        // Storing the current counts makes a row that is seen again unchanged add nothing.
        lastUp = counter(up);
        lastDown = counter(down);
    }
}

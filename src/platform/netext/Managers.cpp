/*
 * Client-side managers and tunnel sessions that exchange dictionary requests with an installed
 * backend or, when none is set, the broker. Save, load and remove send a request off a manager's
 * fields, and a record in the reply goes through applyRecord to recordApplied, which updates the
 * session if one was made. Broker events travel the other way: a process-wide registry matches a
 * status to sessions by identifier and a provider reply to its handler by token. Locks are taken
 * in the order manager, registry, session; callbacks and notifications run after they are
 * released.
 */
#include "platform/netext/Managers.h"

#include <atomic>
#include <map>

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/netext/ApplicationBackend.h"
#include "platform/netext/BrokerClient.h"

namespace netext {

using foundation::Data;
using foundation::Dictionary;
using foundation::Error;
using foundation::Expected;

namespace {

// Every live session, so broker status events reach each session of a record.
struct SessionRegistry {
    // Guards the three fields below. A session's own mutex may be taken while this one is held, so
    // code holding a session's mutex must not take this one.
    std::mutex mutex;
    // Weak, so being listed does not keep a session alive; expired entries are dropped at the next
    // status delivery.
    std::vector<std::weak_ptr<TunnelProviderSession>> sessions;
    // Handlers waiting for a provider's answer, keyed by token. An entry leaves by a reply, by a
    // disconnect or by a failed send, and whoever takes it out under the mutex owns the call.
    std::map<long, std::function<void(std::optional<Data>)>> replies;
    // Incremented before use, so the first token is 1 and 0 stays free to mean that no reply is
    // wanted.
    long nextToken = 0;
};

SessionRegistry &registry() {
    // Allocated and not deleted, so an event arriving while the process exits still finds a live
    // mutex and maps rather than destroyed statics.
    static SessionRegistry *r = new SessionRegistry();
    return *r;
}

}  // namespace

// Collects strong references under the registry lock and applies the status after releasing it.
// The references keep the sessions alive meanwhile, and the notification is not posted while the
// non-recursive registry mutex is held.
void deliverSessionStatus(const std::string &identifier, VPNStatus status, std::optional<Error> error) {
    std::vector<std::shared_ptr<TunnelProviderSession>> targets;
    {
        auto &r = registry();
        std::lock_guard lock(r.mutex);
        std::erase_if(r.sessions, [](const auto &w) { return w.expired(); });
        for (auto &w : r.sessions)
            if (auto s = w.lock(); s && s->managerIdentifier() == identifier) targets.push_back(s);
    }
    for (auto &s : targets) s->setStatusFromBroker(status, error);
}

// Hands data to the handler waiting under token. Finding and erasing happen under one lock, so a
// repeated token, or one already cleared by a disconnect or a failed send, finds nothing and is
// ignored.
void deliverProviderReply(long token, std::optional<Data> data) {
    std::function<void(std::optional<Data>)> handler;
    {
        auto &r = registry();
        std::lock_guard lock(r.mutex);
        auto it = r.replies.find(token);
        if (it == r.replies.end()) return;
        handler = std::move(it->second);
        r.replies.erase(it);
    }
    foundation::DispatchQueue::main().async([handler, data] { handler(data); });
}

namespace {

std::mutex gBackendMutex;
std::shared_ptr<ApplicationBackend> gBackend;

}  // namespace

void setApplicationBackend(std::shared_ptr<ApplicationBackend> backend) {
    {
        std::lock_guard lock(gBackendMutex);
        gBackend = std::move(backend);
    }
    // The one DNS proxy manager's record belongs to the backend that made it.
    DNSProxyManager::shared()->forgetRecord();
}

// Returns a shared owner, so a backend replaced in the middle of a request lives until that
// request's caller lets go of it.
std::shared_ptr<ApplicationBackend> applicationBackend() {
    std::lock_guard lock(gBackendMutex);
    return gBackend;
}

namespace {

// A request answered at once, by the installed backend or the broker.
Expected<Dictionary> requestNow(Dictionary body) {
    if (auto backend = applicationBackend()) return backend->request(std::move(body));
    return BrokerClient::shared().request(std::move(body));
}

// Runs its body once per process, however many sessions or messages ask. Callers do this before
// registering a session or a reply handler, so the events those depend on already have a receiver.
void installEventHandlers() {
    static foundation::OnceFlag once;
    foundation::dispatchOnce(once, [] {
        auto &client = BrokerClient::shared();
        client.setEventHandler("status", [](const Dictionary &event) {
            std::string identifier = event.string("identifier");
            auto status = VPNStatus(event.integer("status"));
            std::optional<Error> error;
            if (const Dictionary *e = event.dictionary("error")) error = wire::errorFromDictionary(*e);
            // Status changes are applied and announced on the main queue, in the broker's order.
            foundation::DispatchQueue::main().async([identifier, status, error] { deliverSessionStatus(identifier, status, error); });
        });
        client.setEventHandler("providerReply", [](const Dictionary &event) {
            std::optional<Data> data;
            if (const Data *d = event.data("data")) data = *d;
            // A reply without data arrives as nullopt, which the handler cannot tell from a lost
            // connection.
            deliverProviderReply(long(event.integer("token")), data);
        });
        client.setEventHandler("disconnected", [](const Dictionary &) {
            std::map<long, std::function<void(std::optional<Data>)>> replies;
            {
                auto &r = registry();
                std::lock_guard lock(r.mutex);
                // Taking the whole map in one step means a reply that comes later finds no token,
                // so no handler is called both with data and with nullopt.
                replies.swap(r.replies);
            }
            for (auto &[token, handler] : replies)
                foundation::DispatchQueue::main().async([handler = handler] { handler(std::nullopt); });
        });
    });
}

// Runs a broker request off the main thread and completes on the main queue.
void requestAsync(Dictionary body, std::function<void(Expected<Dictionary>)> completion) {
    // The backend is picked when the request is made; installing another one later does not
    // redirect it. Its completion may come on some other thread, hence the hop to the main queue.
    if (auto backend = applicationBackend()) {
        backend->requestAsync(std::move(body), [completion](Expected<Dictionary> result) {
            foundation::DispatchQueue::main().async([result, completion] { completion(result); });
        });
        return;
    }
    // The broker request blocks until it is answered, so it waits on a global queue.
    foundation::DispatchQueue::global(foundation::QoS::UserInitiated).async([body = std::move(body), completion] {
        auto result = BrokerClient::shared().request(body);
        foundation::DispatchQueue::main().async([result, completion] { completion(result); });
    });
}

}  // namespace

// ---- TunnelProviderSession

std::shared_ptr<TunnelProviderSession> TunnelProviderSession::make(std::string managerIdentifier, VPNStatus status) {
    installEventHandlers();
    // The constructor is private, which rules out std::make_shared.
    auto s = std::shared_ptr<TunnelProviderSession>(new TunnelProviderSession());
    s->managerIdentifier_ = std::move(managerIdentifier);
    s->status_ = status;
    auto &r = registry();
    std::lock_guard lock(r.mutex);
    // Registered only once identifier and status are set, so a status delivery cannot see a
    // half-filled session.
    r.sessions.push_back(s);
    return s;
}

VPNStatus TunnelProviderSession::status() const {
    std::lock_guard lock(mutex_);
    return status_;
}

std::string TunnelProviderSession::managerIdentifier() const {
    std::lock_guard lock(mutex_);
    return managerIdentifier_;
}

// Also changes which status events reach the session, since deliverSessionStatus compares this
// value. An empty identifier makes start and send fail and stop do nothing.
void TunnelProviderSession::setManagerIdentifier(std::string identifier) {
    std::lock_guard lock(mutex_);
    managerIdentifier_ = std::move(identifier);
}

std::optional<Error> TunnelProviderSession::lastDisconnectError() const {
    std::lock_guard lock(mutex_);
    return lastDisconnectError_;
}

void TunnelProviderSession::setStatusFromBroker(VPNStatus status, std::optional<Error> error) {
    {
        std::lock_guard lock(mutex_);
        // A new start forgets the last end's reason; an end records its own (or none).
        if (status == VPNStatus::Connecting || status == VPNStatus::Disconnected || status == VPNStatus::Invalid)
            lastDisconnectError_ = status == VPNStatus::Connecting ? std::nullopt : error;
        // The error above is updated before this return, so a repeated status can still change it:
        // Disconnected with an error followed by Disconnected without one clears the error but
        // posts no notification.
        if (status_ == status) return;
        status_ = status;
    }
    // Posted after the mutex is released, so an observer can call status() or
    // lastDisconnectError() without deadlock.
    foundation::NotificationCenter::defaultCenter().postOnMain(kVPNStatusDidChangeNotification, this);
}

// Success means only that the request was answered without an error. The status is not touched
// here; it changes when a status event arrives.
Expected<void> TunnelProviderSession::startVPNTunnelWithOptions(Dictionary options) {
    std::string identifier = managerIdentifier();
    if (identifier.empty()) return vpnError(kVPNErrorConfigurationInvalid, "The configuration has not been saved.");
    auto reply = requestNow(Dictionary{{"op", "startTunnel"}, {"identifier", identifier}, {"options", options}});
    if (!reply) return reply.error();
    return {};
}

void TunnelProviderSession::stopVPNTunnel() {
    std::string identifier = managerIdentifier();
    if (identifier.empty()) return;
    (void)requestNow(Dictionary{{"op", "stopTunnel"}, {"identifier", identifier}});
}

Expected<void> TunnelProviderSession::sendProviderMessage(Data message, std::function<void(std::optional<Data>)> responseHandler) {
    std::string identifier = managerIdentifier();
    if (identifier.empty()) return vpnError(kVPNErrorConfigurationInvalid, "The configuration has not been saved.");
    installEventHandlers();
    long token = 0;
    // A reply can be delivered before the request reports its failure (the provider answered,
    // then the broker's own answer was lost or late): a message that reports an error never
    // reaches its handler, so the handler checks that the send was not withdrawn. Its delivery
    // runs on the main queue, after a send made on the main thread has returned.
    auto withdrawn = std::make_shared<std::atomic<bool>>(false);
    // Without a handler the token stays 0, and the request below then carries wantsReply as false.
    if (responseHandler) {
        auto &r = registry();
        std::lock_guard lock(r.mutex);
        token = ++r.nextToken;
        // Stored before the request is sent, because the reply may arrive before requestNow
        // returns.
        r.replies[token] = [withdrawn, handler = std::move(responseHandler)](std::optional<Data> data) {
            if (!withdrawn->load()) handler(std::move(data));
        };
    }
    auto reply = requestNow(Dictionary{{"op", "message"}, {"identifier", identifier}, {"data", message},
                                                           {"wantsReply", token != 0}, {"token", token}});
    if (!reply) {
        // The flag covers a reply that has already taken the handler out of the map and queued it;
        // the erase covers one that has not come yet. With token 0 the erase finds nothing.
        withdrawn->store(true);
        auto &r = registry();
        std::lock_guard lock(r.mutex);
        r.replies.erase(token);
        return reply.error();
    }
    return {};
}

// ---- ProxyManagerBase

std::string ProxyManagerBase::localizedDescription() const {
    std::lock_guard lock(mutex_);
    return localizedDescription_;
}

void ProxyManagerBase::setLocalizedDescription(std::string text) {
    std::lock_guard lock(mutex_);
    localizedDescription_ = std::move(text);
}

bool ProxyManagerBase::isEnabled() const {
    std::lock_guard lock(mutex_);
    return enabled_;
}

void ProxyManagerBase::setEnabled(bool enabled) {
    std::lock_guard lock(mutex_);
    enabled_ = enabled;
}

std::string ProxyManagerBase::identifier() const {
    std::lock_guard lock(mutex_);
    return identifier_;
}

// A snapshot taken under one lock, so its fields belong together. The protocol key is left out
// when none is set, which applyRecord reads back as no protocol.
Dictionary ProxyManagerBase::record() const {
    std::lock_guard lock(mutex_);
    Dictionary d{{"identifier", identifier_}, {"kind", kind_}, {"localizedDescription", localizedDescription_}, {"enabled", enabled_}};
    if (protocol_) d.set("protocol", protocol_->dictionary());
    return d;
}

void ProxyManagerBase::applyRecord(const Dictionary &record) {
    {
        std::lock_guard lock(mutex_);
        identifier_ = record.string("identifier");
        localizedDescription_ = record.string("localizedDescription");
        enabled_ = record.boolean("enabled");
        if (const Dictionary *p = record.dictionary("protocol")) protocol_ = TunnelProviderProtocol::fromDictionary(*p);
        else protocol_.reset();
    }
    // Called after the lock is released, because the override in TransparentProxyManager takes the
    // same non-recursive mutex.
    recordApplied(record);
}

void ProxyManagerBase::saveToPreferences(ErrorCompletion completion) {
    // The record is copied now, and self keeps the manager alive until the reply. On success the
    // returned record replaces the local fields, including edits made since the call, and gives a
    // new manager its identifier; on failure they stay as they were.
    requestAsync(Dictionary{{"op", "save"}, {"record", record()}}, [self = shared_from_this(), completion](Expected<Dictionary> reply) {
        if (reply)
            if (const Dictionary *r = reply->dictionary("record")) self->applyRecord(*r);
        if (completion) completion(reply ? std::nullopt : std::optional<Error>(reply.error()));
    });
}

void ProxyManagerBase::loadFromPreferences(ErrorCompletion completion) {
    // The kind goes along because the identifier is empty until a record has been saved or loaded.
    Dictionary body{{"op", "load"}, {"identifier", identifier()}, {"kind", kind_}};
    requestAsync(body, [self = shared_from_this(), completion](Expected<Dictionary> reply) {
        if (reply)
            if (const Dictionary *r = reply->dictionary("record")) self->applyRecord(*r);
        if (completion) completion(reply ? std::nullopt : std::optional<Error>(reply.error()));
    });
}

void ProxyManagerBase::removeFromPreferences(ErrorCompletion completion) {
    requestAsync(Dictionary{{"op", "remove"}, {"identifier", identifier()}}, [self = shared_from_this(), completion](Expected<Dictionary> reply) {
        if (reply) {
            std::lock_guard lock(self->mutex_);
            // Only the identifier is cleared. Description, enabled flag and protocol remain, so a
            // later save sends them again with an empty identifier, as for a new manager.
            self->identifier_.clear();
        }
        // Outside the block above, since recordApplied locks the same mutex. It turns an existing
        // session Invalid.
        if (reply) self->recordApplied(Dictionary{{"status", int(VPNStatus::Invalid)}});
        if (completion) completion(reply ? std::nullopt : std::optional<Error>(reply.error()));
    });
}

// ---- TransparentProxyManager

std::shared_ptr<TransparentProxyManager> TransparentProxyManager::make() {
    return std::shared_ptr<TransparentProxyManager>(new TransparentProxyManager());
}

// Builds new manager objects on each call; managers the caller already holds are not updated. On
// failure the list is empty and the error is set, and entries that are not dictionaries are
// skipped.
void TransparentProxyManager::loadAllFromPreferences(LoadAllCompletion completion) {
    requestAsync(Dictionary{{"op", "loadAll"}, {"kind", "transparent-proxy"}}, [completion](Expected<Dictionary> reply) {
        std::vector<std::shared_ptr<TransparentProxyManager>> managers;
        if (!reply) return completion(managers, reply.error());
        if (const foundation::Array *records = reply->array("records"))
            for (const auto &v : *records)
                if (const Dictionary *r = v.asDictionary()) {
                    auto m = make();
                    m->applyRecord(*r);
                    managers.push_back(m);
                }
        completion(managers, std::nullopt);
    });
}

std::optional<TunnelProviderProtocol> TransparentProxyManager::protocolConfiguration() const {
    std::lock_guard lock(mutex_);
    return protocol_;
}

void TransparentProxyManager::setProtocolConfiguration(std::optional<TunnelProviderProtocol> protocol) {
    std::lock_guard lock(mutex_);
    protocol_ = std::move(protocol);
}

std::shared_ptr<TunnelProviderSession> TransparentProxyManager::connection() {
    std::lock_guard lock(mutex_);
    // Made on first use, under the lock so that two callers get the same session. It starts with
    // the status recordApplied last stored, or Invalid while there is no identifier.
    if (!session_) session_ = TunnelProviderSession::make(identifier_, identifier_.empty() ? VPNStatus::Invalid : recordStatus_);
    return session_;
}

void TransparentProxyManager::recordApplied(const Dictionary &record) {
    std::shared_ptr<TunnelProviderSession> session;
    std::string identifier;
    VPNStatus status;
    {
        std::lock_guard lock(mutex_);
        session = session_;
        identifier = identifier_;
        // A record without a status counts as Disconnected. For example, a first save answered
        // with an identifier and no status takes an existing session from Invalid to Disconnected
        // and posts a notification.
        status = identifier.empty() ? VPNStatus::Invalid : VPNStatus(record.integer("status", int(VPNStatus::Disconnected)));
        recordStatus_ = status;
    }
    if (!session) return;
    // The identifier goes first, so an observer of the status change already sees the session
    // under its new identifier.
    session->setManagerIdentifier(identifier);
    session->setStatusFromBroker(status);
}

// ---- DNSProxyManager

std::shared_ptr<DNSProxyManager> DNSProxyManager::shared() {
    // Owned by a shared_ptr from the start, because save, load and remove call shared_from_this().
    static std::shared_ptr<DNSProxyManager> manager(new DNSProxyManager());
    return manager;
}

std::optional<TunnelProviderProtocol> DNSProxyManager::providerProtocol() const {
    std::lock_guard lock(mutex_);
    return protocol_;
}

void DNSProxyManager::setProviderProtocol(std::optional<TunnelProviderProtocol> protocol) {
    std::lock_guard lock(mutex_);
    protocol_ = std::move(protocol);
}

}  // namespace netext

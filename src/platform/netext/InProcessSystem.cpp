/*
 * Plays the system side of the VPN and system-extension interfaces in memory, answering requests
 * from records, statuses and scripts that a test sets up. Manager requests enter through request
 * or requestAsync, are answered by answer under mutex_, and have their status changes announced by
 * flushStatuses once the lock is released. Failures and holds are keyed by the names operationName
 * gives. Extension requests enter through submit, which copies the script for their kind and then
 * parks them or passes them to answerExtensionRequest; delegates are called on the request's own
 * queue.
 */
#include "platform/netext/InProcessSystem.h"

#include "platform/foundation/Dispatch.h"

namespace netext {

using foundation::Data;
using foundation::Dictionary;
using foundation::Error;
using foundation::Expected;

namespace {

// These are the statuses that stopTunnel, or saving the record as disabled, turns into
// Disconnected. Sending a message is stricter and needs Connected itself.
bool isActive(VPNStatus s) {
    return s == VPNStatus::Connecting || s == VPNStatus::Connected || s == VPNStatus::Reasserting;
}

// Status changes computed under the lock, announced after it is released.
thread_local std::vector<std::pair<std::string, VPNStatus>> tPendingStatuses;

// Call this after answer, on the same thread and with mutex_ released. The list is moved to a
// local first, so a receiver that makes another request during delivery fills a fresh list instead
// of changing the one being iterated.
void flushStatuses() {
    auto pending = std::move(tPendingStatuses);
    tPendingStatuses.clear();
    for (auto &[identifier, status] : pending) deliverSessionStatus(identifier, status);
}

}  // namespace

std::shared_ptr<InProcessSystem> InProcessSystem::install() {
    auto system = std::shared_ptr<InProcessSystem>(new InProcessSystem());
    setApplicationBackend(system);
    return system;
}

void InProcessSystem::uninstall() {
    // Only the current backend is removed; if another system was installed later, that one stays.
    if (applicationBackend().get() == this) setApplicationBackend(nullptr);
}

// The record and its status are put in place without announcing anything, unlike setStatus. The
// counter is shared with the DNS records, so a first manager is "manager-1" and a DNS record set
// next is "dns-2".
std::string InProcessSystem::addTransparentProxyManager(const TunnelProviderProtocol &protocol, bool enabled, VPNStatus status,
                                                        const std::string &description) {
    std::lock_guard lock(mutex_);
    std::string identifier = "manager-" + std::to_string(++nextIdentifier_);
    records_.push_back(Dictionary{{"identifier", identifier}, {"kind", "transparent-proxy"}, {"localizedDescription", description},
                                  {"enabled", enabled}, {"protocol", protocol.dictionary()}});
    statuses_[identifier] = status;
    return identifier;
}

void InProcessSystem::setStatus(const std::string &identifier, VPNStatus status, std::optional<foundation::Error> error) {
    {
        std::lock_guard lock(mutex_);
        statuses_[identifier] = status;
    }
    // Delivered after the lock is released, so a receiver that reads status() finds the new value
    // and can take the lock.
    deliverSessionStatus(identifier, status, error);
}

VPNStatus InProcessSystem::status(const std::string &identifier) const {
    std::lock_guard lock(mutex_);
    auto it = statuses_.find(identifier);
    // An unknown or removed identifier gives Invalid here, while publicRecord reports Disconnected
    // for a record that has no status entry yet.
    return it == statuses_.end() ? VPNStatus::Invalid : it->second;
}

std::optional<Dictionary> InProcessSystem::record(const std::string &identifier) const {
    std::lock_guard lock(mutex_);
    for (const auto &r : records_)
        if (r.string("identifier") == identifier) return r;
    return std::nullopt;
}

std::vector<Dictionary> InProcessSystem::transparentProxyRecords() const {
    std::lock_guard lock(mutex_);
    std::vector<Dictionary> out;
    for (const auto &r : records_)
        if (r.string("kind") == "transparent-proxy") out.push_back(r);
    return out;
}

// Replaces the DNS record, of which there is at most one, under a fresh identifier. Without a
// protocol the record has no "protocol" key at all.
void InProcessSystem::setDNSProxyRecord(std::optional<TunnelProviderProtocol> protocol, bool enabled) {
    std::lock_guard lock(mutex_);
    std::erase_if(records_, [](const Dictionary &r) { return r.string("kind") == "dns-proxy"; });
    Dictionary record{{"identifier", "dns-" + std::to_string(++nextIdentifier_)}, {"kind", "dns-proxy"},
                      {"localizedDescription", ""}, {"enabled", enabled}};
    if (protocol) record.set("protocol", protocol->dictionary());
    records_.push_back(record);
}

std::optional<Dictionary> InProcessSystem::dnsProxyRecord() const {
    std::lock_guard lock(mutex_);
    for (const auto &r : records_)
        if (r.string("kind") == "dns-proxy") return r;
    return std::nullopt;
}

// Used by later startTunnel requests; a configuration that is already started keeps its status.
void InProcessSystem::setStatusAfterStart(VPNStatus status) {
    std::lock_guard lock(mutex_);
    statusAfterStart_ = status;
}

std::optional<Dictionary> InProcessSystem::lastStartOptions() const {
    std::lock_guard lock(mutex_);
    return lastStartOptions_;
}

void InProcessSystem::setMessageResponder(std::function<std::optional<Data>(const Data &)> responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
}

// Failures queue up per operation name, oldest first: two calls for "save" fail the next two saves
// and the third goes through. DNS requests have names of their own, so a failure for "load" does
// not touch "loadDNS".
void InProcessSystem::failNext(const std::string &op, Error error) {
    std::lock_guard lock(mutex_);
    failures_[op].push_back(std::move(error));
}

// Ending a hold this way affects new calls only; those already waiting stay until releaseHeld. The
// synchronous request is not held, apart from the reply to a "message".
void InProcessSystem::hold(const std::string &op, bool held) {
    std::lock_guard lock(mutex_);
    held_[op] = held;
}

size_t InProcessSystem::heldCount(const std::string &op) const {
    std::lock_guard lock(mutex_);
    auto it = heldCalls_.find(op);
    return it == heldCalls_.end() ? 0 : it->second.size();
}

void InProcessSystem::releaseHeld(const std::string &op) {
    std::vector<std::function<void()>> calls;
    {
        std::lock_guard lock(mutex_);
        // Cleared before the calls run, because a released "message" goes through answer again and
        // would otherwise have its reply held a second time.
        held_[op] = false;
        calls = std::move(heldCalls_[op]);
        heldCalls_.erase(op);
    }
    // Run in order of arrival and without the lock, since the waiting requests take mutex_
    // themselves.
    for (auto &call : calls) call();
}

std::vector<std::string> InProcessSystem::operations() const {
    std::lock_guard lock(mutex_);
    return operations_;
}

void InProcessSystem::clearOperations() {
    std::lock_guard lock(mutex_);
    operations_.clear();
}

void InProcessSystem::setInstalledExtensions(std::vector<SystemExtensionProperties> extensions) {
    std::lock_guard lock(mutex_);
    installed_ = std::move(extensions);
}

std::vector<SystemExtensionProperties> InProcessSystem::installedExtensions() const {
    std::lock_guard lock(mutex_);
    return installed_;
}

void InProcessSystem::setActivationScript(RequestScript script) {
    std::lock_guard lock(mutex_);
    activation_ = std::move(script);
}

void InProcessSystem::setDeactivationScript(RequestScript script) {
    std::lock_guard lock(mutex_);
    deactivation_ = std::move(script);
}

void InProcessSystem::setPropertiesScript(RequestScript script) {
    std::lock_guard lock(mutex_);
    properties_ = std::move(script);
}

// Counted on submission, so requests that are held, waiting for approval or failed are included.
size_t InProcessSystem::submittedCount(SystemExtensionRequest::Kind kind) const {
    std::lock_guard lock(mutex_);
    auto it = submitted_.find(kind);
    return it == submitted_.end() ? 0 : it->second;
}

// Read when an activation completes, not when it is submitted, so a change made while the request
// awaits approval still applies.
void InProcessSystem::setActivatedVersion(std::string shortVersion, std::string version) {
    std::lock_guard lock(mutex_);
    activatedShortVersion_ = std::move(shortVersion);
    activatedVersion_ = std::move(version);
}

// ---- Manager requests

std::string InProcessSystem::operationName(const Dictionary &body) const {
    // Depends on body alone, which is why requestAsync can call it before taking the lock. Only
    // single loads and saves of the DNS proxy are renamed; "loadAll" keeps its name for both
    // kinds.
    std::string op = body.string("op");
    if (op == "load" && body.string("kind") == "dns-proxy") return "loadDNS";
    if (op == "save") {
        const Dictionary *r = body.dictionary("record");
        if (r && r->string("kind") == "dns-proxy") return "saveDNS";
    }
    return op;
}

// The caller holds mutex_. Taking a failure uses it up.
std::optional<Error> InProcessSystem::takeFailure(const std::string &op) {
    auto it = failures_.find(op);
    if (it == failures_.end() || it->second.empty()) return std::nullopt;
    Error e = it->second.front();
    it->second.pop_front();
    return e;
}

// Adds the live status to a copy. Stored records carry no "status" key, so record() and
// transparentProxyRecords() return them without one.
Dictionary InProcessSystem::publicRecord(const Dictionary &record) const {
    Dictionary copy = record;
    auto it = statuses_.find(record.string("identifier"));
    copy.set("status", int(it == statuses_.end() ? VPNStatus::Disconnected : it->second));
    return copy;
}

// The caller holds mutex_ and calls flushStatuses after releasing it, because status changes are
// only queued here.
InProcessSystem::Reply InProcessSystem::answer(const Dictionary &body, std::string *opName) {
    std::string op = operationName(body);
    if (opName) *opName = op;
    // Checked before anything else, so an injected failure leaves records and statuses as they
    // were.
    if (auto failure = takeFailure(op)) return *failure;
    std::string kind = body.string("op");
    // The pointer leads into records_, so it is used at once and not kept across an insertion or
    // removal.
    auto find = [&](const std::string &identifier) -> Dictionary * {
        for (auto &r : records_)
            if (r.string("identifier") == identifier) return &r;
        return nullptr;
    };
    auto missing = [] { return vpnError(kVPNErrorConfigurationInvalid, "The configuration does not exist."); };

    if (kind == "loadAll") {
        foundation::Array list;
        for (const auto &r : records_)
            if (r.string("kind") == body.string("kind")) list.push_back(publicRecord(r));
        return Dictionary{{"records", list}};
    }
    if (kind == "load") {
        std::string identifier = body.string("identifier");
        // A DNS load ignores the identifier, and having no DNS record is an empty success, whereas
        // a missing manager is an error.
        if (op == "loadDNS") {
            for (const auto &r : records_)
                if (r.string("kind") == "dns-proxy") return Dictionary{{"record", publicRecord(r)}};
            return Dictionary{};
        }
        Dictionary *r = find(identifier);
        if (!r) return missing();
        return Dictionary{{"record", publicRecord(*r)}};
    }
    if (kind == "save") {
        const Dictionary *incoming = body.dictionary("record");
        if (!incoming) return vpnError(kVPNErrorConfigurationInvalid, "Invalid configuration.");
        std::string recordKind = incoming->string("kind");
        std::string identifier = incoming->string("identifier");
        // Whatever identifier comes in, a DNS save takes over that of the existing DNS record,
        // which keeps it the only one.
        if (recordKind == "dns-proxy")
            for (const auto &r : records_)
                if (r.string("kind") == "dns-proxy") identifier = r.string("identifier");
        // An identifier that is empty or no longer known gets a new one instead of an error: with
        // the counter at 5, saving a removed "manager-3" stores "manager-6".
        if (identifier.empty() || !find(identifier))
            identifier = (recordKind == "dns-proxy" ? "dns-" : "manager-") + std::to_string(++nextIdentifier_);
        // Built from the known keys only, so the "status" that publicRecord added to a loaded
        // record is not stored when it is saved back. The old record is replaced whole: a save
        // without a protocol drops the earlier one.
        Dictionary stored{{"identifier", identifier}, {"kind", recordKind},
                          {"localizedDescription", incoming->string("localizedDescription")},
                          {"enabled", incoming->boolean("enabled")}};
        if (const Dictionary *p = incoming->dictionary("protocol")) stored.set("protocol", *p);
        if (Dictionary *existing = find(identifier)) *existing = stored;
        else records_.push_back(stored);
        // Disabling an active configuration also disconnects it. This comes before the reply is
        // built, so the returned record already shows Disconnected.
        if (!stored.boolean("enabled") && isActive(statuses_[identifier])) {
            statuses_[identifier] = VPNStatus::Disconnected;
            tPendingStatuses.emplace_back(identifier, VPNStatus::Disconnected);
        }
        return Dictionary{{"record", publicRecord(stored)}};
    }
    if (kind == "remove") {
        std::string identifier = body.string("identifier");
        if (!find(identifier)) return missing();
        std::erase_if(records_, [&](const Dictionary &r) { return r.string("identifier") == identifier; });
        // No status is announced for a removal; status() gives Invalid for the identifier from now
        // on.
        statuses_.erase(identifier);
        return Dictionary{};
    }
    if (kind == "startTunnel") {
        std::string identifier = body.string("identifier");
        Dictionary *r = find(identifier);
        if (!r) return missing();
        if (!r->boolean("enabled")) return vpnError(kVPNErrorConfigurationDisabled, "The configuration is disabled.");
        const Dictionary *options = body.dictionary("options");
        // A start without options is remembered as an empty dictionary. Starts refused above leave
        // the previous options in place.
        lastStartOptions_ = options ? *options : Dictionary{};
        // The final status is stored at once, but the steps are announced in order. With Connected
        // as the status after start, receivers get Connecting and then Connected, while status()
        // says Connected from the first announcement on; with Connecting there is a single
        // announcement.
        statuses_[identifier] = statusAfterStart_;
        tPendingStatuses.emplace_back(identifier, VPNStatus::Connecting);
        if (statusAfterStart_ != VPNStatus::Connecting) tPendingStatuses.emplace_back(identifier, statusAfterStart_);
        return Dictionary{};
    }
    if (kind == "stopTunnel") {
        std::string identifier = body.string("identifier");
        // Stopping an unknown or inactive configuration succeeds without an announcement. find
        // comes first so that the look-up in statuses_ does not create an entry for an unknown
        // identifier.
        if (find(identifier) && isActive(statuses_[identifier])) {
            statuses_[identifier] = VPNStatus::Disconnected;
            tPendingStatuses.emplace_back(identifier, VPNStatus::Disconnected);
        }
        return Dictionary{};
    }
    if (kind == "message") {
        if (!find(body.string("identifier")) || statuses_[body.string("identifier")] != VPNStatus::Connected)
            return vpnError(kVPNErrorConnectionFailed, "The provider is not running.");
        // The dictionary returned below only says that the message was accepted; the reply travels
        // separately, matched by token. The responder runs now, with mutex_ held, even when
        // delivery is held, and it is not consulted when no reply is wanted.
        if (body.boolean("wantsReply")) {
            std::optional<Data> reply;
            const Data *data = body.data("data");
            if (responder_) reply = responder_(data ? *data : Data{});
            long token = long(body.integer("token"));
            auto deliver = [token, reply] {
                // Posted to the main queue instead of delivered here, where mutex_ is still held.
                foundation::DispatchQueue::main().async([token, reply] { deliverProviderReply(token, reply); });
            };
            // A held "message" is sent at once; only its reply waits for releaseHeld.
            if (held_["message"]) heldCalls_["message"].push_back(deliver);
            else deliver();
        }
        return Dictionary{};
    }
    return Error::posix(EINVAL, "unknown request");
}

void InProcessSystem::requestAsync(Dictionary body, std::function<void(Reply)> completion) {
    std::string op = operationName(body);
    {
        std::lock_guard lock(mutex_);
        // Noted on arrival, so a held call shows up in operations() before it has been answered.
        operations_.push_back(op);
        if (held_[op]) {
            // The waiting call is stored in this object, so a strong reference would be a cycle
            // that keeps the system alive. If the system is gone by the time the call runs,
            // completion is not called.
            std::weak_ptr<InProcessSystem> weak = weak_from_this();
            heldCalls_[op].push_back([weak, body, completion] {
                auto self = weak.lock();
                if (!self) return;
                Reply reply = Error::posix(ECANCELED);
                {
                    std::lock_guard lock(self->mutex_);
                    // Answered against the state at release time: records changed or failures
                    // queued during the hold take effect.
                    reply = self->answer(body, nullptr);
                }
                flushStatuses();
                completion(reply);
            });
            return;
        }
    }
    // The initial error is a placeholder that answer overwrites. When the operation is not held,
    // completion runs on the calling thread before requestAsync returns.
    Reply reply = Error::posix(ECANCELED);
    {
        std::lock_guard lock(mutex_);
        reply = answer(body, nullptr);
    }
    flushStatuses();
    completion(reply);
}

// Answers at once even when the operation is held, and notes the operation whether or not it
// failed.
InProcessSystem::Reply InProcessSystem::request(Dictionary body) {
    Reply reply = Error::posix(ECANCELED);
    {
        std::lock_guard lock(mutex_);
        std::string op;
        reply = answer(body, &op);
        operations_.push_back(op);
    }
    flushStatuses();
    return reply;
}

// ---- System-extension requests

void InProcessSystem::submit(std::shared_ptr<SystemExtensionRequest> request) {
    // A copy taken under the lock, so changing the script later does not affect a request already
    // submitted.
    RequestScript script;
    {
        std::lock_guard lock(mutex_);
        submitted_[request->kind()]++;
        switch (request->kind()) {
        case SystemExtensionRequest::Kind::Activation:
            operations_.push_back("activate");
            script = activation_;
            break;
        case SystemExtensionRequest::Kind::Deactivation:
            operations_.push_back("deactivate");
            script = deactivation_;
            break;
        case SystemExtensionRequest::Kind::Properties:
            operations_.push_back("properties");
            script = properties_;
            break;
        }
        // Approval is looked at before the answer: the request waits with its script, even one
        // that says Fail, until approvePendingRequests. Properties requests skip this step.
        if (script.needsApproval && request->kind() != SystemExtensionRequest::Kind::Properties) {
            awaitingApproval_.emplace_back(request, script);
            request->queue().async([request] {
                if (auto delegate = request->delegate()) delegate->requestNeedsUserApproval(*request);
            });
            return;
        }
        if (script.answer == RequestScript::Answer::Hold) {
            // Only properties requests are kept for answerHeldProperties; a held activation or
            // deactivation is not stored and gets no answer.
            if (request->kind() == SystemExtensionRequest::Kind::Properties) heldProperties_.push_back(request);
            return;
        }
    }
    answerExtensionRequest(request, script);
}

// Call without mutex_ held, because the branches that touch installed_ take it. The Hold check
// matters for approved requests, which come here without passing the one in submit.
void InProcessSystem::answerExtensionRequest(const std::shared_ptr<SystemExtensionRequest> &request, const RequestScript &script) {
    if (script.answer == RequestScript::Answer::Hold) return;
    if (script.answer == RequestScript::Answer::Fail) {
        Error error = script.error;
        request->queue().async([request, error] {
            if (auto delegate = request->delegate()) delegate->didFailWithError(*request, error);
        });
        return;
    }
    if (request->kind() == SystemExtensionRequest::Kind::Properties) {
        std::vector<SystemExtensionProperties> list;
        {
            std::lock_guard lock(mutex_);
            for (const auto &p : installed_)
                if (p.bundleIdentifier == request->identifier()) list.push_back(p);
        }
        request->queue().async([request, list] {
            if (auto delegate = request->delegate()) delegate->foundProperties(*request, list);
        });
        return;
    }
    // Other results are reported but leave the installed list alone. The old entry is erased for
    // both kinds, so an activation replaces an installed version instead of adding a second one,
    // and the list is up to date before the delegate hears of it.
    if (script.result == SystemExtensionRequestResult::Completed) {
        std::lock_guard lock(mutex_);
        std::erase_if(installed_, [&](const SystemExtensionProperties &p) { return p.bundleIdentifier == request->identifier(); });
        if (request->kind() == SystemExtensionRequest::Kind::Activation)
            installed_.push_back(SystemExtensionProperties{request->identifier(), activatedShortVersion_, activatedVersion_, true, false, false});
    }
    auto result = script.result;
    request->queue().async([request, result] {
        if (auto delegate = request->delegate()) delegate->didFinishWithResult(*request, result);
    });
}

void InProcessSystem::answerHeldProperties() {
    std::vector<std::shared_ptr<SystemExtensionRequest>> held;
    {
        std::lock_guard lock(mutex_);
        held.swap(heldProperties_);
    }
    // A default script is used because the one they were submitted with says Hold, which would
    // return without an answer.
    for (auto &request : held) answerExtensionRequest(request, RequestScript{});
}

// Matching requests are taken out under the lock and then answered in order of submission with the
// script each was given. Success is returned even when nothing was waiting for identifier.
Expected<void> InProcessSystem::approvePendingRequests(const std::string &identifier) {
    std::vector<std::pair<std::shared_ptr<SystemExtensionRequest>, RequestScript>> ready;
    {
        std::lock_guard lock(mutex_);
        for (auto it = awaitingApproval_.begin(); it != awaitingApproval_.end();) {
            if (it->first->identifier() == identifier) {
                ready.push_back(*it);
                it = awaitingApproval_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto &[request, script] : ready) answerExtensionRequest(request, script);
    return {};
}

}  // namespace netext

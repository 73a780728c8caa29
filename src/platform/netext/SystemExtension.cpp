/*
 * Carries system extension requests to an application backend when there is one, else to the
 * broker. For the broker, submitRequest files each request in a process-wide table under a new
 * token and posts that token; events come back with it, and handleEvent uses it to find the
 * request and calls its delegate on the request's own queue. A final event takes the request out
 * of the table. A failed post is turned into a "failed" event, so it reaches the delegate by the
 * same route.
 */
#include "platform/netext/SystemExtension.h"

#include <map>
#include <mutex>

#include "platform/netext/ApplicationBackend.h"
#include "platform/netext/BrokerClient.h"

namespace netext {

using foundation::Dictionary;
using foundation::Error;

namespace {

// Keeps submitted requests alive until their final event, so the submitter need not hold on to
// them. The mutex guards both the map and the token counter.
struct RequestTable {
    std::mutex mutex;
    std::map<long, std::shared_ptr<SystemExtensionRequest>> requests;
    long nextToken = 0;
};

RequestTable &table() {
    // Allocated once and never deleted, so an event that arrives on another thread while the
    // process exits still finds a valid table.
    static RequestTable *t = new RequestTable();
    return *t;
}

SystemExtensionProperties propertiesFrom(const Dictionary &d) {
    SystemExtensionProperties p;
    p.bundleIdentifier = d.string("identifier");
    p.bundleShortVersion = d.string("shortVersion");
    p.bundleVersion = d.string("version");
    p.isEnabled = d.boolean("enabled");
    p.isUninstalling = d.boolean("uninstalling");
    p.isAwaitingUserApproval = d.boolean("awaitingApproval");
    return p;
}

// Lookup and removal happen under one lock, so of two final events for the same token only one
// gets the request. The returned pointer keeps the request alive after it is erased.
std::shared_ptr<SystemExtensionRequest> find(long token, bool remove) {
    auto &t = table();
    std::lock_guard lock(t.mutex);
    auto it = t.requests.find(token);
    if (it == t.requests.end()) return nullptr;
    auto request = it->second;
    if (remove) t.requests.erase(it);
    return request;
}

void handleEvent(const Dictionary &event) {
    long token = long(event.integer("token"));
    std::string kind = event.string("event");
    // After these kinds the request is finished and leaves the table. "replace" and
    // "needsApproval" leave it there, because more events follow: a request may see "replace" and
    // then "finished" under the same token.
    bool final = kind == "found" || kind == "finished" || kind == "failed";
    auto request = find(token, final);
    // A token that is unknown or already finished is ignored.
    if (!request) return;
    // The captured request may by now be the last reference the table's side had, so it must be
    // held until the delegate has been called.
    request->queue().async([request, event, kind, token] {
        auto delegate = request->delegate();
        if (kind == "replace") {
            // Without a delegate the answer is Replace. This branch comes before the check for a
            // missing delegate because the broker is sent an answer in either case.
            auto action = SystemExtensionReplacementAction::Replace;
            const Dictionary *existing = event.dictionary("existing");
            const Dictionary *staged = event.dictionary("extension");
            if (delegate)
                action = delegate->actionForReplacingExtension(*request, propertiesFrom(existing ? *existing : Dictionary{}),
                                                               propertiesFrom(staged ? *staged : Dictionary{}));
            (void)BrokerClient::shared().post(Dictionary{{"op", "sysextReplaceAnswer"}, {"token", token}, {"action", int(action)}});
            return;
        }
        if (!delegate) return;
        if (kind == "needsApproval") delegate->requestNeedsUserApproval(*request);
        else if (kind == "found") {
            std::vector<SystemExtensionProperties> list;
            // Without a "properties" array the delegate still gets a call, with an empty list;
            // entries that are not dictionaries are skipped.
            if (const foundation::Array *a = event.array("properties"))
                for (const auto &v : *a)
                    if (const Dictionary *d = v.asDictionary()) list.push_back(propertiesFrom(*d));
            delegate->foundProperties(*request, list);
        } else if (kind == "finished") {
            delegate->didFinishWithResult(*request, SystemExtensionRequestResult(event.integer("result")));
        } else if (kind == "failed") {
            const Dictionary *e = event.dictionary("error");
            // A failure that carries no error details is reported as an unknown error, so the
            // delegate is told in any case.
            delegate->didFailWithError(*request, e ? wire::errorFromDictionary(*e) : Error(kSystemExtensionErrorDomain, kSystemExtensionErrorUnknown));
        }
    });
}

}  // namespace

std::shared_ptr<SystemExtensionRequest> SystemExtensionRequest::activationRequest(std::string identifier, foundation::DispatchQueue queue) {
    return std::shared_ptr<SystemExtensionRequest>(new SystemExtensionRequest(Kind::Activation, std::move(identifier), std::move(queue)));
}

std::shared_ptr<SystemExtensionRequest> SystemExtensionRequest::deactivationRequest(std::string identifier, foundation::DispatchQueue queue) {
    return std::shared_ptr<SystemExtensionRequest>(new SystemExtensionRequest(Kind::Deactivation, std::move(identifier), std::move(queue)));
}

std::shared_ptr<SystemExtensionRequest> SystemExtensionRequest::propertiesRequest(std::string identifier, foundation::DispatchQueue queue) {
    return std::shared_ptr<SystemExtensionRequest>(new SystemExtensionRequest(Kind::Properties, std::move(identifier), std::move(queue)));
}

SystemExtensionManager &SystemExtensionManager::shared() {
    static SystemExtensionManager manager;
    return manager;
}

void SystemExtensionManager::submitRequest(std::shared_ptr<SystemExtensionRequest> request) {
    if (auto backend = applicationBackend()) return backend->submit(std::move(request));
    static foundation::OnceFlag once;
    // The event handler is installed once, before the first post, so no event can come back before
    // there is something to receive it.
    foundation::dispatchOnce(once, [] { BrokerClient::shared().setEventHandler("sysextEvent", handleEvent); });
    long token;
    {
        auto &t = table();
        std::lock_guard lock(t.mutex);
        // Tokens start at 1 and are not reused. The request is in the table before the post below,
        // since an event could otherwise arrive for a token that handleEvent does not know yet.
        token = ++t.nextToken;
        t.requests[token] = request;
    }
    const char *action = request->kind() == SystemExtensionRequest::Kind::Activation     ? "activate"
                         : request->kind() == SystemExtensionRequest::Kind::Deactivation ? "deactivate"
                                                                                         : "properties";
    Dictionary body{{"op", "sysext"}, {"action", action}, {"identifier", request->identifier()}, {"token", token}};
    // Posting happens on a global queue, so submitRequest returns without waiting for the broker.
    // Only the body and token are captured; the table holds the request.
    foundation::DispatchQueue::global(foundation::QoS::UserInitiated).async([body, token] {
        auto posted = BrokerClient::shared().post(body);
        if (posted) return;
        Error error = Error::make(kSystemExtensionErrorDomain, kSystemExtensionErrorUnknown,
                                  "The system extension service is unavailable: " + posted.error().localizedDescription());
        // Goes through handleEvent so that the request is removed from the table and its delegate
        // called on the right queue, just as for a failure the broker reports.
        handleEvent(Dictionary{{"token", token}, {"event", "failed"}, {"error", wire::errorDictionary(error)}});
    });
}

foundation::Expected<void> SystemExtensionManager::approvePendingRequests(const std::string &identifier) {
    if (auto backend = applicationBackend()) return backend->approvePendingRequests(identifier);
    // Unlike submitRequest, this waits for the broker's reply on the calling thread.
    auto reply = BrokerClient::shared().request(Dictionary{{"op", "approve"}, {"identifier", identifier}});
    if (!reply) return reply.error();
    return {};
}

std::optional<Error> SystemExtensionManager::interceptionUnavailable() {
    // With an application backend no broker is asked, and nullopt means there is nothing to
    // report.
    if (applicationBackend()) return std::nullopt;
    auto reply = BrokerClient::shared().request(Dictionary{{"op", "interception"}}, {}, 5);
    // A broker that gave no answer (busy, or asking polkit) leaves the state unknown: that is no
    // word that interception is available. (No broker at all: nothing runs through one.)
    if (!reply && !BrokerClient::isUnreachableError(reply.error()))
        return interceptionError(kVPNErrorDomain, kVPNErrorConfigurationInvalid, interception_reason::kUnknown,
                                 reply.error().localizedDescription(),
                                 "Whether the machine's traffic can be intercepted is not known: the system extension service did "
                                 "not answer (" + reply.error().localizedDescription() + ").");
    // A missing reply at this point can only mean an unreachable broker, as other failures
    // returned above. Interception that is off but comes without a reason is not reported either,
    // so an error needs both "on" false and a reason that is not empty.
    if (!reply || reply->boolean("on") || reply->string("reason").empty()) return std::nullopt;
    return interceptionError(kVPNErrorDomain, kVPNErrorConfigurationInvalid, reply->string("reason"), {}, reply->string("text"));
}

}  // namespace netext

/*
 * Carries a set of prompts from a worker that waits for answers to whoever supplies them. A
 * request is settled once, by answers or by cancellation, and the first to take the mutex wins;
 * the semaphore then wakes the waiting worker. A registry of weak pointers lets a notification's
 * object be turned back into a live request without keeping it alive.
 */
#include "tunnel/QMSSSHAuthenticationRequest.h"

#include <unordered_map>

#include "platform/foundation/Clock.h"

namespace {

// Bounds how long the wait sleeps between checks of shouldStop and the deadline; an answer or a
// cancel signals the semaphore and wakes it sooner.
constexpr double kResponsePollSeconds = 0.1;

// Live requests by address, so that a notification's object can be turned back into a request
// without trusting a raw pointer that the worker may have dropped meanwhile.
struct RequestRegistry {
    std::mutex mutex;
    std::unordered_map<const void *, std::weak_ptr<QMSSSHAuthenticationRequest>> requests;
};
RequestRegistry &requestRegistry() {
    // Never deleted, so a request destroyed during program exit still finds the registry and its
    // mutex.
    static RequestRegistry *r = new RequestRegistry;
    return *r;
}

}  // namespace

QMSSSHAuthenticationRequest::QMSSSHAuthenticationRequest(std::string connectionContext, std::string serverName,
                                                         std::string instruction, foundation::Array prompts)
    : connectionContext_(std::move(connectionContext)), serverName_(std::move(serverName)),
      instruction_(std::move(instruction)), prompts_(std::move(prompts)) {}

std::shared_ptr<QMSSSHAuthenticationRequest> QMSSSHAuthenticationRequest::create(std::string serverName,
                                                                                 std::string instruction,
                                                                                 foundation::Array prompts) {
    return create({}, std::move(serverName), std::move(instruction), std::move(prompts));
}

std::shared_ptr<QMSSSHAuthenticationRequest> QMSSSHAuthenticationRequest::create(std::string connectionContext,
                                                                                 std::string serverName,
                                                                                 std::string instruction,
                                                                                 foundation::Array prompts) {
    std::shared_ptr<QMSSSHAuthenticationRequest> request(new QMSSSHAuthenticationRequest(
        std::move(connectionContext), std::move(serverName), std::move(instruction), std::move(prompts)));
    std::lock_guard g(requestRegistry().mutex);
    // Registered before the caller gets the request, so a notification posted with its address can
    // be resolved at once.
    requestRegistry().requests[request.get()] = request;
    return request;
}

QMSSSHAuthenticationRequest::~QMSSSHAuthenticationRequest() {
    std::lock_guard g(requestRegistry().mutex);
    auto it = requestRegistry().requests.find(this);
    // The last owner is gone when the destructor runs, so this object's own entry has expired; an
    // entry that is still live is left alone.
    if (it != requestRegistry().requests.end() && it->second.expired()) requestRegistry().requests.erase(it);
}

std::shared_ptr<QMSSSHAuthenticationRequest> QMSSSHAuthenticationRequest::fromNotification(
    const foundation::Notification &notification) {
    if (notification.name != QMSSSHAuthenticationPromptNotification) return nullptr;
    std::lock_guard g(requestRegistry().mutex);
    auto it = requestRegistry().requests.find(notification.object);
    // The address serves only as a key and is not dereferenced. lock() gives null if the last
    // owner has let go but the destructor has not yet removed the entry.
    return it == requestRegistry().requests.end() ? nullptr : it->second.lock();
}

void QMSSSHAuthenticationRequest::respondWithValues(const Responses &values) {
    {
        std::lock_guard g(mutex_);
        // A wrong number of values is ignored without a signal, so the request stays open for
        // another answer.
        if (cancelled_ || responseValues_ || values.size() != prompts_.size()) return;
        responseValues_ = values;
        // Once answered, the handler can no longer run, so it is dropped together with whatever it
        // captured.
        cancellationHandler_ = nullptr;
    }
    responseSemaphore_.signal();
}

void QMSSSHAuthenticationRequest::cancel() {
    std::function<void()> handler;
    {
        std::lock_guard g(mutex_);
        if (cancelled_ || responseValues_) return;
        cancelled_ = true;
        // Taken out under the lock so that it runs at most once, then queued to the main queue so
        // that it does not run while mutex_ is held.
        handler = std::exchange(cancellationHandler_, nullptr);
    }
    responseSemaphore_.signal();
    if (handler) foundation::DispatchQueue::main().async(std::move(handler));
}

bool QMSSSHAuthenticationRequest::installCancellationHandler(std::function<void()> handler) {
    std::lock_guard g(mutex_);
    // False means the request is already settled and the handler will not be called; the caller
    // must deal with that itself.
    if (cancelled_ || responseValues_) return false;
    cancellationHandler_ = std::move(handler);
    return true;
}

std::optional<QMSSSHAuthenticationRequest::Responses> QMSSSHAuthenticationRequest::responseValues() const {
    std::lock_guard g(mutex_);
    return responseValues_;
}

// The deadline is a point on the foundation::uptime() clock, not a duration. The answer is checked
// first, so one that is present when the deadline passes still counts.
std::optional<QMSSSHAuthenticationRequest::Responses> QMSSSHAuthenticationRequest::waitForResponseUntil(
    double deadline, const std::function<bool()> &shouldStop) {
    if (!isCancelled()) {
        bool answered = false;
        for (;;) {
            if (responseValues()) {
                answered = true;
                break;
            }
            if (shouldStop && shouldStop()) break;
            if (foundation::uptime() >= deadline) {
                // Set before cancel() below, so the cancellation handler already sees it.
                timedOut_ = true;
                break;
            }
            responseSemaphore_.wait(kResponsePollSeconds);
            if (isCancelled()) break;
        }
        if (!answered && !isCancelled()) {
            // Closes the request when the worker gives up, so a later answer is refused and the
            // handler is told.
            cancel();
            // An answer that slipped in before the cancel wins; it is then no time-out.
            if (!isCancelled()) timedOut_ = false;
        }
    }
    if (isCancelled()) return std::nullopt;
    return responseValues();
}

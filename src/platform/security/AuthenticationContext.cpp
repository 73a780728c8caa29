/*
 * Runs user-authentication requests through a replaceable process-wide backend and remembers
 * whether a biometric check passed. AuthenticationContext passes each evaluation to the backend
 * and wraps the reply in a Pending, so either the backend's answer or an invalidation reaches the
 * caller, not both. The Linux backend refuses every request, while the fake one plays back
 * scripted outcomes. A biometric pass is stored with the enrolment generation read before the
 * evaluation, and passedBiometricsAt() compares against it. Invalidating a context is permanent.
 */
#include "platform/security/AuthenticationContext.h"

#include "platform/foundation/Dispatch.h"

namespace security {

// Codes without a case here keep the general text, and the code itself is passed on unchanged.
foundation::Error authenticationError(long code) {
    const char *text = "Authentication failed.";
    switch (code) {
    case kLAErrorUserCancel: text = "Canceled by user."; break;
    case kLAErrorSystemCancel: text = "Canceled by the system."; break;
    case kLAErrorBiometryNotAvailable: text = "Biometry is not available on this device."; break;
    case kLAErrorAppCancel: text = "Canceled by the application."; break;
    default: break;
    }
    return foundation::Error::make(kLAErrorDomain, code, text);
}

// ---- Linux

bool LinuxAuthenticationBackend::canEvaluate(AuthenticationPolicy, foundation::Error *error) {
    if (error) *error = authenticationError(kLAErrorBiometryNotAvailable);
    return false;
}

void LinuxAuthenticationBackend::evaluate(AuthenticationPolicy, const std::string &, Reply reply) {
    // The refusal is delivered from a worker queue, so the caller sees the same asynchronous order
    // as with a backend that really prompts.
    foundation::DispatchQueue::global(foundation::QoS::UserInitiated).async([reply = std::move(reply)] {
        reply(false, authenticationError(kLAErrorBiometryNotAvailable));
    });
}

// ---- Fake

void FakeAuthenticationBackend::setAvailable(AuthenticationPolicy policy, bool available) {
    std::lock_guard lock(mutex_);
    available_[policy] = available;
}

void FakeAuthenticationBackend::setEnrolmentGeneration(std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    generation_ = generation;
}

// Outcomes are used up in order, one per evaluation, with 0 meaning success. After scripting
// kLAErrorUserCancel once, the first evaluation of an available policy fails with it and the
// second succeeds.
void FakeAuthenticationBackend::scriptOutcome(long code) {
    std::lock_guard lock(mutex_);
    outcomes_.push_back(code);
}

void FakeAuthenticationBackend::setReplyDelay(double seconds) {
    std::lock_guard lock(mutex_);
    delay_ = seconds;
}

int FakeAuthenticationBackend::evaluations() const {
    std::lock_guard lock(mutex_);
    return evaluations_;
}

std::optional<std::string> FakeAuthenticationBackend::lastReason() const {
    std::lock_guard lock(mutex_);
    return lastReason_;
}

bool FakeAuthenticationBackend::canEvaluate(AuthenticationPolicy policy, foundation::Error *error) {
    std::lock_guard lock(mutex_);
    auto it = available_.find(policy);
    // A policy that was never set counts as unavailable.
    if (it != available_.end() && it->second) return true;
    if (error) *error = authenticationError(kLAErrorBiometryNotAvailable);
    return false;
}

void FakeAuthenticationBackend::evaluate(AuthenticationPolicy policy, const std::string &reason, Reply reply) {
    // Success is the default when no outcome is scripted.
    long code = 0;
    double delay = 0;
    {
        std::lock_guard lock(mutex_);
        ++evaluations_;
        lastReason_ = reason;
        if (!outcomes_.empty()) {
            code = outcomes_.front();
            outcomes_.pop_front();
        }
        delay = delay_;
    }
    foundation::Error unavailable;
    // Called after the block above has released the mutex, because canEvaluate() locks it too. An
    // unavailable policy overrides the scripted outcome, which has been used up all the same.
    if (!canEvaluate(policy, &unavailable)) code = unavailable.code;
    auto deliver = [reply = std::move(reply), code] {
        if (code == 0)
            reply(true, std::nullopt);
        else
            reply(false, authenticationError(code));
    };
    auto queue = foundation::DispatchQueue::global(foundation::QoS::UserInitiated);
    // Delayed replies return here and are not included in repliesUnderway().
    if (delay > 0) {
        queue.asyncAfter(delay, std::move(deliver));
        return;
    }
    // Raised before queueing, so the reply is counted as soon as evaluate() returns, and lowered
    // only after the reply callback has finished. The block holds the counter by shared pointer
    // and so does not need the backend to outlive it.
    underway_->fetch_add(1);
    queue.async([deliver = std::move(deliver), underway = underway_] {
        deliver();
        underway->fetch_sub(1);
    });
}

int FakeAuthenticationBackend::repliesUnderway() const { return underway_->load(); }

std::uint64_t FakeAuthenticationBackend::enrolmentGeneration() {
    std::lock_guard lock(mutex_);
    return generation_;
}

// ---- Context

namespace {

// The backend shared by all contexts in the process, with the mutex that guards it.
struct BackendSlot {
    std::mutex mutex;
    std::shared_ptr<AuthenticationBackend> backend;
};

// A function-local static is built on first use, so it is ready even for calls made during static
// initialisation.
BackendSlot &slot() {
    static BackendSlot s;
    return s;
}

}  // namespace

// One evaluation's reply, called at most once: by the backend or by invalidate.
struct AuthenticationContext::Pending {
    std::mutex mutex;
    Reply reply;

    // Takes the reply when nobody has yet.
    Reply take() {
        // The exchange leaves an empty reply behind, so of two racing callers one gets the
        // callback and the other gets null.
        std::lock_guard lock(mutex);
        return std::exchange(reply, nullptr);
    }
};

namespace {

// Answers an evaluation kLAErrorAppCancel on a worker thread, unless the backend already replied.
template <class Pending>
void cancel(const std::shared_ptr<Pending> &pending) {
    // The reply is taken when the block runs, not when it is queued, so a backend answer that
    // arrives in between still wins.
    foundation::DispatchQueue::global(foundation::QoS::UserInitiated).async([pending] {
        if (auto r = pending->take()) r(false, authenticationError(kLAErrorAppCancel));
    });
}

}  // namespace

std::shared_ptr<AuthenticationContext> AuthenticationContext::make() {
    return std::shared_ptr<AuthenticationContext>(new AuthenticationContext());
}

// Applies to later calls; a call in progress keeps the old backend alive through the pointer it
// got from backend().
void AuthenticationContext::setBackend(std::shared_ptr<AuthenticationBackend> backend) {
    std::lock_guard lock(slot().mutex);
    slot().backend = std::move(backend);
}

std::shared_ptr<AuthenticationBackend> AuthenticationContext::backend() {
    std::lock_guard lock(slot().mutex);
    // The Linux backend is created on demand when none is set, so setting null brings it back.
    if (!slot().backend) slot().backend = std::make_shared<LinuxAuthenticationBackend>();
    return slot().backend;
}

bool AuthenticationContext::canEvaluatePolicy(AuthenticationPolicy policy, foundation::Error *error) {
    if (invalidated()) {
        if (error) *error = authenticationError(kLAErrorAppCancel);
        return false;
    }
    return backend()->canEvaluate(policy, error);
}

void AuthenticationContext::evaluatePolicy(AuthenticationPolicy policy, const std::string &reason, Reply reply) {
    auto pending = std::make_shared<Pending>();
    pending->reply = std::move(reply);
    auto engine = backend();
    // Read before the prompt. If enrolment goes from 7 to 8 while the user is being asked, the
    // pass is recorded for 7 and passedBiometricsAt(8) stays false.
    std::uint64_t generation = engine->enrolmentGeneration();
    bool cancelled;
    {
        std::lock_guard lock(mutex_);
        // A new evaluation drops the earlier pass at once, even if it later fails or is canceled.
        biometricGeneration_.reset();
        // Checked under the same lock that stores pending_, so invalidate() either finds this
        // evaluation or is noticed here.
        cancelled = invalidated_;
        if (!cancelled) pending_ = pending;
    }
    if (cancelled) {
        cancel(pending);
        return;
    }
    // The backend's callback does not keep the context alive. If the context is gone, the reply
    // still goes out but no pass is recorded.
    std::weak_ptr<AuthenticationContext> weak = weak_from_this();
    engine->evaluate(policy, reason, [weak, pending, policy, generation](bool ok, std::optional<foundation::Error> error) {
        Reply r = pending->take();
        if (!r) return;  // invalidated meanwhile: that reply has gone out
        if (auto self = weak.lock()) {
            std::lock_guard lock(self->mutex_);
            // A later evaluation may have taken the slot, and its entry must stay so that
            // invalidate() can cancel it.
            if (self->pending_ == pending) self->pending_.reset();
            // Only the biometrics policy counts as a biometric pass; success under another policy
            // records nothing.
            if (ok && policy == AuthenticationPolicy::DeviceOwnerAuthenticationWithBiometrics)
                self->biometricGeneration_ = generation;
        }
        // Called after the lock is released, so the reply may use the context, for instance to ask
        // passedBiometricsAt().
        r(ok, std::move(error));
    });
}

void AuthenticationContext::setLocalizedFallbackTitle(std::optional<std::string> title) {
    std::lock_guard lock(mutex_);
    fallbackTitle_ = std::move(title);
}

std::optional<std::string> AuthenticationContext::localizedFallbackTitle() const {
    std::lock_guard lock(mutex_);
    return fallbackTitle_;
}

void AuthenticationContext::setInteractionNotAllowed(bool notAllowed) {
    std::lock_guard lock(mutex_);
    interactionNotAllowed_ = notAllowed;
}

bool AuthenticationContext::interactionNotAllowed() const {
    std::lock_guard lock(mutex_);
    return interactionNotAllowed_;
}

void AuthenticationContext::invalidate() {
    std::shared_ptr<Pending> pending;
    {
        std::lock_guard lock(mutex_);
        invalidated_ = true;
        biometricGeneration_.reset();
        // Taken out under the lock and canceled outside it; a second invalidate() finds null and
        // sends nothing.
        pending = std::exchange(pending_, nullptr);
    }
    if (pending) cancel(pending);
}

bool AuthenticationContext::invalidated() const {
    std::lock_guard lock(mutex_);
    return invalidated_;
}

bool AuthenticationContext::passedBiometricsAt(std::uint64_t generation) const {
    std::lock_guard lock(mutex_);
    // An empty optional equals no number, so without a recorded pass this is false. The
    // invalidated_ test also covers a pass stored just after invalidate() cleared the field.
    return !invalidated_ && biometricGeneration_ == generation;
}

}  // namespace security

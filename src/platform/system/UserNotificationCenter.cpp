/*
 * Holds the process-wide notification centre and two implementations of it, neither of which
 * displays anything. One stands in when no service exists and refuses every request; the other
 * gives configurable answers and keeps what it was asked to deliver. Both reply through a dispatch
 * queue of their own, so a handler does not run inside the call that passed it. In the recorder,
 * each request goes through one helper that counts it as pending, and a mutex guards the state
 * that callers and the queue share.
 */
#include "platform/system/UserNotificationCenter.h"

#include <cstdio>

namespace sys {

namespace {
// A function-local static is built on first use, so code that runs during static initialisation
// can already take this lock.
std::mutex &currentMutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<UserNotificationCenter> &currentSlot() {
    static std::shared_ptr<UserNotificationCenter> centre;
    return centre;
}
}  // namespace

std::shared_ptr<UserNotificationCenter> UserNotificationCenter::current() {
    std::lock_guard lock(currentMutex());
    auto &slot = currentSlot();
    // The fallback is created lazily and kept in the slot, so later callers share one instance.
    // After setCurrent(nullptr) the next call creates a new one.
    if (!slot) slot = std::make_shared<NoServiceUserNotificationCenter>();
    return slot;
}

void UserNotificationCenter::setCurrent(std::shared_ptr<UserNotificationCenter> centre) {
    std::lock_guard lock(currentMutex());
    currentSlot() = std::move(centre);
}

// ---- No service

NoServiceUserNotificationCenter::NoServiceUserNotificationCenter()
    : queue_(foundation::DispatchQueue::serial("app.tallowgate.user-notifications")) {}

void NoServiceUserNotificationCenter::getNotificationSettings(SettingsHandler handler) {
    static std::once_flag said;
    // The flag is shared by all instances, so the message appears once per process, even when the
    // handler is empty.
    std::call_once(said, [] { std::fprintf(stderr, "user notifications: no notification service; nothing is shown\n"); });
    if (handler) queue_.async([handler] { handler(NotificationAuthorizationStatus::Denied); });
}

void NoServiceUserNotificationCenter::requestAuthorization(bool, bool, AuthorizationHandler handler) {
    if (handler) queue_.async([handler] { handler(false, std::nullopt); });
}

void NoServiceUserNotificationCenter::addNotificationRequest(const NotificationRequest &, DeliveryHandler handler) {
    if (handler)
        queue_.async([handler] { handler(foundation::Error{"UNErrorDomain", 1, {}}); });
}

// ---- Recorder

RecordingUserNotificationCenter::RecordingUserNotificationCenter()
    : queue_(foundation::DispatchQueue::serial("app.tallowgate.user-notifications.recorder")) {}

void RecordingUserNotificationCenter::answer(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        // Counted before the work is queued, so idle() cannot return true between a request and
        // its answer.
        ++pending_;
    }
    queue_.async([this, work = std::move(work)] {
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex_);
            hook = beforeAnswer_;
        }
        // Runs on a copy with the mutex released, so the hook may block or call the setters. An
        // answer it changes here already applies to this request, because work reads the state
        // afterwards.
        if (hook) hook();
        work();
        std::lock_guard lock(mutex_);
        // Lowered only after the handler has returned: with two requests queued the count goes 2,
        // 1, 0, and idle() turns true at 0.
        --pending_;
    });
}

void RecordingUserNotificationCenter::getNotificationSettings(SettingsHandler handler) {
    answer([this, handler] {
        NotificationAuthorizationStatus status;
        {
            std::lock_guard lock(mutex_);
            ++settingsQueries_;
            status = status_;
        }
        if (handler) handler(status);
    });
}

void RecordingUserNotificationCenter::requestAuthorization(bool, bool, AuthorizationHandler handler) {
    answer([this, handler] {
        bool granted;
        std::optional<foundation::Error> error;
        {
            std::lock_guard lock(mutex_);
            ++authorizationRequests_;
            granted = grant_;
            error = authorizationError_;
            // The status follows the grant alone, even when an error is also reported, and later
            // settings queries return it.
            status_ = granted ? NotificationAuthorizationStatus::Authorized : NotificationAuthorizationStatus::Denied;
        }
        if (handler) handler(granted, error);
    });
}

void RecordingUserNotificationCenter::addNotificationRequest(const NotificationRequest &request,
                                                             DeliveryHandler handler) {
    answer([this, request, handler] {
        std::optional<foundation::Error> error;
        {
            std::lock_guard lock(mutex_);
            error = deliveryError_;
            // A request that gets the configured error is not recorded. A successful one is stored
            // before its handler runs, so the handler can already find it in delivered().
            if (!error) delivered_.push_back(request);
        }
        if (handler) handler(error);
    });
}

void RecordingUserNotificationCenter::setAuthorizationStatus(NotificationAuthorizationStatus status) {
    std::lock_guard lock(mutex_);
    status_ = status;
}

NotificationAuthorizationStatus RecordingUserNotificationCenter::authorizationStatus() const {
    std::lock_guard lock(mutex_);
    return status_;
}

void RecordingUserNotificationCenter::setAuthorizationAnswer(bool grant, std::optional<foundation::Error> error) {
    std::lock_guard lock(mutex_);
    grant_ = grant;
    authorizationError_ = std::move(error);
}

void RecordingUserNotificationCenter::setDeliveryError(std::optional<foundation::Error> error) {
    std::lock_guard lock(mutex_);
    deliveryError_ = std::move(error);
}

void RecordingUserNotificationCenter::setBeforeAnswer(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    beforeAnswer_ = std::move(hook);
}

std::vector<NotificationRequest> RecordingUserNotificationCenter::delivered() const {
    std::lock_guard lock(mutex_);
    return delivered_;
}

int RecordingUserNotificationCenter::settingsQueries() const {
    std::lock_guard lock(mutex_);
    return settingsQueries_;
}

int RecordingUserNotificationCenter::authorizationRequests() const {
    std::lock_guard lock(mutex_);
    return authorizationRequests_;
}

bool RecordingUserNotificationCenter::idle() const {
    std::lock_guard lock(mutex_);
    return pending_ == 0;
}

}  // namespace sys

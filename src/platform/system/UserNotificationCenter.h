#pragma once
// The system's user notifications: the current authorisation, asking the user for it, and
// showing a notification at once. Every answer arrives on the centre's own serial queue, never
// on the caller's thread. current() is the process's centre: the backend that does nothing
// (no notification service: authorisation denied) until the application installs another.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Error.h"

namespace sys {

enum class NotificationAuthorizationStatus { NotDetermined, Denied, Authorized, Provisional, Ephemeral };

// What a notification shows; it has no trigger (shown at once) and no sound of its own.
struct NotificationRequest {
    std::string identifier;
    std::string title;
    std::string body;
};

class UserNotificationCenter {
public:
    using SettingsHandler = std::function<void(NotificationAuthorizationStatus)>;
    using AuthorizationHandler = std::function<void(bool granted, std::optional<foundation::Error> error)>;
    using DeliveryHandler = std::function<void(std::optional<foundation::Error> error)>;

    virtual ~UserNotificationCenter() = default;

    // The current authorisation, answered on the centre's queue.
    virtual void getNotificationSettings(SettingsHandler handler) = 0;
    // Asks the user to allow alerts (and sounds); answered on the centre's queue.
    virtual void requestAuthorization(bool alert, bool sound, AuthorizationHandler handler) = 0;
    // Shows request now; the handler (may be empty) gets the delivery error on the centre's queue.
    virtual void addNotificationRequest(const NotificationRequest &request, DeliveryHandler handler) = 0;

    // The process's centre.
    static std::shared_ptr<UserNotificationCenter> current();
    // Installs centre as the process's centre; nullptr restores the backend that does nothing.
    static void setCurrent(std::shared_ptr<UserNotificationCenter> centre);
};

// The backend of hosts without a notification service: always denied, delivers nothing, and
// says so once on standard error.
class NoServiceUserNotificationCenter : public UserNotificationCenter {
public:
    NoServiceUserNotificationCenter();
    void getNotificationSettings(SettingsHandler handler) override;
    void requestAuthorization(bool alert, bool sound, AuthorizationHandler handler) override;
    void addNotificationRequest(const NotificationRequest &request, DeliveryHandler handler) override;

private:
    foundation::DispatchQueue queue_;
};

// A centre for tests: answers from its settings on its own queue and records every call.
class RecordingUserNotificationCenter : public UserNotificationCenter {
public:
    RecordingUserNotificationCenter();
    void getNotificationSettings(SettingsHandler handler) override;
    void requestAuthorization(bool alert, bool sound, AuthorizationHandler handler) override;
    void addNotificationRequest(const NotificationRequest &request, DeliveryHandler handler) override;

    // The status the settings query answers (authorisation requests change it).
    void setAuthorizationStatus(NotificationAuthorizationStatus status);
    NotificationAuthorizationStatus authorizationStatus() const;
    // What an authorisation request answers: granted moves the status to Authorized, otherwise
    // to Denied; an error is passed along.
    void setAuthorizationAnswer(bool grant, std::optional<foundation::Error> error = std::nullopt);
    // The error deliveries report (nullopt: delivered).
    void setDeliveryError(std::optional<foundation::Error> error);
    // Runs on the centre's queue before each answer (tests use it to change things meanwhile).
    void setBeforeAnswer(std::function<void()> hook);

    std::vector<NotificationRequest> delivered() const;
    int settingsQueries() const;
    int authorizationRequests() const;
    // True once every call made so far has been answered.
    bool idle() const;

private:
    void answer(std::function<void()> work);
    foundation::DispatchQueue queue_;
    mutable std::mutex mutex_;
    NotificationAuthorizationStatus status_ = NotificationAuthorizationStatus::Authorized;
    bool grant_ = true;
    std::optional<foundation::Error> authorizationError_, deliveryError_;
    std::function<void()> beforeAnswer_;
    std::vector<NotificationRequest> delivered_;
    int settingsQueries_ = 0, authorizationRequests_ = 0, pending_ = 0;
};

}  // namespace sys

// User notifications about connection changes, managed connections and an installed update.
// The centre answers on its own queue; every step hops back to the main thread and reads the
// "useNotificationCenter" setting there again, so switching it off stops notifications on
// their way.

#include "shell/QMSController.h"

#include "model/QMSLocalization.h"
#include "model/QMSLog.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/Identifiers.h"
#include "platform/foundation/UserDefaults.h"

using foundation::QMSFormat;

namespace {

// Words connection changes and finished updates as a title and body and hands them to the
// notification centre. Every sender goes through sendApplicationNotificationWithTitle, which
// settles permission, and then deliverNotification, which posts the request. The update notice
// spans two runs of the application: one records the expected build in the user defaults, and a
// later one compares it with the running build and clears the record. Managed and ordinary
// forwards of the same kind share one word here.
std::string typeWord(ConnectionType type) {
    switch (type) {
    case ConnectionTypeLocalForward:
    case ConnectionTypeManagedLocalForward:
        return QMSLocalizedString("local forward");
    case ConnectionTypeRemoteForward:
    case ConnectionTypeManagedRemoteForward:
        return QMSLocalizedString("remote forward");
    case ConnectionTypeSOCKSProxy:
    case ConnectionTypeManagedSOCKSProxy:
        return QMSLocalizedString("proxy");
    default:
        return QMSLocalizedString("unknown connection");
    }
}

}  // namespace

bool QMSController::notificationsEnabled() const {
    // Without an application configuration notifications count as switched off.
    return appConfig_ && appConfig_->configForKey("useNotificationCenter").boolValue();
}

void QMSController::sendStatusChangeNotification(const QMSConnection::Pointer &c, ConnectionStatus oldStatus) {
    // The status is read once, so the comparison and the wording below work from the same value.
    const ConnectionStatus now = c->status();
    if (now == oldStatus) return;
    const std::string word = typeWord(c->type()), name = c->name();
    std::string title, body;
    switch (now & ConnectionStatusStateMask) {
    case ConnectionStatusIdle:
        title = QMS_LOCALIZABLE("Secure Connection Disconnected");
        body = QMS_LOCALIZABLE("The %@ connection \"%@\" was disconnected.");
        break;
    case ConnectionStatusConnected:
        title = QMS_LOCALIZABLE("Secure Connection Successful");
        body = QMS_LOCALIZABLE("The %@ connection \"%@\" connected successfully.");
        break;
    case ConnectionStatusError:
        title = QMS_LOCALIZABLE("Secure Connection Failure");
        // The status before the error picks the wording: if it carried the connected bit, a
        // working connection dropped; otherwise the attempt to connect failed.
        body = (oldStatus & ConnectionStatusConnected) ? QMS_LOCALIZABLE("The %@ connection \"%@\" unexpectedly disconnected.")
                                                       : QMS_LOCALIZABLE("The %@ connection \"%@\" failed to connect.");
        break;
    case ConnectionStatusAuthFailed:
        title = QMS_LOCALIZABLE("Secure Connection Failure");
        body = QMS_LOCALIZABLE("The %@ connection \"%@\" failed to connect (Permission denied).");
        break;
    default:
        // Other states, such as connecting, are passed over without a notification.
        return;
    }
    // The English text is the lookup key, so the type word and name are filled in after
    // translation. Formatting first would give a different key for each connection.
    sendApplicationNotificationWithTitle(QMSLocalizedString(title), QMSFormat(QMSLocalizedString(body), word, name));
}

void QMSController::sendManagedConnectionNotificationWithBody(const std::string &body) {
    sendApplicationNotificationWithTitle(QMSLocalizedString("Managed Connection Status"), body);
}

void QMSController::sendApplicationNotificationWithTitle(const std::string &title, const std::string &body) {
    if (!notificationsEnabled()) return;
    // A centre set on the controller takes the place of the system's. The callbacks capture it, so
    // the permission request below goes to the same centre that reported the settings.
    auto centre = notificationCenter_ ? notificationCenter_ : sys::UserNotificationCenter::current();
    auto weak = weakSelf();
    // Title and body are captured by value, because the caller's strings may be gone by the time
    // the centre answers.
    centre->getNotificationSettings([weak, centre, title, body](sys::NotificationAuthorizationStatus status) {
        foundation::DispatchQueue::main().async([weak, centre, title, body, status] {
            auto self = weak.lock();
            if (!self || !self->notificationsEnabled()) return;
            using Status = sys::NotificationAuthorizationStatus;
            if (status == Status::Authorized || status == Status::Provisional) {
                self->deliverNotification(title, body);
            } else if (status == Status::NotDetermined) {
                // With no decision made yet, the user is asked and this message waits in the
                // captured copies until the answer comes. Any status not handled here, such as a
                // refusal, drops the message.
                centre->requestAuthorization(true, true, [weak, title, body](bool granted, std::optional<foundation::Error> error) {
                    foundation::DispatchQueue::main().async([weak, title, body, granted, error] {
                        auto self = weak.lock();
                        if (!self) return;
                        if (granted && self->notificationsEnabled())
                            self->deliverNotification(title, body);
                        else if (error)
                            QMS_LOG_DEBUG("Unable to authorize notifications: %@", error->localizedDescription());
                    });
                });
            }
        });
    });
}

void QMSController::deliverNotification(const std::string &title, const std::string &body) {
    if (!notificationsEnabled()) return;
    auto centre = notificationCenter_ ? notificationCenter_ : sys::UserNotificationCenter::current();
    // A request whose identifier is already in use replaces the earlier one, so each gets a fresh
    // UUID and several messages can stand side by side.
    sys::NotificationRequest request{QMSFormat("tallowgate-%@", foundation::makeUUID()), title, body};
    centre->addNotificationRequest(request, [](std::optional<foundation::Error> error) {
        if (error) QMS_LOG_DEBUG("Unable to deliver notification: %@", error->localizedDescription());
    });
}

void QMSController::recordPendingApplicationUpdateWithBuildVersion(const std::string &buildVersion,
                                                                   const std::string &displayVersion) {
    // The build version is what the next run compares, so without it nothing is recorded and an
    // earlier record stays.
    if (buildVersion.empty()) return;
    auto &defaults = foundation::UserDefaults::standard();
    defaults.set(QMSPendingUpdateBuildVersion, buildVersion);
    // With build "512" and an empty display version, "512" is stored for both and the later
    // message reads "Version 512 has been installed."
    defaults.set(QMSPendingUpdateDisplayVersion, displayVersion.empty() ? buildVersion : displayVersion);
}

void QMSController::notifyIfPendingApplicationUpdateCompleted() {
    auto &defaults = foundation::UserDefaults::standard();
    auto recorded = defaults.object(QMSPendingUpdateBuildVersion);
    // Defaults can hold values of any type, so a record that is not a non-empty string is treated
    // as no pending update.
    if (!recorded || !recorded->isString() || recorded->asString()->empty()) return;
    std::string running;
    // A version source set on the controller takes precedence over the bundle's own information.
    if (bundleVersion_) {
        running = bundleVersion_();
    } else {
        auto info = foundation::Bundle::main().infoDictionary();
        running = info.string("CFBundleVersion");
    }
    // When the running build cannot be told, the record is kept so a later call can still decide.
    if (running.empty()) return;
    if (running == *recorded->asString()) {
        auto display = defaults.object(QMSPendingUpdateDisplayVersion);
        std::string shown = display && display->isString() && !display->asString()->empty() ? *display->asString() : running;
        sendApplicationNotificationWithTitle(QMSLocalizedString("Tallowgate"),
                                             QMSFormat(QMSLocalizedString("Version %@ has been installed."), shown));
    }
    // The record goes whether or not the builds matched: a match is announced once, and an update
    // that did not take effect is forgotten without a message.
    defaults.remove(QMSPendingUpdateBuildVersion);
    defaults.remove(QMSPendingUpdateDisplayVersion);
}

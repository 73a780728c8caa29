#pragma once
// The General pane's Updates section: the automatic-check and automatic-install boxes and the
// interval pop-up (the updater's settings), "Check Now" with its spinner, the last check time in
// the interface language's locale, and the pane's answers to the updater: notifications about
// update progress, the status-bar reminder for updates found by scheduled checks, and update
// windows kept above a main window that is kept on top. A "Check Now" whose feed could not be read
// says so in the last-check row (the last good check's time in its tool tip) and in the log, and
// does not count as a check.
//
// Main thread only (setUpdateCheckInProgress hops there itself).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/appkit/TextField.h"
#include "platform/appkit/ValueControls.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Text.h"
#include "platform/system/Updater.h"
#include "shell/QMSGeneralPaneSection.h"

class QMSGeneralViewController;
class QMSUpdateWindowController;

// The user default holding the version last announced as available.
inline constexpr const char *QMSLastNotifiedUpdateVersionKey = "QMSLastNotifiedUpdateVersion";
// The feed the pane gives the updater.
inline constexpr const char *QMSUpdateFeedURL = "https://updates.tallowgate.quillmoor.net/api/v1/updates/appcast.xml";

class QMSUpdatesSection : public QMSGeneralPaneSection,
                          public sys::UpdaterDelegate,
                          public std::enable_shared_from_this<QMSUpdatesSection> {
public:
    // What the section tells the rest of the application. The defaults reach the status-menu
    // controller through the connections pane and the application delegate.
    struct Services {
        // QMSController::sendApplicationNotificationWithTitle (sends nothing unless notifications are on).
        std::function<void(const std::string &title, const std::string &body)> sendNotification;
        // QMSController::recordPendingApplicationUpdateWithBuildVersion.
        std::function<void(const std::string &buildVersion, const std::string &displayVersion)> recordPendingUpdate;
        // QMSAppDelegate::setUpdateReminderVisible.
        std::function<void(bool visible, const std::string &version)> setUpdateReminderVisible;
    };

    // The section of pane, answering updater (none: "Check Now" does nothing).
    static std::shared_ptr<QMSUpdatesSection> make(std::weak_ptr<QMSGeneralViewController> pane, std::shared_ptr<sys::Updater> updater);
    QMSUpdatesSection(std::weak_ptr<QMSGeneralViewController> pane, std::shared_ptr<sys::Updater> updater);
    ~QMSUpdatesSection() override;

    void setServices(Services services) { services_ = std::move(services); }
    // The feed address given to the updater (QMSUpdateFeedURL unless set).
    void setFeedURL(std::string url) { feedURL_ = std::move(url); }
    Services defaultServices() const;
    const std::shared_ptr<sys::Updater> &updaterController() const { return updater_; }
    std::shared_ptr<QMSUpdateWindowController> updateWindowController() const { return windowController_; }

    // ---- Section hooks
    void awakeFromNib() override;
    void buildInPane(appkit::View &pane) override;
    void layoutInPane(appkit::View &pane) override;
    void refreshLocalizedContent() override;
    bool presentPendingUpdateFromStatusMenu() override;

    // ---- Operations
    void configureLastCheckDateFormatter();
    // Enables the install box and the interval only while automatic checks are on.
    void checkUpdateState();
    void checkForUpdates();
    void sendUpdateNotificationForMessageKey(const char *key, const std::string &version);
    void setUpdateCheckInProgress(bool inProgress);
    bool updateCheckInProgress() const { return updateCheckInProgress_; }
    bool updaterSessionActive() const { return updaterSessionActive_; }
    const std::optional<sys::AppcastItem> &pendingScheduledUpdate() const { return pendingScheduledUpdate_; }
    void clearPendingScheduledUpdate();
    // Whether window belongs to the update window controller.
    static bool isUpdaterWindow(const appkit::Window &window);
    // While a session runs and the main window is kept on top: every update window at level 4,
    // in front, not key; its own level is remembered.
    void updateUpdaterWindowLevels();
    void restoreUpdaterWindowLevels();
    void checkLastCheckAndUpdateTextField();
    // The locale the last check time is written in.
    const std::string &lastCheckDateLocale() const { return lastCheckLocale_; }

    std::shared_ptr<appkit::ProgressIndicator> updateCheckProgressIndicator;
    // Shown in place of the last-check row after a "Check Now" whose feed could not be read.
    std::shared_ptr<appkit::TextField> updateCheckFailureField;
    static constexpr int kRaisedUpdaterWindowLevel = 4;

    // ---- The updater's delegate
    std::optional<std::string> feedURLString() override;
    void didFindValidUpdate(const sys::AppcastItem &item) override;
    void didNotFindUpdate(const foundation::Error &error) override;
    void willDownloadUpdate(const sys::AppcastItem &item) override;
    void didDownloadUpdate(const sys::AppcastItem &item) override;
    void failedToDownloadUpdate(const sys::AppcastItem &item, const foundation::Error &error) override;
    void willInstallUpdate(const sys::AppcastItem &item) override;
    bool supportsGentleScheduledUpdateReminders() override { return true; }
    bool shouldHandleShowingScheduledUpdate(const sys::AppcastItem &) override { return false; }
    void willHandleShowingUpdate(bool handleShowingUpdate, const sys::AppcastItem &item, sys::UpdateCheck check) override;
    void didReceiveUserAttention(const sys::AppcastItem &item) override;
    void willFinishUpdateSession() override;
    void didAbortWithError(const foundation::Error &error) override;
    void didFinishUpdateCycle(sys::UpdateCheck check, const std::optional<foundation::Error> &error) override;

private:
    void scheduleWindowLevelUpdate();
    // Shows (key: the text's key) or hides the failure of the last "Check Now".
    void showCheckFailure(const char *key);
    bool keepOnTop() const;
    void storeSetting(const char *key, foundation::Value value);

    std::weak_ptr<QMSGeneralViewController> pane_;
    std::shared_ptr<sys::Updater> updater_;
    std::shared_ptr<QMSUpdateWindowController> windowController_;
    Services services_;
    bool updateCheckInProgress_ = false;
    bool updaterSessionActive_ = false;
    std::optional<sys::AppcastItem> pendingScheduledUpdate_;
    std::vector<std::pair<std::weak_ptr<appkit::Window>, int>> updaterWindowLevels_;
    foundation::ObserverToken updaterWindowKeyObserver_;
    std::unique_ptr<foundation::DateFormatter> lastCheckFormatter_;
    std::string lastCheckLocale_ = "en_US";
    std::string feedURL_ = QMSUpdateFeedURL;
    const char *checkFailureKey_ = nullptr;
};

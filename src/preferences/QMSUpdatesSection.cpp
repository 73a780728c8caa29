/*
 * Runs the update controls of the General pane and reports what the updater does. The pane's hooks
 * bind the actions, build and place the extra views and refresh the texts; checkForUpdates starts
 * a check, and the delegate callbacks turn its outcome into notifications, a failure line or a
 * reminder. updateCheckInProgress_ marks a check the user started and decides which outcomes are
 * announced, so callbacks read it before clearing it. updaterSessionActive_ limits the raising of
 * updater windows to a running session. Objects come from make, which connects the updater once a
 * shared_ptr exists.
 */
#include "preferences/QMSUpdatesSection.h"

#include "connections/QMSConnectionViewController.h"
#include "model/QMSLocalization.h"
#include "model/QMSLog.h"
#include "platform/appkit/Application.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/UserDefaults.h"
#include "preferences/QMSGeneralViewController.h"
#include "preferences/QMSUpdateWindowController.h"
#include "shell/QMSAppDelegate.h"
#include "shell/QMSController.h"

using namespace appkit;

namespace {

// These are untranslated keys. Keeping the key rather than the text lets refreshLocalizedContent
// show a standing failure again in a new language.
constexpr const char *kUpdateFailed = QMS_LOCALIZABLE("The update failed. Try again later.");
constexpr const char *kCheckUnreachable = QMS_LOCALIZABLE("Check failed: update server not reachable.");
constexpr const char *kCheckInvalidFeed = QMS_LOCALIZABLE("Check failed: no valid update feed.");

// Locales of the last check time by resolved interface language; any other language gets en_US.
constexpr std::pair<const char *, const char *> kDateLocales[] = {
    {"de", "de_DE"}, {"en", "en_US"}, {"es", "es_ES"}, {"fr", "fr_FR"}, {"it", "it_IT"},    {"ja", "ja_JP"},
    {"ko", "ko_KR"}, {"pt-BR", "pt_BR"}, {"ru", "ru_RU"}, {"zh-Hans", "zh_CN"}, {"zh-Hant", "zh_TW"}};

// Walks from the pane to the status menu's controller and gives null as soon as one link is
// missing, so callers test the result.
std::shared_ptr<QMSController> statusMenuController(const std::weak_ptr<QMSGeneralViewController> &pane) {
    auto general = pane.lock();
    auto connections = general ? general->connectionViewController() : nullptr;
    auto owner = connections ? connections->prefsController() : nullptr;
    return owner ? owner->controller() : nullptr;
}

}  // namespace

std::shared_ptr<QMSUpdatesSection> QMSUpdatesSection::make(std::weak_ptr<QMSGeneralViewController> pane,
                                                           std::shared_ptr<sys::Updater> updater) {
    auto section = std::make_shared<QMSUpdatesSection>(std::move(pane), std::move(updater));
    // Delegate and driver are set before the start, so that the first callbacks already find them.
    // Without an updater the section still shows and stores the settings.
    if (section->updater_) {
        section->updater_->setDelegate(section);
        section->updater_->setUserDriver(section->windowController_);
        section->updater_->startUpdater();
    }
    return section;
}

QMSUpdatesSection::QMSUpdatesSection(std::weak_ptr<QMSGeneralViewController> pane, std::shared_ptr<sys::Updater> updater)
    : pane_(std::move(pane)), updater_(std::move(updater)), windowController_(QMSUpdateWindowController::make()) {
    // The services are plain function members that can be replaced; the code tests each for being
    // empty before calling it.
    services_ = defaultServices();
}

QMSUpdatesSection::~QMSUpdatesSection() = default;

QMSUpdatesSection::Services QMSUpdatesSection::defaultServices() const {
    Services s;
    // The functions hold the weak pane rather than this section, and look the controller up at
    // each call, since the chain to it may not be complete at construction.
    std::weak_ptr<QMSGeneralViewController> pane = pane_;
    s.sendNotification = [pane](const std::string &title, const std::string &body) {
        if (auto controller = statusMenuController(pane)) controller->sendApplicationNotificationWithTitle(title, body);
    };
    s.recordPendingUpdate = [pane](const std::string &build, const std::string &display) {
        if (auto controller = statusMenuController(pane)) controller->recordPendingApplicationUpdateWithBuildVersion(build, display);
    };
    s.setUpdateReminderVisible = [](bool visible, const std::string &version) {
        if (auto delegate = std::dynamic_pointer_cast<QMSAppDelegate>(Application::shared().delegate()))
            delegate->setUpdateReminderVisible(visible, version);
    };
    return s;
}

// ---- Section hooks

void QMSUpdatesSection::awakeFromNib() {
    auto pane = pane_.lock();
    if (!pane) return;
    // The pane gives the feed; an address stored by an earlier version must not override it.
    if (updater_) updater_->resetFeedURL();
    std::weak_ptr<QMSUpdatesSection> weak = weak_from_this();
    // Registers an action on the pane that runs only while this section lives; the weak capture
    // keeps the pane from owning the section.
    auto bind = [&](const char *action, std::function<void(QMSUpdatesSection &, Object *)> run) {
        pane->registerAction(action, [weak, run](Object *sender) {
            if (auto self = weak.lock()) run(*self, sender);
        });
    };
    // The setting is stored before the update cycle is reset, so the updater plans its next check
    // by the new value.
    bind("check_update_state:", [](QMSUpdatesSection &self, Object *) {
        auto pane = self.pane_.lock();
        if (pane && pane->checkForUpdatesAutomaticCheckBox)
            self.storeSetting(sys::Updater::kEnableAutomaticChecksKey, foundation::Value(pane->checkForUpdatesAutomaticCheckBox->isOn()));
        self.checkUpdateState();
        if (self.updater_) self.updater_->resetUpdateCycle();
    });
    bind("installAutomatically:", [](QMSUpdatesSection &self, Object *sender) {
        if (auto box = dynamic_cast<Button *>(sender)) self.storeSetting(sys::Updater::kAutomaticallyUpdateKey, foundation::Value(box->isOn()));
    });
    bind("changeUpdateInterval:", [](QMSUpdatesSection &self, Object *sender) {
        auto popUp = dynamic_cast<PopUpButton *>(sender);
        // The item's tag is the interval itself, so a missing selection or a tag that isn't
        // positive leaves the stored interval alone.
        if (!popUp || popUp->selectedTag() <= 0) return;
        self.storeSetting(sys::Updater::kScheduledCheckIntervalKey, foundation::Value(popUp->selectedTag()));
        if (self.updater_) self.updater_->resetUpdateCycle();
    });
    bind("checkForUpdates:", [](QMSUpdatesSection &self, Object *) { self.checkForUpdates(); });

    // Catches updater windows that appear later than the update scheduled at the start of a check.
    // It fires for every window that becomes key, but updateUpdaterWindowLevels returns at once
    // outside a session.
    updaterWindowKeyObserver_ = foundation::NotificationCenter::defaultCenter().addObserver(
        kWindowDidBecomeKeyNotification, nullptr, [weak](const foundation::Notification &) {
            foundation::DispatchQueue::main().async([weak] {
                if (auto self = weak.lock()) self->updateUpdaterWindowLevels();
            });
        });
    // The boxes and the pop-up show the updater's settings (set before the pane enables them).
    auto &defaults = foundation::UserDefaults::standard();
    // A key that was never stored counts as on, as in refreshLocalizedContent.
    if (pane->checkForUpdatesAutomaticCheckBox)
        pane->checkForUpdatesAutomaticCheckBox->setOn(defaults.boolean(sys::Updater::kEnableAutomaticChecksKey, true));
}

void QMSUpdatesSection::buildInPane(View &root) {
    auto pane = pane_.lock();
    // Without the Check Now button neither view is made; the later methods therefore test both for
    // null.
    if (!pane || !pane->checkNowButton) return;
    updateCheckProgressIndicator = ProgressIndicator::make({14, 8, 16, 16});
    updateCheckProgressIndicator->setStyle(ProgressIndicatorStyle::Spinning);
    updateCheckProgressIndicator->setControlSize(ControlSize::Small);
    updateCheckProgressIndicator->setDisplayedWhenStopped(false);
    updateCheckProgressIndicator->setHidden(true);
    pane->checkNowButton->addSubview(updateCheckProgressIndicator);
    updateCheckFailureField = TextField::labelWithString("");
    updateCheckFailureField->setFont(Font::systemFont(Font::smallSystemFontSize()));
    updateCheckFailureField->setTextColor(Color::systemRedColor());
    updateCheckFailureField->setHidden(true);
    root.addSubview(updateCheckFailureField);
    if (pane->updateCheckInterval) {
        // The pane is the target because awakeFromNib registered the action there, not on the
        // section.
        pane->updateCheckInterval->setTarget(pane);
        pane->updateCheckInterval->setAction(Action("changeUpdateInterval:"));
    }
}

void QMSUpdatesSection::layoutInPane(View &) {
    auto pane = pane_.lock();
    if (!pane || !pane->lastCheckLabel || !pane->checkNowButton || !updateCheckFailureField) return;
    // The row of the last check, from its label to the right edge of Check Now.
    const Rect row = pane->lastCheckLabel->frame();
    // The failure text takes the place of label and date, which showCheckFailure hides meanwhile.
    // With the label at x = 20 and the button ending at 480, the field is 460 wide.
    updateCheckFailureField->setFrame({row.minX(), row.minY(), pane->checkNowButton->frame().maxX() - row.minX(), row.height()});
    // The flexible margin is on the minY side, so the field keeps its distance to the opposite
    // edge when the pane changes height.
    updateCheckFailureField->setAutoresizingMask(Autoresizing::MinYMargin);
}

void QMSUpdatesSection::refreshLocalizedContent() {
    auto pane = pane_.lock();
    if (!pane) return;
    auto &defaults = foundation::UserDefaults::standard();
    if (pane->checkForUpdatesAutomaticCheckBox)
        pane->checkForUpdatesAutomaticCheckBox->setOn(defaults.boolean(sys::Updater::kEnableAutomaticChecksKey, true));
    if (pane->installAutomaticCheckBox) pane->installAutomaticCheckBox->setOn(defaults.boolean(sys::Updater::kAutomaticallyUpdateKey, false));
    if (pane->updateCheckInterval)
        pane->updateCheckInterval->selectItemWithTag(long(defaults.integer(sys::Updater::kScheduledCheckIntervalKey, 3600)));
    // Passing the current value changes no state; it only sets the button's title and
    // accessibility label again in the present language.
    setUpdateCheckInProgress(updateCheckInProgress_);
    if (pendingScheduledUpdate_ && services_.setUpdateReminderVisible)
        services_.setUpdateReminderVisible(true, pendingScheduledUpdate_->shownVersion());
    // The order matters: the new formatter is used to write the date, and the failure's tool tip
    // then copies the date from its field.
    configureLastCheckDateFormatter();
    checkLastCheckAndUpdateTextField();
    showCheckFailure(checkFailureKey_);
}

bool QMSUpdatesSection::presentPendingUpdateFromStatusMenu() {
    if (!pendingScheduledUpdate_) return false;
    std::weak_ptr<QMSUpdatesSection> weak = weak_from_this();
    // After the status menu has closed.
    foundation::DispatchQueue::main().async([weak] {
        // The update may have been dealt with between the click and this turn of the main queue,
        // hence the second look. The true returned below only says that an update was pending at
        // the click.
        auto self = weak.lock();
        if (self && self->pendingScheduledUpdate_ && self->updater_) self->updater_->checkForUpdates();
    });
    return true;
}

// ---- Operations

void QMSUpdatesSection::configureLastCheckDateFormatter() {
    auto pane = pane_.lock();
    // Stays "auto" when the pane, its configuration or a non-empty string value is missing.
    std::string setting = "auto";
    if (pane && pane->appConfig()) {
        const foundation::Value stored = pane->appConfig()->configForKey("appLanguage");
        if (stored.asString() && !stored.asString()->empty()) setting = *stored.asString();
    }
    const std::string language = QMSResolveLanguage(setting);
    // The codes must match exactly: "pt-BR" gives pt_BR, while a language outside the table, such
    // as "nl", keeps en_US.
    lastCheckLocale_ = "en_US";
    for (const auto &[code, locale] : kDateLocales)
        if (language == code) lastCheckLocale_ = locale;
    lastCheckFormatter_ = std::make_unique<foundation::DateFormatter>(foundation::text::DateStyle::Medium, foundation::text::DateStyle::Medium,
                                                                      lastCheckLocale_);
}

void QMSUpdatesSection::checkLastCheckAndUpdateTextField() {
    auto pane = pane_.lock();
    if (!pane || !pane->lastCheckDateField) return;
    // Without a stored time (no check has finished yet) the field says so rather than stay blank.
    auto value = foundation::UserDefaults::standard().object(sys::Updater::kLastCheckTimeKey);
    // A stored value that is not a date is treated like a missing one.
    if (value && value->asDate()) {
        // The formatter is made on first use, because this can run before refreshLocalizedContent
        // has created one.
        if (!lastCheckFormatter_) configureLastCheckDateFormatter();
        pane->lastCheckDateField->setStringValue(lastCheckFormatter_->format(*value->asDate()));
    } else {
        pane->lastCheckDateField->setStringValue(QMSLocalizedString("Never"));
    }
    pane->lastCheckDateField->setNeedsDisplay(true);
}

void QMSUpdatesSection::showCheckFailure(const char *key) {
    // A null key clears the failure. The key is kept even if the views don't exist yet, so that a
    // later refresh can show it.
    checkFailureKey_ = key;
    auto pane = pane_.lock();
    if (!pane || !updateCheckFailureField) return;
    updateCheckFailureField->setStringValue(key ? QMSLocalizedString(key) : std::string());
    updateCheckFailureField->setHidden(!key);
    // The time of the last check that did read the feed stays at hand.
    std::string lastCheck = QMSLocalizedString("Last check:");
    if (pane->lastCheckDateField) lastCheck += " " + pane->lastCheckDateField->stringValue();
    updateCheckFailureField->setToolTip(key ? lastCheck : std::string());
    for (const auto &row : {std::static_pointer_cast<View>(pane->lastCheckLabel), std::static_pointer_cast<View>(pane->lastCheckDateField)})
        if (row) row->setHidden(key != nullptr);
}

void QMSUpdatesSection::checkUpdateState() {
    auto pane = pane_.lock();
    if (!pane || !pane->checkForUpdatesAutomaticCheckBox) return;
    // Read from the box, not from the stored setting, so the dependent controls follow what the
    // user sees.
    const bool automatic = pane->checkForUpdatesAutomaticCheckBox->isOn();
    if (pane->installAutomaticCheckBox) pane->installAutomaticCheckBox->setEnabled(automatic);
    if (pane->updateCheckInterval) pane->updateCheckInterval->setEnabled(automatic);
}

void QMSUpdatesSection::checkForUpdates() {
    // One user check at a time: a second request is dropped until a callback has cleared the flag.
    if (updateCheckInProgress_) return;
    setUpdateCheckInProgress(true);
    // With no updater no callback would ever clear the flag, so it is taken back here and the
    // button becomes usable again.
    if (!updater_) {
        updaterSessionActive_ = false;
        setUpdateCheckInProgress(false);
        return;
    }
    showCheckFailure(nullptr);
    sendUpdateNotificationForMessageKey(QMS_LOCALIZABLE("Checking for updates…"), "");
    // Set before the call, so that a callback running inside checkForUpdates can still turn it off
    // without being overwritten.
    updaterSessionActive_ = true;
    updater_->checkForUpdates();
    scheduleWindowLevelUpdate();
}

void QMSUpdatesSection::sendUpdateNotificationForMessageKey(const char *key, const std::string &version) {
    std::string body = QMSLocalizedString(key);
    // With version "2.1", "Version %@ is available." becomes "Version 2.1 is available."; a key
    // without a placeholder is passed with an empty version and stays as it is.
    if (!version.empty()) body = foundation::QMSFormat(body, version);
    if (services_.sendNotification) services_.sendNotification(QMSLocalizedString("Tallowgate"), body);
}

void QMSUpdatesSection::setUpdateCheckInProgress(bool inProgress) {
    // Off the main thread the call only queues itself, so the flag changes later. On the main
    // thread it takes effect before the call returns.
    if (!foundation::isMainThread()) {
        std::weak_ptr<QMSUpdatesSection> weak = weak_from_this();
        foundation::DispatchQueue::main().async([weak, inProgress] {
            if (auto self = weak.lock()) self->setUpdateCheckInProgress(inProgress);
        });
        return;
    }
    // Recorded before the pane is looked at, since the flag also steers the callbacks when there
    // is no button to update.
    updateCheckInProgress_ = inProgress;
    auto pane = pane_.lock();
    if (!pane || !pane->checkNowButton) return;
    pane->checkNowButton->setEnabled(!inProgress);
    pane->checkNowButton->setTitle(inProgress ? QMSLocalizedString("Checking...") : QMSLocalizedString("Check Now"));
    pane->checkNowButton->setAccessibilityLabel(pane->checkNowButton->title());
    if (updateCheckProgressIndicator) {
        updateCheckProgressIndicator->setHidden(!inProgress);
        if (inProgress) updateCheckProgressIndicator->startAnimation();
        else updateCheckProgressIndicator->stopAnimation();
    }
}

void QMSUpdatesSection::clearPendingScheduledUpdate() {
    pendingScheduledUpdate_.reset();
    // The reminder is hidden even if nothing was pending, so repeated calls do no harm.
    if (services_.setUpdateReminderVisible) services_.setUpdateReminderVisible(false, "");
}

bool QMSUpdatesSection::isUpdaterWindow(const Window &window) {
    // Recognised by the type of its controller; a window without one is not an updater window.
    return std::dynamic_pointer_cast<QMSUpdateWindowController>(window.windowController()) != nullptr;
}

bool QMSUpdatesSection::keepOnTop() const {
    auto pane = pane_.lock();
    // A missing pane or configuration counts as not kept on top.
    return pane && pane->appConfig() && pane->appConfig()->configForKey("keepPreferencesWindowOnTop").boolValue();
}

void QMSUpdatesSection::updateUpdaterWindowLevels() {
    if (!updaterSessionActive_ || !keepOnTop()) return;
    for (const auto &window : Application::shared().windows()) {
        if (!window || !isUpdaterWindow(*window)) continue;
        // This runs many times in a session, so a level is remembered only at the first pass. A
        // second entry would record the raised level, and restoring would leave the window raised.
        const bool remembered = std::any_of(updaterWindowLevels_.begin(), updaterWindowLevels_.end(),
                                            [&](const auto &entry) { return entry.first.lock() == window; });
        if (!remembered) updaterWindowLevels_.emplace_back(window, window->level());
        // One above the main window kept on top (level 3), in front without taking the keyboard.
        window->setLevel(kRaisedUpdaterWindowLevel);
        window->orderFront();
    }
}

void QMSUpdatesSection::restoreUpdaterWindowLevels() {
    // The windows are held weakly, so one that has gone is skipped. Clearing the list lets the
    // next session record levels afresh.
    for (const auto &[weak, level] : updaterWindowLevels_)
        if (auto window = weak.lock()) window->setLevel(level);
    updaterWindowLevels_.clear();
}

void QMSUpdatesSection::scheduleWindowLevelUpdate() {
    std::weak_ptr<QMSUpdatesSection> weak = weak_from_this();
    // Queued for a later turn of the main queue, so that a window opened after this call in the
    // same turn is included.
    foundation::DispatchQueue::main().async([weak] {
        if (auto self = weak.lock()) self->updateUpdaterWindowLevels();
    });
}

void QMSUpdatesSection::storeSetting(const char *key, foundation::Value value) {
    auto &defaults = foundation::UserDefaults::standard();
    // Callers that reset the update cycle do so after this, when the value is already written.
    defaults.set(key, std::move(value));
    (void)defaults.synchronize();
}

// ---- The updater's delegate

std::optional<std::string> QMSUpdatesSection::feedURLString() { return feedURL_; }

void QMSUpdatesSection::didFindValidUpdate(const sys::AppcastItem &item) {
    auto &defaults = foundation::UserDefaults::standard();
    // Each version is announced once in a row: a later check that finds the same versionString
    // sends nothing, though the message itself names shownVersion.
    if (defaults.string(QMSLastNotifiedUpdateVersionKey) != item.versionString) {
        sendUpdateNotificationForMessageKey(QMS_LOCALIZABLE("Version %@ is available."), item.shownVersion());
        storeSetting(QMSLastNotifiedUpdateVersionKey, foundation::Value(item.versionString));
    }
    setUpdateCheckInProgress(false);
}

void QMSUpdatesSection::didNotFindUpdate(const foundation::Error &) {
    showCheckFailure(nullptr);
    // Only a check the user started reports that there is nothing new, and the flag must be read
    // before the next line clears it.
    if (updateCheckInProgress_) sendUpdateNotificationForMessageKey(QMS_LOCALIZABLE("No updates are available."), "");
    setUpdateCheckInProgress(false);
}

void QMSUpdatesSection::willDownloadUpdate(const sys::AppcastItem &item) {
    sendUpdateNotificationForMessageKey(QMS_LOCALIZABLE("Downloading version %@…"), item.shownVersion());
}

void QMSUpdatesSection::didDownloadUpdate(const sys::AppcastItem &item) {
    sendUpdateNotificationForMessageKey(QMS_LOCALIZABLE("Version %@ downloaded and ready to install."), item.shownVersion());
}

void QMSUpdatesSection::failedToDownloadUpdate(const sys::AppcastItem &, const foundation::Error &) {
    sendUpdateNotificationForMessageKey(kUpdateFailed, "");
}

void QMSUpdatesSection::willInstallUpdate(const sys::AppcastItem &item) {
    // Recorded before the message goes out, with versionString as the build and shownVersion as
    // the text to display.
    if (services_.recordPendingUpdate) services_.recordPendingUpdate(item.versionString, item.shownVersion());
    sendUpdateNotificationForMessageKey(QMS_LOCALIZABLE("Installing version %@…"), item.shownVersion());
}

void QMSUpdatesSection::willHandleShowingUpdate(bool handleShowingUpdate, const sys::AppcastItem &item, sys::UpdateCheck check) {
    // If the updater shows the window itself, a session begins and its window may need raising. If
    // not, a scheduled find is kept for the status menu, and any other check leaves no session
    // active.
    if (handleShowingUpdate) {
        updaterSessionActive_ = true;
        scheduleWindowLevelUpdate();
    } else if (check == sys::UpdateCheck::Scheduled) {
        // presentPendingUpdateFromStatusMenu needs it to start the check again, and
        // refreshLocalizedContent to repeat the reminder.
        pendingScheduledUpdate_ = item;
        if (services_.setUpdateReminderVisible) services_.setUpdateReminderVisible(true, item.shownVersion());
    } else {
        updaterSessionActive_ = false;
    }
}

void QMSUpdatesSection::didReceiveUserAttention(const sys::AppcastItem &) { clearPendingScheduledUpdate(); }

void QMSUpdatesSection::willFinishUpdateSession() {
    clearPendingScheduledUpdate();
    // Turned off before the levels are restored, so a level update still waiting in the queue does
    // nothing and can't raise the windows again.
    updaterSessionActive_ = false;
    restoreUpdaterWindowLevels();
}

void QMSUpdatesSection::didAbortWithError(const foundation::Error &error) {
    // Nothing new, a cancelled and a refused installation need no message; scheduled checks abort silently.
    const bool silent = error.is(sys::kUpdaterErrorDomain, sys::kUpdaterNoUpdateError) ||
                        error.is(sys::kUpdaterErrorDomain, sys::kUpdaterInstallationCancelledError) ||
                        error.is(sys::kUpdaterErrorDomain, sys::kUpdaterInstallationRefusedError);
    // Finding nothing new is an ordinary result and is not logged; cancelled and refused
    // installations are, although they stay silent for the user.
    if (!error.is(sys::kUpdaterErrorDomain, sys::kUpdaterNoUpdateError))
        QMS_LOG_WARN("Updates event=aborted code=%ld check=%@ reason=\"%@\"", error.code,
                     updateCheckInProgress_ ? "user" : "scheduled", error.localizedDescription());
    if (updateCheckInProgress_ && !silent) sendUpdateNotificationForMessageKey(kUpdateFailed, "");
    // A check the user started whose feed could not be read: said in the window as well, where a
    // desktop without a notification server shows it too.
    const bool feedUnread = error.is(sys::kUpdaterErrorDomain, sys::kUpdaterAppcastError) ||
                            error.is(sys::kUpdaterErrorDomain, sys::kUpdaterFeedURLError);
    // An unread feed with an underlying error, or a feed URL error, is shown as unreachable. An
    // appcast error without an underlying one means that the feed arrived but was not valid.
    if (updateCheckInProgress_ && feedUnread)
        showCheckFailure(error.userInfo.find(foundation::kUnderlyingErrorKey) || error.is(sys::kUpdaterErrorDomain, sys::kUpdaterFeedURLError)
                             ? kCheckUnreachable
                             : kCheckInvalidFeed);
    // Comes last, because the conditions above use the flag to tell a user's check from a
    // scheduled one.
    setUpdateCheckInProgress(false);
}

void QMSUpdatesSection::didFinishUpdateCycle(sys::UpdateCheck, const std::optional<foundation::Error> &error) {
    setUpdateCheckInProgress(false);
    // The date is refreshed first, since showCheckFailure copies it into the tool tip. A cycle
    // that ends without an error removes an earlier failure.
    checkLastCheckAndUpdateTextField();
    // A failure stays shown, its tool tip naming the last check's time.
    showCheckFailure(error ? checkFailureKey_ : nullptr);
}

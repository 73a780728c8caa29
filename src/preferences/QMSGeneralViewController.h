#pragma once
// The General tab: the Appearance section (interface language, application and console themes),
// the Behavior section (eight boxes), the Updates controls of its interface, and the sections
// other libraries build (QMSGeneralPaneSection), placed in two columns.
//
// Main thread only. The main window controller makes it (make()), hands in the settings, the
// connection tree, the connections pane and the management client, and adds the sections; the
// interface is built when the view is first needed.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "model/QMSAppConfig.h"
#include "model/QMSConnections.h"
#include "model/QMSLocalization.h"
#include "platform/appkit/Button.h"
#include "platform/appkit/PopUpButton.h"
#include "platform/appkit/SegmentedControl.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/ViewController.h"
#include "platform/foundation/Error.h"
#include "shell/QMSConnectionManager.h"
#include "shell/QMSGeneralPaneSection.h"

class QMSConnectionViewController;
class QMSCommandLineToolSection;
class QMSUpdatesSection;
class QMSBackupSection;

// The language pop-up's items: tag = index, the title (only "Follow System" is localized) and
// the stored appLanguage value.
struct QMSGeneralLanguageItem {
    const char *title;
    const char *code;
};
inline constexpr QMSGeneralLanguageItem QMSGeneralLanguageItems[] = {
    {QMS_LOCALIZABLE("Follow System"), "auto"}, {"English", "en"},    {"简体中文", "zh-Hans"}, {"繁體中文", "zh-Hant"},
    {"日本語", "ja"},          {"한국어", "ko"},     {"Deutsch", "de"},       {"Français", "fr"},
    {"Español", "es"},         {"Português (Brasil)", "pt-BR"}, {"Italiano", "it"}, {"Русский", "ru"},
};
// The update interval pop-up's items: tag in seconds and title.
struct QMSUpdateIntervalItem {
    long seconds;
    const char *title;
};
inline constexpr QMSUpdateIntervalItem QMSUpdateIntervalItems[] = {
    {3600, QMS_LOCALIZABLE("Hourly")},
    {86400, QMS_LOCALIZABLE("Daily")},
    {604800, QMS_LOCALIZABLE("Weekly")},
    {26298000, QMS_LOCALIZABLE("Monthly")}};

// Sets view's origin y, keeping x and size.
void QMSSetViewOriginY(appkit::View &view, double y);
// Moves view vertically so that its middle is reference's middle, keeping x and size.
void QMSCenterViewVerticallyToView(appkit::View &view, const appkit::View &reference);
// Sets a section heading's text. A text wider than the heading wraps onto up to three lines below
// the first; the heading's top edge stays where it is.
void QMSSetSectionHeadingText(appkit::TextField &heading, const std::string &text);
// The width of the section headings in the pane's left column, up to the controls beside them.
inline constexpr double kSectionHeadingWidth = 128;

class QMSGeneralViewController : public appkit::ViewController {
public:
    static std::shared_ptr<QMSGeneralViewController> make();
    QMSGeneralViewController() = default;

    // What the Behavior section changes outside the settings. The application installs the real
    // ones; the defaults act on the running process.
    struct Services {
        // The interface language, loaded (QMSApplyProcessLanguagePreference, QMSSetCurrentLanguage).
        std::function<void(const std::string &setting)> applyLanguage;
        std::function<void(const foundation::Value &preference)> applyAppearance;
        std::function<bool(bool show)> applyDockVisibility;
        std::function<void(bool enabled)> applySingleInstance;
        // Whether a sleep inhibitor is wanted (stop and restart on sleep and wake).
        std::function<void(bool wanted)> setSleepInhibitorWanted;
        // Deletes the saved administrator password ("Tallowgate", type 0).
        std::function<void()> removeSavedAdminPassword;
        // The computer name, empty when there is none.
        std::function<std::string()> computerName;
    };
    static Services defaultServices();
    void setServices(Services services) { services_ = std::move(services); }
    const Services &services() const { return services_; }

    // ---- Handed in by the main window controller
    const std::shared_ptr<QMSAppConfig> &appConfig() const { return appConfig_; }
    void setAppConfig(std::shared_ptr<QMSAppConfig> config) { appConfig_ = std::move(config); }
    const QMSConnections::Pointer &connections() const { return connections_; }
    void setConnections(QMSConnections::Pointer connections) { connections_ = std::move(connections); }
    std::shared_ptr<QMSConnectionViewController> connectionViewController() const { return connectionViewController_.lock(); }
    void setConnectionViewController(const std::shared_ptr<QMSConnectionViewController> &pane) { connectionViewController_ = pane; }
    const std::shared_ptr<QMSConnectionManager> &connectionManager() const { return connectionManager_; }
    void setConnectionManager(std::shared_ptr<QMSConnectionManager> manager) { connectionManager_ = std::move(manager); }
    // Sections of other libraries, added before the view loads; called in the order added.
    void addSection(std::shared_ptr<QMSGeneralPaneSection> section) { sections_.push_back(std::move(section)); }
    // The pane's own sections (made by make()).
    std::shared_ptr<QMSCommandLineToolSection> commandLineToolSection() const { return commandLineToolSection_; }
    std::shared_ptr<QMSUpdatesSection> updatesSection() const { return updatesSection_; }
    std::shared_ptr<QMSBackupSection> backupSection() const { return backupSection_; }
    // A maker of a section of another library, run for every pane when its view loads (after the
    // main window handed in the settings); installed at launch.
    using SectionFactory = std::function<std::shared_ptr<QMSGeneralPaneSection>(QMSGeneralViewController &pane)>;
    static void addSectionFactory(SectionFactory factory);
    // The window the pane shows in (its level follows the keep-on-top box).
    std::function<std::shared_ptr<appkit::Window>()> windowProvider;
    // The window sheets and alerts of the pane go on: the provider's, else the loaded view's.
    std::shared_ptr<appkit::Window> paneWindow() const;

    // ---- Life cycle
    // Builds the "General View" interface, then awakeFromNib.
    void loadView() override;
    void awakeFromNib();
    void viewDidLoad() override;
    void viewDidAppear() override;
    void refreshLocalizedContent();
    // The computer name read when the interface woke ("None" when there is none).
    const std::string &defaultName() const { return defaultName_; }

    // ---- Login item (the application's XDG autostart entry)
    // Whether the session starts the application at login.
    bool isLoginItemEnabled() const;
    // Registers or removes the login item; on success other autostart entries of the
    // application are removed. False with the reason in error when that failed.
    bool setLoginItemEnabled(bool enabled, foundation::Error *error = nullptr);

    // ---- Actions
    void checkAction(appkit::Object *sender);
    void changeLanguage();
    void refreshAppearanceControls();
    void changeAppearance();
    void changeConsoleAppearance();
    // Forwarded to the sections.
    void refreshSecurityControls();
    // Starts or stops the management client to match "enableManagedConnections" (through the
    // management section when there is one).
    void synchronizeConnectionManagerWithConfig();
    void beginMasterPasswordSetup();
    // Asks for the user's identity through the security section; completion gets the answer (NO
    // when no section can ask).
    void authorizeProtectedAction(const std::string &reason, std::function<void(bool authorized)> completion);
    bool presentPendingUpdateFromStatusMenu();

    // ---- Outlets of the interface
    std::shared_ptr<appkit::TextField> appearanceSectionLabel, behaviorSectionLabel, updatesSectionLabel;
    std::shared_ptr<appkit::PopUpButton> languagePopUp;
    std::shared_ptr<appkit::Button> loginLaunchCheckBox, useNotificationCenterCheckBox, allowSavePasswordCheckBox,
        reconnectAtLoginCheckBox, keepPreferencesWindowOnTopCheckBox;
    std::shared_ptr<appkit::Button> checkForUpdatesAutomaticCheckBox, installAutomaticCheckBox, checkNowButton;
    std::shared_ptr<appkit::TextField> updateIntervalLabel, lastCheckLabel, lastCheckDateField;
    std::shared_ptr<appkit::PopUpButton> updateCheckInterval;
    // ---- Made in code
    std::shared_ptr<appkit::Button> showPreferencesOnLaunchCheckBox, showInDockCheckBox, allowSingleInstanceCheckBox;
    std::shared_ptr<appkit::TextField> languageLabel, themeLabel, consoleThemeLabel;
    std::shared_ptr<appkit::SegmentedControl> themeSegmentedControl, consoleThemeSegmentedControl;
    std::shared_ptr<appkit::View> separatorLine;

    // Sizes of the interface: as built, and grown by the rows the code adds.
    static constexpr double kInterfaceWidth = 920, kInterfaceHeight = 443, kGrowth = 272, kRaise = 180;

private:
    void registerActions();
    void buildInterface();
    void layoutLeftColumn();
    // Widens the controls of the left column whose translated texts outgrow the built frames.
    void fitTranslatedTexts();
    // The eight Behavior boxes in row order.
    std::vector<std::shared_ptr<appkit::Button>> behaviorBoxes() const;
    std::string storedString(const char *key, const char *fallback) const;
    bool storedBool(const char *key) const;
    void store(const char *key, foundation::Value value);
    void save();
    void storeTheme(const char *key, int segment);
    std::shared_ptr<appkit::Button> makeCheckBox(const char *action);

    Services services_ = defaultServices();
    std::shared_ptr<QMSAppConfig> appConfig_;
    QMSConnections::Pointer connections_;
    std::weak_ptr<QMSConnectionViewController> connectionViewController_;
    std::shared_ptr<QMSConnectionManager> connectionManager_;
    std::vector<std::shared_ptr<QMSGeneralPaneSection>> sections_;
    std::shared_ptr<QMSCommandLineToolSection> commandLineToolSection_;
    std::shared_ptr<QMSUpdatesSection> updatesSection_;
    std::shared_ptr<QMSBackupSection> backupSection_;
    std::string defaultName_;
};

#include "preferences/QMSGeneralViewController.h"

#include <algorithm>
#include <cmath>

#include "model/QMSKeychain.h"
#include "model/QMSLocalization.h"
#include "model/QMSLog.h"
#include "platform/appkit/Application.h"
#include "platform/appkit/ContainerViews.h"
#include "platform/appkit/Menu.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/system/ComputerName.h"
#include "platform/system/LogindSleepMonitor.h"
#include "platform/system/LoginItems.h"
#include "preferences/QMSBackupSection.h"
#include "preferences/QMSCommandLineToolSection.h"
#include "preferences/QMSUpdatesSection.h"
#include "shell/QMSInstanceGuard.h"
#include "shell/QMSInterfaceText.h"

using namespace appkit;

namespace {

constexpr const char *kGeneralViewTable = "General View";
constexpr const char *kThemeValues[] = {"auto", "light", "dark"};

// Left column: the controls' left edge, the Check Now button's right edge.
constexpr double kControlX = 223, kCheckNowRight = 561;
// The right-aligned row labels end short of the controls; the widths they are built with.
constexpr double kRowLabelRight = 218, kLanguageLabelWidth = 98, kThemeLabelWidth = 98, kConsoleThemeLabelWidth = 118,
                 kIntervalLabelWidth = 68;
// The interval pop-up with Check Now beside it, the last-check label with the date beside it.
constexpr double kIntervalPopUpWidth = 110, kCheckNowGap = 8, kLastCheckWidth = 90, kLastCheckGap = 4, kLastCheckDateRight = 557;
// The boxes of the Behavior and Updates sections: from the column's left edge up to the separator.
constexpr double kBoxX = 158, kBoxWidth = 416;
constexpr double kCheckBoxHeight = 18, kPopUpHeight = 25, kSegmentHeight = 24, kLabelHeight = 17;
// Distances from the pane's top edge to the bottom edge of each row.
constexpr double kLanguageRow = 54, kThemeRow = 89, kConsoleThemeRow = 125, kBehaviorLabelRow = 157;
constexpr double kBehaviorFirstRow = 159, kBehaviorRowStep = 28;
constexpr double kUpdatesLabelRow = 388, kUpdateBoxRows[] = {389, 417}, kIntervalRow = 463, kLastCheckRow = 485;

std::shared_ptr<TextField> label(const std::string &text, Rect frame) {
    auto field = TextField::labelWithString(text);
    field->setFrame(frame);
    return field;
}

std::shared_ptr<TextField> sectionLabel(const std::string &text, Rect frame) {
    auto field = label(text, frame);
    field->setFont(Font::boldSystemFont(13));
    return field;
}

int themeSegment(const foundation::Value &value) {
    const std::string *text = value.asString();
    for (int i = 0; text && i < 3; ++i)
        if (*text == kThemeValues[i]) return i;
    return 0;
}

}  // namespace

void QMSSetViewOriginY(View &view, double y) {
    Rect f = view.frame();
    f.origin.y = y;
    view.setFrame(f);
}

void QMSCenterViewVerticallyToView(View &view, const View &reference) {
    const Rect r = reference.frame();
    QMSSetViewOriginY(view, r.minY() + r.height() / 2 - view.frame().height() / 2);
}

void QMSSetSectionHeadingText(TextField &heading, const std::string &text) {
    const Rect frame = heading.frame();
    heading.setStringValue(text);
    heading.setLineBreakMode(LineBreakMode::ByWordWrapping);
    heading.setMaximumNumberOfLines(3);
    heading.setPreferredMaxLayoutWidth(frame.width());
    const double height = std::max(kLabelHeight, std::ceil(heading.intrinsicContentSize().height));
    heading.setFrame({frame.minX(), frame.maxY() - height, frame.width(), height});
}

std::shared_ptr<QMSGeneralViewController> QMSGeneralViewController::make() {
    auto pane = std::make_shared<QMSGeneralViewController>();
    pane->commandLineToolSection_ = std::make_shared<QMSCommandLineToolSection>(pane);
    pane->addSection(pane->commandLineToolSection_);
    // The updater the application installed answers to this pane (none: "Check Now" does nothing).
    pane->updatesSection_ = QMSUpdatesSection::make(pane, sys::Updater::shared());
    pane->addSection(pane->updatesSection_);
    pane->backupSection_ = QMSBackupSection::make(pane);
    pane->addSection(pane->backupSection_);
    return pane;
}

std::shared_ptr<Window> QMSGeneralViewController::paneWindow() const {
    if (windowProvider)
        if (auto window = windowProvider()) return window;
    auto view = viewIfLoaded();
    return view ? view->window() : nullptr;
}

QMSGeneralViewController::Services QMSGeneralViewController::defaultServices() {
    Services s;
    s.applyLanguage = [](const std::string &setting) {
        const std::string resolved = QMSResolveLanguage(setting);
        QMSApplyProcessLanguagePreference(setting);
        QMSSetCurrentLanguage(resolved);
    };
    s.applyAppearance = [](const foundation::Value &preference) { QMSAppConfig::applyAppearancePreference(preference); };
    s.applyDockVisibility = [](bool show) { return QMSAppConfig::applyDockVisibilityPreference(show); };
    s.applySingleInstance = [](bool enabled) { QMSInstanceGuard::applySingleInstancePreference(enabled); };
    s.setSleepInhibitorWanted = [](bool wanted) { sys::LogindSleepMonitor::setInhibitorWanted(wanted); };
    // A locked keyring is asked on the keychain's queue, never on the main thread.
    s.removeSavedAdminPassword = [] {
        QMSKeychain::whenAnswered(
            [] {
                (void)QMSKeychain::removeKeyChainItem("Tallowgate", 0);
                return QMSKeychain::lastStatus();
            },
            [](security::OSStatus status) {
                if (status != security::errSecSuccess && status != security::errSecItemNotFound)
                    QMS_LOG_WARN("the saved administrator password stays in the keychain: %@",
                                 QMSKeychain::errorMessageForCode(status));
            });
    };
    s.computerName = [] {
        std::string name = sys::ComputerName::current();
        return name.empty() ? sys::ComputerName::hostName() : name;
    };
    return s;
}

// ---- The "General View" interface

std::shared_ptr<Button> QMSGeneralViewController::makeCheckBox(const char *action) {
    auto box = Button::checkbox("");
    box->setFrame({kBoxX, 0, kBoxWidth, kCheckBoxHeight});
    box->setTarget(sharedAs<Responder>());
    box->setAction(Action(action));
    return box;
}

void QMSGeneralViewController::buildInterface() {
    auto root = View::make({0, 0, kInterfaceWidth, kInterfaceHeight});
    const double top = kInterfaceHeight - kRaise;  // rows below are placed again by viewDidLoad
    auto place = [&](const std::shared_ptr<View> &v) { root->addSubview(v); };

    appearanceSectionLabel = sectionLabel(QMSInterfaceString("Appearance", kGeneralViewTable), {28, top - kLanguageRow, kSectionHeadingWidth, kLabelHeight});
    behaviorSectionLabel = sectionLabel(QMSInterfaceString("Behavior", kGeneralViewTable), {28, top - kBehaviorLabelRow, kSectionHeadingWidth, kLabelHeight});
    updatesSectionLabel = sectionLabel(QMSInterfaceString("Updates", kGeneralViewTable), {28, top - kUpdatesLabelRow, kSectionHeadingWidth, kLabelHeight});
    for (auto &l : {appearanceSectionLabel, behaviorSectionLabel, updatesSectionLabel}) place(l);

    languagePopUp = PopUpButton::make({kControlX, top - kLanguageRow, 220, kPopUpHeight});
    for (size_t tag = 0; tag < std::size(QMSGeneralLanguageItems); ++tag) {
        const char *title = QMSGeneralLanguageItems[tag].title;
        languagePopUp->addItemWithTitle(tag == 0 ? QMSInterfaceString("Follow System", kGeneralViewTable) : title)->setTag(long(tag));
    }
    languagePopUp->setTarget(sharedAs<Responder>());
    languagePopUp->setAction(Action("changeLanguage:"));
    place(languagePopUp);

    // The Behavior boxes of the interface; all of them save through checkAction:.
    struct Box {
        std::shared_ptr<Button> *outlet;
        std::string title;
    };
    const Box boxes[] = {
        {&loginLaunchCheckBox, QMSInterfaceString("Launch application at login", kGeneralViewTable)},
        {&useNotificationCenterCheckBox, QMSInterfaceString("Use desktop notifications for connection status updates", kGeneralViewTable)},
        {&allowSavePasswordCheckBox, QMSInterfaceString("Allow saving administrative password in keychain", kGeneralViewTable)},
        {&reconnectAtLoginCheckBox, QMSInterfaceString("Disconnect/reconnect active connections on sleep/wake", kGeneralViewTable)},
        {&keepPreferencesWindowOnTopCheckBox, QMSInterfaceString("Keep application window on top", kGeneralViewTable)}};
    double row = kBehaviorFirstRow;
    for (const auto &b : boxes) {
        *b.outlet = makeCheckBox("checkAction:");
        (*b.outlet)->setTitle(b.title);
        QMSSetViewOriginY(**b.outlet, top - row);
        place(*b.outlet);
        row += kBehaviorRowStep;
    }

    // The Updates controls; their behaviour belongs to the updates section.
    checkForUpdatesAutomaticCheckBox = makeCheckBox("check_update_state:");
    checkForUpdatesAutomaticCheckBox->setTitle(QMSInterfaceString("Check for updates automatically", kGeneralViewTable));
    installAutomaticCheckBox = makeCheckBox("installAutomatically:");
    installAutomaticCheckBox->setTitle(QMSInterfaceString("Install updates automatically", kGeneralViewTable));
    QMSSetViewOriginY(*checkForUpdatesAutomaticCheckBox, top - kUpdateBoxRows[0]);
    QMSSetViewOriginY(*installAutomaticCheckBox, top - kUpdateBoxRows[1]);
    updateIntervalLabel = label(QMSInterfaceString("Interval:", kGeneralViewTable),
                                {kRowLabelRight - kIntervalLabelWidth, top - kIntervalRow, kIntervalLabelWidth, kLabelHeight});
    updateIntervalLabel->setAlignment(TextAlignment::Right);
    updateCheckInterval = PopUpButton::make({kControlX, top - kIntervalRow, kIntervalPopUpWidth, kPopUpHeight});
    const std::string intervalTitles[] = {QMSInterfaceString("Hourly", kGeneralViewTable), QMSInterfaceString("Daily", kGeneralViewTable),
                                          QMSInterfaceString("Weekly", kGeneralViewTable), QMSInterfaceString("Monthly", kGeneralViewTable)};
    for (size_t i = 0; i < std::size(QMSUpdateIntervalItems); ++i)
        updateCheckInterval->addItemWithTitle(intervalTitles[i])->setTag(QMSUpdateIntervalItems[i].seconds);
    checkNowButton = Button::withTitle(QMSInterfaceString("Check Now", kGeneralViewTable), Action("checkForUpdates:"));
    const double checkNowX = kControlX + kIntervalPopUpWidth + kCheckNowGap;
    checkNowButton->setFrame({checkNowX, top - kIntervalRow, kCheckNowRight - checkNowX, 28});
    checkNowButton->setTarget(sharedAs<Responder>());
    lastCheckLabel = label(QMSInterfaceString("Last check:", kGeneralViewTable), {kControlX, top - kLastCheckRow, kLastCheckWidth, kLabelHeight});
    const double dateX = kControlX + kLastCheckWidth + kLastCheckGap;
    lastCheckDateField = label("", {dateX, top - kLastCheckRow, kLastCheckDateRight - dateX, kLabelHeight});
    for (auto v : std::initializer_list<std::shared_ptr<View>>{checkForUpdatesAutomaticCheckBox, installAutomaticCheckBox,
                                                               updateIntervalLabel, updateCheckInterval, checkNowButton,
                                                               lastCheckLabel, lastCheckDateField})
        place(v);
    setView(root);
}

void QMSGeneralViewController::registerActions() {
    std::weak_ptr<QMSGeneralViewController> weak = sharedAs<QMSGeneralViewController>();
    registerAction("checkAction:", [weak](Object *sender) {
        if (auto self = weak.lock()) self->checkAction(sender);
    });
    auto bind = [&](const char *name, void (QMSGeneralViewController::*method)()) {
        registerAction(name, [weak, method](Object *) {
            if (auto self = weak.lock()) ((*self).*method)();
        });
    };
    bind("changeLanguage:", &QMSGeneralViewController::changeLanguage);
    bind("changeAppearance:", &QMSGeneralViewController::changeAppearance);
    bind("changeConsoleAppearance:", &QMSGeneralViewController::changeConsoleAppearance);
}

namespace {
std::vector<QMSGeneralViewController::SectionFactory> &sectionFactories() {
    static std::vector<QMSGeneralViewController::SectionFactory> factories;
    return factories;
}
}  // namespace

void QMSGeneralViewController::addSectionFactory(SectionFactory factory) { sectionFactories().push_back(std::move(factory)); }

void QMSGeneralViewController::loadView() {
    for (const auto &factory : sectionFactories())
        if (auto section = factory(*this)) addSection(std::move(section));
    registerActions();
    buildInterface();
    awakeFromNib();
}

void QMSGeneralViewController::awakeFromNib() {
    if (loginLaunchCheckBox) loginLaunchCheckBox->setOn(isLoginItemEnabled());
    defaultName_ = services_.computerName ? services_.computerName() : std::string();
    if (defaultName_.empty()) defaultName_ = "None";
    const std::string language = storedString("appLanguage", "auto");
    if (languagePopUp) {
        long tag = 0;
        for (size_t i = 0; i < std::size(QMSGeneralLanguageItems); ++i)
            if (language == QMSGeneralLanguageItems[i].code) tag = long(i);
        languagePopUp->selectItemWithTag(tag);
    }
    if (keepPreferencesWindowOnTopCheckBox)
        keepPreferencesWindowOnTopCheckBox->setState(storedBool("keepPreferencesWindowOnTop") ? ControlStateValue::On : ControlStateValue::Off);
    for (auto &section : sections_) section->awakeFromNib();
    refreshLocalizedContent();
}

void QMSGeneralViewController::viewDidLoad() {
    auto pane = view();
    // The interface's views keep their place relative to the top of the grown pane.
    Rect bounds = pane->frame();
    bounds.size.height = kInterfaceHeight + kGrowth;
    std::vector<std::pair<std::shared_ptr<View>, Rect>> placed;
    for (auto &sub : pane->subviews()) placed.emplace_back(sub, sub->frame());
    pane->setFrame(bounds);
    for (auto &[sub, frame] : placed) sub->setFrame(frame.offsetBy(0, kRaise));

    showPreferencesOnLaunchCheckBox = makeCheckBox("checkAction:");
    showInDockCheckBox = makeCheckBox("checkAction:");
    allowSingleInstanceCheckBox = makeCheckBox("checkAction:");
    languageLabel = label("", {kRowLabelRight - kLanguageLabelWidth, 0, kLanguageLabelWidth, kLabelHeight});
    themeLabel = label("", {kRowLabelRight - kThemeLabelWidth, 0, kThemeLabelWidth, kLabelHeight});
    consoleThemeLabel = label("", {kRowLabelRight - kConsoleThemeLabelWidth, 0, kConsoleThemeLabelWidth, kLabelHeight});
    for (auto &l : {languageLabel, themeLabel, consoleThemeLabel}) l->setAlignment(TextAlignment::Right);
    auto themeControl = [&](const char *action) {
        auto control = SegmentedControl::make({kControlX, 0, kCheckNowRight - kControlX, kSegmentHeight});
        control->setSegmentCount(3);
        control->setTrackingMode(SegmentSwitchTracking::SelectOne);
        control->setSegmentStyle(SegmentStyle::Rounded);
        control->setTarget(sharedAs<Responder>());
        control->setAction(Action(action));
        return control;
    };
    themeSegmentedControl = themeControl("changeAppearance:");
    consoleThemeSegmentedControl = themeControl("changeConsoleAppearance:");
    separatorLine = std::make_shared<Box>(Rect{580, 0, 1, 553});
    std::static_pointer_cast<Box>(separatorLine)->setBoxType(BoxType::Separator);
    for (auto v : std::initializer_list<std::shared_ptr<View>>{showPreferencesOnLaunchCheckBox, showInDockCheckBox,
                                                               allowSingleInstanceCheckBox, languageLabel, themeLabel,
                                                               consoleThemeLabel, themeSegmentedControl,
                                                               consoleThemeSegmentedControl, separatorLine})
        pane->addSubview(v);
    for (auto &section : sections_) section->buildInPane(*pane);

    layoutLeftColumn();
    for (auto &section : sections_) section->layoutInPane(*pane);
    refreshLocalizedContent();
    const bool automatic = checkForUpdatesAutomaticCheckBox->isOn();
    installAutomaticCheckBox->setEnabled(automatic);
    updateCheckInterval->setEnabled(automatic);
}

void QMSGeneralViewController::layoutLeftColumn() {
    auto pane = view();
    const double height = pane->frame().height();
    // Created controls keep their distance to the top edge when the pane is resized.
    auto atRow = [&](const std::shared_ptr<View> &v, double distance) {
        QMSSetViewOriginY(*v, height - distance);
        v->setAutoresizingMask(Autoresizing::MinYMargin);
    };
    atRow(languagePopUp, kLanguageRow);
    atRow(themeSegmentedControl, kThemeRow);
    atRow(consoleThemeSegmentedControl, kConsoleThemeRow);
    QMSCenterViewVerticallyToView(*languageLabel, *languagePopUp);
    QMSCenterViewVerticallyToView(*themeLabel, *themeSegmentedControl);
    QMSCenterViewVerticallyToView(*consoleThemeLabel, *consoleThemeSegmentedControl);
    QMSSetViewOriginY(*appearanceSectionLabel, languageLabel->frame().minY());
    atRow(behaviorSectionLabel, kBehaviorLabelRow);
    double row = kBehaviorFirstRow;
    for (auto &box : behaviorBoxes()) {
        atRow(box, row);
        row += kBehaviorRowStep;
    }
    atRow(updatesSectionLabel, kUpdatesLabelRow);
    atRow(checkForUpdatesAutomaticCheckBox, kUpdateBoxRows[0]);
    atRow(installAutomaticCheckBox, kUpdateBoxRows[1]);
    atRow(updateCheckInterval, kIntervalRow);
    atRow(checkNowButton, kIntervalRow);
    QMSCenterViewVerticallyToView(*updateIntervalLabel, *updateCheckInterval);
    atRow(lastCheckLabel, kLastCheckRow);
    atRow(lastCheckDateField, kLastCheckRow);
    atRow(separatorLine, 24 + 553);
    for (auto &v : {appearanceSectionLabel, languageLabel, themeLabel, consoleThemeLabel, updateIntervalLabel})
        v->setAutoresizingMask(Autoresizing::MinYMargin);
}

std::vector<std::shared_ptr<Button>> QMSGeneralViewController::behaviorBoxes() const {
    return {loginLaunchCheckBox,          useNotificationCenterCheckBox,     allowSavePasswordCheckBox,
            reconnectAtLoginCheckBox,     keepPreferencesWindowOnTopCheckBox, showPreferencesOnLaunchCheckBox,
            showInDockCheckBox,           allowSingleInstanceCheckBox};
}

void QMSGeneralViewController::viewDidAppear() {
    ViewController::viewDidAppear();
    // The entry may have changed while the tab was hidden (a settings tool, the user's editor).
    if (loginLaunchCheckBox) loginLaunchCheckBox->setOn(isLoginItemEnabled());
    for (auto &section : sections_) section->viewDidAppear();
}

// ---- Texts

void QMSGeneralViewController::refreshLocalizedContent() {
    auto setText = [](const std::shared_ptr<TextField> &field, const char *key) {
        if (field) field->setStringValue(QMSLocalizedString(key));
    };
    for (const auto &[heading, key] : {std::pair{behaviorSectionLabel, QMS_LOCALIZABLE("Behavior")},
                                       std::pair{appearanceSectionLabel, QMS_LOCALIZABLE("Appearance")},
                                       std::pair{updatesSectionLabel, QMS_LOCALIZABLE("Updates")}})
        if (heading) QMSSetSectionHeadingText(*heading, QMSLocalizedString(key));
    auto box = [&](const std::shared_ptr<Button> &b, const char *title, const char *key) {
        if (!b) return;
        b->setTitle(QMSLocalizedString(title));
        if (key) b->setState(storedBool(key) ? ControlStateValue::On : ControlStateValue::Off);
    };
    box(loginLaunchCheckBox, QMS_LOCALIZABLE("Launch application at login"), nullptr);
    box(useNotificationCenterCheckBox, QMS_LOCALIZABLE("Use desktop notifications for connection status updates"), "useNotificationCenter");
    box(allowSavePasswordCheckBox, QMS_LOCALIZABLE("Allow saving administrative password in keychain"), "allowSavePassword");
    box(reconnectAtLoginCheckBox, QMS_LOCALIZABLE("Disconnect/reconnect active connections on sleep/wake"), "relaunchOnWake");
    box(keepPreferencesWindowOnTopCheckBox, QMS_LOCALIZABLE("Keep application window on top"), "keepPreferencesWindowOnTop");
    box(showPreferencesOnLaunchCheckBox, QMS_LOCALIZABLE("Show application window at startup"), "showPreferencesOnLaunch");
    box(showInDockCheckBox, QMS_LOCALIZABLE("Show windows in the task bar"), "showInDock");
    box(allowSingleInstanceCheckBox, QMS_LOCALIZABLE("Allow only one instance at a time"), "singleInstanceOnly");
    if (allowSingleInstanceCheckBox)
        allowSingleInstanceCheckBox->setToolTip(
            QMSLocalizedString("Opening the app again brings the running instance to the front instead of starting a second one."));
    box(checkForUpdatesAutomaticCheckBox, QMS_LOCALIZABLE("Check for updates automatically"), nullptr);
    box(installAutomaticCheckBox, QMS_LOCALIZABLE("Install updates automatically"), nullptr);
    setText(updateIntervalLabel, QMS_LOCALIZABLE("Interval:"));
    setText(lastCheckLabel, QMS_LOCALIZABLE("Last check:"));
    setText(languageLabel, QMS_LOCALIZABLE("Language:"));
    setText(themeLabel, QMS_LOCALIZABLE("Theme:"));
    setText(consoleThemeLabel, QMS_LOCALIZABLE("Console Theme:"));
    if (checkNowButton) checkNowButton->setTitle(QMSLocalizedString("Check Now"));
    for (auto &section : sections_) section->refreshLocalizedContent();
    refreshAppearanceControls();
    if (languagePopUp) {
        // Only "Follow System" is translated; the languages keep their own names.
        if (auto item = languagePopUp->itemMenu()->itemWithTag(0)) item->setTitle(QMSLocalizedString(QMSGeneralLanguageItems[0].title));
        const std::string language = storedString("appLanguage", "auto");
        long tag = 0;
        for (size_t i = 0; i < std::size(QMSGeneralLanguageItems); ++i)
            if (language == QMSGeneralLanguageItems[i].code) tag = long(i);
        languagePopUp->selectItemWithTag(tag);
    }
    if (updateCheckInterval)
        for (const auto &item : QMSUpdateIntervalItems)
            if (auto menuItem = updateCheckInterval->itemMenu()->itemWithTag(item.seconds)) menuItem->setTitle(QMSLocalizedString(item.title));
    fitTranslatedTexts();
}

void QMSGeneralViewController::fitTranslatedTexts() {
    // Each control is sized from its built width, so a switch back to a shorter language shrinks
    // it again; English texts fit the built widths and leave the frames as built.
    auto setSpan = [](View &view, double x, double width) {
        const Rect f = view.frame();
        view.setFrame({x, f.minY(), width, f.height()});
    };
    // Row labels grow leftwards, away from their controls. The language label is left as built:
    // the Appearance heading shares its row.
    for (const auto &[rowLabel, builtWidth] : {std::pair{themeLabel, kThemeLabelWidth}, std::pair{consoleThemeLabel, kConsoleThemeLabelWidth},
                                               std::pair{updateIntervalLabel, kIntervalLabelWidth}}) {
        if (!rowLabel) continue;
        const double width = std::max(builtWidth, rowLabel->intrinsicContentSize().width);
        setSpan(*rowLabel, kRowLabelRight - width, width);
    }
    // The interval pop-up takes its widest item's width from Check Now, whose right edge stays.
    if (updateCheckInterval && checkNowButton) {
        const double width = std::max(kIntervalPopUpWidth, updateCheckInterval->intrinsicContentSize().width);
        setSpan(*updateCheckInterval, kControlX, width);
        const double x = kControlX + width + kCheckNowGap;
        setSpan(*checkNowButton, x, kCheckNowRight - x);
    }
    // The last-check label takes its text's width from the date beside it.
    if (lastCheckLabel && lastCheckDateField) {
        const double width = std::max(kLastCheckWidth, lastCheckLabel->intrinsicContentSize().width);
        setSpan(*lastCheckLabel, kControlX, width);
        const double x = kControlX + width + kLastCheckGap;
        setSpan(*lastCheckDateField, x, kLastCheckDateRight - x);
    }
}

void QMSGeneralViewController::refreshAppearanceControls() {
    const std::pair<std::shared_ptr<SegmentedControl>, const char *> controls[] = {
        {themeSegmentedControl, "appAppearance"}, {consoleThemeSegmentedControl, "consoleAppearance"}};
    for (const auto &[control, key] : controls) {
        if (!control) continue;
        control->setLabel(QMSLocalizedString("Automatic"), 0);
        control->setLabel(QMSLocalizedString("Light"), 1);
        control->setLabel(QMSLocalizedString("Dark"), 2);
        control->setSelectedSegment(themeSegment(appConfig_ ? appConfig_->configForKey(key) : foundation::Value()));
    }
}

// ---- Settings

std::string QMSGeneralViewController::storedString(const char *key, const char *fallback) const {
    if (!appConfig_) return fallback;
    const foundation::Value value = appConfig_->configForKey(key);
    const std::string *text = value.asString();
    return text && !text->empty() ? *text : fallback;
}

bool QMSGeneralViewController::storedBool(const char *key) const {
    if (!appConfig_) return false;
    const foundation::Value value = appConfig_->configForKey(key);
    return value.boolValue();
}

void QMSGeneralViewController::store(const char *key, foundation::Value value) {
    if (appConfig_) appConfig_->setConfigForKey(key, std::move(value));
}

void QMSGeneralViewController::save() {
    // A failed save is not reported to the user; the settings stay in memory.
    if (appConfig_) appConfig_->saveConfig();
}

// ---- Login item

namespace {

// The paths an autostart entry of this application runs: its executable and its private folders
// (never its prefix, which may be /usr, shared with every other program).
std::vector<std::string> ownLoginItemPaths() {
    const foundation::Bundle bundle = foundation::Bundle::main();
    return {bundle.binPath() + "/tallowgate", bundle.prefix() + "/libexec/tallowgate", bundle.libraryPath()};
}

}  // namespace

bool QMSGeneralViewController::isLoginItemEnabled() const {
    sys::LoginItems items(foundation::kMainBundleIdentifier);
    // An entry an earlier copy left behind starts the application at login just the same, unless
    // it is disabled.
    return items.status() == sys::LoginItems::kStatusEnabled || !items.startingLegacyItems(ownLoginItemPaths()).empty();
}

bool QMSGeneralViewController::setLoginItemEnabled(bool enabled, foundation::Error *error) {
    sys::LoginItems items(foundation::kMainBundleIdentifier);
    const foundation::Bundle bundle = foundation::Bundle::main();
    foundation::Expected<void> switched;
    // The icon is the one the install lays out in the icon theme, named after the application.
    if (enabled && items.status() != sys::LoginItems::kStatusEnabled)
        switched = items.registerExecutable(bundle.binPath() + "/tallowgate", "Tallowgate", foundation::kMainBundleIdentifier);
    else if (!enabled)
        switched = items.unregister();
    if (!switched) {
        if (error) *error = switched.error();
        return false;
    }
    // Entries an earlier copy of the application left behind would start it a second time.
    items.removeLegacyItems(ownLoginItemPaths());
    return true;
}

// ---- Actions

void QMSGeneralViewController::checkAction(Object *sender) {
    for (auto &section : sections_)
        if (sender && section->checkAction(*sender)) return;
    auto box = dynamic_cast<Button *>(sender);
    if (!box) return;
    const bool on = box->isOn();
    if (box == loginLaunchCheckBox.get()) {
        foundation::Error error;
        if (!setLoginItemEnabled(on, &error)) {
            const std::string reason = error.domain.empty() ? std::string("unknown error") : error.localizedDescription();
            QMS_LOG_DEBUG("Unable to update launch-at-login setting: %@", reason);
            box->setOn(isLoginItemEnabled());
        }
    } else if (box == allowSavePasswordCheckBox.get()) {
        store("allowSavePassword", foundation::Value(on));
        // The saved administrator password goes with the permission; turning it on brings
        // nothing back.
        if (!on && services_.removeSavedAdminPassword) services_.removeSavedAdminPassword();
    } else if (box == useNotificationCenterCheckBox.get()) {
        store("useNotificationCenter", foundation::Value(on));
    } else if (box == reconnectAtLoginCheckBox.get()) {
        store("relaunchOnWake", foundation::Value(on));
        if (services_.setSleepInhibitorWanted) services_.setSleepInhibitorWanted(on);
    } else if (box == keepPreferencesWindowOnTopCheckBox.get()) {
        store("keepPreferencesWindowOnTop", foundation::Value(on));
        if (auto window = paneWindow()) window->setLevel(on ? WindowLevel::Floating : WindowLevel::Normal);
        if (on) updatesSection_->updateUpdaterWindowLevels();
        else updatesSection_->restoreUpdaterWindowLevels();
    } else if (box == showPreferencesOnLaunchCheckBox.get()) {
        store("showPreferencesOnLaunch", foundation::Value(on));
    } else if (box == showInDockCheckBox.get()) {
        if (!services_.applyDockVisibility || !services_.applyDockVisibility(on)) {
            box->setState(on ? ControlStateValue::Off : ControlStateValue::On);
            return;
        }
        store("showInDock", foundation::Value(on));
        Application::shared().activate(true);
        if (auto window = paneWindow()) window->makeKeyAndOrderFront();
    } else if (box == allowSingleInstanceCheckBox.get()) {
        // Saved before the lock is claimed, so a crash between the two keeps the setting.
        store("singleInstanceOnly", foundation::Value(on));
        save();
        if (services_.applySingleInstance) services_.applySingleInstance(on);
        return;
    }
    save();
}

void QMSGeneralViewController::changeLanguage() {
    const long tag = languagePopUp ? languagePopUp->selectedTag() : 0;
    const std::string code =
        tag >= 0 && size_t(tag) < std::size(QMSGeneralLanguageItems) ? QMSGeneralLanguageItems[tag].code : "auto";
    if (appConfig_) {
        const foundation::Value stored = appConfig_->configForKey("appLanguage");
        if (stored.asString() && *stored.asString() == code) return;
    }
    store("appLanguage", foundation::Value(code));
    save();
    if (services_.applyLanguage) services_.applyLanguage(code);
    refreshLocalizedContent();
    foundation::NotificationCenter::defaultCenter().post(QMSLanguageDidChangeNotification, this);
}

void QMSGeneralViewController::storeTheme(const char *key, int segment) {
    store(key, foundation::Value(std::string(kThemeValues[segment])));
    save();
}

void QMSGeneralViewController::changeAppearance() {
    const int segment = themeSegmentedControl ? themeSegmentedControl->selectedSegment() : -1;
    if (segment < 0 || segment > 2) return;
    storeTheme("appAppearance", segment);
    if (services_.applyAppearance) services_.applyAppearance(foundation::Value(std::string(kThemeValues[segment])));
}

void QMSGeneralViewController::changeConsoleAppearance() {
    const int segment = consoleThemeSegmentedControl ? consoleThemeSegmentedControl->selectedSegment() : -1;
    if (segment < 0 || segment > 2) return;
    storeTheme("consoleAppearance", segment);
    foundation::Dictionary info;
    info.set(QMSConsoleAppearanceKey, foundation::Value(std::string(kThemeValues[segment])));
    foundation::NotificationCenter::defaultCenter().post(QMSConsoleAppearanceDidChange, this, std::move(info));
}

// ---- Forwarded to the sections

void QMSGeneralViewController::synchronizeConnectionManagerWithConfig() {
    for (auto &section : sections_)
        if (section->synchronizeConnectionManagerWithConfig()) return;
    // No management section: the client follows the setting directly.
    if (!connectionManager_) return;
    const bool enabled = appConfig_ && appConfig_->configForKey("enableManagedConnections").boolValue();
    connectionManager_->setReconnectOnDisconnect(enabled);
    if (enabled)
        connectionManager_->start();
    else
        connectionManager_->stop();
}

void QMSGeneralViewController::refreshSecurityControls() {
    for (auto &section : sections_) section->refreshSecurityControls();
}

void QMSGeneralViewController::beginMasterPasswordSetup() {
    view();
    for (auto &section : sections_)
        if (section->beginMasterPasswordSetup()) return;
}

void QMSGeneralViewController::authorizeProtectedAction(const std::string &reason, std::function<void(bool authorized)> completion) {
    for (auto &section : sections_)
        if (section->authorizeProtectedAction(reason, completion)) return;
    if (completion) completion(false);
}

bool QMSGeneralViewController::presentPendingUpdateFromStatusMenu() {
    for (auto &section : sections_)
        if (section->presentPendingUpdateFromStatusMenu()) return true;
    return false;
}

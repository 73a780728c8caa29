/*
 * Runs the management-server section of a settings pane: it keeps the enable box, client name and
 * account in the host's configuration and the password in the keychain, and follows the connection
 * client. The enable box starts or stops the client, whose observers then report connection,
 * registration and errors to the handlers that set the button, spinner, light and message. On
 * connection, a stored account and password lead straight to registerClient; without them the user
 * opens the registration sheet. An accepted sheet saves its data first and then takes the same
 * path as a new connection.
 */
#include "managed/QMSManagementSection.h"

#include <algorithm>
#include <cmath>

#include "model/QMSKeychain.h"
#include "model/QMSLocalization.h"
#include "model/QMSLog.h"
#include "platform/appkit/Image.h"
#include "platform/appkit/Window.h"
#include "shell/QMSInterfaceText.h"

using namespace appkit;
using foundation::Dictionary;
using foundation::Value;

namespace {

constexpr const char *kGeneralViewTable = "General View";
// The look-ups, the removals, the read and the add below must pass the same type, or a password
// saved by one would not be found by another.
constexpr std::int64_t kLegacyItemType = 0;

void setOriginY(View &view, double y) {
    Rect f = view.frame();
    f.origin.y = y;
    view.setFrame(f);
}

// Makes the client follow the enable box: on, it connects and comes back after a lost
// connection; off, it disconnects and stays off.
void followEnableBox(QMSConnectionManagerClient &client, bool enabled) {
    // Set before stop(), so that the disconnection stop() causes is not answered with a
    // reconnection. A client that is already connected is left running, which lets callers repeat
    // the call with the box on.
    client.setReconnectOnDisconnect(enabled);
    if (!enabled) client.stop();
    else if (!client.isConnected()) client.start();
}

}  // namespace

std::shared_ptr<QMSManagementSection> QMSManagementSection::make(Host host) {
    return std::make_shared<QMSManagementSection>(std::move(host));
}

// ---- Building

void QMSManagementSection::buildControls() {
    // Both buildInPane and awakeFromNib call this, in whichever order; the check box marks that
    // the controls exist, so a second call does not replace them.
    if (enableMangedConnectionsCheckBox) return;
    sectionLabel = TextField::labelWithString(QMSInterfaceString("Management Server", kGeneralViewTable));
    sectionLabel->setFont(Font::boldSystemFont(13));
    // The y of 0 here and in the frames below is provisional; layoutInPane gives the controls
    // their rows.
    sectionLabel->setFrame({kColumnX, 0, kColumnWidth, 17});
    // The section owns the controls and the controls own their actions, so the actions hold the
    // section weakly to avoid a cycle.
    std::weak_ptr<QMSManagementSection> weak = weak_from_this();
    enableMangedConnectionsCheckBox = Button::checkbox(QMSInterfaceString("Enable managed connections", kGeneralViewTable));
    enableMangedConnectionsCheckBox->setAction(Action("checkAction:", [weak](Object *sender) {
        if (auto self = weak.lock(); self && sender) self->checkAction(*sender);
    }));
    enableMangedConnectionsCheckBox->setFrame({kColumnX, 0, kColumnWidth, 18});
    nameLabel = TextField::labelWithString(QMSInterfaceString("Client name:", kGeneralViewTable));
    nameLabel->setFrame({kColumnX, 0, 90, 17});
    managedInstanceName = TextField::make({kColumnX + 94, 0, kColumnWidth - 94, 22});
    managedInstanceName->setAccessibilityLabel(QMSInterfaceString("Client name", kGeneralViewTable));
    registerButton = Button::withTitle(QMSInterfaceString("Register…", kGeneralViewTable), Action("registerAction:", [weak](Object *) {
                                           if (auto self = weak.lock()) self->registerAction();
                                       }));
    registerButton->setFrame({kColumnX - 6, 0, 130, 32});
    managedStatusLight = std::make_shared<ImageView>(Rect{kColumnX + 130, 0, 16, 16});
    // The spinner takes the same 16-point spot as the status light, so code that shows one should
    // hide the other.
    managedProgressIndicator = ProgressIndicator::make({kColumnX + 130, 0, 16, 16});
    managedProgressIndicator->setStyle(ProgressIndicatorStyle::Spinning);
    managedProgressIndicator->setDisplayedWhenStopped(false);
    connectionManagerErrorMessage = TextField::labelWithString("");
    connectionManagerErrorMessage->setFrame({kColumnX, 0, kColumnWidth, 17});
    connectionManagerErrorMessage->setTextColor(Color::systemRedColor());
}

void QMSManagementSection::buildInPane(View &pane) {
    buildControls();
    for (const std::shared_ptr<View> &v : std::initializer_list<std::shared_ptr<View>>{
             sectionLabel, enableMangedConnectionsCheckBox, nameLabel, managedInstanceName, registerButton,
             managedStatusLight, managedProgressIndicator, connectionManagerErrorMessage})
        pane.addSubview(v);
}

void QMSManagementSection::layoutInPane(View &pane) {
    // Distances run from the pane's top edge down to a control's bottom edge, while y counts from
    // the bottom: in a pane 400 high, a distance of 50 gives y 350. The flexible lower margin
    // keeps the distance from the top when the pane is resized.
    const double height = pane.frame().height();
    auto atRow = [&](const std::shared_ptr<View> &v, double distance) {
        setOriginY(*v, height - distance);
        v->setAutoresizingMask(Autoresizing::MinYMargin);
    };
    atRow(sectionLabel, kTitleRow);
    atRow(enableMangedConnectionsCheckBox, kBoxRow);
    atRow(managedInstanceName, kNameRow);
    // Three points higher than the field, because the label is 17 points high and the field 22.
    atRow(nameLabel, kNameRow - 3);
    atRow(registerButton, kRegisterRow);
    // Eight points up centres the 16-point light on the 32-point button: (32 - 16) / 2 = 8. The
    // spinner gets the same row.
    atRow(managedStatusLight, kRegisterRow - 8);
    atRow(managedProgressIndicator, kRegisterRow - 8);
    atRow(connectionManagerErrorMessage, kErrorRow);
}

void QMSManagementSection::refreshLocalizedContent() {
    // Nothing to translate until buildControls has run.
    if (!sectionLabel) return;
    sectionLabel->setStringValue(QMSLocalizedString("Management Server"));
    enableMangedConnectionsCheckBox->setTitle(QMSLocalizedString("Enable managed connections"));
    nameLabel->setStringValue(QMSLocalizedString("Client name:"));
    registerButton->setTitle(QMSLocalizedString("Register…"));
    // Must follow the new titles, since it measures them.
    fitLocalizedWidths();
    const std::string defaultName = host_.defaultName ? host_.defaultName() : std::string();
    // The placeholder shows the name that storeNameFromField puts in when the field is left empty.
    managedInstanceName->setPlaceholderString(defaultName);
}

// A translation may be longer than the English text: the name label takes its text's width and the
// field the rest of the column; the register button its title's, with the status light after it.
void QMSManagementSection::fitLocalizedWidths() {
    const Rect label = nameLabel->frame(), field = managedInstanceName->frame(), button = registerButton->frame();
    // A label needing 120.4 points gets 121, so the field starts at kColumnX + 125 and loses the
    // same 125 from its width. A label of 90 or less keeps the offset of 94 that buildControls
    // used.
    const double labelWidth = std::max(90.0, std::ceil(nameLabel->intrinsicContentSize().width));
    nameLabel->setFrame({kColumnX, label.minY(), labelWidth, label.height()});
    managedInstanceName->setFrame({kColumnX + labelWidth + 4, field.minY(), kColumnWidth - labelWidth - 4, field.height()});
    const double buttonWidth = std::max(130.0, std::ceil(registerButton->intrinsicContentSize().width));
    registerButton->setFrame({button.minX(), button.minY(), buttonWidth, button.height()});
    // With the smallest button width, 130, this gives kColumnX - 6 + 130 + 6, the kColumnX + 130
    // of buildControls; a button of 150 moves the light and spinner 20 points to the right.
    for (const std::shared_ptr<View> &v : std::initializer_list<std::shared_ptr<View>>{managedStatusLight, managedProgressIndicator})
        v->setFrameOrigin({button.minX() + buttonWidth + 6, v->frame().minY()});
}

// ---- Waking

void QMSManagementSection::awakeFromNib() {
    buildControls();
    // The box is offered here, bound to enableManagedConnections; the name field to managedInstanceName.
    enableMangedConnectionsCheckBox->setEnabled(true);
    // The box must show the stored setting before setManagedConnectionFields runs below, because
    // that method goes by the box and not by the setting.
    enableMangedConnectionsCheckBox->setState(setting("enableManagedConnections").boolValue() ? ControlStateValue::On
                                                                                              : ControlStateValue::Off);
    std::weak_ptr<TextFieldDelegate> delegate = std::static_pointer_cast<TextFieldDelegate>(shared_from_this());
    managedInstanceName->setDelegate(delegate);
    managedInstanceName->setStringValue(setting("managedInstanceName").stringValue());
    // These are the states for a section that is switched off; setManagedConnectionFields enables
    // the name field if the box is on, and the handlers do the rest as the client reports.
    managedInstanceName->setEnabled(false);
    managedStatusLight->setHidden(true);
    managedProgressIndicator->setHidden(true);
    registerButton->setEnabled(false);
    registerButton->setHidden(false);
    connectionManagerErrorMessage->setHidden(true);
    // With the box off this also removes a password left in the keychain, not just when the user
    // clears the box.
    setManagedConnectionFields();
    if (auto client = host_.client) {
        QMS_LOG_DEBUG("connectionManager thinks our name is: %@", client->instanceName());
        // Waking a second time must not add the observers again, or each change would be handled
        // twice.
        if (observations_.empty()) {
            std::weak_ptr<QMSManagementSection> weak = shared_from_this();
            // Wraps a member function as an observer that does nothing once the section is gone.
            auto observe = [&](void (QMSManagementSection::*handler)(bool)) {
                return [weak, handler](bool value) {
                    QMS_LOG_DEBUG("Observer Called!");
                    if (auto self = weak.lock()) (self.get()->*handler)(value);
                };
            };
            observations_.push_back(client->observeRegistered(observe(&QMSManagementSection::handleRegistrationStateChange)));
            observations_.push_back(client->observeConnected(observe(&QMSManagementSection::handleConnectStateChange)));
            observations_.push_back(client->observeError(observe(&QMSManagementSection::handleConnectionManagerError)));
        }
    }
    // One sheet serves all registrations; registerAction resets its fields before it is shown.
    if (!registrationSheet) registrationSheet = QMSManagedRegistrationSheet::make();
}

// ---- Settings and keychain

Value QMSManagementSection::setting(const char *key) const {
    return host_.appConfig ? host_.appConfig->configForKey(key) : Value();
}

std::string QMSManagementSection::keychainName() const {
    // Saving, reading and removing the password all use this name. If the setting changes, a
    // password stored under the former name is no longer found or removed here.
    const std::string name = setting("managedConnectionKeyChainName").stringValue();
    return name.empty() ? "Tallowgate Management Server" : name;
}

void QMSManagementSection::save() {
    // A failed save is not reported; the settings stay in memory.
    if (host_.appConfig) host_.appConfig->saveConfig();
}

// ---- The enable box

bool QMSManagementSection::checkAction(Object &sender) {
    // For another sender this returns false and changes nothing.
    if (&sender != enableMangedConnectionsCheckBox.get()) return false;
    if (host_.appConfig) host_.appConfig->setConfigForKey("enableManagedConnections", Value(enableMangedConnectionsCheckBox->isOn()));
    setManagedConnectionFields();
    // Clearing or setting the box also commits a client name still being typed, so the save below
    // writes both settings.
    endNameEditing();
    save();
    return true;
}

void QMSManagementSection::setManagedConnectionFields() {
    auto client = host_.client;
    if (!enableMangedConnectionsCheckBox->isOn()) {
        if (client) followEnableBox(*client, false);
        managedStatusLight->setHidden(true);
        managedProgressIndicator->setHidden(true);
        registerButton->setEnabled(false);
        registerButton->setHidden(false);
        managedInstanceName->setEnabled(false);
        connectionManagerErrorMessage->setHidden(true);
        // The account name stays, so the next registration starts with it. The password goes
        // where a locked keyring may ask the user without holding the main thread.
        QMSKeychain::whenAnswered(
            [name = keychainName()] {
                // This may run on the keychain's queue, so it works on a copy of the name taken
                // beforehand and does not touch the section.
                if (QMSKeychain::keyChainItemExists(name, kLegacyItemType)) QMSKeychain::removeKeyChainItem(name, kLegacyItemType);
                return QMSKeychain::lastStatus();
            },
            [](security::OSStatus status) {
                // Having no password to remove is the wanted end state, so errSecItemNotFound is
                // not logged.
                if (status != security::errSecSuccess && status != security::errSecItemNotFound)
                    QMS_LOG_WARN("the management server's password stays in the keychain: %@",
                                 QMSKeychain::errorMessageForCode(status));
            });
        return;
    }
    // Register is not touched here: it becomes available in handleConnectStateChange, once the
    // client is connected.
    managedInstanceName->setEnabled(true);
    if (client) followEnableBox(*client, true);
}

bool QMSManagementSection::synchronizeConnectionManagerWithConfig() {
    auto client = host_.client;
    if (!client) return false;
    // Goes by the stored setting and uses no controls, so it also works before the section is
    // built. The result tells whether there was a client to adjust.
    followEnableBox(*client, setting("enableManagedConnections").boolValue());
    return true;
}

// ---- The client-name field

bool QMSManagementSection::doCommandBySelector(TextField &control, TextView &, const std::string &command) {
    // Tab and Return in the name field end the edit, and ending it stores the name through
    // controlTextDidEndEditing. Returning true marks the command as handled; for other commands
    // and fields, false leaves the usual behaviour in place.
    if (&control != managedInstanceName.get() || (command != "insertTab:" && command != "insertNewline:")) return false;
    if (auto window = control.window()) window->makeFirstResponder(nullptr);
    return true;
}

void QMSManagementSection::controlTextDidEndEditing(TextField &field, TextMovement) {
    if (&field != managedInstanceName.get()) return;
    storeNameFromField();
}

void QMSManagementSection::storeNameFromField() {
    std::string name = managedInstanceName->stringValue();
    // An empty field falls back to the host's default name, which is also shown to the user. If
    // the host supplies no default, the empty name is stored.
    if (name.empty()) {
        name = host_.defaultName ? host_.defaultName() : std::string();
        managedInstanceName->setStringValue(name);
    }
    if (host_.appConfig) host_.appConfig->setConfigForKey("managedInstanceName", Value(name));
    save();
}

void QMSManagementSection::endNameEditing() {
    // Ending an edit under way reports controlTextDidEndEditing, which stores the name.
    if (managedInstanceName->isBeingEdited()) {
        if (auto window = managedInstanceName->window()) window->makeFirstResponder(nullptr);
    }
    // Asked again rather than in an else: if the edit could not be ended, the unfinished text is
    // not stored here. After an edit that did end, the same name is merely stored a second time.
    if (!managedInstanceName->isBeingEdited()) storeNameFromField();
}

// ---- Registering

void QMSManagementSection::registerAction() {
    auto sheet = registrationSheet;
    auto window = host_.window ? host_.window() : nullptr;
    // Without a sheet or a host window there is nothing to attach to, and the click has no effect.
    if (!sheet || !window) return;
    const std::string account = setting("managedConnectionAccount").stringValue();
    sheet->userNameField->setStringValue(account);
    // The sheet is reused and still holds what was typed last time, so both password fields are
    // emptied.
    sheet->passwordField->setStringValue("");
    sheet->verifyField->setStringValue("");
    // Setting text from code does not report controlTextDidChange, so the OK button is updated by
    // hand; with the passwords empty it starts disabled.
    sheet->checkFields();
    sheet->window()->makeFirstResponder(sheet->userNameField);
    // The sheet's OK and Cancel end it through this parent, so it must be set before beginSheet.
    sheet->setParent(window);
    // Stores a client name still being typed before the registration starts.
    endNameEditing();
    std::weak_ptr<QMSManagementSection> weak = shared_from_this();
    window->beginSheet(sheet->window(), [weak, sheet](ModalResponse code) {
        auto self = weak.lock();
        if (!self || code != Response::OK) return;
        const std::string user = sheet->userNameField->stringValue();
        // The account must be stored before the password is handled: on success
        // handleConnectStateChange reads this setting to decide whether it can register.
        if (self->host_.appConfig) self->host_.appConfig->setConfigForKey("managedConnectionAccount", Value(user));
        self->save();
        // The password goes to the keychain first; a locked keyring asks the user on the
        // keychain's queue while the section says that it waits.
        const bool answered = QMSKeychain::whenAnswered(
            [name = self->keychainName(), user, password = sheet->passwordField->stringValue()] {
                // An existing item is removed and added anew, so a changed user name replaces the
                // old one along with the password. A look-up that finds nothing goes on to the
                // add; another failure ends the work with its status.
                if (QMSKeychain::keyChainItemExists(name, kLegacyItemType))
                    QMSKeychain::removeKeyChainItem(name, kLegacyItemType);
                else if (QMSKeychain::lastStatus() != security::errSecItemNotFound)
                    return QMSKeychain::lastStatus();  // a keyring that stayed locked answers the look-up already
                return QMSKeychain::addKeyChainItem(name, user, password, kLegacyItemType) ? security::errSecSuccess
                                                                                           : QMSKeychain::lastStatus();
            },
            [weak](security::OSStatus status) {
                auto self = weak.lock();
                if (!self) return;
                // The answer may come after the waiting state set further down, so the spinner is
                // cleared for success and failure alike.
                self->managedProgressIndicator->stopAnimation();
                self->managedProgressIndicator->setHidden(true);
                // The new account and password are now in place, so the path for a fresh
                // connection finds them and registers.
                if (status == security::errSecSuccess) return self->handleConnectStateChange(true);
                // Register stays offered; the section says why nothing was registered.
                self->registerButton->setHidden(false);
                self->registerButton->setEnabled(true);
                self->connectionManagerErrorMessage->setStringValue(
                    QMSLocalizedString("The password could not be saved to Keychain.") + " " +
                    QMSKeychain::failureReason(status));
                // The label is a single line of fixed width; the tooltip gives the whole text when
                // it does not fit.
                self->connectionManagerErrorMessage->setToolTip(self->connectionManagerErrorMessage->stringValue());
                self->connectionManagerErrorMessage->setHidden(false);
            });
        // A result already delivered has set the controls, and the waiting state below would
        // overwrite it. That state is for an answer still to come.
        if (answered) return;
        self->registerButton->setEnabled(false);
        self->managedProgressIndicator->setHidden(false);
        self->managedProgressIndicator->startAnimation();
        self->connectionManagerErrorMessage->setStringValue(QMSLocalizedString("Waiting for the keyring\u2026"));
        self->connectionManagerErrorMessage->setToolTip("");
        self->connectionManagerErrorMessage->setHidden(false);
    });
}

void QMSManagementSection::registerClient() {
    if (!host_.client) return;
    const std::string account = setting("managedConnectionAccount").stringValue();
    std::weak_ptr<QMSManagementSection> weak = shared_from_this();
    // The account is copied before the keychain is asked, as the answer may come later. By then
    // the section or its client may be gone, so both are checked again in the callback, which then
    // sends nothing.
    QMSKeychain::whenAnswered([name = keychainName()] { return QMSKeychain::getPassword(name, kLegacyItemType); },
                              [weak, account](std::optional<std::string> password) {
                                  auto self = weak.lock();
                                  auto client = self ? self->host_.client : nullptr;
                                  if (!client) return;
                                  client->registerClient(Dictionary{{"username", Value(account)},
                                                                    {"password", Value(password.value_or(""))}});
                              });
}

// ---- Following the client

void QMSManagementSection::handleConnectStateChange(bool connected) {
    // A change of connection makes an earlier error message out of date.
    connectionManagerErrorMessage->setHidden(true);
    if (connected) {
        registerButton->setHidden(false);
        const bool hasAccount = !setting("managedConnectionAccount").stringValue().empty();
        // Without an account there is nothing to register with automatically, so the user is
        // offered Register and the keychain is not asked.
        if (!hasAccount) {
            registerButton->setEnabled(true);
            return;
        }
        // Whether a password is saved: a locked keyring answers on the keychain's queue, and
        // Register waits for that answer.
        std::weak_ptr<QMSManagementSection> weak = shared_from_this();
        const bool answered = QMSKeychain::whenAnswered(
            [name = keychainName()] {
                const bool saved = QMSKeychain::keyChainItemExists(name, kLegacyItemType);
                // The status is taken in the same piece of work as the look-up, before another
                // keychain call can replace it.
                return std::make_pair(saved, QMSKeychain::lastStatus());
            },
            [weak](std::pair<bool, security::OSStatus> found) {
                auto self = weak.lock();
                if (!self) return;
                if (!found.first) {
                    self->managedProgressIndicator->stopAnimation();
                    self->managedProgressIndicator->setHidden(true);
                    self->registerButton->setEnabled(true);
                    // No saved password is the ordinary case before a first registration and needs
                    // no message. Another status, such as that of a keyring left locked, is
                    // explained to the user.
                    if (found.second != security::errSecItemNotFound) {
                        self->connectionManagerErrorMessage->setStringValue(QMSKeychain::failureReason(found.second));
                        self->connectionManagerErrorMessage->setToolTip(self->connectionManagerErrorMessage->stringValue());
                        self->connectionManagerErrorMessage->setHidden(false);
                    }
                    return;
                }
                self->connectionManagerErrorMessage->setHidden(true);
                self->registerButton->setEnabled(false);
                self->registerButton->setHidden(true);
                self->managedStatusLight->setHidden(true);
                // The name is locked while the registration runs;
                // handleRegistrationStateChange(false) unlocks it if the registration fails.
                self->managedInstanceName->setEnabled(false);
                self->managedProgressIndicator->setHidden(false);
                self->managedProgressIndicator->startAnimation();
                // Comes last, so the controls already show progress when the outcome reaches
                // handleRegistrationStateChange.
                self->registerClient();
            });
        // As in registerAction, the waiting state is set just for an answer still to come.
        // Register is disabled so that a second registration cannot begin meanwhile.
        if (!answered) {
            registerButton->setEnabled(false);
            managedProgressIndicator->setHidden(false);
            managedProgressIndicator->startAnimation();
        }
        return;
    }
    // Not connected and not registered: Register stays visible but disabled, since it needs a
    // connection.
    if (!host_.client || !host_.client->isRegistered()) {
        registerButton->setHidden(false);
        registerButton->setEnabled(false);
        managedProgressIndicator->setHidden(true);
        managedStatusLight->setHidden(true);
    } else {
        // The client still counts as registered, so the light keeps its place and just changes its
        // image to show the lost connection.
        managedStatusLight->setImage(Image::named(kImageNameStatusUnavailable));
    }
}

void QMSManagementSection::handleRegistrationStateChange(bool registered) {
    if (!registered) {
        // Register is offered again only while connected; otherwise it waits for
        // handleConnectStateChange(true).
        const bool connected = host_.client && host_.client->isConnected();
        registerButton->setHidden(false);
        registerButton->setEnabled(connected);
        managedStatusLight->setHidden(true);
        managedProgressIndicator->stopAnimation();
        managedProgressIndicator->setHidden(true);
        managedInstanceName->setEnabled(true);
        return;
    }
    registerButton->setHidden(true);
    managedProgressIndicator->stopAnimation();
    managedProgressIndicator->setHidden(true);
    managedStatusLight->setImage(Image::named(kImageNameStatusAvailable));
    managedStatusLight->setHidden(false);
    managedInstanceName->setEnabled(false);
    // The client is run only from here, after it has reported its registration.
    if (host_.client) host_.client->run();
}

void QMSManagementSection::handleConnectionManagerError(bool error) {
    if (!error) {
        connectionManagerErrorMessage->setHidden(true);
        connectionManagerErrorMessage->setToolTip("");
        return;
    }
    auto client = host_.client;
    // A refusal needs more than a message: the attempt hid Register and locked the name field, and
    // handleRegistrationStateChange(false) brings both back. Other errors leave those controls as
    // they are.
    if (client && client->errorCode() == QMSConnectionManagerClient::kRegistrationRefused) {
        connectionManagerErrorMessage->setStringValue(QMSLocalizedString("Authentication failed. Please try registering again."));
        handleRegistrationStateChange(false);
    } else {
        connectionManagerErrorMessage->setStringValue(QMSLocalizedString("An unknown error occurred."));
    }
    connectionManagerErrorMessage->setHidden(false);
    // The label keeps to a general sentence; the client's own message goes into the tooltip, which
    // is empty when there is no client.
    connectionManagerErrorMessage->setToolTip(client ? client->errorMessage() : std::string());
}

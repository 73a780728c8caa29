/*
 * Supplies the SOCKS-specific parts of the shared connection editor: the connection type, the
 * settings keys, the field lists, the placeholders and the automatic proxy switch. Where a method
 * extends a step of the base class, it calls the base first and then adjusts the result. One
 * check, whether the desktop has proxy settings that can be changed, decides both if the switch
 * can be used and what the help popover says.
 */
#include "editing/QMSProxyWindowController.h"

#include "editing/QMSConnectionEditorWindow.h"
#include "model/QMSLocalization.h"
#include "platform/system/DesktopProxySettings.h"

namespace Keys = ConnectionConfigKey;

void QMSProxyWindowController::initWithWindow() {
    QMSConnectionWindowController::initWithWindow();
    type = ConnectionTypeSOCKSProxy;
}

void QMSProxyWindowController::buildEditorWindow() { QMSBuildConnectionEditorWindow(*this); }

// The last two keys stay empty because a SOCKS proxy has no fixed destination: each client request
// names its own.
QMSConnectionWindowController::ForwardKeys QMSProxyWindowController::forwardKeys() const {
    return {Keys::localBindAddress, Keys::localBindPort, {}, {}};
}

// Each list is filled only while empty, so a repeated call adds no duplicates. The lists copy the
// field pointers, so the fields must exist by then.
void QMSProxyWindowController::setUpFieldLists() {
    if (allFields.empty())
        allFields = {nameField,      sshUsernameField, bindDeviceField,  sshServerField,        localAddressField, sshPortField,
                     localPortField, sshIdentityField, httpProxyAddressField, httpProxyPortField, scriptField};
    if (requiredFields.empty()) requiredFields = {nameField, sshUsernameField, sshServerField};
}

void QMSProxyWindowController::bindTypeControls() {
    objectController.bind(autoConfigProxy, Keys::autoConfigProxy, QMSEditorBinder::Kind::Switch);
}

void QMSProxyWindowController::awakeFromNib() {
    QMSConnectionWindowController::awakeFromNib();
    // On Linux the option needs no administrator, only proxy settings of the desktop to change.
    if (!sys::DesktopProxySettings::isAvailable()) {
        // Off is the starting state here; initWithConnection() leaves the switch showing the
        // stored choice instead.
        autoConfigProxy->setOn(false);
        autoConfigProxy->setEnabled(false);
    }
}

void QMSProxyWindowController::initWithConnection(const QMSConnection::Pointer &edited) {
    QMSConnectionWindowController::initWithConnection(edited);
    // Without desktop proxy settings the stored choice shows but cannot be changed.
    autoConfigProxy->setEnabled(sys::DesktopProxySettings::isAvailable());
}

void QMSProxyWindowController::applyPlaceholders() {
    QMSConnectionWindowController::applyPlaceholders();
    localAddressField->setPlaceholderString("localhost");
    localPortField->setPlaceholderString(randomDynamicPort());
}

void QMSProxyWindowController::clickHelpButton(appkit::Object *) {
    autoConfigHelp->setPopoverDismissText(QMSLocalizedString("Close"));
    std::string message = QMSLocalizedString(
        "When this option is enabled, the desktop's proxy settings will automatically be configured to use the proxy while the "
        "connection is active. When the proxy connection is disconnected, the original settings will be restored.");
    // The same check disables the switch, so the added paragraph appears just when the user finds
    // it greyed out.
    if (!sys::DesktopProxySettings::isAvailable())
        message += "\n\n" + QMSLocalizedString(
            "This desktop has no proxy settings that Tallowgate can change (those of GNOME and the desktops that follow "
            "it, or of KDE), so this option is not available.");
    autoConfigHelp->setPopoverMessage(message);
    autoConfigHelp->showPopover();
}

#include "editing/QMSProxyWindowController.h"

#include "editing/QMSConnectionEditorWindow.h"
#include "model/QMSLocalization.h"

namespace Keys = ConnectionConfigKey;

void QMSProxyWindowController::initWithWindow() {
    QMSConnectionWindowController::initWithWindow();
    type = ConnectionTypeSOCKSProxy;
}

void QMSProxyWindowController::buildEditorWindow() { QMSBuildConnectionEditorWindow(*this); }

QMSConnectionWindowController::ForwardKeys QMSProxyWindowController::forwardKeys() const {
    return {Keys::localBindAddress, Keys::localBindPort, {}, {}};
}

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
    if (!userIsAdministrator()) {
        autoConfigProxy->setOn(false);
        autoConfigProxy->setEnabled(false);
    }
}

void QMSProxyWindowController::initWithConnection(const QMSConnection::Pointer &edited) {
    QMSConnectionWindowController::initWithConnection(edited);
    // A standard user sees the stored choice but cannot change it.
    autoConfigProxy->setEnabled(userIsAdministrator());
}

void QMSProxyWindowController::applyPlaceholders() {
    QMSConnectionWindowController::applyPlaceholders();
    localAddressField->setPlaceholderString("localhost");
    localPortField->setPlaceholderString(randomDynamicPort());
}

void QMSProxyWindowController::clickHelpButton(appkit::Object *) {
    autoConfigHelp->setPopoverDismissText(QMSLocalizedString("Close"));
    autoConfigHelp->setPopoverMessage(QMSLocalizedString(
        "When this option is enabled, the Network Preferences will automatically be configured to use the proxy when the connection is "
        "active. When the proxy connection is disconnected, the original settings will be restored. Please note this function requires "
        "administrative privileges."));
    autoConfigHelp->showPopover();
}

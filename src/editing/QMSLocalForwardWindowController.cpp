/*
 * Fills in what the shared connection editor leaves open for a local forward: its type, its four
 * forward keys, its field lists, its Bonjour controls and its placeholders. Where an override
 * extends a base step, the base version runs first and the local part follows. The Bonjour name
 * guess reads the settings and not the fields, and it runs after a connection is loaded and again
 * when editing ends in either port field.
 */
#include "editing/QMSLocalForwardWindowController.h"

#include "editing/QMSConnectionEditorWindow.h"

namespace Keys = ConnectionConfigKey;

void QMSLocalForwardWindowController::initWithWindow() {
    QMSConnectionWindowController::initWithWindow();
    type = ConnectionTypeLocalForward;
}

void QMSLocalForwardWindowController::buildEditorWindow() { QMSBuildConnectionEditorWindow(*this); }

QMSConnectionWindowController::ForwardKeys QMSLocalForwardWindowController::forwardKeys() const {
    return {Keys::localBindAddress, Keys::localBindPort, Keys::remoteHost, Keys::remotePort};
}

void QMSLocalForwardWindowController::setUpFieldLists() {
    // Each list is filled only while empty, so a repeated call leaves it as it is.
    if (allFields.empty())
        allFields = forwardEditorFields();
    if (requiredFields.empty()) requiredFields = {nameField, sshUsernameField, sshServerField, remoteHostField};
}

void QMSLocalForwardWindowController::bindTypeControls() {
    objectController.bind(toggleEnableBonjour, Keys::useBonjour, QMSEditorBinder::Kind::Switch);
    objectController.bind(bonjourServiceField, Keys::bonjourServiceName, QMSEditorBinder::Kind::Text);
}

void QMSLocalForwardWindowController::initWithConnection(const QMSConnection::Pointer &edited) {
    QMSConnectionWindowController::initWithConnection(edited);
    guessBonjourServiceName();
}

void QMSLocalForwardWindowController::controlTextDidEndEditing(appkit::TextField &field, appkit::TextMovement movement) {
    QMSConnectionWindowController::controlTextDidEndEditing(field, movement);
    if (&field == remoteHostPortField.get() || &field == localPortField.get()) guessBonjourServiceName();
}

void QMSLocalForwardWindowController::guessBonjourServiceName() {
    // Even a stored "off" counts as a decision, because only the key's presence is tested.
    if (config.contains(Keys::useBonjour)) return;
    auto name = QMSServiceNameForPort(QMSEditorBinder::textOf(config[Keys::remotePort]));
    if (!name) name = QMSServiceNameForPort(QMSEditorBinder::textOf(config[Keys::localBindPort]));
    // With no known service for either port the field keeps its text.
    if (name) setFieldValue(*bonjourServiceField, *name);
}

void QMSLocalForwardWindowController::applyPlaceholders() {
    QMSConnectionWindowController::applyPlaceholders();
    localAddressField->setPlaceholderString("localhost");
    localPortField->setPlaceholderString(randomDynamicPort());
    remoteHostPortField->setPlaceholderString(randomDynamicPort());
}

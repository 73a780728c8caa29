/*
 * Fits the shared connection editor to remote forwards: it fixes the connection type, maps the
 * forward's fields to their settings keys, and supplies the lists, placeholders and checks that
 * differ for this type. The general work stays in the base class, which the set-up and placeholder
 * overrides call before adding their own values. The validators take one field each and leave
 * their outcome as a marker on it, either directly through mark() or through a shared helper that
 * receives the texts. An error, a warning and a cleared marker are the possible outcomes set here,
 * and nothing is written to the settings.
 */
#include "editing/QMSRemoteForwardWindowController.h"

#include "editing/QMSConnectionEditorWindow.h"
#include "model/QMSLocalization.h"
#include "platform/appkit/Application.h"
#include "platform/foundation/Format.h"

namespace Keys = ConnectionConfigKey;

namespace {
}

void QMSRemoteForwardWindowController::initWithWindow() {
    QMSConnectionWindowController::initWithWindow();
    // Set after the base set-up, so it replaces whatever that step left in type. Code that runs
    // during the base step must not count on this value.
    type = ConnectionTypeRemoteForward;
}

void QMSRemoteForwardWindowController::buildEditorWindow() { QMSBuildConnectionEditorWindow(*this); }

QMSConnectionWindowController::ForwardKeys QMSRemoteForwardWindowController::forwardKeys() const {
    // The keys fill ForwardKeys by position: first the target's address and port, then the address
    // and port listened on at the server. Swapping the pairs would store the forward the wrong way
    // round.
    return {Keys::localHost, Keys::localHostPort, Keys::remoteBindAddress, Keys::remoteBindPort};
}

void QMSRemoteForwardWindowController::setUpFieldLists() {
    // Each list is filled only while it is empty, so calling this again keeps the lists as they
    // are.
    if (allFields.empty())
        allFields = forwardEditorFields();
    // The remote bind address is not listed because a blank one is allowed and means "localhost".
    if (requiredFields.empty()) requiredFields = {nameField, sshUsernameField, sshServerField, localAddressField};
}

void QMSRemoteForwardWindowController::applyPlaceholders() {
    QMSConnectionWindowController::applyPlaceholders();
    remoteHostField->setPlaceholderString("localhost");
    localPortField->setPlaceholderString(randomDynamicPort());
    remoteHostPortField->setPlaceholderString(randomDynamicPort());
}

void QMSRemoteForwardWindowController::validateNameField(QMSPopoverTextField &field) {
    // Read before mark() can change the marker. The beep then sounds only when a problem first
    // appears, not each time a field already marked is checked again.
    const bool wasHidden = field.isButtonHidden();
    const std::string name = field.stringValue();
    if (name.empty())
        mark(field,
             QMSLocalizedString("A name must be supplied for the connection. Please enter a descriptive label to identify the connection "
                                "such as \"Mail Quillmoor\", \"Web Quillmoor\", etc."),
             kPopoverMessageError);
    else if (!checkConnectionName(name))
        mark(field,
             foundation::QMSFormat(
                 QMSLocalizedString("A remote forward connection with the name \"%@\" already exists. Please select another name."), name),
             kPopoverMessageError);
    else {
        mark(field, std::nullopt, 0);
        return;
    }
    if (wasHidden) appkit::Application::shared().beep();
}

void QMSRemoteForwardWindowController::validateLocalAddressField(QMSPopoverTextField &field) {
    markRequiredHost(
        field, QMSLocalizedString("The local host host name or IP address to forward the connection to is required. Please enter a valid "
                                  "host name or IP address. In some cases this may be this computer, in which case \"localhost\" can be "
                                  "specified. In other cases it may be a server only accessible by one of this computer's accessible "
                                  "networks."));
}

void QMSRemoteForwardWindowController::validateRemoteHostField(QMSPopoverTextField &field) {
    // Unlike the local address, this field may stay blank. The first text explains what blank and
    // "*" mean; the second has a place for the rejected entry.
    markBindAddress(
        field,
        QMSLocalizedString("If this field is left blank, \"localhost\" will be used for the default value. In this configuration, only "
                           "programs local to the SSH server will have access to the forward via the loopback interface. If you would "
                           "like to make the forward available to all hosts on the server's network, enter \"*\" to bind to all "
                           "interfaces. Or, if you would like to bind to just one of the server's specific IP addresses, you can enter "
                           "it (or it's associated hostname)."),
        QMSLocalizedString("\"%@\" does not appear to be a valid IP or hostname. This value should be the hostname or IP address of "
                           "an interface on the SSH server. If you want only programs local to the SSH server have access to the "
                           "forward via the loopback interface, use \"localhost\" or 127.0.0.1 for the address (or leave the "
                           "field blank). If you want all hosts on the server's network to have access to the forward, use "
                           "\"*\"."));
}

void QMSRemoteForwardWindowController::validateGeneralPortField(QMSPopoverTextField &field) {
    // A switched-off field (the HTTP proxy's port while no proxy is used) carries no marker.
    if (!field.isEnabled()) {
        mark(field, std::nullopt, 0);
        return;
    }
    // Must come before the number is read: std::stol throws on text that is not a number, and this
    // helper has already marked and turned away empty or invalid ports.
    if (markEmptyOrInvalidPort(field)) return;
    // Only the port opened on the SSH server gets this warning, so the field is compared by
    // identity. A remote port of 1023 warns and 1024 does not, while 22 as the SSH port or 80 as
    // the target port passes without a marker. It is a warning and not an error because an account
    // with the privileges can use such a port.
    if (&field == remoteHostPortField.get() && std::stol(field.stringValue()) < 1024) {
        mark(field,
             QMSLocalizedString("Please note binding to ports less than 1024 typically requires administrative (root) privileges. If the "
                                "SSH account does not have privileges to bind to this port, the connection will fail."),
             kPopoverMessageWarning);
    } else {
        mark(field, std::nullopt, 0);
    }
}
